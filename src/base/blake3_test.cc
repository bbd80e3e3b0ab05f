/*
 * Checks the BLAKE3 wrapper against known digests, against itself and against an installed b3sum.
 * A table of lengths and expected digests drives the one-shot functions in plain, keyed and
 * derive-key modes, and the streaming tests reuse rows of that table by index. Further tests cover
 * repeated finalizing, copying, resetting, extended output and hex parsing. The last test writes
 * generated data to a temporary directory and compares what the tool prints with the wrapper's
 * results.
 */
#include "base/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace base {
namespace {

// Inputs are bytes i % 251, as in the official test vectors; the digests
// were produced by the b3sum tool (plain, --keyed with the key below, and
// --derive-key with the context below).
constexpr char kKey[] = "whats_the_Elvish_word_for_friend";
// Passed on as a string_view, so its length stops before the terminating NUL and that byte is not
// part of the context.
constexpr char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One input length with the expected hex digest of the same input in each of the three modes.
struct Vector {
  size_t len;
  const char* hash;
  const char* keyed;
  const char* derive;
};

// Many lengths come in pairs around a multiple of the 1024-byte chunk, such as 2048 and 2049,
// where one more byte opens a new chunk and changes the tree. Tests below use rows 0, 1 and 21 by
// index, so a row inserted before one of those breaks them.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "2867ca2850742442e8f220df25779b0a9d6ce04de30d46e39283770f366f18f8",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "d46c72fdf285b3c1e19221fbe6cac6a6bc971096ee36d72ea13f739bdc1cc4b0",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "9ee00960eea5f221438de1d0210100da7aba865c6574a544a869b94519a7d198",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "2f2d4eba4be2f36fdcafe290ed10bcc3ee754309cd8e620fa836197eb1b5c072",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "2d0aaa57bb746d9fa0a4259de2b7f19773d90b4671932926fe8a4e20b8bfd287",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "7be3df1cf0ad608868a6725ec7b8082d877eafd5ef6715ea75cd2885b2217948",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030",
     "ddec2cab139f06a964a786a6d0f32c54ff59d8c9ccf8a09d6c110f2f5063d122",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf273"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2",
     "40443940335ba9fa158fc58d7f5649011646f77fd01009b39733d7711588508a",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "d96fc93adcf936b1de68595201b3e3c37e19a7b2d479b3993000973de46b34de",
     "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969",
     "cee14b7f87d1efed72a8cee0e45dca04b02350985e03fed421c8c3c8efb4fc7b",
     "1e0d7f3db8c414c97c6307cbda6cd27ac3b030949da8e23be1a1a924ad2f25b9"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995",
     "5f541211aa25ffa8f4e29131cd085a5017753857a0caa4647bedea4346b4bd15",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833",
     "b8da0c7dd50151155143394c434c1cdf01253f21bbcfcab687d7fd1e6fe0f290",
     "7a7acac8a02adcf3038d74cdd1d34527de8a0fcc0ee3399d1262397ce5817f60"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff",
     "163841e7c11a6dbdeb9854b15488d20d5d211953d48f2ecc0a30d7516dd4db49",
     "b07f01e518e702f7ccb44a267e9e112d403a7b3f4883a47ffbed4b48339b3c34"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205",
     "a90807a94a5382e2c57dd8dab0994f726e88607665bf9284b088e4a62cd90a55",
     "2a95beae63ddce523762355cf4b9c1d8f131465780a391286a5d01abb5683a15"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f",
     "53f0a489d780ffe422c69975876943b19aebd54a91ef39d53948a4510965286a",
     "379bcc61d0051dd489f686c13de00d5b14c505245103dc040d9e4dd1facab8e5"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a",
     "c84a388a4b4586ad98a198fb4f5e4e6249fa038251a116075399b0de3272fc27",
     "11c37a112765370c94a51415d0d651190c288566e295d505defdad895dae2237"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817",
     "9b91546a3a5c7b7c2d48014b1ad2f8e52b7e710dfa36edf4bc0c129d5a39ff7b",
     "554b0a5efea9ef183f2f9b931b7497995d9eb26f5c5c6dad2b97d62fc5ac31d9"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63",
     "8fac0304c5d30cf5b446966d5b1ad1d2369fdda363b632c84f0cb5d678f44916",
     "ad01d7ae4ad059b0d33baa3c01319dcf8088094d0359e5fd45d6aeaa8b2d0c3d"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "d25d8203ab4b04f9ef50a27bbbb79a2df35d80c8df94b112d9d9fe2d8fa2dc58",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f1"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4",
     "7831397c60430c4cf70a0c6d51e2f55cdc837a529575cf8599529fcbb2a15a8e",
     "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e1"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "d80887c3c84b51c70fa5f3efee7083136e1725a9e432bda96aebe8c471f7868f",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "62ec175ce048bb90e46e058fb076732ecd54c4b8649d5a876f23bc3a86f31623",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6"},
};

