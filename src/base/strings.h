// String helpers with Go's strings-package semantics over Unicode 15.0.
//
// Only text a user typed is trimmed or case-folded; names from the file
// system never pass through these on their way into stored data (except the
// index's deliberate ToLower key).
#ifndef TESSARINE_BASE_STRINGS_H_
#define TESSARINE_BASE_STRINGS_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// How many leading bytes `a` and `b` share, compared eight bytes at a time:
// the sorts and merges that compare short names millions of times start
// their own comparison at the first byte that differs.
inline size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      } else {
        return i + static_cast<size_t>(std::countl_zero(x ^ y)) / 8;
      }
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// -1, 0 or +1 as `a` sorts before, with or after `b` by their bytes
// (unsigned), then by length: the order std::string_view's compare gives,
// without a library call.
inline int BytesCompare(std::string_view a, std::string_view b) {
  const size_t i = CommonPrefixLength(a, b);
  if (i < a.size() && i < b.size()) {
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i])
               ? -1
               : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Whether `a` sorts before `b` in BytesCompare's order.
inline bool BytesLess(std::string_view a, std::string_view b) {
  return BytesCompare(a, b) < 0;
}

// Removes IsSpace runes (Unicode White_Space) at both ends. Trimming stops at
// an invalid byte. The result is a view into s.
std::string_view TrimSpace(std::string_view s);

// Splits s around runs of IsSpace runes; no empty fields. "" -> {}.
std::vector<std::string_view> Fields(std::string_view s);

// Splits around each `sep`: "" -> {""}; "a,,b" -> {"a","","b"}. An empty sep
// splits after each UTF-8 rune (invalid bytes one by one).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Go's strings.ToLower: all-ASCII input gets ASCII lowering; otherwise each
// rune gets the Unicode 15.0 simple lower-case mapping and each invalid byte
// becomes EF BF BD (so the byte length can change).
std::string ToLower(std::string_view s);
// The same with the simple upper-case mapping.
std::string ToUpper(std::string_view s);

// ASCII-only lower-casing for protocol words (URL schemes, host names, HTTP
// header names, known-hosts patterns): 'A'..'Z' become 'a'..'z' and every
// other byte, UTF-8 included, stays. Never the locale's tolower.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view s);

// Go's strings.Join: the elements with `sep` between each two; {} -> "".
// Empty elements keep their separators: {"", "a"} with "," -> ",a".
std::string Join(std::span<const std::string> elems, std::string_view sep);
std::string Join(std::span<const std::string_view> elems, std::string_view sep);

// Case-insensitive equality under simple folding orbits (K == U+212A,
// "ß" != "SS"). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// The logger's rule: s with every byte below 0x20 other than LF and CR
// replaced by a space. Byte for byte: the length never changes, and DEL and
// bytes from 0x80 pass untouched.
std::string StripControl(std::string_view s);

// For outside text (file names, OS errors, server replies) shown in a human
// report on a terminal: every C0 control (LF, CR and TAB included), DEL and
// C1 control (U+0080..U+009F) becomes one space, so the text can neither
// steer the terminal nor start or overwrite a line. A byte 0x80..0x9F that is
// not part of valid UTF-8 counts as a C1 control too (an 8-bit terminal acts
// on it). Everything else passes unchanged.
std::string BlankControls(std::string_view s);

}  // namespace base

#endif  // TESSARINE_BASE_STRINGS_H_
