/*
 * Serves a JSON API over a snapshot store: browsing snapshots, starting and steering scan jobs,
 * and deleting stored data. ServeHTTP checks host, token and origin, Route picks a handler by path
 * and method, and handlers report failures through Reply or WriteError. Accept registers a Task
 * and starts a worker thread that runs Work. The task table, its job records and the closed flag
 * are shared between threads under mu_. Close cancels the registered tasks and joins the workers,
 * which use the server object while they run.
 */
#include "zodoriduvi/spacehttp/spacehttp.h"

#include <arpa/inet.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "base/url.h"
#include "internal/httpserve/jsonapi.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/storageplan/observe.h"

namespace zodoriduvi::spacehttp {

namespace hs = internal::httpserve;
namespace sp = spacesnapshot;

namespace {

// Limits pages to resources of their own origin, with data: URLs also allowed for images, and
// forbids framing by other pages.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";
// Free-space floor that State reports when neither the options nor the storage plan give one: 2
// GiB.
constexpr uint64_t kDefaultFloor = 2147483648ull;
constexpr size_t kMaxKeptJobs = 127;

struct DeleteRequest {
  std::string name;
  std::string expected_revision;
  // Delete reads the generation from the raw body, where an absent member and null can be told
  // apart, and not from this field.
  base::JsonValue generation;
  bool confirm_delete = false;
};
void ReadJson(base::JsonFields& f, DeleteRequest& r) {
  f.Field("name", &r.name);
  f.Field("expectedRevision", &r.expected_revision);
  f.Field("generation", &r.generation);
  f.Field("confirmDelete", &r.confirm_delete);
}

// {"error":{"code","message"}}.
void WriteError(Response& w, int status, std::string_view code,
                std::string_view message) {
  hs::WriteJSON(w, status, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Field("code", code);
    j.Field("message", message);
    j.EndObject();
    j.EndObject();
  });
}

void WriteFlag(Response& w, std::string_view key) {
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field(key, true);
    j.EndObject();
  });
}

// The Allow header has to be set before WriteError produces the reply.
void WriteMethod(Response& w, std::string_view allow) {
  w.header.Set("Allow", allow);
  WriteError(w, 405, "method", "method not allowed");
}

// Go's net.SplitHostPort, reduced to success or failure.
bool SplitHostPort(std::string_view hp, std::string_view* host) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    // The closing bracket must sit right before the port colon. "[::1]:80" passes, while in
    // "[::1]" the last colon lies inside the brackets, so the split fails.
    if (end == std::string_view::npos || end + 1 != i) return false;
    *host = hp.substr(1, end - 1);
    return true;
  }
  *host = hp.substr(0, i);
  // A colon left in the host means an unbracketed IPv6 address such as "::1", whose last group
  // must not be taken for a port.
  return host->find(':') == std::string_view::npos;
}

bool IsIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer holds
  // the larger, IPv6 result.
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// Accepts localhost and literal IP addresses, with or without a port. Refusing other names stops a
// foreign domain that resolves to this machine from being used to reach the API through a browser.
bool AllowedHost(std::string_view host_header) {
  std::string_view h;
  if (!SplitHostPort(host_header, &h)) h = host_header;
  // Brackets remain when the split failed, as for "[::1]", and IsIP would reject them.
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) {
    h.remove_prefix(1);
  }
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) {
    h.remove_suffix(1);
  }
  return h == "localhost" || IsIP(h);
}

bool HasPrefix(std::string_view s, std::string_view p) {
  // substr shortens the count to what is there, so a text shorter than the prefix compares unequal
  // and does not throw.
  return s.substr(0, p.size()) == p;
}

base::Error Invalid() { return sp::kErrInvalidRequest; }

// Goes through JSON text to turn a typed value into a generic one. On failure *out keeps its old
// value.
template <typename T>
base::Error ToJsonValue(const T& v, base::JsonValue* out) {
  base::Result<std::string> text = base::MarshalJson(v);
  if (!text) return text.error();
  base::Result<base::JsonValue> parsed = base::ParseJson(*text);
  if (!parsed) return parsed.error();
  *out = std::move(*parsed);
  return {};
}

}  // namespace

