/*
 * Sorts records through run files in a temporary directory and checks what comes back against the
 * same records ordered in memory or against a list written out by hand. Data takes one path for
 * both record kinds: records are added, full batches and then the remainder become runs, and the
 * run descriptors are handed to a merger, a final-file writer or a single-run reader. Descriptors
 * and run files are also altered on purpose to check the errors. An Error tests true when it holds
 * a failure, so ASSERT_FALSE around a call means it succeeded.
 */
#include "zodoriduvi/coldv2file/extsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"

namespace zodoriduvi::coldv2file {
namespace {

class ExtSortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty tmp_.
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  std::optional<base::TempDir> tmp_;
};

TEST_F(ExtSortTest, RunCountsAndMergeOrder) {
  struct Case {
    uint64_t run_size;
    uint64_t records;
    // The expected size of each run. With run size 4 and 5 records the first four fill a run and
    // the fifth waits for Flush, giving {4, 1}; run size 0 stands for 65536, so 3 records make one
    // run.
    std::vector<uint64_t> counts;
  } cases[] = {{4, 0, {}}, {4, 4, {4}}, {4, 5, {4, 1}}, {0, 3, {3}}};
  for (const auto& c : cases) {
    FixedRunWriter w(tmp_->path(), kTimelineFamily, c.run_size);
    for (uint64_t i = 0; i < c.records; ++i) {
      // Alternating values create ties that only the item index settles: five records merge to
      // items 1, 3, 0, 2, 4.
      ASSERT_FALSE(w.Add({i, i % 2}));  // value: mod time
    }
    ASSERT_FALSE(w.Flush());
    std::vector<uint64_t> counts;
    for (const auto& r : w.runs()) counts.push_back(r.count);
    EXPECT_EQ(counts, c.counts);
    auto m = FixedRunMerger::Open(w.runs(), kTimelineFamily);
    ASSERT_TRUE(m);
    std::vector<FixedRecord> got;
    FixedRecord r;
    while (*(*m)->Next(&r)) got.push_back(r);
    // The count is checked first because a merge that dropped records could still be sorted.
    ASSERT_EQ(got.size(), c.records);
    // Newest first, then item index ascending.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), kTimelineFamily.less));
    EXPECT_FALSE((*m)->Close());
  }
}

TEST_F(ExtSortTest, CountMismatchAndEmptyFinalFile) {
  FixedRunWriter w(tmp_->path(), kSpaceDirSizeFamily, 2);
  ASSERT_FALSE(w.Add({3, 1}));
  ASSERT_FALSE(w.Add({1, 2}));
  ASSERT_FALSE(w.Add({2, 3}));
  ASSERT_FALSE(w.Flush());
  // Run size 2 splits the three records into {1, 3} and {2}, so the merge has to interleave the
  // runs to give 1, 2, 3.
  ASSERT_EQ(w.runs().size(), 2u);
  EXPECT_EQ(w.runs()[0].path, tmp_->path() + "/space-dirsize-run-000000.bin");
  auto runs = w.runs();
  // Only this copy of the descriptors is changed; w.runs() still matches the files and serves the
  // final file below.
  runs[1].count = 5;
  EXPECT_EQ(FixedRunMerger::Open(runs, kSpaceDirSizeFamily).error().Message(),
            "coldv2file: space dir-size run count 1, want 5");

  const std::string out = tmp_->path() + "/final.bin";
  ASSERT_FALSE(
      WriteFixedFinalFile(out, "CV2DSZ", w.runs(), kSpaceDirSizeFamily));
  auto data = base::ReadFile(out);
  // Three 16-byte records follow the 24-byte header, 72 bytes in all. Each record starts with its
  // item index, hence the reads at 24, 40 and 56.
  ASSERT_EQ(data->size(), 24u + 3 * 16);
  EXPECT_EQ(GetU64(data->data() + 24), 1u);
  EXPECT_EQ(GetU64(data->data() + 24 + 16), 2u);
  EXPECT_EQ(GetU64(data->data() + 24 + 32), 3u);
  // With no runs the result is a bare header with count 0. Writing over the 72-byte file also
  // shows that no old records stay behind it.
  ASSERT_FALSE(WriteFixedFinalFile(out, "CV2DSZ", {}, kSpaceDirSizeFamily));
  EXPECT_EQ(*base::ReadFile(out), *EncodeHeader("CV2DSZ", 2, 0, 16));
}

// A final file is the header and every record in order, byte for byte,
// when the records fill the reader's buffers and the writer's blocks
// exactly, or just short of or past them.
TEST_F(ExtSortTest, FinalFileAcrossBuffersAndBlocks) {
  for (uint64_t records : {1023, 1024, 4095, 4096, 4097, 9000}) {
    SCOPED_TRACE(records);
    const std::string dir = tmp_->path() + "/f" + std::to_string(records);
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    // Runs of 1500 put the smaller counts in one run and 9000 in six, with 4096 split as 1500,
    // 1500 and 1096.
    FixedRunWriter w(dir, kTimelineFamily, 1500);
    std::vector<FixedRecord> want;
    for (uint64_t i = 0; i < records; ++i) {
      // Values repeat every 613 items, so items 1000 and 1613 tie on value while lying in
      // different runs.
      const FixedRecord r{i, (i * 7919) % 613};
      ASSERT_FALSE(w.Add(r));
      want.push_back(r);
    }
    ASSERT_FALSE(w.Flush());
    std::sort(want.begin(), want.end(), kTimelineFamily.less);
    std::string expect = *EncodeHeader("CV2TIM", 2, records, 16);
    for (const FixedRecord& r : want) {
      char rec[16];
      PutU64(rec, r.item_index);
      PutU64(rec + 8, r.value);
      expect.append(rec, 16);
    }
    const std::string out = dir + "/final.bin";
    ASSERT_FALSE(WriteFixedFinalFile(out, "CV2TIM", w.runs(), kTimelineFamily));
    EXPECT_TRUE(*base::ReadFile(out) == expect);
  }
}

// Merges of many runs, with values and texts repeated within and across
// runs, come out in the family's total order, every record once.
TEST_F(ExtSortTest, ManyRunsMergeInOrder) {
  // The fixed seed repeats the same number sequence on each execution.
  std::mt19937_64 rng(7);
  // Run size 1 gives one run per record, up to 257 runs in a merge, while 0 puts all of them in a
  // single run.
  for (uint64_t run_size :
       {uint64_t{1}, uint64_t{3}, uint64_t{8}, uint64_t{0}}) {
    for (uint64_t records :
         {uint64_t{1}, uint64_t{2}, uint64_t{40}, uint64_t{257}}) {
      SCOPED_TRACE(std::to_string(run_size) + " " + std::to_string(records));
      const std::string dir = tmp_->path() + "/r" + std::to_string(run_size) +
                              "-" + std::to_string(records);
      ASSERT_FALSE(base::MkdirAll(dir, 0700));
      FixedRunWriter w(dir, kCleanupEntryFamily, run_size);
      std::vector<FixedRecord> want;
      std::vector<std::pair<std::string, uint64_t>> stems;
      for (uint64_t i = 0; i < records; ++i) {
        const FixedRecord r{i, rng() % 5};
        ASSERT_FALSE(w.Add(r));
        want.push_back(r);
        // Texts are at most two equal letters, so only five differ and ties are common. Item
        // numbers fall as i rises, so insertion order is the reverse of the tie-break order.
        stems.emplace_back(
            std::string(rng() % 3, static_cast<char>('a' + rng() % 2)),
            records - i);
      }
      ASSERT_FALSE(w.Flush());
      std::sort(want.begin(), want.end(), kCleanupEntryFamily.less);
      auto m = FixedRunMerger::Open(w.runs(), kCleanupEntryFamily);
      ASSERT_TRUE(m);
      std::vector<FixedRecord> got;
      FixedRecord r;
      while (*(*m)->Next(&r)) got.push_back(r);
      // Item indexes are unique, so the order has a single valid outcome and an exact comparison
      // is possible.
      EXPECT_EQ(got, want);
      EXPECT_FALSE((*m)->Close());

      auto runs = WriteSortedSNameExternalSortRunsFromSource(
          dir + "/stems", run_size, [&](const SortedSNameAddFn& add) {
            for (const auto& [t, i] : stems) {
              if (base::Error e = add(t, i)) return e;
            }
            return base::Error();
          });
      ASSERT_TRUE(runs);
      // Pair comparison orders by text and then item, and std::string compares chars as unsigned
      // bytes, which is the order of the stem runs.
      std::sort(stems.begin(), stems.end());
      std::vector<std::pair<std::string, uint64_t>> merged;
      ASSERT_FALSE(MergeSortedSNameExternalSortRuns(
          *runs, [&](std::string_view t, uint64_t i) -> base::Error {
            merged.emplace_back(t, i);
            return {};
          }));
      EXPECT_EQ(merged, stems);
    }
  }
}

TEST_F(ExtSortTest, StemRuns) {
  const std::string dir = tmp_->path() + "/runs";
  // Run size 2 yields the runs {a 9, ab 7} and {empty 5, ab 3}; the merge must then order the two
  // "ab" records by item.
  auto runs = WriteSortedSNameExternalSortRunsFromSource(
      dir, 2, [](const SortedSNameAddFn& add) -> base::Error {
        for (auto [t, i] : std::vector<std::pair<std::string, uint64_t>>{
                 {"ab", 7}, {"a", 9}, {"ab", 3}, {"", 5}}) {
          if (base::Error e = add(t, i)) return e;
        }
        return {};
      });
  ASSERT_TRUE(runs) << runs.error().Message();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[1].path, dir + "/sname-run-000001.bin");
  std::vector<std::pair<std::string, uint64_t>> got;
  ASSERT_FALSE(MergeSortedSNameExternalSortRuns(
      *runs, [&](std::string_view t, uint64_t i) -> base::Error {
        got.emplace_back(t, i);
        return {};
      }));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"", 5}, {"a", 9}, {"ab", 3}, {"ab", 7}}));
  auto bad = *runs;
  bad[0].count = 1;
  EXPECT_EQ(MergedSortedRunSource::Open(bad).error().Message(),
            "coldv2file: sorted sname run " + bad[0].path + " count 2, want 1");
  // The same run files are opened again, which works because merging leaves them in place.
  auto src = MergedSortedRunSource::Open(*runs);
  MergedSortedRunItemIndexSource items(std::move(*src));
  uint64_t i;
  ASSERT_TRUE(*items.Next(&i));
  EXPECT_EQ(i, 5u);
  EXPECT_FALSE(items.Close());
  // A stored length past the end of its run is refused, not allocated.
  for (uint32_t len : {uint32_t{0xFFFFFFF0}, uint32_t{16}}) {
    std::string data = *base::ReadFile((*runs)[0].path);
    // The first run is 35 bytes: the count (8), "a" (12 + 1) and "ab" (12 + 2). Its first text
    // starts at byte 20 with 15 bytes left, so 16 is the smallest length that runs past the end.
    PutU32(data.data() + 8, len);  // the first record's text length
    ASSERT_FALSE(base::WriteFile((*runs)[0].path, data));
    auto reader = SortedSNameRunReader::Open((*runs)[0].path, 2);
    // Open still succeeds because the stored count is intact; the bad length is met only in Next.
    ASSERT_TRUE(reader);
    std::string text;
    uint64_t item = 0;
    auto next = (*reader)->Next(&text, &item);
    ASSERT_FALSE(next) << len;
    EXPECT_TRUE(base::Is(next.error(), kErrIndexCorrupt))
        << next.error().Message();
    EXPECT_FALSE((*reader)->Close());
  }
  // A producer's error comes back unchanged.
  base::Error stop = base::NewError("stop");
  auto failed = WriteSortedSNameExternalSortRunsFromSource(
      dir, 0, [&](const SortedSNameAddFn&) { return stop; });
  EXPECT_EQ(failed.error(), stop);
}

