// A running service instance as the tests see it: the read-only search API
// on a unix socket, answered by the scripted HTTP server. Its one library
// ("photos", id "lib1") answers queries and timelines in two pages.
#ifndef TESSARINE_ZODORIDUVI_CLI_FAKE_INSTANCE_TEST_H_
#define TESSARINE_ZODORIDUVI_CLI_FAKE_INSTANCE_TEST_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/peers.h"

namespace zodoriduvi::cli::testing {

struct FakeInstanceOptions {
  std::string id = "inst-1";
  std::vector<std::string> operations = {"query", "timeline", "ls", "space.top",
                                         "space.summary"};
  // Both the descriptor and the info answer report this flag as "querySupported", but Answer does
  // not consult it: a search still gets its items when it is false.
  bool query_supported = true;
  uint64_t generation = 7;
};

// The server's handler captures this and the class holds a mutex, so an instance can be neither
// copied nor moved. Handler and test calls both read o_, so each access to it takes mu_.
class FakeInstance {
 public:
  FakeInstance(const std::string& socket_path, FakeInstanceOptions o = {})
      : path_(socket_path), o_(std::move(o)) {
    server_ = std::make_unique<tess::peers::ScriptedHttpServer>(
        [this](const tess::peers::HttpRequest& r) { return Answer(r); },
        tess::peers::ScriptedHttpOptions{.unix_path = socket_path});
  }

  std::string endpoint() const { return "unix:" + path_; }
  const std::string& path() const { return path_; }
  // Starts answering as a new process would: a new instance id.
  void Restart(const std::string& id) {
    // Under the lock a request sees either the old id or the new one. The socket and the request
    // log carry on, so requests() also counts those made before the restart.
    std::lock_guard<std::mutex> lock(mu_);
    o_.id = id;
  }
  size_t requests() { return server_->requests().size(); }
  std::vector<tess::peers::HttpRequest> request_log() {
    return server_->requests();
  }

  // The library descriptor as the instance writes it.
  std::string Descriptor() {
    // The mutex is not recursive, so the public getters lock and the Locked variants do not. That
    // lets InfoLocked call DescriptorLocked while the lock is held.
    std::lock_guard<std::mutex> lock(mu_);
    return DescriptorLocked();
  }
  std::string Info() {
    std::lock_guard<std::mutex> lock(mu_);
    return InfoLocked();
  }
  std::string id() {
    std::lock_guard<std::mutex> lock(mu_);
    return o_.id;
  }

  // The path is spliced in unescaped, so it must need no JSON escaping. Item("a.jpg", 10) gives id
  // "g1-a.jpg", name and path "a.jpg" and size 10; the generation is fixed at 7 whatever the
  // options say.
  static std::string Item(const std::string& path, uint64_t size) {
    return R"({"id":"g1-)" + path + R"(","libraryId":"lib1","generation":7,)" +
           R"("kind":"cold","path":")" + path + R"(","name":")" + path +
           R"(","isDir":false,"size":)" + std::to_string(size) +
           R"(,"modTime":1700000000})";
  }

 private:
  // The caller holds mu_. The fixed totals match the two pages Answer serves: two files of 10 and
  // 20 bytes, so totalSize is 30.
  std::string DescriptorLocked() const {
    return R"({"libraryId":"lib1","name":"photos","resourceId":"res1",)"
           R"("ownerDeviceId":"dev1","rootInstanceId":"root1","generation":)" +
           std::to_string(o_.generation) +
           R"(,"buildState":"ready","freshness":"cached",)"
           R"("freshnessReason":"owner_cache","writable":false,)"
           R"("querySupported":)" +
           std::string(o_.query_supported ? "true" : "false") +
           R"(,"stats":{"totalItems":2,"totalFiles":2,"totalDirs":0,)"
           R"("totalSize":30}})";
  }
  std::string InfoLocked() const {
    std::string ops;
    for (const std::string& op : o_.operations) {
      if (!ops.empty()) ops += ",";
      ops += "\"" + op + "\"";
    }
    return R"({"schemaVersion":1,"instanceId":")" + o_.id +
           R"(","pid":4242,"writable":false,"operations":[)" + ops +
           R"(],"indexes":[)" + DescriptorLocked() + "]}";
  }

  tess::peers::HttpResponse Answer(const tess::peers::HttpRequest& r) {
    // Held for the whole answer, so the instance id and the descriptor in one body belong together
    // even if Restart runs meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    tess::peers::HttpResponse resp;
    resp.headers = {{"Content-Type", "application/json"}};
    // The request path is not looked at: a GET gets the info document, and any other method is
    // treated as a search.
    if (r.method == "GET") {
      resp.body = InfoLocked();
      return resp;
    }
    // This is a plain text match, so the body must have no space after the colon. Any other
    // cursor, or none, yields the first page.
    const bool second = r.body.find(R"("cursor":"c2")") != std::string::npos;
    std::string items =
        second ? "[" + Item("b.jpg", 20) + "]" : "[" + Item("a.jpg", 10) + "]";
    // The first page carries nextCursor "c2", which leads to the second; the second carries an
    // empty one, which ends the paging.
    resp.body = R"({"schemaVersion":1,"instanceId":")" + o_.id +
                R"(","index":)" + DescriptorLocked() + R"(,"items":)" + items +
                R"(,"entries":null,"topFiles":null,"nextCursor":")" +
                (second ? "" : "c2") + R"(","complete":true})";
    return resp;
  }

  std::string path_;
  std::mutex mu_;
  FakeInstanceOptions o_;
  // Declared last, so it is destroyed first, while the mutex and options its handler uses still
  // exist.
  std::unique_ptr<tess::peers::ScriptedHttpServer> server_;
};

}  // namespace zodoriduvi::cli::testing

#endif  // TESSARINE_ZODORIDUVI_CLI_FAKE_INSTANCE_TEST_H_
