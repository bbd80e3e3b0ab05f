// `backup repo add|list|test|remove|probe|init|attach|show|sources|layout
// inspect`: repository profiles of the user configuration, the identity and
// encryption markers of a repository, and its layout.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strings.h"
#include "reduvoduvi/application/browser.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/cli/backup_handlers.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/profile.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;
namespace enc = repositoryencryption;

base::Error NameError() {
  return UsageError("--name must be a portable repository profile name");
}

// Failures carry the same "load config" prefix that UpdateConfig uses, so a caller sees one
// wording whether the folder or the file is at fault.
base::Result<std::string> ConfigDir(const CommonFlags& common) {
  auto dir = uc::ResolveDir(common.config_dir);
  if (!dir) {
    return base::Fail(InvalidConfigError(
        "load config: " + dir.error().Message(), dir.error()));
  }
  return dir;
}

base::Result<uc::Config> LoadConfig(const CommonFlags& common) {
  return LoadUserConfig(common.config_dir);
}

// Load, change and save under the configuration lock. Errors of `change`
// come back unchanged; load and save failures get their command texts.
base::Error UpdateConfig(const CommonFlags& common,
                         const std::function<base::Error(uc::Config&)>& fn) {
  auto dir = ConfigDir(common);
  if (!dir) return dir.error();
  // Set by the callback, which uc::Update can only run once it has a configuration to hand over.
  // It tells a failed load from a failure that came later.
  bool loaded = false;
  base::Error changed;
  base::Error err = uc::Update(*dir, /*create_missing=*/false,
                               [&](uc::Config& c) -> base::Error {
                                 loaded = true;
                                 // Kept apart from the return value of uc::Update, so the caller
                                 // gets the callback's own error back whatever the update makes of
                                 // it.
                                 changed = fn(c);
                                 return changed;
                               });
  if (!err) return {};
  // The order of these tests decides the wording. If the callback never ran, loading failed; if it
  // ran and refused, its error goes back as it is; if it ran and agreed but the update still
  // failed, saving is to blame.
  if (!loaded) return InvalidConfigError("load config: " + err.Message(), err);
  if (changed) return changed;
  return InvalidConfigError("save config: " + err.Message(), err);
}

// A blank mode counts as kPathModeNone, so Init can compare an empty flag and an explicit "none"
// alike, and a key record without a mode is still reported with one.
std::string PathMode(std::string_view mode) {
  std::string_view t = base::TrimSpace(mode);
  return t.empty() ? std::string(enc::kPathModeNone) : std::string(t);
}

// The map values are finished JSON text, not plain strings: strings must go through JsonText for
// quoting, while the format version is inserted as a bare number. Shared by init, show and attach,
// which therefore answer with the same members.
std::map<std::string, std::string> IdentityMembers(
    const RepositoryTarget& target, const application::Identity& id,
    std::string_view status, std::string_view mode) {
  return {{"encryptionStatus", JsonText(status)},
          {"formatVersion", std::to_string(id.format_version)},
          {"pathEncryptionMode", JsonText(mode)},
          {"repoID", JsonText(id.repo_id)},
          {"target", JsonText(target.display)}};
}

// Deletes the stored credential files of a removed profile. Only files in
// the configuration's own credential folder are touched: a hand-edited
// reference elsewhere is never followed into a deletion.
void RemoveStoredCredentials(const std::string& config_dir,
                             const std::map<std::string, std::string>& refs) {
  // The trailing slash makes the prefix test stop at a folder boundary. Without it a file in a
  // sibling folder such as "credentials-old" would match too.
  const std::string root = base::PathJoin({config_dir, "credentials"}) + "/";
  for (const auto& [name, path] : refs) {
    auto abs = base::PathAbs(path);
    if (!abs) continue;
    // Cleaning comes before the prefix test because it folds "..": a reference to
    // credentials/../config ends up outside the folder and is skipped, although its raw text
    // starts with the right prefix.
    const std::string clean = base::PathClean(*abs);
    if (!clean.starts_with(root)) continue;
    ::unlink(clean.c_str());
  }
}

// One flag set serves every repo subcommand. Since path_encryption starts as "none", its value
// alone cannot show whether the user typed it; path_encryption_supplied records that for Init.
struct RepoFlags {
  CommonFlags common;
  std::string cursor, repo_id, name, path_encryption = "none";
  bool path_encryption_supplied = false;
  bool encrypted = false;
};

