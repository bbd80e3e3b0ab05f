/*
 * Encodes and decodes two binary layouts: a metablock container with five sections, and the
 * 128-byte item record. The container decoder checks the header, reads the section table, sorts it
 * by offset and walks the bodies, so that every byte after the table is either part of a body or
 * zero padding. Section bodies are opaque to the container code, which neither parses records nor
 * compares them with the item count. The record encoder and decoder share one validation, so both
 * sides accept the same values.
 */
#include "reduvoduvi/format/metablock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {

namespace {

// The stored container, every integer little-endian:
//
//   offset  width  content
//        0      8  magic "QXMBLK01"
//        8      2  header size, 96
//       10      2  format version, 1
//       12      4  reserved, zero
//       16      4  item count
//       20      2  restart interval
//       22      2  section count, 5
//       24      4  offset of the section table, 96
//       28      4  size of the section table, 120
//       32     64  reserved, zero
//       96    120  section table: 5 entries of 24 bytes
//      216    ...  section bodies, each at a multiple of 8 and zero-padded
//                  to the next one, in ascending offset order
//
// A section table entry:
//
//   offset  width  content
//        0      2  section id (kSectionItems .. kSectionRefSummary)
//        2      2  reserved, zero
//        4      4  offset of the body from the start of the object
//        8      4  size of the body
//       12     12  reserved, zero
//
// An empty body shares its offset with the body after it; the object ends
// exactly at the padded end of the last body.
constexpr char kMagic[] = "QXMBLK01";
// Given separately because the array also holds a terminating zero byte, which is not part of the
// format.
constexpr size_t kMagicSize = 8;
constexpr uint16_t kVersion = 1;
constexpr size_t kOffHeaderSize = 8;
constexpr size_t kOffVersion = 10;
constexpr size_t kOffReserved = 12;
constexpr size_t kOffItemCount = 16;
constexpr size_t kOffRestartInterval = 20;
constexpr size_t kOffSectionCount = 22;
constexpr size_t kOffTableOffset = 24;
constexpr size_t kOffTableSize = 28;
constexpr size_t kOffReservedTail = 32;
// The section ids run without gaps from 1, so the last id is also the count. A new section has to
// take the next id, and it moves the end of the table.
constexpr uint16_t kSectionCount = kSectionRefSummary;
constexpr size_t kEntrySize = 24;
constexpr uint32_t kTableSize = kSectionCount * kEntrySize;
// The header and table sizes have to add up to the constant from the header file: 96 + 5 * 24 =
// 216.
static_assert(kMetaBlockHeaderSize + kTableSize == kMetaBlockTableEnd);
constexpr size_t kEntryId = 0;
constexpr size_t kEntryReserved = 2;
constexpr size_t kEntryOffset = 4;
constexpr size_t kEntryBodySize = 8;
constexpr size_t kEntryReservedTail = 12;

// The body of section `id` in the block (nullptr for an unknown id).
template <typename Block>
auto* BodyField(Block& b, MetaBlockSectionV1 id) {
  using Body =
      std::conditional_t<std::is_const_v<Block>, const std::vector<uint8_t>,
                         std::vector<uint8_t>>;
  // Body is const when the block is const, so the encoder can read and the decoder can assign
  // through the same switch.
  switch (id) {
    case kSectionItems:
      return static_cast<Body*>(&b.item_section);
    case kSectionPaths:
      return static_cast<Body*>(&b.path_section);
    case kSectionExtents:
      return static_cast<Body*>(&b.extent_section);
    case kSectionExtras:
      return static_cast<Body*>(&b.extra_section);
    case kSectionRefSummary:
      return static_cast<Body*>(&b.ref_summary);
  }
  // The cast is needed because a bare nullptr gives the return type nothing to be deduced from.
  return static_cast<Body*>(nullptr);
}

}  // namespace

// Checks the half-open range from start to end. An empty range passes, which the layout walk
// relies on when two bodies touch.
base::Error CheckZeroPadding(std::span<const uint8_t> b, int64_t start,
                             int64_t end) {
  // The first two tests prove that end is not negative before it is cast to unsigned.
  if (start < 0 || end < start || static_cast<uint64_t>(end) > b.size()) {
    return WithDetail(kErrInvalidSection, "padding range");
  }
  if (!le::AllZero(b.data() + start, static_cast<size_t>(end - start))) {
    return kErrInvalidPadding;
  }
  return {};
}

