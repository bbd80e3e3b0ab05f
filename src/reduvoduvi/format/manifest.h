// The revision manifest: where a revision's metadata tree begins, a summary
// of its data chunks, and the chunking, encryption and redundancy settings it
// was written with. Stored as canonical JSON in an object of kind "manifest".
#ifndef TESSARINE_REDUVODUVI_FORMAT_MANIFEST_H_
#define TESSARINE_REDUVODUVI_FORMAT_MANIFEST_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::format {

inline constexpr char kPathEncryptionNone[] = "none";
inline constexpr char kPathEncryptionPathIndexV1[] = "path-index-v1";

struct MetadataRoot {
  uint16_t format_version = 0;
  ObjectID meta_block_index_id;
  Hash32 meta_block_index_hash;
  uint64_t meta_block_index_bytes = 0;
  std::vector<ObjectID> meta_block_index_chunks;
  uint64_t meta_block_count = 0;
  uint64_t meta_block_bytes = 0;
  uint64_t external_extent_objects = 0;
  uint64_t extra_objects = 0;
  uint64_t data_chunk_refs = 0;
  bool operator==(const MetadataRoot&) const = default;

  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

struct DataChunkRefsSummary {
  uint64_t count = 0;
  uint64_t plain_bytes = 0;
  Hash32 plain_hash;
  Hash32 data_chunk_ids_hash;
  bool operator==(const DataChunkRefsSummary&) const = default;
};

struct ChunkerConfig {
  std::string cdc_algorithm;
  uint32_t min_size = 0;
  uint32_t avg_size = 0;
  uint32_t max_size = 0;
  std::string gear_table_version;
  std::string normalization_version;
  bool operator==(const ChunkerConfig&) const = default;
};

struct EncryptionConfig {
  std::string mode;
  std::string path_encryption_mode;  // "" and "none" are not written
  bool operator==(const EncryptionConfig&) const = default;
};

struct RedundancyConfig {
  std::string mode;
  bool operator==(const RedundancyConfig&) const = default;
};

struct ObjectCounts {
  uint64_t data_chunks = 0;
  uint64_t external_extent_chunks = 0;
  uint64_t extra_chunks = 0;
  uint64_t meta_block_indexes = 0;
  uint64_t meta_blocks = 0;
  bool operator==(const ObjectCounts&) const = default;
};

struct ObjectHashes {
  Hash32 data_chunks_hash;
  Hash32 metadata_objects_hash;
  Hash32 referenced_objects_hash;
  bool operator==(const ObjectHashes&) const = default;
};

struct Manifest {
  uint16_t format_version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  format::MetadataRoot metadata_root;
  DataChunkRefsSummary data_chunk_refs;
  format::ChunkerConfig chunker_config;
  format::EncryptionConfig encryption_config;
  format::RedundancyConfig redundancy_config;
  format::ObjectCounts object_counts;
  format::ObjectHashes object_hashes;
  bool operator==(const Manifest&) const = default;

  // Encodes what it is given; does not validate.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

// "quillora-fastcdc-v1", 1 MiB / 4 MiB / 16 MiB, "dorwick-fastcdc-20230701",
// "maskS-log2avg-plus1-maskL-log2avg-minus1".
ChunkerConfig DefaultChunkerConfig();

// Strict decoding: syntax/unknown key/type errors wrap kErrInvalidCanonical
// with the decoder's message; hex fields use the strict hex decoding;
// "manifest required fields"; "manifest is not canonical".
base::Result<Manifest> DecodeManifestCanonicalJSON(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_MANIFEST_H_
