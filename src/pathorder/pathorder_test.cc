/*
 * Checks the path order from two sides: tables hold exact key bytes and exact comparison results,
 * and random input must sort alike by SortableKey and by Compare. Hex turns keys into readable
 * bytes, so a failed row shows where two keys part. The cleaning tests tie the functions together
 * too: a walked result must pass IsNormalized, and PlainRelative must answer as IsNormalized does
 * for the same text after a slash. The random tests start from a fixed seed, so a failure comes
 * back on the next run.
 */
#include "pathorder/pathorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace pathorder {
namespace {

// Gives two upper-case digits per byte with a blank between bytes, so the key separator reads "01
// FF" and empty input gives "". The loop reads unsigned bytes because 0xFF as a negative char
// would index in front of kDigits.
std::string Hex(std::string_view s) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Each component carries a leading digit: 35 ("5") when the path goes deeper, 33 ("3") for a final
// directory, 31 ("1") for a final non-directory. So docs/b is 35 and "docs", then 01 FF, then 31
// and "b". Stored orders rest on these bytes, so a row that has to change means that keys already
// written no longer match new ones.
TEST(SortableKey, WorkedTable) {
  struct Case {
    std::string path;
    Kind kind;
    std::string prefix;
    std::string hex;
  } cases[] = {
      {"a.txt", kKindFile, "", "31 61 2E 74 78 74"},
      {"docs", kKindDir, "", "33 64 6F 63 73"},
      {"docs2", kKindDir, "", "33 64 6F 63 73 32"},
      {"docs/b", kKindFile, "", "35 64 6F 63 73 01 FF 31 62"},
      {"docs/sub", kKindDir, "", "35 64 6F 63 73 01 FF 33 73 75 62"},
      {"docs/sub/c", kKindFile, "",
       "35 64 6F 63 73 01 FF 35 73 75 62 01 FF 31 63"},
      {"docs2/x", kKindFile, "", "35 64 6F 63 73 32 01 FF 31 78"},
      {"/srv/x", kKindFile, "", "35 01 FF 35 73 72 76 01 FF 31 78"},
      {"docs/b", kKindFile,
       "hv2:p:", "68 76 32 3A 70 3A 35 64 6F 63 73 01 FF 31 62"},
      // A directory marker in the text does not make it a directory key.
      {"docs/", kKindDir, "", "33 64 6F 63 73"},
      {"docs", kKindFile, "", "31 64 6F 63 73"},
      // Kinds above 1 are non-directories.
      {"docs", 3, "", "31 64 6F 63 73"},
      // Unclean input is cleaned first.
      {"docs//./sub/../b", kKindFile, "", "35 64 6F 63 73 01 FF 31 62"},
  };
  // One buffer serves all rows, so bytes left over from a longer earlier key would show up in a
  // later row.
  std::string buf;
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(SortableKey(c.path, c.kind, c.prefix)), c.hex) << c.path;
    SortableKeyInto(&buf, c.path, c.kind, c.prefix);
    EXPECT_EQ(Hex(buf), c.hex) << c.path;
    // This variant takes no prefix and needs a normalised path, so the hv2:p: row and unclean rows
    // such as "docs/" are left out.
    if (c.prefix.empty() && IsNormalized(c.path)) {
      NormalizedSortableKeyInto(&buf, c.path, c.kind);
      EXPECT_EQ(Hex(buf), c.hex) << c.path;
    }
  }
}

// The leading digits alone put a.txt (31) before the directories docs and docs2 (33) and those
// before everything deeper (35). Among the deeper rows /srv/x comes first: its first component is
// empty, so 01 follows the 35 where docs/b has 64.
TEST(SortableKey, WorkedRowsSortIntoPathOrder) {
  std::vector<Entry> rows = {{"docs/sub/c", 0}, {"docs2/x", 0}, {"a.txt", 0},
                             {"docs/b", 0},     {"/srv/x", 0},  {"docs", 1},
                             {"docs/sub", 1},   {"docs2", 1}};
  std::vector<Entry> by_key = rows, by_cmp = rows;
  std::sort(by_key.begin(), by_key.end(), [](const Entry& a, const Entry& b) {
    return SortableKey(a.path, a.kind) < SortableKey(b.path, b.kind);
  });
  std::sort(by_cmp.begin(), by_cmp.end(),
            [](const Entry& a, const Entry& b) { return Compare(a, b) < 0; });
  std::vector<std::string> want = {"a.txt",      "docs",   "docs2",
                                   "/srv/x",     "docs/b", "docs/sub",
                                   "docs/sub/c", "docs2/x"};
  // The eight paths are distinct, so comparing paths without kinds is enough to tell the rows
  // apart.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(by_key[i].path, want[i]);
    EXPECT_EQ(by_cmp[i].path, want[i]);
  }
}

