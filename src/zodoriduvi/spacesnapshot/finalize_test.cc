#include "zodoriduvi/spacesnapshot/finalize.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/oserror.h"
#include "gtest/gtest.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/indexes.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;

using testing::DumpAll;
using testing::Dumped;

ScanRecord File(std::string path, uint64_t alloc, uint64_t links = 1,
                uint64_t inode = 0, int64_t mtime = 0) {
  ScanRecord r;
  r.path = std::move(path);
  r.logical_bytes = alloc / 2;
  r.allocated_bytes = alloc;
  r.attributed_bytes = alloc;
  r.hard_links = links;
  r.inode = inode;
  r.device = 9;
  r.modified = mtime;
  r.complete = true;
  return r;
}

ScanRecord Dir(std::string path, bool complete = true) {
  ScanRecord r;
  r.path = std::move(path);
  r.directory = true;
  r.allocated_bytes = 4096;
  r.attributed_bytes = 4096;
  r.complete = complete;
  r.mode = 0x800001ed;
  return r;
}

class FinalizeTest : public ::testing::Test {
 protected:
  std::unique_ptr<bs::DB> Fresh(const std::string& name = "tree.db") {
    auto db = OpenTreeFile(dir_.Join(name), false);
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(
        (*db)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
    return std::move(*db);
  }
  void Record(bs::DB& db, const std::vector<ScanRecord>& recs,
              bool cache_owners = true) {
    Recorder rec(&db, "", nullptr, nullptr, cache_owners);
    for (const auto& r : recs) ASSERT_TRUE(rec.Observe(r).ok());
    ASSERT_TRUE(rec.Flush().ok());
  }
  Node Get(bs::DB& db, std::string_view path) {
    Node out;
    EXPECT_TRUE(db.View([&](bs::Tx& tx) -> base::Error {
                    auto n = GetNodeCompact(tx, path);
                    if (!n) return n.error();
                    out = *n;
                    return {};
                  }).ok());
    return out;
  }
  // Builds the indexes of fresh files of `records`, each stopped at one of
  // the last checkpoints of the writes (`backs` before the last): each run
  // gives the stop and leaves no sort file beside the tree files. A pool of
  // `pool_bytes` (0: none) bounds the build's memory.
  void ExpectStopsWhileWriting(const std::vector<ScanRecord>& records,
                               size_t pool_bytes,
                               std::vector<int> backs = {1, 2, 5, 12}) {
    auto run = [&](const std::string& name, int stop_at, int* calls) {
      auto db = Fresh(name);
      Record(*db, records);
      std::optional<internal::membudget::Pool> pool;
      base::Context ctx;
      if (pool_bytes > 0) {
        pool.emplace(pool_bytes);
        ctx = internal::membudget::WithScope(ctx, pool->NewScope(0));
      }
      ctx = ctx.WithValue(
          kCheckpointKey, std::make_shared<const CheckpointFn>([=]() {
            return ++*calls == stop_at ? base::NewError("stopped here")
                                       : base::Error();
          }));
      return BuildSortedIndexes(ctx, *db);
    };
    int total = 0;
    ASSERT_TRUE(run("count.db", -1, &total).ok());
    ASSERT_GT(total, backs.back() + 8);
    for (int back : backs) {
      int calls = 0;
      base::Error err =
          run("stop" + std::to_string(back) + ".db", total - back, &calls);
      ASSERT_TRUE(err) << back;
      EXPECT_NE(err.Message().find("stopped here"), std::string::npos) << back;
    }
    ExpectOnlyTreeFiles();
  }
  // A fresh file of `records` with the paged buckets staged as a build
  // stages them, and the indexes read ahead from its paths as Unstage reads
  // them; `presort` starts their early sorts once the paths are read.
  std::unique_ptr<IndexesAhead> ReadPathsAhead(
      const base::Context& ctx, bs::DB& db,
      const std::vector<ScanRecord>& records, bool presort) {
    EXPECT_TRUE(db.Stage({kChildren, kInodePaths, kOrder, kInodes, kNames,
                          kNodes, kPaths},
                         {kPaths}, {kNodes, kNames, kOrder})
                    .has_value());
    Record(db, records);
    base::Result<std::unique_ptr<IndexesAhead>> ahead =
        IndexesAhead::Prepare(ctx, db);
    EXPECT_TRUE(ahead.has_value());
    if (!ahead.has_value() || *ahead == nullptr) return nullptr;
    EXPECT_TRUE(db.UnstageReading(
                      kPaths,
                      [&](std::string_view k, std::string_view v) {
                        return (*ahead)->Row(k, v);
                      },
                      [&] {
                        if (presort) (*ahead)->RowsRead();
                      })
                    .ok());
    return std::move(*ahead);
  }
  // Only the tree files remain beside each other: no sort directory.
  void ExpectOnlyTreeFiles() {
    std::string cmd =
        "test -z \"$(ls '" + dir_.path() + "' | grep -v '\\.db$')\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(FinalizeTest, RecorderBatchesAndPrefixes) {
  auto db = Fresh();
  int checks = 0;
  Recorder rec(
      db.get(), "a/b", nullptr,
      [&] {
        ++checks;
        return base::Error();
      },
      false);
  ASSERT_TRUE(rec.Observe(Dir("")).ok());
  ASSERT_TRUE(rec.Observe(File("c", 10)).ok());
  for (int i = 0; i < 1021; ++i) {
    ASSERT_TRUE(rec.Observe(File("f" + std::to_string(i), 1)).ok());
  }
  EXPECT_EQ(rec.buffered(), 1023u);
  EXPECT_EQ(checks, 0);
  ASSERT_TRUE(rec.Observe(File("last", 1)).ok());
  EXPECT_EQ(rec.buffered(), 0u);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(Get(*db, "a/b").directory);
  EXPECT_EQ(Get(*db, "a/b/c").own_allocated_bytes, 10u);

  // A path so long that its estimate passes 1 MiB with rows buffered
  // flushes them first; alone it is taken.
  ASSERT_TRUE(rec.Observe(File("x", 1)).ok());
  std::string huge(600000, 'h');
  ASSERT_TRUE(rec.Observe(File(huge, 1)).ok());
  EXPECT_EQ(rec.buffered(), 1u);
  EXPECT_EQ(Get(*db, "a/b/x").own_allocated_bytes, 1u);
}

// The orders in which TreeRecords gives a tree's records.
enum class Order {
  // Each directory entered, its files, then the directory finished.
  kDepthFirst,
  // The root, then each directory's entries in one run in name order, each
  // directory's run after the runs of the directories before it, and every
  // directory once more when finished (the disk scan's order).
  kRuns,
  // Depth first, with the last directory's files in reverse name order.
  kLastNamesBackwards,
};

// Records of a small tree in the given order; every 7th file is a second
// link of an earlier one.
std::vector<ScanRecord> TreeRecords(Order order = Order::kDepthFirst) {
  std::vector<ScanRecord> out;
  uint64_t inode = 100;
  std::vector<ScanRecord> dirs, done;
  std::vector<std::vector<ScanRecord>> files;
  for (int a = 0; a < 13; ++a) {
    std::string da = std::string(a < 10 ? "dir-0" : "dir-") + std::to_string(a);
    dirs.push_back(Dir(da));
    files.emplace_back();
    for (int f = 0; f < 250; ++f) {
      bool link = f % 7 == 6;
      ScanRecord r =
          File(da + "/file-" + std::to_string(f) + std::string(f % 5 * 60, 'n'),
               4096, link ? 2 : 1, link ? inode - 1 : inode++);
      r.hardlink_owner = link && a % 2 == 0;
      files.back().push_back(r);
    }
    std::sort(files.back().begin(), files.back().end(),
              [](const ScanRecord& x, const ScanRecord& y) {
                return x.path < y.path;
              });
    ScanRecord finished = Dir(da);
    finished.directory_finished = true;
    finished.files = 250;
    done.push_back(finished);
  }
  if (order == Order::kLastNamesBackwards) {
    std::reverse(files.back().begin(), files.back().end());
  }
  out.push_back(Dir(""));
  if (order == Order::kRuns) out.insert(out.end(), dirs.begin(), dirs.end());
  for (size_t a = 0; a < dirs.size(); ++a) {
    if (order != Order::kRuns) out.push_back(dirs[a]);
    out.insert(out.end(), files[a].begin(), files[a].end());
    out.push_back(done[a]);
  }
  ScanRecord root = Dir("");
  root.directory_finished = true;
  out.push_back(root);
  return out;
}

TEST_F(FinalizeTest, BackgroundWritingStoresTheSameFile) {
  // The reference puts every node with PutNodeCompact (a put of the
  // caller's own); the standard put goes through a NodePutter, in the
  // foreground and, with the write-only buckets staged as a build stages
  // them, in the background; the last two modes stage `paths` too, so the
  // putter takes its ids from its frontier while the records keep to the
  // scan's order, and ends the staging of `paths` when they leave it (in
  // the third batch, for names backwards).
  // The queued modes let several batches wait for the writer.
  enum Mode {
    kReference,
    kForeground,
    kBackgroundStaged,
    kBackgroundQueued,
    kPathsStaged,
    kPathsStagedQueued,
  };
  for (Order order :
       {Order::kDepthFirst, Order::kRuns, Order::kLastNamesBackwards}) {
    SCOPED_TRACE(static_cast<int>(order));
    std::vector<ScanRecord> recs = TreeRecords(order);
    ASSERT_GT(recs.size(), 3 * Recorder::kBatchRows);
    Dumped want;
    int want_checks = 0;
    for (Mode mode : {kReference, kForeground, kBackgroundStaged,
                      kBackgroundQueued, kPathsStaged, kPathsStagedQueued}) {
      SCOPED_TRACE(mode);
      auto db = Fresh("t" + std::to_string(static_cast<int>(order)) +
                      std::to_string(mode) + ".db");
      if (mode >= kBackgroundStaged) {
        std::vector<std::string_view> buckets = {kNodes, kChildren, kInodePaths,
                                                 kOrder, kInodes,   kNames};
        if (mode >= kPathsStaged) buckets.push_back(kPaths);
        auto staged = db->Stage(buckets);
        ASSERT_TRUE(staged.has_value());
        EXPECT_EQ(staged->size(), buckets.size());
      }
      int checks = 0;
      {
        PutFn put;
        if (mode == kReference) {
          put = [](bs::Tx& tx, const Node& n) { return PutNodeCompact(tx, n); };
        }
        Recorder rec(
            db.get(), "", put,
            [&] {
              ++checks;
              return base::Error();
            },
            true);
        bool queued = mode == kBackgroundQueued || mode == kPathsStagedQueued;
        rec.SetBackground(mode >= kBackgroundStaged, queued ? 3 : 1);
        for (const auto& r : recs) ASSERT_TRUE(rec.Observe(r).ok());
        ASSERT_TRUE(rec.Flush().ok());
        EXPECT_EQ(rec.buffered(), 0u);
        EXPECT_EQ(rec.left_walk_order(),
                  mode >= kPathsStaged && order == Order::kLastNamesBackwards);
      }
      ASSERT_TRUE(db->Unstage().ok());
      Dumped got = DumpAll(*db);
      // Each recorder stamps its own observation time.
      for (auto& [off, bucket] : {std::pair{72, "paths"}, {64, "nodes"}}) {
        for (auto& [k, v] : got[bucket]) v.replace(off, 8, 8, '\0');
      }
      if (mode == kReference) {
        want = got;
        want_checks = checks;
        continue;
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(checks, want_checks);
    }
    EXPECT_EQ(want["paths"].size(), 1 + 13 + 13 * 250u);
    EXPECT_GT(want["inodes"].size(), 0u);
  }
}

TEST_F(FinalizeTest, BackgroundWriteFailureStopsTheScan) {
  // One batch out at a time, or several: a batch handed over after the
  // failed one is not written either.
  for (size_t depth : {1u, 4u}) {
    SCOPED_TRACE(depth);
    auto db = Fresh("t" + std::to_string(depth) + ".db");
    base::Error boom = base::NewError("disk on fire");
    int puts = 0;
    Recorder rec(
        db.get(), "",
        [&](bs::Tx& tx, const Node& n) -> base::Error {
          if (++puts == 1500) return boom;
          return PutNodeCompact(tx, n);
        },
        nullptr, false);
    rec.SetBackground(true, depth);
    base::Error got;
    std::vector<ScanRecord> recs = TreeRecords();
    for (const auto& r : recs) {
      got = rec.Observe(r);
      if (got) break;
    }
    if (!got) got = rec.Flush();
    EXPECT_TRUE(base::Is(got, boom)) << got.Message();
    // The recorder is usable again once the failure is given.
    EXPECT_EQ(rec.buffered(), 0u);
    EXPECT_TRUE(rec.Flush().ok());
    // The failed batch was rolled back whole; the one before it stands.
    auto stored = [&](const std::string& path) {
      return DumpAll(*db)["paths"].count(std::string(1, '\0') + path) == 1;
    };
    EXPECT_TRUE(stored(recs[Recorder::kBatchRows - 1].path));
    EXPECT_FALSE(stored(recs[Recorder::kBatchRows].path));
    EXPECT_FALSE(stored(recs[2 * Recorder::kBatchRows].path));
    EXPECT_FALSE(stored(recs[recs.size() - 3].path));
  }
}

TEST_F(FinalizeTest, RecordedValues) {
  auto db = Fresh();
  ScanRecord finished = Dir("d");
  finished.directory_finished = true;
  finished.files = 3;
  finished.directories = 1;
  finished.latest_modified = 77;
  finished.attributed_bytes = 12288;
  ScanRecord linked = File("l", 4096, 1);
  linked.attributed_bytes = 0;  // one link: charged its own allocation
  Record(*db, {Dir(""), Dir("e"), finished, linked});
  Node d = Get(*db, "d");
  EXPECT_EQ(d.allocated_bytes, 12288u);
  EXPECT_EQ(d.own_allocated_bytes, 4096u);
  EXPECT_EQ(d.files, 3u);
  EXPECT_EQ(d.latest_modified, 77);
  Node e = Get(*db, "e");
  EXPECT_EQ(e.files, 0u);
  EXPECT_EQ(e.latest_modified, e.modified);
  EXPECT_EQ(Get(*db, "l").attributed_bytes, 4096u);
}

TEST_F(FinalizeTest, HardLinkTripleAndAggregation) {
  auto db = Fresh();
  // One inode under three paths; the first in path order owns it.
  Record(
      *db,
      {Dir(""), Dir("z"), File("z/f", 8192, 3, 5, 10), Dir("a"),
       File("a/f", 8192, 3, 5, 10), Dir("a/b"), File("a/b/f", 8192, 3, 5, 10),
       File("solo", 4096, 1, 6, 99), Dir("empty", false)},
      false);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *db).ok());
  EXPECT_EQ(Get(*db, "a/f").attributed_bytes, 8192u);
  EXPECT_EQ(Get(*db, "a/b/f").attributed_bytes, 0u);
  EXPECT_EQ(Get(*db, "z/f").attributed_bytes, 0u);
  EXPECT_EQ(Get(*db, "z/f").allocated_bytes, 8192u);
  Dumped all = DumpAll(*db);
  std::string owner;
  ASSERT_TRUE(db->View([&](bs::Tx& tx) -> base::Error {
                  owner = CompactRef(tx, "a/f").value_or("");
                  return {};
                }).ok());
  EXPECT_EQ(all["inodes"][InodeKey(9, 5)], owner);

  Node root = Get(*db, "");
  // 4 dirs below the root + the root's own, 4 files, one inode charged once.
  EXPECT_EQ(root.attributed_bytes, 5 * 4096u + 8192 + 4096);
  EXPECT_EQ(root.allocated_bytes, root.attributed_bytes);
  EXPECT_EQ(root.logical_bytes, 3 * 4096u + 2048);
  EXPECT_EQ(root.files, 4u);
  EXPECT_EQ(root.directories, 4u);
  EXPECT_EQ(root.latest_modified, 99);
  EXPECT_FALSE(root.complete);  // "empty" was incomplete
  EXPECT_TRUE(Get(*db, "a").complete);
  Node empty = Get(*db, "empty");
  EXPECT_EQ(empty.logical_bytes, 0u);
  EXPECT_EQ(empty.attributed_bytes, 4096u);
  EXPECT_EQ(empty.files, 0u);
}

TEST_F(FinalizeTest, OwnersFromTheScanAreKept) {
  auto db = Fresh();
  // The scan charged z/f, not the first path in path order.
  ScanRecord z = File("z/f", 8192, 2, 5);
  z.hardlink_owner = true;
  ScanRecord a = File("a/f", 8192, 2, 5);
  a.attributed_bytes = 0;
  Record(*db, {Dir(""), Dir("z"), z, Dir("a"), a}, true);
  base::Context ctx =
      base::Context().WithValue(kOwnersKey, std::make_shared<const bool>(true));
  ASSERT_TRUE(FinalizeCompact(ctx, *db).ok());
  EXPECT_EQ(Get(*db, "z/f").attributed_bytes, 8192u);
  EXPECT_EQ(Get(*db, "a/f").attributed_bytes, 0u);
}

TEST_F(FinalizeTest, IndexLayout) {
  auto db = Fresh();
  Record(*db, {Dir(""), File("b", 4096, 1, 1, -5), File("a", 4096, 1, 2, 7),
               File("big", 8192, 1, 3, 0), Dir("d")});
  BuildTimings t;
  base::Context ctx = base::Context().WithValue(
      kTimingsKey, std::make_shared<const TimingsSlot>(TimingsSlot{&t}));
  ASSERT_TRUE(FinalizeCompact(ctx, *db).ok());
  EXPECT_EQ(t.index_entries, 4 * 6);
  EXPECT_EQ(t.directory_aggregate_rows, 2);
  Dumped all = DumpAll(*db);
  std::map<std::string, std::string> ids;
  ASSERT_TRUE(db->View([&](bs::Tx& tx) -> base::Error {
                  for (std::string p : {"", "a", "b", "big", "d"}) {
                    ids[p] = CompactRef(tx, p).value_or("");
                  }
                  return {};
                }).ok());
  auto in_order = [&](std::string_view bucket) {
    std::vector<std::string> out;
    for (auto& [k, v] : all[std::string(bucket)]) {
      for (auto& [p, id] : ids) {
        if (id == v) out.push_back(p);
      }
    }
    return out;
  };
  // Largest first; equal sizes in name order (ranks: a < b < big < d).
  EXPECT_EQ(in_order(kChildSize),
            (std::vector<std::string>{"big", "a", "b", "d"}));
  // Most recent first; a negative time after every time of zero or later.
  EXPECT_EQ(in_order(kChildTime),
            (std::vector<std::string>{"a", "big", "d", "b"}));
  // Directories grouped under 'd', files under 'f'.
  EXPECT_EQ(in_order(kTopAttributed),
            (std::vector<std::string>{"d", "big", "a", "b"}));
  // Ranks n x 2^32 in path byte order; the marker is the byte 1.
  auto& ranks = all["path-ranks"];
  ASSERT_EQ(ranks.size(), 5u);
  EXPECT_EQ(ranks[ids[""]], BE64(1ull << 32));
  EXPECT_EQ(ranks[ids["a"]], BE64(2ull << 32));
  EXPECT_EQ(ranks[ids["d"]], BE64(5ull << 32));
  EXPECT_EQ(all["capacity-format"]["rank-mode"], std::string(1, '\x01'));
  std::string key = all["child-size"].begin()->first;
  EXPECT_EQ(key, ids[""] + BE64(~uint64_t{8192}) + BE64(4ull << 32));
}

// Entries name their parents' ids and ranks follow path order, whatever
// order the ids were drawn in: siblings whose names sort before "/" ("a!",
// "a.b") come between a directory and its entries, and deep paths are met
// before their ancestors' own records.
TEST_F(FinalizeTest, ParentsAndRanksInPathOrder) {
  auto db = Fresh();
  std::vector<ScanRecord> recs = {Dir(""),
                                  File("a/b/c/deep", 4096, 1, 1),
                                  File("z", 8192, 1, 2),
                                  Dir("a!"),
                                  File("a!/x", 4096, 1, 3),
                                  Dir("a/b/c"),
                                  Dir("a/b"),
                                  File("a/b!", 4096, 1, 4),
                                  File("a/b/y", 4096, 1, 5),
                                  Dir("a.b"),
                                  File("a.b/q", 4096, 1, 6),
                                  File("a/0", 4096, 1, 7),
                                  Dir("a"),
                                  Dir("a/b/c/e"),
                                  File("a/b/c/e/f", 1, 1, 8)};
  Record(*db, recs);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *db).ok());
  Dumped all = DumpAll(*db);
  std::vector<std::string> paths;
  for (const auto& r : recs) paths.push_back(r.path);
  std::map<std::string, std::string> ids;
  ASSERT_TRUE(db->View([&](bs::Tx& tx) -> base::Error {
                  for (const std::string& p : paths) {
                    ids[p] = CompactRef(tx, p).value_or("");
                  }
                  return {};
                }).ok());
  std::multiset<std::pair<std::string, std::string>> want, got;
  for (const std::string& p : paths) {
    if (!p.empty()) want.insert({ids[std::string(ParentPath(p))], ids[p]});
  }
  for (const auto& [k, v] : all["child-size"]) got.insert({k.substr(0, 8), v});
  EXPECT_EQ(got, want);
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(all["path-ranks"].size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(all["path-ranks"][ids[paths[i]]], BE64((i + 1) << 32))
        << paths[i];
  }
}

