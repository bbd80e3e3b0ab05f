/*
 * Packs a list of paths by front coding: every k-th path, counted from the first, is stored whole,
 * and each one between as the length it shares with the path before it plus its remaining bytes. A
 * restart table gives the ordinal and data offset of each whole path, so a single path can be read
 * by decoding at most k records. The section is a 32-byte header, this table, the records and zero
 * padding to a multiple of 8. Decoding walks all records once and keeps its own copy of the data;
 * the accessors rely on those checks.
 */
#include "reduvoduvi/format/path_section.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::format {

namespace {

constexpr char kMagic[] = "PATH";
constexpr uint32_t kHeaderSize = 32;
constexpr uint64_t kMaxU32 = 0xffffffffu;

// Counts bytes, so the cut may fall inside a multi-byte character; decoding joins the bytes again.
size_t CommonPrefixLen(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Reads a full record at *pos into *out and advances *pos.
base::Error DecodeFull(std::span<const uint8_t> d, uint64_t* pos,
                       std::string* out) {
  uint64_t p = *pos;
  if (p >= d.size()) return kErrTruncatedInput;
  if (d[p] != 0)
    return WithDetail(kErrInvalidSection, "restart record is not full path");
  if (d.size() - p < 5) return kErrTruncatedInput;
  uint64_t len = le::U32(d.data() + p + 1);
  // The check above leaves at least 5 bytes, so this subtraction cannot wrap below zero.
  if (d.size() - p - 5 < len) return kErrTruncatedInput;
  out->assign(reinterpret_cast<const char*>(d.data() + p + 5), len);
  *pos = p + 5 + len;
  return {};
}

// Reads a delta record against *path (replaced in place).
base::Error DecodeDelta(std::span<const uint8_t> d, uint64_t* pos,
                        std::string* path) {
  uint64_t p = *pos;
  if (p >= d.size()) return kErrTruncatedInput;
  if (d[p] != 1) return WithDetail(kErrInvalidSection, "delta record tag");
  if (d.size() - p < 9) return kErrTruncatedInput;
  uint64_t prefix = le::U32(d.data() + p + 1);
  uint64_t rest = le::U32(d.data() + p + 5);
  // The resize below must only shorten the path; a larger prefix would make it append zero bytes.
  if (prefix > path->size())
    return WithDetail(kErrInvalidSection, "delta common prefix");
  if (d.size() - p - 9 < rest) return kErrTruncatedInput;
  // *path still holds the previous path: a/b with prefix 2 and rest c becomes a/c. It is changed
  // only after all checks have passed.
  path->resize(prefix);
  path->append(reinterpret_cast<const char*>(d.data() + p + 9), rest);
  *pos = p + 9 + rest;
  return {};
}

base::Result<std::vector<uint8_t>> EncodeWithFlags(
    std::span<const std::string_view> paths, uint16_t k, uint16_t flags) {
  if (k == 0)
    return base::Fail(WithDetail(kErrInvalidCount, "restart interval"));
  if (paths.size() > kMaxU32)
    return base::Fail(WithDetail(kErrInvalidCount, "path count"));
  if (flags > 1)
    return base::Fail(WithDetail(kErrInvalidSection, "path section flags"));
  // Path-order input need not be sorted by bytes, so duplicates can be far apart and take a set to
  // find. In byte order, comparing neighbours is enough, because strict increase rules out
  // duplicates.
  if (flags & 1) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(paths.size());
    for (std::string_view p : paths) {
      if (!seen.insert(p).second) {
        return base::Fail(WithDetail(kErrInvalidCanonical, "duplicate path"));
      }
    }
  } else {
    for (size_t i = 1; i < paths.size(); ++i) {
      if (!(paths[i - 1] < paths[i])) {
        return base::Fail(WithDetail(kErrInvalidCanonical, "sorted paths"));
      }
    }
  }
  const uint64_t n = paths.size();
  // Rounds n / k up: 5 paths with k = 2 give 4 / 2 + 1 = 3 restarts, at ordinals 0, 2 and 4.
  const uint64_t r = n == 0 ? 0 : (n - 1) / k + 1;
  // 8 * 0x1fffffff is 0xfffffff8, the largest table size that fits in 32 bits.
  if (r > 0x1fffffff)
    return base::Fail(WithDetail(kErrInvalidCount, "restart count"));
  std::vector<uint8_t> data;
  std::vector<uint8_t> restarts;
  restarts.reserve(r * 8);
  uint64_t total = 0;
  // An upper bound: a delta record takes 9 bytes plus at most the whole path, a full record 5
  // bytes plus the path.
  for (std::string_view p : paths) total += p.size() + 9;
  data.reserve(total);
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view p = paths[i];
    // With k = 2, the paths a/b, a/c and b give a full record of 8 bytes at 0, a delta of 10 bytes
    // at 8 (prefix 2, rest c) and a full record of 6 bytes at 18. The restarts are (0, 0) and (2,
    // 18), and the section takes 32 + 16 + 24 = 72 bytes.
    if (i % k == 0) {
      if (data.size() > kMaxU32) {
        return base::Fail(WithDetail(kErrInvalidCount, "path data offset"));
      }
      le::AppendU32(restarts, static_cast<uint32_t>(i));
      le::AppendU32(restarts, static_cast<uint32_t>(data.size()));
      data.push_back(0);
      le::AppendU32(data, static_cast<uint32_t>(p.size()));
      le::AppendString(data, p);
    } else {
      size_t c = CommonPrefixLen(paths[i - 1], p);
      data.push_back(1);
      le::AppendU32(data, static_cast<uint32_t>(c));
      le::AppendU32(data, static_cast<uint32_t>(p.size() - c));
      le::AppendString(data, p.substr(c));
    }
  }
  if (data.size() > kMaxU32)
    return base::Fail(WithDetail(kErrInvalidCount, "path data size"));
  if (kHeaderSize + 8 * r + data.size() > kMaxU32) {
    return base::Fail(WithDetail(kErrInvalidCount, "path section size"));
  }
  std::vector<uint8_t> out;
  out.reserve(le::Align8(kHeaderSize + restarts.size() + data.size()));
  // The header fields are appended in order and add up to 32 bytes. The decoder reads them at
  // fixed offsets, so a change of order or width here must be matched there.
  le::AppendString(out, std::string_view(kMagic, 4));
  le::AppendU16(out, kHeaderSize);
  le::AppendU16(out, 1);
  le::AppendU32(out, static_cast<uint32_t>(n));
  le::AppendU16(out, k);
  le::AppendU16(out, flags);
  le::AppendU32(out, static_cast<uint32_t>(r));
  le::AppendU32(out, kHeaderSize);
  le::AppendU32(out, static_cast<uint32_t>(kHeaderSize + 8 * r));
  le::AppendU32(out, static_cast<uint32_t>(data.size()));
  le::AppendBytes(out, restarts);
  le::AppendBytes(out, data);
  le::PadTo8(out);
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodePathSectionV1(
    std::span<const std::string_view> paths, uint16_t restart_interval) {
  return EncodeWithFlags(paths, restart_interval, 0);
}

base::Result<std::vector<uint8_t>> EncodePathSectionPathOrderV1(
    std::span<const std::string_view> paths, uint16_t restart_interval) {
  return EncodeWithFlags(paths, restart_interval, kPathSectionFlagPathOrderV1);
}

base::Result<PathSectionV1> DecodePathSectionV1(std::span<const uint8_t> b) {
  const uint64_t len = b.size();
  if (len < kHeaderSize || len % 8 != 0) return base::Fail(kErrTruncatedInput);
  const uint8_t* p = b.data();
  if (std::memcmp(p, kMagic, 4) != 0) return base::Fail(kErrInvalidMagic);
  if (le::U16(p + 4) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "path header size"));
  }
  if (le::U16(p + 6) != 1) return base::Fail(kErrUnsupportedVersion);
  PathSectionV1 s;
  s.path_count_ = le::U32(p + 8);
  s.restart_interval_ = le::U16(p + 12);
  s.flags_ = le::U16(p + 14);
  if (s.flags_ > 1)
    return base::Fail(WithDetail(kErrInvalidSection, "path header flags"));
  const uint64_t n = s.path_count_;
  const uint64_t k = s.restart_interval_;
  uint64_t r = 0;
  // With no paths the interval is not looked at and may be 0; otherwise 0 would divide by zero
  // here and in the record loop.
  if (n != 0) {
    if (k == 0)
      return base::Fail(WithDetail(kErrInvalidCount, "restart interval"));
    r = (n - 1) / k + 1;
  }
  if (le::U32(p + 16) != r)
    return base::Fail(WithDetail(kErrInvalidCount, "restart count"));
  if (le::U32(p + 20) != kHeaderSize) {
    return base::Fail(WithDetail(kErrInvalidSection, "restart table offset"));
  }
  const uint64_t data_off = kHeaderSize + 8 * r;
  if (le::U32(p + 24) != data_off) {
    return base::Fail(WithDetail(kErrInvalidSection, "path data offset"));
  }
  if (data_off > len)
    return base::Fail(WithDetail(kErrInvalidSection, "range out of bounds"));
  const uint64_t data_size = le::U32(p + 28);
  if (data_off + data_size > len) return base::Fail(kErrTruncatedInput);
  if (auto e = CheckZeroPadding(b, static_cast<int64_t>(data_off + data_size),
                                static_cast<int64_t>(len))) {
    return base::Fail(e);
  }
  // The table is known to lie within the input by now, so r is bounded by the input length before
  // memory is reserved.
  s.restarts_.reserve(r);
  for (uint64_t j = 0; j < r; ++j) {
    uint32_t first = le::U32(p + kHeaderSize + 8 * j);
    uint32_t off = le::U32(p + kHeaderSize + 8 * j + 4);
    if (first != static_cast<uint32_t>(k * j)) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "restart first ordinal"));
    }
    // An empty data area is let through here; since a restart implies at least one path, the
    // record loop below then fails on the first record.
    if (data_size != 0 && off >= data_size) {
      return base::Fail(
          WithDetail(kErrInvalidSection, "restart path data offset"));
    }
    s.restarts_.push_back({first, off});
  }
  // The section owns this copy, so it does not depend on b after the return. Restart offsets index
  // into it.
  s.data_.assign(p + data_off, p + data_off + data_size);

  // Decode every record once.
  if (n == 0) {
    if (!s.data_.empty() || !s.restarts_.empty()) {
      return base::Fail(WithDetail(kErrInvalidCount, "empty path section"));
    }
    return s;
  }
  std::span<const uint8_t> d(s.data_);
  uint64_t pos = 0;
  std::string cur, prev;
  std::unordered_set<std::string> seen;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % k == 0) {
      const PathSectionV1::Restart& re = s.restarts_[i / k];
      // Each restart must point exactly where the record before it ended. Records therefore follow
      // one another without gaps, and Path and Paths read the same bytes for an ordinal.
      if (re.first_ordinal != i || re.offset != pos) {
        return base::Fail(WithDetail(kErrInvalidSection, "restart entry"));
      }
      if (auto e = DecodeFull(d, &pos, &cur)) return base::Fail(e);
    } else {
      if (auto e = DecodeDelta(d, &pos, &cur)) return base::Fail(e);
    }
    if (s.IsPathOrderV1()) {
      if (!seen.insert(cur).second) {
        return base::Fail(WithDetail(kErrInvalidCanonical, "duplicate path"));
      }
    } else if (i > 0 && !(prev < cur)) {
      return base::Fail(WithDetail(kErrInvalidCanonical, "sorted paths"));
    }
    // DecodeDelta edits cur in place, so the order test needs a separate copy of the previous
    // path.
    prev = cur;
  }
  // Bytes left over after the last record mean that the count and the data disagree.
  if (pos != d.size())
    return base::Fail(WithDetail(kErrInvalidCount, "path record count"));
  return s;
}

