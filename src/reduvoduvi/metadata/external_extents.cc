/*
 * Stores a long extent list as a set of pages plus one index, and reads back either a byte range
 * or the whole set of referenced IDs. Writing goes from the pages up: a page is encoded, gets an
 * ID from its bytes, goes to the sink and leaves a descriptor, and the descriptors then become the
 * index. Reading goes the other way, from the index to the pages, and each page read is checked
 * against the descriptor that named it. Encoders and decoders share the fixed layouts, so a change
 * to one side needs the same change to the other.
 */
#include "reduvoduvi/metadata/external_extents.h"

#include <cstring>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::metadata {

namespace le = format::le;
using format::kErrInvalidCanonical;
using format::kErrInvalidCount;
using format::kErrInvalidMagic;
using format::kErrInvalidPadding;
using format::kErrInvalidSection;
using format::kErrTruncatedInput;
using format::kErrUnsupportedVersion;
using format::WithDetail;

namespace {

// Both object types open with 32 bytes. A page header uses 20 of them and an index header 24; the
// decoders require the rest to be zero.
constexpr uint64_t kHeader = 32;
// One extent record: two 8-byte file fields, two 32-byte values, two 8-byte chunk offsets and two
// 4-byte package fields, 16 + 64 + 16 + 8 = 104.
constexpr uint64_t kPageExtentSize = 104;
// One page descriptor: 8 + 8 + 4 + 4 + 32 = 56 bytes in use, then 8 reserved zero bytes.
constexpr uint64_t kIndexDescSize = 64;

uint64_t ExtentEnd(const InlineExtentV1& e) {
  return e.file_offset + e.plain_length;
}

// Appends the extents of `list` overlapping [offset, end) to out.
void FilterRange(std::span<const InlineExtentV1> list, uint64_t offset,
                 uint64_t end, std::vector<InlineExtentV1>& out) {
  // The break relies on ascending file offsets. Ranges are half-open and extents are kept whole,
  // not cut to the range: for [100, 150), an extent [0, 100) is skipped and [100, 200) is appended
  // in full.
  for (const InlineExtentV1& e : list) {
    if (e.file_offset >= end) break;
    if (ExtentEnd(e) <= offset) continue;
    out.push_back(e);
  }
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeExternalExtentPageV1(
    uint32_t page_number, uint32_t first_ordinal,
    std::span<const InlineExtentV1> extents) {
  // An empty page is refused, and the count must fit the 32-bit header field it is written to.
  if (extents.empty() || extents.size() > 0xffffffffu) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  }
  std::vector<uint8_t> out(kHeader + kPageExtentSize * extents.size(), 0);
  uint8_t* p = out.data();
  std::memcpy(p, "EXEP", 4);
  le::PutU16(p + 4, kHeader);
  le::PutU16(p + 6, 1);
  le::PutU32(p + 8, page_number);
  le::PutU32(p + 12, first_ordinal);
  le::PutU32(p + 16, static_cast<uint32_t>(extents.size()));
  uint64_t prev_end = 0;
  for (size_t i = 0; i < extents.size(); ++i) {
    const InlineExtentV1& e = extents[i];
    // The second test catches a 64-bit wrap: when the sum overflows, it comes out smaller than
    // file_offset. ExtentEnd does no such check itself, so this has to come before the call below.
    if (e.plain_length == 0 || e.file_offset + e.plain_length < e.file_offset) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page range"));
    }
    // Extents may touch or leave gaps but may not overlap or go backwards. After [0, 100), a start
    // of 100 or 120 passes and 99 fails.
    if (i > 0 && e.file_offset < prev_end) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page order"));
    }
    prev_end = ExtentEnd(e);
    uint8_t* q = p + kHeader + kPageExtentSize * i;
    le::PutU64(q, e.file_offset);
    le::PutU64(q + 8, e.plain_length);
    std::memcpy(q + 16, e.data_chunk_id.bytes.data(), 32);
    std::memcpy(q + 48, e.data_chunk_hash.bytes.data(), 32);
    le::PutU64(q + 80, e.chunk_plain_offset);
    le::PutU64(q + 88, e.chunk_cipher_offset);
    le::PutU32(q + 96, e.dare_package_index);
    le::PutU32(q + 100, e.dare_package_offset);
  }
  // The header and the records are multiples of 8 bytes, so the length is already aligned: one
  // extent gives 32 + 104 = 136.
  le::PadTo8(out);
  return out;
}

