/*
 * Tests the metablock container and the fixed item record through their encoders and decoders.
 * Valid samples are encoded and then damaged at known offsets, so the tests also pin the byte
 * layout and the exact error texts. The container tests use filler as section bodies, which works
 * because the container decoder copies bodies without decoding them.
 */
#include "reduvoduvi/format/metablock.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::format {
namespace {

// Encoded, the bodies land at 216 (items, 128 bytes), 344 (paths, 3), 352 (extents, empty), 352
// (extras, 9) and 368 (summary, 1), which makes 376 bytes with padding. Offsets used in the tests
// below depend on these sizes.
MetaBlockV1 Sample() {
  MetaBlockV1 b;
  b.item_count = 1;
  b.restart_interval = 32;
  b.item_section.assign(128, 0);
  b.item_section[0] = 1;
  b.path_section = {1, 2, 3};
  b.extra_section = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  b.ref_summary = {7};
  return b;
}

TEST(MetaBlock, EmptyBodiesAre216Bytes) {
  auto enc = EncodeMetaBlockV1(MetaBlockV1{});
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 216u);
  for (int i = 0; i < 5; ++i) {
    // A 24-byte table entry holds the type at 0, the offset at 4 and the size at 8. With nothing
    // to store, all five offsets equal the end of the table, 96 + 5 * 24 = 216.
    EXPECT_EQ(le::U16(enc->data() + 96 + 24 * i), i + 1);
    EXPECT_EQ(le::U32(enc->data() + 96 + 24 * i + 4), 216u);
    EXPECT_EQ(le::U32(enc->data() + 96 + 24 * i + 8), 0u);
  }
  EXPECT_TRUE(DecodeMetaBlockV1(*enc));
}

TEST(MetaBlock, RoundTripEmptyBodyBeforeNonEmptyAndReorderedTable) {
  MetaBlockV1 b = Sample();
  auto enc = *EncodeMetaBlockV1(b);
  // Extent body empty: it shares its offset with the extra body.
  EXPECT_EQ(le::U32(enc.data() + 96 + 24 * 2 + 4),
            le::U32(enc.data() + 96 + 24 * 3 + 4));
  auto dec = DecodeMetaBlockV1(enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->item_count, 1u);
  EXPECT_EQ(dec->restart_interval, 32);
  EXPECT_EQ(dec->path_section, b.path_section);
  EXPECT_EQ(dec->extra_section, b.extra_section);
  auto copy = dec->SectionBytes(kSectionPaths);
  copy[0] = 99;
  EXPECT_EQ(dec->SectionBytes(kSectionPaths), b.path_section);
  EXPECT_TRUE(dec->SectionBytes(9).empty());
  // A decoded block holds its bodies once: what is changed is what is read
  // and written.
  dec->path_section = {4, 5};
  EXPECT_EQ(dec->SectionBytes(kSectionPaths), dec->path_section);
  // The new path body has two bytes instead of three, so this holds only if the encoder takes
  // sizes from the vectors as they are now.
  auto again = DecodeMetaBlockV1(*EncodeMetaBlockV1(*dec));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SectionBytes(kSectionPaths), dec->path_section);
  // Swap the table entries of the item and path bodies.
  std::vector<uint8_t> sw = enc;
  // An entry carries its own type, offset and size, so swapping two whole entries leaves each type
  // pointing at its body and the block still decodes.
  std::swap_ranges(sw.begin() + 96, sw.begin() + 120, sw.begin() + 120);
  EXPECT_TRUE(DecodeMetaBlockV1(sw));
}

TEST(MetaBlock, DecodeErrors) {
  auto enc = *EncodeMetaBlockV1(Sample());
  // The "range" edit sets the top byte of the item body's size, making it 128 + 0x1000000. The
  // "overlap" edit moves the path body from 344 to 336, still aligned but inside the item body.
  // The "padding" edit hits byte 349, between the end of the path body at 347 and the extras at
  // 352.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* want;
  } cases[] = {
      {"trailing", [](auto& b) { b.push_back(0); },
       "reduvoduvi format: invalid count: trailing metablock bytes"},
      {"padding", [](auto& b) { b[216 + 128 + 5] = 1; },
       "reduvoduvi format: invalid padding"},
      {"magic", [](auto& b) { b[0] = 'X'; },
       "reduvoduvi format: invalid magic"},
      {"header size", [](auto& b) { b[8] = 95; },
       "reduvoduvi format: invalid section: metablock header size"},
      {"version", [](auto& b) { b[10] = 2; },
       "reduvoduvi format: unsupported version"},
      {"reserved", [](auto& b) { b[40] = 1; },
       "reduvoduvi format: invalid padding"},
      {"count", [](auto& b) { b[22] = 4; },
       "reduvoduvi format: invalid count: metablock section count"},
      {"table", [](auto& b) { b[24] = 97; },
       "reduvoduvi format: invalid section: metablock section table"},
      {"table size", [](auto& b) { b[28] = 119; },
       "reduvoduvi format: invalid count: metablock section table size"},
      {"entry reserved", [](auto& b) { b[96 + 13] = 1; },
       "reduvoduvi format: invalid padding: metablock entry reserved"},
      {"type", [](auto& b) { b[96 + 24] = 1; },
       "reduvoduvi format: invalid section: metablock section type"},
      {"align", [](auto& b) { b[96 + 4] += 4; },
       "reduvoduvi format: invalid section: metablock section alignment"},
      {"range", [](auto& b) { b[96 + 11] = 1; },
       "reduvoduvi format: invalid section: range out of bounds"},
      {"overlap", [](auto& b) { b[96 + 24 + 4] -= 8; },
       "reduvoduvi format: invalid section: metablock section layout"},
      {"short", [](auto& b) { b.resize(95); },
       "reduvoduvi format: truncated input"},
  };
  for (auto& c : cases) {
    // Each case edits a fresh copy, so no damage carries over to the next.
    std::vector<uint8_t> b = enc;
    c.edit(b);
    auto d = DecodeMetaBlockV1(b);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.want) << c.name;
  }
}