base::Result<std::string> PathSectionV1::Path(uint32_t ordinal) const {
  if (ordinal >= path_count_ || restart_interval_ == 0)
    return base::Fail(kErrInvalidCount);
  // With an interval of 4, ordinal 6 uses restart 1, reads the full path of ordinal 4 and applies
  // two deltas.
  const uint32_t j = ordinal / restart_interval_;
  if (j >= restarts_.size()) return base::Fail(kErrInvalidCount);
  std::span<const uint8_t> d(data_);
  uint64_t pos = restarts_[j].offset;
  std::string path;
  if (auto e = DecodeFull(d, &pos, &path)) return base::Fail(e);
  for (uint32_t i = restarts_[j].first_ordinal; i < ordinal; ++i) {
    if (auto e = DecodeDelta(d, &pos, &path)) return base::Fail(e);
  }
  return path;
}

base::Result<std::vector<std::string>> PathSectionV1::Paths() const {
  std::vector<std::string> out;
  out.reserve(path_count_);
  std::span<const uint8_t> d(data_);
  uint64_t pos = 0;
  std::string cur;
  // Reads straight through without the restart table, which works because decoding has checked
  // that records are contiguous. A decoded section with interval 0 has no paths, so the modulo
  // below is not reached with 0.
  for (uint64_t i = 0; i < path_count_; ++i) {
    base::Error e = (i % restart_interval_ == 0) ? DecodeFull(d, &pos, &cur)
                                                 : DecodeDelta(d, &pos, &cur);
    if (e) return base::Fail(e);
    out.push_back(cur);
  }
  return out;
}

}  // namespace reduvoduvi::format
