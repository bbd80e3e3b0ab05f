// The unified web server: one guard (security headers, the Host rule,
// same-origin rules and the web token for the API) in front of one route
// table that mounts the APIs of the other packages beside a few routes of
// its own (the session exchange, capabilities, the storage plan, Docker
// entry tickets and backup browsing).
//
// An API that a build does not carry yet is simply not mounted: its prefix
// then answers like any unknown API route (404 "not_found"), and backup
// routes answer 503 "not_configured".
#ifndef TESSARINE_TESSARINE_HTTPSERVE_SERVER_H_
#define TESSARINE_TESSARINE_HTTPSERVE_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpserve/httpserve.h"
#include "tessarine/httpserve/entries.h"
#include "tessarine/webauth/webauth.h"

namespace tessarine::httpserve {

using internal::httpserve::Handler;
using internal::httpserve::Request;
using internal::httpserve::Response;

inline constexpr std::string_view kSessionCookie = "tessarine_session";

// An API of another package mounted under a prefix, and how to close it
// when the server stops.
struct Api {
  Handler handler;
  std::function<void()> close;
};

// What the capacity session tells the server.
struct SpaceSession {
  bool read_only = false;
  // The storage plan's current state as its JSON object, recomputed at
  // each call; absent when the session has no storage plan.
  std::function<base::Result<std::string>()> storage_plan;
};

// The read-only backup browser session.
struct BackupSession {
  std::string mode;
  std::string repo_id;
  std::string revision_id;
  std::optional<std::string> source_id;
  // Answers "/file", "/api/entries", "/api/sources", "/api/revisions".
  Handler browse;
  std::function<void()> close;  // closes the repository store
};

struct Options {
  SpaceSession space;
  std::shared_ptr<BackupSession> backup;  // absent: no backup configured
  std::string token;                      // the web token
  Handler assets;  // the embedded pages; absent: plain 404 for pages
  // The page handler answers from memory and never blocks, so pages may be
  // answered on the I/O thread that read the request (see ServeInline).
  bool assets_never_block = false;
  Api search;        // "/api/search/"
  Api space_api;     // "/api/space/"
  Api docker_space;  // "/api/docker-space/" in a local session
  // Docker container lookups for entry tickets; absent (or a read-only
  // session): entry tickets are refused.
  DockerSelect docker_select;
  // Absent: an explicit-token authority is opened from `token`.
  std::shared_ptr<webauth::Authority> auth;
  // The ticket registry's clock (tests); absent = the system clock.
  EntryClock entry_clock;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(const base::Context& ctx,
                                                   Options options);
  ~Server();

  // Every request passes the guard first.
  void ServeHTTP(Response& w, const Request& r);
  // The same answer as ServeHTTP when it can be given without blocking
  // (pages that never block, the capabilities, unknown API routes, the
  // guard's refusals of Host and origin, and a token or cookie that the
  // authority accepts without a file or a wait); then true. Otherwise
  // false, having done nothing that matters: the request then needs
  // ServeHTTP on a thread that may block.
  bool ServeInline(Response& w, const Request& r);

  // Serves on `listener` until the server's context ends, then closes the
  // server (always) and returns the serving loop's result.
  base::Error Serve(internal::httpserve::Listener& listener,
                    const internal::httpserve::ServeOptions& options = {});

  // Ends the server's context, then closes the space API, the Docker
  // service, the search API and the backup store, in this order. Runs once.
  void Close();

  const base::Context& ctx() const { return scope_->ctx(); }

 private:
  Server() = default;
  struct Route {
    std::string pattern;
    Handler handler;
    bool never_blocks = false;  // may run on an I/O thread
  };
  const Route* Match(std::string_view path) const;
  // The guard; with may_block false it declines (false) before anything
  // that could block and before any handler that could.
  bool Protect(Response& w, const Request& r, bool may_block);
  void ExchangeSession(Response& w, const Request& r);
  void Capabilities(Response& w, const Request& r);
  void StoragePlan(Response& w, const Request& r);
  void BackupRequest(Response& w, const Request& r);
  void IssueDockerEntry(Response& w, const Request& r);
  void AcceptDockerEntry(Response& w, const Request& r);
  void SetSessionCookie(Response& w, const Request& r,
                        const webauth::Credential& c, bool entry_scope);

  Options options_;
  std::shared_ptr<webauth::Authority> auth_;
  std::unique_ptr<base::CancelScope> scope_;
  EntryRegistry entries_;
  std::vector<Route> routes_;
  std::once_flag once_;
};

// 24..4096 bytes and none of space, tab, CR, LF.
bool ValidToken(std::string_view token);

// Writes the server's JSON error: {"error":{"code":...,"message":...}} and
// a newline, Content-Type "application/json; charset=utf-8".
void WriteError(Response& w, int status, std::string_view code,
                std::string_view message);

// The Host rule: the Host header without its port and brackets is an IP
// address or exactly "localhost".
bool AllowedHost(std::string_view host_header);

}  // namespace tessarine::httpserve

#endif  // TESSARINE_TESSARINE_HTTPSERVE_SERVER_H_
