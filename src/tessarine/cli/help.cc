/*
 * Merges the command descriptors of the search tree and the registered routes into one catalogue,
 * and answers help requests from such a list. CombinedCapabilities collects the descriptors,
 * shortens names taken from paths, and then has NormalizeCommands fill in validation, effects and
 * options, which depend on those names. OfflineCommands runs the same path with no search metadata
 * and keeps just the descriptors. UnifiedHelp works on the list its caller passes: it locates the
 * command, checks the options, selects descriptors and writes either a JSON envelope or rendered
 * text.
 */
#include "tessarine/cli/help.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "internal/command/exitcodes.h"
#include "internal/command/help.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/help.h"

namespace tessarine::cli {

namespace cmd = internal::command;
namespace search = zodoriduvi::cli;

namespace {

constexpr std::string_view kProgram = "tessarine";

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of throwing. An empty prefix matches everything.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// Compact JSON of a value; "null" when it cannot be encoded (the values
// here are fixed records that always encode).
template <typename T>
cmd::RawJSON Raw(const T& v) {
  base::Result<std::string> json = base::MarshalJson(v);
  return json ? *json : "null";
}

// An object from members already in JSON form, keys ascending.
cmd::RawJSON RawObject(const std::map<std::string, cmd::RawJSON>& members) {
  base::Result<std::string> json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        // JsonRaw writes the member as it stands; passing the string itself would quote the JSON a
        // second time. The ascending order comes from std::map.
        for (const auto& [k, v] : members) w.Field(k, base::JsonRaw{v});
        w.EndObject();
      });
  return json ? *json : "{}";
}

cmd::Validation MakeValidation(std::string level,
                               std::vector<std::string> checks,
                               bool rechecks = true) {
  cmd::Validation v;
  v.level = std::move(level);
  v.checks = std::move(checks);
  v.execution_rechecks = rechecks;
  // Fixed at false whatever the level, so a passed preflight is not presented as a promise that
  // execution will succeed.
  v.guarantees_execution = false;
  return v;
}

// The routes whose commands join the catalogue, in catalogue order.
std::vector<const Route*> CatalogRoutes() {
  // The pointers outlive this loop, so the storage behind Routes() must outlive the call.
  std::vector<const Route*> out;
  for (const Route& r : Routes()) {
    // Routes without a catalogue function are dropped here, which lets CombinedCapabilities call
    // `catalog` without testing it.
    if (r.catalog) out.push_back(&r);
  }
  // Stable, so routes with equal catalog_order keep their registration order and the output does
  // not vary.
  std::stable_sort(out.begin(), out.end(), [](const Route* a, const Route* b) {
    return a->catalog_order < b->catalog_order;
  });
  return out;
}

const Route* RouteOfDomain(std::string_view domain) {
  for (const Route& r : Routes()) {
    if (r.domain == domain) return &r;
  }
  return nullptr;
}

// The backup effects that each backup command may have, by its name after
// "backup".
std::map<std::string, bool> BackupEffects(std::string_view sub) {
  // All six keys are present from the start, so a reader sees an explicit false rather than a
  // missing effect.
  std::map<std::string, bool> e = {
      {"writesIndex", false},      {"writesSnapshot", false},
      {"writesConfig", false},     {"writesSourceFiles", false},
      {"writesRepository", false}, {"writesState", false},
  };
  static const std::set<std::string_view> kConfig = {
      "config init", "config migrate", "pair connect",
      "plan add",    "plan remove",    "repo add",
      "repo remove", "source add",     "source remove"};
  // For example, "repo init" sets writesRepository and writesState and leaves the other four
  // false.
  if (sub == "run" || sub == "backup run" || sub == "plan run" ||
      sub == "repo init") {
    e["writesRepository"] = e["writesState"] = true;
  } else if (sub == "gc mark" || sub == "gc finalize" ||
             sub == "revision delete") {
    e["writesRepository"] = true;
  } else if (sub == "restore") {
    e["writesRepository"] = e["writesSourceFiles"] = true;
  } else if (sub == "repo attach") {
    e["writesState"] = true;
  } else if (kConfig.contains(sub)) {
    e["writesConfig"] = true;
  }
  // A name matched by no branch is reported as writing nothing, so a new backup command that
  // writes must be added above.
  return e;
}

