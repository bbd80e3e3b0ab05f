/*
 * Tests the sealing of path metadata at two levels: the free seal and open functions, then the
 * options object that picks a mode and a scope. They pin the envelope's byte layout, the error
 * that damaged or mismatched input gives, and that an unsupported mode yields an error instead of
 * the input bytes. The last test hands an envelope to a Python script through a temporary
 * directory and compares what it opens, which checks key derivation and associated data against a
 * second implementation.
 */
#include "reduvoduvi/crypto/path_encryption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::crypto {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The Python script at the end spells out the same 32 characters, so both must change together.
const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");

TEST(PathEncryptionTest, EnvelopeLayoutAndRoundTrip) {
  for (std::string_view text : {"", "a", "paths/of/the/source\n"}) {
    auto plain = Bytes(text);
    auto env =
        EncryptPathMetadataBlock(plain, kKey, "repo", "rev", kScopeMetablock);
    ASSERT_TRUE(env);
    // 8 magic + 8 length + 12 nonce + 16 tag = 44 bytes around a ciphertext as long as the
    // plaintext, so an empty input still gives 44.
    ASSERT_EQ(env->size(), plain.size() + 44);
    EXPECT_EQ(std::string(env->begin(), env->begin() + 8), "QXPENC01");
    // The big-endian length fills bytes 8 to 15. Inputs here stay under 256 bytes, so the seven
    // high bytes are zero and byte 15 holds the value, 20 for the longest text.
    for (int i = 0; i < 7; ++i) EXPECT_EQ((*env)[8 + i], 0);
    EXPECT_EQ((*env)[15], plain.size());
    auto back =
        DecryptPathMetadataBlock(*env, kKey, "repo", "rev", kScopeMetablock);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time.
  auto a =
      *EncryptPathMetadataBlock(Bytes("x"), kKey, "r", "v", kScopeMetablock);
  auto b =
      *EncryptPathMetadataBlock(Bytes("x"), kKey, "r", "v", kScopeMetablock);
  // Plaintext, key and label are equal, so just the nonce can make the envelopes differ; repeating
  // a nonce under one key breaks GCM.
  EXPECT_NE(a, b);
}

TEST(PathEncryptionTest, OpeningFailures) {
  auto plain = Bytes("some/path");
  auto env =
      *EncryptPathMetadataBlock(plain, kKey, "repo", "rev", kScopeMetablock);
  // Folds the result into one string, so a case that opens by mistake fails the comparison with
  // "ok".
  auto open = [&](std::vector<uint8_t> e, std::vector<uint8_t> key,
                  std::string repo, std::string rev, std::string_view scope) {
    auto r = DecryptPathMetadataBlock(e, key, repo, rev, scope);
    return r ? std::string("ok") : r.error().Message();
  };
  const std::string auth = "cipher: message authentication failed";
  // The label is not stored in the envelope. A wrong one changes the derived key and the
  // associated data, so it looks the same as a changed byte.
  EXPECT_EQ(open(env, kKey, "repo", "rev", kScopeMetablockIndex), auth);
  EXPECT_EQ(open(env, kKey, "repo", "rev2", kScopeMetablock), auth);
  EXPECT_EQ(open(env, kKey, "repo2", "rev", kScopeMetablock), auth);
  // The separators keep "re"+"porev" apart from "repo"+"rev".
  EXPECT_EQ(open(env, kKey, "re", "porev", kScopeMetablock), auth);
  auto other = kKey;
  // One flipped bit keeps the key at 32 bytes, so the cipher fails and not the size check.
  other[0] ^= 1;
  EXPECT_EQ(open(env, other, "repo", "rev", kScopeMetablock), auth);
  EXPECT_EQ(open(env, Bytes("short"), "repo", "rev", kScopeMetablock),
            "metadata: path encryption key must be 32 bytes");
  // Starts past magic and length, which have errors of their own. With 9 plain bytes the envelope
  // is 53 long, so indexes 16 to 52 cover nonce, ciphertext and tag.
  for (size_t i = 16; i < env.size(); ++i) {
    auto bad = env;
    bad[i] ^= 0x01;
    EXPECT_EQ(open(bad, kKey, "repo", "rev", kScopeMetablock), auth) << i;
  }
  auto len = env;
  len[15] ^= 1;  // the length is checked against the plaintext
  EXPECT_EQ(open(len, kKey, "repo", "rev", kScopeMetablock),
            "metadata: encrypted path block size mismatch");
  len = env;
  // The stored length becomes 2^63 + 9; a size error shows that it is not used to allocate.
  len[8] = 0x80;  // a huge stored length is only compared
  EXPECT_EQ(open(len, kKey, "repo", "rev", kScopeMetablock),
            "metadata: encrypted path block size mismatch");
  auto magic = env;
  magic[0] = 'X';
  EXPECT_EQ(open(magic, kKey, "repo", "rev", kScopeMetablock),
            "metadata: invalid encrypted path block magic");
  // One byte less than magic, length and nonce together (8 + 8 + 12). The key is bad too, which
  // pins that the length is checked before the key size.
  std::vector<uint8_t> short27(env.begin(), env.begin() + 27);
  EXPECT_EQ(open(short27, Bytes("bad"), "repo", "rev", kScopeMetablock),
            "metadata: encrypted path block too short");
  // Passes the length check with nothing left for a tag, so the cipher reports the failure.
  std::vector<uint8_t> exact28(env.begin(), env.begin() + 28);
  EXPECT_EQ(open(exact28, kKey, "repo", "rev", kScopeMetablock), auth);
  EXPECT_FALSE(
      EncryptPathMetadataBlock(plain, Bytes("k"), "r", "v", "metablock"));
}

TEST(PathEncryptionTest, Options) {
  auto data = Bytes("metablock bytes");
  struct Case {
    std::string mode, repo, rev;
    std::vector<uint8_t> key;
    std::string want;  // "" valid, "plain" passes unchanged
  } cases[] = {
      {"", "", "", {}, "plain"},
      {"none", "", "", {}, "plain"},
      {"path-index-v1", "repo", "rev", kKey, ""},
      {"path-index-v1", "repo", "", kKey,
       "reduvoduvi format: invalid canonical value: path encryption scope"},
      {"path-index-v1", "", "rev", kKey,
       "reduvoduvi format: invalid canonical value: path encryption scope"},
      {"path-index-v1", "repo", "rev", Bytes("short"),
       "metadata: path encryption key must be 32 bytes"},
      {"Path-Index-V1", "repo", "rev", kKey,
       "reduvoduvi format: invalid canonical value: unknown path encryption "
       "mode \"Path-Index-V1\""},
      {"path-index-v2", "repo", "rev", kKey,
       "reduvoduvi format: invalid canonical value: unknown path encryption "
       "mode \"path-index-v2\""},
  };
  for (const auto& tc : cases) {
    // Positional values follow the struct's order, with the key second, unlike the order in Case.
    PathEncryptionOptions o{tc.mode, tc.key, tc.repo, tc.rev, 1};
    base::Error v = o.Validate();
    auto enc = o.EncryptMetaBlock(data);
    auto idx = o.EncryptMetaBlockIndex(data);
    // Opens bytes that were never sealed: with sealing off they come back as they are, and with
    // bad options the option error must win over one about the envelope.
    auto dec = o.DecryptMetaBlock(data);
    if (tc.want == "plain") {
      // An Error is true when it holds a failure, a Result when it holds a value, so the checks
      // read opposite ways.
      EXPECT_FALSE(v) << tc.mode;
      ASSERT_TRUE(enc && idx && dec) << tc.mode;
      EXPECT_EQ(*enc, data);
      EXPECT_EQ(*idx, data);
      EXPECT_EQ(*dec, data);
    } else if (tc.want.empty()) {
      EXPECT_FALSE(v);
      ASSERT_TRUE(enc && idx);
      EXPECT_EQ(*o.DecryptMetaBlock(*enc), data);
      EXPECT_EQ(*o.DecryptMetaBlockIndex(*idx), data);
      EXPECT_FALSE(o.DecryptMetaBlock(*idx));  // scopes do not mix
      EXPECT_FALSE(o.DecryptMetaBlockIndex(*enc));
    } else {
      ASSERT_TRUE(v) << tc.mode;
      EXPECT_EQ(v.Message(), tc.want);
      // Never a silent pass-through: every operation fails the same way.
      for (const auto* r : {&enc, &idx, &dec}) {
        ASSERT_FALSE(*r) << tc.mode;
        EXPECT_EQ(r->error().Message(), tc.want);
      }
      if (tc.want.rfind("reduvoduvi format", 0) == 0) {
        EXPECT_TRUE(base::Is(v, format::kErrInvalidCanonical));
      }
    }
  }
}

// python's cryptography package opens what we seal, given the same label.
TEST(PathEncryptionTest, MatchesIndependentImplementation) {
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with the cryptography module is not installed";
  }
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/path_enc_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // The label is repository, revision and scope joined by NUL bytes. HMAC-SHA256 over a fixed
  // prefix and that label gives the cipher key, and the label is the associated data as well. A
  // mismatch raises in Python and shows below as a non-zero exit status.
  std::ofstream(dir / "open.py") << R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]
env = open(d + '/env', 'rb').read()
key = b'0123456789abcdef0123456789abcdef'
ad = b'repo-1\0rev-9\0metablock-index'
k = hmac.new(key, b'tessarine path index seal v1\0' + ad, hashlib.sha256).digest()
assert env[:8] == b'QXPENC01'
plain = AESGCM(k).decrypt(env[16:28], env[28:], ad)
assert int.from_bytes(env[8:16], 'big') == len(plain)
open(d + '/plain', 'wb').write(plain)
)PY";
  auto plain = Bytes("dir/\0file-a\0file-b");
  auto env = *EncryptPathMetadataBlock(plain, kKey, "repo-1", "rev-9",
                                       kScopeMetablockIndex);
  {
    // The inner scope closes and flushes the file before Python reads it.
    std::ofstream f(dir / "env", std::ios::binary);
    f.write(reinterpret_cast<const char*>(env.data()),
            std::streamsize(env.size()));
  }
  std::string cmd =
      "python3 " + (dir / "open.py").string() + " " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir / "plain", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, plain);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace reduvoduvi::crypto
