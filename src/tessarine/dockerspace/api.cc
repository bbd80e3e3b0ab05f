/*
 * Serves the /api/docker-space/ routes as JSON over a Docker Engine and an optional analysis
 * service. Each request is matched by exact path, then by method, and its query or body is turned
 * into a Selection and passed to the service. Results leave through Ok or Answer, and failures
 * through Reply, which maps the error's code to an HTTP status. Without a service only the
 * container and state routes work, since they can ask the engine directly. The handler keeps no
 * state of its own between requests beyond its shares of the engine and the service.
 */
#include "tessarine/dockerspace/api.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/urlescape.h"
#include "internal/httpserve/jsonapi.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/spacesnapshot/reader.h"

namespace tessarine::dockerspace {

namespace hs = internal::httpserve;

namespace {

// Caps the bodies of both POST routes that read one, starting a job and deleting a snapshot.
constexpr size_t kMaxBody = 8192;
// The largest whole number of seconds whose nanoseconds fit an int64.
constexpr uint64_t kMaxFinishAfterSeconds = 9223372036;

// Request bodies. Undeclared keys are refused by the strict decoder.
struct JobBody {
  std::string container_id;
  std::string signature;
  uint64_t expected_generation = 0;
  std::string directory_id;
  std::vector<std::string> mount_ids;
  std::string relative_path_id;
  // Optional, so that a key left out reaches the service as "not given" and not as false.
  std::optional<bool> force_refresh;
  std::optional<uint64_t> finish_after_seconds;
};
void ReadJson(base::JsonFields& f, JobBody& b) {
  f.Field("containerId", &b.container_id);
  f.Field("signature", &b.signature);
  f.Field("expectedGeneration", &b.expected_generation);
  f.Field("directoryId", &b.directory_id);
  f.Field("mountIds", &b.mount_ids);
  f.Field("relativePathID", &b.relative_path_id);
  f.Field("forceRefresh", &b.force_refresh);
  f.Field("finishAfterSeconds", &b.finish_after_seconds);
}

struct DeleteBody {
  std::string container_id;
  std::string directory_id;
  std::vector<std::string> mount_ids;
  std::string relative_path_id;
  std::string name;
  std::string expected_revision;
  // Kept as an undecoded JSON value, so that DeleteSnapshot can tell a missing generation, which
  // is allowed, from one that is zero or not a number, which it refuses.
  std::optional<base::JsonValue> generation;
  bool confirm_delete = false;
};
void ReadJson(base::JsonFields& f, DeleteBody& b) {
  f.Field("containerId", &b.container_id);
  f.Field("directoryId", &b.directory_id);
  f.Field("mountIds", &b.mount_ids);
  f.Field("relativePathID", &b.relative_path_id);
  f.Field("name", &b.name);
  f.Field("expectedRevision", &b.expected_revision);
  f.Field("generation", &b.generation);
  f.Field("confirmDelete", &b.confirm_delete);
}

// The content type is replaced only if WriteJSON kept the requested status. If it changed the
// status, the answer is no longer the one asked for and its header is left alone.
void Answer(hs::Response& w, int status,
            const std::function<void(base::JsonWriter&)>& fn) {
  hs::WriteJSON(w, status, fn);
  if (w.status == status) w.header.Set("Content-Type", "application/json");
}

// Every value of `key` in the query, in order; malformed pairs skipped.
std::vector<std::string> QueryValues(const hs::Request& r,
                                     std::string_view key) {
  std::vector<std::string> out;
  std::string_view q = r.raw_query;
  // Takes one pair per round. For key "mount", the query "mount=a&x=1&mount=b%20c&mount" gives
  // "a", "b c" and "": a key without "=" counts as an empty value, while a pair whose key or value
  // can't be unescaped is skipped.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    auto k = base::QueryUnescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) {
      out.emplace_back();
      continue;
    }
    auto v = base::QueryUnescape(part.substr(eq + 1));
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

// The mount parameter may be repeated, one ID each time and in order, so it needs QueryValues; the
// other parts take a single value.
Selection QuerySelection(const hs::Request& r) {
  Selection s;
  s.container_id = r.QueryValue("container");
  s.directory_id = r.QueryValue("directory");
  s.relative_path_id = r.QueryValue("relative");
  s.mount_ids = QueryValues(r, "mount");
  return s;
}

// Null `details` leaves the key out altogether, and an empty map writes it as null. Reply relies
// on this difference: coded errors always have a details key, the package's own errors never do.
void ErrorObject(base::JsonWriter& w, std::string_view code,
                 std::string_view message,
                 const std::map<std::string, std::string>* details) {
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Field("code", code);
  if (details != nullptr) {
    w.Key("details");
    if (details->empty()) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [k, v] : *details) {
        w.Key(k);
        // The values are already JSON text; writing them as strings would quote them a second
        // time.
        w.Raw(v);
      }
      w.EndObject();
    }
  }
  w.Field("message", message);
  w.EndObject();
  w.EndObject();
}

