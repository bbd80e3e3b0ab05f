/*
 * Checks help and catalogue output against the real command table, so a change to its names,
 * order, defaults or notes shows up here. The Help helper runs HelpCommand and expects success;
 * Names and Detail pick parts out of the result. The page tests then look at the struct, its JSON
 * and its text form, while the later tests cover shell quoting, the descriptors and the renaming
 * in a manifest.
 */
#include "zodoriduvi/cli/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "zodoriduvi/cli/contract.h"

namespace zodoriduvi::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An error is recorded as a test failure but the result is still returned. A test that expects an
// error must call HelpCommand itself.
HelpResult Help(std::vector<std::string> words, std::string program = "") {
  Request r;
  r.args = std::move(words);
  HelpResult h;
  base::Error err = HelpCommand(r, program, &h);
  EXPECT_FALSE(err) << err.Message();
  return h;
}

std::vector<std::string> Names(const HelpResult& h) {
  std::vector<std::string> out;
  for (const CommandSpec& c : h.commands) out.push_back(c.name);
  return out;
}

// The pointer leads into c, so the HelpResult that owns the row must outlive it. It is null when
// the command lacks the option.
const OptionHelp* Detail(const CommandSpec& c, std::string_view name) {
  for (const OptionHelp& o : c.doc.option_details) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

TEST(HelpTest, GroupPage) {
  HelpResult h = Help({"index"});
  EXPECT_THAT(Names(h),
              ElementsAre("index build", "index refresh", "index status",
                          "index inspect", "index explain", "index repair"));
  EXPECT_EQ(h.usage, "vevezuza index <command> [options]");
  EXPECT_TRUE(h.examples.empty());
  auto json = base::MarshalJson(h);
  ASSERT_TRUE(json);
  // The top-level key would come right after the array of global option details, hence the closing
  // bracket in the pattern.
  EXPECT_THAT(*json, testing::Not(HasSubstr("],\"examples\"")));
}

TEST(HelpTest, SingleCommandPageWithCapacityNotes) {
  HelpResult h = Help({"space", "top"});
  // An assertion that stops the test, because the next line indexes the first row.
  ASSERT_EQ(h.commands.size(), 1u);
  const CommandSpec& c = h.commands[0];
  EXPECT_EQ(h.usage, "vevezuza space top [options]");
  EXPECT_EQ(Detail(c, "source")->default_text, "auto (live scan for capacity)");
  EXPECT_EQ(Detail(c, "scope")->default_text,
            "filesystem; --source index implies search");
  // The snapshot reuse note, then the seven capacity notes.
  EXPECT_EQ(c.doc.notes.size(), 8u);
  EXPECT_THAT(c.doc.notes.front(), HasSubstr("With --snapshot, reads"));
  EXPECT_THAT(c.doc.notes[1], HasSubstr("Large scans report"));
  std::string text;
  HumanHelp(&text, h);
  // The option table follows the order of the row's option list, so this also fixes "scope" as the
  // first option.
  EXPECT_THAT(text, testing::StartsWith(
                        "Usage: vevezuza space top [options]\n\nRank the "
                        "largest files and directories in a directory or "
                        "disk.\n\nCommand options:\n  --scope SCOPE  "));
  // The gap is padding: descriptions start in one column set by the widest flag, so a longer flag
  // on this command would change the expected spaces here and in the --dir line.
  EXPECT_THAT(
      text,
      HasSubstr(
          "  --limit N                     Maximum results per page or ranking "
          "(1..1000); use 20 for a short top list. Default: "
          "100.\n"));
  EXPECT_THAT(text, HasSubstr("  --dir RELATIVE_PATH           Subdirectory"));
  // Covers the special wording for a default that is a single dot.
  EXPECT_THAT(text, HasSubstr(" Default: \".\" (selected root).\n"));
  EXPECT_THAT(text, HasSubstr("\nGlobal options:\n  --config FILE   "));
  EXPECT_THAT(text, HasSubstr("  --help, -h   "));

  HelpResult dirs = Help({"space", "dirs"});
  EXPECT_THAT(Detail(dirs.commands[0], "source")->choices,
              ElementsAre("auto", "scan"));
  HelpResult analyze = Help({"analyze"});
  EXPECT_EQ(Detail(analyze.commands[0], "metric")->default_text, "logical");
  // Its own note plus the first capacity note; the other six belong to the "space" commands.
  EXPECT_EQ(analyze.commands[0].doc.notes.size(), 2u);
  HelpResult cand = Help({"space", "candidates"});
  // This flag and the one on "index explain" are set by DescribeCommand for these commands, on top
  // of the shared option help.
  EXPECT_TRUE(Detail(cand.commands[0], "goal")->required);
  HelpResult explain = Help({"index", "explain"});
  EXPECT_TRUE(Detail(explain.commands[0], "path")->required);
}

TEST(HelpTest, QueryPageUnderTwoProgramNames) {
  std::string text;
  HumanHelp(&text, Help({"query"}));
  EXPECT_THAT(text, HasSubstr("Usage: vevezuza query [QUERY] [options]\n"));
  EXPECT_THAT(text, HasSubstr("\nExamples (deployed ./vevezuza wrapper):\n"
                              "  # First-use directory search; no implicit "
                              "index creation\n  ./vevezuza query '*.pdf' "
                              "--path /mnt/documents\n"));
  // HumanHelp appends, so the first page must be removed before the second is checked.
  text.clear();
  HumanHelp(&text, Help({"query"}, "tessarine"));
  EXPECT_THAT(text, HasSubstr("Usage: tessarine query [QUERY] [options]\n"));
  EXPECT_THAT(text, HasSubstr("\nExamples (./tessarine):\n"));
  EXPECT_THAT(text, HasSubstr("\n  ./tessarine query '*.pdf' --path"));
  EXPECT_THAT(text, HasSubstr("\n\nQUERY: filename expression;"));
}

TEST(HelpTest, PlainHelp) {
  HelpResult h = Help({}, "tessarine");
  EXPECT_EQ(h.usage, "tessarine <command> [options]");
  EXPECT_EQ(h.requested, "");
  // With no words each published row is listed. Equality with the full table also means that no
  // row is held back by its stage.
  EXPECT_EQ(h.commands.size(), Tables().commands.size());
  EXPECT_EQ(h.examples.size(), 4u);
  // The number is the position of "query" in the table, also used in CatalogueDescriptors. A
  // command inserted before it shifts both.
  EXPECT_EQ(h.commands[13].doc.usage, "tessarine query [QUERY] [options]");
  EXPECT_THAT(h.notes[0],
              testing::StartsWith("Use tessarine <command> --help"));
  auto json = base::MarshalJson(h);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr("\"examples\":[{\"description\":\"Find which "
                               "disk is full\",\"argv\":[\"disks\"]}"));
  std::string text;
  HumanHelp(&text, h);
  EXPECT_THAT(text, HasSubstr("\nCommands:\n  help    "));
  EXPECT_THAT(text, HasSubstr("\nExamples (./tessarine):\n  # Find which disk "
                              "is full\n  ./tessarine disks\n"));

  HelpResult doctor = Help({"doctor"});
  json = base::MarshalJson(doctor);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, testing::Not(HasSubstr("],\"examples\"")));

  Request r;
  r.args = {"nothing", "here"};
  HelpResult none;
  // Called directly because an error is expected. The joined words are checked as well, since the
  // result is filled in beside the error.
  base::Error err = HelpCommand(r, "", &none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown help command nothing here");
  EXPECT_EQ(FindError(err)->code, "usage");
  EXPECT_EQ(none.requested, "nothing here");
}

