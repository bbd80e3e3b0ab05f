/*
 * Exercises data chunk encryption from both ends: plaintext is sealed into an object, which is
 * then compared with expected values or opened again for ranged reads against the original bytes.
 * Opening takes two steps, decoding the 128-byte header and then building a reader from it and the
 * object's byte source. Random data comes from fixed seeds, so a failing case repeats. Further
 * cases damage objects or headers, break the destination, go through a local store, and compare
 * the stream with a Python implementation.
 */
#include "reduvoduvi/crypto/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/files.h"
#include "base/oserror.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/format/errors.h"

namespace base {
// gtest finds this overload by argument-dependent lookup, so it has to stand in the namespace of
// Error.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.Message(); }
}  // namespace base

namespace reduvoduvi::crypto {
namespace {

// A stored object of a range-reading store as the random-access source of
// a DecryptReaderAt: each ReadAt is one ranged read of the store.
class StoreObjectReaderAt final : public sio::ReaderAt {
 public:
  explicit StoreObjectReaderAt(blobstore::ObjectReaderAt r)
      : r_(std::move(r)) {}
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    auto r = r_.ReadAt(p, off);
    return {r.n, std::move(r.err)};
  }

 private:
  blobstore::ObjectReaderAt r_;
};

// The same n and seed give the same bytes everywhere, because the standard fixes the output of
// mt19937_64; each byte is the low 8 bits of one draw.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Seeds 100 apart keep the four secrets distinct: seed 1 uses 1, 101, 201 and 301, seed 9 uses 9,
// 109, 209 and 309. key_id is 1 for either, so two materials can differ while their headers name
// the same identifier.
Material TestMaterial(uint32_t seed = 1) {
  Material m;
  m.chunk_key = RandomBytes(32, seed);
  m.chunk_nonce = RandomBytes(32, seed + 100);
  m.path_key = RandomBytes(32, seed + 200);
  m.object_id_key = RandomBytes(32, seed + 300);
  m.key_id = 1;
  return m;
}

format::ChunkID IdFor(const Material& m, std::span<const uint8_t> plain) {
  return format::As<format::ChunkID>(
      format::ObjectIDFromPlainHash(m.object_id_key, format::HashBytes(plain)));
}

struct Stored {
  std::vector<uint8_t> bytes;
  EncryptedDataChunk result;
};

Stored Encrypt(std::span<const uint8_t> plain, const Material& m) {
  Stored s;
  sio::VectorWriter w(&s.bytes);
  auto r = EncryptDataChunkWithChunkIDTo(w, plain, m, IdFor(m, plain));
  EXPECT_TRUE(r) << r.error().Message();
  if (r) s.result = *r;
  return s;
}

// The object must hold at least 128 bytes, or first(128) is out of range. Damage behind the header
// does not show here but in a later ReadAt, so tests can open broken objects with this.
std::unique_ptr<DecryptReaderAt> OpenStored(
    std::shared_ptr<std::vector<uint8_t>> object, const Material& m) {
  auto h = format::DecodeDataChunkHeaderV1(
      std::span<const uint8_t>(*object).first(128));
  EXPECT_TRUE(h);
  // The reader keeps the bytes alive through the deleter.
  std::shared_ptr<sio::ReaderAt> src(new sio::BytesReaderAt(*object),
                                     [object](sio::ReaderAt* p) { delete p; });
  auto r = NewDecryptReaderAt(src, *h, m);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

// A true base::Error means failure, so EXPECT_FALSE states that the material is valid. path_key
// may be empty, as chunk encryption does not use it.
TEST(MaterialTest, Validate) {
  Material m = TestMaterial();
  EXPECT_FALSE(m.Validate());
  m.path_key.clear();
  EXPECT_FALSE(m.Validate());
  for (auto field : {&Material::chunk_key, &Material::chunk_nonce,
                     &Material::object_id_key}) {
    Material bad = TestMaterial();
    (bad.*field).clear();
    base::Error err = bad.Validate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "reduvoduvi crypto: invalid material: empty key material");
    EXPECT_TRUE(base::Is(err, kErrInvalidMaterial));
    // Encryption must refuse bad material before its first write; otherwise the destination would
    // already hold part of an object.
    std::vector<uint8_t> out;
    sio::VectorWriter w(&out);
    EXPECT_FALSE(EncryptDataChunkWithChunkIDTo(w, {}, bad, {}));
    EXPECT_TRUE(out.empty());
  }
}

// Each package adds 32 bytes, a 16-byte header and a 16-byte tag: 1 byte becomes 33, and 65537
// bytes become a full package of 65568 plus one of 33. An exact multiple such as 3 * 65536 gets no
// empty extra package, and an empty chunk is stored as the bare 128-byte header.
TEST(DataChunkTest, HeaderValuesAndSizes) {
  struct Case {
    size_t n;
    uint64_t cipher;
    uint32_t packages;
  } cases[] = {{0, 0, 0},
               {1, 33, 1},
               {65536, 65568, 1},
               {65537, 65568 + 33, 2},
               {3 * 65536, 3 * 65568, 3}};
  Material m = TestMaterial();
  m.key_id = 42;
  for (const auto& c : cases) {
    auto plain = RandomBytes(c.n, uint32_t(c.n));
    Stored s = Encrypt(plain, m);
    ASSERT_EQ(s.bytes.size(), 128 + c.cipher) << c.n;
    EXPECT_EQ(s.result.stored_size, 128 + c.cipher);
    EXPECT_EQ(s.result.stored_hash, format::HashBytes(s.bytes));
    auto h = format::DecodeDataChunkHeaderV1(std::span(s.bytes).first(128));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, 1u);
    EXPECT_EQ(h->plain_size, c.n);
    EXPECT_EQ(h->cipher_size, c.cipher);
    EXPECT_EQ(h->package_plain_size, 65536u);
    EXPECT_EQ(h->package_cipher_size, 65568u);
    EXPECT_EQ(h->package_count, c.packages);
    EXPECT_EQ(h->encryption_mode, 1);
    EXPECT_EQ(h->redundancy_mode, 0);
    EXPECT_EQ(h->compression_mode, 0);
    EXPECT_EQ(h->header_material_mode, 1);
    EXPECT_EQ(h->header_material_ref, 42u);
    EXPECT_EQ(h->chunk_id, IdFor(m, plain));
    EXPECT_EQ(h->plaintext_content_hash, format::HashBytes(plain));
  }
}