// Removes a profile from the configuration and then its stored credential files. The repository
// itself is never opened, which is why the answer reports repositoryDataChanged as false.
base::Result<CommandResult> Remove(const base::Context& ctx,
                                   const RepoFlags& f) {
  if (!uc::ValidName(f.name)) return base::Fail(NameError());
  // Copied out by the check, because erasing the profile destroys the map entry that holds them
  // and the files are deleted only afterwards.
  std::map<std::string, std::string> refs;
  auto check = [&](uc::Config& c) -> base::Error {
    auto it = c.repositories->find(f.name);
    if (it == c.repositories->end()) {
      return NotFoundError("repository profile " + base::Quote(f.name) +
                           " not found");
    }
    // Sources refer to their repository by profile name, so removing a profile still in use would
    // leave them pointing at nothing.
    for (const auto& [source_name, source] : *c.sources) {
      if (source.repository == f.name) {
        return InvalidConfigError("repository profile " + base::Quote(f.name) +
                                  " is still referenced by source " +
                                  base::Quote(source_name));
      }
    }
    refs = it->second.secret_refs;
    return {};
  };
  // Preflight runs the same check on a loaded configuration and stops there, so it reports the
  // refusals of a real removal without saving or deleting.
  if (PreflightOnly(ctx)) {
    auto c = LoadConfig(f.common);
    if (!c) return base::Fail(c.error());
    if (base::Error err = check(*c)) return base::Fail(err);
    return PreparedResult();
  }
  base::Error err = UpdateConfig(f.common, [&](uc::Config& c) -> base::Error {
    // Checked inside the locked update, so the profile and the sources examined belong to the same
    // configuration that is then changed and saved.
    if (base::Error e = check(c)) return e;
    c.repositories->erase(f.name);
    return {};
  });
  if (err) return base::Fail(err);
  // Runs only after the configuration was saved. In the other order a failed save would keep a
  // profile whose credentials are already gone.
  if (auto dir = ConfigDir(f.common)) RemoveStoredCredentials(*dir, refs);
  return CommandResult::Object({{"name", JsonText(f.name)},
                                {"removed", "true"},
                                {"repositoryDataChanged", "false"}});
}

// Refuses --encrypted on a repository whose objects were written without
// encryption: they could no longer be read once a key file exists.
base::Error RejectEncryptingPlainRepository(const base::Context& ctx,
                                            const RepositoryStore& store) {
  auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store.get());
  if (named == nullptr) return {};
  auto loaded = enc::Load(ctx, *named);
  // A key file that loads means the repository is encrypted already, so its objects need no look.
  if (loaded) return {};
  // Only a definite "not found" leads on to the object check. Any other failure leaves open
  // whether a key file exists, so it is returned rather than taken for a plain repository.
  if (!base::Is(loaded.error(), blobstore::kErrObjectNotFound)) {
    return loaded.error();
  }
  // A repository without a key file may still become encrypted as long as it holds no objects.
  auto has = application::RepositoryHasObjects(ctx, *store);
  if (!has) return has.error();
  if (*has) {
    return ConflictError("repository already holds unencrypted objects");
  }
  return {};
}

