/*
 * Answers JSON requests under /api/search/ by calling the workspace operations, and runs scans and
 * index builds as background jobs. Short operations finish within the request. Accept plans a job,
 * enters it in tasks_ and starts Work on a worker thread, while clients poll Jobs and Results and
 * may call Cancel. The lock mu_ guards the task table, the changing parts of its jobs and closed_;
 * workers take it briefly to publish progress, items and the final state. Finished jobs stay
 * readable until they expire or a full table needs the room. Close cancels the jobs and then waits
 * for the workers.
 */
#include "zodoriduvi/searchhttp/searchhttp.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "internal/httpserve/jsonapi.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/instanceclient/instanceclient.h"
#include "zodoriduvi/searchapp/contract.h"

namespace zodoriduvi::searchhttp {

namespace hs = internal::httpserve;

namespace {

// Accept uses these defaults for job fields that are zero, before it checks ranges. A zero
// therefore means "default" and can't be used to ask for no limit.
constexpr int64_t kDefaultTimeout = 600;
constexpr uint64_t kDefaultMaxEntries = 1000000;
constexpr int64_t kDefaultMaxResults = 5000;
// The default temporary budget is 64 MiB and the highest accepted one is 1 GiB, which the refusal
// text in Accept states in words; change the two together.
constexpr uint64_t kDefaultTemporary = 67108864;
constexpr uint64_t kMaxTemporary = 1073741824;

// A job as the client asks for it. The limits start at zero so that Accept can tell an omitted
// limit from a chosen one.
struct JobRequest {
  std::string action;
  searchapp::Request request;
  int64_t timeout_seconds = 0;
  uint64_t max_entries = 0;
  int64_t max_results = 0;
  uint64_t max_temporary_bytes = 0;
};
void ReadJson(base::JsonFields& f, JobRequest& r) {
  f.Field("action", &r.action);
  f.Field("request", &r.request);
  f.Field("timeoutSeconds", &r.timeout_seconds);
  f.Field("maxEntries", &r.max_entries);
  f.Field("maxResults", &r.max_results);
  f.Field("maxTemporaryBytes", &r.max_temporary_bytes);
}

// action picks the branch in Index. It is separate from the intent inside request, which is what
// the planning step looks at.
struct IndexRequest {
  std::string action;
  searchapp::Request request;
};
void ReadJson(base::JsonFields& f, IndexRequest& r) {
  f.Field("action", &r.action);
  f.Field("request", &r.request);
}

// When path_id is set it replaces item.path. It carries the path as base64 of its bytes, because a
// file name on Linux need not be valid UTF-8 and could be altered on its way through a JSON
// string.
struct ItemRequest {
  searchapp::Request request;
  std::string path_id;
  service::Item item;
};
void ReadJson(base::JsonFields& f, ItemRequest& r) {
  f.Field("request", &r.request);
  f.Field("pathID", &r.path_id);
  f.Field("item", &r.item);
}

// The error body {"error":{"code","message","details"}}; details null when
// there are none.
void WriteError(Response& w, int status, std::string_view code,
                std::string_view message,
                const std::map<std::string, std::string>& details = {}) {
  hs::WriteJSON(w, status, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Field("code", code);
    j.Key("details");
    if (details.empty()) {
      j.Null();
    } else {
      j.BeginObject();
      for (const auto& [k, v] : details) {
        j.Key(k);
        // Detail values are already JSON text and go out unquoted, so "false" becomes the literal
        // false. Whoever fills in details must supply valid JSON, or the whole body becomes
        // unreadable.
        j.Raw(v);
      }
      j.EndObject();
    }
    j.Field("message", message);
    j.EndObject();
    j.EndObject();
  });
}

// Maps an error code to its HTTP status. The 409 group holds conflicts with the current state,
// which the caller resolves by planning again, waiting or choosing. A code not listed here is
// answered with 500, so a new client-side error needs an entry.
int StatusOf(std::string_view code) {
  if (code == "usage" || code == "bad_cursor") return 400;
  if (code == "authentication") return 401;
  if (code == "read_only_target" || code == "permission_denied") return 403;
  if (code == "not_found" || code == "not_indexed" || code == "job_expired") {
    return 404;
  }
  if (code == "conflict" || code == "index_locked" || code == "root_changed" ||
      code == "stale_cursor" || code == "scope_changed" ||
      code == "budget_exhausted" || code == "decision_required") {
    return 409;
  }
  if (code == "unsupported") return 422;
  return 500;
}

// The error mapping of every workspace and store failure.
void ReplyError(Response& w, const base::Error& err) {
  std::string code;
  std::map<std::string, std::string> details;
  // First guess at the code: typed errors that bring their own code, then known sentinel errors,
  // then operating system errors, and "internal" when nothing fits. The walk over the error chain
  // below may replace the result.
  if (const auto* e = base::As<searchapp::WorkspaceError>(err)) {
    code = e->code();
    details = e->details();
  } else if (const auto* c = base::As<instanceclient::ClientError>(err)) {
    code = c->code();
  } else if (base::Is(err, kErrStalePageCursor)) {
    code = "stale_cursor";
  } else if (base::Is(err, kErrBadPageCursor)) {
    code = "bad_cursor";
  } else if (base::Is(err, clistore::kErrIndexLocked)) {
    code = "index_locked";
  } else if (base::Is(err, clistore::kErrLibraryConflict)) {
    code = "conflict";
  } else if (base::Is(err, clistore::kErrRootIdentityChanged)) {
    code = "root_changed";
  } else if (base::Is(err, clistore::kErrNotIndexed)) {
    code = "not_indexed";
  } else if (base::IsNotExist(err)) {
    code = "not_found";
  } else if (base::IsPermission(err)) {
    code = "permission_denied";
  } else if (base::As<service::BadRequestError>(err) != nullptr) {
    code = "usage";
  } else {
    code = "internal";
  }
  // The first link that carries both a code and details (the instance
  // client's error offers a code only) decides.
  base::VisitChain(err, [&](const base::ErrorRep& rep) {
    // Returning false moves on to the next link and true stops the walk. Client errors are passed
    // over so that the code taken from them above stands unless another link has one.
    if (dynamic_cast<const instanceclient::ClientError*>(&rep) != nullptr ||
        rep.Code().empty()) {
      return false;
    }
    code = std::string(rep.Code());
    // The details are replaced together with the code, even by an empty map, so that details from
    // one link are not sent with the code of another.
    details = rep.Details() != nullptr ? *rep.Details()
                                       : std::map<std::string, std::string>{};
    return true;
  });
  WriteError(w, StatusOf(code), code, err.Message(), details);
}

// HTTP requires an Allow header with status 405. The status is passed directly because StatusOf
// has no entry for the code "method".
void WriteMethod(Response& w, std::string_view allow) {
  w.header.Set("Allow", allow);
  WriteError(w, 405, "method", "method not allowed");
}

// Decodes the capped body; false when an answer was written.
template <typename T>
bool Decode(Response& w, const Request& r, T* out) {
  switch (hs::DecodeOne(hs::CappedBody(r, kBodyCap), out)) {
    case hs::Decoded::kOK:
      return true;
    case hs::Decoded::kInvalid:
      WriteError(w, 400, "usage", "invalid request");
      return false;
    case hs::Decoded::kTrailing:
      WriteError(w, 400, "usage", "one JSON object required");
      return false;
  }
  return false;
}

base::Error Usage(std::string message) {
  return searchapp::NewError("usage", std::move(message));
}

// Encodes the paths of items in the half-open range from..to, so that entry i of the answer
// belongs to item from + i. The caller must keep from <= to <= items.size(); otherwise the
// subtraction would wrap around and the loop would read past the end.
std::vector<std::string> PathIDs(const std::vector<service::Item>& items,
                                 size_t from, size_t to) {
  std::vector<std::string> ids;
  ids.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    ids.push_back(base::Base64RawURLEncode(items[i].path));
  }
  return ids;
}

