#include "extras/fastcdc/fastcdc.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "base/oserror.h"
#include "extras/fastcdc/gear_table.h"

namespace fastcdc {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

struct Chunk {
  int64_t offset, length;
  std::vector<uint8_t> data;
  bool operator==(const Chunk& o) const {
    return offset == o.offset && length == o.length && data == o.data;
  }
};
void PrintTo(const Chunk& c, std::ostream* os) {
  *os << c.offset << "+" << c.length;
}

// Runs one chunker over `data` read `step` bytes at a time.
std::vector<Chunk> Chunks(std::span<const uint8_t> data,
                          std::vector<Option> opts, size_t step = 0) {
  auto c = NewChunker(base::Context(), opts);
  EXPECT_TRUE(c) << c.error().Message();
  std::vector<Chunk> out;
  auto fn = [&](int64_t off, int64_t len, std::span<const uint8_t> d) {
    EXPECT_EQ(size_t(len), d.size());
    out.push_back({off, len, {d.begin(), d.end()}});
    return base::Error();
  };
  BytesReader r(data, step);
  EXPECT_FALSE((*c)->Split(r, fn));
  EXPECT_FALSE((*c)->Finalize(fn));
  return out;
}

// A plain transcription of the cut rule: the cut length for the window w,
// or 0 for none.
uint64_t ReferenceCut(std::span<const uint8_t> w, uint64_t min, uint64_t avg,
                      uint64_t max) {
  int bits = 0;
  while ((uint64_t{2} << bits) <= avg) ++bits;
  uint64_t maskS = (uint64_t{1} << (bits + 1)) - 1;
  uint64_t maskL = (uint64_t{1} << (bits - 1)) - 1;
  uint64_t half = min / 2 + min % 2;
  uint64_t L = w.size();
  if (L <= min) return 0;
  uint64_t n = std::min(L, max);
  uint64_t normal = min + half >= avg ? 0 : avg - (min + half);
  normal = std::min(normal, n);
  uint64_t h = 0;
  uint64_t i = min;
  for (; i < n; ++i) {
    h = (h >> 1) + kGearTable[w[i]];
    if ((h & (i < normal ? maskS : maskL)) == 0) return i + 1;
  }
  return i == max ? max : 0;
}

// The rule applied over the whole remaining stream: the boundaries that the
// content alone decides.
std::vector<int64_t> ReferenceLengths(std::span<const uint8_t> data,
                                      uint64_t min, uint64_t avg,
                                      uint64_t max) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start < data.size()) {
    uint64_t cut = ReferenceCut(data.subspan(start), min, avg, max);
    if (cut == 0) cut = data.size() - start;  // the tail
    out.push_back(int64_t(cut));
    start += cut;
  }
  return out;
}

std::vector<int64_t> Lengths(const std::vector<Chunk>& cs) {
  std::vector<int64_t> out;
  for (const auto& c : cs) out.push_back(c.length);
  return out;
}

TEST(GearTableTest, MatchesPublishedChecks) {
  uint64_t sum = 0;
  uint32_t x = 0;
  uint8_t le[256 * 4];
  for (int i = 0; i < 256; ++i) {
    uint64_t v = kGearTable[i];
    EXPECT_LT(v, uint64_t{1} << 31) << i;
    sum += v;
    x ^= uint32_t(v);
    for (int b = 0; b < 4; ++b) le[4 * i + b] = uint8_t(v >> (8 * b));
  }
  EXPECT_EQ(sum, 277411425646u);
  EXPECT_EQ(x, 0x61651b96u);
  uint8_t digest[32];
  SHA256(le, sizeof le, digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex),
            "d499f6cdb238b999913ce6bc226452991b403b71cb0b144ca82ecf6e2ce2032a");
  EXPECT_EQ(kGearTable[0], 0x5c95c078u);
  EXPECT_EQ(kGearTable[1], 0x22408989u);
  EXPECT_EQ(kGearTable[2], 0x2d48a214u);
  EXPECT_EQ(kGearTable[3], 0x12842087u);
  EXPECT_EQ(kGearTable[255], 0x32e8ea7eu);
}

