/*
 * Decides whether a search or capacity command is answered from an index or by walking files, and
 * performs the walk. ChooseSource turns the options, the store and the selected libraries into a
 * SourceChoice holding the source, root, identity and, for search scope, the policy. ScanCommand
 * accepts only a choice of "scan", then runs either the direct allocated-size scan or
 * analysis::Scan with path filters built from mounts, scratch space, policy and disk profile. The
 * root identity taken while choosing is compared again after analysis::Scan, so a directory
 * replaced in between is reported. Results go out as one JSON document, or as a stream while a
 * query is still walking.
 */
#include "zodoriduvi/cli/source.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "internal/command/output.h"
#include "zodoriduvi/analysis/analysis.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/cli/scan_control.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/profile.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/indexer/fs_source.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

namespace {

// The policy a search-scope scan of `root` honours when it was not chosen
// through exactly one library: the one library whose root contains it, else
// the directory's own ignore file; on a selected disk, the policy of the
// disk's library when the store knows it.
base::Result<searchpolicy::Policy> ScanPolicy(const base::Context& ctx,
                                              const Request& r,
                                              const EffectiveConfig& c,
                                              const std::string& root) {
  const disk::Profile* profile = c.disk_profile.get();
  std::optional<base::Result<searchpolicy::Policy>> found;
  if (profile == nullptr && r.has("path")) {
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (!store) {
      // Having no index store is normal for a directory scan and leads to the directory's own
      // ignore file. Other store errors end the command, since a policy that applies might go
      // unnoticed.
      if (Classify(store.error()).code != "not_indexed") {
        return base::Fail(store.error());
      }
    } else {
      base::Result<std::vector<clistore::Library>> libs = store->Libraries(ctx);
      if (!libs) return base::Fail(libs.error());
      const clistore::Library* cover = nullptr;
      for (const clistore::Library& l : *libs) {
        if (!clistore::Contains(l.path, root)) continue;
        // Two libraries that both contain the root could exclude different files, and nothing here
        // ranks them. With libraries at /a and /a/b, a scan of /a/b/c fails with the conflict
        // instead of picking one.
        if (cover != nullptr) return base::Fail(clistore::kErrLibraryConflict);
        cover = &l;
      }
      if (cover != nullptr) found = store->CurrentPolicy(ctx, *cover);
    }
  }
  std::vector<std::string> stores;
  if (profile != nullptr) {
    stores = profile->excluded_stores;
  } else {
    base::Result<std::string> store_root =
        clistore::Canonical(c.config.index_store);
    if (!store_root) return base::Fail(store_root.error());
    // The index directories are handed to the policy loader along with the root. A store at
    // /data/idx gives /data/idx and its sibling /data/idx.disks.
    stores = {*store_root, *store_root + ".disks"};
  }
  // Reached both when no library covers the root and when the covering library's policy could not
  // be read; either way the rules are loaded from the directory itself.
  if (!found || !*found) {
    searchpolicy::Config settings;
    settings.version = 1;
    settings.enabled = true;
    found = searchpolicy::Load(root, std::move(stores), settings);
  }
  // For a selected disk the policy loaded above is a fallback. It stays when the store does not
  // open or does not know the disk; once a library is resolved, its answer replaces the fallback,
  // even if that answer is an error.
  if (profile != nullptr) {
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (store) {
      base::Result<clistore::Library> lib =
          disk::Resolve(ctx, *store, *profile);
      if (lib) found = store->CurrentPolicy(ctx, *lib);
    }
  }
  // The optional holds a value by now, because the fallback above fills it whenever it was empty.
  return std::move(*found);
}

}  // namespace

