/*
 * Checks the key derivation in three ways: against fixed digests, against tags computed by
 * libargon2 in the same process, and by the status returned for parameters just outside the
 * limits. Results are compared as hex text, so a mismatch prints both values readably. Tests share
 * no state; each sizes its own output vector, and that size is what selects the digest or tag
 * length.
 */
#include "extras/argon2/argon2.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace argon2 {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A view, not a copy: the string behind it must outlive the call that reads it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Blake2bTest, KnownAnswers) {
  std::vector<uint8_t> out(64);
  Blake2b(Bytes(""), out);
  EXPECT_EQ(Hex(out),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  Blake2b(Bytes("abc"), out);
  EXPECT_EQ(Hex(out),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Argon2idTest, RfcTestVector) {
  // 32 KiB over 4 lanes is exactly the 8 KiB a lane that the memory limit demands.
  std::vector<uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03),
      ad(12, 0x04), tag(32);
  ASSERT_EQ(Argon2id({.passes = 3, .memory_kib = 32, .lanes = 4}, password,
                     salt, tag, secret, ad),
            Status::kOk);
  EXPECT_EQ(Hex(tag),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Every shape of the derivation against the reference library: one and
// several passes (the XOR into old blocks), lanes that do not divide the
// memory, the smallest memory, tags longer than one BLAKE2b output, an
// empty password, and the repository's own parameters.
TEST(Argon2idTest, SameTagAsTheReferenceLibrary) {
  struct Case {
    uint32_t passes, memory_kib, lanes;
    std::string password, salt;
    size_t tag;
  };
  // Argon2 rounds memory down to a multiple of four blocks per lane, so 100 KiB with 3 lanes fills
  // 96 and 333 with 2 lanes fills 328. Tags of 65 and 100 bytes pass the 64 that one BLAKE2b
  // digest can give.
  const std::vector<Case> cases = {
      {1, 8, 1, "p", "saltsalt", 32},
      {1, 64, 4, "password", "somesalt", 32},
      {2, 100, 3, "password", "somesalt0123456", 16},
      {3, 1000, 5, "", "0123456789abcdef", 64},
      {1, 2048, 4, "a longer password with spaces", "0123456789abcdef", 65},
      {2, 333, 2, "x", "saltsalt", 100},
      {1, 4096, 1, "single lane", "0123456789abcdef", 4},
      {1, 65536, 4, "bench", "0123456789abcdef", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passes << "/" << c.memory_kib << "/"
                                      << c.lanes << " tag " << c.tag);
    // Both tags need the same length, because Argon2 hashes the length in: a short tag is not a
    // prefix of a longer one.
    std::vector<uint8_t> ours(c.tag), ref(c.tag);
    ASSERT_EQ(Argon2id({c.passes, c.memory_kib, c.lanes}, Bytes(c.password),
                       Bytes(c.salt), ours),
              Status::kOk);
    ASSERT_EQ(
        argon2id_hash_raw(c.passes, c.memory_kib, c.lanes, c.password.data(),
                          c.password.size(), c.salt.data(), c.salt.size(),
                          ref.data(), ref.size()),
        ARGON2_OK);
    EXPECT_EQ(Hex(ours), Hex(ref));
  }
}

TEST(Argon2idTest, RefusesWhatTheReferenceRefuses) {
  struct Case {
    Params p;
    size_t salt, tag;
    Status want;
  };
  // Each row breaks a single limit, so the expected status does not depend on the order of the
  // checks. In the last, 4 lanes need 32 KiB and get 31.
  const std::vector<Case> cases = {
      {{1, 64, 1}, 8, 3, Status::kOutputTooShort},
      {{1, 64, 1}, 7, 32, Status::kSaltTooShort},
      {{0, 64, 1}, 8, 32, Status::kPassesTooFew},
      {{1, 64, 0}, 8, 32, Status::kLanesOutOfRange},
      {{1, 31, 4}, 8, 32, Status::kMemoryTooLittle},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> salt(c.salt, 's'), tag(c.tag);
    EXPECT_EQ(Argon2id(c.p, Bytes("pw"), salt, tag), c.want)
        << StatusText(c.want);
  }
}

}  // namespace
}  // namespace argon2
