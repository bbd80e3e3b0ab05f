/*
 * Checks the help text, markdown reference, path errors, leaf descriptors and completion scripts,
 * all drawn from the same command tree. Help and markdown name commands under "reduvoduvi", while
 * path errors and descriptors take their names from the invocation they are given. Many
 * expectations are exact counts, list positions or whole texts, so adding, moving or rewording a
 * command or option means updating them together.
 */
#include "reduvoduvi/cli/catalog.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/completion.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/invocation.h"

namespace reduvoduvi::cli {
namespace {

namespace cmd = ::internal::command;
using Words = std::vector<std::string>;

// Scope in which the backup tree is invoked as "tessarine backup", so that error texts and
// descriptor paths can be told apart from the tree's own root name.
base::Context Shell() {
  return WithInvocation(base::Context(),
                        {"tessarine", "tessarine backup", "v0.2.0", "/bin/t"});
}

TEST(HelpTest, RootAndLeaves) {
  auto root = RenderCommandHelp({});
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->starts_with(
      "Usage:\n  reduvoduvi <command>\n\none-shot, interoperable "
      "Reduvoduvi client\n\nCommands:\n"));
  EXPECT_NE(root->find("\n  version        show CLI and machine-contract "
                       "versions\n"),
            std::string::npos);
  EXPECT_EQ(root->find("Options:"), std::string::npos);
  size_t lines = 0;
  for (char c : *root) lines += c == '\n';
  // Six fixed lines from "Usage:" to "Commands:", then one line for each of the 17 top-level
  // commands, 23 in all.
  EXPECT_EQ(lines, 6u + 17u);

  // A leaf without options gets neither "[options]" in its usage line nor an Options section, not
  // even for --help.
  Words zsh = {"completion", "zsh"};
  EXPECT_EQ(*RenderCommandHelp(zsh),
            "Usage:\n  reduvoduvi completion zsh\n\ngenerate Zsh completion\n");

  // The full text pins the layout: options sorted by name with --help in its sorted place,
  // descriptions starting in one column, and a default shown only where the option has one.
  Words scrub = {"scrub", "plan"};
  EXPECT_EQ(*RenderCommandHelp(scrub),
            "Usage:\n"
            "  reduvoduvi scrub plan [options]\n"
            "\n"
            "inspect scrub health without repair\n"
            "\n"
            "Options:\n"
            "  --config-dir DIR             user configuration directory\n"
            "  --help                       show help for this command\n"
            "  --json                       write stable JSON output (default: "
            "false)\n"
            "  --mode MODE                  metadata-and-data or repair "
            "(default: metadata-and-data)\n"
            "  --no-progress                disable progress output (default: "
            "false)\n"
            "  --non-interactive            never prompt for input (default: "
            "false)\n"
            "  --quiet                      disable progress output (default: "
            "false)\n"
            "  --repository NAME            named repository from user "
            "configuration\n"
            "  --state-dir DIR              optional CLI state directory\n"
            "  --target TARGET              repository directory path "
            "(relative to working directory) or URI (local://, "
            "webdav+https://, sftp://)\n"
            "  --timeout DURATION           cancel the command after this "
            "duration (default: 0)\n");

  // This option is 31 characters long, wider than the 28 the name column holds, so the description
  // follows after a single blank instead of being cut or wrapped.
  Words gc = {"gc", "finalize"};
  EXPECT_NE(RenderCommandHelp(gc)->find(
                "\n  --allow-unsafe-backend-finalize explicitly allow"),
            std::string::npos);
  Words check = {"check"};
  EXPECT_NE(
      RenderCommandHelp(check)->find("\nExamples:\n  reduvoduvi check --target "
                                     "local:///srv/backups/main\n"),
      std::string::npos);

