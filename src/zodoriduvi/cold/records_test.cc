/*
 * Checks the path rules and the query helpers of the records code through small tables and single
 * expectations. The path tests cover cleaning, order, ranges and keys; the rest cover cleanup and
 * timeline cursors, limits and filters. Boundary values get their own cases, since cursors and
 * time bounds are strict.
 */
#include "zodoriduvi/cold/records.h"

#include <gtest/gtest.h>

namespace zodoriduvi::cold {
namespace {

TEST(ResultPath, Normalize) {
  struct Case {
    std::string in;
    bool dir;
    std::string want;
  } cases[] = {
      {"", false, "/"},
      {"", true, "/"},
      {"/", true, "/"},
      {".", true, "/"},
      {"/..", false, "/"},
      {"a", true, "/a/"},
      {"/a/./b//", false, "/a/b"},
      {"docs//a/../b/", false, "/docs/b"},
      {"docs//a/../b/", true, "/docs/b/"},
      {"../x", false, "/x"},
      {" a /b ", false, "/ a /b "},  // names are exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.in, c.dir), c.want) << c.in;
  }
  // Here the trailing slash of the input supplies the directory flag, while the doubled slash
  // inside is still collapsed.
  EXPECT_EQ(NormalizeStoredPath("/a//b/"), "/a/b/");
}

TEST(ResultPath, Compare) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"/a", "/a/", -1},     {"/a/", "/a/b", -1},  {"/a/z", "/a/b/c", -1},
      {"/a/c", "/a/b/", -1}, {"/", "/x", -1},      {"", "/x", -1},
      {"a/b", "/a/b", 0},    {"/x/../y", "/y", 0}, {"/../x", "/x", 0},
      {"/ a", "/a", -1},     {"/a ", "/a", 1},     {"/d/b", "/d/c", -1},
  };
  // Each pair is compared both ways, so the order must be antisymmetric; a wanted 0 has to hold in
  // both directions.
  for (const auto& c : cases) {
    EXPECT_EQ(PathCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(PathCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ResultPath, RangesAndKeys) {
  EXPECT_TRUE(IsInDirRange("/a/b", "/a"));
  EXPECT_TRUE(IsInDirRange("/a/", "/a"));
  EXPECT_FALSE(IsInDirRange("/ab", "/a"));
  EXPECT_TRUE(IsInDirRange("/anything/x", "/"));
  EXPECT_TRUE(IsInDirRange("/anything/x", ""));
  // Names are exact, so the scope "/a " with its blank is another directory than "/a".
  EXPECT_FALSE(IsInDirRange("/a/x", "/a "));
  EXPECT_TRUE(IsDirectChild("/a", "/"));
  EXPECT_FALSE(IsDirectChild("/a/b/c", "/a"));
  EXPECT_FALSE(IsDirectChild("/a/", "/a"));
  EXPECT_TRUE(IsDirectChild("/a/b/", "/a/"));

  EXPECT_EQ(PathOrderEntry("/docs/").path, "docs");
  EXPECT_EQ(PathOrderEntry("/docs/").kind, pathorder::kKindDir);
  EXPECT_EQ(PathOrderEntry("/").path, "");
  EXPECT_EQ(PathSortableKey("/docs/b"), pathorder::SortableKey("docs/b", 0));
  EXPECT_EQ(PathSortableKey("/docs/"), "3docs");
  EXPECT_EQ(DescendantsPrefix("/"), "");
  // The length counts the "5", the four letters of "docs" and the two closing bytes, seven in all.
  EXPECT_EQ(DescendantsPrefix("/docs"), std::string("5docs\x01\xff", 7));
}

TEST(CleanupOrder, LimitsAndCursor) {
  EXPECT_EQ(EffectiveTopFileLimit(0), 5);
  EXPECT_EQ(EffectiveTopFileLimit(-1), -1);
  EXPECT_EQ(EffectiveTopFileLimit(3), 3);
  // The cursor is (10, "/d/b"). Size 9 passes whatever its path, 11 fails, and at size 10 only a
  // path after "/d/b" passes; the cursor's own entry is not repeated.
  struct Case {
    uint64_t size;
    std::string path;
    bool keep;
  } cases[] = {
      {10, "/d/c", true},  {9, "/d/a", true},   {9, "/z", true},
      {10, "/d/a", false}, {10, "/d/b", false}, {11, "/d/z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterCleanupCursor(c.size, c.path, 10, "/d/b"), c.keep) << c.path;
    EXPECT_TRUE(AfterCleanupCursor(c.size, c.path, 10, ""));  // size ignored
  }
}

TEST(TimelineOrder, WindowAndCursor) {
  TimelineQueryOptions o;
  // Both bounds are exclusive: 50 lies inside, while 10 and 100 themselves fall out.
  o.before = 100;
  o.after = 10;
  EXPECT_TRUE(InTimelineWindow(50, o));
  EXPECT_FALSE(InTimelineWindow(100, o));
  EXPECT_FALSE(InTimelineWindow(10, o));
  EXPECT_TRUE(AfterTimelineCursor(1, "/x", o));  // no cursor
  // At the cursor's own time the path decides, so "/n" follows "/m" and "/m" itself is left out.
  o.after_mod_time = 50;
  o.after_path = "/m";
  EXPECT_TRUE(AfterTimelineCursor(49, "/a", o));  // older comes later
  EXPECT_FALSE(AfterTimelineCursor(51, "/z", o));
  EXPECT_TRUE(AfterTimelineCursor(50, "/n", o));
  EXPECT_FALSE(AfterTimelineCursor(50, "/m", o));
}

TEST(NameQuery, TypedFilters) {
  EXPECT_EQ(NormalizeExtensionFilter("  TXT "), ".txt");
  EXPECT_EQ(NormalizeExtensionFilter(".Md"), ".md");
  // A blank filter must stay empty, because a lone "." would be compared as a real extension
  // instead of meaning no filter.
  EXPECT_EQ(NormalizeExtensionFilter(" "), "");
  EXPECT_TRUE(IsWholeLibraryScope(" \t"));
  EXPECT_FALSE(IsWholeLibraryScope("/a"));
}

}  // namespace
}  // namespace zodoriduvi::cold