TEST(FastCDCTest, ConstructionErrors) {
  struct Case {
    std::vector<Option> opts;
    std::string want;
    base::Error sentinel;
  } cases[] = {
      {{WithChunksSize(63, 256, 1024)},
       "the minimum chunks size must be at least 64: invalid chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize((64 << 20) + 1, 256 << 20, 1 << 30)},
       "the minimum chunks size must be equal or lesser than 67108864: invalid "
       "chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, 255, 1024)},
       "the average chunks size must be at least 256: invalid chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, (256 << 20) + 1, 1 << 30)},
       "the average chunks size must be equal or lesser than 268435456: "
       "invalid "
       "chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, 256, 1023)},
       "the maximum chunks size must be at least 1024: invalid chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, 256, (1ull << 30) + 1)},
       "the maximum chunks size must be equal or lesser than 1073741824: "
       "invalid chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, 256, 1024), WithBufferSize(1023)},
       "the buffer size must be greater or equal than the maximum cutting "
       "point "
       "(1024): invalid buffer length",
       kErrInvalidBufferLength},
      {{WithChunksSize(512, 512, 2048)},
       "the minimum chunks size must be smaller than the average: invalid "
       "chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(64, 2048, 2048)},
       "the maximum chunks size must be bigger than the average: invalid "
       "chunks "
       "size",
       kErrInvalidChunksSize},
      {{WithChunksSize(32768, 65536, 98304)},
       "maximum - minimum chunks size must be bigger than the average chunk "
       "size: invalid chunks size",
       kErrInvalidChunksSize},
      {{WithChunksSize(32768, 100000, 262144)},
       "avgSize should equal to 1<<bits",
       {}},
      {{WithChunksSize(0, 0, 0)},
       "the minimum chunks size must be at least 64: invalid chunks size",
       kErrInvalidChunksSize},
  };
  for (const auto& tc : cases) {
    auto c = NewChunker(base::Context(), tc.opts);
    ASSERT_FALSE(c) << tc.want;
    EXPECT_EQ(c.error().Message(), tc.want);
    if (tc.sentinel) {
      EXPECT_TRUE(base::Is(c.error(), tc.sentinel)) << tc.want;
    }
  }
  // The lower bounds themselves are accepted (the upper ones would make
  // the chunker allocate 2 GiB).
  EXPECT_TRUE(NewChunker(base::Context(), {WithChunksSize(64, 256, 1024)}));
}

TEST(FastCDCTest, MasksAndBuffers) {
  struct Case {
    std::vector<Option> opts;
    uint64_t mask_s, mask_l;
    size_t buffer;
  } cases[] = {
      {{}, 0x1ffff, 0x7fff, 256 << 10},
      {{WithChunksSize(128 << 10, 512 << 10, 2 << 20)},
       0xfffff,
       0x3ffff,
       4 << 20},
      {{WithChunksSize(1 << 20, 4 << 20, 16 << 20)},
       0x7fffff,
       0x1fffff,
       32 << 20},
      // Raised to the next multiple of maxSize.
      {{WithChunksSize(64, 256, 1024), WithBufferSize(3 * 1024 + 1)},
       0x1ff,
       0x7f,
       4096},
      // Never below twice maxSize.
      {{WithChunksSize(64, 256, 1024), WithBufferSize(1024)},
       0x1ff,
       0x7f,
       2048},
  };
  for (const auto& tc : cases) {
    auto c = NewChunker(base::Context(), tc.opts);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->maskS(), tc.mask_s);
    EXPECT_EQ((*c)->maskL(), tc.mask_l);
    EXPECT_EQ((*c)->buffer_size(), tc.buffer);
  }
}

// The streamed chunker agrees with the plain rule over the whole stream.
TEST(FastCDCTest, MatchesReferenceRule) {
  struct Case {
    uint64_t min, avg, max;
    size_t n;
  } cases[] = {
      {64, 256, 1024, 100000},
      {101, 512, 4096, 200001},         // odd minimum: ceil(min/2)
      {32768, 65536, 131072, 1500000},  // engine defaults: maskL only
      {131072, 524288, 2097152, 5000000},
  };
  for (const auto& tc : cases) {
    auto data = RandomBytes(tc.n, uint32_t(tc.n));
    auto got = Chunks(data, {WithChunksSize(tc.min, tc.avg, tc.max),
                             WithBufferSize(64 * tc.max)});
    EXPECT_EQ(Lengths(got), ReferenceLengths(data, tc.min, tc.avg, tc.max))
        << tc.min;
    int64_t off = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, off);
      EXPECT_TRUE(std::equal(got[i].data.begin(), got[i].data.end(),
                             data.begin() + off));
      if (i + 1 < got.size()) {
        EXPECT_GT(uint64_t(got[i].length), tc.min);
        EXPECT_LE(uint64_t(got[i].length), tc.max);
      }
      off += got[i].length;
    }
    EXPECT_EQ(off, int64_t(tc.n));
  }
}

