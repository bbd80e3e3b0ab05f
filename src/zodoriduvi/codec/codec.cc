#include "zodoriduvi/codec/codec.h"

#include <cstring>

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
  uint64_t v = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(b[i]);
    if (i == 10 || (i == 9 && c > 1)) {
      return base::Fail(
          base::NewError(std::string(label) + " varint overflows uint64"));
    }
    if (c < 0x80) return std::pair{v | (uint64_t{c} << shift), i + 1};
    v |= uint64_t{c & 0x7fu} << shift;
    shift += 7;
  }
  if (b.size() >= 10) {
    return base::Fail(
        base::NewError(std::string(label) + " varint overflows uint64"));
  }
  return base::Fail(
      base::NewError("incomplete " + std::string(label) + " varint"));
}

base::Result<DecodedName> DecodeNameRecord(std::string_view b) {
  auto parent = ReadUvarint(b, "parent offset");
  if (!parent) return base::Fail(parent.error());
  auto item = ReadUvarint(b.substr(parent->second), "item index");
  if (!item) return base::Fail(item.error());
  const size_t start = parent->second + item->second;
  const size_t zero = b.find('\0', start);
  if (zero == std::string_view::npos) {
    return base::Fail(base::NewError("missing name terminator"));
  }
  DecodedName out;
  if (parent->first == 0) {
    out.record.parent_offset = -1;
  } else if (parent->first > (uint64_t{1} << 63)) {
    return base::Fail(base::NewError("parent offset overflows int64"));
  } else {
    out.record.parent_offset = static_cast<int64_t>(parent->first - 1);
  }
  out.record.item_index = item->first;
  out.record.name.assign(b.substr(start, zero - start));
  out.length = zero + 1;
  return out;
}

}  // namespace zodoriduvi::codec