// Maps members only; Accept decides which combinations are allowed for the two actions.
void ReadJson(base::JsonFields& f, BuildRequest& r) {
  f.Field("action", &r.action);
  f.Field("name", &r.name);
  f.Field("dir", &r.dir);
  f.Field("pathID", &r.path_id);
  f.Field("diskID", &r.disk_id);
  f.Field("expectedScope", &r.expected_scope);
  f.Field("expectedGeneration", &r.expected_generation);
  f.Field("finishAfterSeconds", &r.finish_after_seconds);
}

// Picks the HTTP status in two passes: first by error identity, then by the first coded error in
// the chain, whose code replaces the one chosen here. An error that matches neither is a 500
// "internal".
void Reply(Response& w, const base::Error& err) {
  int status = 500;
  std::string code = "internal";
  if (base::Is(err, sp::kErrRebuildRequired)) {
    status = 409;
    code = "snapshot_rebuild_required";
  } else if (base::Is(err, sp::kErrInvalidRequest)) {
    status = 400;
    code = "usage";
  } else if (base::Is(err, clistore::kErrIndexLocked)) {
    status = 409;
    code = "snapshot_locked";
  } else if (base::IsNotExist(err) || base::Is(err, sp::kErrEntryNotFound)) {
    status = 404;
    code = "not_found";
  } else if (base::Is(err, sp::kErrChanged) ||
             base::Is(err, kErrStalePageCursor) ||
             base::Is(err, disk::kErrIdentityOrMountChanged) ||
             base::Is(err, disk::kErrSelectionAmbiguous)) {
    status = 409;
    code = "conflict";
  } else if (base::Is(err, kErrBadPageCursor)) {
    status = 400;
    code = "bad_cursor";
  } else if (base::Is(err, disk::kErrDiscoveryUnsupported)) {
    status = 422;
    code = "unsupported";
  }
  // Answered before the coded pass so that clients get this fixed reason and retry policy,
  // whatever code or message the error carries.
  if (base::Is(err, disk::kErrIdentityOrMountChanged)) {
    return hs::WriteJSON(w, 409, [](base::JsonWriter& j) {
      j.BeginObject();
      j.Key("error");
      j.BeginObject();
      j.Field("code", "conflict");
      j.Key("details");
      j.BeginObject();
      j.Field("autoRetry", false);
      j.Field("reason", "disk_scope_changed");
      j.Field("retryPolicy", "rediscover_and_revalidate_intent");
      j.EndObject();
      j.Field("message",
              "disk identity or mount scope changed; rediscover and verify "
              "the intended storage");
      j.EndObject();
      j.EndObject();
    });
  }
  const base::ErrorRep* coded = nullptr;
  base::VisitChain(err, [&](const base::ErrorRep& rep) {
    // Links without a code are passed over; returning true ends the walk at the first one that has
    // a code.
    if (rep.Code().empty()) return false;
    coded = &rep;
    return true;
  });
  // Without a coded link the body has no "details" member; with one, the member is present and is
  // null when empty.
  if (coded == nullptr) return WriteError(w, status, code, err.Message());
  code = std::string(coded->Code());
  // A code not listed here keeps the status found by identity. For example, an unlisted code on an
  // otherwise unknown error is sent with status 500.
  if (code == "usage") {
    status = 400;
  } else if (code == "partial") {
    status = 507;
  } else if (code == "conflict" || code == "root_changed") {
    status = 409;
  } else if (code == "not_found") {
    status = 404;
  } else if (code == "unsupported") {
    status = 422;
  }
  const std::map<std::string, std::string>* details = coded->Details();
  hs::WriteJSON(w, status, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Field("code", code);
    j.Key("details");
    if (details == nullptr || details->empty()) {
      j.Null();
    } else {
      j.BeginObject();
      for (const auto& [k, v] : *details) {
        j.Key(k);
        // Written unquoted, so detail values must already be encoded JSON.
        j.Raw(v);
      }
      j.EndObject();
    }
    j.Field("message", err.Message());
    j.EndObject();
    j.EndObject();
  });
}