TEST(DataChunkTest, Deterministic) {
  Material m = TestMaterial();
  auto plain = RandomBytes(70000, 3);
  Stored a = Encrypt(plain, m);
  Stored b = Encrypt(plain, m);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.result.stored_hash, b.result.stored_hash);
  // Another ChunkID: another key and nonce, unrelated ciphertext.
  std::vector<uint8_t> other;
  sio::VectorWriter w(&other);
  format::ChunkID id = IdFor(m, plain);
  id.bytes[0] ^= 1;
  ASSERT_TRUE(EncryptDataChunkWithChunkIDTo(w, plain, m, id));
  ASSERT_EQ(other.size(), a.bytes.size());
  size_t same = 0;
  for (size_t i = 128; i < other.size(); ++i) same += other[i] == a.bytes[i];
  // Unrelated bytes agree by chance about once in 256: some 274 of the 70064 stream bytes, well
  // below the limit of 70064 / 64 = 1094. The slack also covers package header bytes that are
  // equal in both streams.
  EXPECT_LT(same, (other.size() - 128) / 64);
  EXPECT_NE(other[132], a.bytes[132]);  // the package nonce differs too
}

// Each case edits a copy of one good header and opens the unchanged object with it, so the message
// shows which check refused it. Acceptance only means that a reader was built; no plaintext is
// read.
TEST(DataChunkTest, HeaderChecks) {
  Material m = TestMaterial();
  auto plain = RandomBytes(1000, 4);
  auto object = std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
  auto good = *format::DecodeDataChunkHeaderV1(std::span(*object).first(128));
  auto src = std::make_shared<sio::BytesReaderAt>(*object);
  struct Case {
    const char* name;
    std::function<void(format::DataChunkHeaderV1&)> edit;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"encryption", [](auto& h) { h.encryption_mode = 2; },
       "reduvoduvi crypto: invalid data chunk header: encryption mode"},
      {"flags", [](auto& h) { h.flags = 3; },
       "reduvoduvi crypto: invalid data chunk header: cipher suite flag"},
      {"pkg plain", [](auto& h) { h.package_plain_size = 4096; },
       "reduvoduvi crypto: invalid data chunk header: package size"},
      {"pkg cipher", [](auto& h) { h.package_cipher_size = 65536; },
       "reduvoduvi crypto: invalid data chunk header: package size"},
      {"count", [](auto& h) { h.package_count = 2; },
       "reduvoduvi crypto: invalid data chunk header: package count"},
      {"too large",
       [](auto& h) {
         h.plain_size = (uint64_t{1} << 48) + 1;
         h.package_count = 1;  // 2^32 + 1 packages, seen as 32 bits
       },
       "sio: size is too large for DARE"},
      {"cipher", [](auto& h) { h.cipher_size += 1; },
       "reduvoduvi crypto: invalid data chunk header: cipher size"},
      {"compression", [](auto& h) { h.compression_mode = 1; },
       "reduvoduvi crypto: invalid data chunk header: unsupported mode"},
      {"redundancy", [](auto& h) { h.redundancy_mode = 1; },
       "reduvoduvi crypto: invalid data chunk header: unsupported mode"},
      {"material mode", [](auto& h) { h.header_material_mode = 0; },
       "reduvoduvi crypto: invalid data chunk header: header material mode"},
      {"first failing test decides",
       [](auto& h) {
         // Both fields are wrong, but the flag is tested before the modes and supplies the
         // message.
         h.flags = 0;
         h.compression_mode = 1;
       },
       "reduvoduvi crypto: invalid data chunk header: cipher suite flag"},
      {"material ref", [](auto& h) { h.header_material_ref = 7; }, nullptr},
      {"max size",
       [](auto& h) {
         // The largest accepted size needs 2^32 packages, which wraps to 0 in the 32-bit count;
         // its cipher size is 2^48 + 2^32 * 32 bytes.
         h.plain_size = uint64_t{1} << 48;
         h.package_count = 0;
         h.cipher_size = *sio::EncryptedStreamSize(h.plain_size);
       },
       nullptr},
      {"huge size",
       [](auto& h) {
         // (2^64 - 1) / 65536 + 1 is 2^48, whose low 32 bits are 0. Dividing before adding avoids
         // the overflow that rounding up with plain_size + 65535 would cause.
         h.plain_size = ~uint64_t{0};
         h.package_count = uint32_t(h.plain_size / 65536 + 1);
       },
       "sio: size is too large for DARE"},
  };
  for (const auto& tc : cases) {
    auto h = good;
    tc.edit(h);
    // header_material_ref is not compared with key_id here: the case with 7 opens with material
    // whose key_id is 1.
    auto r = NewDecryptReaderAt(src, h, m);
    if (tc.want == nullptr) {
      EXPECT_TRUE(r) << tc.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(DataChunkTest, RoundTripsAroundPackageBoundaries) {
  Material m = TestMaterial();
  for (size_t n : {size_t(1), size_t(65535), size_t(65536), size_t(65537),
                   size_t(131072), size_t(200001)}) {
    auto plain = RandomBytes(n, uint32_t(n));
    auto object =
        std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
    auto r = OpenStored(object, m);
    ASSERT_NE(r, nullptr);
    std::mt19937 rng{uint32_t(n)};
    // The whole chunk, its last byte, and an empty read at the very end, which succeeds because
    // offset n with length 0 does not stick out.
    std::vector<std::pair<size_t, size_t>> ranges = {
        {0, n}, {n - 1, 1}, {n, 0}};
    // At each inner boundary: two bytes across it, the first byte after it, and the rest of the
    // chunk. For n = 65537 these are {65535, 2}, {65536, 1} and {65536, 1}.
    for (size_t b = 65536; b < n; b += 65536) {
      ranges.insert(ranges.end(), {{b - 1, 2}, {b, 1}, {b, n - b}});
    }
    for (int i = 0; i < 20; ++i) {
      size_t off = rng() % n;
      ranges.emplace_back(off, rng() % (n - off + 1));
    }
    for (auto [off, len] : ranges) {
      std::vector<uint8_t> got(len);
      sio::IoResult res = r->ReadAt(got, int64_t(off));
      ASSERT_FALSE(res.err)
          << n << " " << off << " " << len << " " << res.err.Message();
      ASSERT_EQ(res.n, len);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off));
    }
    // A range that sticks out is refused whole, without reading.
    std::vector<uint8_t> two(2);
    sio::IoResult out = r->ReadAt(two, int64_t(n - 1));
    EXPECT_EQ(out.n, 0u);
    EXPECT_EQ(out.err, base::kEOF);
    out = r->ReadAt(two, int64_t(n + 5));
    EXPECT_EQ(out.err, base::kEOF);
    // A negative offset is not an end of data, so it gets its own error in place of kEOF.
    out = r->ReadAt(two, -1);
    EXPECT_EQ(out.err.Message(),
              "reduvoduvi crypto: invalid data chunk header: negative offset");
  }
}