base::Result<std::vector<InlineExtentV1>> DecodeExternalExtentPageV1(
    std::span<const uint8_t> b, const ExternalExtentPageDescV1& desc) {
  if (b.size() < kHeader) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, "EXEP", 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != kHeader) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent page header size"));
  }
  if (le::U16(p + 6) != 1) return base::Fail(kErrUnsupportedVersion);
  const uint64_t n = le::U32(p + 16);
  // Ties the page to its place in the index: a well-formed page with another starting ordinal or
  // count is refused.
  if (le::U32(p + 12) != desc.first_extent_ordinal || n != desc.extent_count) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  }
  if (!le::AllZero(p + 20, 12)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent page reserved"));
  }
  // The count is at most 2^32 - 1 and the arithmetic is 64-bit, so end can't wrap. Checking it
  // against the real size comes before the vector is sized, so a large count in a short buffer
  // allocates nothing.
  const uint64_t end = kHeader + kPageExtentSize * n;
  if (b.size() < end || b.size() % 8 != 0)
    return base::Fail(kErrTruncatedInput);
  if (!le::AllZero(p + end, b.size() - end)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent padding"));
  }
  // The front() and back() calls below need at least one extent.
  if (n == 0)
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  std::vector<InlineExtentV1> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* q = p + kHeader + kPageExtentSize * i;
    InlineExtentV1& e = out[i];
    e.file_offset = le::U64(q);
    e.plain_length = le::U64(q + 8);
    std::memcpy(e.data_chunk_id.bytes.data(), q + 16, 32);
    std::memcpy(e.data_chunk_hash.bytes.data(), q + 48, 32);
    e.chunk_plain_offset = le::U64(q + 80);
    e.chunk_cipher_offset = le::U64(q + 88);
    e.dare_package_index = le::U32(q + 96);
    e.dare_package_offset = le::U32(q + 100);
  }
  // The descriptor's file range is what ResolveExtentsForRange uses to pick pages, so both of its
  // ends must agree with the extents found in the page.
  if (out.front().file_offset != desc.first_file_offset) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent page first offset"));
  }
  if (ExtentEnd(out.back()) != desc.last_file_end) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent page last offset"));
  }
  return out;
}

base::Result<std::vector<uint8_t>> EncodeExternalExtentIndexV1(
    uint32_t total, std::span<const ExternalExtentPageDescV1> descs) {
  if (descs.size() > 0xffffffffu) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  }
  std::vector<uint8_t> out(kHeader + kIndexDescSize * descs.size(), 0);
  uint8_t* p = out.data();
  std::memcpy(p, "EXEI", 4);
  le::PutU16(p + 4, kHeader);
  le::PutU16(p + 6, 1);
  le::PutU32(p + 8, total);
  le::PutU32(p + 12, static_cast<uint32_t>(descs.size()));
  le::PutU32(p + 16, kHeader);
  le::PutU32(p + 20, kIndexDescSize);
  for (size_t i = 0; i < descs.size(); ++i) {
    const ExternalExtentPageDescV1& d = descs[i];
    if (d.extent_count == 0)
      return base::Fail(
          WithDetail(kErrInvalidCount, "empty external extent page"));
    // Neighbouring pages must follow on in ordinals without a gap, while their file ranges may
    // leave one. The ordinal sum is widened to 64 bits, since 4294967295 + 1 would wrap to 0 in 32
    // bits and match a page starting at 0.
    if (i > 0) {
      const ExternalExtentPageDescV1& pr = descs[i - 1];
      if (d.first_file_offset < pr.last_file_end ||
          uint64_t{d.first_extent_ordinal} !=
              uint64_t{pr.first_extent_ordinal} + pr.extent_count) {
        return base::Fail(
            WithDetail(kErrInvalidCanonical, "external extent page order"));
      }
    }
    if (d.last_file_end < d.first_file_offset) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page range"));
    }
    uint8_t* q = p + kHeader + kIndexDescSize * i;
    le::PutU64(q, d.first_file_offset);
    le::PutU64(q + 8, d.last_file_end);
    le::PutU32(q + 16, d.first_extent_ordinal);
    le::PutU32(q + 20, d.extent_count);
    std::memcpy(q + 24, d.page_id.bytes.data(), 32);
  }
  // The total has to equal the ordinal just past the last page. If that page starts at 4096 and
  // holds 904 extents, the total must be 5000; with no pages it must be 0.
  uint64_t want = descs.empty() ? 0
                                : uint64_t{descs.back().first_extent_ordinal} +
                                      descs.back().extent_count;
  if (total != want)
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent index count"));
  le::PadTo8(out);
  return out;
}

