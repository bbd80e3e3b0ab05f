/*
 * Checks the DARE streams by sealing known plaintext, reading it back and damaging the sealed
 * bytes on purpose. Data mostly runs from RandomBytes through Seal, which drives an EncryptWriter
 * into a vector, and then through Open, which puts a DecryptReaderAt over those bytes. TestConfig
 * fixes key and nonce, so equal plaintext gives equal streams and tests can compare or edit exact
 * bytes. The parameterized tests run twice, with g_copying choosing whether the reader sees its
 * source as contiguous memory or must copy from it. The last test compares whole streams with ones
 * built by a Python script.
 */
#include "extras/sio/sio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "base/oserror.h"

namespace base {
// Readable failures: an error prints as its text.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.Message(); }
}  // namespace base

namespace sio {
namespace {

// The same n and seed give the same bytes on each run, and a shorter result is a prefix of a
// longer one with that seed. The tests use this to rebuild keys and plaintext instead of storing
// them.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Pins both versions to 2.0, so a test that wants 1.0 or a version-choosing reader must change
// min_version and max_version itself. The nonce runs from 0x30 to 0x3b; its first byte has the top
// bit clear, so the final flag shows up as 0xb0.
Config TestConfig(uint8_t suite = kChaCha20Poly1305, size_t key_len = 32) {
  Config c;
  c.min_version = kVersion20;
  c.max_version = kVersion20;
  c.cipher_suites = {suite};
  c.key = RandomBytes(key_len, 7);
  std::array<uint8_t, 12> nonce;
  for (int i = 0; i < 12; ++i) nonce[i] = uint8_t(0x30 + i);
  c.nonce = nonce;
  return c;
}

// Feeds the plaintext in pieces of write_size bytes, 0 meaning a single Write, and returns the
// finished stream. Empty plaintext makes no Write call at all, only Close.
std::vector<uint8_t> Seal(const std::vector<uint8_t>& plain, const Config& c,
                          size_t write_size = 0) {
  std::vector<uint8_t> out;
  VectorWriter dst(&out);
  auto w = EncryptWriter(&dst, c);
  EXPECT_TRUE(w) << w.error().Message();
  std::span<const uint8_t> rest(plain);
  if (write_size == 0) write_size = std::max<size_t>(rest.size(), 1);
  while (!rest.empty()) {
    size_t k = std::min(write_size, rest.size());
    IoResult r = (*w)->Write(rest.first(k));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, k);
    rest = rest.subspan(k);
  }
  // The last package is emitted here, so out is incomplete until Close has run.
  EXPECT_FALSE((*w)->Close());
  return out;
}

// BytesReaderAt holds only a span, so the sealed bytes must outlive the reader. Members are
// destroyed in reverse order, so reader goes before bytes; keep bytes declared first.
struct Opened {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  std::unique_ptr<ReaderAt> reader;
};

// A source that is not in memory as far as the readers can tell: every
// package is copied out of it first.
class CopyingReaderAt final : public ReaderAt {
 public:
  // Derives from ReaderAt and not from ContiguousReaderAt, so Contents() is out of the readers'
  // reach although the data does lie in memory.
  explicit CopyingReaderAt(std::span<const uint8_t> d) : r_(d) {}
  IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    return r_.ReadAt(p, off);
  }

 private:
  BytesReaderAt r_;
};

// Streams are opened from memory or, with `copying`, through CopyingReaderAt.
bool g_copying = false;

// The stream moves into a heap vector before a span of it is taken, so returning Opened by value
// leaves the span valid.
Opened Open(std::vector<uint8_t> stream, const Config& c) {
  Opened o;
  o.bytes = std::make_shared<std::vector<uint8_t>>(std::move(stream));
  std::shared_ptr<ReaderAt> src;
  if (g_copying) {
    src = std::make_shared<CopyingReaderAt>(*o.bytes);
  } else {
    src = std::make_shared<BytesReaderAt>(*o.bytes);
  }
  auto r = DecryptReaderAt(src, c);
  // Construction has to succeed even for damaged streams; the tests expect the damage to be
  // reported by ReadAt. If it fails, reader stays null.
  EXPECT_TRUE(r) << r.error().Message();
  if (r) o.reader = std::move(*r);
  return o;
}