TEST(HelpTest, ExampleQuoting) {
  std::string text;
  // The words cover the quoting cases in turn: a glob, an embedded single quote, an empty word, a
  // command separator, and a plain word that stays bare.
  WriteHelpExamples(&text,
                    {{"d", {"query", "*.pdf", "it's", "", "a;b", "plain-1"}}},
                    "tessarine");
  EXPECT_EQ(text,
            "\nExamples (./tessarine):\n  # d\n  ./tessarine query '*.pdf' "
            "'it'\"'\"'s' '' 'a;b' plain-1\n");
  text.clear();
  // An empty list adds nothing, not even the heading.
  WriteHelpExamples(&text, {}, "tessarine");
  EXPECT_EQ(text, "");
}

TEST(HelpTest, CatalogueDescriptors) {
  // An empty name falls back to the default program name in both path and usage.
  auto plain = CommandCatalog("", "");
  ASSERT_EQ(plain.size(), Tables().commands.size());
  EXPECT_EQ(plain[3].path, "vevezuza disks");
  EXPECT_EQ(plain[3].usage, "vevezuza disks [options]");
  auto named = CommandCatalog("tessarine", "v0.2.0");
  const internal::command::Descriptor& q = named[13];
  EXPECT_EQ(q.name, "query");
  EXPECT_EQ(q.path, "tessarine query");
  EXPECT_EQ(q.usage, "tessarine query [QUERY] [options]");
  EXPECT_EQ(q.domain, "filesystem");
  EXPECT_EQ(q.positional, q.argument);
  EXPECT_EQ(q.validation.level, "target-preflight");
  EXPECT_THAT(*q.validation.checks,
              ElementsAre("syntax", "configuration",
                          "command-specific target/policy/scope/generation "
                          "preflight"));
  // The three names reach different branches of OptionType: "limit" by its placeholder N, "all" by
  // the boolean name test, and "mode" by the fallback to string.
  for (const auto& o : internal::command::OptionsOf(q)) {
    if (o.name == "limit") {
      EXPECT_EQ(o.type, "integer");
    } else if (o.name == "all") {
      EXPECT_EQ(o.type, "boolean");
    } else if (o.name == "mode") {
      EXPECT_EQ(o.type, "string");
    }
  }
  const internal::command::Descriptor& plan = named[37];
  EXPECT_EQ(plan.name, "storage plan");
  // Relies on "workspace query" being the last published row. Its checks differ from the general
  // list because of the "workspace " prefix.
  const internal::command::Descriptor& ws = named.back();
  EXPECT_EQ(ws.name, "workspace query");
  EXPECT_THAT(
      *ws.validation.checks,
      ElementsAre("syntax and configuration", "strict workspace request JSON",
                  "read-only location binding, scope and planning",
                  "query source, pagination and result-read checks "
                  "revalidated on execution"));
  EXPECT_THAT(*plan.validation.checks,
              ElementsAre("syntax and configuration precedence",
                          "read-only filesystem identity, available space and "
                          "budgets; ready=false is an observation"));
  for (const auto& d : named) {
    if (d.name != "analyze") continue;
    for (const auto& o : internal::command::OptionsOf(d)) {
      // The case for the SIZE placeholder, which "query" above does not check.
      if (o.name == "max-temp-bytes") {
        EXPECT_EQ(o.type, "size");
      }
    }
  }

  auto globals = GlobalOptionDetails();
  ASSERT_EQ(globals.size(), Tables().global_options.size());
  // The positions below are those of the global option table, so reordering it means updating
  // these numbers.
  EXPECT_EQ(globals[0].name, "config");
  EXPECT_EQ(globals[0].type, "string");
  EXPECT_EQ(globals[0].value, "FILE");
  EXPECT_EQ(globals[4].name, "json");
  EXPECT_EQ(globals[4].type, "boolean");
  EXPECT_EQ(globals[10].name, "timeout");
  EXPECT_EQ(globals[10].type, "duration");
  EXPECT_EQ(globals[10].value, "DURATION");
  EXPECT_TRUE(globals[3].repeatable);
}

TEST(HelpTest, PresentCapabilities) {
  // One manifest holds the cases that matter: a usage naming the program twice, a row without a
  // usage, and a usage outside "commands".
  const std::string manifest =
      "{\"schemaVersion\":1,\"commands\":[{\"name\":\"ls\",\"usage\":"
      "\"vevezuza ls [options] vevezuza \"},{\"name\":\"x\"}],\"usage\":"
      "\"vevezuza <command>\"}";
  // A context without options carries no command name, so the text must come back unchanged,
  // including its unescaped angle brackets.
  auto same = PresentCapabilities(base::Context(), manifest);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, manifest);
  auto named = PresentCapabilities(
      WithOptions(base::Context(), {"tessarine", "v0.2.0"}), manifest);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named,
            "{\"schemaVersion\":1,\"commands\":[{\"name\":\"ls\",\"usage\":"
            "\"tessarine ls [options] vevezuza \"},{\"name\":\"x\"}],"
            "\"usage\":\"vevezuza \\u003ccommand\\u003e\"}");
}

}  // namespace
}  // namespace zodoriduvi::cli
