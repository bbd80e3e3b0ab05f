/*
 * Pins the command line tables and the parser to exact values, so that a changed row, order, limit
 * or message fails here. The catalogue tests compare the full tables with the parser's smaller
 * ones and with the help rows. The parsing tests feed whole argument lists to Parse and compare
 * the matched command or the error's code and text. Leading option moves, sizes and the snapshot
 * checks are then driven directly through their own functions. Most tests walk a local table of
 * cases, so new behaviour usually needs only a new row there.
 */
#include "zodoriduvi/cli/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/json_writer.h"
#include "zodoriduvi/cli/contract.h"

namespace zodoriduvi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The fixed indices encode the registration order: 0 to 29 are the declared rows, 30 to 36 the
// snapshot commands, 37 the storage plan and 38 to 40 the workspace commands, 41 in all. A row
// inserted anywhere but the end shifts the indices checked after it.
TEST(CatalogTest, RowsInOrderWithStorageAdditions) {
  const Catalogue& t = Tables();
  ASSERT_EQ(t.commands.size(), 41u);
  EXPECT_EQ(t.commands.front().name, "help");
  EXPECT_EQ(t.commands[37].name, "storage plan");
  EXPECT_EQ(t.commands[38].name, "workspace locations");
  EXPECT_EQ(t.commands.back().name, "workspace query");
  EXPECT_TRUE(FindCommand("workspace locations")->options.empty());
  EXPECT_THAT(FindCommand("workspace plan")->options, ElementsAre("request"));
  EXPECT_THAT(FindCommand("workspace query")->options, ElementsAre("request"));
  // Counted as well as checked by name: the name check inside the loop would also pass if no row
  // took a positional argument at all.
  int positional = 0;
  for (const CommandSpec& c : t.commands) {
    EXPECT_GE(c.stage, 0) << c.name;
    // A row above this stage would be hidden from help and manifests, so this requires every
    // registered row to be published.
    EXPECT_LE(c.stage, kMaxPublishedStage) << c.name;
    if (c.positional) {
      ++positional;
      EXPECT_EQ(c.name, "query");
    }
    // Every row has its documentation.
    EXPECT_FALSE(DocumentationFor(c.name).summary.empty()) << c.name;
  }
  EXPECT_EQ(positional, 1);
  EXPECT_EQ(t.global_options.size(), 22u);
  EXPECT_EQ(t.boolean_options.size(), 20u);
  // Positions 20 and 21 are the last two of the 22, so both options must stay at the end, in this
  // order.
  EXPECT_EQ(t.global_options[20], "snapshot");
  EXPECT_EQ(t.global_options[21], "snapshot-store");
  EXPECT_TRUE(IsBoolean("draft"));
  // ElementsAre also checks the order. The storage options come last, behind the paging options
  // such as cursor and draft, so appending them at another point of the registration would fail
  // here.
  EXPECT_THAT(
      FindCommand("space top")->options,
      ElementsAre("scope", "metric", "disk", "expected-scope",
                  "expected-index-scope", "path", "dir", "source", "limit",
                  "temp-dir", "progress-json", "max-temp-bytes", "kind", "view",
                  "sort", "cursor", "draft", "storage-mode", "min-free-space"));
  // The seven snapshot rows come before the storage plan's row and carry
  // its storage mode too.
  EXPECT_EQ(t.commands[30].name, "space snapshot build");
  // Rows 30 to 36 inclusive make up the seven.
  EXPECT_EQ(t.commands[36].name, "space detail");
  // The trailing storage-mode is added to a row that is itself a start-up addition, so the step
  // that appends it has to run after the row exists.
  EXPECT_THAT(FindCommand("space ls")->options,
              ElementsAre("dir", "node", "view", "sort", "metric", "limit",
                          "cursor", "draft", "storage-mode"));
  EXPECT_TRUE(FindCommand("space snapshot gc")->writes_snapshot);
  EXPECT_FALSE(FindCommand("space snapshot list")->writes_snapshot);
  EXPECT_THAT(FindCommand("config init")->options,
              ElementsAre("max-concurrent-builds", "max-snapshot-builds"));
  // A superset check, because plan has options of its own besides these two, and their full list
  // is not the point here.
  EXPECT_THAT(FindCommand("plan")->options,
              testing::IsSupersetOf({"storage-mode", "min-free-space"}));
  EXPECT_THAT(FindCommand("storage plan")->options,
              ElementsAre("storage-mode", "min-free-space"));
  EXPECT_THAT(FindCommand("space candidates")->options,
              testing::Contains("storage-mode"));
}

