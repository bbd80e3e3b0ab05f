/*
 * Checks the command tree, the display of command names and the option parser against literal
 * numbers and texts, so a new command, option or wording needs a matching edit here. The tree
 * tests come first and fix what is declared; the display tests then rewrite raw names under two
 * invocations. The flag tests build on the declarations, since a parser made for a command takes
 * its option kinds and defaults from the tree's specs. Errors are compared by message and, in
 * places, by the code that classification gives them.
 */
#include "reduvoduvi/cli/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "base/context.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/invocation.h"

namespace reduvoduvi::cli {
namespace {

// Counts the node itself and all its descendants, so the root and the grouping nodes are included:
// the 62 expected below are 49 leaves, 12 groups and the root.
int CountNodes(const CommandNode& n) {
  int total = 1;
  for (const CommandNode& c : n.children) total += CountNodes(c);
  return total;
}

TEST(TreeTest, ShapeAndGroups) {
  EXPECT_EQ(CountNodes(Tree()), 62);
  EXPECT_EQ(Tree().children.size(), 17u);
  std::vector<std::string> leaves = CatalogLeafPaths();
  // Stops the test on a wrong count, because front() and back() on an empty vector would be
  // undefined.
  ASSERT_EQ(leaves.size(), 49u);
  EXPECT_EQ(leaves.front(), "reduvoduvi version");
  EXPECT_EQ(leaves.back(), "reduvoduvi gc finalize");
  EXPECT_EQ(OptionGroups().size(), 13u);
  const std::map<std::string, size_t> sizes = {
      {"common", 9}, {"repo", 5},  {"backup", 4},  {"revision", 10},
      {"scrub", 1},  {"gc", 10},   {"restore", 4}, {"source", 4},
      {"config", 6}, {"plan", 11}, {"pair", 11},   {"doctor", 2},
      {"agent", 5}};
  // With the group count already fixed at 13, finding these 13 names shows that no other group
  // exists; at() throws for a name that is absent.
  for (const auto& [name, n] : sizes) {
    EXPECT_EQ(OptionGroups().at(name).size(), n) << name;
  }
}

TEST(TreeTest, Composition) {
  // Keeps declaration order, so the comparisons below check order as well as membership. The path
  // must exist, as the node is dereferenced at once.
  auto names = [](std::string_view path) {
    std::vector<std::string> out;
    for (const auto& s : FindPath(path)->options) out.push_back(s.name);
    return out;
  };
  using V = std::vector<std::string>;
  const V common = {"target", "repository",  "state-dir", "config-dir",
                    "json",   "no-progress", "quiet",     "non-interactive",
                    "timeout"};
  EXPECT_EQ(names("reduvoduvi version"), common);
  EXPECT_EQ(names("reduvoduvi check"), common);
  // This leaf takes no options at all, not even the common ones.
  EXPECT_EQ(names("reduvoduvi completion zsh"), V{});
  // A command's own options come before the common ones, giving 2 + 9 = 11 names here.
  V doctor = {"source", "deep"};
  doctor.insert(doctor.end(), common.begin(), common.end());
  EXPECT_EQ(names("reduvoduvi doctor"), doctor);
  // These totals fit a group plus the nine common options: 5 + 9 = 14 for repo and 4 + 9 = 13 for
  // backup.
  EXPECT_EQ(names("reduvoduvi repo layout inspect").size(), 14u);
  EXPECT_EQ(names("reduvoduvi backup run").size(), 13u);
  // This command does not take the common list: target, repository, state-dir and timeout are
  // absent.
  EXPECT_EQ(names("reduvoduvi config init"),
            (V{"config-dir", "from-state-dir", "json", "non-interactive",
               "no-progress", "quiet"}));
  // Picked by position, so an option placed ahead of it in the declaration moves it away from
  // index 3.
  const CommandFlagSpec& grace = FindPath("reduvoduvi gc plan")->options[3];
  EXPECT_EQ(grace.name, "grace");
  EXPECT_EQ(grace.kind, "duration");
  EXPECT_EQ(grace.default_text, "24h0m0s");
  EXPECT_EQ(grace.value, "DURATION");
  EXPECT_EQ(SafetyFor("reduvoduvi scrub run"), "destructive");
  EXPECT_EQ(SafetyFor("reduvoduvi restore"), "write");
  EXPECT_EQ(SafetyFor("reduvoduvi repo probe"), "read");
}

TEST(TreeTest, Resolve) {
  // The word with a leading dash ends the walk, so it is neither looked up nor added to the path.
  std::vector<std::string> w = {"repo", "layout", "inspect", "--json"};
  Resolution r = ResolveCommand(w);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.path, (std::vector<std::string>{"reduvoduvi", "repo", "layout",
                                              "inspect"}));
  // An unknown word clears ok, yet node stays on the last word that matched.
  w = {"repo", "lst"};
  r = ResolveCommand(w);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.node->name, "repo");
}

