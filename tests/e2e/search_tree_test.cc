// The search command tree driven from outside through the tessarine binary
// (TESSARINE_BIN): arguments in, exact stdout and stderr and the exit code
// out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

using e2e::Bin;
using e2e::Outcome;
using e2e::RunBinary;

// The first bytes of `s`, as long as `prefix`, for prefix comparisons that
// show the difference.
std::string Head(const std::string& s, const std::string& prefix) {
  // substr clamps the count, so a shorter `s` comes back whole: Head("ab", "abcd") is "ab".
  // EXPECT_EQ on the result then prints what the output really began with, which a find() compared
  // with npos would not show.
  return s.substr(0, prefix.size());
}

// Each test gets a fresh home directory, and Go() hands it to the binary as HOME, so the default
// configuration and stores of one test are never seen by the next.
class SearchTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bin().empty()) << "TESSARINE_BIN is not set";
    char tmpl[] = "/tmp/search-tree-e2e-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `tmpl` has to be a writable array and not a
    // pointer to a literal. When an assertion here fails, gtest skips the test body but still runs
    // TearDown, with home_ empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  Outcome Go(const std::vector<std::string>& args,
             std::map<std::string, std::string> env = {},
             const std::vector<std::string>& prefix = {}) {
    // emplace leaves an existing key alone, so a test that passes its own HOME keeps it. `env` is
    // a copy, and the caller's map does not change.
    env.emplace("HOME", home_);
    return RunBinary(args, env, prefix);
  }
  std::string ConfigFile() const {
    return home_ + "/.config/vevezuza-cli/config.json";
  }
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.config/vevezuza-cli");
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before the next Go(). Opening truncates, so a second call replaces the
    // earlier text.
    std::ofstream(ConfigFile()) << text;
  }

  std::string home_;
};