// Each started package adds 32 bytes of header and tag: 65537 bytes need two packages, 65568 + 33.
// Zero bytes need none. The limit of 2^48 bytes is itself allowed and makes 2^32 packages; one
// byte more is refused.
TEST(SioTest, EncryptedStreamSize) {
  struct Case {
    uint64_t n, want;
  } cases[] = {{0, 0},
               {1, 33},
               {65535, 65567},
               {65536, 65568},
               {65537, 65568 + 33},
               {131072, 2 * 65568},
               {kMaxDecryptedSize, (kMaxDecryptedSize / 65536) * 65568}};
  for (const auto& c : cases) {
    auto got = EncryptedStreamSize(c.n);
    ASSERT_TRUE(got) << c.n;
    EXPECT_EQ(*got, c.want) << c.n;
  }
  auto too_big = EncryptedStreamSize(kMaxDecryptedSize + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), kErrUnexpectedSize);
  EXPECT_EQ(too_big.error().Message(), "sio: size is too large for DARE");
  EXPECT_NE(base::As<Error>(too_big.error()), nullptr);
}

TEST(SioTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;
  } cases[] = {
      {"min", [](Config& c) { c.min_version = 0x21; },
       "sio: unknown minimum version"},
      {"max", [](Config& c) { c.max_version = 0x30; },
       "sio: unknown maximum version"},
      {"key", [](Config& c) { c.key.resize(24); }, "sio: invalid key size"},
      {"nokey", [](Config& c) { c.key.clear(); }, "sio: invalid key size"},
      {"suites",
       [](Config& c) {
         // All three suites are known ones, so only their number can be at fault.
         c.cipher_suites = {0, 1, 0};
       },
       "sio: too many cipher suites"},
      {"suite", [](Config& c) { c.cipher_suites = {2}; },
       "sio: unknown cipher suite"},
      {"payload", [](Config& c) { c.payload_size = 65537; },
       "sio: payload size is too large"},
      {"order",
       [](Config& c) {
         // Both versions are valid alone, which leaves their order as the only mistake.
         c.min_version = 0x20;
         c.max_version = 0x10;
       },
       "sio: minimum version cannot be larger than maximum version"},
  };
  for (const auto& tc : cases) {
    Config c = TestConfig();
    tc.edit(c);
    std::vector<uint8_t> out;
    VectorWriter dst(&out);
    auto w = EncryptWriter(&dst, c);
    ASSERT_FALSE(w) << tc.name;
    EXPECT_EQ(w.error().Message(), tc.want) << tc.name;
    // Configuration mistakes are not stream damage.
    EXPECT_EQ(base::As<Error>(w.error()), nullptr) << tc.name;
    // The source is empty, which a valid configuration accepts, so the refusal can come only from
    // the settings.
    auto r = DecryptReaderAt(std::make_shared<BytesReaderAt>(out), c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }
}

TEST(SioTest, PackageLayout) {
  Config c = TestConfig();
  // Empty plaintext: no package at all, and a 0-byte read works.
  auto empty = Seal({}, c);
  EXPECT_TRUE(empty.empty());
  Opened e = Open(empty, c);
  std::vector<uint8_t> none;
  EXPECT_FALSE(e.reader->ReadAt(none, 0).err);

  // 65536 bytes: one final package of 65568 bytes.
  auto one = Seal(RandomBytes(65536, 1), c);
  ASSERT_EQ(one.size(), 65568u);
  EXPECT_EQ(one[0], 0x20);
  EXPECT_EQ(one[1], 1);
  // The length field holds payload length - 1 in little endian: 65536 - 1 = 65535 gives ff ff, and
  // the one-byte package below gives 00 00.
  EXPECT_EQ(one[2], 0xff);
  EXPECT_EQ(one[3], 0xff);
  EXPECT_EQ(one[4], 0x30 | 0x80);  // final flag

  // 65537 bytes: a full non-final package, then a 33-byte final one.
  auto two = Seal(RandomBytes(65537, 1), c);
  ASSERT_EQ(two.size(), 65568u + 33);
  EXPECT_EQ(two[4], 0x30);
  EXPECT_EQ(two[65568 + 2], 0);
  EXPECT_EQ(two[65568 + 3], 0);
  EXPECT_EQ(two[65568 + 4], 0x30 | 0x80);

  // A nonce whose first byte has bit 7 set loses it except in the final one.
  Config top = c;
  (*top.nonce)[0] = 0xff;
  auto t = Seal(RandomBytes(65537, 1), top);
  // The first package is not final, so 0xff & 0x7f = 0x7f; the final one keeps 0xff.
  EXPECT_EQ(t[4], 0x7f);
  EXPECT_EQ(t[65568 + 4], 0xff);
}

