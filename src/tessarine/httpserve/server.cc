/*
 * Serves the web pages and JSON APIs behind one gate: a request is matched to the longest fitting
 * route, checked in Protect for host, origin and session, and handed to the route's handler. Two
 * entrances share that gate: ServeInline answers what can be done without blocking and returns
 * false for the rest, while ServeHTTP has no such limit. Handlers under `/api/` receive a copy of
 * the request that carries the server's own token. A Docker entry ticket, issued by one handler
 * and redeemed by another, yields a cookie that opens just a few API routes.
 */
#include "tessarine/httpserve/server.h"

#include <arpa/inet.h>

#include <utility>

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "base/urlescape.h"

namespace tessarine::httpserve {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";
constexpr size_t kEntryBodyLimit = 8192;

constexpr std::string_view kAuthUnavailable =
    "web authentication is temporarily unavailable";

// An empty `given` fails even against an empty `want`, so a request without a cookie cannot match.
// The bytes are compared in constant time, so timing does not show how many leading ones were
// right.
bool SameSecret(std::string_view given, std::string_view want) {
  return !given.empty() && given.size() == want.size() &&
         base::ConstantTimeEqual(given, want);
}

bool IsIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. The
  // 16 bytes fit an IPv6 address, the larger of the two kinds; the parsed value is dropped and
  // only success counts.
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

// The host of a "host:port" text; the whole text when it has no port.
std::string_view DropPort(std::string_view hostport) {
  // Brackets mark an IPv6 address, whose own colons must not be taken for the port's. `[::1]:80`
  // gives `[::1]`, brackets kept; `[::1]x` comes back whole, and AllowedHost then refuses it.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return hostport;
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty() || rest.front() == ':')
      return hostport.substr(0, close + 1);
    return hostport;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return hostport;
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) {
    return hostport;  // a bare IPv6 address, no port
  }
  return hostport.substr(0, colon);
}

// The "host[:port]" part of an origin text as written.
std::string_view RawHost(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return {};
  std::string_view rest = url.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last `@` ends the user part: `u@a:1` gives `a:1`.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

bool HasPrefix(std::string_view s, std::string_view p) {
  // substr clamps its length, so an `s` shorter than `p` compares unequal instead of reading past
  // the end.
  return s.substr(0, p.size()) == p;
}

struct EntryRequest {
  std::string container_id;
  std::string signature;
  std::string daemon_id;
  std::string origin;
};

void ReadJson(base::JsonFields& f, EntryRequest& r) {
  f.Field("containerId", &r.container_id);
  f.Field("signature", &r.signature);
  f.Field("daemonId", &r.daemon_id);
  f.Field("origin", &r.origin);
}

void WriteJsonBody(Response& w, int status, std::string_view content_type,
                   const std::function<void(base::JsonWriter&)>& fn) {
  // The body is built before `w` is touched, so a failed encoding gives a complete plain-text 500
  // rather than half a document under the caller's status. Headers that Protect has already set
  // stay in place.
  base::Result<std::string> body = base::MarshalJsonWith(fn);
  if (!body) {
    w.status = 500;
    w.header.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "500 Internal Server Error";
    return;
  }
  w.status = status;
  w.header.Set("Content-Type", content_type);
  w.body = std::move(*body);
  w.body.push_back('\n');
}

// Which API routes a session opened with a Docker entry ticket may use.
bool EntryScopeAllows(std::string_view path) {
  if (path == "/api/session" || path == "/api/capabilities" ||
      path == "/api/storage/plan") {
    return true;
  }
  // The route that issues tickets is cut out of the Docker subtree, so a session born from a
  // ticket cannot obtain further tickets.
  return HasPrefix(path, "/api/docker-space/") &&
         path != "/api/docker-space/entry";
}

}  // namespace

bool ValidToken(std::string_view token) { return webauth::ValidToken(token); }

void WriteError(Response& w, int status, std::string_view code,
                std::string_view message) {
  WriteJsonBody(w, status, kJsonType, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.BeginObject();
    j.Field("code", code);
    j.Field("message", message);
    j.EndObject();
    j.EndObject();
  });
}

