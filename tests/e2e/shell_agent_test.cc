// The program's self-description through the tessarine binary: unified
// help over every tree, shell completion, and the one agent entry that
// routes request files by their first word.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "run_binary.h"

namespace {

using e2e::Outcome;
using Words = std::vector<std::string>;

// Gives each test a fresh temporary directory that is passed to the binary as HOME, so state kept
// below the home directory starts out empty and is deleted afterwards. Go runs one command line,
// while Agent first saves a JSON request with Request and then hands its path to an agent verb
// through Go. The tests judge the returned Outcome by exit code, stdout and stderr, often with
// Head for a prefix and Has for a substring. gtest builds a new fixture object for each test, so
// home_ and the request counter are not shared between tests.
class ShellAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and home_ may be copied from it only after the call. A fatal failure here keeps the test
    // body from running without a home.
    char tmpl[] = "/tmp/shell-agent-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  Outcome Go(const Words& args) {
    return e2e::RunBinary(args, {{"HOME", home_}});
  }
  // A request file holding `text`; its path.
  std::string Request(const std::string& text) {
    // The counter gives each request of a test its own file: req-0.json, then req-1.json. The
    // "req-" prefix matters as well, because OfflineHelpRequestsOfEveryTreeOpenNothing uses it to
    // tell these files from anything a command created.
    std::string p = home_ + "/req-" + std::to_string(n_++) + ".json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path reaches the binary. Binary mode keeps the text byte for byte.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Runs "agent VERB --request FILE" with `extra` appended. Words in `extra` are therefore outer
  // options of the agent command, while options inside `text` belong to the routed command;
  // several refusal cases depend on that difference.
  Outcome Agent(const std::string& verb, const std::string& text,
                Words extra = {}) {
    Words args = {"agent", verb, "--request", Request(text)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Go(args);
  }
  std::string home_;
  int n_ = 0;
};

// Comparing the result with the prefix is a starts-with test that prints the actual beginning when
// it fails. substr clamps the length, so output shorter than the prefix comes back whole and leads
// to a mismatch instead of an exception.
std::string Head(const std::string& s, const std::string& prefix) {
  return s.substr(0, prefix.size());
}

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(ShellAgentTest, UnifiedHelp) {
  Outcome o = Go({"help"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(Head(o.out, "Usage: tessarine <command> [options]\n\nCommands:\n"),
            "Usage: tessarine <command> [options]\n\nCommands:\n");
  // The leading newline and two spaces tie the match to the start of a listing row, so the same
  // words inside a description do not count.
  EXPECT_TRUE(Has(o.out, "\n  index build ")) << o.out;
  EXPECT_TRUE(Has(o.out, "\n  serve ")) << o.out;
  // Both spellings must give the same bytes, not just similar help.
  EXPECT_EQ(Go({"--help"}).out, o.out);

  o = Go({"help", "--markdown"});
  ASSERT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out,
                 "# Tessarine command reference\n\nUsage: `tessarine "
                 "<command> [options]`\n"),
            "# Tessarine command reference\n\nUsage: `tessarine <command> "
            "[options]`\n");
  EXPECT_TRUE(Has(o.out, "## `tessarine serve`")) << o.out.size();

  // One command as one envelope, with every option's defaults filled.
  o = Go({"index", "build", "--help", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Head(o.out,
                 "{\"schemaVersion\":1,\"command\":\"tessarine "
                 "help\",\"status\":\"succeeded\",\"result\":{"
                 "\"commands\":[{\"name\":\"index build\","),
            "{\"schemaVersion\":1,\"command\":\"tessarine help\",\"status\":"
            "\"succeeded\",\"result\":{\"commands\":[{\"name\":\"index "
            "build\",");
  EXPECT_TRUE(Has(o.out, "\"requested\":\"index build\"")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"usage\":\"tessarine index build")) << o.out;
  EXPECT_TRUE(Has(o.out, "{\"name\":\"help\",\"type\":\"boolean\",")) << o.out;
  // The first newline is also the last byte, so the envelope is exactly one line. For "{}\n" the
  // find gives 2, which equals 3 - 1.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);

  // completion is described although it is no catalogue command.
  o = Go({"completion", "--help"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(Head(o.out, "Usage: tessarine completion SHELL [--json]\n"),
            "Usage: tessarine completion SHELL [--json]\n");
  EXPECT_EQ(Go({"help", "completion"}).out, o.out);
  o = Go({"version", "--help"});
  EXPECT_EQ(Head(o.out, "Usage: tessarine version"),
            "Usage: tessarine version");

  // `message` is the text after the "tessarine help: usage: " prefix. That prefix is expected even
  // for "index build --help --nope": once help is asked for, a bad option is reported by help and
  // not by the index command.
  struct Refusal {
    Words args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"help", "index", "build", "extra"},
       "unknown command index build extra"},
      {{"help", "nothing"}, "unknown command nothing"},
      {{"help", "--markdown=yes"}, "--markdown requires boolean true|false"},
      {{"help", "--limit"}, "value required for --limit"},
      {{"help", "-x"}, "unknown option -x"},
      {{"index", "build", "--help", "--nope"}, "unknown option --nope"},
  };
  for (const Refusal& r : refusals) {
    o = Go(r.args);
    const std::string what = ::testing::PrintToString(r.args);
    EXPECT_EQ(o.exit, 2) << what;
    EXPECT_EQ(o.out, "") << what;
    // The newline is part of the compared text, so the message must end there; later stderr lines
    // are not checked.
    const std::string line = "tessarine help: usage: " + r.message + "\n";
    EXPECT_EQ(Head(o.err, line), line) << what;
  }
}

TEST_F(ShellAgentTest, Completion) {
  Outcome a = Go({"completion", "bash", "--json"});
  ASSERT_EQ(a.exit, 0) << a.err;
  // Inside the envelope the script is a JSON string, so its line break shows as a backslash
  // followed by n. The bare script checked further down has a real newline at the same place.
  EXPECT_EQ(Head(a.out,
                 "{\"schemaVersion\":1,\"command\":\"tessarine "
                 "completion bash\",\"status\":\"succeeded\","
                 "\"result\":\"_tessarine() {\\n"),
            "{\"schemaVersion\":1,\"command\":\"tessarine completion "
            "bash\",\"status\":\"succeeded\",\"result\":\"_tessarine() {\\n");
  // The flag may stand before or after the shell name without changing the output.
  EXPECT_EQ(Go({"completion", "--json", "bash"}).out, a.out);
  Outcome bare = Go({"completion", "bash", "--json=false"});
  ASSERT_EQ(bare.exit, 0);
  EXPECT_EQ(Head(bare.out, "_tessarine() {\n"), "_tessarine() {\n");
  // The quotes and the surrounding spaces make this match a whole entry of the word list, not part
  // of a longer word.
  EXPECT_TRUE(Has(bare.out, " '--config' ")) << bare.out;
  EXPECT_TRUE(Has(bare.out, " 'analyze' ")) << bare.out;
  EXPECT_EQ(Head(Go({"completion", "zsh"}).out, "#compdef tessarine\n"),
            "#compdef tessarine\n");
  EXPECT_TRUE(Has(Go({"completion", "fish"}).out,
                  "complete -c tessarine -a 'serve'\n"));

  // No shell, an unknown shell and two shells all end in the same usage message.
  for (const Words& args : std::vector<Words>{{"completion"},
                                              {"completion", "tcsh"},
                                              {"completion", "bash", "zsh"}}) {
    Outcome o = Go(args);
    EXPECT_EQ(o.exit, 2) << args.size();
    EXPECT_EQ(Head(o.err,
                   "tessarine completion: usage: completion requires "
                   "bash, zsh, or fish; use tessarine completion bash\n"),
              "tessarine completion: usage: completion requires bash, zsh, or "
              "fish; use tessarine completion bash\n");
  }
  // With --json the failure moves to stdout as an envelope. Its command is "tessarine completion"
  // without a shell name, unlike the "tessarine completion bash" of a successful run.
  Outcome o = Go({"completion", "tcsh", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(Head(o.out,
                 "{\"schemaVersion\":1,\"command\":\"tessarine "
                 "completion\",\"status\":\"failed\""),
            "{\"schemaVersion\":1,\"command\":\"tessarine completion\","
            "\"status\":\"failed\"");
}

// The fish script has one line per word, in byte order, each word once:
// the words of every tree and serve, "--config" (search and Docker) once.
TEST_F(ShellAgentTest, CompletionWordsAreSortedAndUnique) {
  Outcome o = Go({"completion", "fish"});
  ASSERT_EQ(o.exit, 0) << o.err;
  std::vector<std::string> words;
  const std::string head = "complete -c tessarine -a '";
  size_t start = 0;
  // Walks the output line by line: nl is set in the condition and start then steps past that
  // newline. The loop ends when no newline is left, so text after the last one would not be looked
  // at.
  for (size_t nl; (nl = o.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = o.out.substr(start, nl - start);
    // Has to be fatal: it guarantees that the line is at least as long as head, which the substr
    // below needs in order not to throw.
    ASSERT_EQ(Head(line, head), head) << line;
    // Drops the head and the closing quote. For the word serve the line has 32 characters and head
    // has 26, which leaves 32 - 26 - 1 = 5.
    words.push_back(line.substr(head.size(), line.size() - head.size() - 1));
  }
  // std::string compares bytes, so "--help" sorts before "-h" because '-' is smaller than 'h'.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // adjacent_find sees only equal neighbours, so it proves there are no duplicates at all only
  // because the list is sorted.
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  for (const char* w :
       {"--config", "--help", "-h", "analyze", "backup", "completion", "docker",
        "run", "serve", "--listen", "--backup-target", "restore"}) {
    EXPECT_EQ(std::count(words.begin(), words.end(), w), 1) << w;
  }
}

TEST_F(ShellAgentTest, AgentHelpRequestsAreAnsweredOffline) {
  Outcome o =
      Agent("validate", "{\"schemaVersion\":1,\"argv\":[\"vevezuza\"]}");
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // The whole envelope is compared, so a new field or a changed field order fails here. The
  // request is echoed in normalized form: argv "vevezuza" comes back as "help".
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine agent validate\","
            "\"status\":\"succeeded\",\"result\":{\"effects\":{"
            "\"writesConfig\":false,\"writesIndex\":false,\"writesSnapshot\":"
            "false,\"writesSourceFiles\":false},\"request\":{"
            "\"schemaVersion\":1,\"argv\":[\"help\"]},\"valid\":true,"
            "\"validation\":{\"level\":\"offline-help\",\"checks\":["
            "\"documented command path\"],\"executionRechecks\":true,"
            "\"guaranteesExecution\":false}}}\n");
  o = Agent("execute", "{\"schemaVersion\":1,\"argv\":[\"vevezuza\"]}");
  ASSERT_EQ(o.exit, 0);
  // Without an outer --json, execute passes on the plain help text and adds no envelope of its
  // own.
  EXPECT_EQ(o.out, Go({"help"}).out);

  // Help of a writing command touches no store.
  const std::string build =
      "{\"schemaVersion\":1,\"argv\":[\"index\",\"build\",\"--help\"]}";
  o = Agent("validate", build);
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "\"argv\":[\"index\",\"build\",\"--help\"]"));
  // The request has no --json in its argv; the outer flag alone turns the routed command's output
  // into an envelope. That envelope carries the routed command's name, not "agent execute".
  o = Agent("execute", build, {"--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "\"command\":\"tessarine help\"")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"requested\":\"index build\"")) << o.out;
  // Checked after both validate and execute have run, so it covers the two verbs together.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local/share/vevezuza-cli"));
}

