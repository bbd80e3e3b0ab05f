/*
 * Writes and reads the extent section: a 32-byte header, an 8-byte table row per record, 64-byte
 * chunk references, 48-byte inline extents and 40-byte external records. The encoder first
 * collects the distinct chunk references, then fills separate table, inline and external buffers
 * and joins them in that order. The decoder compares the header's offsets with its own sums before
 * it reads a row, and turns reference numbers back into full ids and hashes. Its result then
 * answers lookups by record index and file offset.
 */
#include "reduvoduvi/format/extent_section.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::format {

namespace {

constexpr char kMagic[] = "EXTS";
constexpr uint32_t kHeaderSize = 32;
constexpr uint64_t kRefSize = 64;
constexpr uint64_t kInlineSize = 48;
constexpr uint64_t kExternalSize = 40;

// Id and hash together form the key, so one chunk id seen with two hashes takes two references.
struct RefKey {
  ChunkID id;
  Hash32 hash;
  bool operator==(const RefKey&) const = default;
};
// Multiplying one side by 31 keeps equal hash values of the two parts from cancelling out in the
// XOR.
struct RefKeyHash {
  size_t operator()(const RefKey& k) const {
    return std::hash<ChunkID>()(k.id) ^ (std::hash<Hash32>()(k.hash) * 31);
  }
};

}  // namespace

base::Result<std::vector<uint8_t>> EncodeExtentSectionV1(
    std::span<const ExtentRecordV1> records) {
  if (records.size() > 0xffffffffu) {
    return base::Fail(WithDetail(kErrInvalidCount, "extent record count"));
  }
  // Chunk references in order of first use.
  std::unordered_map<RefKey, uint32_t, RefKeyHash> ref_index;
  // Points into the caller's records, which stay unchanged until the ids and hashes are copied out
  // below.
  std::vector<const InlineExtentV1*> refs;
  size_t inline_total = 0;
  for (const ExtentRecordV1& r : records) {
    if (r.kind != kExtentRecordInline) continue;
    inline_total += r.inline_extents.size();
    for (const InlineExtentV1& e : r.inline_extents) {
      // The index offered is the current size of refs and is kept only for a new key. Chunks A, B,
      // A therefore get 0, 1, 0, and refs ends with two entries.
      auto [it, added] =
          ref_index.try_emplace(RefKey{e.data_chunk_id, e.data_chunk_hash},
                                static_cast<uint32_t>(refs.size()));
      if (added) refs.push_back(&e);
    }
  }
  const uint64_t n = records.size();
  const uint64_t m = refs.size();
  // With two records and one reference this is 32 + 16 + 64 = 112.
  const uint64_t inline_off = kHeaderSize + 8 * n + kRefSize * m;
  // Rows start as zeros, so a record of kind none needs no writing and the reserved byte is
  // already correct.
  std::vector<uint8_t> table(8 * n, 0);
  std::vector<uint8_t> inl;
  inl.reserve(inline_total * kInlineSize);
  std::vector<uint8_t> ext;
  for (uint64_t i = 0; i < n; ++i) {
    const ExtentRecordV1& r = records[i];
    uint8_t* t = table.data() + 8 * i;
    switch (r.kind) {
      case kExtentRecordNone:
        break;
      case kExtentRecordInline: {
        // The row has only 16 bits for the count.
        if (r.inline_extents.size() > 0xffff) {
          return base::Fail(
              WithDetail(kErrInvalidCount, "inline extent count"));
        }
        t[0] = kExtentRecordInline;
        le::PutU16(t + 2, static_cast<uint16_t>(r.inline_extents.size()));
        // Offsets in a row are relative to the start of their area, not of the section: an inline
        // record that follows two extents stores 96.
        le::PutU32(t + 4, static_cast<uint32_t>(inl.size()));
        for (const InlineExtentV1& e : r.inline_extents) {
          auto it = ref_index.find(RefKey{e.data_chunk_id, e.data_chunk_hash});
          if (it == ref_index.end()) {
            return base::Fail(
                WithDetail(kErrInvalidSection, "inline extent ref"));
          }
          size_t at = inl.size();
          // The new bytes are zero and the fields end at byte 44, so the last four remain the
          // zeros that the decoder demands.
          inl.resize(at + kInlineSize, 0);
          uint8_t* p = inl.data() + at;
          le::PutU64(p, e.file_offset);
          le::PutU64(p + 8, e.plain_length);
          le::PutU32(p + 16, it->second);
          le::PutU64(p + 20, e.chunk_plain_offset);
          le::PutU64(p + 28, e.chunk_cipher_offset);
          le::PutU32(p + 36, e.dare_package_index);
          le::PutU32(p + 40, e.dare_package_offset);
        }
        break;
      }
      case kExtentRecordExternal: {
        if (!r.external)
          return base::Fail(
              WithDetail(kErrInvalidCanonical, "external extent"));
        t[0] = kExtentRecordExternal;
        le::PutU32(t + 4, static_cast<uint32_t>(ext.size()));
        le::AppendU32(ext, r.external->extent_count);
        le::AppendU32(ext, 0);
        le::AppendBytes(ext, r.external->external_extent_chunk_id.bytes);
        break;
      }
      default:
        return base::Fail(WithDetail(kErrInvalidCanonical, "extent kind"));
    }
  }
  // The areas before this point are multiples of 8 long, so the rounding adds nothing: 112 plus
  // one 48-byte extent gives 160. PadTo8 below must agree with this value.
  const uint64_t ext_off = le::Align8(inline_off + inl.size());
  std::vector<uint8_t> out;
  out.reserve(le::Align8(ext_off + ext.size()));
  le::AppendString(out, std::string_view(kMagic, 4));
  le::AppendU16(out, kHeaderSize);
  le::AppendU16(out, 1);
  le::AppendU32(out, static_cast<uint32_t>(n));
  le::AppendU32(out, static_cast<uint32_t>(m));
  le::AppendU32(out, kHeaderSize);
  le::AppendU32(out, static_cast<uint32_t>(kHeaderSize + 8 * n));
  le::AppendU32(out, static_cast<uint32_t>(inline_off));
  le::AppendU32(out, static_cast<uint32_t>(ext_off));
  // The appends must follow the order of the offsets just written, as nothing below places data by
  // offset.
  le::AppendBytes(out, table);
  for (const InlineExtentV1* e : refs) {
    le::AppendBytes(out, e->data_chunk_id.bytes);
    le::AppendBytes(out, e->data_chunk_hash.bytes);
  }
  le::AppendBytes(out, inl);
  le::PadTo8(out);
  le::AppendBytes(out, ext);
  le::PadTo8(out);
  return out;
}