TEST_F(FinalizeTest, RootOnlyAndNoRankBucket) {
  auto db = Fresh();
  Record(*db, {Dir("")});
  ASSERT_TRUE(FinalizeCompact(base::Context(), *db).ok());
  Dumped all = DumpAll(*db);
  EXPECT_EQ(all["path-ranks"].size(), 1u);
  EXPECT_EQ(all["path-ranks"].begin()->second, BE64(1ull << 32));
  EXPECT_TRUE(all["child-size"].empty());
  EXPECT_TRUE(all["top-logical"].empty());

  auto db2 = Fresh("b.db");
  Record(*db2, {Dir(""), File("f", 1)});
  ASSERT_TRUE(
      db2->Update([](bs::Tx& tx) { return tx.DeleteBucket(kPathRanks); }).ok());
  ASSERT_TRUE(FinalizeCompact(base::Context(), *db2).ok());
  Dumped all2 = DumpAll(*db2);
  EXPECT_EQ(all2.count("path-ranks"), 0u);
  EXPECT_EQ(all2["capacity-format"].count("rank-mode"), 0u);
  EXPECT_EQ(all2["child-size"].size(), 1u);
}

std::vector<ScanRecord> WideTree(int files) {
  std::vector<ScanRecord> recs = {Dir("")};
  for (int d = 0; d < 10; ++d) recs.push_back(Dir("d" + std::to_string(d)));
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string p = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    // Few distinct sizes, so equal metrics are common.
    recs.push_back(File(p, 4096 * (rng() % 4), 1, 100 + i, rng() % 1000));
  }
  return recs;
}

