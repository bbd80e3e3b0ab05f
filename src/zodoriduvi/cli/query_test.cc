/*
 * Checks that JoinBelowRoot writes the same text as base::PathJoin for every pairing of the listed
 * roots and relative paths, clean and unclean alike.
 */
#include "zodoriduvi/cli/query.h"

#include <gtest/gtest.h>

#include "base/paths.h"

namespace zodoriduvi::cli {
namespace {

// The joined text is PathJoin's, on the quick path and off it.
TEST(JoinBelowRootTest, SameTextAsPathJoin) {
  const char* roots[] = {"/",      "/usr",    "/srv/data", "/usr/",  "//usr",
                         "/a/./b", "/a/../b", "",          "rel/dir"};
  const char* rels[] = {"a",      "a/b.txt", " x /y ", "a//b", "a/./b",
                        "a/../b", "../a",    ".",      "..",   "",
                        "/a",     "a/",      ".a/b.",  "a\nb", "a/b/",
                        "a//",    "/",       "./",     "a/./"};
  // The buffer starts with text and is reused for each pair, so anything not overwritten would
  // show in the comparison.
  std::string out = "left over";
  for (const char* root : roots) {
    // The flag is worked out by the rule QueryCommand uses, with an empty root counted as not
    // clean.
    const bool clean =
        std::string_view(root) != "" && base::PathClean(root) == root;
    for (const char* rel : rels) {
      JoinBelowRoot(root, clean, rel, &out);
      EXPECT_EQ(out, base::PathJoin({root, rel}))
          << "root " << root << " rel " << rel;
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::cli
