/*
 * Answers class questions by turning a code point into a one-bit mask of its ICU general category
 * and testing that bit against a set of categories. White space and control characters are fixed
 * lists that need no ICU lookup. The case mappings do ASCII by arithmetic and hand the rest of the
 * Unicode range to ICU's one-to-one functions.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

namespace base::unicode {
namespace {

// ICU asserts nothing about values above U+10FFFF, but keep them out so the
// result never depends on how it treats them.
inline uint32_t Mask(char32_t r) {
  // A mask of 0 has no category bit, so a class test built on it is false for a value such as
  // 0x110000.
  if (r > 0x10FFFF) return 0;
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}

}  // namespace

std::string_view Version() { return U_UNICODE_VERSION; }

bool IsSpace(char32_t r) {
  // Unicode White_Space; fixed since Unicode 6.3 removed U+180E.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // U+0020 is category Zs, which the mask below leaves out, so it is let through here; U+00A0 has
  // the same category and stays unprintable.
  if (r == ' ') return true;
  return (Mask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                     U_GC_S_MASK)) != 0;
}

bool IsGraphic(char32_t r) {
  return (Mask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK |
                     U_GC_S_MASK | U_GC_ZS_MASK)) != 0;
}

bool IsLetter(char32_t r) { return (Mask(r) & U_GC_L_MASK) != 0; }
bool IsDigit(char32_t r) { return (Mask(r) & U_GC_ND_MASK) != 0; }
bool IsNumber(char32_t r) { return (Mask(r) & U_GC_N_MASK) != 0; }
bool IsUpper(char32_t r) { return (Mask(r) & U_GC_LU_MASK) != 0; }
bool IsLower(char32_t r) { return (Mask(r) & U_GC_LL_MASK) != 0; }
bool IsPunct(char32_t r) { return (Mask(r) & U_GC_P_MASK) != 0; }
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }
bool IsFormat(char32_t r) { return (Mask(r) & U_GC_CF_MASK) != 0; }

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Returned before the cast to UChar32, which is signed: 0xFFFFFFFF would become -1.
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t FoldCase(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(
      u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace base::unicode
