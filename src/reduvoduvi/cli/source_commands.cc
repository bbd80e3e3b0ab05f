// `backup source add|show|list|remove`: source profiles of the user
// configuration (by name), or of a state directory's legacy profile (by
// source ID).
#include <sys/stat.h>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/cli/backup_handlers.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/profile.h"
#include "reduvoduvi/cli/targets.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// One record serves all four subcommands, and an empty string stands for a flag that was not
// given. Which fields are required is decided by Configured and Legacy, not by the parser.
struct SourceFlags {
  CommonFlags common;
  std::string source_id, path, writer_id, name;
};

base::Result<CommandResult> Marshal(
    const std::function<void(base::JsonWriter&)>& fn) {
  auto json = base::MarshalJsonWith(fn);
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(*json);
}

// The name is passed separately because it is the key of the sources map, not a field of the
// profile. Both `show` and `add` answer through here, so they print the same object.
base::Result<CommandResult> ConfiguredSource(const std::string& name,
                                             const uc::Source& s) {
  return Marshal([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Field("name", name);
    w.Field("path", s.path);
    w.Field("repository", s.repository);
    w.Field("sourceID", s.source_id);
    w.Field("writerID", s.writer_id);
    w.EndObject();
  });
}

base::Result<CommandResult> LegacySource(const ProfileSource& s) {
  auto json = base::MarshalJson(s);
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(*json);
}

// Checks run first on a copy loaded without the lock, so usage errors and preflight calls end
// before anything is written. Anything that is not list, show or remove is handled as `add`;
// ExecuteSource has already limited `sub` to the four names.
base::Result<CommandResult> Configured(const base::Context& ctx,
                                       const std::string& sub,
                                       const SourceFlags& f) {
  std::string dir;
  base::Result<uc::Config> c = LoadUserConfig(f.common.config_dir, &dir);
  if (!c) return base::Fail(c.error());
  // Every change runs as load-change-save under the configuration lock; the
  // change repeats the checks on the configuration it is applied to.
  auto save =
      [&](const std::function<base::Error(uc::Config&)>& fn) -> base::Error {
    // Keeps the callback's own error apart from the one Update returns. A failed check, such as a
    // missing profile, goes back unchanged, while a failure of Update itself is wrapped as "save
    // config: ...".
    base::Error changed;
    base::Error err = uc::Update(dir, /*create_missing=*/false,
                                 [&](uc::Config& cfg) -> base::Error {
                                   changed = fn(cfg);
                                   return changed;
                                 });
    if (!err) return {};
    if (changed) return changed;
    return InvalidConfigError("save config: " + err.Message(), err);
  };
  if (sub == "list") {
    auto json = base::MarshalJson(*c->sources);
    if (!json) return base::Fail(json.error());
    return CommandResult::Object({{"sources", *json}});
  }
  if (sub == "show" || sub == "remove") {
    if (!uc::ValidName(f.name)) {
      return base::Fail(UsageError("--name is required"));
    }
    auto it = c->sources->find(f.name);
    if (it == c->sources->end()) {
      return base::Fail(NotFoundError("source profile " + base::Quote(f.name) +
                                      " not found"));
    }
    if (sub == "show") return ConfiguredSource(f.name, it->second);
    // Placed after the lookup, so a preflight still reports a missing profile but removes nothing.
    if (PreflightOnly(ctx)) return PreparedResult();
    base::Error err = save([&](uc::Config& cfg) -> base::Error {
      // Another process may have removed the profile between the first load and this locked one.
      if (!cfg.sources->contains(f.name)) {
        return NotFoundError("source profile " + base::Quote(f.name) +
                             " not found");
      }
      cfg.sources->erase(f.name);
      return {};
    });
    if (err) return base::Fail(err);
    // Object takes its values as ready JSON text, so the name must be quoted and escaped here,
    // whereas "true" below becomes a plain boolean.
    std::string name;
    base::AppendJsonString(&name, f.name);
    return CommandResult::Object({{"name", name}, {"removed", "true"}});
  }
  // add
  const std::string& repository = f.common.repository_name;
  if (!uc::ValidName(f.name) || !uc::ValidName(repository)) {
    return base::Fail(
        UsageError("--name and --repository must be portable profile names"));
  }
  if (!c->repositories->contains(repository)) {
    return base::Fail(InvalidConfigError(
        "repository profile " + base::Quote(repository) + " not found"));
  }
  // `add` refuses an existing name instead of replacing the profile; changing one takes a remove
  // and a new add.
  if (c->sources->contains(f.name)) {
    return base::Fail(InvalidConfigError(
        "source profile " + base::Quote(f.name) + " already exists"));
  }
  if (f.source_id.empty()) {
    return base::Fail(UsageError("--source-id is required"));
  }
  if (f.path.empty()) return base::Fail(UsageError("--path is required"));
  if (base::Error err = RejectRepositorySourceRoot(f.path)) {
    return base::Fail(err);
  }
  // The initialisers are positional: path, source ID, writer ID, repository. All are strings, so a
  // swapped pair would still compile.
  uc::Source s{f.path, f.source_id,
               f.writer_id.empty() ? c->writer_id : f.writer_id, repository};
  if (PreflightOnly(ctx)) return PreparedResult();
  base::Error err = save([&](uc::Config& cfg) -> base::Error {
    if (!cfg.repositories->contains(repository)) {
      return InvalidConfigError("repository profile " +
                                base::Quote(repository) + " not found");
    }
    if (cfg.sources->contains(f.name)) {
      return InvalidConfigError("source profile " + base::Quote(f.name) +
                                " already exists");
    }
    // The default writer is taken again from the locked configuration. If the first load saw "w1"
    // and the locked one holds "w2", "w2" is stored. `s` is captured by reference, so the result
    // printed below shows "w2" too; an explicit --writer-id is left alone.
    if (f.writer_id.empty()) s.writer_id = cfg.writer_id;
    (*cfg.sources)[f.name] = s;
    return {};
  });
  if (err) return base::Fail(err);
  return ConfiguredSource(f.name, s);
}

