/*
 * Runs Validate over a table of kinds and paths and compares error texts, covering exact kind
 * matching, the path test coming first and the escaping of a newline.
 */
#include "zodoriduvi/hotmutation/hotmutation.h"

#include "gtest/gtest.h"

namespace zodoriduvi::hotmutation {
namespace {

TEST(MutationTest, Validate) {
  struct Case {
    std::string kind, path, want;  // want "" = valid
  } cases[] = {
      {"upsert", "a", ""},
      {"delete-exact", "a/b", ""},
      {"delete-subtree", "d", ""},
      // Paths are checked for presence only; they are prepared elsewhere.
      {"upsert", "  ", ""},
      {"upsert", "", "hot mutation path is required"},
      {"bogus", "", "hot mutation path is required"},
      {"Delete-Subtree", "d",
       "unsupported hot mutation kind \"Delete-Subtree\""},
      {"delete", "d", "unsupported hot mutation kind \"delete\""},
      {"", "d", "unsupported hot mutation kind \"\""},
      {"upsert\n", "d", "unsupported hot mutation kind \"upsert\\n\""},
  };
  for (const Case& c : cases) {
    // The remaining fields keep their defaults, since Validate does not read them.
    Mutation m{.kind = c.kind, .path = c.path};
    base::Error err = m.Validate();
    // Success counts as empty text, so one comparison covers valid and refused cases.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.kind << " " << c.path;
  }
}

}  // namespace
}  // namespace zodoriduvi::hotmutation
