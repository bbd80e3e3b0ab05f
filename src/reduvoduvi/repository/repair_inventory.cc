/*
 * Turns the repair sets in a run's options into one stored object that belongs to a single
 * revision. The sets are copied and stamped with the revision id, the object-ID key is resolved,
 * and then the inventory is validated, encoded and put into the blob store. The put comes last,
 * and an error at an earlier step goes back to the caller before it.
 */
#include "reduvoduvi/repository/repair_inventory.h"

#include "reduvoduvi/repository/key_material.h"

namespace reduvoduvi::repository {

base::Result<blobstore::ObjectRef> StoreRepairInventory(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key,
    const redundancy::RepairInventory& inventory) {
  if (base::Error err = inventory.Validate()) return base::Fail(err);
  auto bytes = inventory.CanonicalJSON();
  if (!bytes) return base::Fail(bytes.error());
  // The ref is made from the key and these encoded bytes, so the put below must write the same
  // buffer; otherwise the ref would name other content.
  auto ref = blobstore::NewObjectRef(blobstore::kKindRepairInventory,
                                     object_id_key, *bytes);
  if (!ref) return base::Fail(ref.error());
  if (base::Error err = blobstore::PutBytes(ctx, store, *ref, *bytes)) {
    return base::Fail(err);
  }
  return ref;
}

redundancy::RepairInventory RepairInventoryForRevision(
    const Options& options, std::string_view revision_id,
    int64_t started_at_unix_nano) {
  redundancy::RepairInventory inv;
  inv.version = 1;
  inv.repo_id = options.repo_id;
  inv.source_id = options.source_id;
  inv.revision_id = std::string(revision_id);
  inv.created_at_unix_nano = started_at_unix_nano;
  inv.repair_sets = options.repair_sets;
  // The sets are already copies here, so a revision id they came with is overwritten without
  // touching options.
  for (auto& set : inv.repair_sets) {
    for (auto& p : set.protected_objects) {
      p.revision_id = std::string(revision_id);
    }
  }
  return inv;
}

base::Result<std::optional<blobstore::ObjectRef>>
StoreRepairInventoryForRevision(const base::Context& ctx,
                                blobstore::BlobStore& store,
                                std::string_view revision_id,
                                int64_t started_at_unix_nano,
                                const Options& options) {
  // Leaves before the key is resolved, so a run without sets succeeds even when no key is
  // configured.
  if (options.repair_sets.empty()) {
    return std::optional<blobstore::ObjectRef>();
  }
  redundancy::RepairInventory inv =
      RepairInventoryForRevision(options, revision_id, started_at_unix_nano);
  auto key = ObjectIDKeyInForce(options.object_id_key, options.crypto_material,
                                options.use_built_in_object_id_key);
  if (!key) return base::Fail(key.error());
  auto ref = StoreRepairInventory(ctx, store, *key, inv);
  if (!ref) return base::Fail(ref.error());
  return std::optional<blobstore::ObjectRef>(*ref);
}

}  // namespace reduvoduvi::repository