TEST(DisplayTest, Rewrites) {
  // Under this invocation the backup group is reached without a second "backup": "backup run"
  // shows as "tessarine backup run", while other groups follow the "tessarine backup" prefix.
  base::Context shell = WithInvocation(
      base::Context(), {"tessarine", "tessarine backup", "", ""});
  // An empty invocation leaves the raw names as they are.
  base::Context own = WithInvocation(base::Context(), {});
  EXPECT_EQ(DisplayCommand(shell, "reduvoduvi repo add"),
            "tessarine backup repo add");
  EXPECT_EQ(DisplayCommand(shell, "reduvoduvi backup run"),
            "tessarine backup run");
  EXPECT_EQ(DisplayCommand(shell, "reduvoduvi"), "tessarine backup");
  EXPECT_EQ(DisplayCommand(own, "reduvoduvi backup run"),
            "reduvoduvi backup run");
  EXPECT_EQ(
      CommandText(shell, "use reduvoduvi backup run or reduvoduvi repo init"),
      "use tessarine backup run or tessarine backup repo init");
  std::vector<std::string> args = {"backup", "run", "--json"};
  EXPECT_EQ(DisplayArgs(shell, args),
            (std::vector<std::string>{"tessarine", "backup", "run", "--json"}));
  EXPECT_EQ(
      DisplayArgs(own, args),
      (std::vector<std::string>{"reduvoduvi", "backup", "run", "--json"}));
  // Index 45 is the 46th path, so a command added before it shifts this expectation.
  EXPECT_EQ(DisplayPaths(shell)[45], "tessarine backup scrub run");
}

std::string Code(const base::Error& err) { return ClassifyError(err).code; }

TEST(FlagsTest, CommonOptions) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CommonFlags&)> check;
  };
  // The quiet option writes no_progress too, and the later argument wins: "--quiet=false" after
  // "--no-progress" leaves it false. The supplied fields tell an option given as empty from one
  // not given.
  const std::vector<Case> cases = {
      {{"--quiet"}, [](const CommonFlags& c) { EXPECT_TRUE(c.no_progress); }},
      {{"--no-progress", "--quiet=false"},
       [](const CommonFlags& c) { EXPECT_FALSE(c.no_progress); }},
      {{"--target="},
       [](const CommonFlags& c) {
         EXPECT_TRUE(c.target_supplied);
         EXPECT_EQ(c.target, "");
       }},
      {{}, [](const CommonFlags& c) { EXPECT_FALSE(c.target_supplied); }},
      {{"-repository", "main", "--timeout", "90s"},
       [](const CommonFlags& c) {
         // One dash works like two in this parser, and the value may be the following word.
         EXPECT_TRUE(c.repository_supplied);
         EXPECT_EQ(c.repository_name, "main");
         EXPECT_EQ(c.timeout, std::chrono::seconds(90));
       }},
  };
  for (const Case& c : cases) {
    FlagParser p("repo list");
    CommonFlags flags;
    AddCommonFlags(p, &flags);
    // Parse returns an error object that tests false on success. Parser and flags are new for each
    // case, so no value carries over.
    ASSERT_FALSE(p.Parse(c.args)) << ::testing::PrintToString(c.args);
    c.check(flags);
  }
}

