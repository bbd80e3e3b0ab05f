// Tests of output modes, quoting, locating and the failure report.
#include "internal/command/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/flags.h"
#include "base/json_writer.h"

namespace internal::command {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Args = std::vector<std::string>;

// Each option is settled by its own last occurrence, then the two are joined with "or". So
// --json=false with --jsonl is true, because --jsonl still asks, while --json followed by
// --json=false is false. The near misses -json and --jsonx are not the option, so they leave human
// mode.
TEST(Machine, Cases) {
  struct Case {
    Args argv;
    bool machine;
  } cases[] = {
      {{}, false},
      {{"query", "x"}, false},
      {{"--json"}, true},
      {{"--jsonl"}, true},
      {{"--json=false", "--jsonl"}, true},
      {{"--json", "--json=false"}, false},
      {{"--", "--json"}, false},
      {{"query", "--", "--json"}, false},
      {{"-json"}, false},
      {{"--json=true"}, true},
      {{"--json=1"}, true},
      {{"--json=0"}, false},
      {{"--json=FALSE"}, false},
      {{"--json=F"}, false},
      {{"--jsonl=False", "--json=t"}, true},
      {{"--json=yes"}, true},  // a usage error, answered in JSON
      {{"--json="}, true},
      {{"--jsonx"}, false},
  };
  // The rows have no names, so the printed argument list is what identifies a failing one.
  for (const auto& c : cases) {
    EXPECT_EQ(Machine(c.argv), c.machine) << ::testing::PrintToString(c.argv);
  }
  // The bad --json=x stands after the lone "--", so it counts as an operand and no error comes
  // back.
  EXPECT_FALSE(
      CheckMachineOptions(Args{"--json=0", "--jsonl", "--", "--json=x"}));
  // Checking runs in argument order over both options together: --json=1 passes, --jsonl=yes is
  // the first bad value and is reported, and --json=no after it goes unmentioned.
  auto err = CheckMachineOptions(Args{"--json=1", "--jsonl=yes", "--json=no"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "invalid boolean value \"yes\" for -jsonl: parse error");
  // The value is quoted as the option parser quotes it.
  EXPECT_EQ(CheckMachineOptions(Args{"--json=a\"b\tc"}).Message(),
            R"(invalid boolean value "a\"b\tc" for -json: parse error)");
}

// Neighbouring control bytes share one $'...' piece, so x, newline, carriage return, y, DEL
// becomes 'x'$'\n\r''y'$'\177'. A word that starts with a control byte gets no empty quotes in
// front. Printable UTF-8 such as é is quoted but not escaped, whereas the two bytes of U+009B are.
// In that last row the literal is split before "1m" because a C++ hex escape would otherwise take
// the 1 as a further digit.
TEST(QuoteArgv, Cases) {
  struct Case {
    Args argv;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"query", "--limit=5", "a/b.c:d,e@f%g+h_i-j"},
       "query --limit=5 a/b.c:d,e@f%g+h_i-j"},
      {{""}, "''"},
      {{"a b"}, "'a b'"},
      {{"it's"}, "'it'\"'\"'s'"},
      {{"*.jpg", "$HOME", "`x`", "a;b", "a|b", "(x)", "{a}", "[a]", "a&b",
        "<a>", "\"q\"", "a\\b", "a?"},
       "'*.jpg' '$HOME' '`x`' 'a;b' 'a|b' '(x)' '{a}' '[a]' 'a&b' '<a>' "
       "'\"q\"' 'a\\b' 'a?'"},
      // Bytes outside the safe set are quoted too: a shell would expand or
      // strip them (tilde, comment, history).
      {{"~/x", "#c", "!x", "a^b", "\xc3\xa9t\xc3\xa9"},
       "'~/x' '#c' '!x' 'a^b' '\xc3\xa9t\xc3\xa9'"},
      // Control bytes never reach the terminal raw.
      {{"a\tb"}, "'a'$'\\t''b'"},
      {{"\x1b[2J"}, "$'\\033''[2J'"},
      {{"x\n\ry\x7f"}, "'x'$'\\n\\r''y'$'\\177'"},
      {{"\xc2\x9b"
        "1m"},
       "$'\\302\\233''1m'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgv(c.argv), c.want) << ::testing::PrintToString(c.argv);
  }
}

TEST(Suggestions, EditDistanceAndClosest) {
  EXPECT_EQ(EditDistance("", ""), 0);
  EXPECT_EQ(EditDistance("mark", "mrak"), 1);           // one swap
  // Swapping to "ac" and then inserting b between the swapped letters would cost 2, but this
  // distance may not edit a swapped pair again, so the answer is 3.
  EXPECT_EQ(EditDistance("ca", "abc"), 3);              // no part edited twice
  // The é takes two bytes; a distance counted in bytes would be 2.
  EXPECT_EQ(EditDistance("h\xc3\xa9llo", "hello"), 1);  // code points
  // The true distance is 128 deletions, so getting 129 shows that the length cutoff answered. The
  // next check has exactly 128 code points, which is still measured.
  EXPECT_EQ(EditDistance(std::string(129, 'a'), "a"), 129);
  EXPECT_EQ(EditDistance(std::string(128, 'a'), std::string(128, 'a')), 0);

  Args cands = {"--limit", "--list", "--json"};
  // --limit is one swap away and --list is two edits away. Both are within the limit of 2, yet
  // only the smallest distance is kept.
  EXPECT_THAT(Closest("--limti", cands), ElementsAre("--limit"));
  // A tie: inserting i gives --limit and replacing m with s gives --list, each at distance 1, so
  // both are returned in candidate order.
  EXPECT_THAT(Closest("--limt", cands), ElementsAre("--limit", "--list"));
  EXPECT_THAT(Closest("--lis", cands), ElementsAre("--list"));
  EXPECT_THAT(Closest("--lim", Args{"--lima", "--limb"}),
              ElementsAre("--lima", "--limb"));
  EXPECT_THAT(Closest("--zzzzzz", cands), IsEmpty());
  EXPECT_THAT(Closest("x", Args{}), IsEmpty());
  // Even an identical candidate is not suggested at this length, since the distance reported is
  // 129 and that exceeds the limit of 2.
  EXPECT_THAT(Closest(std::string(129, 'a'), Args{std::string(129, 'a')}),
              IsEmpty());
}

// Two entries share the prefix "backup gc", which lets tests stop halfway through a command and
// ask for the next words. Expected texts in the tests below depend on these names and options, so
// a new option close to --limit, for example, could change the suggestions.
std::vector<Descriptor> GcCatalog() {
  std::vector<Descriptor> c;
  c.push_back({.name = "backup gc mark", .path = "tessarine backup gc mark"});
  c.push_back(
      {.name = "backup gc finalize", .path = "tessarine backup gc finalize"});
  // Options are attached by index, so c[1] must remain finalize and c[2] query; an entry pushed
  // earlier would shift them. Names carry no dashes here, although suggestions show them with
  // dashes.
  c[1].options = {{.name = "confirm", .type = "string"},
                  {.name = "json", .type = "boolean"},
                  {.name = "dry-run", .type = "boolean"}};
  c.push_back({.name = "query", .path = "tessarine query"});
  c[2].options = {{.name = "limit", .type = "integer"},
                  {.name = "json", .type = "boolean"},
                  {.name = "name", .type = "string"}};
  return c;
}

// Next words come out sorted and without repeats: finalize precedes mark although it is pushed
// later, and "backup" appears once for two commands. A leading "help" or "-h" is skipped. Option
// types decide what is a stray word: x after --json is unrecognized because a boolean takes no
// separate value, while x after --unknown is swallowed as its value. In the row starting with
// --name, that string option from query swallows "backup", leaving query as the command.
TEST(Locate, Cases) {
  // The located descriptor points into this vector, so it has to outlive each Location and must
  // not be resized while one is in use.
  auto cat = GcCatalog();
  struct Case {
    Args argv;
    std::string descriptor;  // "" = none
    std::string matched, unrecognized;
    Args next;
  } cases[] = {
      {{"backup", "gc", "mrak"}, "", "backup gc", "mrak", {"finalize", "mark"}},
      {{"backup", "gc"}, "", "backup gc", "", {"finalize", "mark"}},
      {{"backup"}, "", "backup", "", {"gc"}},
      {{}, "", "", "", {"backup", "query"}},
      {{"nope", "x"}, "", "", "nope", {"backup", "query"}},
      {{"help", "backup", "gc", "mark"},
       "backup gc mark",
       "backup gc mark",
       "",
       {}},
      {{"-h", "query", "-h"}, "query", "query", "", {}},
      {{"query", "extra"}, "query", "query", "extra", {}},
      // A non-boolean option consumes its value, declared or not.
      {{"query", "--limit", "5"}, "query", "query", "", {}},
      {{"query", "--unknown", "x"}, "query", "query", "", {}},
      {{"query", "--json", "x"}, "query", "query", "x", {}},
      {{"query", "--limit=5", "x"}, "query", "query", "x", {}},
      // Before any command words, types come from the whole catalogue.
      {{"--name", "backup", "query"}, "query", "query", "", {}},
      {{"query", "--", "more"}, "query", "query", "", {}},
      {{"-x", "query"}, "", "", "-x", {"backup", "query"}},
  };
  for (const auto& c : cases) {
    Location loc = Locate(c.argv, cat);
    std::string got = loc.descriptor ? loc.descriptor->name : "";
    EXPECT_EQ(got, c.descriptor) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(loc.matched, c.matched) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(loc.unrecognized, c.unrecognized)
        << ::testing::PrintToString(c.argv);
    EXPECT_EQ(loc.next_words, c.next) << ::testing::PrintToString(c.argv);
  }
}

// Catalogue order decides here, not length: "backup gc" comes first and wins although "backup gc
// mark" would match more words.
TEST(Locate, FirstMatchWinsUnlessPositional) {
  std::vector<Descriptor> cat = {{.name = "backup gc"},
                                 {.name = "backup gc mark"}};
  Location loc = Locate(Args{"backup", "gc", "mark"}, cat);
  ASSERT_NE(loc.descriptor, nullptr);
  EXPECT_EQ(loc.descriptor->name, "backup gc");
  EXPECT_EQ(loc.unrecognized, "mark");
  // Once the entry declares a positional, the leftover "mark" is taken as its argument and is no
  // longer reported as unrecognized.
  cat[0].positional = "WHAT";
  loc = Locate(Args{"backup", "gc", "mark"}, cat);
  EXPECT_EQ(loc.descriptor->name, "backup gc");
  EXPECT_EQ(loc.unrecognized, "");
}

// ---- success and failure writers
// ------------------------------------------------

struct Session {
  // The context refers to these streams, so they are declared before it and destroyed after it.
  // For the same reason a Session should stay where it was built: a moved one would carry a
  // context that still refers to the old streams.
  std::ostringstream out, diag;
  base::Context ctx;
  Session(Args argv, std::vector<Descriptor> catalog = GcCatalog()) {
    ctx = WithInteraction(base::Context(), argv, std::move(catalog), out, diag);
  }
};

TEST(WriteSuccess, EnvelopeLine) {
  std::ostringstream out;
  EXPECT_EQ(WriteSuccess(out, "  tessarine query ", R"({ "items" : ["<a>"] })"),
            0);
  EXPECT_EQ(out.str(),
            "{\"schemaVersion\":1,\"command\":\"tessarine query\",\"status\":"
            "\"succeeded\",\"result\":{\"items\":[\"\\u003ca\\u003e\"]}}\n");
  std::ostringstream bare;
  EXPECT_EQ(WriteSuccess(bare, "tessarine version", std::nullopt), 0);
  EXPECT_EQ(bare.str(),
            "{\"schemaVersion\":1,\"command\":\"tessarine version\","
            "\"status\":\"succeeded\"}\n");
  std::ostringstream with;
  EXPECT_EQ(WriteSuccessWith(with, "tessarine x",
                             [](base::JsonWriter& w) { w.Value(Args{"a"}); }),
            0);
  EXPECT_EQ(with.str(),
            "{\"schemaVersion\":1,\"command\":\"tessarine x\",\"status\":"
            "\"succeeded\",\"result\":[\"a\"]}\n");
}

// A result that does not encode must leave the stream empty, so that a reader never gets half an
// envelope. A stream that is already bad gives the same code 10, even though the value is valid
// JSON.
TEST(WriteSuccess, Failures) {
  std::ostringstream bad_json;
  EXPECT_EQ(WriteSuccess(bad_json, "x", "{not json"), 10);
  EXPECT_EQ(bad_json.str(), "");
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(WriteSuccess(broken, "x", "1"), 10);
}

// There are no streams to report to, so 10 is returned instead of the 2 that a usage error
// otherwise gives.
TEST(WriteFailure, NoInteraction) {
  EXPECT_EQ(WriteFailure(base::Context(),
                         {.error = {.code = "usage", .message = "x"}}),
            10);
}

// The option parser's own error for an argument list.
base::Error ParseError(Args args) {
  // Only "limit" is declared, so --limt=5 and -x both fail as undefined options. The parser words
  // this with a single dash, as in "flag provided but not defined: -x", and the usage rework turns
  // that into the "unknown option" text.
  base::FlagSet flags;
  int64_t limit = 0;
  flags.Int(&limit, "limit", 0, "");
  return flags.Parse(args);
}

TEST(WriteFailure, UnknownOptionHumanReport) {
  Session s({"query", "--limt=5"});
  // No message is given, so the text starts from the cause. The caller's --ignored gives way to
  // the option named in the cause: --limt is one insertion from --limit, which yields the
  // suggestion.
  int code =
      WriteFailure(s.ctx, {.error = {.code = "usage", .parameter = "--ignored"},
                           .cause = ParseError({"--limt=5"})});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(s.diag.str(),
            "tessarine query: usage: unknown option --limt\n"
            "Did you mean: --limit?\n"
            "Next: correct_arguments\n"
            "Help: tessarine query --help\n");
}

TEST(WriteFailure, UnknownOptionEnvelope) {
  Session s({"query", "--limt=5", "--json"});
  // Failure::machine stays false; the --json in the session's arguments is enough to select the
  // envelope.
  int code = WriteFailure(
      s.ctx, {.error = {.code = "usage"}, .cause = ParseError({"--limt=5"})});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(s.diag.str(), "");
  // The whole line is compared, so key order is part of the contract. The argv of a next action
  // leaves out the program name, while helpArgv includes it.
  EXPECT_EQ(
      s.out.str(),
      R"({"schemaVersion":1,"command":"tessarine query","status":"failed",)"
      R"("error":{"code":"usage","message":"unknown option --limt",)"
      R"("retryable":false,"parameter":"--limt","suggestions":["--limit"],)"
      R"("recovery":{"nextActions":[{"schemaVersion":1,"argv":["query","--help"],)"
      R"("effects":{"writesConfig":false,"writesIndex":false,)"
      R"("writesSnapshot":false,"writesSourceFiles":false}}],)"
      R"("action":"correct_arguments","helpArgv":["tessarine","query","--help"],)"
      R"("autoRetry":false,"requiresIntentVerification":false}}})"
      "\n");
}

// Without a sentinel, the parameter is replaced by the first double-dash name in the final
// message, or emptied when there is none: "--a-b and --c" gives --a-b, and "-name" loses the
// caller's --kept. With kErrUnexpectedArguments the caller's parameter survives, even though the
// message contains --json.
TEST(WriteFailure, UsageMessageRewrites) {
  struct Case {
    std::string message, parameter, want_message, want_parameter;
    base::Error cause;
  } cases[] = {
      {"invalid value \"x\" for flag -limit: parse error", "",
       "invalid value \"x\" for --limit: parse error", "--limit"},
      {"flag needs an argument: -name", "--kept",
       "flag needs an argument: -name", ""},
      {"unexpected arguments: a b --json", "--kept",
       "unexpected arguments: a b --json", "--kept", kErrUnexpectedArguments},
      {"", "", "unexpected arguments", "", kErrUnexpectedArguments},
      {"--a-b and --c", "", "--a-b and --c", "--a-b"},
      // Text alone classifies nothing: these are not the sentinels.
      {"unexpected arguments: --x", "--kept", "unexpected arguments: --x",
       "--x"},
      {"flag provided but not defined: -x", "",
       "flag provided but not defined: -x", ""},
  };
  for (const auto& c : cases) {
    Session s({"query"});
    int exit_code = 0;
    auto env = BuildFailure(s.ctx,
                            {.error = {.code = "usage",
                                       .message = c.message,
                                       .parameter = c.parameter},
                             .cause = c.cause},
                            &exit_code);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->error->message, c.want_message);
    EXPECT_EQ(env->error->parameter, c.want_parameter) << c.message;
    // No row carries an unknown command or unknown option in its cause, so nothing is looked up
    // for suggestions, not even for --limit.
    EXPECT_THAT(env->error->suggestions, IsEmpty());
  }
  // Rewrites belong to usage errors only.
  Session s({"query"});
  int exit_code = 0;
  // The cause is the kind that gets rewritten under "usage". With the code "internal" the parser's
  // wording stays and no parameter is filled in.
  auto env = BuildFailure(
      s.ctx, {.error = {.code = "internal"}, .cause = ParseError({"-x"})},
      &exit_code);
  EXPECT_EQ(env->error->message, "flag provided but not defined: -x");
  EXPECT_EQ(env->error->parameter, "");
}