// The parser's tables are built without the help, and must hold exactly
// the rows and options of the full tables, in the same order.
TEST(CatalogTest, CommandTablesMatchTheFullTables) {
  const Catalogue& full = Tables();
  const Catalogue& parse = CommandTables();
  // Must stop the test on a mismatch: the loop below indexes both vectors with the same i and
  // would read past the end of a shorter one.
  ASSERT_EQ(parse.commands.size(), full.commands.size());
  for (size_t i = 0; i < full.commands.size(); ++i) {
    const CommandSpec& a = parse.commands[i];
    const CommandSpec& b = full.commands[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.options, b.options) << b.name;
    EXPECT_EQ(a.positional, b.positional) << b.name;
    EXPECT_EQ(a.writes_index, b.writes_index) << b.name;
    EXPECT_EQ(a.writes_config, b.writes_config) << b.name;
    EXPECT_EQ(a.writes_snapshot, b.writes_snapshot) << b.name;
    EXPECT_EQ(a.stage, b.stage) << b.name;
  }
  // Vectors compare element by element, so a different order fails too; for the boolean options, a
  // set, only membership counts.
  EXPECT_EQ(parse.global_options, full.global_options);
  EXPECT_EQ(parse.boolean_options, full.boolean_options);
  // The help tables are the one permitted difference. Checking that the full ones are filled keeps
  // these two lines from passing merely because no help was registered anywhere.
  EXPECT_TRUE(parse.command_docs.empty());
  EXPECT_TRUE(parse.option_help.empty());
  EXPECT_FALSE(full.command_docs.empty());
  EXPECT_FALSE(full.option_help.empty());
}

TEST(CatalogTest, EveryUsedOptionHasOneHelpRow) {
  const Catalogue& t = Tables();
  // Options shared by several commands, or by a command and the globals, collapse to one entry,
  // which is why the result can be compared with the keys of option_help.
  std::set<std::string> used(t.global_options.begin(), t.global_options.end());
  for (const CommandSpec& c : t.commands)
    used.insert(c.options.begin(), c.options.end());
  std::set<std::string> rows;
  for (const auto& [name, row] : t.option_help) rows.insert(name);
  // Equality works in both directions: an option without help fails, and so does a help row that
  // no command or global list uses.
  EXPECT_EQ(used, rows);
  EXPECT_EQ(rows.size(), 69u);
  // The map is walked in key order, so these lists come out alphabetically whatever the order of
  // registration.
  std::vector<std::string> repeatable, required;
  for (const auto& [name, row] : t.option_help) {
    if (row.repeatable) repeatable.push_back(name);
    if (row.required) required.push_back(name);
  }
  EXPECT_THAT(repeatable, ElementsAre("library"));
  EXPECT_THAT(required, ElementsAre("action", "intent", "request"));
}

TEST(CatalogTest, DocumentationAndRowJson) {
  EXPECT_EQ(DocumentationFor("query").argument,
            "QUERY: filename expression; optional only with --mode extension "
            "--extension EXT.");
  CommandDocumentation v = DocumentationFor("version");
  EXPECT_TRUE(v.examples.empty() && v.notes.empty() && v.argument.empty());
  // The row from the table carries no documentation: DocumentationFor gives version a summary, yet
  // none appears in this JSON. The empty option list is written as null, not as an empty array.
  auto json = base::MarshalJson(*FindCommand("version"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"name\":\"version\",\"options\":null,\"positional\":false,"
            "\"writesIndex\":false,\"writesConfig\":false,"
            "\"writesSnapshot\":false}");
  // A copy, because the shared tables are read-only after they are filled. With a summary set, the
  // documentation key is written ahead of name, while the other documentation keys stay out
  // because they are empty.
  CommandSpec row = *FindCommand("config init");
  row.doc.summary = "S";
  json = base::MarshalJson(row);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"summary\":\"S\",\"name\":\"config init\",\"options\":["
            "\"max-concurrent-builds\",\"max-snapshot-builds\"],\"positional\":"
            "false,\"writesIndex\":"
            "false,\"writesConfig\":true,\"writesSnapshot\":false}");
}

