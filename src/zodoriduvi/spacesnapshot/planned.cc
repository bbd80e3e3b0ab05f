// The storage plan's frame around builds and refreshes, and the expiry of
// temporary stores.
#include "zodoriduvi/spacesnapshot/planned.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/oserror.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/storageplan/guard.h"
#include "zodoriduvi/storageplan/observe.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// The end time itself already counts as expired: with expires_at at 12:00:00, a clock reading
// exactly 12:00:00 is not before it. Bindings in other modes never expire here.
bool Expired(const storageplan::Binding& b) {
  return b.plan.mode == storageplan::kModeTemporary &&
         !base::Time::Now().Before(b.expires_at);
}

}  // namespace

// The plan is checked before Open and bound after it, because a refused plan must not lead to a
// created store and Bind needs the opened root.
base::Result<Store> OpenPlanned(std::string_view root, bool create,
                                int max_builds,
                                const std::optional<storageplan::Plan>& plan) {
  if (plan) {
    // The plan may name a path other than root, so the destination check runs for the actual root
    // and then for the plan as given.
    storageplan::Plan at_root = *plan;
    at_root.path = std::string(root);
    if (base::Error err = storageplan::CheckDestination(at_root, false)) {
      return base::Fail(err);
    }
    if (base::Error err = storageplan::CheckDestination(*plan, false)) {
      return base::Fail(err);
    }
    if (create) {
      if (base::Error err = storageplan::Require(*plan)) {
        return base::Fail(err);
      }
    }
  }
  base::Result<Store> store = Open(root, create, max_builds);
  if (!store) return store;
  // Kept on the store so that Planned can check and bind the plan again before each operation.
  store->storage_plan = plan;
  if (create && plan) {
    if (base::Error err = storageplan::Bind(store->root, *plan)) {
      return base::Fail(err);
    }
  }
  return store;
}

// Lists the directories first and deletes afterwards, so removal never disturbs the directory
// scan. Both callers in this file hold the storage guard while it runs.
base::Error PurgeExpired(const Store& store, const base::Context& ctx,
                         std::string_view name, uint64_t* generation) {
  *generation = 0;
  DIR* d = ::opendir(store.root.c_str());
  if (d == nullptr) return base::NewPathError("open", store.root, errno);
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() != 24) continue;
    struct stat st;
    if (::lstat((store.root + "/" + n).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(n));
    }
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end());
  base::Result<storageplan::Binding> binding =
      storageplan::ReadBinding(store.root);
  if (!binding) return binding.error();
  // An expired binding is renewed even when no snapshot is left to delete.
  bool renew = Expired(*binding);
  bool locked = false;
  for (const std::string& dir : dirs) {
    Manifest m;
    if (base::Error err =
            ReadJSON(store.root + "/" + dir + "/current.json", &m)) {
      // A directory without current.json has no published snapshot, for example one that holds
      // only locks and a floor mark from an earlier purge.
      if (base::IsNotExist(err)) continue;
      return err;
    }
    // Deletion below goes by name, so the id must match both this directory and the name;
    // otherwise another snapshot's directory could be deleted.
    if (m.id != dir || m.id != SnapshotID(m.name)) return kErrCorrupt;
    base::Error life = store.CheckLifetime();
    // No lifetime error means nothing has expired, so this snapshot is kept.
    if (!life) continue;
    if (!IsStorageReason(life, storageplan::kReasonTemporaryExpired)) {
      return life;
    }
    // Set before the deletion, so the caller learns the number even if deleting fails.
    if (m.name == name) *generation = std::max(*generation, m.generation);
    StorageDetails details;
    base::Error err = store.Details(ctx, m.name, &details);
    if (!err) err = store.Delete(ctx, m.name, details.revision, &details);
    if (err) {
      if (base::Is(err, clistore::kErrIndexLocked)) {
        // A snapshot in use does not stop the purge of the others; the lock error is returned once
        // all have been tried.
        locked = true;
        renew = true;
        continue;
      }
      return err;
    }
    // Takes the highest number among the deleted versions too: with 4 current and a version 5
    // present, the mark is generations/5.
    uint64_t top = m.generation;
    for (const GenerationDetails& v : details.versions) {
      top = std::max(top, v.generation);
    }
    // The floor mark: the next build of this name numbers above it.
    if (base::Error mk = base::MkdirAll(
            store.FileEnv(),
            store.Dir(m.name) + "/generations/" + std::to_string(top), 0700,
            /*durable=*/true)) {
      return mk;
    }
    renew = true;
  }
  // Returns before the renewal, so the store stays expired and a later call tries the locked
  // snapshot again.
  if (locked) return clistore::kErrIndexLocked;
  if (renew) return storageplan::RenewTemporary(store.root);
  return {};
}