// Identifies the index that a build would write, by store and root. A NUL byte can't occur in a
// file path, so it separates the two without ambiguity. The root of the policy is preferred, as it
// can be narrower than the location. Index and Accept must build the key the same way, or their
// checks for running builds would miss each other.
std::string BuildKey(const searchapp::Plan& p) {
  std::string key = p.index_store;
  key.push_back('\0');
  key += p.policy ? p.policy->root() : p.location.root;
  return key;
}

// A passed deadline counts as cancellation, so a job that runs out of time ends in state
// "canceled" and not "failed".
bool Canceled(const base::Error& err) {
  return base::Is(err, base::kErrCanceled) ||
         base::Is(err, base::kErrDeadlineExceeded);
}

}  // namespace

// For a job still in the table, the caller must hold mu_ while this runs, because a worker may be
// replacing progress or the final fields. The scan summary is written only if there is one, which
// is after a scan job has ended.
void WriteJson(base::JsonWriter& w, const Job& j) {
  w.BeginObject();
  w.Field("id", j.id);
  w.Field("action", j.action);
  w.Field("locationID", j.location_id);
  w.Field("state", j.state);
  w.Field("startedAt", j.started_at);
  w.Field("finishedAt", j.finished_at);
  w.Field("expiresAt", j.expires_at);
  w.Field("progress", j.progress);
  w.Field("resultCount", j.result_count);
  w.Field("complete", j.complete);
  w.FieldOmitEmpty("stopReason", j.stop_reason);
  w.FieldOmitEmpty("error", j.error);
  w.Field("plan", j.plan);
  if (j.scan) w.Field("scan", *j.scan);
  w.EndObject();
}

