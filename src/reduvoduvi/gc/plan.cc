/*
 * Builds a plan report by running the finalize dry run with merged options and translating its
 * outcome. The plan's own settings are first laid over the nested finalize options, and the same
 * merged set feeds both the dry run and the budgets reported. Both permissions start out granted;
 * each block the dry run returns withdraws finalize, and some withdraw mark too.
 */
#include "reduvoduvi/gc/plan.h"

namespace reduvoduvi::gc {

FinalizeOptions PlanOptions::EffectiveFinalizeOptions() const {
  // Zero or empty means unset, so a plan cannot reset a nested value: a delete_budget of 0 over a
  // nested 500 leaves 500, while -1 replaces it.
  FinalizeOptions o = finalize;
  if (now != Time{}) o.now = now;
  if (tombstone_grace != Duration::zero()) o.tombstone_grace = tombstone_grace;
  if (delete_budget != 0) o.delete_budget = delete_budget;
  if (byte_budget != 0) o.byte_budget = byte_budget;
  if (deadline != Time{}) o.deadline = deadline;
  if (!owner_client_id.empty()) o.owner_client_id = owner_client_id;
  if (!object_id_key.empty()) o.object_id_key = object_id_key;
  if (allow_unsafe_backend_finalize) o.allow_unsafe_backend_finalize = true;
  return o;
}

base::Result<PlanReport> PlanStoredTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const PlanOptions& options) {
  const FinalizeOptions eff = options.EffectiveFinalizeOptions();
  PlanReport report;
  report.can_mark = true;
  report.can_finalize = true;
  report.tombstone_grace = eff.tombstone_grace;
  report.delete_budget = eff.delete_budget;
  report.byte_budget = eff.byte_budget;
  report.deadline = eff.deadline;
  report.allow_unsafe_backend_finalize = eff.allow_unsafe_backend_finalize;
  report.duration_budget = options.duration_budget;
  if (auto* caps =
          blobstore::AsInterface<blobstore::CapabilityProvider>(&store)) {
    report.backend_capabilities = caps->Capabilities();
  }
  auto dry = DryRunFinalizeStoredTombstones(ctx, store, eff);
  if (!dry) return base::Fail(dry.error());
  if (!dry->would_delete.empty()) {
    report.would_finalize = std::move(dry->would_delete);
  }
  if (!dry->skipped.empty()) report.skipped_finalize = std::move(dry->skipped);
  for (const FinalizeDryRunBlock& b : dry->blocked) {
    if (!report.blocked_reasons) report.blocked_reasons.emplace();
    report.blocked_reasons->push_back(b.reason);
    report.can_finalize = false;
    // These two reasons also rule out a mark; a block for another reason leaves can_mark as it
    // was.
    if (b.reason == kBlockActiveBarrier || b.reason == kBlockUnsafeBackend) {
      report.can_mark = false;
    }
  }
  return report;
}

}  // namespace reduvoduvi::gc
