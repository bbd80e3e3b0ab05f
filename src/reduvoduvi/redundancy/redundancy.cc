/*
 * Checks repair sets and inventories, encodes an inventory as JSON bytes, and does the XOR work
 * that makes a parity block and rebuilds one lost data block. CanonicalJSON and
 * ReconstructSingleParityBlock run Validate first, so the encoder and the rebuild loop can rely on
 * its rules. ComputeParity checks only the sizes it needs and can therefore run on a set whose
 * parity record is not filled in yet. The functions work on values handed in by the caller and do
 * not touch a store.
 */
#include "reduvoduvi/redundancy/redundancy.h"

#include <set>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::redundancy {
namespace {

using format::WithDetail;

// Writes a whole JSON object, so the caller must emit the key first. The order of the calls is
// part of the stored bytes.
void WriteRef(base::JsonWriter& w, const ObjectRef& r) {
  w.BeginObject();
  w.Field("kind", r.kind);
  w.Field("id", format::Hex(r.id));
  w.Field("hash", format::Hex(r.hash));
  w.Field("size", r.size);
  w.EndObject();
}

void WriteSet(base::JsonWriter& w, const RepairSet& s) {
  w.BeginObject();
  w.Field("version", s.version);
  w.Field("setID", s.set_id);
  w.Field("algorithm", s.algorithm);
  w.Field("dataBlockSize", s.data_block_size);
  w.Key("protectedObjects");
  w.BeginArray();
  for (const auto& p : s.protected_objects) {
    w.BeginObject();
    w.Key("ref");
    WriteRef(w, p.ref);
    // Empty values lose their key instead of being written as "", so cleared paths leave no trace
    // in the output.
    if (!p.revision_id.empty()) w.Field("revisionID", p.revision_id);
    if (!p.path.empty()) w.Field("path", p.path);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dataBlocks");
  w.BeginArray();
  for (const auto& d : s.data_blocks) {
    w.BeginObject();
    w.Field("index", d.index);
    w.Field("protectedObjectIndex", d.protected_object_index);
    w.Key("ref");
    WriteRef(w, d.ref);
    // Repeats the hash inside ref; Validate requires the two copies to agree, and the sizes too.
    w.Field("hash", format::Hex(d.hash));
    w.Field("size", d.size);
    w.EndObject();
  }
  w.EndArray();
  w.Key("parityBlocks");
  w.BeginArray();
  for (const auto& p : s.parity_blocks) {
    w.BeginObject();
    w.Field("index", p.index);
    w.Key("ref");
    WriteRef(w, p.ref);
    w.Field("hash", format::Hex(p.hash));
    w.Field("size", p.size);
    w.Key("coversDataBlockIndexes");
    if (p.covers_data_block_indexes.empty()) {
      w.Null();  // an empty list is written as null
    } else {
      w.Value(p.covers_data_block_indexes);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// constexpr would otherwise be local to this file.
constexpr base::Sentinel kErrInvalidRepairConfig{
    "reduvoduvi redundancy: invalid config"};
constexpr base::Sentinel kErrShardUnavailable{
    "reduvoduvi redundancy: shard unavailable"};

// Returns the first broken rule, or an empty error. It compares records with each other only; no
// block bytes are hashed here.
base::Error RepairSet::Validate() const {
  // Exactly one parity block is required, which makes parity_blocks[0] below valid.
  if (version != 1 || set_id.empty() ||
      algorithm != kAlgorithmSingleParityXorV1 || data_block_size == 0 ||
      protected_objects.empty() || data_blocks.empty() ||
      parity_blocks.size() != 1)
    return kErrInvalidRepairConfig;
  for (size_t i = 0; i < data_blocks.size(); ++i) {
    const auto& d = data_blocks[i];
    // Block i must carry index i, so indexes are dense and unique: two blocks numbered 0 and 0
    // fail at the second. Sizes from 1 to data_block_size pass, for a block at any position.
    if (d.index != static_cast<int64_t>(i) || d.protected_object_index < 0 ||
        d.protected_object_index >=
            static_cast<int64_t>(protected_objects.size()) ||
        d.size == 0 || d.size > data_block_size)
      return kErrInvalidRepairConfig;
    if (d.size != d.ref.size || d.hash != d.ref.hash)
      return WithDetail(kErrInvalidRepairConfig, "data block ref mismatch");
  }
  const auto& p = parity_blocks[0];
  // Parity fills a whole block even when the data is shorter: one 5-byte block with block size 8
  // still needs 8 parity bytes.
  if (p.index != 0 || p.size != data_block_size) return kErrInvalidRepairConfig;
  if (p.size != p.ref.size || p.hash != p.ref.hash)
    return WithDetail(kErrInvalidRepairConfig, "parity block ref mismatch");
  return {};
}

// Data blocks come first, then parity. An index counts within its role, so data 0 and parity 0
// both occur and only the role tells them apart.
std::vector<StoredBlock> RepairSet::StorageLayout() const {
  std::vector<StoredBlock> out;
  for (const auto& d : data_blocks)
    out.push_back({kRoleData, d.index, d.ref, d.hash, d.size});
  for (const auto& p : parity_blocks)
    out.push_back({kRoleParity, p.index, p.ref, p.hash, p.size});
  return out;
}

base::Error RepairInventory::Validate() const {
  if (version != 1 || repo_id.empty() || source_id.empty())
    return kErrInvalidRepairConfig;
  // Both sets span the whole inventory, so an object may be protected once in total, not once per
  // repair set.
  std::set<std::string> set_ids, objects;
  for (const auto& s : repair_sets) {
    if (auto err = s.Validate()) return err;
    if (!set_ids.insert(s.set_id).second)
      return WithDetail(kErrInvalidRepairConfig,
                        "duplicate repair set " + base::Quote(s.set_id));
    for (const auto& p : s.protected_objects) {
      // Revisions are compared only when both are non-empty; an empty one on either side matches
      // any other.
      if (!revision_id.empty() && !p.revision_id.empty() &&
          revision_id != p.revision_id)
        return WithDetail(kErrInvalidRepairConfig,
                          "protected object revision mismatch");
      // Hash and size stay out of the key, so two refs to one object that disagree on them still
      // count as duplicates.
      std::string key = p.ref.kind + ":" + format::Hex(p.ref.id);
      if (!objects.insert(key).second)
        return WithDetail(kErrInvalidRepairConfig,
                          "duplicate protected object " + key);
    }
  }
  return {};
}

base::Result<std::vector<uint8_t>> RepairInventory::CanonicalJSON() const {
  if (auto err = Validate()) return base::Fail(err);
  base::JsonOptions opts;
  opts.escape = base::JsonEscape::kPlain;
  auto text = base::MarshalJsonWith(
      [this](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("version", version);
        w.Field("repoID", repo_id);
        w.Field("sourceID", source_id);
        if (!revision_id.empty()) w.Field("revisionID", revision_id);
        w.Field("createdAtUnixNano", created_at_unix_nano);
        w.Key("repairSets");
        w.BeginArray();
        for (const auto& s : repair_sets) WriteSet(w, s);
        w.EndArray();
        w.EndObject();
      },
      opts);
  if (!text) return base::Fail(text.error());
  return std::vector<uint8_t>(text->begin(), text->end());
}

// Changes inv in place and must run before CanonicalJSON, since bytes already encoded keep their
// paths. Validate does not look at paths, so clearing them cannot make an inventory invalid.
void OmitProtectedPaths(RepairInventory& inv) {
  for (auto& s : inv.repair_sets)
    for (auto& p : s.protected_objects) p.path.clear();
}

// XORs the blocks into a zeroed buffer, so their order does not matter. Entries of data that no
// record names are ignored.
base::Result<std::vector<uint8_t>> ComputeParity(
    const RepairSet& set, const std::map<int64_t, std::vector<uint8_t>>& data) {
  if (set.data_block_size == 0) return base::Fail(kErrInvalidRepairConfig);
  std::vector<uint8_t> parity(set.data_block_size, 0);
  for (const auto& d : set.data_blocks) {
    auto it = data.find(d.index);
    if (it == data.end())
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "verified data block " + std::to_string(d.index) + " unavailable"));
    // Keeps parity[j] in range below, where the loop runs over the supplied bytes and not over
    // d.size.
    if (it->second.size() > set.data_block_size)
      return base::Fail(WithDetail(
          kErrInvalidRepairConfig,
          "data block " + std::to_string(d.index) + " exceeds block size"));
    // Stopping at the block's end equals padding it with zeros, because x ^ 0 is x.
    for (size_t j = 0; j < it->second.size(); ++j) parity[j] ^= it->second[j];
  }
  return parity;
}

// XORing the parity with the surviving blocks cancels them and leaves the lost one. With "abc"
// lost and "de" at hand, 05 07 63 ^ 64 65 00 gives 61 62 63, which is "abc".
base::Result<std::vector<uint8_t>> ReconstructSingleParityBlock(
    std::span<const uint8_t> parity,
    const std::map<int64_t, std::vector<uint8_t>>& verified,
    const RepairSet& set, const DataBlock& missing) {
  if (auto err = set.Validate()) return base::Fail(err);
  if (parity.size() != set.data_block_size)
    return base::Fail(
        WithDetail(kErrShardUnavailable, "parity block size mismatch"));
  // The record of the block to rebuild comes from the caller: its size must
  // fit the buffer before anything is copied out of it.
  if (missing.size > set.data_block_size)
    return base::Fail(
        WithDetail(kErrInvalidRepairConfig, "missing data block " +
                                                std::to_string(missing.index) +
                                                " larger than block size"));
  std::vector<uint8_t> work(parity.begin(), parity.end());
  bool met = false;
  for (const auto& d : set.data_blocks) {
    // Only the index decides which block is skipped; bytes supplied for it in verified are not
    // read.
    if (d.index == missing.index) {
      met = true;
      continue;
    }
    auto it = verified.find(d.index);
    if (it == verified.end())
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "verified data block " + std::to_string(d.index) + " unavailable"));
    const auto& bytes = it->second;
    // Survivors are hashed again here, whatever the caller did before, since one wrong byte would
    // spoil the result. The size test comes first and spares hashing a block of the wrong length.
    if (bytes.size() != d.size || format::HashBytes(bytes) != d.hash)
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "data block " + std::to_string(d.index) + " hash mismatch"));
    // d.size <= DataBlockSize was validated, and bytes.size() == d.size.
    for (size_t j = 0; j < bytes.size(); ++j) work[j] ^= bytes[j];
  }
  // Tested after the loop, so an absent or damaged survivor is reported before an unknown index.
  if (!met)
    return base::Fail(WithDetail(
        kErrInvalidRepairConfig,
        "missing data block " + std::to_string(missing.index) + " not in set"));
  // Cuts off the zero padding: with block size 8, "hello" comes out as 8 bytes and shrinks to 5.
  // The earlier bound on missing.size means this never grows the buffer.
  work.resize(missing.size);
  // Until here only the length of the parity was checked, so this is where damaged parity shows.
  if (format::HashBytes(work) != missing.hash)
    return base::Fail(
        WithDetail(kErrShardUnavailable, "reconstructed block hash mismatch"));
  return work;
}

}  // namespace reduvoduvi::redundancy
