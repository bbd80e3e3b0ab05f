// Finalize, the second phase of garbage collection, and its dry run.
//
// Finalize stores a delete barrier (which keeps new backup runs and other
// finalize runs out), builds a new mark, and deletes tombstoned objects
// that are due and still unreferenced, within budgets of objects, bytes
// and time; every way out releases the barrier. The dry run walks the same
// decisions without a barrier and without deleting.
//
// Safety against backup runs comes from stored records only. Finalize
// keeps its barrier in force while it runs: a task renews it every third of
// its lifetime, and finalize stops deleting ("barrier-lost") once a renewal
// fails or the stored expiry is less than one renewal interval away. Before
// every batch of at most 16 deletes it lists the backup leases again and
// stops ("active-lease") when one is unexpired, so a backup that started
// after the mark was built never loses a chunk it deduplicated against.
#ifndef TESSARINE_REDUVODUVI_GC_FINALIZE_H_
#define TESSARINE_REDUVODUVI_GC_FINALIZE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/gc/barrier.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/tombstone.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/publish/revision_names.h"

namespace reduvoduvi::gc {

// "reduvoduvi gc: backend unsafe for finalize"
extern const base::Sentinel kErrBackendUnsafe;
// "reduvoduvi gc: store cannot delete objects": the store offers no Delete.
extern const base::Sentinel kErrStoreCannotDelete;

// Stop reasons of finalize and block reasons of the dry run.
inline constexpr std::string_view kBlockActiveBarrier = "active-barrier";
inline constexpr std::string_view kBlockUnsafeBackend = "unsafe-backend";
inline constexpr std::string_view kBlockActiveLease = "active-lease";
inline constexpr std::string_view kBlockObjectBudget = "object-budget";
inline constexpr std::string_view kBlockDurationBudget = "duration-budget";
inline constexpr std::string_view kBlockByteBudget = "byte-budget";
// Finalize only: the barrier could not be kept in force.
inline constexpr std::string_view kStopBarrierLost = "barrier-lost";

inline constexpr std::string_view kSkipLive = "live";
inline constexpr std::string_view kSkipGrace = "grace";

// The most deletes between two listings of the backup leases.
inline constexpr int kLeaseCheckBatch = 16;

struct FinalizeOptions {
  Time now{};  // the epoch: the current time at the start of the call
  Duration tombstone_grace{0};  // carried for the plan only
  // Most objects one run deletes; objects found already gone do not count.
  // Below 1: no tombstone is considered.
  int64_t delete_budget = 0;
  uint64_t byte_budget = 0;  // 0: no limit
  Time deadline{};           // the epoch: none
  Duration barrier_ttl{0};   // 0: 60 s
  Duration barrier_wait{0};  // > 0: wait this long before building the mark
  std::string owner_client_id;
  std::vector<uint8_t> object_id_key;  // addresses the barrier records
  // Extra live state, marked with Mark() and added to the mark.
  const publish::State* state = nullptr;
  std::vector<publish::RestorePin> restore_pins;
  bool allow_unsafe_backend_finalize = false;
  // True: the live mark (deleted revisions excluded); false: the fresh mark.
  bool exclude_deleted_revisions = false;
  std::vector<uint8_t> path_key;
};

struct FinalizeResult {
  // Deleted by this run in processing order, plus tombstoned objects found
  // already gone.
  std::vector<ObjectRef> deleted;
  uint64_t deleted_bytes = 0;
  std::vector<ObjectRef> skipped;  // live, or not yet due
  // A budget, an unexpired lease met between batches or a lost barrier
  // ended the run before every tombstone was considered.
  bool partial = false;
  // "object-budget", "duration-budget", "byte-budget", "barrier-lost" or
  // "active-lease" (the latter also without Partial, when a lease held the
  // run back before anything was deleted); empty otherwise.
  std::string stop_reason;
  DeleteBarrier barrier;  // the latest version stored by this run
  bool released = false;
};

struct FinalizeDryRunItem {
  ObjectRef object_ref;
  std::string reason;  // "live" or "grace"
  bool operator==(const FinalizeDryRunItem&) const = default;
};

struct FinalizeDryRunBlock {
  std::string reason;
  bool operator==(const FinalizeDryRunBlock&) const = default;
};

struct FinalizeDryRunReport {
  std::vector<ObjectRef> would_delete;
  std::vector<FinalizeDryRunItem> skipped;
  std::vector<FinalizeDryRunBlock> blocked;
};

// The store must offer Delete (blobstore::ObjectDeleter); otherwise
// kErrStoreCannotDelete before anything is written. `out` receives the
// result also beside an error: after the barrier was stored, the objects
// already deleted are listed and the barrier has been released.
base::Error FinalizeStoredTombstones(const base::Context& ctx,
                                     blobstore::IterableBlobStore& store,
                                     const FinalizeOptions& options,
                                     FinalizeResult* out);
base::Error FinalizeTombstones(const base::Context& ctx,
                               blobstore::IterableBlobStore& store,
                               const TombstoneStore& tombstones,
                               const FinalizeOptions& options,
                               FinalizeResult* out);

base::Result<FinalizeDryRunReport> DryRunFinalizeStoredTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const FinalizeOptions& options);
base::Result<FinalizeDryRunReport> DryRunFinalizeTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const TombstoneStore& tombstones, const FinalizeOptions& options);

// The mark finalize judges by, with the leases listed while building it.
base::Result<FreshMark> BuildFinalizeMark(const base::Context& ctx,
                                          blobstore::IterableBlobStore& store,
                                          Time now,
                                          const FinalizeOptions& options);

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_FINALIZE_H_
