/*
 * Pins the Unicode version and checks the class tests and case mappings on hand-picked code
 * points, many of them next to a boundary between categories. The larger tests run over lists or
 * tables, and a failing entry prints its code point in hex, since the character itself may be
 * invisible. The expected values belong to the pinned version, so a change of tables can fail rows
 * here as well as the version check.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base::unicode {
namespace {

TEST(Unicode, TablesAreUnicode15) { EXPECT_EQ(Version(), "15.0"); }

TEST(Unicode, IsSpaceIsWhiteSpaceProperty) {
  for (char32_t r : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u,
                     0x1680u, 0x2000u, 0x2005u, 0x200Au, 0x2028u, 0x2029u,
                     0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // 0x08 and 0x0E lie just outside the run 0x09 to 0x0D, and U+200B just past U+200A, so a range
  // that is one too wide fails here.
  for (char32_t r : {0x200Bu, 0x180Eu, 0xFEFFu, 0x1Cu, 0x1Du, 0x1Eu, 0x1Fu,
                     0x00u, 0x08u, 0x0Eu, 0x7Fu, 0xFFFDu, 0x61u}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Unicode, PrintAndGraphic) {
  struct Case {
    char32_t r;
    bool print, graphic;
  } cases[] = {
      {' ', true, true},
      {'a', true, true},
      {'~', true, true},
      {0x7F, false, false},
      {0x00, false, false},
      {0x85, false, false},
      {0xA0, false, true},  // a Zs space: graphic, not printable
      {0xA1, true, true},
      {0xAD, false, false},  // soft hyphen is Cf
      {0xFF, true, true},
      {0xE9, true, true},
      {0x301, true, true},
      {0x4E2D, true, true},
      {0x1F600, true, true},
      {0xFFFD, true, true},
      {0x200B, false, false},
      {0x2028, false, false},
      {0x3000, false, true},
      {0x2000, false, true},
      {0xE000, false, false},
      {0xE0001, false, false},
      {0x10FFFF, false, false},
      {0xD800, false, false},
      {0x110000, false, false},
      {0x1FAE8, true, true},  // U+1FAE8 SHAKING FACE, new in Unicode 15.0
  };
  // The two classes are expected to differ only in the rows for 0xA0, 0x2000 and 0x3000, the Zs
  // spaces other than U+0020.
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsGraphic(c.r), c.graphic)
        << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Unicode, Categories) {
  EXPECT_TRUE(IsLetter('x'));
  EXPECT_TRUE(IsLetter(0x4E2D));
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsDigit('7'));
  EXPECT_TRUE(IsDigit(0x0663));   // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(IsDigit(0x00B2));  // superscript two is No, not Nd
  EXPECT_TRUE(IsNumber(0x00B2));
  // KELVIN SIGN is Lu although no simple mapping leads to it: the upper case of 'k' is 'K'.
  EXPECT_TRUE(IsUpper(0x212A));
  EXPECT_TRUE(IsLower(0x3C2));
  EXPECT_TRUE(IsPunct('!'));
  EXPECT_TRUE(IsControl(0x85));
  // Soft hyphen lies past the C1 range, which ends at 0x9F; it is Cf and so heads the list below.
  EXPECT_FALSE(IsControl(0xAD));
  for (char32_t r :
       {0xADu, 0x200Bu, 0x200Fu, 0x2060u, 0x2064u, 0xFEFFu, 0xE0001u}) {
    EXPECT_TRUE(IsFormat(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Unicode, SimpleCaseMappings) {
  struct Case {
    char32_t in, lower, upper;
  } cases[] = {
      {'A', 'a', 'A'},          {'z', 'z', 'Z'},
      {0x130, 'i', 0x130},     // İ: simple mapping, no combining dot
      {0x3A3, 0x3C3, 0x3A3},   // Σ -> σ, never final ς (no context)
      {0x3C2, 0x3C2, 0x3A3},   // ς
      {0x212A, 'k', 0x212A},   // KELVIN SIGN
      {0x23A, 0x2C65, 0x23A},  // Ⱥ (2 bytes) -> ⱥ (3 bytes)
      {0xDF, 0xDF, 0xDF},      // ß has no simple upper case
      {0x1E9E, 0xDF, 0x1E9E},   {0x1C5, 0x1C6, 0x1C4},  // title case ǅ
      {0xFFFD, 0xFFFD, 0xFFFD}, {0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower)
        << std::hex << static_cast<uint32_t>(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper)
        << std::hex << static_cast<uint32_t>(c.in);
  }
  EXPECT_EQ(FoldCase(0x212A), FoldCase('K'));
  EXPECT_EQ(FoldCase(0x17F), FoldCase('S'));  // LONG S
  EXPECT_EQ(FoldCase(0x3C2), FoldCase(0x3A3));
  // Folding and lowering part ways here: ToLower(0x130) is 'i', but the only simple folding of
  // U+0130 is the Turkic one, which the default option leaves out.
  EXPECT_NE(FoldCase(0x130), FoldCase('i'));
  EXPECT_NE(FoldCase(0x131), FoldCase('i'));
}

}  // namespace
}  // namespace base::unicode