// The cut over every window length, so that a window ends at each place
// within the hash's steps of several bytes, with the normal point both on
// and off such a step (odd minimum), and a run without any cut.
TEST(FastCDCTest, BreakpointAtEveryWindowLength) {
  struct Case {
    uint64_t min, avg, max;
  } cases[] = {{64, 256, 1024}, {101, 512, 4096}, {1000, 2048, 8192}};
  for (const auto& tc : cases) {
    auto c =
        NewChunker(base::Context(), {WithChunksSize(tc.min, tc.avg, tc.max)});
    ASSERT_TRUE(c);
    std::vector<std::vector<uint8_t>> windows;
    for (uint32_t seed : {1u, 2u, 3u}) {
      windows.push_back(RandomBytes(tc.max + 17, seed));
    }
    for (int b = 0; b < 256; ++b) {
      std::vector<uint8_t> run(tc.max + 17, uint8_t(b));
      if (ReferenceCut(run, tc.min, tc.avg, tc.max) == tc.max) {
        windows.push_back(run);
        break;
      }
    }
    ASSERT_EQ(windows.size(), 4u) << tc.max;
    for (const auto& w : windows) {
      for (size_t L = 0; L <= w.size(); ++L) {
        std::span<const uint8_t> win(w.data(), L);
        ASSERT_EQ((*c)->Breakpoint(win),
                  ReferenceCut(win, tc.min, tc.avg, tc.max))
            << tc.max << " " << L;
      }
    }
  }
}

// The buffer is used as a ring: a chunk, or the tail handed to Finalize,
// can run past its end and must still reach the callback whole and in
// order, with the boundaries of the plain rule.
TEST(FastCDCTest, ChunksAcrossTheBufferEnd) {
  struct Case {
    uint64_t min, avg, max;
  } cases[] = {
      {64, 256, 1024},
      {512, 1024, 4096},  // the normal point lies below the minimum
  };
  for (const auto& [min, avg, max] : cases) {
    int wrapped = 0, wrapped_tails = 0;
    for (uint64_t buf : {2 * max, 3 * max, 5 * max}) {
      for (size_t n = 9 * max; n < 11 * max; n += max / 16 + 3) {
        auto data = RandomBytes(n, uint32_t(n));
        auto ref = ReferenceLengths(data, min, avg, max);
        for (size_t step : {0, 333}) {
          auto got = Chunks(
              data, {WithChunksSize(min, avg, max), WithBufferSize(buf)}, step);
          ASSERT_FALSE(got.empty());
          int64_t off = 0;
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].offset, off);
            ASSERT_TRUE(std::equal(got[i].data.begin(), got[i].data.end(),
                                   data.begin() + off))
                << buf << " " << n << " " << i;
            // Stream position x lies at x mod buf in the ring.
            bool wraps = uint64_t(off) % buf + uint64_t(got[i].length) > buf;
            wrapped += wraps;
            if (i + 1 < got.size()) {
              ASSERT_EQ(got[i].length, ref[i]) << buf << " " << n << " " << i;
            } else {
              wrapped_tails += wraps;
            }
            off += got[i].length;
          }
          EXPECT_EQ(off, int64_t(n));
          // Only the last chunk may swallow more than the plain rule's, when
          // a final pass read nothing and left it unsearched.
          EXPECT_LE(uint64_t(got.back().length), max);
        }
      }
    }
    // The fixture does reach the wrapping paths.
    EXPECT_GT(wrapped, 50) << max;
    EXPECT_GT(wrapped_tails, 0) << max;
  }
}

TEST(FastCDCTest, ReadDivisionAndBufferSizeDoNotMatter) {
  std::vector<Option> small = {WithChunksSize(64, 256, 1024)};
  auto data = RandomBytes(50000, 3);
  auto want = Chunks(data, small);
  for (size_t step : {1, 7, 1000, 2048, 5000}) {
    EXPECT_EQ(Chunks(data, small, step), want) << step;
  }
  for (uint64_t buf : {1024u, 3000u, 8192u, 65536u}) {
    auto opts = small;
    opts.push_back(WithBufferSize(buf));
    EXPECT_EQ(Chunks(data, opts, 333), want) << buf;
  }
}

