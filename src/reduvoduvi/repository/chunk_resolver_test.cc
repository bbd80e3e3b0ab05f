/*
 * Exercises both chunk resolvers against real encrypted chunks in a temporary repository whose
 * store records the ranges and whole objects read from it. The fixture encrypts and stores one
 * three-package chunk, and the tests read ranges back through the resolver, comparing bytes,
 * errors and the exact list of fetches. Damage is done by flipping a byte in the stored file while
 * the plaintext and object bytes kept in memory stay intact as the reference. Because the store's
 * read log accumulates, a test drains it before the read it wants to measure.
 */
#include "reduvoduvi/repository/chunk_resolver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "base/oserror.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::repository {
namespace {

using testing::CountingStore;
using testing::TempRepo;
using Range = CountingStore::Range;

// Plaintext bytes in a full package, and its stored size: 65536 + 32 bytes of overhead = 65568. A
// short last package carries the same 32 bytes, so 3000 plaintext bytes are stored as 3032.
constexpr uint64_t kPkg = 65536;
constexpr uint64_t kPkgCipher = 65568;

// The generator is seeded explicitly, so the same size and seed give the same bytes on each run;
// different seeds keep the chunks and keys of one test distinct.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The seeds are fixed, so repeated calls return equal keys and a chunk written with one copy can
// be read with another.
crypto::Material TestMaterial() {
  crypto::Material m;
  m.chunk_key = Random(32, 1);
  m.chunk_nonce = Random(32, 2);
  m.object_id_key = Random(32, 3);
  m.key_id = 7;
  return m;
}

// A stored chunk with everything needed to check a read of it. `hash` is the hash of the
// plaintext, while `ref.hash` is the hash of the encrypted object; the two must not be swapped.
struct StoredChunk {
  std::vector<uint8_t> plain;
  format::ChunkID id;
  format::Hash32 hash;
  blobstore::ObjectRef ref;
  std::vector<uint8_t> object;
};

// Encrypts `plain` and stores it as a "data" object. The failures are EXPECTs because ASSERT
// cannot be used in a function that returns a value.
StoredChunk Store(TempRepo& repo, const crypto::Material& m,
                  std::vector<uint8_t> plain) {
  StoredChunk c;
  c.plain = std::move(plain);
  c.hash = format::HashBytes(c.plain);
  // The id must be the keyed id of the plaintext hash, since the resolver recomputes it from the
  // header's hash and refuses the chunk when the two differ.
  c.id = format::As<format::ChunkID>(
      format::ObjectIDFromPlainHash(m.object_id_key, c.hash));
  // The writer appends to `c.object`, so the object is complete only after the encryption call,
  // and the ref below takes its hash and size from that call's result.
  sio::VectorWriter w(&c.object);
  auto enc = crypto::EncryptDataChunkWithChunkIDTo(w, c.plain, m, c.id);
  EXPECT_TRUE(enc) << enc.error().Message();
  c.ref = {"data", format::As<format::ObjectID>(c.id), enc->stored_hash,
           enc->stored_size};
  EXPECT_FALSE(blobstore::PutBytes(repo.ctx, *repo.store, c.ref, c.object));
  return c;
}

// Changes one bit of the byte at `at` in place, leaving the file's length as it was. A second call
// with the same offset would undo the damage. The ASSERT ends only this function, not the test
// that called it.
void FlipByte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << path;
  f.seekg(at);
  char b = 0;
  f.read(&b, 1);
  b ^= 0x40;
  // Reading moved the position on by one, so it is set back to overwrite the same byte; a file
  // stream also needs a seek between a read and a write.
  f.seekp(at);
  f.write(&b, 1);
}

class ChunkResolverTest : public ::testing::Test {
 protected:
  ChunkResolverTest()
      : material_(TestMaterial()),
        // Three packages: two full, the last 3000 bytes.
        chunk_(Store(repo_, material_, Random(2 * kPkg + 3000, 9))),
        resolver_(repo_.store.get(), material_, material_.object_id_key) {}