// The plaintext fills three packages and leaves 17 bytes for a fourth. Pieces of 65536 end exactly
// on package boundaries, pieces of 65537 overrun each by a little more, and with 1000 the 66th
// write is split, 536 bytes completing the first package and 464 starting the next. The fixed
// nonce makes a byte-for-byte comparison possible.
TEST(SioTest, WriteDivisionDoesNotMatter) {
  Config c = TestConfig();
  auto plain = RandomBytes(3 * 65536 + 17, 3);
  auto whole = Seal(plain, c);
  EXPECT_EQ(Seal(plain, c, 1), whole);
  EXPECT_EQ(Seal(plain, c, 65536), whole);
  EXPECT_EQ(Seal(plain, c, 65537), whole);
  EXPECT_EQ(Seal(plain, c, 1000), whole);
}

// Round trips around every package boundary, both suites, both key sizes,
// read back at offsets and lengths that straddle packages.
class SourceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_copying = GetParam(); }
  // Resets the global so that the plain TEST cases, which also call Open, read from memory
  // whatever the test order.
  void TearDown() override { g_copying = false; }
};
INSTANTIATE_TEST_SUITE_P(MemoryAndCopying, SourceTest, ::testing::Bool());

TEST_P(SourceTest, RoundTripRandomAccess) {
  const size_t sizes[] = {1,      2,      65535,  65536,        65537,
                          131071, 131072, 131073, 3 * 65536 + 5};
  for (uint8_t suite : {kAES256GCM, kChaCha20Poly1305}) {
    for (size_t key_len : {16u, 32u}) {
      Config c = TestConfig(suite, key_len);
      for (size_t n : sizes) {
        auto plain = RandomBytes(n, uint32_t(n));
        auto stream = Seal(plain, c);
        ASSERT_EQ(stream.size(), *EncryptedStreamSize(n));
        Opened o = Open(stream, c);
        std::vector<size_t> offsets = {0, 1, n / 2, n - 1, n};
        // Adds the last byte before each inner boundary, the boundary and the byte after it. For n
        // = 65537 that is 65535, 65536 and 65537, the last being the end of the data.
        for (size_t b = 65536; b < n; b += 65536) {
          offsets.insert(offsets.end(), {b - 1, b, b + 1});
        }
        for (size_t off : offsets) {
          for (size_t len :
               {size_t(1), size_t(100), size_t(65536), size_t(65537), n}) {
            std::vector<uint8_t> got(len);
            IoResult r = o.reader->ReadAt(got, int64_t(off));
            // The expected count is clipped to the end of the plaintext: with n = 65537, off =
            // 65535 and len = 100 it is 2, and the read must report EOF. A read that ends exactly
            // at n is complete and carries no error.
            size_t want = off >= n ? 0 : std::min(len, n - off);
            ASSERT_EQ(r.n, want) << n << " " << off << " " << len;
            if (want == len) {
              EXPECT_FALSE(r.err)
                  << n << " " << off << " " << len << " " << r.err.Message();
            } else {
              EXPECT_EQ(r.err, base::kEOF) << n << " " << off << " " << len;
            }
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.n,
                                   plain.begin() + std::min(off, n)));
          }
        }
      }
    }
  }
}

