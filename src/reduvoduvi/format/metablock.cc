#include "reduvoduvi/format/metablock.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {

namespace {

constexpr char kMagic[] = "QXMBLK01";
constexpr uint16_t kSectionCount = 5;
constexpr uint32_t kTableSize = 120;
constexpr size_t kEntrySize = 24;

const std::vector<uint8_t>* BodyField(const MetaBlockV1& b,
                                      MetaBlockSectionV1 id) {
  switch (id) {
    case kSectionItems:
      return &b.item_section;
    case kSectionPaths:
      return &b.path_section;
    case kSectionExtents:
      return &b.extent_section;
    case kSectionExtras:
      return &b.extra_section;
    case kSectionRefSummary:
      return &b.ref_summary;
  }
  return nullptr;
}

}  // namespace

base::Error CheckZeroPadding(std::span<const uint8_t> b, int64_t start,
                             int64_t end) {
  if (start < 0 || end < start || static_cast<uint64_t>(end) > b.size()) {
    return WithDetail(kErrInvalidSection, "padding range");
  }
  if (!le::AllZero(b.data() + start, static_cast<size_t>(end - start))) {
    return kErrInvalidPadding;
  }
  return {};
}

base::Error CheckRange(uint64_t total, uint32_t offset, uint32_t size) {
  if (uint64_t{offset} + uint64_t{size} > total) {
    return WithDetail(kErrInvalidSection, "range out of bounds");
  }
  return {};
}

std::vector<uint8_t> MetaBlockV1::SectionBytes(MetaBlockSectionV1 id) const {
  if (!sections_.empty()) {
    auto it = sections_.find(id);
    if (it == sections_.end()) return {};
    return it->second;
  }
  const std::vector<uint8_t>* f = BodyField(*this, id);
  return f ? *f : std::vector<uint8_t>{};
}

base::Result<std::vector<uint8_t>> EncodeMetaBlockV1(const MetaBlockV1& b) {
  size_t total = kMetaBlockTableEnd;
  for (MetaBlockSectionV1 id = 1; id <= kSectionCount; ++id) {
    total += le::Align8(BodyField(b, id)->size());
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  le::AppendString(out, std::string_view(kMagic, 8));
  le::AppendU16(out, kMetaBlockHeaderSize);
  le::AppendU16(out, 1);
  le::AppendU32(out, 0);
  le::AppendU32(out, b.item_count);
  le::AppendU16(out, b.restart_interval);
  le::AppendU16(out, kSectionCount);
  le::AppendU32(out, kMetaBlockHeaderSize);
  le::AppendU32(out, kTableSize);
  le::AppendZeros(out, 64);
  le::AppendZeros(out, kTableSize);
  uint64_t pos = kMetaBlockTableEnd;
  for (MetaBlockSectionV1 id = 1; id <= kSectionCount; ++id) {
    const std::vector<uint8_t>& body = *BodyField(b, id);
    pos = le::Align8(pos);
    out.resize(pos, 0);
    uint8_t* e = out.data() + kMetaBlockHeaderSize + (id - 1) * kEntrySize;
    le::PutU16(e, id);
    le::PutU32(e + 4, static_cast<uint32_t>(pos));
    le::PutU32(e + 8, static_cast<uint32_t>(body.size()));
    le::AppendBytes(out, body);
    le::PadTo8(out);
    pos = out.size();
  }
  return out;
}

base::Result<MetaBlockV1> DecodeMetaBlockV1(std::span<const uint8_t> data) {
  const uint64_t n = data.size();
  if (n < kMetaBlockHeaderSize) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = data.data();
  if (std::memcmp(p, kMagic, 8) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 8) != kMetaBlockHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "metablock header size"));
  }
  if (le::U16(p + 10) != 1) return base::Fail(kErrUnsupportedVersion);
  if (auto e = CheckZeroPadding(data, 12, 16)) return base::Fail(e);
  if (auto e = CheckZeroPadding(data, 32, 96)) return base::Fail(e);
  if (le::U16(p + 22) != kSectionCount) {
    return base::Fail(WithDetail(kErrInvalidCount, "metablock section count"));
  }
  if (le::U32(p + 24) != kMetaBlockHeaderSize) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "metablock section table"));
  }
  if (le::U32(p + 28) != kTableSize) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "metablock section table size"));
  }
  if (auto e = CheckRange(n, kMetaBlockHeaderSize, kTableSize))
    return base::Fail(e);

  struct Desc {
    MetaBlockSectionV1 typ;
    uint32_t offset;
    uint32_t size;
  };
  std::array<Desc, kSectionCount> descs;
  bool seen[kSectionCount + 1] = {};
  for (size_t i = 0; i < kSectionCount; ++i) {
    const uint8_t* e = p + kMetaBlockHeaderSize + i * kEntrySize;
    if (!le::AllZero(e + 2, 2) || !le::AllZero(e + 12, 12)) {
      return base::Fail(
          WithDetail(kErrInvalidPadding, "metablock entry reserved"));
    }
    uint16_t id = le::U16(e);
    if (id < 1 || id > kSectionCount || seen[id]) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "metablock section type"));
    }
    seen[id] = true;
    descs[i] = {id, le::U32(e + 4), le::U32(e + 8)};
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
    if (n < expected) return base::Fail(kErrTruncatedInput);
    if (auto e = CheckZeroPadding(data, static_cast<int64_t>(end),
                                  static_cast<int64_t>(expected))) {
      return base::Fail(e);
    }
    out.sections_[d.typ].assign(p + d.offset, p + end);
  }
  if (n != expected) {
    return base::Fail(WithDetail(kErrInvalidCount, "trailing metablock bytes"));
  }
  out.item_count = le::U32(p + 16);
  out.restart_interval = le::U16(p + 20);
  out.item_section = out.sections_[kSectionItems];
  out.path_section = out.sections_[kSectionPaths];
  out.extent_section = out.sections_[kSectionExtents];
  out.extra_section = out.sections_[kSectionExtras];
  out.ref_summary = out.sections_[kSectionRefSummary];
  return out;
}

base::Error MetaItemRecordV1::Validate() const {
  if (kind < 1 || kind > 4)
    return WithDetail(kErrInvalidCanonical, "item kind");
  if (backup_state > 1) {
    if (backup_state > 4)
      return WithDetail(kErrInvalidCanonical, "backup state");
    if (extent_kind != 0 || size != 0 || !content_hash.IsZero()) {
      return WithDetail(kErrInvalidCanonical, "uncaptured item content fields");
    }
  }
  if (extent_kind > 3) return WithDetail(kErrInvalidCanonical, "extent kind");
  if (warning_kind > 6) return WithDetail(kErrInvalidCanonical, "warning kind");
  return {};
}

base::Error MetaItemRecordV1::AppendTo(std::vector<uint8_t>& out) const {
  if (auto e = Validate()) return e;
  size_t base_pos = out.size();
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
  if (auto e = r.Validate()) return base::Fail(e);
  return r;
}

}  // namespace reduvoduvi::format