// Refuses a workspace that lacks its locations or resolve function, then fills in defaults: two
// jobs at a time and results kept for 900 seconds. opts_ is set here and not changed afterwards,
// so handlers and workers read it without the lock.
base::Result<std::unique_ptr<Server>> Server::New(Options options) {
  if (!options.workspace.locations || !options.workspace.resolve) {
    return base::Fail(base::NewError("search API requires a workspace",
                                     base::Category::kInvalidArgument));
  }
  std::unique_ptr<Server> s(new Server());
  if (!options.context) options.context = base::Context();
  if (options.max_jobs <= 0) options.max_jobs = 2;
  if (options.ttl.count() <= 0) options.ttl = std::chrono::seconds(900);
  if (!options.disable_candidate_cache) {
    // The pool is borrowed, either from the caller or the shared default one. The server holds
    // just its own scope within the pool, which Close ends. The workspace must be wrapped before
    // options is moved into opts_ below.
    coldv2file::CandidateCache* pool = options.candidate_cache;
    if (pool == nullptr) pool = &coldv2file::CandidateCache::Default();
    s->cache_scope_ = pool->NewScope();
    options.workspace =
        searchapp::WithCandidateCache(options.workspace, s->cache_scope_);
  }
  s->opts_ = std::move(options);
  return s;
}

Server::~Server() { Close(); }

base::Time Server::Now() const {
  return opts_.now ? opts_.now().UTC() : base::Time::NowUTC();
}

// Runs once, so an explicit call followed by the destructor is fine. Setting closed_ under mu_
// keeps Accept from starting a worker after the join has begun.
void Server::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      for (auto& [id, t] : tasks_) t->scope->Cancel();
    }
    if (cache_scope_) cache_scope_->Close();
    // mu_ must be free here. Cancelled workers still take it to record their final state, so
    // joining them while holding it would deadlock.
    workers_.JoinAll();
  });
}

// The caller must hold mu_. No timer is involved: old jobs go when Jobs, Accept or Results is
// called. A job that ended at 12:00:00 with a lifetime of 900 seconds is still kept at 12:15:00
// and is removed by the first call after that. Running jobs are kept.
void Server::ExpireLocked() {
  base::Time now = Now();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const Job& j = it->second->job;
    if (j.state != "running" && !j.expires_at.IsZero() &&
        j.expires_at.Before(now)) {
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::ServeHTTP(Response& w, const Request& r) {
  const std::string& p = r.path;
  // On a wrong method this writes the 405 answer itself and returns false, so the caller must just
  // skip the handler and not write a second answer.
  auto want = [&](std::string_view method) {
    if (r.method == method) return true;
    WriteMethod(w, method);
    return false;
  };
  if (p == "/api/search/state") {
    if (want("GET")) State(w, r);
  } else if (p == "/api/search/capabilities") {
    if (want("GET")) Capabilities(w, r);
  } else if (p == "/api/search/plan") {
    if (want("POST")) PlanOrQuery(w, r, false);
  } else if (p == "/api/search/query") {
    if (want("POST")) PlanOrQuery(w, r, true);
  } else if (p == "/api/search/index") {
    if (want("POST")) Index(w, r);
  } else if (p == "/api/search/verify") {
    if (want("POST")) VerifyOrDirectory(w, r, true);
  } else if (p == "/api/search/directory") {
    if (want("POST")) VerifyOrDirectory(w, r, false);
  } else if (p == "/api/search/jobs") {
    if (r.method == "GET") {
      Jobs(w, r);
    } else if (r.method == "POST") {
      Accept(w, r);
    } else {
      WriteMethod(w, "POST");
    }
  } else if (p == "/api/search/cancel") {
    if (want("POST")) Cancel(w, r);
  } else if (p == "/api/search/results") {
    if (want("GET")) Results(w, r);
  } else {
    hs::WriteNotFound(w);
  }
}

void Server::State(Response& w, const Request& r) {
  base::Result<std::vector<searchapp::Location>> locs =
      opts_.workspace.locations(r.ctx);
  if (!locs) return ReplyError(w, locs.error());
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("indexStore", opts_.workspace.index_store);
    j.Field("locations", *locs);
    j.Field("schemaVersion", 1);
    j.Field("sourceFilesWritable", false);
    j.EndObject();
  });
}