// The period 251 is prime, so the pattern does not line up with blocks or chunks: the second chunk
// starts with 1024 % 251 = 20, not 0. Chunks hashed in the wrong order would therefore show.
std::string Input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

Blake3Key TestKey() {
  Blake3Key k;
  // The key text is exactly 32 characters, so this fills the whole key and leaves out the
  // terminating NUL.
  std::copy(kKey, kKey + 32, k.begin());
  return k;
}

TEST(Blake3, OfficialLengthsAllModes) {
  // The length is streamed into each expectation so that a failure names its row.
  for (const Vector& v : kVectors) {
    std::string in = Input(v.len);
    EXPECT_EQ(Blake3(in).Hex(), v.hash) << v.len;
    EXPECT_EQ(Blake3Keyed(TestKey(), in).Hex(), v.keyed) << v.len;
    EXPECT_EQ(Blake3DeriveKey(kContext, in).Hex(), v.derive) << v.len;
  }
}

TEST(Blake3, StreamingMatchesOneShotAtAnySplit) {
  std::string in = Input(102400);
  // Piece sizes that straddle block (64) and chunk (1024) boundaries.
  for (size_t piece : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 7777u}) {
    Blake3Hasher h;
    Blake3Hasher k = Blake3Hasher::Keyed(TestKey());
    Blake3Hasher d = Blake3Hasher::DeriveKey(kContext);
    // substr clamps the last piece: with 7777 there are 13 full pieces (101101 bytes) and a final
    // one of 1299.
    for (size_t off = 0; off < in.size(); off += piece) {
      std::string_view p = std::string_view(in).substr(off, piece);
      h.Update(p);
      // Goes through the span overload while the other two hashers use string_view, so both forms
      // of Update are covered.
      k.Update(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      d.Update(p);
    }
    // Row 21 is the 102400-byte entry, the length of the input built above.
    EXPECT_EQ(h.Finalize().Hex(), kVectors[21].hash) << piece;
    EXPECT_EQ(k.Finalize().Hex(), kVectors[21].keyed) << piece;
    EXPECT_EQ(d.Finalize().Hex(), kVectors[21].derive) << piece;
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetRestartsMode) {
  Blake3Hasher k = Blake3Hasher::Keyed(TestKey());
  // At 1025 bytes the state holds one finished chunk and one byte of the next, so both parts must
  // survive finalizing and copying.
  k.Update(Input(1025));
  Blake3Digest first = k.Finalize();
  EXPECT_EQ(first, k.Finalize());  // finalizing does not consume
  Blake3Hasher fork = k;           // a copy continues independently
  fork.Update("x");
  EXPECT_NE(fork.Finalize(), first);
  EXPECT_EQ(k.Finalize(), first);
  k.Reset();
  // No input since Reset, so the empty row applies; a fall back to plain mode would give that
  // row's hash column instead.
  EXPECT_EQ(k.Finalize().Hex(), kVectors[0].keyed);  // keyed mode kept
  k.Update(Input(1));
  EXPECT_EQ(k.Finalize().Hex(), kVectors[1].keyed);
}

TEST(Blake3, ExtendedOutputStartsWithTheDigest) {
  // 131 bytes take two full 64-byte output blocks and 3 bytes of a third, although only the first
  // 32 are compared.
  std::vector<uint8_t> xof(131);
  Blake3Hasher h;
  h.Update(Input(1024));
  h.FinalizeXof(xof);
  // Taken after the extended output, so this also relies on FinalizeXof leaving the state as it
  // was.
  Blake3Digest d = h.Finalize();
  EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), xof.begin()));
}