bool AllowedHost(std::string_view host_header) {
  std::string_view h = DropPort(host_header);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  return h == "localhost" || IsIP(h);
}

base::Result<std::unique_ptr<Server>> Server::New(const base::Context& ctx,
                                                  Options options) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!ValidToken(options.token)) {
    return base::Fail(base::NewError(
        "web token must contain 24..4096 non-whitespace characters",
        base::Category::kInvalidArgument));
  }
  std::unique_ptr<Server> s(new Server());
  s->auth_ = options.auth;
  if (!s->auth_) {
    base::Result<std::unique_ptr<webauth::Authority>> a =
        webauth::Authority::Open(ctx, options.token, "");
    if (!a) return base::Fail(a.error());
    s->auth_ = std::move(*a);
  }
  s->scope_ = std::make_unique<base::CancelScope>(ctx);
  s->entries_.SetClock(options.entry_clock);
  // Clearing the selector is what turns Docker tickets off for a read-only target, as both entry
  // handlers refuse when it is empty. It has to happen before the options are moved on the next
  // line.
  if (options.space.read_only) options.docker_select = nullptr;
  s->options_ = std::move(options);
  // Handlers capture this raw pointer. It stays valid when the unique_ptr is returned to the
  // caller, since the object itself does not move, but the Server must outlive every call into its
  // routes.
  Server* self = s.get();
  auto own = [self](void (Server::*fn)(Response&, const Request&)) {
    return [self, fn](Response& w, const Request& r) { (self->*fn)(w, r); };
  };
  // The order of the table carries no meaning, since Match takes the longest pattern. The third
  // field is `never_blocks`.
  std::vector<Route>& t = s->routes_;
  // Which routes never block is decided here, once: their handlers answer
  // from memory. The session exchange (a renewal writes the state file),
  // the storage plan (it probes the disks), the mounted APIs and the entry
  // tickets (the Docker engine) run on threads that may block.
  t.push_back({"/api/session", own(&Server::ExchangeSession)});
  t.push_back({"/api/capabilities", own(&Server::Capabilities), true});
  t.push_back({"/api/storage/plan", own(&Server::StoragePlan)});
  // An unset handler leaves no route behind, so its paths fall to the `/api/` entry below and get
  // the JSON 404.
  if (self->options_.search.handler) {
    t.push_back({"/api/search/", self->options_.search.handler});
  }
  if (self->options_.space_api.handler) {
    t.push_back({"/api/space/", self->options_.space_api.handler});
  }
  t.push_back({"/api/docker-space/entry", own(&Server::IssueDockerEntry)});
  t.push_back({"/docker-entry", own(&Server::AcceptDockerEntry)});
  // `/api/docker-space/entry` is longer than this pattern, so even on a read-only target it still
  // reaches IssueDockerEntry, which refuses by itself.
  if (self->options_.space.read_only) {
    t.push_back({"/api/docker-space/",
                 [](Response& w, const Request&) {
                   WriteError(w, 403, "read_only_target",
                              "Docker 空间分析需要本机管理会话");
                 },
                 true});
  } else if (self->options_.docker_space.handler) {
    t.push_back({"/api/docker-space/", self->options_.docker_space.handler});
  }
  // Without a backup session the backup routes only refuse.
  t.push_back({"/api/backup/", own(&Server::BackupRequest),
               !self->options_.backup || !self->options_.backup->browse});
  // Takes the API paths that no longer pattern claims; without it they would fall to `/` and be
  // answered by the asset handler.
  t.push_back({"/api/",
               [](Response& w, const Request&) {
                 WriteError(w, 404, "not_found", "unknown Tessarine route");
               },
               true});
  Handler assets = self->options_.assets;
  t.push_back({"/",
               [assets](Response& w, const Request& r) {
                 if (assets) return assets(w, r);
                 w.status = 404;
                 w.header.Set("Content-Type", "text/plain; charset=utf-8");
                 w.header.Set("X-Content-Type-Options", "nosniff");
                 w.body = "404 page not found\n";
               },
               !assets || self->options_.assets_never_block});
  return s;
}

