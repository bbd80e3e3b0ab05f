/*
 * Runs commands that were given a disk. PrepareDisk picks the disk, checks the caller's
 * expectations against it and settles whether an index or a live scan answers; DiskCommand then
 * builds, scans or hands a rewritten request to the query, browse, local or scan handler. The
 * DiskChoice filled in the first step is the state they share: disk, profile, redirected
 * configuration, open store, library and source. The profile is checked against freshly discovered
 * disks again during or after the work, since a disk can be swapped or remounted while a command
 * runs.
 */
#include "zodoriduvi/cli/disk_commands.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/cli/browse.h"
#include "zodoriduvi/cli/disk_selection.h"
#include "zodoriduvi/cli/disks.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/cli/scan_control.h"
#include "zodoriduvi/cli/source.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/indexer/fs_source.h"
#include "zodoriduvi/searchapp/session.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

namespace {

// A text shorter than the prefix is compared as a whole and so does not match; "space" alone does
// not start with "space ".
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Rediscovers the disks (through the process-wide discovery) and checks the
// profile against them.
base::Error ValidateProfile(const base::Context& ctx,
                            const disk::Profile& profile) {
  searchapp::DiskFunctions fns = searchapp::PlatformDisks();
  // The same discovery that PrepareDisk selects from, so the first choice and later checks ask one
  // source.
  fns.discover = CurrentDiskDiscovery();
  return searchapp::ValidateDiskProfile(ctx, fns, profile);
}

// Whether a failure to open the disk index or find the disk's library only
// says that there is none yet.
bool MissingIndex(const base::Error& err) {
  // A missing file means that no store has been made yet. The classification is asked last, for
  // errors that carry the code without being the sentinel.
  return base::Is(err, clistore::kErrNotIndexed) || base::IsNotExist(err) ||
         Classify(err).code == "not_indexed";
}

}  // namespace