TEST(WriteFailure, UnknownCommandSuggestsAndInspects) {
  // The message joins the matched words with the first one not understood, giving "backup gc
  // mrak"; --fast plays no part. The next words are finalize and mark, and mark is one swap away,
  // so it becomes both the suggestion and the Inspect line.
  Session s({"backup", "gc", "mrak", "--fast"});
  int code = WriteFailure(
      s.ctx, {.error = {.code = "usage"}, .cause = kErrUnknownCommand});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(s.diag.str(),
            "tessarine backup gc: usage: unknown command backup gc mrak\n"
            "Did you mean: mark?\n"
            "Next: correct_arguments\n"
            "Help: tessarine backup gc --help\n"
            "Inspect: tessarine backup gc mark --help\n");

  // No next word lies within distance 2, so the help request is the sole next action. The sentinel
  // is still found inside the wrapper, whose own words "no such command" are replaced.
  Session far({"backup", "gc", "zzzzzz"});
  int exit_code = 0;
  auto env = BuildFailure(
      far.ctx,
      {.error = {.code = "usage"},
       .cause = base::WithCause("no such command", kErrUnknownCommand)},
      &exit_code);
  EXPECT_EQ(env->error->message, "unknown command backup gc zzzzzz");
  EXPECT_THAT(env->error->suggestions, IsEmpty());
  EXPECT_EQ(env->error->recovery->next_actions.size(), 1u);

  // A message that only mentions the words (a file named so) is no unknown
  // command: it stays as written, with no suggestion.
  Session named({"backup", "gc", "mrak"});
  // The arguments match those of the first session, so the absent cause is what prevents the
  // rewrite.
  env = BuildFailure(
      named.ctx,
      {.error = {.code = "usage", .message = "open unknown command: denied"}},
      &exit_code);
  EXPECT_EQ(env->error->message, "open unknown command: denied");
  EXPECT_THAT(env->error->suggestions, IsEmpty());
}