TEST(DataChunkTest, DamageIsDetected) {
  Material m = TestMaterial();
  auto plain = RandomBytes(3 * 65536, 5);
  auto object = std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
  // One flipped byte inside the second package.
  (*object)[128 + 65568 + 1000] ^= 0x10;
  auto r = OpenStored(object, m);
  auto read = [&](size_t off, size_t len) {
    std::vector<uint8_t> got(len);
    return r->ReadAt(got, int64_t(off)).err;
  };
  const std::string want =
      "reduvoduvi crypto: authentication failed: sio: authentication failed";
  // The damaged package covers plaintext 65536 to 131071. Range 65530 to 65539 fails although it
  // starts in the good first package, while 0 to 65535 passes because it ends just before the
  // damage.
  EXPECT_EQ(read(65536 + 5, 10).Message(), want);
  EXPECT_EQ(read(0, 3 * 65536).Message(), want);
  EXPECT_TRUE(base::Is(read(65530, 10), kErrAuthenticationFailed));
  EXPECT_FALSE(read(0, 65536));
  EXPECT_FALSE(read(2 * 65536 + 1, 100));
  // Starting exactly at the next package opens the damaged one first.
  EXPECT_EQ(read(2 * 65536, 10).Message(), want);

  // Every flipped bit of the ciphertext of a small chunk is detected.
  auto small_plain = RandomBytes(200, 6);
  auto small = Encrypt(small_plain, m).bytes;
  // 200 bytes seal to 232, so 232 * 8 = 1856 single-bit errors are tried, over package header,
  // ciphertext and tag alike.
  for (size_t i = 128; i < small.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = std::make_shared<std::vector<uint8_t>>(small);
      (*bad)[i] ^= uint8_t(1 << bit);
      auto br = OpenStored(bad, m);
      std::vector<uint8_t> got(200);
      base::Error err = br->ReadAt(got, 0).err;
      ASSERT_TRUE(base::Is(err, kErrAuthenticationFailed)) << i << "/" << bit;
    }
  }
  // A stream cut at a package boundary.
  auto cut = std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
  // Two whole packages remain while the header still claims three, so a read in the third finds no
  // data. This has to count as damage, not as a normal end of data.
  cut->resize(128 + 2 * 65568);
  auto cr = OpenStored(cut, m);
  std::vector<uint8_t> got(10);
  EXPECT_EQ(cr->ReadAt(got, 2 * 65536 + 3).err.Message(),
            "reduvoduvi crypto: authentication failed: sio: unexpected EOF");
  // Another repository's material, and a header naming another chunk.
  auto clean = std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
  // Opening succeeds, since the header itself is valid; the wrong key shows at the first read.
  auto foreign = OpenStored(clean, TestMaterial(9));
  EXPECT_TRUE(base::Is(foreign->ReadAt(got, 0).err, kErrAuthenticationFailed));
  auto h = *format::DecodeDataChunkHeaderV1(std::span(*clean).first(128));
  // The ID feeds the key and nonce derivation, so a header with one changed ID bit opens but leads
  // to a key that does not fit the stream.
  h.chunk_id.bytes[31] ^= 1;
  auto moved =
      NewDecryptReaderAt(std::make_shared<sio::BytesReaderAt>(*clean), h, m);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(base::Is((*moved)->ReadAt(got, 0).err, kErrAuthenticationFailed));
}

