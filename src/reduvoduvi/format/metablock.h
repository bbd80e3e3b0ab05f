// The metablock container: a 96-byte header, a table of five sections and
// the section bodies, each 8-aligned and zero-padded; and the fixed 128-byte
// item record of every entry (section 1). Entry i of a block is item record
// i, path i, extent record i and extra list i of the other sections.
#ifndef TESSARINE_REDUVODUVI_FORMAT_METABLOCK_H_
#define TESSARINE_REDUVODUVI_FORMAT_METABLOCK_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/warning.h"

namespace reduvoduvi::format {

// 1 regular file, 2 directory, 3 symbolic link, 4 special file.
using ItemKind = uint16_t;
inline constexpr ItemKind kItemFile = 1;
inline constexpr ItemKind kItemDir = 2;
inline constexpr ItemKind kItemSymlink = 3;
inline constexpr ItemKind kItemSpecial = 4;

// Item record's extent kind: 0 none, 1 inline, 3 external pages; 2 is
// accepted on reading and never written.
using ExtentKind = uint8_t;
inline constexpr ExtentKind kExtentKindNone = 0;
inline constexpr ExtentKind kExtentKindInline = 1;
inline constexpr ExtentKind kExtentKindExternal = 3;

using ExtraKind = uint8_t;  // 1: the entry has extra TLVs

using MetaBlockSectionV1 = uint16_t;
inline constexpr MetaBlockSectionV1 kSectionItems = 1;
inline constexpr MetaBlockSectionV1 kSectionPaths = 2;
inline constexpr MetaBlockSectionV1 kSectionExtents = 3;
inline constexpr MetaBlockSectionV1 kSectionExtras = 4;
inline constexpr MetaBlockSectionV1 kSectionRefSummary = 5;

inline constexpr size_t kMetaBlockHeaderSize = 96;
inline constexpr size_t kMetaBlockTableEnd = 216;
inline constexpr size_t kMetaItemRecordSize = 128;

struct MetaBlockV1 {
  uint32_t item_count = 0;
  uint16_t restart_interval = 0;
  std::vector<uint8_t> item_section;
  std::vector<uint8_t> path_section;
  std::vector<uint8_t> extent_section;
  std::vector<uint8_t> extra_section;
  std::vector<uint8_t> ref_summary;

  // A fresh copy of a section body (empty for an unknown id).
  std::vector<uint8_t> SectionBytes(MetaBlockSectionV1 id) const;
};

// Writes the container around the five bodies as given; checks nothing.
base::Result<std::vector<uint8_t>> EncodeMetaBlockV1(const MetaBlockV1& b);
// Checks the whole container; the bodies are copied, not decoded.
base::Result<MetaBlockV1> DecodeMetaBlockV1(std::span<const uint8_t> data);

struct MetaItemRecordV1 {
  ItemKind kind = 0;
  uint16_t flags = 0;
  uint16_t depth = 0;
  format::BackupState backup_state = 0;
  format::ExtentKind extent_kind = 0;
  format::ExtraKind extra_kind = 0;
  format::WarningKind warning_kind = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t attr_flags = 0;
  int64_t mtime = 0;
  uint64_t size = 0;
  format::PathHash128 path_hash128;
  format::PathHash128 parent_path_hash128;
  Hash32 content_hash;
  bool operator==(const MetaItemRecordV1&) const = default;

  base::Error Validate() const;
  // Validates, then writes the 128 bytes.
  base::Result<std::vector<uint8_t>> Encode() const;
  // Appends the 128 bytes (validating first) to out.
  base::Error AppendTo(std::vector<uint8_t>& out) const;
};

// Exactly 128 bytes, then the value rules.
base::Result<MetaItemRecordV1> DecodeMetaItemRecordV1(
    std::span<const uint8_t> b);

// bytes[start, end) must be zero (bounds checked first).
base::Error CheckZeroPadding(std::span<const uint8_t> b, int64_t start,
                             int64_t end);
// offset + size (formed in 64 bits) must not pass total.
base::Error CheckRange(uint64_t total, uint32_t offset, uint32_t size);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_METABLOCK_H_