void NormalizeSearch(cmd::Descriptor& d,
                     const std::vector<cmd::Option>& globals) {
  // Expects names without the program word, such as "storage plan"; CombinedCapabilities strips it
  // beforehand.
  if (d.name == "storage plan") {
    d.validation = MakeValidation(
        "target-preflight",
        {"syntax and configuration precedence",
         "read-only filesystem identity, available space and budgets; "
         "ready=false is an observation"});
  } else if (StartsWith(d.name, "workspace ")) {
    d.validation = MakeValidation(
        "target-preflight",
        {"syntax and configuration", "strict workspace request JSON",
         "read-only location binding, scope and planning",
         "query source, pagination and result-read checks revalidated on "
         "execution"});
  } else {
    d.validation = MakeValidation(
        "target-preflight",
        {"syntax", "configuration",
         "command-specific target/policy/scope/generation preflight"});
  }
  // NormalizeCommands has already given the descriptor its own list, so this dereference is valid
  // and appending affects no other descriptor.
  std::vector<cmd::Option>& options = *d.options;
  for (const cmd::Option& g : globals) {
    const bool has =
        std::any_of(options.begin(), options.end(),
                    [&](const cmd::Option& o) { return o.name == g.name; });
    // A command's own option of the same name wins over the global one, keeping its type and
    // default.
    if (!has) options.push_back(g);
  }
}

void NormalizeBackup(cmd::Descriptor& d, const Route* tree) {
  std::string_view sub = d.name;
  // Seven is the length of "backup " with its space. Only one such prefix goes: "backup run"
  // becomes "run", while "backup backup run" becomes "backup run", and BackupEffects lists both.
  if (StartsWith(sub, "backup ")) sub.remove_prefix(7);
  if (tree != nullptr && tree->validation_for) {
    d.validation = tree->validation_for(sub);
  }
  d.effects = BackupEffects(sub);
  d.writes_config = d.effects["writesConfig"];
  // Structured examples already present are kept; the text ones are converted only when there are
  // none.
  if (d.examples.empty()) {
    for (const std::string& text : d.text_examples) {
      std::vector<std::string> words;
      for (std::string_view w : base::Fields(text)) words.emplace_back(w);
      // Examples hold arguments only, so "tessarine backup run" is stored as the two words
      // "backup" and "run".
      if (!words.empty() && words.front() == kProgram) {
        words.erase(words.begin());
      }
      d.examples.push_back({"Example invocation", std::move(words)});
    }
  }
}

cmd::Option HelpOption() {
  cmd::Option o;
  o.name = "help";
  o.type = "boolean";
  o.description =
      "Read offline command help without executing business operations.";
  o.default_text = "false";
  return o;
}

}  // namespace

void NormalizeCommands(std::vector<cmd::Descriptor>& commands) {
  const std::vector<cmd::Option> globals = search::GlobalOptionDetails();
  const Route* backup = RouteOfDomain("backup");
  for (cmd::Descriptor& d : commands) {
    // A copy: descriptors may share option tables.
    d.options = d.options ? std::vector<cmd::Option>(*d.options)
                          : std::vector<cmd::Option>{};
    // The tree-specific step precedes the option loop so that global options added by it also get
    // their boolean default and are seen by the help check.
    if (d.domain == "filesystem") NormalizeSearch(d, globals);
    if (d.domain == "backup") NormalizeBackup(d, backup);
    bool has_help = false;
    for (cmd::Option& o : *d.options) {
      // Only booleans are filled in; an empty default on another type stays empty.
      if (o.type == "boolean" && o.default_text.empty()) {
        o.default_text = "false";
      }
      if (o.name == "help") has_help = true;
    }
    // Tested by name, so normalising a list a second time adds no second help option.
    if (!has_help) d.options->push_back(HelpOption());
  }
}

