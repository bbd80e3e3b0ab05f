// Single-parity repair sets: a group of stored objects (the data blocks)
// protected by one parity object, the byte-wise XOR of all data blocks each
// zero-padded to the set's block size. Any one lost block is rebuilt from
// the parity and the others. A repair inventory lists one revision's sets
// and is stored (as compact JSON in declared key order) as an object of
// kind "repair-inventory".
#ifndef TESSARINE_REDUVODUVI_REDUNDANCY_REDUNDANCY_H_
#define TESSARINE_REDUVODUVI_REDUNDANCY_REDUNDANCY_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::redundancy {

using blobstore::ObjectRef;
using format::Hash32;

using Algorithm = std::string;
inline constexpr char kAlgorithmSingleParityXorV1[] = "single-parity-xor-v1";
using BlockRole = std::string;
inline constexpr char kRoleData[] = "data";
inline constexpr char kRoleParity[] = "parity";

extern const base::Sentinel
    kErrInvalidRepairConfig;  // "reduvoduvi redundancy: invalid config"
extern const base::Sentinel
    kErrShardUnavailable;  // "reduvoduvi redundancy: shard unavailable"

struct ProtectedObjectRef {
  ObjectRef ref;
  std::string revision_id;  // may be empty
  std::string path;         // may be empty; left out under path encryption
  bool operator==(const ProtectedObjectRef&) const = default;
};

struct DataBlock {
  int64_t index = 0;
  int64_t protected_object_index = 0;
  ObjectRef ref;
  Hash32 hash;
  uint64_t size = 0;
  bool operator==(const DataBlock&) const = default;
};

struct ParityBlock {
  int64_t index = 0;
  ObjectRef ref;
  Hash32 hash;
  uint64_t size = 0;
  std::vector<int64_t> covers_data_block_indexes;  // carried, never checked
  bool operator==(const ParityBlock&) const = default;
};

struct StoredBlock {
  BlockRole role;
  int64_t index = 0;
  ObjectRef ref;
  Hash32 hash;
  uint64_t size = 0;
  bool operator==(const StoredBlock&) const = default;
};

struct RepairSet {
  int64_t version = 0;
  std::string set_id;
  redundancy::Algorithm algorithm;
  uint64_t data_block_size = 0;
  std::vector<ProtectedObjectRef> protected_objects;
  std::vector<DataBlock> data_blocks;
  std::vector<ParityBlock> parity_blocks;
  bool operator==(const RepairSet&) const = default;

  base::Error Validate() const;
  std::vector<StoredBlock> StorageLayout() const;
};

struct RepairInventory {
  int64_t version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;  // may be empty
  int64_t created_at_unix_nano = 0;
  std::vector<RepairSet> repair_sets;
  bool operator==(const RepairInventory&) const = default;

  base::Error Validate() const;
  // Validates, then the stored bytes: compact JSON, declared key order, no
  // final newline.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

// Under path encryption the inventory must not show paths to whoever holds
// the storage: the backup run clears every protected object's Path (the key
// is then left out of the JSON).
void OmitProtectedPaths(RepairInventory& inv);

// Byte j of the parity is the XOR of byte j of every data block (zero beyond
// a block's end). Sizes are checked against the set's block size.
base::Result<std::vector<uint8_t>> ComputeParity(
    const RepairSet& set, const std::map<int64_t, std::vector<uint8_t>>& data);

// Rebuilds the data block `missing` (recognised by its Index) from the
// parity and every other data block of the set (keyed by Index, each checked
// against its record's size and hash before use).
base::Result<std::vector<uint8_t>> ReconstructSingleParityBlock(
    std::span<const uint8_t> parity,
    const std::map<int64_t, std::vector<uint8_t>>& verified,
    const RepairSet& set, const DataBlock& missing);

}  // namespace reduvoduvi::redundancy

#endif  // TESSARINE_REDUVODUVI_REDUNDANCY_REDUNDANCY_H_
