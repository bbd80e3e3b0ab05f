// The HTTP API of the capacity snapshots, mounted at "/api/space/": the
// state of the snapshot store, list, top, tree-map and detail queries of
// one snapshot, snapshot builds and directory refreshes run as background
// jobs that a user can finish early (publishing what was read) or cancel,
// and the snapshot's storage details and revision-guarded deletion.
//
// Every request passes the API's own guard first: security headers, a Host
// that is an IP address or "localhost", and for "/api/" paths a read-only
// refusal, a bearer token of at least 24 characters compared in constant
// time, and a same-host Origin.
//
// Jobs live in memory. One mutex guards the job table, the serial counter,
// the closed flag and every job record; progress callbacks and finish
// timers take it for each call. The store is opened anew for every
// request; its file locks guard against other processes.
#ifndef TESSARINE_ZODORIDUVI_SPACEHTTP_SPACEHTTP_H_
#define TESSARINE_ZODORIDUVI_SPACEHTTP_SPACEHTTP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "internal/httpserve/httpserve.h"
#include "internal/httpserve/job_threads.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/storageplan/plan.h"

namespace base {
class JsonFields;
}  // namespace base

namespace zodoriduvi::spacehttp {

using internal::httpserve::Handler;
using internal::httpserve::Request;
using internal::httpserve::Response;

inline constexpr size_t kJobBodyCap = 1048576;
inline constexpr size_t kDeleteBodyCap = 4096;
inline constexpr uint64_t kMaxFinishAfterSeconds = 9223372036;

// The body of a job request; also what a build preparation receives.
struct BuildRequest {
  std::string action;
  std::string name;
  std::string dir;
  std::string path_id;
  std::string disk_id;
  std::string expected_scope;
  uint64_t expected_generation = 0;
  uint64_t finish_after_seconds = 0;
};
void ReadJson(base::JsonFields& f, BuildRequest& r);

struct Options {
  std::optional<storageplan::Plan> storage_plan;
  Handler search;  // when set, also serves "/api/search/" behind the guard
  bool disable_capacity = false;
  std::string store_root;
  std::string index_store;
  int max_builds = 0;  // 0: 2
  uint64_t min_free_bytes = 0;
  uint64_t memory_bytes = 0;
  std::string selected_name;
  std::string token;
  std::optional<base::Context> context;  // none: a scope that never ends
  // Prepares a "build" job; absent: builds are unsupported.
  std::function<base::Result<spacesnapshot::BuildOptions>(const base::Context&,
                                                          const BuildRequest&)>
      prepare_build;
  // The disks `state` shows; absent: none.
  std::function<base::Result<std::vector<disk::Disk>>(const base::Context&)>
      disks;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void ServeHTTP(Response& w, const Request& r);
  // Refuses new jobs, cancels every job and waits for every worker.
  void Close();

 private:
  struct Task {
    spacesnapshot::Job job;
    std::unique_ptr<base::CancelScope> scope;
    std::shared_ptr<scancontrol::FinishSignal> finish;
    bool cancel_requested = false;
  };
  Server() = default;
  void Route(Response& w, const Request& r);
  base::Result<spacesnapshot::Store> OpenStore(bool create) const;
  base::Result<std::string> NameOf(const std::string& given,
                                   bool use_default) const;
  void RequestFinishLocked(Task& t, std::string_view reason);

  void State(Response& w, const Request& r);
  void Query(Response& w, const Request& r);
  void Jobs(Response& w);
  void Accept(Response& w, const Request& r);
  void Finish(Response& w, const Request& r);
  void Cancel(Response& w, const Request& r);
  void Details(Response& w, const Request& r);
  void Delete(Response& w, const Request& r);
  void Work(std::shared_ptr<Task> t, BuildRequest req,
            spacesnapshot::BuildOptions options);

  Options opts_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Task>> tasks_;  // by serial
  uint64_t serial_ = 0;
  bool closed_ = false;
  internal::httpserve::JobThreads workers_;
  std::once_flag close_once_;
};

// The error mapping of store, session and disk failures: status, then the
// answer written.
void Reply(Response& w, const base::Error& err);

}  // namespace zodoriduvi::spacehttp

#endif  // TESSARINE_ZODORIDUVI_SPACEHTTP_SPACEHTTP_H_