  // The error quotes the whole path asked for, not just the word that failed to match.
  Words bad = {"repo", "lst"};
  auto err = RenderCommandHelp(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "unknown command path \"repo lst\"");
}

TEST(HelpTest, HelpPath) {
  struct Case {
    Words argv;
    bool is_help;
    Words words;
  };
  // An empty argv counts as a help request. After a leading "help" the unknown word "lst" is kept
  // and "--json" is dropped, so rendering can report the bad path. With --help, "repo lst" shrinks
  // to "repo", the part that exists in the tree. A --help behind "--" is an ordinary argument and
  // asks for nothing.
  const std::vector<Case> cases = {
      {{}, true, {}},
      {{"help"}, true, {}},
      {{"--help"}, true, {}},
      {{"help", "repo", "--json", "lst"}, true, {"repo", "lst"}},
      {{"repo", "lst", "--help"}, true, {"repo"}},
      {{"repo", "--help", "--", "x"}, true, {"repo"}},
      {{"repo", "--", "--help"}, false, {}},
      {{"repo", "list"}, false, {}},
  };
  for (const Case& c : cases) {
    HelpRequest h = HelpPath(c.argv);
    EXPECT_EQ(h.is_help, c.is_help) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(h.words, c.words) << ::testing::PrintToString(c.argv);
  }
}

TEST(HelpTest, Markdown) {
  std::string md = RenderCatalogMarkdown();
  EXPECT_TRUE(md.starts_with(
      "# Reduvoduvi CLI command reference\n\nGenerated from the command "
      "catalog. Do not maintain a second command list.\n\n# `reduvoduvi`\n\n"
      "one-shot, interoperable Reduvoduvi client\n\n## `reduvoduvi version`\n"
      "\nshow CLI and machine-contract versions\n\n| Option | Description |\n"
      "| --- | --- |\n| `--target TARGET` | repository directory path"));
  // Indexed by heading level, so slot 0 stays unused and a "####" line is counted in slot 4.
  int counts[7] = {};
  for (std::string_view line : base::Split(md, "\n")) {
    size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    // The blank after the hashes is what makes the line a heading; without this test other lines
    // starting with "#" would be counted too.
    if (n > 0 && line.size() > n && line[n] == ' ') ++counts[n];
  }
  EXPECT_EQ(counts[1], 2);  // the title and the root
  // The same 17 top-level commands that the root help lists.
  EXPECT_EQ(counts[2], 17);
  EXPECT_EQ(counts[3], 43);
  EXPECT_EQ(counts[4], 1);
  EXPECT_NE(md.find("#### `reduvoduvi repo layout inspect`"),
            std::string::npos);
  // Unlike the help text, the markdown tables carry neither defaults nor the help option.
  EXPECT_EQ(md.find("(default:"), std::string::npos);
  EXPECT_EQ(md.find("`--help`"), std::string::npos);
  EXPECT_NE(md.find("```sh\nreduvoduvi check --target "
                    "local:///srv/backups/main\n```\n\n"),
            std::string::npos);
}

TEST(PathTest, SuggestionsAndExecutionPath) {
  // "reop" is two edits away from both "help" and "repo", so this pins which of the tied names
  // wins.
  EXPECT_EQ(SuggestSubcommand(Tree(), "reop"), "help");
  EXPECT_EQ(SuggestSubcommand(Tree(), "x"), "");
  EXPECT_EQ(SuggestSubcommand(Tree(), ""), "");
  EXPECT_EQ(SuggestSubcommand(Tree(), "lst"), "");
  // "bash", "zsh" and "fish" are each two edits away from "tcsh"; the tie goes to "bash".
  EXPECT_EQ(SuggestSubcommand(*Tree().Child("completion"), "tcsh"), "bash");
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3);