base::Result<std::unique_ptr<Server>> Server::New(Options options) {
  std::unique_ptr<Server> s(new Server());
  if (!options.context) options.context = base::Context();
  // Zero or a negative value means "not set". Left as it is, it would make Accept refuse each job,
  // since zero running jobs would already reach the limit.
  if (options.max_builds <= 0) options.max_builds = 2;
  s->opts_ = std::move(options);
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // Lets an explicit Close be followed by the destructor; a second caller waits until the first
  // has finished.
  std::call_once(close_once_, [this] {
    {
      // Setting the flag and cancelling happen under one lock, so a job registered earlier is
      // cancelled here and a later Accept sees the flag and answers 503.
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      for (auto& [id, t] : tasks_) t->scope->Cancel();
    }
    // Joined with mu_ released, because a worker needs the lock to record its result before it can
    // end.
    workers_.JoinAll();
  });
}

void Server::ServeHTTP(Response& w, const Request& r) {
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.header.Set("Referrer-Policy", "no-referrer");
  w.header.Set("Content-Security-Policy", kCsp);
  std::string host = r.Host();
  if (!AllowedHost(host)) {
    return WriteError(w, 400, "invalid_host",
                      "use the server's IP address or localhost");
  }
  if (HasPrefix(r.path, "/api/")) {
    // Checked before the token, so a server with capacity turned off gives the same answer whether
    // or not the caller has one. Search paths are not affected.
    if (opts_.disable_capacity && HasPrefix(r.path, "/api/space/")) {
      return WriteError(w, 403, "read_only_target",
                        "capacity operations require a local session");
    }
    std::string authz = r.header.Get("Authorization");
    std::string_view token = authz;
    if (HasPrefix(token, "Bearer ")) token.remove_prefix(7);
    // A configured token under 24 bytes, an empty one included, refuses API requests altogether.
    // The lengths are compared first, then the bytes in constant time so that timing does not
    // reveal how much of a guess matched.
    if (opts_.token.size() < 24 || token.size() != opts_.token.size() ||
        !base::ConstantTimeEqual(token, opts_.token)) {
      return WriteError(w, 401, "authentication",
                        "valid bearer token required");
    }
    std::string origin = r.header.Get("Origin");
    // Clients that send no Origin pass. One that is sent must name the same host and port as the
    // Host header: a page from port 3000 cannot call an API on port 8080.
    if (!origin.empty()) {
      base::Result<base::URL> u = base::ParseURL(origin);
      if (!u || u->HostPort() != host ||
          (u->scheme != "http" && u->scheme != "https")) {
        return WriteError(w, 403, "origin", "cross-origin requests forbidden");
      }
    }
    w.header.Set("Cache-Control", "no-store");
  }
  Route(w, r);
}

void Server::Route(Response& w, const Request& r) {
  const std::string& p = r.path;
  // Writes the 405 reply itself when the method differs, so a caller just skips its handler.
  auto want = [&](std::string_view method) {
    if (r.method == method) return true;
    WriteMethod(w, method);
    return false;
  };
  if (p == "/api/space/state") {
    if (want("GET")) State(w, r);
  } else if (p == "/api/space/query") {
    if (want("GET")) Query(w, r);
  } else if (p == "/api/space/jobs") {
    if (r.method == "GET") {
      Jobs(w);
    } else if (r.method == "POST") {
      Accept(w, r);
    } else {
      WriteMethod(w, "POST");
    }
  } else if (p == "/api/space/finish") {
    if (want("POST")) Finish(w, r);
  } else if (p == "/api/space/cancel") {
    if (want("POST")) Cancel(w, r);
  } else if (p == "/api/space/snapshot") {
    if (r.method == "GET") {
      Details(w, r);
    } else if (r.method == "POST") {
      Delete(w, r);
    } else {
      WriteMethod(w, "POST");
    }
  } else if (opts_.search && HasPrefix(p, "/api/search/")) {
    opts_.search(w, r);
  } else {
    hs::WriteNotFound(w);
  }
}

base::Result<sp::Store> Server::OpenStore(bool create) const {
  base::Result<std::string> canonical = clistore::Canonical(opts_.store_root);
  if (!canonical) return base::Fail(canonical.error());
  sp::Store probe;
  probe.root = *canonical;
  // The layout is checked on the canonical path before the store is opened, so with `create` set
  // nothing is made for a store that conflicts with the index.
  if (base::Error err = probe.ValidateLayout(opts_.index_store)) {
    return base::Fail(err);
  }
  return sp::OpenPlanned(opts_.store_root, create, opts_.max_builds,
                         opts_.storage_plan);
}