// The first key is the longest, 48 bytes for seven components, so the two 6-byte keys after it
// must fit without a new allocation. An unchanged data pointer and capacity show that, and the
// final bytes show that nothing of the earlier keys remains.
TEST(SortableKey, BufferGrowsOnceThenIsReused) {
  std::string buf;
  SortableKeyInto(&buf, "deep/er/path/with/many/components/x", kKindFile);
  const char* data = buf.data();
  size_t cap = buf.capacity();
  SortableKeyInto(&buf, "short", kKindDir);
  SortableKeyInto(&buf, "a/b", kKindFile);
  EXPECT_EQ(buf.data(), data);
  EXPECT_EQ(buf.capacity(), cap);
  EXPECT_EQ(Hex(buf), "35 61 01 FF 31 62");
}

TEST(DescendantsPrefix, Table) {
  EXPECT_EQ(Hex(DescendantsPrefix("docs")), "35 64 6F 63 73 01 FF");
  EXPECT_EQ(Hex(DescendantsPrefix("docs/sub", kKindFile)),
            "35 64 6F 63 73 01 FF 35 73 75 62 01 FF");
  EXPECT_EQ(DescendantsPrefix("", kKindDir, "hv2:p:"), "hv2:p:");
  EXPECT_EQ(DescendantsPrefix("/", kKindDir, "hv2:p:"), "hv2:p:");
  // Every key below a directory starts with its prefix; its own key does not.
  std::string p = DescendantsPrefix("docs");
  // The prefix ends in the separator, and that is what keeps docs2/x out: after "docs" its key has
  // 32 where the prefix has 01. The key of docs itself already differs in the first byte, 33
  // against 35.
  EXPECT_TRUE(SortableKey("docs/sub/c", 0).starts_with(p));
  EXPECT_TRUE(SortableKey("docs/x", 1).starts_with(p));
  EXPECT_FALSE(SortableKey("docs", 1).starts_with(p));
  EXPECT_FALSE(SortableKey("docs2/x", 0).starts_with(p));
  EXPECT_TRUE(SortableKey("/srv/x", 0).starts_with(DescendantsPrefix("/srv")));
}