// An object reader that does not lie in memory (a store's range reads).
class CopyingReaderAt final : public sio::ReaderAt {
 public:
  // r_ reads the vector that b_ owns, so b_ has to be declared, and thus initialised, before r_.
  // The initialiser uses *b_ because the parameter b has already been moved from.
  explicit CopyingReaderAt(std::shared_ptr<std::vector<uint8_t>> b)
      : b_(std::move(b)), r_(*b_) {}
  sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    return r_.ReadAt(p, off);
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> b_;
  sio::BytesReaderAt r_;
};

TEST(DataChunkTest, ObjectReaderOutsideMemory) {
  Material m = TestMaterial();
  auto plain = RandomBytes(200001, 11);
  auto object = std::make_shared<std::vector<uint8_t>>(Encrypt(plain, m).bytes);
  auto h = *format::DecodeDataChunkHeaderV1(std::span(*object).first(128));
  auto r = NewDecryptReaderAt(std::make_shared<CopyingReaderAt>(object), h, m);
  ASSERT_TRUE(r);
  for (auto [off, len] : {std::pair<size_t, size_t>{0, 200001},
                          {65535, 2},
                          {65536, 70000},
                          {200000, 1},
                          {131072, 1}}) {
    std::vector<uint8_t> got(len);
    sio::IoResult res = (*r)->ReadAt(got, int64_t(off));
    ASSERT_FALSE(res.err) << off << " " << res.err.Message();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off));
  }
  (*object)[128 + 10] ^= 1;
  // The open reader sees this change because its source shares the vector. Byte 138 lies in the
  // nonce of the first package, so the read at offset 3 fails while offset 70000, in the second
  // package, still decrypts.
  std::vector<uint8_t> got(5);
  EXPECT_TRUE(base::Is((*r)->ReadAt(got, 3).err, kErrAuthenticationFailed));
  EXPECT_FALSE((*r)->ReadAt(got, 70000).err);
}