// Works in stages that build on each other: settle the requested source, open the store when it
// could matter, resolve "auto", then check the options that fit only one source. An index choice
// returns with the store and selection; a scan choice goes on to fix the root, its identity and
// possibly a policy.
base::Result<SourceChoice> ChooseSource(const base::Context& ctx,
                                        std::string_view kind, const Request& r,
                                        const EffectiveConfig& c) {
  const bool search = kind == "search";
  SourceChoice choice;
  std::string source = r.value("source");
  if (source.empty()) source = "auto";
  if (source != "auto" && source != "index" && source != "scan") {
    return base::Fail(
        CommandError("usage", "source must be auto, index or scan"));
  }
  if (source != "auto") choice.reason = "explicit_" + source;
  if (r.flag("fresh")) {
    if (source == "index") {
      return base::Fail(CommandError("usage", "fresh conflicts with index"));
    }
    // A fresh request overrides "auto" and an explicit "scan" alike; an explicit "index"
    // contradicts it and was refused just above.
    source = "scan";
    choice.reason = "current_files_requested";
  }
  if (r.flag("refresh")) source = "index";
  base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
  if (!dir) return base::Fail(dir.error());
  choice.dir = *dir;

  // The store and the libraries it selects; a scan of a given directory
  // needs neither.
  base::Error store_err;
  std::optional<clistore::Store> store;
  LibrarySelection sel;
  // True when the answer will be a scan whatever the store holds: either it was asked for, or the
  // command measures capacity, which "auto" always resolves to a scan.
  const bool scan_like = source == "scan" || (source == "auto" && !search);
  if (scan_like && r.has("path") && !r.has("library")) {
    // Stands in for a real store error so that both ways of having no index meet in the same check
    // below, which turns this code into no_index.
    store_err = CommandError("not_indexed", "scan does not require a store");
  } else {
    base::Result<clistore::Store> opened = OpenStore(false, c);
    if (!opened) {
      store_err = opened.error();
    } else {
      store = std::move(*opened);
      base::Result<LibrarySelection> selected = SelectLibraries(ctx, *store, r);
      if (!selected) {
        store_err = selected.error();
      } else {
        sel = std::move(*selected);
      }
    }
  }
  bool no_index = false;
  if (store_err) {
    std::string code = Classify(store_err).code;
    // A missing index is acceptable only if the user did not name libraries. With --library or
    // --all-libraries the same error is returned, because a scan could not stand in for what was
    // asked.
    if ((code == "not_indexed" || code == "not_found") && !r.has("library") &&
        !r.flag("all-libraries")) {
      no_index = true;
      // Clears the selection, so a library count of one below also implies that a store was
      // opened.
      sel = {};
    } else {
      return base::Fail(store_err);
    }
  }

  if (source == "auto") {
    if (!search) {
      source = "scan";
      choice.reason = "current_sizes_requested";
    } else if (no_index) {
      source = "scan";
      choice.reason = "no_existing_index";
    } else {
      // The index is used only if each selected library has a published generation, generation 0
      // meaning none. Generations 4, 0 and 2 therefore lead to a scan, as an index answer would
      // leave out the second library.
      bool built = true;
      for (const clistore::Library& l : sel.libraries) {
        base::Result<clistore::KnownDescriptor> d =
            store->InspectListedKnown(ctx, l);
        if (!d) return base::Fail(d.error());
        if (d->descriptor.generation == 0) built = false;
        // Keeps the descriptors that were just read in the choice, so the caller has them without
        // inspecting the libraries a second time.
        choice.known.push_back(std::move(*d));
      }
      source = built ? "index" : "scan";
      choice.reason = built ? "reuse_existing_index" : "no_existing_generation";
    }
  }
  choice.source = source;

  if (source == "index") {
    if (r.has("temp-dir")) {
      return base::Fail(
          CommandError("usage", "temp-dir applies to scan views"));
    }
    // Returns the original store error, which says why there is no index, rather than a general
    // refusal.
    if (no_index) return base::Fail(store_err);
    choice.store = std::move(store);
    choice.selection = std::move(sel);
    return choice;
  }

  // From here on the source is a scan. Options that have meaning only for an index are refused
  // instead of ignored, so that a guard or cursor is not silently dropped.
  if (r.has("cursor")) {
    return base::Fail(
        CommandError("usage", "temporary scans do not accept index cursors"));
  }
  if (r.flag("all-libraries") || sel.libraries.size() > 1) {
    return base::Fail(CommandError("usage", "scan requires one directory"));
  }
  if (r.has("path")) {
    base::Result<std::string> root = clistore::Canonical(r.value("path"));
    if (!root) return base::Fail(root.error());
    choice.root = std::move(*root);
  } else {
    if (sel.libraries.size() != 1) {
      return base::Fail(CommandError(
          "not_indexed",
          "no index or directory selected; specify --path for a temporary "
          "scan"));
    }
    choice.root = sel.libraries.front().path;
  }
  // A named library decides the root even when --path is present, and its selected subdirectory
  // goes in front of --dir. With a selection of "docs" and --dir "a" the directory becomes
  // "docs/a"; trimming removes the slash left over when one part is empty.
  if (r.has("library") && sel.libraries.size() == 1) {
    choice.root = sel.libraries.front().path;
    choice.dir = TrimSlashes(sel.dir + "/" + choice.dir);
  }
  // Taken before the walk and kept in the choice. ScanCommand compares it with the identity
  // analysis::Scan reports.
  base::Result<std::string> identity = clistore::FileIdentity(choice.root);
  if (!identity) return base::Fail(identity.error());
  choice.root_identity = std::move(*identity);
  if (r.has("expected-root") &&
      r.value("expected-root") != choice.root_identity) {
    return base::Fail(
        CommandError("root_changed", "directory changed since planning"));
  }
  if (r.has("expected-generation")) {
    return base::Fail(
        CommandError("usage", "generation expectations apply to index views"));
  }
  // A plain capacity scan counts files that search rules would hide, so it leaves without a
  // policy. ScanCommand reads a null policy as "apply no search rules".
  if (!search && r.value("scope") != "search") return choice;

  base::Result<searchpolicy::Policy> policy =
      sel.libraries.size() == 1
          ? store->CurrentPolicy(ctx, sel.libraries.front())
          : ScanPolicy(ctx, r, c, choice.root);
  if (!policy) return base::Fail(policy.error());
  // The policy's root may lie above the scan root, so the start directory is restated relative to
  // the policy. With a policy root of /a, a scan root of /a/b and dir "c", the path tested is
  // "b/c".
  base::Result<std::string> rel =
      base::PathRel(policy->root(), base::PathJoin({choice.root, choice.dir}));
  if (!rel) return base::Fail(rel.error());
  // Checked up front because a walk that starts inside an excluded directory would otherwise begin
  // below the rule that hides it.
  if (policy->Explain(*rel, true).excluded) {
    return base::Fail(CommandError(
        "usage",
        "selected directory is excluded from search scope; use filesystem "
        "capacity analysis"));
  }
  if (r.has("expected-policy") && r.value("expected-policy") != policy->id()) {
    return base::Fail(clistore::kErrLibraryConflict);
  }
  // Shared ownership, because the source factory and the validation callback in ScanCommand each
  // keep a copy of the pointer.
  choice.policy = std::make_shared<searchpolicy::Policy>(std::move(*policy));
  return choice;
}

