/*
 * Feeds word lists to CanonicalNamespace and compares the whole result, covering each rewrite
 * rule, combinations of them and lines that must stay as they are.
 */
#include "tessarine/cli/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::cli {
namespace {

using Words = std::vector<std::string>;

TEST(CanonicalNamespaceTest, Rules) {
  struct Case {
    Words in;
    Words want;
  };
  // Some cases need two rules in a row: "reduvoduvi backup run" is first renamed to "backup backup
  // run" and then shortened to "backup run". Others pin the limits, such as "backup backup"
  // without "run", which is left alone, or a lone "vevezuza", which gives an empty list.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"help"}, {"help"}},
      {{"reduvoduvi", "repo", "list"}, {"backup", "repo", "list"}},
      {{"help", "reduvoduvi", "plan"}, {"help", "backup", "plan"}},
      {{"backup", "help", "plan"}, {"help", "backup", "plan"}},
      {{"reduvoduvi", "help", "plan"}, {"help", "backup", "plan"}},
      // "help" in front keeps a later "backup help" as it is.
      {{"help", "backup", "help"}, {"help", "backup", "help"}},
      {{"vevezuza"}, {}},
      {{"vevezuza", "index", "status"}, {"index", "status"}},
      {{"help", "vevezuza", "index"}, {"help", "index"}},
      {{"help", "vevezuza"}, {"help"}},
      {{"vevezuza", "serve"}, {"vevezuza", "serve"}},
      {{"help", "vevezuza", "serve"}, {"help", "vevezuza", "serve"}},
      // Only the first word counts as a namespace.
      {{"index", "vevezuza"}, {"index", "vevezuza"}},
      {{"query", "reduvoduvi"}, {"query", "reduvoduvi"}},
      {{"backup", "backup", "run", "--json"}, {"backup", "run", "--json"}},
      {{"reduvoduvi", "backup", "run"}, {"backup", "run"}},
      {{"help", "backup", "backup", "run"}, {"help", "backup", "run"}},
      {{"backup", "backup"}, {"backup", "backup"}},
  };
  for (const Case& c : cases) {
    // A failed case prints its input and the loop goes on, so one run shows every broken rule.
    EXPECT_EQ(CanonicalNamespace(c.in), c.want)
        << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tessarine::cli
