// The garbage-collection plan: without writing anything, whether a mark and
// a finalize may run now, what a finalize would delete and leave, and with
// which budgets. It runs the finalize dry run over the stored tombstones.
#ifndef TESSARINE_REDUVODUVI_GC_PLAN_H_
#define TESSARINE_REDUVODUVI_GC_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/gc/finalize.h"

namespace reduvoduvi::gc {

// The plan's own fields replace those of `finalize` where they are set.
struct PlanOptions {
  Time now{};
  Duration tombstone_grace{0};
  int64_t delete_budget = 0;  // replaces when not 0 (negative included)
  uint64_t byte_budget = 0;
  Time deadline{};
  Duration duration_budget{0};  // reported only; the dry run uses deadline
  std::string owner_client_id;
  std::vector<uint8_t> object_id_key;
  bool allow_unsafe_backend_finalize = false;  // true sets, false leaves
  FinalizeOptions finalize;

  // The effective finalize options.
  FinalizeOptions EffectiveFinalizeOptions() const;
};

struct PlanReport {
  bool can_mark = false;
  bool can_finalize = false;
  // The three lists are absent when they hold nothing.
  std::optional<std::vector<std::string>> blocked_reasons;
  std::optional<std::vector<ObjectRef>> would_finalize;
  std::optional<std::vector<FinalizeDryRunItem>> skipped_finalize;
  blobstore::BackendCapabilities backend_capabilities;
  Duration tombstone_grace{0};
  int64_t delete_budget = 0;
  uint64_t byte_budget = 0;
  Duration duration_budget{0};
  Time deadline{};
  bool allow_unsafe_backend_finalize = false;
};

// A block is no error: it is reported in BlockedReasons. Any error comes
// with an all-zero report.
base::Result<PlanReport> PlanStoredTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const PlanOptions& options);

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_PLAN_H_