void Server::Capabilities(Response& w, const Request&) {
  hs::WriteJSONValue(w, 200, searchapp::Contract());
}

void Server::PlanOrQuery(Response& w, const Request& r, bool query) {
  searchapp::Request req;
  if (!Decode(w, r, &req)) return;
  if (!query) {
    base::Result<searchapp::Plan> plan =
        searchapp::PlanRequest(opts_.workspace, r.ctx, req);
    // Planning reports a problem as an error reply, but an undecided plan is a normal 200 answer.
    // It is the query path that turns an undecided plan into the error decision_required.
    if (!plan) return ReplyError(w, plan.error());
    return hs::WriteJSONValue(w, 200, *plan);
  }
  searchapp::QueryResult result;
  if (base::Error err =
          searchapp::Query(opts_.workspace, r.ctx, req, &result)) {
    return ReplyError(w, err);
  }
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("plan", result.plan);
    j.Field("items", result.items);
    j.Field("nextCursor", result.next_cursor);
    j.Field("generations", result.generations);
    j.Field("complete", result.complete);
    j.Field("freshness", result.freshness);
    j.Field("pathIDs", PathIDs(result.items, 0, result.items.size()));
    j.EndObject();
  });
}

void Server::Index(Response& w, const Request& r) {
  IndexRequest req;
  if (!Decode(w, r, &req)) return;
  base::Result<searchapp::Plan> plan =
      searchapp::PlanRequest(opts_.workspace, r.ctx, req.request);
  if (!plan) return ReplyError(w, plan.error());
  // Planning is done before the lock is taken, so that a slow look at the disk does not hold up
  // the workers and other requests.
  std::string key = BuildKey(*plan);
  // Held until the answer is written: no build of any index starts
  // between the check and the action.
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [id, t] : tasks_) {
    // Scans do not write the index and so do not block this. A running build or refresh of the
    // same store and root does, and that goes for details as well as delete.
    if (t->job.state == "running" && t->job.action != "scan" &&
        t->build_key == key) {
      return ReplyError(
          w, searchapp::NewError("index_locked",
                                 "index task scheduled; wait for it to "
                                 "finish"));
    }
  }
  if (req.action == "delete") {
    if (base::Error err =
            searchapp::DeleteIndex(opts_.workspace, r.ctx, req.request)) {
      return ReplyError(w, err);
    }
    return hs::WriteJSON(w, 200, [](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("deleted", true);
      j.Field("snapshotsDeleted", false);
      j.Field("sourceFilesDeleted", false);
      j.EndObject();
    });
  }
  if (req.action == "details") {
    base::Result<clistore::StorageDetails> d =
        searchapp::IndexDetails(opts_.workspace, r.ctx, req.request);
    if (!d) return ReplyError(w, d.error());
    return hs::WriteJSONValue(w, 200, *d);
  }
  ReplyError(w, Usage("action must be details or delete"));
}

