/*
 * Finds the configuration directory, loads and checks config.json, and replaces it as a whole
 * under a lock. Init, Save and Update follow one order: prepare the directory, take the lock in
 * it, then write through SaveLocked, which validates and hands the bytes to WritePrivateFile. Load
 * takes no lock, because a rename swaps the whole file and a reader sees either the old or the new
 * content. Credentials use the same file writer but neither the lock nor config.json.
 */
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace reduvoduvi::cli::internal::userconfig {

namespace {

constexpr std::string_view kApp = "quillora/reduvoduvi";

// An unset variable and an empty one look the same to callers, so setting a variable to "" falls
// through to the next choice.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<std::string> Home() {
  std::string home = Getenv("HOME");
  if (home.empty()) return base::Fail(base::NewError("$HOME is not defined"));
  return home;
}

// The first non-empty choice wins: the given directory, the program's own variable, the XDG
// variable, then the home directory. The first two name the directory itself and are made
// absolute. The last two name a parent, so kApp is appended: HOME=/home/u with ".config" gives
// /home/u/.config/quillora/reduvoduvi.
base::Result<std::string> Choose(std::string_view given, const char* own_var,
                                 const char* xdg_var,
                                 std::string_view home_rel) {
  if (!given.empty()) return base::PathAbs(given);
  if (std::string v = Getenv(own_var); !v.empty()) return base::PathAbs(v);
  if (std::string v = Getenv(xdg_var); !v.empty()) {
    return base::PathJoin({v, kApp});
  }
  auto home = Home();
  if (!home) return home;
  return base::PathJoin({*home, home_rel, kApp});
}

// An exclusive lock on config.json.lock, released when the descriptor
// closes.
base::Result<base::UniqueFd> LockDir(const std::string& dir) {
  // The lock sits on a file of its own because each save renames a new file over config.json. A
  // lock on config.json would stay with the replaced file and would not hold off a process that
  // opens the new one.
  std::string path = base::PathJoin({dir, "config.json.lock"});
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  base::UniqueFd owned(fd);
  // Waits until the present holder releases the lock; a signal that interrupts the wait only
  // restarts it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return base::Fail(base::NewPathError("flock", path, errno));
    }
  }
  return owned;
}

base::Error PrepareDir(const std::string& dir, base::Env* env) {
  if (base::Error err = base::MkdirAll(*env, dir, 0700, /*durable=*/true)) {
    return err;
  }
  // The directory may have existed before with a wider mode, which creating it would not change,
  // so the mode is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::NewPathError("chmod", dir, errno);
  }
  return {};
}

// The caller must hold the lock from LockDir. Validation happens here even though Save has already
// done it, because Update arrives with a configuration that its callback has just changed.
base::Error SaveLocked(const std::string& dir, const Config& c,
                       base::Env* env = base::DefaultEnv()) {
  if (base::Error err = Validate(c)) return err;
  if (base::Error err = PrepareDir(dir, env)) return err;
  auto data = base::MarshalJson(c, base::kJsonIndented);
  if (!data) return data.error();
  data->push_back('\n');
  return WritePrivateFile(Path(dir), "config", *data, env);
}

base::Result<std::pair<Config, bool>> PrepareInitAt(const std::string& dir) {
  auto c = Load(dir);
  if (c) return std::make_pair(std::move(*c), false);
  // Only a missing file leads to a new configuration. One that cannot be read, decoded or
  // validated is reported, so Init never overwrites it with an empty one.
  if (!base::Is(c.error(), base::kErrNotExist)) return base::Fail(c.error());
  auto fresh = New();
  if (!fresh) return base::Fail(fresh.error());
  return std::make_pair(std::move(*fresh), true);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Repository& r) {
  w.BeginObject();
  w.Field("target", r.target);
  w.FieldOmitEmpty("repoID", r.repo_id);
  w.FieldOmitEmpty("secretRefs", r.secret_refs);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Source& s) {
  w.BeginObject();
  w.Field("path", s.path);
  w.Field("sourceID", s.source_id);
  w.FieldOmitEmpty("writerID", s.writer_id);
  w.Field("repository", s.repository);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  w.Field("source", p.source);
  w.Field("schedule", p.schedule);
  w.Field("enabled", p.enabled);
  w.EndObject();
}

// Repositories and sources are written even when empty, because Load refuses a file that lacks
// either; plans may be left out.
void WriteJson(base::JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Field("schemaVersion", c.schema_version);
  w.Field("writerID", c.writer_id);
  w.Field("repositories", c.repositories);
  w.Field("sources", c.sources);
  w.FieldOmitEmpty("plans", c.plans);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Repository& r) {
  f.Field("target", &r.target);
  f.Field("repoID", &r.repo_id);
  f.Field("secretRefs", &r.secret_refs);
}

