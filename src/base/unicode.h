// Unicode character classes and simple case mappings, Unicode 15.0 (ICU 72).
//
// The classes are Go's unicode package rules: IsSpace is the White_Space
// property (not U+200B, U+180E, U+FEFF or 0x1C-0x1F); IsPrint is categories
// L, M, N, P, S plus U+0020 only; IsGraphic adds the Zs spaces. Case mappings
// are the simple (one code point, no context, no locale) mappings; they decide
// bytes stored in indexes, so the Unicode version is pinned and tested.
#ifndef TESSARINE_BASE_UNICODE_H_
#define TESSARINE_BASE_UNICODE_H_

#include <string_view>

namespace base::unicode {

// The Unicode version of the tables in use ("15.0").
std::string_view Version();

bool IsSpace(char32_t r);
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
bool IsLetter(char32_t r);   // L
bool IsDigit(char32_t r);    // Nd
bool IsNumber(char32_t r);   // N
bool IsUpper(char32_t r);    // Lu
bool IsLower(char32_t r);    // Ll
bool IsPunct(char32_t r);    // P
bool IsControl(char32_t r);  // C0, DEL, C1 only (as Go)
bool IsFormat(char32_t r);   // Cf

// Simple case mappings; runes without a mapping (and invalid runes) map to
// themselves. ToLower(U+0130) = 'i', ToLower(U+212A) = 'k'.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// The simple case folding of r (C and S entries of CaseFolding.txt): a fixed
// representative of r's folding orbit, so two runes are equal under Go's
// EqualFold iff their folds are equal. FoldCase(U+212A) = 'k'; U+0130 and
// U+0131 fold only to themselves.
char32_t FoldCase(char32_t r);

}  // namespace base::unicode

#endif  // TESSARINE_BASE_UNICODE_H_
