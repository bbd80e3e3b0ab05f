/*
 * Holds the credential that guards web access and checks bearers and cookies against it. An
 * explicit token is kept in memory only; an automatic one lives in a state file and is renewed
 * under a lock file shared between processes. Current, Rotate and Authenticate hold mu_ and may
 * touch the disk, passing through LoadOrRotate and, for a replacement, Adopt. Publish then copies
 * what is needed for checking into the fast_ fields under fast_mu_, where TryAccept reads them
 * without waiting for mu_. A false from TryAccept decides nothing, and Authenticate gives the
 * final answer.
 */
#include "tessarine/webauth/webauth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::webauth {

namespace {

namespace clistore = zodoriduvi::clistore;

// The session cookie's HMAC label: fixed for every token and process, so a
// cookie stays valid across restarts while the token does.
constexpr std::string_view kSessionLabel = "tessarine web session v1";
// The label goes into every session value, so changing it voids all cookies already handed out.
// This stops the build if its length changes.
static_assert(kSessionLabel.size() == 24);
// A separate label makes the same token yield a different value, so a cookie of one kind does not
// pass for the other.
constexpr std::string_view kEntrySessionLabel = "tessarine docker entry v1";

// At most this many bytes of the state file are read.
constexpr int64_t kStateReadLimit = 8193;

// Used for credentials without an expiry of their own.
constexpr std::chrono::hours kExplicitCookieLife{365 * 24};

// Fails at once on a length difference; otherwise compares every byte.
bool SameSecret(std::string_view given, std::string_view want) {
  // Two empty strings have equal length, so without this test a missing bearer or cookie could
  // reach the comparison with a secret that is not set.
  if (given.empty() || want.empty()) return false;
  if (given.size() != want.size()) return false;
  return base::ConstantTimeEqual(given, want);
}

// The instant of expiry already counts as expired, and a credential that is not automatic never
// expires.
bool ExpiredAt(const Credential& c, const base::Time& now) {
  return c.automatic && !now.Before(c.expires_at);
}

// 32 random bytes become 43 characters of unpadded URL-safe base64, which satisfies ValidToken's
// length and whitespace rules.
base::Result<std::string> RandomToken() {
  base::Result<std::string> raw = base::RandomBytes(32);
  if (!raw) return base::Fail(raw.error());
  return base::Base64RawURLEncode(*raw);
}

}  // namespace

// Generation and automatic are written only when set. The recovered flag is not stored, as it
// describes a single load and not the credential.
void WriteJson(base::JsonWriter& w, const Credential& c) {
  w.BeginObject();
  w.Field("schemaVersion", c.schema_version);
  w.Field("token", c.token);
  w.Field("issuedAt", c.issued_at);
  w.Field("expiresAt", c.expires_at);
  if (c.generation != 0) w.Field("generation", c.generation);
  if (c.automatic) w.Field("automatic", c.automatic);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Credential& c) {
  f.Field("schemaVersion", &c.schema_version);
  f.Field("token", &c.token);
  f.Field("issuedAt", &c.issued_at);
  f.Field("expiresAt", &c.expires_at);
  f.Field("generation", &c.generation);
  f.Field("automatic", &c.automatic);
}

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kAccepted:
      return "accepted";
    case Status::kExpired:
      return "expired";
    case Status::kRejected:
      return "rejected";
  }
  return "rejected";
}

