// ls, timeline, doctor, the indexed space views, index repair and library
// remove through the tessarine binary on a real index.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

class BrowseTest : public e2e::SearchFixture {
 protected:
  // Indexes tree_ and returns the library ID for later comparison. A repeated call adds a
  // generation. EXPECT is used because the fatal ASSERT macros need a function that returns void.
  std::string Build() {
    Outcome o = Go({"index", "build", "--path", tree_, "--quiet", "--json"});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    return At(Json(o.out), {"result", "build", "library", "id"});
  }
};

TEST_F(BrowseTest, ViewsOfOneLibrary) {
  // The sizes add up to 605 bytes, 600 of them under a/b, and the times are 100 seconds apart; the
  // totals, orders and limits below rest on these numbers.
  File("a/b/one.txt", 100, 1700000100);
  File("a/b/two.txt", 200, 1700000200);
  File("a/b/three.txt", 300, 1700000300);
  File("a/line\nfeed.txt", 5, 1700000400);
  const std::string id = Build();

  Outcome o = Go({"ls", "--dir", "a/b", "--limit", "2", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "entries"}), 2u);
  EXPECT_EQ(At(v, {"result", "possiblyTruncated"}), "true");
  EXPECT_EQ(At(v, {"result", "view"}), "index");
  EXPECT_EQ(At(v, {"result", "sizeMetric"}), "logicalBytes");
  EXPECT_EQ(At(v, {"result", "index", "generation"}), "1");
  // a/b holds three entries, so a page of three has them all and is still reported as possibly
  // truncated: a full page counts as one that may go on. Limit 4 leaves a slot free and gives
  // false.
  o = Go({"ls", "--dir", "a/b", "--limit", "3", "--json"});
  EXPECT_EQ(At(Json(o.out), {"result", "possiblyTruncated"}), "true");
  o = Go({"ls", "--dir", "a/b", "--limit", "4", "--json"});
  EXPECT_EQ(At(Json(o.out), {"result", "possiblyTruncated"}), "false");

  // The timeline as text: modification time and the display form of the
  // path, so a line feed in a name cannot forge a line.
  o = Go({"timeline", "--all", "--limit", "2"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // Four lines come out, newest first, though the limit is 2: with --all the limit does not cap
  // the total.
  EXPECT_EQ(o.out,
            "1700000400\t\"a/line\\nfeed.txt\"\n1700000300\ta/b/three.txt\n"
            "1700000200\ta/b/two.txt\n1700000100\ta/b/one.txt\n");
  o = Go({"timeline", "--jsonl", "--after", "1700000250"});
  ASSERT_EQ(o.exit, 0) << o.err;
  size_t first_end = o.out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  v = Json(o.out.substr(0, first_end));
  EXPECT_EQ(At(v, {"type"}), "item");
  EXPECT_EQ(At(v, {"schemaVersion"}), "1");
  // Starting the search at size() - 2 skips the final line feed, so rfind stops at the one before
  // the last line. The bound 1700000250 lets through the files at 1700000300 and 1700000400, hence
  // count 2.
  std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
  v = Json(last);
  EXPECT_EQ(At(v, {"type"}), "summary");
  EXPECT_EQ(At(v, {"count"}), "2");
  EXPECT_EQ(At(v, {"schemaVersion"}), "");
  EXPECT_EQ(At(v, {"index", "library", "id"}), id);
  o = Go({"timeline", "--dir", "a/b", "--print0", "--limit", "1"});
  // The string is built by count because a "\0" literal would be read as an empty C string.
  EXPECT_EQ(o.out, tree_ + "/a/b/three.txt" + std::string(1, '\0'));
  o = Go({"timeline", "--limit", "1", "--json"});
  v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "items"}), 1u);
  EXPECT_FALSE(At(v, {"result", "nextCursor"}).empty());

  o = Go({"doctor", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "healthy"}), "true");

  o = Go({"space", "summary", "--source", "index", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "summary", "files"}), "4");
  EXPECT_EQ(At(v, {"result", "summary", "logicalBytes"}), "605");
  o = Go({"space", "summary", "--source", "index", "--path", tree_ + "/a/b"});
  ASSERT_EQ(o.exit, 0) << o.err;
  // The policy comes from v, which still holds the JSON summary of the whole tree, so that run
  // must stay before this comparison.
  EXPECT_EQ(o.out,
            "Root: " + tree_ +
                "\nSource: saved index (may be outdated)\nScope: search ; "
                "coverage: declared\nSearch coverage only; excluded subtree "
                "sizes are unknown. This is not total filesystem usage.\n" +
                "Policy: " + At(v, {"result", "coverage", "policyId"}) +
                "\nFiles: 3; directories: 0\nTotal file size: 600 B (600 "
                "bytes)\n");
  o = Go({"space", "top", "--source", "index", "--json", "--limit", "1"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "topFiles", "0", "size"}), "300");

  // The root replaced by another directory at the same path.
  std::filesystem::rename(tree_, dir_ + "/moved");
  // The old directory still exists as moved, so the new one has an inode of its own although the
  // path is the same.
  std::filesystem::create_directories(tree_);
  o = Go({"doctor", "--json"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "code"}), "root_changed");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // --all fails here because the loop adds --json, which is not a streaming form; the text run
  // above accepted it. Equal bounds of 100 are refused, so after must be strictly smaller. The
  // rows expect usage errors even though the root was just replaced.
  const std::vector<Case> cases = {
      {{"timeline", "--before", "100", "--after", "100"},
       "after must precede before"},
      {{"timeline", "--category", "size"}, "category must be modtime"},
      {{"timeline", "--before", "-1"}, "before must be Unix seconds"},
      {{"timeline", "--all"}, "--all requires streaming output"},
      {{"ls", "--dir", "../x"}, "directory cannot escape its root"},
      {{"index", "repair", "--action", "compact"},
       "action must be rebuild, gc or cleanup-staging"},
      {{"ls", "--expected-generation", "x"}, "generation must be an integer"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    o = Go(args);
    EXPECT_EQ(o.exit, 2) << c.message << "\n" << o.out;
    v = Json(o.out);
    EXPECT_EQ(At(v, {"error", "code"}), "usage") << c.message;
    EXPECT_EQ(At(v, {"error", "message"}), c.message);
  }
}

