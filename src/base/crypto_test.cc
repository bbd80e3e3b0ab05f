/*
 * Checks digests and MACs against fixed expected values, and the streaming hashers against the
 * one-shot functions, so a mistake in splitting, padding or restarting shows up as a different
 * digest. The random tests can only check success, length and variation, since those bytes have no
 * expected value.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

namespace base {
namespace {

std::string Hex(const Sha256Digest& d) {
  return HexEncode(std::span<const uint8_t>(d));
}

TEST(CryptoTest, Sha256) {
  EXPECT_EQ(Hex(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  h.Reset();
  std::string million(1000000, 'a');
  // Feeds 244 full chunks of 4096 bytes and a last one of 576, as substr cuts the final piece at
  // the end of the string.
  for (size_t i = 0; i < million.size(); i += 4096) {
    h.Update(std::string_view(million).substr(i, 4096));
  }
  EXPECT_EQ(Hex(h.Finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoTest, HmacSha256) {
  // RFC 4231 test cases 1, 2 and 6 (key longer than a block).
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      Hex(HmacSha256(std::string(131, '\xaa'),
                     "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  HmacSha256Hasher h("Jefe");
  h.Update("what do ya ");
  h.Update("want for nothing?");
  Sha256Digest first = h.Finish();
  EXPECT_EQ(first, HmacSha256("Jefe", "what do ya want for nothing?"));
  // Reset must bring back the keyed start state, so the same message in one piece has to give the
  // same MAC as the two pieces above.
  h.Reset();
  h.Update("what do ya want for nothing?");
  EXPECT_EQ(h.Finish(), first);
}

TEST(CryptoTest, RandomAndCompare) {
  Result<std::string> a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
  // Eight equal uniform draws have a chance of 2^-224, so a single distinct value means a stuck
  // generator.
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(RandomUint32());
  EXPECT_GT(seen.size(), 1u);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace base
