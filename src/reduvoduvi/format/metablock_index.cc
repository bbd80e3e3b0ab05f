/*
 * Turns a list of metablock descriptors into one flat byte image and back, and picks the blocks
 * that may hold a path or prefix. The image is a 56-byte header, one 128-byte record per
 * descriptor and the path strings back to back, zero-padded to a multiple of 8. Both public
 * encoders share one writer and differ only in whether it applies the descriptor rules; the
 * decoder applies them every time. Queries scan the index from front to back and return copies in
 * index order; these are candidates, since a block's range can cover a path it does not contain.
 */
#include "reduvoduvi/format/metablock_index.h"

#include <cstring>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {

namespace {

constexpr char kMagic[] = "QXMBIX01";
constexpr uint32_t kHeaderSize = 56;
constexpr uint64_t kDescSize = 128;
constexpr uint64_t kMaxU32 = 0xffffffffu;

bool IsDescItemKind(uint32_t k) { return k >= 1 && k <= 4; }

// The descriptor rules; `prev` is the descriptor before (or null).
base::Error CheckDesc(const MetaBlockDescV1& d, const MetaBlockDescV1* prev) {
  // Bits 1-7 and 24-31 must be zero in either ordering.
  if ((d.flags & 0xff0000feu) != 0) {
    return WithDetail(kErrInvalidSection, "metablock descriptor flags");
  }
  // A path-order descriptor is done once its kinds are checked: its first path may be above its
  // last, and it is not compared with the descriptor before it.
  if (d.flags & 1) {
    if (!IsDescItemKind(d.PathOrderFirstKind()) ||
        !IsDescItemKind(d.PathOrderLastKind())) {
      return WithDetail(kErrInvalidCanonical,
                        "metablock descriptor path-order kind");
    }
    return {};
  }
  // With bit 0 clear the kind bytes must be zero too: 0x100 gets past the mask above and is
  // refused here.
  if (d.flags != 0)
    return WithDetail(kErrInvalidSection, "metablock descriptor flags");
  if (d.first_path > d.last_path)
    return WithDetail(kErrInvalidCanonical, "metablock path range");
  if (prev && !(d.first_path > prev->first_path)) {
    return WithDetail(kErrInvalidCanonical, "metablock descriptor order");
  }
  return {};
}

base::Result<std::vector<uint8_t>> Encode(
    std::span<const MetaBlockDescV1> descs, bool check) {
  if (descs.size() > kMaxU32)
    return base::Fail(WithDetail(kErrInvalidCount, "metablock index count"));
  uint64_t path_bytes = 0;
  for (size_t i = 0; i < descs.size(); ++i) {
    if (check) {
      if (auto e = CheckDesc(descs[i], i ? &descs[i - 1] : nullptr))
        return base::Fail(e);
    }
    path_bytes += descs[i].first_path.size() + descs[i].last_path.size();
    // Path offsets and lengths are stored in 32 bits. Keeping the 64-bit sum within that range
    // makes their narrowing casts below lossless.
    if (path_bytes > kMaxU32) {
      return base::Fail(WithDetail(kErrInvalidCount, "metablock path data"));
    }
  }
  const uint64_t n = descs.size();
  const uint64_t data_off = kHeaderSize + kDescSize * n;
  // The zero fill supplies the reserved header bytes, the last 32 bytes of each record and the
  // tail padding, which the decoder requires to be zero.
  std::vector<uint8_t> out(le::Align8(data_off + path_bytes), 0);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 8);
  le::PutU16(p + 8, kHeaderSize);
  le::PutU16(p + 10, 1);
  le::PutU32(p + 16, static_cast<uint32_t>(n));
  le::PutU32(p + 20, kHeaderSize);
  le::PutU32(p + 24, kDescSize);
  le::PutU32(p + 28, static_cast<uint32_t>(data_off));
  le::PutU32(p + 32, static_cast<uint32_t>(path_bytes));
  uint64_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const MetaBlockDescV1& d = descs[i];
    uint8_t* q = p + kHeaderSize + kDescSize * i;
    // Offsets count from the start of the path data, not of the image. For the ranges a to a/m and
    // a/n to b, the four strings land at 0, 1, 4 and 7.
    le::PutU32(q, static_cast<uint32_t>(at));
    le::PutU32(q + 4, static_cast<uint32_t>(d.first_path.size()));
    std::memcpy(p + data_off + at, d.first_path.data(), d.first_path.size());
    at += d.first_path.size();
    le::PutU32(q + 8, static_cast<uint32_t>(at));
    le::PutU32(q + 12, static_cast<uint32_t>(d.last_path.size()));
    std::memcpy(p + data_off + at, d.last_path.data(), d.last_path.size());
    at += d.last_path.size();
    std::memcpy(q + 16, d.first_path_hash128.bytes.data(), 16);
    std::memcpy(q + 32, d.last_path_hash128.bytes.data(), 16);
    std::memcpy(q + 48, d.block_id.bytes.data(), 32);
    le::PutU32(q + 80, d.item_count);
    le::PutU32(q + 84, d.plain_size);
    le::PutU32(q + 88, d.stored_size);
    le::PutU32(q + 92, d.flags);
  }
  return out;
}

}  // namespace

uint32_t MetaBlockDescPathOrderFlags(ItemKind first, ItemKind last) {
  // Kinds 1 and 4 give 1 | 0x100 | 0x40000 = 0x40101. Narrowing each kind to 8 bits keeps it out
  // of the neighbouring field.
  return 1u | (uint32_t{static_cast<uint8_t>(first)} << 8) |
         (uint32_t{static_cast<uint8_t>(last)} << 16);
}

