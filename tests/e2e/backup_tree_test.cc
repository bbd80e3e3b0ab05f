// The backup command tree driven through the tessarine binary: help,
// command-path checks, option errors, --timeout, version and capabilities,
// completion, the config commands and agent requests, each with its exact
// output and exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "run_binary.h"

namespace {

using e2e::Outcome;
using Words = std::vector<std::string>;

// Gives each test a fresh temporary directory as HOME, so configuration written by one test cannot
// reach another. The tests go through Go, except where the process must start as another user.
class BackupTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/backup-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Takes the words by value so it can put "backup" in front of them; callers pass just what
  // follows that word, and Go({}) runs the bare group. The Config test relies on HOME here for the
  // paths it expects.
  Outcome Go(Words args) {
    args.insert(args.begin(), "backup");
    return e2e::RunBinary(args, {{"HOME", home_},
                                 {"REDUVODUVI_CONFIG_DIR", ""},
                                 {"REDUVODUVI_STATE_DIR", ""}});
  }
  std::string ConfigDir() const {
    return home_ + "/.config/quillora/reduvoduvi";
  }
  std::string home_;
};

// substr stops at the end of a shorter string, so output that is cut short ends as an ordinary
// mismatch. Comparing the result with EXPECT_EQ also prints the actual text, which a bare prefix
// test would not.
std::string Head(const std::string& s, const std::string& prefix) {
  return s.substr(0, prefix.size());
}

// With no words after it, the group prints help to standard output and succeeds. Just the
// beginning and the last command are compared, so commands listed between version and gc can
// change without touching this test.
TEST_F(BackupTreeTest, RootHelp) {
  Outcome o = Go({});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.err, "");
  const std::string head =
      "Usage:\n  tessarine backup <command>\n\none-shot, interoperable "
      "Reduvoduvi client\n\nCommands:\n  version        show CLI and "
      "machine-contract versions\n";
  EXPECT_EQ(Head(o.out, head), head);
  EXPECT_TRUE(o.out.ends_with(
      "\n  gc             plan, mark, and finalize garbage collection\n"));
}

