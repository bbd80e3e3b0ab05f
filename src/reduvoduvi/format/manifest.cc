/*
 * Turns a Manifest into canonical JSON and back. Encoding builds a tree of canonical values from
 * the struct and serializes it. Decoding parses the text, binds it into a WireManifest whose ids
 * and digests are still text, decodes the hex into a Manifest and checks the required fields. It
 * then encodes the result again and accepts the input only if both byte sequences match, so the
 * encoder defines what the decoder takes. A new field therefore has to be added to the encoder,
 * the binder and the copying step together.
 */
#include "reduvoduvi/format/manifest.h"

#include <algorithm>

#include "reduvoduvi/format/canonical.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/wire_json.h"

namespace reduvoduvi::format {
namespace {

// Used both for the root on its own and for the root nested in a manifest, so the two give the
// same bytes. The listing order here is not the output order: in the encoded text the keys are
// sorted, with dataChunkRefs first.
CanonicalValuePtr MetadataRootValue(const MetadataRoot& r) {
  return CObject({
      {"formatVersion", CUint(r.format_version)},
      {"metaBlockIndexID", CanonicalObjectID(r.meta_block_index_id)},
      {"metaBlockIndexHash", CanonicalHash32(r.meta_block_index_hash)},
      {"metaBlockIndexBytes", CUint(r.meta_block_index_bytes)},
      {"metaBlockIndexChunks",
       CanonicalObjectIDArray(r.meta_block_index_chunks)},
      {"metaBlockCount", CUint(r.meta_block_count)},
      {"metaBlockBytes", CUint(r.meta_block_bytes)},
      {"externalExtentObjects", CUint(r.external_extent_objects)},
      {"extraObjects", CUint(r.extra_objects)},
      {"dataChunkRefs", CUint(r.data_chunk_refs)},
  });
}

// Returns the top-level fields as a list for CanonicalJSONObject. The nested groups are wrapped in
// CObject here, while the root comes from MetadataRootValue.
std::vector<CanonicalField> ManifestFields(const Manifest& m) {
  const auto& d = m.data_chunk_refs;
  const auto& c = m.chunker_config;
  const auto& oc = m.object_counts;
  const auto& oh = m.object_hashes;
  // Built apart from the other groups because its second field is conditional.
  std::vector<CanonicalField> enc = {
      {"mode", CString(m.encryption_config.mode)}};
  // An empty mode and "none" both leave the key out, so two manifests that differ only in this
  // encode to the same bytes. Decoding those bytes gives the empty string. A stored manifest that
  // spells out "none" fails the final comparison in the decoder, since the encoder would have
  // dropped it.
  const std::string& pem = m.encryption_config.path_encryption_mode;
  if (!pem.empty() && pem != kPathEncryptionNone)
    enc.push_back({"pathEncryptionMode", CString(pem)});
  return {
      {"formatVersion", CUint(m.format_version)},
      {"repoID", CString(m.repo_id)},
      {"sourceID", CString(m.source_id)},
      {"revisionID", CString(m.revision_id)},
      {"metadataRoot", MetadataRootValue(m.metadata_root)},
      {"dataChunkRefs",
       CObject({{"count", CUint(d.count)},
                {"plainBytes", CUint(d.plain_bytes)},
                {"plainHash", CanonicalHash32(d.plain_hash)},
                {"dataChunkIDsHash", CanonicalHash32(d.data_chunk_ids_hash)}})},
      {"chunkerConfig",
       CObject({{"cdcAlgorithm", CString(c.cdc_algorithm)},
                {"minSize", CUint(c.min_size)},
                {"avgSize", CUint(c.avg_size)},
                {"maxSize", CUint(c.max_size)},
                {"gearTableVersion", CString(c.gear_table_version)},
                {"normalizationVersion", CString(c.normalization_version)}})},
      {"encryptionConfig", CObject(std::move(enc))},
      {"redundancyConfig",
       CObject({{"mode", CString(m.redundancy_config.mode)}})},
      {"objectCounts",
       CObject({{"dataChunks", CUint(oc.data_chunks)},
                {"externalExtentChunks", CUint(oc.external_extent_chunks)},
                {"extraChunks", CUint(oc.extra_chunks)},
                {"metaBlockIndexes", CUint(oc.meta_block_indexes)},
                {"metaBlocks", CUint(oc.meta_blocks)}})},
      {"objectHashes",
       CObject(
           {{"dataChunksHash", CanonicalHash32(oh.data_chunks_hash)},
            {"metadataObjectsHash", CanonicalHash32(oh.metadata_objects_hash)},
            {"referencedObjectsHash",
             CanonicalHash32(oh.referenced_objects_hash)}})},
  };
}

// The wire form: identifiers and digests still as text.
struct WireRoot {
  uint16_t format_version = 0;
  std::string meta_block_index_id, meta_block_index_hash;
  uint64_t meta_block_index_bytes = 0;
  // Each entry is decoded separately later, and the order of the list is kept.
  std::vector<std::string> meta_block_index_chunks;
  uint64_t meta_block_count = 0, metaBlockBytes = 0, externalExtentObjects = 0,
           extraObjects = 0, dataChunkRefs = 0;
};
struct WireManifest {
  uint16_t format_version = 0;
  std::string repo_id, source_id, revision_id;
  WireRoot root;
  uint64_t count = 0, plainBytes = 0;
  std::string plain_hash, data_chunk_ids_hash;
  // These groups hold only plain strings and integers, so the binder fills the final types
  // directly and the decoder copies them whole.
  ChunkerConfig chunker;
  EncryptionConfig enc;
  RedundancyConfig red;
  ObjectCounts counts;
  std::string data_chunks_hash, metadata_objects_hash, referenced_objects_hash;
};

// Pairs each accepted key with a setter that writes through a pointer into *w. A nested object
// gets a lambda that calls BindObject again with its own key table, so a key is known only at its
// own level. An undeclared key is an error, which means a field the encoder writes but this table
// lacks would make every such manifest undecodable.
base::Error BindManifest(const wire::Json& j, WireManifest* w) {
  using namespace wire;
  auto& r = w->root;
  return BindObject(
      j,
      {
          {"formatVersion", UintN(&w->format_version)},
          {"repoID", String(&w->repo_id)},
          {"sourceID", String(&w->source_id)},
          {"revisionID", String(&w->revision_id)},
          {"metadataRoot",
           [&r](const Json& v) {
             // Inside the root, dataChunkRefs is a plain number. The key of the same name at the
             // top level is an object.
             return BindObject(
                 v,
                 {
                     {"formatVersion", UintN(&r.format_version)},
                     {"metaBlockIndexID", String(&r.meta_block_index_id)},
                     {"metaBlockIndexHash", String(&r.meta_block_index_hash)},
                     {"metaBlockIndexBytes", Uint(&r.meta_block_index_bytes)},
                     {"metaBlockIndexChunks",
                      StringList(&r.meta_block_index_chunks)},
                     {"metaBlockCount", Uint(&r.meta_block_count)},
                     {"metaBlockBytes", Uint(&r.metaBlockBytes)},
                     {"externalExtentObjects", Uint(&r.externalExtentObjects)},
                     {"extraObjects", Uint(&r.extraObjects)},
                     {"dataChunkRefs", Uint(&r.dataChunkRefs)},
                 });
           }},
          {"dataChunkRefs",
           [w](const Json& v) {
             return BindObject(
                 v, {
                        {"count", Uint(&w->count)},
                        {"plainBytes", Uint(&w->plainBytes)},
                        {"plainHash", String(&w->plain_hash)},
                        {"dataChunkIDsHash", String(&w->data_chunk_ids_hash)},
                    });
           }},
          {"chunkerConfig",
           [c = &w->chunker](const Json& v) {
             // The sizes are 32-bit fields, and a number that does not fit is refused here rather
             // than cut: 4294967296 for minSize is an error.
             return BindObject(
                 v, {
                        {"cdcAlgorithm", String(&c->cdc_algorithm)},
                        {"minSize", UintN(&c->min_size)},
                        {"avgSize", UintN(&c->avg_size)},
                        {"maxSize", UintN(&c->max_size)},
                        {"gearTableVersion", String(&c->gear_table_version)},
                        {"normalizationVersion",
                         String(&c->normalization_version)},
                    });
           }},
          {"encryptionConfig",
           [e = &w->enc](const Json& v) {
             // The second key may be missing from the input, in which case path_encryption_mode
             // stays empty.
             return BindObject(
                 v, {{"mode", String(&e->mode)},
                     {"pathEncryptionMode", String(&e->path_encryption_mode)}});
           }},
          {"redundancyConfig",
           [rc = &w->red](const Json& v) {
             return BindObject(v, {{"mode", String(&rc->mode)}});
           }},
          {"objectCounts",
           [oc = &w->counts](const Json& v) {
             return BindObject(
                 v, {
                        {"dataChunks", Uint(&oc->data_chunks)},
                        {"externalExtentChunks",
                         Uint(&oc->external_extent_chunks)},
                        {"extraChunks", Uint(&oc->extra_chunks)},
                        {"metaBlockIndexes", Uint(&oc->meta_block_indexes)},
                        {"metaBlocks", Uint(&oc->meta_blocks)},
                    });
           }},
          {"objectHashes",
           [w](const Json& v) {
             return BindObject(
                 v,
                 {
                     {"dataChunksHash", String(&w->data_chunks_hash)},
                     {"metadataObjectsHash", String(&w->metadata_objects_hash)},
                     {"referencedObjectsHash",
                      String(&w->referenced_objects_hash)},
                 });
           }},
      });
}

}  // namespace

// The serializer appends to a string, which is copied into bytes once it has succeeded. On an
// error the partly filled string is dropped.
base::Result<std::vector<uint8_t>> MetadataRoot::CanonicalJSON() const {
  std::string buf;
  if (auto err = MetadataRootValue(*this)->AppendCanonicalJSON(buf))
    return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

base::Result<std::vector<uint8_t>> Manifest::CanonicalJSON() const {
  return CanonicalJSONObject(ManifestFields(*this));
}

// These values are written into the manifest text, so changing one changes the bytes of every
// manifest encoded with the defaults. The sizes are 2^20, 2^22 and 2^24.
ChunkerConfig DefaultChunkerConfig() {
  return ChunkerConfig{
      .cdc_algorithm = "quillora-fastcdc-v1",
      .min_size = 1048576,
      .avg_size = 4194304,
      .max_size = 16777216,
      .gear_table_version = "dorwick-fastcdc-20230701",
      .normalization_version = "maskS-log2avg-plus1-maskL-log2avg-minus1",
  };
}

// The order of the steps decides which error is reported when the input has several: syntax and
// binding first, then hex fields, then required fields, and the byte comparison last.
base::Result<Manifest> DecodeManifestCanonicalJSON(
    std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  // The parser's message becomes the detail of kErrInvalidCanonical, so callers can still match on
  // the error kind.
  if (!j)
    return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  WireManifest w;
  if (auto err = BindManifest(*j, &w))
    return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));

