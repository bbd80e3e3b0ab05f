#include "reduvoduvi/format/manifest.h"

#include <algorithm>

#include "reduvoduvi/format/canonical.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/wire_json.h"

namespace reduvoduvi::format {
namespace {

CanonicalValuePtr MetadataRootValue(const MetadataRoot& r) {
  return CObject({
      {"formatVersion", CUint(r.FormatVersion)},
      {"metaBlockIndexID", CanonicalObjectID(r.MetaBlockIndexID)},
      {"metaBlockIndexHash", CanonicalHash32(r.MetaBlockIndexHash)},
      {"metaBlockIndexBytes", CUint(r.MetaBlockIndexBytes)},
      {"metaBlockIndexChunks", CanonicalObjectIDArray(r.MetaBlockIndexChunks)},
      {"metaBlockCount", CUint(r.MetaBlockCount)},
      {"metaBlockBytes", CUint(r.MetaBlockBytes)},
      {"externalExtentObjects", CUint(r.ExternalExtentObjects)},
      {"extraObjects", CUint(r.ExtraObjects)},
      {"dataChunkRefs", CUint(r.DataChunkRefs)},
  });
}

std::vector<CanonicalField> ManifestFields(const Manifest& m) {
  const auto& d = m.DataChunkRefs;
  const auto& c = m.ChunkerConfig;
  const auto& oc = m.ObjectCounts;
  const auto& oh = m.ObjectHashes;
  std::vector<CanonicalField> enc = {{"mode", CString(m.EncryptionConfig.Mode)}};
  const std::string& pem = m.EncryptionConfig.PathEncryptionMode;
  if (!pem.empty() && pem != kPathEncryptionNone)
    enc.push_back({"pathEncryptionMode", CString(pem)});
  return {
      {"formatVersion", CUint(m.FormatVersion)},
      {"repoID", CString(m.RepoID)},
      {"sourceID", CString(m.SourceID)},
      {"revisionID", CString(m.RevisionID)},
      {"metadataRoot", MetadataRootValue(m.MetadataRoot)},
      {"dataChunkRefs", CObject({{"count", CUint(d.Count)},
                                 {"plainBytes", CUint(d.PlainBytes)},
                                 {"plainHash", CanonicalHash32(d.PlainHash)},
                                 {"dataChunkIDsHash", CanonicalHash32(d.DataChunkIDsHash)}})},
      {"chunkerConfig", CObject({{"cdcAlgorithm", CString(c.CDCAlgorithm)},
                                 {"minSize", CUint(c.MinSize)},
                                 {"avgSize", CUint(c.AvgSize)},
                                 {"maxSize", CUint(c.MaxSize)},
                                 {"gearTableVersion", CString(c.GearTableVersion)},
                                 {"normalizationVersion", CString(c.NormalizationVersion)}})},
      {"encryptionConfig", CObject(std::move(enc))},
      {"redundancyConfig", CObject({{"mode", CString(m.RedundancyConfig.Mode)}})},
      {"objectCounts", CObject({{"dataChunks", CUint(oc.DataChunks)},
                                {"externalExtentChunks", CUint(oc.ExternalExtentChunks)},
                                {"extraChunks", CUint(oc.ExtraChunks)},
                                {"metaBlockIndexes", CUint(oc.MetaBlockIndexes)},
                                {"metaBlocks", CUint(oc.MetaBlocks)}})},
      {"objectHashes", CObject({{"dataChunksHash", CanonicalHash32(oh.DataChunksHash)},
                                {"metadataObjectsHash", CanonicalHash32(oh.MetadataObjectsHash)},
                                {"referencedObjectsHash", CanonicalHash32(oh.ReferencedObjectsHash)}})},
  };
}

// The wire form: identifiers and digests still as text.
struct WireRoot {
  uint16_t formatVersion = 0;
  std::string metaBlockIndexID, metaBlockIndexHash;
  uint64_t metaBlockIndexBytes = 0;
  std::vector<std::string> metaBlockIndexChunks;
  uint64_t metaBlockCount = 0, metaBlockBytes = 0, externalExtentObjects = 0,
           extraObjects = 0, dataChunkRefs = 0;
};
struct WireManifest {
  uint16_t formatVersion = 0;
  std::string repoID, sourceID, revisionID;
  WireRoot root;
  uint64_t count = 0, plainBytes = 0;
  std::string plainHash, dataChunkIDsHash;
  ChunkerConfig chunker;
  EncryptionConfig enc;
  RedundancyConfig red;
  ObjectCounts counts;
  std::string dataChunksHash, metadataObjectsHash, referencedObjectsHash;
};

base::Error BindManifest(const wire::Json& j, WireManifest* w) {
  using namespace wire;
  auto& r = w->root;
  return BindObject(j, {
      {"formatVersion", UintN(&w->formatVersion)},
      {"repoID", String(&w->repoID)},
      {"sourceID", String(&w->sourceID)},
      {"revisionID", String(&w->revisionID)},
      {"metadataRoot", [&r](const Json& v) {
         return BindObject(v, {
             {"formatVersion", UintN(&r.formatVersion)},
             {"metaBlockIndexID", String(&r.metaBlockIndexID)},
             {"metaBlockIndexHash", String(&r.metaBlockIndexHash)},
             {"metaBlockIndexBytes", Uint(&r.metaBlockIndexBytes)},
             {"metaBlockIndexChunks", StringList(&r.metaBlockIndexChunks)},
             {"metaBlockCount", Uint(&r.metaBlockCount)},
             {"metaBlockBytes", Uint(&r.metaBlockBytes)},
             {"externalExtentObjects", Uint(&r.externalExtentObjects)},
             {"extraObjects", Uint(&r.extraObjects)},
             {"dataChunkRefs", Uint(&r.dataChunkRefs)},
         });
       }},
      {"dataChunkRefs", [w](const Json& v) {
         return BindObject(v, {
             {"count", Uint(&w->count)},
             {"plainBytes", Uint(&w->plainBytes)},
             {"plainHash", String(&w->plainHash)},
             {"dataChunkIDsHash", String(&w->dataChunkIDsHash)},
         });
       }},
      {"chunkerConfig", [c = &w->chunker](const Json& v) {
         return BindObject(v, {
             {"cdcAlgorithm", String(&c->CDCAlgorithm)},
             {"minSize", UintN(&c->MinSize)},
             {"avgSize", UintN(&c->AvgSize)},
             {"maxSize", UintN(&c->MaxSize)},
             {"gearTableVersion", String(&c->GearTableVersion)},
             {"normalizationVersion", String(&c->NormalizationVersion)},
         });
       }},
      {"encryptionConfig", [e = &w->enc](const Json& v) {
         return BindObject(v, {{"mode", String(&e->Mode)},
                               {"pathEncryptionMode", String(&e->PathEncryptionMode)}});
       }},
      {"redundancyConfig", [rc = &w->red](const Json& v) {
         return BindObject(v, {{"mode", String(&rc->Mode)}});
       }},
      {"objectCounts", [oc = &w->counts](const Json& v) {
         return BindObject(v, {
             {"dataChunks", Uint(&oc->DataChunks)},
             {"externalExtentChunks", Uint(&oc->ExternalExtentChunks)},
             {"extraChunks", Uint(&oc->ExtraChunks)},
             {"metaBlockIndexes", Uint(&oc->MetaBlockIndexes)},
             {"metaBlocks", Uint(&oc->MetaBlocks)},
         });
       }},
      {"objectHashes", [w](const Json& v) {
         return BindObject(v, {
             {"dataChunksHash", String(&w->dataChunksHash)},
             {"metadataObjectsHash", String(&w->metadataObjectsHash)},
             {"referencedObjectsHash", String(&w->referencedObjectsHash)},
         });
       }},
  });
}

}  // namespace

base::Result<std::vector<uint8_t>> MetadataRoot::CanonicalJSON() const {
  std::string buf;
  if (auto err = MetadataRootValue(*this)->AppendCanonicalJSON(buf))
    return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

base::Result<std::vector<uint8_t>> Manifest::CanonicalJSON() const {
  return CanonicalJSONObject(ManifestFields(*this));
}

ChunkerConfig DefaultChunkerConfig() {
  return ChunkerConfig{
      .CDCAlgorithm = "quillora-fastcdc-v1",
      .MinSize = 1048576,
      .AvgSize = 4194304,
      .MaxSize = 16777216,
      .GearTableVersion = "dorwick-fastcdc-20230701",
      .NormalizationVersion = "maskS-log2avg-plus1-maskL-log2avg-minus1",
  };
}

base::Result<Manifest> DecodeManifestCanonicalJSON(std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  if (!j) return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  WireManifest w;
  if (auto err = BindManifest(*j, &w))
    return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));

