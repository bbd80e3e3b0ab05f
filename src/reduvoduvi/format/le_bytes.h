// Little-endian field access for the binary metadata formats. Readers take
// a position the caller has already checked against the buffer length.
#ifndef TESSARINE_REDUVODUVI_FORMAT_LE_BYTES_H_
#define TESSARINE_REDUVODUVI_FORMAT_LE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace reduvoduvi::format::le {

// Reads two bytes with the low byte first, so 34 12 (hex) gives 0x1234. The bytes are promoted to
// int before the shift, so nothing is lost.
inline uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t U32(const uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value first. As a plain int, a top byte of 0x80 or
  // more would not fit after the shift by 24.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}
inline uint64_t U64(const uint8_t* p) {
  return uint64_t{U32(p)} | (uint64_t{U32(p + 4)} << 32);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  size_t n = out.size();
  // The resize may move the buffer, so data() is called only after it.
  out.resize(n + 2);
  PutU16(out.data() + n, v);
}
inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  size_t n = out.size();
  out.resize(n + 4);
  PutU32(out.data() + n, v);
}
inline void AppendU64(std::vector<uint8_t>& out, uint64_t v) {
  size_t n = out.size();
  out.resize(n + 8);
  PutU64(out.data() + n, v);
}
inline void AppendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
inline void AppendString(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
inline void AppendZeros(std::vector<uint8_t>& out, size_t n) {
  out.resize(out.size() + n, 0);
}
// Zero bytes up to the next multiple of 8 of the buffer's length.
inline void PadTo8(std::vector<uint8_t>& out) {
  // Adding 7 and clearing the low three bits rounds up: 13 becomes 16, and 16 stays 16.
  out.resize((out.size() + 7) & ~size_t{7}, 0);
}
// The input must not exceed 2^64 - 8, because the addition wraps to 0 above that.
inline uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }
// An empty range counts as all zero.
inline bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace reduvoduvi::format::le

#endif  // TESSARINE_REDUVODUVI_FORMAT_LE_BYTES_H_