TEST(Blake3, HexRoundTrip) {
  Blake3Digest d = Blake3("abc");
  EXPECT_EQ(d.Hex(),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  std::string upper = d.Hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto back = Blake3Digest::FromHex(upper);
  // Must be an ASSERT: it ends the test before an empty result could be dereferenced below.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  // The first two inputs fail on length; the third has 64 characters and gets as far as the digit
  // check.
  EXPECT_FALSE(Blake3Digest::FromHex("").has_value());
  EXPECT_FALSE(Blake3Digest::FromHex(std::string(63, 'a')).has_value());
  EXPECT_FALSE(Blake3Digest::FromHex(std::string(63, 'a') + "g").has_value());
  // A default digest is zero-initialized, so its text is well defined.
  EXPECT_EQ(Blake3Digest().Hex(), std::string(64, '0'));
}

// Runs a shell command and returns its standard output.
std::string RunShell(const std::string& cmd) {
  // Stays empty if the command cannot be started, which then fails the caller's comparison.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is not looked at; callers judge a command by its output alone.
  pclose(p);
  return out;
}

TEST(Blake3, AgreesWithB3sumOnRandomData) {
  if (access("/usr/bin/b3sum", X_OK) != 0) {
    // FAIL returns from the test, so with CI set a missing tool is an error, and elsewhere the
    // test is skipped.
    if (std::getenv("CI") != nullptr) FAIL() << "b3sum is not installed";
    GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  }
  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char dir[] = "/tmp/blake3_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/data";
  std::string key_path = std::string(dir) + "/key";
  // A fixed seed gives the same data on each run. It must not be zero, since the shift and xor
  // steps below would then yield zeros forever.
  uint64_t x = 0x9E3779B97F4A7C15u;
  // 300001 = 292 * 1024 + 993, so the last chunk is partly filled.
  std::string data(300001, '\0');  // several SIMD batches and a tail
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  Blake3Key key;
  // The shift cycles through 0 to 7, so the key is an 8-byte pattern repeated four times.
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(x >> (i % 8));
  // The temporary stream closes at the end of the statement, so the data is on file before b3sum
  // opens it.
  std::ofstream(path, std::ios::binary) << data;
  std::ofstream(key_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(key.data()), 32);

  // With --no-names the tool prints only the hex digits and a newline, hence the appended newline.
  EXPECT_EQ(RunShell("b3sum --no-names " + path), Blake3(data).Hex() + "\n");
  // In keyed mode b3sum reads the 32 raw key bytes from standard input, so the data has to come
  // from a named file.
  EXPECT_EQ(RunShell("b3sum --no-names --keyed " + path + " < " + key_path),
            Blake3Keyed(key, data).Hex() + "\n");
  // The quotes keep the context one shell argument; its text must match the one given to
  // Blake3DeriveKey.
  EXPECT_EQ(
      RunShell("b3sum --no-names --derive-key 'tessarine test ctx' " + path),
      Blake3DeriveKey("tessarine test ctx", data).Hex() + "\n");
  // 100 bytes run past the first 64-byte output block, so the second block is compared with the
  // tool as well.
  std::vector<uint8_t> xof(100);
  Blake3Hasher().Update(data).FinalizeXof(xof);
  std::string xof_hex;
  for (uint8_t b : xof) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first: 0xAF becomes "af".
    xof_hex.push_back(kHex[b >> 4]);
    xof_hex.push_back(kHex[b & 0xF]);
  }
  EXPECT_EQ(RunShell("b3sum --no-names --length 100 " + path), xof_hex + "\n");
  // Both files must go before rmdir, which removes only an empty directory. The checks above are
  // EXPECTs, so a mismatch still reaches this cleanup.
  std::remove(path.c_str());
  std::remove(key_path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace base
