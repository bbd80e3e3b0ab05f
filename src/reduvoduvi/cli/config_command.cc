// `backup config init|show|validate|migrate`.
#include <map>
#include <string>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/handlers.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/profile.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// Bracketed list with single blanks, as in "[x y]"; an empty list gives "[]". Words are not
// quoted, so one word "x y" looks the same as two.
std::string ListV(std::span<const std::string> words) {
  return "[" + base::Join(words, " ") + "]";
}

// Copies the repository and sources of a legacy profile into the user configuration. The same
// `change` step serves preflight and the real run, so both refuse the same conflicts. Running it
// again with an unchanged profile succeeds and imports nothing.
base::Result<CommandResult> Migrate(const base::Context& ctx,
                                    const std::string& dir,
                                    const std::string& from) {
  if (from.empty()) {
    return base::Fail(UsageError("--from-state-dir is required"));
  }
  int imported = 0;
  std::string name;
  // Edits `c` in place and stops at the first problem. The repository is entered before the
  // sources are checked, so after an error `c` may be half changed and must be dropped, not saved.
  auto change = [&](uc::Config& c) -> base::Error {
    auto profile = ReadProfile(from);
    if (!profile) {
      return InvalidConfigError(
          "load legacy profile: " + profile.error().Message(), profile.error());
    }
    // Both halves of the identity are needed: the ID becomes the profile name and the target is
    // stored under it. Nothing in `c` has been touched yet.
    if (profile->target.empty() || profile->repo_id.empty()) {
      return InvalidConfigError(
          "legacy profile does not contain repository identity");
    }
    name = profile->repo_id;
    if (!uc::ValidName(name)) {
      return InvalidConfigError("legacy repository ID " + base::Quote(name) +
                                " cannot be used as a portable profile name");
    }
    auto& repos = *c.repositories;
    // An entry under the same name is accepted only with the same target and ID. Otherwise the
    // migration would point existing sources at another repository.
    if (auto it = repos.find(name);
        it != repos.end() && (it->second.target != profile->target ||
                              it->second.repo_id != profile->repo_id)) {
      return InvalidConfigError("repository profile " + base::Quote(name) +
                                " already exists with different identity");
    }
    repos[name] = uc::Repository{profile->target, profile->repo_id, {}};
    auto& sources = *c.sources;
    for (const ProfileSource& s : profile->sources) {
      if (!uc::ValidName(s.id)) {
        return InvalidConfigError("legacy source ID " + base::Quote(s.id) +
                                  " cannot be used as a portable profile name");
      }
      // The last field ties the source to the repository entered above; a source that names a
      // repository missing from the configuration makes the file fail to load.
      uc::Source candidate{s.path, s.id, s.writer_id, name};
      // Looks at entries added by this loop too. A legacy profile listing one ID twice imports it
      // once if both entries are equal, and fails if they differ.
      if (auto it = sources.find(s.id); it != sources.end()) {
        if (!(it->second == candidate)) {
          return InvalidConfigError("source profile " + base::Quote(s.id) +
                                    " already exists with different "
                                    "configuration");
        }
        // Already there in the same form, so it is not counted; a second run therefore reports 0
        // imported sources.
        continue;
      }
      sources[s.id] = candidate;
      ++imported;
    }
    return {};
  };

  if (PreflightOnly(ctx)) {
    // The change is applied to a loaded copy that is then thrown away, so conflicts show up
    // without a write.
    auto c = uc::Load(dir);
    if (!c) {
      return base::Fail(
          InvalidConfigError("load config: " + c.error().Message(), c.error()));
    }
    if (base::Error err = change(*c)) return base::Fail(err);
    return PreparedResult();
  }
  // The whole read-change-write runs under the configuration lock, so a
  // concurrent save can neither be lost nor interleave.
  bool loaded = false;
  base::Error err = uc::Update(dir, /*create_missing=*/false,
                               [&](uc::Config& c) -> base::Error {
                                 loaded = true;
                                 return change(c);
                               });
  if (err) {
    if (!loaded) {
      return base::Fail(
          InvalidConfigError("load config: " + err.Message(), err));
    }
    // An error from `change` already has its code and message and passes through unchanged. What
    // is left after the callback ran is reported as a failed save.
    if (base::As<CodedError>(err) != nullptr) return base::Fail(err);
    return base::Fail(
        InvalidConfigError("save migrated config: " + err.Message(), err));
  }
  // The values are raw JSON text: strings go through JsonText, numbers and booleans are written as
  // they stand.
  return CommandResult::Object({{"path", JsonText(uc::Path(dir))},
                                {"repository", JsonText(name)},
                                {"importedSources", std::to_string(imported)},
                                {"legacyPreserved", "true"}});
}

}  // namespace