  struct Case {
    Words argv;
    std::string message;  // "" = passes
  };
  // Words after a complete leaf path are left for the command itself, so "extra" passes. A path
  // that stops early is reported under the own name of the node it reached, while the hint spells
  // out the full invocation: "layout" against "tessarine backup repo layout". A leading option
  // leaves the walk at the root, whose own name stays "reduvoduvi".
  const std::vector<Case> cases = {
      {{"repo", "list", "extra"}, ""},
      {{"bakup"},
       "unknown command \"bakup\" under tessarine backup; did you mean "
       "\"backup\"?"},
      {{"repo", "lst"},
       "unknown command \"lst\" under tessarine backup repo; did you mean "
       "\"list\"?"},
      {{"repo"},
       "repo subcommand is required; use tessarine backup repo --help"},
      {{"--json"},
       "reduvoduvi subcommand is required; use tessarine backup --help"},
      {{"repo", "layout", "--json"},
       "layout subcommand is required; use tessarine backup repo layout "
       "--help"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateExecutionPath(Shell(), c.argv);
    if (c.message.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(ClassifyError(err).code, "usage");
  }
  // The sentinel must stay in the error chain, so that callers can recognise an unknown command
  // without comparing message text.
  Words unknown = {"bakup"};
  EXPECT_TRUE(base::Is(ValidateExecutionPath(Shell(), unknown),
                       cmd::kErrUnknownCommand));
}

TEST(CatalogTest, Descriptors) {
  // An empty command name makes the paths fall back to "reduvoduvi".
  auto plain = CommandCatalog("tessarine", "", "v", "x");
  ASSERT_EQ(plain.size(), 49u);
  // Descriptors come in tree order, so this position shifts when a leaf is added or moved ahead of
  // it.
  const cmd::Descriptor& run = plain[36];
  EXPECT_EQ(run.path, "reduvoduvi backup run");
  EXPECT_EQ(run.name, "backup run");
  EXPECT_EQ(run.safety, "write");
  // Without an interaction record, effects and structured examples stay empty and the validation
  // is the general one; text examples and notes are present regardless.
  EXPECT_TRUE(run.effects.empty());
  EXPECT_TRUE(run.examples.empty());
  EXPECT_EQ(run.validation, StructureValidation());
  EXPECT_EQ(run.options->size(), 13u);
  EXPECT_EQ(run.text_examples.size(), 1u);
  EXPECT_EQ(run.notes.size(), 2u);

  // The command name already ends in "backup", so that word is not repeated: "backup run" becomes
  // "tessarine backup run", and the name shrinks to "run".
  auto shell = CommandCatalog("tessarine", "tessarine backup", "v", "x");
  EXPECT_EQ(shell[36].path, "tessarine backup run");
  EXPECT_EQ(shell[36].name, "run");
  EXPECT_EQ(shell[36].text_examples[0].substr(0, 36),
            "tessarine backup run --target local:");

  // Same invocation names as before, now with an interaction record whose argument prefix is
  // "backup".
  std::ostringstream out, err;
  base::Context ctx =
      cmd::WithInteraction(Shell(), Words{"backup"}, {}, out, err);
  auto interactive = CommandCatalogFor(ctx);
  const cmd::Descriptor& restore = interactive[42];
  EXPECT_EQ(restore.name, "restore");
  // The help option is appended after the declared ones, not sorted in among them as in the help
  // text.
  EXPECT_EQ(restore.options->back().name, "help");
  EXPECT_EQ(restore.options->back().default_text, "false");
  EXPECT_TRUE(restore.effects.at("writesSourceFiles"));
  EXPECT_TRUE(restore.effects.at("writesRepository"));
  EXPECT_FALSE(restore.effects.at("writesState"));
  ASSERT_EQ(restore.examples.size(), 1u);
  // The prefix from the interaction record comes first, so the example can be passed on as a
  // complete argument list.
  EXPECT_EQ(restore.examples[0].argv[0], "backup");
  EXPECT_EQ(restore.examples[0].argv[1], "restore");
  EXPECT_EQ(restore.validation.level, "target-preflight");
}

TEST(CatalogTest, Validation) {
  // A path without an entry of its own gets the default validation, which is also what "agent
  // validate" has; a misspelt path therefore raises no error here.
  EXPECT_EQ(ValidationFor("agent validate"), ValidationFor("no such command"));
  EXPECT_EQ(ValidationFor("agent validate").level, "target-preflight");
  EXPECT_EQ(ValidationFor("agent validate").checks->size(), 4u);
  EXPECT_EQ(ValidationFor("pair connect").level, "configuration-preflight");
  EXPECT_EQ(ValidationFor("pair connect").checks->size(), 2u);
  EXPECT_EQ(ValidationFor("doctor").checks->size(), 1u);
  EXPECT_EQ(ValidationFor("completion fish").level, "arguments");
  EXPECT_TRUE(ValidationFor("gc mark").execution_rechecks);
  // Attaching changes local state only, so the two write effects have to differ.
  EXPECT_TRUE(EffectsFor("repo attach").at("writesState"));
  EXPECT_FALSE(EffectsFor("repo attach").at("writesRepository"));
  EXPECT_EQ(EffectsFor("scrub run").size(), 6u);
}

TEST(CompletionTest, Scripts) {
  std::vector<std::string> words = CatalogCompletionWords();
  EXPECT_EQ(words.size(), 91u);
  // Byte order puts "--" options first, since "-" sorts before letters; "zsh" closes the list.
  EXPECT_EQ(words.front(), "--allow-insecure-http");
  EXPECT_EQ(words.back(), "zsh");

  std::string zsh = CompletionScript("zsh", "tessarine backup");
  EXPECT_TRUE(
      zsh.starts_with("#compdef tessarine\n_tessarine() {\n  local -a words\n  "
                      "words=(\"--allow-insecure-http\" "));
  // The two extra words follow the sorted list, which is why they come after "zsh".
  EXPECT_TRUE(zsh.ends_with(
      " \"zsh\" \"backup\" \"run\")\n  _describe 'tessarine command or "
      "option' words\n}\ncompdef _tessarine tessarine\n"));
  std::string bash = CompletionScript("bash", "tessarine backup");
  EXPECT_TRUE(bash.starts_with(
      "_tessarine() {\n  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n  "
      "COMPREPLY=( $(compgen -W \"--allow-insecure-http "));
  EXPECT_TRUE(bash.ends_with(
      " zsh backup run\" -- \"$cur\") )\n}\ncomplete -F _tessarine "
      "tessarine\n"));
  std::string fish = CompletionScript("fish", "tessarine backup");
  size_t lines = 0;
  for (std::string_view l : base::Split(fish, "\n")) {
    // The script ends in a newline, so splitting it leaves an empty last piece.
    if (l.empty()) continue;
    ++lines;
    EXPECT_TRUE(l.starts_with("complete -c tessarine -a \"")) << l;
  }
  // One line per word: the 91 catalog words plus "backup" and "run", added because the program is
  // not "reduvoduvi".
  EXPECT_EQ(lines, 93u);
  std::string own = CompletionScript("zsh", "reduvoduvi");
  EXPECT_NE(own.find("_reduvoduvi"), std::string::npos);
  // Both words exist in the tree, but in a sorted list they are not neighbours; only the appended
  // pair would put them side by side.
  EXPECT_EQ(own.find("\"backup\" \"run\""), std::string::npos);
}

}  // namespace
}  // namespace reduvoduvi::cli
