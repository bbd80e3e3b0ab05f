#include "base/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::string_literals;
using Views = std::vector<std::string_view>;

TEST(Strings, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      // U+0085, U+00A0 and SP go; U+200B is not a space, so U+3000 stays.
      {"\xc2\x85\xc2\xa0 x y\xe3\x80\x80\xe2\x80\x8b",
       "x y\xe3\x80\x80\xe2\x80\x8b"},
      {"\xe3\x80\x80x\xe2\x80\xa8", "x"},  // U+3000 ... U+2028
      {"\xff x ", "\xff x"},               // stops at an invalid byte
      {" x \xff", "x \xff"},
      {" \xc2", "\xc2"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // U+FEFF is not a space
      {"\x1cx\x1f", "\x1cx\x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Strings, Fields) {
  EXPECT_EQ(Fields(" a\xc2\xa0"
                   "b\tc\xe2\x80\xa8"
                   "d\xff"
                   "e "),
            (Views{"a", "b", "c",
                   "d\xff"
                   "e"}));
  EXPECT_EQ(Fields(""), Views{});
  EXPECT_EQ(Fields(" \t "), Views{});
  EXPECT_EQ(Fields("a"), Views{"a"});
  EXPECT_EQ(Fields("a\xe2\x80\x8b"
                   "b"),
            Views{"a\xe2\x80\x8b"
                  "b"});
}

TEST(Strings, Split) {
  EXPECT_EQ(Split("", ","), Views{""});
  EXPECT_EQ(Split("a,,b", ","), (Views{"a", "", "b"}));
  EXPECT_EQ(Split(",", ","), (Views{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (Views{"a", "b"}));
  EXPECT_EQ(Split("\xc3\xa9x\xff", ""), (Views{"\xc3\xa9", "x", "\xff"}));
  EXPECT_EQ(Split("", ""), Views{});
}

TEST(Strings, ToLowerUsesSimpleMappingsAndReplacesBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ABC xyz-09", "abc xyz-09"},
      {"AB\x00Z"s, "ab\x00z"s},
      {"ABC\xff", "abc\xef\xbf\xbd"},
      {"\xc4\xb0\xce\xa3\xe2\x84\xaa", "i\xcf\x83k"},  // İΣK(U+212A) -> iσk
      {"\xc8\xba", "\xe2\xb1\xa5"},  // Ⱥ -> ⱥ: 2 -> 3 bytes
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x83"},  // ΟΣ: no final sigma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ToUpper("abc\xc3\xa9\xff"), "ABC\xc3\x89\xef\xbf\xbd");
  EXPECT_EQ(ToUpper("\xc3\x9f"), "\xc3\x9f");  // ß stays (no simple upper)
}

TEST(Strings, CommonPrefixAndByteOrderAsTheLibraryCompares) {
  // Bytes above 0x7f sort after ASCII (unsigned), a difference may fall in
  // or after an eight-byte word, and a prefix sorts first.
  const std::vector<std::string> words = {
      "",
      "a",
      "ab",
      "abcdefgh",
      "abcdefgh\x01",
      "abcdefgi",
      "abcdefg\xff",
      "abcdefgh0",
      "\x80",
      "\x7f",
      "b",
      "abcdefghijklmnop",
      "abcdefghijklmnoq",
      "abcdefgHijklmnop",
      "abc\0def"s,
      "abc\0deg"s,
  };
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      const size_t n = std::min(a.size(), b.size());
      EXPECT_EQ(CommonPrefixLength(a, b),
                static_cast<size_t>(
                    std::mismatch(a.begin(), a.begin() + n, b.begin()).first -
                    a.begin()));
      EXPECT_EQ(BytesLess(a, b), std::string_view(a) < std::string_view(b))
          << '"' << a << "\" < \"" << b << '"';
      const int c = std::string_view(a).compare(b);
      EXPECT_EQ(BytesCompare(a, b), (c > 0) - (c < 0))
          << '"' << a << "\" <=> \"" << b << '"';
    }
  }
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"K", "\xe2\x84\xaa", true},  // KELVIN SIGN
      {"k", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},             // LONG S
      {"\xc3\x9f", "SS", false},           // ß != SS (no full folding)
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß == ẞ
      {"\xcf\x82", "\xce\xa3", true},      // ς == Σ
      {"\xc4\xb0", "i", false},            // İ has no simple folding
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"a", "b", false},
      {"@", "`", false},       // not letters
      {"\xff", "\xfe", true},  // both decode as U+FFFD
      {"\xff", "\xef\xbf\xbd", true},
      {"\xc3\xa9", "\xc3\x89", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
  }
}

TEST(Strings, ToLowerASCIILeavesEverythingButAsciiLetters) {
  EXPECT_EQ(ToLowerASCII("SFTP://Host.Example:22/A_Z@[]"),
            "sftp://host.example:22/a_z@[]");
  // UTF-8 and invalid bytes stay as they are (ToLower would map and replace).
  EXPECT_EQ(ToLowerASCII("\xc3\x89\xff\xc4\xb0K"), "\xc3\x89\xff\xc4\xb0k");
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  EXPECT_EQ(ToLowerASCII('\xc9'), '\xc9');
}

TEST(Strings, Join) {
  std::vector<std::string> none, one = {"a"}, three = {"", "b", ""};
  EXPECT_EQ(Join(none, ", "), "");
  EXPECT_EQ(Join(one, ", "), "a");
  EXPECT_EQ(Join(three, ","), ",b,");
  std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(Join(views, ""), "xy");
}

TEST(Strings, BlankControlsBlanksC0DelAndC1) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain caf\xc3\xa9 \xe4\xb8\xad", "plain caf\xc3\xa9 \xe4\xb8\xad"},
      // A carriage return would move the cursor back over the line.
      {"ok\rFAKE\nNext:\t", "ok FAKE Next: "},
      {std::string("\x00\x1b[2J\x7f", 6), "  [2J "},
      // U+0085 (NEL) and U+009B (CSI) as runes become one space each.
      {"a\u0085b\u009b31m", "a b 31m"},
      // A lone 0x9b is CSI to an 8-bit terminal; other invalid bytes stay.
      {"a\23331m\xff\xc3", "a 31m\xff\xc3"},  // \233 is 0x9b
      // U+00A0 and U+00AD are not controls.
      {"\xc2\xa0\xc2\xad", "\xc2\xa0\xc2\xad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlankControls(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Strings, StripControlBlanksControlBytesButLineEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a\nb\r\n", "a\nb\r\n"},
      {std::string("\x00\x1b[2J\t\x1f", 7), "  [2J  "},
      {"\x20\x7f", "\x20\x7f"},                  // DEL is left alone
      {"\xc3\xa9\xff\x85", "\xc3\xa9\xff\x85"},  // bytes >= 0x80 pass
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripControl(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace base
