/*
 * Checks the command line by passing argument vectors to cli::Run and comparing the exit code and
 * both output streams, often byte for byte. The fixture clears the environment variables in kVars
 * and points HOME at a fresh directory, so the default configuration and store paths resolve under
 * that directory; TearDown puts the old values back. Later tests call the agent, capability and
 * capacity entry points directly, without going through Run. Tests that need a storage plan hold a
 * ScopedPlanner, since planning without one is refused as unsupported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/fake_planner_test.h"
#include "zodoriduvi/cli/invocation.h"

namespace zodoriduvi::cli {
namespace {

using ::testing::HasSubstr;

// The exit code starts at -1, a value no test here expects, so an Outcome that was never filled in
// cannot pass for a result.
struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the tree outside the program shell, with HOME in a fresh directory.
class RunTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against the caller's
  // real HOME.
  void SetUp() override {
    auto dir = base::TempDir::Create("", "cli-run-*");
    ASSERT_TRUE(dir);
    home_.emplace(std::move(*dir));
    for (const char* v : kVars) {
      // The value is copied into saved_ before unsetenv, because the pointer from getenv may not
      // survive a change to the environment. Variables that were not set get no entry.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  // Clearing the whole list before restoring matters: a variable that was absent before the test
  // has no entry in saved_, and so ends up absent again instead of keeping the test's value.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // The default context carries no program identity or interaction, which is why results from Go
  // name "vevezuza-cli" and not a name supplied by a shell. The two streams are kept apart so that
  // tests can tell which one an answer went to.
  Outcome Go(std::vector<std::string> args,
             const base::Context& ctx = base::Context()) {
    std::ostringstream out, err;
    Outcome o;
    o.exit = cli::Run(ctx, args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // SetUp and TearDown both walk this list. A variable that influences the configuration has to be
  // listed, or the developer's own environment leaks into the expected paths.
  static constexpr const char* kVars[] = {"HOME",
                                          "XDG_CONFIG_HOME",
                                          "XDG_DATA_HOME",
                                          "VEVEZUZA_CONFIG",
                                          "VEVEZUZA_INDEX_STORE",
                                          "VEVEZUZA_SNAPSHOT_STORE"};
  // Optional because the directory is created in SetUp, after the fixture itself has been
  // constructed.
  std::optional<base::TempDir> home_;
  std::map<std::string, std::string> saved_;
};

TEST_F(RunTest, VersionAndHelpIgnoreAnUnreadableConfiguration) {
  // A directory where the file should be: every read fails.
  const std::string bad = home_->path();
  // Exit 0 despite the unreadable path shows that the answer does not depend on loading the
  // configuration.
  Outcome o = Go({"version", "--json", "--config", bad});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"vevezuza-cli version\","
            "\"status\":\"succeeded\",\"result\":{\"schemaVersion\":1,"
            "\"version\":\"0.1.0\"}}\n");
  o = Go({"help", "ls", "--config", bad});
  EXPECT_EQ(o.exit, 0);
  EXPECT_THAT(o.out, testing::StartsWith("Usage: vevezuza ls [options]\n"));
  // This is the control case: the same path given to a command that needs the configuration fails
  // with exit 10, which proves that the two successes above really avoided the read.
  o = Go({"config", "show", "--config", bad});
  EXPECT_EQ(o.exit, 10);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, testing::StartsWith("internal: read "));
}

TEST_F(RunTest, CanceledBeforeTheConfigurationIsRead) {
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  // The path is again a directory, which would give exit 10 if it were read. Exit 9 therefore
  // shows that cancellation is noticed first.
  Outcome o = Go({"config", "show", "--config", home_->path()}, scope.ctx());
  EXPECT_EQ(o.exit, 9);
  EXPECT_EQ(o.err, "canceled: context canceled\n");
  // A limit of one nanosecond has run out by the time it is checked. An expired deadline shares
  // exit 9 and the code "canceled" with an explicit cancel, and only the message tells them apart.
  // With --json the error goes to standard output.
  o = Go({"config", "show", "--json", "--timeout", "1ns"});
  EXPECT_EQ(o.exit, 9);
  EXPECT_EQ(o.out,
            "{\"type\":\"error\",\"schemaVersion\":1,\"command\":"
            "\"vevezuza-cli config show\",\"status\":\"canceled\",\"error\":{"
            "\"code\":\"canceled\",\"message\":\"context deadline exceeded\","
            "\"retryable\":false}}\n");
}

TEST_F(RunTest, ParseFailuresOutsideTheShell) {
  // Any "--json", even after "--", makes the answer JSON.
  Outcome o = Go({"query", "a", "--", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out,
            "{\"type\":\"error\",\"schemaVersion\":1,\"command\":"
            "\"vevezuza-cli query\",\"status\":\"failed\",\"error\":{"
            "\"recovery\":{\"action\":\"correct_arguments\",\"helpArgv\":["
            "\"vevezuza-cli\",\"query\",\"--help\"],\"autoRetry\":false,"
            "\"requiresIntentVerification\":false},\"code\":\"usage\","
            "\"message\":\"unexpected positional arguments\",\"retryable\":"
            "false}}\n");
  // Without --json the failure is plain text, yet outside the shell it is still written to
  // standard output.
  o = Go({"ls", "--bogus"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out,
            "usage: unknown option --bogus\nNext: correct_arguments; help: "
            "vevezuza-cli --help\n");
}

TEST_F(RunTest, ParseFailuresInsideTheShell) {
  std::ostringstream out, err;
  std::vector<std::string> args = {"query", "a", "b", "--", "--json"};
  // The context now carries the program name and version along with the interaction built from the
  // same arguments, catalog and streams. That moves the parse failure to standard error, under the
  // name "tessarine".
  base::Context ctx = internal::command::WithInteraction(
      WithOptions(base::Context(), {"tessarine", "v0.2.0"}), args,
      CommandCatalog("tessarine", "v0.2.0"), out, err);
  EXPECT_EQ(cli::Run(ctx, args, out, err), 2);
  // In contrast to the run outside the shell, a "--json" after "--" does not turn this answer into
  // JSON.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "tessarine query: usage: unexpected positional arguments\n"
            "Next: correct_arguments\nHelp: tessarine query --help\n");
}

TEST_F(RunTest, StoragePlanAnswers) {
  // No planner is installed yet, so this call gets the platform refusal. It has to stay ahead of
  // the ScopedPlanner below.
  Outcome o = Go({"storage", "plan"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_THAT(o.err, testing::StartsWith(
                         "unsupported: capacity storage planning requires "
                         "Linux\n"));
  // The planner is still absent, but the message is about the target, so the target is checked
  // before the planner is needed.
  o = Go({"storage", "plan", "--target", "quillora:home"});
  EXPECT_EQ(o.exit, 3);
  EXPECT_THAT(o.err, testing::StartsWith(
                         "read_only_target: storage planning describes local "
                         "host capacity only\n"));

  // From here on the fake planner answers, so the successful form can be tested on any platform.
  ScopedPlanner planner;
  o = Go({"storage", "plan", "--json", "--storage-mode", "temporary"});
  EXPECT_EQ(o.exit, 0) << o.err;
  const std::string config =
      home_->path() + "/.config/vevezuza-cli/config.json";
  // With the fake planner in place the store path gains the suffix "-planned". Finding it in the
  // output shows that the path was taken from the plan and not from the configured default.
  const std::string store =
      home_->path() + "/.local/share/vevezuza-cli/snapshots-planned";
  // The comparison covers the entire line, so field order counts. A plan with "ready" false still
  // exits 0, because the command reports on the plan and does not require it to be usable.
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"vevezuza-cli storage plan\","
            "\"status\":\"succeeded\",\"result\":{\"recovery\":{"
            "\"nextActions\":[{\"schemaVersion\":1,\"argv\":[\"storage\","
            "\"plan\",\"--config\",\"" +
                config + "\",\"" + store +
                "\"]}],\"action\":\"inspect_storage_plan_and_verify_intent_"
                "before_retry\",\"helpArgv\":null,\"autoRetry\":false,"
                "\"requiresIntentVerification\":true},\"schemaVersion\":1,"
                "\"ready\":false,\"path\":\"" +
                store + "\",\"mode\":\"temporary\",\"source\":\"auto\"}}\n");
  // The mode given to the previous call does not carry over: without --storage-mode the plan is
  // persistent.
  o = Go({"storage", "plan"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "Capacity storage: " + store +
                       " (auto, persistent)\nReady: false; the filesystem is "
                       "below its reserve\nAvailable: 1.5 KiB; reserve: 0 B; "
                       "store budget: available-space guard; write budget: "
                       "available-space guard\n");
}

TEST_F(RunTest, DispatcherRefusals) {
  // Each row holds the arguments, the exit code and the first line of standard error. The bare
  // "ls" row relies on the fresh HOME, where no index store exists.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>>
      cases = {
          {{"ls", "--expected-instance", "boot"},
           2,
           "usage: expected-instance applies only to an owner target"},
          {{"index", "build", "--disk", "d", "--target", "quillora:home"},
           3,
           "read_only_target: Quillora indices are owned by Quillora; CLI "
           "writes are forbidden"},
          {{"space", "top", "--progress-json", "--target", "quillora:home"},
           3,
           "unsupported: capacity progress/budget controls require a local "
           "live scan"},
          {{"ls"},
           4,
           "not_indexed: no CLI index store; use index build --path ..."},
          {{"workspace", "plan"},
           2,
           "usage: request JSON or @file is required"},
          {{"disks", "--target", "quillora:home"},
           3,
           "unsupported: disk discovery requires local target; owner roots "
           "are not OS disk grants"},
          {{"config", "show", "--target", "elsewhere"},
           3,
           "invalid_config: target must be local or quillora:<instance>"},
      };
  for (const auto& [args, exit, line] : cases) {
    Outcome o = Go(args);
    EXPECT_EQ(o.exit, exit) << line;
    // Appending the newline pins the complete first line while leaving room for help lines after
    // it.
    EXPECT_THAT(o.err, testing::StartsWith(line + "\n"));
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunTest, ConfigInitThenShow) {
  // The order of the three calls matters: init writes the file in the fresh HOME, show reads it
  // back, and the second init must find it there.
  Outcome o = Go({"config", "init", "--index-store", "/srv/idx"});
  EXPECT_EQ(o.exit, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\"indexStore\": \"/srv/idx\""));
  o = Go({"config", "show", "--json"});
  EXPECT_EQ(o.exit, 0);
  // JSON output is compact, whereas the text form checked above has a space after the colon.
  EXPECT_THAT(o.out,
              HasSubstr("\"indexStore\":\"/srv/idx\",\"snapshotStore\""));
  EXPECT_THAT(o.out, HasSubstr("\"indexStoreSource\":\"config\""));
  // An existing configuration is not overwritten; the second init ends with exit 6 and the code
  // "conflict".
  o = Go({"config", "init", "--json"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_THAT(o.out, HasSubstr("\"code\":\"conflict\",\"message\":"
                               "\"configuration already exists\""));
}

TEST_F(RunTest, AgentEntryPoints) {
  auto call = AgentInvocation(std::vector<std::string>{
      "agent", "validate", "--request", "r.json", "--timeout", "5s"});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "agent validate");
  EXPECT_EQ(call->request, "r.json");
  EXPECT_EQ(call->timeout, "5s");
  // A command other than the agent ones is an error here, not an empty invocation.
  call = AgentInvocation(std::vector<std::string>{"ls"});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Message(), "expected agent validate or execute");

  internal::command::AgentRequest req;
  req.schema_version = 1;
  req.argv = {"ls"};
  std::ostringstream out, err;
  // These arguments are no agent command, so the request is refused with exit 2 even though req
  // itself names a plain "ls". The "--json" among them selects the JSON error, which carries the
  // program name passed in.
  std::vector<std::string> args = {"ls", "--json"};
  EXPECT_EQ(RunAgentRequest(base::Context(), args, out, err, req, "tessarine",
                            "v0.2.0"),
            2);
  EXPECT_THAT(out.str(), HasSubstr("\"command\":\"tessarine ls\""));
  EXPECT_THAT(out.str(), HasSubstr("expected agent validate or execute"));

  // The local manifest as the shell's part of the capabilities document.
  auto caps = CapabilityCatalog(base::Context(), {}, "tessarine", "v0.2.0");
  ASSERT_TRUE(caps) << caps.error().Message();
  ASSERT_TRUE(caps->commands);
  ASSERT_FALSE(caps->commands->empty());
  EXPECT_EQ(caps->commands->front().path, "tessarine help");
  // Metadata values are raw JSON text, so a string keeps its quotes.
  EXPECT_EQ(caps->metadata.at("target"), "\"local\"");
  // The command list has its own typed field and must not appear a second time among the metadata.
  EXPECT_FALSE(caps->metadata.contains("commands"));
}

TEST_F(RunTest, CapacityOptions) {
  ScopedPlanner planner;
  // The empty strings stand, in order, for the configuration path, snapshot store, index store,
  // storage mode and free-space reserve; an empty one leaves the choice to the configuration and
  // defaults.
  auto plain = ResolveCapacityOptions(base::Context(), "", "", "", "", "");
  ASSERT_TRUE(plain) << plain.error().Message();
  Request none;
  // Reading the configuration with an empty request gives the baseline that the all-empty call
  // must match.
  auto same = ReadConfigSources(true, none);
  ASSERT_TRUE(same);
  EXPECT_EQ(plain->config_path, same->config_path);
  EXPECT_EQ(plain->snapshot_store, same->config.snapshot_store);
  EXPECT_EQ(plain->index_store, same->config.index_store);
  EXPECT_EQ(plain->default_target, "local");
  EXPECT_EQ(plain->snapshot_store_source, "auto");
  ASSERT_TRUE(plain->storage_plan);

  auto given = ResolveCapacityOptions(base::Context(), "/c/config.json",
                                      "/snap", "/idx", "temporary", "1MiB");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->config_path, "/c/config.json");
  EXPECT_EQ(given->index_store, "/idx");
  EXPECT_EQ(given->snapshot_store, "/snap-planned");
  // The last recorded call belongs to the resolution just made, so these checks must come before
  // another one. The reserve "1MiB" arrives as 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(planner.planner().calls().back().request.source, "flag");
  EXPECT_EQ(planner.planner().calls().back().request.min_free_bytes, 1048576u);

  // The capital letter is deliberate: modes are matched case-sensitively.
  auto bad =
      ResolveCapacityOptions(base::Context(), "", "", "", "Temporary", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "storage-mode must be persistent or temporary");
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  auto canceled = ResolveCapacityOptions(scope.ctx(), "", "", "", "", "");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kErrCanceled));
}

TEST(RejectIndexedControlsTest, Table) {
  // The flag tells whether the options are accepted with an indexed source. The last two rows show
  // that --progress-json counts by its value: written as "=false" it is not a request for
  // progress.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"space", "summary", "--source", "index"}, true},
      {{"space", "summary", "--min-free-space", "1GiB"}, false},
      {{"space", "summary", "--storage-mode", "temporary"}, false},
      {{"space", "summary", "--max-temp-bytes", "1MiB"}, false},
      {{"space", "summary", "--progress-json"}, false},
      {{"space", "summary", "--progress-json=false"}, true},
  };
  for (const auto& [args, ok] : cases) {
    Request r;
    // Parse returns an error object that is true on failure, so ASSERT_FALSE means the arguments
    // parsed.
    ASSERT_FALSE(Parse(args, &r));
    base::Error err = RejectIndexedControls("index", r);
    EXPECT_EQ(!err, ok) << args.back();
    if (err) {
      EXPECT_EQ(err.Message(),
                "capacity progress/budget controls require a live scan; "
                "choose --source scan");
    }
    // The same options pass with a live scan, so the refusal depends on the source and not on the
    // options alone.
    EXPECT_FALSE(RejectIndexedControls("scan", r));
  }
}

}  // namespace
}  // namespace zodoriduvi::cli
