/*
 * Checks the error contract from both ends: how a failure of a lower layer becomes a record with
 * code, message, retry flag and details, and how Respond turns a record or a result into text and
 * an exit code. Classification runs over a table of sentinels, wrapped errors and two fakes.
 * Answers are then compared with the expected text, often byte for byte, so member order, spacing
 * and wording are part of the contract here. One case attaches an interaction to the context; the
 * others answer under a bare context and so show the default names.
 */
#include "zodoriduvi/cli/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/command/output.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/cli/fake_planner_test.h"
#include "zodoriduvi/cli/help.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"
#include "zodoriduvi/service/service.h"
#include "zodoriduvi/spacesnapshot/records.h"

namespace zodoriduvi::cli {
namespace {

using ::testing::HasSubstr;

TEST(OptionsTest, DefaultsAndGivenNames) {
  base::Context bare;
  EXPECT_EQ(HelpCommandName(bare), "vevezuza");
  EXPECT_EQ(OutputCommand(bare), "vevezuza-cli");
  // Options whose strings are empty count as no options at all, so both defaults still apply.
  base::Context empty = WithOptions(bare, {});
  EXPECT_EQ(HelpCommandName(empty), "vevezuza");
  EXPECT_EQ(OutputCommand(empty), "vevezuza-cli");
  // A given name replaces both defaults as it stands; no "-cli" is added for the envelope name.
  base::Context named = WithOptions(bare, {"tessarine", "v0.2.0"});
  EXPECT_EQ(HelpCommandName(named), "tessarine");
  EXPECT_EQ(OutputCommand(named), "tessarine");
}

TEST(ExitCodeTest, Table) {
  // Several codes share one exit status: "bad_cursor" leaves with 2 like "usage", and
  // "stale_cursor" with 6 like "decision_required". A code without a row of its own in the exit
  // table, such as "confirmation_required", ends at 10.
  const std::vector<std::pair<std::string, int>> cases = {
      {"success", 0},
      {"usage", 2},
      {"bad_cursor", 2},
      {"permission_denied", 3},
      {"invalid_config", 3},
      {"instance_unavailable", 4},
      {"index_locked", 5},
      {"decision_required", 6},
      {"stale_cursor", 6},
      {"snapshot_rebuild_required", 7},
      {"canceled", 9},
      {"internal", 10},
      {"confirmation_required", 10},
      {"freshness_unavailable", 11},
      {"partial", 11},
  };
  for (const auto& [code, exit] : cases)
    EXPECT_EQ(ExitCodeFor(code), exit) << code;
}

// Follows one record through the error chain: made into an error, wrapped, found again,
// classified, marked as streamed and finally written as JSON.
TEST(ErrorTest, ValueWrappingAndStreams) {
  base::Error cause = base::NewError("disk gone");
  Error rec;
  rec.cause = cause;
  rec.code = "conflict";
  rec.message = "changed";
  // The keys are deliberately out of alphabetical order: the JSON check at the end passes only if
  // the raw details are copied through and not sorted.
  rec.details = "{\"b\":1,\"a\":\"x\"}";
  base::Error err = AsError(rec);
  EXPECT_EQ(err.Message(), "changed");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(base::ErrorCode(err), "conflict");
  // Each detail is held as raw JSON, so the quotes belong to the value.
  EXPECT_EQ(base::ErrorDetails(err).at("a"), "\"x\"");

  base::Error wrapped = base::Wrap("outer", err);
  const Error* found = FindError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "conflict");
  Error c = Classify(wrapped);
  EXPECT_EQ(c.code, "conflict");
  // The record's own message wins over the chain's text: the "outer" prefix is dropped, unlike for
  // wrapped sentinels, whose full text is kept.
  EXPECT_EQ(c.message, "changed");

  base::Error streamed = StreamError(err);
  EXPECT_EQ(streamed.Message(), "changed");
  EXPECT_EQ(Classify(streamed).code, "conflict");
  // The marker is found below further wrapping, and what comes back equals the inner error that
  // was put in. An error that was not marked gives nil, which is how the two cases are told apart.
  EXPECT_EQ(StreamedFailure(base::Wrap("x", streamed)), err);
  EXPECT_FALSE(StreamedFailure(err));

