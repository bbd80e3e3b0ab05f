/*
 * Converts attribute lists and reference lists to and from two binary layouts. The attribute
 * section is a 24-byte header, a table of n + 1 offsets, the packed entries and zero padding;
 * entry i is the data between offsets i and i + 1. Encoding sorts each list and refuses type 0,
 * while decoding accepts type 0 and any stored order; both refuse a repeated type within a list.
 * Decoding checks the header and offset table before it slices the data, and the resulting section
 * keeps its own copies. The reference section needs no offset table, because four counts in its
 * header split the fixed-size identifiers.
 */
#include "reduvoduvi/format/extra_section.h"

#include <algorithm>
#include <cstring>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::format {

namespace {

constexpr char kMagic[] = "XTRA";
constexpr uint32_t kHeaderSize = 24;
constexpr char kRefMagic[] = "REFS";
constexpr uint64_t kMaxU32 = 0xffffffffu;

// One entry's TLVs from d (the whole range is the entry).
base::Result<std::vector<ExtraTLVV1>> DecodeTLVRange(
    std::span<const uint8_t> d) {
  std::vector<ExtraTLVV1> out;
  std::vector<bool> seen;  // by type, once a list grows long
  uint64_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < 8) return base::Fail(kErrTruncatedInput);
    const uint8_t* h = d.data() + pos;
    if (le::U16(h + 2) != 0)
      return base::Fail(WithDetail(kErrInvalidPadding, "extra tlv reserved"));
    const uint64_t vlen = le::U32(h + 4);
    // The bytes left after the 8-byte header are compared with the claimed length, so the copy
    // below stays inside d. With 17 bytes left, a length of 9 fits and 10 is refused.
    if (d.size() - pos - 8 < vlen) return base::Fail(kErrTruncatedInput);
    const uint16_t type = le::U16(h);
    bool dup = false;
    // Up to 15 earlier entries are compared one by one. Once out holds 16, a table with one flag
    // for each of the 65536 possible types is filled from out and used from then on, which keeps
    // long lists from costing quadratic time.
    if (out.size() < 16) {
      for (const ExtraTLVV1& t : out) dup = dup || t.type == type;
    } else {
      if (seen.empty()) {
        seen.resize(65536);
        for (const ExtraTLVV1& t : out) seen[t.type] = true;
      }
      dup = seen[type];
      seen[type] = true;
    }
    if (dup)
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "duplicate extra tlv"));
    out.push_back({type, std::vector<uint8_t>(h + 8, h + 8 + vlen)});
    pos += 8 + vlen;
  }
  std::sort(
      out.begin(), out.end(),
      [](const ExtraTLVV1& a, const ExtraTLVV1& b) { return a.type < b.type; });
  return out;
}

}  // namespace

// Strictly ascending types rule out repeats as well as disorder: 2, 5 passes, while 5, 2 and 2, 2
// both fail. An empty list passes.
bool ExtraTLVsAreCanonical(std::span<const ExtraTLVV1> tlvs) {
  for (size_t i = 0; i < tlvs.size(); ++i) {
    if (tlvs[i].type == 0) return false;
    if (i > 0 && tlvs[i - 1].type >= tlvs[i].type) return false;
  }
  return true;
}

base::Result<std::vector<ExtraTLVV1>> NormalizeExtraTLVs(
    std::span<const ExtraTLVV1> tlvs) {
  std::vector<ExtraTLVV1> out(tlvs.begin(), tlvs.end());
  if (ExtraTLVsAreCanonical(tlvs)) return out;
  std::stable_sort(
      out.begin(), out.end(),
      [](const ExtraTLVV1& a, const ExtraTLVV1& b) { return a.type < b.type; });
  // Sorting has put equal types side by side and type 0 first, so comparing neighbours finds a
  // repeat, and a list with both faults reports the type 0 error.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].type == 0)
      return base::Fail(WithDetail(kErrInvalidCanonical, "extra tlv type"));
    if (i > 0 && out[i - 1].type == out[i].type) {
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "duplicate extra tlv"));
    }
  }
  return out;
}