Server::~Server() { Close(); }

// Runs its body once, although Serve calls it on the way out and the destructor calls it again.
// The scope is cancelled first, so work tied to its context is told to stop before the components
// close. `scope_` is still null when New gives up early and drops a half-built Server.
void Server::Close() {
  std::call_once(once_, [this] {
    if (scope_) scope_->Cancel();
    if (options_.space_api.close) options_.space_api.close();
    if (options_.docker_space.close) options_.docker_space.close();
    if (options_.search.close) options_.search.close();
    if (options_.backup && options_.backup->close) options_.backup->close();
  });
}

// Closes the components when the loop returns, whatever the outcome. Close also cancels the scope,
// so a second Serve would start with a cancelled context.
base::Error Server::Serve(internal::httpserve::Listener& listener,
                          const internal::httpserve::ServeOptions& options) {
  base::Error err = internal::httpserve::Serve(
      scope_->ctx(), listener,
      [this](Response& w, const Request& r) { ServeHTTP(w, r); },
      [this](Response& w, const Request& r) { return ServeInline(w, r); },
      options);
  Close();
  return err;
}

// A pattern ending in `/` covers its subtree; any other fits just the exact path.
// `/api/backup/entries` fits `/`, `/api/` and `/api/backup/` and takes the last, while
// `/api/session/x` falls to `/api/`. Null comes back only for a path that does not start with `/`.
const Server::Route* Server::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& rt : routes_) {
    bool subtree = rt.pattern.back() == '/';
    bool match = subtree ? HasPrefix(path, rt.pattern) : path == rt.pattern;
    if (match &&
        (best == nullptr || rt.pattern.size() > best->pattern.size())) {
      best = &rt;
    }
  }
  return best;
}

void Server::ServeHTTP(Response& w, const Request& r) {
  Protect(w, r, /*may_block=*/true);
}

bool Server::ServeInline(Response& w, const Request& r) {
  return Protect(w, r, /*may_block=*/false);
}

// True means the request is finished, refusals included. False is possible only with `may_block`
// off and means that it has to be run again through ServeHTTP.
bool Server::Protect(Response& w, const Request& r, bool may_block) {
  const Route* route = Match(r.path);
  if (!may_block && (route == nullptr || !route->never_blocks)) return false;
  auto refuse = [&w](int status, std::string_view code,
                     std::string_view message) {
    WriteError(w, status, code, message);
    return true;
  };
  auto serve = [route](Response& w, const Request& r) {
    if (route != nullptr) route->handler(w, r);
    return true;
  };
  // Set ahead of the checks so that refusals carry these headers too.
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.header.Set("Referrer-Policy", "no-referrer");
  w.header.Set("Content-Security-Policy", kCsp);
  // A URL that holds a token should not linger in a cache, even when it asks for a plain page.
  if (!r.QueryValue("token").empty()) w.header.Set("Cache-Control", "no-store");
  if (!AllowedHost(r.Host())) {
    return refuse(400, "invalid_host",
                  "use the server's IP address or localhost");
  }
  // Pages, assets and `/docker-entry` leave here with only the host checked and no session asked
  // for; the ticket handler does its own origin check.
  if (!HasPrefix(r.path, "/api/")) return serve(w, r);

  w.header.Set("Cache-Control", "no-store");
  std::string origin = r.header.Get("Origin");
  if (!origin.empty()) {
    base::Result<base::URL> u = base::ParseURL(origin);
    std::string scheme = r.tls ? "https" : "http";
    if (!u || RawHost(origin) != r.Host() || u->scheme != scheme) {
      return refuse(403, "origin", "cross-origin requests forbidden");
    }
  }
  std::string site = r.header.Get("Sec-Fetch-Site");
  // `same-site` is refused as well, because another port or subdomain of the same site is still
  // another origin. `same-origin`, `none` and an absent header pass.
  if (site == "cross-site" || site == "same-site") {
    return refuse(403, "origin", "same-origin requests required");
  }
  std::string authz = r.header.Get("Authorization");
  std::string bearer =
      HasPrefix(authz, "Bearer ") ? authz.substr(7) : std::string();
  std::string cookie = r.CookieValue(kSessionCookie);
  bool entry_scope = false;
  if (!may_block) {
    // Everything but a plain acceptance (a first load, a renewal, a
    // refusal, an entry session) is Authenticate's, which may block.
    if (!auth_->TryAccept(bearer, cookie)) return false;
  } else {
    webauth::Authentication a = auth_->Authenticate(r.ctx, bearer, cookie);
    if (a.err) {
      return refuse(503, "authentication_unavailable", kAuthUnavailable);
    }
    // An entry cookie is looked for only when the authority has not accepted the request, and
    // before its verdict turns into a 401; tested any later, an entry session could open nothing.
    // A request accepted in full is not narrowed. This relies on `a.credential` being filled in
    // for unaccepted requests too.
    if (a.status != webauth::Status::kAccepted &&
        SameSecret(cookie,
                   webauth::Authority::EntrySessionValue(a.credential))) {
      entry_scope = true;
      if (!EntryScopeAllows(r.path)) {
        return refuse(403, "permission_denied",
                      "a Docker entry session only opens the Docker space "
                      "page");
      }
    } else if (a.status == webauth::Status::kExpired) {
      return refuse(401, "authentication_expired",
                    "web token is invalid or expired");
    } else if (a.status == webauth::Status::kRejected) {
      return refuse(401, "authentication",
                    "valid web bearer token or same-origin session required");
    }
  }
  // Handlers see the configured token as bearer whichever way the caller proved itself, so a
  // cookie session looks the same to them as a bearer one. The caller's request stays unchanged.
  Request copy = r;
  copy.header.Set("Authorization", "Bearer " + options_.token);
  // The header is either written or removed, so a value sent by the client cannot reach
  // ExchangeSession, which picks the kind of cookie by it.
  if (entry_scope)
    copy.header.Set("X-Tessarine-Entry-Scope", "docker");
  else
    copy.header.Del("X-Tessarine-Entry-Scope");
  return serve(w, copy);
}