// Fills *choice step by step and returns nil on success. Cheap checks of the request come before
// the store is opened, and an error may leave *choice partly filled, so it is usable only after a
// nil return.
base::Error PrepareDisk(const base::Context& ctx, const Request& r,
                        const EffectiveConfig& c, DiskChoice* choice) {
  const std::string& name = r.command.name;
  const std::string intent = r.value("intent");
  // Refused before discovery, so a request for another target does not touch the local disks.
  if (c.config.default_target != "local") {
    return CommandError(
        "unsupported",
        "disk selection requires local target; owner roots are not disk "
        "grants");
  }
  base::Result<std::vector<disk::Disk>> disks = CurrentDiskDiscovery()(ctx);
  if (!disks) return disks.error();
  base::Result<disk::Disk> selected = SelectDisk(*disks, r, c);
  if (!selected) return selected.error();
  choice->disk = std::move(*selected);
  // d, and p below, refer to the members of *choice, not to the moved-from results. Later steps
  // may change other members, but not these two.
  const disk::Disk& d = choice->disk;
  base::Result<disk::Profile> profile =
      disk::NewProfile(c.config.index_store, d);
  if (!profile) return profile.error();
  choice->profile = std::move(*profile);
  const disk::Profile& p = choice->profile;

  if (r.has("expected-scope")) {
    const std::string want = r.value("expected-scope");
    // Either token names the same scope: a plan may carry the profile's.
    if (want != d.scope_token && want != p.token) {
      return DiskGuardError("expected-scope", want, d.scope_token, d, c);
    }
  }
  // Unlike the expectation above, this accepts the profile's token only, because the index is
  // bound to the profile and not just to the disk.
  if (r.has("expected-index-scope") &&
      r.value("expected-index-scope") != p.token) {
    return DiskGuardError("expected-index-scope",
                          r.value("expected-index-scope"), p.token, d, c);
  }
  if (r.has("expected-root") && r.value("expected-root") != p.root_identity) {
    return clistore::kErrRootIdentityChanged;
  }

  base::Result<std::string> rel = RelativeDirOption(r.value("dir"));
  if (!rel) return rel.error();
  if (r.has("dir")) {
    const std::string target = base::PathJoin({p.root, *rel});
    // Searches and logical-size analyses read what an index would hold, so
    // the index stores are out of their reach too.
    const bool stores =
        name == "query" || (name == "plan" && intent == "search") ||
        r.value("metric") == "logical" || r.value("source") == "index";
    if (p.Excluded(target, stores)) {
      return CommandError(
          "usage",
          "directory is excluded from this scope; select the mounted disk or "
          "use allocated analysis for index-store occupancy");
    }
    // The directory must already be in canonical form. One that resolves to another path, for
    // instance through a link, could leave the scope that was just checked, so it is refused as a
    // changed disk.
    base::Result<std::string> canonical = clistore::Canonical(target);
    if (!canonical) return canonical.error();
    if (*canonical != target) return disk::kErrIdentityOrMountChanged;
  }
  // Parsed here only to reject a bad size before any store is opened or scan started; the value is
  // dropped, and DiskSpaceScan parses it again.
  if (name == "space candidates" || (name == "plan" && r.has("goal"))) {
    base::Result<uint64_t> goal = ParseSize(r.value("goal"), "goal");
    if (!goal) return goal.error();
  }
  // The same early check for a query: its handler builds the request again later.
  if (name == "query") {
    base::Result<service::SearchRequest> search = SearchRequestOf(r);
    if (!search) return search.error();
  }

  // Works on a copy: the caller's configuration keeps its own index store, which DiskBindingWords
  // needs, while the copy points at the disk's store. The validation callback is cleared here, and
  // DiskCommand installs it just before handing over.
  choice->config = c;
  choice->config.config.index_store = DiskIndexStorePath(c);
  choice->config.disk_profile = std::make_shared<const disk::Profile>(p);
  choice->config.disk_validate = nullptr;
  choice->source = r.value("source");
  if (choice->source.empty()) choice->source = "auto";
  // A reference, so the decisions below are written straight into the choice.
  std::string& source = choice->source;
  if (source != "auto" && source != "index" && source != "scan") {
    return CommandError("usage", "source must be auto, index or scan");
  }
  // Asking for fresh data means a scan. It overrides "auto", but contradicts an explicit request
  // for the index.
  if (r.flag("fresh")) {
    if (source == "index") {
      return CommandError("usage", "fresh conflicts with index");
    }
    source = "scan";
  }
  const bool refresh = r.flag("refresh");
  // Decided from the command and the options, whatever the source: with "scan" the index is wanted
  // by a query but not opened below.
  const bool wants_index = name == "query" ||
                           (name == "plan" && intent == "search") ||
                           name == "index refresh" || name == "index status" ||
                           source == "index" || refresh;

  // A failure that only says the disk has no index yet, kept for the steps
  // that decide whether an index is needed.
  base::Error held;
  // An index build looks up the present library whatever the source, so that an expected
  // generation can be checked before anything is written.
  if ((wants_index && source != "scan") || name == "index build") {
    base::Error err;
    base::Result<clistore::Store> store = OpenStore(false, choice->config);
    if (!store) {
      err = store.error();
    } else {
      choice->store = std::move(*store);
      base::Result<clistore::Library> lib =
          disk::Resolve(ctx, *choice->store, p);
      if (lib) {
        choice->library = std::move(*lib);
      } else {
        err = lib.error();
      }
    }
    if (err && base::Is(err, disk::kErrIdentityOrMountChanged) &&
        source == "auto" && (name == "query" || name == "plan")) {
      // The disk changed since it was indexed: an automatic search scans
      // the disk as it is now.
      err = clistore::kErrNotIndexed;
    }
    if (err) {
      // Only the absence of an index is put off. A damaged or locked store, for example, ends the
      // command here instead of quietly turning into a scan.
      if (!MissingIndex(err)) return err;
      held = err;
    } else {
      base::Result<clistore::Descriptor> desc =
          choice->store->Inspect(ctx, choice->library);
      if (!desc) return desc.error();
      // Reached only when the library was found, since there is no generation to compare
      // otherwise.
      if (r.has("expected-generation")) {
        if (base::Error e = ExpectedLocal({choice->library}, {*desc}, r); e) {
          return e;
        }
      }
      // A library can be registered before its first build has finished. Generation 0 means that
      // nothing can be searched yet, so it is treated like a missing index.
      if (desc->generation == 0) held = clistore::kErrNotIndexed;
    }
  }
  // Settles "auto" and records why. A query with a usable library gives "index" with
  // "reuse_matching_disk_index"; a query without one gives "scan" with "no_matching_disk_index";
  // "space top" wants no index and gives "scan" with "current_sizes_requested".
  if (source == "auto") {
    source = "scan";
    choice->reason = "current_sizes_requested";
    if (wants_index) {
      choice->reason = "no_matching_disk_index";
      if (!held && !choice->library.id.empty()) {
        source = "index";
        choice->reason = "reuse_matching_disk_index";
      }
    }
  }
  // Here the failure kept earlier becomes final for the commands that cannot do without an index.
  // "index build" is not among them, so a first build goes on with it.
  const bool needs_index = source == "index" || name == "index refresh" ||
                           name == "index status" || refresh;
  if (needs_index && held) return held;
  // The options below have a meaning only for a saved index. They are refused rather than ignored,
  // so that a caller does not believe they took effect.
  if (source == "scan") {
    if (r.flag("verify-exists")) {
      return CommandError("usage",
                          "verify-exists applies to indexed candidates; scans "
                          "observe current files");
    }
    if (r.has("cursor")) {
      return CommandError("usage", "temporary scans do not accept cursors");
    }
    // An index build arrives here with source "scan" when it was left at "auto", because it wants
    // no existing index; its generation expectation is still valid.
    if (r.has("expected-generation") && name != "index build") {
      return CommandError("usage", "generation expectations apply to index");
    }
    // Only allocated sizes need the backing filesystem. An empty metric counts as allocated here,
    // so the check is skipped only when "logical" is asked for.
    const bool capacity =
        StartsWith(name, "space ") || (name == "plan" && intent != "search");
    if (capacity && r.value("metric") != "logical" && !d.backing_accessible) {
      return CommandError(
          "unsupported",
          "system backing storage unavailable; allocated analysis requires "
          "access to the writable backing filesystem");
    }
  }
  return {};
}