base::Result<std::vector<uint8_t>> EncodeExtraSectionV1(
    std::span<const std::vector<ExtraTLVV1>> items) {
  if (items.size() > kMaxU32) {
    return base::Fail(WithDetail(kErrInvalidCount, "extra item count"));
  }
  const uint64_t n = items.size();
  std::vector<uint8_t> offsets;
  offsets.reserve(4 * (n + 1));
  std::vector<uint8_t> data;
  // Pointers are sorted instead of entries, so the value bytes are not copied for sorting and the
  // caller's lists keep their order.
  std::vector<const ExtraTLVV1*> sorted;
  for (const std::vector<ExtraTLVV1>& list : items) {
    // Checked before the cast, since an offset is stored in 32 bits. The same check after the loop
    // covers the last list and the data size field.
    if (data.size() > kMaxU32)
      return base::Fail(WithDetail(kErrInvalidCount, "extra data size"));
    le::AppendU32(offsets, static_cast<uint32_t>(data.size()));
    sorted.clear();
    for (const ExtraTLVV1& t : list) sorted.push_back(&t);
    if (!ExtraTLVsAreCanonical(list)) {
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const ExtraTLVV1* a, const ExtraTLVV1* b) {
                         return a->type < b->type;
                       });
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i]->type == 0) {
          return base::Fail(WithDetail(kErrInvalidCanonical, "extra tlv type"));
        }
        if (i > 0 && sorted[i - 1]->type == sorted[i]->type) {
          return base::Fail(
              WithDetail(kErrInvalidCanonical, "duplicate extra tlv"));
        }
      }
    }
    for (const ExtraTLVV1* t : sorted) {
      if (t->value.size() > kMaxU32) {
        return base::Fail(WithDetail(kErrInvalidCount, "extra tlv length"));
      }
      le::AppendU16(data, t->type);
      le::AppendU16(data, 0);
      le::AppendU32(data, static_cast<uint32_t>(t->value.size()));
      le::AppendBytes(data, t->value);
    }
  }
  if (data.size() > kMaxU32)
    return base::Fail(WithDetail(kErrInvalidCount, "extra data size"));
  le::AppendU32(offsets, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> out;
  out.reserve(le::Align8(kHeaderSize + offsets.size() + data.size()));
  le::AppendString(out, std::string_view(kMagic, 4));
  le::AppendU16(out, kHeaderSize);
  le::AppendU16(out, 1);
  le::AppendU32(out, static_cast<uint32_t>(n));
  le::AppendU32(out, kHeaderSize);
  // The table starts at 24 and holds n + 1 offsets, so the data starts at 24 + 4 * (n + 1): 28 for
  // no items, 40 for three.
  le::AppendU32(out, static_cast<uint32_t>(28 + 4 * n));
  le::AppendU32(out, static_cast<uint32_t>(data.size()));
  le::AppendBytes(out, offsets);
  le::AppendBytes(out, data);
  le::PadTo8(out);
  return out;
}

// Checks go from the fixed header to the offset table to the entries, and the later steps rely on
// the bounds established by the earlier ones.
base::Result<ExtraSectionV1> DecodeExtraSectionV1(std::span<const uint8_t> b) {
  const uint64_t len = b.size();
  if (len < kHeaderSize) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, kMagic, 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "extra header size"));
  }
  if (le::U16(p + 6) != 1) return base::Fail(kErrUnsupportedVersion);
  if (le::U32(p + 12) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "extra offset table"));
  }
  const uint64_t n = le::U32(p + 8);
  // The table needs n + 1 offsets, a number that would not fit in 32 bits here.
  if (n == kMaxU32)
    return base::Fail(WithDetail(kErrInvalidCount, "extra offset count"));
  const uint64_t data_off = 28 + 4 * n;
  if (le::U32(p + 16) != data_off) {
    return base::Fail(WithDetail(kErrInvalidSection, "extra data offset"));
  }
  // With the table known to lie inside the input, the vector of n + 1 offsets below cannot outgrow
  // the bytes supplied.
  if (data_off > len)
    return base::Fail(WithDetail(kErrInvalidSection, "range out of bounds"));
  const uint64_t data_size = le::U32(p + 20);
  if (data_off + data_size > len) return base::Fail(kErrTruncatedInput);
  // The tail's length is not compared with what PadTo8 would add; everything from the end of the
  // data to the end of the input goes to the padding check.
  if (auto e = CheckZeroPadding(b, static_cast<int64_t>(data_off + data_size),
                                static_cast<int64_t>(len))) {
    return base::Fail(e);
  }
  std::vector<uint32_t> offs(n + 1);
  for (uint64_t i = 0; i <= n; ++i) {
    offs[i] = le::U32(p + kHeaderSize + 4 * i);
    if (offs[i] > data_size)
      return base::Fail(WithDetail(kErrInvalidSection, "extra item offset"));
    // Offsets that never decrease keep the length offs[i + 1] - offs[i] below from wrapping
    // around. Equal neighbours mean an entry with an empty list.
    if (i > 0 && offs[i] < offs[i - 1]) {
      return base::Fail(WithDetail(kErrInvalidSection, "extra item offsets"));
    }
  }
  if (offs[n] != data_size)
    return base::Fail(WithDetail(kErrInvalidCount, "extra terminal offset"));
  ExtraSectionV1 s;
  s.items_.reserve(n);
  std::span<const uint8_t> data = b.subspan(data_off, data_size);
  for (uint64_t i = 0; i < n; ++i) {
    auto tlvs = DecodeTLVRange(data.subspan(offs[i], offs[i + 1] - offs[i]));
    if (!tlvs) return base::Fail(tlvs.error());
    s.items_.push_back(std::move(*tlvs));
  }
  return s;
}