void Server::VerifyOrDirectory(Response& w, const Request& r, bool verify) {
  ItemRequest req;
  if (!Decode(w, r, &req)) return;
  // The encoded path wins over item.path. Clients get it from the pathIDs of query and result
  // pages and can send it back unchanged.
  if (!req.path_id.empty()) {
    base::Result<std::string> path = base::Base64RawURLDecode(req.path_id);
    if (!path) return ReplyError(w, Usage("invalid candidate pathID"));
    req.item.path = std::move(*path);
  }
  if (verify) {
    base::Result<std::string> status =
        searchapp::VerifyItem(opts_.workspace, r.ctx, req.request, req.item);
    if (!status) return ReplyError(w, status.error());
    return hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("newFilesDiscovered", false);
      j.Field("status", *status);
      j.EndObject();
    });
  }
  base::Result<std::string> dir =
      searchapp::ItemDirectory(opts_.workspace, r.ctx, req.request, req.item);
  if (!dir) return ReplyError(w, dir.error());
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("dir", *dir);
    // The client can send this value as the exact directory id of a later request, where it takes
    // precedence over dir.
    j.Field("dirID", base::Base64RawURLEncode(*dir));
    j.EndObject();
  });
}

void Server::Jobs(Response& w, const Request&) {
  // The lock is held while the answer is written, because the loop reads jobs that workers may be
  // updating.
  std::lock_guard<std::mutex> l(mu_);
  ExpireLocked();
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginArray();
    for (const auto& [id, t] : tasks_) j.Value(t->job);
    j.EndArray();
  });
}

// Works in two stages. Decoding, range checks and planning run without the lock, as they may be
// slow. Then the checks for shutdown, conflicts and budget, together with the entry in the table,
// happen under one hold of mu_, so that two requests can't both take the last place or both start
// a build of the same index.
void Server::Accept(Response& w, const Request& r) {
  JobRequest req;
  if (!Decode(w, r, &req)) return;
  if (req.action != "scan" && req.action != "build" &&
      req.action != "refresh") {
    return ReplyError(w, Usage("action must be scan, build or refresh"));
  }
  if (req.timeout_seconds == 0) req.timeout_seconds = kDefaultTimeout;
  if (req.max_entries == 0) req.max_entries = kDefaultMaxEntries;
  if (req.max_results == 0) req.max_results = kDefaultMaxResults;
  if (req.max_temporary_bytes == 0) req.max_temporary_bytes = kDefaultTemporary;
  if (req.timeout_seconds < 1 || req.timeout_seconds > 3600) {
    return ReplyError(w, Usage("timeoutSeconds must be 1..3600"));
  }
  if (req.max_entries > 10000000) {
    return ReplyError(w, Usage("maxEntries must be <= 10000000"));
  }
  if (req.max_results < 1 || req.max_results > 5000) {
    return ReplyError(w, Usage("maxResults must be 1..5000"));
  }
  if (req.max_temporary_bytes > kMaxTemporary) {
    return ReplyError(w, Usage("temporary budget must be <= 1 GiB"));
  }
  bool scan = req.action == "scan";
  // Both fields are overwritten, whatever the client sent, so that the plan describes the job that
  // will run. A scan is a search with the source fixed to the files; build and refresh become the
  // intent.
  req.request.source = scan ? "scan" : "auto";
  req.request.intent = scan ? "search" : req.action;
  base::Result<searchapp::Plan> plan =
      searchapp::PlanRequest(opts_.workspace, r.ctx, req.request);
  if (!plan) return ReplyError(w, plan.error());
  if (plan->location.read_only) {
    return ReplyError(
        w, searchapp::NewError("read_only_target",
                               "owner data permits indexed reads only"));
  }
  if (scan) {
    // The parsed form is thrown away. Parsing here means that a bad pattern is answered with 400
    // at once, instead of giving the client a job that fails later.
    base::Result<service::SearchRequest> parsed =
        searchapp::Parse(req.request.mode, req.request.query,
                         req.request.extension, req.request.dir, 100, "");
    if (!parsed) return ReplyError(w, Usage(parsed.error().Message()));
  } else if (req.action == "refresh" &&
             (!req.request.library_ids ||
              req.request.library_ids->size() != 1)) {
    return ReplyError(w, Usage("refresh requires one selected index"));
  }
  std::string key = BuildKey(*plan);

  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> l(mu_);
    ExpireLocked();
    // Checked under the same lock with which Close sets the flag. Either this job is entered first
    // and Close cancels it, or the request is refused.
    if (closed_) return WriteError(w, 503, "closed", "server stopping");
    int running = 0;
    for (const auto& [id, t] : tasks_) {
      if (t->job.state != "running") continue;
      // Only a build or refresh can clash, and only with another one that has the same key. Scans
      // may run beside a build and beside each other, within the limit on running jobs.
      if (!scan && t->job.action != "scan" && t->build_key == key) {
        return ReplyError(w, searchapp::NewError("index_locked",
                                                 "index job already "
                                                 "scheduled"));
      }
      ++running;
    }
    // With the table full, the finished job with the earliest end makes room, even if its lifetime
    // is not over. Running jobs are passed over, so if nothing has finished the table stays full
    // and the next check refuses the request.
    if (tasks_.size() >= kMaxTableJobs) {
      auto oldest = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second->job.state == "running") continue;
        if (oldest == tasks_.end() || it->second->job.finished_at.Before(
                                          oldest->second->job.finished_at)) {
          oldest = it;
        }
      }
      if (oldest != tasks_.end()) tasks_.erase(oldest);
    }
    // With the default of two jobs, a third request is refused while two are running. Finished
    // jobs count towards the size of the table but not towards this limit.
    if (running >= opts_.max_jobs || tasks_.size() >= kMaxTableJobs) {
      return ReplyError(
          w, searchapp::NewError("budget_exhausted",
                                 "task budget reached; stop running tasks or "
                                 "wait for retained results to expire"));
    }
    uint64_t serial = ++serial_;
    task = std::make_shared<Task>();
    task->build_key = key;
    // The job hangs on the server's context and not on that of the request, because the request
    // ends with the 202 answer while the job goes on. The scope also carries the deadline.
    task->scope = std::make_unique<base::CancelScope>(
        *opts_.context,
        base::ContextClock::now() + std::chrono::seconds(req.timeout_seconds));
    task->request = req.request;
    task->max_results = static_cast<uint64_t>(req.max_results);
    Job& j = task->job;
    j.id = "search-" + std::to_string(serial);
    j.action = req.action;
    j.location_id = req.request.location_id;
    j.state = "running";
    j.started_at = Now();
    j.plan = *plan;
    task->max_entries = req.max_entries;
    task->max_temporary_bytes = req.max_temporary_bytes;
    // The task is in the table before its worker starts, so Close and Cancel can reach it from the
    // beginning. The worker holds its own shared pointer, which keeps the task alive even if the
    // table entry goes.
    tasks_[serial] = task;
    workers_.Start([this, task] { Work(task); });
  }
  // Written after mu_ is released. The job id does not change once it is set, so reading it here
  // needs no lock. The limits sent back are those in force after defaults were applied.
  hs::WriteJSON(w, 202, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("jobID", task->job.id);
    j.Field("maxEntries", req.max_entries);
    j.Field("maxResults", req.max_results);
    j.Field("maxTemporaryBytes", req.max_temporary_bytes);
    j.Field("resultByteBudget", kResultByteBudget);
    j.Field("timeoutSeconds", req.timeout_seconds);
    j.Field("ttlSeconds", static_cast<int64_t>(opts_.ttl.count()));
    j.EndObject();
  });
}