  // The declaration order matters: members are built top to bottom, `chunk_` needs `repo_` and
  // `material_`, and `resolver_` borrows the store owned by `repo_`. Destruction runs in reverse,
  // so the store outlives the resolver.
  TempRepo repo_;
  crypto::Material material_;
  StoredChunk chunk_;
  EncryptedChunkRangeResolver resolver_;
};

// Compares the fetch log with the exact pieces expected, in order, so an extra or larger read
// fails the test even when the bytes are right.
TEST_F(ChunkResolverTest, FetchesOnlyHeaderAndCoveringPackages) {
  const Range header{0, 128};
  // Package p starts at 128 + p * 65568, so package 1 starts at 65696. This holds for full
  // packages only; the short third one is spelled out in `last`.
  auto pkg = [](uint64_t p) { return Range{128 + p * kPkgCipher, kPkgCipher}; };
  const uint64_t size = chunk_.plain.size();
  const Range last{128 + 2 * kPkgCipher, 3000 + 32};
  struct Case {
    uint64_t offset, length;
    std::vector<Range> want;
  };
  // In the fifth case the range 100 + 131072 ends at 131172, 100 bytes into the third package, so
  // all three are fetched. The sixth lies wholly in the last package and skips the first two.
  const Case cases[] = {
      {0, kPkg, {header, pkg(0)}},
      {kPkg - 1, 1, {header, pkg(0)}},
      // An offset on a package boundary starts one package earlier.
      {kPkg, 1, {header, pkg(0), pkg(1)}},
      {kPkg + 1, 1, {header, pkg(1)}},
      {100, 2 * kPkg, {header, pkg(0), pkg(1), last}},
      {size - 10, 10, {header, last}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.offset << "+" << tc.length);
    // Drops what the previous case left in the log, so the comparison below sees this read alone.
    repo_.store->TakeRanges();
    auto got = resolver_.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash,
                                         tc.offset, tc.length);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<uint8_t>(
                        chunk_.plain.begin() + tc.offset,
                        chunk_.plain.begin() + tc.offset + tc.length));
    EXPECT_EQ(repo_.store->TakeRanges(), tc.want);
  }
}

// Pins the edges of the accepted range: length 0, exactly the whole chunk, one byte too many, and
// a length above the signed 64-bit maximum.
TEST_F(ChunkResolverTest, RangeAndRequestLimits) {
  const uint64_t size = chunk_.plain.size();
  // Length 0 touches nothing, even for a chunk that is not stored.
  format::ChunkID absent;
  absent.bytes[0] = 1;
  auto got = resolver_.ReadDataChunkAt(repo_.ctx, absent, {}, 5, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(repo_.store->TakeRanges().empty());

  got = resolver_.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, 0, size);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, chunk_.plain);
  repo_.store->TakeRanges();

  struct Case {
    uint64_t offset, length;
    const char* want;
    size_t fetches;
  };
  // The first two cases cost one fetch because the chunk's size is known only from its header. The
  // third, a length of 2^63, is refused from the arguments alone, before the store is touched.
  const Case cases[] = {
      {0, size + 1,
       "reduvoduvi repository: file unavailable: data chunk range outside size",
       1},
      {size + 1, 1,
       "reduvoduvi repository: file unavailable: data chunk range outside size",
       1},
      {0, uint64_t(std::numeric_limits<int64_t>::max()) + 1,
       "reduvoduvi repository: file unavailable: requested range too large", 0},
  };
  for (const auto& tc : cases) {
    got = resolver_.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash,
                                    tc.offset, tc.length);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_TRUE(base::Is(got.error(), kErrFileUnavailable));
    EXPECT_EQ(repo_.store->TakeRanges().size(), tc.fetches);
  }
}

