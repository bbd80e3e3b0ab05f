/*
 * Pins the exact encoded text, error messages and byte counts, so a change in these fails here
 * even when round trips still work. Tables drive most of the checks, with good base64 tested in
 * both directions and bad input by its message or count. ReadFrom turns a string into the byte
 * callback that the stream reader needs, so truncated and overlong varints go through both the
 * buffer and the stream reader.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using namespace std::string_literals;

TEST(EncodingTest, Base64Encode) {
  const char* cases[][3] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"\xfb\xff", "+/8=", "-_8"},
      {".txt", "LnR4dA==", "LnR4dA"},
      {"docs/a.txt", "ZG9jcy9hLnR4dA==", "ZG9jcy9hLnR4dA"},
      {"abc", "YWJj", "YWJj"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(std::string_view(c[0])), c[1]);
    EXPECT_EQ(Base64RawURLEncode(std::string_view(c[0])), c[2]);
    EXPECT_EQ(Base64StdDecode(c[1]).value(), c[0]);
    EXPECT_EQ(Base64RawURLDecode(c[2]).value(), c[0]);
  }
  // 16 bytes make five full groups, 20 characters, plus two for the spare byte; 32 leave two bytes
  // over, so 40 + 3; 60 divide evenly.
  EXPECT_EQ(Base64RawURLEncode(std::string(16, 'x')).size(), 22u);
  EXPECT_EQ(Base64RawURLEncode(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(Base64RawURLEncode(std::string(60, 'x')).size(), 80u);
  std::vector<uint8_t> bytes = {0xfb, 0xff};
  EXPECT_EQ(Base64StdEncode(std::span<const uint8_t>(bytes)), "+/8=");
}

TEST(EncodingTest, Base64Decode) {
  EXPECT_EQ(Base64RawURLDecode("YR").value(), "a");  // trailing bits ignored
  EXPECT_EQ(Base64StdDecode("Y\nQ=\r\n=\n").value(), "a");
  EXPECT_EQ(Base64RawURLDecode("\nYWJj\nZA").value(), "abcd");
  // The offset is an index into the raw input, so the leading newline moves the '=' of "abc=" from
  // 3 to 4. "YQ" reports the start of its unfinished group, "YQ=" the end of the input where the
  // second '=' is missing, and "YQ==YQ==" the first character after the padding.
  struct Case {
    const char* in;
    bool raw;
    int offset;
  } bad[] = {
      {"abc=", true, 3},      {"a", true, 0},       {"ab*c", true, 2},
      {"\nabc=", true, 4},    {"YWJjZA=", true, 6}, {"YQ==", true, 2},
      {"YQ", false, 0},       {"YQ=", false, 3},    {"Y Q==", false, 1},
      {"YQ==YQ==", false, 4}, {"=", false, 0},      {"Y===", false, 1},
      {"YQ=x", false, 2},     {"YWJjZ", false, 4},  {"-_8=", false, 0},
  };
  for (const Case& c : bad) {
    Result<std::string> r =
        c.raw ? Base64RawURLDecode(c.in) : Base64StdDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
    ASSERT_TRUE(As<Base64CorruptInput>(r.error()));
  }
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab\xff"s), "01abff");
  EXPECT_EQ(HexEncode(""s), "");
  EXPECT_EQ(HexDecode("01ABff").value(), "\x01\xab\xff"s);
  EXPECT_EQ(HexDecode("").value(), "");
  // A bad digit outranks odd length, so "abg" names 'g' while "abc" reports the length. "\xa0" is
  // a literal of its own because the escape would take the following 0 as another digit.
  const char* bad[][2] = {
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\xc3", "encoding/hex: invalid byte: U+00C3 'Ã'"},
      {"\xa0"
       "0",
       "encoding/hex: invalid byte: U+00A0"},
  };
  for (auto& c : bad) {
    Result<std::string> r = HexDecode(c[0]);
    ASSERT_FALSE(r) << c[0];
    EXPECT_EQ(r.error().Message(), c[1]);
  }
  // The explicit length keeps the NUL in the view; built from a plain C string it would be empty.
  Result<std::string> nul =
      HexDecode(std::string_view("\0"
                                 "0",
                                 2));
  EXPECT_EQ(nul.error().Message(), "encoding/hex: invalid byte: U+0000");
  EXPECT_EQ(HexDecode("a").error(), kErrHexLength);
}

TEST(EncodingTest, Uvarint) {
  std::string s;
  AppendUvarint(s, 300);
  EXPECT_EQ(s, "\xac\x02"s);
  s.clear();
  // With all 64 bits set, nine bytes take seven bits each and one bit is left for the tenth.
  AppendUvarint(s, ~uint64_t{0});
  EXPECT_EQ(s, std::string(9, '\xff') + "\x01");
  EXPECT_EQ(Uvarint(s), (std::pair<uint64_t, int>(~uint64_t{0}, 10)));

  // The 0xff after 300 must stay unread, so n is 2. The overflow counts differ because a tenth
  // byte of 2 is refused at once (-10), while ten continuation bytes are refused only on meeting
  // an eleventh byte (-11).
  struct Case {
    std::string in;
    uint64_t v;
    int n;
  } cases[] = {
      {"", 0, 0},
      {"\x80"s, 0, 0},
      {"\x80\x00"s, 0, 2},
      {"\x7f", 127, 1},
      {"\xac\x02\xff"s, 300, 2},
      {std::string(9, '\xff') + "\x02", 0, -10},
      {std::string(10, '\x80') + "\x01", 0, -11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Uvarint(c.in), (std::pair<uint64_t, int>(c.v, c.n)));
  }
  uint8_t buf[kMaxVarintLen64];
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{-64},
                    INT64_MIN, INT64_MAX}) {
    int n = PutVarint(buf, v);
    EXPECT_EQ(Varint(std::string_view(reinterpret_cast<char*>(buf), n)),
              (std::pair<int64_t, int>(v, n)));
  }
  EXPECT_EQ(PutVarint(buf, -1), 1);
  EXPECT_EQ(buf[0], 1);
}

Result<uint64_t> ReadFrom(std::string_view in) {
  size_t pos = 0;
  return ReadUvarint([&]() -> Result<uint8_t> {
    if (pos == in.size()) return Fail(kEOF);
    return static_cast<uint8_t>(in[pos++]);
  });
}

TEST(EncodingTest, ReadUvarint) {
  EXPECT_EQ(ReadFrom("\xac\x02"s).value(), 300u);
  EXPECT_EQ(ReadFrom("").error(), kEOF);
  EXPECT_EQ(ReadFrom("\x80"s).error(), kErrUnexpectedEOF);
  EXPECT_EQ(ReadFrom(std::string(9, '\xff') + "\x02").error(),
            kErrVarintOverflow);
  // Ten continuation bytes end the loop without an eleventh read, so this is an overflow here,
  // whereas Uvarint returns (0, 0) for the same bytes.
  EXPECT_EQ(ReadFrom(std::string(10, '\x80')).error(), kErrVarintOverflow);
  Error boom = NewError("boom");
  Result<uint64_t> r =
      ReadUvarint([&]() -> Result<uint8_t> { return Fail(boom); });
  EXPECT_EQ(r.error(), boom);
}

TEST(EncodingTest, Checksums) {
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xcbf43926u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("b", Fnv1a64("a")), Fnv1a64("ab"));
  // A byte above 0x7f must enter as 255, not as a sign-extended value.
  EXPECT_EQ(Fnv1a32("\xff"s), (2166136261u ^ 0xffu) * 16777619u);
}

}  // namespace
}  // namespace base