// Checks first, writes second. Flags, the local folder, the password and the existing objects are
// examined before the preflight return; after it come the identity, the key file and the state
// profile, in that order, since each later step uses the identity.
base::Result<CommandResult> Init(const base::Context& ctx, const RepoFlags& f,
                                 const RepositoryTarget& target,
                                 const RepositoryStore& store) {
  if (f.repo_id.empty()) return base::Fail(UsageError("--repo-id is required"));
  if (target.kind == "local") {
    // A local folder must be empty or already a repository, so that init does not spread its files
    // among unrelated data.
    if (base::Error err = InspectEmptyOrRepository(target.path)) {
      return base::Fail(err);
    }
  }
  std::string password;
  if (f.encrypted) {
    auto pw = TargetCredential("REDUVODUVI_REPOSITORY_PASSWORD", target);
    if (!pw) return base::Fail(pw.error());
    // An empty password is refused here, before the repository is changed, instead of becoming the
    // password of a new key file.
    if (pw->empty()) {
      return base::Fail(InvalidConfigError(
          "REDUVODUVI_REPOSITORY_PASSWORD is required for --encrypted"));
    }
    password = std::move(*pw);
    if (base::Error err = enc::ValidatePathMode(f.path_encryption)) {
      return base::Fail(UsageError("--path-encryption: " + err.Message(), err));
    }
    if (base::Error err = RejectEncryptingPlainRepository(ctx, store)) {
      return base::Fail(err);
    }
  } else if (PathMode(f.path_encryption) != enc::kPathModeNone) {
    // A sealed-paths request without encryption would be dropped silently.
    return base::Fail(UsageError("--path-encryption requires --encrypted"));
  }
  // The last point at which nothing has been written: preflight has passed every check above and
  // ends here.
  if (PreflightOnly(ctx)) return PreparedResult();

  // The identity has to exist before the key step, because enc::Ensure is given the repository ID
  // that this call returns, not the one from the flag.
  application::EnsureIdentityOptions o;
  o.repo_id = f.repo_id;
  auto id = application::EnsureRepositoryIdentity(ctx, store.get(), o);
  if (!id) return base::Fail(id.error());

  std::string status = "plain";
  std::string mode(enc::kPathModeNone);
  if (f.encrypted) {
    auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store.get());
    if (named == nullptr) {
      return base::Fail(base::WithCause(
          application::kErrUnsupported.Message() +
              ": repository store does not support encryption markers",
          application::kErrUnsupported));
    }
    // Without --path-encryption no mode is asked for, so an existing key
    // file keeps its own.
    auto key = enc::Ensure(
        ctx, *named, id->repo_id, password,
        f.path_encryption_supplied ? f.path_encryption : std::string(),
        base::Time::NowUTC());
    if (!key) return base::Fail(key.error());
    status = "unlocked";
    // Taken from the key record and not from the flag: with an existing key file and no
    // --path-encryption, the answer shows the mode that is really in force.
    mode = PathMode(key->record.path_encryption_mode);
  }
  // The state profile is optional and written last, once identity and encryption have succeeded.
  // Passing no source leaves the stored sources as they are.
  if (!f.common.state_dir.empty()) {
    if (base::Error err = UpdateProfile(f.common.state_dir, target.display,
                                        std::nullopt, *id)) {
      return base::Fail(err);
    }
  }
  return CommandResult::Object(IdentityMembers(target, *id, status, mode));
}

// Both subcommands read the identity and encryption state and give the same answer; attach also
// records target and identity in the state directory. Neither creates an identity, so a target
// without a readable one is an error.
base::Result<CommandResult> ShowOrAttach(const base::Context& ctx,
                                         const std::string& sub,
                                         const RepoFlags& f,
                                         const RepositoryTarget& target,
                                         const RepositoryStore& store) {
  auto id = application::ReadRepositoryIdentity(ctx, store.get());
  if (!id) return base::Fail(id.error());
  // Preflight skips only this write. The reads below still run, so it can report an encryption
  // problem.
  if (sub == "attach" && !f.common.state_dir.empty() && !PreflightOnly(ctx)) {
    if (base::Error err = UpdateProfile(f.common.state_dir, target.display,
                                        std::nullopt, *id)) {
      return base::Fail(err);
    }
  }
  auto e = RepositoryEncryptionConfigFor(ctx, store, *id, target);
  if (!e) return base::Fail(e.error());
  CommandResult r = CommandResult::Object(
      IdentityMembers(target, *id, e->state, e->path_encryption_mode));
  return WithCommonLayout(r, f.common, target);
}