// A configured selected name confines the server to that one snapshot: an empty name becomes it if
// use_default is set, and any other name is an invalid request. Delete passes false, so its name
// has to be spelled out.
base::Result<std::string> Server::NameOf(const std::string& given,
                                         bool use_default) const {
  std::string name = given;
  if (name.empty() && use_default) name = opts_.selected_name;
  if (!opts_.selected_name.empty() && name != opts_.selected_name) {
    return base::Fail(Invalid());
  }
  if (base::Error err = sp::ValidateName(name)) return base::Fail(err);
  return name;
}

void Server::State(Response& w, const Request& r) {
  std::vector<sp::Manifest> snapshots;
  std::vector<sp::Manifest> pending;
  if (base::Result<sp::Store> store = OpenStore(false)) {
    base::Result<std::vector<sp::Manifest>> list = store->List();
    if (!list) return Reply(w, list.error());
    snapshots = std::move(*list);
    base::Result<std::vector<sp::Manifest>> deleting =
        store->PendingDeletions();
    if (!deleting) return Reply(w, deleting.error());
    pending = std::move(*deleting);
  } else if (!base::IsNotExistBare(store.error())) {
    return Reply(w, store.error());
  }
  if (!opts_.selected_name.empty()) {
    auto other = [&](const sp::Manifest& m) {
      return m.name != opts_.selected_name;
    };
    std::erase_if(snapshots, other);
    std::erase_if(pending, other);
  }
  std::optional<std::vector<disk::Disk>> disks;
  if (opts_.disks) {
    base::Result<std::vector<disk::Disk>> d = opts_.disks(r.ctx);
    // Unsupported discovery becomes an empty list, so the rest of the state still reaches the
    // client. No discovery function at all gives null instead.
    if (!d && !base::Is(d.error(), disk::kErrDiscoveryUnsupported)) {
      return Reply(w, d.error());
    }
    disks = d ? std::move(*d) : std::vector<disk::Disk>{};
  }
  std::vector<sp::ExactCapacity> capacities;
  if (disks) {
    for (const disk::Disk& d : *disks) {
      // Entries follow the order of `disks`, so a client pairs the two arrays by index.
      capacities.push_back({d.capacity.total_bytes, d.capacity.used_bytes,
                            d.capacity.available_bytes});
    }
  }
  std::vector<sp::Job> jobs;
  {
    // Jobs are copied under the lock, and the reply is then written without holding up the
    // workers.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, t] : tasks_) jobs.push_back(t->job);
  }
  std::optional<storageplan::Plan> plan;
  if (opts_.storage_plan)
    plan = storageplan::Current(r.ctx, *opts_.storage_plan);
  uint64_t floor = opts_.min_free_bytes;
  // The configured floor wins, then the plan's reserve, then the default; zero means "not given"
  // at both steps.
  if (floor == 0 && plan) floor = plan->reserve_bytes;
  if (floor == 0) floor = kDefaultFloor;
  // A build needs a prepare function and, where a storage plan is configured, one that is ready.
  bool build_available = opts_.prepare_build && (!plan || plan->ready);
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("buildAvailable", build_available);
    j.Field("diskCapacities", capacities);
    j.Key("disks");
    if (disks) {
      j.Value(*disks);
    } else {
      j.Null();
    }
    j.Field("jobs", jobs);
    // Sent as decimal text because clients that read numbers as doubles lose exact values above
    // 2^53.
    j.Field("minFreeBytes", std::to_string(floor));
    j.Field("pendingDeletions", pending);
    j.Field("selectedName", opts_.selected_name);
    j.Field("snapshotStore", opts_.store_root);
    j.Field("snapshots", snapshots);
    j.Field("sourceFilesWritable", false);
    j.Key("storage");
    if (plan) {
      j.Value(*plan);
    } else {
      j.Null();
    }
    j.EndObject();
  });
}