// The sum is taken in 64 bits, so offset 0xFFFFFFFF with size 1 gives 2^32 and is refused instead
// of wrapping to 0. An empty range that begins exactly at the end passes.
base::Error CheckRange(uint64_t total, uint32_t offset, uint32_t size) {
  if (uint64_t{offset} + uint64_t{size} > total) {
    return WithDetail(kErrInvalidSection, "range out of bounds");
  }
  return {};
}

// Returns a copy. An unknown id gives an empty vector, just as an empty section does.
std::vector<uint8_t> MetaBlockV1::SectionBytes(MetaBlockSectionV1 id) const {
  const std::vector<uint8_t>* f = BodyField(*this, id);
  return f ? *f : std::vector<uint8_t>{};
}

// Writes the layout described at the top of this file.
base::Result<std::vector<uint8_t>> EncodeMetaBlockV1(const MetaBlockV1& b) {
  // Adds up the exact final size, with each body rounded up to 8. Bodies of 128 and 10 bytes and
  // three empty ones give 216 + 128 + 16 = 360.
  size_t total = kMetaBlockTableEnd;
  for (MetaBlockSectionV1 id = kSectionItems; id <= kSectionRefSummary; ++id) {
    total += le::Align8(BodyField(b, id)->size());
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  le::AppendString(out, std::string_view(kMagic, kMagicSize));
  // The header fields are appended in offset order with no positions given, so adding or moving
  // one line shifts everything after it.
  le::AppendU16(out, kMetaBlockHeaderSize);
  le::AppendU16(out, kVersion);
  le::AppendU32(out, 0);
  le::AppendU32(out, b.item_count);
  le::AppendU16(out, b.restart_interval);
  le::AppendU16(out, kSectionCount);
  le::AppendU32(out, kMetaBlockHeaderSize);
  le::AppendU32(out, kTableSize);
  le::AppendZeros(out, kMetaBlockHeaderSize - kOffReservedTail);
  // The table is reserved as zeros and filled in below, once each offset is known. The reserved
  // bytes of the entries are never written and so stay zero.
  le::AppendZeros(out, kTableSize);
  uint64_t pos = kMetaBlockTableEnd;
  for (MetaBlockSectionV1 id = kSectionItems; id <= kSectionRefSummary; ++id) {
    const std::vector<uint8_t>& body = *BodyField(b, id);
    pos = le::Align8(pos);
    out.resize(pos, 0);
    // Taken after the resize and used only before the body is appended, since either could move
    // the buffer.
    uint8_t* e =
        out.data() + kMetaBlockHeaderSize + (id - kSectionItems) * kEntrySize;
    le::PutU16(e + kEntryId, id);
    le::PutU32(e + kEntryOffset, static_cast<uint32_t>(pos));
    le::PutU32(e + kEntryBodySize, static_cast<uint32_t>(body.size()));
    le::AppendBytes(out, body);
    // A 130-byte body at 216 ends at 346 and is padded to 352, where the next one begins. An empty
    // body adds nothing, so the next entry gets the same offset.
    le::PadTo8(out);
    pos = out.size();
  }
  return out;
}

base::Result<MetaBlockV1> DecodeMetaBlockV1(std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  // The whole header has to be present before any fixed offset in it is read.
  if (n < kMetaBlockHeaderSize) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = data.data();
  if (std::memcmp(p, kMagic, kMagicSize) != 0) {
    return base::Fail(kErrInvalidMagic);
  }
  if (le::U16(p + kOffHeaderSize) != kMetaBlockHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "metablock header size"));
  }
  if (le::U16(p + kOffVersion) != kVersion) {
    return base::Fail(kErrUnsupportedVersion);
  }
  if (auto e = CheckZeroPadding(data, kOffReserved, kOffItemCount)) {
    return base::Fail(e);
  }
  if (auto e = CheckZeroPadding(data, kOffReservedTail, kMetaBlockHeaderSize)) {
    return base::Fail(e);
  }
  if (le::U16(p + kOffSectionCount) != kSectionCount) {
    return base::Fail(WithDetail(kErrInvalidCount, "metablock section count"));
  }
  if (le::U32(p + kOffTableOffset) != kMetaBlockHeaderSize) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "metablock section table"));
  }
  if (le::U32(p + kOffTableSize) != kTableSize) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "metablock section table size"));
  }
  // The header's table offset and size have just been matched against these constants. The input
  // must now reach byte 216 before the loop below reads the entries.
  if (auto e = CheckRange(n, kMetaBlockHeaderSize, kTableSize))
    return base::Fail(e);

  struct Desc {
    MetaBlockSectionV1 typ;
    uint32_t offset;
    uint32_t size;
  };
  std::array<Desc, kSectionCount> descs;
  // Indexed by section id, with slot 0 unused. Five entries with five valid ids and no repeats
  // mean that each section is present exactly once, in whatever table order.
  bool seen[kSectionRefSummary + 1] = {};
  for (size_t i = 0; i < kSectionCount; ++i) {
    const uint8_t* e = p + kMetaBlockHeaderSize + i * kEntrySize;
    if (!le::AllZero(e + kEntryReserved, kEntryOffset - kEntryReserved) ||
        !le::AllZero(e + kEntryReservedTail, kEntrySize - kEntryReservedTail)) {
      return base::Fail(
          WithDetail(kErrInvalidPadding, "metablock entry reserved"));
    }
    const MetaBlockSectionV1 id = le::U16(e + kEntryId);
    // The range tests come first and keep the index into seen within bounds.
    if (id < kSectionItems || id > kSectionRefSummary || seen[id]) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "metablock section type"));
    }
    seen[id] = true;
    descs[i] = {id, le::U32(e + kEntryOffset), le::U32(e + kEntryBodySize)};
  }
  // Stable: an empty body shares its offset with the body after it and
  // must stay in front of it for the layout walk.
  std::stable_sort(
      descs.begin(), descs.end(),
      [](const Desc& a, const Desc& b) { return a.offset < b.offset; });
  for (const Desc& d : descs) {
    if (d.offset % 8 != 0) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "metablock section alignment"));
    }
    if (auto e = CheckRange(n, d.offset, d.size)) return base::Fail(e);
  }
  MetaBlockV1 out;
  // The first byte not yet accounted for. Each body has to begin there or later, with only zeros
  // in between, and a smaller offset would overlap the table or the body before it.
  uint64_t expected = kMetaBlockTableEnd;
  for (const Desc& d : descs) {
    if (d.offset % 8 != 0 || d.offset < expected) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "metablock section layout"));
    }
    if (auto e =
            CheckZeroPadding(data, static_cast<int64_t>(expected), d.offset)) {
      return base::Fail(e);
    }
    uint64_t end = uint64_t{d.offset} + d.size;
    expected = le::Align8(end);
    // The earlier range check covered the body but not its padding. A body that ends at byte 346
    // of a 346-byte input passes that check and fails here, because its padding runs to 352.
    if (n < expected) return base::Fail(kErrTruncatedInput);
    if (auto e = CheckZeroPadding(data, static_cast<int64_t>(end),
                                  static_cast<int64_t>(expected))) {
      return base::Fail(e);
    }
    BodyField(out, d.typ)->assign(p + d.offset, p + end);
  }
  // Nothing may follow the last body's padding, not even zero bytes.
  if (n != expected) {
    return base::Fail(WithDetail(kErrInvalidCount, "trailing metablock bytes"));
  }
  // Both values are returned as stored, without being compared with the item section.
  out.item_count = le::U32(p + kOffItemCount);
  out.restart_interval = le::U16(p + kOffRestartInterval);
  return out;
}

