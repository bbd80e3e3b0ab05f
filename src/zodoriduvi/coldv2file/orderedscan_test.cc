// The ordered scan spread over threads against the scan on one thread: the
// same candidates in the same order, whatever the stretches.
#include <fmt/format.h>

#include <random>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/threads_for_testing.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildFlags;
using testing::BuildTree;
using testing::OpenTree;
using testing::Reference;
using testing::TreeSource;

// Restores the machine's default when a test ends.
struct Parallelism {
  explicit Parallelism(OrderedScanParallelism p) {
    SetOrderedScanParallelism(p);
  }
  ~Parallelism() { SetOrderedScanParallelism(DefaultOrderedScanParallelism()); }
};

struct Got {
  std::vector<std::string> paths;
  std::vector<uint64_t> records;
  std::vector<std::string> names;  // stem + "|" + extension
  uint64_t paths_read = 0;
  uint64_t records_scanned = 0;
  uint64_t name_checks = 0;
};

Got Collect(const Snapshot& s, SNameQuery q) {
  SearchMetrics m;
  q.metrics = &m;
  Got g;
  auto src = SearchSName(&s, q);
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  if (!src) return g;
  SNameCandidate c;
  while (true) {
    auto more = (*src)->Next(&c);
    EXPECT_TRUE(more) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    g.paths.push_back(pathorder::MarkerPath(c.entry.path, c.entry.kind));
    g.records.push_back(c.record_id);
    g.names.push_back(c.stem + "|" + c.extension);
  }
  EXPECT_FALSE((*src)->Close());
  g.paths_read = m.paths_read;
  g.records_scanned = m.records_scanned;
  g.name_checks = m.name_checks;
  return g;
}

class OrderedScanTest : public testing::TempDirTest {
 protected:
  std::unique_ptr<Snapshot> OpenFilled();
  // The tree with 3-record blocks, with the name filter or without (and
  // without postings), in a directory of its own.
  std::unique_ptr<Snapshot> OpenBuilt(TreeSource& tree, bool filtered);
};

// 3-record stem blocks, so names straddle every stretch border; odd names
// among them; a directory of its own and files around it.
void Fill(TreeSource& t) {
  for (int i = 0; i < 60; ++i) {
    t.File(fmt::format("d{}/file{:02}a.txt", i % 7, i));
    t.File(fmt::format("d{}/other{:02}.log", i % 5, i));
  }
  t.File("d1/line\nfeed a.txt");
  t.File("d2/quote\"a'.txt");
  t.File("d3/raw\xff\xfe a.bin");
  t.File("d4/only-one.unique");
  t.Dir("d6/sub a");
  t.File("d6/sub a/deep a.tar.gz");
}

// The filled tree with 3-record blocks, and a query nearly every record
// matches: what the early-end tests spread over three threads.
std::unique_ptr<Snapshot> OrderedScanTest::OpenFilled() {
  TreeSource tree;
  Fill(tree);
  BuildFlags flags;
  flags.block_records = 3;
  BuildTree(dir_, tree, flags);
  return OpenTree(dir_);
}

std::unique_ptr<Snapshot> OrderedScanTest::OpenBuilt(TreeSource& tree,
                                                     bool filtered) {
  const std::string dir = dir_ + (filtered ? "/filtered" : "/plain");
  BuildFlags flags;
  flags.block_records = 3;
  flags.filter = filtered;
  flags.postings = false;
  BuildTree(dir, tree, flags);
  return OpenTree(dir);
}

SNameQuery Broad() {
  SNameQuery q;
  q.contains = "a";
  q.plan = "scan";
  return q;
}

