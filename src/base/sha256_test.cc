#include "base/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"

namespace base {
namespace {

std::string Hex(const std::array<uint8_t, 32>& d) {
  return HexEncode(std::span<const uint8_t>(d));
}

// OpenSSL's digest called directly, whatever route base::Sha256 takes.
Sha256Digest OpenSSLSha256(std::string_view data) {
  Sha256Digest d;
  unsigned int n = 0;
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr),
      1);
  return d;
}

TEST(PlainSha256Test, KnownVectors) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(PlainSha256(c.input)), c.want) << c.input.size();
  }
}

// Every length across the padding boundaries and several blocks, fed whole
// and in uneven pieces, agrees with OpenSSL's digest.
TEST(PlainSha256Test, AgreesWithOpenSSL) {
  std::mt19937 rng(7);
  std::string data;
  for (size_t n = 0; n <= 300; ++n) {
    data.resize(n);
    for (char& ch : data) ch = static_cast<char>(rng());
    const Sha256Digest want = OpenSSLSha256(data);
    ASSERT_EQ(PlainSha256(data), want) << n;
    PlainSha256Hasher h;
    for (size_t i = 0; i < n;) {
      const size_t step = std::min<size_t>(n - i, 1 + rng() % 70);
      h.Update(std::string_view(data).substr(i, step));
      i += step;
    }
    ASSERT_EQ(h.Finish(), want) << n;
    h.Reset();
    h.Update(data);
    ASSERT_EQ(h.Finish(), want) << n;
  }
}

// The portable rounds, which a processor with SHA extensions never runs
// otherwise, give OpenSSL's digest too.
TEST(PlainSha256Test, PortableRoundsAgreeWithOpenSSL) {
  const bool was = SetSha256ExtensionsForTesting(false);
  std::mt19937 rng(5);
  std::string data;
  for (size_t n : {size_t{0}, size_t{3}, size_t{55}, size_t{56}, size_t{64},
                   size_t{119}, size_t{120}, size_t{300}, size_t{4096}}) {
    data.resize(n);
    for (char& ch : data) ch = static_cast<char>(rng());
    EXPECT_EQ(PlainSha256(data), OpenSSLSha256(data)) << n;
  }
  SetSha256ExtensionsForTesting(was);
}

// base::Sha256 and Sha256Hasher hand small inputs to the plain code and
// large ones to OpenSSL; around the switch, and with a stream that crosses
// it part-way, every route gives OpenSSL's digest.
TEST(PlainSha256Test, SmallAndLargeRoutesAgree) {
  std::mt19937 rng(11);
  for (size_t n : {size_t{0}, size_t{4095}, size_t{4096}, size_t{4097},
                   size_t{8192}, size_t{100000}}) {
    std::string data(n, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    const Sha256Digest want = OpenSSLSha256(data);
    EXPECT_EQ(Sha256(data), want) << n;
    Sha256Hasher h;
    h.Update(std::string_view(data).substr(0, n / 3));
    h.Update(std::string_view(data).substr(n / 3));
    EXPECT_EQ(h.Finish(), want) << n;
    h.Reset();
    for (size_t i = 0; i < n; i += 1000) {
      h.Update(std::string_view(data).substr(i, 1000));
    }
    EXPECT_EQ(h.Finish(), want) << n;
  }
}

}  // namespace
}  // namespace base