TEST(WriteFailure, ConfirmationOffersDryRun) {
  // Both spellings of the option must lead to the same offer: the token goes, whether joined by
  // "=" or standing as a separate word, the other arguments keep their order, and --dry-run is
  // added at the end.
  for (auto [confirm, want] : std::vector<std::pair<Args, Args>>{
           {{"--confirm", "tok"},
            {"backup", "gc", "finalize", "--json", "--dry-run"}},
           {{"--confirm=tok"},
            {"backup", "gc", "finalize", "--json", "--dry-run"}}}) {
    Args argv = {"backup", "gc", "finalize"};
    argv.insert(argv.end(), confirm.begin(), confirm.end());
    argv.push_back("--json");
    Session s(argv);
    int exit_code = 0;
    auto env = BuildFailure(s.ctx,
                            {.error = {.code = "confirmation_required",
                                       .message = "confirm first"}},
                            &exit_code);
    EXPECT_EQ(exit_code, 8);
    EXPECT_EQ(env->status, "blocked");
    const auto& rec = *env->error->recovery;
    EXPECT_EQ(rec.action, "review_plan_and_supply_confirmation");
    EXPECT_TRUE(rec.requires_intent_verification);
    // The help request comes first, so the dry run is at index 1.
    ASSERT_EQ(rec.next_actions.size(), 2u);
    EXPECT_EQ(rec.next_actions[1].argv, want);
    EXPECT_EQ(rec.next_actions[1].effects,
              (std::map<std::string, bool>{{"writesConfig", false},
                                           {"writesRepository", false},
                                           {"writesSourceFiles", false}}));
  }
}

