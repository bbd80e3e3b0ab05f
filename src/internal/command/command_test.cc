// Tests of the command framework's building blocks: exit codes and recovery,
// agent requests, descriptors, help, output modes and the failure report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/json_writer.h"
#include "internal/command/descriptor.h"
#include "internal/command/exitcodes.h"
#include "internal/command/help.h"
#include "internal/command/output.h"
#include "internal/command/request.h"

namespace internal::command {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// A marshalling failure is recorded with its message without ending the test. value_or then gives
// an empty string, so the caller's own comparison still runs and no absent value is read.
template <typename T>
std::string Json(const T& v) {
  auto r = base::MarshalJson(v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

// ---- exit codes and recovery ------------------------------------------------

TEST(ExitCodes, TableAndLists) {
  const auto& table = ExitCodeTable();
  // Fatal on a mismatch, because front() and back() below need a table with rows in it.
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(table.front().code, "success");
  EXPECT_EQ(table.back().code, "freshness_unavailable");
  auto codes = ExitCodes();
  // The lookup by code has as many entries as the table has rows, so no code may stand in the
  // table twice.
  EXPECT_EQ(codes.size(), 31u);
  // No code may take exit status 1. The row's code is streamed so that a failure names the
  // offender.
  for (const auto& row : table) EXPECT_NE(row.exit_code, 1) << row.code;
  EXPECT_EQ(codes["not_found"], 4);
  EXPECT_EQ(codes["confirmation_required"], 8);
  EXPECT_EQ(codes["partial"], 11);
  codes["usage"] = 99;  // a private copy
  EXPECT_EQ(ExitCodes()["usage"], 2);

  auto errs = ErrorCodes();
  // One fewer than the table's 31 rows. The check is fatal since errs[28] and errs[29] are read
  // next. With both ends pinned, the sort check at the end covers the order of everything between
  // them.
  ASSERT_EQ(errs.size(), 30u);
  EXPECT_EQ(errs[0], "authentication");
  EXPECT_EQ(errs[1], "bad_cursor");
  EXPECT_EQ(errs[28], "unsupported");
  EXPECT_EQ(errs[29], "usage");
  EXPECT_TRUE(std::is_sorted(errs.begin(), errs.end()));
}

// The third argument is the status given back when the lookup yields nothing. 77 differs from the
// expected table values, so a result of 77 can only be the fallback. It comes back for an unknown
// code, for a known code in the wrong case, and for a known code when the context carries no
// interaction.
TEST(ExitCodes, ExitCodeNeedsInteraction) {
  base::Context bare;
  std::ostringstream out, diag;
  base::Context with = WithInteraction(bare, {}, {}, out, diag);
  EXPECT_EQ(ExitCode(with, "not_found", 77), 4);
  EXPECT_EQ(ExitCode(with, "success", 77), 0);
  EXPECT_EQ(ExitCode(with, "no_such_code", 77), 77);
  EXPECT_EQ(ExitCode(with, "NOT_FOUND", 77), 77);
  EXPECT_EQ(ExitCode(bare, "not_found", 77), 77);
}

TEST(Recovery, RecoveryForTable) {
  struct Case {
    std::string code;
    std::optional<std::string> action;
    bool verify;
  } cases[] = {
      {"usage", "correct_arguments", false},
      {"bad_cursor", "correct_arguments", false},
      {"invalid_config", "inspect_configuration_and_credentials", false},
      {"authentication", "inspect_configuration_and_credentials", false},
      {"permission_denied", "inspect_configuration_and_credentials", false},
      {"unsupported", "inspect_capabilities", false},
      {"read_only_target", "inspect_capabilities", false},
      {"conflict", "rediscover_and_verify_target", true},
      {"root_changed", "rediscover_and_verify_target", true},
      {"scope_changed", "rediscover_and_verify_target", true},
      {"stale_cursor", "rediscover_and_verify_target", true},
      {"unsafe_repository_layout", "inspect_layout_and_choose_safe_target",
       true},
      {"confirmation_required", "review_plan_and_supply_confirmation", true},
      {"not_found", std::nullopt, false},
      {"decision_required", std::nullopt, false},
      {"index_locked", std::nullopt, false},
      {"internal", std::nullopt, false},
      {"Usage", std::nullopt, false},
      {"", std::nullopt, false},
  };
  // Rows with nullopt are codes for which there is no specific recovery. They include the empty
  // string and "Usage", since codes are matched with their case.
  for (const auto& c : cases) {
    // The blanks around the command path must not turn into empty arguments: " tessarine query "
    // becomes tessarine, query and then --help.
    auto r = RecoveryFor(c.code, " tessarine query ");
    // Must stay fatal: once both sides agree on having a value, passing the next line's test on r
    // also makes *c.action valid to read.
    ASSERT_EQ(r.has_value(), c.action.has_value()) << c.code;
    if (!r) continue;
    EXPECT_EQ(r->action, *c.action) << c.code;
    EXPECT_EQ(r->requires_intent_verification, c.verify) << c.code;
    EXPECT_FALSE(r->auto_retry);
    EXPECT_THAT(r->next_actions, IsEmpty());
    EXPECT_THAT(*r->help_argv, ElementsAre("tessarine", "query", "--help"));
  }
  // An empty command path adds no argument of its own, so --help stands alone.
  EXPECT_THAT(*RecoveryFor("usage", "")->help_argv, ElementsAre("--help"));
  // The JSON form leaves out the empty list of next actions but writes the two flags even when
  // they are false.
  EXPECT_EQ(Json(*RecoveryFor("usage", "tessarine backup gc mark")),
            R"({"action":"correct_arguments","helpArgv":["tessarine","backup",)"
            R"("gc","mark","--help"],"autoRetry":false,)"
            R"("requiresIntentVerification":false})");
}

// Unlike RecoveryFor, this lookup gives an action for every code tried here. not_found and
// decision_required have no recovery in the table above, yet each gets an action of its own here.
TEST(Recovery, FallbackActions) {
  EXPECT_EQ(FallbackAction("not_found"), "rediscover_and_verify_target");
  EXPECT_EQ(FallbackAction("repository_unavailable"),
            "rediscover_and_verify_target");
  EXPECT_EQ(FallbackAction("decision_required"),
            "choose_an_explicit_supported_search_source");
  EXPECT_EQ(FallbackAction("repository_locked"),
            "inspect_lock_owner_before_retry");
  EXPECT_EQ(FallbackAction("snapshot_rebuild_required"),
            "inspect_integrity_and_recovery_options");
  EXPECT_EQ(FallbackAction("canceled"), "review_cancellation_before_retry");
  // These share the general answer, whether the code is in the exit code table, like "success", or
  // is made up. A caller therefore gets text to show even for a code nobody registered.
  for (auto code : {"internal", "io_error", "partial", "freshness_unavailable",
                    "success", "made_up"}) {
    EXPECT_EQ(FallbackAction(code), "inspect_error_details_and_command_help");
  }
}

// ---- agent requests
// -----------------------------------------------------------

base::Error Decode(std::string_view text, AgentRequest* req) {
  std::istringstream in{std::string(text)};
  return DecodeRequest(in, req);
}

// Decoding judges the JSON's shape, Validate its content, so a request can decode and still be
// refused. Field names match in any case, and a repeated plain field keeps its last value:
// schemaVersion 2 followed by 1 is valid. A JSON null decodes but leaves the request without a
// version or arguments, which Validate refuses. The number 1.0 already fails in decoding, as the
// version must be written as an integer.
TEST(AgentRequest, DecodeAndValidate) {
  struct Case {
    std::string text;
    std::string decode_error;  // "" = decodes; "*" = any reader error
    // Looked at only for rows that decode; in rows expecting a decode error its value plays no
    // part.
    bool valid;
  } cases[] = {
      {R"({"schemaVersion":1,"argv":["query","x"]})", "", true},
      {"{\"schemaVersion\":1,\"argv\":[\"a\"]}\n", "", true},
      {" \t{\"schemaVersion\":1,\"argv\":[\"a\"]} \r\n\t", "", true},
      {R"({"SCHEMAVERSION":1,"Argv":["a"],"EFFECTS":{"writesIndex":true}})", "",
       true},
      {R"({"schemaVersion":2,"argv":["a"],"schemaVersion":1})", "", true},
      {R"({"schemaVersion":1,"argv":["a"]}{"schemaVersion":1,"argv":["a"]})",
       "request must contain exactly one JSON object", false},
      {R"({"schemaVersion":1,"argv":["a"]} x)",
       "request must contain exactly one JSON object", false},
      {R"({"schemaVersion":1,"argv":["a"]}})",
       "request must contain exactly one JSON object", false},
      {R"({"schemaVersion":1,"argv":["a"],"extra":true})", "*", false},
      {R"({"schemaVersion":"1","argv":["a"]})", "*", false},
      {R"({"schemaVersion":1.0,"argv":["a"]})", "*", false},
      {R"({"schemaVersion":1,"argv":[1]})", "*", false},
      {R"({"schemaVersion":1,"argv":["a"],"effects":{"x":"yes"}})", "*", false},
      {R"({"schemaVersion":1,"argv":["a")", "*", false},
      {"", "*", false},
      {"[]", "*", false},
      {R"({"argv":["a"]})", "", false},
      {R"({"schemaVersion":2,"argv":["a"]})", "", false},
      {R"({"schemaVersion":1,"argv":[]})", "", false},
      {R"({"schemaVersion":1,"argv":null})", "", false},
      {"null", "", false},
  };
  for (const auto& c : cases) {
    // A new request for each row, so that fields set by one text can't make the next one look
    // valid.
    AgentRequest req;
    base::Error err = Decode(c.text, &req);
    if (c.decode_error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(req.Validate().ok(), c.valid) << c.text;
      if (!c.valid) {
        EXPECT_EQ(req.Validate().Message(),
                  "one schemaVersion:1 request with 1..256 argv entries is "
                  "required");
      }
    } else {
      ASSERT_TRUE(err) << c.text;
      // A "*" row asks only for some failure, so the reader's wording may change without touching
      // the table. The other rows pin the exact message.
      if (c.decode_error != "*") {
        EXPECT_EQ(err.Message(), c.decode_error);
      }
    }
  }
}

// Both sides of the upper limit: 256 arguments pass, and the one pushed after them makes 257,
// which is refused.
TEST(AgentRequest, ArgvBounds) {
  AgentRequest req{1, {}, {}};
  req.argv.assign(256, "x");
  EXPECT_TRUE(req.Validate().ok());
  req.argv.push_back("x");
  EXPECT_FALSE(req.Validate().ok());
}

TEST(AgentRequest, SizeLimit) {
  const std::string object = R"({"schemaVersion":1,"argv":["a"]})";
  // Blanks after the object are allowed, so they can pad it to the limit without changing its
  // meaning. The object takes 32 bytes, which leaves 1048544 blanks.
  std::string exact =
      object + std::string(kMaxRequestBytes - object.size(), ' ');
  // The text's length follows kMaxRequestBytes, so only this line notices when the constant itself
  // moves away from 1 MiB.
  ASSERT_EQ(exact.size(), 1048576u);
  AgentRequest req;
  EXPECT_FALSE(Decode(exact, &req)) << "a file of exactly 1 MiB is read whole";
  EXPECT_THAT(req.argv, ElementsAre("a"));

  // One byte more fails before any decoding, even though it is garbage.
  std::string over = exact + "}";
  // A request of its own, because the one above already holds "a". Its argv must stay empty to
  // show that nothing was decoded.
  AgentRequest untouched;
  base::Error err = Decode(over, &untouched);
  ASSERT_TRUE(err);
  // The added brace alone would be reported as more than one JSON object. Getting the size message
  // instead shows which check comes first.
  EXPECT_EQ(err.Message(), "request exceeds 1048576 bytes");
  EXPECT_THAT(untouched.argv, IsEmpty());
}

TEST(AgentRequest, EffectsMergeAndJsonForm) {
  AgentRequest req;
  ASSERT_FALSE(Decode(R"({"schemaVersion":1,"argv":["a<b"],)"
                      R"("effects":{"writesIndex":true},)"
                      R"("effects":{"writesConfig":false}})",
                      &req));
  EXPECT_EQ(Json(req),
            R"({"schemaVersion":1,"argv":["a\u003cb"],)"
            R"("effects":{"writesConfig":false,"writesIndex":true}})");
  // An effects object that is present but empty is not written back, so it reads the same as one
  // never sent.
  AgentRequest empty_effects;
  ASSERT_FALSE(Decode(R"({"schemaVersion":1,"argv":["a"],"effects":{}})",
                      &empty_effects));
  EXPECT_EQ(Json(empty_effects), R"({"schemaVersion":1,"argv":["a"]})");
  // An untouched request has version 0, which Validate would refuse, and its argument list is
  // written as [] and not null.
  EXPECT_EQ(Json(AgentRequest{}), R"({"schemaVersion":0,"argv":[]})");
}

// A list that is present and empty is [], also where an absent one is null.
TEST(JsonForms, PresentEmptyListsAreArrays) {
  // Assigning this makes an optional list present with nothing in it, which differs from leaving
  // the list unset.
  const std::vector<std::string> none;
  Descriptor search{.name = "s", .domain = "search"};
  search.option_names = none;
  search.options = std::vector<Option>{};
  search.validation.checks = none;
  EXPECT_THAT(Json(search),
              AllOf(HasSubstr(R"("optionDetails":[],"options":[],)"),
                    HasSubstr(R"("checks":[],)")));
  // The backup form has no optionDetails; its "options" key holds the full options, which the
  // search form writes under optionDetails.
  Descriptor backup{.name = "b", .domain = "backup"};
  backup.options = std::vector<Option>{};
  EXPECT_THAT(Json(backup), HasSubstr(R"("options":[],)"));

  Catalog catalog{.commands = std::vector<Descriptor>{}};
  EXPECT_EQ(Json(catalog), R"({"commands":[]})");
  Recovery rec{.action = "a", .help_argv = none};
  EXPECT_THAT(Json(rec), HasSubstr(R"("helpArgv":[],)"));
  // Clearing the optional turns the same key from [] to null; the key itself stays in the output.
  rec.help_argv.reset();
  EXPECT_THAT(Json(rec), HasSubstr(R"("helpArgv":null,)"));
  EXPECT_EQ(Json(Example{.description = "d"}),
            R"({"description":"d","argv":[]})");
}

// ---- descriptors
// --------------------------------------------------------------

Descriptor SearchQuery() {
  Descriptor d;
  d.name = "query";
  d.path = "tessarine query";
  d.domain = "search";
  d.summary = "Search names <fast> & exact";
  d.positional = "TEXT";
  d.argument = "TEXT: what to look for";
  d.option_names = {"limit", "json"};
  d.options = {
      {.name = "limit",
       .type = "integer",
       .description = "Most items.",
       .default_text = "50"},
      {.name = "json", .type = "boolean", .description = "JSON output."}};
  d.notes = {"Reads only."};
  d.validation = {"arguments", Args{"options"}, true, false};
  // This entry says false while writes_index below says true. The disagreement lets the Describe
  // test tell which of the two each output field is taken from.
  d.effects = {{"writesIndex", false}};
  d.writes_index = true;
  // Raw JSON text: the unified form embeds it as an object, not as a quoted string.
  d.result_schema = R"({"type":"object"})";
  return d;
}

// In the search form positional shrinks to a boolean, "options" lists only names and
// "optionDetails" has the full entries. The effects map and the result schema are set in the
// fixture but don't appear. An option's default is written only where there is one, as for limit.
TEST(Descriptor, SearchForm) {
  EXPECT_EQ(
      Json(SearchQuery()),
      R"({"argument":"TEXT: what to look for","domain":"search","name":"query",)"
      R"("notes":["Reads only."],"optionDetails":[{"name":"limit","type":"integer",)"
      R"("description":"Most items.","default":"50"},{"name":"json","type":"boolean",)"
      R"("description":"JSON output."}],"options":["limit","json"],)"
      R"("path":"tessarine query","positional":true,)"
      R"("summary":"Search names \u003cfast\u003e \u0026 exact",)"
      R"("validation":{"level":"arguments","checks":["options"],)"
      R"("executionRechecks":true,"guaranteesExecution":false},)"
      R"("writesConfig":false,"writesIndex":true,"writesSnapshot":false})");

  // With nothing set, both option lists and the checks are null, whereas argument and notes lose
  // their keys altogether. The three write flags stay, as false.
  Descriptor bare{.name = "status",
                  .path = "tessarine status",
                  .domain = "search",
                  .summary = "S"};
  bare.examples = {{"Show", {"status"}}};
  EXPECT_EQ(
      Json(bare),
      R"({"domain":"search","examples":[{"description":"Show","argv":["status"]}],)"
      R"("name":"status","optionDetails":null,"options":null,)"
      R"("path":"tessarine status","positional":false,"summary":"S",)"
      R"("validation":{"level":"","checks":null,"executionRechecks":false,)"
      R"("guaranteesExecution":false},"writesConfig":false,)"
      R"("writesIndex":false,"writesSnapshot":false})");
}

TEST(Descriptor, BackupForm) {
  Descriptor d{.name = "backup gc mark",
               .path = "tessarine backup gc mark",
               .domain = "backup",
               .summary = "Mark",
               .safety = "destructive"};
  // These three fields have no place in the backup form. Setting them checks that they leave no
  // trace in the JSON.
  d.option_names = {"ignored"};
  d.examples = {{"ignored", {"x"}}};
  d.writes_config = true;
  EXPECT_EQ(Json(d),
            R"({"domain":"backup","name":"backup gc mark","options":null,)"
            R"("path":"tessarine backup gc mark","safety":"destructive",)"
            R"("summary":"Mark","validation":{"level":"","checks":null,)"
            R"("executionRechecks":false,"guaranteesExecution":false}})");
  // Here positional is written as its text, not as a boolean, and examples are the plain strings
  // of text_examples; the structured example set earlier still stays out.
  d.positional = "REVISION";
  d.text_examples = {"tessarine backup gc mark --dry-run"};
  d.options = {{.name = "dry-run",
                .type = "boolean",
                .description = "Plan.",
                .required = true,
                .repeatable = true}};
  d.usage = "tessarine backup gc mark [--dry-run]";
  EXPECT_EQ(
      Json(d),
      R"({"domain":"backup","examples":["tessarine backup gc mark --dry-run"],)"
      R"("name":"backup gc mark","options":[{"name":"dry-run","type":"boolean",)"
      R"("description":"Plan.","required":true,"repeatable":true}],)"
      R"("path":"tessarine backup gc mark","positional":"REVISION",)"
      R"("safety":"destructive","summary":"Mark",)"
      R"("usage":"tessarine backup gc mark [--dry-run]",)"
      R"("validation":{"level":"","checks":null,"executionRechecks":false,)"
      R"("guaranteesExecution":false}})");
}

// Describe fills the gaps of a descriptor: usage is the path followed by " [options]", and safety
// becomes "write" because a write flag is set. The effects map lists four effects, and its
// writesIndex stays false although the flag beside it is true.
TEST(Descriptor, Describe) {
  UnifiedDescriptor u = Describe(SearchQuery());
  EXPECT_EQ(u.usage, "tessarine query [options]");
  EXPECT_EQ(u.safety, "write");
  EXPECT_TRUE(u.writes_index);
  EXPECT_EQ(u.effects,
            (std::map<std::string, bool>{{"writesConfig", false},
                                         {"writesIndex", false},
                                         {"writesSnapshot", false},
                                         {"writesSourceFiles", false}}));
  // The fixture has no examples, so one is made from the command's name and --help. The check is
  // fatal because the entry is read next.
  ASSERT_EQ(u.examples.size(), 1u);
  EXPECT_EQ(u.examples[0].description,
            "Inspect options before choosing parameters and targets");
  EXPECT_THAT(u.examples[0].argv, ElementsAre("query", "--help"));
  // Keys here follow a fixed order, not the alphabet. Options carry every key even when empty,
  // such as "choices":[], and a value placeholder that is the type in capitals, or empty for a
  // boolean.
  EXPECT_EQ(
      Json(u),
      R"({"name":"query","path":"tessarine query","domain":"search",)"
      R"("summary":"Search names \u003cfast\u003e \u0026 exact",)"
      R"("usage":"tessarine query [options]","argument":"TEXT: what to look for",)"
      R"("positional":true,"safety":"write","options":[{"name":"limit",)"
      R"("type":"integer","value":"INTEGER","description":"Most items.",)"
      R"("default":"50","choices":[],"required":false,"repeatable":false},)"
      R"({"name":"json","type":"boolean","value":"","description":"JSON output.",)"
      R"("default":"","choices":[],"required":false,"repeatable":false}],)"
      R"("examples":[{"description":"Inspect options before choosing parameters )"
      R"(and targets","argv":["query","--help"]}],"notes":["Reads only."],)"
      R"("writesIndex":true,"writesConfig":false,"writesSnapshot":false,)"
      R"("effects":{"writesConfig":false,"writesIndex":false,"writesSnapshot":false,)"
      R"("writesSourceFiles":false},"validation":{"level":"arguments",)"
      R"("checks":["options"],"executionRechecks":true,"guaranteesExecution":false},)"
      R"("resultSchema":{"type":"object"}})");

  struct Case {
    Descriptor d;
    std::string safety;
  } safety_cases[] = {
      {{.writes_config = true}, "write"},
      {{.writes_snapshot = true}, "write"},
      {{}, "read"},
      {{.safety = "destructive"}, "destructive"},
      {{.safety = "read", .writes_index = true}, "read"},
  };
  for (const auto& c : safety_cases) EXPECT_EQ(Describe(c.d).safety, c.safety);

  // The two blanks in the name must not produce an empty argument in the generated example. No
  // path is set, so the usage is only its fixed ending.
  Descriptor opts{.name = "backup gc  mark"};
  opts.options = {
      {.name = "a"},
      {.name = "b", .type = "boolean"},
      {.name = "c", .type = "size", .value_type = "bytes"},
      {.name = "d", .type = "size", .value = "SIZE", .choices = {"1", "2"}}};
  UnifiedDescriptor uo = Describe(opts);
  EXPECT_EQ(uo.usage, " [options]");
  // An option without a type counts as a string, and its placeholder follows from that. For option
  // c the value_type replaces the type, so both "bytes" and "BYTES" come from it and not from
  // "size".
  EXPECT_EQ(uo.options[0].type, "string");
  EXPECT_EQ(uo.options[0].value, "STRING");
  EXPECT_EQ(uo.options[1].value, "");
  EXPECT_EQ(uo.options[2].type, "bytes");
  EXPECT_EQ(uo.options[2].value, "BYTES");
  EXPECT_EQ(uo.options[3].value, "SIZE");
  EXPECT_THAT(uo.options[3].choices, ElementsAre("1", "2"));
  EXPECT_THAT(uo.examples[0].argv,
              ElementsAre("backup", "gc", "mark", "--help"));
  // Without a schema the key is left out, not written as null.
  EXPECT_FALSE(Json(uo).contains("resultSchema"));
}

