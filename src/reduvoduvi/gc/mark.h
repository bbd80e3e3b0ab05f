// Garbage-collection marks.
//
// The fresh mark: from what the store holds now, the set of objects that
// must not be deleted. It lists every published revision (deleted ones
// included) and six object kinds, walks each revision from its record
// through manifest, warnings object, metablock index, metablocks and
// extents down to its data chunks and external extent objects, and adds the
// objects of active prepare records and active restore pins. A missing or
// mismatched object of a live revision fails the whole mark: a collector
// that cannot see a complete graph deletes nothing. A deleted, unpinned
// revision is walked best-effort instead, since a finalize may already
// have removed part of it: without its manifest it is left out, and a
// missing object below the manifest is passed over.
//
// The mark run (MarkGC): turns the objects of deleted revisions, and on
// request orphan data chunks, into stored tombstones when nothing live
// references them. It deletes nothing.
#ifndef TESSARINE_REDUVODUVI_GC_MARK_H_
#define TESSARINE_REDUVODUVI_GC_MARK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/gc/tombstone.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::gc {

struct MarkOptions {
  // Opens the metadata of revisions written with path encryption; may be
  // empty when no revision uses it.
  std::vector<uint8_t> path_key;
};

// The stored objects of six kinds by ID (a repeated ID: the later entry).
struct FreshRefs {
  std::map<format::ObjectID, ObjectRef> data;
  std::map<format::ObjectID, ObjectRef> meta_index;
  std::map<format::ObjectID, ObjectRef> meta_block;
  std::map<format::ObjectID, ObjectRef> external;
  std::map<format::ObjectID, ObjectRef> manifest;
  std::map<format::ObjectID, ObjectRef> warning;
};

struct FreshMark {
  MarkSet mark;
  std::vector<publish::BackupLease> leases;  // latest version per lease
};

// Reads the object whole through Get (the store checks size and hash) and
// returns the bytes read; the caller tests not-found with base::Is.
base::Result<uint64_t> VerifyTombstonedObject(const base::Context& ctx,
                                              blobstore::BlobStore& store,
                                              const ObjectRef& ref);

base::Result<FreshRefs> LoadFreshRefs(const base::Context& ctx,
                                      blobstore::IterableBlobStore& store);

// How strictly a revision's graph is walked.
enum class Hydration {
  // Every object must be there and match: otherwise an error.
  kStrict,
  // For a deleted revision: objects missing from the store are passed over
  // (what is present stays live); without a manifest the result is empty.
  kBestEffort,
};

// The revision's object references: record, manifest, warnings object when
// named, metablock index, then per block the block and what its extents
// reach. Repeats are kept.
base::Result<publish::PublishedRevision> HydratePublishedRevision(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::span<const uint8_t> path_key, const FreshRefs& refs,
    const publish::ScannedRevision& revision,
    Hydration mode = Hydration::kStrict);

// Pure: every reference of the state's revisions, of its active prepare
// records and of the active pins (state may be null).
MarkSet Mark(const publish::State* state, Time now,
             std::span<const publish::RestorePin> pins);

// Keeps deleted revisions live (best-effort when unpinned, see the top).
base::Result<FreshMark> BuildFreshMarkWithOptions(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now,
    const MarkOptions& options);

// Published revisions minus deleted, unpinned ones; prepares; pins.
base::Result<FreshMark> BuildLiveMarkExcludingDeleted(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now,
    const MarkOptions& options);

struct MarkGCOptions {
  Time now{};  // the epoch: the current time at the start
  Duration tombstone_grace{0};
  std::string marker_run_id;  // empty: "mark-<now unix nano>"
  std::vector<std::string> deleted_revision_ids;
  bool include_orphan_chunks = false;
  bool dry_run = false;
  int64_t max_objects = 0;  // 0 or less: no limit
  uint64_t max_bytes = 0;   // 0: no limit
  std::vector<uint8_t> path_key;
};

struct MarkResult {
  std::vector<ObjectRef> candidates;        // object order
  std::vector<TombstoneRecord> tombstoned;  // object order; empty when dry
  std::vector<ObjectRef> skipped;           // object order, repeats kept
};

// Every error ends the run with an empty result; tombstones stored before
// it stay stored.
base::Result<MarkResult> MarkGC(const base::Context& ctx,
                                blobstore::IterableBlobStore& store,
                                const MarkGCOptions& options);

// The orphan search: every stored data chunk outside the fresh mark becomes
// an "orphan-chunk" record in `store` (nothing is written to the
// repository). While any backup lease is unexpired it finds nothing.
struct OrphanChunks {
  std::vector<ObjectRef> data;  // every stored data chunk
  std::vector<TombstoneRecord> records;
};
base::Result<OrphanChunks> TombstoneOrphanChunks(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    TombstoneStore* tombstones, Time now, Duration grace,
    std::string_view run_id, const MarkOptions& options);

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_MARK_H_
