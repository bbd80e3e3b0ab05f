/*
 * Lists the discovered disks as JSON, each with the indexed libraries that touch it and a label
 * for how far they cover it. DisksCommand runs the current discovery function, reads the ordinary
 * index store and then the separate disk store, and merges both into one view per disk. A store
 * that does not exist counts as having no index, while other failures end the command. The
 * discovery function is shared by the whole process and guarded by a mutex.
 */
#include "zodoriduvi/cli/disks.h"

#include <mutex>
#include <utility>

#include "base/oserror.h"
#include "zodoriduvi/cli/disk_selection.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/profile.h"

namespace zodoriduvi::cli {

namespace {

std::mutex& DiscoveryMu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold DiscoveryMu while they use the returned reference. An empty function means
// that the platform's discovery applies.
DiskDiscovery& DiscoverySlot() {
  static DiskDiscovery fn;
  return fn;
}

// True when either path contains the other, so a library above the disk's root counts as well as
// one below it.
bool Overlaps(std::string_view a, std::string_view b) {
  return disk::Within(a, b) || disk::Within(b, a);
}

}  // namespace

// Returns a copy made under the lock. The caller runs it after the lock is released, so a slow
// discovery does not block a replacement, and a replacement does not affect a call already using
// the copy.
DiskDiscovery CurrentDiskDiscovery() {
  std::lock_guard<std::mutex> lock(DiscoveryMu());
  if (DiscoverySlot()) return DiscoverySlot();
  return [](const base::Context& ctx) { return disk::Discover(ctx); };
}

DiskDiscovery SetDiskDiscovery(DiskDiscovery fn) {
  std::lock_guard<std::mutex> lock(DiscoveryMu());
  // The old value may be empty, when the platform's discovery was in use; passing it back later
  // restores that state.
  DiskDiscovery old = std::move(DiscoverySlot());
  DiscoverySlot() = std::move(fn);
  return old;
}

void WriteJson(base::JsonWriter& w, const DiskView& v) {
  w.BeginObject();
  // Writes into the object opened above, so the disk's own members and the three fields below
  // share one level.
  disk::WriteDiskMembers(w, v.disk);
  w.Field("indexCoverage", v.index_coverage);
  w.Field("libraries", v.libraries);
  w.Field("nextActions", v.next_actions);
  w.EndObject();
}

std::string DiskIndexStorePath(const EffectiveConfig& c) {
  base::Result<std::string> canonical =
      clistore::Canonical(c.config.index_store);
  // With a canonical path of "/var/idx" the result is "/var/idx.disks", a sibling of the index
  // store and not a directory inside it.
  return (canonical ? *canonical : c.config.index_store) + ".disks";
}

base::Result<CommandResult> DisksCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  (void)out;
  (void)err;
  (void)r;
  if (c.config.default_target != "local") {
    return base::Fail(CommandError(
        "unsupported",
        "disk discovery requires local target; owner roots are not OS disk "
        "grants"));
  }
  base::Result<std::vector<disk::Disk>> disks = CurrentDiskDiscovery()(ctx);
  if (!disks) {
    if (base::Is(disks.error(), disk::kErrDiscoveryUnsupported)) {
      return base::Fail(CommandError("unsupported", disks.error().Message()));
    }
    return base::Fail(disks.error());
  }
  std::vector<clistore::Library> libraries;
  {
    // The profile is cleared on a copy, so OpenStore sees a configuration without a disk profile
    // while the caller's stays unchanged.
    EffectiveConfig plain = c;
    plain.disk_profile.reset();
    base::Result<clistore::Store> store = OpenStore(false, plain);
    if (store) {
      base::Result<std::vector<clistore::Library>> all = store->Libraries(ctx);
      if (all) {
        // On "not_indexed" or a nonexistent path the list just stays empty, and the disks are
        // still reported.
        libraries = std::move(*all);
      } else if (Classify(all.error()).code != "not_indexed" &&
                 !base::IsNotExist(all.error())) {
        return base::Fail(all.error());
      }
    } else if (Classify(store.error()).code != "not_indexed" &&
               !base::IsNotExist(store.error())) {
      return base::Fail(store.error());
    }
  }
  // Stays empty when the disk store does not exist; the loop below then relies on the ordinary
  // libraries alone.
  std::optional<clistore::Store> disk_store;
  {
    base::Result<clistore::Store> s = clistore::Store::OpenScoped(
        DiskIndexStorePath(c), false, c.config.max_concurrent_builds);
    if (s) {
      disk_store = std::move(*s);
    } else if (!base::IsNotExist(s.error())) {
      return base::Fail(s.error());
    }
  }
  std::vector<DiskView> views;
  for (const disk::Disk& d : *disks) {
    DiskView v;
    v.disk = d;
    v.next_actions = {DiskPlanRequest(d, c)};
    for (const clistore::Library& lib : libraries) {
      if (!Overlaps(d.search_root, lib.path)) continue;
      v.libraries.push_back(lib);
      // A later overlapping library overwrites an earlier one's coverage.
      v.index_coverage =
          lib.path != d.search_root && disk::Within(d.search_root, lib.path)
              ? "partial"
              : "legacy_scope_unverified";
    }
    // Runs after the library loop, so what the disk store knows replaces the label chosen there. A
    // disk it has not indexed keeps that label.
    if (disk_store) {
      base::Result<disk::Profile> profile =
          disk::NewProfile(c.config.index_store, d);
      if (!profile) return base::Fail(profile.error());
      base::Result<clistore::Library> lib =
          disk::Resolve(ctx, *disk_store, *profile);
      if (!lib) {
        if (base::Is(lib.error(), disk::kErrIdentityOrMountChanged)) {
          v.index_coverage = "scope_changed";
        } else if (!base::Is(lib.error(), clistore::kErrNotIndexed)) {
          return base::Fail(lib.error());
        }
      } else {
        base::Result<clistore::Descriptor> desc =
            disk_store->Inspect(ctx, *lib);
        if (!desc) return base::Fail(desc.error());
        v.libraries.push_back(*lib);
        // With generation 0 the library is still listed, but the earlier coverage label stands.
        if (desc->generation != 0) v.index_coverage = "matching_search_scope";
      }
    }
    views.push_back(std::move(v));
  }
  std::string json;
  base::JsonWriter w(&json);
  w.BeginObject();
  w.Field("discoveryOnly", true);
  w.Field("disks", views);
  w.Field("writable", false);
  w.EndObject();
  return CommandResult::Json(std::move(json));
}

}  // namespace zodoriduvi::cli
