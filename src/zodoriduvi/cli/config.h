// The search tree's configuration: the file "config.json" in the folder
// "vevezuza-cli" of the user configuration directory, the environment and the
// command-line options, resolved in that order into one effective
// configuration that every handler receives.
#ifndef TESSARINE_ZODORIDUVI_CLI_CONFIG_H_
#define TESSARINE_ZODORIDUVI_CLI_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::disk {
struct Profile;
}  // namespace zodoriduvi::disk

namespace zodoriduvi::cli {

struct Request;
struct StoragePlan;

// One attached service instance. JSON: "id", "name" (left out when empty),
// "endpoint", "tokenFile" (left out when empty).
struct Instance {
  std::string id;
  std::string name;
  std::string endpoint;
  std::string token_file;
};

// The configuration file. JSON keys in this order: "schemaVersion",
// "indexStore", "snapshotStore" (left out when empty), "maxSnapshotBuilds"
// (left out when 0), "defaultTarget", "maxConcurrentBuilds", "instances"
// (null when absent from the file).
struct Config {
  int64_t schema_version = 0;
  std::string index_store;
  std::string snapshot_store;
  int64_t max_snapshot_builds = 0;
  std::string default_target;
  int64_t max_concurrent_builds = 0;
  std::optional<std::vector<Instance>> instances;
};

void WriteJson(base::JsonWriter& w, const Instance& i);
void ReadJson(base::JsonFields& f, Instance& i);
void WriteJson(base::JsonWriter& w, const Config& c);
void ReadJson(base::JsonFields& f, Config& c);

// The resolved configuration. JSON: the Config members, then "configPath",
// "indexStoreSource", "snapshotStoreSource", "storage" (left out when
// absent).
struct EffectiveConfig {
  std::string command_name;  // not written
  Config config;
  // Filled by disk selection when --disk is given; never written.
  std::shared_ptr<const disk::Profile> disk_profile;
  std::function<base::Error(const base::Context&)> disk_validate;
  std::string config_path;
  std::string index_store_source;     // default, config, env, flag
  std::string snapshot_store_source;  // the same, or the plan's source tag
  std::shared_ptr<const StoragePlan> storage_plan;  // local target only
};

void WriteJson(base::JsonWriter& w, const EffectiveConfig& c);

// The default configuration file and index store; the platform's error when
// the user configuration directory or the home directory is unknown.
struct DefaultPaths {
  std::string config_file;
  std::string index_store;
};
base::Result<DefaultPaths> ResolveDefaultPaths();

// The configuration file in use, absolute: --config, else VEVEZUZA_CONFIG,
// else the default.
base::Result<std::string> ConfigPath(const Request& r);

// Resolves the configuration; with `overrides` the environment's stores,
// --index-store, --snapshot-store and --target apply. Without
// `observe_storage` the storage planner is not asked where capacity
// snapshots go (the configured or default store stays), for commands that
// never reach that store.
base::Result<EffectiveConfig> ReadConfigSources(bool overrides,
                                                const Request& r,
                                                bool observe_storage = true);

// The form written to the file: the snapshot store left out when it is the
// default or the planner's automatic choice.
Config PersistedConfig(const EffectiveConfig& c);

// `config init`: writes a new configuration file through `env`; never
// replaces one. The file appears whole (mode 0600) or not at all.
base::Result<EffectiveConfig> InitConfig(EffectiveConfig c, const Request& r,
                                         base::Env& env = *base::DefaultEnv());

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_CONFIG_H_
