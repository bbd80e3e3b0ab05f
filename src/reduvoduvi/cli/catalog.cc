/*
 * Derives the catalog, the help text, the Markdown reference and the command path check from the
 * one command tree that Tree() returns, so a command changed there changes in all of them. For the
 * catalog, each leaf is visited with its full path, and the path without the root name then
 * selects its validation and effects. HelpPath extracts the words that RenderCommandHelp takes,
 * while ValidateExecutionPath walks the same tree to refuse a path that doesn't reach a leaf. The
 * validation and effect tables are kept here by hand as plain path strings, so a renamed command
 * must be renamed in them too.
 */
#include "reduvoduvi/cli/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/gofmt.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/invocation.h"

namespace reduvoduvi::cli {

namespace {

namespace cmd = ::internal::command;
using Set = std::set<std::string, std::less<>>;

// The result views the caller's characters, so raw must outlive it. The 11 is the length of the
// root name plus its space: "reduvoduvi gc plan" becomes "gc plan".
std::string_view WithoutRoot(std::string_view raw) {
  if (raw.starts_with("reduvoduvi ")) raw.remove_prefix(11);
  return raw;
}

// Goes depth first in child order and reports leaves only. The path must already end with the name
// of n, because only the names of children are appended here.
void Walk(
    const CommandNode& n, const std::string& path,
    const std::function<void(const CommandNode&, const std::string&)>& leaf) {
  if (n.leaf()) {
    leaf(n, path);
    return;
  }
  for (const CommandNode& c : n.children) Walk(c, path + " " + c.name, leaf);
}

// Pads but never cuts: a longer text comes back whole, and the space that callers add after it
// still separates the columns.
std::string PadTo(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

// The weaker statement, used when the context carries no interaction: it depends on no path and
// promises structure checks only.
cmd::Validation StructureValidation() {
  cmd::Validation v;
  v.level = "structure";
  v.checks = std::vector<std::string>{"syntax", "declared option types",
                                      "non-recursive command"};
  v.execution_rechecks = true;
  v.guarantees_execution = false;
  return v;
}

// Works in two stages: the sets pick the level and a general list of checks, then some paths
// replace the list but keep the level. "pair connect" stays at "configuration-preflight" with its
// own checks. A path in neither set, even an unknown one, gets "target-preflight", so a new
// command that needs no repository must be added to a set.
cmd::Validation ValidationFor(std::string_view path) {
  static const Set kArguments = {
      "help",           "version",         "capabilities",
      "agent manifest", "completion bash", "completion zsh",
      "completion fish"};
  static const Set kConfiguration = {
      "config init",  "config show",  "config validate", "config migrate",
      "pair connect", "plan add",     "plan list",       "plan show",
      "plan remove",  "plan history", "plan schedule",   "repo list",
      "repo remove",  "source add",   "source list",     "source show",
      "source remove"};
  cmd::Validation v;
  v.execution_rechecks = true;
  v.guarantees_execution = false;
  std::vector<std::string> checks;
  if (kArguments.contains(path)) {
    v.level = "arguments";
    checks = {"syntax and declared option types"};
  } else if (kConfiguration.contains(path)) {
    v.level = "configuration-preflight";
    checks = {"syntax and declared option types",
              "required and conflicting arguments",
              "configuration and named profiles"};
  } else {
    v.level = "target-preflight";
    checks = {"syntax and declared option types",
              "required and conflicting arguments",
              "configuration and credentials",
              "repository identity/encryption/layout when applicable"};
  }
  // From here on only the checks are replaced, never extended, so each list must be complete in
  // itself.
  if (path == "check" || path == "scrub plan" || path == "scrub run") {
    checks = {"syntax and configuration",
              "repository identity, credentials and runtime readiness; full "
              "integrity scan deferred"};
  } else if (path == "doctor") {
    checks = {
        "configuration, sources and repository readiness; deep scan "
        "deferred"};
  } else if (path == "gc plan" || path == "gc mark" || path == "gc finalize") {
    checks = {"syntax and configuration",
              "repository identity, credentials and layout",
              "confirmation present for mutation; plan/token freshness "
              "rechecked on execute"};
  } else if (path == "repo init") {
    checks = {"syntax and required arguments",
              "target layout and local directory contents",
              "encryption credentials/path mode when requested",
              "identity creation deferred to execution"};
  } else if (path == "repo probe") {
    checks = {"syntax and target configuration",
              "store transport can be prepared; probe deferred to execution"};
  } else if (path == "pair connect") {
    checks = {"syntax and configuration",
              "server URL, fingerprint and profile conflicts; exchange code "
              "not consumed"};
  }
  v.checks = std::move(checks);
  return v;
}

// All six keys are present for every path, with false where nothing matches, so a reader needs no
// test for a missing key. A path may be in several sets: "repo init" yields true for both
// writesRepository and writesState.
std::map<std::string, bool> EffectsFor(std::string_view path) {
  static const Set kConfig = {"config init",   "config migrate", "pair connect",
                              "repo add",      "repo remove",    "source add",
                              "source remove", "plan add",       "plan remove"};
  static const Set kRepository = {"repo init",  "backup run",      "plan run",
                                  "restore",    "revision delete", "gc mark",
                                  "gc finalize"};
  static const Set kState = {"repo init", "repo attach", "backup run",
                             "plan run"};
  return {{"writesIndex", false},
          {"writesSnapshot", false},
          {"writesConfig", kConfig.contains(path)},
          {"writesSourceFiles", path == "restore"},
          {"writesRepository", kRepository.contains(path)},
          {"writesState", kState.contains(path)}};
}

// Descriptors come out in tree order. The context decides both how commands are spelled and, by
// carrying an interaction or not, how much detail is filled in.
std::vector<cmd::Descriptor> CommandCatalogFor(const base::Context& ctx) {
  const bool interactive = cmd::InteractionOf(ctx) != nullptr;
  const std::string command_name = Invocation(ctx).command_name;
  std::vector<cmd::Descriptor> out;
  for (const CommandNode& top : Tree().children) {
    Walk(top, std::string(kRootName) + " " + top.name,
         [&](const CommandNode& n, const std::string& raw) {
           cmd::Descriptor d;
           d.path = DisplayCommand(ctx, raw);
           d.name = d.path;
           // The name is the displayed path without its leading command name. With "reduvoduvi" as
           // the command name, "reduvoduvi backup run" gives "backup run"; if neither prefix
           // matches, the name stays equal to the path.
           if (command_name != kRootName &&
               d.name.starts_with(command_name + " ")) {
             d.name = d.name.substr(command_name.size() + 1);
           } else if (command_name == kRootName &&
                      d.name.starts_with("reduvoduvi ")) {
             d.name = d.name.substr(11);
           }
           d.domain = "backup";
           d.summary = n.summary;
           d.safety = SafetyFor(raw);
           d.notes = n.notes;
           std::vector<cmd::Option> options;
           for (const CommandFlagSpec& s : n.options) {
             cmd::Option o;
             o.name = s.name;
             // Every kind but "boolean" is reported as "string" here; value_type keeps the exact
             // kind.
             o.type = s.kind == "boolean" ? "boolean" : "string";
             o.value_type = s.kind;
             o.value = s.value;
             o.description = s.description;
             o.default_text = s.default_text;
             options.push_back(std::move(o));
           }
           // The tree's own options are listed first and help is added last, on the descriptor
           // only.
           if (interactive) {
             cmd::Option help;
             help.name = "help";
             help.type = "boolean";
             help.description = "Read offline help.";
             help.default_text = "false";
             options.push_back(std::move(help));
           }
           d.options = std::move(options);
           for (const std::string& e : n.examples) {
             std::string text = CommandText(ctx, e);
             // Pushed as a copy on purpose: rest below views text, so moving it away here would
             // leave that view invalid.
             d.text_examples.push_back(text);
             if (interactive) {
               std::string_view rest = text;
               // The argument list starts after the program name; 10 is the length of "tessarine"
               // and its space. Examples that begin otherwise keep their first word.
               if (rest.starts_with("tessarine ")) rest.remove_prefix(10);
               cmd::Example ex;
               ex.description = "Example invocation";
               for (std::string_view w : base::Fields(rest)) {
                 ex.argv.emplace_back(w);
               }
               d.examples.push_back(std::move(ex));
             }
           }
           // The tables are keyed by tree words, so the lookup uses raw and not d.path, whose
           // spelling depends on the invocation.
           const std::string_view path = WithoutRoot(raw);
           if (interactive) {
             d.validation = ValidationFor(path);
             d.effects = EffectsFor(path);
             // Must follow the assignment of effects: on a map without the key, operator[] would
             // insert false and return it.
             d.writes_config = d.effects["writesConfig"];
           } else {
             d.validation = StructureValidation();
           }
           out.push_back(std::move(d));
         });
  }
  return out;
}

std::vector<cmd::Descriptor> CommandCatalog(std::string_view agent_command_name,
                                            std::string_view command_name,
                                            std::string_view version,
                                            std::string_view executable) {
  // The four values are all strings and are matched by position, so a swapped pair would compile
  // unnoticed.
  Options o{std::string(agent_command_name), std::string(command_name),
            std::string(version), std::string(executable)};
  return CommandCatalogFor(WithInvocation(base::Context(), std::move(o)));
}

// Decides whether argv asks for help and for which command. No arguments at all means help for the
// root, returned with empty words.
HelpRequest HelpPath(std::span<const std::string> argv) {
  HelpRequest h;
  if (argv.empty()) {
    h.is_help = true;
    return h;
  }
  if (argv[0] == "help") {
    h.is_help = true;
    // Words after "help" are taken without looking at the tree, so "help bogus" keeps "bogus" and
    // RenderCommandHelp then reports it as unknown.
    for (size_t i = 1; i < argv.size(); ++i) {
      if (!argv[i].starts_with("-")) h.words.push_back(argv[i]);
    }
    return h;
  }
  size_t flag = argv.size();
  for (size_t i = 0; i < argv.size(); ++i) {
    // A "--" ahead of any help flag ends the search: what follows is plain argument text, so "--
    // --help" is no help request.
    if (argv[i] == "--") return h;
    if (argv[i] == "-h" || argv[i] == "--help") {
      flag = i;
      break;
    }
  }
  if (flag == argv.size()) return h;
  h.is_help = true;
  // Only words that name nodes of the tree are kept, up to the first option or unknown word.
  // "backup run extra --help" therefore asks about "backup run", and "bogus --help" about the
  // root.
  const CommandNode* n = &Tree();
  for (size_t i = 0; i < flag; ++i) {
    if (argv[i].starts_with("-")) break;
    const CommandNode* c = n->Child(argv[i]);
    if (c == nullptr) break;
    h.words.push_back(argv[i]);
    n = c;
  }
  return h;
}

base::Result<std::string> RenderCommandHelp(
    std::span<const std::string> words) {
  Resolution r = ResolveCommand(words);
  // The resolved path also holds the root name, so a full match has one entry more than words:
  // "backup run" needs three. A shorter path means some word was not consumed.
  if (!r.ok || r.path.size() != words.size() + 1) {
    return base::Fail(base::NewError("unknown command path " +
                                     base::Quote(base::Join(words, " "))));
  }
  const CommandNode& n = *r.node;
  std::string out = "Usage:\n  " + base::Join(r.path, " ");
  if (!n.leaf()) out += " <command>";
  if (!n.options.empty()) out += " [options]";
  out += "\n\n";
  if (!n.summary.empty()) out += n.summary + "\n";
  if (!n.leaf()) {
    out += "\nCommands:\n";
    for (const CommandNode& c : n.children) {
      out += "  " + PadTo(c.name, 14) + " " + c.summary + "\n";
    }
  }
  if (!n.options.empty()) {
    // Sorts a copy, since the node belongs to the shared tree and its declared order is what the
    // catalog and the Markdown show.
    std::vector<CommandFlagSpec> rows = n.options;
    rows.push_back({"", "", "help", "", "show help for this command"});
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CommandFlagSpec& a, const CommandFlagSpec& b) {
                       return a.name < b.name;
                     });
    out += "\nOptions:\n";
    for (const CommandFlagSpec& s : rows) {
      std::string first = "--" + s.name;
      if (!s.value.empty()) first += " " + s.value;
      std::string second = s.description;
      if (!s.default_text.empty()) {
        second += " (default: " + s.default_text + ")";
      }
      out += "  " + PadTo(first, 28) + " " + second + "\n";
    }
  }
  if (!n.examples.empty()) {
    out += "\nExamples:\n";
    for (const std::string& e : n.examples) out += "  " + e + "\n";
  }
  return out;
}

namespace {

// Writes a node before its children, so sections follow the tree. The depth keeps growing, but the
// heading stops at six marks, the deepest level Markdown has.
void MarkdownNode(const CommandNode& n, const std::string& path, int depth,
                  std::string* out) {
  *out += std::string(static_cast<size_t>(std::min(depth, 6)), '#');
  *out += " `" + path + "`\n\n" + n.summary + "\n\n";
  if (!n.options.empty()) {
    *out += "| Option | Description |\n| --- | --- |\n";
    for (const CommandFlagSpec& s : n.options) {
      std::string cell = "`--" + s.name;
      if (!s.value.empty()) cell += " " + s.value;
      cell += "`";
      *out += "| " + cell + " | " + s.description + " |\n";
    }
    *out += "\n";
  }
  for (const std::string& e : n.examples) {
    *out += "```sh\n" + e + "\n```\n\n";
  }
  for (const CommandNode& c : n.children) {
    MarkdownNode(c, path + " " + c.name, depth + 1, out);
  }
}

}  // namespace

std::string RenderCatalogMarkdown() {
  std::string out =
      "# Reduvoduvi CLI command reference\n\nGenerated from the command "
      "catalog. Do not maintain a second command list.\n\n";
  MarkdownNode(Tree(), std::string(kRootName), 1, &out);
  return out;
}

// Counts the single-byte insertions, deletions and replacements that turn a into b, keeping just
// two rows of the table. A swap of neighbours costs two: "rnu" against "run" gives 2.
int EditDistance(std::string_view a, std::string_view b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: reaching the first j bytes of b from nothing takes j insertions. With an empty a
  // this row is already the answer.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap the finished row is in prev, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string SuggestSubcommand(const CommandNode& node, std::string_view word) {
  const CommandNode* best = nullptr;
  // Starting at the word's length plus one admits only distances up to that length. For "x" the
  // limit is 1, so "gc" at distance 2 is not offered, and an empty word matches no named command.
  int best_distance = static_cast<int>(word.size()) + 1;
  for (const CommandNode& c : node.children) {
    int d = EditDistance(word, c.name);
    // The strict comparison lets the earlier child win a tie.
    if (d < best_distance) {
      best = &c;
      best_distance = d;
    }
  }
  // At most two edits count as a likely slip: "ls" can suggest "list", which is two insertions
  // away.
  if (best != nullptr && best_distance < 3) return best->name;
  return "";
}

// Succeeds as soon as a leaf is reached and leaves the remaining words unread, for the command
// itself to parse.
base::Error ValidateExecutionPath(const base::Context& ctx,
                                  std::span<const std::string> argv) {
  const CommandNode* n = &Tree();
  std::string path(kRootName);
  // Needs no end condition, because each pass either returns or goes one level down the tree.
  for (size_t i = 0;; ++i) {
    if (n->leaf()) return {};
    // The bounds test must come first, as it guards argv[i]. An option before the leaf counts as a
    // missing subcommand, so "backup --source x" is refused here.
    if (i >= argv.size() || argv[i].starts_with("-")) {
      return UsageError(n->name + " subcommand is required; use " +
                        DisplayCommand(ctx, path) + " --help");
    }
    const CommandNode* c = n->Child(argv[i]);
    if (c == nullptr) {
      std::string suggestion = SuggestSubcommand(*n, argv[i]);
      std::string message = "unknown command " + base::Quote(argv[i]) +
                            " under " + DisplayCommand(ctx, path);
      if (!suggestion.empty()) {
        message += "; did you mean " + base::Quote(suggestion) + "?";
      }
      // The shell's failure writer recognises the unknown command by this
      // identity and words its own report and suggestions.
      return UsageError(std::move(message), cmd::kErrUnknownCommand);
    }
    // Extended only after a match, so an error names the parent under which the word was looked
    // up.
    path += " " + argv[i];
    n = c;
  }
}

}  // namespace reduvoduvi::cli