TEST_F(SearchTreeTest, Version) {
  Outcome o = Go({"version"});
  EXPECT_EQ(o.exit, 0);
  // Without --json the bare result is printed, indented by two spaces. With --json the same result
  // comes compact inside the envelope with command and status. The version has to agree with
  // kVersion in search_tree_main.cc.
  EXPECT_EQ(o.out,
            "{\n  \"schemaVersion\": 1,\n  \"version\": \"v0.2.0\"\n}\n");
  EXPECT_EQ(o.err, "");
  o = Go({"version", "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine version\",\"status\":"
            "\"succeeded\",\"result\":{\"schemaVersion\":1,\"version\":"
            "\"v0.2.0\"}}\n");
  // The option stands before the command here, which works because ReorderLeadingGlobals moves it
  // behind. A prefix is enough, since the full text was compared just above.
  o = Go({"--json", "version"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out, "{\"schemaVersion\""), "{\"schemaVersion\"");
}

// Builds the complete JSON line expected for a refused command. The arguments are pasted in
// without escaping, so they must already be valid inside a JSON string. An empty `parameter` drops
// that member altogether instead of writing an empty one.
std::string UsageEnvelope(const std::string& command,
                          const std::vector<std::string>& words,
                          const std::string& code, const std::string& message,
                          const std::string& parameter,
                          const std::string& action) {
  // Each word brings its own trailing comma because "--help" always follows. For {"storage",
  // "plan"} argv becomes ["storage","plan","--help"], and for no words just ["--help"]. Only
  // helpArgv starts with the program name.
  std::string help_words, argv;
  for (const std::string& w : words) {
    help_words += "\"" + w + "\",";
    argv += "\"" + w + "\",";
  }
  return "{\"schemaVersion\":1,\"command\":\"" + command +
         "\",\"status\":\"failed\",\"error\":{\"code\":\"" + code +
         "\",\"message\":\"" + message + "\",\"retryable\":false," +
         (parameter.empty() ? "" : "\"parameter\":\"" + parameter + "\",") +
         "\"recovery\":{\"nextActions\":[{\"schemaVersion\":1,\"argv\":[" +
         argv +
         "\"--help\"],\"effects\":{\"writesConfig\":false,\"writesIndex\":"
         "false,\"writesSnapshot\":false,\"writesSourceFiles\":false}}],"
         "\"action\":\"" +
         action + "\",\"helpArgv\":[\"tessarine\"," + help_words +
         "\"--help\"],\"autoRetry\":false,\"requiresIntentVerification\":"
         "false}}}\n";
}

TEST_F(SearchTreeTest, ParseRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;  // the command located
    std::string code;
    std::string message;
    // Filled in the rows whose message starts with an option in its dashed form, as in "--limit
    // must be 1..1000". "storage-mode must be ..." has no dashes and "unknown option -x" starts
    // with other words, so both expect no parameter.
    std::string parameter;  // as the framework extracts it
    int exit;
  };
  // Each row is refused for its arguments alone, so the empty home directory does not matter. In
  // the analyze row --progress-json takes no separate value, which leaves "false" as a stray
  // positional. The last row parses but asks for an unsupported combination, hence the other code
  // and exit 3.
  const std::vector<Case> cases = {
      {{"ls", "--limit", "0"},
       {"ls"},
       "usage",
       "--limit must be 1..1000",
       "--limit",
       2},
      {{"query", "a", "b"},
       {"query"},
       "usage",
       "unexpected positional arguments",
       "",
       2},
      {{"-x"}, {}, "usage", "unknown option -x", "", 2},
      {{"index"}, {"index"}, "usage", "unknown command index", "", 2},
      {{"storage", "plan", "--storage-mode", "tmp"},
       {"storage", "plan"},
       "usage",
       "storage-mode must be persistent or temporary",
       "",
       2},
      {{"query", "x", "--storage-mode", "temporary"},
       {"query"},
       "usage",
       "--storage-mode is not supported by query",
       "--storage-mode",
       2},
      {{"analyze", "--progress-json", "false"},
       {"analyze"},
       "usage",
       "unexpected positional arguments",
       "",
       2},
      {{"space", "top", "--scope", "filesystem", "--source", "index"},
       {"space", "top"},
       "unsupported",
       "search indices do not cover filesystem scope; use scan",
       "",
       3},
  };
  for (const Case& c : cases) {
    std::string command = "tessarine";
    std::string help = "tessarine";
    for (const std::string& w : c.words) command += " " + w;
    for (const std::string& w : c.words) help += " " + w;
    // Covers just the two codes used in the table. A row with a further code would get
    // inspect_capabilities here and need its own action.
    std::string action =
        c.code == "usage" ? "correct_arguments" : "inspect_capabilities";
    Outcome text = Go(c.args);
    EXPECT_EQ(text.exit, c.exit) << c.message;
    EXPECT_EQ(text.out, "");
    // In text mode the refusal goes to stderr as three lines. The first row gives "tessarine ls:
    // usage: --limit must be 1..1000", then "Next: correct_arguments", then "Help: tessarine ls
    // --help".
    EXPECT_EQ(text.err, command + ": " + c.code + ": " + c.message +
                            "\nNext: " + action + "\nHelp: " + help +
                            " --help\n");
    std::vector<std::string> json_args = c.args;
    // Placed in front so that every row also passes through the moving of leading global options.
    // With --json the streams change roles: the refusal is on stdout and stderr stays empty.
    json_args.insert(json_args.begin(), "--json");
    Outcome json = Go(json_args);
    EXPECT_EQ(json.exit, c.exit) << c.message;
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.out, UsageEnvelope(command, c.words, c.code, c.message,
                                      c.parameter, action));
  }
}

