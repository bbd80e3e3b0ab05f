// Tests of the help text and the markdown reference.
#include "internal/command/help.h"

#include <gtest/gtest.h>

#include <sstream>

namespace internal::command {
namespace {

// Builds a descriptor that reaches the less common branches: a boolean with the -h alias, pipes in
// a description and a default, choices, a repeatable option and a required one. No usage string is
// set, so the expected "[options]" lines come out of Describe.
Descriptor Mark() {
  Descriptor d{.name = "backup gc mark",
               .path = "tessarine backup gc mark",
               .domain = "backup",
               .summary = "Mark objects.",
               .argument = "REVISION: a revision id",
               .positional = "REVISION"};
  // The "name" option has no type or value, yet the expected output shows "string" and "STRING":
  // both are filled in before rendering.
  d.options = {
      {.name = "help", .type = "boolean", .description = "Show help."},
      {.name = "limit",
       .type = "size",
       .value = "SIZE",
       .description = "Cap a|b.",
       .default_text = "1|2",
       .choices = {"1", "2"},
       .repeatable = true},
      {.name = "name", .description = "Name.", .required = true},
  };
  d.notes = {"Needs a lease."};
  // The two booleans are execution_rechecks and guarantees_execution. They differ so that a swap
  // would show in the output.
  d.validation = {"arguments", std::vector<std::string>{"options", "target"},
                  true, false};
  // Set to true because a missing key also prints false, so only true proves that the lookup
  // works.
  d.effects = {{"writesSourceFiles", true}};
  // The argument "a b" holds a space, which makes the example line depend on shell quoting.
  d.examples = {{"Mark with space", {"backup", "gc", "mark", "a b"}}};
  return d;
}

// Ends the expected full help in text and markdown alike. "read" is expected although neither Mark
// nor the bare status command sets a safety value.
constexpr std::string_view kTail =
    "Safety: read. Errors include code/message/recovery; inspect "
    "recovery.nextActions, correct the request, then validate and execute "
    "again.\n";

// Checks the list form: padding brings both summaries to one column, two spaces after the longer
// name, and the descriptors keep their given order.
TEST(Help, CommandList) {
  std::vector<Descriptor> ds = {
      {.name = "backup gc mark", .summary = "Mark unreferenced objects"},
      {.name = "backup run", .summary = "Run a backup"}};
  EXPECT_EQ(HelpText("backup", ds, false),
            "Usage: tessarine backup <command> [options]\n"
            "\n"
            "Commands:\n"
            "  backup gc mark  Mark unreferenced objects\n"
            "  backup run      Run a backup\n"
            "\n"
            "Use tessarine <command> --help for parameters, constraints, "
            "examples and validation.\n"
            "Use --json for structured help, --markdown for a complete "
            "reference.\n");
  // One descriptor whose name is not the path is still a list.
  std::string one = HelpText("", std::vector<Descriptor>{Mark()}, false);
  // Only the start is compared, since the closing hint was checked in full above.
  EXPECT_TRUE(
      one.starts_with("Usage: tessarine <command> [options]\n\n"
                      "Commands:\n"
                      "  backup gc mark  Mark objects.\n\n"))
      << one;
}

// Pins the whole text form of one command. Labels are padded to the longest, "--name STRING" with
// 13 characters, plus two spaces, so "--limit SIZE" with 12 is followed by three. Pipes stay
// unescaped, as there are no table cells.
TEST(Help, SingleCommandText) {
  std::vector<Descriptor> ds = {Mark()};
  EXPECT_EQ(
      HelpText("backup gc mark", ds, false),
      std::string(
          "Usage: tessarine backup gc mark [options]\n"
          "\n"
          "Mark objects.\n"
          "\n"
          "Arguments: REVISION: a revision id\n"
          "\n"
          "Options:\n"
          "  --help, -h     Show help. [type=boolean; default=not set; "
          "required=false]\n"
          "  --limit SIZE   Cap a|b. Choices: 1|2. Repeatable. [type=size; "
          "default=1|2; required=false]\n"
          "  --name STRING  Name. [type=string; default=not set; "
          "required=true]\n"
          "\n"
          "Examples:\n"
          "  # Mark with space\n"
          "  tessarine backup gc mark 'a b'\n"
          "\n"
          "Constraints and behavior:\n"
          "- Needs a lease.\n"
          "\n"
          "Validation: arguments; checks: options, target. Execution "
          "rechecks: true; guaranteesExecution: false.\n"
          "Source-file writes: true.\n") +
          std::string(kTail));
}

// With no options, notes or checks the headings remain over empty bodies, and a --help example
// stands in for the absent ones.
TEST(Help, EmptyCommandKeepsSectionHeadings) {
  std::vector<Descriptor> ds = {
      {.name = "status", .path = "tessarine status", .summary = "Status."}};
  EXPECT_EQ(HelpText("status", ds, false),
            std::string("Usage: tessarine status [options]\n"
                        "\n"
                        "Status.\n"
                        "\n"
                        "Options:\n"
                        "\n"
                        "Examples:\n"
                        "  # Inspect options before choosing parameters and "
                        "targets\n"
                        "  tessarine status --help\n"
                        "\n"
                        "Constraints and behavior:\n"
                        "\n"
                        "Validation: ; checks: . Execution rechecks: false; "
                        "guaranteesExecution: false.\n"
                        "Source-file writes: false.\n") +
                std::string(kTail));
}

// The same command in markdown: each pipe inside a default or description cell gains a backslash,
// written "\\|" in these literals.
TEST(Help, Markdown) {
  std::vector<Descriptor> ds = {Mark()};
  EXPECT_EQ(HelpText("backup gc mark", ds, true),
            std::string(
                "# Tessarine command reference\n"
                "\n"
                "Usage: `tessarine backup gc mark [options]`\n"
                "\n"
                "## `tessarine backup gc mark`\n"
                "\n"
                "Mark objects.\n"
                "\n"
                "Usage: `tessarine backup gc mark [options]`\n"
                "\n"
                "\n"
                "Arguments: REVISION: a revision id\n"
                "| Option | Type | Default | Required | Description |\n"
                "| --- | --- | --- | --- | --- |\n"
                "| `--help, -h` | boolean | not set | false | Show help. |\n"
                "| `--limit SIZE` | size | 1\\|2 | false | Cap a\\|b. Choices: "
                "1\\|2. Repeatable. |\n"
                "| `--name STRING` | string | not set | true | Name. |\n"
                "\n"
                "Examples:\n"
                "\n"
                "Mark with space\n"
                "\n"
                "```sh\n"
                "tessarine backup gc mark 'a b'\n"
                "```\n"
                "\n"
                "Constraints and behavior:\n"
                "- Needs a lease.\n"
                "\n"
                "Validation: arguments; checks: options, target. Execution "
                "rechecks: true; guaranteesExecution: false.\n"
                "Source-file writes: true.\n") +
                std::string(kTail));
  // Several commands: one title, every command in full.
  std::vector<Descriptor> two = {Mark(), Mark()};
  // Headings are built from the path, so changing it alone is enough to tell the second entry from
  // the first.
  two[1].path = "tessarine backup gc again";
  std::string md = HelpText("backup", two, true);
  // Two descriptors can't be the single case, so the usage under the title is the generic one for
  // the prefix.
  EXPECT_TRUE(
      md.starts_with("# Tessarine command reference\n\nUsage: "
                     "`tessarine backup <command> [options]`\n\n## "));
  EXPECT_NE(md.find("## `tessarine backup gc again`"), std::string::npos);
}

TEST(Help, RenderHelpWritesOnceAndReportsFailure) {
  std::vector<Descriptor> ds = {Mark()};
  std::ostringstream out;
  EXPECT_TRUE(RenderHelp(out, "backup gc mark", ds, false).ok());
  EXPECT_EQ(out.str(), HelpText("backup gc mark", ds, false));
  std::ostringstream broken;
  // A stream with badbit set refuses the write, and RenderHelp must turn that state into an error.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(RenderHelp(broken, "", ds, false).ok());
}

}  // namespace
}  // namespace internal::command