base::Result<std::vector<ExtraTLVV1>> ExtraSectionV1::Extras(
    uint32_t index) const {
  if (index >= items_.size()) return base::Fail(kErrInvalidCount);
  return items_[index];
}

base::Result<const std::vector<ExtraTLVV1>*> ExtraSectionV1::ExtrasRef(
    uint32_t index) const {
  if (index >= items_.size()) return base::Fail(kErrInvalidCount);
  return &items_[index];
}

base::Result<std::vector<uint8_t>> EncodeRefSummarySectionV1(
    const RefSummaryV1& s) {
  uint64_t total = 0;
  for (const auto& l : s.lists) total += l.size();
  // Bounding the sum also bounds each list, so the casts to 16-bit counts below lose nothing.
  if (total > kMaxRefSummaryRefs)
    return base::Fail(WithDetail(kErrInvalidCount, "ref count"));
  std::vector<uint8_t> out;
  out.reserve(24 + 32 * total);
  le::AppendString(out, std::string_view(kRefMagic, 4));
  le::AppendU16(out, 1);  // version before header size in this section
  le::AppendU16(out, 24);
  for (const auto& l : s.lists)
    le::AppendU16(out, static_cast<uint16_t>(l.size()));
  le::AppendZeros(out, 8);
  for (const auto& l : s.lists) {
    for (const RefID& id : l) le::AppendBytes(out, id);
  }
  return out;
}

base::Result<RefSummaryV1> DecodeRefSummarySectionV1(
    std::span<const uint8_t> b) {
  if (b.size() < 24) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, kRefMagic, 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != 1) return base::Fail(kErrUnsupportedVersion);
  if (le::U16(p + 6) != 24)
    return base::Fail(WithDetail(kErrInvalidSection, "ref header size"));
  if (!le::AllZero(p + 16, 8)) return base::Fail(kErrInvalidPadding);
  uint64_t total = 0;
  for (int i = 0; i < 4; ++i) total += le::U16(p + 8 + 2 * i);
  if (total > kMaxRefSummaryRefs)
    return base::Fail(WithDetail(kErrInvalidCount, "ref count"));
  const uint64_t want = 24 + 32 * total;
  if (b.size() < want) return base::Fail(kErrTruncatedInput);
  // No padding is allowed here: with two identifiers the size must be exactly 24 + 64 = 88 bytes.
  if (b.size() != want)
    return base::Fail(WithDetail(kErrInvalidCount, "trailing ref bytes"));
  RefSummaryV1 s;
  // q runs on across the lists, which are stored back to back with no separators.
  const uint8_t* q = p + 24;
  for (int i = 0; i < 4; ++i) {
    uint16_t c = le::U16(p + 8 + 2 * i);
    s.lists[i].resize(c);
    for (uint16_t j = 0; j < c; ++j, q += 32)
      std::memcpy(s.lists[i][j].data(), q, 32);
  }
  return s;
}

}  // namespace reduvoduvi::format
