#include "zodoriduvi/spacesnapshot/seed.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/threads_for_testing.h"
#include "gtest/gtest.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;

ScanRecord File(std::string path, uint64_t alloc, uint64_t links = 1,
                uint64_t inode = 0, int64_t mtime = 5) {
  ScanRecord r;
  r.path = std::move(path);
  r.logical_bytes = alloc / 2 + 1;
  r.allocated_bytes = alloc;
  r.attributed_bytes = alloc;
  r.hard_links = links;
  r.inode = inode;
  r.device = 9;
  r.modified = mtime;
  r.mode = 0644;
  r.complete = true;
  return r;
}

ScanRecord Dir(std::string path, bool complete = true, int64_t mtime = 3) {
  ScanRecord r;
  r.path = std::move(path);
  r.directory = true;
  r.allocated_bytes = 4096;
  r.attributed_bytes = 4096;
  r.modified = mtime;
  r.complete = complete;
  r.mode = 0x800001ed;
  return r;
}

using testing::Dumped;
Dumped DumpAll(bs::DB& db) { return testing::DumpAll(db, true); }

// A fresh build's tree file of the stream: recorded, then finalized.
void FreshTree(const std::string& path, const std::vector<ScanRecord>& recs) {
  auto db = OpenTreeFile(path, false);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(
      (*db)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
  {
    Recorder rec(db->get(), "", nullptr, nullptr, false);
    for (const ScanRecord& r : recs) ASSERT_TRUE(rec.Observe(r).ok());
    ASSERT_TRUE(rec.Flush().ok());
  }
  ASSERT_TRUE(FinalizeCompact(base::Context(), **db).ok());
  ASSERT_TRUE((*db)->Close().ok());
}

std::vector<ScanRecord> Join(std::vector<ScanRecord> a,
                             const std::vector<ScanRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The delta of two streams sharing `body`, as a caller keeps it: the body's
// last record of every path the tails name (with their ancestors).
SeedDelta DeltaOf(const std::vector<ScanRecord>& body,
                  const std::vector<ScanRecord>& seed_tail,
                  const std::vector<ScanRecord>& tail) {
  std::set<std::string> named;
  for (const auto* t : {&seed_tail, &tail}) {
    for (const ScanRecord& r : *t) {
      std::string_view p = r.path;
      for (;;) {
        named.insert(std::string(p));
        if (p.empty()) break;
        p = ParentPath(p);
      }
    }
  }
  std::map<std::string, ScanRecord> last;
  for (const ScanRecord& r : body) {
    if (named.count(r.path)) last[r.path] = r;
  }
  SeedDelta d;
  d.seed_tail = seed_tail;
  d.tail = tail;
  for (auto& [p, r] : last) d.shared.push_back(r);
  return d;
}

struct Case {
  std::string name;
  std::vector<ScanRecord> seed_tail;
  std::vector<ScanRecord> tail;
  bool applies = true;
};

TEST(SeedTest, SeededEqualsFresh) {
  // The shared part: a root, a directory of files (two of them links of
  // one inode), a deep chain, and a second top-level directory.
  const std::vector<ScanRecord> body = {
      Dir(""),
      Dir("m"),
      File("m/a", 8192, 2, 77),
      File("m/b", 8192, 2, 77),
      File("m/c", 4096, 1, 5, 40),
      Dir("m/d"),
      Dir("m/d/e"),
      Dir("m/d/e/f"),
      File("m/d/e/f/g", 12288, 1, 6, 90),
      Dir("s", true, 7),
      File("s/x", 4096, 1, 8),
  };
  const std::vector<Case> cases = {
      {"marker replaced",
       {Dir("n1"), Dir("n1", false), Dir("", false)},
       {Dir("n2"), Dir("n2", false), Dir("", false)}},
      {"marker added last", {}, {Dir("zz"), Dir("zz", false), Dir("", false)}},
      {"last node removed", {File("t", 4096, 1, 9, 99)}, {}},
      {"deep delta",
       {File("m/d/e/f/h", 4096, 1, 9, 99)},
       {File("m/d/e/f/h", 8192, 1, 10, 120), Dir("m/d/e/f", false)}},
      {"new directory chain",
       {Dir("r"), Dir("r/q"), File("r/q/z", 4096, 1, 11)},
       {Dir("r"), Dir("r/q"), Dir("r/q/w", false)}},
      {"hard link owner moves",
       {File("m/0", 8192, 2, 77)},
       {File("m/00", 8192, 2, 77)}},
      // "z" owns the inode while it is there (its order key is the least).
      {"hard link released", {File("z", 8192, 2, 77)}, {}},
      {"shared node recorded again",
       {Dir("s", false, 7)},
       {File("s/x", 8192, 1, 8), Dir("s", true, 70)}},
      {"empty delta", {}, {}},
      // The new path sorts after kept paths the removed one sorted before,
      // or a removal or an addition has kept paths after it: every rank
      // between would move.
      {"ranks would move", {Dir("a1", false)}, {Dir("z1", false)}, false},
      {"removal leaves a gap", {Dir("a1", false)}, {}, false},
      {"addition opens a gap", {}, {Dir("a1", false)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FreshTree(dir.Join("seed.db"), Join(body, c.seed_tail));
    FreshTree(dir.Join("want.db"), Join(body, c.tail));
    std::filesystem::copy_file(dir.Join("seed.db"), dir.Join("got.db"));
    SeedDelta d = DeltaOf(body, c.seed_tail, c.tail);
    {
      auto seed = OpenTreeFile(dir.Join("seed.db"), true);
      ASSERT_TRUE(seed.has_value());
      auto kept = RanksKept(**seed, DeltaPaths(d));
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, c.applies);
      ASSERT_TRUE((*seed)->Close().ok());
    }
    auto got = OpenTreeFile(dir.Join("got.db"), false);
    ASSERT_TRUE(got.has_value());
    base::Error err = ApplySeed(base::Context(), **got, d);
    if (!c.applies) {
      EXPECT_TRUE(base::Is(err, kErrSeedMismatch)) << err.Message();
      ASSERT_TRUE((*got)->Close().ok());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_TRUE(FinalizeCompact(base::Context(), **got).ok());
    ASSERT_TRUE(ValidateDB(**got).ok());
    auto want = OpenTreeFile(dir.Join("want.db"), true);
    ASSERT_TRUE(want.has_value());
    Dumped w = DumpAll(**want);
    Dumped g = DumpAll(**got);
    EXPECT_EQ(w.size(), g.size());
    for (const auto& [bucket, rows] : w) {
      EXPECT_EQ(rows, g[bucket]) << "bucket " << bucket;
    }
    ASSERT_TRUE((*want)->Close().ok());
    ASSERT_TRUE((*got)->Close().ok());
  }
}

TEST(SeedTest, RefusesACopyOfAnotherStream) {
  TempDir dir;
  const std::vector<ScanRecord> body = {Dir(""), Dir("m"), File("m/a", 4096)};
  FreshTree(dir.Join("seed.db"), body);
  auto db = OpenTreeFile(dir.Join("seed.db"), false);
  ASSERT_TRUE(db.has_value());
  struct Bad {
    std::string name;
    SeedDelta d;
  };
  std::vector<Bad> bad(3);
  bad[0].name = "removed path missing";
  bad[0].d.seed_tail = {Dir("zz")};
  bad[0].d.shared = {Dir("")};
  bad[1].name = "removed path from the shared part";
  bad[1].d.seed_tail = {Dir("m")};
  bad[1].d.shared = {Dir("")};
  bad[2].name = "shared path missing";
  bad[2].d.shared = {Dir("q")};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    base::Error err = ApplySeed(base::Context(), **db, b.d);
    EXPECT_TRUE(base::Is(err, kErrSeedMismatch)) << err.Message();
  }
  ASSERT_TRUE((*db)->Close().ok());
}

// The walk order of a tree: each directory's entries in name order right
// after it, each entry's subtree before the next entry.
std::vector<ScanRecord> WalkOrder(std::vector<ScanRecord> recs) {
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    size_t from = 0;
    while (!p.empty()) {
      size_t slash = p.find('/', from);
      out.push_back(p.substr(from, slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return out;
  };
  std::stable_sort(recs.begin(), recs.end(),
                   [&](const ScanRecord& a, const ScanRecord& b) {
                     return parts(a.path) < parts(b.path);
                   });
  return recs;
}

// A scan's order: level by level, so ids follow neither the walk nor the
// paths' byte order.
std::vector<ScanRecord> LevelOrder(std::vector<ScanRecord> recs) {
  auto depth = [](const std::string& p) {
    return p.empty() ? 0 : 1 + std::count(p.begin(), p.end(), '/');
  };
  std::stable_sort(recs.begin(), recs.end(),
                   [&](const ScanRecord& a, const ScanRecord& b) {
                     if (depth(a.path) != depth(b.path)) {
                       return depth(a.path) < depth(b.path);
                     }
                     return a.path < b.path;
                   });
  return recs;
}

// Copies `src` (with `labels`, through `cache` when given) and expects
// every bucket of the copy, finalized, to equal a tree recorded from
// `stream`.
void ExpectCopyOfEqualsRecorded(bs::DB& src,
                                const std::vector<ScanRecord>& stream,
                                const CopyLabels& labels,
                                CopyCache* cache = nullptr,
                                const base::Context& ctx = base::Context()) {
  TempDir dir;
  FreshTree(dir.Join("want.db"), stream);
  auto dst = OpenTreeFile(dir.Join("dst.db"), false);
  auto want = OpenTreeFile(dir.Join("want.db"), true);
  ASSERT_TRUE(dst && want);
  ASSERT_TRUE(
      (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
  base::Error err = RenumberedCopy(ctx, src, **dst, labels, cache);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(FinalizeCompact(base::Context(), **dst).ok());
  ASSERT_TRUE(ValidateDB(**dst).ok());
  const Dumped got = DumpAll(**dst);
  const Dumped expected = DumpAll(**want);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [bucket, rows] : expected) {
    EXPECT_EQ(got.count(bucket) ? got.at(bucket) : decltype(rows){}, rows)
        << bucket;
  }
  for (auto* db : {&*dst, &*want}) ASSERT_TRUE((*db)->Close().ok());
}

// Copies a tree recorded from `source` (with `labels`) and expects every
// bucket of the copy, finalized, to equal a tree recorded from `stream`.
// `spoil`, when given, changes the source's tree file first.
void ExpectCopyEqualsRecorded(
    const std::vector<ScanRecord>& source,
    const std::vector<ScanRecord>& stream, const CopyLabels& labels,
    const std::function<base::Error(bs::Tx&)>& spoil = nullptr) {
  TempDir dir;
  FreshTree(dir.Join("src.db"), source);
  if (spoil) {
    auto src = OpenTreeFile(dir.Join("src.db"), false);
    ASSERT_TRUE(src);
    ASSERT_FALSE((*src)->Update(spoil));
    ASSERT_TRUE((*src)->Close().ok());
  }
  auto src = OpenTreeFile(dir.Join("src.db"), true);
  ASSERT_TRUE(src);
  ExpectCopyOfEqualsRecorded(**src, stream, labels);
  ASSERT_TRUE((*src)->Close().ok());
}

// How a copy reads the source's child-* indexes: run by run whatever the
// runs (each run's seek taken to cost nothing), or into groups whatever
// the runs (one seek taken to cost more than any table's rows).
constexpr uint64_t kRunsAlways = 0;
constexpr uint64_t kRunsNever = uint64_t{1} << 40;
class SeekRows {
 public:
  explicit SeekRows(uint64_t rows) : was_(copy_span_seek_rows.load()) {
    copy_span_seek_rows = rows;
  }
  ~SeekRows() { copy_span_seek_rows = was_; }

 private:
  uint64_t was_;
};

// A tree of more rows than the copy hands over to its loading thread at
// once (some megabytes of them): long names, a few hard links between
// pairs of directories, an empty directory among them.
std::vector<ScanRecord> LargeTree() {
  std::vector<ScanRecord> recs = {Dir("")};
  const std::string pad(90, 'n');
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "d" + std::to_string(d) + pad;
    recs.push_back(Dir(dir));
    for (int f = 0; f < 300; ++f) {
      const std::string name = dir + "/" + pad + std::to_string(f);
      if (f % 50 == 0) {
        recs.push_back(File(name, 8192, 2, 100000 + (d / 2) * 1000 + f));
      } else {
        recs.push_back(File(name, 4096 * (f % 5 + 1)));
      }
    }
  }
  recs.push_back(Dir("e"));
  return recs;
}

// A tree recorded in one order and copied with its ids renumbered equals,
// row for row, the tree recorded in walk order.
TEST(RenumberedCopyTest, EqualsTheTreeRecordedInWalkOrder) {
  std::vector<ScanRecord> chain = {Dir("")};
  std::string deep;
  for (int i = 0; i < 40; ++i) {
    deep += (i ? "/d" : "d") + std::to_string(i);
    chain.push_back(Dir(deep));
  }
  chain.push_back(File(deep + "/f", 8192));
  chain.push_back(File("top", 4096));
  // Each directory of the chain also holds a file after its subdirectory:
  // the walk leaves forty runs of ids open at the deepest point.
  std::vector<ScanRecord> open_runs = {Dir("")};
  auto join = [](const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  };
  deep.clear();
  for (int i = 0; i < 40; ++i) {
    open_runs.push_back(File(join(deep, "z"), 4096 * (i % 3 + 1)));
    deep = join(deep, "d" + std::to_string(i));
    open_runs.push_back(Dir(deep));
  }
  struct Case {
    std::string name;
    std::vector<ScanRecord> recs;
  };
  const std::vector<Case> cases = {
      {"names whose byte order is not the walk's",
       {Dir(""), Dir("a"), File("a/x", 4096), Dir("a/b"), File("a/b/c", 8192),
        Dir("a-b"), File("a-b/y", 4096), File("a.c", 4096), File("a!", 4096),
        Dir("a b"), File("a b/z", 4096), File("a0", 12288)}},
      {"hard links",
       {Dir(""), Dir("p"), File("p/f", 8192, 2, 77), Dir("q"),
        File("q/g", 8192, 2, 77), Dir("r"), File("r/h", 4096, 3, 78),
        File("r/i", 4096, 3, 78), File("s", 4096, 2, 79)}},
      {"a deep chain", chain},
      {"a deep chain with a file beside each directory", open_runs},
      {"empty directories",
       {Dir(""), Dir("e1"), Dir("e1/e2"), Dir("e3"), File("e3/f", 4096),
        Dir("e3/e4"), Dir("e5", false)}},
      {"the root alone", {Dir("")}},
      {"more rows than one hand-over", LargeTree()},
  };
  for (uint64_t seek : {kRunsNever, kRunsAlways}) {
    SeekRows rows(seek);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", seek " + std::to_string(seek));
      ExpectCopyEqualsRecorded(LevelOrder(c.recs), WalkOrder(c.recs), {});
    }
  }
}

// A source open for writing has one connection: its tables are copied one
// after another on the copy's own thread, with the same rows.
TEST(RenumberedCopyTest, ASourceOpenForWritingGivesTheSameRows) {
  const std::vector<ScanRecord> recs = LargeTree();
  TempDir dir;
  FreshTree(dir.Join("src.db"), LevelOrder(recs));
  auto src = OpenTreeFile(dir.Join("src.db"), false);
  ASSERT_TRUE(src);
  ExpectCopyOfEqualsRecorded(**src, WalkOrder(recs), {});
  ASSERT_TRUE((*src)->Close().ok());
}

// The indexes are copied side by side when the copy's memory allows (the
// workers sharing fewer groups than they are when those do not all fit),
// else one after another, or built afresh when not even one group fits,
// and the source's nodes read from memory or run by run: every way leaves
// the same rows.
TEST(RenumberedCopyTest, EveryMemoryBudgetLeavesTheSameIndexes) {
  const std::vector<ScanRecord> recs = LargeTree();
  // Its directories numbered in reverse, each one's entries are a run of
  // its own in the child-* indexes, too many runs for a copy to read: it
  // reads the indexes into groups. Numbered nearly as the walk numbers
  // (but for one directory, so that the copy moves the rest), it reads
  // them run by run, with no group to hold.
  const std::vector<ScanRecord> walk = WalkOrder(recs);
  std::vector<ScanRecord> reversed = {walk.front()};
  for (size_t end = walk.size() - 1; end > 1; end -= 301) {
    reversed.insert(reversed.end(), walk.begin() + end - 301,
                    walk.begin() + end);
  }
  reversed.push_back(walk.back());
  ASSERT_EQ(reversed.size(), walk.size());
  std::vector<ScanRecord> nearly = walk;
  std::rotate(nearly.begin() + 1, nearly.begin() + 302, nearly.begin() + 603);
  for (const bool grouped : {true, false}) {
    TempDir dir;
    FreshTree(dir.Join("src.db"), grouped ? reversed : nearly);
    auto src = OpenTreeFile(dir.Join("src.db"), true);
    ASSERT_TRUE(src);
    // Side by side, with a group per worker or one group for all of them;
    // one table at a time (the loaders' room alone is over 4 MiB); and the
    // source's nodes read window by window below that, at 1 MiB run by run.
    // At 256 KiB not even one group (some 340 KiB) fits where the copy
    // reads the indexes into groups: it builds them afresh instead, as a
    // build's finalize builds them, with the same rows.
    struct Case {
      uint64_t budget;
      uint64_t group_room;
    };
    for (const Case c :
         {Case{uint64_t{64} << 20, 0}, Case{uint64_t{64} << 20, 1},
          Case{uint64_t{4} << 20, 0}, Case{uint64_t{1} << 20, 0},
          Case{uint64_t{256} << 10, 0}}) {
      SCOPED_TRACE(std::to_string(c.budget) + " " +
                   std::to_string(c.group_room) + (grouped ? " grouped" : ""));
      copy_group_room = c.group_room;
      base::ScopeExit reset([] { copy_group_room = 0; });
      internal::membudget::Pool pool(c.budget);
      internal::membudget::Scope scope = pool.NewScope(0);
      ExpectCopyOfEqualsRecorded(
          **src, WalkOrder(recs), {}, nullptr,
          internal::membudget::WithScope(base::Context(), scope));
      EXPECT_EQ(scope.GetStats().used, 0u);
    }
    ASSERT_TRUE((*src)->Close().ok());
  }
}

// A source read in several windows of nodes, each a pass over its table
// or over spans of its rows (windows of a few rows, ending anywhere in a
// directory's entries; spans of single rows, of runs of them, or none), is
// copied as one read in a single window.
TEST(RenumberedCopyTest, NodesReadInSeveralWindows) {
  const uint64_t was = copy_node_window_bytes.load();
  const uint64_t seek_was = copy_span_seek_rows.load();
  for (auto [window, seek] : {std::pair<uint64_t, uint64_t>{600, 0},
                              {600, 1},
                              {2000, 2},
                              {2000, 512}}) {
    SCOPED_TRACE(std::to_string(window) + " bytes, seek " +
                 std::to_string(seek));
    copy_node_window_bytes = window;
    copy_span_seek_rows = seek;
    std::vector<ScanRecord> recs = {Dir(""),
                                    Dir("a"),
                                    File("a/x", 4096),
                                    Dir("a/b"),
                                    File("a/b/c", 8192),
                                    File("a/y", 4096),
                                    Dir("d"),
                                    File("d/z", 4096),
                                    File("e", 4096)};
    ExpectCopyEqualsRecorded(LevelOrder(recs), WalkOrder(recs), {});
  }
  copy_node_window_bytes = was;
  copy_span_seek_rows = seek_was;
}

// Deletes the last row of a bucket.
base::Error DeleteLastRow(bs::Tx& tx, std::string_view bucket) {
  bs::Bucket* b = tx.GetBucket(bucket);
  if (b == nullptr) return kErrCorrupt;
  bs::Cursor c = b->NewCursor();
  if (!c.Last()) return kErrCorrupt;
  return b->Delete(c.key());
}

// Rewrites every row of a bucket through `row` (key and value in, the
// new ones out).
base::Error RewriteRows(
    bs::Tx& tx, std::string_view bucket,
    const std::function<void(std::string*, std::string*)>& row) {
  bs::Bucket* b = tx.GetBucket(bucket);
  if (b == nullptr) return kErrCorrupt;
  std::vector<std::pair<std::string, std::string>> rows;
  bs::Cursor c = b->NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    rows.emplace_back(c.key(), c.value());
  }
  if (c.error()) return c.error();
  for (auto& [k, v] : rows) {
    if (base::Error e = b->Delete(k)) return e;
  }
  for (auto& [k, v] : rows) {
    row(&k, &v);
    if (base::Error e = b->Put(k, v)) return e;
  }
  return {};
}

// A source whose path ranks are in key order but not its paths' positions
// (as a refresh can leave them) is copied with indexes built afresh, not
// taken from its own rows, and still equals the tree recorded in walk
// order.
TEST(RenumberedCopyTest, RanksThatAreNotPositionsAreBuiltAgain) {
  const std::vector<ScanRecord> recs = {Dir(""),
                                        Dir("a"),
                                        File("a/x", 4096),
                                        Dir("a/b"),
                                        File("a/b/c", 8192),
                                        Dir("a-b"),
                                        File("a-b/y", 4096),
                                        File("a.c", 4096),
                                        File("a0", 12288)};
  // Every rank doubled, in the ranks and in each index key that holds one.
  auto doubled = [](std::string* s, size_t at) {
    s->replace(at, 8, BE64(ReadBE64(s->substr(at)) * 2));
  };
  ExpectCopyEqualsRecorded(
      LevelOrder(recs), WalkOrder(recs), {}, [&](bs::Tx& tx) -> base::Error {
        if (base::Error e = RewriteRows(
                tx, kPathRanks,
                [&](std::string*, std::string* v) { doubled(v, 0); })) {
          return e;
        }
        for (std::string_view b : {kChildSize, kChildLogical, kChildCount,
                                   kChildTime, kTopAttributed, kTopLogical}) {
          if (base::Error e =
                  RewriteRows(tx, b, [&](std::string* k, std::string*) {
                    doubled(k, k->size() - 8);
                  })) {
            return e;
          }
        }
        return {};
      });
}

// A directory a composite writes around its inputs: no bytes of its own.
ScanRecord Written(std::string path, bool complete = true) {
  ScanRecord r;
  r.path = std::move(path);
  r.directory = true;
  r.mode = 2147483648u;
  r.complete = complete;
  return r;
}

// A copy with labels equals, row for row, the tree recorded from the
// composite's stream: the records before, the source's records in walk
// order below the label, the records after.
TEST(RenumberedCopyTest, WithLabelsEqualsTheComposite) {
  const std::vector<ScanRecord> trees[] = {
      {Dir(""), Dir("a"), File("a/x", 4096), Dir("a/b"), File("a/b/c", 8192),
       Dir("a-b"), File("a-b/y", 4096), File("a.c", 4096), File("a!", 4096),
       Dir("a b"), File("a b/z", 4096), File("a0", 12288)},
      {Dir(""), Dir("p"), File("p/f", 8192, 2, 77), Dir("q"),
       File("q/g", 8192, 2, 77), Dir("r", false), File("r/h", 4096, 3, 78),
       File("r/i", 4096, 3, 78), File("s", 4096, 2, 79), Dir("e"), Dir("e/e2")},
      {Dir("")},
  };
  struct Labels {
    std::string name;
    CopyLabels labels;
  };
  const std::vector<Labels> cases = {
      {"one container's view", {{Written("")}, "m", {}}},
      {"one container's view with a directory not ready",
       {{Written("")},
        "m",
        {Written("w"), Written("w", false), Written("", false)}}},
      {"containers, shared, and directories not ready",
       {{Written(""), Written("zz"), Written("c"), Written("shared")},
        "shared/x",
        {Written("c/w"), Written("c/w", false), Written("u"), Written("u/v"),
         Written("u/v", false), Written("", false)}}},
      {"a label that sorts before the containers",
       {{Written(""), Written("zz"), Written("c"), Written("0")}, "0/x", {}}},
      {"the root marked", {{}, "", {Written("", false)}}},
      {"directories named like the label, some between it and its entries",
       {{Written(""), Written("m-"), Written("l")},
        "m",
        {Written("m0"), Written("m!", false), Written("ma")}}},
      {"directories named like the label, all after its entries",
       {{Written(""), Written("m0")}, "m", {Written("mz", false)}}},
      // A copied file's inode row goes with it: the copy's inode rows
      // are then not left for after the records.
      {"a directory recorded after the label over a copied file",
       {{Written(""), Written("l")}, "m", {Written("m/a.c"), Written("m")}}},
      {"records after within the label: copied nodes change, paths added",
       {{Written(""), Written("l")},
        "m",
        {Written("m", false), Written("m/a", false), Written("m/a/new"),
         Written("m/0"), Written("m/zz"), Written("m/zz", false)}}},
  };
  for (size_t t = 0; t < 2 * std::size(trees); ++t) {
    // The second time, the child-* indexes read run by run.
    SeekRows rows(t < std::size(trees) ? kRunsNever : kRunsAlways);
    for (const Labels& c : cases) {
      SCOPED_TRACE(c.name + " of tree " + std::to_string(t));
      std::vector<ScanRecord> stream = c.labels.before;
      for (ScanRecord r : WalkOrder(trees[t % std::size(trees)])) {
        r.path = c.labels.label.empty() ? r.path
                 : r.path.empty()       ? c.labels.label
                                        : c.labels.label + "/" + r.path;
        stream.push_back(r);
      }
      stream.insert(stream.end(), c.labels.after.begin(), c.labels.after.end());
      ExpectCopyEqualsRecorded(LevelOrder(trees[t % std::size(trees)]), stream,
                               c.labels);
    }
  }
  // More rows than one hand-over, below the label the labels place deepest.
  const Labels& c = cases[2];
  std::vector<ScanRecord> stream = c.labels.before;
  for (ScanRecord r : WalkOrder(LargeTree())) {
    r.path = r.path.empty() ? c.labels.label : c.labels.label + "/" + r.path;
    stream.push_back(r);
  }
  stream.insert(stream.end(), c.labels.after.begin(), c.labels.after.end());
  ExpectCopyEqualsRecorded(LevelOrder(LargeTree()), stream, c.labels);
}

// One cache across the copies of a publication: a later copy of the same
// source under other labels takes the numbering the first worked out, a
// copy of another source works its own out, and each copy still equals
// the composite recorded from its stream.
TEST(RenumberedCopyTest, ACacheKeepsTheNumberingForCopiesOfTheSameSource) {
  const std::vector<ScanRecord> trees[] = {
      {Dir(""), Dir("a"), File("a/x", 4096), Dir("a/b"), File("a/b/c", 8192),
       Dir("a-b"), File("a-b/y", 4096), File("a.c", 4096), Dir("e"),
       File("a!", 4096), Dir("a b"), File("a b/z", 4096), File("a0", 12288)},
      {Dir(""), Dir("p"), File("p/f", 8192, 2, 77), Dir("q"),
       File("q/g", 8192, 2, 77), File("s", 4096, 2, 79), Dir("e"), Dir("e/e2")},
  };
  const CopyLabels one = {{Written("")}, "m", {}};
  const CopyLabels shared = {
      {Written(""), Written("zz"), Written("c"), Written("shared")},
      "shared/x",
      {Written("c/w"), Written("c/w", false), Written("", false)}};
  TempDir dir;
  std::vector<std::unique_ptr<bs::DB>> src;
  for (size_t t = 0; t < std::size(trees); ++t) {
    const std::string path = dir.Join("src" + std::to_string(t) + ".db");
    FreshTree(path, LevelOrder(trees[t]));
    auto db = OpenTreeFile(path, true);
    ASSERT_TRUE(db);
    src.push_back(std::move(*db));
  }
  auto stream = [&](size_t t, const CopyLabels& l) {
    std::vector<ScanRecord> out = l.before;
    for (ScanRecord r : WalkOrder(trees[t])) {
      r.path = r.path.empty() ? l.label : l.label + "/" + r.path;
      out.push_back(r);
    }
    out.insert(out.end(), l.after.begin(), l.after.end());
    return out;
  };
  CopyCache cache;
  const std::vector<std::pair<size_t, const CopyLabels*>> copies = {
      {0, &one},    {0, &shared}, {0, &one}, {1, &shared},
      {0, &shared}, {1, &one},    {1, &one}};
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto& [t, labels] = copies[i];
    SCOPED_TRACE("copy " + std::to_string(i));
    ExpectCopyOfEqualsRecorded(*src[t], stream(t, *labels), *labels, &cache);
  }
  for (auto& db : src) ASSERT_TRUE(db->Close().ok());
}

// Labels the copy cannot place are refused before anything is copied.
TEST(RenumberedCopyTest, RefusesLabelsItCannotPlace) {
  const std::vector<CopyLabels> bad = {
      {{}, "m", {}},                                 // the label's parent
      {{Written("c")}, "c/m", {}},                   // the root not first
      {{Written(""), Written("m")}, "m", {}},        // at the label
      {{Written(""), Written("m/n")}, "m", {}},      // below it
      {{Written(""), Written("a/b")}, "a/b/m", {}},  // parent not before
      {{Written("")}, "", {}},                       // before the root's label
      {{}, "", {File("f", 4096)}},                   // a file after
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    FreshTree(dir.Join("src.db"), {Dir(""), File("f", 4096)});
    auto src = OpenTreeFile(dir.Join("src.db"), true);
    auto dst = OpenTreeFile(dir.Join("dst.db"), false);
    ASSERT_TRUE(src && dst);
    ASSERT_TRUE(
        (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
    base::Error err = RenumberedCopy(base::Context(), **src, **dst, bad[i]);
    EXPECT_TRUE(base::Is(err, kErrSeedMismatch)) << err.Message();
    ASSERT_TRUE((*src)->Close().ok());
    ASSERT_TRUE((*dst)->Close().ok());
  }
}

// A tree file the copy cannot map is refused, for the caller to build
// afresh: a bucket it does not know, a node the walk does not reach (an
// entry missing from its directory, a directory whose entries the walk
// cannot know as one).
TEST(RenumberedCopyTest, RefusesWhatItCannotMap) {
  const std::vector<ScanRecord> recs = {Dir(""), Dir("m"), File("m/a", 4096),
                                        File("b", 4096)};
  struct Bad {
    std::string name;
    std::function<base::Error(bs::Tx&)> spoil;
  };
  const std::vector<Bad> bad = {
      {"unknown bucket",
       [](bs::Tx& tx) -> base::Error {
         auto b = tx.CreateBucket("extra");
         return b ? base::Error() : b.error();
       }},
      {"node outside the walk",
       [](bs::Tx& tx) { return DeleteLastRow(tx, kChildren); }},
      {"a directory without its names row",
       [](bs::Tx& tx) -> base::Error {
         bs::Bucket* names = tx.GetBucket(kNames);
         bs::Cursor c = names->NewCursor();
         for (bool ok = c.First(); ok; ok = c.Next()) {
           if (c.value().size() > 8 && c.value().substr(8) == "m") {
             return names->Delete(c.key());
           }
         }
         return kErrCorrupt;
       }},
      {"an entry below a file",
       [](bs::Tx& tx) -> base::Error {
         bs::Bucket* paths = tx.GetBucket(kPaths);
         auto v = paths->Get(std::string("\0b", 2));
         if (!v || !v->has_value()) return kErrCorrupt;
         return tx.GetBucket(kChildren)->Put(
             std::string((*v)->substr(0, 8)) + "x", BE64(1));
       }},
      {"an entry of an unknown id",
       [](bs::Tx& tx) -> base::Error {
         return tx.GetBucket(kChildren)->Put(BE64(1) + "zz", BE64(999));
       }},
      // The indexes are taken from the source's rows, which must be the
      // ones its nodes call for.
      {"an index row whose metric is stale",
       [](bs::Tx& tx) -> base::Error {
         return RewriteRows(tx, kTopLogical, [](std::string* k, std::string*) {
           (*k)[8] ^= 1;  // a byte of the complemented metric
         });
       }},
      {"an index row missing",
       [](bs::Tx& tx) { return DeleteLastRow(tx, kChildCount); }},
      {"an index row of another parent",
       [](bs::Tx& tx) -> base::Error {
         return RewriteRows(tx, kChildTime, [](std::string* k, std::string*) {
           if (ReadBE64(*k) != 1) k->replace(0, 8, BE64(1));
         });
       }},
      {"a refresh's work bucket",
       [](bs::Tx& tx) -> base::Error {
         auto b = tx.CreateBucket(kPendingIndex);
         return b ? base::Error() : b.error();
       }},
      // The inode rows are copied beside the indexes when their rows are
      // all of one size, else with the other tables: refused either way.
      {"an inode row of an unknown id",
       [](bs::Tx& tx) -> base::Error {
         return RewriteRows(tx, kInodePaths, [](std::string*, std::string* v) {
           *v = BE64(999);
         });
       }},
      {"an inode row of another size",
       [](bs::Tx& tx) -> base::Error {
         return RewriteRows(tx, kInodePaths, [](std::string*, std::string* v) {
           v->push_back('x');
         });
       }},
  };
  for (size_t i = 0; i < 2 * bad.size(); ++i) {
    const Bad& b = bad[i % bad.size()];
    // The second time, the child-* indexes read run by run.
    SeekRows rows(i < bad.size() ? kRunsNever : kRunsAlways);
    SCOPED_TRACE(b.name + (i < bad.size() ? "" : ", run by run"));
    TempDir dir;
    FreshTree(dir.Join("src.db"), recs);
    {
      auto src = OpenTreeFile(dir.Join("src.db"), false);
      ASSERT_TRUE(src);
      ASSERT_FALSE((*src)->Update(b.spoil));
      ASSERT_TRUE((*src)->Close().ok());
    }
    auto src = OpenTreeFile(dir.Join("src.db"), true);
    auto dst = OpenTreeFile(dir.Join("dst.db"), false);
    ASSERT_TRUE(src && dst);
    ASSERT_TRUE(
        (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
    base::Error err = RenumberedCopy(base::Context(), **src, **dst);
    EXPECT_TRUE(base::Is(err, kErrSeedMismatch)) << err.Message();
    ASSERT_TRUE((*src)->Close().ok());
    ASSERT_TRUE((*dst)->Close().ok());
  }
}

// A large copy that fails once many rows were written, while reading or
// while loading, ends with the failure and leaves no thread of its own
// running (its writeback, the index copy's workers, the load of paths): a
// mismatch found while reading (a node outside the walk, found after the
// children are loaded; an index row missing, found after the indexes are
// loaded; a path of no node, found while paths is loaded) and a load that
// fails (a bucket of the copy that is not empty); and so does one that
// succeeds, with a group per index copy worker, one for all of them, or
// none (the child-* indexes read run by run).
TEST(RenumberedCopyTest, FailsLateOrSucceedsInALargeCopyLeavingNoThread) {
  struct Late {
    std::string name;
    std::function<base::Error(bs::Tx&)> spoil_source;
    std::function<base::Error(bs::Tx&)> spoil_copy;
    const base::Sentinel* want;
  };
  const std::vector<Late> cases = {
      {"node outside the walk",
       [](bs::Tx& tx) { return DeleteLastRow(tx, kChildren); }, nullptr,
       &kErrSeedMismatch},
      {"an index row missing",
       [](bs::Tx& tx) { return DeleteLastRow(tx, kTopLogical); }, nullptr,
       &kErrSeedMismatch},
      {"a grouped index row missing",
       [](bs::Tx& tx) { return DeleteLastRow(tx, kChildSize); }, nullptr,
       &kErrSeedMismatch},
      // Found by the load of paths beside that of nodes: at its end, or as
      // it ends short of the bytes planned from the walk.
      {"half the paths missing",
       [](bs::Tx& tx) -> base::Error {
         bs::Bucket* b = tx.GetBucket(kPaths);
         std::vector<std::string> keys;
         bs::Cursor c = b->NewCursor();
         for (bool ok = c.First() && c.Next(); ok; ok = c.Next() && c.Next()) {
           keys.emplace_back(c.key());
         }
         for (const std::string& k : keys) {
           if (base::Error e = b->Delete(k)) return e;
         }
         return base::Error();
       },
       nullptr, &kErrSeedMismatch},
      {"a path of no node",
       [](bs::Tx& tx) {
         return tx.GetBucket(kPaths)->Put(std::string("\0zzz", 4),
                                          std::string(kPathsValueSize, '\xff'));
       },
       nullptr, &kErrSeedMismatch},
      // Rows whose paths are not their nodes' paths in the walk: refused
      // as rows it cannot map, not taken for a failure of the loads, whose
      // plans count on the walk's paths.
      {"nodes holding no path",
       [](bs::Tx& tx) {
         return RewriteRows(tx, kNodes, [](std::string*, std::string* v) {
           v->resize(kPathsValueSize);
         });
       },
       nullptr, &kErrSeedMismatch},
      {"paths keyed by shorter paths",
       [](bs::Tx& tx) {
         return RewriteRows(tx, kPaths, [](std::string* k, std::string*) {
           for (size_t at; (at = k->find("nnnnnnnnnn")) != std::string::npos;)
             k->erase(at, 10);
         });
       },
       nullptr, &kErrSeedMismatch},
      {"a bucket of the copy not empty", nullptr,
       [](bs::Tx& tx) -> base::Error {
         return tx.GetBucket(kOrder)->Put("x", BE64(1));
       },
       &bs::kErrBucketNotEmpty},
      {"nothing wrong", nullptr, nullptr, nullptr},
  };
  TempDir dir;
  FreshTree(dir.Join("large.db"), LevelOrder(LargeTree()));
  const size_t threads = base::ThreadCount();
  for (size_t i = 0; i < 3 * cases.size(); ++i) {
    const Late& c = cases[i % cases.size()];
    const size_t way = i / cases.size();
    copy_group_room = way == 1 ? 1 : 0;
    base::ScopeExit reset([] { copy_group_room = 0; });
    SeekRows rows(way == 2 ? kRunsAlways : kRunsNever);
    SCOPED_TRACE(c.name + (way == 1   ? ", one group"
                           : way == 2 ? ", run by run"
                                      : ""));
    const std::string src_path = dir.Join("src" + std::to_string(i) + ".db");
    std::filesystem::copy_file(dir.Join("large.db"), src_path);
    if (c.spoil_source) {
      auto src = OpenTreeFile(src_path, false);
      ASSERT_TRUE(src);
      ASSERT_FALSE((*src)->Update(c.spoil_source));
      ASSERT_TRUE((*src)->Close().ok());
    }
    auto src = OpenTreeFile(src_path, true);
    auto dst = OpenTreeFile(dir.Join("dst" + std::to_string(i) + ".db"), false);
    ASSERT_TRUE(src && dst);
    ASSERT_TRUE(
        (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
    if (c.spoil_copy) {
      ASSERT_FALSE((*dst)->Update(c.spoil_copy));
    }
    base::Error err = RenumberedCopy(base::Context(), **src, **dst);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    }
    EXPECT_EQ(base::ThreadCountDownTo(threads), threads);
    ASSERT_TRUE((*src)->Close().ok());
    ASSERT_TRUE((*dst)->Close().ok());
  }
}

// A copy whose step throws, in the middle of a window of nodes while the
// next window is read and the last one handed beside on threads of their
// own, and the paths loaded on another, passes the exception on and
// leaves none of them running.
TEST(RenumberedCopyTest, AThrowingStepLeavesNoThread) {
  TempDir dir;
  // Recorded in walk order, each window of the copy is one span of ids:
  // it is read in windows, not run by run.
  FreshTree(dir.Join("src.db"), WalkOrder(LargeTree()));
  auto src = OpenTreeFile(dir.Join("src.db"), true);
  auto dst = OpenTreeFile(dir.Join("dst.db"), false);
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(
      (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
  const uint64_t was = copy_node_window_bytes.load();
  copy_node_window_bytes = uint64_t{64} << 10;
  copy_node_probe = [](uint32_t n) {
    if (n == 3000) throw std::runtime_error("step failed");
  };
  base::ScopeExit reset([was] {
    copy_node_window_bytes = was;
    copy_node_probe = nullptr;
  });
  const size_t threads = base::ThreadCount();
  EXPECT_THROW(base::IgnoreError(RenumberedCopy(base::Context(), **src, **dst)),
               std::runtime_error);
  EXPECT_EQ(base::ThreadCountDownTo(threads), threads);
  ASSERT_TRUE((*src)->Close().ok());
  base::IgnoreError((*dst)->Close());
}

// A copy whose checkpoint throws, at any of its checkpoints (the index
// copy's, those while its file is written back included), passes the
// exception on and leaves no thread of its own running and nothing of its
// memory budget held.
TEST(RenumberedCopyTest, ACheckpointThatThrowsLeavesNoThread) {
  TempDir dir;
  FreshTree(dir.Join("src.db"), LevelOrder(LargeTree()));
  auto src = OpenTreeFile(dir.Join("src.db"), true);
  ASSERT_TRUE(src);
  internal::membudget::Pool pool(uint64_t{64} << 20);
  internal::membudget::Scope scope = pool.NewScope(0);
  auto copy = [&](int throw_at, int* calls) -> base::Error {
    const std::string path = dir.Join("dst" + std::to_string(throw_at) + ".db");
    auto dst = OpenTreeFile(path, false);
    if (!dst) return dst.error();
    base::ScopeExit close([&] { base::IgnoreError((*dst)->Close()); });
    if (base::Error e =
            (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); })) {
      return e;
    }
    base::Context ctx =
        internal::membudget::WithScope(base::Context(), scope)
            .WithValue(kCheckpointKey,
                       std::make_shared<const CheckpointFn>([=]() {
                         if (++*calls == throw_at) {
                           throw std::runtime_error("thrown here");
                         }
                         return base::Error();
                       }));
    return RenumberedCopy(ctx, **src, **dst);
  };
  int total = 0;
  base::Error err = copy(0, &total);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_GT(total, 3);
  const size_t threads = base::ThreadCount();
  for (int throw_at = 1; throw_at <= total; ++throw_at) {
    SCOPED_TRACE(throw_at);
    int calls = 0;
    EXPECT_THROW(base::IgnoreError(copy(throw_at, &calls)), std::runtime_error);
    EXPECT_EQ(base::ThreadCountDownTo(threads), threads);
    EXPECT_EQ(scope.GetStats().used, 0u);
  }
  ASSERT_TRUE((*src)->Close().ok());
}

// A copy stopped at any of its checkpoints (the build told to stop) fails
// with that stop, wherever it comes: none is taken for a reason to build
// the indexes afresh instead, nor lost by the thread reading the next
// window of nodes. With labels, so that the copy places its own paths
// among the copied ones too; in one window of nodes or in many.
TEST(RenumberedCopyTest, StopsWithTheErrorOfAnyCheckpoint) {
  const CopyLabels labels = {
      {Written(""), Written("zz"), Written("c"), Written("shared")},
      "shared/x",
      {Written("c/w"), Written("u"), Written("", false)}};
  TempDir dir;
  FreshTree(dir.Join("src.db"), LevelOrder(LargeTree()));
  auto src = OpenTreeFile(dir.Join("src.db"), true);
  ASSERT_TRUE(src);
  const uint64_t was = copy_node_window_bytes.load();
  base::ScopeExit reset([was] { copy_node_window_bytes = was; });
  auto copy = [&](int stop_at, int* calls) -> base::Error {
    const std::string path = dir.Join("dst" + std::to_string(stop_at) + ".db");
    std::filesystem::remove(path);
    auto dst = OpenTreeFile(path, false);
    if (!dst) return dst.error();
    if (base::Error e =
            (*dst)->Update([](bs::Tx& tx) { return InitializeCompact(tx); })) {
      return e;
    }
    base::Context ctx = base::Context().WithValue(
        kCheckpointKey, std::make_shared<const CheckpointFn>([=]() {
          return ++*calls == stop_at ? base::NewError("stopped here")
                                     : base::Error();
        }));
    base::Error err = RenumberedCopy(ctx, **src, **dst, labels);
    base::IgnoreError((*dst)->Close());
    return err;
  };
  for (uint64_t window : {was, uint64_t{64} << 10}) {
    SCOPED_TRACE(window);
    copy_node_window_bytes = window;
    int total = 0;
    base::Error err = copy(0, &total);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GT(total, 3);
    for (int stop_at = 1; stop_at <= total; ++stop_at) {
      SCOPED_TRACE(stop_at);
      int calls = 0;
      err = copy(stop_at, &calls);
      EXPECT_NE(err.Message().find("stopped here"), std::string::npos)
          << err.Message();
    }
  }
  ASSERT_TRUE((*src)->Close().ok());
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
