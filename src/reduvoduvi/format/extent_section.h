// Extent section (section 3 of a metablock): one extent record per entry,
// saying where the entry's file content lies: nothing, inline extents (file
// ranges mapped onto data chunk ranges) or a pointer to external extent
// pages. Chunks used by several inline extents are stored once in a chunk
// reference table.
#ifndef TESSARINE_REDUVODUVI_FORMAT_EXTENT_SECTION_H_
#define TESSARINE_REDUVODUVI_FORMAT_EXTENT_SECTION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::format {

// Extent record kinds (the item record numbers the same cases 0, 1, 3).
using ExtentRecordKind = uint8_t;
inline constexpr ExtentRecordKind kExtentRecordNone = 0;
inline constexpr ExtentRecordKind kExtentRecordInline = 1;
inline constexpr ExtentRecordKind kExtentRecordExternal = 2;

struct InlineExtentV1 {
  uint64_t file_offset = 0;
  uint64_t plain_length = 0;
  ChunkID data_chunk_id;
  Hash32 data_chunk_hash;
  uint64_t chunk_plain_offset = 0;
  uint64_t chunk_cipher_offset = 0;
  uint32_t dare_package_index = 0;
  uint32_t dare_package_offset = 0;
  bool operator==(const InlineExtentV1&) const = default;
};

struct ExternalExtentRecordV1 {
  uint32_t extent_count = 0;
  ObjectID external_extent_chunk_id;  // the external extent index object
  bool operator==(const ExternalExtentRecordV1&) const = default;
};

struct ExtentRecordV1 {
  ExtentRecordKind kind = kExtentRecordNone;
  std::vector<InlineExtentV1> inline_extents;      // kind 1
  std::optional<ExternalExtentRecordV1> external;  // kind 2
  bool operator==(const ExtentRecordV1&) const = default;
};

class ExtentSectionV1 {
 public:
  uint32_t ItemCount() const { return static_cast<uint32_t>(records_.size()); }
  // The record, owned by the section; out of range: bare kErrInvalidCount.
  base::Result<const ExtentRecordV1*> Record(uint32_t index) const;
  struct InlineLookup {
    InlineExtentV1 extent;
    uint64_t offset_in_extent = 0;
  };
  // The first inline extent of record `index` that holds `file_offset`.
  base::Result<InlineLookup> LookupInlineExtent(uint32_t index,
                                                uint64_t file_offset) const;

 private:
  friend base::Result<ExtentSectionV1> DecodeExtentSectionV1(
      std::span<const uint8_t>);
  std::vector<ExtentRecordV1> records_;
};

base::Result<std::vector<uint8_t>> EncodeExtentSectionV1(
    std::span<const ExtentRecordV1> records);
base::Result<ExtentSectionV1> DecodeExtentSectionV1(
    std::span<const uint8_t> data);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_EXTENT_SECTION_H_
