/*
 * Checks the UTF-8 functions against hand-written byte strings, mostly at the edges of what is
 * valid. Tables hold the input with the expected runes and sizes, and DecodeAll turns a string
 * into the same form through ForEachRune, so decoding and iteration are tested together. The rule
 * under test throughout is that an invalid byte counts and advances as one.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::utf8 {
namespace {

using namespace std::string_literals;

// Decodes a whole string into (rune, size) pairs.
std::vector<std::pair<char32_t, int>> DecodeAll(std::string_view s) {
  std::vector<std::pair<char32_t, int>> out;
  // The byte offset is ignored; the sizes alone show how far the iteration moved at each step.
  ForEachRune(s, [&](char32_t r, size_t, int size) {
    out.push_back({r, size});
  });
  return out;
}

TEST(Utf8, DecodeEachInvalidByteIsOneReplacement) {
  using V = std::vector<std::pair<char32_t, int>>;
  const char32_t E = kRuneError;
  // The inputs are std::string so that the last case, written with the s suffix, keeps its NUL
  // byte; a plain literal would convert to an empty string.
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"a", {{'a', 1}}},
      {"\xc3\xa9", {{0xE9, 2}}},
      {"\xe4\xb8\xad", {{0x4E2D, 3}}},
      {"\xf0\x9f\x98\x80", {{0x1F600, 4}}},
      {"\xef\xbf\xbd", {{E, 3}}},  // a valid U+FFFD is one 3-byte rune
      {"\xff", {{E, 1}}},
      {"\x80", {{E, 1}}},  // stray continuation
      {"\xe2\x82"
       "A",
       {{E, 1}, {E, 1}, {'A', 1}}},                // truncated
      {"\xed\xa0\x80", {{E, 1}, {E, 1}, {E, 1}}},  // surrogate D800
      {"\xed\x9f\xbf", {{0xD7FF, 3}}},             // last before it
      {"\xc0\xaf", {{E, 1}, {E, 1}}},              // overlong '/'
      {"\xc1\xbf", {{E, 1}, {E, 1}}},              // overlong
      {"\xe0\x80\xaf", {{E, 1}, {E, 1}, {E, 1}}},  // overlong 3-byte
      {"\xf0\x80\x80\xaf", {{E, 1}, {E, 1}, {E, 1}, {E, 1}}},
      {"\xf0\x9f\x98", {{E, 1}, {E, 1}, {E, 1}}},  // truncated 4-byte
      {"\xf4\x8f\xbf\xbf", {{0x10FFFF, 4}}},
      {"\xf4\x90\x80\x80", {{E, 1}, {E, 1}, {E, 1}, {E, 1}}},  // > U+10FFFF
      {"\xf5\x80\x80\x80", {{E, 1}, {E, 1}, {E, 1}, {E, 1}}},
      {"\x00"s, {{0, 1}}},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so a failure message shows which input went wrong.
    EXPECT_EQ(DecodeAll(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(RuneCount(c.in), c.want.size()) << testing::PrintToString(c.in);
  }
  // Empty input is decoded directly because ForEachRune makes no call for it, so the table cannot
  // reach this result.
  EXPECT_EQ(DecodeRune("").size, 0);
  EXPECT_EQ(DecodeRune("").rune, kRuneError);
}

TEST(Utf8, RuneCountCountsBadBytesOneEach) {
  // The eight are a, E2, 82, A, F4, 90, 80 and 80. The literal is split before A because a hex
  // escape would otherwise take A as another digit.
  EXPECT_EQ(RuneCount("a\xe2\x82"
                      "A\xf4\x90\x80\x80"),
            8u);
  // Two three-byte runes, a space and x.
  EXPECT_EQ(RuneCount("\xe4\xb8\xad\xe6\x96\x87 x"), 4u);
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(Utf8, DecodeLastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xc3\xa9", 0xE9, 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"a\xc3", kRuneError, 1},     // a start byte alone at the end
      {"\xe2\x82", kRuneError, 1},  // truncated: last byte alone
      {"\xa9", kRuneError, 1},
      {"xx\x80\x80\x80\x80", kRuneError, 1},  // too many continuations
      {"\xed\xa0\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, ValidityAndEncoding) {
  EXPECT_TRUE(ValidString(""));
  // An encoded U+FFFD in the input is valid text and must not be mistaken for a decoding error.
  EXPECT_TRUE(ValidString("h\xc3\xa9llo \xef\xbf\xbd"));
  EXPECT_FALSE(ValidString("a\xff"));
  EXPECT_FALSE(ValidString("\xed\xa0\x80"));
  EXPECT_FALSE(ValidString("\xc0\xaf"));
  EXPECT_FALSE(ValidString("\xe2\x82"));

  EXPECT_EQ(EncodeRune('a'), "a");
  EXPECT_EQ(EncodeRune(0xE9), "\xc3\xa9");
  EXPECT_EQ(EncodeRune(0x2C65), "\xe2\xb1\xa5");
  EXPECT_EQ(EncodeRune(0x10FFFF), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");    // surrogate
  EXPECT_EQ(EncodeRune(0x110000), "\xef\xbf\xbd");  // beyond the range
  // The values sit on both sides of the length limits: 0x7F is the last one-byte rune, 0x80 the
  // first of two bytes, and 0xFFFF and 0x10000 divide three from four.
  EXPECT_EQ(RuneLen(0x7F), 1);
  EXPECT_EQ(RuneLen(0x80), 2);
  EXPECT_EQ(RuneLen(0xFFFF), 3);
  EXPECT_EQ(RuneLen(0x10000), 4);
  EXPECT_EQ(RuneLen(0xDFFF), -1);
  EXPECT_EQ(RuneLen(0x110000), -1);
}

TEST(Utf8, ToValidReplacesPerByteOrPerRun) {
  // E2 and 82 are a truncated sequence and yield two replacements, one per byte.
  EXPECT_EQ(ToValidUTF8PerByte("x\xe2\x82"
                               "A\xff"),
            "x\xef\xbf\xbd\xef\xbf\xbd"
            "A\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8PerByte("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(ToValidUTF8PerByte(""), "");
  // FF FE is one run and gives a single "?"; the b ends it, so the last FF gives another.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xff",
                        "?"),
            "a?b?");
  EXPECT_EQ(ToValidUTF8("\xc3\xa9", "?"), "\xc3\xa9");
}

}  // namespace
}  // namespace base::utf8