// A build reads `paths` for its indexes ahead, beside the copy of its
// staged buckets (as a full build stages them), and finalize takes the rows
// read only when it rewrote none of them (the scan gave the hard-link
// owners and the directories' totals): the indexes equal those of a file
// finalized without a read ahead, whatever finalize recomputes, and whether
// the indexes' keys were sorted as soon as the rows were read. The tree
// has siblings whose names sort before "/" and paths met before their
// ancestors.
TEST_F(FinalizeTest, PathsReadAheadGiveTheIndexesOfFinalize) {
  std::vector<ScanRecord> records = WideTree(3000);
  for (const char* d : {"a", "a/b", "a/b/c", "a!", "a.b", "a b", "a/b c"}) {
    records.push_back(Dir(d));
  }
  int n = 0;
  for (const char* f : {"a/b/c/deep", "a!/x", "a/b!", "a/b/y", "a.b/q", "a/0",
                        "a b/z", "a/b c/w", "a/b/c/e"}) {
    records.push_back(File(f, 4096 * (1 + n % 3), 1, 9000 + n, n));
    ++n;
  }
  // Metrics whose differences lie on both sides of bit 32 and far above
  // it, equal ones among them, near ones (47 and 48 bytes differ in five
  // bits below the highest), and times before 1970.
  records.push_back(Dir("big"));
  const uint64_t sizes[] = {uint64_t{1} << 40,
                            (uint64_t{1} << 40) + 4096,
                            uint64_t{1} << 33,
                            4096,
                            uint64_t{1} << 33,
                            (uint64_t{3} << 61) + 8192,
                            47,
                            48,
                            94,
                            96};
  const int64_t times[] = {
      -5, -1000000000000, 1000000000000, 0, -5, INT64_MIN + 1, 47, 48, 1, 2};
  for (int i = 0; i < 10; ++i) {
    records.push_back(
        File("big/" + std::to_string(i), sizes[i], 1, 9500 + i, times[i]));
  }
  struct Case {
    bool owners, summaries;
    bool presort;  // the indexes' keys sorted as soon as the paths are read
  };
  for (Case c : {Case{true, true, false}, Case{true, true, true},
                 Case{true, false, true}, Case{false, true, false}}) {
    std::string tag = std::to_string(c.owners) + std::to_string(c.summaries) +
                      std::to_string(c.presort);
    SCOPED_TRACE(tag);
    base::Context ctx =
        base::Context()
            .WithValue(kOwnersKey, std::make_shared<const bool>(c.owners))
            .WithValue(kSummariesKey,
                       std::make_shared<const bool>(c.summaries));
    auto plain = Fresh("plain" + tag + ".db");
    Record(*plain, records);
    ASSERT_TRUE(FinalizeCompact(ctx, *plain).ok());

    auto db = Fresh("ahead" + tag + ".db");
    std::unique_ptr<IndexesAhead> ahead =
        ReadPathsAhead(ctx, *db, records, c.presort);
    ASSERT_NE(ahead, nullptr);
    ahead->read = true;
    base::Context actx = ctx.WithValue(kIndexesAheadKey,
                                       std::make_shared<const IndexesAheadSlot>(
                                           IndexesAheadSlot{ahead.get()}));
    ASSERT_TRUE(FinalizeCompact(actx, *db).ok());
    ahead.reset();
    Dumped want = DumpAll(*plain), got = DumpAll(*db);
    EXPECT_EQ(want["child-size"].size(), records.size() - 1);
    for (auto name :
         {kChildSize, kChildLogical, kChildCount, kChildTime, kTopAttributed,
          kTopLogical, kPathRanks, kCapacityFormat}) {
      EXPECT_TRUE(want[std::string(name)] == got[std::string(name)]) << name;
    }
  }
  ExpectOnlyTreeFiles();
}