base::Result<ExternalExtentIndexV1> DecodeExternalExtentIndexV1(
    std::span<const uint8_t> b) {
  if (b.size() < kHeader) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, "EXEI", 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != kHeader) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent index header size"));
  }
  if (le::U16(p + 6) != 1) return base::Fail(kErrUnsupportedVersion);
  if (le::U32(p + 16) != kHeader || le::U32(p + 20) != kIndexDescSize) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent index desc table"));
  }
  if (!le::AllZero(p + 24, 8)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent index reserved"));
  }
  const uint64_t n = le::U32(p + 12);
  const uint64_t end = kHeader + kIndexDescSize * n;
  // Comes before the resize below, so the page count can't claim more descriptors than the buffer
  // holds.
  if (b.size() < end || b.size() % 8 != 0)
    return base::Fail(kErrTruncatedInput);
  if (!le::AllZero(p + end, b.size() - end)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent padding"));
  }
  ExternalExtentIndexV1 idx;
  idx.total = le::U32(p + 8);
  idx.pages.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* q = p + kHeader + kIndexDescSize * i;
    if (!le::AllZero(q + 56, 8)) {
      return base::Fail(
          WithDetail(kErrInvalidPadding, "external extent page desc reserved"));
    }
    ExternalExtentPageDescV1& d = idx.pages[i];
    d.first_file_offset = le::U64(q);
    d.last_file_end = le::U64(q + 8);
    d.first_extent_ordinal = le::U32(q + 16);
    d.extent_count = le::U32(q + 20);
    std::memcpy(d.page_id.bytes.data(), q + 24, 32);
    if (d.extent_count == 0 || d.last_file_end < d.first_file_offset) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "external extent page desc"));
    }
    // The same ordering rule as in the encoder. Readers depend on it: ResolveExtentsForRange stops
    // at the first page past its range, which is right only if the pages are in file order.
    if (i > 0) {
      const ExternalExtentPageDescV1& pr = idx.pages[i - 1];
      if (d.first_file_offset < pr.last_file_end ||
          uint64_t{d.first_extent_ordinal} !=
              uint64_t{pr.first_extent_ordinal} + pr.extent_count) {
        return base::Fail(WithDetail(kErrInvalidCanonical,
                                     "external extent page desc order"));
      }
    }
  }
  uint64_t want = n == 0 ? 0
                         : uint64_t{idx.pages.back().first_extent_ordinal} +
                               idx.pages.back().extent_count;
  if (idx.total != want)
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent index count"));
  return idx;
}

base::Result<StoredExternalExtents> StoreExternalExtentObjectsV1(
    std::span<const InlineExtentV1> extents, MetadataObjectSink& sink,
    int64_t per_page, const BuildOptions& opts) {
  // Checked before the first put, so a bad key fails with nothing handed to the sink.
  if (auto e = opts.ValidateObjectIDKey()) return base::Fail(e);
  // Keeps each start, count and page number below within 32 bits, so the casts lose nothing.
  if (extents.size() > 0xffffffffu) {
    return base::Fail(WithDetail(kErrInvalidCount, "external extent count"));
  }
  const uint64_t P =
      per_page <= 0 ? kExternalExtentsPerPage : static_cast<uint64_t>(per_page);
  StoredExternalExtents out;
  std::vector<ExternalExtentPageDescV1> descs;
  // With 10000 extents and 4096 per page, the pages start at 0, 4096 and 8192, and the last holds
  // 1808. An empty list makes no pages and stores just a 32-byte index with total 0.
  for (uint64_t k = 0; k * P < extents.size(); ++k) {
    const uint64_t start = k * P;
    const uint64_t stop = std::min<uint64_t>(extents.size(), start + P);
    auto page = EncodeExternalExtentPageV1(
        static_cast<uint32_t>(k), static_cast<uint32_t>(start),
        extents.subspan(start, stop - start));
    if (!page) return base::Fail(page.error());
    ObjectID id = ObjectIDForBytes(opts.objectIDKey(), *page);
    // A failed put ends the call at once, and the pages put before it are not withdrawn. The index
    // is put last, so it reaches the sink only after each page it names was accepted.
    if (auto e = sink.PutMetadataObject(
            {kObjectExternalExtent, id, *page, nullptr})) {
      return base::Fail(e);
    }
    out.object_ids.push_back(id);
    descs.push_back({extents[start].file_offset, ExtentEnd(extents[stop - 1]),
                     static_cast<uint32_t>(start),
                     static_cast<uint32_t>(stop - start), id});
  }
  // Page encoding checks order within one page. An overlap across a page boundary shows up here,
  // by which time the pages are already in the sink.
  auto index =
      EncodeExternalExtentIndexV1(static_cast<uint32_t>(extents.size()), descs);
  if (!index) return base::Fail(index.error());
  out.index_id = ObjectIDForBytes(opts.objectIDKey(), *index);
  if (auto e = sink.PutMetadataObject(
          {kObjectExternalExtent, out.index_id, *index, nullptr})) {
    return base::Fail(e);
  }
  out.object_ids.push_back(out.index_id);
  return out;
}