void Server::Query(Response& w, const Request& r) {
  base::Result<std::string> name = NameOf(r.QueryValue("name"), true);
  if (!name) return Reply(w, name.error());
  // A missing or empty parameter gives the default, while text that is no integer gives nullopt,
  // which callers turn into an invalid request. Ranges are not checked here.
  auto int_param = [&](const char* key, int64_t def) -> std::optional<int64_t> {
    std::string v = r.QueryValue(key);
    if (v.empty()) return def;
    base::Result<int64_t> n = base::Atoi(v);
    if (!n) return std::nullopt;
    return *n;
  };
  std::optional<int64_t> limit = int_param("limit", 100);
  if (!limit) return Reply(w, Invalid());
  uint64_t generation = 0;
  if (std::string g = r.QueryValue("generation"); !g.empty()) {
    base::Result<uint64_t> v = base::ParseUint(g, 10, 64);
    // Zero stands for "no particular generation" internally, so a client that sends it explicitly
    // is refused and not silently given the default.
    if (!v || *v == 0) return Reply(w, Invalid());
    generation = *v;
  }
  sp::Query q;
  q.dir = r.QueryValue("dir");
  q.view = r.QueryValue("view");
  q.metric = r.QueryValue("metric");
  q.sort = r.QueryValue("sort");
  q.kind = r.QueryValue("kind");
  q.limit = *limit;
  q.cursor = r.QueryValue("cursor");
  q.expected_generation = generation;
  // A path id takes precedence over "dir" and also forces the storage view.
  if (std::string id = r.QueryValue("pathID"); !id.empty()) {
    base::Result<std::string> dir = sp::DecodePathID(id);
    if (!dir) return Reply(w, dir.error());
    q.dir = std::move(*dir);
    q.view = "storage";
  }
  base::Result<sp::Store> store = OpenStore(false);
  if (!store) return Reply(w, store.error());
  base::Result<std::unique_ptr<sp::Reader>> reader =
      sp::NewReader(*store, r.ctx, *name, generation);
  if (!reader) return Reply(w, reader.error());
  std::unique_ptr<sp::Reader> rd = std::move(*reader);
  // Closes the reader on the many return paths below, after the reply has been written from it.
  base::ScopeExit close([&] { base::IgnoreError(rd->Close()); });
  std::string op = r.QueryValue("op");
  if (op.empty() || op == "list" || op == "top") {
    base::Result<sp::Page> page =
        op == "top" ? rd->Top(r.ctx, q) : rd->List(r.ctx, q);
    if (!page) return Reply(w, page.error());
    return hs::WriteJSONValue(w, 200, *page);
  }
  if (op == "tree") {
    std::optional<int64_t> depth = int_param("depth", 2);
    std::optional<int64_t> budget = int_param("budget", 400);
    if (!depth || !budget) return Reply(w, Invalid());
    // Out-of-range values fail in the query; clamping first keeps them out
    // of range instead of wrapping.
    auto narrow = [](int64_t v) {
      // For example, 4294967298 is 2^32 + 2 and a plain cast to a 32-bit int would give a
      // valid-looking 2; clamped, it becomes 1048576. Negative values become -1.
      return static_cast<int>(std::clamp<int64_t>(v, -1, 1 << 20));
    };
    base::Result<sp::Tree> tree =
        rd->Tree(r.ctx, q, narrow(*depth), narrow(*budget));
    if (!tree) return Reply(w, tree.error());
    return hs::WriteJSONValue(w, 200, *tree);
  }
  if (op == "detail") {
    base::Result<sp::Node> node = rd->Detail(q);
    if (!node) return Reply(w, node.error());
    return hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
      j.BeginObject();
      j.Field("node", *node);
      j.Field("snapshot", rd->manifest());
      j.EndObject();
    });
  }
  // An unknown op is noticed only after the snapshot has been opened, so a failure to open it is
  // reported first.
  Reply(w, Invalid());
}

void Server::Jobs(Response& w) {
  // The records are written straight from the table, so the lock stays held until the reply is
  // complete.
  std::lock_guard<std::mutex> l(mu_);
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginArray();
    for (const auto& [id, t] : tasks_) j.Value(t->job);
    j.EndArray();
  });
}

