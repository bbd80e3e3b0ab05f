/*
 * Checks that libcrypto stays unloaded until the first OpenSSL call and that the forwarders then
 * give real results: a digest, an HMAC and an AES-256-GCM round trip. The order matters, because
 * the load lasts for the rest of the process and the unloaded state can be seen only before the
 * first call.
 */
#include "extras/lazycrypto/lazycrypto.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace {

// High four bits first, so the byte 0xba becomes "ba".
std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

bool Loaded() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does not
  // load it. A handle obtained this way still counts as a reference, which dlclose gives back.
  void* h = dlopen("libcrypto.so.3", RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// This test binary links the forwarders, not libcrypto: nothing loads it
// until the first OpenSSL call, and then every call reaches the real one.
TEST(LazyCryptoTest, LoadsOnFirstCallAndForwards) {
  ASSERT_FALSE(Loaded());

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_sha256() is an argument, so it runs before EVP_Digest and is the call that loads the
  // library.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(Hex(md, n),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(Loaded());
  EXPECT_EQ(lazycrypto::LoadError(), "");

  const std::string data = "what do ya want for nothing?";
  ASSERT_NE(HMAC(EVP_sha256(), "Jefe", 4,
                 reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), md, &n),
            nullptr);
  EXPECT_EQ(Hex(md, n),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // AES-256-GCM there and back, and a changed tag refused.
  const unsigned char key[32] = {1, 2, 3};
  // Twelve bytes is GCM's default IV length, so no call to set the length is needed.
  const unsigned char iv[12] = {4, 5, 6};
  const std::string plain = "lazily loaded";
  unsigned char sealed[64];
  unsigned char tag[16];
  int len = 0;
  int fin = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv), 1);
  ASSERT_EQ(
      EVP_EncryptUpdate(c, sealed, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())),
      1);
  ASSERT_EQ(EVP_EncryptFinal_ex(c, sealed + len, &fin), 1);
  // The tag exists only once EVP_EncryptFinal_ex has run.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
  EVP_CIPHER_CTX_free(c);
  // GCM adds no padding: 13 bytes of text give len 13 and fin 0.
  const int sealed_len = len + fin;
  for (bool tamper : {false, true}) {
    unsigned char t[16];
    std::copy(tag, tag + 16, t);
    if (tamper) t[0] ^= 1;
    unsigned char opened[64];
    c = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c, opened, &len, sealed, sealed_len), 1);
    // The expected tag has to be in place before EVP_DecryptFinal_ex, which compares it.
    // EVP_DecryptUpdate succeeds even in the tampered pass, so only the final call tells the two
    // apart.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, t), 1);
    const int ok = EVP_DecryptFinal_ex(c, opened + len, &fin);
    EVP_CIPHER_CTX_free(c);
    if (tamper) {
      EXPECT_NE(ok, 1);
    } else {
      ASSERT_EQ(ok, 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), len + fin), plain);
    }
  }
}

}  // namespace
