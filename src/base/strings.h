// String helpers with Go's strings-package semantics over Unicode 15.0.
//
// Only text a user typed is trimmed or case-folded; names from the file
// system never pass through these on their way into stored data (except the
// index's deliberate ToLower key).
#ifndef TESSARINE_BASE_STRINGS_H_
#define TESSARINE_BASE_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace base {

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

// Case-insensitive equality under simple folding orbits (K == U+212A,
// "ß" != "SS"). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// s with every byte below 0x20 other than LF and CR replaced by a space, so
// outside text (file names, OS errors) written to a terminal cannot steer it.
// Byte for byte: the length never changes and UTF-8 passes untouched.
std::string StripControl(std::string_view s);

}  // namespace base

#endif  // TESSARINE_BASE_STRINGS_H_
