/*
 * Tests range reads against a fake resolver that computes chunk bytes from chunk number and offset
 * and records its calls. Most cases use a 300-byte file of three extents served by an in-memory
 * lookup, and check which chunk reads a file range turns into, the bytes returned, and the error
 * for a bad range or a wrong count. One test writes the same extents with the metadata writer and
 * reads them through the real reader. The last tests put the budgeted resolver in front of the
 * fake and watch its concurrency, its byte limit and its answer to a cancelled context.
 */
#include "reduvoduvi/datastream/range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/metadata/stream_writer.h"

namespace reduvoduvi::datastream {
namespace {

using format::ChunkID;
using format::Hash32;
using format::InlineExtentV1;

// Chunk c's plain byte at offset o is (c * 31 + o) % 251, so every piece
// shows which chunk and offset it came from.
uint8_t ChunkByte(uint8_t chunk, uint64_t off) {
  // The three extents used below start with bytes 81, 62 and 89, so a swapped piece changes the
  // result.
  return static_cast<uint8_t>((chunk * 31u + off) % 251u);
}

// The chunk number is the first byte of the ID. The defaulted comparison lets whole call lists be
// compared, order included.
struct Call {
  uint8_t chunk;
  uint64_t offset, length;
  bool operator==(const Call&) const = default;
};

// Leaves ReadDataChunkInto alone, so buffer reads arrive through the base class default. Settings
// are made before the reads start; the call list is under the mutex and the counters are atomic
// because the budget tests read from several threads.
class FakeResolver final : public ChunkRangeResolver {
 public:
  base::Result<std::vector<uint8_t>> ReadDataChunkAt(const base::Context&,
                                                     const ChunkID& id,
                                                     const Hash32& hash,
                                                     uint64_t offset,
                                                     uint64_t length) override {
    {
      // Recorded before any failure, so an empty list proves that no read got this far.
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back({id.bytes[0], offset, length});
      // Ext builds the hash byte the same way, so an ID paired with another extent's hash is
      // caught.
      EXPECT_EQ(hash.bytes[0], id.bytes[0] ^ 0xff);
    }
    if (fail) return base::Fail(fail);
    int now = ++running;
    int seen = max_running.load();
    // Raises max_running to now. A failed exchange reloads seen, so the loop stops as soon as the
    // stored maximum is at least now and a higher value is not overwritten.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    // Sleeps while counted as running, so that overlapping reads show up in max_running.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    --running;
    std::vector<uint8_t> out;
    // Together with short_by this gives a wrong count on purpose: for 20 bytes asked, extra 1
    // returns 21 and short_by 1 returns 19.
    for (uint64_t i = 0; i < length + extra; ++i) {
      out.push_back(ChunkByte(id.bytes[0], offset + i));
    }
    if (short_by && out.size() >= short_by) out.resize(out.size() - short_by);
    return out;
  }
  std::mutex mu;
  std::vector<Call> calls;
  // Once set, it is returned by the calls that follow, after they are recorded.
  base::Error fail;
  size_t extra = 0, short_by = 0;
  std::chrono::milliseconds delay{0};
  std::atomic<int> running{0}, max_running{0};
};

InlineExtentV1 Ext(uint64_t file_off, uint64_t len, uint8_t chunk,
                   uint64_t chunk_off) {
  InlineExtentV1 e;
  e.file_offset = file_off;
  e.plain_length = len;
  // One byte is enough to tell the chunks apart; chunk 1 gets the hash byte 0xfe.
  e.data_chunk_id.bytes[0] = chunk;
  e.data_chunk_hash.bytes[0] = chunk ^ 0xff;
  e.chunk_plain_offset = chunk_off;
  return e;
}

// A 300-byte file in three extents: [0,100) chunk 1 at 50, [100,200) chunk
// 2 at 0, [200,300) chunk 3 at 1000.
std::vector<InlineExtentV1> ThreeExtents() {
  return {Ext(0, 100, 1, 50), Ext(100, 100, 2, 0), Ext(200, 100, 3, 1000)};
}

// Counts lookups through the pointer, so the counter must outlive the returned function.
ExtentLookup Lookup(std::vector<InlineExtentV1> extents, int* calls) {
  return [extents, calls](
             const base::Context&, std::string_view, uint64_t off,
             uint64_t len) -> base::Result<std::vector<InlineExtentV1>> {
    ++*calls;
    std::vector<InlineExtentV1> out;
    for (const auto& e : extents) {
      // Overlap of half-open ranges: a read of [100, 200) leaves out the extent [0, 100), because
      // 100 < 100 is false. Matching extents are returned whole, not clipped to the range.
      if (e.file_offset < off + len && off < e.file_offset + e.plain_length) {
        out.push_back(e);
      }
    }
    return out;
  };
}

TEST(ReadAtRange, PiecesInFileOrderWithChunkOffsets) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    std::vector<Call> want;
  };
  // File offset 10 lies 10 bytes into an extent that starts at 50 in chunk 1, hence {1, 60, 20}.
  // The last byte, 299, is 99 into the third extent, hence chunk offset 1000 + 99 = 1099.
  const Case cases[] = {
      {"inside one extent", 10, 20, {{1, 60, 20}}},
      {"spans three chunks",
       90,
       120,
       {{1, 140, 10}, {2, 0, 100}, {3, 1000, 10}}},
      {"extent boundary", 100, 100, {{2, 0, 100}}},
      {"last byte", 299, 1, {{3, 1099, 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeResolver r;
    int lookups = 0;
    auto got = ReadAtRange(base::Context(), Lookup(ThreeExtents(), &lookups), r,
                           "f", tc.offset, tc.length);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(r.calls, tc.want);
    std::vector<uint8_t> want;
    // Rebuilds the bytes from the expected calls, so content and order are checked as well as the
    // calls themselves.
    for (const Call& c : tc.want) {
      for (uint64_t i = 0; i < c.length; ++i) {
        want.push_back(ChunkByte(c.chunk, c.offset + i));
      }
    }
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->size(), tc.length);
  }
}

TEST(ReadAtRange, RangeFaults) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t offset, length;
    size_t extra, short_by;
    const char* want;  // empty: success with no bytes and no lookup
  };
  // At kMax - 10, 11 is the smallest length that overflows. The range [250, 301) reads 50 bytes of
  // chunk 3 before byte 300 finds no extent, while 400 finds none at once.
  const Case cases[] = {
      {"empty inside", 5, 0, 0, 0, ""},
      {"empty past end", 1 << 20, 0, 0, 0, ""},
      {"empty at max", kMax, 0, 0, 0, ""},
      {"overflow", kMax - 10, 11, 0, 0,
       "reduvoduvi format: invalid section: file range overflow"},
      {"one past end", 250, 51, 0, 0,
       "reduvoduvi format: invalid section: missing file extent"},
      {"wholly past end", 400, 1, 0, 0,
       "reduvoduvi format: invalid section: missing file extent"},
      {"short piece", 10, 20, 0, 1,
       "reduvoduvi format: invalid section: chunk range short read"},
      {"long piece", 10, 20, 1, 0,
       "reduvoduvi format: invalid section: chunk range short read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeResolver r;
    r.extra = tc.extra;
    r.short_by = tc.short_by;
    int lookups = 0;
    auto got = ReadAtRange(base::Context(), Lookup(ThreeExtents(), &lookups), r,
                           "f", tc.offset, tc.length);
    if (*tc.want == 0) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->empty());
      // No lookup at all shows that the length is tested before the extents are asked for.
      EXPECT_EQ(lookups, 0);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.want);
    EXPECT_TRUE(base::Is(got.error(), format::kErrInvalidSection));
  }
}