// Lets other code repeat the check on a finished choice, using the profile recorded in it.
base::Error ValidateDiskChoice(const base::Context& ctx,
                               const DiskChoice& choice) {
  return ValidateProfile(ctx, choice.profile);
}

// The words that tie a follow-up command to this very disk: its ID plus the scope, index scope and
// root identity that PrepareDisk compares. The caller must pass its own configuration and not
// choice.config, whose index store already points at the disk's store and would be redirected a
// second time.
std::vector<std::string> DiskBindingWords(const DiskChoice& choice,
                                          const EffectiveConfig& c) {
  return {"--disk",
          choice.disk.id,
          "--expected-scope",
          choice.disk.scope_token,
          "--expected-index-scope",
          choice.profile.token,
          "--expected-root",
          choice.profile.root_identity,
          "--config",
          c.config_path,
          "--index-store",
          c.config.index_store,
          "--target",
          "local"};
}

// Offers a "space dirs" request for each directory that was found and, when the scan was limited
// by --dir, one more for the level above. After "--dir a/b" the last request asks for "a".
std::vector<cmd::AgentRequest> DrillActions(const DiskChoice& choice,
                                            const disk::SpaceResult& result,
                                            const Request& r,
                                            const EffectiveConfig& c) {
  const std::string& root = choice.disk.search_root;
  const std::vector<std::string> binding = DiskBindingWords(choice, c);
  auto drill = [&](std::string dir) {
    cmd::AgentRequest a;
    a.schema_version = 1;
    a.argv = {"space", "dirs", "--dir", std::move(dir)};
    a.argv.insert(a.argv.end(), binding.begin(), binding.end());
    return a;
  };
  std::vector<cmd::AgentRequest> out;
  for (const disk::SpaceEntry& e : result.top_directories) {
    // --dir is relative to the search root, so an entry outside it cannot be expressed and gets no
    // request.
    if (!disk::Within(root, e.storage_path)) continue;
    base::Result<std::string> rel = base::PathRel(root, e.storage_path);
    if (!rel) continue;
    out.push_back(drill(std::move(*rel)));
  }
  if (r.has("dir")) {
    base::Result<std::string> rel = RelativeDirOption(r.value("dir"));
    if (rel) out.push_back(drill(base::PathDir(*rel)));
  }
  return out;
}