// Runs on a worker thread. The scan or build itself runs without mu_, so other requests are served
// meanwhile; the lock is taken only inside the callbacks and for the final state.
void Server::Work(std::shared_ptr<Task> t) {
  const base::Context& ctx = t->scope->ctx();
  auto progress = [this, t](const scancontrol::Progress& p) {
    std::lock_guard<std::mutex> l(mu_);
    t->job.progress = p;
  };
  base::Error err;
  analysis::Result scan_result;
  bool scan = t->job.action == "scan";
  if (scan) {
    scancontrol::Options control;
    control.max_entries = t->max_entries;
    control.max_temporary_bytes = t->max_temporary_bytes;
    control.progress = progress;
    auto emit = [this, t](const service::Item& item) -> base::Error {
      // The item is encoded to learn its size, before the lock is taken so as to hold it briefly.
      // The bytes counted are those of the JSON form, not of the item in memory.
      base::Result<std::string> enc = base::MarshalJson(item);
      if (!enc) return enc.error();
      std::lock_guard<std::mutex> l(mu_);
      // Both the number of items and their total size must fit. With max_results 2, the third
      // match finds two items stored and gets a stop error, which ends the scan but keeps the
      // first two.
      if (t->items.size() < t->max_results &&
          t->bytes + enc->size() <= kResultByteBudget) {
        t->items.push_back(item);
        t->bytes += enc->size();
        t->job.result_count = static_cast<int64_t>(t->items.size());
        return {};
      }
      return scancontrol::NewStopError(
          "result_budget_exceeded",
          "result cache budget reached; narrow the query or scope");
    };
    err = searchapp::ScanRequest(opts_.workspace, ctx, t->request, control,
                                 emit, &scan_result);
  } else {
    clistore::BuildResult built;
    err = searchapp::Build(opts_.workspace, ctx, t->request, progress, &built);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    Job& j = t->job;
    j.finished_at = Now();
    // The lifetime runs from the end of the job, not its start, so a long scan leaves its results
    // available for the full period.
    j.expires_at = j.finished_at.Add(opts_.ttl);
    j.state = "succeeded";
    j.complete = err.ok();
    if (scan) {
      // A scan may end without an error and still be incomplete, so its own flag replaces the one
      // derived from err. The flag and stop reason must be read before scan_result is moved from.
      j.complete = scan_result.complete;
      j.stop_reason = scan_result.stop_reason;
      j.scan = std::move(scan_result);
    }
    if (err || !j.complete) {
      // A scan that stops early keeps what it found and is "partial"; a build has nothing usable
      // to show and is "failed". The check for cancellation comes afterwards because it overrides
      // both.
      j.state = scan ? "partial" : "failed";
      if (err) j.error = err.Message();
      if (Canceled(err)) j.state = "canceled";
      j.stop_reason = scancontrol::Reason(err, j.complete);
    }
  }
  t->scope->Cancel();
}