// The columns differ only where the input has white space at an end. Trimming can also change the
// structure: "  /x/../y  " is absolute once trimmed, but as a walked path it starts with a
// component of two blanks. In "a/../../b" the first ".." removes "a" and the second finds nothing
// to remove, so it stays.
TEST(Normalize, TypedAndWalked) {
  struct Case {
    std::string in;
    std::string typed;
    std::string walked;
  } cases[] = {
      {"", "", ""},
      {"   ", "", "   "},
      {".", "", ""},
      {"/", "", ""},
      {"//", "", ""},
      {"/.", "", ""},
      {"a/", "a", "a"},
      {"/a/b/", "/a/b", "/a/b"},
      {"a//b/./c/", "a/b/c", "a/b/c"},
      {"  /x/../y  ", "/y", "  /y  "},  // walked: "  " is a component
      {"dir/ x", "dir/ x", "dir/ x"},
      {"notes ", "notes", "notes "},
      {" x/y", "x/y", " x/y"},
      {"Icon\r", "Icon", "Icon\r"},
      {"\t a \n", "a", "\t a \n"},
      {"\xc2\xa0"
       "a",
       "a",
       "\xc2\xa0"
       "a"},  // U+00A0 is typed white space
      {"../a", "../a", "../a"},
      {"a/../../b", "../b", "../b"},
      {"/../x", "/x", "/x"},
      {"a\x01"
       "b/",
       "a\x01"
       "b",
       "a\x01"
       "b"},
      {"bad\xff/", "bad\xff", "bad\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTypedPath(c.in), c.typed) << "typed " << Hex(c.in);
    EXPECT_EQ(NormalizeWalkedPath(c.in), c.walked) << "walked " << Hex(c.in);
    // Cleaning must end in a form that needs no more cleaning, or callers that skip the copy after
    // IsNormalized would get other paths than those that clean.
    EXPECT_TRUE(IsNormalized(NormalizeWalkedPath(c.in))) << Hex(c.in);
  }
}

// Leading ".." components count as normal in a relative path because there is nothing before them
// to remove, while "/.." is not normal since cleaning drops it at the top.
TEST(Normalize, IsNormalized) {
  for (const char* p :
       {"", "a", "a/b", "/a", "..", "../..", "../a", " a ", "a b/c"}) {
    EXPECT_TRUE(IsNormalized(p)) << p;
  }
  for (const char* p :
       {"/", ".", "a/", "a//b", "./a", "a/.", "a/..", "/..", "a/../b", "//a"}) {
    EXPECT_FALSE(IsNormalized(p)) << p;
  }
}

// The join-free check agrees with the cleaned form of "/" + rel.
TEST(Normalize, PlainRelative) {
  EXPECT_FALSE(PlainRelative(""));
  for (const char* rel :
       {"a", "a/b", " a /b ", "...", "a..", ".a/..b", "a/", "/a", "a//b", ".",
        "..", "a/.", "a/../b", "./a", "é/\xff"}) {
    EXPECT_EQ(PlainRelative(rel), IsNormalized("/" + std::string(rel))) << rel;
  }
  // The check reads sixteen bytes at a time: every text of "a", "/" and
  // "." up to nine bytes, then random ones across the edges of the blocks.
  const std::string alphabet = "a/.";
  for (size_t len = 1; len <= 9; ++len) {
    // The digits form a base-3 counter with one digit per character, so each text of this length
    // comes up once; lengths 1 to 9 make 29523 texts.
    std::vector<size_t> digit(len, 0);
    for (;;) {
      std::string rel;
      for (size_t d : digit) rel.push_back(alphabet[d]);
      ASSERT_EQ(PlainRelative(rel), IsNormalized(std::string("/").append(rel)))
          << rel;
      // Adds one with carry, lowest digit first: {2,0} wraps its first digit and becomes {0,1}.
      // When the carry runs past the last digit, all texts of this length have been tried.
      size_t i = 0;
      while (i < len && ++digit[i] == alphabet.size()) digit[i++] = 0;
      if (i == len) break;
    }
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 100000; ++n) {
    // Lengths run from 1 to 48, which covers up to three blocks of sixteen bytes and the partly
    // filled ones between.
    std::string rel(1 + rng() % 48, 'a');
    // Mostly names, so that most texts are plain as far as the last block.
    for (char& c : rel) {
      // One draw settles both tests, so a byte turns into "/" in 6 of 64 cases, into "." in 1 of
      // 64, and otherwise stays "a".
      const uint32_t r = rng() % 64;
      if (r < 6) c = '/';
      if (r == 6) c = '.';
    }
    ASSERT_EQ(PlainRelative(rel), IsNormalized(std::string("/").append(rel)))
        << rel;
  }
}

// The slash follows the kind and not the text: "docs/" taken as a file loses it. The root stays
// empty even as a directory, so it never turns into "/".
TEST(MarkerPath, Table) {
  EXPECT_EQ(MarkerPath("docs", kKindDir), "docs/");
  EXPECT_EQ(MarkerPath("docs/", kKindFile), "docs");
  EXPECT_EQ(MarkerPath("", kKindDir), "");
  EXPECT_EQ(MarkerPath("/", kKindDir), "");
  EXPECT_EQ(MarkerPath("x ", kKindDir), "x /");
}

// The first level that differs decides. For a/z against a/b/c that is the second level, where the
// first path ends and so comes first although "z" is above "b". For the directory a/b against the
// file a/c the kind outranks the name.
TEST(Compare, Table) {
  struct Case {
    std::string a;
    Kind ka;
    std::string b;
    Kind kb;
    int want;
  } cases[] = {
      {"a", 0, "a", 1, -1},
      {"a", 1, "a/b", 0, -1},
      {"a/z", 0, "a/b/c", 0, -1},
      {"a/b", 1, "a/c", 0, 1},
      {"", 1, "x", 0, -1},
      {"", 1, "", 0, 0},
      {"a/./b", 0, "a/b", 0, 0},
      {"z.txt", 0, "a", 1, -1},
      {"a", 1, "ab", 1, -1},
      {"a/x", 0, "ab/x", 0, -1},
      {"b", 0, "a/x", 0, -1},
      {"/srv/x", 0, "a", 1, 1},
      {"x", 0, "x ", 0, -1},  // exact names: no collision with the twin
      {" x", 1, "x", 1, -1},
      {"\xff", 0, "a", 0, 1},  // unsigned bytes
      {"a\x01"
       "b",
       1, "a", 1, 1},
  };
  // Running each row both ways checks that swapping the sides flips the sign, and that the result
  // is exactly -1, 0 or 1.
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.ka, c.b, c.kb), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.kb, c.a, c.ka), -c.want) << c.b << " vs " << c.a;
  }
}