// A code that isn't listed here falls through to 500, so a new package code needs its own line to
// get another status.
int StatusOf(std::string_view code) {
  if (code == kCodeUsage) return 400;
  if (code == kCodePermissionDenied) return 403;
  if (code == kCodeNotFound) return 404;
  if (code == kCodeBusy || code == kCodeScopeChanged) return 409;
  if (code == kCodeUnsupported) return 422;
  if (code == kCodeUnavailable) return 503;
  return 500;
}

// An error answer: coded errors (code and details) first, then the
// package's errors by their code, anything else 500 "internal". The
// message is always the whole text of the error as answered.
void Reply(hs::Response& w, const base::Error& err) {
  const std::string message = err.Message();
  if (std::string code = base::ErrorCode(err); !code.empty()) {
    std::map<std::string, std::string> details = base::ErrorDetails(err);
    // Coded errors don't go through StatusOf: "partial" becomes 507 and every other code 409.
    Answer(w, code == "partial" ? 507 : 409, [&](base::JsonWriter& j) {
      ErrorObject(j, code, message, &details);
    });
    return;
  }
  if (std::string code = CodeOf(err); !code.empty()) {
    Answer(w, StatusOf(code), [&](base::JsonWriter& j) {
      ErrorObject(j, code, message, nullptr);
    });
    return;
  }
  Answer(w, 500, [&](base::JsonWriter& j) {
    ErrorObject(j, "internal", message, nullptr);
  });
}

// Goes through Reply like other errors, so a rejected request has the same JSON shape as a failure
// from the service.
void Usage(hs::Response& w, std::string_view message) {
  Reply(w, Fail(kCodeUsage, message));
}

template <typename T>
void Ok(hs::Response& w, int status, const T& v) {
  Answer(w, status, [&](base::JsonWriter& j) { j.Value(v); });
}

// Answers with a single true member, such as {"cancelRequested":true}. It confirms that the
// request was taken, not that the job has ended.
void OkFlag(hs::Response& w, std::string_view key) {
  Answer(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field(key, true);
    j.EndObject();
  });
}

// Sends an empty body. Only the container and state routes ask for the Allow header.
void MethodNotAllowed(hs::Response& w, bool allow_get) {
  w.status = 405;
  w.body.clear();
  if (allow_get) w.header.Set("Allow", "GET");
}

class APIHandler {
 public:
  APIHandler(std::shared_ptr<Engine> engine, std::shared_ptr<Service> service)
      : engine_(std::move(engine)), service_(std::move(service)) {}