// A build stopped once its paths were read drops its read ahead while the
// indexes' early sorts may still run: it waits for them, gives back all its
// memory and leaves no sort directory.
TEST_F(FinalizeTest, ReadAheadDroppedWhileItsSortsRun) {
  std::vector<ScanRecord> records = WideTree(20000);
  base::Context ctx =
      base::Context()
          .WithValue(kOwnersKey, std::make_shared<const bool>(true))
          .WithValue(kSummariesKey, std::make_shared<const bool>(true));
  internal::membudget::Pool pool(128 << 20);
  internal::membudget::Scope scope = pool.NewScope(0);
  ctx = internal::membudget::WithScope(ctx, scope);
  auto db = Fresh("dropped.db");
  std::unique_ptr<IndexesAhead> ahead = ReadPathsAhead(ctx, *db, records, true);
  ASSERT_NE(ahead, nullptr);
  EXPECT_GT(scope.GetStats().used, 0u);
  ahead.reset();
  EXPECT_EQ(scope.GetStats().used, 0u);
  ExpectOnlyTreeFiles();
}

TEST_F(FinalizeTest, SpilledBuildIsByteIdenticalAndLeavesNothing) {
  auto records = WideTree(4000);
  auto mem = Fresh("mem.db");
  Record(*mem, records);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *mem).ok());

  auto spill = Fresh("spill.db");
  Record(*spill, records);
  // Records, as a file too large to be kept by path sorts them.
  SetCompactIndexForTesting(false);
  base::ScopeExit restore([] { SetCompactIndexForTesting(true); });
  // 1.5 MiB of room: a 768 KiB buffer (about 19,660 records) for 28,077.
  internal::membudget::Pool pool(1572864);
  internal::membudget::Scope scope = pool.NewScope(0);
  base::Context ctx = internal::membudget::WithScope(base::Context(), scope);
  ASSERT_TRUE(FinalizeCompact(ctx, *spill).ok());
  EXPECT_EQ(scope.GetStats().used, 0u);
  EXPECT_GT(scope.GetStats().peak, 786432u);

  Dumped a = DumpAll(*mem), b = DumpAll(*spill);
  for (auto name : {kChildSize, kChildLogical, kChildCount, kChildTime,
                    kTopAttributed, kTopLogical, kPathRanks}) {
    EXPECT_TRUE(a[std::string(name)] == b[std::string(name)]) << name;
    EXPECT_FALSE(a[std::string(name)].empty()) << name;
  }
  ExpectOnlyTreeFiles();
}