// Needs mu_ held, as it writes the job record. If the signal does not take the request, the time
// and reason already recorded stay.
void Server::RequestFinishLocked(Task& t, std::string_view reason) {
  if (!t.finish->Request(reason)) return;
  t.job.finish_requested_at = base::Time::NowUTC();
  t.job.finish_reason = std::string(reason);
}

void Server::Accept(Response& w, const Request& r) {
  BuildRequest req;
  if (hs::DecodeOne(hs::CappedBody(r, kJobBodyCap), &req) != hs::Decoded::kOK) {
    return Reply(w, Invalid());
  }
  bool refresh = req.action == "refresh";
  // A refresh works on an existing snapshot, so it must not name a disk or scope. The reverse rule
  // further down keeps a directory out of a full build.
  if ((req.action != "build" && !refresh) ||
      req.finish_after_seconds > kMaxFinishAfterSeconds ||
      (refresh && (!req.disk_id.empty() || !req.expected_scope.empty()))) {
    return Reply(w, Invalid());
  }
  base::Result<std::string> name = NameOf(req.name, true);
  if (!name) return Reply(w, name.error());
  req.name = *name;
  if (!req.path_id.empty()) {
    base::Result<std::string> dir = sp::DecodePathID(req.path_id);
    if (!dir) return Reply(w, dir.error());
    req.dir = std::move(*dir);
  }
  if (!refresh && (!req.dir.empty() || !req.path_id.empty())) {
    return Reply(w, Invalid());
  }
  sp::BuildOptions options;
  if (!refresh) {
    if (!opts_.prepare_build) {
      return WriteError(w, 422, "unsupported",
                        "no source selected; start serve with --disk or "
                        "--path");
    }
    // Takes the server's context and not the request's, because the job goes on after this request
    // has been answered.
    base::Result<sp::BuildOptions> prepared =
        opts_.prepare_build(*opts_.context, req);
    if (!prepared) return Reply(w, prepared.error());
    options = std::move(*prepared);
  }
  // Opened with `create` set so that the store exists when Work opens it again without creating
  // it, and so that a failure is reported to the client now.
  base::Result<sp::Store> store = OpenStore(true);
  if (!store) return Reply(w, store.error());

  std::shared_ptr<Task> task;
  {
    // The checks for closing, for a job of the same name and for the budget share one lock with
    // the insertion. Otherwise two requests could both pass and start jobs on one snapshot.
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return WriteError(w, 503, "closed", "server stopping");
    int running = 0;
    for (const auto& [id, t] : tasks_) {
      if (t->job.state != "running") continue;
      if (t->job.name == req.name) {
        return WriteError(w, 409, "snapshot_locked",
                          "snapshot job already running");
      }
      ++running;
    }
    if (running >= opts_.max_builds) {
      return WriteError(w, 409, "snapshot_locked",
                        "capacity job budget exhausted");
    }
    uint64_t serial = ++serial_;
    // Finished jobs stay visible until the table outgrows the limit. With 127 entries the next job
    // is simply added as the 128th; the one after that finds 128 and first drops the jobs that are
    // not running.
    if (tasks_.size() > kMaxKeptJobs) {
      std::erase_if(tasks_, [](const auto& e) {
        return e.second->job.state != "running";
      });
    }
    task = std::make_shared<Task>();
    // Derived from the server's context, so cancelling that context reaches the job too.
    task->scope = std::make_unique<base::CancelScope>(*opts_.context);
    task->finish = std::make_shared<scancontrol::FinishSignal>();
    sp::Job& j = task->job;
    j.id = "job-" + std::to_string(serial);
    j.name = req.name;
    j.state = "running";
    j.started_at = base::Time::NowUTC();
    j.base_generation = req.expected_generation;
    tasks_[serial] = task;
  }
  options.name = req.name;
  options.control.finish = task->finish;
  options.control.memory_bytes = opts_.memory_bytes;
  // Zero leaves whatever floor the options already carry.
  if (opts_.min_free_bytes != 0) {
    options.control.min_free_bytes = opts_.min_free_bytes;
  }
  options.expected_generation = req.expected_generation;
  // A callback already in the options is kept and called after the job record has been updated.
  auto before = options.control.progress;
  options.control.progress = [this, task, before](scancontrol::Progress p) {
    base::JsonValue v;
    base::IgnoreError(ToJsonValue(p, &v));  // a progress record encodes
    {
      std::lock_guard<std::mutex> l(mu_);
      task->job.progress = std::move(v);
    }
    // Called with mu_ released, so the callback may take its time or lock something itself.
    if (before) before(std::move(p));
  };
  // The task is held by shared pointer, so its record stays valid for the worker. The raw `this`
  // relies on Close joining the workers before the server goes away.
  workers_.Start([this, task, req, options = std::move(options),
                  store = *store]() mutable {
    Work(task, req, std::move(options));
    (void)store;
  });
  hs::WriteJSON(w, 202, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("jobID", task->job.id);
    j.EndObject();
  });
}