void ReadJson(base::JsonFields& f, Source& s) {
  f.Field("path", &s.path);
  f.Field("sourceID", &s.source_id);
  f.Field("writerID", &s.writer_id);
  f.Field("repository", &s.repository);
}

void ReadJson(base::JsonFields& f, Plan& p) {
  f.Field("source", &p.source);
  f.Field("schedule", &p.schedule);
  f.Field("enabled", &p.enabled);
}

void ReadJson(base::JsonFields& f, Config& c) {
  f.Field("schemaVersion", &c.schema_version);
  f.Field("writerID", &c.writer_id);
  f.Field("repositories", &c.repositories);
  f.Field("sources", &c.sources);
  f.Field("plans", &c.plans);
}

// A first character that must be a letter or digit rules out "..", ".a" and "-a", and no slash is
// allowed anywhere, so a valid name can serve as a single path component, as SaveCredential needs.
// A name of 64 characters passes and one of 65 fails.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch >= '0' && ch <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char ch : name.substr(1)) {
    if (!alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  }
  return true;
}

base::Result<std::string> DefaultDir() { return ResolveDir(""); }
base::Result<std::string> ResolveDir(std::string_view dir) {
  return Choose(dir, "REDUVODUVI_CONFIG_DIR", "XDG_CONFIG_HOME", ".config");
}
base::Result<std::string> DefaultStateDir() { return ResolveStateDir(""); }
base::Result<std::string> ResolveStateDir(std::string_view dir) {
  return Choose(dir, "REDUVODUVI_STATE_DIR", "XDG_STATE_HOME", ".local/state");
}

std::string Path(std::string_view dir) {
  return base::PathJoin({dir, "config.json"});
}

base::Result<Config> New() {
  // Twelve random bytes become 24 hexadecimal digits, so a writer identity is 31 characters long
  // with its "client-" prefix.
  auto bytes = base::RandomBytes(12);
  if (!bytes) return base::Fail(bytes.error());
  Config c;
  c.schema_version = 1;
  c.writer_id = "client-" + base::HexEncode(*bytes);
  // Both maps must be present, though empty, or Validate would refuse the new configuration.
  c.repositories.emplace();
  c.sources.emplace();
  return c;
}

base::Result<Config> Load(std::string_view dir) {
  auto data = base::ReadFile(Path(dir));
  // Passed on without wrapping, so that PrepareInitAt and Update can recognise a missing file.
  if (!data) return base::Fail(data.error());
  Config c;
  if (base::Error err = base::DecodeJson(*data, &c)) {
    return base::Fail(base::WithCause("decode config: " + err.Message(), err));
  }
  if (base::Error err = Validate(c)) return base::Fail(err);
  return c;
}

base::Result<std::pair<Config, bool>> PrepareInit(std::string_view dir) {
  return PrepareInitAt(std::string(dir));
}

// The directory comes first because the lock file lives in it, and the lock comes before the look
// at config.json. Of two first runs at once, the second therefore waits, finds the file the first
// one wrote and returns the same writer identity.
base::Result<Config> Init(std::string_view dir_view) {
  const std::string dir(dir_view);
  if (base::Error err = PrepareDir(dir, base::DefaultEnv()))
    return base::Fail(err);
  auto lock = LockDir(dir);
  if (!lock) return base::Fail(lock.error());
  auto prepared = PrepareInitAt(dir);
  if (!prepared) return base::Fail(prepared.error());
  if (prepared->second) {
    if (base::Error err = SaveLocked(dir, prepared->first)) {
      return base::Fail(err);
    }
  }
  return std::move(prepared->first);
}

// Replaces the whole file with `c` and does not merge what another process saved since `c` was
// loaded; use Update to change an existing configuration. Validation precedes PrepareDir, so an
// invalid configuration does not even create the directory.
base::Error Save(std::string_view dir_view, const Config& c, base::Env* env) {
  const std::string dir(dir_view);
  if (base::Error err = Validate(c)) return err;
  if (base::Error err = PrepareDir(dir, env)) return err;
  auto lock = LockDir(dir);
  if (!lock) return lock.error();
  return SaveLocked(dir, c, env);
}