// Through a real local repository: stored once (again without conflict,
// as encryption is deterministic), then decrypted by ranged store reads.
TEST(DataChunkTest, ThroughALocalStore) {
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir);
  blobstore::LocalStore store(dir->path());
  base::Context ctx;
  Material m = TestMaterial();
  auto plain = RandomBytes(150000, 12);
  Stored s = Encrypt(plain, m);
  blobstore::ObjectRef ref;
  // The hash and size in the reference cover header and ciphertext, so they are known only after
  // encryption.
  ref.kind = std::string(blobstore::kKindData);
  ref.id = format::As<format::ObjectID>(IdFor(m, plain));
  ref.hash = s.result.stored_hash;
  ref.size = s.result.stored_size;
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, ref, s.bytes));
  ASSERT_FALSE(blobstore::PutBytes(ctx, store, ref, Encrypt(plain, m).bytes));
  ASSERT_FALSE(blobstore::Verify(ctx, store, ref));

  auto src = std::make_shared<StoreObjectReaderAt>(
      blobstore::NewObjectReaderAt(ctx, store, ref));
  std::vector<uint8_t> head(128);
  ASSERT_FALSE(src->ReadAt(head, 0).err);
  auto h = format::DecodeDataChunkHeaderV1(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunk_id, IdFor(m, plain));
  auto r = NewDecryptReaderAt(src, *h, m);
  ASSERT_TRUE(r);
  for (auto [off, len] : {std::pair<size_t, size_t>{0, 150000},
                          {65535, 3},
                          {131072, 18928},
                          {149999, 1}}) {
    std::vector<uint8_t> got(len);
    sio::IoResult res = (*r)->ReadAt(got, int64_t(off));
    ASSERT_FALSE(res.err) << off << " " << res.err.Message();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off));
  }
}

