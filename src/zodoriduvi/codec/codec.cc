/*
 * Turns first-format name record bytes into structs and a file header into Go-syntax text.
 * DecodeNameRecord reads two varints through ReadUvarint, each starting where the one before
 * ended, then takes the name up to a zero byte. The first failure ends decoding and is returned as
 * a corrupt-category error. No state is kept between calls.
 */
#include "zodoriduvi/codec/codec.h"

#include "base/encoding.h"
#include "base/gofmt.h"

namespace zodoriduvi::codec {

std::string HeaderGoSyntax(const Header& h) {
  base::GoSyntaxRecord r("codec.Header");
  r.Field("Magic", base::GoSyntaxString(h.magic));
  r.Field("Version", base::GoSyntaxUint(h.version));
  r.Field("RecordCount", base::GoSyntaxUint(h.record_count));
  r.Field("RecordSize", base::GoSyntaxUint(h.record_size));
  return r.str();
}

base::Result<std::pair<uint64_t, size_t>> ReadUvarint(std::string_view b,
                                                      std::string_view label) {
  const auto [v, n] = base::Uvarint(b);
  if (n > 0) return std::pair{v, static_cast<size_t>(n)};
  // Ten bytes that never end the value overflow too: an eleventh byte could
  // not make it fit.
  if (n < 0 || b.size() >= base::kMaxVarintLen64) {
    return base::Fail(
        base::NewError(std::string(label) + " varint overflows uint64",
                       base::Category::kCorrupt));
  }
  return base::Fail(
      base::NewError("incomplete " + std::string(label) + " varint",
                     base::Category::kCorrupt));
}

base::Result<DecodedName> DecodeNameRecord(std::string_view b) {
  auto parent = ReadUvarint(b, "parent offset");
  if (!parent) return base::Fail(parent.error());
  auto item = ReadUvarint(b.substr(parent->second), "item index");
  if (!item) return base::Fail(item.error());
  // The item length was measured from the end of the parent varint, so the two lengths add up to
  // the name's start.
  const size_t start = parent->second + item->second;
  const size_t zero = b.find('\0', start);
  if (zero == std::string_view::npos) {
    return base::Fail(
        base::NewError("missing name terminator", base::Category::kCorrupt));
  }
  DecodedName out;
  // The stored value is the offset plus 1, which leaves 0 free for "no parent"; a stored 25 means
  // offset 24.
  if (parent->first == 0) {
    out.record.parent_offset = -1;
  } else if (parent->first > (uint64_t{1} << 63)) {
    return base::Fail(base::NewError("parent offset overflows int64",
                                     base::Category::kCorrupt));
  } else {
    // Subtracting before the cast lets a stored 2^63 through as INT64_MAX.
    out.record.parent_offset = static_cast<int64_t>(parent->first - 1);
  }
  out.record.item_index = item->first;
  out.record.name.assign(b.substr(start, zero - start));
  out.length = zero + 1;
  return out;
}

}  // namespace zodoriduvi::codec
