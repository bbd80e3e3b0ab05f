/*
 * Checks command normalisation, the combined capabilities document and the shell completion
 * scripts without running any command. The first two tests build small descriptors by hand, pass
 * them through the function under test and look up options, effects and metadata in the result.
 * The completion test takes its words from the real offline catalogue and then gives the script
 * writer two odd words to show the quoting of each shell. Much of it compares exact text, so a
 * change of wording or order in the output shows up here.
 */
#include "tessarine/cli/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "tessarine/cli/completion.h"

namespace tessarine::cli {
namespace {

namespace cmd = internal::command;

// Leaves effects, options and examples unset, so what the tests later find there was filled in by
// NormalizeCommands or set by the test itself.
cmd::Descriptor Backup(std::string name) {
  cmd::Descriptor d;
  d.name = name;
  d.path = "tessarine " + name;
  d.domain = "backup";
  return d;
}

// Gives the first option of that name, or null. The pointer leads into the descriptor's own option
// list, so it holds only as long as that list is left unchanged.
const cmd::Option* FindOption(const cmd::Descriptor& d, std::string_view n) {
  for (const cmd::Option& o : cmd::OptionsOf(d)) {
    if (o.name == n) return &o;
  }
  return nullptr;
}

// The effects each backup command may have, and what every command gains.
TEST(NormalizeCommandsTest, BackupEffectsAndBuiltInHelp) {
  // Lists only the effects that must be true; the loop below expects each remaining one to be
  // present and false.
  const std::map<std::string, std::vector<std::string>> want = {
      {"backup run", {"writesRepository", "writesState"}},
      {"backup repo init", {"writesRepository", "writesState"}},
      {"backup gc mark", {"writesRepository"}},
      {"backup restore", {"writesRepository", "writesSourceFiles"}},
      {"backup repo attach", {"writesState"}},
      {"backup source add", {"writesConfig"}},
      {"backup check", {}},
  };
  std::vector<cmd::Descriptor> commands;
  for (const auto& [name, effects] : want) commands.push_back(Backup(name));
  cmd::Option flag;
  flag.name = "dry-run";
  flag.type = "boolean";
  // Only the first command gets an option and a text example. The others go in without options, so
  // their "help" has to be added to a list that was not there.
  commands[0].options = std::vector<cmd::Option>{flag};
  commands[0].text_examples = {"tessarine backup check --repository r"};
  NormalizeCommands(commands);
  for (const cmd::Descriptor& d : commands) {
    const std::vector<std::string>& on = want.at(d.name);
    // The loop visits only the effects that exist, so the count is what catches a missing one.
    ASSERT_EQ(d.effects.size(), 6u) << d.name;
    for (const auto& [effect, value] : d.effects) {
      // Compares two booleans, so a wrong true fails as well as a wrong false: "backup check" has
      // an empty list and must have all six false.
      EXPECT_EQ(value, std::find(on.begin(), on.end(), effect) != on.end())
          << d.name << " " << effect;
    }
    EXPECT_EQ(d.writes_config, d.effects.at("writesConfig")) << d.name;
    const cmd::Option* help = FindOption(d, "help");
    ASSERT_NE(help, nullptr) << d.name;
    EXPECT_EQ(help->default_text, "false");
    // The built-in help goes behind the command's own options, so "backup check" ends up with
    // "dry-run" and then "help".
    EXPECT_EQ(cmd::OptionsOf(d).back().name, "help");
  }
  // "backup check" sorts first in the map above.
  const cmd::Descriptor& check = commands[0];
  // The flag was added without a default text; a boolean gets "false".
  EXPECT_EQ(FindOption(check, "dry-run")->default_text, "false");
  ASSERT_EQ(check.examples.size(), 1u);
  EXPECT_EQ(check.examples[0].description, "Example invocation");
  // The text example is cut into words and loses the program name, which leaves four words for the
  // argument list.
  EXPECT_EQ(check.examples[0].argv,
            (std::vector<std::string>{"backup", "check", "--repository", "r"}));
}

// Search commands carry the tree's global options and its validation; the
// document keeps the tree's own metadata keys beside the shell's.
TEST(CombinedCapabilitiesTest, SearchCommandsAndMetadata) {
  const Invocation inv{"v0.2.0", "tessarine"};
  cmd::Descriptor index;
  // This name does not survive: the result is named from the path, so "tessarine index build"
  // gives "index build".
  index.name = "whatever";
  index.path = "tessarine index build";
  index.domain = "filesystem";
  cmd::Option config;
  config.name = "config";
  config.type = "string";
  // Marks the command's own "config", so that it can be told from the global option of the same
  // name.
  config.description = "mine";
  index.options = std::vector<cmd::Option>{config};
  // Metadata values are raw JSON text, which is why the string carries its own quotes. Of the
  // three keys "target" is kept, while the shell's values replace the other two.
  cmd::Catalog c = CombinedCapabilities({index},
                                        {{"target", "\"local\""},
                                         {"exitCodes", "{\"usage\":99}"},
                                         {"agentRequestSchema", "{}"}},
                                        inv);
  EXPECT_TRUE(c.unified);
  ASSERT_TRUE(c.commands);
  const cmd::Descriptor& d = c.commands->front();
  EXPECT_EQ(d.name, "index build");
  EXPECT_EQ(d.validation.level, "target-preflight");
  // The command's own option stays; the other globals are appended once.
  EXPECT_EQ(FindOption(d, "config")->description, "mine");
  EXPECT_EQ(
      std::count_if(cmd::OptionsOf(d).begin(), cmd::OptionsOf(d).end(),
                    [](const cmd::Option& o) { return o.name == "config"; }),
      1);
  EXPECT_NE(FindOption(d, "index-store"), nullptr);
  // The docker commands come last because their row in the route table has the highest catalogue
  // order.
  EXPECT_EQ(c.commands->back().name, "docker snapshot delete");
  EXPECT_EQ(c.metadata.at("target"), "\"local\"");
  EXPECT_NE(c.metadata.at("exitCodes"), "{\"usage\":99}");
  EXPECT_NE(c.metadata.at("agentRequestSchema"), "{}");
  for (const char* key :
       {"backupTargetSelection", "docker", "errorCodes", "interaction",
        "interactionSchemaVersion", "serveModes"}) {
    EXPECT_TRUE(c.metadata.contains(key)) << key;
  }
  base::Result<base::JsonValue> codes =
      base::ParseJson(c.metadata.at("exitCodes"));
  ASSERT_TRUE(codes);
  // Compares the number as it is written in the JSON: the shell's 2 and not the 99 passed in.
  EXPECT_EQ(codes->Find("usage")->text(), "2");
}

TEST(CompletionTest, WordsAndQuoting) {
  std::vector<std::string> words =
      CompletionWords(OfflineCommands({"v0.2.0", "tessarine"}));
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // Equal words are neighbours only in a sorted list, so this check and the binary searches below
  // depend on the sort check above.
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  for (const char* w : {"--config", "analyze", "serve", "run", "completion",
                        "-h", "--help", "index", "build"}) {
    EXPECT_TRUE(std::binary_search(words.begin(), words.end(), w)) << w;
  }

  // Nothing inside a word reaches the shell's expansion.
  const std::vector<std::string> odd = {"a'b", "$(x)"};
  std::string bash = CompletionScript("bash", odd);
  // A quote inside a word closes the quoted text, adds an escaped quote and opens it again; "$(x)"
  // stays literal between single quotes.
  EXPECT_NE(bash.find("local words=('a'\\''b' '$(x)')\n"), std::string::npos)
      << bash;
  EXPECT_NE(bash.find("complete -F _tessarine tessarine\n"), std::string::npos);
  std::string zsh = CompletionScript("zsh", odd);
  // The tag is 18 characters long and must open the script, since zsh looks for it on the first
  // line.
  EXPECT_EQ(zsh.substr(0, 18), "#compdef tessarine");
  EXPECT_NE(zsh.find("  words=('a'\\''b' '$(x)')\n"), std::string::npos);
  EXPECT_NE(zsh.find("_describe 'tessarine command or option' words"),
            std::string::npos);
  // Fish takes a backslash before the quote instead, and the script is one "complete" line for
  // each word, so the whole text is compared.
  EXPECT_EQ(CompletionScript("fish", odd),
            "complete -c tessarine -a 'a\\'b'\n"
            "complete -c tessarine -a '$(x)'\n");
}

}  // namespace
}  // namespace tessarine::cli
