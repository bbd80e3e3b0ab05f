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