  Manifest m;
  auto& r = m.metadata_root;
  // The root's index id, index hash and chunk ids are decoded before the other digests, so a bad
  // one here is the one reported.
  auto id = DecodeObjectIDHex(w.root.meta_block_index_id);
  if (!id) return base::Fail(id.error());
  r.meta_block_index_id = *id;
  auto h = DecodeHash32Hex(w.root.meta_block_index_hash);
  if (!h) return base::Fail(h.error());
  r.meta_block_index_hash = *h;
  // A null list passes the binder and leaves nothing to decode here. It is refused by the final
  // comparison, because the encoder does not write null.
  for (const auto& c : w.root.meta_block_index_chunks) {
    auto cid = DecodeObjectIDHex(c);
    if (!cid) return base::Fail(cid.error());
    r.meta_block_index_chunks.push_back(*cid);
  }
  r.format_version = w.root.format_version;
  r.meta_block_index_bytes = w.root.meta_block_index_bytes;
  r.meta_block_count = w.root.meta_block_count;
  r.meta_block_bytes = w.root.metaBlockBytes;
  r.external_extent_objects = w.root.externalExtentObjects;
  r.extra_objects = w.root.extraObjects;
  r.data_chunk_refs = w.root.dataChunkRefs;

  // Each pair holds pointers to the text in w and to its destination in m, so one loop decodes all
  // five digests and stops at the first bad one.
  for (auto [text, out] :
       {std::pair{&w.plain_hash, &m.data_chunk_refs.plain_hash},
        std::pair{&w.data_chunk_ids_hash,
                  &m.data_chunk_refs.data_chunk_ids_hash},
        std::pair{&w.data_chunks_hash, &m.object_hashes.data_chunks_hash},
        std::pair{&w.metadata_objects_hash,
                  &m.object_hashes.metadata_objects_hash},
        std::pair{&w.referenced_objects_hash,
                  &m.object_hashes.referenced_objects_hash}}) {
    auto d = DecodeHash32Hex(*text);
    if (!d) return base::Fail(d.error());
    *out = *d;
  }
  m.data_chunk_refs.count = w.count;
  m.data_chunk_refs.plain_bytes = w.plainBytes;
  m.format_version = w.format_version;
  m.repo_id = w.repo_id;
  m.source_id = w.source_id;
  m.revision_id = w.revision_id;
  m.chunker_config = w.chunker;
  m.encryption_config = w.enc;
  m.redundancy_config = w.red;
  m.object_counts = w.counts;

  // Tested before the comparison, so a well-formed manifest with version 2 reports the required
  // fields and not a canonical mismatch.
  if (m.format_version != 1 || m.repo_id.empty() || m.source_id.empty() ||
      m.revision_id.empty())
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "manifest required fields"));
  auto again = m.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  // This form of std::equal takes both ends and so compares the lengths too. A trailing newline is
  // a mismatch.
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end()))
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "manifest is not canonical"));
  return m;
}

}  // namespace reduvoduvi::format
