// The web token authority: owns the one web token that guards the API of
// the web server.
//
// Explicit mode: the operator supplies the token; it never expires, is
// never written anywhere and cannot be rotated.
// Automatic mode: the authority generates the token, keeps it in a 0600
// state file (one compact JSON object and a newline) guarded by the flock
// lock file "<state>.lock", lets it live 24 hours and renews it lazily at
// the first use after expiry. Processes sharing the state file share the
// token.
//
// Every method but SessionValue and CookieLifetime holds the authority's
// mutex for its whole run, file I/O and the rotation handler's call
// included; the handler therefore must not call back into the authority.
#ifndef TESSARINE_TESSARINE_WEBAUTH_WEBAUTH_H_
#define TESSARINE_TESSARINE_WEBAUTH_WEBAUTH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace tessarine::webauth {

// How long an automatic token lives.
inline constexpr std::chrono::hours kTokenLifetime{24};
// The file name of the state file beside the search configuration file.
inline constexpr std::string_view kStateFileName = "tessarine-web-auth.json";

inline constexpr base::Sentinel kErrInvalidState{"invalid web credential state",
                                                 base::Category::kCorrupt};
// The state file's lock stayed held by another process past the wait limit.
inline constexpr base::Sentinel kErrStateLocked{
    "web credential state is locked by another process",
    base::Category::kUnavailable};

// The web token state; also the JSON object of the state file. Keys in this
// order: "schemaVersion", "token", "issuedAt", "expiresAt", "generation"
// (left out when 0), "automatic" (left out when false).
struct Credential {
  int64_t schema_version = 1;
  std::string token;
  base::Time issued_at;   // zero for an explicit token
  base::Time expires_at;  // issued_at + 24 h; zero for an explicit token
  uint64_t generation = 0;
  bool automatic = false;
  // Never serialised: this credential has just replaced an invalid state.
  bool recovered = false;
};
void WriteJson(base::JsonWriter& w, const Credential& c);
void ReadJson(base::JsonFields& f, Credential& c);

enum class Status { kAccepted, kExpired, kRejected };
// "accepted", "expired", "rejected".
std::string_view StatusText(Status s);

// 24..4096 bytes and none of space, tab, CR, LF.
bool ValidToken(std::string_view token);

using Clock = std::function<base::Time()>;
using RotationHandler = std::function<void(const Credential&)>;

struct Authentication {
  Credential credential;  // the current credential (empty on error)
  Status status = Status::kRejected;
  base::Error err;
};

struct CookieLife {
  base::Time expiry;
  int64_t max_age = -1;  // whole seconds, rounded up; -1 when not positive
};

struct AuthorityOptions {
  Clock clock;  // absent = the system clock (UTC)
  // How long a load waits for another process's state lock before it
  // fails with kErrStateLocked; a waiting web request must not hang.
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(5);
};

class Authority {
 public:
  // Exactly one of `token` (explicit mode) and `state_path` (automatic mode)
  // is non-empty. Touches no file.
  static base::Result<std::unique_ptr<Authority>> Open(
      const base::Context& ctx, std::string_view token,
      std::string_view state_path, AuthorityOptions options = {});

  // The current credential, loading it at first use and renewing an expired
  // automatic token.
  base::Result<Credential> Current(const base::Context& ctx);
  // Replaces the automatic token now (explicit mode fails).
  base::Result<Credential> Rotate(const base::Context& ctx);
  void SetRotationHandler(RotationHandler handler);
  // Checks a bearer token or a session cookie value against the current
  // credential; a value of the credential that has just expired answers
  // kExpired.
  Authentication Authenticate(const base::Context& ctx, std::string_view bearer,
                              std::string_view cookie);
  // True when `bearer` or `cookie` is accepted now and telling so needs
  // neither a file nor a wait: the credential is loaded and unexpired and
  // no renewal is replacing it. False means "ask Authenticate" (which may
  // load, renew, wait or refuse), never "refused". Takes no lock that
  // Authenticate holds, so request threads do not queue on each other.
  bool TryAccept(std::string_view bearer, std::string_view cookie);

  // HMAC-SHA256 keyed by the token over a fixed label, base64url.
  static std::string SessionValue(const Credential& c);
  // The cookie value of a session opened with a Docker entry ticket: the
  // same construction over another label, so it can never pass as the
  // owner's session value and ends with the token like it.
  static std::string EntrySessionValue(const Credential& c);
  CookieLife CookieLifetime(const Credential& c) const;

  bool explicit_mode() const { return state_path_.empty(); }
  const std::string& state_path() const { return state_path_; }

 private:
  Authority() = default;
  base::Time Now() const;
  base::Result<Credential> CurrentLocked(const base::Context& ctx);
  base::Result<Credential> LoadOrRotate(const base::Context& ctx,
                                        base::Time now, bool force);
  base::Result<Credential> Adopt(base::Result<Credential> next);
  // Copies credential_ (mu_ held) to what TryAccept reads.
  void Publish();

  std::mutex mu_;
  Credential credential_;
  std::string state_path_;
  Clock clock_;
  std::chrono::nanoseconds lock_wait_{};
  RotationHandler handler_;

  // What TryAccept reads: the current token, its session value (made once
  // here, not per request) and its expiry; written only by Publish.
  std::shared_mutex fast_mu_;
  std::string fast_token_;
  std::string fast_session_;
  bool fast_automatic_ = false;
  base::Time fast_expires_;
};

// Reads and validates a state file: kErrInvalidState (wrapped with the
// decoder's message where there is one) for content that is not one valid
// automatic credential; "credential state permissions must be 0600, got
// %04o" for other permission bits; the open error as it is.
base::Result<Credential> ReadCredential(const std::string& path);

}  // namespace tessarine::webauth

#endif  // TESSARINE_TESSARINE_WEBAUTH_WEBAUTH_H_
