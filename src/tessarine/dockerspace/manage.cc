// Snapshot management (details and deletion of a scope's composite) and
// the inventory and release of the whole Docker store.
//
// No file lock here waits: a store busy with an analysis, a publication or
// a reader fails at once with "index locked" instead of blocking.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"

namespace tessarine::dockerspace {

namespace cs = zodoriduvi::clistore;

// Byte counts go through JsonQuoted while the entry counts are plain numbers. Quoted values keep
// full 64-bit precision in readers that store numbers as doubles, which are exact only up to 2^53.
void WriteJson(base::JsonWriter& w, const StorageUsage& u) {
  w.BeginObject();
  w.Field("directory", u.directory);
  w.FieldOmitEmpty("pendingReleaseDirectory", u.pending_release);
  w.Field("present", u.present);
  w.Field("logicalBytes", base::JsonQuoted(u.logical_bytes));
  w.Field("allocatedBytes", base::JsonQuoted(u.allocated_bytes));
  w.Field("allocationAvailable", u.allocation_available);
  w.Field("files", u.files);
  w.Field("directories", u.directories);
  w.Field("metadataSets", u.metadata_sets);
  w.Field("revision", u.revision);
  w.Field("observedAt", u.observed_at);
  // These constants tell the reader what the totals above leave out.
  w.Field("sourceFilesIncluded", false);
  w.Field("searchIndexesIncluded", false);
  w.Field("backupDataIncluded", false);
  w.EndObject();
}

namespace {

// 27 ASCII characters naming the digest and its version.
constexpr std::string_view kRevisionLabel = "tessarine-docker-storage-v1";
// The label is the first text hashed into a revision, so any change to it invalidates the
// revisions callers hold.
static_assert(kRevisionLabel.size() == 27);

// Snapshot directories are recognised by name: 24 lowercase hex characters. StorageStatus counts
// them this way, and the release uses the same test to decide which directories to lock.
bool IsSnapshotDirName(std::string_view n) {
  if (n.size() != 24) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// An existing snapshot store at `path`; a missing one is "not a store".
base::Error ValidateOwnedCapacityStore(const std::string& path) {
  auto store = ss::Open(path, false, 1);
  if (!store) {
    if (base::IsNotExist(store.error())) return cs::kErrNotStore;
    return store.error();
  }
  return {};
}

// Examines `path` without following a final link: false when it is
// missing, an error for anything but a real directory.
base::Result<bool> ExistingStoreDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::NewPathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(cs::kErrNotStore);
  return true;
}

// usage and text are references shared by the walks over the active and the pending store, so
// totals add up across both. The label keeps their entries apart in the digest text.
struct Walk {
  const base::Context& ctx;
  StorageUsage& usage;
  std::string& text;
  std::string label;
  std::string root;

  // Recurses depth first, adding an entry to the totals and the digest before its children. The
  // digest depends on visiting order, so it needs ReadDir to list an unchanged directory the same
  // way twice.
  base::Error Entry(const std::string& path, const std::string& rel,
                    const std::string& name, bool top_level) {
    if (base::Error err = ctx.Err()) return err;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return base::NewPathError("lstat", path, errno);
    }
    const base::FileMode mode = base::FileModeFromStat(st.st_mode);
    const bool dir = S_ISDIR(st.st_mode);
    // Lock files count in the totals but stay out of the digest, and directories enter it with
    // size and time zero. Taking a lock may create a file and so touch its directory's time.
    // ReleaseStorage does exactly that between its two readings, and the revision must survive it.
    if (!name.ends_with(".lock")) {
      int64_t size = dir ? 0 : static_cast<int64_t>(st.st_size);
      int64_t mtime =
          dir ? 0
              : static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    st.st_mtim.tv_nsec;
      // A 5-byte file "a/b" modified at 1 s and 7 ns adds active:"a/b":mode:5:1000000007 on a line
      // of its own. Quoting the path keeps colons or newlines in a name from imitating another
      // entry.
      text += "\n" + label + ":" + base::Quote(rel) + ":" +
              std::to_string(mode) + ":" + std::to_string(size) + ":" +
              std::to_string(mtime);
    }
    // Links and other special entries add to neither count, though their allocation is still
    // summed below.
    if (S_ISREG(st.st_mode)) {
      ++usage.files;
      if (st.st_size > 0) {
        usage.logical_bytes += static_cast<uint64_t>(st.st_size);
      }
    } else if (dir) {
      ++usage.directories;
      if (top_level && IsSnapshotDirName(name)) ++usage.metadata_sets;
    }
    // One entry without allocation data marks the whole report, since allocated_bytes is then just
    // a partial sum.
    if (auto alloc = cs::MetadataAllocation(st)) {
      usage.allocated_bytes += *alloc;
    } else {
      usage.allocation_available = false;
    }
    if (!dir) return {};
    auto entries = base::ReadDir(path);
    if (!entries) return entries.error();
    for (const base::DirEntry& e : *entries) {
      // Children of the store root get their bare name, such as "a", and deeper ones "a/b". The
      // last argument is true for the root's direct children alone, so nested names cannot count
      // as metadata sets.
      std::string child_rel = rel == "." ? e.name : rel + "/" + e.name;
      if (base::Error err =
              Entry(path + "/" + e.name, child_rel, e.name, rel == ".")) {
        return err;
      }
    }
    return {};
  }
};

}  // namespace