// Runs op inside the frame, in a fixed order: plan, guard, purge, operation, pruning. A failure
// before op means op is not run.
base::Result<Manifest> Planned(const Store& store, const base::Context& ctx,
                               const Operation& op, BuildOptions opts) {
  if (store.storage_plan) {
    if (base::Error err = storageplan::Require(*store.storage_plan)) {
      return base::Fail(err);
    }
    if (base::Error err = storageplan::Bind(store.root, *store.storage_plan)) {
      return base::Fail(err);
    }
  }
  base::Result<storageplan::Guarded> guarded =
      storageplan::Guard(ctx, store.root, opts.control);
  if (!guarded) return base::Fail(guarded.error());
  // Covers every return from here on, including the pruning after the operation.
  base::ScopeExit release([&] { guarded->release(); });
  // The operation must run with the options the guard returned, not with the caller's.
  opts.control = guarded->options;
  base::Result<storageplan::Binding> binding =
      storageplan::ReadBinding(store.root);
  // If the binding cannot be read, the purge is skipped and the operation still runs.
  if (binding && binding->plan.mode == storageplan::kModeTemporary) {
    uint64_t purged = 0;
    if (base::Error err = PurgeExpired(store, ctx, opts.name, &purged)) {
      return base::Fail(err);
    }
    // If the purge removed generation 7 and the caller asked for no floor, the floor becomes 7; a
    // higher floor from the caller stays.
    opts.generation_floor = std::max(opts.generation_floor, purged);
  }
  base::Result<Manifest> result = op(std::move(opts));
  if (result) {
    // Read again because the purge may have renewed the binding.
    binding = storageplan::ReadBinding(store.root);
    if (binding && binding->plan.keep_generations == 1 &&
        binding->base_path == store.root) {
      // The new generation is already published, so a failed pruning, such as one locked out by an
      // open reader, does not fail the operation.
      base::IgnoreError(store.GC(ctx, result->name).error());
    }
  }
  return result;
}

base::Result<Manifest> Build(const Store& store, const base::Context& ctx,
                             BuildOptions opts) {
  return Planned(
      store, ctx,
      [&](BuildOptions o) { return BuildGeneration(store, ctx, std::move(o)); },
      std::move(opts));
}

base::Result<Manifest> Refresh(const Store& store, const base::Context& ctx,
                               std::string_view name, std::string_view dir,
                               BuildOptions opts) {
  base::Result<std::string> normal = NormalizeDir(dir);
  if (!normal) return base::Fail(normal.error());
  // This case skips the frame here because the full build brings its own; entering it twice would
  // take the guard twice.
  if (normal->empty()) {
    return RefreshGeneration(store, ctx, name, "", std::move(opts));
  }
  // Planned purges by opts.name, so without this the generation floor would not be found for the
  // refreshed snapshot.
  opts.name = std::string(name);
  return Planned(
      store, ctx,
      [&](BuildOptions o) {
        return RefreshGeneration(store, ctx, name, *normal, std::move(o));
      },
      std::move(opts));
}

base::Result<bool> ReclaimExpired(const Store& store,
                                  const base::Context& ctx) {
  base::Result<storageplan::Binding> binding =
      storageplan::ReadBinding(store.root);
  if (!binding) {
    // A store without a binding has no lifetime to end, so this is a plain false and not an error.
    if (base::IsNotExist(binding.error())) return false;
    return base::Fail(binding.error());
  }
  // Checked before the guard is taken, so a live store costs only one read of the binding.
  if (!Expired(*binding)) return false;
  base::Result<storageplan::Guarded> guarded =
      storageplan::Guard(ctx, store.root, scancontrol::Options{});
  if (!guarded) return base::Fail(guarded.error());
  uint64_t generation = 0;
  base::Error err = PurgeExpired(store, ctx, "", &generation);
  // Released before the error is looked at, so both outcomes give the guard back.
  guarded->release();
  if (err) return base::Fail(err);
  return true;
}

}  // namespace zodoriduvi::spacesnapshot