TEST(FastCDCTest, SmallAndEdgeStreams) {
  std::vector<Option> small = {WithChunksSize(64, 256, 1024)};
  EXPECT_TRUE(Chunks({}, small).empty());
  for (size_t n : {1, 63, 64}) {
    auto data = RandomBytes(n, 1);
    auto got = Chunks(data, small);
    ASSERT_EQ(got.size(), 1u) << n;
    EXPECT_EQ(got[0].length, int64_t(n));
  }
  // A constant byte whose run has no cut within maxSize.
  auto c = NewChunker(base::Context(), small);
  int fill = -1;
  for (int b = 0; b < 256 && fill < 0; ++b) {
    std::vector<uint8_t> run(1024, uint8_t(b));
    if ((*c)->Breakpoint(run) == 1024) fill = b;
  }
  ASSERT_GE(fill, 0);
  std::vector<uint8_t> run(1024, uint8_t(fill));
  auto one = Chunks(run, small);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].length, 1024);
  run.push_back(uint8_t(fill));
  auto two = Chunks(run, small);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].length, 1024);
  EXPECT_EQ(two[1].length, 1);
}

// A stream exactly as long as the buffer: the tail carried out of the full
// pass is handed out unsearched; a bigger buffer cuts it by content.
TEST(FastCDCTest, StreamAsLongAsTheBuffer) {
  std::vector<Option> small = {WithChunksSize(64, 256, 1024)};
  auto data = RandomBytes(2048, 17);
  auto got = Chunks(data, small);
  auto ref = ReferenceLengths(data, 64, 256, 1024);
  auto opts = small;
  opts.push_back(WithBufferSize(4096));
  EXPECT_EQ(Lengths(Chunks(data, opts)), ref);
  // Every cut of the first pass agrees; the last chunk swallows the rest.
  int64_t cut = 0;
  size_t i = 0;
  for (; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].length, ref[i]);
    cut += got[i].length;
  }
  EXPECT_GE(2048 - cut, 1);
  EXPECT_LE(2048 - cut, 1024);
  EXPECT_LT(got.size(), ref.size());
}

// An edit moves only nearby boundaries: chunks before it stay, and after it
// the boundaries fall back in step with the old ones.
TEST(FastCDCTest, InsertionMovesOnlyNearbyBoundaries) {
  std::vector<Option> opts = {WithChunksSize(64, 256, 1024)};
  auto data = RandomBytes(200000, 21);
  auto edited = data;
  std::vector<uint8_t> ins = {1, 2, 3, 4, 5, 6, 7};
  edited.insert(edited.begin() + 100000, ins.begin(), ins.end());
  auto a = Chunks(data, opts);
  auto b = Chunks(edited, opts);
  // Chunk contents compared as strings: g++ 12 at -O3 takes the inlined
  // vector<uint8_t> comparison for an over-long memcmp (a false
  // -Wstringop-overread that -Werror turns into a failed release build).
  auto text = [](const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
  };
  std::set<std::string> before;
  for (const auto& c : a) before.insert(text(c.data));
  size_t shared = 0;
  for (const auto& c : b) shared += before.count(text(c.data));
  EXPECT_GE(shared + 3, b.size());
  EXPECT_LT(shared, b.size());
}

// A reader over bytes in memory that hands out `step` bytes per call and
// reports the end in the call that hands out the last bytes, as the reader
// contract allows.
class EndWithLastBytes final : public Reader {
 public:
  EndWithLastBytes(std::span<const uint8_t> data, size_t step)
      : data_(data), step_(step) {}
  ReadResult Read(std::span<uint8_t> p) override {
    size_t n = std::min({p.size(), data_.size(), step_});
    std::copy_n(data_.begin(), n, p.begin());
    data_ = data_.subspan(n);
    return {n, data_.empty() ? base::kEOF : base::Error()};
  }

 private:
  std::span<const uint8_t> data_;
  size_t step_;
};

std::vector<Chunk> ChunksFrom(Reader& r, std::vector<Option> opts) {
  auto c = NewChunker(base::Context(), opts);
  EXPECT_TRUE(c) << c.error().Message();
  std::vector<Chunk> out;
  auto fn = [&](int64_t off, int64_t len, std::span<const uint8_t> d) {
    out.push_back({off, len, {d.begin(), d.end()}});
    return base::Error();
  };
  EXPECT_FALSE((*c)->Split(r, fn));
  EXPECT_FALSE((*c)->Finalize(fn));
  return out;
}

