/*
 * Runs whole command lines through Run and compares exit code, standard output and error output
 * exactly or by prefix. Own runs the tree with no interaction record and Shell runs it with one,
 * so the two failure writers can be compared on the same input. Handlers are replaced through the
 * process-wide table, and the fixture restores that table after each test. The last test needs no
 * handlers and calls the envelope contract directly.
 */
#include "reduvoduvi/cli/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/oserror.h"
#include "internal/command/output.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/cli/catalog.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace reduvoduvi::cli {
namespace {

namespace cmd = ::internal::command;
using Words = std::vector<std::string>;

// The exit code starts at -1, which none of the expectations here use, so an unset outcome cannot
// pass for a real one.
struct Outcome {
  int exit = -1;
  std::string out, err;
};

// The tree on its own: no interaction record, the given command name.
Outcome Own(const Words& args, std::string_view command_name = "",
            base::Context ctx = {}) {
  std::ostringstream out, err;
  // An empty command name makes the tree answer as reduvoduvi; the tests that pass "tessarine
  // backup" check the renamed form without a shell.
  int code = Run(ctx, args, out, err, "", command_name, "v0.2.0", "/bin/x");
  return {code, out.str(), err.str()};
}

// The tree under the shell: the interaction record and the shell's names.
Outcome Shell(const Words& args, base::Context parent = {}) {
  std::ostringstream out, err;
  // The interaction record gets the shell's full command line with backup in front, while Run
  // below gets the words without it.
  Words full = {"backup"};
  full.insert(full.end(), args.begin(), args.end());
  auto catalog = CommandCatalog("tessarine", "tessarine backup", "", "");
  // Ten is the length of "tessarine " with its space, so the cut leaves names that start at
  // backup, matching the words in full. A path shorter than ten characters would make substr
  // throw.
  for (auto& d : catalog) d.name = d.path.substr(10);  // "backup repo add"
  // The record and Run share the same two streams, so output from either side lands in the same
  // outcome.
  base::Context ctx = cmd::WithInteraction(parent, full, catalog, out, err);
  int code = Run(ctx, args, out, err, "tessarine", "tessarine backup", "v0.2.0",
                 "/bin/x");
  return {code, out.str(), err.str()};
}

class RunTest : public ::testing::Test {
 protected:
  // The handler table outlives a test, so a handler left in it would answer the commands of later
  // tests.
  void TearDown() override { ResetHandlers(); }
  // Installs a handler for `word` that fails with `err`.
  void Failing(std::string_view word, base::Error err) {
    // The error is captured by value because the handler stays in the table after this call
    // returns.
    SetHandler(word,
               [err](const base::Context&, std::span<const std::string>,
                     std::ostream&) -> base::Result<CommandResult> {
                 return base::Fail(err);
               });
  }
  // The counterpart of Failing: the handler returns a copy of the same result on each call,
  // whatever words it receives.
  void Answering(std::string_view word, CommandResult r) {
    SetHandler(word,
               [r](const base::Context&, std::span<const std::string>,
                   std::ostream&) -> base::Result<CommandResult> { return r; });
  }
};

// Covers the four mixes of shell or own tree with human or JSON output. The display name changes
// with the caller, while the result object stays the same.
TEST_F(RunTest, VersionForms) {
  Outcome o = Shell({"version"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.out, "tessarine backup v0.2.0 (contract v1)\n");
  o = Shell({"version", "--json"});
  // The outer schemaVersion belongs to the envelope and the inner one to the version result.
  // Inside the result it precedes version because Object sorts its members.
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup version\","
            "\"status\":\"succeeded\",\"result\":{\"schemaVersion\":1,"
            "\"version\":\"v0.2.0\"}}\n");
  o = Own({"version", "--json"});
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"reduvoduvi version\","
            "\"status\":\"succeeded\",\"result\":{\"schemaVersion\":1,"
            "\"version\":\"v0.2.0\"}}\n");
  o = Own({"version"});
  EXPECT_EQ(o.out, "reduvoduvi v0.2.0 (contract v1)\n");
  std::ostringstream out, err;
  // An empty version falls back to dev, and an empty command name falls back to reduvoduvi.
  EXPECT_EQ(cli::Run({}, Words{"version"}, out, err, "", "", "", ""), 0);
  EXPECT_EQ(out.str(), "reduvoduvi dev (contract v1)\n");
}

