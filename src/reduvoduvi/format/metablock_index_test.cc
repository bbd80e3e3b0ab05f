/*
 * Tests the metablock index through its public functions, from round trips and exact error texts
 * to queries and damaged input. One helper builds descriptors with fixed counts and sizes, so that
 * cases differ in their paths and flags. Another reduces a query result to its first paths, which
 * is enough to tell the blocks of a case apart.
 */
#include "reduvoduvi/format/metablock_index.h"

#include <gtest/gtest.h>

namespace reduvoduvi::format {
namespace {

MetaBlockDescV1 D(std::string first, std::string last, uint32_t flags = 0) {
  MetaBlockDescV1 d;
  d.first_path = std::move(first);
  d.last_path = std::move(last);
  d.flags = flags;
  // Read from d, because first has been moved from by now. The ID varies with the length of the
  // first path, so the round trip would notice IDs that changed places.
  d.block_id.bytes[0] = static_cast<uint8_t>(d.first_path.size());
  d.item_count = 3;
  d.plain_size = 216;
  d.stored_size = 260;
  return d;
}

std::vector<std::string> Firsts(const std::vector<MetaBlockDescV1>& ds) {
  std::vector<std::string> out;
  for (auto& d : ds) out.push_back(d.first_path);
  return out;
}

TEST(MetaBlockIndex, EmptyAndRoundTrip) {
  auto empty = *EncodeMetaBlockIndexV1({});
  EXPECT_EQ(empty.size(), 56u);
  auto ei = DecodeMetaBlockIndexV1(empty);
  ASSERT_TRUE(ei);
  EXPECT_TRUE(ei->QueryPath("a").empty());
  EXPECT_TRUE(ei->QueryPrefix("").empty());
  // The third descriptor runs from zz to q. That range would be refused in byte order and passes
  // because its flags mark path order.
  std::vector<MetaBlockDescV1> ds = {
      D("a", "a/m"), D("a/n", "b"),
      D("zz", "q", MetaBlockDescPathOrderFlags(1, 4))};
  auto enc = EncodeMetaBlockIndexV1(ds);
  ASSERT_TRUE(enc);
  auto dec = DecodeMetaBlockIndexV1(*enc);
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(dec->Descriptors(), ds);
  EXPECT_TRUE(dec->descs()[2].IsPathOrderV1());
  EXPECT_EQ(dec->descs()[2].PathOrderLastKind(), 4);
}

TEST(MetaBlockIndex, DescriptorRules) {
  // The kinds 0 and 5 lie just outside the accepted range of 1 to 4.
  struct {
    std::vector<MetaBlockDescV1> ds;
    const char* want;
  } cases[] = {
      {{D("a", "b"), D("a", "c")},
       "reduvoduvi format: invalid canonical value: metablock descriptor "
       "order"},
      {{D("b", "a")},
       "reduvoduvi format: invalid canonical value: metablock path range"},
      {{D("x", "a", MetaBlockDescPathOrderFlags(0, 1))},
       "reduvoduvi format: invalid canonical value: metablock descriptor "
       "path-order kind"},
      {{D("x", "a", MetaBlockDescPathOrderFlags(1, 5))},
       "reduvoduvi format: invalid canonical value: metablock descriptor "
       "path-order kind"},
      {{D("a", "b", 1u << 8)},
       "reduvoduvi format: invalid section: metablock descriptor flags"},
      {{D("a", "b", 1u << 30)},
       "reduvoduvi format: invalid section: metablock descriptor flags"},
  };
  for (auto& c : cases)
    EXPECT_EQ(EncodeMetaBlockIndexV1(c.ds).error().Message(), c.want);
  // The two descriptors that share the first path a, refused above, are written here.
  EXPECT_TRUE(EncodeMetaBlockIndexInEntryOrder(cases[0].ds));
}

TEST(MetaBlockIndex, Queries) {
  MetaBlockIndexV1 idx({D("a", "a/m"), D("a/n", "b"), D("c", "d")});
  EXPECT_EQ(Firsts(idx.QueryPath("a/p")), (std::vector<std::string>{"a/n"}));
  EXPECT_EQ(Firsts(idx.QueryPrefix("a/")),
            (std::vector<std::string>{"a", "a/n"}));
  EXPECT_EQ(Firsts(idx.QueryPrefix("c/")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(idx.QueryPrefix("").size(), 3u);
  MetaBlockIndexV1 two({D("a", "a/a"), D("a/c", "a/z")});
  // Neither block overlaps a/b/ itself; both are found through its first component a/.
  EXPECT_EQ(two.QueryPrefix("a/b/").size(), 2u);
  MetaBlockIndexV1 po({D("q", "r", MetaBlockDescPathOrderFlags(2, 2))});
  EXPECT_EQ(po.QueryPath("zzz").size(), 1u);
  EXPECT_EQ(po.QueryPrefix("zzz/").size(), 1u);
  // A prefix of 0xFF bytes has no finite upper bound: every later block
  // stays a candidate.
  MetaBlockIndexV1 ff({D("\xff", "\xff\xff\xff")});
  EXPECT_EQ(ff.QueryPrefix("\xff").size(), 1u);
}

TEST(MetaBlockIndex, PrefixBounds) {
  EXPECT_EQ(PrefixUpperBound("a/"), "a0");
  EXPECT_EQ(PrefixUpperBound("a\xff"), "b");
  EXPECT_EQ(PrefixUpperBound("\xff"), "");
  EXPECT_EQ(PrefixUpperBound(""), "");
  EXPECT_EQ(PrefixRoot("a/b/c"), "a/");
  EXPECT_EQ(PrefixRoot("abc"), "abc");
}

TEST(MetaBlockIndex, EveryTruncationFailsAndFlipsNeverCrash) {
  auto enc = *EncodeMetaBlockIndexV1(
      std::vector<MetaBlockDescV1>{D("a", "a/m"), D("a/n", "b")});
  for (size_t n = 0; n < enc.size(); ++n) {
    auto d = DecodeMetaBlockIndexV1(std::span<const uint8_t>(enc.data(), n));
    // The 56-byte header, two records of 128 and 8 path bytes make 320, already a multiple of 8,
    // so there is no padding at the end.
    if (n < 56 + 256 + 8) {
      EXPECT_FALSE(d) << n;
    }
  }
  for (size_t i = 0; i < enc.size(); ++i) {
    std::vector<uint8_t> b = enc;
    // The result is ignored because some changes, such as one in a path hash, still decode. The
    // test asks only that decoding returns.
    b[i] ^= 0x41;
    (void)DecodeMetaBlockIndexV1(b);
  }
  std::vector<uint8_t> b = enc;
  // The length goes from 1 to 200 at offset 0, while the path data holds 8 bytes.
  b[56 + 4] = 200;  // first path length beyond the path data
  EXPECT_EQ(DecodeMetaBlockIndexV1(b).error().Message(),
            "reduvoduvi format: invalid section: path string range");
}

}  // namespace
}  // namespace reduvoduvi::format
