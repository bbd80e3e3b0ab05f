/*
 * Converts bytes to and from base64, hex and varints, and computes CRC-32 and FNV-1a values. Both
 * base64 alphabets share one encoder and one decoder, which are given the alphabet or its reverse
 * table and a padding flag; the decoder works in groups of four characters and advances a shared
 * input index. Signed varints are mapped to unsigned ones and use the same byte loop. Base64 and
 * hex failures come back as error objects, while varint reads report them through the returned
 * count.
 */
#include "base/encoding.h"

#include <zlib.h>

#include <array>

#include "base/gofmt.h"

namespace base {
namespace {

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeMap = std::array<uint8_t, 256>;

// Builds the reverse table: 0 to 63 for the alphabet's characters and 0xff for the rest. '=', CR
// and LF therefore also read as 0xff, and DecodeQuantum has to tell them apart.
constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = i;
  return m;
}
constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

void Append64(std::string& out, std::string_view src, const char* alphabet,
              bool pad) {
  out.reserve(out.size() + (src.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  size_t n = src.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
    char q[4] = {alphabet[v >> 18 & 0x3f], alphabet[v >> 12 & 0x3f],
                 alphabet[v >> 6 & 0x3f], alphabet[v & 0x3f]};
    out.append(q, 4);
  }
  size_t rem = n - i;
  if (rem == 0) return;
  // One or two bytes are left. Missing bits stay zero, so 0xfb 0xff becomes 0xfbff00 and gives the
  // indices 62, 63 and 60.
  uint32_t v = uint32_t{s[i]} << 16;
  if (rem == 2) v |= uint32_t{s[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3f]);
  out.push_back(alphabet[v >> 12 & 0x3f]);
  if (rem == 2) {
    out.push_back(alphabet[v >> 6 & 0x3f]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
}

Error Corrupt(size_t offset) {
  return Error(
      std::make_shared<Base64CorruptInput>(static_cast<int64_t>(offset)));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One group of up to four characters starting at *si, skipping CR/LF.
// Appends the bytes; sets *err on corrupt input (offsets as described in
// the header). Returns false at the clean end of the input.
bool DecodeQuantum(std::string_view src, size_t* si, const DecodeMap& map,
                   bool padded, std::string& out, Error* err) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  for (int j = 0; j < 4; ++j) {
    if (*si == src.size()) {
      if (j == 0) return false;
      // A lone character carries only 6 bits, less than a byte, and padded text may not stop
      // without its '='.
      if (j == 1 || padded) {
        *err = Corrupt(*si - j);
        return false;
      }
      dlen = j;
      break;
    }
    char in = src[*si];
    ++*si;
    uint8_t v = map[static_cast<uint8_t>(in)];
    if (v != 0xff) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's increment, so a line break uses up no slot of the group.
      --j;
      continue;
    }
    if (!padded || in != '=') {
      *err = Corrupt(*si - 1);
      return false;
    }
    // Padding: it must complete the group and end the input.
    if (j == 0 || j == 1) {
      *err = Corrupt(*si - 1);
      return false;
    }
    // Two digits need a second '=', possibly after line breaks; three digits are complete with
    // this one.
    if (j == 2) {
      while (*si < src.size() && IsNewline(src[*si])) ++*si;
      if (*si == src.size()) {
        *err = Corrupt(src.size());
        return false;
      }
      if (src[*si] != '=') {
        *err = Corrupt(*si - 1);
        return false;
      }
      ++*si;
    }
    while (*si < src.size() && IsNewline(src[*si])) ++*si;
    // The padded group must be the last thing in the input. Its bytes are still appended below,
    // but Decode64 drops the output once err is set.
    if (*si < src.size()) *err = Corrupt(*si);
    dlen = j;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                 uint32_t{dbuf[2]} << 6 | dbuf[3];
  // Trailing bits of a short group are ignored, not refused.
  if (dlen >= 2) out.push_back(static_cast<char>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
  if (dlen >= 4) out.push_back(static_cast<char>(val));
  return !*err;
}

Result<std::string> Decode64(std::string_view src, const DecodeMap& map,
                             bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  Error err;
  while (si < src.size()) {
    if (!DecodeQuantum(src, &si, map, padded, out, &err)) break;
  }
  if (err) return Fail(err);
  return out;
}

}  // namespace

std::string Base64CorruptInput::Message() const {
  return "illegal base64 data at input byte " + std::to_string(offset_);
}

void AppendBase64Std(std::string& out, std::string_view data) {
  Append64(out, data, kStdAlphabet, true);
}
std::string Base64StdEncode(std::string_view data) {
  std::string out;
  Append64(out, data, kStdAlphabet, true);
  return out;
}
std::string Base64RawURLEncode(std::string_view data) {
  std::string out;
  Append64(out, data, kURLAlphabet, false);
  return out;
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode64(text, kStdDecode, true);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode64(text, kURLDecode, false);
}

// ---- hex ----

std::string HexInvalidByte::Message() const {
  return "encoding/hex: invalid byte: " + FormatSharpU(byte_);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(data[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

namespace {
Error InvalidHex(char c) {
  return Error(std::make_shared<HexInvalidByte>(static_cast<uint8_t>(c)));
}
}  // namespace

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j is the second digit of each pair, so empty input needs no size - 1, which would wrap. With
  // odd input j ends equal to the size, and j - 1 is the unpaired last character.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexDigitValue(text[j - 1]), b = HexDigitValue(text[j]);
    if (a < 0) return Fail(InvalidHex(text[j - 1]));
    if (b < 0) return Fail(InvalidHex(text[j]));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // A bad final byte is reported before the odd length.
    if (HexDigitValue(text[j - 1]) < 0) return Fail(InvalidHex(text[j - 1]));
    return Fail(kErrHexLength);
  }
  return out;
}

// ---- varints ----

int PutUvarint(uint8_t* buf, uint64_t v) {
  int i = 0;
  // The low seven bits go first, with the top bit set while more follow: 300 gives 0xac, 0x02.
  // Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    buf[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[i++] = static_cast<uint8_t>(v);
  return i;
}

void AppendUvarint(std::string& out, uint64_t v) {
  uint8_t buf[kMaxVarintLen64];
  int n = PutUvarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), n);
}

std::pair<uint64_t, int> Uvarint(std::string_view buf) {
  uint64_t x = 0;
  unsigned s = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    // At the eleventh byte the shift would be 70, beyond the 64-bit width, so the loop has to stop
    // before using it.
    if (i == kMaxVarintLen64) return {0, -static_cast<int>(i + 1)};
    uint8_t b = static_cast<uint8_t>(buf[i]);
    if (b < 0x80) {
      // The tenth byte is shifted by 63, which leaves room for one bit; a value above 1 would lose
      // bits.
      if (i == kMaxVarintLen64 - 1 && b > 1) {
        return {0, -static_cast<int>(i + 1)};
      }
      return {x | uint64_t{b} << s, static_cast<int>(i + 1)};
    }
    x |= uint64_t{static_cast<uint8_t>(b & 0x7f)} << s;
    s += 7;
  }
  return {0, 0};
}

int PutVarint(uint8_t* buf, int64_t v) {
  // The shift is done unsigned so that the top bit simply drops out. Inverting negative values
  // then puts the sign in bit 0: -3 becomes 5 and 3 becomes 6, so small magnitudes stay short.
  uint64_t ux = static_cast<uint64_t>(v) << 1;
  if (v < 0) ux = ~ux;
  return PutUvarint(buf, ux);
}

void AppendVarint(std::string& out, int64_t v) {
  uint8_t buf[kMaxVarintLen64];
  int n = PutVarint(buf, v);
  out.append(reinterpret_cast<const char*>(buf), n);
}

std::pair<int64_t, int> Varint(std::string_view buf) {
  auto [ux, n] = Uvarint(buf);
  int64_t x = static_cast<int64_t>(ux >> 1);
  // An odd value stands for a negative: 5 is halved to 2 and inverted to -3. When Uvarint fails,
  // its 0 comes through as 0 with n unchanged.
  if (ux & 1) x = ~x;
  return {x, n};
}

// ---- checksums ----

uint32_t Crc32(std::string_view data, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

uint32_t Fnv1a32(std::string_view data, uint32_t h) {
  for (char c : data) {
    // Where char is signed, 0xff would otherwise widen to 0xffffffff and flip the upper bits of h
    // as well.
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

uint64_t Fnv1a64(std::string_view data, uint64_t h) {
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace base