// Records of every length read back whole, also where they straddle the
// reader's buffer or outgrow it.
TEST_F(ExtSortTest, StemRunRecordsAcrossReadBuffers) {
  std::vector<std::pair<std::string, uint64_t>> want;
  for (uint64_t i = 0; i < 3000; ++i) {
    // Lengths cycle through all values from 0 to 699, and one record of 40000 bytes is far longer
    // than the rest.
    const size_t len = i == 1500 ? 40000 : (i * 37) % 700;
    std::string t(len, static_cast<char>('a' + i % 26));
    // The last byte takes values up to 250, including zero and bytes above 127, so text handling
    // may not rely on terminators or signed chars.
    if (len > 0) t.back() = static_cast<char>(i % 251);
    want.emplace_back(std::move(t), i);
  }
  auto runs = WriteSortedSNameExternalSortRunsFromSource(
      tmp_->path() + "/runs", 0, [&](const SortedSNameAddFn& add) {
        for (const auto& [t, i] : want) {
          if (base::Error e = add(t, i)) return e;
        }
        return base::Error();
      });
  ASSERT_TRUE(runs) << runs.error().Message();
  // All 3000 records fit the default run size, so this one run is already in full order and can be
  // read without a merger.
  ASSERT_EQ(runs->size(), 1u);
  std::sort(want.begin(), want.end());
  auto reader = SortedSNameRunReader::Open((*runs)[0].path, want.size());
  ASSERT_TRUE(reader);
  std::string text;
  uint64_t item = 0;
  for (const auto& [t, i] : want) {
    auto next = (*reader)->Next(&text, &item);
    ASSERT_TRUE(next && *next) << i;
    ASSERT_EQ(text, t) << i;
    ASSERT_EQ(item, i);
  }
  auto end = (*reader)->Next(&text, &item);
  // The end of a run is a successful result holding false, not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE((*reader)->Close());
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