// The fallback matters only for a code outside the table: conflict returns 6 despite its fallback
// of 1, while made_up returns whatever fallback it is given. Status then follows the exit code, so
// made_up is "blocked" with 5 but "failed" with 3.
TEST(WriteFailure, StatusRecoveryAndCommandText) {
  struct Case {
    std::string code;
    int fallback, exit_code;
    std::string status, action;
    bool verify;
  } cases[] = {
      {"conflict", 1, 6, "blocked", "rediscover_and_verify_target", true},
      {"index_locked", 1, 5, "blocked", "inspect_lock_owner_before_retry",
       false},
      {"canceled", 1, 9, "canceled", "review_cancellation_before_retry", false},
      {"usage", 1, 2, "failed", "correct_arguments", false},
      {"io_error", 1, 10, "failed", "inspect_error_details_and_command_help",
       false},
      {"not_found", 1, 4, "failed", "rediscover_and_verify_target", true},
      {"decision_required", 1, 6, "blocked",
       "choose_an_explicit_supported_search_source", true},
      {"made_up", 5, 5, "blocked", "inspect_error_details_and_command_help",
       false},
      {"made_up", 3, 3, "failed", "inspect_error_details_and_command_help",
       false},
  };
  for (const auto& c : cases) {
    // These words match no command, and " tessarine " trims to the bare program name, which asks
    // for the located command. Nothing is located, so the command and its help stay at program
    // level.
    Session s({"nothing", "here"});
    int exit_code = 0;
    auto env = BuildFailure(s.ctx,
                            {.command = " tessarine ",
                             .fallback = c.fallback,
                             .error = {.code = c.code, .message = "m"}},
                            &exit_code);
    EXPECT_EQ(exit_code, c.exit_code) << c.code;
    EXPECT_EQ(env->status, c.status) << c.code;
    EXPECT_EQ(env->command, "tessarine");
    const auto& rec = *env->error->recovery;
    EXPECT_EQ(rec.action, c.action) << c.code;
    EXPECT_EQ(rec.requires_intent_verification, c.verify) << c.code;
    EXPECT_THAT(*rec.help_argv, ElementsAre("tessarine", "--help"));
    ASSERT_EQ(rec.next_actions.size(), 1u);
    EXPECT_THAT(rec.next_actions[0].argv, ElementsAre("--help"));
  }
  // A caller's recovery is copied and completed; its own actions follow the
  // help request. An explicit command text is kept as given.
  Session s({"query", "x"});
  // The action and auto_retry should survive, whereas help_argv is set to a value that must be
  // overwritten with the help of the located command.
  Recovery mine{.action = "retry_later",
                .help_argv = Args{"ignored"},
                .auto_retry = true};
  mine.next_actions = {{1, {"status"}, {}}};
  int exit_code = 0;
  auto env = BuildFailure(
      s.ctx,
      {.command = "tessarine custom  ",
       .error = {.code = "partial", .message = "m", .recovery = mine}},
      &exit_code);
  EXPECT_EQ(env->command, "tessarine custom");
  const auto& rec = *env->error->recovery;
  EXPECT_EQ(rec.action, "retry_later");
  EXPECT_TRUE(rec.auto_retry);
  EXPECT_THAT(*rec.help_argv, ElementsAre("tessarine", "query", "--help"));
  // The help request is put in front, which moves the caller's "status" action to index 1.
  ASSERT_EQ(rec.next_actions.size(), 2u);
  EXPECT_THAT(rec.next_actions[1].argv, ElementsAre("status"));
  EXPECT_EQ(mine.next_actions.size(), 1u);
}