TEST(MetaBlock, EveryTruncationFailsAndFlipsNeverCrash) {
  auto enc = *EncodeMetaBlockV1(Sample());
  for (size_t n = 0; n < enc.size(); ++n) {
    EXPECT_FALSE(DecodeMetaBlockV1(std::span<const uint8_t>(enc.data(), n)))
        << n;
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    // Flips the lowest and the highest bit of each byte. Some results are still valid blocks, for
    // example after a flip inside a body, so the outcome is dropped.
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> b = enc;
      b[i] ^= bit;
      (void)DecodeMetaBlockV1(b);
    }
  }
}

TEST(MetaItemRecord, LayoutAndRules) {
  MetaItemRecordV1 r;
  r.kind = 1;
  r.mtime = -2;
  // Eight different bytes, so a wrong byte order or a shifted field would show in the check at
  // offset 36.
  r.size = 0x0102030405060708;
  r.backup_state = 1;
  r.content_hash.bytes[0] = 0xaa;
  auto enc = r.Encode();
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 128u);
  EXPECT_EQ(le::U64(enc->data() + 28), 0xfffffffffffffffeull);
  EXPECT_EQ(le::U64(enc->data() + 36), 0x0102030405060708ull);
  EXPECT_EQ((*enc)[76], 0xaa);
  EXPECT_EQ(*DecodeMetaItemRecordV1(*enc), r);
  struct {
    std::function<void(MetaItemRecordV1&)> edit;
    const char* want;  // null: valid
  } rules[] = {
      {[](auto& x) { x.kind = 0; },
       "reduvoduvi format: invalid canonical value: item kind"},
      {[](auto& x) { x.backup_state = 5; },
       "reduvoduvi format: invalid canonical value: backup state"},
      {[](auto& x) { x.backup_state = 2; },
       "reduvoduvi format: invalid canonical value: uncaptured item content "
       "fields"},
      {[](auto& x) { x.backup_state = 2, x.size = 0, x.content_hash = {}; },
       nullptr},
      {[](auto& x) { x.extent_kind = 2; }, nullptr},
      {[](auto& x) { x.extent_kind = 4; },
       "reduvoduvi format: invalid canonical value: extent kind"},
      {[](auto& x) { x.warning_kind = 7; },
       "reduvoduvi format: invalid canonical value: warning kind"},
  };
  // Each rule starts from the valid record r, whose size and content hash are set. That is why
  // backup state 2 fails alone and passes once both are cleared.
  for (auto& c : rules) {
    MetaItemRecordV1 x = r;
    c.edit(x);
    base::Error e = x.Validate();
    if (c.want) {
      EXPECT_EQ(e.Message(), c.want);
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
  }
  std::vector<uint8_t> b = *enc;
  // Byte 10 and byte 127 are both reserved, but they are reported with different messages.
  b[10] = 1;
  EXPECT_EQ(DecodeMetaItemRecordV1(b).error().Message(),
            "reduvoduvi format: invalid padding: meta item reserved16");
  b = *enc;
  b[127] = 1;
  EXPECT_EQ(DecodeMetaItemRecordV1(b).error().Message(),
            "reduvoduvi format: invalid padding");
  b = *enc;
  b.push_back(0);
  EXPECT_EQ(DecodeMetaItemRecordV1(b).error().Message(),
            "reduvoduvi format: invalid section: meta item size");
  // b holds 129 bytes at this point. One byte too many is a size error, one too few is truncation.
  b.resize(127);
  EXPECT_EQ(DecodeMetaItemRecordV1(b).error().Message(),
            "reduvoduvi format: truncated input");
}

}  // namespace
}  // namespace reduvoduvi::format