void Server::Cancel(Response& w, const Request& r) {
  std::string id = r.QueryValue("job");
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [serial, t] : tasks_) {
    if (t->job.id != id) continue;
    // This only asks the job to stop. The state changes to "canceled" once the worker notices and
    // finishes, so a client has to keep polling. A finished job that is still in the table gets
    // the same answer.
    t->scope->Cancel();
    return hs::WriteJSON(w, 200, [](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("cancelRequested", true);
      j.EndObject();
    });
  }
  ReplyError(w, searchapp::NewError(
                    "job_expired",
                    "task unavailable or expired; execute an explicit new "
                    "task"));
}

void Server::Results(Response& w, const Request& r) {
  int64_t offset = 0;
  std::string text = r.QueryValue("offset");
  if (!text.empty()) {
    base::Result<int64_t> v = base::ParseInt(text, 10, 64);
    if (!v || *v < 0) return ReplyError(w, Usage("invalid result offset"));
    offset = *v;
  }
  std::string id = r.QueryValue("job");
  // Held until the page is written. The worker may be appending to the items, and the pointer
  // found below stays valid only while the table can't change.
  std::lock_guard<std::mutex> l(mu_);
  ExpireLocked();
  const Task* t = nullptr;
  for (const auto& [serial, task] : tasks_) {
    if (task->job.id == id) t = task.get();
  }
  if (t == nullptr) {
    return ReplyError(
        w, searchapp::NewError("job_expired",
                               "temporary results expired; explicitly scan "
                               "again"));
  }
  size_t count = t->items.size();
  // An offset equal to the count is allowed and gives an empty page, so a client that has read
  // everything so far can ask again while the scan is running. Items are only appended, which
  // keeps earlier offsets valid.
  if (static_cast<uint64_t>(offset) > count) {
    return ReplyError(w, Usage("offset exceeds observed results"));
  }
  size_t from = static_cast<size_t>(offset);
  size_t end = std::min(count, from + kPageItems);
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("complete", t->job.complete);
    j.Field("expiresAt", t->job.expires_at);
    j.Key("items");
    j.BeginArray();
    for (size_t i = from; i < end; ++i) j.Value(t->items[i]);
    j.EndArray();
    j.Field("job", t->job);
    // Zero means that no further item has been observed yet, not that the scan is done; complete
    // tells that. With 250 items and a page size of 100, offset 100 would give nextOffset 200, and
    // offset 200 would give 0.
    j.Field("nextOffset", static_cast<uint64_t>(end < count ? end : 0));
    j.Field("observedCount", static_cast<uint64_t>(count));
    j.Field("pathIDs", PathIDs(t->items, from, end));
    j.EndObject();
  });
}

}  // namespace zodoriduvi::searchhttp