TEST(WriteFailure, HumanReportBlanksControls) {
  // Each control character becomes one space and runs are not merged: DEL followed by U+009B
  // leaves two spaces before "2J", with the two bytes of U+009B counting as one character. The
  // report's own line breaks are the only ones left.
  Session s({"query"});
  // A name with a carriage return or line feed could overwrite the line or
  // forge a report line; DEL and C1 controls (U+009B is CSI) steer terminals.
  int code = WriteFailure(
      s.ctx,
      {.error = {.code = "not_found",
                 .message = "open /srv/\x1b]0;evil\x07name\tx\r"
                            "Next: rm\nHelp:\x7f\u009b2J: no such file"}});
  EXPECT_EQ(code, 4);
  EXPECT_EQ(s.diag.str(),
            "tessarine query: not_found: open /srv/ ]0;evil name x "
            "Next: rm Help:  2J: no such file\n"
            "Next: rediscover_and_verify_target\n"
            "Help: tessarine query --help\n");
}

TEST(WriteFailure, WriteErrorsGiveTen) {
  Session s({"query"});
  // A human report goes to the diagnostic stream and an envelope to the result stream, so each
  // mode needs its own stream broken. The 10 replaces the 4 that not_found otherwise returns.
  s.diag.setstate(std::ios::badbit);
  EXPECT_EQ(
      WriteFailure(s.ctx, {.error = {.code = "not_found", .message = "m"}}),
      10);
  Session m({"query", "--json"});
  m.out.setstate(std::ios::badbit);
  EXPECT_EQ(
      WriteFailure(m.ctx, {.error = {.code = "not_found", .message = "m"}}),
      10);
  // Both streams work here. Failure::machine forces an envelope although the arguments do not ask
  // for one, and the malformed details then make the encoding fail.
  Session bad({"query"});
  EXPECT_EQ(
      WriteFailure(
          bad.ctx,
          {.machine = true,
           .error = {.code = "not_found", .message = "m", .details = "{oops"}}),
      10);
}

