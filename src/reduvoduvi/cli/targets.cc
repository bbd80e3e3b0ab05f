/*
 * Turns a target text or a named repository profile into a RepositoryTarget, then opens the store
 * and runtime it denotes. ResolveCommonRepository copies a profile's target, expected ID and
 * credential references into the common flags; TargetFromCommon parses that text and reads the
 * credential files. It must run second, since it does not look up the profile itself. The
 * credentials then travel inside the target, where store opening and the password callback prefer
 * them to the environment. Configuration errors are raised as early as possible, before a store
 * exists.
 */
#include "reduvoduvi/cli/targets.h"

#include <libssh/libssh.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/urlescape.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"
#include "reduvoduvi/cli/credentials.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// An unset variable and an empty one both give "", so callers need only one test.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Plain ASCII ranges, because std::isalpha depends on the locale and is undefined for negative
// char values.
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool HasRepositoryURIScheme(std::string_view s) {
  if (s.empty() || !IsLetter(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' &&
        c != '.') {
      return false;
    }
  }
  return false;
}

const char kLocalForm[] =
    "local target must use local:///absolute/path; for a relative directory "
    "use ./A-repository";

}  // namespace

base::Result<RepositoryTarget> LocalRepositoryTarget(std::string_view path) {
  // System calls stop at the first NUL, so such a path would name a different, shorter one.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(
        InvalidConfigError("local target contains a NUL character"));
  }
  auto abs = base::PathAbs(path);
  if (!abs) {
    return base::Fail(InvalidConfigError(
        "resolve local target: " + abs.error().Message(), abs.error()));
  }
  RepositoryTarget t;
  t.kind = "local";
  t.path = base::PathClean(*abs);
  t.display = "local://" + base::EscapePath(t.path);
  return t;
}

base::Result<RepositoryTarget> ParseRepositoryTarget(std::string_view text) {
  if (base::TrimSpace(text).empty()) {
    return base::Fail(UsageError(
        "repository target is required; use --target ./A-repository or "
        "--repository NAME"));
  }
  // The text goes on untrimmed; trimming above serves only the test for blank input. A leading
  // space is therefore part of the directory name.
  if (text.starts_with("/") || !HasRepositoryURIScheme(text)) {
    return LocalRepositoryTarget(text);
  }
  auto u = base::ParseURL(text);
  if (!u) {
    // The parser's message quotes the URL with its password redacted.
    return base::Fail(InvalidConfigError(
        "parse repository target: " + u.error().Message(), u.error()));
  }
  if (u->has_query || u->has_fragment) {
    return base::Fail(InvalidConfigError(
        "repository target query and fragment are forbidden"));
  }
  const std::string& scheme = u->scheme;
  if (scheme == "local") {
    // "local:" followed by anything but "/" is an opaque part.
    const bool opaque = !text.substr(scheme.size() + 1).starts_with("/");
    if (u->has_user || !u->host.empty() || !u->port.empty() || opaque) {
      return base::Fail(InvalidConfigError(kLocalForm));
    }
    if (!u->path.starts_with("/")) {
      return base::Fail(InvalidConfigError(
          "local target path must be absolute; for a relative directory use "
          "./A-repository"));
    }
    return LocalRepositoryTarget(u->path);
  }
  if (scheme == "sftp") {
    if (!u->has_user || u->user.empty()) {
      return base::Fail(InvalidConfigError("SFTP target requires a user"));
    }
    // The password comes from a stored credential or the environment instead, when
    // OpenRepositoryStore runs.
    if (u->has_password) {
      return base::Fail(
          InvalidConfigError("SFTP password is forbidden in the target URI"));
    }
    if (u->host.empty() || !u->path.starts_with("/")) {
      return base::Fail(
          InvalidConfigError("SFTP target requires host and absolute path"));
    }
    RepositoryTarget t;
    t.kind = "sftp";
    t.user = u->user;
    const std::string port = u->port.empty() ? "22" : u->port;
    // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart:
    // "::1" gives "[::1]:22", "h" gives "h:22". As the default port is written out, targets with
    // and without ":22" have the same display.
    t.address = u->host.find(':') != std::string::npos
                    ? "[" + u->host + "]:" + port
                    : u->host + ":" + port;
    t.root = u->path;
    t.display = "sftp://" + base::UserInfoEscape(t.user) + "@" + t.address +
                base::EscapePath(t.root);
    return t;
  }
  if (scheme == "webdav+https" || scheme == "webdav+http") {
    if (u->has_user) {
      return base::Fail(InvalidConfigError(
          "WebDAV credentials are forbidden in the target URI"));
    }
    if (u->host.empty() || u->path.empty()) {
      return base::Fail(
          InvalidConfigError("WebDAV target requires host and path"));
    }
    // Unencrypted HTTP needs the exact value "1"; "true" or "yes" is refused. The test sits in
    // parsing, so it also covers commands that never open the store.
    if (scheme == "webdav+http" &&
        Getenv("REDUVODUVI_WEBDAV_INSECURE") != "1") {
      return base::Fail(InvalidConfigError(
          "webdav+http requires REDUVODUVI_WEBDAV_INSECURE=1"));
    }
    RepositoryTarget t;
    t.kind = "webdav";
    // Dropping the seven characters of "webdav+" leaves "https" or "http" for the client.
    t.url =
        scheme.substr(7) + "://" + u->HostPort() + base::EscapePath(u->path);
    t.display = std::string(text);
    return t;
  }
  return base::Fail(InvalidConfigError("unsupported repository target scheme " +
                                       base::Quote(scheme)));
}