// Runs one job to its end on a worker thread and records the outcome. The scan itself runs without
// mu_, so requests are served meanwhile.
void Server::Work(std::shared_ptr<Task> t, BuildRequest req,
                  sp::BuildOptions options) {
  const base::Context& ctx = t->scope->ctx();
  // The finish-after timer: a task of its own, ended with the job.
  base::CancelScope timer_scope(ctx);
  // A thread must be joined before it is destroyed or the program terminates, so the code below
  // has no early return.
  std::thread timer;
  if (req.finish_after_seconds > 0) {
    auto after = std::chrono::seconds(req.finish_after_seconds);
    timer = std::thread([this, t, after, tctx = timer_scope.ctx()] {
      // Beyond a century the deadline would overflow the clock; such a
      // timer never fires before the job ends anyway.
      if (after > std::chrono::hours(24 * 365 * 100)) {
        // Ends when the timer scope is cancelled, which lets the join below return.
        base::IgnoreError(tctx.Wait());
        return;
      }
      // An error means the scope was cancelled before the time was up: the job ended or was
      // cancelled, and there is nothing left to finish.
      if (tctx.Sleep(after)) return;
      std::lock_guard<std::mutex> l(mu_);
      // The job may have been cancelled just as the time ran out; a cancel takes precedence over a
      // finish request.
      if (t->job.state == "running" && !t->cancel_requested) {
        RequestFinishLocked(*t, "time_limit");
      }
    });
  }
  base::Error err;
  bool staging_removed = false;
  base::Result<sp::Store> store = OpenStore(false);
  if (!store) {
    err = store.error();
  } else {
    base::Result<sp::Manifest> m =
        req.action == "refresh"
            ? sp::Refresh(*store, ctx, req.name, req.dir, std::move(options))
            : sp::Build(*store, ctx, std::move(options));
    if (!m) err = m.error();
    // Read after failures as well, so the job record can tell whether the staging data of an
    // unsuccessful run was removed.
    if (base::Result<sp::SnapshotStatus> st = store->Status(req.name)) {
      staging_removed = st->last_job.staging_removed;
    }
  }
  // The timer is cancelled before the join, which would otherwise last until the time limit. Both
  // come before mu_ is taken, because the timer thread may be waiting for that lock.
  timer_scope.Cancel();
  if (timer.joinable()) timer.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    sp::Job& j = t->job;
    j.finished_at = base::Time::NowUTC();
    j.staging_removed = staging_removed;
    j.state = "succeeded";
    if (err) {
      // The state follows the error: a job that completed despite a late cancel is still
      // "succeeded".
      j.state = base::Is(err, base::kErrCanceled) ? "canceled" : "failed";
      j.error = err.Message();
    }
  }
  t->scope->Cancel();
}

void Server::Finish(Response& w, const Request& r) {
  std::string id = r.QueryValue("job");
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [serial, t] : tasks_) {
    if (t->job.id != id) continue;
    // A job already being cancelled can no longer be finished, even though its state still reads
    // "running" until Work returns.
    if (t->job.state != "running" || t->cancel_requested) {
      return WriteError(w, 409, "job_not_running", "job is no longer running");
    }
    RequestFinishLocked(*t, "user_finished");
    return WriteFlag(w, "finishRequested");
  }
  WriteError(w, 404, "not_found", "job not found");
}