namespace {

// Builds an answer from members written by a callback. The callers write their fields in
// alphabetical order themselves, as nothing here sorts them.
base::Result<CommandResult> JsonAnswer(
    const std::function<void(base::JsonWriter&)>& members) {
  base::Result<std::string> json = ObjectJson(members);
  if (!json) return base::Fail(json.error());
  return CommandResult::Marshaled(std::move(*json));
}

// A handler's JSON object with "disk" and "profile" added: after its own
// members for a record, in key order for a table.
base::Result<CommandResult> WithDisk(CommandResult result,
                                     const DiskChoice& choice, bool table) {
  // Other kinds pass unchanged, among them a streamed answer, whose output has already been
  // written. A JSON value that is not an object has no place for members and passes as well.
  if (result.kind != CommandResult::Kind::kJson) return result;
  base::Result<base::JsonValue> v = base::ParseJson(result.json);
  if (!v) return base::Fail(v.error());
  if (v->kind() != base::JsonValue::Kind::kObject) return result;
  base::Result<std::string> d = base::MarshalJson(choice.disk);
  if (!d) return base::Fail(d.error());
  base::Result<std::string> p = base::MarshalJson(choice.profile);
  if (!p) return base::Fail(p.error());
  // Disk and profile are encoded and parsed again because the member list takes parsed values.
  base::Result<base::JsonValue> dv = base::ParseJson(*d);
  if (!dv) return base::Fail(dv.error());
  base::Result<base::JsonValue> pv = base::ParseJson(*p);
  if (!pv) return base::Fail(pv.error());
  std::vector<base::JsonMember>& members = v->mutable_members();
  members.push_back({"disk", std::move(*dv)});
  members.push_back({"profile", std::move(*pv)});
  if (table) {
    std::stable_sort(members.begin(), members.end(),
                     [](const base::JsonMember& a, const base::JsonMember& b) {
                       return a.name < b.name;
                     });
  }
  base::Result<std::string> json = base::MarshalJson(*v);
  if (!json) return base::Fail(json.error());
  // The flag in result.marshaled is left as the handler set it; the new text comes from
  // base::MarshalJson, so it meets that flag's promise too.
  result.json = std::move(*json);
  return result;
}

// The live allocated scan of the disk behind `space summary|top|dirs|
// candidates`.
base::Result<CommandResult> DiskSpaceScan(const base::Context& ctx,
                                          std::ostream& err, const Request& r,
                                          const EffectiveConfig& c,
                                          const DiskChoice& choice) {
  const std::string& name = r.command.name;
  const disk::Disk& d = choice.disk;
  const bool dirs = name == "space dirs";
  // Directories are browsed from the search root, to which follow-up --dir values are relative;
  // the other commands measure from the disk's root.
  std::string root = dirs ? d.search_root : d.root;
  if (r.has("dir")) {
    base::Result<std::string> rel = RelativeDirOption(r.value("dir"));
    if (!rel) return base::Fail(rel.error());
    root = base::PathJoin({d.search_root, *rel});
    if (!disk::Within(d.search_root, root)) {
      // The checks of PrepareDisk are repeated just before the scan, because the path may have
      // come to lead elsewhere in between.
      return base::Fail(disk::kErrIdentityOrMountChanged);
    }
    base::Result<std::string> canonical = clistore::Canonical(root);
    if (!canonical) return base::Fail(canonical.error());
    if (*canonical != root) {
      return base::Fail(disk::kErrIdentityOrMountChanged);
    }
    // False leaves the index stores within reach: the space they take is part of what an allocated
    // analysis reports. PrepareDisk passes true for logical sizes and indexed searches.
    if (choice.profile.Excluded(root, false)) {
      return base::Fail(CommandError(
          "usage", "selected directory is a separate mount; select its disk"));
    }
  }
  base::Result<ScratchArea> area = CapacityScratch(ctx, err, r, c);
  if (!area) return base::Fail(area.error());
  // Set up right after the scratch area exists, so each return below releases it. The callback may
  // be empty when there is nothing to release.
  base::ScopeExit release([&] {
    if (area->cleanup) area->cleanup();
  });
  disk::SpaceOptions so;
  so.control = std::move(area->options);
  so.root = root;
  so.temp_dir = area->dir;
  so.limit = static_cast<int>(Limit(r));
  // "space dirs" looks one level down and lists direct children; for the other commands the depth
  // stays 0.
  so.depth = dirs ? 1 : 0;
  so.direct_only = dirs;
  // Holds a copy of the profile but only a reference to the context, so it must not be kept beyond
  // this call.
  so.validate = [&ctx, profile = choice.profile] {
    return ValidateProfile(ctx, profile);
  };
  if (c.storage_plan && !area->dir.empty()) {
    // Keeps the scan's own temporary files out of its result. The parent of the scratch directory
    // is left out, not just the directory itself.
    so.exclude_path = base::PathDir(area->dir);
    so.resource_root = area->dir;
  }
  // Declared outside the call because it matters after a failure too: what was observed by then
  // becomes the error's details.
  disk::SpaceResult result;
  base::Error failure = disk::ScanSpace(ctx, d, std::move(so), &result);
  // A scan that ends without an error but missed some ranges still fails, as "partial", so its
  // totals are not taken for the whole disk.
  if (!failure && !result.complete) {
    failure = CommandError("partial", "not all disk ranges were readable");
  }
  // Encoded before the failure is looked at, since both the error and the successful answers carry
  // this text.
  base::Result<std::string> scan = base::MarshalJson(result);
  if (!scan) return base::Fail(scan.error());
  if (failure) return base::Fail(WithDetails(failure, std::move(*scan)));

  if (name == "space candidates") {
    base::Result<uint64_t> goal = ParseSize(r.value("goal"), "goal");
    if (!goal) return base::Fail(goal.error());
    // Adds up the bounds of the listed files only. With bounds of 3 GiB and 2 GiB and a goal of 4
    // GiB the sum is 5 GiB and the goal counts as covered; it is an upper limit, not a promise of
    // space gained.
    uint64_t upper = 0;
    for (const disk::SpaceEntry& e : result.top_files) {
      upper += e.reclaimable_upper_bound;
    }
    return JsonAnswer([&](base::JsonWriter& w) {
      w.Field("candidateUpperBoundBytes", upper);
      w.Field("disk", d);
      w.Field("fileRolesClassified", false);
      w.Field("freshness", disk::kFreshnessObserved);
      w.Field("goalBytes", *goal);
      w.Field("goalCoveredByUpperBounds", *goal <= upper);
      w.Field("reviewRequired", true);
      w.Field("root", result.root);
      w.Key("scan");
      // The scan is already encoded, so it is inserted as raw text instead of being written a
      // second time.
      w.Raw(*scan);
      w.Field("sizeMetric", disk::kSizeMetricAllocated);
      w.Field("sourceFilesChanged", false);
      w.Field("summary", result.summary);
      w.Field("topFiles", result.top_files);
      w.Field("view", disk::kViewScan);
    });
  }
  if (dirs) {
    std::vector<cmd::AgentRequest> actions = DrillActions(choice, result, r, c);
    return JsonAnswer([&](base::JsonWriter& w) {
      w.Field("disk", d);
      w.Field("freshness", disk::kFreshnessObserved);
      w.Key("nextActions");
      w.BeginArray();
      for (const cmd::AgentRequest& a : actions) w.Value(a);
      w.EndArray();
      w.Field("root", result.root);
      w.Key("scan");
      w.Raw(*scan);
      w.Field("sizeMetric", disk::kSizeMetricAllocated);
      w.Field("summary", result.summary);
      w.Field("topDirectories", result.top_directories);
      w.Field("topFiles", result.top_files);
      w.Field("view", disk::kViewScan);
    });
  }
  // The remaining commands, such as "space summary" and "space top", answer with the bare scan.
  return CommandResult::Json(std::move(*scan));
}

// Builds or refreshes the disk's index; *library and *store receive what
// the build used.
base::Result<clistore::BuildResult> BuildDiskIndex(
    const base::Context& ctx, const Request& r, const DiskChoice& choice,
    std::optional<clistore::Store>* store_out, clistore::Library* library_out) {
  base::Result<clistore::Store> store = OpenStore(true, choice.config);
  if (!store) return base::Fail(store.error());
  // Registration comes first because the expectations are worked out for a particular library.
  base::Result<clistore::Library> lib = disk::Register(
      ctx, *store, r.value("name"), LockOptionsOf(r), choice.profile);
  if (!lib) return base::Fail(lib.error());
  base::Result<clistore::Expectations> want = MutationExpectations(r, *lib);
  if (!want) return base::Fail(want.error());
  base::Result<base::TempDir> made =
      base::TempDir::Create(base::TempDirPath(), "vevezuza-disk-build-*");
  if (!made) return base::Fail(made.error());
  base::TempDir work = std::move(*made);
  // The exclusion below is given as a path, so the work directory is put in canonical form before
  // it is used.
  base::Result<std::string> work_dir = clistore::Canonical(work.path());
  if (!work_dir) return base::Fail(work_dir.error());
  base::Result<clistore::BuildOptions> options =
      BuildOptionsOf(std::move(*want), r);
  if (!options) return base::Fail(options.error());
  const disk::Profile& profile = choice.profile;
  // The callbacks refer to locals of this function and to the choice. They are valid only while
  // Build runs, which is before the function returns.
  options->source_factory = [&](searchpolicy::Policy& policy)
      -> base::Result<std::unique_ptr<walker::DirectorySource>> {
    indexer::FilesystemSourceOptions so;
    so.temp_dir = *work_dir;
    // The temporary directory may lie on the very disk being indexed; without this the build would
    // index its own work files.
    so.exclude_path = *work_dir;
    so.exclude_internal = true;
    so.exclude_entry = [&policy](const std::string& path, bool is_dir) {
      return policy.Exclude(path, is_dir);
    };
    // True also leaves out the index stores, in keeping with the --dir check in PrepareDisk.
    so.exclude = [&profile](const std::string& path) {
      return profile.Excluded(path, true);
    };
    auto src = indexer::NewFilesystemSource(policy.root(), std::move(so));
    if (!src) return base::Fail(src.error());
    return std::unique_ptr<walker::DirectorySource>(std::move(*src));
  };
  options->validate_source = [&ctx, &profile] {
    return ValidateProfile(ctx, profile);
  };
  // Kept outside the call so that a failed build can report how far it came through BuildFailure.
  clistore::BuildResult result;
  if (base::Error e = store->Build(ctx, *lib, *options, &result); e) {
    return base::Fail(BuildFailure(e, result));
  }
  // Handed over only after success. On any earlier return the caller's store stays empty.
  store_out->emplace(std::move(*store));
  *library_out = std::move(*lib);
  return result;
}

}  // namespace