base::Result<uc::Config> LoadUserConfig(std::string_view config_dir,
                                        std::string* dir) {
  auto resolved = uc::ResolveDir(config_dir);
  // Both steps end in one result, so that a directory that cannot be resolved and a file that
  // cannot be loaded get the same error prefix.
  base::Result<uc::Config> c =
      resolved ? uc::Load(*resolved)
               : base::Result<uc::Config>(base::Fail(resolved.error()));
  if (!c) {
    return base::Fail(
        InvalidConfigError("load config: " + c.error().Message(), c.error()));
  }
  // Reached only after a successful load, so on failure the caller's string is unchanged.
  if (dir != nullptr) *dir = std::move(*resolved);
  return c;
}

// Does nothing without --repository, so it can be called for either form of the command.
base::Error ResolveCommonRepository(CommonFlags& common) {
  if (!common.repository_supplied) return {};
  if (common.target_supplied) {
    return UsageError("--repository cannot be combined with --target");
  }
  base::Result<uc::Config> c = LoadUserConfig(common.config_dir);
  if (!c) return c.error();
  auto it = c->repositories->find(common.repository_name);
  if (it == c->repositories->end()) {
    return NotFoundError("repository profile " +
                         base::Quote(common.repository_name) + " not found");
  }
  // `target_supplied` is left false here. Setting it would make TargetFromCommon reject the
  // command as combining both flags.
  common.target = it->second.target;
  common.expected_repo_id = it->second.repo_id;
  common.secret_refs = it->second.secret_refs;
  return {};
}

base::Result<RepositoryTarget> TargetFromCommon(const CommonFlags& common) {
  if (common.target_supplied && common.repository_supplied) {
    return base::Fail(
        UsageError("--repository cannot be combined with --target"));
  }
  auto t = ParseRepositoryTarget(common.target);
  if (!t) return t;
  const auto& allowed = StoredCredentialNames();
  for (const auto& [name, path] : common.secret_refs) {
    // The name is checked before its file is read, so a profile cannot make the program read a
    // file under an unknown credential name. One bad entry fails the whole target.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return base::Fail(InvalidConfigError(
          "repository profile contains unsupported credential " +
          base::Quote(name)));
    }
    auto v = CredentialFileValue(name, path);
    if (!v) return base::Fail(v.error());
    t->credentials[name] = std::move(*v);
  }
  return t;
}

base::Result<std::string> TargetCredential(std::string_view name,
                                           const RepositoryTarget& target) {
  // Presence decides, not content: a stored credential that is empty is returned as "" and the
  // environment is not asked.
  if (auto it = target.credentials.find(std::string(name));
      it != target.credentials.end()) {
    return it->second;
  }
  return CredentialValue(name);
}

