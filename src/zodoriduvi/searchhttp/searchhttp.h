// The HTTP API behind the search page, mounted at "/api/search/": search
// locations, the capabilities contract, plans, indexed query pages, index
// details and deletion, candidate verification and directories, and
// temporary scans and index builds run as background jobs whose results
// stay available for a while.
//
// The API checks no token, host or origin: the web server's guard does
// that before a request reaches it.
//
// Jobs live in memory only. One mutex guards the job table, the serial
// counter, the closed flag and every job's record and kept items; the
// workers call the workspace without it and take it to report progress,
// keep items and record their outcome. At most 8 jobs are kept at a time;
// a finished job expires `ttl` after it ended.
#ifndef TESSARINE_ZODORIDUVI_SEARCHHTTP_SEARCHHTTP_H_
#define TESSARINE_ZODORIDUVI_SEARCHHTTP_SEARCHHTTP_H_

#include <atomic>
#include <chrono>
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
#include "zodoriduvi/analysis/analysis.h"
#include "zodoriduvi/coldv2file/candcache.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchapp/records.h"
#include "zodoriduvi/searchapp/workspace.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::searchhttp {

using internal::httpserve::Request;
using internal::httpserve::Response;

inline constexpr size_t kMaxTableJobs = 8;
inline constexpr size_t kPageItems = 100;
inline constexpr uint64_t kResultByteBudget = 2097152;
inline constexpr size_t kBodyCap = 1048577;

struct Options {
  searchapp::Workspace workspace;        // required
  std::optional<base::Context> context;  // none: a scope that never ends
  int max_jobs = 0;                      // 0: 2
  std::chrono::seconds ttl{0};           // 0: 900 s
  coldv2file::CandidateCache* candidate_cache = nullptr;  // none: Default()
  bool disable_candidate_cache = false;
  // The clock of job times and expiry; absent: the system clock.
  std::function<base::Time()> now;
};

// One job's record as the job list and the results answer show it.
struct Job {
  std::string id;
  std::string action;
  std::string location_id;
  std::string state;
  base::Time started_at;
  base::Time finished_at;
  base::Time expires_at;
  scancontrol::Progress progress;
  int64_t result_count = 0;
  bool complete = false;
  std::string stop_reason;
  std::string error;
  searchapp::Plan plan;
  std::optional<analysis::Result> scan;
};
void WriteJson(base::JsonWriter& w, const Job& j);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void ServeHTTP(Response& w, const Request& r);
  // Refuses new jobs, cancels every job, closes the candidate-cache scope
  // and waits for every worker. Runs once.
  void Close();

 private:
  struct Task {
    std::string build_key;
    std::unique_ptr<base::CancelScope> scope;
    Job job;
    searchapp::Request request;
    std::vector<service::Item> items;
    uint64_t bytes = 0;
    uint64_t max_results = 0;
    uint64_t max_entries = 0;
    uint64_t max_temporary_bytes = 0;
  };

  Server() = default;
  base::Time Now() const;
  void ExpireLocked();

  void State(Response& w, const Request& r);
  void Capabilities(Response& w, const Request& r);
  void PlanOrQuery(Response& w, const Request& r, bool query);
  void Index(Response& w, const Request& r);
  void VerifyOrDirectory(Response& w, const Request& r, bool verify);
  void Jobs(Response& w, const Request& r);
  void Accept(Response& w, const Request& r);
  void Cancel(Response& w, const Request& r);
  void Results(Response& w, const Request& r);
  void Work(std::shared_ptr<Task> t);

  Options opts_;
  std::shared_ptr<coldv2file::CandidateCacheScope> cache_scope_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Task>> tasks_;  // by serial
  uint64_t serial_ = 0;
  bool closed_ = false;
  // Every job thread, joined by Close.
  internal::httpserve::JobThreads workers_;
  std::once_flag close_once_;
};

}  // namespace zodoriduvi::searchhttp

#endif  // TESSARINE_ZODORIDUVI_SEARCHHTTP_SEARCHHTTP_H_
