/*
 * Layers built-in defaults, a JSON file, environment variables and command-line options into one
 * checked configuration, and notes for both stores which source decided them. ReadConfigSources
 * drives this: it finds the file, decodes it into a Config, joins the file's relative paths to the
 * file's own folder, applies overrides, checks the target and, for a local target, may let the
 * storage planner choose the snapshot store. InitConfig takes such a resolved configuration,
 * strips what should be worked out afresh on each read through PersistedConfig, and publishes the
 * rest as a new file. Failures travel back as error results, and no state is kept between calls.
 */
#include "zodoriduvi/cli/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/env.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {

void WriteJson(base::JsonWriter& w, const Instance& i) {
  w.BeginObject();
  w.Field("id", i.id);
  w.FieldOmitEmpty("name", i.name);
  w.Field("endpoint", i.endpoint);
  w.FieldOmitEmpty("tokenFile", i.token_file);
  w.EndObject();
}

// The keys must stay equal to those in WriteJson, or a value that was written would not be found
// again on reading.
void ReadJson(base::JsonFields& f, Instance& i) {
  f.Field("id", &i.id);
  f.Field("name", &i.name);
  f.Field("endpoint", &i.endpoint);
  f.Field("tokenFile", &i.token_file);
}

namespace {

// Writes members without opening an object, so that both callers can place them at the top level
// of their own object. The calls fix the key order in the output.
void WriteConfigMembers(base::JsonWriter& w, const Config& c) {
  w.Field("schemaVersion", c.schema_version);
  w.Field("indexStore", c.index_store);
  w.FieldOmitEmpty("snapshotStore", c.snapshot_store);
  w.FieldOmitEmpty("maxSnapshotBuilds", c.max_snapshot_builds);
  w.Field("defaultTarget", c.default_target);
  w.Field("maxConcurrentBuilds", c.max_concurrent_builds);
  w.Field("instances", c.instances);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Config& c) {
  w.BeginObject();
  WriteConfigMembers(w, c);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Config& c) {
  f.Field("schemaVersion", &c.schema_version);
  f.Field("indexStore", &c.index_store);
  f.Field("snapshotStore", &c.snapshot_store);
  f.Field("maxSnapshotBuilds", &c.max_snapshot_builds);
  f.Field("defaultTarget", &c.default_target);
  f.Field("maxConcurrentBuilds", &c.max_concurrent_builds);
  f.Field("instances", &c.instances);
}

void WriteJson(base::JsonWriter& w, const EffectiveConfig& c) {
  w.BeginObject();
  WriteConfigMembers(w, c.config);
  w.Field("configPath", c.config_path);
  w.Field("indexStoreSource", c.index_store_source);
  w.Field("snapshotStoreSource", c.snapshot_store_source);
  // The plan is dereferenced only when present; it stays null for a non-local target or when no
  // planner was consulted.
  if (c.storage_plan) w.Field("storage", *c.storage_plan);
  w.EndObject();
}

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;

// An unset variable and one set to nothing both give an empty string, so callers treat an empty
// value as "not given".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

base::Error InvalidConfig(std::string message) {
  return CommandError("invalid_config", std::move(message));
}

// Exactly the four whitespace characters JSON allows. std::isspace would also accept vertical tab
// and form feed.
bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the JSON value that starts at `start`: the matching close of a
// container, the closing quote of a string, the first delimiter after a
// literal; npos when the input ends inside it. The reader judges the value.
size_t ValueEnd(std::string_view s, size_t start) {
  // Needs start < s.size(); the caller checks this first.
  char c = s[start];
  if (c == '{' || c == '[' || c == '"') {
    // Depth counts braces and brackets together, without matching their kinds. For {"a":"}"} the
    // brace inside the string is skipped, the last one brings depth from 1 to 0, and the result is
    // 9, one past the end.
    int depth = 0;
    bool in_string = false;
    for (size_t i = start; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          // Skips the escaped character, so \" does not end the string.
          ++i;
        } else if (ch == '"') {
          in_string = false;
          // At depth 0 the string is itself the whole value; deeper down it is only a key or
          // member.
          if (depth == 0) return i + 1;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = start;
  while (i < s.size() && !IsJsonSpace(s[i]) &&
         std::string_view("{}[],:\"").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  // A stray delimiter such as a leading comma still yields one character, so the decoder gets
  // something to reject. For "true ]" the result is 4.
  return i == start ? start + 1 : i;
}

// Reads up to 1 MiB of the file and decodes its first JSON value strictly.
base::Error DecodeConfigFile(const std::string& path, Config* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::ScopeExit closer([fd] { ::close(fd); });
  // Whatever lies past the first 1 MiB is never read.
  base::Result<std::string> read =
      base::ReadFromFd(fd, path, static_cast<int64_t>(kMaxConfigBytes) - 1);
  if (!read) return read.error();
  std::string data = std::move(*read);
  size_t start = 0;
  while (start < data.size() && IsJsonSpace(data[start])) ++start;
  // An empty or all-blank file leaves an empty range, and the decoder decides what that means.
  size_t end = start < data.size() ? ValueEnd(data, start) : data.size();
  // An unfinished value is handed over up to the end of the data, so the decoder reports the
  // syntax error.
  if (end == std::string_view::npos || end > data.size()) end = data.size();
  base::JsonReadOptions opts;
  opts.strict = true;
  opts.stream = true;
  // Decoded into a local, so *out keeps its old contents on every failure.
  Config decoded;
  base::Error err = base::DecodeJson(
      std::string_view(data).substr(start, end - start), &decoded, opts);
  if (err) return InvalidConfig(path + ": " + err.Message());
  // Only whitespace may follow the first value: "{} {}" ends its value at 2 and is refused at
  // index 3.
  for (size_t i = end; i < data.size(); ++i) {
    if (!IsJsonSpace(data[i])) {
      return InvalidConfig("configuration must be a single JSON object");
    }
  }
  *out = std::move(decoded);
  return {};
}

// Absolute paths pass unchanged. With dir "/etc/x", "idx" becomes "/etc/x/idx", so a file's
// relative paths do not depend on the working directory.
std::string JoinToDir(const std::string& dir, const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  return base::PathJoin({dir, p});
}

}  // namespace

// With home "/home/u" and no XDG_DATA_HOME, the index store is
// "/home/u/.local/share/vevezuza-cli/indexes".
base::Result<DefaultPaths> ResolveDefaultPaths() {
  base::Result<std::string> config_dir = base::UserConfigDir();
  if (!config_dir) return base::Fail(config_dir.error());
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty()) {
    base::Result<std::string> home = base::UserHomeDir();
    if (!home) return base::Fail(home.error());
    data = base::PathJoin({*home, ".local", "share"});
  } else {
    // Both defaults are always computed, so the home directory must be known
    // even when the data directory is given.
    base::Result<std::string> home = base::UserHomeDir();
    if (!home) return base::Fail(home.error());
  }
  return DefaultPaths{
      base::PathJoin({*config_dir, "vevezuza-cli", "config.json"}),
      base::PathJoin({data, "vevezuza-cli", "indexes"})};
}

// An empty option or variable falls through to the next source, just as an absent one does.
base::Result<std::string> ConfigPath(const Request& r) {
  std::string p = r.value("config");
  if (p.empty()) p = Env("VEVEZUZA_CONFIG");
  if (p.empty()) {
    base::Result<DefaultPaths> d = ResolveDefaultPaths();
    if (!d) return base::Fail(d.error());
    p = d->config_file;
  }
  return base::PathAbs(p);
}

base::Result<EffectiveConfig> ReadConfigSources(bool overrides,
                                                const Request& r,
                                                bool observe_storage) {
  base::Result<std::string> path = ConfigPath(r);
  if (!path) return base::Fail(path.error());
  // Needed even when the file is named explicitly, because the stores may still fall back to
  // defaults.
  base::Result<DefaultPaths> defaults = ResolveDefaultPaths();
  if (!defaults) return base::Fail(defaults.error());
  const std::string default_snapshots =
      base::PathJoin({base::PathDir(defaults->index_store), "snapshots"});

  EffectiveConfig c;
  c.config_path = *path;
  // Positional initialisation: the values must follow the field order of Config. Both build limits
  // start at 2.
  c.config = Config{1, defaults->index_store,  default_snapshots, 2, "local",
                    2, std::vector<Instance>{}};
  c.index_store_source = "default";
  c.snapshot_store_source = "default";

  const std::string dir = base::PathDir(*path);
  Config file;
  base::Error err = DecodeConfigFile(*path, &file);
  // A missing file is no error, even one named by the caller; the defaults then stand. Other
  // failures, such as denied access or bad JSON, stop here.
  if (err && !base::IsNotExist(err)) return base::Fail(err);
  if (!err) {
    // Absent keys keep Config's zero or empty values, so this one test catches both missing and
    // out-of-range fields.
    if (file.schema_version != 1 || file.index_store.empty() ||
        file.max_concurrent_builds < 1 || file.max_concurrent_builds > 64 ||
        file.default_target.empty()) {
      return base::Fail(
          InvalidConfig("invalid configuration schema or required fields"));
    }
    // Replaces all defaults at once, which is why an absent snapshot store and snapshot limit must
    // be filled in again below.
    c.config = std::move(file);
    if (!c.config.snapshot_store.empty()) {
      c.snapshot_store_source = "config";
    } else {
      c.config.snapshot_store = default_snapshots;
    }
    // Zero stands for "absent" and becomes 2, so only negative values and those above 64 reach the
    // error.
    if (c.config.max_snapshot_builds == 0) c.config.max_snapshot_builds = 2;
    if (c.config.max_snapshot_builds < 1 || c.config.max_snapshot_builds > 64) {
      return base::Fail(InvalidConfig("maxSnapshotBuilds must be 1..64"));
    }
    if (c.snapshot_store_source == "config") {
      c.config.snapshot_store = JoinToDir(dir, c.config.snapshot_store);
    }
    c.config.index_store = JoinToDir(dir, c.config.index_store);
    c.index_store_source = "config";
    if (c.config.instances) {
      for (Instance& i : *c.config.instances) {
        // An empty name means no token file; joining it would turn it into the folder's path.
        if (!i.token_file.empty()) i.token_file = JoinToDir(dir, i.token_file);
      }
    }
  }

  // The option is applied after the environment and so wins. Neither is joined to the
  // configuration's folder; PathAbs resolves them below.
  if (overrides) {
    if (std::string env = Env("VEVEZUZA_INDEX_STORE"); !env.empty()) {
      c.config.index_store = env;
      c.index_store_source = "env";
    }
    // Tested by presence, not content: an option given with an empty value replaces the store and
    // is then refused as empty.
    if (r.has("index-store")) {
      c.config.index_store = r.value("index-store");
      c.index_store_source = "flag";
    }
  }
  if (base::TrimSpace(c.config.index_store).empty()) {
    return base::Fail(InvalidConfig("empty index-store"));
  }
  base::Result<std::string> abs = base::PathAbs(c.config.index_store);
  if (!abs) return base::Fail(abs.error());
  c.config.index_store = *abs;

  if (overrides) {
    if (std::string env = Env("VEVEZUZA_SNAPSHOT_STORE"); !env.empty()) {
      c.config.snapshot_store = env;
      c.snapshot_store_source = "env";
    }
    if (r.has("snapshot-store")) {
      c.config.snapshot_store = r.value("snapshot-store");
      c.snapshot_store_source = "flag";
    }
  }
  // The text is trimmed only for this test; the path itself keeps its spaces.
  if (base::TrimSpace(c.config.snapshot_store).empty()) {
    return base::Fail(InvalidConfig("empty snapshot-store"));
  }
  abs = base::PathAbs(c.config.snapshot_store);
  if (!abs) return base::Fail(abs.error());
  c.config.snapshot_store = *abs;

  if (overrides && r.has("target")) c.config.default_target = r.value("target");
  const std::string& target = c.config.default_target;
  // Nine is the length of "quillora:"; only this prefix is tested here.
  bool instance_target =
      target.size() >= 9 && target.compare(0, 9, "quillora:") == 0;
  if (target != "local" && !instance_target) {
    return base::Fail(
        InvalidConfig("target must be local or quillora:<instance>"));
  }
  // Checked once the target is final, since it may come from the file or from --target. An index
  // store from the environment does not trigger this error.
  if (overrides && target != "local" && r.has("index-store")) {
    return base::Fail(
        CommandError("usage", "--index-store applies only to local target"));
  }

  if (target == "local") {
    // Zero when the option is absent. A malformed size fails even when no planner is consulted.
    uint64_t min_free = 0;
    if (r.has("min-free-space")) {
      base::Result<uint64_t> v =
          ParseSize(r.value("min-free-space"), "min-free-space");
      if (!v) return base::Fail(v.error());
      min_free = *v;
    }
    // Without a planner the store and source resolved above stay as they are.
    std::shared_ptr<const Planner> planner =
        observe_storage ? CurrentPlanner() : nullptr;
    if (planner) {
      ObserveRequest req{c.config.snapshot_store, c.snapshot_store_source,
                         r.value("storage-mode"), min_free};
      auto plan = std::make_shared<StoragePlan>(
          planner->Observe(base::Context(), c.config_path,
                           r.command.name == "storage plan", req));
      c.config.snapshot_store = plan->path;
      c.snapshot_store_source = plan->source;
      // Moved last, because the path and source are read from the plan first.
      c.storage_plan = std::move(plan);
    }
  }
  return c;
}

Config PersistedConfig(const EffectiveConfig& c) {
  Config out = c.config;
  // Left out of the file, the store is chosen anew on each read. The index store is written even
  // when it is the default, because reading refuses a file without one.
  if (c.snapshot_store_source == "default" ||
      c.snapshot_store_source == "auto") {
    out.snapshot_store.clear();
  }
  return out;
}

base::Result<EffectiveConfig> InitConfig(EffectiveConfig c, const Request& r,
                                         base::Env& env) {
  if (r.has("max-snapshot-builds")) {
    base::Result<int64_t> v = base::Atoi(r.value("max-snapshot-builds"));
    if (v) c.config.max_snapshot_builds = *v;
  }
  if (r.has("max-concurrent-builds")) {
    base::Result<int64_t> v = base::Atoi(r.value("max-concurrent-builds"));
    if (v) c.config.max_concurrent_builds = *v;
  }
  const std::string& path = c.config_path;
  const std::string dir = base::PathDir(path);
  if (base::Error err = base::MkdirAll(env, dir, 0700, true); err) {
    return base::Fail(err);
  }
  const base::Error exists =
      CommandError("conflict", "configuration already exists");
  // An early answer that avoids needless work. Another process may still create the file after
  // this, so the exclusive rename below has the final say.
  if (env.Stat(path)) return base::Fail(exists);

  base::Result<std::string> body = base::MarshalJson(PersistedConfig(c));
  if (!body) return base::Fail(body.error());
  body->push_back('\n');

  // Written aside and published whole: a crash or a full disk never leaves
  // a truncated configuration that every later command would refuse.
  base::Result<base::TempWritable> tmp =
      base::CreateTempFile(env, dir, "." + base::PathBase(path) + ".tmp-*");
  // The temporary file lies in the destination folder because neither a rename nor a hard link can
  // cross file systems.
  if (!tmp) return base::Fail(tmp.error());
  bool keep_tmp = false;
  // Covers each error return below as well as the hard-link path, where the temporary name remains
  // after publishing.
  base::ScopeExit remove_tmp([&] {
    if (!keep_tmp) base::IgnoreError(env.Remove(tmp->path));
  });
  // All three steps run before any error is examined, so the file is closed even after a failed
  // write; the earliest failure is reported. Syncing before the rename keeps the final name from
  // pointing at unwritten data after a crash.
  base::Error write_err = tmp->file->Append(*body);
  base::Error sync_err = tmp->file->Sync();
  base::Error close_err = tmp->file->Close();
  if (write_err) return base::Fail(write_err);
  if (sync_err) return base::Fail(sync_err);
  if (close_err) return base::Fail(close_err);

  // A second writer that published first wins; this one reports the
  // conflict and leaves that file untouched.
  base::Error err = env.RenameNoReplace(tmp->path, path);
  if (err && base::IsExist(err)) return base::Fail(exists);
  // EINVAL is how Linux reports that a file system does not support the no-replace flag.
  if (err && (base::IsUnsupported(err) || base::ErrnoOf(err) == EINVAL)) {
    // A file system without no-replace renames: a hard link is just as
    // exclusive, and the temporary name is removed afterwards.
    err = env.Link(tmp->path, path);
    if (err && base::IsExist(err)) return base::Fail(exists);
    if (err) return base::Fail(err);
    if (base::Error sync = env.SyncDir(dir); sync) return base::Fail(sync);
    return c;
  }
  if (err) return base::Fail(err);
  keep_tmp = true;  // renamed: the temporary name is gone
  // Syncing the folder makes the new name itself durable, not just the file's contents.
  if (base::Error sync = env.SyncDir(dir); sync) return base::Fail(sync);
  // The caller gets the full configuration, including a snapshot store that was left out of the
  // file.
  return c;
}

}  // namespace zodoriduvi::cli
