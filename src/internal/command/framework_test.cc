// End to end through a test-only command tree: the tree describes itself with
// descriptors and answers only through the framework (catalogue, help,
// envelopes, failure reports, agent requests), driven with argv like the
// program's shell drives the real trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "internal/command/descriptor.h"
#include "internal/command/exitcodes.h"
#include "internal/command/help.h"
#include "internal/command/output.h"
#include "internal/command/request.h"

namespace internal::command {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The two commands differ on purpose in what they leave out. Neither sets usage, and "demo remove"
// also lacks examples and option names, so the catalogue has to derive or default them.
std::vector<Descriptor> DemoCatalog() {
  Descriptor list{.name = "demo list",
                  .path = "tessarine demo list",
                  .domain = "demo",
                  .summary = "List demo items",
                  .safety = "read"};
  list.option_names = {"limit", "name", "json"};
  list.options = {
      {.name = "limit",
       .type = "integer",
       .description = "Most items.",
       .default_text = "10"},
      {.name = "name", .type = "string", .description = "Name filter."},
      {.name = "json", .type = "boolean", .description = "One JSON envelope."}};
  list.examples = {{"First two", {"demo", "list", "--limit", "2"}}};
  // Positional order is level, checks, execution_rechecks, guarantees_execution. Args{...} makes
  // the checks present rather than null.
  list.validation = {"arguments", Args{"options"}, true, true};

  Descriptor remove{.name = "demo remove",
                    .path = "tessarine demo remove",
                    .domain = "demo",
                    .summary = "Remove a demo item",
                    .positional = "ITEM",
                    .safety = "destructive"};
  remove.options = {
      {.name = "confirm", .type = "string", .description = "Plan token."},
      {.name = "json", .type = "boolean", .description = "One JSON envelope."}};
  // Shows up as a true "writesConfig" effect. Safety is given above, so this flag does not decide
  // it.
  remove.writes_config = true;
  return {list, remove};
}

// The test tree's entry point: arguments in, exit code out.
int Run(Args argv, std::ostream& out, std::ostream& err) {
  // Has to live until Run returns: loc.descriptor points into this vector, and the help branch
  // compares addresses with it.
  const auto catalog = DemoCatalog();
  base::Context ctx = WithInteraction(base::Context(), argv, catalog, out, err);
  // ctx is captured by reference, so a failure after an agent request has been unpacked is
  // reported against the request's arguments. An empty message leaves the text to the cause.
  auto usage = [&](std::string message, base::Error cause = {}) {
    return WriteFailure(
        ctx, {.error = {.code = "usage", .message = std::move(message)},
              .cause = std::move(cause)});
  };

  // Unpacking comes before all other handling, because the steps below must see the request's argv
  // and not "agent execute".
  if (argv.size() >= 2 && argv[0] == "agent" && argv[1] == "execute") {
    if (argv.size() < 3) return usage("agent execute needs a request file");
    std::ifstream file(argv[2], std::ios::binary);
    if (!file) return usage("agent request: cannot open " + argv[2]);
    AgentRequest req;
    if (auto e = DecodeRequest(file, &req)) {
      return usage("agent request: " + e.Message());
    }
    if (auto e = req.Validate()) return usage("agent request: " + e.Message());
    // The outer arguments are dropped here, an outer --json included. From now on the request's
    // own --json decides the output format; until this point the outer one does.
    argv = req.argv;
    ctx = WithArguments(ctx, argv);
  }
  if (auto e = CheckMachineOptions(argv)) return usage("", e);

  if (!argv.empty() && argv[0] == "capabilities") {
    Catalog cat{.commands = catalog, .unified = true};
    // Metadata is written raw, so the values must already be JSON text.
    cat.metadata["exitCodes"] = *base::MarshalJson(ExitCodes());
    cat.metadata["errorCodes"] = *base::MarshalJson(ErrorCodes());
    return WriteSuccessWith(out, "tessarine capabilities",
                            [&](base::JsonWriter& w) { w.Value(cat); });
  }
  // Help is settled before the unknown-command check, since "help demo" names a group and not a
  // command.
  const bool help =
      std::find(argv.begin(), argv.end(), "--help") != argv.end() ||
      (!argv.empty() && argv[0] == "help");
  Location loc = Locate(argv, catalog);
  if (help) {
    const bool markdown =
        std::find(argv.begin(), argv.end(), "--markdown") != argv.end();
    std::vector<Descriptor> shown;
    for (const auto& d : catalog) {
      // An exact command shows itself alone. Otherwise the matched words act as a prefix: "demo"
      // selects both commands, and an empty match selects the whole catalog.
      if (loc.descriptor ? &d == loc.descriptor
                         : d.name.starts_with(loc.matched)) {
        shown.push_back(d);
      }
    }
    if (auto e =
            RenderHelp(out, loc.descriptor ? loc.descriptor->name : loc.matched,
                       shown, markdown)) {
      return kExitIOError;
    }
    return 0;
  }
  // Stray words count as an unknown command too, as in "demo lst", where only "demo" matches.
  if (!loc.descriptor || !loc.unrecognized.empty()) {
    return usage("", kErrUnknownCommand);
  }

  base::FlagSet flags(loc.descriptor->name);
  int64_t limit = 10;
  std::string name, confirm;
  bool json = false;
  flags.Bool(&json, "json", false, "");
  // Options are registered per command, so --limit is unknown to "demo remove" and --confirm to
  // "demo list".
  if (loc.descriptor->name == "demo list") {
    flags.Int(&limit, "limit", 10, "");
    flags.String(&name, "name", "", "");
  } else {
    flags.String(&confirm, "confirm", "", "");
  }
  // Skips the command words. Both demo names have two; a name of another length would need another
  // offset.
  Args rest(argv.begin() + 2, argv.end());
  if (auto e = flags.Parse(rest)) return usage("", e);

  const std::string command = "tessarine " + loc.descriptor->name;
  if (loc.descriptor->name == "demo remove") {
    // The missing token leads to exit code 8 through the table.
    if (confirm.empty()) {
      return WriteFailure(ctx,
                          {.error = {.code = "confirmation_required",
                                     .message = "removing needs --confirm"}});
    }
    // Any non-empty token is accepted and nothing is removed, as the tree keeps no state.
    return json ? WriteSuccess(out, command, R"({"removed":true})") : 0;
  }
  // A negative limit is the switch for a failure with details. It is tested before json so that
  // both output formats can reach it, and the caller's name ends up in the message next to an
  // escape byte.
  if (limit < 0) {
    return WriteFailure(ctx,
                        {.error = {.code = "not_found",
                                   .message = "no items under \x1b[1m" + name,
                                   .details = R"({"limit":-1})"}});
  }
  if (json) {
    return WriteSuccessWith(out, command, [&](base::JsonWriter& w) {
      w.BeginObject();
      // The items contain "<", ">" and "&" so that JSON escaping is visible; the plain output
      // below prints the same items unescaped.
      w.Field("items", Args{"a<1>", "b&2"});
      w.Field("limit", limit);
      w.EndObject();
    });
  }
  out << "a<1>\nb&2\n";
  return 0;
}

struct Outcome {
  int code;
  std::string out, err;
};

// Fresh streams for each run keep one run's output out of the next one's checks.
Outcome Exec(Args argv) {
  std::ostringstream out, err;
  int code = Run(std::move(argv), out, err);
  return {code, out.str(), err.str()};
}

TEST(Framework, CatalogueJson) {
  Outcome o = Exec({"capabilities", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  // The long prefix pins the key order of the unified form along with derived values: usage is the
  // path plus " [options]", and "INTEGER" comes from the type.
  EXPECT_TRUE(o.out.starts_with(
      R"({"schemaVersion":1,"command":"tessarine capabilities","status":"succeeded",)"
      R"("result":{"commands":[{"name":"demo list","path":"tessarine demo list",)"
      R"("domain":"demo","summary":"List demo items",)"
      R"("usage":"tessarine demo list [options]","argument":"","positional":false,)"
      R"("safety":"read","options":[{"name":"limit","type":"integer",)"
      R"("value":"INTEGER","description":"Most items.","default":"10",)"
      R"("choices":[],"required":false,"repeatable":false},)"))
      << o.out;
  // "authentication" leads although the table starts with "success" and "usage", which shows the
  // sorting.
  EXPECT_THAT(o.out,
              HasSubstr(R"("errorCodes":["authentication","bad_cursor",)"));
  EXPECT_THAT(o.out, HasSubstr(R"("exitCodes":{"authentication":3,)"));
  EXPECT_THAT(o.out, HasSubstr(R"("safety":"destructive")"));
  EXPECT_TRUE(o.out.ends_with("}}\n"));
  // One newline in all means the envelope is a single line.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
}

TEST(Framework, HelpTextAndMarkdown) {
  // "demo" matches no descriptor exactly, so this is the group listing with both commands.
  Outcome list = Exec({"help", "demo"});
  EXPECT_EQ(list.code, 0);
  EXPECT_THAT(list.out,
              HasSubstr("Usage: tessarine demo <command> [options]\n\n"
                        "Commands:\n"
                        "  demo list    List demo items\n"
                        "  demo remove  Remove a demo item\n"));
  Outcome one = Exec({"demo", "list", "--help"});
  EXPECT_EQ(one.code, 0);
  // The boolean --json has no placeholder, and an empty default is shown as "not set".
  EXPECT_THAT(one.out,
              HasSubstr("Options:\n"
                        "  --limit INTEGER  Most items. [type=integer; "
                        "default=10; required=false]\n"
                        "  --name STRING    Name filter. [type=string; "
                        "default=not set; required=false]\n"
                        "  --json           One JSON envelope. [type=boolean; "
                        "default=not set; required=false]\n"));
  // The stored argv has no program name; the help text puts it in front.
  EXPECT_THAT(one.out,
              HasSubstr("  # First two\n  tessarine demo list --limit 2\n"));
  Outcome md = Exec({"demo", "remove", "--help", "--markdown"});
  EXPECT_EQ(md.code, 0);
  EXPECT_TRUE(
      md.out.starts_with("# Tessarine command reference\n\nUsage: "
                         "`tessarine demo remove [options]`\n\n"
                         "## `tessarine demo remove`\n"));
  EXPECT_THAT(md.out,
              HasSubstr("| `--confirm STRING` | string | not set | false | "
                        "Plan token. |\n"));
  EXPECT_THAT(md.out, HasSubstr("Safety: destructive."));
}

TEST(Framework, SuccessEnvelopeAndHumanOutput) {
  Outcome o = Exec({"demo", "list", "--limit", "2", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(
      o.out,
      R"({"schemaVersion":1,"command":"tessarine demo list","status":"succeeded",)"
      R"("result":{"items":["a\u003c1\u003e","b\u00262"],"limit":2}})"
      "\n");
  // --json=0 turns the option off, so the output is plain text.
  Outcome human = Exec({"demo", "list", "--json=0"});
  EXPECT_EQ(human.code, 0);
  EXPECT_EQ(human.out, "a<1>\nb&2\n");
}

TEST(Framework, FailureEnvelope) {
  // The misspelt option comes before --json, yet the report is JSON on standard output. Run never
  // passes its parsed json variable to WriteFailure, so the format has to come from the arguments
  // held in the context.
  Outcome o = Exec({"demo", "list", "--limt", "3", "--json"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "");
  // The argv in nextActions leaves out the program name, while helpArgv includes it.
  EXPECT_EQ(
      o.out,
      R"({"schemaVersion":1,"command":"tessarine demo list","status":"failed",)"
      R"("error":{"code":"usage","message":"unknown option --limt","retryable":false,)"
      R"("parameter":"--limt","suggestions":["--limit"],"recovery":{"nextActions":)"
      R"([{"schemaVersion":1,"argv":["demo","list","--help"],"effects":)"
      R"({"writesConfig":false,"writesIndex":false,"writesSnapshot":false,)"
      R"("writesSourceFiles":false}}],"action":"correct_arguments",)"
      R"("helpArgv":["tessarine","demo","list","--help"],"autoRetry":false,)"
      R"("requiresIntentVerification":false}}})"
      "\n");

  Outcome details =
      Exec({"demo", "list", "--limit=-1", "--name", "x", "--json"});
  EXPECT_EQ(details.code, 4);
  EXPECT_THAT(details.out,
              HasSubstr(R"("status":"failed","error":{"code":"not_found",)"
                        R"("message":"no items under \u001b[1mx",)"
                        R"("retryable":false,"details":{"limit":-1},)"
                        R"("recovery":{"nextActions":)"));

  // A missing confirmation is reported as "blocked", where the other failures say "failed".
  Outcome blocked = Exec({"demo", "remove", "x", "--json"});
  EXPECT_EQ(blocked.code, 8);
  EXPECT_THAT(blocked.out, HasSubstr(R"("status":"blocked")"));
  EXPECT_THAT(blocked.out,
              HasSubstr(R"("action":"review_plan_and_supply_confirmation")"));
}

TEST(Framework, HumanFailureReport) {
  // Only "demo" is recognized, so the heading and the help line stop at the group, and the near
  // match "list" supplies both the suggestion and the command to inspect.
  Outcome o = Exec({"demo", "lst"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "tessarine demo: usage: unknown command demo lst\n"
            "Did you mean: list?\n"
            "Next: correct_arguments\n"
            "Help: tessarine demo --help\n"
            "Inspect: tessarine demo list --help\n");

  // The option name is right and only its value is wrong, so there is no "Did you mean" line.
  Outcome bad_value = Exec({"demo", "list", "--limit", "many"});
  EXPECT_EQ(bad_value.code, 2);
  EXPECT_EQ(bad_value.err,
            "tessarine demo list: usage: invalid value \"many\" for --limit: "
            "parse error\n"
            "Next: correct_arguments\n"
            "Help: tessarine demo list --help\n");

  // The name holds a terminal control sequence, from escape to bell. Neither byte may reach the
  // human report, nor may the escape that Run itself puts in the message.
  Outcome hostile =
      Exec({"demo", "list", "--limit=-1", "--name", "\x1b]2;x\x07"});
  EXPECT_EQ(hostile.code, 4);
  EXPECT_EQ(hostile.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(hostile.err.find('\x07'), std::string::npos);
  // This action comes from FallbackAction's group for "not_found".
  EXPECT_THAT(hostile.err, HasSubstr("Next: rediscover_and_verify_target\n"));

  // No word matches, so the heading is the bare program name.
  Outcome unknown = Exec({"nothing"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.err,
              HasSubstr("tessarine: usage: unknown command nothing\n"));

  // Even an invalid value for --json selects the JSON report. "recovery" follows "retryable"
  // directly, so no parameter or suggestions are given here.
  Outcome bad_json = Exec({"demo", "list", "--json=yes"});
  EXPECT_EQ(bad_json.code, 2);
  EXPECT_THAT(
      bad_json.out,
      HasSubstr(R"("message":"invalid boolean value \"yes\" for -json: )"
                R"(parse error","retryable":false,"recovery")"));
}

// Keeps track of the request files a test writes and deletes them when the fixture is destroyed,
// which happens even if an expectation failed.
class AgentFiles : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = ::testing::TempDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // Run opens the file.
    std::ofstream(path, std::ios::binary) << body;
    paths_.push_back(path);
    return path;
  }
  ~AgentFiles() override {
    for (const auto& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

TEST_F(AgentFiles, AcceptedAndRefused) {
  // The envelope names the inner command, "tessarine demo list", and not "agent execute". The
  // request carries its own --json because the outer one no longer counts once it is accepted.
  Outcome ok =
      Exec({"agent", "execute",
            Write("ok.json", R"({"schemaVersion":1,"argv":["demo","list",)"
                             R"("--limit","1","--json"]})"
                             "\n"),
            "--json"});
  EXPECT_EQ(ok.code, 0);
  EXPECT_THAT(
      ok.out,
      HasSubstr(R"("command":"tessarine demo list","status":"succeeded")"));
  EXPECT_THAT(ok.out, HasSubstr(R"("limit":1)"));

  // An empty message, as for the truncated file, leaves the wording unchecked; the exit code and
  // the error code are still tested.
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"big.json", std::string(kMaxRequestBytes + 1, ' '),
       "agent request: request exceeds 1048576 bytes"},
      {"two.json", R"({"schemaVersion":1,"argv":["demo"]} {})",
       "agent request: request must contain exactly one JSON object"},
      {"bad.json", R"({"schemaVersion":1,"argv":["demo"],"argx":[]})",
       "agent request: json: unknown field \"argx\""},
      {"v2.json", R"({"schemaVersion":2,"argv":["demo","list"]})",
       "agent request: one schemaVersion:1 request with 1..256 argv entries "
       "is required"},
      {"cut.json", R"({"schemaVersion":1,"argv":["demo")", ""},
  };
  for (const auto& c : cases) {
    Outcome o = Exec({"agent", "execute", Write(c.name, c.body), "--json"});
    EXPECT_EQ(o.code, 2) << c.name;
    // These requests are refused before their argv takes over, so the outer --json sends the
    // report to standard output and standard error stays empty.
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_THAT(o.out, HasSubstr(R"("code":"usage")")) << c.name;
    if (!c.message.empty()) {
      // Encoding the expected text as JSON turns the quotes around "argx" into \" as in the
      // envelope, and its enclosing quotes make the match cover the whole message.
      std::string quoted = *base::MarshalJson(c.message);
      EXPECT_THAT(o.out, HasSubstr(R"("message":)" + quoted)) << c.name;
    }
  }
}

}  // namespace
}  // namespace internal::command