TEST_F(SearchTreeTest, ConfigInitTwiceAndShow) {
  Outcome o = Go({"config", "init", "--json", "--max-concurrent-builds", "3"});
  ASSERT_EQ(o.exit, 0) << o.err;
  const std::string data = home_ + "/.local/share/vevezuza-cli";
  // Stops right after the opening brace of "storage", because what follows describes the disk of
  // the machine running the test. Only text up to that point can be compared exactly.
  const std::string result =
      "{\"schemaVersion\":1,\"indexStore\":\"" + data +
      "/indexes\",\"snapshotStore\":\"" + data +
      "/snapshots\",\"maxSnapshotBuilds\":2,\"defaultTarget\":\"local\","
      "\"maxConcurrentBuilds\":3,\"instances\":[],\"configPath\":\"" +
      ConfigFile() +
      "\",\"indexStoreSource\":\"default\","
      "\"snapshotStoreSource\":\"default\",\"storage\":{";
  // The configuration carries the storage plan of the snapshot store.
  std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine config "
      "init\",\"status\":\"succeeded\",\"result\":" +
      result;
  EXPECT_EQ(Head(o.out, head), head);
  struct stat st;
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(ConfigFile());
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The file holds fewer members than the printed result. The snapshot store, the config path and
  // the two source members are absent, which is why `config show` later still reports the snapshot
  // store as "default".
  EXPECT_EQ(file,
            "{\"schemaVersion\":1,\"indexStore\":\"" + data +
                "/indexes\",\"maxSnapshotBuilds\":2,\"defaultTarget\":"
                "\"local\",\"maxConcurrentBuilds\":3,\"instances\":[]}\n");

  o = Go({"config", "init"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tessarine config init: conflict: configuration already exists\n"
            "Next: rediscover_and_verify_target\n"
            "Help: tessarine config init --help\n");
  // Read again through a new stream, to prove that the refused second init left the first file
  // byte for byte as it was.
  std::ifstream again(ConfigFile());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), file);

  o = Go({"config", "show", "--json"});
  EXPECT_EQ(o.exit, 0);
  std::string shown = result;
  // 28 is the length of "indexStoreSource":"default" with its quotes and colon. The index store
  // was written to the file by init, so show names "config" as its source, while the rest of the
  // expected text stays the same.
  shown.replace(shown.find("\"indexStoreSource\":\"default\""), 28,
                "\"indexStoreSource\":\"config\"");
  head =
      "{\"schemaVersion\":1,\"command\":\"tessarine config "
      "show\",\"status\":\"succeeded\",\"result\":" +
      shown;
  EXPECT_EQ(Head(o.out, head), head);
  o = Go({"config", "show"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out, "{\n  \"schemaVersion\": 1,\n"),
            "{\n  \"schemaVersion\": 1,\n");
}

TEST_F(SearchTreeTest, InvalidConfigurationFiles) {
  // The messages are searched for in raw JSON output, so quotes inside them must appear escaped:
  // the C++ text \\\" yields a backslash and a quote. The three rows cover an unknown field, a
  // second value after the object and a number out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2,\"color\":\"red\"}",
       ConfigFile() + ": json: unknown field \\\"color\\\""},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":2} {}",
       "configuration must be a single JSON object"},
      {"{\"schemaVersion\":1,\"indexStore\":\"i\",\"defaultTarget\":\"local\","
       "\"maxConcurrentBuilds\":99}",
       "invalid configuration schema or required fields"},
  };
  for (const auto& [text, message] : cases) {
    WriteConfig(text);
    Outcome o = Go({"config", "show", "--json"});
    EXPECT_EQ(o.exit, 3) << message;
    EXPECT_NE(o.out.find("\"code\":\"invalid_config\",\"message\":\"" +
                         message + "\""),
              std::string::npos)
        << o.out;
    // Help and version never read the configuration.
    EXPECT_EQ(Go({"version"}).exit, 0);
    EXPECT_EQ(Go({"help", "config", "show"}).exit, 0);
  }
}

