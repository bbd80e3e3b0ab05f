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

constexpr uint64_t kHeader = 32;
constexpr uint64_t kPageExtentSize = 104;
constexpr uint64_t kIndexDescSize = 64;

uint64_t ExtentEnd(const InlineExtentV1& e) {
  return e.FileOffset + e.PlainLength;
}

// Appends the extents of `list` overlapping [offset, end) to out.
void FilterRange(std::span<const InlineExtentV1> list, uint64_t offset,
                 uint64_t end, std::vector<InlineExtentV1>& out) {
  for (const InlineExtentV1& e : list) {
    if (e.FileOffset >= end) break;
    if (ExtentEnd(e) <= offset) continue;
    out.push_back(e);
  }
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeExternalExtentPageV1(
    uint32_t page_number, uint32_t first_ordinal,
    std::span<const InlineExtentV1> extents) {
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
    if (e.PlainLength == 0 || e.FileOffset + e.PlainLength < e.FileOffset) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page range"));
    }
    if (i > 0 && e.FileOffset < prev_end) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page order"));
    }
    prev_end = ExtentEnd(e);
    uint8_t* q = p + kHeader + kPageExtentSize * i;
    le::PutU64(q, e.FileOffset);
    le::PutU64(q + 8, e.PlainLength);
    std::memcpy(q + 16, e.DataChunkID.bytes.data(), 32);
    std::memcpy(q + 48, e.DataChunkHash.bytes.data(), 32);
    le::PutU64(q + 80, e.ChunkPlainOffset);
    le::PutU64(q + 88, e.ChunkCipherOffset);
    le::PutU32(q + 96, e.DAREPackageIndex);
    le::PutU32(q + 100, e.DAREPackageOffset);
  }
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
  if (le::U32(p + 12) != desc.FirstExtentOrdinal || n != desc.ExtentCount) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  }
  if (!le::AllZero(p + 20, 12)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent page reserved"));
  }
  const uint64_t end = kHeader + kPageExtentSize * n;
  if (b.size() < end || b.size() % 8 != 0)
    return base::Fail(kErrTruncatedInput);
  if (!le::AllZero(p + end, b.size() - end)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent padding"));
  }
  if (n == 0)
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent page count"));
  std::vector<InlineExtentV1> out(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* q = p + kHeader + kPageExtentSize * i;
    InlineExtentV1& e = out[i];
    e.FileOffset = le::U64(q);
    e.PlainLength = le::U64(q + 8);
    std::memcpy(e.DataChunkID.bytes.data(), q + 16, 32);
    std::memcpy(e.DataChunkHash.bytes.data(), q + 48, 32);
    e.ChunkPlainOffset = le::U64(q + 80);
    e.ChunkCipherOffset = le::U64(q + 88);
    e.DAREPackageIndex = le::U32(q + 96);
    e.DAREPackageOffset = le::U32(q + 100);
  }
  if (out.front().FileOffset != desc.FirstFileOffset) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "external extent page first offset"));
  }
  if (ExtentEnd(out.back()) != desc.LastFileEnd) {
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
    if (d.ExtentCount == 0)
      return base::Fail(
          WithDetail(kErrInvalidCount, "empty external extent page"));
    if (i > 0) {
      const ExternalExtentPageDescV1& pr = descs[i - 1];
      if (d.FirstFileOffset < pr.LastFileEnd ||
          uint64_t{d.FirstExtentOrdinal} !=
              uint64_t{pr.FirstExtentOrdinal} + pr.ExtentCount) {
        return base::Fail(
            WithDetail(kErrInvalidCanonical, "external extent page order"));
      }
    }
    if (d.LastFileEnd < d.FirstFileOffset) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "external extent page range"));
    }
    uint8_t* q = p + kHeader + kIndexDescSize * i;
    le::PutU64(q, d.FirstFileOffset);
    le::PutU64(q + 8, d.LastFileEnd);
    le::PutU32(q + 16, d.FirstExtentOrdinal);
    le::PutU32(q + 20, d.ExtentCount);
    std::memcpy(q + 24, d.PageID.bytes.data(), 32);
  }
  uint64_t want = descs.empty() ? 0
                                : uint64_t{descs.back().FirstExtentOrdinal} +
                                      descs.back().ExtentCount;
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
  if (b.size() < end || b.size() % 8 != 0)
    return base::Fail(kErrTruncatedInput);
  if (!le::AllZero(p + end, b.size() - end)) {
    return base::Fail(
        WithDetail(kErrInvalidPadding, "external extent padding"));
  }
  ExternalExtentIndexV1 idx;
  idx.Total = le::U32(p + 8);
  idx.Pages.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* q = p + kHeader + kIndexDescSize * i;
    if (!le::AllZero(q + 56, 8)) {
      return base::Fail(
          WithDetail(kErrInvalidPadding, "external extent page desc reserved"));
    }
    ExternalExtentPageDescV1& d = idx.Pages[i];
    d.FirstFileOffset = le::U64(q);
    d.LastFileEnd = le::U64(q + 8);
    d.FirstExtentOrdinal = le::U32(q + 16);
    d.ExtentCount = le::U32(q + 20);
    std::memcpy(d.PageID.bytes.data(), q + 24, 32);
    if (d.ExtentCount == 0 || d.LastFileEnd < d.FirstFileOffset) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "external extent page desc"));
    }
    if (i > 0) {
      const ExternalExtentPageDescV1& pr = idx.Pages[i - 1];
      if (d.FirstFileOffset < pr.LastFileEnd ||
          uint64_t{d.FirstExtentOrdinal} !=
              uint64_t{pr.FirstExtentOrdinal} + pr.ExtentCount) {
        return base::Fail(WithDetail(kErrInvalidCanonical,
                                     "external extent page desc order"));
      }
    }
  }
  uint64_t want = n == 0 ? 0
                         : uint64_t{idx.Pages.back().FirstExtentOrdinal} +
                               idx.Pages.back().ExtentCount;
  if (idx.Total != want)
    return base::Fail(
        WithDetail(kErrInvalidCount, "external extent index count"));
  return idx;
}