void Server::SetSessionCookie(Response& w, const Request& r,
                              const webauth::Credential& c, bool entry_scope) {
  // A negative remaining age is sent as 0, which makes the browser drop the cookie at once.
  // `Secure` is added just for TLS requests, since a browser would not send such a cookie back
  // over plain HTTP.
  webauth::CookieLife life = auth_->CookieLifetime(c);
  std::string v =
      std::string(kSessionCookie) + "=" +
      (entry_scope ? webauth::Authority::EntrySessionValue(c)
                   : webauth::Authority::SessionValue(c)) +
      "; Path=/; Expires=" + life.expiry.FormatHTTP() +
      "; Max-Age=" + std::to_string(life.max_age < 0 ? 0 : life.max_age) +
      "; HttpOnly";
  if (r.tls) v += "; Secure";
  v += "; SameSite=Strict";
  w.header.Add("Set-Cookie", v);
}

void Server::ExchangeSession(Response& w, const Request& r) {
  if (r.method != "POST") {
    w.header.Set("Allow", "POST");
    return WriteError(w, 405, "usage", "session exchange requires POST");
  }
  // Protect has already authenticated the caller, so this only turns the current credential into a
  // fresh cookie.
  base::Result<webauth::Credential> c = auth_->Current(r.ctx);
  if (!c)
    return WriteError(w, 503, "authentication_unavailable", kAuthUnavailable);
  // A Docker entry session renews its own scoped cookie, never the owner's.
  SetSessionCookie(w, r, *c,
                   r.header.Get("X-Tessarine-Entry-Scope") == "docker");
  w.status = 204;
}

