/*
 * Pins the byte layout, order rules and error texts of the path section by encoding small path
 * lists and decoding them again. One test compares a complete encoding byte by byte, one covers
 * empty sections, ordering and padding, and the last feeds damaged input to the decoder.
 */
#include "reduvoduvi/format/path_section.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {
namespace {

using SV = std::vector<std::string_view>;

TEST(PathSection, ByteExample) {
  SV paths = {"a", "a/b", "a/c"};
  auto enc = EncodePathSectionV1(paths, 2);
  ASSERT_TRUE(enc);
  // The records take 6 + 11 + 8 = 25 bytes, the length stored in the header. The second restart
  // says ordinal 2 at offset 17, just past the first two records. Records start at 48, so they end
  // at 73 and 7 zero bytes fill up to 80.
  const std::vector<uint8_t> want = {
      'P', 'A', 'T', 'H', 32, 0,   1,   0,   3,  0,   0,
      0,   2,   0,   0,   0,  //
      2,   0,   0,   0,   32, 0,   0,   0,   48, 0,   0,
      0,   25,  0,   0,   0,  //
      0,   0,   0,   0,   0,  0,   0,   0,   2,  0,   0,
      0,   17,  0,   0,   0,                                // restarts
      0,   1,   0,   0,   0,  'a',                          // full "a"
      1,   1,   0,   0,   0,  2,   0,   0,   0,  '/', 'b',  // delta
      0,   3,   0,   0,   0,  'a', '/', 'c',                // full "a/c"
      0,   0,   0,   0,   0,  0,   0};
  EXPECT_EQ(*enc, want);
  auto dec = DecodePathSectionV1(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec->Path(1), "a/b");
  EXPECT_EQ(*dec->Path(2), "a/c");
  EXPECT_EQ(dec->Path(3).error().Message(), "reduvoduvi format: invalid count");
  EXPECT_EQ(*dec->Paths(), (std::vector<std::string>{"a", "a/b", "a/c"}));
}

TEST(PathSection, EmptyOrdersAndPadding) {
  auto empty = *EncodePathSectionV1(SV{}, 7);
  EXPECT_EQ(empty.size(), 32u);
  empty[12] = 0;  // interval 0 is fine without paths
  EXPECT_TRUE(DecodePathSectionV1(empty));
  EXPECT_EQ(EncodePathSectionV1(SV{"b", "a"}, 4).error().Message(),
            "reduvoduvi format: invalid canonical value: sorted paths");
  EXPECT_TRUE(EncodePathSectionPathOrderV1(SV{"b", "a"}, 4));
  EXPECT_EQ(EncodePathSectionV1(SV{"a", "a"}, 4).error().Message(),
            "reduvoduvi format: invalid canonical value: sorted paths");
  EXPECT_EQ(EncodePathSectionPathOrderV1(SV{"a", "a"}, 4).error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate path");
  EXPECT_EQ(EncodePathSectionV1(SV{"a"}, 0).error().Message(),
            "reduvoduvi format: invalid count: restart interval");
  auto one = *EncodePathSectionV1(SV{"x", "y", "z"}, 1);
  auto dec = DecodePathSectionV1(one);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec->Path(2), "z");
  // Extra zero bytes at the end still count as padding; one non-zero byte among them is refused.
  one.insert(one.end(), 8, 0);
  EXPECT_TRUE(DecodePathSectionV1(one));
  one.back() = 1;
  EXPECT_EQ(DecodePathSectionV1(one).error().Message(),
            "reduvoduvi format: invalid padding");
}

TEST(PathSection, EveryTruncationFailsAndFlipsNeverCrash) {
  auto enc =
      *EncodePathSectionPathOrderV1(SV{"d", "d/a", "d/b", "c", "c/x/y"}, 2);
  for (size_t n = 0; n < enc.size(); ++n) {
    auto d = DecodePathSectionV1(std::span<const uint8_t>(enc.data(), n));
    EXPECT_FALSE(d) << n;
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    std::vector<uint8_t> b = enc;
    b[i] ^= 0xff;
    auto d = DecodePathSectionV1(b);
    // A flipped byte can still give a valid section with other paths, so results are dropped and
    // only survival is tested.
    if (d) {
      for (uint32_t k = 0; k < d->PathCount(); ++k) (void)d->Path(k);
    }
  }
}

}  // namespace
}  // namespace reduvoduvi::format