base::Result<CommandResult> DiskCommand(const base::Context& ctx,
                                        std::ostream& out, std::ostream& err,
                                        const Request& r,
                                        const EffectiveConfig& c) {
  DiskChoice choice;
  if (base::Error e = PrepareDisk(ctx, r, c, &choice); e) {
    return base::Fail(e);
  }
  const std::string& name = r.command.name;
  // The handlers receive a copy without the disk options, which have been dealt with; the original
  // request is still used for decisions here.
  Request scoped = r;
  for (const char* o : {"disk", "expected-scope", "expected-index-scope"}) {
    scoped.values.erase(o);
  }
  const bool refresh = r.flag("refresh");
  // With --refresh the build is only the first half: the original command then runs on the new
  // index. The two index commands stop at the build and answer with its result.
  if (name == "index build" || name == "index refresh" || refresh) {
    std::optional<clistore::Store> store;
    clistore::Library library;
    base::Result<clistore::BuildResult> built =
        BuildDiskIndex(ctx, r, choice, &store, &library);
    if (!built) return base::Fail(built.error());
    if (!refresh) {
      return JsonAnswer([&](base::JsonWriter& w) {
        w.Field("build", *built);
        w.Field("disk", choice.disk);
        w.Field("profile", choice.profile);
        w.Field("resolvedIndexStore", store->root());
      });
    }
    // From here on the command reads the index just built. The caller's expected generation is
    // removed because it described the index before this build and would not match the new one.
    choice.store = std::move(*store);
    choice.library = std::move(library);
    choice.source = "index";
    scoped.values.erase("refresh");
    scoped.values.erase("expected-generation");
  }
  const std::string& source = choice.source;
  // Placed after the refresh, which can itself have turned the source into "index".
  if (r.value("metric") == "allocated" && source == "index") {
    return base::Fail(CommandError(
        "unsupported",
        "saved search indices contain logical sizes; allocated sizes require "
        "scan"));
  }
  if (base::Error e = RejectIndexedControls(source, r); e) {
    return base::Fail(e);
  }
  const bool space = StartsWith(name, "space ");
  std::string scope = r.value("scope");
  if (scope.empty()) {
    scope = r.value("source") == "index" ? "search" : "filesystem";
  }
  std::string metric = r.value("metric");
  if (metric.empty()) metric = "allocated";
  // The live allocated scan returns directly. It checks the profile through its own callback, so
  // it does not go through the common check at the end.
  if (space && source == "scan" && scope == "filesystem" &&
      metric == "allocated") {
    return DiskSpaceScan(ctx, err, r, c, choice);
  }

  // The profile is copied into the callback, which therefore stays valid wherever the
  // configuration is copied to.
  choice.config.disk_validate =
      [profile = choice.profile](const base::Context& vctx) {
        return ValidateProfile(vctx, profile);
      };
  base::Result<CommandResult> answer;
  bool table = false;
  if (source != "scan" || name == "index status") {
    // Names the library found for this disk, so the general handler cannot pick another one, and
    // replaces "auto" by the source already settled.
    scoped.values["library"] = {choice.library.id};
    scoped.values["source"] = {"index"};
    if (name == "query") {
      // Tells WithDisk how to place the two extra members: in key order for a table, at the end
      // for a record. For a query that depends on whether existence is verified.
      table = r.flag("verify-exists");
      answer = QueryCommand(ctx, out, err, scoped, choice.config);
    } else if (name == "index status") {
      table = true;
      answer = LocalCommand(ctx, out, err, scoped, choice.config);
    } else {
      table = true;
      answer = BrowseCommand(ctx, out, err, scoped, choice.config);
    }
  } else {
    std::string path = choice.profile.root;
    // A space command over the filesystem without --dir covers the whole disk; otherwise the scan
    // starts at the profile's root, to which --dir is relative.
    if (space && scope == "filesystem" && !r.has("dir"))
      path = choice.disk.root;
    base::Result<std::string> identity = clistore::FileIdentity(path);
    if (!identity) return base::Fail(identity.error());
    scoped.values["path"] = {path};
    scoped.values["source"] = {"scan"};
    // The caller's own expectation was already compared in PrepareDisk. The path scanned may be
    // another root with another identity, so the handler gets the identity of that path as it is
    // now.
    scoped.values["expected-root"] = {*identity};
    answer = ScanCommand(ctx, out, err, scoped, choice.config);
  }
  if (!answer) return answer;
  // The disk may have changed under the command: its answer no longer
  // describes the disk that was asked for.
  if (base::Error e = ValidateProfile(ctx, choice.profile); e) {
    return base::Fail(e);
  }
  return WithDisk(std::move(*answer), choice, table);
}

}  // namespace zodoriduvi::cli
