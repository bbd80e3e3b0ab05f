// The manifest of one revision: ties the metadata tree to a summary of its
// data chunks, the chunker, encryption and redundancy settings, object
// counts and object hashes. A running summary builder collects the chunks
// as the run records them.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_MANIFEST_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/datastream/records.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/metadata/stream_writer.h"

namespace reduvoduvi::repository {

struct ManifestDataChunkSummary {
  uint64_t count = 0;
  uint64_t plain_bytes = 0;
  format::Hash32 plain_hash;           // same value as the next field
  format::Hash32 data_chunk_ids_hash;  // BLAKE3 of the IDs in added order
  bool operator==(const ManifestDataChunkSummary&) const = default;
};

// Not safe for concurrent use.
class ManifestDataChunkSummaryBuilder {
 public:
  void AddChunkID(uint64_t plain_size, const format::ObjectID& id);
  ManifestDataChunkSummary Summary() const;

 private:
  uint64_t count_ = 0;
  uint64_t plain_bytes_ = 0;
  format::Hasher ids_hash_;
};

format::Manifest BuildManifest(
    std::string_view repo_id, std::string_view source_id,
    std::string_view revision_id, const metadata::BuiltMetadata& built,
    const std::vector<datastream::DataChunk>& chunks,
    const std::optional<ManifestDataChunkSummary>& summary);

struct StoredManifest {
  blobstore::ObjectRef ref;
  std::vector<uint8_t> bytes;
};

base::Result<StoredManifest> StoreManifest(const base::Context& ctx,
                                           blobstore::BlobStore& store,
                                           std::span<const uint8_t> key,
                                           const format::Manifest& manifest);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_MANIFEST_H_