class FailingWriter final : public sio::Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  // All or nothing: a write larger than the remaining budget takes no bytes and leaves the budget
  // as it was.
  sio::IoResult Write(std::span<const uint8_t> p) override {
    if (p.size() > budget_) return {0, kBroken};
    budget_ -= p.size();
    return {p.size(), {}};
  }
  static inline const base::Error kBroken = base::NewError("disk full");

 private:
  size_t budget_;
};

// The object takes 128 + 65568 + 34496 = 100192 bytes, so the budgets run out before the header,
// after it, and after the first package. The writer's error must come back as itself, not wrapped
// in a crypto error.
TEST(DataChunkTest, DestinationFailuresPassThrough) {
  Material m = TestMaterial();
  auto plain = RandomBytes(100000, 7);
  for (size_t budget : {size_t(0), size_t(128), size_t(128 + 65568)}) {
    FailingWriter w(budget);
    auto r = EncryptDataChunkWithChunkIDTo(w, plain, m, IdFor(m, plain));
    ASSERT_FALSE(r) << budget;
    EXPECT_EQ(r.error(), FailingWriter::kBroken) << budget;
  }
}

// python's cryptography package seals the same ciphertext from the same
// labels, material and ChunkID.
TEST(DataChunkTest, MatchesIndependentImplementation) {
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with the cryptography module is not installed";
  }
  char tmpl[] = "/tmp/crypto_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before it runs. In the script the top bit of the first nonce byte marks the last package,
  // and the package number is XORed into the last four nonce bytes. The package header keeps the
  // nonce without that XOR, and its first four bytes are the associated data.
  std::ofstream(dir / "chunk.py") << R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
d = sys.argv[1]
rd = lambda n: open(d + '/' + n, 'rb').read()
ck, cn, cid, plain = rd('ck'), rd('cn'), rd('id'), rd('plain')
key = hmac.new(ck, b'tessarine chunk key v1\0' + cid, hashlib.sha256).digest()
nonce = hmac.new(cn, b'tessarine chunk nonce v1\0' + cid, hashlib.sha256).digest()[:12]
aead = ChaCha20Poly1305(key)
out = bytearray()
chunks = [plain[i:i + 65536] for i in range(0, len(plain), 65536)]
for seq, c in enumerate(chunks):
    n = bytearray(nonce)
    n[0] = (n[0] | 0x80) if seq == len(chunks) - 1 else (n[0] & 0x7f)
    hdr = bytes([0x20, 1]) + (len(c) - 1).to_bytes(2, 'little') + bytes(n)
    an = bytearray(n)
    an[8:12] = (int.from_bytes(n[8:12], 'little') ^ seq).to_bytes(4, 'little')
    out += hdr + aead.encrypt(bytes(an), c, hdr[:4])
open(d + '/out', 'wb').write(out)
)PY";
  Material m = TestMaterial();
  // Two full packages and one of 999 bytes exercise package numbers 0 to 2, the cleared and the
  // set final bit, and a short length field.
  auto plain = RandomBytes(2 * 65536 + 999, 8);
  auto id = IdFor(m, plain);
  auto put = [&](const char* name, std::span<const uint8_t> b) {
    std::ofstream f(dir / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  put("ck", m.chunk_key);
  put("cn", m.chunk_nonce);
  put("id", id.bytes);
  put("plain", plain);
  std::string cmd =
      "python3 " + (dir / "chunk.py").string() + " " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir / "out", std::ios::binary);
  std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), {});
  Stored s = Encrypt(plain, m);
  // The script writes packages only, so the 128-byte chunk header is left out of the comparison.
  EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin() + 128, s.bytes.end()), want);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace reduvoduvi::crypto