  auto json = base::MarshalJson(c);
  ASSERT_TRUE(json);
  // No recovery was set, so the member is left out and "code" comes first; the details appear as a
  // nested object, not as a quoted string.
  EXPECT_EQ(*json,
            "{\"code\":\"conflict\",\"message\":\"changed\",\"retryable\":"
            "false,\"details\":{\"b\":1,\"a\":\"x\"}}");
}

// The general message and the instance message differ on purpose, so the classification row shows
// that the instance's own text is the one kept.
class FakeInstanceError final : public base::ErrorRep, public InstanceFailure {
 public:
  std::string Message() const override { return "denied by instance"; }
  std::string_view instance_code() const override {
    return "permission_denied";
  }
  std::string instance_message() const override { return "capability denied"; }
};

// As with the instance fake, two different messages show which one is used: the stop message must
// win over "stopped". The reason travels separately, into the details.
class FakeStop final : public base::ErrorRep, public ScanStop {
 public:
  std::string Message() const override { return "stopped"; }
  std::string_view stop_reason() const override {
    return "temporary_space_low";
  }
  std::string stop_message() const override {
    return "free space below reserve";
  }
};

// Walks through the rules with one row or more for each kind of error. Members left out of a row
// default to not retryable and no details.
TEST(ClassifyTest, OneErrorPerRule) {
  struct Case {
    base::Error err;
    std::string code;
    std::string message;
    bool retryable = false;
    std::string details;
  };
  // Wrapped rows show what happens to the prefix. A wrapped sentinel keeps it, as in "docs: not
  // indexed", while a wrapped scan stop loses it: "budget" is gone from "entry budget exceeded".
  // The lock error is the one row that expects a retryable record.
  const std::vector<Case> cases = {
      {CommandError("read_only_target", "no"), "read_only_target", "no"},
      {base::Coded("partial", "budget", {{"reason", "\"memory\""}}), "partial",
       "budget", false, "{\"reason\":\"memory\"}"},
      {base::Error(std::make_shared<FakeInstanceError>()), "permission_denied",
       "capability denied"},
      {base::Error(std::make_shared<FakeStop>()), "partial",
       "free space below reserve", false,
       "{\"reason\":\"temporary_space_low\",\"scanStarted\":true,"
       "\"previousPublishedResultsPreserved\":true}"},
      {base::NewPathError("open", "/x", EACCES), "permission_denied",
       "open /x: permission denied"},
      {base::Wrap("lock libraries/a", clistore::kErrIndexLocked),
       "index_locked", "lock libraries/a: index locked", true},
      {clistore::kErrLibraryConflict, "conflict", "library conflict"},
      {clistore::kErrNotStore, "invalid_config", "not an vevezuza-cli store"},
      {clistore::kErrRootIdentityChanged, "root_changed",
       "root identity changed"},
      {clistore::kErrIndexCorrupt, "index_corrupt", "index corrupt"},
      {base::Wrap("docs", clistore::kErrNotIndexed), "not_indexed",
       "docs: not indexed"},
      {base::Wrap("budget", scancontrol::NewStopError("entry_budget_exceeded",
                                                      "entry budget exceeded")),
       "partial", "entry budget exceeded", false,
       "{\"reason\":\"entry_budget_exceeded\",\"scanStarted\":true,"
       "\"previousPublishedResultsPreserved\":true}"},
      {base::Wrap("plan", spacesnapshot::kErrInvalidRequest), "usage",
       "plan: invalid capacity snapshot request"},
      {spacesnapshot::kErrChanged, "conflict",
       "capacity snapshot generation or scope changed"},
      {base::Wrap("open", spacesnapshot::kErrRebuildRequired),
       "snapshot_rebuild_required",
       "open: capacity snapshot format requires a full rebuild", false,
       "{\"autoRetry\":false,\"command\":\"space snapshot refresh\","
       "\"omitFlags\":[\"--dir\",\"--node\"],"
       "\"retryPolicy\":\"explicit_full_rebuild\"}"},
      {spacesnapshot::kErrCorrupt, "snapshot_corrupt",
       "capacity snapshot corrupt"},
      {spacesnapshot::kErrEntryNotFound, "not_found",
       "capacity snapshot entry not found"},
      {spacesnapshot::kErrIncomplete, "partial",
       "capacity snapshot incomplete; previous generation preserved"},
      {base::Wrap("load", searchpolicy::kErrInvalidPolicy), "invalid_config",
       "load: invalid search policy"},
      {searchpolicy::kErrPolicyChanged, "conflict", "search policy changed"},
      {base::Wrap("disk sda", disk::kErrIdentityOrMountChanged), "conflict",
       "disk sda: disk identity or mount scope changed"},
      {disk::kErrSelectionAmbiguous, "conflict", "disk selection ambiguous"},
      {disk::kErrDiscoveryUnsupported, "unsupported",
       "disk discovery unsupported"},
      {base::Wrap("page", zodoriduvi::kErrStalePageCursor), "stale_cursor",
       "page: stale page cursor"},
      {zodoriduvi::kErrBadPageCursor, "bad_cursor", "bad page cursor"},
      {base::Wrap("search", service::NewBadRequestError("query", "required")),
       "usage", "search: bad request: query: required"},
      {base::Wrap("walk", base::kErrCanceled), "canceled",
       "walk: context canceled"},
      {base::kErrDeadlineExceeded, "canceled", "context deadline exceeded"},
      {base::NewPathError("open", "/y", ENOENT), "not_found",
       "open /y: no such file or directory"},
      {base::NewError("something odd"), "internal", "something odd"},
  };
  for (const Case& c : cases) {
    Error e = Classify(c.err);
    EXPECT_EQ(e.code, c.code) << c.err.Message();
    EXPECT_EQ(e.message, c.message) << c.err.Message();
    EXPECT_EQ(e.retryable, c.retryable) << c.err.Message();
    // Absent details compare as the empty string, so a row without details also fails if the
    // classification invents some.
    EXPECT_EQ(e.details.value_or(""), c.details) << c.err.Message();
    // Classification leaves the recovery unset. The advice seen in the Respond cases is added
    // later, when the answer is written and the command is known.
    EXPECT_FALSE(e.recovery);
  }
  EXPECT_TRUE(StoreError(clistore::kErrIndexCorrupt));
  // An error that is not the store's gives nullopt, so a caller can go on to other rules.
  EXPECT_FALSE(StoreError(base::NewError("x")));
  EXPECT_TRUE(IsStop(base::Error(std::make_shared<FakeStop>())));
  EXPECT_TRUE(IsStop(scancontrol::NewStopError("time_limit", "time limit")));
  // A full disk counts as a stop although it arrives as an ordinary path error, and the memory
  // budget is recognised through a wrapper.
  EXPECT_TRUE(IsStop(base::NewPathError("write", "/f", ENOSPC)));
  EXPECT_TRUE(IsStop(base::Wrap("scan", internal::membudget::kErrExhausted)));
  EXPECT_FALSE(IsStop(base::NewError("x")));
}

struct Answer {
  int exit = -1;
  std::string out;
  std::string diag;
};

// Answers under a context with neither options nor an interaction, so the texts carry the default
// command names. The output is collected in a string, whichever stream a real caller would pass.
Answer RespondOutside(bool machine, std::string_view command,
                      const CommandResult& result, const base::Error& err) {
  std::ostringstream out;
  Answer a;
  a.exit = Respond(base::Context(), out, machine, command, result, err);
  a.out = out.str();
  return a;
}

TEST(RespondTest, OutsideTheShell) {
  Answer a = RespondOutside(true, "config show",
                            CommandResult::Json("{\"a\":\"<x>\"}"), {});
  EXPECT_EQ(a.exit, 0);
  EXPECT_EQ(a.out,
            "{\"schemaVersion\":1,\"command\":\"vevezuza-cli config show\","
            "\"status\":\"succeeded\",\"result\":{\"a\":\"\\u003cx\\u003e\"}}"
            "\n");

  // The error is wrapped, yet still gives the lock's exit code 5 and the retryable flag, with the
  // prefix kept in the message.
  a = RespondOutside(true, "ls", {},
                     base::Wrap("lock", clistore::kErrIndexLocked));
  EXPECT_EQ(a.exit, 5);
  EXPECT_EQ(a.out,
            "{\"type\":\"error\",\"schemaVersion\":1,\"command\":"
            "\"vevezuza-cli ls\",\"status\":\"failed\",\"error\":{\"code\":"
            "\"index_locked\",\"message\":\"lock: index locked\","
            "\"retryable\":true}}\n");

  // Cancellation has a status of its own instead of "failed". In human form the line is simply the
  // code, a colon and the message.
  a = RespondOutside(true, "ls", {}, base::kErrCanceled);
  EXPECT_EQ(a.exit, 9);
  EXPECT_THAT(a.out, HasSubstr("\"status\":\"canceled\""));
  a = RespondOutside(false, "ls", {}, base::kErrCanceled);
  EXPECT_EQ(a.out, "canceled: context canceled\n");

  // A usage error adds a second line naming the next step and the help call, built from the
  // command given to Respond.
  a = RespondOutside(false, "query", {}, CommandError("usage", "bad"));
  EXPECT_EQ(a.exit, 2);
  EXPECT_EQ(a.out,
            "usage: bad\nNext: correct_arguments; help: vevezuza-cli query "
            "--help\n");

  // The command string is split into words for helpArgv: "index build" becomes two elements
  // between the program name and "--help".
  a = RespondOutside(true, "index build", {},
                     CommandError("conflict", "moved"));
  EXPECT_EQ(a.exit, 6);
  EXPECT_THAT(a.out,
              HasSubstr("\"recovery\":{\"action\":\"rediscover_and_verify_"
                        "target\",\"helpArgv\":[\"vevezuza-cli\",\"index\","
                        "\"build\",\"--help\"],\"autoRetry\":false,"
                        "\"requiresIntentVerification\":true}"));

  a = RespondOutside(false, "ls", {}, base::NewError("odd"));
  EXPECT_EQ(a.exit, 10);
  EXPECT_EQ(a.out, "internal: odd\n");
  // Nothing was classified beforehand: Respond itself maps the missing path to "not_found", hence
  // 4.
  a = RespondOutside(false, "ls", {}, base::NewPathError("stat", "/n", ENOENT));
  EXPECT_EQ(a.exit, 4);

  // A message never carries raw control bytes to the terminal, nor a line
  // end that would forge a line of its own.
  a = RespondOutside(false, "ls", {},
                     base::NewError("open /a\nforged: \x1b[31mred"));
  // The line feed and the escape byte each become one space. The second stands after a space that
  // was already there, which explains the two spaces before "[31m".
  EXPECT_EQ(a.out, "internal: open /a forged:  [31mred\n");
}

// A storage failure that also carries its plan. Its details hold only a reason, so everything else
// in the expected answer's details and recovery must have been added by Respond.
class PlanError final : public base::ErrorRep, public PlanFailure {
 public:
  PlanError() {
    plan_.path = "/store";
    plan_.json = "{\"path\":\"/store\"}";
  }
  std::string Message() const override { return "storage changed"; }
  std::string_view Code() const override { return "conflict"; }
  const std::map<std::string, std::string>* Details() const override {
    return &details_;
  }
  const StoragePlan& failed_plan() const override { return plan_; }