// Returns one page of sources. To go on, a caller passes the nextCursor of the answer back as
// --cursor, together with the same target.
base::Result<CommandResult> Sources(const base::Context& ctx,
                                    const RepoFlags& f) {
  OpenedRuntime opened =
      OpenRuntimeForCommon(ctx, "reduvoduvi-cli-sources", f.common);
  if (opened.error) return base::Fail(opened.error);
  // Closes the runtime on every return below. It is declared after the error check because the
  // destructor dereferences the pointer, and before the browser so that the browser is destroyed
  // first.
  struct Closer {
    std::shared_ptr<application::Runtime> rt;
    ~Closer() { base::IgnoreError(rt->Close()); }
  } closer{opened.runtime};
  application::Browser browser(opened.runtime);
  auto page = browser.Sources(ctx, f.cursor);
  if (!page) return base::Fail(page.error());
  auto json = base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const application::BrowserSource& s : page->items) {
      w.BeginObject();
      w.Field("sourceID", s.source_id);
      w.Field("displayName", s.display_name);
      w.Field("latestRevisionID", s.latest_revision_id);
      w.Field("latestCreatedAt", s.latest_created_at);
      w.Field("revisionCount", s.revision_count);
      w.Field("unidentified", s.unidentified);
      w.EndObject();
    }
    w.EndArray();
    w.Field("nextCursor", page->next_cursor);
    w.Field("repoID", opened.identity.repo_id);
    w.EndObject();
  });
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(*json);
}

}  // namespace

