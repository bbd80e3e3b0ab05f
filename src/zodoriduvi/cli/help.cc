/*
 * Turns the static command table into help pages and catalogue descriptors. DescribeCommand
 * completes a table row with documentation, usage and adjusted option details, always under the
 * default program name; ReplaceFirstProgram then puts the caller's name into the usage.
 * HelpCommand selects and completes rows into a HelpResult, which WriteJson or HumanHelp renders.
 * CommandCatalog sends the same completed rows through DescribeForCatalog, so help and catalogue
 * share one source. PresentCapabilities applies the same renaming to a manifest that is already
 * JSON.
 */
#include "zodoriduvi/cli/help.h"

#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/tabwriter.h"
#include "zodoriduvi/cli/contract.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

void WriteJson(base::JsonWriter& w, const HelpResult& h) {
  w.BeginObject();
  w.Field("usage", h.usage);
  w.Field("requested", h.requested);
  w.Field("commands", h.commands);
  w.Field("globalOptions", h.global_options);
  w.Field("globalOptionDetails", h.global_option_details);
  // Only the plain help page fills these. A single command's examples stay in its own row, so its
  // page leaves the key out here.
  w.FieldOmitEmpty("examples", h.examples);
  w.Field("notes", h.notes);
  w.EndObject();
}

