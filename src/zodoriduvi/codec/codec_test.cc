/*
 * Checks the codec with literal inputs: the Go-syntax header text, the deleted bit, and both
 * decoders with their exact error texts. The varint cases run from a table in which an empty err
 * marks an expected success.
 */
#include "zodoriduvi/codec/codec.h"

#include <gtest/gtest.h>

namespace zodoriduvi::codec {
namespace {

TEST(CodecTest, HeaderGoSyntax) {
  EXPECT_EQ(HeaderGoSyntax({"CV2PSM", 2, 1, 24}),
            "codec.Header{Magic:\"CV2PSM\", Version:0x2, RecordCount:0x1, "
            "RecordSize:0x18}");
}

TEST(CodecTest, ItemDeletedBit) {
  ItemRecord r;
  // 6 has bits 1 and 2 set and bit 0 clear, so going to 7 and back shows that the other bits
  // survive.
  r.flag = 6;
  r.SetDeleted(true);
  EXPECT_TRUE(r.Deleted());
  EXPECT_EQ(r.flag, 7u);
  r.SetDeleted(false);
  EXPECT_EQ(r.flag, 6u);
}

TEST(CodecTest, ReadUvarint) {
  struct Case {
    std::string in;
    uint64_t value;
    size_t len;
    std::string err;
  } cases[] = {
      {std::string("\x00", 1), 0, 1, ""},
      {"\x96\x01", 150, 2, ""},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", UINT64_MAX, 10, ""},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 0, 0,
       "x varint overflows uint64"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 0, 0,
       "x varint overflows uint64"},
      {std::string(10, '\xff'), 0, 0, "x varint overflows uint64"},
      {"\x80", 0, 0, "incomplete x varint"},
      {"", 0, 0, "incomplete x varint"},
  };
  for (const auto& c : cases) {
    auto r = ReadUvarint(c.in, "x");
    if (c.err.empty()) {
      // The assertion stops the test here, since reading r->first needs a value.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->first, c.value);
      EXPECT_EQ(r->second, c.len);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(CodecTest, DecodeNameRecord) {
  // The explicit length of 8 keeps the bytes after the embedded zero, so the record must end at 4
  // with "rest" left over.
  auto r = DecodeNameRecord(std::string("\x19\x01x\0rest", 8));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record, (NameRecord{24, 1, "x"}));
  EXPECT_EQ(r->length, 4u);
  auto root = DecodeNameRecord(std::string("\x00\x00\x00", 3));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->record.parent_offset, -1);
  EXPECT_EQ(root->record.name, "");
  EXPECT_EQ(DecodeNameRecord("\x01\x02name").error().Message(),
            "missing name terminator");
  // 2^63 + 1 stored.
  std::string big("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x01\x00\x00", 12);
  // The item varint and empty name that follow are valid, so just the parent's range can fail.
  EXPECT_EQ(DecodeNameRecord(big).error().Message(),
            "parent offset overflows int64");
}

}  // namespace
}  // namespace zodoriduvi::codec