// Reading into a caller's buffer gives the same bytes, pieces and faults.
TEST(ReadAtRange, IntoABufferGivesTheSame) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    size_t extra, short_by;
  };
  const Case cases[] = {
      {"spans three chunks", 90, 120, 0, 0},
      {"last byte", 299, 1, 0, 0},
      {"empty", 5, 0, 0, 0},
      {"one past end", 250, 51, 0, 0},
      {"short piece", 10, 20, 0, 1},
      {"long piece", 10, 20, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Two fakes with equal settings, so that their call lists can be compared.
    FakeResolver a, b;
    a.extra = b.extra = tc.extra;
    a.short_by = b.short_by = tc.short_by;
    int lookups = 0;
    auto want = ReadAtRange(base::Context(), Lookup(ThreeExtents(), &lookups),
                            a, "f", tc.offset, tc.length);
    // The filler makes a stretch left unwritten differ from the expected bytes.
    std::vector<uint8_t> buf(tc.length, 0xee);
    base::Error err =
        ReadAtRangeInto(base::Context(), Lookup(ThreeExtents(), &lookups), b,
                        "f", tc.offset, buf);
    EXPECT_EQ(a.calls, b.calls);
    if (want) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(buf, *want);
    } else {
      // Just the message is compared here, as the buffer's content is unspecified after a failure.
      EXPECT_EQ(err.Message(), want.error().Message());
    }
  }
}