// Flags, stray arguments and the directory are dealt with before the subcommand is looked at, so
// an unknown subcommand with a bad flag is reported for the flag. The subcommand has to be the
// first word.
base::Result<CommandResult> ExecuteConfig(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream&) {
  if (words.empty()) {
    return base::Fail(UsageError("config subcommand is required"));
  }
  const std::string sub = words[0];
  FlagParser p("config " + sub);
  std::string config_dir, from;
  bool json = false, non_interactive = false, no_progress = false;
  p.BindString(&config_dir, "config-dir");
  // Accepted by every subcommand, though only migrate reads it.
  p.BindString(&from, "from-state-dir");
  AddOutputFlags(p, &json, &non_interactive, &no_progress);
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    // The sentinel travels along as the cause, so callers can recognise this case without reading
    // the message.
    return base::Fail(UsageError("unexpected arguments: " + ListV(p.Args()),
                                 ::internal::command::kErrUnexpectedArguments));
  }
  auto dir = uc::ResolveDir(config_dir);
  if (!dir) {
    return base::Fail(InvalidConfigError(
        "resolve config directory: " + dir.error().Message(), dir.error()));
  }
  if (sub == "init") {
    uc::Config c;
    // Preflight runs the preparation only and leaves the disk as it was, without even creating the
    // directory.
    if (PreflightOnly(ctx)) {
      auto prepared = uc::PrepareInit(*dir);
      if (!prepared) {
        return base::Fail(InvalidConfigError(
            "initialize config: " + prepared.error().Message(),
            prepared.error()));
      }
      return PreparedResult();
    }
    // On an existing configuration this returns the stored writer ID instead of making a new one,
    // so init can be repeated; a configuration that does not load makes it fail.
    auto init = uc::Init(*dir);
    if (!init) {
      return base::Fail(InvalidConfigError(
          "initialize config: " + init.error().Message(), init.error()));
    }
    return CommandResult::Object(
        {{"path", JsonText(uc::Path(*dir))},
         {"schemaVersion", std::to_string(init->schema_version)},
         {"writerID", JsonText(init->writer_id)}});
  }
  // Loading is the validation: both subcommands fail on the same files and differ only in the
  // message prefix and in what they print. Neither writes, so neither asks for preflight.
  if (sub == "show" || sub == "validate") {
    auto c = uc::Load(*dir);
    if (!c) {
      return base::Fail(InvalidConfigError(
          (sub == "show" ? "load config: " : "validate config: ") +
              c.error().Message(),
          c.error()));
    }
    if (sub == "show") {
      auto json_text = base::MarshalJson(*c);
      if (!json_text) return base::Fail(json_text.error());
      return CommandResult::Json(*json_text);
    }
    // "valid" can be a constant because a configuration that fails to load has already returned
    // above.
    return CommandResult::Object(
        {{"path", JsonText(uc::Path(*dir))},
         {"schemaVersion", std::to_string(c->schema_version)},
         {"valid", "true"}});
  }
  if (sub == "migrate") return Migrate(ctx, *dir, from);
  return base::Fail(
      UsageError("unknown config subcommand " + base::Quote(sub)));
}

}  // namespace reduvoduvi::cli