// The message field has two meanings, chosen by code: with an empty code it is the command that
// must have matched, otherwise the exact error text.
struct ParseCase {
  std::vector<std::string> args;
  std::string code;     // "" for success
  std::string message;  // or the matched command on success
};

// The backticks keep empty words and words containing blanks visible in a failure message.
std::string Describe(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "`" + a + "` ";
  return s;
}

TEST(ParseTest, RefusalsAndAcceptance) {
  // Some neighbouring cases fix which check wins. A bogus storage mode on query is reported as a
  // bad value, while a valid one is reported as unsupported by query, so the value is judged
  // first. Others fix presence against value: --all-libraries=false still conflicts with --disk
  // because it was given, but --progress-json=false does not conflict with --quiet.
  const std::vector<ParseCase> cases = {
      {{"--json", "serve"},
       "usage",
       "serve moved to tessarine serve; use tessarine serve --help for "
       "backup/search/space tabs"},
      {{"help", "serve"},
       "usage",
       "serve moved to tessarine serve; use "
       "tessarine serve --help for backup/search/space tabs"},
      {{}, "", "help"},
      {{"--json"}, "", "help"},
      {{"index"}, "usage", "unknown command index"},
      {{"--limit", "5", "--limit", "6", "ls"},
       "usage",
       "duplicate option --limit"},
      {{"--help", "--help"}, "usage", "duplicate option --help"},
      {{"ls", "--dir", "--json"}, "usage", "value required for --dir"},
      {{"ls", "--dir"}, "usage", "value required for --dir"},
      {{"--json=yes"}, "usage", "boolean required for --json"},
      {{"-x"}, "usage", "unknown option -x"},
      {{"-"}, "usage", "unknown option -"},
      {{"--page=search"}, "usage", "unknown option --page"},
      {{"query", "a", "b"}, "usage", "unexpected positional arguments"},
      {{"ls", "x"}, "usage", "unexpected positional arguments"},
      {{"help", "space", "top"}, "", "help"},
      {{"query", "x", "--json", "--jsonl"},
       "usage",
       "output modes are mutually exclusive"},
      {{"ls", "--jsonl"},
       "usage",
       "streaming output is supported by query/timeline only"},
      {{"ls", "--timeout", "0s"},
       "usage",
       "positive duration required for --timeout"},
      {{"ls", "--timeout", "10"},
       "usage",
       "positive duration required for --timeout"},
      {{"ls", "--lock-timeout", "-1s"},
       "usage",
       "positive duration required for --lock-timeout"},
      {{"ls", "--timeout", "1m30s"}, "", "ls"},
      {{"ls", "--limit", "0"}, "usage", "--limit must be 1..1000"},
      {{"ls", "--limit", "1001"}, "usage", "--limit must be 1..1000"},
      {{"ls", "--limit", "many"}, "usage", "--limit must be 1..1000"},
      {{"ls", "--limit", "1000"}, "", "ls"},
      {{"config", "init", "--max-concurrent-builds", "65"},
       "usage",
       "--max-concurrent-builds must be 1..64"},
      {{"analyze", "--depth", "1001"}, "usage", "--depth must be 1..1000"},
      {{"query", "x", "--storage-mode", "bogus"},
       "usage",
       "storage-mode must be persistent or temporary"},
      {{"query", "x", "--storage-mode", "temporary"},
       "usage",
       "--storage-mode is not supported by query"},
      {{"storage", "plan", "--storage-mode", "tmp"},
       "usage",
       "storage-mode must be persistent or temporary"},
      {{"analyze", "--max-temp-bytes", "0.5"},
       "usage",
       "invalid positive --max-temp-bytes size"},
      {{"space", "top", "--max-temp-bytes", "1MiB", "--source", "index"},
       "usage",
       "capacity progress/budget controls require a live capacity scan"},
      {{"plan", "--intent", "search", "--progress-json"},
       "usage",
       "capacity progress/budget controls require a live capacity scan"},
      {{"analyze", "--progress-json", "--quiet"},
       "usage",
       "progress-json conflicts with quiet/no-progress"},
      // A boolean never takes the next word.
      {{"analyze", "--progress-json", "false"},
       "usage",
       "unexpected positional arguments"},
      {{"analyze", "--progress-json=false", "--quiet"}, "", "analyze"},
      {{"space", "candidates"}, "usage", "this command requires --disk"},
      {{"space", "candidates", "--disk", "system"},
       "usage",
       "candidates requires --goal"},
      {{"plan", "--goal", "1GiB"}, "usage", "goal requires --disk"},
      {{"analyze", "--metric", "bytes"},
       "usage",
       "metric must be logical or allocated"},
      {{"analyze", "--scope", "all"},
       "usage",
       "scope must be filesystem or search"},
      {{"space", "top", "--scope", "filesystem", "--source", "index"},
       "unsupported",
       "search indices do not cover filesystem scope; use scan"},
      {{"space", "top", "--source", "index", "--metric", "allocated"},
       "unsupported",
       "index stores logical sizes; allocated requires filesystem scan"},
      {{"space", "top", "--scope", "search", "--metric", "allocated"},
       "unsupported",
       "allocated requires filesystem scope"},
      {{"index", "build", "--ignore-file", "f", "--no-ignore"},
       "usage",
       "ignore-file conflicts with no-ignore"},
      {{"query", "x", "--disk", "d", "--path", "/p"},
       "usage",
       "--disk conflicts with --path"},
      {{"query", "x", "--disk", "d", "--all-libraries=false"},
       "usage",
       "--disk conflicts with --all-libraries"},
      {{"query", "x", "--expected-scope", "t"},
       "usage",
       "expected-scope requires --disk"},
      {{"query", "x", "--expected-index-scope", "t"},
       "usage",
       "expected-index-scope requires --disk"},
      {{"--", "query", "-x"}, "", "query"},
      {{"query", "*.pdf", "--json"}, "", "query"},
  };
  for (const ParseCase& c : cases) {
    // A fresh request for each case, so no values or command can carry over from the one before.
    Request r;
    base::Error err = Parse(c.args, &r);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << Describe(c.args) << err.Message();
      EXPECT_EQ(r.command.name, c.message) << Describe(c.args);
      continue;
    }
    // Stops here when nothing was refused, since the lines below look inside the error.
    ASSERT_TRUE(err) << Describe(c.args);
    const Error* e = FindError(err);
    ASSERT_NE(e, nullptr) << Describe(c.args);
    EXPECT_EQ(e->code, c.code) << Describe(c.args);
    EXPECT_EQ(e->message, c.message) << Describe(c.args);
    // Holds for every refusal in the table: repeating the same command line cannot help, and the
    // message says everything.
    EXPECT_FALSE(e->retryable);
    EXPECT_FALSE(e->details);
  }
}

