#include "reduvoduvi/redundancy/redundancy.h"

#include <set>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::redundancy {
namespace {

using format::WithDetail;

void WriteRef(base::JsonWriter& w, const ObjectRef& r) {
  w.BeginObject();
  w.Field("kind", r.Kind);
  w.Field("id", format::Hex(r.ID));
  w.Field("hash", format::Hex(r.Hash));
  w.Field("size", r.Size);
  w.EndObject();
}

void WriteSet(base::JsonWriter& w, const RepairSet& s) {
  w.BeginObject();
  w.Field("version", s.Version);
  w.Field("setID", s.SetID);
  w.Field("algorithm", s.Algorithm);
  w.Field("dataBlockSize", s.DataBlockSize);
  w.Key("protectedObjects");
  w.BeginArray();
  for (const auto& p : s.ProtectedObjects) {
    w.BeginObject();
    w.Key("ref");
    WriteRef(w, p.Ref);
    if (!p.RevisionID.empty()) w.Field("revisionID", p.RevisionID);
    if (!p.Path.empty()) w.Field("path", p.Path);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dataBlocks");
  w.BeginArray();
  for (const auto& d : s.DataBlocks) {
    w.BeginObject();
    w.Field("index", d.Index);
    w.Field("protectedObjectIndex", d.ProtectedObjectIndex);
    w.Key("ref");
    WriteRef(w, d.Ref);
    w.Field("hash", format::Hex(d.Hash));
    w.Field("size", d.Size);
    w.EndObject();
  }
  w.EndArray();
  w.Key("parityBlocks");
  w.BeginArray();
  for (const auto& p : s.ParityBlocks) {
    w.BeginObject();
    w.Field("index", p.Index);
    w.Key("ref");
    WriteRef(w, p.Ref);
    w.Field("hash", format::Hex(p.Hash));
    w.Field("size", p.Size);
    w.Key("coversDataBlockIndexes");
    if (p.CoversDataBlockIndexes.empty()) {
      w.Null();  // an empty list is written as null
    } else {
      w.Value(p.CoversDataBlockIndexes);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

const base::Error kErrInvalidRepairConfig =
    base::NewError("reduvoduvi redundancy: invalid config");
const base::Error kErrShardUnavailable =
    base::NewError("reduvoduvi redundancy: shard unavailable");

base::Error RepairSet::Validate() const {
  if (Version != 1 || SetID.empty() || Algorithm != kAlgorithmSingleParityXorV1 ||
      DataBlockSize == 0 || ProtectedObjects.empty() || DataBlocks.empty() ||
      ParityBlocks.size() != 1)
    return kErrInvalidRepairConfig;
  for (size_t i = 0; i < DataBlocks.size(); ++i) {
    const auto& d = DataBlocks[i];
    if (d.Index != static_cast<int64_t>(i) || d.ProtectedObjectIndex < 0 ||
        d.ProtectedObjectIndex >= static_cast<int64_t>(ProtectedObjects.size()) ||
        d.Size == 0 || d.Size > DataBlockSize)
      return kErrInvalidRepairConfig;
    if (d.Size != d.Ref.Size || d.Hash != d.Ref.Hash)
      return WithDetail(kErrInvalidRepairConfig, "data block ref mismatch");
  }
  const auto& p = ParityBlocks[0];
  if (p.Index != 0 || p.Size != DataBlockSize) return kErrInvalidRepairConfig;
  if (p.Size != p.Ref.Size || p.Hash != p.Ref.Hash)
    return WithDetail(kErrInvalidRepairConfig, "parity block ref mismatch");
  return {};
}

std::vector<StoredBlock> RepairSet::StorageLayout() const {
  std::vector<StoredBlock> out;
  for (const auto& d : DataBlocks) out.push_back({kRoleData, d.Index, d.Ref, d.Hash, d.Size});
  for (const auto& p : ParityBlocks) out.push_back({kRoleParity, p.Index, p.Ref, p.Hash, p.Size});
  return out;
}

base::Error RepairInventory::Validate() const {
  if (Version != 1 || RepoID.empty() || SourceID.empty()) return kErrInvalidRepairConfig;
  std::set<std::string> set_ids, objects;
  for (const auto& s : RepairSets) {
    if (auto err = s.Validate()) return err;
    if (!set_ids.insert(s.SetID).second)
      return WithDetail(kErrInvalidRepairConfig,
                        "duplicate repair set " + base::Quote(s.SetID));
    for (const auto& p : s.ProtectedObjects) {
      if (!RevisionID.empty() && !p.RevisionID.empty() && RevisionID != p.RevisionID)
        return WithDetail(kErrInvalidRepairConfig,
                          "protected object revision mismatch");
      std::string key = p.Ref.Kind + ":" + format::Hex(p.Ref.ID);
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
        w.Field("version", Version);
        w.Field("repoID", RepoID);
        w.Field("sourceID", SourceID);
        if (!RevisionID.empty()) w.Field("revisionID", RevisionID);
        w.Field("createdAtUnixNano", CreatedAtUnixNano);
        w.Key("repairSets");
        w.BeginArray();
        for (const auto& s : RepairSets) WriteSet(w, s);
        w.EndArray();
        w.EndObject();
      },
      opts);
  if (!text) return base::Fail(text.error());
  return std::vector<uint8_t>(text->begin(), text->end());
}

void OmitProtectedPaths(RepairInventory& inv) {
  for (auto& s : inv.RepairSets)
    for (auto& p : s.ProtectedObjects) p.Path.clear();
}

base::Result<std::vector<uint8_t>> ComputeParity(
    const RepairSet& set, const std::map<int64_t, std::vector<uint8_t>>& data) {
  if (set.DataBlockSize == 0) return base::Fail(kErrInvalidRepairConfig);
  std::vector<uint8_t> parity(set.DataBlockSize, 0);
  for (const auto& d : set.DataBlocks) {
    auto it = data.find(d.Index);
    if (it == data.end())
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "verified data block " + std::to_string(d.Index) + " unavailable"));
    if (it->second.size() > set.DataBlockSize)
      return base::Fail(WithDetail(
          kErrInvalidRepairConfig,
          "data block " + std::to_string(d.Index) + " exceeds block size"));
    for (size_t j = 0; j < it->second.size(); ++j) parity[j] ^= it->second[j];
  }
  return parity;
}

base::Result<std::vector<uint8_t>> ReconstructSingleParityBlock(
    std::span<const uint8_t> parity,
    const std::map<int64_t, std::vector<uint8_t>>& verified, const RepairSet& set,
    const DataBlock& missing) {
  if (auto err = set.Validate()) return base::Fail(err);
  if (parity.size() != set.DataBlockSize)
    return base::Fail(
        WithDetail(kErrShardUnavailable, "parity block size mismatch"));
  // The record of the block to rebuild comes from the caller: its size must
  // fit the buffer before anything is copied out of it.
  if (missing.Size > set.DataBlockSize)
    return base::Fail(
        WithDetail(kErrInvalidRepairConfig, "missing data block " +
                                                std::to_string(missing.Index) +
                                                " larger than block size"));
  std::vector<uint8_t> work(parity.begin(), parity.end());
  bool met = false;
  for (const auto& d : set.DataBlocks) {
    if (d.Index == missing.Index) {
      met = true;
      continue;
    }
    auto it = verified.find(d.Index);
    if (it == verified.end())
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "verified data block " + std::to_string(d.Index) + " unavailable"));
    const auto& bytes = it->second;
    if (bytes.size() != d.Size || format::HashBytes(bytes) != d.Hash)
      return base::Fail(WithDetail(
          kErrShardUnavailable,
          "data block " + std::to_string(d.Index) + " hash mismatch"));
    // d.Size <= DataBlockSize was validated, and bytes.size() == d.Size.
    for (size_t j = 0; j < bytes.size(); ++j) work[j] ^= bytes[j];
  }
  if (!met)
    return base::Fail(WithDetail(
        kErrInvalidRepairConfig,
        "missing data block " + std::to_string(missing.Index) + " not in set"));
  work.resize(missing.Size);
  if (format::HashBytes(work) != missing.Hash)
    return base::Fail(
        WithDetail(kErrShardUnavailable, "reconstructed block hash mismatch"));
  return work;
}

}  // namespace reduvoduvi::redundancy