TEST(ReadAtRange, ResolverAndLookupErrorsPassUnchanged) {
  const base::Error boom = base::NewError("boom");
  FakeResolver r;
  r.fail = boom;
  int lookups = 0;
  auto got = ReadAtRange(base::Context(), Lookup(ThreeExtents(), &lookups), r,
                         "f", 0, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);

  ExtentLookup failing =
      [&](const base::Context&, std::string_view, uint64_t,
          uint64_t) -> base::Result<std::vector<InlineExtentV1>> {
    return base::Fail(boom);
  };
  FakeResolver ok;
  got = ReadAtRange(base::Context(), failing, ok, "f", 0, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);
  // The failed lookup ends the read before the resolver is touched.
  EXPECT_TRUE(ok.calls.empty());
}

// Through the real metadata reader: a file whose extents were written by
// the metadata stream writer.
class MemStore final : public metadata::MetadataObjectSink,
                       public metadata::ObjectResolver {
 public:
  // One store serves both sides: the writer puts bodies under their IDs and the reader resolves
  // them. A repeated ID replaces the earlier body.
  base::Error PutMetadataObject(const metadata::MetadataObject& o) override {
    objects[o.id].assign(o.body.begin(), o.body.end());
    return {};
  }
  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context&, const format::ObjectID& id) override {
    auto it = objects.find(id);
    // An unknown ID is an error and not an empty body, so a reader asking for an object that was
    // never written is noticed.
    if (it == objects.end()) return base::Fail(base::NewError("not stored"));
    return it->second;
  }
  std::map<format::ObjectID, std::vector<uint8_t>> objects;
};

TEST(ReadAtRange, ThroughMetadataReader) {
  MemStore store;
  metadata::BuildOptions opts;
  opts.object_id_key = {1, 2, 3};
  auto w = metadata::NewMetadataStreamWriterWithSink(&store, opts);
  ASSERT_TRUE(w) << w.error().Message();
  metadata::Entry e;
  e.path = "dir/f";
  e.kind = format::kItemFile;
  e.size = 300;
  e.extents = ThreeExtents();
  metadata::Entry d;
  d.path = "dir";
  d.kind = format::kItemDir;
  // Entries go in path order, "dir" before "dir/f". Append returns an Error, so false means
  // success.
  ASSERT_FALSE((*w)->Append(d));
  ASSERT_FALSE((*w)->Append(e));
  auto built = (*w)->Finish();
  ASSERT_TRUE(built) << built.error().Message();
  // The reader starts from the root the writer returned and resolves objects in the same store,
  // which has to outlive it.
  auto reader =
      metadata::NewReaderWithOptions(base::Context(), built->root, &store, {});
  ASSERT_TRUE(reader) << reader.error().Message();

  FakeResolver r;
  auto got = ReadAtRange(base::Context(), **reader, r, "dir/f", 90, 120);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 120u);
  // The same pieces as in the in-memory case, so file and chunk offsets survive writing and
  // reading back.
  EXPECT_EQ(r.calls,
            (std::vector<Call>{{1, 140, 10}, {2, 0, 100}, {3, 1000, 10}}));
  // Which error comes is left open: a failed lookup and an empty extent list both end in one.
  got = ReadAtRange(base::Context(), **reader, r, "missing", 0, 1);
  EXPECT_FALSE(got);
}