void Server::Capabilities(Response& w, const Request& r) {
  if (r.method != "GET") {
    w.header.Set("Allow", "GET");
    return WriteError(w, 405, "usage", "capabilities requires GET");
  }
  // What is reported comes from `options_` and fixed values. New marks this route as one that does
  // not block, and a disk or network lookup added here would break that promise.
  bool ro = options_.space.read_only;
  const BackupSession* b = options_.backup.get();
  WriteJsonBody(w, 200, kJsonType, [&](base::JsonWriter& j) {
    j.BeginObject();
    j.Key("backup");
    j.BeginObject();
    j.Field("available", b != nullptr);
    if (b != nullptr) {
      j.Field("mode", b->mode);
      j.Field("readOnly", true);
      j.Field("repoID", b->repo_id);
      j.Field("revisionID", b->revision_id);
      j.Key("sourceID");
      // `sourceID` is written as null when unset, so the key is there whenever a backup session
      // is.
      if (b->source_id) {
        j.String(*b->source_id);
      } else {
        j.Null();
      }
    } else {
      j.Field("message",
              "未配置备份仓库；启动时使用 --backup-target 或 "
              "--backup-repository。");
      j.Field("readOnly", true);
      j.Field("reason", "not_configured");
    }
    j.EndObject();
    j.Field("scanStarted", false);
    j.Field("schemaVersion", 1);
    j.Key("search");
    j.BeginObject();
    j.Field("available", true);
    j.Field("readOnly", ro);
    j.EndObject();
    j.Field("sourceFilesWritable", false);
    j.Key("space");
    j.BeginObject();
    j.Field("available", !ro);
    j.Field("reason", ro ? "read_only_target" : "");
    j.EndObject();
    j.EndObject();
  });
}

void Server::StoragePlan(Response& w, const Request& r) {
  if (r.method != "GET") {
    w.header.Set("Allow", "GET");
    return WriteError(w, 405, "usage", "storage plan requires GET");
  }
  if (options_.space.read_only) {
    return WriteError(w, 403, "read_only_target",
                      "host storage planning requires a local session");
  }
  if (!options_.space.storage_plan) {
    return WriteError(w, 422, "unsupported",
                      "storage planning is unavailable for this session");
  }
  base::Result<std::string> plan = options_.space.storage_plan();
  if (!plan) return WriteError(w, 500, "io_error", plan.error().Message());
  // The plan is sent just as the callback returned it. WriteJsonBody appends a newline each time;
  // here one is added only when the text lacks it.
  w.status = 200;
  w.header.Set("Content-Type", "application/json");
  w.body = std::move(*plan);
  if (w.body.empty() || w.body.back() != '\n') w.body.push_back('\n');
}

void Server::BackupRequest(Response& w, const Request& r) {
  // The same test sets this route's `never_blocks` flag in New. The two must agree, or browsing
  // could run where blocking is not allowed.
  if (!options_.backup || !options_.backup->browse) {
    return WriteError(w, 503, "not_configured",
                      "backup repository is not configured; use "
                      "--backup-target or --backup-repository");
  }
  // 12 is the length of `/api/backup/`, which Match has already found at the start.
  // `/api/backup/entries?x=1` is passed on as `/api/entries?x=1`, whereas `file` becomes `/file`
  // without the `/api` part.
  std::string_view rest = std::string_view(r.path).substr(12);
  std::string mapped;
  if (rest == "file") {
    mapped = "/file";
  } else if (rest == "entries" || rest == "sources" || rest == "revisions") {
    mapped = "/api/" + std::string(rest);
  } else {
    return WriteError(w, 404, "not_found", "unknown backup route");
  }
  Request copy = r;
  // `path` and `target` change together so that the browse handler finds the same route in both.
  copy.path = mapped;
  copy.target = mapped + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  options_.backup->browse(w, copy);
}