TEST(Interaction, WithArgumentsKeepsMode) {
  Session s({"query", "--json"});
  // The new arguments contain no --json, so a recomputed mode would be human. Keeping the flag
  // means a caller who asked for JSON still gets it after the command line is replaced.
  base::Context replaced = WithArguments(s.ctx, Args{"backup", "gc", "mark"});
  auto in = InteractionOf(replaced);
  ASSERT_TRUE(in);
  EXPECT_THAT(in->args, ElementsAre("backup", "gc", "mark"));
  EXPECT_TRUE(in->machine);
  // The replacement lives in the new context; the original keeps its own arguments.
  EXPECT_THAT(InteractionOf(s.ctx)->args, ElementsAre("query", "--json"));
  base::Context bare;
  EXPECT_EQ(InteractionOf(WithArguments(bare, Args{"x"})), nullptr);
}

TEST(DiagnosticWriter, PassesThroughAndSilencesFlags) {
  std::ostringstream diag;
  // The writer holds a reference to the stream it wraps, so diag has to be declared first and
  // outlive it.
  DiagnosticWriter w(diag);
  w << "visible";
  w.FlagOutput() << "usage of flags";
  // Flushed before the text is read, so the check does not depend on whether the writer buffers.
  w.flush();
  EXPECT_EQ(diag.str(), "visible");
}

}  // namespace
}  // namespace internal::command
