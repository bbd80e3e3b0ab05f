// The program shell driven through the tessarine binary: namespace words,
// help routing, dispatch on the first word and the exit codes it hands back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

using e2e::Outcome;
using Words = std::vector<std::string>;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shell-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  Outcome Go(const Words& args) {
    return e2e::RunBinary(args, {{"HOME", home_}});
  }
  std::string home_;
};

// The first bytes of `s`, as long as `prefix`, so that a failed prefix
// comparison shows the difference.
std::string Head(const std::string& s, const std::string& prefix) {
  return s.substr(0, prefix.size());
}

TEST_F(ShellTest, Version) {
  Outcome o = Go({"version"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\n  \"schemaVersion\": 1,\n  \"version\": \"v0.2.0\"\n}\n");
  EXPECT_EQ(o.err, "");
  // The version command's own help, not the version.
  o = Go({"version", "--help"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out, "Usage: tessarine version [options]\n"),
            "Usage: tessarine version [options]\n");
}

// The text without the storage plan that a configuration carries: the
// free space it observed changes under any two runs.
std::string Steady(std::string s) {
  size_t at = s.find(",\"storage\":{");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Command lines that mean the same thing answer byte for byte alike (but
// for the free space the storage plan observed).
TEST_F(ShellTest, EquivalentCommandLines) {
  const std::vector<std::pair<Words, Words>> cases = {
      {{}, {"help"}},
      {{"vevezuza"}, {"help"}},
      {{"--help"}, {"help"}},
      {{"-h"}, {"help"}},
      {{"--json"}, {"help", "--json"}},
      {{"vevezuza", "version", "--json"}, {"version", "--json"}},
      {{"help", "vevezuza", "index"}, {"help", "index"}},
      {{"vevezuza", "index", "status", "--json"},
       {"index", "status", "--json"}},
      {{"--config", "/nonexistent/c.json", "config", "show", "--json"},
       {"config", "show", "--config", "/nonexistent/c.json", "--json"}},
      {{"index", "status", "--help"}, {"help", "index", "status"}},
      {{"index", "status", "--markdown"},
       {"help", "index", "status", "--markdown"}},
      // The shell's own handlers step aside for a help flag.
      {{"capabilities", "--help"}, {"help", "capabilities"}},
      {{"agent", "manifest", "-h"}, {"help", "agent", "manifest"}},
      // Every help word, in every position before "--".
      {{"--help=true"}, {"help"}},
      {{"--markdown"}, {"help", "--markdown"}},
      {{"--markdown=true"}, {"help", "--markdown"}},
      {{"-h", "index", "status"}, {"help", "index", "status"}},
      {{"index", "status", "-h"}, {"help", "index", "status"}},
      {{"index", "status", "--help=true"}, {"help", "index", "status"}},
      {{"index", "--help"}, {"help", "index"}},
      {{"--markdown", "index", "status"},
       {"help", "index", "status", "--markdown"}},
      {{"index", "status", "--markdown=true"},
       {"help", "index", "status", "--markdown"}},
      {{"index", "status", "--help", "--json"},
       {"help", "index", "status", "--json"}},
      // The same for the other trees and serve.
      {{"backup", "help", "plan"}, {"help", "backup", "plan"}},
      {{"reduvoduvi", "help", "plan"}, {"help", "backup", "plan"}},
      {{"backup", "plan", "--help"}, {"help", "backup", "plan"}},
      {{"backup", "run", "-h", "--markdown"},
       {"help", "backup", "run", "--markdown"}},
      {{"backup", "--help", "--json"}, {"help", "backup", "--json"}},
      {{"docker", "space", "--help"}, {"help", "docker", "space"}},
      {{"docker", "analyze", "-h", "--json"},
       {"help", "docker", "analyze", "--json"}},
      {{"serve", "--help"}, {"help", "serve"}},
      {{"serve", "--listen", ":1", "-h"}, {"help", "serve"}},
      {{"serve", "--help=true", "--markdown"}, {"help", "serve", "--markdown"}},
  };
  for (const auto& [a, b] : cases) {
    Outcome x = Go(a), y = Go(b);
    const std::string what = ::testing::PrintToString(a);
    EXPECT_EQ(x.exit, y.exit) << what;
    EXPECT_EQ(Steady(x.out), Steady(y.out)) << what;
    EXPECT_EQ(x.err, y.err) << what;
  }
  Outcome o = Go({});
  EXPECT_EQ(o.exit, 0);
  const std::string usage = "Usage: tessarine <command> [options]\n";
  EXPECT_EQ(Head(o.out, usage), usage);
  o = Go({"--json"});
  EXPECT_EQ(o.exit, 0);
  const std::string help =
      "{\"schemaVersion\":1,\"command\":\"tessarine help\",\"status\":"
      "\"succeeded\",";
  EXPECT_EQ(Head(o.out, help), help);
}

// Group help names its group in the usage line and lists its commands;
// every tree's help refuses unknown help options with a usage failure.
TEST_F(ShellTest, GroupHelpAndRefusalsOfEveryTree) {
  Outcome o = Go({"help", "backup"});
  EXPECT_EQ(o.exit, 0) << o.err;
  const std::string backup = "Usage: tessarine backup <command> [options]\n";
  EXPECT_EQ(Head(o.out, backup), backup);
  EXPECT_NE(o.out.find("\n  backup restore "), std::string::npos) << o.out;
  o = Go({"help", "docker", "space"});
  EXPECT_EQ(o.exit, 0) << o.err;
  const std::string docker =
      "Usage: tessarine docker space <command> [options]\n";
  EXPECT_EQ(Head(o.out, docker), docker);
  int listed = 0;
  for (size_t at = o.out.find("\n  docker space "); at != std::string::npos;
       at = o.out.find("\n  docker space ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 5) << o.out;
  o = Go({"serve", "--help", "--markdown"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("tessarine serve"), std::string::npos) << o.out;

  struct Refusal {
    Words args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"backup", "run", "--help", "--nope"}, "unknown option --nope"},
      {{"docker", "space", "--help", "--markdown=maybe"},
       "--markdown requires boolean true|false"},
      {{"serve", "-h", "--nope=1"}, "unknown option --nope"},
      {{"help", "docker", "nothing"}, "unknown command docker nothing"},
      {{"--help", "-q"}, "unknown option -q"},
  };
  for (const Refusal& r : refusals) {
    o = Go(r.args);
    const std::string what = ::testing::PrintToString(r.args);
    EXPECT_EQ(o.exit, 2) << what;
    EXPECT_EQ(o.out, "") << what;
    const std::string line = "tessarine help: usage: " + r.message + "\n";
    EXPECT_EQ(Head(o.err, line), line) << what << o.err;
  }
  // In JSON mode the refusal is one envelope on standard output.
  o = Go({"backup", "run", "--help", "--nope", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("\"status\":\"failed\",\"error\":{\"code\":\"usage\","
                       "\"message\":\"unknown option --nope\""),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
}

TEST_F(ShellTest, HelpFlagAfterDoubleDashRunsTheCommand) {
  Outcome o = Go({"index", "status", "--", "--help"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tessarine index status: usage: unexpected positional arguments\n"
            "Next: correct_arguments\nHelp: tessarine index status --help\n");
}

TEST_F(ShellTest, OldServeFormsRefused) {
  const std::string message =
      "serve moved to tessarine serve; use tessarine serve --help and "
      "--backup-target/--backup-repository for backup browsing";
  const std::vector<Words> cases = {
      {"backup", "serve"},         {"reduvoduvi", "serve", "--port", "1"},
      {"vevezuza", "serve"},       {"help", "vevezuza", "serve"},
      {"help", "backup", "serve"}, {"backup", "serve", "--help"},
  };
  for (const Words& c : cases) {
    Outcome o = Go(c);
    const std::string what = ::testing::PrintToString(c);
    EXPECT_EQ(o.exit, 2) << what;
    EXPECT_EQ(o.out, "") << what;
    // The report names the command the failure writer locates in the
    // catalogue: the backup tree's lines are reported under it.
    const bool backup = c[0] == "backup" || c[0] == "reduvoduvi" ||
                        (c[0] == "help" && c[1] == "backup");
    const std::string command = backup ? "tessarine backup" : "tessarine";
    EXPECT_EQ(o.err, command + ": usage: " + message +
                         "\nNext: correct_arguments\nHelp: " + command +
                         " --help\n")
        << what;
  }
  Outcome o = Go({"--json", "vevezuza", "serve"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err, "");
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine\",\"status\":\"failed\","
      "\"error\":{\"code\":\"usage\",\"message\":\"" +
      message + "\"";
  EXPECT_EQ(Head(o.out, head), head);
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);  // one envelope line
}

// The docker tree is routed: its own parser answers a bare "docker" as a
// usage error naming the tree.
TEST_F(ShellTest, DockerTreeIsRouted) {
  Outcome o = Go({"docker", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err, "");
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine docker\",\"status\":"
      "\"failed\",\"error\":{\"code\":\"usage\"";
  EXPECT_EQ(Head(o.out, head), head);
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
}

}  // namespace