// A fresh file keeps its ranks by id in memory and loads `path-ranks` at
// the end; a file with many free pages (its old tables dropped) puts them
// through transactions as the paths are read. Both give the same buckets,
// and a stop while the paths are read leaves the ranks unwritten. The tree
// is large enough for the sort buffer's pages to be mapped ahead.
TEST_F(FinalizeTest, RanksKeptByIdAndRanksPutInBatchesGiveTheSameBuckets) {
  auto records = WideTree(16000);
  auto dense = Fresh("dense.db");
  Record(*dense, records);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *dense).ok());

  auto batched = Fresh("batched.db");
  Record(*batched, records);
  ASSERT_TRUE(batched
                  ->Update([](bs::Tx& tx) -> base::Error {
                    auto b = tx.CreateBucket("dropped");
                    if (!b) return b.error();
                    std::string v(1024, 'x');
                    for (int i = 0; i < 4000; ++i) {
                      if (base::Error e = (*b)->Put(BE64(i), v)) return e;
                    }
                    return {};
                  })
                  .ok());
  ASSERT_TRUE(
      batched->Update([](bs::Tx& tx) { return tx.DeleteBucket("dropped"); })
          .ok());
  auto free_pages = batched->FreePages();
  ASSERT_TRUE(free_pages.has_value());
  ASSERT_GT(*free_pages, 256u);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *batched).ok());

  Dumped a = DumpAll(*dense), b = DumpAll(*batched);
  for (auto name : {kChildSize, kChildLogical, kChildCount, kChildTime,
                    kTopAttributed, kTopLogical, kPathRanks, kCapacityFormat}) {
    EXPECT_EQ(a[std::string(name)].size(), b[std::string(name)].size()) << name;
    EXPECT_TRUE(a[std::string(name)] == b[std::string(name)]) << name;
  }
  EXPECT_EQ(a["path-ranks"].size(), 16011u);

  auto stopped = Fresh("stopped.db");
  Record(*stopped, records);
  int calls = 0;
  base::Context ctx = base::Context().WithValue(
      kCheckpointKey, std::make_shared<const CheckpointFn>([&]() {
        return ++calls == 5 ? base::NewError("stopped here") : base::Error();
      }));
  base::Error err = BuildSortedIndexes(ctx, *stopped);
  EXPECT_NE(err.Message().find("stopped here"), std::string::npos);
  Dumped c = DumpAll(*stopped);
  EXPECT_TRUE(c["path-ranks"].empty());
  EXPECT_TRUE(c["child-size"].empty());
}

