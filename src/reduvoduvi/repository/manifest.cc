/*
 * Condenses a run's data chunks into a count, a byte total and one hash, joins them with the
 * metadata tree's root and counts in a manifest, and stores the manifest's canonical JSON as a
 * blob. The builder can be fed chunk by chunk and its summary handed to BuildManifest, which
 * otherwise derives the same values from the chunk list. StoreManifest makes the object's
 * reference from the very bytes it then puts.
 */
#include "reduvoduvi/repository/manifest.h"

#include "reduvoduvi/cdc/cdc.h"

namespace reduvoduvi::repository {

void ManifestDataChunkSummaryBuilder::AddChunkID(uint64_t plain_size,
                                                 const format::ObjectID& id) {
  count_++;
  plain_bytes_ += plain_size;
  // The IDs are hashed back to back, so the same chunks in another order give the same count and
  // total but another hash.
  ids_hash_.Update(std::span<const uint8_t>(id.bytes));
}

ManifestDataChunkSummary ManifestDataChunkSummaryBuilder::Summary() const {
  format::Hash32 h = ids_hash_.Sum();
  return {count_, plain_bytes_, h, h};
}

format::Manifest BuildManifest(
    std::string_view repo_id, std::string_view source_id,
    std::string_view revision_id, const metadata::BuiltMetadata& built,
    const std::vector<datastream::DataChunk>& chunks,
    const std::optional<ManifestDataChunkSummary>& summary) {
  ManifestDataChunkSummary s;
  // A given summary wins and chunks is then not read, so the caller may pass an empty list with
  // it.
  if (summary) {
    s = *summary;
  } else {
    ManifestDataChunkSummaryBuilder b;
    for (const datastream::DataChunk& c : chunks)
      b.AddChunkID(c.plain_size, c.id);
    s = b.Summary();
  }
  format::Manifest m;
  m.format_version = 1;
  m.repo_id = std::string(repo_id);
  m.source_id = std::string(source_id);
  m.revision_id = std::string(revision_id);
  m.metadata_root = built.root;
  m.data_chunk_refs = {s.count, s.plain_bytes, s.plain_hash,
                       s.data_chunk_ids_hash};
  m.chunker_config = format::DefaultChunkerConfig();
  m.encryption_config.mode = "none";
  m.redundancy_config.mode = "none";
  m.object_counts.data_chunks = s.count;
  m.object_counts.external_extent_chunks =
      static_cast<uint64_t>(built.external_count);
  m.object_counts.extra_chunks = 0;
  m.object_counts.meta_block_indexes = 1;
  m.object_counts.meta_blocks = built.blocks.size();
  m.object_hashes.data_chunks_hash = s.data_chunk_ids_hash;
  m.object_hashes.metadata_objects_hash = format::HashBytes(built.index_bytes);
  return m;
}

base::Result<StoredManifest> StoreManifest(const base::Context& ctx,
                                           blobstore::BlobStore& store,
                                           std::span<const uint8_t> key,
                                           const format::Manifest& manifest) {
  base::Result<std::vector<uint8_t>> bytes = manifest.CanonicalJSON();
  if (!bytes) return base::Fail(bytes.error());
  base::Result<blobstore::ObjectRef> ref =
      blobstore::NewObjectRef("manifest", key, *bytes);
  if (!ref) return base::Fail(ref.error());
  if (base::Error e = blobstore::PutBytes(ctx, store, *ref, *bytes)) {
    return base::Fail(e);
  }
  // Reached only once the put succeeded. The returned bytes are those the reference was made from.
  return StoredManifest{*ref, std::move(*bytes)};
}

}  // namespace reduvoduvi::repository