// A configuration file its user cannot read: the commands that resolve the
// configuration refuse, help and version still answer.
TEST_F(SearchTreeTest, UnreadableConfigurationFile) {
  WriteConfig("{}");
  // mkdtemp creates the directory with mode 0700. The other user needs to pass through every
  // directory on the way, so that the refusal comes from the file's own mode and not from a
  // parent.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home_ + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home_ + "/.config/vevezuza-cli").c_str(), 0755), 0);
  // Mode 0 does not stop root from reading, so the binary runs under another user id. Changing ids
  // with setpriv needs privilege, which the test must therefore have. The closing "--" ends
  // setpriv's own options before the program name.
  ASSERT_EQ(::chmod(ConfigFile().c_str(), 0), 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534",
                                           "--regid=65534", "--clear-groups",
                                           "--"};
  Outcome o = Go({"config", "show", "--json"}, {}, nobody);
  EXPECT_EQ(o.exit, 3) << o.err;
  EXPECT_NE(o.out.find("\"code\":\"permission_denied\",\"message\":\"open " +
                       ConfigFile() + ": permission denied\""),
            std::string::npos)
      << o.out;
  o = Go({"version"}, {}, nobody);
  EXPECT_EQ(o.exit, 0) << o.err;
  o = Go({"help", "config"}, {}, nobody);
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(Head(o.out, "Usage: tessarine config <command> [options]\n"),
            "Usage: tessarine config <command> [options]\n");
}

// Help of the search commands comes from the program's unified help (the
// tree's own pages are tested beside the tree).
TEST_F(SearchTreeTest, HelpPages) {
  Outcome o = Go({"query", "--help"});
  EXPECT_EQ(o.exit, 0);
  const std::string page =
      "Usage: tessarine query [QUERY] [options]\n\nSearch filenames using an "
      "existing index or a temporary scan.\n\nArguments: QUERY: filename "
      "expression;";
  EXPECT_EQ(Head(o.out, page), page);
  EXPECT_NE(o.out.find("\nExamples:\n  # First-use directory search; no "
                       "implicit index creation\n  tessarine query '*.pdf' "
                       "--path /mnt/documents\n"),
            std::string::npos)
      << o.out;
  o = Go({"help", "index", "--json"});
  EXPECT_EQ(o.exit, 0);
  const std::string json =
      "{\"schemaVersion\":1,\"command\":\"tessarine help\",\"status\":"
      "\"succeeded\",\"result\":{\"commands\":[{\"name\":\"index build\","
      "\"path\":\"tessarine index build\",\"domain\":\"filesystem\","
      "\"summary\":\"Build a persistent search index";
  EXPECT_EQ(Head(o.out, json), json);
  EXPECT_NE(o.out.find(",\"requested\":\"index\",\"usage\":\"tessarine "
                       "index \\u003ccommand\\u003e [options]\"}}\n"),
            std::string::npos)
      << o.out;
  o = Go({"help", "nothing"});
  EXPECT_EQ(o.exit, 2);
  const std::string refusal =
      "tessarine help: usage: unknown command nothing\n";
  // Only the first line is pinned; whatever advice follows it on stderr is not compared.
  EXPECT_EQ(Head(o.err, refusal), refusal);
}

TEST_F(SearchTreeTest, StoragePlan) {
  // The program plans where capacity snapshots live and answers the plan
  // with the advice for a checked retry, ready or not.
  Outcome o = Go({"storage", "plan", "--json"});
  EXPECT_EQ(o.exit, 0) << o.out << o.err;
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine storage "
      "plan\",\"status\":\"succeeded\",\"result\":{\"recovery\":{";
  EXPECT_EQ(Head(o.out, head), head);
  EXPECT_NE(o.out.find("\"action\":\"inspect_storage_plan_and_verify_intent_"
                       "before_retry\""),
            std::string::npos)
      << o.out;
  // The same default below HOME that `config init` reports as snapshotStore. No configuration file
  // exists in this test, so the plan has to work from defaults.
  EXPECT_NE(o.out.find("\"path\":\"" + home_ +
                       "/.local/share/vevezuza-cli/snapshots\""),
            std::string::npos)
      << o.out;
  // A target other than the local host is refused outright, since the plan would describe the
  // wrong machine's disk.
  o = Go({"storage", "plan", "--target", "quillora:home"});
  EXPECT_EQ(o.exit, 3);
  const std::string refusal =
      "tessarine storage plan: read_only_target: storage planning describes "
      "local host capacity only\n";
  EXPECT_EQ(Head(o.err, refusal), refusal);
}

}  // namespace