TEST_F(FinalizeTest, SpillWithManyRunsMergesThemAndGivesTheSameBuckets) {
  // Four runs under a cap of two: runs are merged into one more than once
  // before the final merge, and the buckets still equal the in-memory
  // build's.
  auto records = WideTree(10000);
  auto mem = Fresh("mem.db");
  Record(*mem, records);
  ASSERT_TRUE(FinalizeCompact(base::Context(), *mem).ok());

  auto spill = Fresh("spill.db");
  Record(*spill, records);
  SetMaxIndexRunsForTesting(2);
  SetCompactIndexForTesting(false);
  base::ScopeExit restore([] {
    SetMaxIndexRunsForTesting(32);
    SetCompactIndexForTesting(true);
  });
  internal::membudget::Pool pool(1572864);
  base::Context ctx =
      internal::membudget::WithScope(base::Context(), pool.NewScope(0));
  ASSERT_TRUE(FinalizeCompact(ctx, *spill).ok());
  Dumped a = DumpAll(*mem), b = DumpAll(*spill);
  for (auto name : {kChildSize, kChildLogical, kChildCount, kChildTime,
                    kTopAttributed, kTopLogical, kPathRanks}) {
    EXPECT_EQ(a[std::string(name)].size(), b[std::string(name)].size()) << name;
    EXPECT_TRUE(a[std::string(name)] == b[std::string(name)]) << name;
  }
  EXPECT_EQ(a["path-ranks"].size(), 10011u);
}