TEST_P(SourceTest, ReadsAtStreamEnd) {
  Config c = TestConfig();
  std::vector<uint8_t> got(10);
  {
    Opened o = Open(Seal(RandomBytes(65536, 4), c), c);
    // The offset falls where a second package would start. As the one before it is full and final,
    // this is a normal end of data.
    IoResult r = o.reader->ReadAt(got, 65536);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, base::kEOF);
  }
  {
    auto plain = RandomBytes(131072, 4);
    Opened o = Open(Seal(plain, c), c);
    IoResult r = o.reader->ReadAt(got, 65536);
    EXPECT_EQ(r.n, 10u);
    // Starts exactly at the second package, so the reader must begin with sequence number 1 and
    // not 0.
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + 65536));
  }
  {
    Opened o = Open(Seal(RandomBytes(100, 4), c), c);
    IoResult r = o.reader->ReadAt(got, -1);
    EXPECT_EQ(r.err, kErrNegativeOffset);
    EXPECT_EQ(r.err.Message(), "sio: DecReaderAt.ReadAt: offset is negative");
    EXPECT_EQ(base::As<Error>(r.err), nullptr);
    // Far beyond the end: the package there is missing.
    r = o.reader->ReadAt(got, 10 * 65536 + 3);
    EXPECT_EQ(r.err, kErrUnexpectedEOF);
    // This is 2^48 - 65536, the start of package 2^32 - 1. It is refused as a size error, not
    // reported as a missing package.
    r = o.reader->ReadAt(got, int64_t(0xffffffffull) * 65536);
    EXPECT_EQ(r.err, kErrUnexpectedSize);
  }
}

// What damaged streams report.
TEST_P(SourceTest, DamagedStreams) {
  Config c = TestConfig();
  auto plain = RandomBytes(2 * 65536, 5);
  auto stream = Seal(plain, c);  // two full packages, the second final
  // The default length is one byte more than the plaintext, which forces the reader to look past
  // the final package. Trailing bytes would go unnoticed by a read that stops at the end of the
  // data.
  auto read_all = [&](std::vector<uint8_t> s, size_t len = 2 * 65536 + 1) {
    Opened o = Open(std::move(s), c);
    std::vector<uint8_t> got(len);
    return o.reader->ReadAt(got, 0).err;
  };
  EXPECT_EQ(read_all(stream), base::kEOF);
  EXPECT_FALSE(read_all(stream, 2 * 65536));

  auto cut = stream;
  cut.resize(65568);  // final package removed
  // The remaining package is intact but lacks the final flag, so the end of the source counts as
  // truncation and not as EOF.
  EXPECT_EQ(read_all(cut), kErrUnexpectedEOF);

  auto appended = stream;
  appended.push_back(0);
  // The final package is full, so the extra byte lies where another package would begin and is
  // reported as surplus data.
  EXPECT_EQ(read_all(appended), kErrUnexpectedData);

  auto short_final = Seal(RandomBytes(65537, 5), c);
  short_final.push_back(0);
  // Here the final package is shorter than the maximum, so the extra byte seems to belong to it:
  // 34 bytes are found where the header announces 33. Hence a size error instead of
  // kErrUnexpectedData.
  EXPECT_EQ(read_all(short_final), kErrPayloadSize);

  auto flagged = stream;
  flagged[4] |= 0x80;  // first package claims to be final
  // The flag is a bit of the nonce that sealed the package, so setting it changes the AEAD nonce
  // and the tag no longer matches.
  EXPECT_EQ(read_all(flagged), kErrAuthentication);

  auto inside = stream;
  inside.resize(65568 + 100);  // cut inside the final package
  EXPECT_EQ(read_all(inside), kErrPayloadSize);

  auto swapped = stream;
  std::swap_ranges(swapped.begin(), swapped.begin() + 65568,
                   swapped.begin() + 65568);
  // Each package was sealed under its own sequence number; at the other's position the derived
  // nonce differs and opening fails.
  EXPECT_EQ(read_all(swapped), kErrAuthentication);

  // A package of another stream (other nonce) inside one read.
  Config other = c;
  (*other.nonce)[3] ^= 1;
  auto foreign = Seal(plain, other);
  auto mixed = stream;
  std::copy(foreign.begin() + 65568, foreign.end(), mixed.begin() + 65568);
  EXPECT_EQ(read_all(mixed), kErrNonceMismatch);

  // Every flipped bit of a small stream is detected.
  auto small = Seal(RandomBytes(300, 6), c);
  for (size_t i = 0; i < small.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = small;
      bad[i] ^= uint8_t(1 << bit);
      // Reads exactly the 300 plaintext bytes, because an intact stream then gives no error and
      // any error must come from the flipped bit. The loops cover all 332 bytes: header,
      // ciphertext and tag.
      base::Error err = read_all(bad, 300);
      ASSERT_TRUE(err) << i << "/" << bit;
      EXPECT_NE(base::As<Error>(err), nullptr) << i << "/" << bit;
    }
  }
}