// Measures the active store and a ".releasing" one that an interrupted release may have left
// behind. On an error, out holds what was gathered so far, without a revision.
base::Error Service::StorageStatus(const base::Context& ctx,
                                   StorageUsage* out) {
  *out = StorageUsage{};
  auto root = cs::Canonical(root_);
  if (!root) return root.error();
  StorageUsage& u = *out;
  u.directory = *root;
  u.pending_release = *root + ".releasing";
  u.allocation_available = true;
  u.observed_at = base::Time::NowUTC();
  std::string text(kRevisionLabel);
  // Both paths are hashed even when neither exists, so the revision also identifies which store it
  // belongs to.
  text += "\nactive=" + base::Quote(u.directory) +
          "\npending=" + base::Quote(u.pending_release);
  for (const auto& [label, path] :
       {std::pair<std::string, std::string>{"active", u.directory},
        {"pending", u.pending_release}}) {
    auto exists = ExistingStoreDir(path);
    if (!exists) return exists.error();
    // A missing directory adds nothing, while one that fails validation ends the call before its
    // files are walked.
    if (!*exists) continue;
    if (base::Error err = ValidateOwnedCapacityStore(path)) return err;
    u.present = true;
    Walk walk{ctx, u, text, label, path};
    if (base::Error err = walk.Entry(path, ".", "", false)) return err;
  }
  // Cleared after it went into the digest text, so this changes the report but not the revision.
  if (!u.present) u.pending_release.clear();
  // A SHA-256 in hex is 64 characters long, the length ReleaseStorage demands of a guard.
  u.revision = base::HexEncode(base::Sha256(text));
  return {};
}

namespace {

// Closes locks last first. The destructor covers early returns, and Release lets the owner drop
// them sooner.
struct HeldLocks {
  std::vector<cs::Lock> locks;
  ~HeldLocks() { Release(); }
  void Release() {
    while (!locks.empty()) {
      base::IgnoreError(locks.back().Close());
      locks.pop_back();
    }
  }
};

// writer.lock then life.lock of every snapshot directory, in name order;
// on a failure everything taken is released, last first.
base::Error AcquireSnapshotStorageLocks(const base::Context& ctx,
                                        const std::string& root,
                                        HeldLocks* held) {
  auto entries = base::ReadDir(root);
  if (!entries) return entries.error();
  for (const base::DirEntry& e : *entries) {
    if (!IsSnapshotDirName(e.name)) continue;
    struct stat st;
    std::string dir = root + "/" + e.name;
    // An entry with a matching name that is a link, a file or already gone is passed over without
    // an error.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const char* f : {"writer.lock", "life.lock"}) {
      auto lock = cs::LockFile(ctx, dir + "/" + f, {});
      if (!lock) {
        held->Release();
        return lock.error();
      }
      held->locks.push_back(std::move(*lock));
    }
  }
  return {};
}

}  // namespace