base::Result<ExtentSectionV1> DecodeExtentSectionV1(
    std::span<const uint8_t> b) {
  const uint64_t len = b.size();
  if (len < kHeaderSize || len % 8 != 0) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, kMagic, 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "extent header size"));
  }
  if (le::U16(p + 6) != 1) return base::Fail(kErrUnsupportedVersion);
  const uint64_t n = le::U32(p + 8);
  const uint64_t m = le::U32(p + 12);
  if (le::U32(p + 16) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "extent record offset"));
  }
  // All offset sums in 64 bits: a stored 32-bit field never matches a sum
  // that would have wrapped.
  const uint64_t ref_off = kHeaderSize + 8 * n;
  // This ties the record count to the layout: a count of 3 is accepted only with a reference
  // offset of 56.
  if (le::U32(p + 20) != ref_off) {
    return base::Fail(WithDetail(kErrInvalidCount, "extent record count"));
  }
  const uint64_t inline_off = ref_off + kRefSize * m;
  if (le::U32(p + 24) != inline_off) {
    return base::Fail(WithDetail(kErrInvalidSection, "extent inline offset"));
  }
  // This offset can't be recomputed from the counts in the header, so it is only held to lie after
  // the references and on a multiple of 8.
  const uint64_t ext_off = le::U32(p + 28);
  if (ext_off < inline_off || ext_off % 8 != 0) {
    return base::Fail(WithDetail(kErrInvalidSection, "extent external offset"));
  }
  // Must come before the resize below: it limits the record count to rows that fit in the input,
  // so a tiny section can't demand a huge allocation.
  if (ref_off > len || inline_off > len) {
    return base::Fail(WithDetail(kErrInvalidSection, "range out of bounds"));
  }
  if (len < ext_off) return base::Fail(kErrTruncatedInput);

  ExtentSectionV1 s;
  s.records_.resize(n);
  // These track the furthest byte used in each area. They begin at the area's start, so an area
  // without extents is checked for zeros in full.
  uint64_t inline_end = inline_off;
  uint64_t ext_end = ext_off;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* t = p + kHeaderSize + 8 * i;
    if (t[1] != 0)
      return base::Fail(
          WithDetail(kErrInvalidPadding, "extent record reserved"));
    const uint16_t count = le::U16(t + 2);
    const uint64_t off = le::U32(t + 4);
    ExtentRecordV1& r = s.records_[i];
    r.kind = t[0];
    switch (t[0]) {
      case kExtentRecordNone:
        if (count != 0 || off != 0) {
          return base::Fail(
              WithDetail(kErrInvalidPadding, "empty extent fields"));
        }
        break;
      case kExtentRecordInline: {
        const uint64_t start = inline_off + off;
        const uint64_t end = start + kInlineSize * count;
        // The limit is the external area and not the section's end, so inline extents can't reach
        // into external records.
        if (end > ext_off) return base::Fail(kErrTruncatedInput);
        r.inline_extents.resize(count);
        for (uint64_t j = 0; j < count; ++j) {
          const uint8_t* e = p + start + kInlineSize * j;
          const uint32_t ref = le::U32(e + 16);
          // The header checks placed all m references inside the input, so a number below m is
          // enough to keep the copy in bounds.
          if (ref >= m)
            return base::Fail(
                WithDetail(kErrInvalidSection, "inline extent chunk ref"));
          if (le::U32(e + 44) != 0) {
            return base::Fail(
                WithDetail(kErrInvalidPadding, "inline extent reserved"));
          }
          InlineExtentV1& x = r.inline_extents[j];
          x.file_offset = le::U64(e);
          x.plain_length = le::U64(e + 8);
          const uint8_t* rp = p + ref_off + kRefSize * ref;
          std::memcpy(x.data_chunk_id.bytes.data(), rp, 32);
          std::memcpy(x.data_chunk_hash.bytes.data(), rp + 32, 32);
          x.chunk_plain_offset = le::U64(e + 20);
          x.chunk_cipher_offset = le::U64(e + 28);
          x.dare_package_index = le::U32(e + 36);
          x.dare_package_offset = le::U32(e + 40);
        }
        // Rows may name their ranges in any order, so the largest end counts, not the last one.
        inline_end = std::max(inline_end, end);
        break;
      }
      case kExtentRecordExternal: {
        const uint64_t start = ext_off + off;
        const uint64_t end = start + kExternalSize;
        if (end > len) return base::Fail(kErrTruncatedInput);
        const uint8_t* e = p + start;
        if (le::U32(e + 4) != 0) {
          return base::Fail(
              WithDetail(kErrInvalidPadding, "external extent reserved"));
        }
        ExternalExtentRecordV1 x;
        x.extent_count = le::U32(e);
        std::memcpy(x.external_extent_chunk_id.bytes.data(), e + 8, 32);
        r.external = x;
        ext_end = std::max(ext_end, end);
        break;
      }
      default:
        return base::Fail(WithDetail(kErrInvalidCanonical, "extent kind"));
    }
  }
  // Bytes between the last used one and the next area carry no meaning, so anything but zero there
  // is refused.
  if (auto e = CheckZeroPadding(b, static_cast<int64_t>(inline_end),
                                static_cast<int64_t>(ext_off))) {
    return base::Fail(e);
  }
  if (auto e = CheckZeroPadding(b, static_cast<int64_t>(ext_end),
                                static_cast<int64_t>(len))) {
    return base::Fail(e);
  }
  return s;
}

base::Result<const ExtentRecordV1*> ExtentSectionV1::Record(
    uint32_t index) const {
  if (index >= records_.size()) return base::Fail(kErrInvalidCount);
  return &records_[index];
}

base::Result<ExtentSectionV1::InlineLookup> ExtentSectionV1::LookupInlineExtent(
    uint32_t index, uint64_t file_offset) const {
  if (index >= records_.size()) return base::Fail(kErrInvalidCount);
  const ExtentRecordV1& r = records_[index];
  if (r.kind != kExtentRecordInline) {
    return base::Fail(WithDetail(kErrInvalidSection, "not inline extent"));
  }
  for (const InlineExtentV1& e : r.inline_extents) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow that
    // offset plus length could have. An extent at 100 with length 50 holds 149, giving 49, but not
    // 150. A zero-length extent matches nothing, and where extents overlap the earlier stored one
    // wins.
    if (e.file_offset <= file_offset &&
        file_offset - e.file_offset < e.plain_length) {
      return InlineLookup{e, file_offset - e.file_offset};
    }
  }
  return base::Fail(
      WithDetail(kErrInvalidSection, "file offset outside extents"));
}

}  // namespace reduvoduvi::format