TEST(SioTest, SuiteAndVersionChecks) {
  Config aes = TestConfig(kAES256GCM);
  auto stream = Seal(RandomBytes(1000, 8), aes);
  Config chacha = aes;
  chacha.cipher_suites = {kChaCha20Poly1305};
  Opened o = Open(stream, chacha);
  std::vector<uint8_t> got(1000);
  EXPECT_EQ(o.reader->ReadAt(got, 0).err, kErrUnsupportedCipher);

  // A reader that picks the version by the first byte.
  Config any = aes;
  // Zeros widen the range to 1.0 through 2.0, and an empty suite list admits both suites, so the
  // result does not depend on the processor's preferred one.
  any.min_version = 0;
  any.max_version = 0;
  any.cipher_suites = {};
  Opened picked = Open(stream, any);
  EXPECT_FALSE(picked.reader->ReadAt(got, 0).err);
  auto bad = stream;
  bad[0] = 0x30;
  Opened refused = Open(bad, any);
  EXPECT_EQ(refused.reader->ReadAt(got, 0).err, kErrUnsupportedVersion);
  // A second read at another offset must fail alike: the version is judged by the stream's first
  // byte, and a failed choice must not leave a usable reader behind.
  EXPECT_EQ(refused.reader->ReadAt(got, 5).err, kErrUnsupportedVersion);
}

TEST(SioTest, RandomSourceFailure) {
  Config c = TestConfig();
  // Rand is consulted only when no nonce is given, so the preset one has to go.
  c.nonce.reset();
  const base::Error dry = base::NewError("entropy source failed");
  c.Rand = [&](std::span<uint8_t>) { return dry; };
  std::vector<uint8_t> out;
  VectorWriter dst(&out);
  auto w = EncryptWriter(&dst, c);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), dry);
  // Without a nonce, two writers draw different ones.
  Config r = TestConfig();
  r.nonce.reset();
  auto a = Seal(RandomBytes(10, 1), r);
  auto b = Seal(RandomBytes(10, 1), r);
  // Key and plaintext are equal, so only the drawn nonces can make the streams differ.
  EXPECT_NE(a, b);
}

// Ten bytes become one package of 10 + 32 = 42 bytes. After Close, another Close succeeds without
// output, while a Write is refused and takes nothing.
TEST(SioTest, WriterStates) {
  Config c = TestConfig();
  std::vector<uint8_t> out;
  VectorWriter dst(&out);
  auto w = EncryptWriter(&dst, c);
  ASSERT_TRUE(w);
  auto data = RandomBytes(10, 9);
  EXPECT_FALSE((*w)->Write(data).err);
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(out.size(), 42u);
  EXPECT_FALSE((*w)->Close());  // a second Close writes nothing
  EXPECT_EQ(out.size(), 42u);
  IoResult r = (*w)->Write(data);
  EXPECT_EQ(r.err, kErrWriteAfterClose);
  EXPECT_EQ(r.n, 0u);
}