base::Result<std::vector<InlineExtentV1>> ResolveExtentsForRange(
    const base::Context& ctx, ObjectResolver& resolver,
    const format::ExtentRecordV1& record, uint64_t offset, uint64_t length) {
  uint64_t end = offset + length;
  // An overflowing sum is clamped, so an offset of 100 with length UINT64_MAX reads from 100
  // onwards instead of producing an end below the offset.
  if (end < offset) end = UINT64_MAX;
  std::vector<InlineExtentV1> out;
  switch (record.kind) {
    case format::kExtentRecordNone:
      return out;
    case format::kExtentRecordInline:
      // The zero-length test is needed because FilterRange would still match an extent around the
      // offset: with offset and end both 50, [0, 100) passes both of its tests.
      if (length != 0) FilterRange(record.inline_extents, offset, end, out);
      return out;
    case format::kExtentRecordExternal: {
      if (!record.external) {
        return base::Fail(
            WithDetail(kErrInvalidSection, "missing external extent pointer"));
      }
      auto raw = resolver.ResolveObject(
          ctx, record.external->external_extent_chunk_id);
      if (!raw) return base::Fail(raw.error());
      auto idx = DecodeExternalExtentIndexV1(*raw);
      if (!idx) return base::Fail(idx.error());
      // The count is held in the extent record and in the index, and the two must agree before any
      // page is fetched.
      if (idx->total != record.external->extent_count) {
        return base::Fail(
            WithDetail(kErrInvalidCount, "external extent index count"));
      }
      // Placed after the index checks, so an empty range still reports a missing or malformed
      // index.
      if (length == 0) return out;
      for (const ExternalExtentPageDescV1& d : idx->pages) {
        // Only pages that overlap the range are fetched. With pages covering [0, 100), [100, 300)
        // and [300, 400), the range [100, 300) skips the first, reads the second and stops at the
        // third. A damaged page outside the range therefore goes unnoticed by this call.
        if (d.last_file_end <= offset) continue;
        if (d.first_file_offset >= end) break;
        auto page_raw = resolver.ResolveObject(ctx, d.page_id);
        if (!page_raw) return base::Fail(page_raw.error());
        auto page = DecodeExternalExtentPageV1(*page_raw, d);
        if (!page) return base::Fail(page.error());
        FilterRange(*page, offset, end, out);
      }
      return out;
    }
  }
  return base::Fail(WithDetail(kErrInvalidSection, "extent kind"));
}

// Reads every page, unlike the range lookup, because the chunk IDs are stored in the pages alone.
// Any page that fails to resolve or decode fails the whole call, so a caller never gets a partial
// graph.
base::Result<ExternalExtentObjectGraph> ResolveExternalExtentObjectGraphV1(
    const base::Context& ctx, const ResolveFunc& resolve,
    const ObjectID& index_id) {
  auto raw = resolve(ctx, index_id);
  if (!raw) return base::Fail(raw.error());
  auto idx = DecodeExternalExtentIndexV1(*raw);
  if (!idx) return base::Fail(idx.error());
  // The lists grow with the pages as they are read, never by the index's
  // total: 96 bytes of index could otherwise claim room for 2^32 chunk IDs
  // before a single page backs them.
  ExternalExtentObjectGraph g;
  g.object_ids.reserve(1 + idx->pages.size());
  g.object_ids.push_back(index_id);
  for (const ExternalExtentPageDescV1& d : idx->pages) {
    g.object_ids.push_back(d.page_id);
    auto page_raw = resolve(ctx, d.page_id);
    if (!page_raw) return base::Fail(page_raw.error());
    auto page = DecodeExternalExtentPageV1(*page_raw, d);
    if (!page) return base::Fail(page.error());
    for (const InlineExtentV1& e : *page)
      g.chunk_ids.push_back(format::As<ObjectID>(e.data_chunk_id));
  }
  return g;
}

}  // namespace reduvoduvi::metadata
