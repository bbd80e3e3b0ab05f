// The fixture of the service tests: a fake daemon with two containers
// whose writable layers, logs and bind mounts are real temporary trees
// (one mount directory shared by both), and a service on a Docker store
// beside them.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_FIXTURE_TEST_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_FIXTURE_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessarine/dockerspace/fake_engine_test.h"
#include "tessarine/dockerspace/service.h"

namespace tessarine::dockerspace::testing {

// Every test works on a tree of its own, so it may move, replace or delete directories without
// disturbing another test.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dockerspace-svc-XXXXXX";
    root = ::mkdtemp(tmpl);
    engine = std::make_shared<FakeEngine>();
    Sh("mkdir -p " + root + "/a/upper/sub " + root + "/a/logs " + root +
       "/b/upper " + root + "/b/logs " + root + "/srv/data/deep " + root +
       "/srv/other");
    Write("a/upper/f1", std::string(20000, 'x'));
    // A hard link gives the 20000 bytes of f1 a second name but no second copy, which is what the
    // attribution check needs.
    Sh("ln " + root + "/a/upper/f1 " + root + "/a/upper/f1.link");
    Write("a/upper/sub/f2", "hello");
    Write("a/upper/.wh.gone", "");
    Write("a/logs/a-json.log", std::string(3000, 'l'));
    Write("a/logs/a-json.log.1", std::string(5000, 'l'));
    Write("a/logs/a-json.log.2.gz", "gz");
    Write("b/upper/w", std::string(9000, 'w'));
    Write("b/logs/b-json.log", "log");
    Write("srv/data/deep/big", std::string(50000, 'd'));
    Inspect a = FakeEngine::Make('a', "alpha", root + "/a/upper",
                                 root + "/a/logs/a-json.log");
    a.mounts = {FakeEngine::Bind(root + "/srv/data", "/data")};
    Inspect b = FakeEngine::Make('b', "beta", root + "/b/upper",
                                 root + "/b/logs/b-json.log");
    b.mounts = {FakeEngine::Bind(root + "/srv/data", "/shared"),
                FakeEngine::Bind(root + "/srv/other", "/other")};
    engine->containers = {a, b};
    svc = NewService();
  }
  // The service goes first, because its default store lies under the tree that is removed next.
  void TearDown() override {
    svc.reset();
    Sh("rm -rf " + root);
  }
  // Two calls without an argument give two services on one store, which is how a test plays two
  // processes.
  std::unique_ptr<Service> NewService(std::string capacity_root = "") {
    Service::Options o;
    o.engine = engine;
    o.capacity_root = capacity_root.empty() ? root + "/cap" : capacity_root;
    o.ctx = ctx;
    // The callbacks look at the fixture's members when they run, so a test can set or clear them
    // after the service is built. The check matters because calling an empty std::function throws.
    o.control.progress = [this](zodoriduvi::scancontrol::Progress p) {
      if (on_progress) on_progress(p);
    };
    o.publish_step = [this](std::string_view step, const Plan& p) {
      return publish_step ? publish_step(step, p) : base::Error();
    };
    return std::make_unique<Service>(std::move(o));
  }
  void Sh(const std::string& cmd) {
    // A fatal failure returns from this helper alone; the calling test carries on.
    ASSERT_EQ(0, ::system(cmd.c_str())) << cmd;
  }
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(root + "/" + rel) << data;
  }
  // The result points into the vector passed in and is valid only as long as that vector is.
  const Directory* ByPath(const std::vector<Directory>& ds,
                          const std::string& p) {
    for (const Directory& d : ds) {
      if (d.path == p) return &d;
    }
    return nullptr;
  }
  // Polls for at least 30 seconds (1200 rounds of 25 ms). An unknown ID uses up the whole wait and
  // then fails like a job that hangs.
  Job Wait(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      for (const Job& j : svc->Jobs()) {
        if (j.id == id && j.state != "running") return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "job did not end";
    return Job{};
  }
  // Plans and starts with the signature just obtained, so the stale check passes unless the scope
  // changes in between. Generation 0 fits a scope with nothing published yet. ASSERT macros can't
  // be used here, as the function returns a value.
  Job Analyze(const Selection& sel, uint64_t generation = 0,
              std::optional<bool> force = std::nullopt) {
    auto plan = svc->MakeScopePlan(ctx, sel);
    EXPECT_TRUE(plan) << plan.error().Message();
    if (!plan) return Job{};
    auto id = svc->StartPlan(ctx, sel, plan->signature, generation, {}, force);
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return Job{};
    return Wait(*id);
  }
  base::Context ctx;
  std::string root;
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<Service> svc;
  std::function<void(zodoriduvi::scancontrol::Progress)> on_progress;
  std::function<base::Error(std::string_view, const Plan&)> publish_step;
};

}  // namespace tessarine::dockerspace::testing

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SERVICE_FIXTURE_TEST_H_
