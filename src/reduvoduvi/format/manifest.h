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
  uint16_t FormatVersion = 0;
  ObjectID MetaBlockIndexID;
  Hash32 MetaBlockIndexHash;
  uint64_t MetaBlockIndexBytes = 0;
  std::vector<ObjectID> MetaBlockIndexChunks;
  uint64_t MetaBlockCount = 0;
  uint64_t MetaBlockBytes = 0;
  uint64_t ExternalExtentObjects = 0;
  uint64_t ExtraObjects = 0;
  uint64_t DataChunkRefs = 0;
  bool operator==(const MetadataRoot&) const = default;

  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

struct DataChunkRefsSummary {
  uint64_t Count = 0;
  uint64_t PlainBytes = 0;
  Hash32 PlainHash;
  Hash32 DataChunkIDsHash;
  bool operator==(const DataChunkRefsSummary&) const = default;
};

struct ChunkerConfig {
  std::string CDCAlgorithm;
  uint32_t MinSize = 0;
  uint32_t AvgSize = 0;
  uint32_t MaxSize = 0;
  std::string GearTableVersion;
  std::string NormalizationVersion;
  bool operator==(const ChunkerConfig&) const = default;
};

struct EncryptionConfig {
  std::string Mode;
  std::string PathEncryptionMode;  // "" and "none" are not written
  bool operator==(const EncryptionConfig&) const = default;
};

struct RedundancyConfig {
  std::string Mode;
  bool operator==(const RedundancyConfig&) const = default;
};

struct ObjectCounts {
  uint64_t DataChunks = 0;
  uint64_t ExternalExtentChunks = 0;
  uint64_t ExtraChunks = 0;
  uint64_t MetaBlockIndexes = 0;
  uint64_t MetaBlocks = 0;
  bool operator==(const ObjectCounts&) const = default;
};

struct ObjectHashes {
  Hash32 DataChunksHash;
  Hash32 MetadataObjectsHash;
  Hash32 ReferencedObjectsHash;
  bool operator==(const ObjectHashes&) const = default;
};

struct Manifest {
  uint16_t FormatVersion = 0;
  std::string RepoID;
  std::string SourceID;
  std::string RevisionID;
  format::MetadataRoot MetadataRoot;
  DataChunkRefsSummary DataChunkRefs;
  format::ChunkerConfig ChunkerConfig;
  format::EncryptionConfig EncryptionConfig;
  format::RedundancyConfig RedundancyConfig;
  format::ObjectCounts ObjectCounts;
  format::ObjectHashes ObjectHashes;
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
base::Result<Manifest> DecodeManifestCanonicalJSON(std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_MANIFEST_H_
