/*
 * Checks name search end to end: each test builds index files with FixtureFiles, opens them as a
 * snapshot and compares the paths that queries return. A query can be put in three ways: calls
 * that return a whole list, New... sources that stream in record order, and PathOrdered... sources
 * that stream in path order. PathsOf and Drain turn these answers into plain path lists, so an
 * expectation fixes order as well as content. Trace and source counters pin which plan ran and how
 * much was read.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/cold/snapshot.h"
#include "zodoriduvi/cold/snapshot_fixture_test.h"

namespace zodoriduvi::cold {
namespace {

using testing::FixtureFiles;
using testing::FixtureItem;
using testing::FixtureOptions;
using testing::PutLe;
using Files = std::map<std::string, std::string>;
using V = std::vector<std::string>;

class SearchTest : public testing::SnapshotFixtureTest {};

// An error fails the test here and comes back as an empty list, so an expectation of no paths
// cannot hide it.
V PathsOf(const base::Result<std::vector<SNameCandidate>>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  V out;
  if (r) {
    for (const auto& c : *r) out.push_back(c.path);
  }
  return out;
}

// Pulls until Next yields false or fails. A failure is recorded and ends the loop, since there is
// then no flag to read; paths received before it are still returned.
V Drain(base::Result<SNameCandidateSourcePtr> src) {
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  V out;
  if (!src) return out;
  SNameCandidate c;
  while (true) {
    auto more = (*src)->Next(&c);
    EXPECT_TRUE(more) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    out.push_back(c.path);
  }
  return out;
}

TEST_F(SearchTest, FamiliesScopeCursorAndDeletedMarks) {
  std::vector<FixtureItem> items = testing::SampleItems();
  items.push_back({"/docs/Reports/", 0, 1});
  // The last field marks the item as deleted: its stem "gone" holds an "o", yet it must stay out
  // of the lists below.
  items.push_back({"/docs/gone.txt", 1, 1, true});
  items.push_back({"/docs/ab.txt", 1, 1});
  items.push_back({"/docsx.txt", 1, 1});
  auto s = Open(FixtureFiles(items));
  ASSERT_TRUE(s);
  SNameQueryOptions o;
  EXPECT_EQ(PathsOf(s->PrefixCandidates("REP", o)),
            (V{"/docs/Report.txt", "/docs/Reports/"}));
  // This is not plain byte order: the files of a directory come before its subdirectories, so
  // "/docsx.txt" precedes "/docs/" and "/docs/notes.md" precedes "/docs/Reports/".
  EXPECT_EQ(PathsOf(s->ContainsCandidates("o", o)),
            (V{"/docsx.txt", "/docs/", "/docs/Report.txt", "/docs/notes.md",
               "/docs/Reports/"}));
  // The anchors apply to the stem without its extension, so "report" matches and "reports" does
  // not.
  EXPECT_EQ(PathsOf(s->RegexCandidates("^REPORT$", o)),
            (V{"/docs/Report.txt"}));
  EXPECT_EQ(PathsOf(s->ExtensionCandidates("JPG", o)),
            (V{"/media/a.jpg", "/media/b.JPG"}));
  // Every visible item whose name parts agree with its record, directories
  // too.
  EXPECT_EQ(PathsOf(s->ExtensionCandidates("", o)).size(), 13u);
  // Empty queries search nothing; a blank one is searched as it is.
  EXPECT_TRUE(PathsOf(s->PrefixCandidates("", o)).empty());
  EXPECT_TRUE(PathsOf(s->ContainsCandidates("  ", o)).empty());
  EXPECT_EQ(PathsOf(s->RegexCandidates("", o)).size(), 13u);
  // An extension filter never selects a directory.
  o.extension = "txt";
  EXPECT_EQ(PathsOf(s->PrefixCandidates("rep", o)), (V{"/docs/Report.txt"}));
  o = {};
  o.dir = "/docs";
  EXPECT_EQ(PathsOf(s->ContainsCandidates(".", o)).size(), 0u);
  // "/docsx.txt" has an "x" in its stem but only shares leading letters with "/docs": the scope
  // goes by whole path parts.
  EXPECT_EQ(PathsOf(s->ContainsCandidates("x", o)), (V{}));
  EXPECT_EQ(PathsOf(s->ExtensionCandidates(".txt", o)),
            (V{"/docs/Report.txt", "/docs/ab.txt", "/docs/sub/deep.txt"}));
  // A blank directory sets no scope, which brings "/docsx.txt" back as the fourth path.
  o.dir = "   ";
  EXPECT_EQ(PathsOf(s->ExtensionCandidates(".txt", o)).size(), 4u);
  o = {};
  // "/docsx.txt" drops out again because it sorts before the cursor, although a byte comparison
  // would put it after.
  o.after_path = "/docs/Report.txt";
  EXPECT_EQ(PathsOf(s->ExtensionCandidates(".txt", o)),
            (V{"/docs/ab.txt", "/docs/sub/deep.txt"}));
  o.limit = 1;
  EXPECT_EQ(Drain(s->PathOrderedExtensionCandidateSource(".txt", o)),
            (V{"/docs/ab.txt"}));

  // The message shows the expression with "(?i)" in front, which is how matching ignores case.
  auto bad = s->RegexCandidates("(", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "error parsing regexp: missing closing ): `(?i)(`");
}

TEST_F(SearchTest, StreamingRegexMatchesStemWithExtension) {
  FixtureOptions no_bloom;
  no_bloom.bloom = false;
  auto direct = Open(FixtureFiles(testing::SampleItems(), no_bloom));
  ASSERT_TRUE(direct);
  SNameQueryTrace trace;
  SNameQueryOptions o;
  o.trace = &trace;
  // Streaming hands out in record order: bucket of "d" before that of "r".
  EXPECT_EQ(Drain(direct->NewRegexCandidateSource("txt$", o)),
            (V{"/docs/sub/deep.txt", "/docs/Report.txt"}));
  EXPECT_EQ(trace.plan, "direct");
  EXPECT_EQ(trace.blocks_scanned, trace.total_blocks);
  EXPECT_EQ(trace.buckets_scanned, 0);
  EXPECT_EQ(trace.text_records_scanned, 10);
  // The list call tests the stem alone, such as "deep" or "report", so "txt$" finds nothing here.
  EXPECT_TRUE(PathsOf(direct->RegexCandidates("txt$", {})).empty());
  EXPECT_EQ(Drain(direct->PathOrderedRegexCandidateSource("txt$", {})),
            (V{"/docs/Report.txt", "/docs/sub/deep.txt"}));

  // With filters the literal "txt" is in no stem: a "bloom" plan of no
  // blocks finds nothing either way.
  auto bloom = Open(FixtureFiles(testing::SampleItems()));
  ASSERT_TRUE(bloom);
  // The options still point at this trace, so it is cleared in place to keep the first query's
  // counts out of the checks below.
  trace = {};
  EXPECT_TRUE(Drain(bloom->NewRegexCandidateSource("txt$", o)).empty());
  EXPECT_EQ(trace.plan, "bloom");
  EXPECT_EQ(trace.blocks_scanned, 0);
  EXPECT_EQ(trace.text_records_scanned, 0);
  EXPECT_TRUE(PathsOf(bloom->RegexCandidates("txt$", {})).empty());
}

TEST_F(SearchTest, RecordOrderAgainstPathOrder) {
  // Paths A, B, C in path order; their stem records in the order C, A, B.
  FixtureOptions opt;
  // Maps an item number to its place in record order. The lambda below holds this map by
  // reference, so the map must outlive every use of opt.
  const std::map<uint64_t, int> rank = {{2, 0}, {0, 1}, {1, 2}};
  opt.record_less = [&](uint64_t a, uint64_t b) {
    return rank.at(a) < rank.at(b);
  };
  auto s = Open(
      FixtureFiles({{"/repa", 1, 1}, {"/repb", 1, 1}, {"/repc", 1, 1}}, opt));
  ASSERT_TRUE(s);
  SNameQueryTrace trace;
  SNameQueryOptions o;
  o.limit = 2;
  o.trace = &trace;
  // The limit ends the scan after records C and A, and only those two are sorted. "/repb" is not
  // reached, although its path comes before "/repc".
  EXPECT_EQ(PathsOf(s->PrefixCandidates("rep", o)), (V{"/repa", "/repc"}));
  EXPECT_EQ(trace.plan, "prefix-bucket");
  EXPECT_EQ(trace.buckets_scanned, 1);
  EXPECT_EQ(trace.text_records_scanned, 2);
  EXPECT_EQ(Drain(s->NewPrefixCandidateSource("rep", o)),
            (V{"/repc", "/repa"}));

  auto src = s->PathOrderedPrefixCandidateSource("rep", o);
  ASSERT_TRUE(src);
  // The counters change as the source is drained, so the pointer is taken first and read after the
  // loop.
  const SNamePathSourceStats* st = (*src)->PathStats();
  ASSERT_NE(st, nullptr);
  SNameCandidate c;
  V got;
  while (*(*src)->Next(&c)) got.push_back(c.path);
  // Path order has to look at all three records before it can choose, but keeps no more than the
  // limit of 2 at a time.
  EXPECT_EQ(got, (V{"/repa", "/repb"}));
  EXPECT_EQ(st->items_scanned, 3);
  EXPECT_EQ(st->candidates_matched, 3);
  EXPECT_EQ(st->candidates_retained_max, 2);
  EXPECT_EQ(st->candidates_emitted, 2);

  // The cursor: a candidate equal to it is left out.
  o.after_path = "/repa";
  EXPECT_EQ(Drain(s->PathOrderedPrefixCandidateSource("rep", o)),
            (V{"/repb", "/repc"}));
  // The cursor acts before the limit: record A is passed over without using up one of the two
  // places, which leaves C and B.
  EXPECT_EQ(PathsOf(s->PrefixCandidates("rep", o)), (V{"/repb", "/repc"}));

  // An unknown extension filter: "no-candidates", nothing read.
  o = {};
  o.trace = &trace;
  o.extension = ".zip";
  EXPECT_TRUE(PathsOf(s->ContainsCandidates("rep", o)).empty());
  EXPECT_EQ(trace.plan, "no-candidates");
  EXPECT_EQ(trace.text_records_scanned, 0);
  // Without this reset the plan text of the previous query would still be there for the last
  // check.
  trace = {};
  EXPECT_TRUE(PathsOf(s->PrefixCandidates("", o)).empty());
  EXPECT_EQ(trace.plan, "");  // no planner call, no trace
}

TEST_F(SearchTest, StaleRecordsAndDamagedIndexes) {
  const std::vector<FixtureItem> items = {{"/alpha.txt", 1, 1},
                                          {"/beta.txt", 1, 1}};
  Files good = FixtureFiles(items);
  // A stem that no longer matches its item's name is dropped.
  Files stale = good;
  // The new stem has the same length, so stored offsets stay right, and it keeps the trigram
  // "bet", so a filter built from "beta" still admits the block. Only the comparison with the
  // item's name can drop it.
  const size_t at = stale["sname.bin"].find("beta");
  stale["sname.bin"].replace(at, 4, "beto");
  auto s = Open(stale);
  ASSERT_TRUE(s);
  EXPECT_EQ(PathsOf(s->ContainsCandidates("bet", {})), (V{}));
  EXPECT_EQ(PathsOf(s->ContainsCandidates("a", {})), (V{"/alpha.txt"}));

  struct Case {
    std::string file;
    std::function<void(std::string&)> damage;
    std::string want;
  } cases[] = {
      // Bucket 4 ("alpha") ends beyond the text.
      {"sname.bucket.bin",
       [](std::string& d) {
         std::string v;
         PutLe(v, 1000, 8);
         // Byte 160: 24 bytes before the entries, four entries of 32 bytes, then the 8-byte start
         // offset that precedes the end offset.
         d.replace(24 + 4 * 32 + 8, 8, v);
       },
       "invalid sname bucket range"},
      // The first record loses its terminator.
      {"sname.bin",
       [](std::string& d) { d[24 + d.substr(24).find('\0')] = 'x'; },
       "unterminated sname record"},
      // Stem item record 0 names extension 9.
      {"sname.item.bin", [](std::string& d) { d[d.size() - 4 - 12] = 9; },
       "sname ext id 9 out of range"},
      // Stem item record 0 names item 7.
      {"sname.item.bin", [](std::string& d) { d[d.size() - 12 - 12] = 7; },
       "item index 7 out of range"},
  };
  for (const Case& c : cases) {
    Files f = good;
    c.damage(f[c.file]);
    // Opening succeeds in spite of the damage, which shows only when a query reads the records.
    auto d = Open(f);
    ASSERT_TRUE(d) << c.want;
    // "a" is too short to give a trigram, so no filter can keep the damaged data from being read.
    auto r = d->ContainsCandidates("a", {});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // Creating the source succeeds too; the error comes from the first Next.
    auto src = d->NewContainsCandidateSource("a", {});
    ASSERT_TRUE(src);
    SNameCandidate cand;
    base::Error first, second;
    auto n1 = (*src)->Next(&cand);
    auto n2 = (*src)->Next(&cand);
    ASSERT_FALSE(n1) << c.want;
    // The stream words a bad bucket range differently from the list call; the other messages are
    // the same.
    const std::string want_stream = c.want == "invalid sname bucket range"
                                        ? "invalid sname stream range"
                                        : c.want;
    EXPECT_EQ(n1.error().Message(), want_stream);
    (void)n2;
  }
}

}  // namespace
}  // namespace zodoriduvi::cold