TEST(ParseTest, RequestsAndHelpRedirection) {
  // The same option before and after the command must produce equal requests, so later code need
  // not care where the user put it.
  Request a, b;
  ASSERT_FALSE(Parse({{"--json", "query", "*.pdf"}}, &a));
  ASSERT_FALSE(Parse({{"query", "*.pdf", "--json"}}, &b));
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.args, b.args);
  EXPECT_THAT(a.args, ElementsAre("*.pdf"));

  Request r;
  // After the double dash, words are taken as they stand: query still matches as the command, and
  // -x becomes its argument instead of an unknown option.
  ASSERT_FALSE(Parse({{"--", "query", "-x"}}, &r));
  EXPECT_THAT(r.args, ElementsAre("-x"));

  // A help option turns the request into the help command, whose arguments are the matched command
  // words. The word report is dropped because it is an argument of query, not part of its name.
  ASSERT_FALSE(Parse({{"query", "report", "--help"}}, &r));
  EXPECT_EQ(r.command.name, "help");
  EXPECT_THAT(r.args, ElementsAre("query"));
  // The word index alone is refused as an unknown command, but with -h it is passed on to help as
  // it is.
  ASSERT_FALSE(Parse({{"index", "-h"}}, &r));
  EXPECT_EQ(r.command.name, "help");
  EXPECT_THAT(r.args, ElementsAre("index"));
  ASSERT_FALSE(Parse({{"help", "space", "top", "-h"}}, &r));
  EXPECT_THAT(r.args, ElementsAre("space", "top"));

  // A repeatable option keeps its values in the order given, while value() returns only the last.
  // Options such as --limit are refused as duplicates instead.
  ASSERT_FALSE(Parse({{"query", "x", "--library", "a", "--library", "b"}}, &r));
  EXPECT_THAT(r.values["library"], ElementsAre("a", "b"));
  EXPECT_EQ(r.value("library"), "b");

  // A word with a single dash is accepted as the value here, whereas the table above refuses
  // --json in the same place.
  ASSERT_FALSE(Parse({{"ls", "--dir", "-x"}}, &r));
  EXPECT_EQ(r.value("dir"), "-x");
  // The equals sign makes an empty value explicit, so this succeeds where a bare --dir at the end
  // is refused.
  ASSERT_FALSE(Parse({{"ls", "--dir="}}, &r));
  EXPECT_TRUE(r.has("dir"));
  EXPECT_EQ(r.value("dir"), "");

  // Shows why has() and flag() are separate: the option was given, but its value is not "true".
  ASSERT_FALSE(Parse({{"ls", "--json=false"}}, &r));
  EXPECT_TRUE(r.has("json"));
  EXPECT_FALSE(r.flag("json"));

  // A failure keeps what was settled: the values read so far, and after the
  // match the row and its words.
  EXPECT_TRUE(Parse({{"--json", "ls", "--bogus"}}, &r));
  EXPECT_TRUE(r.flag("json"));
  // The previous parse left ls in r, so an empty name also proves that Parse clears the request
  // before it starts. The unknown option stops parsing before any row is matched.
  EXPECT_EQ(r.command.name, "");
  EXPECT_TRUE(Parse({{"ls", "x", "--json"}}, &r));
  EXPECT_EQ(r.command.name, "ls");
  EXPECT_THAT(r.args, ElementsAre("x"));
}