base::Result<std::vector<uint8_t>> EncodeMetaBlockIndexV1(
    std::span<const MetaBlockDescV1> descs) {
  return Encode(descs, true);
}

base::Result<std::vector<uint8_t>> EncodeMetaBlockIndexInEntryOrder(
    std::span<const MetaBlockDescV1> descs) {
  // Only CheckDesc is skipped; the count and path size limits still apply. Path-order descriptors
  // with valid kinds decode in any order, but a byte-ordered one written out of order here is
  // refused by the decoder.
  return Encode(descs, false);
}

base::Result<MetaBlockIndexV1> DecodeMetaBlockIndexV1(
    std::span<const uint8_t> b) {
  const uint64_t len = b.size();
  if (len < kHeaderSize || len % 8 != 0) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, kMagic, 8) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 8) != kHeaderSize) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "metablock index header size"));
  }
  if (le::U16(p + 10) != 1) return base::Fail(kErrUnsupportedVersion);
  if (auto e = CheckZeroPadding(b, 12, 16)) return base::Fail(e);
  if (auto e = CheckZeroPadding(b, 36, 56)) return base::Fail(e);
  const uint64_t n = le::U32(p + 16);
  if (le::U32(p + 24) != kDescSize) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "metablock descriptor size"));
  }
  if (le::U32(p + 20) != kHeaderSize) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "metablock descriptor offset"));
  }
  // Formed in 64 bits, so a huge count cannot wrap to a small offset that matches the 32-bit
  // field.
  const uint64_t data_off = kHeaderSize + kDescSize * n;
  if (le::U32(p + 28) != data_off) {
    return base::Fail(
        WithDetail(kErrInvalidSection, "metablock path data offset"));
  }
  // This bounds n by the input length and must come before the vector of n descriptors is
  // allocated.
  if (data_off > len)
    return base::Fail(WithDetail(kErrInvalidSection, "range out of bounds"));
  const uint64_t data_size = le::U32(p + 32);
  if (data_off + data_size > len) return base::Fail(kErrTruncatedInput);
  if (auto e = CheckZeroPadding(b, static_cast<int64_t>(data_off + data_size),
                                static_cast<int64_t>(len))) {
    return base::Fail(e);
  }
  const uint8_t* data = p + data_off;
  auto cut = [&](uint64_t off, uint64_t size, std::string* out) -> base::Error {
    if (off + size > data_size)
      return WithDetail(kErrInvalidSection, "path string range");
    out->assign(reinterpret_cast<const char*>(data + off), size);
    return {};
  };
  std::vector<MetaBlockDescV1> descs(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* q = p + kHeaderSize + kDescSize * i;
    if (!le::AllZero(q + 96, 32)) return base::Fail(kErrInvalidPadding);
    MetaBlockDescV1& d = descs[i];
    if (auto e = cut(le::U32(q), le::U32(q + 4), &d.first_path))
      return base::Fail(e);
    if (auto e = cut(le::U32(q + 8), le::U32(q + 12), &d.last_path))
      return base::Fail(e);
    // CheckDesc reads the flags and both paths, so these are filled in before it runs.
    d.flags = le::U32(q + 92);
    if (auto e = CheckDesc(d, i ? &descs[i - 1] : nullptr))
      return base::Fail(e);
    std::memcpy(d.first_path_hash128.bytes.data(), q + 16, 16);
    std::memcpy(d.last_path_hash128.bytes.data(), q + 32, 16);
    std::memcpy(d.block_id.bytes.data(), q + 48, 32);
    d.item_count = le::U32(q + 80);
    d.plain_size = le::U32(q + 84);
    d.stored_size = le::U32(q + 88);
  }
  return MetaBlockIndexV1(std::move(descs));
}

std::string PrefixUpperBound(std::string_view s) {
  // Trailing 0xFF bytes cannot be raised, so they are dropped and the last byte left is
  // incremented: "a/" gives "a0" ('/' is 0x2F), and "a" followed by 0xFF gives "b".
  size_t i = s.size();
  while (i > 0 && static_cast<uint8_t>(s[i - 1]) == 0xff) --i;
  if (i == 0) return {};
  std::string out(s.substr(0, i));
  out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) + 1);
  return out;
}

std::string PrefixRoot(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, slash + 1));
}

std::vector<MetaBlockDescV1> MetaBlockIndexV1::QueryPath(
    std::string_view path) const {
  std::vector<MetaBlockDescV1> out;
  for (const MetaBlockDescV1& d : descs_) {
    if (d.IsPathOrderV1() || (d.first_path <= path && path <= d.last_path))
      out.push_back(d);
  }
  return out;
}

std::vector<MetaBlockDescV1> MetaBlockIndexV1::QueryPrefix(
    std::string_view prefix) const {
  std::vector<MetaBlockDescV1> out;
  // An empty bound means unbounded above, so the empty prefix takes every descriptor.
  const std::string upper = PrefixUpperBound(prefix);
  const std::string root = PrefixRoot(prefix);
  const std::string root_upper = PrefixUpperBound(root);
  for (const MetaBlockDescV1& d : descs_) {
    bool take = d.IsPathOrderV1();
    if (!take)
      take = d.last_path >= prefix && (upper.empty() || d.first_path < upper);
    // Widens the search to the first component: for the prefix a/b/, a block from a to a/a fails
    // the test above but overlaps the range from a/ up to a0, so it is returned.
    if (!take && !root.empty()) {
      take = d.last_path >= root &&
             (root_upper.empty() || d.first_path < root_upper);
    }
    if (take) out.push_back(d);
  }
  return out;
}

}  // namespace reduvoduvi::format