TEST_F(BrowseTest, RepairAndRemove) {
  File("a.txt", 1);
  // Two builds leave generations 1 and 2, so gc has 1 to remove.
  const std::string id = Build();
  Build();
  Outcome o = Go({"index", "repair", "--action", "gc", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "removedGenerations", "0"}), "1");
  EXPECT_EQ(At(v, {"result", "sourceFilesChanged"}), "false");
  o = Go({"index", "repair", "--action", "cleanup-staging", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Count(Json(o.out), {"result", "removedGenerations"}), 0u);
  // The expected generation matches the current 2, and the rebuild writes 3.
  o = Go({"index", "repair", "--action", "rebuild", "--json",
          "--expected-generation", "2"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "generation"}), "3");

  // A reader's pin makes removal fail at once.
  {
    // The lock lasts until the end of the block, so the same command can succeed right after it.
    e2e::HeldLock reader(Store() + "/locks/" + id + "-life.lock");
    o = Go({"library", "remove", "--json"});
    EXPECT_EQ(o.exit, 5) << o.out;
  }
  o = Go({"library", "remove", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "deletedIndex"}), "false");
  EXPECT_EQ(At(v, {"result", "removedLibrary"}), id);
  // Without --delete-index the library is forgotten but its directory in the store stays.
  EXPECT_TRUE(std::filesystem::exists(Store() + "/libraries/" + id));
  EXPECT_TRUE(std::filesystem::exists(tree_ + "/a.txt"));
  o = Go({"library", "remove", "--library", id, "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;

  // Registers the tree anew; the ID is kept apart from id rather than assumed equal.
  const std::string again = Build();
  o = Go({"library", "remove", "--delete-index", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "deletedIndex"}), "true");
  EXPECT_FALSE(std::filesystem::exists(Store() + "/libraries/" + again));
  EXPECT_TRUE(std::filesystem::exists(tree_ + "/a.txt"));
  o = Go({"library", "list", "--json"});
  EXPECT_EQ(Count(Json(o.out), {"result", "libraries"}), 0u);
}

}  // namespace