// `change` runs while the lock is held, so it must not call Init, Save or Update on the same
// directory: flock treats a second open of the lock file as another holder, even within one
// process, and the call would wait forever.
base::Error Update(std::string_view dir_view, bool create_missing,
                   const std::function<base::Error(Config&)>& change) {
  const std::string dir(dir_view);
  if (base::Error err = PrepareDir(dir, base::DefaultEnv())) return err;
  auto lock = LockDir(dir);
  if (!lock) return lock.error();
  base::Result<Config> c = Load(dir);
  if (!c && create_missing && base::Is(c.error(), base::kErrNotExist)) {
    c = New();
  }
  if (!c) return c.error();
  // The callback edits a copy in memory, so returning here leaves the file as it was.
  if (base::Error err = change(*c)) return err;
  return SaveLocked(dir, *c);
}

// Stops at the first violation. The maps are walked in name order, so the same configuration
// yields the same message each time. References run from plan to source to repository, which means
// a repository cannot be removed while a source still names it.
base::Error Validate(const Config& c) {
  if (c.schema_version != 1) {
    return base::NewError("unsupported config schema version " +
                          std::to_string(c.schema_version));
  }
  if (c.writer_id.empty()) return base::NewError("writerID is required");
  // Must come before the loops, which dereference both optionals.
  if (!c.repositories || !c.sources) {
    return base::NewError("repositories and sources are required");
  }
  for (const auto& [name, r] : *c.repositories) {
    if (!ValidName(name)) {
      return base::NewError("invalid repository name " + base::Quote(name));
    }
    if (r.target.empty()) {
      return base::NewError("repository " + base::Quote(name) +
                            " target is required");
    }
  }
  for (const auto& [name, s] : *c.sources) {
    if (!ValidName(name)) {
      return base::NewError("invalid source name " + base::Quote(name));
    }
    if (s.path.empty() || s.source_id.empty() || s.repository.empty()) {
      return base::NewError("source " + base::Quote(name) +
                            " path, sourceID, and repository are required");
    }
    if (!c.repositories->contains(s.repository)) {
      return base::NewError("source " + base::Quote(name) +
                            " references unknown repository " +
                            base::Quote(s.repository));
    }
  }
  for (const auto& [name, p] : c.plans) {
    if (!ValidName(name)) {
      return base::NewError("invalid plan name " + base::Quote(name));
    }
    if (p.source.empty() || p.schedule.empty()) {
      return base::NewError("plan " + base::Quote(name) +
                            " source and schedule are required");
    }
    if (!c.sources->contains(p.source)) {
      return base::NewError("plan " + base::Quote(name) +
                            " references unknown source " +
                            base::Quote(p.source));
    }
  }
  return {};
}

base::Result<std::string> SaveCredential(std::string_view dir,
                                         std::string_view repository,
                                         std::string_view name,
                                         std::string_view value) {
  // Both names become parts of the path, so they are checked before anything is created; "../x"
  // fails on its first character.
  if (!ValidName(repository) || !ValidName(name)) {
    return base::Fail(base::NewError("invalid credential path component"));
  }
  const std::string folder = base::PathJoin({dir, "credentials", repository});
  if (base::Error err = base::MkdirAll(folder, 0700)) return base::Fail(err);
  if (::chmod(folder.c_str(), 0700) != 0) {
    return base::Fail(base::NewPathError("chmod", folder, errno));
  }
  const std::string path = base::PathJoin({folder, name});
  if (base::Error err = WritePrivateFile(path, "credential", value)) {
    return base::Fail(err);
  }
  return path;
}

// The temporary file shares the target's directory so that the rename stays within one filesystem
// and replaces the target in one step.
base::Error WritePrivateFile(const std::string& path, std::string_view prefix,
                             std::string_view data, base::Env* env) {
  const std::string dir = base::PathDir(path);
  // Created exclusively (a planted link is never followed), mode exactly
  // 0600 whatever the umask.
  auto tmp = base::CreateTempFile(*env, dir,
                                  "." + std::string(prefix) + "-*.tmp", 0600);
  if (!tmp) return tmp.error();
  // Covers each early return from here to the rename. The file may already be closed by then, so
  // errors from this cleanup are dropped and the first error reaches the caller.
  base::ScopeExit remove_tmp([&] {
    base::IgnoreError(tmp->file->Close());
    base::IgnoreError(env->Remove(tmp->path));
  });
  if (base::Error err = tmp->file->Append(data)) return err;
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (base::Error err = tmp->file->Sync()) return err;
  if (base::Error err = tmp->file->Close()) return err;
  if (base::Error err = env->Rename(tmp->path, path)) return err;
  // The temporary name is gone after the rename, so there is nothing left to remove.
  remove_tmp.Dismiss();
  // An error from this step comes after the rename: the new content is already in place, though it
  // may not survive a power cut. Callers must not take an error to mean that the old file remains.
  return env->SyncDir(dir);
}

}  // namespace reduvoduvi::cli::internal::userconfig