TEST(ReorderLeadingGlobalsTest, Table) {
  using V = std::vector<std::string>;
  // An option's value travels with it: local belongs to --target, which leaves no command word, so
  // help goes in front. Likewise -h after --config is taken as its value. The list stays unchanged
  // when the value is missing or the leading option is not global, as with --draft.
  const std::vector<std::pair<V, V>> cases = {
      {{"--json", "query", "x"}, {"query", "x", "--json"}},
      {{"--target", "local"}, {"help", "--target", "local"}},
      {{"--config"}, {"--config"}},
      {{"--draft", "space", "ls"}, {"--draft", "space", "ls"}},
      {{"-h"}, {"help", "-h"}},
      {{"--config", "-h", "x"}, {"x", "--config", "-h"}},
      {{"--config=a", "--json", "ls"}, {"ls", "--config=a", "--json"}},
      {{"-x", "ls"}, {"-x", "ls"}},
      {{"ls", "--json"}, {"ls", "--json"}},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReorderLeadingGlobals(in), want) << Describe(in);
  }
}

TEST(ParseSizeTest, Table) {
  // Fractions are scaled and then rounded up: 1.5KiB is 1.5 * 1024 = 1536, and 1.0001KB is 1000.1,
  // which becomes 1001. The last value is 2^64 - 2048, the largest double below 2^64.
  const std::vector<std::pair<std::string, uint64_t>> ok = {
      {"1GiB", 1073741824},    {"1.5KiB", 1536},
      {"1.0001KB", 1001},      {"123", 123},
      {"2MB", 2000000},        {"1e3B", 1000},
      {"1TiB", 1099511627776}, {"18446744073709549568", 18446744073709549568u},
  };
  for (const auto& [text, want] : ok) {
    base::Result<uint64_t> v = ParseSize(text, "goal");
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, want) << text;
  }
  // 0.5 is refused even though rounding up would give 1. Units are case-sensitive and follow the
  // number without a blank, and 18446744073709551616 is 2^64, one more than the result type can
  // hold.
  for (const char* bad : {"0.5", "1gib", "18446744073709551616", "-1", "GiB",
                          "1 GiB", "inf", "0"}) {
    base::Result<uint64_t> v = ParseSize(bad, "goal");
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), "invalid positive --goal size") << bad;
  }
  // Empty text gets its own message with an example, distinct from the one for malformed sizes.
  base::Result<uint64_t> empty = ParseSize("", "goal");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "--goal requires a positive size, for example 1GiB");
  EXPECT_EQ(FindError(empty.error())->code, "usage");

  // The lower limit is inclusive: 16 * 1024 * 1024 = 16777216 passes, while 15MiB is a valid size
  // but too small. Malformed text gets the general size error, naming scan-memory.
  base::Result<uint64_t> mem = ParseScanMemory("16MiB");
  ASSERT_TRUE(mem);
  EXPECT_EQ(*mem, 16777216u);
  mem = ParseScanMemory("15MiB");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().Message(), "--scan-memory requires at least 16MiB");
  mem = ParseScanMemory("x");
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().Message(), "invalid positive --scan-memory size");
}