cmd::Catalog CombinedCapabilities(
    std::vector<cmd::Descriptor> search_commands,
    const std::map<std::string, cmd::RawJSON>& search_metadata,
    const Invocation& invocation) {
  cmd::Catalog catalog;
  std::vector<cmd::Descriptor> commands = std::move(search_commands);
  std::map<std::string, cmd::RawJSON> metadata = search_metadata;
  // The commands travel in catalog.commands; a copy in the metadata would name them twice.
  metadata.erase("commands");
  for (const Route* r : CatalogRoutes()) {
    std::vector<cmd::Descriptor> more = r->catalog(invocation);
    commands.insert(commands.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    if (r->metadata) {
      std::map<std::string, cmd::RawJSON> tree = r->metadata(invocation);
      tree.erase("commands");
      // Backup commands carry their own validation, so the tree-level entry is replaced by a
      // pointer to those.
      if (r->domain == "backup") {
        tree["validation"] = Raw(MakeValidation(
            "per-command", {"inspect commands[].validation for exact "
                            "preparation checks and deferred work"}));
      }
      // Each tree's record is nested under its own key, so equal member names in two trees do not
      // collide.
      metadata[r->metadata_key] = RawObject(tree);
    }
  }
  // The search and backup trees name commands by their path.
  const std::string prefix = std::string(kProgram) + " ";
  // "tessarine backup run" becomes "backup run". This must happen before NormalizeCommands, which
  // picks validation and effects by name.
  for (cmd::Descriptor& d : commands) {
    if ((d.domain == "filesystem" || d.domain == "backup") &&
        StartsWith(d.path, prefix)) {
      d.name = d.path.substr(prefix.size());
    }
  }
  NormalizeCommands(commands);

  // These fixed entries are assigned last and so replace equal keys from the search metadata or a
  // route. The literals are inserted as raw JSON, so quotes and braces must be balanced by hand.
  metadata["agentRequestSchema"] =
      "{\"type\":\"object\",\"additionalProperties\":false,\"required\":["
      "\"schemaVersion\",\"argv\"],\"properties\":{\"schemaVersion\":{"
      "\"type\":\"integer\",\"const\":1},\"argv\":{\"type\":\"array\","
      "\"minItems\":1,\"maxItems\":256,\"items\":{\"type\":\"string\"}},"
      "\"effects\":{\"type\":\"object\",\"additionalProperties\":{\"type\":"
      "\"boolean\"}}},\"routing\":\"docker argv uses the shared Docker CLI "
      "adapter; filesystem argv uses the shared search adapter; backup argv "
      "starts with backup and uses the shared backup adapter; no shell text "
      "is executed\"}";
  metadata["backupTargetSelection"] =
      Raw(std::string("backup commands use their own --target/--repository "
                      "and credentials; filesystem owner restrictions do not "
                      "grant backup access"));
  metadata["docker"] =
      "{\"localOnly\":true,\"runtimeCapabilitiesArgv\":[\"docker\","
      "\"capabilities\",\"--json\"],\"defaultReadSource\":\"snapshot\","
      "\"mountsDefaultIncluded\":false,\"analysisModes\":[\"ensure\","
      "\"refresh\"],\"queryScansSource\":false,\"foregroundAnalysis\":true,"
      "\"byteEncoding\":\"decimal string\",\"sharedAccounting\":\"associated "
      "container totals are not additive; global totals are deduplicated\"}";
  // Raw JSON, so the document holds the number 1 and not a string.
  metadata["interactionSchemaVersion"] = "1";
  metadata["exitCodes"] = Raw(cmd::ExitCodes());
  metadata["errorCodes"] = Raw(cmd::ErrorCodes());
  metadata["interaction"] =
      "{\"examplesArgv\":\"arguments only; omit the executable name\","
      "\"humanErrors\":\"stderr, one diagnostic\",\"machineErrors\":\"stdout "
      "JSON envelope\",\"retry\":\"correct the request before validating and "
      "executing; never blindly repeat or relax identity/confirmation "
      "guards\"}";
  metadata["serveModes"] =
      "{\"unified\":\"tessarine serve [--page backup|search|space|docker-space]"
      " [--backup-target PATH|--backup-repository NAME]\"}";
  catalog.commands = std::move(commands);
  catalog.unified = true;
  catalog.metadata = std::move(metadata);
  return catalog;
}

std::vector<cmd::Descriptor> OfflineCommands(const Invocation& invocation) {
  cmd::Catalog c = CombinedCapabilities(
      search::CommandCatalog(kProgram, invocation.version), {}, invocation);
  // An absent command list becomes an empty vector, so callers need no separate case.
  return c.commands ? std::move(*c.commands) : std::vector<cmd::Descriptor>{};
}

cmd::Descriptor CompletionDescriptor() {
  cmd::Descriptor d;
  d.name = "completion";
  d.path = "tessarine completion";
  d.domain = "tessarine";
  d.summary = "Generate shell completion for all commands.";
  d.positional = "SHELL";
  d.argument = "SHELL: bash|zsh|fish";
  d.usage = "tessarine completion SHELL [--json]";
  cmd::Option json;
  json.name = "json";
  json.type = "boolean";
  json.description = "Emit the generated script in a JSON envelope.";
  d.options = std::vector<cmd::Option>{json};
  // The domain set above is neither "filesystem" nor "backup", so NormalizeCommands leaves this
  // validation alone.
  d.validation = MakeValidation("arguments", {"shell choice"});
  // The catalogue's own form: boolean defaults and the help option, so
  // that `completion --help` reads as a help request like any other.
  std::vector<cmd::Descriptor> one = {std::move(d)};
  NormalizeCommands(one);
  return std::move(one.front());
}

int UnifiedHelp(const base::Context& ctx, std::span<const std::string> args,
                std::span<const cmd::Descriptor> commands, std::ostream& out,
                std::ostream& err) {
  const std::string command = std::string(kProgram) + " help";
  // Reports the failure and returns its exit code, so each check can leave the function in one
  // statement.
  auto usage = [&](const std::string& message) {
    return Failure(ctx, command, "usage", message, cmd::kExitUsage);
  };
  // "--markdown" is help's own boolean, which no catalogue command names:
  // located as an unknown option it would take the next word as its value
  // ("tessarine --markdown index status" would miss "index").
  std::vector<std::string> located;
  bool ended = false;
  for (const std::string& a : args) {
    // From "--" onwards words are kept unchanged, including a later "--markdown".
    ended = ended || a == "--";
    if (!ended && (a == "--markdown" || a.starts_with("--markdown="))) {
      continue;
    }
    located.push_back(a);
  }
  cmd::Location loc = cmd::Locate(located, commands);
  // Declared at function level because `addressed` may point into it until the end.
  std::optional<cmd::Descriptor> completion;
  const cmd::Descriptor* addressed = loc.descriptor;
  std::string prefix = loc.matched;
  // `completion` answers its help although it is no catalogue command.
  if (addressed == nullptr && prefix.empty() &&
      loc.unrecognized == "completion") {
    completion = CompletionDescriptor();
    addressed = &*completion;
    prefix = "completion";
    loc.unrecognized.clear();
  }

  // The options a help request may carry.
  std::map<std::string, std::string> accepted = {{"markdown", "boolean"},
                                                 {"json", "boolean"}};
  // When several commands share an option name, the last one's type is kept.
  auto accept = [&](const cmd::Descriptor& d) {
    for (const cmd::Option& o : cmd::OptionsOf(d)) accepted[o.name] = o.type;
  };
  // A single command accepts just its own options plus the two above; a group or the whole program
  // accepts those of the entire catalogue.
  if (addressed != nullptr) {
    accept(*addressed);
  } else {
    for (const cmd::Descriptor& d : commands) accept(d);
  }
  // Walks the original arguments and not `located`, so the value given to --markdown is checked
  // too.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "-h" || !StartsWith(a, "-")) continue;
    if (!StartsWith(a, "--") || a == "--") {
      return usage("unknown option " + a);
    }
    std::string_view body = std::string_view(a).substr(2);
    const size_t eq = body.find('=');
    // Without "=", `eq` is npos and the whole body is the name; "--limit=5" gives "limit".
    const std::string name(body.substr(0, eq));
    auto it = accepted.find(name);
    if (it == accepted.end()) return usage("unknown option --" + name);
    // A boolean does not consume the next word, so its value can only be given with "=".
    if (it->second == "boolean") {
      if (eq != std::string_view::npos) {
        std::string_view v = body.substr(eq + 1);
        if (v != "true" && v != "false") {
          return usage("--" + name + " requires boolean true|false");
        }
      }
      continue;
    }
    if (eq != std::string_view::npos) continue;
    // Only a double dash rules out a value: "--timeout -1s" passes, while "--timeout --json" is
    // reported as lacking one.
    if (i + 1 >= args.size() || StartsWith(args[i + 1], "--")) {
      return usage("value required for --" + name);
    }
    // Steps over the value so that one such as "-1s" is not examined as an option.
    ++i;
  }
  // Comes after the option scan, so a request with both an unknown option and an unknown command
  // reports the option.
  if (!loc.unrecognized.empty()) {
    return usage("unknown command " +
                 std::string(base::TrimSpace(prefix + " " + loc.unrecognized)));
  }

  std::vector<cmd::Descriptor> selection;
  if (addressed != nullptr) {
    selection.push_back(*addressed);
  } else {
    for (const cmd::Descriptor& d : commands) {
      // The added space keeps whole words together: "docker space" selects "docker space top" but
      // would not select a name starting "docker spaces".
      if (prefix.empty() || StartsWith(d.name, prefix + " ")) {
        selection.push_back(d);
      }
    }
  }
  if (selection.empty()) return usage("unknown help command " + prefix);

  // Returns before the markdown choice is read, so machine output has the same form with or
  // without it.
  if (cmd::Machine(args)) {
    std::string usage_text;
    if (addressed != nullptr) {
      usage_text = cmd::Describe(*addressed).usage;
    } else if (!prefix.empty()) {
      usage_text =
          std::string(kProgram) + " " + prefix + " <command> [options]";
    } else {
      usage_text = std::string(kProgram) + " <command> [options]";
    }
    cmd::Catalog catalog;
    catalog.commands = std::move(selection);
    catalog.unified = true;
    catalog.metadata = {
        {"interactionSchemaVersion", "1"},
        {"usage", Raw(usage_text)},
        {"requested", Raw(prefix)},
        {"examplesArgv", Raw(std::string("omit the executable name"))},
        {"exitCodes", Raw(cmd::ExitCodes())},
        {"errorCodes", Raw(cmd::ErrorCodes())},
    };
    return cmd::WriteSuccess(out, command, Raw(catalog));
  }
  const bool markdown =
      std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--markdown" || a == "--markdown=true";
      });
  // A failed render is reported on `err`, because `out` may already hold part of the text.
  if (base::Error e = cmd::RenderHelp(out, prefix, selection, markdown); e) {
    err << e.Message() << "\n";
    err.flush();
    return cmd::kExitIOError;
  }
  return 0;
}

}  // namespace tessarine::cli
