/*
 * Builds a fixed set of extent records, encodes them, and checks the bytes, the decoded records,
 * lookups and error texts. The tests refer to the sample records by index, so the order in which
 * the helper returns them matters. The damage tests start from the same valid encoding each time,
 * so that one defect is tested at a time.
 */
#include "reduvoduvi/format/extent_section.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {
namespace {

// The offset and package fields get different values, so mixing them up in decoding shows in the
// comparison. X(10, 5, 2, 2) has chunk offsets 11 and 12.
InlineExtentV1 X(uint64_t off, uint64_t len, uint8_t chunk, uint8_t hash) {
  InlineExtentV1 e;
  e.file_offset = off;
  e.plain_length = len;
  e.data_chunk_id.bytes[0] = chunk;
  e.data_chunk_hash.bytes[0] = hash;
  e.chunk_plain_offset = off + 1;
  e.chunk_cipher_offset = off + 2;
  e.dare_package_index = 3;
  e.dare_package_offset = 4;
  return e;
}

// Index 0 is a default record, 1 and 2 are inline with two extents each, 3 is inline with none and
// 4 is external. Records 1 and 2 share the pair (1, 1), while (1, 9) repeats the chunk with
// another hash.
std::vector<ExtentRecordV1> Sample() {
  ExtentRecordV1 none;
  ExtentRecordV1 a{kExtentRecordInline, {X(0, 10, 1, 1), X(10, 5, 2, 2)}, {}};
  ExtentRecordV1 b{kExtentRecordInline, {X(0, 7, 1, 1), X(7, 7, 1, 9)}, {}};
  ExtentRecordV1 empty{kExtentRecordInline, {}, {}};
  ExtentRecordV1 ext{kExtentRecordExternal, {}, ExternalExtentRecordV1{70, {}}};
  ext.external->external_extent_chunk_id.bytes[31] = 5;
  return {none, a, b, empty, ext};
}

TEST(ExtentSection, EmptyAndRoundTrip) {
  auto empty = *EncodeExtentSectionV1({});
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(le::U32(empty.data() + 24), 32u);
  EXPECT_EQ(le::U32(empty.data() + 28), 32u);
  auto recs = Sample();
  auto enc = EncodeExtentSectionV1(recs);
  ASSERT_TRUE(enc);
  EXPECT_EQ(le::U32(enc->data() + 12), 3u);  // (1,1) once, (2,2), (1,9)
  auto dec = DecodeExtentSectionV1(*enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  ASSERT_EQ(dec->ItemCount(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(**dec->Record(i), recs[i]) << i;
  EXPECT_EQ(dec->Record(5).error().Message(),
            "reduvoduvi format: invalid count");
  // Record 1 covers 0 to 9 and 10 to 14, so offset 10 already belongs to the second extent and 15
  // is the first one outside.
  auto hit = dec->LookupInlineExtent(1, 10);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->extent.file_offset, 10u);
  EXPECT_EQ(hit->offset_in_extent, 0u);
  EXPECT_EQ(dec->LookupInlineExtent(1, 15).error().Message(),
            "reduvoduvi format: invalid section: file offset outside extents");
  EXPECT_EQ(dec->LookupInlineExtent(4, 0).error().Message(),
            "reduvoduvi format: invalid section: not inline extent");
}

TEST(ExtentSection, RecordFields) {
  auto enc = *EncodeExtentSectionV1(Sample());
  // Entries take 8 bytes each after the 32-byte header, so entry 4 starts at byte 64.
  const size_t rec4 = 32 + 8 * 4;
  std::vector<uint8_t> b = enc;
  b[rec4 + 2] = 9;  // count of a kind-2 entry is not checked
  EXPECT_TRUE(DecodeExtentSectionV1(b));
  b = enc;
  b[rec4 + 1] = 1;
  EXPECT_EQ(DecodeExtentSectionV1(b).error().Message(),
            "reduvoduvi format: invalid padding: extent record reserved");
  b = enc;
  b[32 + 4] = 8;
  EXPECT_EQ(DecodeExtentSectionV1(b).error().Message(),
            "reduvoduvi format: invalid padding: empty extent fields");
  std::vector<ExtentRecordV1> bad = {{kExtentRecordExternal, {}, {}}};
  EXPECT_EQ(EncodeExtentSectionV1(bad).error().Message(),
            "reduvoduvi format: invalid canonical value: external extent");
  bad = {{7, {}, {}}};
  EXPECT_EQ(EncodeExtentSectionV1(bad).error().Message(),
            "reduvoduvi format: invalid canonical value: extent kind");
}

TEST(ExtentSection, EveryTruncationFailsAndFlipsNeverCrash) {
  auto enc = *EncodeExtentSectionV1(Sample());
  for (size_t n = 0; n < enc.size(); ++n) {
    EXPECT_FALSE(DecodeExtentSectionV1(std::span<const uint8_t>(enc.data(), n)))
        << n;
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    std::vector<uint8_t> b = enc;
    b[i] ^= 0x80;
    (void)DecodeExtentSectionV1(b);
  }
}

}  // namespace
}  // namespace reduvoduvi::format