// Parses the flags once for all subcommands, then dispatches in order of what each one needs. List
// and remove use the configuration alone; test first takes its target from a profile; sources
// opens its own runtime; layout inspect needs just the target. The others share the one store
// opened further down. A new subcommand belongs after the step that provides what it uses.
base::Result<CommandResult> ExecuteRepo(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream&) {
  if (words.empty()) {
    return base::Fail(UsageError("repo subcommand is required"));
  }
  std::string sub = words[0];
  size_t used = 1;
  // Joins the two words into one name and skips both: for "layout inspect --target x" parsing
  // starts at --target. With used left at 1, "inspect" would be refused as an unexpected argument.
  if (sub == "layout" && words.size() > 1 && words[1] == "inspect") {
    sub = "layout inspect";
    used = 2;
  }
  FlagParser p("repo " + sub);
  RepoFlags f;
  AddCommonFlags(p, &f.common);
  p.BindString(&f.cursor, "cursor");
  p.BindString(&f.repo_id, "repo-id");
  p.BindString(&f.name, "name");
  p.BindBool(&f.encrypted, "encrypted");
  // A callback instead of a plain string binding, because it must also note that the flag was
  // present. An explicit "none" and the default would otherwise look the same to Init.
  p.BindFunc("path-encryption", [&f](std::string_view v) {
    f.path_encryption = std::string(v);
    f.path_encryption_supplied = true;
  });
  if (base::Error err = p.Parse(words.subspan(used))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected arguments: " + base::Join(p.Args(), " ")));
  }

  // Handled before target selection, so profiles can be listed without naming a repository. The
  // same holds for remove.
  if (sub == "list") {
    auto c = LoadConfig(f.common);
    if (!c) return base::Fail(c.error());
    auto json = base::MarshalJson(*c->repositories);
    if (!json) return base::Fail(json.error());
    return CommandResult::Object({{"repositories", *json}});
  }
  if (sub == "remove") return Remove(ctx, f);

  if (sub == "test") {
    if (!uc::ValidName(f.name)) return base::Fail(NameError());
    auto c = LoadConfig(f.common);
    if (!c) return base::Fail(c.error());
    auto it = c->repositories->find(f.name);
    if (it == c->repositories->end()) {
      return base::Fail(NotFoundError("repository profile " +
                                      base::Quote(f.name) + " not found"));
    }
    // The profile already decides the target. This test has to precede the assignments below,
    // which set target_supplied themselves.
    if (f.common.target_supplied) {
      return base::Fail(UsageError("--name cannot be combined with --target"));
    }
    // Fills the common flags as if the profile's values had been typed, so the ordinary target
    // selection and opening below serve test as well. The expected ID is compared once the
    // identity has been read.
    f.common.target = it->second.target;
    f.common.target_supplied = true;
    f.common.secret_refs = it->second.secret_refs;
    f.common.expected_repo_id = it->second.repo_id;
  }

  // Target selection.
  if (base::Error err = ResolveCommonRepository(f.common)) {
    return base::Fail(err);
  }
  // Leaves before the store is opened, since Sources opens a complete runtime from the common
  // flags and closes it itself.
  if (sub == "sources") return Sources(ctx, f);
  auto target = TargetFromCommon(f.common);
  if (!target) return base::Fail(target.error());
  if (sub == "layout inspect") {
    LayoutResult r = InspectCommonLayout(f.common, *target);
    if (r.err) return base::Fail(r.err);
    auto json = base::MarshalJson(r.report);
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(*json);
  }
  if (sub == "init") {
    // Checked before the store is opened, so a target that may not be changed is refused without
    // touching it.
    if (base::Error err = RequireSafeRepositoryMutation(*target)) {
      return base::Fail(err);
    }
  }
  // The conditions for a new profile: a valid name, not yet taken, and a target that fits beside
  // the configured repositories. Each call loads the configuration afresh, so a repeated call
  // notices changes made in between.
  auto add_checks = [&]() -> base::Error {
    if (!uc::ValidName(f.name)) return NameError();
    auto c = LoadConfig(f.common);
    if (!c) return c.error();
    if (c->repositories->contains(f.name)) {
      return InvalidConfigError("repository profile " + base::Quote(f.name) +
                                " already exists");
    }
    return ValidateRepositoryProfileLayout(*c->repositories, *target);
  };
  if (sub == "add") {
    // First round, before the repository is opened: a bad or taken name fails without any access
    // to the target.
    if (base::Error err = add_checks()) return base::Fail(err);
  }

  auto opened = OpenRepositoryStore(ctx, *target);
  if (!opened) return base::Fail(opened.error());
  const RepositoryStore store = *opened;
  // Holds its own copy of the store handle and closes it on every return below, including the
  // error returns.
  struct Closer {
    RepositoryStore store;
    ~Closer() { CloseRepositoryStore(store); }
  } closer{store};

  if (sub == "add") {
    if (!uc::ValidName(f.name)) return base::Fail(NameError());
    auto id = application::ReadRepositoryIdentity(ctx, store.get());
    if (!id) return base::Fail(id.error());
    // Second round, because the configuration may have changed while the identity was being read.
    // It also makes the preflight answer below as current as possible.
    if (base::Error err = add_checks()) return base::Fail(err);
    if (PreflightOnly(ctx)) return PreparedResult();
    base::Error err = UpdateConfig(f.common, [&](uc::Config& c) -> base::Error {
      // The deciding check, made under the configuration lock. Two commands adding the same name
      // can both pass the earlier rounds; the one that gets the lock second finds the name here
      // and is refused instead of overwriting the first.
      if (c.repositories->contains(f.name)) {
        return InvalidConfigError("repository profile " + base::Quote(f.name) +
                                  " already exists");
      }
      if (base::Error e =
              ValidateRepositoryProfileLayout(*c.repositories, *target)) {
        return e;
      }
      (*c.repositories)[f.name] =
          uc::Repository{target->display, id->repo_id, {}};
      return {};
    });
    if (err) return base::Fail(err);
    return CommandResult::Object({{"name", JsonText(f.name)},
                                  {"repoID", JsonText(id->repo_id)},
                                  {"target", JsonText(target->display)}});
  }
  if (sub == "test") {
    auto id = application::ReadRepositoryIdentity(ctx, store.get());
    if (!id) return base::Fail(id.error());
    // An empty expected ID means the profile records none, and the test then shows only that the
    // identity can be read. With one recorded, a different repository at the same target is an
    // error.
    if (!f.common.expected_repo_id.empty() &&
        f.common.expected_repo_id != id->repo_id) {
      return base::Fail(InvalidConfigError(
          "repository profile " + base::Quote(f.name) + " expected repo ID " +
          base::Quote(f.common.expected_repo_id) + " but target contains " +
          base::Quote(id->repo_id)));
    }
    return CommandResult::Object({{"name", JsonText(f.name)},
                                  {"reachable", "true"},
                                  {"repoID", JsonText(id->repo_id)},
                                  {"target", JsonText(target->display)}});
  }
  if (sub == "probe") {
    // Preflight has shown that the store opens; the probe itself is left to the real run.
    if (PreflightOnly(ctx)) return PreparedResult();
    auto r = ProbeRepository(ctx, store, *target);
    if (!r) return r;
    return WithCommonLayout(*r, f.common, *target);
  }
  if (sub == "init") return Init(ctx, f, *target, store);
  if (sub == "show" || sub == "attach") {
    return ShowOrAttach(ctx, sub, f, *target, store);
  }
  // Unknown names are detected only here, so a bad flag or an unusable target is reported before
  // them.
  return base::Fail(UsageError("unknown repo subcommand " + base::Quote(sub)));
}

}  // namespace reduvoduvi::cli