// The capacity snapshot options reach the parser only once their commands
// join the catalogue; their checks are tested on requests built directly.
TEST(SnapshotArgumentsTest, Table) {
  struct Case {
    std::string command;
    std::map<std::string, std::string> values;
    std::string message;  // "" for success
  };
  // Several rows differ only in the command: sort without a snapshot is refused for space top but
  // accepted for space ls. A given --fresh conflicts with --snapshot even when it is false.
  const std::vector<Case> cases = {
      {"space top",
       {{"scan-memory", "1MiB"}},
       "--scan-memory requires at least 16MiB"},
      {"space top",
       {{"min-free-space", ""}},
       "--min-free-space requires a positive size, for example 1GiB"},
      {"space ls",
       {{"endpoint", "x"}},
       "capacity snapshots do not support --endpoint"},
      {"space snapshot list",
       {{"expected-root", "r"}},
       "expected guards apply to snapshot build, refresh and content reads"},
      {"space top",
       {{"kind", "files"}},
       "kind requires snapshot and files or directories"},
      {"space top",
       {{"snapshot", "s"}, {"cursor", "c"}},
       "top pagination requires --kind files or directories"},
      {"space ls",
       {{"progress-json", "true"}},
       "snapshot progress/budgets apply to build and refresh only"},
      {"space top",
       {{"snapshot", "s"}, {"scope", "search"}},
       "capacity snapshots use filesystem scope"},
      {"space candidates",
       {{"snapshot", "s"}},
       "--snapshot is only supported by capacity commands"},
      {"config init",
       {{"max-snapshot-builds", "65"}},
       "max-snapshot-builds must be 1..64"},
      {"space ls", {{"node", "n"}, {"dir", "d"}}, "node conflicts with dir"},
      {"space top",
       {{"snapshot", "s"}, {"fresh", "false"}},
       "snapshot conflicts with --fresh"},
      {"space snapshot build",
       {{"name", "n"}},
       "snapshot build requires --name and exactly one of --disk/--path"},
      {"space ls", {{"view", "all"}}, "view must be storage or system"},
      {"space ls", {{"sort", "big"}}, "sort must be size, name, count or time"},
      {"space ls",
       {{"draft", "true"}, {"expected-generation", "3"}},
       "draft conflicts with expected-generation"},
      {"space top",
       {{"sort", "size"}},
       "saved capacity options require --snapshot"},
      {"space dirs",
       {{"cursor", "c"}},
       "saved capacity options require --snapshot"},
      {"space ls", {{"sort", "size"}, {"draft", "false"}}, ""},
      {"space snapshot build", {{"name", "n"}, {"disk", "system"}}, ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.command.name = c.command;
    // The row is built by hand rather than looked up, so this flag is set for the build cases only
    // and stays false for the others.
    r.command.writes_snapshot = c.command == "space snapshot build";
    // Each value becomes a list of one, as if the option had been typed once. An empty string
    // therefore still counts as given, which the empty min-free-space case depends on.
    for (const auto& [k, v] : c.values) r.values[k] = {v};
    base::Error err = ValidateSnapshotArguments(r);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.command << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.command << " " << c.message;
      EXPECT_EQ(err.Message(), c.message);
      EXPECT_EQ(FindError(err)->code, "usage");
    }
  }
}

}  // namespace
}  // namespace zodoriduvi::cli