  void Serve(hs::Response& w, const hs::Request& r) {
    const std::string& p = r.path;
    const bool get = r.method == "GET";
    const bool post = r.method == "POST";
    if (p == "/api/docker-space/container") {
      if (!get) return MethodNotAllowed(w, true);
      return Container(w, r);
    }
    if (p == "/api/docker-space/state") {
      if (!get) return MethodNotAllowed(w, true);
      return State(w, r);
    }
    // Every route below dereferences service_, so this check must stay ahead of them, and the two
    // routes above must cope with a null service themselves.
    if (service_ == nullptr) return hs::WriteNotFound(w);
    if (p == "/api/docker-space/jobs") {
      if (get) return Ok(w, 200, service_->Jobs());
      if (post) return StartJob(w, r);
      return MethodNotAllowed(w, false);
    }
    if (p == "/api/docker-space/plan") {
      if (!get) return MethodNotAllowed(w, false);
      auto plan = service_->MakeScopePlan(r.ctx, QuerySelection(r));
      if (!plan) return Reply(w, plan.error());
      return Ok(w, 200, *plan);
    }
    if (p == "/api/docker-space/view") {
      if (!get) return MethodNotAllowed(w, false);
      return View(w, r);
    }
    if (p == "/api/docker-space/cancel") {
      if (!post) return MethodNotAllowed(w, false);
      // An Error converts to true when it holds a failure, so the body of this `if` is the error
      // path.
      if (base::Error err = service_->Cancel(r.QueryValue("job"))) {
        return Reply(w, err);
      }
      return OkFlag(w, "cancelRequested");
    }
    if (p == "/api/docker-space/finish") {
      if (!post) return MethodNotAllowed(w, false);
      if (base::Error err =
              service_->Finish(r.QueryValue("job"), "user_finished")) {
        return Reply(w, err);
      }
      return OkFlag(w, "finishRequested");
    }
    if (p == "/api/docker-space/analysis") {
      if (!get) return MethodNotAllowed(w, false);
      Analysis a;
      if (base::Error err =
              service_->GetAnalysis(r.ctx, QuerySelection(r), &a)) {
        return Reply(w, StoreError(err));
      }
      return Ok(w, 200, a);
    }
    if (p == "/api/docker-space/snapshot") {
      if (get) {
        // Reading details uses the same service call as deletion, but with an empty revision, no
        // generation and the delete argument false.
        ss::StorageDetails d;
        if (base::Error err = service_->ManageSnapshot(
                r.ctx, QuerySelection(r), r.QueryValue("name"), "",
                std::nullopt, false, &d)) {
          return Reply(w, StoreError(err));
        }
        return Ok(w, 200, d);
      }
      if (post) return DeleteSnapshot(w, r);
      return MethodNotAllowed(w, false);
    }
    hs::WriteNotFound(w);
  }

 private:
  // There are two failures to check: the call itself may fail, or it may return a selection that
  // carries its own error. The container is answered only when neither happened.
  void Container(hs::Response& w, const hs::Request& r) {
    auto sel = dockerspace::Select(r.ctx, *engine_, r.QueryValue("id"),
                                   r.QueryValue("signature"));
    if (!sel) return Reply(w, sel.error());
    if (sel->err) return Reply(w, sel->err);
    Ok(w, 200, sel->container);
  }

  // Answers 200 even when Docker can't be reached: the failure becomes "available": false with a
  // reason, so a client must look at that field and not at the status. The service is asked when
  // there is one, otherwise the engine is queried directly.
  void State(hs::Response& w, const hs::Request& r) {
    std::string daemon_id;
    std::vector<dockerspace::Container> containers;
    base::Error err;
    if (service_ != nullptr) {
      auto st = service_->State(r.ctx);
      if (st) {
        daemon_id = st->info.id;
        containers = std::move(st->containers);
      } else {
        err = st.error();
      }
    } else {
      auto d = Discover(r.ctx, *engine_);
      if (d) {
        daemon_id = d->info.id;
        containers = std::move(d->containers);
      } else {
        err = d.error();
      }
    }
    Answer(w, 200, [&](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("available", !err);
      // Still written after a failure, when the list is empty because nothing was moved into it.
      j.Field("containers", containers);
      if (!err) {
        j.Field("daemonId", daemon_id);
      } else {
        j.Field("reason", err.Message());
      }
      j.Field("scanStarted", false);
      j.EndObject();
    });
  }

  void StartJob(hs::Response& w, const hs::Request& r) {
    JobBody b;
    // A body that fails to decode, including one with an undeclared key, ends here before the
    // service is called.
    if (hs::DecodeOne(hs::CappedBody(r, kMaxBody), &b) != hs::Decoded::kOK) {
      return Usage(w, "无效任务请求");
    }
    // A missing value counts as 0. The bound is checked before the cast: 9223372036 s is
    // 9223372036000000000 ns, below the int64 maximum of 9223372036854775807, whereas one second
    // more would overflow.
    const uint64_t secs = b.finish_after_seconds.value_or(0);
    if (secs > kMaxFinishAfterSeconds) return Usage(w, "自动完成时间无效");
    Selection sel;
    sel.container_id = b.container_id;
    sel.directory_id = b.directory_id;
    sel.mount_ids = b.mount_ids;
    sel.relative_path_id = b.relative_path_id;
    auto id = service_->StartPlanWithFinishAfter(
        r.ctx, sel, b.signature, b.expected_generation,
        std::chrono::seconds(static_cast<int64_t>(secs)), b.force_refresh);
    if (!id) return Reply(w, StoreError(id.error()));
    // 202 because the job has only been started; its ID is what the cancel and finish routes take
    // as `job`.
    Answer(w, 202, [&](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("jobID", *id);
      j.EndObject();
    });
  }