// Random trees of hostile names: sorting by key and by Compare agree unless a
// component holds 0x01.
std::vector<Entry> RandomEntries(std::mt19937* rng, bool with_01) {
  std::vector<std::string> names = {"a",     "ab", "a b",     " a",
                                    "a ",    "b",  "\xff",    "Icon\r",
                                    "a.txt", "z",  "\xc3\xa9"};
  if (with_01)
    names.push_back(
        "a\x01"
        "b");
  std::vector<Entry> out;
  for (int i = 0; i < 400; ++i) {
    int depth = 1 + (*rng)() % 4;
    std::string p;
    for (int d = 0; d < depth; ++d) {
      if (d) p.push_back('/');
      p += names[(*rng)() % names.size()];
    }
    out.push_back({p, static_cast<Kind>((*rng)() % 2)});
  }
  return out;
}

TEST(SortableKey, AgreesWithCompare) {
  std::mt19937 rng(7);
  for (bool with_01 : {false, true}) {
    auto entries = RandomEntries(&rng, with_01);
    auto by_key = entries, by_cmp = entries;
    std::stable_sort(by_key.begin(), by_key.end(), [](auto& a, auto& b) {
      return SortableKey(a.path, a.kind) < SortableKey(b.path, b.kind);
    });
    std::stable_sort(by_cmp.begin(), by_cmp.end(),
                     [](auto& a, auto& b) { return Compare(a, b) < 0; });
    // Position by position comparison works despite duplicates, because entries that tie here have
    // the same path and kind.
    bool same = true;
    for (size_t i = 0; i < by_key.size(); ++i) {
      same = same && by_key[i].path == by_cmp[i].path &&
             by_key[i].kind == by_cmp[i].kind;
    }
    // With 0x01 names in play the full orders may differ or happen to match, so nothing is
    // asserted about them; only the kept entries below are checked.
    if (!with_01) {
      EXPECT_TRUE(same);
    }
    // Once entries under names with 0x01 are left out, the orders agree.
    std::vector<Entry> kept;
    for (auto& e : by_cmp) {
      if (!PathBreaksKeyOrder(e.path)) kept.push_back(e);
    }
    // Leaving entries out of a sorted list keeps the rest sorted by Compare, so neighbours must
    // have rising keys. Duplicates have equal keys, hence LE and not LT.
    for (size_t i = 1; i < kept.size(); ++i) {
      EXPECT_LE(SortableKey(kept[i - 1].path, kept[i - 1].kind),
                SortableKey(kept[i].path, kept[i].kind));
    }
  }
}

TEST(SortableKey, ByteOneIsTheOneDisagreement) {
  // Compare: a/x before a\x01b/x (a proper prefix first); keys: the other way.
  EXPECT_LT(Compare("a/x", 0,
                    "a\x01"
                    "b/x",
                    0),
            0);
  // Both keys start 35 61 01. Then a/x has FF from the separator, while the longer name has 62,
  // its own "b", so the longer name sorts first.
  EXPECT_GT(SortableKey("a/x", 0), SortableKey("a\x01"
                                               "b/x",
                                               0));
  EXPECT_TRUE(
      BreaksKeyOrder("a\x01"
                     "b"));
  EXPECT_FALSE(BreaksKeyOrder("a b\r\xff"));
}

// Membership is decided on whole components, so "ab" is not below "a" although the text starts
// with it. A directory belongs to its own subtree but is not its own direct child.
TEST(Subtree, Table) {
  EXPECT_TRUE(IsInSubtree("a/b", 0, "", 1));
  EXPECT_TRUE(IsInSubtree("a", 1, "a", 1));
  EXPECT_TRUE(IsInSubtree("a/b/c", 0, "a/", 1));
  EXPECT_FALSE(IsInSubtree("ab", 0, "a", 1));
  EXPECT_FALSE(IsInSubtree("a/bc", 0, "a/b", 1));
  EXPECT_FALSE(IsInSubtree("x/a", 0, "x ", 1));  // exact names
  EXPECT_TRUE(IsDirectChild("a", 0, "", 1));
  EXPECT_TRUE(IsDirectChild("a/b", 1, "a", 1));
  EXPECT_FALSE(IsDirectChild("a/b/c", 0, "a", 1));
  EXPECT_FALSE(IsDirectChild("a", 1, "a", 1));
  EXPECT_FALSE(IsDirectChild("ab", 0, "a", 1));
  EXPECT_FALSE(IsDirectChild("/a", 0, "", 1));  // "/a" is "" then "a"
  EXPECT_TRUE(IsDirectChild("/a/b", 0, "/a", 1));
}

}  // namespace
}  // namespace pathorder
