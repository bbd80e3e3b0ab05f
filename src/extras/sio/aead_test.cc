/*
 * Checks the AEAD layer against published vectors for HChaCha20, ChaCha20-Poly1305 and
 * AES-256-GCM, then the refusal of bad suites and key sizes. Expected bytes are written as hex and
 * converted by Hex(). Seal() returns an error object that is false on success, hence the
 * ASSERT_FALSE around it, while Open() returns true on success.
 */
#include "extras/sio/aead.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sio {
namespace {

// Takes two digits at a time; an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(
        uint8_t(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The HChaCha20 test vector of the XChaCha20 draft (section 2.2.1).
TEST(HChaCha20Test, PublishedVector) {
  std::array<uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  auto in = Hex("000000090000004a0000000031415927");
  std::array<uint8_t, 16> input;
  std::copy(in.begin(), in.end(), input.begin());
  auto out = HChaCha20(key, input);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()),
            Hex("82413b4227b27bfed30e42508a877d73"
                "a0f9e4d58a74a853c12ec41326d3ecdc"));
}

// RFC 8439 section 2.8.2: the ChaCha20-Poly1305 example.
TEST(AeadTest, ChaCha20Poly1305RfcVector) {
  auto key =
      Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = Hex("070000004041424344454647");
  auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only "
      "one tip for the future, sunscreen would be it.";
  std::vector<uint8_t> plain(text.begin(), text.end());
  auto a = Aead::New(1, key);
  ASSERT_TRUE(a);
  std::vector<uint8_t> out(plain.size() + 16);
  ASSERT_FALSE((*a)->Seal(std::span<const uint8_t, 12>(nonce.data(), 12), aad,
                          plain, out));
  // The tag is the last 16 bytes; of the ciphertext only the first 16 are compared, and the round
  // trip below covers the rest.
  std::vector<uint8_t> tag(out.end() - 16, out.end());
  EXPECT_EQ(tag, Hex("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16),
            Hex("d31a8d34648e60db7b86afbc53ef7ec2"));

  // Opening in place gives the plaintext back; one changed byte fails.
  std::vector<uint8_t> sealed = out;
  // Input and output start at the same byte, the overlap that Open() has to allow.
  ASSERT_TRUE((*a)->Open(std::span<const uint8_t, 12>(nonce.data(), 12), aad,
                         sealed,
                         std::span<uint8_t>(sealed.data(), plain.size())));
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + plain.size()),
            plain);
  // Flips one bit of the ciphertext and leaves the tag alone, so the tag no longer fits.
  out[5] ^= 1;
  std::vector<uint8_t> dst(plain.size());
  EXPECT_FALSE((*a)->Open(std::span<const uint8_t, 12>(nonce.data(), 12), aad,
                          out, dst));
}

// NIST GCM test case 14: AES-256, zero key, zero IV, one zero block.
TEST(AeadTest, AesGcmVector) {
  // The vectors start out zeroed, which is the key, nonce and block this case asks for.
  std::vector<uint8_t> key(32), nonce(12), plain(16);
  auto a = Aead::New(0, key);
  ASSERT_TRUE(a);
  // 16 bytes of ciphertext followed by the 16-byte tag.
  std::vector<uint8_t> out(32);
  ASSERT_FALSE((*a)->Seal(std::span<const uint8_t, 12>(nonce.data(), 12), {},
                          plain, out));
  EXPECT_EQ(out, Hex("cea7403d4d606b6e074ec5d3baf39d18"
                     "d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST(AeadTest, RefusesBadSuiteAndKey) {
  std::vector<uint8_t> key(32);
  // Suite 2 is the first number past the known ones. 24 bytes is an AES key size too, but New()
  // takes only 16 and 32.
  EXPECT_FALSE(Aead::New(2, key));
  EXPECT_FALSE(Aead::New(1, std::vector<uint8_t>(24)));
  EXPECT_TRUE(Aead::New(1, std::vector<uint8_t>(16)));
  EXPECT_TRUE(Aead::New(0, std::vector<uint8_t>(16)));
}

}  // namespace
}  // namespace sio