// Covers each header check on its own, and shows that a zero expected hash turns off just the hash
// comparison.
TEST_F(ChunkResolverTest, HeaderChecks) {
  StoredChunk other = Store(repo_, material_, Random(5000, 10));
  // Chunk A's bytes stored under chunk B's id.
  format::ChunkID swapped_id;
  swapped_id.bytes.fill(0x5a);
  blobstore::ObjectRef swapped = chunk_.ref;
  swapped.id = format::As<format::ObjectID>(swapped_id);
  // The ref keeps the hash and size of the real bytes, so the store accepts them under the foreign
  // id and the mismatch is left for the resolver to find.
  ASSERT_FALSE(
      blobstore::PutBytes(repo_.ctx, *repo_.store, swapped, chunk_.object));

  // The encryption keys are the right ones here; only the key for object ids differs, so the
  // failure comes from the keyed id check and not from decryption.
  EncryptedChunkRangeResolver other_key(repo_.store.get(), material_,
                                        Random(32, 99));
  format::Hash32 zero;
  struct Case {
    const char* name;
    EncryptedChunkRangeResolver* r;
    format::ChunkID id;
    format::Hash32 hash;
    const char* want;  // "" = success
  };
  // The swapped chunk would fail the keyed id check too, so its expected message also fixes the
  // order: the header's id is compared first. The last case shows that the keyed check uses the
  // hash in the header and so still runs when the caller gives none.
  const Case cases[] = {
      {"zero hash skips the comparison", &resolver_, chunk_.id, zero, ""},
      {"wrong hash", &resolver_, chunk_.id, other.hash,
       "data chunk plaintext hash mismatch"},
      {"stored under another id", &resolver_, swapped_id, zero,
       "data chunk header id mismatch"},
      {"other key", &other_key, chunk_.id, chunk_.hash,
       "data chunk plaintext hash/id mismatch"},
      {"other key, zero hash", &other_key, chunk_.id, zero,
       "data chunk plaintext hash/id mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    repo_.store->TakeRanges();
    auto got = tc.r->ReadDataChunkAt(repo_.ctx, tc.id, tc.hash, 0, 10);
    if (*tc.want == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(
        got.error().Message(),
        std::string("reduvoduvi repository: object graph corrupt: ") + tc.want);
    EXPECT_TRUE(base::Is(got.error(), kErrObjectGraphCorrupt));
    // Refused on the header alone: nothing decrypted.
    EXPECT_EQ(repo_.store->TakeRanges(), (std::vector<Range>{{0, 128}}));
  }
}

// A missing object, an empty one and one cut off inside the 128-byte header must give three
// different errors.
TEST_F(ChunkResolverTest, MissingAndShortObjects) {
  format::ChunkID absent;
  absent.bytes[0] = 1;
  auto got = resolver_.ReadDataChunkAt(repo_.ctx, absent, {}, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), blobstore::kErrObjectNotFound))
      << got.error().Message();

  for (size_t n : {size_t{0}, size_t{50}}) {
    std::vector<uint8_t> stub(chunk_.object.begin(), chunk_.object.begin() + n);
    format::ChunkID id;
    // Gives each stub its own id, filled with 1 for the empty one and 51 for the 50-byte one, so
    // they don't collide with each other or with the absent id.
    id.bytes.fill(uint8_t(n + 1));
    auto ref = blobstore::NewObjectRef("data", std::string_view(""), stub);
    ASSERT_TRUE(ref);
    ref->id = format::As<format::ObjectID>(id);
    ASSERT_FALSE(blobstore::PutBytes(repo_.ctx, *repo_.store, *ref, stub));
    got = resolver_.ReadDataChunkAt(repo_.ctx, id, {}, 0, 1);
    ASSERT_FALSE(got);
    // Compares with the sentinel itself, not through Is: no bytes at all is a plain end of file,
    // while 50 of 128 is an unexpected one.
    EXPECT_EQ(got.error(), n == 0 ? base::kEOF : base::kErrUnexpectedEOF)
        << got.error().Message();
  }
}