TEST_F(ShellAgentTest, AgentRefusals) {
  // `extra` holds outer options that follow --request. An empty `message` means that only the exit
  // code and the single-line output are checked.
  struct Case {
    std::string text;
    Words extra;
    int exit;
    std::string message;
  };
  std::string many = "{\"schemaVersion\":1,\"argv\":[";
  // Builds 257 entries, one more than the limit of 256. The comma is left out only for i = 0, so
  // the JSON stays well formed and the count alone is the reason for refusal.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "\"x\"";
  many += "]}";
  // Shared by three cases: a schemaVersion of 2, an empty argv and the 257 entries.
  const std::string invalid =
      "one schemaVersion:1 request with 1..256 argv entries is required";
  const std::vector<Case> cases = {
      {"{\"schemaVersion\":1,\"argv\":[\"help\"]}{}",
       {},
       2,
       "invalid request: request must contain exactly one JSON object"},
      {"{\"schemaVersion\":1,\"argv\":[\"help\"],\"extra\":1}", {}, 2, ""},
      {"{\"schemaVersion\":2,\"argv\":[\"help\"]}", {}, 2, invalid},
      {"{\"schemaVersion\":1,\"argv\":[]}", {}, 2, invalid},
      {many, {}, 2, invalid},
      {"{\"schemaVersion\":1,\"argv\":[\"vevezuza\",\"serve\"]}",
       {},
       2,
       "serve moved to tessarine serve; put serve options in request.argv"},
      {"{\"schemaVersion\":1,\"argv\":[\"backup\",\"repo\",\"list\"]}",
       {"--config", "/x.json"},
       2,
       "backup requests must put target, credentials and configuration in "
       "request.argv; filesystem global settings do not apply"},
      {"{\"schemaVersion\":1,\"argv\":[\"reduvoduvi\",\"run\"]}",
       {"--expected-root=unix:1:2"},
       2,
       "backup requests must put target, credentials and configuration in "
       "request.argv; filesystem global settings do not apply"},
      {"{\"schemaVersion\":1,\"argv\":[\"serve\",\"--page\",\"x\"]}",
       {"--target", "local"},
       2,
       "serve settings must be in request.argv; only outer --config and "
       "--timeout are inherited"},
  };
  for (const Case& c : cases) {
    Words extra = c.extra;
    // Puts the refusal on stdout as JSON, where the checks below look for it.
    extra.push_back("--json");
    Outcome o = Agent("validate", c.text, extra);
    EXPECT_EQ(o.exit, c.exit) << c.text << o.out << o.err;
    if (!c.message.empty()) {
      // The closing quote is part of the search, so the message must match in full and not just
      // begin this way.
      EXPECT_TRUE(Has(o.out, "\"message\":\"" + c.message + "\""))
          << c.text << o.out;
    }
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << c.text;
  }

  // Without outer settings a backup request reaches the backup tree.
  Outcome o = Agent(
      "validate", "{\"schemaVersion\":1,\"argv\":[\"reduvoduvi\",\"version\"]}",
      {"--json"});
  EXPECT_EQ(o.exit, 0) << o.out;
  // The request's first word "reduvoduvi" appears as "backup" in the normalized arguments.
  EXPECT_TRUE(Has(o.out,
                  "\"normalizedArgs\":[\"tessarine\",\"backup\","
                  "\"version\""))
      << o.out;

  o = Go({"agent", "validate", "--request", home_ + "/none.json", "--json"});
  // A request file that cannot be opened counts as invalid configuration, exit 3, while leaving
  // out --request altogether is a usage error, exit 2.
  EXPECT_EQ(o.exit, 3);
  EXPECT_TRUE(Has(o.out,
                  "\"code\":\"invalid_config\",\"message\":\"open "
                  "request: open " +
                      home_ + "/none.json: no such file or directory\""))
      << o.out;
  o = Go({"agent", "execute", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(Has(o.out,
                  "--request JSON file is required; save a "
                  "schemaVersion:1 request with an argv array"))
      << o.out;
}

// The merged capabilities document: one envelope with or without --json,
// every tree's commands in unified form, the framework's exit codes.
TEST_F(ShellAgentTest, CapabilitiesDocument) {
  Outcome o = Go({"capabilities"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(Head(o.out,
                 "{\"schemaVersion\":1,\"command\":\"tessarine "
                 "capabilities\",\"status\":\"succeeded\",\"result\":{"
                 "\"agentRequestSchema\":{\"type\":\"object\","),
            "{\"schemaVersion\":1,\"command\":\"tessarine capabilities\","
            "\"status\":\"succeeded\",\"result\":{\"agentRequestSchema\":{"
            "\"type\":\"object\",");
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  // Each part is looked for on its own, so the order of sections in the document is free.
  // CapabilitiesCoverEveryTree parses the same document to check its structure.
  for (const char* part :
       {"\"name\":\"index build\",\"path\":\"tessarine index build\"",
        "\"name\":\"serve\",\"path\":\"tessarine serve\"",
        "\"repository_locked\":5", "\"target\":\"local\"",
        "\"globalOptionDetails\":[", "\"interactionSchemaVersion\":1",
        "\"serveModes\":{\"unified\":",
        "\"name\":\"backup restore\",\"path\":\"tessarine backup restore\""}) {
    EXPECT_TRUE(Has(o.out, part)) << part;
  }
  o = Go({"agent", "manifest", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "\"command\":\"tessarine agent manifest\""));
  // The search tree's own options shape its part: a bad target fails there.
  o = Go({"capabilities", "--target", "quillora:none", "--json"});
  EXPECT_NE(o.exit, 0) << o.out;
}

// Every registered tree's commands are in the document, each with its
// options in unified form: a "help" option on every one, every boolean
// defaulting to "false"; beside them the framework's exit-code table, the
// error codes that fail and the agent request schema.
TEST_F(ShellAgentTest, CapabilitiesCoverEveryTree) {
  Outcome o = Go({"capabilities"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::Result<base::JsonValue> doc = base::ParseJson(o.out);
  ASSERT_TRUE(doc.has_value()) << o.out;
  const base::JsonValue* result = doc->Find("result");
  ASSERT_NE(result, nullptr);
  // Number of commands per domain; operator[] starts a new domain at 0.
  std::map<std::string, int> per_domain;
  std::vector<std::string> names;
  for (const base::JsonValue& c : result->Find("commands")->elements()) {
    const std::string name = c.Find("name")->text();
    names.push_back(name);
    ++per_domain[c.Find("domain")->text()];
    // Counts the options named help, so that a missing one and a repeated one both fail the check
    // after the loop.
    int help = 0;
    for (const base::JsonValue& opt : c.Find("options")->elements()) {
      const std::string option = opt.Find("name")->text();
      if (option == "help") {
        ++help;
        EXPECT_EQ(opt.Find("type")->text(), "boolean") << name;
      }
      if (opt.Find("type")->text() == "boolean") {
        EXPECT_EQ(opt.Find("default")->text(), "false")
            << name << " --" << option;
      }
    }
    EXPECT_EQ(help, 1) << name;
  }
  // These counts are exact: adding or removing a command in the filesystem, tessarine or docker
  // domain means changing the number here. Only backup is checked loosely.
  EXPECT_EQ(per_domain["filesystem"], 41);
  EXPECT_EQ(per_domain["tessarine"], 1);
  EXPECT_EQ(per_domain["docker"], 15);
  EXPECT_GT(per_domain["backup"], 0);
  // The lookups above have already inserted all four names, so a size of 4 means that no command
  // belongs to a fifth domain.
  EXPECT_EQ(per_domain.size(), 4u);
  // Search commands first, then backup, serve and Docker.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "help");
  // If serve is absent, std::find returns end and the index equals names.size(), which the next
  // assertion stops before the neighbours are read.
  const size_t serve =
      std::find(names.begin(), names.end(), "serve") - names.begin();
  ASSERT_LT(serve, names.size());
  // rfind with position 0 can match only at the very start, so 0 means the name begins with the
  // prefix and npos means it does not.
  EXPECT_EQ(names[serve - 1].rfind("backup ", 0), 0u) << names[serve - 1];
  EXPECT_EQ(names[serve + 1].rfind("docker ", 0), 0u) << names[serve + 1];

  const base::JsonValue* exits = result->Find("exitCodes");
  ASSERT_NE(exits, nullptr);
  // The exit codes are held as strings because they are compared with the text() of the JSON
  // value.
  struct Exit {
    const char* code;
    const char* exit;
  } expected[] = {{"usage", "2"},     {"invalid_config", "3"},
                  {"not_found", "4"}, {"conflict", "6"},
                  {"canceled", "9"},  {"io_error", "10"},
                  {"partial", "11"}};
  for (const Exit& e : expected) {
    ASSERT_NE(exits->Find(e.code), nullptr) << e.code;
    EXPECT_EQ(exits->Find(e.code)->text(), e.exit) << e.code;
  }
  // Checks errorCodes against exitCodes in both directions: each listed error code must have a
  // nonzero exit, and each nonzero exit must be listed. A new failing code therefore has to be
  // added to both.
  std::vector<std::string> failing;
  for (const base::JsonValue& c : result->Find("errorCodes")->elements()) {
    failing.push_back(c.text());
    ASSERT_NE(exits->Find(c.text()), nullptr) << c.text();
    EXPECT_NE(exits->Find(c.text())->text(), "0") << c.text();
  }
  EXPECT_TRUE(std::is_sorted(failing.begin(), failing.end()));
  for (const base::JsonMember& m : exits->members()) {
    // An entry that exits with 0 is not a failure, so it need not appear in errorCodes.
    if (m.value.text() == "0") continue;
    EXPECT_NE(std::find(failing.begin(), failing.end(), m.name), failing.end())
        << m.name;
  }

  const base::JsonValue* schema = result->Find("agentRequestSchema");
  ASSERT_NE(schema, nullptr);
  // The published schema has to agree with what the binary enforces: AgentRefusals expects a
  // request with an additional field to be refused.
  EXPECT_EQ(schema->Find("additionalProperties")->boolean(), false);
  std::vector<std::string> required;
  for (const base::JsonValue& r : schema->Find("required")->elements()) {
    required.push_back(r.text());
  }
  EXPECT_EQ(required, (std::vector<std::string>{"schemaVersion", "argv"}));
  const base::JsonValue* argv = schema->Find("properties")->Find("argv");
  // The same 1 to 256 bounds that AgentRefusals tests with an empty argv and with 257 entries.
  EXPECT_EQ(argv->Find("minItems")->text(), "1");
  EXPECT_EQ(argv->Find("maxItems")->text(), "256");
  EXPECT_EQ(
      schema->Find("properties")->Find("schemaVersion")->Find("const")->text(),
      "1");
  EXPECT_NE(schema->Find("routing"), nullptr);
}

// A help request of any tree validates offline: nothing is created or read
// below the home directory (no configuration, store or Docker socket).
TEST_F(ShellAgentTest, OfflineHelpRequestsOfEveryTreeOpenNothing) {
  // Covers different ways of asking for help: --help, -h, --help=true, --markdown alone, and the
  // word help either first or after the tree's name.
  const std::vector<std::string> requests = {
      R"({"schemaVersion":1,"argv":["space","snapshot","build","--help"]})",
      R"({"schemaVersion":1,"argv":["backup","run","-h"]})",
      R"({"schemaVersion":1,"argv":["reduvoduvi","help","plan"]})",
      R"({"schemaVersion":1,"argv":["docker","analyze","--help=true"]})",
      R"({"schemaVersion":1,"argv":["serve","--markdown"]})",
      R"({"schemaVersion":1,"argv":["help","index"]})",
  };
  for (const std::string& text : requests) {
    // c.json is never created, yet validation must succeed. The outer --config is also accepted
    // for the backup requests here, although AgentRefusals expects it to be refused for "backup
    // repo list"; a help request is not held to that rule.
    Outcome o =
        Agent("validate", text, {"--json", "--config", home_ + "/c.json"});
    ASSERT_EQ(o.exit, 0) << text << o.out << o.err;
    EXPECT_TRUE(Has(o.out, "\"level\":\"offline-help\"")) << text << o.out;
    EXPECT_TRUE(Has(o.out, "\"writesIndex\":false")) << o.out;
  }
  // Only the request files are there.
  for (const auto& e : std::filesystem::directory_iterator(home_)) {
    // Validation must not leave a file or directory of its own directly below home_. The c.json
    // named above would fail this check too if a run created it.
    EXPECT_EQ(e.path().filename().string().rfind("req-", 0), 0u) << e.path();
  }
}

// A serve request validated opens no listener and answers with what the
// server would share.
TEST_F(ShellAgentTest, AgentServeValidation) {
  // An outer --config is allowed for serve, unlike the outer --target that AgentRefusals expects
  // to be refused. The named file does not exist, and the request still has to be reported as
  // valid.
  Outcome o = Agent(
      "validate",
      "{\"schemaVersion\":1,\"argv\":[\"serve\",\"--listen\",\"127.0.0.1:1\"]}",
      {"--config", home_ + "/c.json", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "\"command\":\"tessarine agent validate\"")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"listenerOpened\":false")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"revalidatedOnExecute\":true")) << o.out;
  EXPECT_TRUE(Has(o.out, "\"valid\":true")) << o.out;
  o = Agent("validate", "{\"schemaVersion\":1,\"argv\":[\"serve\",\"--help\"]}",
            {"--json"});
  // A help word makes it a help request, answered offline.
  EXPECT_EQ(o.exit, 0) << o.out;
  EXPECT_TRUE(Has(o.out, "\"level\":\"offline-help\"")) << o.out;
}

}  // namespace