// Works on the whole profile of the state directory: read it, change the list in memory, write it
// all back. Sources are found by a linear search on their ID, as there is no profile name here.
base::Result<CommandResult> Legacy(const base::Context& ctx,
                                   const std::string& sub,
                                   const SourceFlags& f) {
  const std::string& state_dir = f.common.state_dir;
  auto profile = ReadProfile(state_dir);
  if (!profile) return base::Fail(profile.error());
  if (sub == "add") {
    if (f.source_id.empty()) {
      return base::Fail(UsageError("--source-id is required"));
    }
    if (f.path.empty()) return base::Fail(UsageError("--path is required"));
    // Unlike Configured, this path has no default writer to fall back on.
    if (f.writer_id.empty()) {
      return base::Fail(UsageError("--writer-id is required"));
    }
    // Only the ID must be unique; two sources may share a path.
    for (const ProfileSource& s : profile->sources) {
      if (s.id == f.source_id) {
        return base::Fail(InvalidConfigError(
            "source " + base::Quote(f.source_id) + " already exists"));
      }
    }
    // Comes after all checks and before the list is touched, so a preflight finds a duplicate ID
    // without writing the file.
    if (PreflightOnly(ctx)) return PreparedResult();
    ProfileSource added{f.source_id, f.path, f.writer_id};
    profile->sources.push_back(added);
    if (base::Error err = WriteProfile(state_dir, *profile)) {
      return base::Fail(err);
    }
    return LegacySource(added);
  }
  if (sub == "list") {
    // No profile yet lists no sources; a profile without sources lists none
    // either, but says so with null.
    struct stat st {};
    // An empty list in memory looks the same with and without a file, so the file itself is looked
    // for. Any stat failure counts as "no profile".
    const bool exists =
        ::stat(base::PathJoin({state_dir, "profile.json"}).c_str(), &st) == 0;
    std::string list = "[]";
    // Three results: no file gives [], a file with no sources gives null, and otherwise the array
    // is printed.
    if (!profile->sources.empty() || exists) {
      if (profile->sources.empty()) {
        list = "null";
      } else {
        auto json = base::MarshalJson(profile->sources);
        if (!json) return base::Fail(json.error());
        list = *json;
      }
    }
    return CommandResult::Object({{"sources", list}});
  }
  if (sub == "show") {
    if (f.source_id.empty()) {
      return base::Fail(UsageError("--source-id is required"));
    }
    for (const ProfileSource& s : profile->sources) {
      if (s.id == f.source_id) return LegacySource(s);
    }
    return base::Fail(
        NotFoundError("source " + base::Quote(f.source_id) + " not found"));
  }
  return base::Fail(
      UsageError("unknown source subcommand " + base::Quote(sub)));
}

}  // namespace

// Expects the subcommand as the first word and only flags after it. The subcommand is checked
// before the parser is built, because it becomes part of the parser's label.
base::Result<CommandResult> ExecuteSource(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream&) {
  if (words.empty()) {
    return base::Fail(UsageError("source subcommand is required"));
  }
  const std::string sub = words[0];
  if (sub != "add" && sub != "show" && sub != "list" && sub != "remove") {
    return base::Fail(
        UsageError("unknown source subcommand " + base::Quote(sub)));
  }
  FlagParser p("source " + sub);
  SourceFlags f;
  AddCommonFlags(p, &f.common);
  // The parser writes through these pointers, so `f` must stay in place until Parse has returned.
  p.BindString(&f.source_id, "source-id");
  p.BindString(&f.path, "path");
  p.BindString(&f.writer_id, "writer-id");
  p.BindString(&f.name, "name");
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(UsageError("unexpected positional arguments: [" +
                                 base::Join(p.Args(), " ") + "]"));
  }
  // --name decides before --state-dir does. `show --state-dir /s --source-id a` reads the legacy
  // profile; with `--name n` added, the same command reads the user configuration and the state
  // directory plays no part. With neither flag, Configured runs as well.
  if (f.name.empty() && !f.common.state_dir.empty()) {
    return Legacy(ctx, sub, f);
  }
  return Configured(ctx, sub, f);
}

}  // namespace reduvoduvi::cli