TEST(FlagsTest, KindsAndDefaults) {
  FlagParser p("gc plan");
  int64_t max_objects = 0;
  std::chrono::nanoseconds grace{0};
  std::string writer;
  p.BindInt(&max_objects, "max-objects");
  p.BindDuration(&grace, "grace");
  p.BindString(&writer, "writer-id");
  // Binding writes the declared default into the variable at once, before any parsing; both
  // numbers started at zero to make that visible.
  EXPECT_EQ(max_objects, 100);
  EXPECT_EQ(grace, std::chrono::hours(24));
  EXPECT_EQ(writer, "reduvoduvi-cli");
  // The parser accepts a base prefix, so 0x10 is read as 16.
  std::vector<std::string> args = {"--max-objects", "0x10"};
  ASSERT_FALSE(p.Parse(args));
  EXPECT_EQ(max_objects, 16);

  FlagParser q("gc mark");
  q.BindInt(&max_objects, "max-objects");
  args = {"--max-objects"};
  base::Error err = q.Parse(args);
  EXPECT_EQ(err.Message(), "flag needs an argument: -max-objects");
  EXPECT_EQ(Code(err), "usage");
  // Binding an option that the command does not declare ends the process instead of returning an
  // error, which keeps code and declarations in step.
  EXPECT_DEATH(
      {
        FlagParser r("version");
        std::string s;
        r.BindString(&s, "revision");
      },
      "undeclared backup parameter version --revision");
}

TEST(FlagsTest, NoPositionalTimeoutAndName) {
  std::vector<std::string> w = {"--bogus"};
  base::Error err = ParseNoPositional("version", w);
  EXPECT_EQ(err.Message(), "flag provided but not defined: -bogus");
  w = {"extra", "more"};
  EXPECT_EQ(ParseNoPositional("version", w).Message(),
            "unexpected arguments: extra more");

  struct T {
    std::vector<std::string> args;
    std::string want;  // "" = no error; else message
    int64_t seconds = 0;
  };
  // The scan skips other words, takes the first "--timeout" and stops at "--", so a bad value
  // after either point is not looked at. The one-dash form is ignored here, unlike in FlagParser,
  // and zero seconds means that no timeout was found.
  const std::vector<T> cases = {
      {{"--timeout=90s"}, "", 90},
      {{"x", "--timeout", "90s"}, "", 90},
      {{"--timeout", "1s", "--timeout", "bad"}, "", 1},
      {{"--", "--timeout", "bad"}, "", 0},
      {{"-timeout", "5s"}, "", 0},
      {{"--timeout=-5s"}, "invalid --timeout duration \"-5s\""},
      {{"--timeout=soon"}, "invalid --timeout duration \"soon\""},
      {{"--timeout"}, "--timeout requires a duration"},
  };
  for (const T& c : cases) {
    auto t = TimeoutFromArgs(c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(t) << ::testing::PrintToString(c.args);
      EXPECT_EQ(*t, std::chrono::seconds(c.seconds));
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.want);
      EXPECT_EQ(Code(t.error()), "usage");
    }
  }
  // At most two words follow the root, and a word with a leading dash ends the name. An empty word
  // still counts, which gives the double space in the last case.
  w = {"repo", "layout", "inspect", "--json"};
  EXPECT_EQ(CommandName(w), "reduvoduvi repo layout");
  w = {"--json", "repo"};
  EXPECT_EQ(CommandName(w), "reduvoduvi");
  w = {"", "x"};
  EXPECT_EQ(CommandName(w), "reduvoduvi  x");
}

TEST(FlagsTest, ValidateParameter) {
  const CommandFlagSpec* max = DeclaredFlag("gc plan", "max-objects");
  ASSERT_NE(max, nullptr);
  // Validation takes plain decimal digits, so it refuses the 0x10 that FlagParser reads as 16.
  EXPECT_EQ(ValidateParameter("0x10", *max).Message(),
            "--max-objects requires integer: strconv.ParseInt: parsing "
            "\"0x10\": invalid syntax");
  EXPECT_FALSE(ValidateParameter("16", *max));
  const CommandFlagSpec* t = DeclaredFlag("repo list", "timeout");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ValidateParameter("soon", *t).Message(),
            "--timeout requires duration: time: invalid duration \"soon\"");
  // A name that names no command falls back to its first word's group.
  EXPECT_NE(DeclaredFlag("repo nothing", "cursor"), nullptr);
  EXPECT_NE(DeclaredFlag("repo nothing", "target"), nullptr);
  // The config fallback lacks the common options, whereas the repo fallback above includes them.
  EXPECT_EQ(DeclaredFlag("config nothing", "target"), nullptr);
}

}  // namespace
}  // namespace reduvoduvi::cli
