// Byte encodings and checksums: base64, hex, unsigned varints, CRC-32, FNV-1a.
// All byte inputs are std::string_view (any bytes) or std::span<const uint8_t>.
#ifndef TESSARINE_BASE_ENCODING_H_
#define TESSARINE_BASE_ENCODING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/oserror.h"

namespace base {

inline std::string_view AsChars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- base64 ----
// "illegal base64 data at input byte N": N counts the original input,
// skipped CR/LF included.
class Base64CorruptInput final : public ErrorRep {
 public:
  explicit Base64CorruptInput(int64_t offset) : offset_(offset) {}
  std::string Message() const override;
  int64_t offset() const { return offset_; }

 private:
  int64_t offset_;
};

// Standard alphabet (+/), padded.
std::string Base64StdEncode(std::string_view data);
// URL alphabet (-_), unpadded.
std::string Base64RawURLEncode(std::string_view data);
inline std::string Base64StdEncode(std::span<const uint8_t> d) {
  return Base64StdEncode(AsChars(d));
}
inline std::string Base64RawURLEncode(std::span<const uint8_t> d) {
  return Base64RawURLEncode(AsChars(d));
}
// Appends the standard padded form (as Base64StdEncode) to out.
void AppendBase64Std(std::string& out, std::string_view data);
// Decoders skip CR and LF anywhere and accept non-zero trailing bits. Std
// requires correct padding; RawURL refuses any '='.
Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

// ---- hex ----
inline constexpr Sentinel kErrHexLength{"encoding/hex: odd length hex string"};
// "encoding/hex: invalid byte: U+0067 'g'" (U+0000 and other non-printables
// without the quoted character).
class HexInvalidByte final : public ErrorRep {
 public:
  explicit HexInvalidByte(uint8_t b) : byte_(b) {}
  std::string Message() const override;
  uint8_t byte() const { return byte_; }

 private:
  uint8_t byte_;
};
// Lower-case.
std::string HexEncode(std::string_view data);
inline std::string HexEncode(std::span<const uint8_t> d) {
  return HexEncode(AsChars(d));
}
// Either case. A bad byte within the complete pairs wins over odd length.
Result<std::string> HexDecode(std::string_view text);
// The value of one hex digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- varints (LEB128) ----
inline constexpr int kMaxVarintLen64 = 10;
// Writes v to buf (room for kMaxVarintLen64 bytes); returns the length.
int PutUvarint(uint8_t* buf, uint64_t v);
void AppendUvarint(std::string& out, uint64_t v);
// Reads from a buffer: (value, bytes read) ; (0, 0) when the buffer is
// empty or ends inside the value; (0, -n) on overflow after n bytes.
// Non-minimal forms are accepted.
std::pair<uint64_t, int> Uvarint(std::string_view buf);
inline std::pair<uint64_t, int> Uvarint(std::span<const uint8_t> b) {
  return Uvarint(AsChars(b));
}
// Zig-zag signed forms.
int PutVarint(uint8_t* buf, int64_t v);
void AppendVarint(std::string& out, int64_t v);
std::pair<int64_t, int> Varint(std::string_view buf);

// Reads a uvarint from a stream through `read_byte`, a callable returning
// Result<uint8_t> (kEOF at the end). No byte -> kEOF; a partial value ->
// kErrUnexpectedEOF; too long -> kErrVarintOverflow; other errors pass.
template <typename ReadByte>
Result<uint64_t> ReadUvarint(ReadByte&& read_byte) {
  uint64_t x = 0;
  unsigned s = 0;
  for (int i = 0; i < kMaxVarintLen64; ++i) {
    Result<uint8_t> b = read_byte();
    if (!b) {
      if (i > 0 && b.error() == kEOF) return Fail(kErrUnexpectedEOF);
      return Fail(b.error());
    }
    if (*b < 0x80) {
      if (i == kMaxVarintLen64 - 1 && *b > 1) return Fail(kErrVarintOverflow);
      return x | (uint64_t{*b} << s);
    }
    x |= uint64_t{static_cast<uint8_t>(*b & 0x7f)} << s;
    s += 7;
  }
  return Fail(kErrVarintOverflow);
}

// ---- checksums ----
// CRC-32 (IEEE, zlib's crc32); pass the previous value to continue.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);
inline uint32_t Crc32(std::span<const uint8_t> d, uint32_t crc = 0) {
  return Crc32(AsChars(d), crc);
}
inline constexpr uint32_t kFnv32Basis = 2166136261u;
inline constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ull;
// FNV-1a; pass the previous value to continue.
uint32_t Fnv1a32(std::string_view data, uint32_t h = kFnv32Basis);
uint64_t Fnv1a64(std::string_view data, uint64_t h = kFnv64Basis);

}  // namespace base

#endif  // TESSARINE_BASE_ENCODING_H_
