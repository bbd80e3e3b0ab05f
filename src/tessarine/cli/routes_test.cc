/*
 * Runs a table of command lines through FindRoute and WordsFor and compares the chosen row and the
 * words passed on, without calling a handler.
 */
#include "tessarine/cli/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarine::cli {
namespace {

using Words = std::vector<std::string>;

// Which row takes a command line ("" for the search tree) and the words
// its handler receives.
TEST(RoutesTest, Dispatch) {
  // An empty route stands for the search tree; the words in "passed" are not looked at then.
  struct Case {
    Words args;
    std::string route;
    Words passed;
  };
  const std::vector<Case> cases = {
      {{"backup", "repo", "list"}, "backup", {"repo", "list"}},
      {{"reduvoduvi", "run", "--json"}, "backup", {"backup", "run", "--json"}},
      {{"backup", "plan", "run"}, "backup", {"plan", "run"}},
      {{"backup"}, "backup", {}},
      {{"docker", "containers"}, "docker", {"docker", "containers"}},
      {{"serve", "--port", "0"}, "serve", {"--port", "0"}},
      {{"completion", "bash"}, "completion", {"bash"}},
      {{"agent", "execute", "--request", "r"},
       "agent",
       {"agent", "execute", "--request", "r"}},
      {{"agent", "manifest"}, "agent", {"agent", "manifest"}},
      {{"capabilities", "--json"}, "capabilities", {"capabilities", "--json"}},
      // The shell's own handlers step aside for a help flag anywhere.
      {{"completion", "--help"}, "", {}},
      {{"agent", "validate", "--request", "r", "-h=true"}, "", {}},
      {{"capabilities", "--", "--help"}, "", {}},
      {{"agent", "list"}, "", {}},
      {{"agent"}, "", {}},
      {{"index", "status"}, "", {}},
      {{"version"}, "", {}},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    const Route* r = FindRoute(c.args);
    if (c.route.empty()) {
      EXPECT_EQ(r, nullptr) << what;
      // Without a row there is nothing to ask WordsFor about.
      continue;
    }
    // Has to stop the test on null, because the next checks read through the pointer.
    ASSERT_NE(r, nullptr) << what;
    // A row is known by its first word, so the alias "reduvoduvi" is expected as "backup". Both
    // "agent" rows look the same here.
    EXPECT_EQ(r->words.front(), c.route) << what;
    EXPECT_EQ(WordsFor(*r, c.args), c.passed) << what;
  }
}

}  // namespace
}  // namespace tessarine::cli