TEST_F(FinalizeTest, SpilledBuildStoppedWhileWritingGivesTheStopAndCleansUp) {
  // The spilled runs are merged a few batches ahead of the writes: a stop
  // at any of the last checkpoints (the writes of the merged stream, with
  // merged batches still waiting) ends the merge too, gives the stop and
  // leaves no sort files.
  SetCompactIndexForTesting(false);
  base::ScopeExit restore([] { SetCompactIndexForTesting(true); });
  ExpectStopsWhileWriting(WideTree(10000), 1572864);
}

// A fresh file's records are kept by path and each index sorted whole and
// loaded beside the others (the default), or in chunks of key ranges, one
// index after another or each loaded beside the others chunk by chunk; the
// buckets equal those of the records sorted in memory, whatever the chunks'
// size: chunks far smaller than the ranges of the sample end early and the
// next one starts where they ended.
TEST_F(FinalizeTest, IndexesKeptByPathEqualRecordsSortedInMemory) {
  auto records = WideTree(8000);
  auto sorted = Fresh("records.db");
  Record(*sorted, records);
  {
    SetCompactIndexForTesting(false);
    base::ScopeExit restore([] { SetCompactIndexForTesting(true); });
    ASSERT_TRUE(FinalizeCompact(base::Context(), *sorted).ok());
  }
  Dumped want = DumpAll(*sorted);
  EXPECT_EQ(want["child-size"].size(), 8010u);
  struct Case {
    size_t chunk;
    bool split;   // at keys of a sample, or only where chunks fill up
    size_t side;  // keys a worker holds, loading side by side in chunks
  };
  for (Case c : {Case{0, true, 0}, Case{100000, true, 0}, Case{2000, true, 0},
                 Case{64, true, 0}, Case{2000, false, 0}, Case{500, false, 0},
                 Case{0, true, 3000}, Case{0, true, 64}, Case{0, false, 700},
                 Case{0, true, 100000}}) {
    std::string tag = std::to_string(c.chunk) + (c.split ? "s" : "") + "-" +
                      std::to_string(c.side);
    SCOPED_TRACE(tag);
    auto db = Fresh("chunk" + tag + ".db");
    Record(*db, records);
    SetCompactIndexForTesting(true, c.chunk, c.split);
    SetSideBySideChunkForTesting(c.side);
    base::ScopeExit restore([] {
      SetCompactIndexForTesting(true);
      SetSideBySideChunkForTesting(0);
    });
    BuildTimings timings;
    base::Context ctx = base::Context().WithValue(
        kTimingsKey,
        std::make_shared<const TimingsSlot>(TimingsSlot{&timings}));
    ASSERT_TRUE(FinalizeCompact(ctx, *db).ok());
    EXPECT_EQ(timings.index_entries, 6 * 8010);
    Dumped got = DumpAll(*db);
    for (auto name :
         {kChildSize, kChildLogical, kChildCount, kChildTime, kTopAttributed,
          kTopLogical, kPathRanks, kCapacityFormat}) {
      EXPECT_TRUE(want[std::string(name)] == got[std::string(name)]) << name;
    }
  }
}

