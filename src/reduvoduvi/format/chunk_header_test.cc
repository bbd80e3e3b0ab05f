/*
 * Checks the data chunk header codec against its byte layout, its round trip and its refusals.
 * Sample supplies a header with recognisable values; one test looks at single bytes of its
 * encoding and decodes it again, the other damages a copy of that encoding and expects a
 * particular error.
 */
#include "reduvoduvi/format/chunk_header.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::format {
namespace {

DataChunkHeaderV1 Sample() {
  DataChunkHeaderV1 h;
  h.flags = 1;
  // Eight different bytes, so a swapped or shifted byte shows up in the encoding.
  h.plain_size = 0x0102030405060708ull;
  h.cipher_size = 65568 + 100 + 32;
  h.package_plain_size = 65536;
  h.package_cipher_size = 65568;
  h.package_count = 2;
  h.encryption_mode = 0xBEEF;  // values chunk encryption would refuse
  h.redundancy_mode = 7;
  h.compression_mode = 9;
  h.header_material_mode = 1;
  h.header_material_ref = 0xFFFFFFFFFFFFFFFFull;
  // The id counts up from 0 and the hash down from 255, so exchanging the two fields can't go
  // unnoticed.
  for (int i = 0; i < 32; ++i) {
    h.chunk_id.bytes[i] = static_cast<uint8_t>(i);
    h.plaintext_content_hash.bytes[i] = static_cast<uint8_t>(255 - i);
  }
  return h;
}

TEST(ChunkHeaderTest, LayoutAndRoundTrip) {
  DataChunkHeaderV1 h = Sample();
  auto b = h.Encode();
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "QXDCHK01");
  EXPECT_EQ(b[8], 128);
  EXPECT_EQ(b[9], 0);
  EXPECT_EQ(b[10], 1);
  EXPECT_EQ(b[12], 1);
  EXPECT_EQ(b[16], 0x08);  // little-endian PlainSize
  EXPECT_EQ(b[23], 0x01);
  EXPECT_EQ(b[44], 0xEF);
  EXPECT_EQ(b[45], 0xBE);
  for (int i = 52; i < 56; ++i) EXPECT_EQ(b[i], 0);
  EXPECT_EQ(b[56], 0xFF);
  EXPECT_EQ(b[64], 0);
  // Bytes 95 and 96 are the last of the chunk id and the first of the hash, which pins the border
  // between them.
  EXPECT_EQ(b[95], 31);
  EXPECT_EQ(b[96], 255);
  auto d = DecodeDataChunkHeaderV1(b);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, h);

  // An all-default header must also survive, since the codec places no demands on field values.
  auto z = DecodeDataChunkHeaderV1(DataChunkHeaderV1{}.Encode());
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, DataChunkHeaderV1{});
}

TEST(ChunkHeaderTest, DecodeErrors) {
  auto valid = Sample().Encode();
  // Encode returns a fixed-size array; the short and long cases need a vector that can change
  // length.
  std::vector<uint8_t> base(valid.begin(), valid.end());
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const base::Sentinel* fixed;
    std::string text;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, &kErrTruncatedInput,
       "reduvoduvi format: truncated input"},
      {"127 bytes", [](auto& b) { b.pop_back(); }, &kErrTruncatedInput,
       "reduvoduvi format: truncated input"},
      {"129 bytes", [](auto& b) { b.push_back(0); }, &kErrInvalidSection,
       "reduvoduvi format: invalid section: data chunk header size"},
      {"magic", [](auto& b) { b[7] = '2'; }, &kErrInvalidMagic,
       "reduvoduvi format: invalid magic"},
      {"size field", [](auto& b) { b[8] = 127; }, &kErrInvalidSection,
       "reduvoduvi format: invalid section: data chunk header size"},
      {"version 2", [](auto& b) { b[10] = 2; }, &kErrUnsupportedVersion,
       "reduvoduvi format: unsupported version"},
      {"reserved", [](auto& b) { b[55] = 1; }, &kErrInvalidPadding,
       "reduvoduvi format: invalid padding: data chunk reserved"},
      // Checks run in order: a bad magic wins over a bad version.
      {"magic and version",
       [](auto& b) {
         b[0] = 'X';
         b[10] = 9;
       },
       &kErrInvalidMagic, "reduvoduvi format: invalid magic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so one case's change doesn't leak into the next.
    auto b = base;
    c.damage(b);
    auto d = DecodeDataChunkHeaderV1(b);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), c.text);
    // Matching text alone wouldn't show that a detailed error still counts as its fixed value, so
    // both are tested.
    EXPECT_TRUE(base::Is(d.error(), *c.fixed));
  }
}

}  // namespace
}  // namespace reduvoduvi::format