// Measures the store, takes its locks, measures again, then moves the tree aside and deletes it.
// The second reading catches changes made before the locks were held. On success, out describes
// the store as it stood before removal.
base::Error Service::ReleaseStorage(const base::Context& ctx,
                                    const std::string& expected_revision_in,
                                    StorageUsage* out) {
  // Copied before `out` is written: the caller may pass out->revision.
  const std::string expected_revision = expected_revision_in;
  // An empty guard means release whatever is there and skips both revision checks.
  if (!expected_revision.empty() && expected_revision.size() != 64) {
    return ss::kErrInvalidRequest;
  }
  StorageUsage first;
  base::Error err = StorageStatus(ctx, &first);
  *out = first;
  if (err) return err;
  if (!expected_revision.empty() && expected_revision != first.revision) {
    return ss::kErrChanged;
  }
  // Nothing to release counts as success.
  if (!first.present) return {};
  auto root_exists = ExistingStoreDir(root_);
  // While this stays false, the locks on the store's files and the rename are skipped, and just a
  // pending leftover can be removed.
  bool move_root = false;
  if (!root_exists) {
    if (!base::Is(root_exists.error(), cs::kErrNotStore)) {
      return root_exists.error();
    }
  } else {
    move_root = *root_exists;
  }
  HeldLocks held;
  if (move_root) {
    if (base::Error e = ValidateOwnedCapacityStore(root_)) return e;
    // Held along with the writer and life locks of each snapshot directory, these keep analyses,
    // publications and readers out of the store. If one is busy, the release fails before anything
    // is touched.
    for (std::string_view name : {kAnalysisLock, kCatalogLock}) {
      auto lock = cs::LockFile(ctx, base::PathJoin({root_, name}), {});
      if (!lock) return lock.error();
      held.locks.push_back(std::move(*lock));
    }
    if (base::Error e = AcquireSnapshotStorageLocks(ctx, root_, &held)) {
      return e;
    }
  }
  // Both mutexes stay held to the end of the function, so this service cannot start a job or
  // change its catalogue during the removal.
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  std::lock_guard<std::mutex> jobs_lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job->state == "running") {
      return Fail(kCodeBusy, "an analysis is still running");
    }
  }
  StorageUsage second;
  if (base::Error e = StorageStatus(ctx, &second)) return e;
  if (!expected_revision.empty() && expected_revision != second.revision) {
    *out = second;
    return ss::kErrChanged;
  }
  // Set before the first deletion, so StartPlan refuses new jobs from here on.
  closed_ = true;
  const std::string pending = first.directory + ".releasing";
  auto pending_exists = ExistingStoreDir(pending);
  if (!pending_exists) return pending_exists.error();
  // rename cannot replace a directory that still has content, so a leftover from an earlier
  // release has to go first.
  if (*pending_exists) {
    if (base::Error e = ValidateOwnedCapacityStore(pending)) return e;
    if (base::Error e = cs::RemoveTree(pending)) return e;
  }
  if (move_root) {
    // The rename takes the store away from its path in one step. If the deletion below is cut
    // short, the remains sit under the ".releasing" name, where StorageStatus reports them and the
    // next release removes them.
    if (::rename(first.directory.c_str(), pending.c_str()) != 0) {
      return base::NewPathError("rename", first.directory, errno);
    }
    // The lock files are inside the tree about to be deleted. After the rename, they can no longer
    // be reached through the old path.
    held.Release();
    if (base::Error e = cs::RemoveTree(pending)) return e;
  }
  *out = first;
  return {};
}

base::Error Service::ManageSnapshot(const base::Context& ctx,
                                    const Selection& selection,
                                    const std::string& name,
                                    const std::string& expected_revision,
                                    std::optional<uint64_t> generation,
                                    bool remove, ss::StorageDetails* out) {
  // Copied before `out` is cleared: the caller may pass the revision of the
  // very record it hands in for the answer.
  const std::string expected = expected_revision;
  *out = ss::StorageDetails{};
  // The scope comes from the caller's selection; ManageSavedSnapshot takes it from the catalogue
  // instead.
  auto plan = MakeScopePlan(ctx, selection);
  if (!plan) return plan.error();
  return ManageSnapshotPlan(ctx, name, expected, generation, remove, *plan,
                            out);
}