TEST_F(RunTest, BuiltInUsageFailures) {
  Outcome o = Own({"version", "extra"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  // The stray word appears in the help hint too, because the hint is built from the command name,
  // and that name takes in "extra".
  EXPECT_EQ(o.err,
            "unexpected arguments: extra\nNext: correct_arguments; help: "
            "reduvoduvi version extra --help\n");
  o = Shell({"version", "--bogus"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  // The shell's failure line starts with the command and the error code, where the tree's own line
  // starts straight with the message.
  EXPECT_TRUE(o.err.starts_with(
      "tessarine backup version: usage: unknown option --bogus\n"))
      << o.err;
  o = Shell({"version", "--bogus", "--json"});
  EXPECT_TRUE(o.out.starts_with(
      "{\"schemaVersion\":1,\"command\":\"tessarine backup version\","
      "\"status\":\"failed\",\"error\":{\"code\":\"usage\",\"message\":"
      "\"unknown option --bogus\""))
      << o.out;
  // RespondResult passes empty details to the shell as null. The tree's own envelopes leave the
  // member out, as the exact texts in the later tests show.
  EXPECT_NE(o.out.find("\"details\":null"), std::string::npos);
}

TEST_F(RunTest, HelpAndPaths) {
  // No words at all, the help word and the help option give the same root page and succeed.
  for (const Words& w : {Words{}, Words{"help"}, Words{"--help"}}) {
    Outcome o = Shell(w);
    EXPECT_EQ(o.exit, 0);
    EXPECT_TRUE(o.out.starts_with(
        "Usage:\n  tessarine backup <command>\n\none-shot, interoperable"));
  }
  // A help request for an unknown path fails in plain text despite --json, because RunContext
  // answers help before it writes any envelope.
  Outcome o = Own({"help", "repo", "lst", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "unknown command path \"repo lst\"\n");
  // With the option form the unknown last word does not fail the request; the page of the
  // enclosing repo group is printed instead.
  o = Own({"repo", "lst", "--help"});
  EXPECT_EQ(o.exit, 0);
  EXPECT_TRUE(o.out.starts_with("Usage:\n  reduvoduvi repo <command>\n"));
  // The markdown reference covers the whole catalog, and its headings carry the shell's command
  // name.
  o = Shell({"--markdown", "--help"});
  EXPECT_TRUE(o.out.starts_with("# Reduvoduvi CLI command reference"));
  EXPECT_NE(o.out.find("## `tessarine backup version`"), std::string::npos);

  // A lone --json is not treated as a help request, unlike an empty line, so the path check
  // reports the missing subcommand. The hint's helpArgv holds separate words: "tessarine backup"
  // becomes two entries before --help.
  o = Own({"--json"}, "tessarine backup");
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine backup\",\"status\":"
            "\"failed\",\"error\":{\"recovery\":{\"action\":"
            "\"correct_arguments\",\"helpArgv\":[\"tessarine\",\"backup\","
            "\"--help\"],\"autoRetry\":false,\"requiresIntentVerification\":"
            "false},\"code\":\"usage\",\"message\":\"reduvoduvi subcommand is "
            "required; use tessarine backup --help\",\"retryable\":false}}\n");
  // The near miss "ad" brings a suggestion, but the help hint keeps the word as it was typed.
  o = Own({"repo", "ad"}, "tessarine backup");
  EXPECT_EQ(o.err,
            "unknown command \"ad\" under tessarine backup repo; did you mean "
            "\"add\"?\nNext: correct_arguments; help: tessarine backup repo "
            "ad --help\n");
  // The serve refusal is a usage error, so it exits with 2 and still goes through the normal
  // answer path under --json.
  o = Shell({"serve", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_TRUE(o.out.find("serve moved to tessarine serve --backup-target "
                         "PATH or --backup-repository NAME; use tessarine "
                         "serve --help") != std::string::npos);
}

TEST_F(RunTest, Timeouts) {
  Outcome o = Own({"version", "--timeout", "soon", "--json"});
  EXPECT_EQ(o.exit, 2);
  // This envelope has no recovery member although the code is usage, because RunContext writes a
  // bad timeout itself when there is no interaction record.
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"reduvoduvi version\","
            "\"status\":\"failed\",\"error\":{\"code\":\"usage\",\"message\":"
            "\"invalid --timeout duration \\\"soon\\\"\",\"retryable\":"
            "false}}\n");
  o = Own({"version", "--timeout"});
  EXPECT_EQ(o.err, "--timeout requires a duration\n");
  // Zero is a valid duration that sets no deadline, so the command runs as usual.
  o = Own({"version", "--timeout=0"});
  EXPECT_EQ(o.exit, 0);

  // The deadline ends the scope the handler works under.
  SetHandler("check",
             [](const base::Context& ctx, std::span<const std::string>,
                std::ostream&) -> base::Result<CommandResult> {
               // The handler returns nothing until its context ends, so the test finishes only if
               // the 10ms deadline reaches that context.
               return base::Fail(ctx.Wait());
             });
  o = Own({"check", "--timeout", "10ms", "--json"});
  // A deadline that runs out is classified like a cancellation: exit code 9, status canceled and
  // the same message.
  EXPECT_EQ(o.exit, 9);
  EXPECT_NE(o.out.find("\"status\":\"canceled\""), std::string::npos);
  EXPECT_NE(o.out.find("\"message\":\"operation canceled\""),
            std::string::npos);

  // A scope that has ended before the command starts runs no handler.
  bool ran = false;
  // The handler refers to the local flag, so it must not be called after this test; TearDown
  // removes it.
  SetHandler("check",
             [&](const base::Context&, std::span<const std::string>,
                 std::ostream&) -> base::Result<CommandResult> {
               ran = true;
               return CommandResult::Text("x");
             });
  base::CancelScope scope{base::Context()};
  // The scope is cancelled before Run starts, so RunContext finds the context done and never
  // reaches Execute.
  scope.Cancel();
  o = Own({"check"}, "", scope.ctx());
  EXPECT_EQ(o.exit, 9);
  EXPECT_FALSE(ran);
  // The human line shows the context's own message, not the classified "operation canceled".
  EXPECT_EQ(o.err, "context canceled\n");
}

TEST_F(RunTest, ClassificationAndExitCodes) {
  // Three layers of wrapping make sure that classification looks down the chain and not just at
  // the outermost error.
  auto deep = [](base::Error e) {
    return base::Wrap("one", base::Wrap("two", base::Wrap("three", e)));
  };
  // Holds one error with the expected classification, plus the exit code and envelope status that
  // must follow from it.
  struct Case {
    base::Error err;
    std::string code, message;
    bool retryable;
    int exit;
    std::string status;
  };
  // Just the boom case keeps the whole chain in its message, "one: two: three: boom"; the other
  // rows expect the inner text or a fixed sentence. Exit codes are shared: not_found and
  // repository_unavailable both give 4, yet only the second is retryable, so a caller needs the
  // error code as well. The ssh row carries no category of its own and has to be recognised by its
  // text.
  const std::vector<Case> cases = {
      {deep(blobstore::kErrObjectConflict), "conflict",
       "repository object conflict", true, 6, "blocked"},
      {deep(ConfirmationError("token required")), "confirmation_required",
       "token required", false, 8, "blocked"},
      {deep(base::kErrCanceled), "canceled", "operation canceled", false, 9,
       "canceled"},
      {deep(base::NewError("boom")), "internal", "one: two: three: boom", false,
       10, "failed"},
      {deep(repositoryencryption::kErrPasswordInvalid), "authentication",
       "repository credential or host identity was rejected", false, 3,
       "failed"},
      {deep(base::NewPathError("open", "/x", EACCES)), "permission_denied",
       "permission denied", false, 3, "failed"},
      {deep(base::NewPathError("open", "/x", ENOENT)), "not_found",
       "requested object was not found", false, 4, "failed"},
      {deep(blobstore::kErrObjectNotFound), "not_found",
       "requested object was not found", false, 4, "failed"},
      {deep(base::NewError("ssh: handshake failed: knownhosts: key is "
                           "unknown")),
       "authentication", "repository credential or host identity was rejected",
       false, 3, "failed"},
      {deep(base::WithCategory(base::Category::kUnavailable,
                               base::NewError("dial tcp: refused"))),
       "repository_unavailable", "repository transport is unavailable", true, 4,
       "failed"},
      {deep(NewCodedError("unsafe_repository_layout",
                          base::NewError("repository layout is unsafe: same"),
                          {{"relation", "same"}})),
       "unsafe_repository_layout", "repository layout is unsafe: same", false,
       6, "blocked"},
      {deep(application::NewPreparationError("invalid_config",
                                             "repo id mismatch")),
       "invalid_config", "repo id mismatch", false, 3, "failed"},
      {deep(base::WithCause(
           "reduvoduvi application: repository locked: active writer \"w\"",
           application::kErrRepositoryLocked)),
       "repository_locked", "repository is locked by an active writer", true, 5,
       "blocked"},
      {deep(application::kErrBrowserNotFound), "not_found",
       "requested source or revision is unavailable", false, 4, "failed"},
      {deep(application::kErrUnsupported), "unsupported",
       "operation is unsupported by this repository", false, 3, "failed"},
      {deep(UsageError("bad")), "usage", "bad", false, 2, "failed"},
  };
  // Checks each error twice: directly through ClassifyError, then through a failing handler, so
  // that the exit code and the envelope status are covered as well.
  for (const Case& c : cases) {
    Classification got = ClassifyError(c.err);
    EXPECT_EQ(got.code, c.code) << c.err.Message();
    EXPECT_EQ(got.message, c.message) << c.err.Message();
    EXPECT_EQ(got.retryable, c.retryable) << c.err.Message();
    // Replaces the check handler of the previous round, since SetHandler overwrites the entry for
    // a word.
    Failing("check", c.err);
    Outcome o = Own({"check", "--json"});
    EXPECT_EQ(o.exit, c.exit) << c.err.Message();
    EXPECT_NE(o.out.find("\"status\":\"" + c.status + "\""), std::string::npos)
        << o.out;
  }
}

TEST_F(RunTest, HumanFailureLines) {
  Failing("repo", UsageError("--name is required"));
  Outcome o = Shell({"repo", "add"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.out, "");
  // The shell puts the action and the help command on two lines; the tree's own form below joins
  // them on one.
  EXPECT_EQ(o.err,
            "tessarine backup repo add: usage: --name is required\nNext: "
            "correct_arguments\nHelp: tessarine backup repo add --help\n");
  o = Own({"repo", "add"});
  EXPECT_EQ(o.err,
            "--name is required\nNext: correct_arguments; help: reduvoduvi "
            "repo add --help\n");
  // A not_found error comes with no recovery here, so the output is the bare message with no Next
  // line.
  Failing("repo", NotFoundError("repository profile \"x\" not found"));
  o = Own({"repo", "add"});
  EXPECT_EQ(o.exit, 4);
  EXPECT_EQ(o.err, "repository profile \"x\" not found\n");
  // With --json=true a success stays human; under the shell a failure is
  // one envelope (the framework's machine flag).
  o = Shell({"repo", "add", "--json=true"});
  EXPECT_TRUE(o.out.starts_with("{\"schemaVersion\":1")) << o.out;
  EXPECT_EQ(o.err, "");
  // The json flag matches the exact word --json, so this success is still rendered as the human
  // version line.
  o = Shell({"version", "--json=true"});
  EXPECT_EQ(o.out, "tessarine backup v0.2.0 (contract v1)\n");
}

TEST_F(RunTest, HumanRenderings) {
  // The numbers are unquoted in the JSON and the identifiers are quoted, so the expected text
  // shows that both kinds print without quotes.
  Answering("backup",
            CommandResult::Json(
                "{\"repoID\":\"r1\",\"sourceID\":\"photos\",\"revisionID\":"
                "\"rev9\",\"changedFiles\":3,\"reusedFiles\":10,"
                "\"chunkCount\":7}"));
  EXPECT_EQ(Own({"backup", "run"}).out,
            "Backup completed\nRepository: r1\nSource: photos\nRevision: "
            "rev9\nChanged: 3  Reused: 10  Chunks: 7\n");
  Answering(
      "revision",
      CommandResult::Json(
          "{\"revisions\":[{\"revisionID\":\"r-long-id\",\"sourceID\":"
          "\"s\",\"visibility\":\"published\",\"changedFileCount\":2}]}"));
  // The first column is as wide as its longest cell plus two spaces: r-long-id has 9 characters,
  // so REVISION with 8 is followed by three spaces.
  EXPECT_EQ(Own({"revision", "list"}).out,
            "REVISION   SOURCE  STATUS     CHANGED\nr-long-id  s       "
            "published  2\n");
  // The same JSON under another subcommand gets no table, which shows that the layout depends on
  // the command name. The members keep the handler's order and are not sorted.
  EXPECT_EQ(Own({"revision", "show"}).out,
            "{\n  \"revisions\": [\n    {\n      \"revisionID\": "
            "\"r-long-id\",\n      \"sourceID\": \"s\",\n      \"visibility\": "
            "\"published\",\n      \"changedFileCount\": 2\n    }\n  ]\n}\n");
  Answering("gc", CommandResult::Object({{"b", "\"<&>\""}, {"a", "1"}}));
  EXPECT_EQ(Own({"gc", "plan", "--json"}).out,
            "{\"schemaVersion\":1,\"command\":\"reduvoduvi gc plan\",\"status\""
            ":\"succeeded\",\"result\":{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\""
            "}}\n");
}

TEST(ContractTest, Envelopes) {
  namespace c = internal::clicontract;
  // Pins the size of the code list, so adding or removing an error code has to be reflected here.
  EXPECT_EQ(c::ErrorCodes().size(), 14u);
  // A code outside the list exits with 10, the same as an internal error.
  EXPECT_EQ(c::ExitCodeFor("something_else"), 10);
  // Each of these checks breaks one rule and expects that rule's message. The arguments are schema
  // version, command, status, result and error, where an empty result stands for none.
  EXPECT_EQ(
      c::ValidateEnvelope(2, "x", "succeeded", "1", std::nullopt).Message(),
      "cli contract: unsupported schema version 2");
  EXPECT_EQ(
      c::ValidateEnvelope(1, "", "succeeded", "1", std::nullopt).Message(),
      "cli contract: command is required");
  EXPECT_EQ(
      c::ValidateEnvelope(1, "x", "succeeded", "", std::nullopt).Message(),
      "cli contract: succeeded result is required and error is "
      "forbidden");
  c::ErrorRecord e{std::nullopt, "conflict", "m", true, {}};
  // A conflict belongs to the status blocked, so a record that pairs it with failed is rejected.
  EXPECT_EQ(c::ValidateEnvelope(1, "x", "failed", "", e).Message(),
            "cli contract: status \"failed\" does not match error code "
            "\"conflict\"");
  e.code = "nope";
  EXPECT_EQ(c::ValidateEnvelope(1, "x", "failed", "", e).Message(),
            "cli contract: valid error code and message are required");
  // The record still holds the unknown code from above, yet the status is what gets reported, so
  // the status is checked before the error record.
  EXPECT_EQ(c::ValidateEnvelope(1, "x", "odd", "", e).Message(),
            "cli contract: unsupported status \"odd\"");
  // The caller passes no status: blocked in the expected text is derived from the error code.
  // Without a recovery that member is left out, while non-empty details come last.
  auto env = c::MarshalFailure("cmd", std::nullopt, "unsafe_repository_layout",
                               "bad", false, {{"relation", "same"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env,
            "{\"schemaVersion\":1,\"command\":\"cmd\",\"status\":\"blocked\","
            "\"error\":{\"code\":\"unsafe_repository_layout\",\"message\":"
            "\"bad\",\"retryable\":false,\"details\":{\"relation\":\"same\"}}}"
            "\n");
  // An unknown code makes the envelope fail instead of being written out with a default status.
  EXPECT_FALSE(c::MarshalFailure("cmd", std::nullopt, "weird", "m", false, {}));
}

}  // namespace
}  // namespace reduvoduvi::cli