// The end reported together with the last bytes changes nothing, also when
// those bytes fill the buffer: that pass is a full one, not the last.
TEST(FastCDCTest, EndReportedWithTheLastBytes) {
  std::vector<Option> small = {WithChunksSize(64, 256, 1024)};
  for (size_t len : {2048, 4096, 5000, 300}) {
    auto data = RandomBytes(len, 23);
    for (size_t step : {size_t{2048}, size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(len) + " bytes, step " +
                   std::to_string(step));
      EndWithLastBytes r(data, step);
      EXPECT_EQ(ChunksFrom(r, small), Chunks(data, small, step));
    }
  }
}

TEST(FastCDCTest, ReaderThatMakesNoProgressOrFails) {
  std::vector<Option> opts = {WithChunksSize(64, 256, 1024),
                              WithBufferSize(65536)};
  auto data = RandomBytes(20000, 29);
  const auto whole = Chunks(data, opts);
  const base::Error stop = base::NewError("stop");
  // Hands out everything in one call, then answers `last` forever.
  class Once final : public Reader {
   public:
    Once(std::span<const uint8_t> data, ReadResult with, ReadResult last)
        : data_(data), with_(std::move(with)), last_(std::move(last)) {}
    ReadResult Read(std::span<uint8_t> p) override {
      if (done_) return last_;
      done_ = true;
      std::copy(data_.begin(), data_.end(), p.begin());
      return {data_.size(), with_.err};
    }

   private:
    std::span<const uint8_t> data_;
    ReadResult with_, last_;
    bool done_ = false;
  };
  struct Case {
    const char* name;
    base::Error with_data;  // returned together with the bytes
    ReadResult after;       // every later read
    base::Error want;
  };
  const Case cases[] = {
      {"no bytes and no error", {}, {0, {}}, base::kErrUnexpectedEOF},
      {"error with the bytes", stop, {0, base::kEOF}, stop},
      {"error after the bytes", {}, {0, stop}, stop},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Once r(data, {data.size(), tc.with_data}, tc.after);
    auto c = NewChunker(base::Context(), opts);
    std::vector<Chunk> got;
    base::Error err = (*c)->Split(r, [&](int64_t off, int64_t len, auto d) {
      got.push_back({off, len, {d.begin(), d.end()}});
      return base::Error();
    });
    EXPECT_EQ(err, tc.want);
    // The bytes read before the failure are cut as a full pass would cut
    // them: every chunk handed out is one of the whole stream's, and only
    // the last maxSize bytes can be left.
    ASSERT_LE(got.size(), whole.size());
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], whole[i]) << i;
    EXPECT_GE(got.back().offset + got.back().length, 20000 - 1024);
  }
}

TEST(FastCDCTest, CallbackReadErrorsAndCancellation) {
  std::vector<Option> small = {WithChunksSize(64, 256, 1024)};
  auto data = RandomBytes(20000, 5);
  const base::Error stop = base::NewError("stop");
  {
    auto c = NewChunker(base::Context(), small);
    int calls = 0;
    BytesReader r(data);
    base::Error err = (*c)->Split(r, [&](int64_t, int64_t, auto) {
      return ++calls == 2 ? stop : base::Error();
    });
    EXPECT_EQ(err, stop);
    EXPECT_EQ(calls, 2);
  }
  {
    class Failing final : public Reader {
     public:
      explicit Failing(const base::Error& e) : e_(e) {}
      ReadResult Read(std::span<uint8_t> p) override {
        if (served_ >= 5000) return {std::min<size_t>(10, p.size()), e_};
        size_t n = std::min<size_t>(1000, p.size());
        std::fill(p.begin(), p.begin() + n, uint8_t(served_ * 7));
        served_ += n;
        return {n, {}};
      }
      base::Error e_;
      size_t served_ = 0;
    } r(stop);
    auto c = NewChunker(base::Context(), small);
    int calls = 0;
    EXPECT_EQ((*c)->Split(r,
                          [&](int64_t, int64_t, auto) {
                            ++calls;
                            return base::Error();
                          }),
              stop);
  }
  {
    base::CancelScope scope{base::Context()};
    scope.Cancel();
    auto c = NewChunker(scope.ctx(), small);
    BytesReader r(data);
    int calls = 0;
    auto fn = [&](int64_t, int64_t, auto) {
      ++calls;
      return base::Error();
    };
    EXPECT_EQ((*c)->Split(r, fn), base::kErrCanceled);
    EXPECT_EQ((*c)->Finalize(fn), base::kErrCanceled);
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace fastcdc