// A build kept by path with room for every index whole loads the tables
// side by side, its checkpoints taken on the caller's thread as each table
// ends: a stop at any of them (the last one before the rank marker, one a
// table, one before the loads) gives the stop and leaves no sort files.
TEST_F(FinalizeTest, IndexesLoadedSideBySideStopAtEachCheckpoint) {
  ExpectStopsWhileWriting(WideTree(10000), 0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
}

// The same when each index is loaded beside the others in chunks.
TEST_F(FinalizeTest, IndexesLoadedSideBySideInChunksStopAtEachCheckpoint) {
  SetSideBySideChunkForTesting(1500);
  base::ScopeExit restore([] { SetSideBySideChunkForTesting(0); });
  ExpectStopsWhileWriting(WideTree(10000), 0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
}

// A stop at any checkpoint of the writes of a build kept by path (its
// chunks sorted ahead on a thread) gives the stop and leaves no sort files.
TEST_F(FinalizeTest, IndexesKeptByPathStoppedWhileWritingGiveTheStop) {
  SetCompactIndexForTesting(true, 1000);
  base::ScopeExit restore([] { SetCompactIndexForTesting(true); });
  ExpectStopsWhileWriting(WideTree(10000), 0);
}

TEST_F(FinalizeTest, TooLittleMemoryFailsBeforeWriting) {
  auto db = Fresh();
  Record(*db, {Dir(""), File("f", 1)});
  internal::membudget::Pool pool(120 << 10);
  base::Context ctx =
      internal::membudget::WithScope(base::Context(), pool.NewScope(0));
  base::Error err = BuildSortedIndexes(ctx, *db);
  EXPECT_TRUE(base::Is(err, internal::membudget::kErrExhausted));
  EXPECT_TRUE(DumpAll(*db)["child-size"].empty());
}

TEST_F(FinalizeTest, CancelledWalkStopsBeforeItsNextBatch) {
  auto db = Fresh();
  Record(*db, WideTree(3000));
  base::CancelScope cancel{base::Context()};
  int batches = 0;
  base::Error err = VisitRangeBatches(
      cancel.ctx(), *db, kNodes, "", true,
      [&](bs::Tx&, std::string_view key, std::string_view rec) -> base::Error {
        EXPECT_EQ(rec.size(), 101u);
        if (key == std::string(1, '\0') + "d9/f999") {
          ++batches;
          cancel.Cancel();
        }
        return {};
      });
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_EQ(batches, 1);
}

TEST(VisitRangeBatchesTest, ResumesAfterDeletesAndAdds) {
  TempDir dir;
  auto db = OpenTreeFile(dir.Join("t.db"), false);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)
                  ->Update([](bs::Tx& tx) -> base::Error {
                    auto b = tx.CreateBucket("b");
                    if (!b) return b.error();
                    for (int i = 0; i < 3000; ++i) {
                      char k[16];
                      snprintf(k, sizeof k, "p%05d", i);
                      if (auto e = (*b)->Put(k, "v")) return e;
                    }
                    return (*b)->Put("q", "outside");
                  })
                  .ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(VisitRangeBatches(base::Context(), **db, "b", "p", false,
                                [&](bs::Tx& tx, std::string_view k,
                                    std::string_view) -> base::Error {
                                  seen.emplace_back(k);
                                  // Deleting what was visited never makes
                                  // the walk repeat or skip.
                                  return tx.GetBucket("b")->Delete(k);
                                })
                  .ok());
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  base::Error missing =
      VisitRangeBatches(base::Context(), **db, "none", "", false,
                        [](bs::Tx&, std::string_view, std::string_view) {
                          return base::Error();
                        });
  EXPECT_TRUE(base::Is(missing, kErrCorrupt));
}

TEST(IndexSortTest, RadixAndComparisonGiveIndexOrder) {
  std::mt19937_64 rng(3);
  for (size_t n : {63u, 64u, 5000u, 100000u}) {
    std::vector<IndexRecord> recs(n);
    for (auto& r : recs) {
      r = {rng() % 7, rng() % 3, rng() % 4 == 0 ? 0 : rng(), rng() % 50 + 1,
           rng() | 1};
      if (r.bucket == 4 || r.bucket == 5) r.prefix = rng() % 2 ? 'd' : 'f';
      if (r.bucket == 6) r.prefix = r.value = 0;
    }
    // The threaded sort leaves exactly what the serial one leaves, records
    // equal in index order included.
    std::vector<IndexRecord> threaded = recs;
    SortIndexRecords(threaded, 4);
    RadixIndex(recs, 0);
    ASSERT_EQ(threaded, recs) << n;
    for (size_t i = 1; i < n; ++i) {
      ASSERT_LE(CompareIndex(recs[i - 1], recs[i]), 0) << n << " at " << i;
      // Index order is the byte order of the keys within one bucket.
      if (recs[i - 1].bucket == recs[i].bucket) {
        ASSERT_LE(IndexKey(recs[i - 1]), IndexKey(recs[i]));
      }
    }
  }
}

TEST(IndexSortTest, RunFiles) {
  TempDir dir;
  auto write = [&](const std::string& name, std::vector<IndexRecord> recs,
                   size_t cut) {
    std::string p = dir.Join(name);
    FILE* f = fopen(p.c_str(), "wb");
    for (auto& r : recs) EXPECT_TRUE(WriteIndexRecord(f, r).ok());
    fclose(f);
    if (cut) {
      EXPECT_EQ(truncate(p.c_str(), 33 * recs.size() - cut), 0);
    }
    return p;
  };
  std::string a = write("a", {{0, 1, 9, 1, 1}, {0, 1, 5, 2, 2}}, 0);
  std::string b = write("b", {{0, 1, 7, 3, 3}, {1, 1, 5, 1, 4}}, 0);
  std::string empty = write("e", {}, 0);
  auto merged = MergeIndexRuns(base::Context(), a, b, dir.path());
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  FILE* f = fopen(merged->c_str(), "rb");
  std::vector<uint64_t> ids;
  IndexRecord r;
  while (ReadIndexRecord(f, &r).value_or(false)) ids.push_back(r.id);
  fclose(f);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 2, 4}));
  auto with_empty = MergeIndexRuns(base::Context(), empty, a, dir.path());
  EXPECT_TRUE(with_empty.has_value());

  std::string cut = write("c", {{0, 1, 9, 1, 1}, {0, 1, 5, 2, 2}}, 5);
  auto bad = MergeIndexRuns(base::Context(), cut, a, dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), kErrCorrupt));
  EXPECT_TRUE(base::Is(bad.error(), base::kErrUnexpectedEOF));
  std::string invalid = write("i", {{4, 'x', 1, 1, 1}}, 0);
  FILE* g = fopen(invalid.c_str(), "rb");
  EXPECT_TRUE(base::Is(ReadIndexRecord(g, &r).error(), kErrCorrupt));
  fclose(g);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