base::Result<std::string> ChooseSourceName(const base::Context& ctx,
                                           const Request& r,
                                           const EffectiveConfig& c,
                                           std::string_view kind) {
  // Runs the full selection, including its usage and guard errors, so the name returned is the one
  // a real run would settle on. No walk is started.
  base::Result<SourceChoice> choice = ChooseSource(ctx, kind, r, c);
  if (!choice) return base::Fail(choice.error());
  return std::move(choice->source);
}

namespace {

// --depth as an integer; a value that does not read as one leaves `depth`.
int64_t DepthOption(const Request& r, int64_t depth) {
  if (!r.has("depth")) return depth;
  base::Result<int64_t> n = base::ParseInt(r.value("depth"), 10, 64);
  return n ? *n : depth;
}

// Whether `p` is an absolute path in the form PathClean gives it: no empty,
// "." or ".." element and no trailing slash.
bool IsCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  const size_t n = p.size();
  if (n == 1) return true;
  if (p[n - 1] == '/') return false;
  // Each "/" starts an element: neither empty, "." nor "..".
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '/') continue;
    const size_t k = i + 1;  // < n: the path does not end in "/"
    if (p[k] == '/') return false;
    // Catches "." and ".." only as whole elements: "/a/./b" and "/a/.." are not clean, while
    // "/a/.b" and "/a/..b" are. The end-of-string tests come first in each pair, so no index runs
    // past the end.
    if (p[k] == '.' && (k + 1 == n || p[k + 1] == '/' ||
                        (p[k + 1] == '.' && (k + 2 == n || p[k + 2] == '/')))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// base::PathWithin(base, path) for a `base` already cleaned. The walk asks
// it of every entry, so the common case (an absolute, clean path) is a
// prefix test that allocates nothing; anything else takes the general way.
bool WithinCleanBase(const std::string& base, const std::string& path) {
  // A walk rooted at "/" joins its paths as "//dir/name": the same path.
  std::string_view p = path;
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
  // Text comparison gives the right answer only when both sides are in clean form; "/a/b/../c"
  // starts with "/a/b" but lies outside it. Such paths go to the general function.
  if (!IsCleanAbsolute(base) || !IsCleanAbsolute(p)) {
    return base::PathWithin(base, path);
  }
  if (base.size() == 1) return true;  // "/" holds every absolute path
  // The character after the prefix must be a slash or the end. For base "/a/b" this accepts "/a/b"
  // and "/a/b/c" but not "/a/bc".
  return p.size() >= base.size() && p.substr(0, base.size()) == base &&
         (p.size() == base.size() || p[base.size()] == '/');
}

// The clean test reads the member rather than the parameter, which has been moved from by then;
// base_ must therefore be initialised first.
PathWithinFilter::PathWithinFilter(std::string base)
    : base_(std::move(base)), base_clean_(IsCleanAbsolute(base_)) {}

// Remembers the answer for the last directory seen. A walk reports many entries of one directory
// in a row, so most of the work shrinks to one comparison of the directory part. The call changes
// the filter's state.
bool PathWithinFilter::operator()(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.remove_prefix(1);
  const size_t slash = p.rfind('/');
  // Without a clean base, or for an entry directly below "/", there is no directory answer worth
  // keeping, so the full test is made.
  if (!base_clean_ || slash == std::string_view::npos || slash == 0) {
    return WithinCleanBase(base_, path);
  }
  const std::string_view dir = p.substr(0, slash);
  const std::string_view name = p.substr(slash + 1);
  if (!have_dir_ || dir != dir_) {
    dir_.assign(dir);
    have_dir_ = true;
    dir_clean_ = IsCleanAbsolute(dir_);
    // For base "/s/t", the directory "/s/t" is within, so its entries are too. The directory "/s"
    // is not, and of its entries only "/s/t" itself passes, through the comparison with the base
    // at the end.
    dir_within_ = dir_clean_ && WithinCleanBase(base_, dir_);
  }
  // An empty name or a dot name makes the path mean something other than an entry of this
  // directory, so the remembered answer does not apply to it.
  if (!dir_clean_ || name.empty() || name == "." || name == "..") {
    return WithinCleanBase(base_, path);
  }
  // A clean path below a clean directory: within when the directory is,
  // or when it is the base itself.
  return dir_within_ || p == base_;
}

namespace {

// The direct capacity scan of one directory: allocated sizes with hard
// links charged once.
base::Result<CommandResult> DirectSpaceScan(
    const base::Context& ctx, const Request& r, const EffectiveConfig& c,
    const SourceChoice& choice, scancontrol::Options control,
    const std::string& temp_dir, const std::string& excluded_scratch) {
  const std::string target = base::PathJoin({choice.root, choice.dir});
  base::Result<std::string> canonical = clistore::Canonical(target);
  if (!canonical) return base::Fail(canonical.error());
  // A --dir that passes through a link leads somewhere else than it says.
  if (*canonical != target) {
    return base::Fail(clistore::kErrRootIdentityChanged);
  }
  const bool dirs = r.command.name == "space dirs";
  // The dirs command asks for depth 1 and direct entries; the other capacity commands pass depth
  // 0.
  disk::SpaceOptions so;
  so.control = std::move(control);
  so.root = target;
  so.temp_dir = temp_dir;
  so.limit = static_cast<int>(Limit(r));
  so.depth = dirs ? 1 : 0;
  so.direct_only = dirs;
  if (c.disk_validate) {
    // Holds the context by reference, which works because the scan finishes before this function
    // returns. The validation function itself is copied.
    so.validate = [&ctx, validate = c.disk_validate] { return validate(ctx); };
  }
  // Scratch space inside the storage plan must not be counted as the user's data, so its directory
  // is left out of the walk.
  if (!excluded_scratch.empty()) {
    so.exclude_path = excluded_scratch;
    so.resource_root = temp_dir;
  }
  disk::DirectorySpaceResult result;
  base::Error err = disk::ScanDirectorySpace(ctx, std::move(so), &result);
  // An incomplete scan is turned into an error only when there is none yet, so a more specific
  // failure is not covered up.
  if (!err && !result.result.complete) {
    err =
        CommandError("partial", "capacity could not read all selected ranges");
  }
  // Marshaled before the error is looked at, so a failed or partial scan still delivers the
  // figures it gathered, as details of the error.
  base::Result<std::string> json = base::MarshalJson(result);
  if (!json) return base::Fail(json.error());
  if (err) return base::Fail(WithDetails(err, std::move(*json)));
  return CommandResult::Json(std::move(*json));
}

}  // namespace

base::Result<CommandResult> ScanCommand(const base::Context& ctx,
                                        std::ostream& out, std::ostream& err,
                                        const Request& r,
                                        const EffectiveConfig& c) {
  const std::string& name = r.command.name;
  const bool search = name == "query";
  base::Result<SourceChoice> chosen =
      ChooseSource(ctx, search ? "search" : "space", r, c);
  if (!chosen) return base::Fail(chosen.error());
  const SourceChoice& choice = *chosen;
  // An automatic choice for a query can settle on the index, and an explicit one can for any
  // command; neither is served here.
  if (choice.source != "scan") {
    return base::Fail(CommandError("usage", "analyze requires scan source"));
  }
  std::optional<service::SearchRequest> query;
  if (search) {
    base::Result<service::SearchRequest> req = SearchRequestOf(r);
    if (!req) return base::Fail(req.error());
    query = std::move(*req);
  }
  std::string scope = "filesystem";
  if (search) {
    scope = "search";
  } else if (r.has("scope")) {
    scope = r.value("scope");
  }
  std::string metric = r.value("metric");
  if (!r.has("metric")) {
    // The default depends on scope and command: `space summary` without options measures allocated
    // size and takes the direct scan below, while `analyze` and search scope default to logical
    // size and go through analysis::Scan.
    metric = scope == "search" || name == "analyze" ? "logical" : "allocated";
  }
  const disk::Profile* profile = c.disk_profile.get();

  // Scan controls and scratch space; capacity views may place their scratch
  // in the storage plan, which the walk then leaves out.
  scancontrol::Options control;
  std::string temp_dir;
  std::string excluded_scratch;
  std::function<void()> cleanup;
  if (search) {
    temp_dir = r.value("temp-dir");
  } else {
    base::Result<ScratchArea> area = CapacityScratch(ctx, err, r, c);
    if (!area) return base::Fail(area.error());
    temp_dir = area->dir;
    control = std::move(area->options);
    cleanup = std::move(area->cleanup);
    if (c.storage_plan && !temp_dir.empty()) {
      // The parent of the scratch directory is excluded, not just the directory itself, so
      // neighbouring scratch areas are left out too. For a scratch directory /p/scratch/j1 the
      // walk skips /p/scratch.
      excluded_scratch = base::PathDir(temp_dir);
    }
  }
  // Set up right after the scratch is obtained, so each return below releases it, the direct scan
  // included. The test is needed because a query has no cleanup, and calling an empty
  // std::function throws.
  base::ScopeExit release([&] {
    if (cleanup) cleanup();
  });

  // Both conditions are needed: the direct scan applies no search rules and reports allocated
  // sizes only. It takes over the scan control, which is why the control is moved again only
  // further down, when this branch was not taken.
  if (!search && scope == "filesystem" && metric == "allocated") {
    return DirectSpaceScan(ctx, r, c, choice, std::move(control), temp_dir,
                           excluded_scratch);
  }

  analysis::Options o;
  if (!search) o.control = std::move(control);
  o.filesystem_scope = scope == "filesystem";
  o.root = choice.root;
  o.dir = choice.dir;
  o.temp_dir = temp_dir;
  o.limit = Limit(r);
  o.query = query;
  // The consumer thread pays for its hand-off only when it matches names:
  // without a query, counting and ranking on the walking thread is faster.
  o.separate_consumer = query.has_value();
  std::vector<std::string> mounts;
  // Other file systems mounted below the root are left out of a plain directory scan. For a
  // selected disk the profile decides what is excluded, in the source factory below.
  if (o.filesystem_scope && profile == nullptr) {
    base::Result<std::vector<std::string>> found =
        disk::DirectoryMountExclusions(choice.root);
    if (!found) return base::Fail(found.error());
    mounts = std::move(*found);
  }
  // Cleaned once here: the filters run for every entry of the walk.
  for (std::string& m : mounts) m = base::PathClean(m);
  const std::string scratch_base = excluded_scratch.empty()
                                       ? std::string()
                                       : base::PathClean(excluded_scratch);
  // The walk hands its filters the root joined with plain names, so a
  // scratch area that neither holds the root nor lies below it can hold
  // none of them: no filter is then asked of every entry (and the walk may
  // make its records ahead, which it does only without a path filter).
  bool scratch_reachable = !scratch_base.empty();
  if (scratch_reachable) {
    base::Result<std::string> walk_root = clistore::Canonical(choice.root);
    // If the root cannot be made canonical the filter is kept, since the comparison cannot then
    // rule the scratch area out. Otherwise a root of /data drops the filter for scratch in /tmp/x
    // and keeps it for /data/tmp.
    scratch_reachable = !walk_root ||
                        base::PathWithin(*walk_root, scratch_base) ||
                        base::PathWithin(scratch_base, *walk_root);
  }
  // Each copy of a filter keeps its own directory answer; a walk calls its
  // filters from one thread.
  auto in_scratch =
      [scratch = PathWithinFilter(scratch_base), none = !scratch_reachable](
          const std::string& path) mutable { return !none && scratch(path); };
  if (!mounts.empty() || scratch_reachable) {
    std::vector<PathWithinFilter> within;
    for (const std::string& m : mounts) within.emplace_back(m);
    // Captures the filters by value and is mutable because each call may update the directory they
    // remember.
    o.exclude = [in_scratch, within](const std::string& path) mutable {
      if (in_scratch(path)) return true;
      for (PathWithinFilter& m : within) {
        if (m(path)) return true;
      }
      return false;
    };
  }
  o.depth = DepthOption(r, name == "space dirs" ? 1 : 0);

  // With a policy or a disk profile the walk goes through a source of our
  // own, whose spill files live in a private work directory it never walks.
  std::optional<base::TempDir> work;
  const std::shared_ptr<searchpolicy::Policy> policy = choice.policy;
  if (policy || profile != nullptr) {
    std::string parent = temp_dir.empty() ? base::TempDirPath() : temp_dir;
    base::Result<base::TempDir> made =
        base::TempDir::Create(parent, "vevezuza-disk-scan-*");
    if (!made) return base::Fail(made.error());
    work.emplace(std::move(*made));
    // The canonical form serves twice: as the place for spill files and as the path the source is
    // told to leave out, so the scan does not measure its own output.
    base::Result<std::string> work_path = clistore::Canonical(work->path());
    if (!work_path) return base::Fail(work_path.error());
    o.temp_dir = *work_path;
    const std::string root = choice.root;
    const std::string work_dir = *work_path;
    std::shared_ptr<const disk::Profile> held = c.disk_profile;
    const bool filesystem = o.filesystem_scope;
    // Captures by copy, so the factory does not depend on this block's local variables, which are
    // gone by the time analysis::Scan runs.
    o.source_factory = [=](indexer::FilesystemSourceOptions so)
        -> base::Result<std::unique_ptr<walker::DirectorySource>> {
      so.exclude_path = work_dir;
      // With a policy, search rules decide entry by entry with knowledge of whether it is a
      // directory, while scratch space and the disk profile are handled by the separate path
      // filter.
      if (policy) {
        so.exclude_internal = true;
        so.exclude_entry = [policy](const std::string& path, bool is_dir) {
          return policy->Exclude(path, is_dir);
        };
        so.exclude = [in_scratch, held](const std::string& path) mutable {
          return in_scratch(path) || (held && held->Excluded(path, true));
        };
      } else if (filesystem) {
        so.include_special = true;
        so.exclude = [held](const std::string& path) {
          // The profile needs no null test here: this factory is installed only with a policy or a
          // profile, and this branch has no policy.
          return held->Excluded(path, false);
        };
      } else {
        so.exclude_internal = true;
        so.exclude = [held](const std::string& path) {
          return held->Excluded(path, true);
        };
      }
      auto src = indexer::NewFilesystemSource(root, std::move(so));
      if (!src) return base::Fail(src.error());
      return std::unique_ptr<walker::DirectorySource>(std::move(*src));
    };
    auto validate = c.disk_validate;
    // Checks the policy before the disk, and reports success when neither has anything to object.
    // The context is held by reference, so the callback must not outlive this call.
    o.validate_source = [&ctx, policy, validate]() -> base::Error {
      if (policy) {
        if (base::Error e = policy->Validate(); e) return e;
      }
      return validate ? validate(ctx) : base::Error();
    };
  }

  // Streaming: a live query writes each match as the walk finds it.
  const bool all = r.flag("all");
  const bool jsonl = r.flag("jsonl");
  const bool print0 = r.flag("print0");
  const bool streaming = all || jsonl || print0;
  // The heading is for people reading plain output. It is kept out of JSON lines and NUL-separated
  // paths, where a program would take it for a record.
  if (all && !jsonl && !print0) {
    if (base::Error e =
            Put(out, "View: scan; freshness: observed during walk\n");
        e) {
      return base::Fail(e);
    }
  }
  const uint64_t limit = static_cast<uint64_t>(Limit(r));
  uint64_t count = 0;
  if (search && streaming) {
    o.emit = [&](const service::Item& item) -> base::Error {
      // Past the limit a match is dropped but the walk goes on without an error. With a limit of
      // 50 and 80 matches, 50 are written and the count stays at 50, while the result can still be
      // marked as truncated below.
      if (!all && count >= limit) return {};
      ++count;
      if (jsonl) {
        return PutLine(out, [&](base::JsonWriter& w) {
          w.Field("item", item);
          w.Field("schemaVersion", 1);
          w.Field("type", "item");
        });
      }
      if (print0) {
        // Writes full paths ended by a NUL byte, the one byte a path cannot contain, so names with
        // line breaks survive. The other two forms write the item's path as the scan gives it.
        std::string path =
            base::PathJoin({choice.root, TrimSlashes(item.path)});
        path.push_back('\0');
        return Put(out, path);
      }
      return Put(out, base::FormatUint(item.size) + "\t" +
                          base::Quote(item.path) + "\n");
    };
  }

  analysis::Result result;
  base::Error failure = analysis::Scan(ctx, o, &result);
  if (policy) {
    // The policy's coverage replaces the scan's own, so "partial" has to be set again afterwards
    // or an unfinished walk would lose that mark.
    result.coverage = policy->coverage();
    if (!result.complete) result.coverage.status = "partial";
  }
  // The directory at this path is no longer the one that was chosen, so the figures may describe
  // something else; the result is marked incomplete as well.
  if (!failure && result.root_identity != choice.root_identity) {
    failure = clistore::kErrRootIdentityChanged;
    result.complete = false;
  }
  if (limit < result.match_count && !all) result.possibly_truncated = true;
  // Applies only when nothing else has failed, so a changed root or a scan error keeps its own
  // message.
  if (!failure && !result.complete) {
    failure =
        CommandError("partial", "scan could not read all selected ranges");
  }
  // The work directory is given up as soon as the scan is over, before the remaining output is
  // written.
  work.reset();

  if (streaming) {
    // A flush error counts only if the scan itself succeeded; otherwise the earlier failure is the
    // more useful one to report.
    if (base::Error e = Flush(out); e && !failure) failure = e;
    if (jsonl) {
      const bool complete = !failure && result.complete;
      // Within an interaction the failure is sent through Respond, with the count and the scan
      // result attached as details. Otherwise a final line is written here.
      if (failure && cmd::InteractionOf(ctx) != nullptr) {
        Error e = Classify(failure);
        base::Result<std::string> details =
            ObjectJson([&](base::JsonWriter& w) {
              w.Field("complete", false);
              w.Field("count", count);
              w.Field("scan", result);
            });
        if (!details) return base::Fail(details.error());
        e.details = std::move(*details);
        if (!e.cause) e.cause = failure;
        // A return of 10 replaces the scan failure with an input/output error, so the caller
        // learns that the record itself was not delivered.
        if (Respond(ctx, out, true, name, CommandResult{},
                    AsError(std::move(e))) == 10) {
          failure = base::NewError("write JSONL failure", base::Category::kIO);
        }
      } else {
        // The last line has the type "summary" or "error", so a reader can tell a finished stream
        // from one that was cut off. Its keys are written in ascending order.
        base::Error e = PutLine(out, [&](base::JsonWriter& w) {
          w.Field("complete", complete);
          w.Field("count", count);
          if (failure) w.Field("error", Classify(failure));
          w.Field("scan", result);
          w.Field("schemaVersion", 1);
          w.Field("type", failure ? "error" : "summary");
        });
        if (!e) e = Flush(out);
        if (e) return base::Fail(e);
      }
    }
    // Output has already gone out piece by piece, so no JSON document follows on either path.
    if (failure) return base::Fail(StreamError(failure));
    return CommandResult::Streamed();
  }
  base::Result<std::string> json = base::MarshalJson(result);
  if (!json) return base::Fail(json.error());
  // As in the direct scan, a failure carries the marshaled result, so what was measured before it
  // is not lost.
  if (failure) return base::Fail(WithDetails(failure, std::move(*json)));
  return CommandResult::Json(std::move(*json));
}

}  // namespace zodoriduvi::cli