// Runs before a record is written and after one is read.
base::Error MetaItemRecordV1::Validate() const {
  if (kind < kItemFile || kind > kItemSpecial)
    return WithDetail(kErrInvalidCanonical, "item kind");
  // 0 captured, 1 captured with a warning; 2 to 4 hold no content.
  if (backup_state > 1) {
    if (!ValidWarningBackupState(backup_state))
      return WithDetail(kErrInvalidCanonical, "backup state");
    // An item without captured content may not carry any, so its extent kind, size and content
    // hash all have to be zero.
    if (extent_kind != 0 || size != 0 || !content_hash.IsZero()) {
      return WithDetail(kErrInvalidCanonical, "uncaptured item content fields");
    }
  }
  if (extent_kind > kExtentKindExternal)
    return WithDetail(kErrInvalidCanonical, "extent kind");
  // Zero is accepted without asking ValidWarningKind.
  if (warning_kind != 0 && !ValidWarningKind(warning_kind))
    return WithDetail(kErrInvalidCanonical, "warning kind");
  return {};
}

// The item record, 128 bytes, little-endian (the 64-bit fields at 28 and
// 36 are unaligned):
//
//   offset  width  content
//        0      2  kind            8      1  extra kind
//        2      2  flags           9      1  warning kind
//        4      2  depth          10      2  reserved, zero
//        6      1  backup state   12      4  mode
//        7      1  extent kind    16      4  uid
//       20      4  gid            44     16  path hash
//       24      4  attr flags     60     16  parent path hash
//       28      8  mtime          76     32  content hash
//       36      8  size          108     20  reserved, zero
base::Error MetaItemRecordV1::AppendTo(std::vector<uint8_t>& out) const {
  // Validation comes before the resize, so a refused record leaves the output unchanged.
  if (auto e = Validate()) return e;
  size_t base_pos = out.size();
  // The new bytes start as zeros, which already covers the reserved ranges at 10 and 108.
  out.resize(base_pos + kMetaItemRecordSize, 0);
  uint8_t* p = out.data() + base_pos;
  le::PutU16(p, kind);
  le::PutU16(p + 2, flags);
  le::PutU16(p + 4, depth);
  p[6] = backup_state;
  p[7] = extent_kind;
  p[8] = extra_kind;
  p[9] = warning_kind;
  le::PutU32(p + 12, mode);
  le::PutU32(p + 16, uid);
  le::PutU32(p + 20, gid);
  le::PutU32(p + 24, attr_flags);
  // A time before the epoch keeps its bit pattern: -1 is stored as eight 0xFF bytes, and the
  // decoder's cast turns it back into -1.
  le::PutU64(p + 28, static_cast<uint64_t>(mtime));
  le::PutU64(p + 36, size);
  std::memcpy(p + 44, path_hash128.bytes.data(), 16);
  std::memcpy(p + 60, parent_path_hash128.bytes.data(), 16);
  std::memcpy(p + 76, content_hash.bytes.data(), 32);
  return {};
}

