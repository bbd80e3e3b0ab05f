/*
 * Decides whether a path or target may be used as a repository, and turns a refusal into a coded
 * error. The probes read the identity marker first and list a directory only when no marker is
 * found. The layout checks build a layoutguard::Report from the target itself and, for a named
 * repository, from its relation to the other configured profiles. IsBlocked then judges that
 * report for the mutating commands, while WithCommonLayout merges it into a command's JSON result.
 * Callers look at the error of a LayoutResult before they use its report.
 */
#include "reduvoduvi/cli/layout.h"

#include <dirent.h>

#include <cerrno>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "reduvoduvi/cli/errors.h"

namespace reduvoduvi::cli {

namespace {

namespace uc = internal::userconfig;

// Whether a directory has entries: nullopt with `err` set on a listing
// failure other than a missing directory (which counts as empty).
std::optional<bool> HasEntries(const std::string& path, base::Error* err) {
  // A missing directory gives false and any other open failure gives nullopt, so callers test the
  // optional before its value.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return false;
    *err = base::NewPathError("open", path, errno);
    return std::nullopt;
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Every listing may carry "." and "..", which do not count; the first other name settles the
    // answer and ends the loop.
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// An error that holds no CodedError has no code and matches nothing.
bool HasCode(const base::Error& err, std::string_view code) {
  const CodedError* c = base::As<CodedError>(err);
  return c != nullptr && c->code() == code;
}

}  // namespace

base::Error UnsafeRepositoryLayoutError(const layoutguard::Report& r) {
  // The details map holds strings only, so the two booleans are spelled out as words.
  std::map<std::string, std::string> details = {
      {"layoutStatus", r.layout_status},
      {"relation", r.relation},
      {"verificationScope", r.verification},
      {"readAllowed", r.read_allowed ? "true" : "false"},
      {"writeAllowed", r.write_allowed ? "true" : "false"},
  };
  if (!r.repository_id.empty()) details["repositoryID"] = r.repository_id;
  // Only the first conflict reaches the error details, even when InspectCommonLayout has collected
  // several.
  if (!r.conflicts.empty()) {
    details["conflictingRepositoryID"] = r.conflicts[0].repository_id;
    details["conflictingPath"] = r.conflicts[0].path;
  }
  return NewCodedError(
      "unsafe_repository_layout",
      base::NewError("repository layout is unsafe: " + r.relation),
      std::move(details));
}

// Collects the marker copies that exist and returns the first. One copy is enough, so a lost copy
// does not hide the repository. A copy that exists but cannot be read fails the whole call, even
// if another copy is good.
base::Result<repositorymarker::Identity> ReadLocalIdentity(
    std::string_view path) {
  std::vector<repositorymarker::Identity> found;
  for (const std::string& p :
       repositorymarker::IdentityPaths(std::string(path))) {
    auto id = repositorymarker::ReadIdentityFile(p);
    if (!id) {
      if (base::Is(id.error(), base::kErrNotExist)) continue;
      return base::Fail(base::WithCause(
          "read repository marker: " + id.error().Message(), id.error()));
    }
    found.push_back(*id);
  }
  if (found.empty()) {
    return base::Fail(NotFoundError("repository marker not found"));
  }
  // Two copies must agree on both the repository id and the object id key; otherwise there is no
  // telling which one describes the stored data.
  if (found.size() == 2 && (found[0].repo_id != found[1].repo_id ||
                            found[0].object_id_key != found[1].object_id_key)) {
    return base::Fail(IntegrityError("repository marker copies disagree"));
  }
  return found[0];
}

base::Result<CommandResult> ProbeLocalRepository(std::string_view path) {
  const std::string target = "local://" + std::string(path);
  auto id = ReadLocalIdentity(path);
  if (id) {
    return CommandResult::Object({{"state", JsonText("existing")},
                                  {"repoID", JsonText(id->repo_id)},
                                  {"target", JsonText(target)}});
  }
  // Only "not_found" may go on to the listing. An unreadable marker or disagreeing copies must
  // come back as errors, or a damaged repository would be reported as a plain directory.
  if (!HasCode(id.error(), "not_found")) return base::Fail(id.error());
  base::Error err;
  // HasEntries counts a missing directory as empty, so a path that does not exist yet gives the
  // state "empty".
  std::optional<bool> any = HasEntries(std::string(path), &err);
  if (!any) return base::Fail(err);
  return CommandResult::Object(
      {{"state", JsonText(*any ? "non-repository-existing" : "empty")},
       {"target", JsonText(target)}});
}

// Asks the store for the identity first. For a local target without one it falls back to
// ProbeLocalRepository, which can tell an empty directory from one holding other files.
base::Result<CommandResult> ProbeRepository(const base::Context& ctx,
                                            RepositoryStore store,
                                            const RepositoryTarget& target) {
  // A store without named blobs cannot be asked for a marker, so it is handled like one where the
  // marker was not found. The pointer is borrowed from store and valid only while store lives.
  auto* named = dynamic_cast<blobstore::NamedBlobStore*>(store.get());
  base::Result<repositorymarker::Identity> id =
      named != nullptr ? repositorymarker::ReadIdentity(ctx, *named)
                       : base::Result<repositorymarker::Identity>(
                             base::Fail(blobstore::kErrObjectNotFound));
  if (id) {
    return CommandResult::Object({{"state", JsonText("existing")},
                                  {"repoID", JsonText(id->repo_id)},
                                  {"target", JsonText(target.display)}});
  }
  if (!base::Is(id.error(), blobstore::kErrObjectNotFound)) {
    return base::Fail(id.error());
  }
  if (target.kind == "local") {
    auto local = ProbeLocalRepository(target.path);
    if (!local) return local;
    auto v = base::ParseJson(local->json);
    std::map<std::string, std::string> m;
    for (const auto& member : v->members()) {
      auto raw = base::MarshalJson(member.value);
      // CommandResult::Object takes values that are already JSON text, so each parsed member is
      // marshalled again before it goes into the map.
      m[member.name] = raw ? *raw : "null";
    }
    m["target"] = JsonText(target.display);
    return CommandResult::Object(m);
  }
  // A remote directory is never listed: without an identity it is empty.
  return CommandResult::Object(
      {{"state", JsonText("empty")}, {"target", JsonText(target.display)}});
}

// Accepts an existing repository, an empty directory and a missing one. A directory with entries
// but no marker is refused, and marker errors other than "not_found" are passed on.
base::Error InspectEmptyOrRepository(std::string_view path) {
  auto id = ReadLocalIdentity(path);
  if (id) return {};
  if (!HasCode(id.error(), "not_found")) return id.error();
  base::Error err;
  std::optional<bool> any = HasEntries(std::string(path), &err);
  if (!any) return err;
  if (*any) {
    return InvalidConfigError(
        "selected directory is not empty and has no repository marker");
  }
  return {};
}

// Any relation other than disjoint is refused, so the source may neither be the repository,
// contain it, nor lie inside it. Reading stays allowed in the report and only writing is denied.
base::Error RejectNestedPaths(std::string_view source,
                              std::string_view repository) {
  layoutguard::RelationResult r = layoutguard::CompareLocalRoots(
      std::string(repository), std::string(source));
  if (r.err) return r.err;
  if (r.relation == layoutguard::kRelationDisjoint) return {};
  layoutguard::Report report;
  report.layout_status = layoutguard::kStatusUnsafe;
  report.relation = r.relation;
  report.verification = layoutguard::kScopeLocalComplete;
  report.read_allowed = true;
  report.write_allowed = false;
  report.root = std::string(repository);
  // The conflict is the source directory, which has no repository id, hence the empty second
  // field.
  report.conflicts.push_back({std::string(source), "", r.relation});
  return UnsafeRepositoryLayoutError(report);
}

// Refuses a source that is itself a repository root. A failed marker inspection is also an error,
// so an unreadable source does not count as an ordinary directory.
base::Error RejectRepositorySourceRoot(std::string_view source) {
  auto is_root = repositorymarker::IsRepositoryRoot(std::string(source));
  if (!is_root) {
    return IntegrityError(
        "inspect source repository marker: " + is_root.error().Message(),
        is_root.error());
  }
  if (!*is_root) return {};
  layoutguard::Report report;
  report.layout_status = layoutguard::kStatusUnsafe;
  report.relation = layoutguard::kRelationSame;
  report.verification = layoutguard::kScopeLocalComplete;
  report.read_allowed = true;
  report.write_allowed = false;
  report.root = std::string(source);
  return UnsafeRepositoryLayoutError(report);
}

// Only a local target is really inspected. For any other kind the status is unknown but writing is
// allowed, so IsBlocked lets it through.
LayoutResult InspectTargetLayout(const RepositoryTarget& target) {
  if (target.kind == "local") {
    layoutguard::InspectResult r = layoutguard::InspectLocal(target.path);
    return {r.report, r.err};
  }
  layoutguard::Report report;
  report.layout_status = layoutguard::kStatusUnknown;
  report.relation = layoutguard::kRelationUnknown;
  report.verification = layoutguard::kScopeTransportBounded;
  report.read_allowed = true;
  report.write_allowed = true;
  report.root = target.display;
  return {report, {}};
}

layoutguard::RelationResult CompareRepositoryTargets(
    const RepositoryTarget& first, const RepositoryTarget& second) {
  const bool a = first.kind == "local", b = second.kind == "local";
  if (a && b) {
    layoutguard::RelationResult r =
        layoutguard::CompareLocalRoots(first.path, second.path);
    // Two local paths can always be compared. The flag is set even when r.err is, so callers have
    // to check err before the relation.
    r.comparable = true;
    return r;
  }
  // A local and a remote target share no namespace. The result is not comparable and carries no
  // error, and callers take that as no conflict.
  if (a != b) return {layoutguard::kRelationUnknown, false, {}};
  return layoutguard::CompareRemoteRoots(first.display, second.display);
}

// Extends the target's own report with its relation to the other profiles in the user config.
// Without a named repository there is no profile to set apart, and the target's report is returned
// as it is.
LayoutResult InspectCommonLayout(const CommonFlags& common,
                                 const RepositoryTarget& target) {
  LayoutResult r = InspectTargetLayout(target);
  if (r.err || !common.repository_supplied) return r;
  base::Result<uc::Config> c = LoadUserConfig(common.config_dir);
  if (!c) {
    r.err = c.error();
    return r;
  }
  bool overlap = false;
  for (const auto& [name, repo] : *c->repositories) {
    // The profile in use names this very target and would otherwise conflict with itself.
    if (name == common.repository_name) continue;
    auto other = ParseRepositoryTarget(repo.target);
    // An unparsable target in another profile stops the check, since its overlap cannot be ruled
    // out.
    if (!other) {
      r.err = InvalidConfigError("repository profile " + base::Quote(name) +
                                     " target: " + other.error().Message(),
                                 other.error());
      return r;
    }
    layoutguard::RelationResult rel = CompareRepositoryTargets(target, *other);
    if (rel.err) {
      r.err = rel.err;
      return r;
    }
    // The loop goes on after a conflict so that the report lists them all. With two conflicts,
    // status and write_allowed stay unsafe and false, while relation holds that of the last one.
    if (rel.comparable && rel.relation != layoutguard::kRelationDisjoint) {
      overlap = true;
      r.report.layout_status = layoutguard::kStatusUnsafe;
      r.report.relation = rel.relation;
      r.report.write_allowed = false;
      r.report.verification = layoutguard::kScopeConfiguredTargetsOnly;
      r.report.conflicts.push_back(
          {other->display, repo.repo_id, rel.relation});
    }
  }
  // With no overlap, a remote target keeps its unknown status and only the scope changes, to say
  // that the configured profiles were compared. A local target keeps the result of its own
  // inspection.
  if (!overlap && target.kind != "local") {
    r.report.layout_status = layoutguard::kStatusUnknown;
    r.report.relation = layoutguard::kRelationUnknown;
    r.report.verification = layoutguard::kScopeConfiguredTargetsOnly;
  }
  return r;
}

namespace {
// An unknown status alone does not block: a remote report with write_allowed true passes, while a
// denied write blocks whatever the status is.
bool IsBlocked(const layoutguard::Report& r) {
  return r.layout_status == layoutguard::kStatusUnsafe || !r.write_allowed;
}
}  // namespace

// Looks at the target alone; RequireSafeCommonMutation also compares it with the other configured
// profiles.
base::Error RequireSafeRepositoryMutation(const RepositoryTarget& target) {
  LayoutResult r = InspectTargetLayout(target);
  if (r.err) return r.err;
  if (IsBlocked(r.report)) return UnsafeRepositoryLayoutError(r.report);
  return {};
}

base::Error RequireSafeCommonMutation(const CommonFlags& common) {
  auto target = TargetFromCommon(common);
  if (!target) return target.error();
  LayoutResult r = InspectCommonLayout(common, *target);
  if (r.err) return r.err;
  if (IsBlocked(r.report)) return UnsafeRepositoryLayoutError(r.report);
  return {};
}

// Checks a target against a given set of profiles and stops at the first conflict. No entry is
// skipped by name, so one that already points at this target is compared like the rest.
base::Error ValidateRepositoryProfileLayout(
    const std::map<std::string, uc::Repository>& repositories,
    const RepositoryTarget& target) {
  if (base::Error err = RequireSafeRepositoryMutation(target)) return err;
  for (const auto& [name, repo] : repositories) {
    auto other = ParseRepositoryTarget(repo.target);
    // Unlike InspectCommonLayout, a profile whose target cannot be parsed is passed over here, so
    // one broken entry does not block the check.
    if (!other) continue;
    layoutguard::RelationResult rel = CompareRepositoryTargets(target, *other);
    if (rel.err) {
      return InvalidConfigError(
          "compare repository profiles: " + rel.err.Message(), rel.err);
    }
    if (rel.comparable && rel.relation != layoutguard::kRelationDisjoint) {
      layoutguard::Report report;
      report.layout_status = layoutguard::kStatusUnsafe;
      report.relation = rel.relation;
      report.verification = target.kind == "local"
                                ? layoutguard::kScopeLocalComplete
                                : layoutguard::kScopeConfiguredTargetsOnly;
      report.read_allowed = true;
      report.write_allowed = false;
      report.root = target.display;
      report.conflicts.push_back({other->display, repo.repo_id, rel.relation});
      return UnsafeRepositoryLayoutError(report);
    }
  }
  return {};
}

// Adds the layout fields to a finished result. The inspection comes first, so its failure replaces
// the result, even a text one that would have passed through unchanged.
base::Result<CommandResult> WithCommonLayout(const CommandResult& result,
                                             const CommonFlags& common,
                                             const RepositoryTarget& target) {
  LayoutResult r = InspectCommonLayout(common, target);
  if (r.err) return base::Fail(r.err);
  if (result.is_text) return result;
  auto v = base::ParseJson(result.json);
  // Only a JSON object can take extra keys; anything else is returned as it came.
  if (!v || v->kind() != base::JsonValue::Kind::kObject) return result;
  std::map<std::string, std::string> m;
  for (const auto& member : v->members()) {
    auto raw = base::MarshalJson(member.value);
    m[member.name] = raw ? *raw : "null";
  }
  // Assigned after the copy, so the layout values win over members of the same name in the result.
  m["layoutStatus"] = JsonText(r.report.layout_status);
  m["relation"] = JsonText(r.report.relation);
  m["verificationScope"] = JsonText(r.report.verification);
  m["readAllowed"] = r.report.read_allowed ? "true" : "false";
  m["writeAllowed"] = r.report.write_allowed ? "true" : "false";
  if (!r.report.conflicts.empty()) {
    auto conflicts = base::MarshalJson(r.report.conflicts);
    if (conflicts) m["layoutConflicts"] = *conflicts;
  }
  return CommandResult::Object(m);
}

}  // namespace reduvoduvi::cli
