/*
 * Pins the output of the formatters from gofmt.h to the text Go's strconv, fmt and log packages
 * print, byte for byte. The tests share no state: they feed literal inputs, singly or from a local
 * table, and compare the returned string with a literal. Wanted text with backslashes is mostly in
 * raw strings, so what stands there is what the formatter must emit. Text outside ASCII is spelled
 * as UTF-8 byte escapes, so expectations do not depend on how the source is encoded. The log test
 * also relies on Time from gotime.h for its timestamp.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/gotime.h"

namespace base {
namespace {

using namespace std::string_literals;

TEST(GoFmt, QuoteIsStrconvQuote) {
  // The fields are std::string so that an input can hold a NUL. The row ending in \x00 needs its s
  // suffix for that, and its literal is split because the b would otherwise be read as another hex
  // digit of \xa0.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"a\xc2\xa0"
       "b\x00"s,
       R"("a\u00a0b\x00")"},
      {"\x1b\x7f", R"("\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xef\xbf", R"("\xef\xbf")"},          // truncated
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc3\xa9", "\"\xc3\xa9\""},           // é raw
      {"\xe4\xb8\xad\xe6\x96\x87 x", "\"\xe4\xb8\xad\xe6\x96\x87 x\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji raw
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining U+0301
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a valid U+FFFD
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"$`'", "\"$`'\""},  // not shell-safe
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
  }
  // Appending must keep what the string already holds, here the leading x=.
  std::string out = "x=";
  AppendQuote(out, "a b");
  EXPECT_EQ(out, R"(x="a b")");
}

TEST(GoFmt, QuoteToASCIIAndRunes) {
  EXPECT_EQ(QuoteToASCII("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xff\n"),
            R"("\u00e9\u4e2d\U0001f600\xff\n")");
  EXPECT_EQ(QuoteRune('x'), "'x'");
  // Rune quoting swaps the rule of Quote: the single quote is escaped and the double quote stays
  // bare.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xA0), R"('\u00a0')");
  // A surrogate is not a valid rune, so U+FFFD takes its place, printed raw as its three bytes.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

TEST(GoFmt, QuoteList) {
  std::vector<std::string> items = {"a", "b c"};
  EXPECT_EQ(QuoteList(items), R"(["a" "b c"])");
  EXPECT_EQ(QuoteList(std::vector<std::string>{}), "[]");
  std::vector<std::string_view> views = {"\xff"};
  EXPECT_EQ(QuoteList(views), R"(["\xff"])");
}

// Pins the shortest digits that read back to the same double, and where the exponent form starts:
// 999999 is plain but 1e6 is not, 0.0001 is plain but 0.00001 is not. Negative zero keeps its
// sign.
TEST(GoFmt, FloatV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {50, "50"},
      {12.5, "12.5"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456.7, "123456.7"},
      {999999, "999999"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {200.0 / 3, "66.66666666666667"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.in), c.want) << c.in;
}

TEST(GoFmt, ValuesListsMapsErrors) {
  std::vector<std::string> abc = {"a", "b", "c"};
  EXPECT_EQ(FormatListV(abc), "[a b c]");
  EXPECT_EQ(FormatListV(std::vector<std::string>{}), "[]");
  // Keys come out sorted although b is given first. The values are text that is already formatted,
  // so they are inserted without quotes.
  EXPECT_EQ(FormatMapV({{"b", "1.5"}, {"a", "[x <nil>]"}}),
            "map[a:[x <nil>] b:1.5]");
  EXPECT_EQ(FormatMapV({}), "map[]");
  // The braces and brackets are how Go prints a struct whose one field is an array.
  EXPECT_EQ(FormatFsidV(2049, 0), "{[2049 0]}");
  EXPECT_EQ(FormatFsidV(-1, 5), "{[-1 5]}");
  Error e = NewError("boom");
  EXPECT_EQ(FormatErrorV(e), "boom");
  // An empty Error stands for a nil error, and its text depends on the verb: plain <nil> for %v,
  // the bad-verb form for %s and %w.
  EXPECT_EQ(FormatErrorV(Error()), "<nil>");
  EXPECT_EQ(FormatErrorS(Error()), "%!s(<nil>)");
  EXPECT_EQ(FormatErrorW(Error()), "%!w(<nil>)");
  EXPECT_EQ(FormatErrorS(e), "boom");
}

TEST(GoFmt, UnicodeVerbs) {
  EXPECT_EQ(FormatU('g'), "U+0067");
  // Four hex digits are the minimum, not a limit.
  EXPECT_EQ(FormatU(0x1F600), "U+1F600");
  EXPECT_EQ(FormatSharpU('g'), "U+0067 'g'");
  EXPECT_EQ(FormatSharpU(0xC3), "U+00C3 '\xc3\x83'");
  // The quoted character is left off for unprintable runes: a control code, the no-break space and
  // NUL.
  EXPECT_EQ(FormatSharpU(0x85), "U+0085");
  EXPECT_EQ(FormatSharpU(0xA0), "U+00A0");
  EXPECT_EQ(FormatSharpU(0), "U+0000");
}

TEST(GoFmt, WidthsCountRunes) {
  // Width is counted in runes: é is two bytes but one rune, so width 6 adds five spaces.
  EXPECT_EQ("[" + PadRight("\xc3\xa9", 6) + "]", "[\xc3\xa9     ]");
  EXPECT_EQ(PadLeft("\xe4\xb8\xad\xe6\x96\x87", 6),
            "    \xe4\xb8\xad\xe6\x96\x87");
  // Text wider than the field is returned whole; padding does not cut.
  EXPECT_EQ(PadLeft("abcdefg", 3), "abcdefg");
  EXPECT_EQ(PadRight("\xff", 2), "\xff ");  // an invalid byte counts one
  EXPECT_EQ(TruncateRunes("\xc3\xa9"
                          "ab",
                          2),
            "\xc3\xa9"
            "a");
  // Two invalid bytes use up the limit of two, so the a is dropped.
  EXPECT_EQ(TruncateRunes("\xff\xfe"
                          "a",
                          2),
            "\xff\xfe");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("ab", 0), "");
}

TEST(GoFmt, GoSyntaxRecords) {
  // The record builder takes values that are already in Go syntax and chains until str(). Unsigned
  // numbers print in hex, so 24 becomes 0x18, while signed ones stay decimal.
  std::string v = GoSyntaxRecord("pkg.Header")
                      .Field("Magic", GoSyntaxString("ABCD"))
                      .Field("Version", GoSyntaxUint(2))
                      .Field("Count", GoSyntaxUint(1))
                      .Field("Size", GoSyntaxUint(24))
                      .str();
  EXPECT_EQ(v,
            R"(pkg.Header{Magic:"ABCD", Version:0x2, Count:0x1, Size:0x18})");
  EXPECT_EQ(GoSyntaxRecord("pkg.Empty").str(), "pkg.Empty{}");
  EXPECT_EQ(GoSyntaxUint(0), "0x0");
  EXPECT_EQ(GoSyntaxUint(UINT64_MAX), "0xffffffffffffffff");
  EXPECT_EQ(GoSyntaxInt(-3), "-3");
  EXPECT_EQ(GoSyntaxInt(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(GoSyntaxBool(false), "false");
  const uint8_t two[] = {1, 0xff};
  EXPECT_EQ(GoSyntaxByteArray(two), "[2]uint8{0x1, 0xff}");
  EXPECT_EQ(GoSyntaxByteArray({}), "[0]uint8{}");
  EXPECT_EQ(GoSyntaxByteSlice(std::vector<uint8_t>{1}), "[]uint8{0x1}");
  // nullopt plays the nil slice, which Go syntax prints differently from the empty slice two lines
  // down.
  EXPECT_EQ(GoSyntaxByteSlice(std::nullopt), "[]uint8(nil)");
  EXPECT_EQ(GoSyntaxByteSlice(std::vector<uint8_t>{}), "[]uint8{}");
  EXPECT_EQ(GoSyntaxStringSlice(std::nullopt), "[]string(nil)");
  EXPECT_EQ(GoSyntaxStringSlice(std::vector<std::string>{"a", "b\n"}),
            R"([]string{"a", "b\n"})");
  std::pair<std::string_view, std::string> fields[] = {{"Magic", "ABCD"},
                                                       {"Version", "2"}};
  EXPECT_EQ(PlusVRecord(fields), "{Magic:ABCD Version:2}");
}

TEST(GoFmt, SprintSpacing) {
  // Sprint puts a space between two operands when neither is a string: 1 and 2 are separated,
  // while c sticks to both neighbours. Sprintln separates them regardless of type.
  EXPECT_EQ(Sprint("a", "b", 1, 2, "c", 3.5, true, false),
            "ab1 2c3.5 true false");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(Sprint(uint64_t{18446744073709551615u}, int64_t{INT64_MIN}),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(Sprint(NewError("e"), 1, Error()), "e 1 <nil>");
  // PrintArg::Value marks ready-made text as a non-string operand, which is why a space precedes
  // the 2.
  EXPECT_EQ(Sprint(PrintArg::Value("[a b]"), 2), "[a b] 2");
  EXPECT_EQ(Sprint(std::string("x"), std::string_view("y")), "xy");
}

TEST(GoFmt, LogLines) {
  // The clock reads 10:00 at two hours east of UTC, so the kLogUTC row expects 08:00. The
  // nanoseconds 123456789 are cut to .123456, not rounded.
  Time t = Time::Date(2024, 5, 1, 10, 0, 0, 123456789, 2 * 3600);
  // The rows also pin that a newline is added when the message lacks one and not doubled when it
  // has one, and that kLogMsgPrefix moves the prefix from the line start to just before the
  // message.
  struct Case {
    std::string prefix;
    int flags;
    std::string msg, want;
  } cases[] = {
      {"", kLogTime, "hello", "10:00:00 hello\n"},
      {"", kLogStdFlags, "hello\n", "2024/05/01 10:00:00 hello\n"},
      {"", kLogDate | kLogMicroseconds | kLogShortFile, "m",
       "2024/05/01 10:00:00.123456 file.cc:123: m\n"},
      {"", kLogLongFile, "m", "/src/x/file.cc:123: m\n"},
      {"pfx ", kLogStdFlags, "hello", "pfx 2024/05/01 10:00:00 hello\n"},
      {"pfx ", kLogTime | kLogMsgPrefix, "hello", "10:00:00 pfx hello\n"},
      {"", kLogTime | kLogUTC, "x", "08:00:00 x\n"},
      {"", 0, "", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(c.prefix, c.flags, t, "/src/x/file.cc", 123, c.msg),
              c.want);
  }
}

}  // namespace
}  // namespace base