// With the name filter too: each thread skips by a window of its own.
// The token search finds what std::string_view::find finds, over texts and
// tokens of a few bytes, so that first and last bytes are common, tokens
// overlap themselves, and starts fall on every side of a sixteen-byte step
// and at the very end.
TEST(FindTokenTest, FindsWhatStringFindFinds) {
  std::mt19937 rng(3);
  const std::string_view bytes("_a_b\0", 5);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 70, ' ');
    for (char& c : text) c = bytes[rng() % bytes.size()];
    std::string token(1 + rng() % 5, ' ');
    for (char& c : token) c = bytes[rng() % 4];
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(FindToken(text, token, from),
                std::string_view(text).find(token, from))
          << base::Quote(text) << " " << base::Quote(token) << " " << from;
    }
  }
  const std::string tail = std::string(40, 'a') + "__init__";
  EXPECT_EQ(FindToken(tail, "__init__", 0), 40u);
  EXPECT_EQ(FindToken(tail, "__init__", 41), std::string_view::npos);
  EXPECT_EQ(FindToken(tail, "a__i", 0), 39u);
  EXPECT_EQ(FindToken("", "__", 0), std::string_view::npos);
}

TEST_F(OrderedScanTest, ThreadsGiveWhatOneThreadGives) {
  TreeSource tree;
  Fill(tree);
  struct Case {
    std::string what;
    SNameQuery q;
  };
  auto Q = [](auto fill) {
    SNameQuery q;
    fill(q);
    return q;
  };
  const Case cases[] = {
      {"many", Q([](SNameQuery& q) { q.contains = "a"; })},
      {"none", Q([](SNameQuery& q) { q.contains = "zzz"; })},
      {"one", Q([](SNameQuery& q) { q.contains = "only-one"; })},
      {"prefix", Q([](SNameQuery& q) { q.prefix = "file"; })},
      {"extension", Q([](SNameQuery& q) { q.extension = ".log"; })},
      {"regex", Q([](SNameQuery& q) { q.regex = "\\n|\"|\\xff|tar"; })},
      {"dir", Q([](SNameQuery& q) {
         q.contains = "a";
         q.dir = "d3";
       })},
      {"resume", Q([](SNameQuery& q) {
         q.contains = "e";
         q.after_path = "d2/file30a.txt";
       })},
      {"resume dir", Q([](SNameQuery& q) {
         q.contains = "a";
         q.dir = "d6";
         q.after_path = "d6/sub a/";
       })},
      {"first page then the rest", Q([](SNameQuery& q) {
         q.contains = "a";
         q.page_hint = 5;
       })},
      {"first page hint, read to the end", Q([](SNameQuery& q) {
         q.contains = "a";
         q.page_hint = 5;
         q.exhaustive = true;
       })},
      {"limit", Q([](SNameQuery& q) {
         q.contains = "a";
         q.limit = 17;
       })},
  };
  size_t matches = 0;
  for (bool filtered : {false, true}) {
    auto s = OpenBuilt(tree, filtered);
    ASSERT_NE(s, nullptr);
    for (Case c : cases) {
      if (filtered) {
        if (!c.q.regex.empty() ||
            (c.q.contains.empty() && c.q.prefix.empty())) {
          continue;
        }
        c.q.plan = "filter";
        c.what += " (filtered)";
      }
      Got one;
      {
        Parallelism p({1, 0, 1});
        one = Collect(*s, c.q);
      }
      EXPECT_EQ(one.paths, Reference(tree, c.q)) << c.what;
      matches += one.paths.size();
      for (uint64_t chunk : {1, 2, 5}) {
        for (int threads : {2, 3}) {
          Parallelism p({threads, 0, chunk});
          const Got many = Collect(*s, c.q);
          const std::string what =
              fmt::format("{} chunk={} threads={}", c.what, chunk, threads);
          EXPECT_EQ(many.paths, one.paths) << what;
          EXPECT_EQ(many.records, one.records) << what;
          EXPECT_EQ(many.names, one.names) << what;
          // Read to the end, the threads did the same work (an early end
          // leaves read-ahead stretches uncounted).
          if (c.q.limit == 0) {
            EXPECT_EQ(many.paths_read, one.paths_read) << what;
          }
        }
      }
    }
  }
  EXPECT_GT(matches, 400u);  // not vacuous
}