// A repair set over the chunk and two other stored objects, its parity
// stored too.
redundancy::RepairSet CoveringSet(TempRepo& repo,
                                  const std::vector<StoredChunk*>& members,
                                  std::string set_id) {
  redundancy::RepairSet s;
  s.version = 1;
  s.set_id = std::move(set_id);
  s.algorithm = redundancy::kAlgorithmSingleParityXorV1;
  std::map<int64_t, std::vector<uint8_t>> data;
  for (size_t i = 0; i < members.size(); ++i) {
    const StoredChunk& c = *members[i];
    // The block size is that of the largest member. With the fixture's chunk as the largest it is
    // 128 + 2 * 65568 + 3032 = 134296 bytes.
    s.data_block_size = std::max<uint64_t>(s.data_block_size, c.object.size());
    s.protected_objects.push_back({c.ref, "", ""});
    s.data_blocks.push_back(
        {int64_t(i), int64_t(i), c.ref, c.ref.hash, c.ref.size});
    data[int64_t(i)] = c.object;
  }
  // The parity block goes in with its size but without a ref, because its hash exists only once
  // the parity has been computed from the set. The ref and hash are filled in afterwards, and only
  // then is the set validated.
  s.parity_blocks.push_back({0, {}, {}, s.data_block_size, {}});
  auto parity = redundancy::ComputeParity(s, data);
  EXPECT_TRUE(parity);
  auto pref = blobstore::NewObjectRef("data", std::string_view("p"), *parity);
  EXPECT_FALSE(blobstore::PutBytes(repo.ctx, *repo.store, *pref, *parity));
  s.parity_blocks[0].ref = *pref;
  s.parity_blocks[0].hash = pref->hash;
  EXPECT_FALSE(s.Validate());
  return s;
}

TEST_F(ChunkResolverTest, DamagedChunkServedFromRepairSet) {
  StoredChunk a = Store(repo_, material_, Random(70000, 11));
  StoredChunk b = Store(repo_, material_, Random(9000, 12));
  redundancy::RepairSet covering = CoveringSet(repo_, {&a, &chunk_, &b}, "s1");
  redundancy::RepairSet elsewhere = CoveringSet(repo_, {&a, &b}, "s0");
  // An otherwise good set made invalid by its version alone. Like the set it is copied from, it
  // does not hold the damaged chunk.
  redundancy::RepairSet invalid = elsewhere;
  invalid.set_id = "bad";
  invalid.version = 2;

  // Damage package 1 of the chunk on disk.
  FlipByte(repo_.PathOf(chunk_.ref), 128 + kPkgCipher + 40);
  // The range is 65636 to 70636, wholly inside package 1, where the flipped byte lies; a range in
  // package 0 would still read directly.
  const uint64_t off = kPkg + 100, len = 5000;
  auto direct =
      resolver_.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, off, len);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), crypto::kErrAuthenticationFailed))
      << direct.error().Message();

  // Each resolver owns its base resolver, so every call makes a new one; all of them share the
  // fixture's store.
  auto make = [&](std::vector<redundancy::RepairSet> sets) {
    return RepairingChunkRangeResolver(
        std::make_unique<EncryptedChunkRangeResolver>(
            repo_.store.get(), material_, material_.object_id_key),
        repo_.store.get(), material_, material_.object_id_key, std::move(sets));
  };
  // The set that lacks the chunk comes first, so the read succeeds only if the search moves on to
  // the second.
  auto repaired = make({elsewhere, covering});
  auto got =
      repaired.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, off, len);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<uint8_t>(chunk_.plain.begin() + off,
                                       chunk_.plain.begin() + off + len));
  // Undamaged chunks never touch the sets.
  repo_.store->TakeGets();
  ASSERT_TRUE(repaired.ReadDataChunkAt(repo_.ctx, a.id, a.hash, 0, 10));
  EXPECT_TRUE(repo_.store->TakeGets().empty());

  auto not_covering = make({elsewhere});
  got =
      not_covering.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, off, len);
  // With no set holding the chunk, the caller gets the direct read's error, not the one saying
  // that no repair set was found.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), crypto::kErrAuthenticationFailed));

  // The invalid set stops the repair although it does not hold the chunk and a good set follows
  // it: invalid sets are reported, not skipped.
  auto invalid_first = make({invalid, covering});
  got = invalid_first.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, off,
                                      len);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), redundancy::kErrInvalidRepairConfig))
      << got.error().Message();

  // A damaged repair block: the rebuild's own error.
  FlipByte(repo_.PathOf(b.ref), 10);
  got = repaired.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash, off, len);
  // Single parity can restore one block, and the damaged chunk already uses that up, so the
  // rebuild needs `b` intact. Its error now takes the place of the direct read's authentication
  // failure.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), blobstore::kErrCorruptObject))
      << got.error().Message();
}