namespace {

// The first entry is also used alone for "analyze", so it must stay the general note on progress
// and cancellation. The "space" commands get the whole list in this order.
const char* const kCapacityNotes[] = {
    "Large scans report preparation and traversal on stderr. --progress-json "
    "emits structured events; --quiet/--no-progress suppress progress. "
    "Ctrl+C or --timeout cancels. Resource stops exit 11; "
    "cancellation/timeout retains exit 9. Partial observations are in "
    "error.details with complete=false, stopReason and "
    "rankingScope=observed_only; unfinished directory rankings are omitted.",
    "Default local capacity is a live filesystem scan with allocated bytes on "
    "Linux: no index is created or refreshed. Search ignore rules do not hide "
    "capacity; persistent index files are included.",
    "For space top/summary, --source index instead selects search scope and "
    "logical sizes. Excluded sizes are unknown; cached search coverage is not "
    "total disk usage. After deleting files, live capacity updates "
    "immediately; refresh explicitly to update cached search.",
    "filesystem + source index, or search/index + metric allocated, are "
    "unsupported. Use --scope search --source scan for current "
    "search-filtered logical sizes.",
    "Disk selection does not cross child mounts or follow symlink targets. "
    "For system overlay storage, allocated analysis measures accessible "
    "backing storage; logical search sees its defined writable-file scope.",
    "A scan is an observation during traversal, not an atomic snapshot. "
    "Unreadable ranges produce partial results (exit 11); file totals can "
    "differ from df due to metadata, shared blocks and deleted open files.",
    "With --target quillora:NAME, space top/summary require --library and "
    "--source index; the owner exposes authorized cached search data only, "
    "never a local capacity scan.",
};

bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Only the first occurrence changes, so later mentions in the same usage survive: "vevezuza ls
// vevezuza " becomes "tessarine ls vevezuza ". The trailing space is part of the match, and a text
// without it comes back as it was.
std::string ReplaceFirstProgram(std::string usage, std::string_view program) {
  static constexpr std::string_view kWord = "vevezuza ";
  size_t at = usage.find(kWord);
  if (at == std::string::npos) return usage;
  return usage.replace(at, kWord.size(), std::string(program) + " ");
}

const HelpExample kOverviewExamples[] = {
    {"Find which disk is full", {"disks"}},
    {"Find the largest system files",
     {"space", "top", "--disk", "system", "--limit", "20"}},
    {"Find the largest system folders", {"space", "dirs", "--disk", "system"}},
    {"Search without first building an index",
     {"query", "*.pdf", "--path", "/mnt/documents"}},
};

// An example element that a shell would read differently is single-quoted.
std::string ShellWord(const std::string& a) {
  static constexpr std::string_view kSpecial = " \t\r\n'\"\\$`*?[]{}();&|<>";
  // An empty word must be quoted too; printed bare it would vanish from the command line.
  if (!a.empty() && a.find_first_of(kSpecial) == std::string::npos) return a;
  std::string q = "'";
  for (char c : a) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and the quote is reopened: it's becomes 'it'"'"'s'.
      q += "'\"'\"'";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// The type is derived from the option's name and its placeholder. The boolean test comes first and
// goes by name; after that "N" means integer, and a placeholder not listed here, such as FILE,
// falls back to string.
std::string OptionType(const std::string& name, const std::string& value) {
  if (IsBoolean(name)) return "boolean";
  if (value == "N") return "integer";
  if (value == "SIZE") return "size";
  if (value == "DURATION") return "duration";
  return "string";
}

cmd::Option ToOption(const OptionHelp& h) {
  cmd::Option o;
  o.name = h.name;
  o.type = OptionType(h.name, h.value);
  o.value = h.value;
  o.description = h.description;
  o.default_text = h.default_text;
  o.choices = h.choices;
  o.required = h.required;
  o.repeatable = h.repeatable;
  return o;
}

}  // namespace

CommandSpec DescribeCommand(const CommandSpec& row) {
  // Works on a copy, so the adjustments below never reach the shared table.
  CommandSpec c = row;
  c.doc = DocumentationFor(row.name);
  // The usage grows in pieces: for "query", which takes a positional, it ends as "vevezuza query
  // [QUERY] [options]". "help" is tested first because it takes command words instead of a query.
  c.doc.usage = "vevezuza " + c.name;
  if (c.name == "help") {
    c.doc.usage += " [command ...]";
  } else if (c.positional) {
    c.doc.usage += " [QUERY]";
  }
  c.doc.usage += " [options]";
  // The details are rebuilt from the row's option list, one entry per option in the same order, so
  // that list decides what a page shows.
  c.doc.option_details.clear();
  for (const std::string& name : c.options) {
    // HelpFor knows only the option's name, not the command. Whatever differs between commands is
    // therefore changed on this local copy before it is stored.
    OptionHelp h = HelpFor(name);
    if (c.name == "space candidates" && (name == "disk" || name == "goal")) {
      h.required = true;
    }
    if (c.name == "index explain" && name == "path") {
      h.required = true;
      h.description =
          "Path within the selected library, absolute or relative to its "
          "root, to explain search exclusions.";
    }
    // The next two defaults depend on other options or on the command, so they are given as prose.
    // WriteHelpOptions adds the closing full stop, so the texts must not end in one.
    if (name == "scope") {
      h.default_text = "filesystem; --source index implies search";
    }
    if (name == "metric") {
      h.default_text = c.name == "analyze"
                           ? "logical"
                           : "allocated for filesystem (Linux); logical for "
                             "search/index";
    }
    if (name == "source" && StartsWith(c.name, "space ")) {
      h.default_text = "auto (live scan for capacity)";
      if (c.name == "space dirs") h.choices = {"auto", "scan"};
    }
    c.doc.option_details.push_back(std::move(h));
  }
  // Appended after the command's own notes. The trailing space in the prefix limits this to
  // subcommands of "space".
  if (StartsWith(c.name, "space ")) {
    for (const char* n : kCapacityNotes) c.doc.notes.emplace_back(n);
  } else if (c.name == "analyze") {
    c.doc.notes.emplace_back(kCapacityNotes[0]);
  }
  return c;
}

base::Error HelpCommand(const Request& r, std::string_view program,
                        HelpResult* out) {
  HelpResult& h = *out;
  // Clears what a reused result may hold, since the loops below append.
  h = HelpResult{};
  h.program = program.empty() ? "vevezuza" : std::string(program);
  // Words are joined by single spaces to match table names: {"space", "top"} becomes "space top".
  // No words leave it empty, which selects the whole table.
  for (size_t i = 0; i < r.args.size(); ++i) {
    if (i > 0) h.requested += ' ';
    h.requested += r.args[i];
  }
  const Catalogue& t = Tables();
  // Filled before any command is matched, so the result returned beside a usage error still has
  // the global options and notes.
  h.global_options = t.global_options;
  for (const std::string& g : t.global_options) {
    h.global_option_details.push_back(HelpFor(g));
  }
  h.notes = {"Use " + h.program + " <command> --help (or -h), or " + h.program +
                 " help <command>, for detailed options and examples.",
             "Use --json with help for structured documentation; agent "
             "manifest --json describes the configured target's available "
             "commands and request schema."};
  for (const CommandSpec& c : t.commands) {
    if (c.stage > kMaxPublishedStage) continue;
    // A row matches by its full name or as a member of the group. The added space stops partial
    // words: "index" finds "index build", while "ind" finds nothing.
    if (!h.requested.empty() && c.name != h.requested &&
        !StartsWith(c.name, h.requested + " ")) {
      continue;
    }
    CommandSpec d = DescribeCommand(c);
    d.doc.usage = ReplaceFirstProgram(d.doc.usage, h.program);
    h.commands.push_back(std::move(d));
  }
  if (h.commands.empty()) {
    return CommandError("usage", "unknown help command " + h.requested);
  }
  if (h.requested.empty()) {
    h.usage = h.program + " <command> [options]";
    h.examples.assign(std::begin(kOverviewExamples),
                      std::end(kOverviewExamples));
  } else if (h.commands.size() == 1 && h.commands[0].name == h.requested) {
    // Needs both a single row and an exact name. A group that holds just one subcommand still gets
    // the "<command>" form below.
    h.usage = h.commands[0].doc.usage;
  } else {
    h.usage = h.program + " " + h.requested + " <command> [options]";
  }
  return {};
}

// Appends one aligned table, or nothing at all when there are no options. Each row is a flag cell,
// a tab and a description cell, as in "--limit N", then "Maximum results ... Default: 100."
void WriteHelpOptions(std::string* out, std::string_view title,
                      const std::vector<OptionHelp>& options) {
  if (options.empty()) return;
  *out += "\n" + std::string(title) + ":\n";
  base::TabWriter tw(out);
  for (const OptionHelp& o : options) {
    std::string left = "--" + o.name;
    if (o.name == "help") left += ", -h";
    if (!o.value.empty()) left += " " + o.value;
    std::string right = o.description;
    if (!o.choices.empty()) {
      right += " Choices: ";
      for (size_t i = 0; i < o.choices.size(); ++i) {
        if (i > 0) right += "|";
        right += o.choices[i];
      }
      right += ".";
    }
    // The general form would print "Default: ..", so a lone dot is quoted and explained.
    if (o.default_text == ".") {
      right += " Default: \".\" (selected root).";
    } else if (!o.default_text.empty()) {
      right += " Default: " + o.default_text + ".";
    }
    if (o.required) right += " Required.";
    tw.Write("  " + left + "\t" + right + "\n");
  }
  tw.Flush();
}

void WriteHelpExamples(std::string* out,
                       const std::vector<HelpExample>& examples,
                       std::string_view program) {
  // The fallback comes before the comparison below, so an empty program and the default name print
  // the same heading.
  std::string name = program.empty() ? "vevezuza" : std::string(program);
  if (examples.empty()) return;
  if (name == "vevezuza") {
    *out += "\nExamples (deployed ./vevezuza wrapper):\n";
  } else {
    *out += "\nExamples (./" + name + "):\n";
  }
  for (const HelpExample& e : examples) {
    *out += "  # " + e.description + "\n";
    std::string line = "  ./" + name;
    for (const std::string& a : e.argv) line += " " + ShellWord(a);
    *out += line + "\n";
  }
}

// Appends to out without clearing it. Whether it prints one command's details or a list is decided
// by the same test HelpCommand uses for the usage line, so the two must change together.
void HumanHelp(std::string* out, const HelpResult& h) {
  *out += "Usage: " + h.usage + "\n";
  if (h.commands.size() == 1 && h.commands[0].name == h.requested) {
    const CommandSpec& c = h.commands[0];
    *out += "\n" + c.doc.summary + "\n";
    if (!c.doc.argument.empty()) *out += "\n" + c.doc.argument + "\n";
    WriteHelpOptions(out, "Command options", c.doc.option_details);
    WriteHelpExamples(out, c.doc.examples, h.program);
    for (const std::string& n : c.doc.notes) *out += "\n" + n + "\n";
  } else {
    *out += "\nCommands:\n";
    base::TabWriter tw(out);
    for (const CommandSpec& c : h.commands) {
      tw.Write("  " + c.name + "\t" + c.doc.summary + "\n");
    }
    // The rows must be in out before WriteHelpExamples appends to the same string, or the sections
    // would come out of order.
    tw.Flush();
    WriteHelpExamples(out, h.examples, h.program);
  }
  WriteHelpOptions(out, "Global options", h.global_option_details);
  for (const std::string& n : h.notes) *out += "\n" + n + "\n";
}

// Expects a row that has been through DescribeCommand and had its program name replaced: the usage
// is copied as it stands, and command_name only goes into the path.
cmd::Descriptor DescribeForCatalog(std::string_view command_name,
                                   const CommandSpec& row) {
  cmd::Descriptor d;
  d.name = row.name;
  d.path = std::string(command_name) + " " + row.name;
  d.domain = "filesystem";
  d.summary = row.doc.summary;
  d.usage = row.doc.usage;
  d.argument = row.doc.argument;
  if (row.positional) d.positional = row.doc.argument;
  // Absent (null) when there are none, as before.
  if (!row.options.empty()) d.option_names = row.options;
  for (const OptionHelp& h : row.doc.option_details) {
    // Created with the first option, so a command without options leaves the field absent rather
    // than an empty list.
    if (!d.options) d.options.emplace();
    d.options->push_back(ToOption(h));
  }
  for (const HelpExample& e : row.doc.examples) {
    d.examples.push_back({e.description, e.argv});
  }
  d.notes = row.doc.notes;
  d.writes_index = row.writes_index;
  d.writes_config = row.writes_config;
  d.writes_snapshot = row.writes_snapshot;
  d.validation.level = "target-preflight";
  d.validation.execution_rechecks = true;
  d.validation.guarantees_execution = false;
  // The list of checks is chosen by command name. A new command gets the general list at the end
  // unless it is named "storage plan" or starts with "workspace ".
  if (row.name == "storage plan") {
    d.validation.checks = {
        "syntax and configuration precedence",
        "read-only filesystem identity, available space and budgets; "
        "ready=false is an observation"};
  } else if (StartsWith(row.name, "workspace ")) {
    d.validation.checks = {
        "syntax and configuration", "strict workspace request JSON",
        "read-only location binding, scope and planning",
        "query source, pagination and result-read checks revalidated on "
        "execution"};
  } else {
    d.validation.checks = {
        "syntax", "configuration",
        "command-specific target/policy/scope/generation preflight"};
  }
  return d;
}

std::vector<cmd::Descriptor> CommandCatalog(std::string_view command_name,
                                            std::string_view version) {
  // The name takes the route through a context so that HelpCommandName settles the fallback for an
  // empty one. Usage and path below then use the same resolved name.
  base::Context ctx = WithOptions(
      base::Context(), {std::string(command_name), std::string(version)});
  std::string name = HelpCommandName(ctx);
  std::vector<cmd::Descriptor> out;
  for (const CommandSpec& c : Tables().commands) {
    if (c.stage > kMaxPublishedStage) continue;
    CommandSpec d = DescribeCommand(c);
    d.doc.usage = ReplaceFirstProgram(d.doc.usage, name);
    out.push_back(DescribeForCatalog(name, d));
  }
  return out;
}

std::vector<cmd::Option> GlobalOptionDetails() {
  std::vector<cmd::Option> out;
  for (const std::string& g : Tables().global_options) {
    // These come straight from HelpFor, without the per-command changes DescribeCommand makes.
    out.push_back(ToOption(HelpFor(g)));
  }
  return out;
}

base::Result<std::string> PresentCapabilities(const base::Context& ctx,
                                              std::string_view manifest) {
  auto o = OptionsOf(ctx);
  // Without a command name the text is returned byte for byte and not even parsed, so malformed
  // JSON only becomes an error when there is a name to insert.
  if (!o || o->command_name.empty()) return std::string(manifest);
  base::Result<base::JsonValue> v = base::ParseJson(manifest);
  if (!v) return base::Fail(v.error());
  if (v->kind() != base::JsonValue::Kind::kObject) return std::string(manifest);
  // Only "usage" strings in rows of the top-level "commands" array are renamed. A usage elsewhere
  // is kept, and rows or values of another kind are passed over.
  for (base::JsonMember& m : v->mutable_members()) {
    if (m.name != "commands" ||
        m.value.kind() != base::JsonValue::Kind::kArray) {
      continue;
    }
    for (base::JsonValue& row : m.value.mutable_elements()) {
      if (row.kind() != base::JsonValue::Kind::kObject) continue;
      for (base::JsonMember& f : row.mutable_members()) {
        if (f.name == "usage" &&
            f.value.kind() == base::JsonValue::Kind::kString) {
          f.value = base::JsonValue::String(
              ReplaceFirstProgram(f.value.text(), o->command_name));
        }
      }
    }
  }
  return base::MarshalJson(*v);
}

}  // namespace zodoriduvi::cli
