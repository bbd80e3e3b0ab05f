// An in-process Engine for the tests: a daemon whose facts and containers
// a test sets directly.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_FAKE_ENGINE_TEST_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_FAKE_ENGINE_TEST_H_

#include <mutex>
#include <string>
#include <vector>

#include "tessarine/dockerspace/engine.h"

namespace tessarine::dockerspace::testing {

// List and GetInspect take mu, which covers containers, vanish_once and inspects. GetInfo reads
// info without it, so info has to be settled before another thread uses the engine.
class FakeEngine final : public Engine {
 public:
  FakeEngine() {
    info.id = "daemon-1";
    info.driver = "overlay2";
    info.docker_root_dir = "/var/lib/docker";
    info.os_type = "linux";
  }
  base::Result<std::optional<int64_t>> ImageSize(const base::Context&,
                                                 const std::string&) override {
    // A present zero, whatever image is asked for, so image size adds nothing to a test's totals.
    return std::optional<int64_t>(0);
  }
  base::Result<Info> GetInfo(const base::Context&) override { return info; }
  base::Result<std::vector<Inspect>> List(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Inspect> out;
    for (const Inspect& c : containers) {
      // Copies just the ID, so code under test must call GetInspect to learn names, mounts or
      // state.
      Inspect i;
      i.id = c.id;
      out.push_back(i);
    }
    return out;
  }
  base::Result<Inspect> GetInspect(const base::Context&, const std::string& id,
                                   bool) override {
    std::lock_guard<std::mutex> l(mu);
    // Counted before the lookup, so calls that end in not_found are included.
    ++inspects;
    // Plays a container that disappears between List and GetInspect: the first request for this ID
    // removes it and fails. The trigger is cleared, and later calls fail because the container is
    // gone.
    if (vanish_once == id) {
      vanish_once.clear();
      std::erase_if(containers, [&](const Inspect& c) { return c.id == id; });
      return base::Fail(Fail(kCodeNotFound, "容器或镜像已不存在，请重新选择"));
    }
    for (const Inspect& c : containers) {
      if (c.id == id) return c;
    }
    return base::Fail(Fail(kCodeNotFound, "容器或镜像已不存在，请重新选择"));
  }

  // A container on overlay2 with json-file logs.
  static Inspect Make(char digit, const std::string& name,
                      const std::string& upper, const std::string& log) {
    Inspect i;
    // Make('a', ...) yields an ID of 64 'a's. Containers in one test need different digits,
    // because GetInspect returns the first match.
    i.id = std::string(64, digit);
    i.name = "/" + name;
    i.image = "sha256:" + std::string(64, 'f');
    i.state.status = "exited";
    i.graph_driver.name = "overlay2";
    // An empty upper leaves the key out altogether, instead of storing an empty path.
    if (!upper.empty()) i.graph_driver.data["UpperDir"] = upper;
    i.log_path = log;
    i.host_config.log_config.type = "json-file";
    return i;
  }
  static Mount Bind(const std::string& src, const std::string& dest) {
    Mount m;
    m.type = "bind";
    m.source = src;
    m.destination = dest;
    m.rw = true;
    return m;
  }

  std::mutex mu;
  Info info;
  std::vector<Inspect> containers;
  std::string vanish_once;
  int inspects = 0;
};

}  // namespace tessarine::dockerspace::testing

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_FAKE_ENGINE_TEST_H_
