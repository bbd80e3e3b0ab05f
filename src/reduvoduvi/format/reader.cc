/*
 * Serves bytes from memory in pieces, and drains any reader into one growing buffer cut to the
 * length read.
 */
#include "reduvoduvi/format/reader.h"

#include <algorithm>
#include <cstring>

namespace reduvoduvi::format {

base::Result<size_t> BytesReader::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), view_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), view_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::vector<uint8_t>> ReadAll(Reader& r) {
  return ReadAll(r, 64 * 1024);
}

base::Result<std::vector<uint8_t>> ReadAll(Reader& r, size_t initial) {
  std::vector<uint8_t> out(std::max<size_t>(initial, 1));
  size_t len = 0;
  for (;;) {
    // Grow before reading: a full buffer would give Read an empty span, and its 0 would pass for
    // the end.
    if (len == out.size()) out.resize(out.size() * 2);
    auto n = r.Read(std::span<uint8_t>(out.data() + len, out.size() - len));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

}  // namespace reduvoduvi::format
