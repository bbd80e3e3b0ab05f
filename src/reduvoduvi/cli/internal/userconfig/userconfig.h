// The backup tree's user configuration: config.json in the configuration
// directory (named repositories, sources and plans), the stored credential
// files beside it, and the choice of the configuration and state directories.
//
// Saves are serialised: Update holds an exclusive flock on config.json.lock
// across load, change and save, so two commands adding entries at the same
// time both keep their entry. Files are written through a temporary file
// created O_EXCL|O_NOFOLLOW with mode 0600, synced, renamed, and the
// directory synced after the rename.
#ifndef TESSARINE_REDUVODUVI_CLI_INTERNAL_USERCONFIG_USERCONFIG_H_
#define TESSARINE_REDUVODUVI_CLI_INTERNAL_USERCONFIG_USERCONFIG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace base {
class JsonFields;
class JsonWriter;
}  // namespace base

namespace reduvoduvi::cli::internal::userconfig {

struct Repository {
  std::string target;
  std::string repo_id;                             // "repoID", omitted empty
  std::map<std::string, std::string> secret_refs;  // "secretRefs"
  bool operator==(const Repository&) const = default;
};

struct Source {
  std::string path;
  std::string source_id;  // "sourceID"
  std::string writer_id;  // "writerID", omitted empty
  std::string repository;
  bool operator==(const Source&) const = default;
};

struct Plan {
  std::string source;
  std::string schedule;
  bool enabled = false;
  bool operator==(const Plan&) const = default;
};

// config.json. `repositories` and `sources` are required members (absent
// or null fails validation; empty passes).
struct Config {
  int64_t schema_version = 0;
  std::string writer_id;
  std::optional<std::map<std::string, Repository>> repositories;
  std::optional<std::map<std::string, Source>> sources;
  std::map<std::string, Plan> plans;  // omitted when empty
};

void WriteJson(base::JsonWriter& w, const Repository& r);
void WriteJson(base::JsonWriter& w, const Source& s);
void WriteJson(base::JsonWriter& w, const Plan& p);
void WriteJson(base::JsonWriter& w, const Config& c);
void ReadJson(base::JsonFields& f, Repository& r);
void ReadJson(base::JsonFields& f, Source& s);
void ReadJson(base::JsonFields& f, Plan& p);
void ReadJson(base::JsonFields& f, Config& c);

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
bool ValidName(std::string_view name);

base::Result<std::string> DefaultDir();
base::Result<std::string> ResolveDir(std::string_view dir);
base::Result<std::string> DefaultStateDir();
base::Result<std::string> ResolveStateDir(std::string_view dir);
std::string Path(std::string_view dir);

// A new configuration with a fresh writer identity and empty maps.
base::Result<Config> New();
// The validated configuration of `dir`. A missing file keeps its not-found
// identity (base::kErrNotExist).
base::Result<Config> Load(std::string_view dir);
// The configuration and false, or New() and true when config.json is
// missing. Writes nothing.
base::Result<std::pair<Config, bool>> PrepareInit(std::string_view dir);
// PrepareInit, then a save when new (under the lock).
base::Result<Config> Init(std::string_view dir);
// Validates and writes config.json (takes the lock itself); every durable
// step goes through `env`.
base::Error Save(std::string_view dir, const Config& c,
                 base::Env* env = base::DefaultEnv());
// Load (or New when `create_missing` and the file is missing), `change`,
// Save, all under the lock. `change` errors abort without writing.
base::Error Update(std::string_view dir, bool create_missing,
                   const std::function<base::Error(Config&)>& change);
base::Error Validate(const Config& c);

// Stores one credential value as credentials/<repository>/<name> below
// `dir` (folders 0700, file 0600, exactly the value's bytes); returns its
// path.
base::Result<std::string> SaveCredential(std::string_view dir,
                                         std::string_view repository,
                                         std::string_view name,
                                         std::string_view value);

// Writes `data` to `path` through ".<prefix>-<random>.tmp" in the same
// directory, created exclusively with mode 0600, synced, renamed, and the
// directory synced, every step through `env`. A crash leaves the old file or
// the new one, whole; the temporary file never outlives a failure.
base::Error WritePrivateFile(const std::string& path, std::string_view prefix,
                             std::string_view data,
                             base::Env* env = base::DefaultEnv());

}  // namespace reduvoduvi::cli::internal::userconfig

#endif  // TESSARINE_REDUVODUVI_CLI_INTERNAL_USERCONFIG_USERCONFIG_H_