 private:
  StoragePlan plan_;
  // Detail values are raw JSON, hence the inner quotes.
  std::map<std::string, std::string> details_ = {
      {"reason", "\"storage_changed\""}};
};

TEST(RespondTest, StorageFailuresCarryThePlansAdvice) {
  ScopedPlanner planner;
  std::ostringstream out, diag;
  // These words come back unchanged as "retryArgv", so the advice repeats the call as it was made,
  // with its "--json".
  std::vector<std::string> argv = {"space", "top", "--json"};
  base::Context ctx = internal::command::WithInteraction(
      base::Context(), argv, CommandCatalog("tessarine", "v0"), out, diag);
  // Two names meet in the answer. The context has no Options, so "command" keeps the default name,
  // while helpArgv starts with the name given to the catalog.
  int exit = Respond(ctx, out, true, "space top", {},
                     base::Error(std::make_shared<PlanError>()));
  EXPECT_EQ(exit, 6);
  // With a plan attached the status is "blocked" rather than "failed", and the plan's path ends
  // the suggested "storage plan" request.
  EXPECT_EQ(out.str(),
            "{\"schemaVersion\":1,\"command\":\"vevezuza-cli space top\","
            "\"status\":\"blocked\",\"error\":{\"code\":\"conflict\","
            "\"message\":\"storage changed\",\"retryable\":false,\"details\":"
            "{\"autoRetry\":false,\"reason\":\"storage_changed\",\"retryArgv\":"
            "[\"space\",\"top\",\"--json\"]},\"recovery\":{\"nextActions\":[{"
            "\"schemaVersion\":1,\"argv\":[\"space\",\"top\",\"--help\"],"
            "\"effects\":{\"writesConfig\":false,\"writesIndex\":false,"
            "\"writesSnapshot\":false,\"writesSourceFiles\":false}},{"
            "\"schemaVersion\":1,\"argv\":[\"storage\",\"plan\",\"space\","
            "\"top\",\"--json\",\"/store\"]}],\"action\":\"inspect_storage_"
            "plan_and_verify_intent_before_retry\",\"helpArgv\":[\"tessarine\","
            "\"space\",\"top\",\"--help\"],\"autoRetry\":false,"
            "\"requiresIntentVerification\":true}}}\n");
}

// What a scan had observed before it stopped travels as the error's details. The text answer draws
// it as a report first and puts the error line last.
TEST(RespondTest, PartialCapacityResultPrintsFirst) {
  Error e;
  e.code = "partial";
  e.message = "scan stopped";
  // The 2048 bytes come out as "2 KiB (2,048 bytes)". The empty file list still prints its column
  // heading.
  e.details =
      "{\"view\":\"scan\",\"root\":\"/data\",\"complete\":false,"
      "\"stopReason\":\"temporary_space_low\",\"summary\":{\"files\":2,"
      "\"directories\":1,\"logicalBytes\":2048},\"topFiles\":[]}";
  Answer a = RespondOutside(false, "analyze", {}, AsError(e));
  EXPECT_EQ(a.exit, 11);
  EXPECT_EQ(a.out,
            "Root: /data\n"
            "Source: live scan (observed during traversal)\n"
            "Incomplete scan: totals and file ranking cover observed entries "
            "only; unvisited ranges have unknown sizes. No final directory "
            "ranking is available.\n"
            "Stop reason: temporary_space_low\n"
            "Files: 2; directories: 1\n"
            "Observed file size: 2 KiB (2,048 bytes)\n"
            "Largest observed files (scan incomplete)\n"
            "SIZE  TYPE  PATH\n"
            "partial: scan stopped\n");
}

TEST(RespondTest, DiskAdviceFollowsTheFailure) {
  Error e;
  e.code = "not_found";
  e.message = "disk not found";
  // Only the typed recovery is set and the raw details stay absent, so the advice in the text
  // comes from this record alone.
  auto rec = std::make_shared<DiskRecovery>();
  // This name is used in the suggested calls although the context is bare and would give the
  // default.
  rec->command_name = "tessarine";
  rec->reason = "disk_not_found";
  rec->selection = "dat";
  DiskCandidate c;
  c.id = "d1";
  c.name = "data";
  c.device = "/dev/sdb1";
  c.mount = "/mnt/data";
  c.match = "similar_name";
  internal::command::AgentRequest verify;
  verify.schema_version = 1;
  verify.argv = {"plan", "--disk", "d1", "--intent", "space"};
  c.next_actions = {verify};
  // The same request is placed twice because each place has its own line: the candidate's action
  // prints as "Verify:", the recovery's as "Next:". Each argument is quoted by itself.
  rec->candidates = {c};
  rec->next_actions = {verify};
  e.disk_recovery = rec;
  Answer a = RespondOutside(false, "space top", {}, AsError(e));
  EXPECT_EQ(a.exit, 4);
  EXPECT_EQ(a.out,
            "not_found: disk not found\n"
            "  data  /dev/sdb1  /mnt/data  ID=d1 [similar_name]\n"
            "  Verify: ./tessarine 'plan' '--disk' 'd1' '--intent' 'space'\n"
            "Next: ./tessarine 'plan' '--disk' 'd1' '--intent' 'space'\n"
            "Candidates are suggestions only. Verify the intended disk, then "
            "use its exact ID or mount root; no scan was started.\n");
}

}  // namespace
}  // namespace zodoriduvi::cli