  void View(hs::Response& w, const hs::Request& r) {
    // The generation is mandatory and is passed on as the expected one, so that the answer is tied
    // to the snapshot the client already knows.
    auto generation = base::ParseUint(r.QueryValue("generation"), 10, 64);
    if (!generation) return Usage(w, "需要快照版本");
    // Stays empty when no pathID is given; only a pathID that is present but can't be decoded is
    // an error.
    std::string dir;
    if (std::string id = r.QueryValue("pathID"); !id.empty()) {
      auto decoded = ss::DecodePathID(id);
      if (!decoded) return Usage(w, "无效路径标识");
      dir = *decoded;
    }
    ss::Query q;
    q.dir = dir;
    q.metric = r.QueryValue("metric");
    q.sort = r.QueryValue("sort");
    q.cursor = r.QueryValue("cursor");
    // The page size is fixed, and no query parameter changes it.
    q.limit = 100;
    q.expected_generation = *generation;
    // Always one expected ID, also when empty: a missing snapshot is a
    // changed source.
    const std::vector<std::string> ids{r.QueryValue("snapshot")};
    ViewAnswer answer;
    base::Error err = service_->View(r.ctx, QuerySelection(r), q,
                                     r.QueryValue("op"), &ids, &answer);
    if (err) return Reply(w, StoreError(err));
    Ok(w, 200, answer);
  }

  void DeleteSnapshot(hs::Response& w, const hs::Request& r) {
    DeleteBody b;
    // One message covers a bad body, a missing confirmation and a revision that isn't exactly 64
    // characters long. Only the length is checked here; the value itself goes on to
    // ManageSnapshot.
    if (hs::DecodeOne(hs::CappedBody(r, kMaxBody), &b) != hs::Decoded::kOK ||
        !b.confirm_delete || b.expected_revision.size() != 64) {
      return Usage(w, "需要明确确认和最新快照详情");
    }
    std::optional<uint64_t> generation;
    if (b.generation) {
      const base::JsonValue& v = *b.generation;
      // Starts out as a failure, so a value of another kind is refused without a branch of its
      // own. The number 5 is accepted, while the string "5" and the number 0 are not.
      base::Result<uint64_t> g = base::Fail(base::Error());
      if (v.kind() == base::JsonValue::Kind::kNumber) {
        g = base::ParseUint(v.text(), 10, 64);
      }
      if (!g || *g == 0) return Usage(w, "无效快照版本");
      generation = *g;
    }
    Selection sel;
    sel.container_id = b.container_id;
    sel.directory_id = b.directory_id;
    sel.mount_ids = b.mount_ids;
    sel.relative_path_id = b.relative_path_id;
    ss::StorageDetails d;
    // Passes true for deletion, together with the revision and the optional generation that the
    // client expects.
    if (base::Error err = service_->ManageSnapshot(
            r.ctx, sel, b.name, b.expected_revision, generation, true, &d)) {
      return Reply(w, StoreError(err));
    }
    Answer(w, 200, [&](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("deleted", true);
      j.Field("sourceFilesDeleted", false);
      j.EndObject();
    });
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Service> service_;
};

}  // namespace

hs::Handler NewAPIHandler(std::shared_ptr<Engine> engine,
                          std::shared_ptr<Service> service) {
  // The closure shares ownership of the handler, and through it of the engine and service, so they
  // live as long as any copy of the returned function.
  auto h = std::make_shared<APIHandler>(std::move(engine), std::move(service));
  return [h](hs::Response& w, const hs::Request& r) { h->Serve(w, r); };
}

}  // namespace tessarine::dockerspace
