// The capacity snapshot store: one directory of named snapshots, each in a
// directory named by a digest of its name, with published generations, the
// pointer to the current one, the last build's job record, build staging
// directories and the lock files through which builds, readers and
// management operations of several processes coordinate.
//
// Layout (directories 0700, files 0600):
//   <root>/.vevezuza-capacity-store.json   store marker
//   <root>/initialize.lock, slot-<n>.lock  creation lock, build slots
//   <root>/<id>/                           one snapshot (id: 24 hex digits)
//     writer.lock, life.lock               single writer; reader pins
//     current.json                         manifest of the current generation
//     last-job.json                        job of the running or last build
//     staging-<random>/                    a build's work directory
//     generations/<n>/                     tree.db and manifest.json
//
// Lock order: writer, then one build slot (builds) or life (management).
// Readers hold only life, shared. There is no in-process lock: every rule
// holds between tasks and between processes alike.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_STORE_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::spacesnapshot {

inline constexpr std::string_view kMarkerFile = ".vevezuza-capacity-store.json";
inline constexpr std::string_view kBindingFile =
    ".tessarine-storage-policy.json";
inline constexpr size_t kMaxJSONBytes = 4 << 20;

// The message of the storage-plan error (reason "temporary_expired") of a
// temporary store past its lifetime.
inline constexpr std::string_view kExpiredMessage =
    "temporary capacity result expired; explicitly build a new analysis to "
    "query it again";

// Whether an error is the storage plan's error with this reason.
bool IsStorageReason(const base::Error& err, std::string_view reason);

// The two locks of a management operation: writer.lock exclusive and
// life.lock shared (details) or exclusive (deletions). Close releases life,
// then writer.
struct ManagementLock {
  clistore::Lock writer;
  clistore::Lock life;
  base::Error Close();
};

struct Store {
  std::string root;  // canonical
  int max_builds = 1;
  // The plan the store was opened with (OpenPlanned); builds bind the store
  // to it. Everything that reads the binding reads the file instead.
  std::optional<storageplan::Plan> storage_plan;
  // Test seams: the env that carries the durable steps of builds (tree
  // file creation and sync, manifests, the job record, the generation
  // rename and directory syncs) and of the management operations (renames,
  // tombstone writes, removals of single files, directory syncs); nullptr:
  // the default env. And a hook called at named management steps.
  base::Env* env = nullptr;
  std::function<void(std::string_view step)> test_step;

  // *env, or the default env.
  base::Env& FileEnv() const {
    return env != nullptr ? *env : *base::DefaultEnv();
  }

  std::string Dir(std::string_view name) const;
  std::string GenerationDir(std::string_view name, uint64_t generation) const;

  // The writer lock and one build slot of a snapshot.
  base::Result<clistore::BuildLock> Acquire(
      const base::Context& ctx, std::string_view name,
      const clistore::LockOptions& locks) const;
  // The validated current.json, without the lifetime check.
  base::Result<Manifest> CurrentUnchecked(std::string_view name) const;
  // Whether `m`, read from current.json, is a published manifest of `name`
  // in this store.
  bool ValidCurrent(const Manifest& m, std::string_view name) const;
  // CurrentUnchecked, then the lifetime check; a lifetime failure comes
  // back in `lifetime_err` beside the manifest.
  base::Result<Manifest> Current(std::string_view name,
                                 base::Error* lifetime_err = nullptr) const;
  // The store's lifetime: without a binding file it passes; otherwise the
  // binding must read, its file system must still be there, and a temporary
  // store must not be past its expiry (every snapshot expires at once).
  base::Error CheckLifetime() const;
  // The current manifests of all snapshots, in identifier order; snapshots
  // without current.json and expired ones are skipped.
  base::Result<std::vector<Manifest>> List() const;
  // The snapshot to use when the caller may omit its name.
  base::Result<std::string> Resolve(std::string_view name) const;
  // Refuses an index store inside this store, or this store inside it.
  base::Error ValidateLayout(std::string_view index_store) const;

  // ---- storage details and deletion (manage.cc) ----

  // Writer lock exclusive, then life lock shared or exclusive, neither
  // waiting ("index locked" while held elsewhere); the snapshot directory
  // and both lock files must exist as such (kErrCorrupt otherwise).
  base::Result<ManagementLock> ManagementLocks(const base::Context& ctx,
                                               std::string_view name,
                                               bool exclusive) const;
  // The storage figures and revision of one snapshot, under the management
  // locks with life.lock shared (readers may stay open). *out holds the
  // figures taken so far also when an error is returned.
  base::Error Details(const base::Context& ctx, std::string_view name,
                      StorageDetails* out) const;
  // Deletes the whole snapshot (all but its two lock files) when
  // `expected_revision` is the current storage revision; restartable
  // through deleting.json. *out: the details taken before the deletion.
  base::Error Delete(const base::Context& ctx, std::string_view name,
                     std::string_view expected_revision,
                     StorageDetails* out) const;
  // Deletes one generation that is not the current one, under the same
  // revision guard; restartable through N.deleting.json and N.deleting.
  base::Error DeleteGeneration(const base::Context& ctx, std::string_view name,
                               uint64_t generation,
                               std::string_view expected_revision,
                               StorageDetails* out) const;
  // The tombstone manifests of snapshots whose whole deletion began and
  // did not finish, in directory order. Takes no lock.
  base::Result<std::vector<Manifest>> PendingDeletions() const;

  // ---- status and collection (manage.cc) ----

  // The current manifest and the last job; a "running" job whose writer
  // died reads "interrupted". Changes nothing on disk.
  base::Result<SnapshotStatus> Status(std::string_view name) const;
  // Removes every generation but the current one, interrupted deletions,
  // .publish-* leftovers in generations/ and every staging directory but
  // the last job's draft; returns the removed names (generations first).
  base::Result<std::vector<std::string>> GC(const base::Context& ctx,
                                            std::string_view name) const;
};

// The interrupted job's error text in Status answers.
inline constexpr std::string_view kInterruptedError =
    "writer exited before completing publication; previous generation "
    "preserved";

// A generations/ entry name: "N", "N.deleting" or "N.deleting.json", N a
// decimal without sign or leading zeros that fits 64 bits and is not 0.
bool GenerationEntry(std::string_view name, uint64_t* generation,
                     bool* deleting);
// A manifest file that must be a regular file (kErrCorrupt for a link, a
// directory, a device), read strictly; a missing file is not-found.
base::Error ReadOwnedManifest(const std::string& path, Manifest* out);

// Opens, and with `create` first creates, the store at `root`.
base::Result<Store> Open(std::string_view root, bool create, int max_builds);

base::Error ValidateName(std::string_view name);
// The first 12 bytes of SHA-256(name) as 24 lowercase hex digits.
std::string SnapshotID(std::string_view name);
// Whether `p` is a usable relative path inside a snapshot (no cleaning).
bool IsScopePath(std::string_view p);

// The strict reader of the store's JSON files: at most 4 MiB, undeclared
// keys refused, one value; a decode failure is kErrCorrupt joined with the
// decoder's error; an open failure comes back unchanged.
template <typename T>
base::Error ReadJSON(const std::string& path, T* into) {
  base::Result<std::string> data =
      clistore::ReadFilePrefix(path, kMaxJSONBytes);
  if (!data) return data.error();
  base::Error err =
      base::DecodeJson(*data, into, base::JsonReadOptions{.strict = true});
  if (err) return base::Join({kErrCorrupt, err});
  return {};
}

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_STORE_H_