base::Result<StoredExternalExtents> StoreExternalExtentObjectsV1(
    std::span<const InlineExtentV1> extents, MetadataObjectSink& sink,
    int64_t per_page, const BuildOptions& opts) {
  if (auto e = opts.ValidateObjectIDKey()) return base::Fail(e);
  if (extents.size() > 0xffffffffu) {
    return base::Fail(WithDetail(kErrInvalidCount, "external extent count"));
  }
  const uint64_t P =
      per_page <= 0 ? kExternalExtentsPerPage : static_cast<uint64_t>(per_page);
  StoredExternalExtents out;
  std::vector<ExternalExtentPageDescV1> descs;
  for (uint64_t k = 0; k * P < extents.size(); ++k) {
    const uint64_t start = k * P;
    const uint64_t stop = std::min<uint64_t>(extents.size(), start + P);
    auto page = EncodeExternalExtentPageV1(
        static_cast<uint32_t>(k), static_cast<uint32_t>(start),
        extents.subspan(start, stop - start));
    if (!page) return base::Fail(page.error());
    ObjectID id = ObjectIDForBytes(opts.objectIDKey(), *page);
    if (auto e = sink.PutMetadataObject(
            {kObjectExternalExtent, id, *page, nullptr})) {
      return base::Fail(e);
    }
    out.ObjectIDs.push_back(id);
    descs.push_back({extents[start].FileOffset, ExtentEnd(extents[stop - 1]),
                     static_cast<uint32_t>(start),
                     static_cast<uint32_t>(stop - start), id});
  }
  auto index =
      EncodeExternalExtentIndexV1(static_cast<uint32_t>(extents.size()), descs);
  if (!index) return base::Fail(index.error());
  out.IndexID = ObjectIDForBytes(opts.objectIDKey(), *index);
  if (auto e = sink.PutMetadataObject(
          {kObjectExternalExtent, out.IndexID, *index, nullptr})) {
    return base::Fail(e);
  }
  out.ObjectIDs.push_back(out.IndexID);
  return out;
}

base::Result<std::vector<InlineExtentV1>> ResolveExtentsForRange(
    const base::Context& ctx, ObjectResolver& resolver,
    const format::ExtentRecordV1& record, uint64_t offset, uint64_t length) {
  uint64_t end = offset + length;
  if (end < offset) end = UINT64_MAX;
  std::vector<InlineExtentV1> out;
  switch (record.Kind) {
    case format::kExtentRecordNone:
      return out;
    case format::kExtentRecordInline:
      if (length != 0) FilterRange(record.InlineExtents, offset, end, out);
      return out;
    case format::kExtentRecordExternal: {
      if (!record.External) {
        return base::Fail(
            WithDetail(kErrInvalidSection, "missing external extent pointer"));
      }
      auto raw =
          resolver.ResolveObject(ctx, record.External->ExternalExtentChunkID);
      if (!raw) return base::Fail(raw.error());
      auto idx = DecodeExternalExtentIndexV1(*raw);
      if (!idx) return base::Fail(idx.error());
      if (idx->Total != record.External->ExtentCount) {
        return base::Fail(
            WithDetail(kErrInvalidCount, "external extent index count"));
      }
      if (length == 0) return out;
      for (const ExternalExtentPageDescV1& d : idx->Pages) {
        if (d.LastFileEnd <= offset) continue;
        if (d.FirstFileOffset >= end) break;
        auto page_raw = resolver.ResolveObject(ctx, d.PageID);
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

base::Result<ExternalExtentObjectGraph> ResolveExternalExtentObjectGraphV1(
    const base::Context& ctx, const ResolveFunc& resolve,
    const ObjectID& index_id) {
  auto raw = resolve(ctx, index_id);
  if (!raw) return base::Fail(raw.error());
  auto idx = DecodeExternalExtentIndexV1(*raw);
  if (!idx) return base::Fail(idx.error());
  ExternalExtentObjectGraph g;
  g.ObjectIDs.push_back(index_id);
  g.ChunkIDs.reserve(idx->Total);
  for (const ExternalExtentPageDescV1& d : idx->Pages) {
    g.ObjectIDs.push_back(d.PageID);
    auto page_raw = resolve(ctx, d.PageID);
    if (!page_raw) return base::Fail(page_raw.error());
    auto page = DecodeExternalExtentPageV1(*page_raw, d);
    if (!page) return base::Fail(page.error());
    for (const InlineExtentV1& e : *page)
      g.ChunkIDs.push_back(format::As<ObjectID>(e.DataChunkID));
  }
  return g;
}

}  // namespace reduvoduvi::metadata
