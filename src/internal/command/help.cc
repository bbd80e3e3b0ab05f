/*
 * Builds help as one string in memory and then writes it to a stream. RenderHelp calls HelpText,
 * which picks one of two shapes: a list of names and summaries, or full entries made by passing
 * descriptors through Describe to AppendCommand. Full entries appear when the sole descriptor is
 * named exactly by the path, and for every descriptor in markdown. In text form, rows are
 * collected with tabs first and aligned together.
 */
#include "internal/command/help.h"

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "internal/command/output.h"

namespace internal::command {

namespace {

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// An unescaped pipe would end a markdown table cell, so "1|2" becomes "1\|2".
std::string EscapePipes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

void AppendCommand(std::string& b, const UnifiedDescriptor& u, bool markdown) {
  if (markdown) {
    b += fmt::format("## `{}`\n\n{}\n\nUsage: `{}`\n\n", u.path, u.summary,
                     u.usage);
  } else {
    b += fmt::format("\n{}\n", u.summary);
  }
  if (!u.argument.empty()) b += fmt::format("\nArguments: {}\n", u.argument);
  if (markdown) {
    b += "| Option | Type | Default | Required | Description |\n";
    b += "| --- | --- | --- | --- | --- |\n";
  } else {
    b += "\nOptions:\n";
  }
  // Text rows wait here because the column width depends on the longest label, so TabAlign needs
  // them all at once. Markdown leaves this empty.
  std::string rows;
  for (const auto& o : u.options) {
    std::string label = "--" + o.name;
    if (o.name == "help") label += ", -h";
    // A boolean shows no value placeholder: "--help, -h" but "--limit SIZE".
    if (o.type != "boolean") label += " " + o.value;
    std::string text = o.description;
    if (!o.choices.empty()) {
      text += " Choices: " + base::Join(o.choices, "|") + ".";
    }
    if (o.repeatable) text += " Repeatable.";
    std::string def = o.default_text.empty() ? "not set" : o.default_text;
    if (markdown) {
      // Default and description are escaped because either may hold pipes; the choices were joined
      // with them just above.
      b += fmt::format("| `{}` | {} | {} | {} | {} |\n", label, o.type,
                       EscapePipes(def), Bool(o.required), EscapePipes(text));
    } else {
      rows += fmt::format("  {}\t{} [type={}; default={}; required={}]\n",
                          label, text, o.type, def, Bool(o.required));
    }
  }
  if (!markdown) b += base::TabAlign(rows);
  b += "\nExamples:\n";
  for (const auto& ex : u.examples) {
    if (markdown) {
      b += fmt::format("\n{}\n\n```sh\ntessarine {}\n```\n", ex.description,
                       QuoteArgv(ex.argv));
    } else {
      b += fmt::format("  # {}\n  tessarine {}\n", ex.description,
                       QuoteArgv(ex.argv));
    }
  }
  b += "\nConstraints and behavior:\n";
  for (const auto& note : u.notes) b += "- " + note + "\n";
  // An absent check list prints like an empty one.
  b += fmt::format(
      "\nValidation: {}; checks: {}. Execution rechecks: {}; "
      "guaranteesExecution: {}.\n",
      u.validation.level,
      base::Join(u.validation.checks.value_or(std::vector<std::string>{}),
                 ", "),
      Bool(u.validation.execution_rechecks),
      Bool(u.validation.guarantees_execution));
  // A missing key counts as false. The map is const here, so operator[] is not available.
  auto it = u.effects.find("writesSourceFiles");
  b += fmt::format("Source-file writes: {}.\n",
                   Bool(it != u.effects.end() && it->second));
  b += fmt::format(
      "Safety: {}. Errors include code/message/recovery; inspect "
      "recovery.nextActions, correct the request, then validate and execute "
      "again.\n",
      u.safety);
}

}  // namespace

std::string HelpText(std::string_view path,
                     std::span<const Descriptor> descriptors, bool markdown) {
  std::string usage =
      path.empty() ? std::string("tessarine <command> [options]")
                   : fmt::format("tessarine {} <command> [options]", path);
  // The name must match too: a prefix such as "backup" that happens to cover one command still
  // gets a list.
  const bool single = descriptors.size() == 1 && descriptors[0].name == path;
  if (single) usage = Describe(descriptors[0]).usage;

  std::string b;
  if (markdown) {
    b += fmt::format("# Tessarine command reference\n\nUsage: `{}`\n\n", usage);
  } else {
    b += "Usage: " + usage + "\n";
  }
  if (single || markdown) {
    for (const auto& d : descriptors) AppendCommand(b, Describe(d), markdown);
    return b;
  }
  b += "\nCommands:\n";
  std::string rows;
  for (const auto& d : descriptors) {
    rows += "  " + d.name + "\t" + d.summary + "\n";
  }
  b += base::TabAlign(rows);
  b += "\nUse tessarine <command> --help for parameters, constraints, examples "
       "and validation.\nUse --json for structured help, --markdown for a "
       "complete reference.\n";
  return b;
}

base::Error RenderHelp(std::ostream& out, std::string_view path,
                       std::span<const Descriptor> descriptors, bool markdown) {
  std::string text = HelpText(path, descriptors, markdown);
  // The stream state is read only after the flush, since a buffered stream may first report a
  // failed write there.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::kErrShortWrite;
  return {};
}

}  // namespace internal::command
