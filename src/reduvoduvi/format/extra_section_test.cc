/*
 * Tests the attribute and reference sections, largely by altering valid encoded bytes and checking
 * whether the decoder accepts them. Positions are worked out by hand from the layout, so a layout
 * change must be carried into these tests. Byte flips in the attribute section are tested only for
 * not crashing, while those in the reference header must be refused.
 */
#include "reduvoduvi/format/extra_section.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {
namespace {

using List = std::vector<ExtraTLVV1>;

// The header takes 24 bytes and the single closing offset 4, so the data offset is 28; padding
// brings the size to 32.
TEST(ExtraSection, EmptyIs32Bytes) {
  auto enc = *EncodeExtraSectionV1({});
  EXPECT_EQ(enc,
            (std::vector<uint8_t>{'X', 'T', 'R', 'A', 24, 0,  1, 0, 0, 0, 0,
                                  0,   24,  0,   0,   0,  28, 0, 0, 0, 0, 0,
                                  0,   0,   0,   0,   0,  0,  0, 0, 0, 0}));
  EXPECT_TRUE(DecodeExtraSectionV1(enc));
}

TEST(ExtraSection, CanonicalOrderAndRefusals) {
  std::vector<List> items = {{{5, {1}}, {2, {2, 2}}}, {}, {{4096, {}}}};
  auto enc = EncodeExtraSectionV1(items);
  ASSERT_TRUE(enc);
  auto dec = DecodeExtraSectionV1(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec->Extras(0), (List{{2, {2, 2}}, {5, {1}}}));
  EXPECT_TRUE(dec->Extras(1)->empty());
  auto copy = *dec->Extras(0);
  copy[0].value[0] = 9;
  EXPECT_EQ((*dec->Extras(0))[0].value[0], 2);
  EXPECT_EQ(dec->Extras(3).error().Message(),
            "reduvoduvi format: invalid count");
  std::vector<List> dup = {{{2, {}}, {2, {}}}};
  EXPECT_EQ(EncodeExtraSectionV1(dup).error().Message(),
            "reduvoduvi format: invalid canonical value: duplicate extra tlv");
  std::vector<List> zero = {{{0, {}}}};
  EXPECT_EQ(EncodeExtraSectionV1(zero).error().Message(),
            "reduvoduvi format: invalid canonical value: extra tlv type");
  // A stored list 5 then 2, and a stored type 0, decode.
  std::vector<uint8_t> raw =
      *EncodeExtraSectionV1(std::vector<List>{{{2, {7}}, {5, {}}}});
  // With one item the data starts at 32. Type 2 takes 8 + 1 = 9 bytes and type 5 takes 8, so the
  // first moves to data + 8 and the second to data.
  const size_t data = 28 + 4;
  std::vector<uint8_t> swapped(raw);
  std::copy(raw.begin() + data, raw.begin() + data + 9,
            swapped.begin() + data + 8);
  std::copy(raw.begin() + data + 9, raw.begin() + data + 17,
            swapped.begin() + data);
  auto d2 = DecodeExtraSectionV1(swapped);
  ASSERT_TRUE(d2) << d2.error().Message();
  EXPECT_EQ((*d2->Extras(0))[0].type, 2);
  // This is the low byte of the first stored type, turning 5 into 0.
  swapped[data] = 0;
  EXPECT_TRUE(DecodeExtraSectionV1(swapped));
  // Extra zeros after the padding are accepted, but a nonzero byte among them is not.
  raw.insert(raw.end(), 16, 0);
  EXPECT_TRUE(DecodeExtraSectionV1(raw));
  raw[raw.size() - 3] = 1;
  EXPECT_EQ(DecodeExtraSectionV1(raw).error().Message(),
            "reduvoduvi format: invalid padding");
}

TEST(ExtraSection, EveryTruncationFailsAndFlipsNeverCrash) {
  std::vector<List> items = {
      {{2, {'t'}}, {3, {1, 2, 3}}}, {}, {{6, {1, 0, 0, 0}}}};
  auto enc = *EncodeExtraSectionV1(items);
  for (size_t n = 0; n < enc.size(); ++n) {
    // Trailing padding may go; everything before it is needed.
    auto d = DecodeExtraSectionV1(std::span<const uint8_t>(enc.data(), n));
    // The offset table ends at 40 and the data is 9 + 11 + 12 = 32 bytes, so a prefix shorter than
    // 72 bytes must fail.
    if (n < 28 + 4 * 3 + le::U32(enc.data() + 20)) {
      EXPECT_FALSE(d) << n;
    }
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    std::vector<uint8_t> b = enc;
    b[i] ^= 0xff;
    (void)DecodeExtraSectionV1(b);
  }
}

TEST(RefSummary, LimitsAndRoundTrip) {
  RefSummaryV1 s;
  s.lists[0].resize(65535);
  auto enc = EncodeRefSummarySectionV1(s);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->size(), 24u + 32 * 65535);
  EXPECT_EQ(*DecodeRefSummarySectionV1(*enc), s);
  // The limit applies to the sum, so one more identifier is refused whichever list it joins.
  for (int l = 0; l < 4; ++l) {
    RefSummaryV1 more = s;
    more.lists[l].push_back({});
    EXPECT_EQ(EncodeRefSummarySectionV1(more).error().Message(),
              "reduvoduvi format: invalid count: ref count");
  }
  RefSummaryV1 small;
  small.lists[1] = {RefID{1}, RefID{2}};
  auto e2 = *EncodeRefSummarySectionV1(small);
  EXPECT_EQ(le::U16(e2.data() + 4), 1);  // version before header size
  EXPECT_EQ(le::U16(e2.data() + 6), 24);
  for (size_t n = 0; n < e2.size(); ++n) {
    EXPECT_FALSE(
        DecodeRefSummarySectionV1(std::span<const uint8_t>(e2.data(), n)));
  }
  for (size_t i = 0; i < 24; ++i) {
    std::vector<uint8_t> b = e2;
    // In the counts this bit is clear, so flipping it raises the total past the identifiers
    // present; elsewhere it breaks a fixed value.
    b[i] ^= 0x10;
    EXPECT_FALSE(DecodeRefSummarySectionV1(b)) << i;
  }
}

}  // namespace
}  // namespace reduvoduvi::format