// Finds the scope by snapshot name in the saved catalogue, so the caller needs no selection.
base::Error Service::ManageSavedSnapshot(const base::Context& ctx,
                                         const std::string& name,
                                         const std::string& expected_revision,
                                         std::optional<uint64_t> generation,
                                         bool remove, ss::StorageDetails* out) {
  const std::string expected = expected_revision;  // see ManageSnapshot
  *out = ss::StorageDetails{};
  auto cat = Catalog();
  if (!cat) return cat.error();
  // Deterministic among several matches: a live entry first, then the
  // smallest key (the map is ordered by key).
  const std::pair<const std::string, PublishedView>* found = nullptr;
  for (const auto& entry : *cat) {
    const PublishedView& v = entry.second;
    if (v.snapshot.name != name || v.signature.size() != 64) continue;
    // With keys a (deleted), b (live) and c (live), a is taken first, b replaces it, and c is
    // passed over because b is already live.
    if (found == nullptr || (found->second.deleted && !v.deleted)) {
      found = &entry;
    }
  }
  if (found == nullptr)
    return Fail(kCodeNotFound, "saved Docker view not found");
  // Just the parts that ManageSnapshotPlan relies on: the ID and signature that identify the
  // scope, and the selection it writes back to the catalogue. The directories stay empty, so this
  // plan is unfit for scanning.
  Plan plan;
  plan.id = found->first;
  plan.signature = found->second.signature;
  plan.selection = found->second.selection;
  return ManageSnapshotPlan(ctx, name, expected, generation, remove, plan, out);
}

base::Error Service::ManageSnapshotPlan(const base::Context& ctx,
                                        const std::string& name,
                                        const std::string& expected_revision,
                                        std::optional<uint64_t> generation,
                                        bool remove, const Plan& plan,
                                        ss::StorageDetails* out) {
  // The guard is compared after `out` is filled, so it must not alias it.
  const std::string expected = expected_revision;
  // The name has to follow from the plan, so a stale or mistaken name cannot reach another scope's
  // snapshot.
  if (name != ScopeSnapshotName(plan)) {
    return Fail(kCodeScopeChanged,
                "此范围没有独立快照，或分析范围已变化，请检查更新");
  }
  auto store = OpenStore(false);
  if (!store) return StoreError(store.error());
  // Reading details takes none of the locks below and merely refuses while this service has a job
  // running.
  if (!remove) {
    if (AnyRunning()) {
      return Fail(kCodeBusy, "请等待或取消当前分析，再查看快照详情");
    }
    return store->Details(ctx, name, out);
  }
  // A deletion holds off analyses and catalogue writers in other processes through the two file
  // locks, and those in this service through the two mutexes.
  auto analysis = cs::LockFile(ctx, base::PathJoin({root_, kAnalysisLock}), {});
  if (!analysis) return StoreError(analysis.error());
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  auto views = cs::LockFile(ctx, base::PathJoin({root_, kCatalogLock}), {});
  if (!views) return views.error();
  std::lock_guard<std::mutex> jobs_lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job->state == "running") {
      return Fail(kCodeBusy, "请等待或取消当前分析，再查看或删除快照");
    }
  }
  // Removing a single generation leaves the catalogue entry and the views file as they are, and
  // the store receives the revision guard to apply.
  if (generation) {
    return store->DeleteGeneration(ctx, name, *generation, expected, out);
  }
  auto cat = Catalog();
  if (!cat) return cat.error();
  if (base::Error err = store->Details(ctx, name, out)) return err;
  // Compared before the catalogue is touched. Unlike in ReleaseStorage, an empty guard gets no
  // free pass here.
  if (out->revision != expected) return ss::kErrChanged;
  // Kept so that a failed deletion can put the entry back; empty when the catalogue had none.
  std::optional<PublishedView> previous;
  if (auto it = cat->find(plan.id); it != cat->end()) previous = it->second;
  (*cat)[plan.id] =
      PublishedView{plan.selection, plan.signature, out->snapshot, true};
  // The entry is saved as deleted before the snapshot goes. An interruption in between then leaves
  // a tombstone, and not a live entry naming something that no longer exists.
  if (base::Error err = SaveCatalog(*cat)) return err;
  base::Error del = store->Delete(ctx, name, expected, out);
  if (del) {
    // The tombstone stays only when the snapshot really is gone.
    if (store->Current(name)) {
      if (previous) {
        (*cat)[plan.id] = *previous;
      } else {
        cat->erase(plan.id);
      }
      // A failure to restore is ignored, so the caller gets the deletion's own error.
      base::IgnoreError(SaveCatalog(*cat));
    }
    return del;
  }
  // The views file goes last, so a failed deletion leaves it in place. One that is already missing
  // counts as removed.
  std::string views_file =
      base::PathJoin({root_, kViewsDir, plan.id + ".json"});
  if (::unlink(views_file.c_str()) != 0 && errno != ENOENT) {
    return base::NewPathError("remove", views_file, errno);
  }
  return {};
}

}  // namespace tessarine::dockerspace