base::Result<std::vector<uint8_t>> MetaItemRecordV1::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(kMetaItemRecordSize);
  if (auto e = AppendTo(out)) return base::Fail(e);
  return out;
}

base::Result<MetaItemRecordV1> DecodeMetaItemRecordV1(
    std::span<const uint8_t> b) {
  // A short record and a long one give different errors: 127 bytes is truncated input, 129 is a
  // wrong size.
  if (b.size() < kMetaItemRecordSize) return base::Fail(kErrTruncatedInput);
  if (b.size() != kMetaItemRecordSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "meta item size"));
  }
  const uint8_t* p = b.data();
  if (le::U16(p + 10) != 0) {
    return base::Fail(WithDetail(kErrInvalidPadding, "meta item reserved16"));
  }
  if (!le::AllZero(p + 108, 20)) return base::Fail(kErrInvalidPadding);
  MetaItemRecordV1 r;
  r.kind = le::U16(p);
  r.flags = le::U16(p + 2);
  r.depth = le::U16(p + 4);
  r.backup_state = p[6];
  r.extent_kind = p[7];
  r.extra_kind = p[8];
  r.warning_kind = p[9];
  r.mode = le::U32(p + 12);
  r.uid = le::U32(p + 16);
  r.gid = le::U32(p + 20);
  r.attr_flags = le::U32(p + 24);
  r.mtime = static_cast<int64_t>(le::U64(p + 28));
  r.size = le::U64(p + 36);
  std::memcpy(r.path_hash128.bytes.data(), p + 44, 16);
  std::memcpy(r.parent_path_hash128.bytes.data(), p + 60, 16);
  std::memcpy(r.content_hash.bytes.data(), p + 76, 32);
  // With the reserved bytes known to be zero and the values valid, an accepted record encodes back
  // to the same 128 bytes.
  if (auto e = r.Validate()) return base::Fail(e);
  return r;
}

}  // namespace reduvoduvi::format
