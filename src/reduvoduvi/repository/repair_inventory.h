// The repair inventory of a revision: the single-parity repair sets handed
// to a backup run, bound to the revision being created and stored as one
// "repair-inventory" object. The repository forms no sets itself and
// stores no parity: callers supply both.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_REPAIR_INVENTORY_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_REPAIR_INVENTORY_H_

#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/redundancy/redundancy.h"
#include "reduvoduvi/repository/options.h"

namespace reduvoduvi::repository {

// Validates, encodes canonically and stores the inventory unchanged under
// its keyed ref.
base::Result<blobstore::ObjectRef> StoreRepairInventory(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key,
    const redundancy::RepairInventory& inventory);

// The inventory of a run's repair sets for the revision it creates: a deep
// copy with every protected object stamped with `revision_id`; the
// caller's sets are left as they are.
redundancy::RepairInventory RepairInventoryForRevision(
    const Options& options, std::string_view revision_id,
    int64_t started_at_unix_nano);

// Stores the run's inventory; nullopt (nothing stored) without repair sets.
base::Result<std::optional<blobstore::ObjectRef>>
StoreRepairInventoryForRevision(const base::Context& ctx,
                                blobstore::BlobStore& store,
                                std::string_view revision_id,
                                int64_t started_at_unix_nano,
                                const Options& options);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_REPAIR_INVENTORY_H_