void Server::Cancel(Response& w, const Request& r) {
  std::string id = r.QueryValue("job");
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [serial, t] : tasks_) {
    if (t->job.id != id) continue;
    // The flag is set before the scope is cancelled, both under the lock, so neither Finish nor
    // the timer can slip in a finish request afterwards. The state changes later, when Work sees
    // the cancellation.
    t->cancel_requested = true;
    t->scope->Cancel();
    return WriteFlag(w, "cancelRequested");
  }
  WriteError(w, 404, "not_found", "job not found");
}

void Server::Details(Response& w, const Request& r) {
  base::Result<std::string> name = NameOf(r.QueryValue("name"), true);
  if (!name) return Reply(w, name.error());
  base::Result<sp::Store> store = OpenStore(false);
  if (!store) return Reply(w, store.error());
  // Held while the details are read, so Accept cannot register a job for this snapshot halfway
  // through.
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [serial, t] : tasks_) {
    if (t->job.state == "running" && t->job.name == *name) {
      return WriteError(w, 409, "snapshot_locked",
                        "finish or cancel the snapshot job before inspecting "
                        "storage");
    }
  }
  sp::StorageDetails d;
  if (base::Error err = store->Details(r.ctx, *name, &d)) return Reply(w, err);
  hs::WriteJSONValue(w, 200, d);
}

void Server::Delete(Response& w, const Request& r) {
  std::string_view body = hs::CappedBody(r, kDeleteBodyCap);
  DeleteRequest req;
  // Deletion needs an explicit confirmation and a 64-character revision, which the store calls
  // below receive to compare against the snapshot.
  if (hs::DecodeOne(body, &req) != hs::Decoded::kOK || !req.confirm_delete ||
      req.expected_revision.size() != 64) {
    return Reply(w, Invalid());
  }
  std::optional<uint64_t> generation;
  // Present (even as null) means "one generation": look at the raw member.
  base::Result<base::JsonValue> raw =
      base::ParseJson(body.substr(0, *base::FirstJsonValueEnd(body)));
  if (raw && raw->Find("generation") != nullptr) {
    const base::JsonValue& g = *raw->Find("generation");
    // With "generation": null the client asked for one generation without saying which. Treating
    // that as absent would delete the whole snapshot, so it is refused.
    if (g.kind() != base::JsonValue::Kind::kNumber) return Reply(w, Invalid());
    base::Result<uint64_t> v = base::ParseUint(g.text(), 10, 64);
    if (!v || *v == 0) return Reply(w, Invalid());
    generation = *v;
  }
  base::Result<std::string> name = NameOf(req.name, false);
  if (!name) return Reply(w, name.error());
  base::Result<sp::Store> store = OpenStore(false);
  if (!store) return Reply(w, store.error());
  // The lock covers the check and the deletion, so no job for this name can start in between.
  // Other handlers that need the job table wait until the deletion is done.
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [serial, t] : tasks_) {
    if (t->job.state == "running" && t->job.name == *name) {
      return WriteError(w, 409, "snapshot_locked",
                        "finish or cancel the snapshot job before deleting");
    }
  }
  sp::StorageDetails d;
  base::Error err =
      generation ? store->DeleteGeneration(r.ctx, *name, *generation,
                                           req.expected_revision, &d)
                 : store->Delete(r.ctx, *name, req.expected_revision, &d);
  if (err) return Reply(w, err);
  uint64_t observed = d.allocated_bytes;
  // Reports the size of the deleted generation alone, in place of the total for the snapshot. The
  // total stands if that generation is not among the listed versions.
  if (generation) {
    for (const sp::GenerationDetails& v : d.versions) {
      if (v.generation == *generation) {
        observed = v.allocated_bytes;
        break;
      }
    }
  }
  hs::WriteJSON(w, 200, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Field("deleted", true);
    j.Key("generation");
    if (generation) {
      j.Uint(*generation);
    } else {
      j.Null();
    }
    j.Field("name", *name);
    // Decimal text for the same reason as minFreeBytes in State: large byte counts stay exact.
    j.Field("observedAllocatedBytes", std::to_string(observed));
    j.Field("retainedCoordinationFiles", true);
    j.Field("sourceFilesDeleted", false);
    j.EndObject();
  });
}

}  // namespace zodoriduvi::spacehttp