TEST(Catalog, Forms) {
  Catalog c;
  // Metadata entries become top-level keys beside the commands, sorted by name. One called
  // "commands" gives way to the catalog's own list. Values are raw JSON: blanks are dropped and
  // "<" is escaped, but keys inside a value keep their order, b before a.
  c.metadata = {{"commands", R"("dropped")"},
                {"zeta", R"({ "b" : 1 , "a":[ true ] })"},
                {"alpha", R"("<x>")"}};
  EXPECT_EQ(Json(c), R"({"alpha":"\u003cx\u003e","commands":null,)"
                     R"("zeta":{"b":1,"a":[true]}})");
  // The unified form writes an absent command list as [], where the plain form above writes null.
  c.unified = true;
  EXPECT_EQ(Json(c), R"({"alpha":"\u003cx\u003e","commands":[],)"
                     R"("zeta":{"b":1,"a":[true]}})");
  c.commands = {{.name = "x", .path = "tessarine x", .summary = "X"}};
  std::string unified = Json(c);
  EXPECT_TRUE(
      unified.contains(R"("commands":[{"name":"x","path":"tessarine x")"))
      << unified;
  c.unified = false;
  // With the metadata gone, commands is the first key, so the 22 characters compared reach exactly
  // to the end of "domain", the first key of a descriptor in the plain form.
  c.metadata = {};
  EXPECT_EQ(Json(c).substr(0, 22), R"({"commands":[{"domain")");
}

TEST(Descriptor, OptionNamePattern) {
  EXPECT_EQ(FindOptionName("invalid value \"x\" for --limit: parse error"),
            "--limit");
  // The leftmost match wins. In "---x" the first dash can't start a name, since a third dash
  // follows, so the match begins at the second and gives "--x" before --dry-run2x is reached.
  EXPECT_EQ(FindOptionName("use ---x or --dry-run2x"), "--x");
  // A capital after the dashes doesn't start a name, so --A is passed over. Digits and dashes may
  // follow the first letter, and a dash at the end is kept.
  EXPECT_EQ(FindOptionName("--A then --b-9-"), "--b-9-");
  EXPECT_EQ(FindOptionName("no option -- here --"), "");
}

}  // namespace
}  // namespace internal::command