base::Result<RepositoryStore> OpenRepositoryStore(
    const base::Context& ctx, const RepositoryTarget& target) {
  if (target.kind == "local") {
    return RepositoryStore(
        std::make_shared<blobstore::LocalStore>(target.path));
  }
  if (target.kind == "webdav") {
    auto user = TargetCredential("REDUVODUVI_WEBDAV_USERNAME", target);
    if (!user) return base::Fail(user.error());
    auto password = TargetCredential("REDUVODUVI_WEBDAV_PASSWORD", target);
    if (!password) return base::Fail(password.error());
    blobstore::webdav::Options o;
    o.username = *user;
    o.password = *password;
    o.allow_insecure_http = target.url.starts_with("http://");
    o.timeout = std::chrono::seconds(30);
    auto store = blobstore::webdav::NewStoreWithOptions(target.url, o);
    if (!store) return base::Fail(store.error());
    return RepositoryStore(*store);
  }
  if (target.kind == "sftp") {
    const std::string known(
        base::TrimSpace(Getenv("REDUVODUVI_SFTP_KNOWN_HOSTS")));
    if (known.empty()) {
      return base::Fail(
          InvalidConfigError("REDUVODUVI_SFTP_KNOWN_HOSTS is required"));
    }
    // Read only to report an unreadable file now; the contents are dropped and the callback is
    // given the path.
    if (auto data = base::ReadFile(known); !data) {
      return base::Fail(InvalidConfigError(
          "load SFTP known hosts: " + data.error().Message(), data.error()));
    }
    auto config = std::make_shared<blobstore::sftp::ClientConfig>();
    config->user = target.user;
    config->host_key_callback = blobstore::sftp::KnownHostsCallback(known);
    config->host_key_algorithms = blobstore::sftp::DefaultHostKeyAlgorithms();
    const std::string key(base::TrimSpace(Getenv("REDUVODUVI_SFTP_KEY_FILE")));
    if (!key.empty()) {
      auto data = base::ReadFile(key);
      if (!data) {
        return base::Fail(InvalidConfigError(
            "read SFTP key file: " + data.error().Message(), data.error()));
      }
      // Only an unencrypted key is usable here: nothing can prompt for a
      // pass phrase, so a protected key is refused now, not at connect time.
      ssh_key parsed = nullptr;
      int rc = ssh_pki_import_privkey_base64(data->c_str(), nullptr, nullptr,
                                             nullptr, &parsed);
      // Freed before `rc` is examined, so both outcomes release it. The parse is only a check: the
      // configuration receives the path, not this key.
      if (parsed != nullptr) ssh_key_free(parsed);
      if (rc != SSH_OK) {
        return base::Fail(InvalidConfigError(
            "parse SFTP key file: ssh: cannot decode an unencrypted private "
            "key"));
      }
      config->private_key_path = key;
    }
    // Looked up even when there is a key file, so both can be offered to the server, and a failing
    // lookup stops the open in either case.
    auto password = TargetCredential("REDUVODUVI_SFTP_PASSWORD", target);
    if (!password) return base::Fail(password.error());
    config->password = *password;
    if (key.empty() && password->empty()) {
      return base::Fail(InvalidConfigError(
          "REDUVODUVI_SFTP_KEY_FILE or REDUVODUVI_SFTP_PASSWORD is required"));
    }
    blobstore::sftp::Options o;
    o.address = target.address;
    o.root = target.root;
    o.ssh_config = config;
    o.timeout = std::chrono::seconds(15);
    o.retry = blobstore::sftp::CommandLineRetry();
    auto store = blobstore::sftp::NewStore(o);
    if (!store) return base::Fail(store.error());
    // On cancellation the caller receives only an error and has no store to close, so it is closed
    // here.
    if (ctx.Done()) {
      base::IgnoreError((*store)->Close());
      return base::Fail(ctx.Err());
    }
    return RepositoryStore(*store);
  }
  return base::Fail(base::NewError("unsupported repository target kind " +
                                   base::Quote(target.kind)));
}

// Only the SFTP store has a close operation here. For local and WebDAV stores, and for a null
// pointer, the cast gives null and nothing happens.
void CloseRepositoryStore(const RepositoryStore& store) {
  if (auto sftp = std::dynamic_pointer_cast<blobstore::sftp::Store>(store)) {
    base::IgnoreError(sftp->Close());
  }
}

application::RepositoryStore RuntimeStore(const RepositoryStore& store) {
  application::RepositoryStore out;
  out.store = store;
  if (auto sftp = std::dynamic_pointer_cast<blobstore::sftp::Store>(store)) {
    // The lambda holds its own shared pointer, so the store lives at least as long as the
    // callback. For other stores `close` stays unset.
    out.close = [sftp] { return sftp->Close(); };
  }
  return out;
}

// The target is captured by copy because the callback can outlive the caller's variable, such as
// the local one in OpenRuntimeForCommon. The environment is read when the callback runs, not when
// it is made.
application::PasswordFunc TargetPassword(const RepositoryTarget& target) {
  return [target]() -> base::Result<std::string> {
    return TargetCredential("REDUVODUVI_REPOSITORY_PASSWORD", target);
  };
}

// After OpenRuntime is called the store is no longer this function's to close, so there is no
// CloseRepositoryStore on the error path. Callers must test `error` before using `runtime`, which
// stays null if the store could not be opened.
OpenedRuntime OpenRuntimeTarget(const base::Context& ctx,
                                std::string_view expected_repo_id,
                                std::string_view writer_client_id,
                                const RepositoryTarget& target) {
  OpenedRuntime out;
  auto store = OpenRepositoryStore(ctx, target);
  if (!store) {
    out.error = store.error();
    return out;
  }
  application::OpenRuntimeResult r =
      application::OpenRuntime(ctx, RuntimeStore(*store), expected_repo_id,
                               writer_client_id, TargetPassword(target));
  out.runtime = std::move(r.runtime);
  out.identity = std::move(r.identity);
  out.error = std::move(r.error);
  return out;
}

OpenedRuntime OpenRuntimeForCommon(const base::Context& ctx,
                                   std::string_view writer_client_id,
                                   const CommonFlags& common) {
  auto target = TargetFromCommon(common);
  // A bad target or credential file ends here, before any store is created, and is reported in the
  // same `error` field as later failures.
  if (!target) {
    OpenedRuntime out;
    out.error = target.error();
    return out;
  }
  return OpenRuntimeTarget(ctx, common.expected_repo_id, writer_client_id,
                           *target);
}

// The store is only borrowed through a raw pointer; the caller keeps ownership and must hold it
// open during the call.
base::Result<application::EncryptionConfig> RepositoryEncryptionConfigFor(
    const base::Context& ctx, const RepositoryStore& store,
    const application::Identity& identity, const RepositoryTarget& target) {
  return application::RepositoryEncryptionConfig(
      ctx, store.get(), TargetPassword(target), identity);
}

}  // namespace reduvoduvi::cli