// Usage errors exit with 2. As text they go to standard error; with --json the failure moves to
// standard output and standard error stays empty.
TEST_F(BackupTreeTest, UnknownCommandsAndOptions) {
  Outcome o = Go({"repo", "ad"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tessarine backup repo ad: usage: unknown command backup repo ad\n"
            "Did you mean: add?\nNext: correct_arguments\nHelp: tessarine "
            "backup repo --help\nInspect: tessarine backup repo add --help\n");
  o = Go({"repo"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(Head(o.err,
                 "tessarine backup repo: usage: repo subcommand is "
                 "required; use tessarine backup repo --help\n"),
            "tessarine backup repo: usage: repo subcommand is required; use "
            "tessarine backup repo --help\n");
  o = Go({"--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err, "");
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine backup\",\"status\":"
      "\"failed\",\"error\":{\"code\":\"usage\",\"message\":\"reduvoduvi "
      "subcommand is required; use tessarine backup --help\"";
  EXPECT_EQ(Head(o.out, head), head);
  o = Go({"version", "--bogus"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err,
            "tessarine backup version: usage: unknown option --bogus\nNext: "
            "correct_arguments\nHelp: tessarine backup version --help\n");
  // An unexpected word becomes part of the command path in the message ("version extra"), whereas
  // the unknown option above is left out of it.
  o = Go({"version", "extra"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(Head(o.err,
                 "tessarine backup version extra: usage: unexpected "
                 "arguments: extra\n"),
            "tessarine backup version extra: usage: unexpected arguments: "
            "extra\n");
}

TEST_F(BackupTreeTest, Timeout) {
  Outcome o = Go({"version", "--timeout", "soon"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err,
            "tessarine backup version: usage: invalid --timeout duration "
            "\"soon\"\nNext: correct_arguments\nHelp: tessarine backup "
            "version --help\n");
  // A flag at the end has no value to take. --json stands before it and is still honoured, so the
  // message is looked for in standard output.
  o = Go({"version", "--json", "--timeout"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_NE(o.out.find("\"message\":\"--timeout requires a duration\""),
            std::string::npos);
  o = Go({"version", "--timeout=90s"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "tessarine backup v0.2.0 (contract v1)\n");
}

// The version text v0.2.0 is spelled out here, in Timeout and in AgentRequests; a release that
// changes it has to change the three together.
TEST_F(BackupTreeTest, VersionAndCapabilities) {
  Outcome o = Go({"version"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "tessarine backup v0.2.0 (contract v1)\n");
  EXPECT_EQ(o.err, "");
  o = Go({"version", "--json"});
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup version\","
            "\"status\":\"succeeded\",\"result\":{\"schemaVersion\":1,"
            "\"version\":\"v0.2.0\"}}\n");
  o = Go({"capabilities", "--json"});
  EXPECT_EQ(o.exit, 0);
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine backup capabilities\","
      "\"status\":\"succeeded\",\"result\":{\"commandPaths\":[\"tessarine "
      "backup version\",";
  EXPECT_EQ(Head(o.out, head), head);
  const std::string tail =
      "\"secretProviders\":[\"environment\",\"environment_FILE\","
      "\"environment_FD\"],\"targets\":[\"local\",\"webdav+https\","
      "\"sftp\"]}}\n";
  EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
  // The closing quote keeps a longer path that merely starts with "tessarine backup run" from
  // matching.
  EXPECT_NE(o.out.find("\"tessarine backup run\","), std::string::npos);
}

TEST_F(BackupTreeTest, Completion) {
  Outcome o = Go({"completion", "zsh"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out,
                 "#compdef tessarine\n_tessarine() {\n  local -a "
                 "words\n  words=(\"--allow-insecure-http\" "),
            "#compdef tessarine\n_tessarine() {\n  local -a words\n  "
            "words=(\"--allow-insecure-http\" ");
  EXPECT_TRUE(
      o.out.ends_with("\"zsh\" \"backup\" \"run\")\n  _describe "
                      "'tessarine command or option' words\n}\n"
                      "compdef _tessarine tessarine\n"));
  o = Go({"completion", "bash"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_TRUE(o.out.ends_with(
      " zsh backup run\" -- \"$cur\") )\n}\ncomplete -F _tessarine "
      "tessarine\n"));
  o = Go({"completion", "fish"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(Head(o.out, "complete -c tessarine -a \"--allow-insecure-http\"\n"),
            "complete -c tessarine -a \"--allow-insecure-http\"\n");
  // The output starts with a line for a single word, and the newline count pins the whole script
  // at 93 lines; adding or dropping a line means updating the number.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 93);
  o = Go({"completion", "zsh", "extra"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_NE(o.err.find("completion requires exactly one shell: bash, zsh, or "
                       "fish"),
            std::string::npos);
}

// The steps build on each other: validate has to fail before init creates the file, show and
// validate read what init wrote, and migrate runs with that configuration already in place.
TEST_F(BackupTreeTest, Config) {
  Outcome o = Go({"config", "validate"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(o.err,
            "tessarine backup config validate: invalid_config: validate "
            "config: open " +
                ConfigDir() +
                "/config.json: no such file or directory\nNext: "
                "inspect_configuration_and_credentials\nHelp: tessarine "
                "backup config validate --help\n");
  o = Go({"config", "init", "--json"});
  EXPECT_EQ(o.exit, 0);
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine backup config init\","
      "\"status\":\"succeeded\",\"result\":{\"path\":\"" +
      ConfigDir() + "/config.json\",\"schemaVersion\":1,\"writerID\":\"client-";
  // Fatal on a mismatch, because the next line finds the writer ID by its offset from the end of
  // this prefix.
  ASSERT_EQ(Head(o.out, head), head);
  // head ends with the 7 characters of "client-", so stepping back 7 lands on the start of the ID.
  // The 31 characters taken are that prefix plus 24 more; an ID of another length would make the
  // show comparison fail.
  const std::string writer = o.out.substr(head.size() - 7, 31);
  struct stat st {};
  ASSERT_EQ(::stat((ConfigDir() + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  o = Go({"config", "show"});
  EXPECT_EQ(o.out, "{\n  \"schemaVersion\": 1,\n  \"writerID\": \"" + writer +
                       "\",\n  \"repositories\": {},\n  \"sources\": {}\n}\n");
  o = Go({"config", "validate", "--json"});
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup config "
            "validate\",\"status\":\"succeeded\",\"result\":{\"path\":\"" +
                ConfigDir() +
                "/config.json\",\"schemaVersion\":1,\"valid\":"
                "true}}\n");

  const std::string legacy = home_ + "/legacy";
  std::filesystem::create_directories(legacy);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the binary reads it. Its one source gives importedSources 1, and repoID gives the
  // repository name main.
  std::ofstream(legacy + "/profile.json")
      << "{\"schemaVersion\":1,\"target\":\"local:///srv/backups/main\","
         "\"repoID\":\"main\",\"sources\":[{\"id\":\"photos\",\"path\":"
         "\"/home/me/photos\",\"writerID\":\"laptop\"}]}\n";
  o = Go({"config", "migrate", "--from-state-dir", legacy, "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup config "
            "migrate\",\"status\":\"succeeded\",\"result\":{"
            "\"importedSources\":1,\"legacyPreserved\":true,\"path\":\"" +
                ConfigDir() + "/config.json\",\"repository\":\"main\"}}\n");
  o = Go({"config", "migrate"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(Head(o.err,
                 "tessarine backup config migrate: usage: "
                 "--from-state-dir is required\n"),
            "tessarine backup config migrate: usage: --from-state-dir is "
            "required\n");
}

// A user who may not read the configuration directory gets the system's
// permission message inside the command's own words.
TEST_F(BackupTreeTest, ConfigUnreadableForAnotherUser) {
  ASSERT_EQ(Go({"config", "init"}).exit, 0);
  // mkdtemp creates the directory with mode 0700. Opening it lets the other user get past home,
  // and the 0700 on the configuration directory then keeps that user out.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0700), 0);
  // Calls RunBinary directly because Go has no way to pass the setpriv wrapper. Switching to user
  // 65534 takes root, and is needed because root itself would pass the mode checks.
  Outcome o = e2e::RunBinary(
      {"backup", "config", "validate", "--config-dir", ConfigDir()},
      {{"HOME", home_}},
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Head(o.err,
                 "tessarine backup config validate: invalid_config: "
                 "validate config: open " +
                     ConfigDir() + "/config.json: permission denied\n"),
            "tessarine backup config validate: invalid_config: validate "
            "config: open " +
                ConfigDir() + "/config.json: permission denied\n");
}

TEST_F(BackupTreeTest, AgentRequests) {
  Outcome o = Go({"agent", "manifest", "--json"});
  EXPECT_EQ(o.exit, 0);
  const std::string head =
      "{\"schemaVersion\":1,\"command\":\"tessarine backup agent manifest\","
      "\"status\":\"succeeded\",\"result\":{\"agentRequestSchemaVersion\":1,"
      "\"commands\":[{\"name\":\"version\",\"path\":\"tessarine backup "
      "version\",";
  EXPECT_EQ(Head(o.out, head), head);

  const std::string request = home_ + "/request.json";
  std::ofstream(request)
      << "{\"schemaVersion\":1,\"command\":\"tessarine backup version\","
         "\"options\":{\"json\":true}}";
  // Validation turns the request into a command line: the json option becomes --json, and
  // --non-interactive and --no-progress are added though the request does not mention them. It
  // checks arguments and reports that execution is not guaranteed.
  o = Go({"agent", "validate", "--request", request, "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup agent "
            "validate\",\"status\":\"succeeded\",\"result\":{\"effects\":{"
            "\"writesConfig\":false,\"writesIndex\":false,"
            "\"writesRepository\":false,\"writesSnapshot\":false,"
            "\"writesSourceFiles\":false,\"writesState\":false},"
            "\"normalizedArgs\":[\"tessarine\",\"backup\",\"version\","
            "\"--json\",\"--non-interactive\",\"--no-progress\"],"
            "\"preflightEffects\":{\"writesConfig\":false,"
            "\"writesRepository\":false,\"writesSourceFiles\":false,"
            "\"writesState\":false},\"revalidatedOnExecute\":true,\"safety\":"
            "\"read\",\"valid\":true,\"validation\":{\"level\":\"arguments\","
            "\"checks\":[\"syntax and declared option types\"],"
            "\"executionRechecks\":true,\"guaranteesExecution\":false}}}\n");
  // The result object is the one version --json gives, but the command field names agent execute.
  o = Go({"agent", "execute", "--request", request, "--json"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup agent "
            "execute\",\"status\":\"succeeded\",\"result\":{\"schemaVersion\":"
            "1,\"version\":\"v0.2.0\"}}\n");
  // Opening the stream again truncates the file, so the first request is gone. This one names an
  // agent command without the "tessarine backup" prefix and must still be recognised as recursive.
  std::ofstream(request)
      << "{\"schemaVersion\":1,\"command\":\"reduvoduvi agent execute\"}";
  o = Go({"agent", "execute", "--request", request, "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_NE(o.out.find("\"message\":\"agent requests cannot recursively "
                       "invoke agent commands\""),
            std::string::npos);
}

}  // namespace