// A lone token is looked for in a block's stems at once: what it finds,
// in a stem or an extension, is what the record-by-record test finds, and
// the records passed over still count as scanned.
TEST_F(OrderedScanTest, TokenFoundInTheBlockAtOnce) {
  TreeSource tree;
  Fill(tree);
  const char* tokens[] = {
      "a",     // nearly every name
      "log",   // in an extension only (.log)
      "tx",    // in an extension only (.txt)
      "le0",   // in stems only
      "ao",    // the end of one stem and the start of the next: nowhere
      "a.t",   // across stem and extension: record by record
      "zzz",   // nowhere
      "tar",   // a compound extension
      "e a",   // with a blank
      "\xff",  // a byte that is no UTF-8
  };
  for (bool filtered : {false, true}) {
    auto s = OpenBuilt(tree, filtered);
    ASSERT_NE(s, nullptr);
    for (const char* token : tokens) {
      SNameQuery q;
      q.contains = token;
      q.plan = filtered ? "filter" : "scan";
      const std::string what = fmt::format("{} {:?}", q.plan, token);
      for (int threads : {1, 3}) {
        Parallelism p({threads, 0, 2});
        const Got got = Collect(*s, q);
        EXPECT_EQ(got.paths, Reference(tree, q)) << what << " " << threads;
        if (!filtered) {
          EXPECT_EQ(got.records_scanned, s->Stats().entry_count) << what;
          EXPECT_EQ(got.name_checks, s->Stats().entry_count) << what;
        }
      }
    }
  }
}

TEST_F(OrderedScanTest, AnEarlyEndLeavesNoThread) {
  auto s = OpenFilled();
  ASSERT_NE(s, nullptr);
  Parallelism p({3, 0, 1});
  const size_t before = base::ThreadCount();
  const SNameQuery q = Broad();
  for (bool close : {true, false}) {
    auto src = SearchSName(s.get(), q);
    ASSERT_TRUE(src) << src.error().Message();
    SNameCandidate c;
    auto more = (*src)->Next(&c);
    ASSERT_TRUE(more && *more);
    EXPECT_GT(base::ThreadCount(), before);  // the threads are running
    if (close) {
      EXPECT_FALSE((*src)->Close());
      EXPECT_EQ(base::ThreadCountDownTo(before), before);
      auto after = (*src)->Next(&c);
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);
    }
    src->reset();  // dropped unread
    EXPECT_EQ(base::ThreadCountDownTo(before), before);
  }
  // A narrow query that too few records are left for stays on one thread.
  Parallelism few({3, 1u << 20, 1});
  auto src = SearchSName(s.get(), q);
  ASSERT_TRUE(src);
  SNameCandidate c;
  ASSERT_TRUE((*src)->Next(&c));
  EXPECT_EQ(base::ThreadCountDownTo(before), before);
}

// Closing the snapshot under a spread query stops its threads before the
// files close (else they would read closed or reused descriptors); the
// query then hands on what was scanned and ends with the closed error.
TEST_F(OrderedScanTest, ClosingTheSnapshotStopsItsThreads) {
  auto s = OpenFilled();
  ASSERT_NE(s, nullptr);
  Parallelism p({3, 0, 1});
  const size_t before = base::ThreadCount();
  const SNameQuery q = Broad();
  auto src = SearchSName(s.get(), q);
  ASSERT_TRUE(src) << src.error().Message();
  SNameCandidate c;
  auto more = (*src)->Next(&c);
  ASSERT_TRUE(more && *more);
  EXPECT_GT(base::ThreadCount(), before);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(base::ThreadCountDownTo(before), before);
  int handed_on = 0;
  while ((more = (*src)->Next(&c)) && *more) ++handed_on;
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Is(more.error(), base::kErrFileClosed))
      << more.error().Message();
  EXPECT_LT(handed_on, 100);  // a window of stretches at most, not the scan
  src->reset();
  EXPECT_EQ(base::ThreadCountDownTo(before), before);
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
