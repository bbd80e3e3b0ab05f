/*
 * Checks Split over pseudo-random data and an empty stream: which algorithm names pass, how a bad
 * configuration surfaces, where chunks fall and how a callback error ends the run. Callbacks
 * record offsets and lengths, which are compared with the input size or with a second run.
 */
#include "reduvoduvi/cdc/cdc.h"

#include <gtest/gtest.h>

#include <random>

namespace reduvoduvi::cdc {
namespace {

// The seed fixes the sequence, so a failing run can be repeated with the same bytes. Each draw
// keeps its low 8 bits.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST(SplitTest, AlgorithmIdentifier) {
  auto data = RandomBytes(5000, 1);
  struct Case {
    std::string algorithm;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"quillora-fastcdc-v1", ""},
      {"Quillora-FastCDC-v1",
       "cdc: unsupported algorithm \"Quillora-FastCDC-v1\""},
      {"rabin\n", "cdc: unsupported algorithm \"rabin\\n\""},
  };
  for (const auto& tc : cases) {
    fastcdc::BytesReader r(data);
    int64_t total = 0;
    base::Error err = Split(base::Context(), r, {tc.algorithm, 64, 256, 1024},
                            0, [&](int64_t, int64_t len, auto) {
                              total += len;
                              return base::Error();
                            });
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.algorithm;
      EXPECT_EQ(total, 5000);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.want);
      // The name is tested before a chunker exists, so fn must not have run.
      EXPECT_EQ(total, 0);
    }
  }
}

TEST(SplitTest, SizesAlwaysComeFromTheConfig) {
  // The stream is empty, so the error can only come from the settings: the default Config passes
  // the name test with its empty algorithm, and its min_size of 0 is below 64.
  fastcdc::BytesReader r(std::span<const uint8_t>{});
  base::Error err = Split(base::Context(), r, {}, 0,
                          [](int64_t, int64_t, auto) { return base::Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "the minimum chunks size must be at least 64: invalid chunks size");
  EXPECT_TRUE(base::Is(err, fastcdc::kErrInvalidChunksSize));
}

// The metadata sizes over a few megabytes: stream-order offsets, sizes in
// range, the same chunks with another buffer size or read division.
TEST(SplitTest, MetadataSizes) {
  auto data = RandomBytes(6 << 20, 2);
  auto run = [&](uint32_t buffer, size_t step) {
    std::vector<std::pair<int64_t, int64_t>> out;
    fastcdc::BytesReader r(data, step);
    format::BytesReader whole(data);
    format::Reader* fr = &whole;
    auto record = [&](int64_t off, int64_t len, auto) {
      out.emplace_back(off, len);
      return base::Error();
    };
    // A step of 0 takes the format::Reader overload, other steps the fastcdc::Reader one.
    // Comparing the two runs therefore also covers the adapter.
    if (step == 0) {
      EXPECT_FALSE(
          Split(base::Context(), *fr, MetadataConfig(), buffer, record));
      return out;
    }
    EXPECT_FALSE(Split(base::Context(), r, MetadataConfig(), buffer,
                       [&](int64_t off, int64_t len, auto) {
                         out.emplace_back(off, len);
                         return base::Error();
                       }));
    return out;
  };
  auto a = run(0, 0);
  ASSERT_GT(a.size(), 3u);
  int64_t off = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, off);
    // The last chunk holds whatever is left and may be shorter than the minimum, so it is left out
    // of the range test.
    if (i + 1 < a.size()) {
      EXPECT_GT(a[i].second, 128 << 10);
      EXPECT_LE(a[i].second, 2 << 20);
    }
    off += a[i].second;
  }
  EXPECT_EQ(off, int64_t(data.size()));
  EXPECT_EQ(run(16 << 20, 100000), a);
}

TEST(SplitTest, CallbackErrorStopsAfterThatChunk) {
  auto data = RandomBytes(20000, 3);
  fastcdc::BytesReader r(data);
  const base::Error stop = base::NewError("stop");
  int calls = 0;
  base::Error err = Split(base::Context(), r, {"", 64, 256, 1024}, 0,
                          [&](int64_t, int64_t, auto) {
                            // With chunks of at most 1024 bytes, 20000 bytes need at least 20 of
                            // them, so a second call is certain to come.
                            return ++calls == 2 ? stop : base::Error();
                          });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace reduvoduvi::cdc
