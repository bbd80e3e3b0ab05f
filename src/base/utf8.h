// UTF-8 decoding with the "one invalid byte = one U+FFFD" rule.
//
// Valid UTF-8 here means shortest form, at most U+10FFFF and no surrogate.
// Every byte that does not start a valid sequence decodes as U+FFFD and
// advances exactly one byte, so counts and replacements are per byte (ICU
// converters and nlohmann replace once per maximal subpart: never use them
// for this).
#ifndef TESSARINE_BASE_UTF8_H_
#define TESSARINE_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr int kUTFMax = 4;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid byte (size 1) or empty input
  int size;       // bytes consumed: 1-4; 0 only for empty input
};

// Decodes the rune starting at s[0]. Empty input -> {kRuneError, 0}; an
// invalid byte -> {kRuneError, 1}; a valid encoded U+FFFD -> {kRuneError, 3}.
Decoded DecodeRune(std::string_view s);
// Decodes the last rune of s (for trimming from the right). Same results.
Decoded DecodeLastRune(std::string_view s);

// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// True when s is entirely valid UTF-8 (the empty string is valid).
bool ValidString(std::string_view s);
// True when r can be encoded (<= U+10FFFF and not a surrogate).
bool ValidRune(char32_t r);
// Bytes needed to encode r; -1 when r is not a valid rune.
int RuneLen(char32_t r);
// Appends the encoding of r; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// True when b is not a continuation byte (it may start a rune).
inline bool RuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }

// Length of the valid UTF-8 sequence starting at s[i] (2..4), or 0 when the
// byte at i does not start one (stray continuation, truncated, overlong,
// surrogate, above U+10FFFF). Precondition: i < s.size() and s[i] >= 0x80.
// The one validity rule behind DecodeRune and the JSON writer and reader;
// inline because the JSON writer calls it per non-ASCII byte.
inline size_t ValidSeqLen(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size() - i;
  const unsigned char c = p[i];
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 excludes overlong forms, ED the surrogates.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 excludes overlong forms, F4 everything above U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4
                                                                         : 0;
  }
  return 0;
}

// s with each invalid byte replaced by EF BF BD (U+FFFD).
std::string ToValidUTF8PerByte(std::string_view s);
// Go's strings.ToValidUTF8: each *run* of invalid bytes replaced by
// `replacement` once.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Calls fn(rune, byte_offset, size) for each rune of s (invalid bytes as
// U+FFFD of size 1), in order.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      fn(static_cast<char32_t>(c), i, 1);
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    fn(d.rune, i, d.size);
    i += static_cast<size_t>(d.size);
  }
}

}  // namespace base::utf8

#endif  // TESSARINE_BASE_UTF8_H_
