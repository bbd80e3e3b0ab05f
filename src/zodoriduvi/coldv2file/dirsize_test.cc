/*
 * Checks that directory totals add up through nested directories, that misuse is reported with
 * exact messages, and that a written size file can be searched and closed. A base::Error tests
 * true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "zodoriduvi/coldv2file/dirsize.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace zodoriduvi::coldv2file {
namespace {

using pathorder::kKindDir;
using pathorder::kKindFile;

TEST(DirectoryTotalsTest, PostOrderTotals) {
  std::vector<FixedRecord> emitted;
  DirectoryTotals t([&](const FixedRecord& r) -> base::Error {
    emitted.push_back(r);
    return {};
  });
  // a (0), a/b (1), a/e (2), a/d (3, 5 bytes), a/b/c (4, 10 bytes); a/e is
  // empty; the file "top" at the root counts nowhere.
  ASSERT_FALSE(t.Add(0, "a", kKindDir, 4096));
  ASSERT_FALSE(t.Add(1, "top", kKindFile, 99));
  ASSERT_FALSE(t.Add(2, "a/d", kKindFile, 5));
  ASSERT_FALSE(t.Add(3, "a/b", kKindDir, 4096));
  ASSERT_FALSE(t.Add(4, "a/e", kKindDir, 4096));
  ASSERT_FALSE(t.Add(5, "a/b/c", kKindFile, 10));
  // The root, a, a/b and a/e; files take no entry of their own.
  EXPECT_EQ(t.Held(), 4u);
  ASSERT_FALSE(t.Complete("a/b"));
  ASSERT_FALSE(t.Complete("a/e"));
  ASSERT_FALSE(t.Complete("a"));
  ASSERT_FALSE(t.Complete(""));
  // The 4096 passed for each directory is ignored: a/b emits 10, a/e emits 0, and a emits 5 + 10 +
  // 0 = 15. The root emits nothing.
  EXPECT_EQ(emitted, (std::vector<FixedRecord>{{3, 10}, {4, 0}, {0, 15}}));
  EXPECT_EQ(t.Held(), 0u);
}

TEST(DirectoryTotalsTest, Errors) {
  DirectoryTotals t([](const FixedRecord&) { return base::Error{}; });
  EXPECT_EQ(t.Complete("x").Message(),
            "coldv2file: missing directory total \"x\"");
  EXPECT_EQ(t.Add(0, "q/y", kKindFile, 1).Message(),
            "coldv2file: missing directory total parent \"q\"");
  ASSERT_FALSE(t.Add(0, "d", kKindDir, 0));
  EXPECT_EQ(t.Add(1, "d", kKindDir, 0).Message(),
            "coldv2file: duplicate directory total \"d\"");
  // A parent completed first still finishes its open children.
  ASSERT_FALSE(t.Add(2, "d/s", kKindDir, 0));
  // Finishes d/s as well, which leaves only the root held.
  ASSERT_FALSE(t.Complete("d"));
  EXPECT_EQ(t.Held(), 1u);
}

// The directory last looked up is remembered: once completed it is gone
// for lookups too, and one of the same path added again starts afresh.
TEST(DirectoryTotalsTest, CompletedDirectoryIsGone) {
  std::vector<FixedRecord> emitted;
  DirectoryTotals t([&](const FixedRecord& r) -> base::Error {
    emitted.push_back(r);
    return {};
  });
  ASSERT_FALSE(t.Add(0, "a", kKindDir, 0));
  t.SetNameOffset("a", 40);
  ASSERT_FALSE(t.Add(1, "a/x", kKindFile, 5));
  // This lookup also leaves "a" as the remembered directory, so the Complete() below has a cached
  // pointer to drop.
  EXPECT_EQ(t.NameOffset("a"), 40);
  ASSERT_FALSE(t.Complete("a"));
  EXPECT_EQ(t.NameOffset("a"), std::nullopt);
  EXPECT_EQ(t.Add(2, "a/y", kKindFile, 1).Message(),
            "coldv2file: missing directory total parent \"a\"");
  ASSERT_FALSE(t.Add(3, "a", kKindDir, 0));
  EXPECT_EQ(t.NameOffset("a"), 0);
  ASSERT_FALSE(t.Add(4, "a/z", kKindFile, 7));
  ASSERT_FALSE(t.Complete("a"));
  // The second total is 7 and not 12: the first 5 bytes had already moved on to the root.
  EXPECT_EQ(emitted, (std::vector<FixedRecord>{{0, 5}, {3, 7}}));
}

TEST(SpaceDirSizeReaderTest, LookupAndClose) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  // A run size of 2 splits the three records into two runs, so the final file comes from a real
  // merge.
  FixedRunWriter w(tmp->path(), kSpaceDirSizeFamily, 2);
  for (uint64_t i : {9, 3, 5}) ASSERT_FALSE(w.Add({i, i * 10}));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(WriteSpaceDirSizeFile(tmp->path(), w.runs()));
  auto r = SpaceDirSizeReader::Open(tmp->path());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->count(), 3u);
  for (uint64_t i : {3, 5, 9}) {
    EXPECT_EQ(*(*r)->Size(i), (std::pair<uint64_t, bool>{i * 10, true}));
  }
  // One index below, one between and one above the stored items; 10 drives the search past the
  // last record.
  for (uint64_t i : {0, 4, 10}) EXPECT_FALSE((*r)->Size(i)->second);
  ASSERT_FALSE((*r)->Close());
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Size(3).error().Message(),
            "coldv2file: space dir-size reader is closed");
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