// Decrypting into a caller's buffer reads the same pieces of the object and
// gives the same bytes and errors; a damaged chunk is rebuilt the same way.
TEST_F(ChunkResolverTest, IntoABufferGivesTheSame) {
  const uint64_t size = chunk_.plain.size();
  struct Case {
    uint64_t offset, length;
  };
  const Case cases[] = {{0, kPkg}, {kPkg, 1}, {100, 2 * kPkg}, {size - 10, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.offset << "+" << tc.length);
    repo_.store->TakeRanges();
    auto want = resolver_.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash,
                                          tc.offset, tc.length);
    ASSERT_TRUE(want) << want.error().Message();
    auto want_ranges = repo_.store->TakeRanges();
    std::vector<uint8_t> buf(tc.length);
    auto got = resolver_.ReadDataChunkInto(repo_.ctx, chunk_.id, chunk_.hash,
                                           tc.offset, buf);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tc.length);
    EXPECT_EQ(buf, *want);
    // Equal logs show that the buffer variant fetches the same pieces in the same order, not
    // merely that it yields the same bytes.
    EXPECT_EQ(repo_.store->TakeRanges(), want_ranges);
  }
  std::vector<uint8_t> past(size + 1);
  auto refused =
      resolver_.ReadDataChunkInto(repo_.ctx, chunk_.id, chunk_.hash, 0, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "reduvoduvi repository: file unavailable: data chunk range "
            "outside size");

  StoredChunk a = Store(repo_, material_, Random(7000, 21));
  redundancy::RepairSet covering = CoveringSet(repo_, {&a, &chunk_}, "s1");
  // The chunk is damaged only after the comparisons above, which need it intact. Later tests are
  // not affected, as each test gets its own fixture and repository.
  FlipByte(repo_.PathOf(chunk_.ref), 128 + kPkgCipher + 40);
  RepairingChunkRangeResolver repaired(
      std::make_unique<EncryptedChunkRangeResolver>(
          repo_.store.get(), material_, material_.object_id_key),
      repo_.store.get(), material_, material_.object_id_key, {covering});
  std::vector<uint8_t> buf(5000);
  auto direct = resolver_.ReadDataChunkInto(repo_.ctx, chunk_.id, chunk_.hash,
                                            kPkg + 100, buf);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), crypto::kErrAuthenticationFailed));
  auto got = repaired.ReadDataChunkInto(repo_.ctx, chunk_.id, chunk_.hash,
                                        kPkg + 100, buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(buf, std::vector<uint8_t>(chunk_.plain.begin() + kPkg + 100,
                                      chunk_.plain.begin() + kPkg + 5100));
}

// Six threads share one resolver behind a limit of three reads at a time, and all six must
// succeed, so a read over the limit may not be refused.
TEST_F(ChunkResolverTest, ConcurrentReads) {
  datastream::BudgetedRangeResolver budgeted(&resolver_,
                                             {.max_concurrency = 3});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Offsets run from 0 to 100000, so neighbouring reads overlap by 10000 bytes, some cross a
      // package boundary, and the last ends at 130000, inside the 134072-byte chunk.
      const uint64_t off = uint64_t(t) * 20000;
      auto got = budgeted.ReadDataChunkAt(repo_.ctx, chunk_.id, chunk_.hash,
                                          off, 30000);
      if (got &&
          *got == std::vector<uint8_t>(chunk_.plain.begin() + off,
                                       chunk_.plain.begin() + off + 30000)) {
        ++ok;
      }
    });
  }
  // The threads hold references to locals of this test, so they must be joined before it returns
  // and before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

}  // namespace
}  // namespace reduvoduvi::repository