// The limits count bytes, and both 24 and 4096 are allowed.
bool ValidToken(std::string_view token) {
  if (token.size() < 24 || token.size() > 4096) return false;
  return token.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Reads, decodes and checks the state through one descriptor, so the mode tested at the end
// belongs to the file that was read. Bad content yields kErrInvalidState, which LoadOrRotate
// answers with a new credential; a wrong mode yields a different error, which it passes on.
base::Result<Credential> ReadCredential(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", path, errno));
  base::Result<std::string> data =
      base::ReadFromFd(fd.get(), path, kStateReadLimit);
  if (!data) return base::Fail(data.error());
  // Whatever the read returned, the decoder sees no more than the limit.
  if (static_cast<int64_t>(data->size()) > kStateReadLimit) {
    data->resize(kStateReadLimit);
  }
  Credential c;
  base::Error err =
      base::DecodeJson(*data, &c, base::JsonReadOptions{.strict = true});
  if (err) {
    return base::Fail(base::WithCause(
        "invalid web credential state: " + err.Message(), kErrInvalidState));
  }
  // The expiry must be exactly the issue time plus kTokenLifetime, so changing that constant makes
  // every stored state invalid and has it replaced on the next load.
  bool valid = c.schema_version == 1 && c.automatic && ValidToken(c.token) &&
               !c.issued_at.IsZero() &&
               c.expires_at.Equal(c.issued_at.Add(kTokenLifetime)) &&
               c.generation != 0;
  if (!valid) return base::Fail(kErrInvalidState);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  // Only the permission bits are compared, and the match is exact: 0644 is refused, and so is the
  // stricter 0400.
  if ((st.st_mode & 0777) != 0600) {
    return base::Fail(base::NewError(
        fmt::format("credential state permissions must be 0600, got {:04o}",
                    static_cast<unsigned>(st.st_mode & 0777))));
  }
  return c;
}

base::Result<std::unique_ptr<Authority>> Authority::Open(
    const base::Context& ctx, std::string_view token,
    std::string_view state_path, AuthorityOptions options) {
  // The two sides are equal when both are empty or both are given, so one test refuses both cases.
  if (token.empty() == state_path.empty()) {
    return base::Fail(
        base::NewError("provide exactly one of token or state path",
                       base::Category::kInvalidArgument));
  }
  std::unique_ptr<Authority> a(new Authority());
  a->clock_ = std::move(options.clock);
  a->lock_wait_ = options.lock_wait;
  if (!token.empty()) {
    if (!ValidToken(token)) {
      return base::Fail(base::NewError(
          "web token must contain 24..4096 non-whitespace characters",
          base::Category::kInvalidArgument));
    }
    a->credential_.token = std::string(token);
    // An explicit token is ready for TryAccept at once. With a state path nothing is read yet: the
    // credential stays empty, and TryAccept declines, until a later call loads it.
    a->Publish();
  } else {
    a->state_path_ = std::string(state_path);
  }
  return a;
}

base::Time Authority::Now() const {
  return (clock_ ? clock_() : base::Time::NowUTC()).UTC();
}

// Returns the stored credential if it is still usable, otherwise writes and returns a new one. It
// leaves credential_ alone; the callers take the result over.
base::Result<Credential> Authority::LoadOrRotate(const base::Context& ctx,
                                                 base::Time now, bool force) {
  base::Result<clistore::Lock> lock = clistore::LockFile(
      ctx, state_path_ + ".lock",
      clistore::LockOptions{.wait = true, .timeout = lock_wait_});
  if (!lock) {
    if (base::Is(lock.error(), clistore::kErrIndexLocked)) {
      return base::Fail(kErrStateLocked);
    }
    return base::Fail(lock.error());
  }
  // Read only after the lock is held, since another process may have renewed the state meanwhile.
  // Unless forced, its unexpired credential is used instead of being replaced again.
  base::Result<Credential> stored = ReadCredential(state_path_);
  if (stored && !force && stored->automatic && now.Before(stored->expires_at)) {
    return stored;
  }
  bool invalid = !stored && base::Is(stored.error(), kErrInvalidState);
  // A missing or invalid state is replaced. Any other failure, such as a wrong mode, is returned
  // and the file stays as it is.
  if (!stored && !invalid && !base::IsNotExist(stored.error())) {
    return base::Fail(base::Wrap("read web credential state", stored.error()));
  }
  base::Result<std::string> token = RandomToken();
  if (!token) return base::Fail(token.error());
  Credential next;
  next.token = std::move(*token);
  next.issued_at = now;
  next.expires_at = now.Add(kTokenLifetime);
  uint64_t previous = stored ? stored->generation : 0;
  // Counts on from the stored generation, or starts at 1 without one. The largest uint64_t plus
  // one wraps to 0, which ReadCredential refuses, so the count goes back to 1.
  next.generation = previous + 1 == 0 ? 1 : previous + 1;
  next.automatic = true;
  next.recovered = invalid;
  // Saved before it is returned, so callers never take over a token that failed to reach the disk.
  if (base::Error err = clistore::AtomicJSON(state_path_, next)) {
    return base::Fail(err);
  }
  if (base::Error err = lock->Close()) return base::Fail(err);
  return next;
}

// Takes over a replacement credential; a failed result passes through and leaves the old one in
// place. The handler runs after Publish and with mu_ held, so it must not call back into a method
// that locks mu_, such as Current or Rotate. It is skipped when there was no earlier token or the
// token is unchanged.
base::Result<Credential> Authority::Adopt(base::Result<Credential> next) {
  if (!next) return next;
  std::string previous = credential_.token;
  credential_ = *next;
  Publish();
  if (!previous.empty() && previous != next->token && handler_) {
    handler_(*next);
  }
  return next;
}

// The caller must hold mu_. A credential already held is answered from memory, and the disk is
// visited only for the first load or after expiry.
base::Result<Credential> Authority::CurrentLocked(const base::Context& ctx) {
  if (!credential_.token.empty()) {
    base::Time now = Now();
    if (ExpiredAt(credential_, now)) {
      return Adopt(LoadOrRotate(ctx, now, false));
    }
    return credential_;
  }
  // The lock file sits beside the state file, so the directory has to exist before LoadOrRotate
  // can lock.
  if (base::Error err = base::MkdirPrivate(base::PathDir(state_path_))) {
    return base::Fail(err);
  }
  base::Result<Credential> first = LoadOrRotate(ctx, Now(), false);
  // Adopt is not needed here: with no earlier token there is no rotation to report.
  if (first) {
    credential_ = *first;
    Publish();
  }
  return first;
}

void Authority::Publish() {
  // The HMAC is computed before taking fast_mu_, which keeps the exclusive section down to a few
  // assignments.
  std::string session = SessionValue(credential_);
  std::unique_lock<std::shared_mutex> g(fast_mu_);
  fast_token_ = credential_.token;
  fast_session_ = std::move(session);
  fast_automatic_ = credential_.automatic;
  fast_expires_ = credential_.expires_at;
}

bool Authority::TryAccept(std::string_view bearer, std::string_view cookie) {
  // Gives up instead of waiting when a Publish is under way; the caller then goes on to
  // Authenticate.
  std::shared_lock<std::shared_mutex> g(fast_mu_, std::try_to_lock);
  if (!g.owns_lock() || fast_token_.empty()) return false;
  // At or past the expiry the next use renews: that is Authenticate's.
  if (fast_automatic_ && !Now().Before(fast_expires_)) return false;
  return SameSecret(bearer, fast_token_) || SameSecret(cookie, fast_session_);
}

base::Result<Credential> Authority::Current(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  return CurrentLocked(ctx);
}

base::Result<Credential> Authority::Rotate(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(mu_);
  if (explicit_mode()) {
    return base::Fail(
        base::NewError("an explicit web token cannot be rotated automatically",
                       base::Category::kInvalidArgument));
  }
  // Unlike a first load, a rotation on a machine without the state
  // directory creates it too, so `serve --rotate-web-token` works first time.
  if (base::Error err = base::MkdirPrivate(base::PathDir(state_path_))) {
    return base::Fail(err);
  }
  // Forced, so even an unexpired credential is replaced.
  return Adopt(LoadOrRotate(ctx, Now(), true));
}

// Takes mu_, so it waits for a rotation in progress and the new handler sees only later ones.
void Authority::SetRotationHandler(RotationHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(handler);
}

Authentication Authority::Authenticate(const base::Context& ctx,
                                       std::string_view bearer,
                                       std::string_view cookie) {
  std::lock_guard<std::mutex> g(mu_);
  // Copied first because CurrentLocked may replace credential_, and the old secrets are needed
  // below to recognise a client whose token has just run out.
  Credential before = credential_;
  bool expired_before = !before.token.empty() && ExpiredAt(before, Now());
  base::Result<Credential> current = CurrentLocked(ctx);
  if (!current) return {Credential{}, Status::kRejected, current.error()};
  Authentication a{*current, Status::kRejected, {}};
  if (SameSecret(bearer, current->token) ||
      SameSecret(cookie, SessionValue(*current))) {
    a.status = Status::kAccepted;
  } else if (expired_before && (SameSecret(bearer, before.token) ||
                                SameSecret(cookie, SessionValue(before)))) {
    a.status = Status::kExpired;
  }
  return a;
}

// Derived from the token and a fixed label alone, so no session list is kept and replacing the
// token ends all its sessions.
std::string Authority::SessionValue(const Credential& c) {
  base::Sha256Digest mac = base::HmacSha256(c.token, kSessionLabel);
  return base::Base64RawURLEncode(mac);
}

std::string Authority::EntrySessionValue(const Credential& c) {
  base::Sha256Digest mac = base::HmacSha256(c.token, kEntrySessionLabel);
  return base::Base64RawURLEncode(mac);
}

CookieLife Authority::CookieLifetime(const Credential& c) const {
  base::Time now = Now();
  CookieLife life;
  life.expiry =
      c.expires_at.IsZero() ? now.Add(kExplicitCookieLife) : c.expires_at;
  base::Duration left = life.expiry.Sub(now);
  if (left > base::Duration::zero()) {
    int64_t ns = left.count();
    // Rounds up to whole seconds: 1200000000 ns gives 2, and a single nanosecond gives 1 instead
    // of 0. With no time left, max_age keeps its initial value.
    life.max_age = (ns + 999999999) / 1000000000;
  }
  return life;
}

}  // namespace tessarine::webauth