// A destination that accepts budget bytes and then refuses any write that does not fit, as a
// whole. Being a WriteCloser, it also lets the test count how often the stream closes it.
class FailingWriter final : public WriteCloser {
 public:
  explicit FailingWriter(size_t budget, bool short_write = false)
      : budget_(budget), short_(short_write) {}
  IoResult Write(std::span<const uint8_t> p) override {
    if (p.size() <= budget_) {
      budget_ -= p.size();
      return {p.size(), {}};
    }
    // Deliberately breaks the Writer contract by reporting fewer bytes without an error; the
    // stream has to notice the count itself.
    if (short_) return {budget_, {}};
    return {0, kBroken};
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  static inline const base::Error kBroken = base::NewError("broken pipe");
  int closes = 0;

 private:
  size_t budget_;
  bool short_;
};

TEST(SioTest, DestinationFailures) {
  Config c = TestConfig();
  auto data = RandomBytes(3 * 65536, 10);
  {
    FailingWriter dst(65568);  // takes the first package only
    auto w = EncryptWriter(&dst, c);
    IoResult r = (*w)->Write(data);
    EXPECT_EQ(r.err, FailingWriter::kBroken);
    // The count covers only plaintext whose package reached the destination: the budget of 65568
    // fits one package, hence 65536. The error then sticks to later calls, yet Close still closes
    // the destination once.
    EXPECT_EQ(r.n, 65536u);
    EXPECT_EQ((*w)->Write(data).err, FailingWriter::kBroken);
    EXPECT_EQ((*w)->Close(), FailingWriter::kBroken);
    EXPECT_EQ(dst.closes, 1);
  }
  {
    FailingWriter dst(10, /*short_write=*/true);
    auto w = EncryptWriter(&dst, c);
    // 100 bytes do not fill a package, so nothing is sent yet. The failure appears at Close, when
    // the 132-byte package meets a budget of 10.
    EXPECT_FALSE((*w)->Write(std::span(data).first(100)).err);
    EXPECT_EQ((*w)->Close(), base::kErrShortWrite);
  }
}

TEST_P(SourceTest, Version10RoundTrip) {
  Config c = TestConfig(kAES256GCM);
  c.min_version = kVersion10;
  c.max_version = kVersion10;
  for (size_t n : {size_t(1), size_t(65536), size_t(65537), size_t(200000)}) {
    auto plain = RandomBytes(n, uint32_t(n));
    auto stream = Seal(plain, c, 777);
    ASSERT_EQ(stream[0], 0x10);
    Opened o = Open(stream, c);
    // For n = 1 the offset 1 is the end of the data and got is empty; such a read must still
    // succeed.
    for (size_t off : {size_t(0), size_t(1), n / 2, n - 1}) {
      std::vector<uint8_t> got(n - off);
      IoResult r = o.reader->ReadAt(got, int64_t(off));
      ASSERT_FALSE(r.err) << n << " " << off << " " << r.err.Message();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + off));
    }
    if (n > 65536) {
      // A 1.0 stream cut at a package boundary reads as a shorter stream;
      // a reordered package fails its sequence check.
      auto cut = stream;
      cut.resize(65568);
      Opened oc = Open(cut, c);
      std::vector<uint8_t> got(n);
      IoResult r = oc.reader->ReadAt(got, 0);
      EXPECT_EQ(r.n, 65536u);
      EXPECT_EQ(r.err, base::kEOF);
      auto bad = stream;
      // Byte 4 is the low byte of the first package's sequence number, which was 0. The mismatch
      // is reported as such, not as an authentication failure.
      bad[4] = 9;
      Opened ob = Open(bad, c);
      EXPECT_EQ(ob.reader->ReadAt(got, 0).err, kErrSequenceNumber);
    }
  }
  // A version-choosing reader takes 1.0 streams too.
  Config any = c;
  any.min_version = kVersion10;
  any.max_version = kVersion20;
  auto plain = RandomBytes(5000, 1);
  Opened o = Open(Seal(plain, c), any);
  std::vector<uint8_t> got(5000);
  EXPECT_FALSE(o.reader->ReadAt(got, 0).err);
  EXPECT_EQ(got, plain);
}