// First half of the ticket path: confirms that the container is still the one the caller
// described, then binds a ticket to it and to the origin that may redeem it.
void Server::IssueDockerEntry(Response& w, const Request& r) {
  if (r.method != "POST") {
    w.status = 405;
    return;
  }
  if (!options_.docker_select) {
    return WriteError(w, 403, "unsupported",
                      "Docker entry requires a local administrator session");
  }
  EntryRequest req;
  // One byte past the limit tells an over-long body; nothing further is
  // read.
  std::string_view body = r.Body(kEntryBodyLimit + 1);
  // A body of 8192 bytes passes and one of 8193 is refused. The signature must not be empty
  // because the selector checks only a non-empty one; otherwise the ticket would be bound to
  // whatever container holds the ID.
  if (body.size() > kEntryBodyLimit ||
      !base::DecodeJson(body, &req, base::JsonReadOptions{.strict = true})
           .ok() ||
      !ValidOrigin(req.origin) || req.signature.empty()) {
    return WriteError(w, 400, "usage", "invalid Docker entry scope");
  }
  base::Result<DockerContainer> c =
      options_.docker_select(r.ctx, req.container_id, req.signature);
  // The selector is not given the daemon ID, so it is compared here; a container on another Docker
  // engine must not pass for the one named.
  if (!c || c->daemon_id != req.daemon_id) {
    return WriteError(w, 409, "scope_changed", "Docker entry identity changed");
  }
  // Binds the values the selector returned; Issue fills in the empty expiry.
  base::Result<std::string> ticket = entries_.Issue(
      DockerEntry{c->id, c->signature, c->daemon_id, req.origin, {}});
  if (!ticket) return WriteError(w, 409, "busy", ticket.error().Message());
  WriteJsonBody(w, 200, "application/json", [&](base::JsonWriter& j) {
    j.BeginObject();
    // Written out separately from kEntryLifetime, so the two have to be changed together.
    j.Field("expiresInSeconds", 30);
    j.Field("ticket", *ticket);
    j.EndObject();
  });
}

// Second half of the ticket path: trades a ticket for an entry-scoped cookie and redirects to the
// Docker page. The path lies outside `/api/`, so Protect has asked for no session and the ticket,
// tied to the Origin header, is the proof. For the same reason no-store is set here.
void Server::AcceptDockerEntry(Response& w, const Request& r) {
  w.header.Set("Cache-Control", "no-store");
  w.header.Set("Referrer-Policy", "no-referrer");
  if (r.method != "POST" || !options_.docker_select) {
    return WriteError(w, 405, "usage", "entry requires POST");
  }
  std::string ticket;
  std::string type = r.header.Get("Content-Type");
  // Drops parameters such as `; charset=utf-8`; without a `;` the text stays whole. Any other type
  // leaves `ticket` empty, which Consume refuses, as issued tickets are 43 characters long.
  type = type.substr(0, type.find(';'));
  if (type == "application/x-www-form-urlencoded") {
    std::string_view body = r.Body(kEntryBodyLimit + 1);
    if (body.size() > kEntryBodyLimit) {
      return WriteError(w, 400, "usage", "invalid entry form");
    }
    auto form = internal::httpserve::ParseForm(body);
    if (!form) return WriteError(w, 400, "usage", "invalid entry form");
    for (const auto& [k, v] : *form) {
      if (k == "ticket") {
        ticket = v;
        break;
      }
    }
  }
  // The ticket is spent before the container and the credential are looked up, so a failure in
  // either needs a new ticket.
  base::Result<DockerEntry> e =
      entries_.Consume(ticket, r.header.Get("Origin"));
  if (!e) {
    return WriteError(w, 403, "authentication",
                      "entry expired; return to Cranvale and open again");
  }
  // Looked up again because up to 30 seconds may have passed since the ticket was issued, time
  // enough for the container to be replaced.
  base::Result<DockerContainer> c =
      options_.docker_select(r.ctx, e->id, e->signature);
  if (!c || c->daemon_id != e->daemon_id) {
    return WriteError(w, 409, "scope_changed",
                      "container changed before entry");
  }
  base::Result<webauth::Credential> cred = auth_->Current(r.ctx);
  if (!cred)
    return WriteError(w, 503, "authentication_unavailable", kAuthUnavailable);
  SetSessionCookie(w, r, *cred, /*entry_scope=*/true);
  // 303 makes the browser follow with a GET, so reloading the page does not post the spent ticket
  // again. The IDs sit in the fragment, which browsers do not send to the server, and are escaped
  // so that an `&` inside one cannot split it.
  w.status = 303;
  w.header.Set("Location",
               "/docker-space.html#daemon=" + base::QueryEscape(c->daemon_id) +
                   "&docker=" + base::QueryEscape(c->id));
}

}  // namespace tessarine::httpserve