  Manifest m;
  auto& r = m.MetadataRoot;
  auto id = DecodeObjectIDHex(w.root.metaBlockIndexID);
  if (!id) return base::Fail(id.error());
  r.MetaBlockIndexID = *id;
  auto h = DecodeHash32Hex(w.root.metaBlockIndexHash);
  if (!h) return base::Fail(h.error());
  r.MetaBlockIndexHash = *h;
  for (const auto& c : w.root.metaBlockIndexChunks) {
    auto cid = DecodeObjectIDHex(c);
    if (!cid) return base::Fail(cid.error());
    r.MetaBlockIndexChunks.push_back(*cid);
  }
  r.FormatVersion = w.root.formatVersion;
  r.MetaBlockIndexBytes = w.root.metaBlockIndexBytes;
  r.MetaBlockCount = w.root.metaBlockCount;
  r.MetaBlockBytes = w.root.metaBlockBytes;
  r.ExternalExtentObjects = w.root.externalExtentObjects;
  r.ExtraObjects = w.root.extraObjects;
  r.DataChunkRefs = w.root.dataChunkRefs;

  for (auto [text, out] : {std::pair{&w.plainHash, &m.DataChunkRefs.PlainHash},
                           std::pair{&w.dataChunkIDsHash, &m.DataChunkRefs.DataChunkIDsHash},
                           std::pair{&w.dataChunksHash, &m.ObjectHashes.DataChunksHash},
                           std::pair{&w.metadataObjectsHash, &m.ObjectHashes.MetadataObjectsHash},
                           std::pair{&w.referencedObjectsHash, &m.ObjectHashes.ReferencedObjectsHash}}) {
    auto d = DecodeHash32Hex(*text);
    if (!d) return base::Fail(d.error());
    *out = *d;
  }
  m.DataChunkRefs.Count = w.count;
  m.DataChunkRefs.PlainBytes = w.plainBytes;
  m.FormatVersion = w.formatVersion;
  m.RepoID = w.repoID;
  m.SourceID = w.sourceID;
  m.RevisionID = w.revisionID;
  m.ChunkerConfig = w.chunker;
  m.EncryptionConfig = w.enc;
  m.RedundancyConfig = w.red;
  m.ObjectCounts = w.counts;

  if (m.FormatVersion != 1 || m.RepoID.empty() || m.SourceID.empty() ||
      m.RevisionID.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical, "manifest required fields"));
  auto again = m.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end()))
    return base::Fail(WithDetail(kErrInvalidCanonical, "manifest is not canonical"));
  return m;
}

}  // namespace reduvoduvi::format