TEST(BudgetedRangeResolver, OneReadAtATime) {
  FakeResolver base;
  // The delay makes unbudgeted reads from two threads overlap, so a maximum of 1 means something.
  base.delay = std::chrono::milliseconds(20);
  BudgetedRangeResolver budgeted(&base, {.max_concurrency = 1});
  int lookups = 0;
  ExtentLookup lookup = Lookup(ThreeExtents(), &lookups);
  auto read = [&] {
    auto got = ReadAtRange(base::Context(), lookup, budgeted, "f", 0, 300);
    EXPECT_TRUE(got);
  };
  std::thread a(read), b(read);
  a.join();
  b.join();
  // Two threads with three extents each make 6 reads. The slot is given back between pieces, so
  // the threads may alternate, but two reads never run at once.
  EXPECT_EQ(base.calls.size(), 6u);
  EXPECT_EQ(base.max_running.load(), 1);

  FakeResolver wide;
  // The counterpart: with four slots the two reads must overlap, and 50 ms gives the second thread
  // time to join the first.
  wide.delay = std::chrono::milliseconds(50);
  BudgetedRangeResolver four(&wide, {.max_concurrency = 4});
  std::thread c([&] {
    EXPECT_TRUE(ReadAtRange(base::Context(), lookup, four, "f", 0, 10));
  });
  std::thread d([&] {
    EXPECT_TRUE(ReadAtRange(base::Context(), lookup, four, "f", 0, 10));
  });
  c.join();
  d.join();
  EXPECT_EQ(wide.max_running.load(), 2);
}

TEST(BudgetedRangeResolver, ByteLimit) {
  FakeResolver base;
  constexpr uint64_t kMiB = 1 << 20;
  BudgetedRangeResolver limited(&base, {.max_in_flight_bytes = kMiB});
  // A request above the whole limit fails at once, as waiting could never free enough bytes.
  auto got = limited.ReadDataChunkAt(base::Context(), {}, {}, 0, 4 * kMiB);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), iobudget::kErrRequestExceedsBudget));
  EXPECT_TRUE(base.calls.empty());
  // Within the limit it passes; the budget is whole again afterwards.
  format::ChunkID id;
  format::Hash32 hash;
  // The fake expects the ID byte ^ 0xff as hash byte. The refused read above could pass empty
  // values because it never reached the fake.
  hash.bytes[0] = 0xff;
  // Each read takes the whole limit, so a second one can pass only if the first gave its bytes
  // back.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limited.ReadDataChunkAt(base::Context(), id, hash, 0, kMiB));
  }

  // Default options lift the byte limit but still allow a single read at a time.
  BudgetedRangeResolver unlimited(&base, {});
  got = unlimited.ReadDataChunkAt(base::Context(), id, hash, 0, 4 * kMiB);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 4 * kMiB);
}

TEST(BudgetedRangeResolver, EndedScopeTakesNothing) {
  FakeResolver base;
  BudgetedRangeResolver budgeted(&base, {.max_concurrency = 1});
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  // Bytes and slot are both free, so nothing has to wait; the cancelled context alone must stop
  // the read before it reaches the fake.
  auto got = budgeted.ReadDataChunkAt(scope.ctx(), {}, {}, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
  EXPECT_TRUE(base.calls.empty());
}

}  // namespace
}  // namespace reduvoduvi::datastream