// The configuration pins version 2.0; a version-choosing reader would not allow concurrent calls
// before its first read. Lengths reach 100000, so one read can touch three packages, and they are
// clipped to the plaintext so that any error counts as a failure.
TEST_P(SourceTest, ConcurrentReads) {
  Config c = TestConfig();
  auto plain = RandomBytes(5 * 65536 + 3, 11);
  Opened o = Open(Seal(plain, c), c);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread its own repeatable sequence of reads.
      std::mt19937 rng(t);
      for (int i = 0; i < 40; ++i) {
        size_t off = rng() % plain.size();
        size_t len = std::min<size_t>(1 + rng() % 100000, plain.size() - off);
        std::vector<uint8_t> got(len);
        IoResult r = o.reader->ReadAt(got, int64_t(off));
        if (r.err || !std::equal(got.begin(), got.end(), plain.begin() + off)) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// An independent implementation (python's cryptography package) builds the
// same stream from the same key and nonce.
TEST(SioTest, MatchesIndependentImplementation) {
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 with the cryptography module is not installed";
  }
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/sio_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  // Rebuilds the format from its rules. The first four header bytes are the associated data in
  // both versions. For 2.0 the sequence number is XORed into nonce bytes 8 to 11 in little endian,
  // so package 1 turns 38 39 3a 3b into 39 39 3a 3b. For 1.0 the header's last 12 bytes, sequence
  // number and random value, are the AEAD nonce as they stand.
  const char* script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305, AESGCM
d = sys.argv[1]
key = open(d + '/key', 'rb').read()
nonce = bytearray(open(d + '/nonce', 'rb').read())
plain = open(d + '/plain', 'rb').read()
suite = int(sys.argv[2])
aead = ChaCha20Poly1305(key) if suite == 1 else AESGCM(key)
out = bytearray()
chunks = [plain[i:i + 65536] for i in range(0, len(plain), 65536)]
if len(sys.argv) > 3:  # version 1.0: sequence number and 8 random bytes
    for seq, chunk in enumerate(chunks):
        hdr = bytes([0x10, suite]) + (len(chunk) - 1).to_bytes(2, 'little')
        hdr += seq.to_bytes(4, 'little') + bytes(nonce[:8])
        out += hdr + aead.encrypt(hdr[4:16], chunk, hdr[:4])
    chunks = []
for seq, chunk in enumerate(chunks):
    final = seq == len(chunks) - 1
    hdr = bytearray([0x20, suite]) + (len(chunk) - 1).to_bytes(2, 'little')
    n = bytearray(nonce)
    n[0] = (n[0] | 0x80) if final else (n[0] & 0x7f)
    hdr += n
    an = bytearray(n)
    an[8:12] = (int.from_bytes(n[8:12], 'little') ^ seq).to_bytes(4, 'little')
    out += hdr + aead.encrypt(bytes(an), chunk, bytes(hdr[:4]))
open(d + '/stream', 'wb').write(out)
)PY";
  // The temporary stream closes at the end of this statement, so the script is completely on disk
  // before Python starts.
  std::ofstream(dir / "dare.py") << script;
  for (uint8_t suite : {kAES256GCM, kChaCha20Poly1305}) {
    Config c = TestConfig(suite);
    // Gives two full packages and a final one of 1234 bytes, so both flag states and three
    // sequence numbers are compared.
    auto plain = RandomBytes(2 * 65536 + 1234, 12);
    auto put = [&](const char* name, std::span<const uint8_t> b) {
      std::ofstream f(dir / name, std::ios::binary);
      f.write(reinterpret_cast<const char*>(b.data()),
              std::streamsize(b.size()));
    };
    put("key", c.key);
    put("nonce", *c.nonce);
    put("plain", plain);
    std::string cmd = "python3 " + (dir / "dare.py").string() + " " +
                      dir.string() + " " + std::to_string(suite);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir / "stream", std::ios::binary);
    // Must be read before the second run below, which overwrites the same output file.
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(Seal(plain, c), want) << "suite " << int(suite);

    // The script only checks that a third argument exists; its text does not matter.
    std::string cmd10 = cmd + " v10";
    ASSERT_EQ(std::system(cmd10.c_str()), 0);
    std::ifstream f10(dir / "stream", std::ios::binary);
    std::vector<uint8_t> want10((std::istreambuf_iterator<char>(f10)), {});
    Config c10 = c;
    c10.min_version = c10.max_version = kVersion10;
    EXPECT_EQ(Seal(plain, c10), want10) << "1.0 suite " << int(suite);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sio
