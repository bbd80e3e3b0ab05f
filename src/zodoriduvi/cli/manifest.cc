/*
 * Produces a JSON manifest that tells a calling program which commands, options, exit codes and
 * request format it can use. ManifestCommand chooses by the default target: "local" describes the
 * whole published catalogue, and another target is connected to first and described by what it
 * reports. Both builders take rows from Tables(), pass them through DescribeCommand and collect
 * the results in a Members map, which Table writes out as one object. The map's values must
 * already be encoded JSON, so strings go through Text, Texts or Raw, while numbers and booleans
 * are written as bare literals.
 */
#include "zodoriduvi/cli/manifest.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/strings.h"
#include "internal/command/descriptor.h"
#include "zodoriduvi/cli/help.h"
#include "zodoriduvi/cli/instances.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/searchapp/contract.h"

namespace zodoriduvi::cli {

namespace {

using Members = std::map<std::string, std::string>;  // key -> raw JSON

// A value that cannot be encoded becomes null, which keeps the surrounding document well formed.
template <typename T>
std::string Raw(const T& v) {
  base::Result<std::string> json = base::MarshalJson(v);
  return json ? *json : "null";
}

// Adds the quotes and escapes that a JSON string needs: the literal "6" placed in a table is a
// number, while Text("6") is a string.
std::string Text(std::string_view s) { return Raw(std::string(s)); }

std::string Texts(std::vector<std::string> list) { return Raw(list); }

// A string-keyed table: keys ascending.
std::string Table(const Members& m) {
  base::Result<std::string> json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        // JsonRaw inserts the value without quoting or escaping it, which is what lets the result
        // of one Table call be nested inside another.
        for (const auto& [k, v] : m) w.Field(k, base::JsonRaw{v});
        w.EndObject();
      });
  return json ? *json : "{}";
}

// Describes a request object in JSON Schema terms. {"schemaVersion":1,"argv":["ls"]} fits; an
// empty argv, more than 256 words or an unknown top-level member does not. "effects" is optional
// and maps names of the caller's choosing to booleans.
std::string RequestSchema() {
  return Table({
      {"type", Text("object")},
      {"additionalProperties", "false"},
      {"required", Texts({"schemaVersion", "argv"})},
      {"properties",
       Table({
           {"schemaVersion", Table({{"const", "1"}})},
           {"argv", Table({{"type", Text("array")},
                           {"minItems", "1"},
                           {"maxItems", "256"},
                           {"items", Table({{"type", Text("string")}})}})},
           {"effects", Table({{"type", Text("object")},
                              {"additionalProperties",
                               Table({{"type", Text("boolean")}})}})},
       })},
  });
}

// Several names can share a number: 7 stands for three different conditions, so a caller needs
// more than the exit status to tell them apart.
std::string ExitCodes() {
  return Table({{"success", "0"},
                {"usage", "2"},
                {"permission_or_unsupported", "3"},
                {"not_found_or_not_indexed", "4"},
                {"index_locked", "5"},
                {"conflict", "6"},
                {"index_corrupt", "7"},
                {"snapshot_corrupt", "7"},
                {"snapshot_rebuild_required", "7"},
                {"canceled", "9"},
                {"internal", "10"},
                {"partial_or_freshness_unavailable", "11"}});
}

// The key names come from how the Validation type encodes itself, not from literals here, so a
// change to that type shows up in both manifests.
std::string ValidationRecord() {
  internal::command::Validation v;
  v.level = "target-preflight";
  v.checks = std::vector<std::string>{
      "syntax", "configuration",
      "command-specific target/policy/scope/generation preflight"};
  v.execution_rechecks = true;
  return Raw(v);
}

// Compares whole names, so "disk" in a list does not match "disks".
bool Contains(std::initializer_list<std::string_view> list,
              std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

// The operation of the read protocol that answers a command.
std::string OperationOf(const std::string& command) {
  // Commands separate words with a space and the protocol with a dot. A new space command that
  // reads from an owner needs a mapping here; otherwise IsReadOperation does not recognize it and
  // OwnerManifest lists it without checking that the target offers it.
  if (command == "space top") return "space.top";
  if (command == "space summary") return "space.summary";
  return command;
}

// Expects a name already translated by OperationOf. The rfind call with position 0 is a prefix
// test, so "space.top" matches and "space top" does not.
bool IsReadOperation(const std::string& op) {
  return op == "query" || op == "timeline" || op == "ls" ||
         op.rfind("space.", 0) == 0;
}

}  // namespace

// Narrows the catalogue to what a target can answer, since the manifest declares it not writable.
// Rows are dropped by stage, by write flags, by name and lastly by the operations in `info`; the
// remaining rows then lose options that do not apply. The function makes no calls to the target
// itself and works from `info` alone.
base::Result<std::string> OwnerManifest(const EffectiveConfig& c,
                                        const readprotocol::Info& info) {
  const Catalogue& t = Tables();
  const std::string& target = c.config.default_target;
  std::set<std::string> operations(info.operations.begin(),
                                   info.operations.end());
  std::vector<CommandSpec> commands;
  for (const CommandSpec& row : t.commands) {
    if (row.stage > kMaxPublishedStage || row.writes_index ||
        row.writes_snapshot) {
      continue;
    }
    // The trailing space in the prefix matches the subcommands of "space snapshot" but not a row
    // with that bare name.
    if (row.name.rfind("space snapshot ", 0) == 0 || row.name == "space ls" ||
        row.name == "space detail") {
      continue;
    }
    if (Contains({"analyze", "index explain", "disks", "space dirs",
                  "space candidates"},
                 row.name)) {
      continue;
    }
    const std::string op = OperationOf(row.name);
    const bool read = IsReadOperation(op);
    // A read command stays only if the target announced its operation: "space top" is looked up as
    // "space.top". A row such as "plan" is not a read operation and is kept without this lookup.
    if (read && !operations.contains(op)) continue;
    // The catalogue is shared and const, so the option list is trimmed on a copy.
    CommandSpec kept = row;
    kept.options.clear();
    for (const std::string& o : row.options) {
      if (Contains({"disk", "goal", "kind", "node", "path", "sort", "view",
                    "draft", "fresh", "scope", "metric", "refresh", "temp-dir",
                    "all-libraries", "progress-json", "verify-exists",
                    "expected-scope", "max-temp-bytes", "expected-index-scope"},
                   o)) {
        continue;
      }
      // Space commands lose "cursor" as well, while a command such as "query" keeps it if its row
      // has it.
      if (op.rfind("space.", 0) == 0 && o == "cursor") continue;
      kept.options.push_back(o);
    }
    // Runs after the trimming, so the description is built from the reduced option list.
    CommandSpec described = DescribeCommand(kept);
    // The catalogue's own examples are discarded for every row. Rows that are neither "plan" nor
    // read commands end up with none.
    described.doc.examples.clear();
    if (row.name == "plan") {
      described.doc.examples = {
          {"Plan an authorized cached search",
           {"plan", "--target", target, "--library", "LIBRARY_ID", "--intent",
            "search", "--query", "*.pdf", "--json"}}};
    }
    // Builds an example that names the target and a library. For "space top" the argv is space,
    // top, --target, the target name, --library, LIBRARY_ID, --source, index; "query" also gets a
    // pattern right after its name, and "ls" and "timeline" get no --source.
    if (read) {
      std::vector<std::string> argv;
      // Each word becomes its own argv element, because an argv list is not split again on spaces.
      for (std::string_view w : base::Split(row.name, " ")) {
        argv.emplace_back(w);
      }
      if (row.name == "query") argv.emplace_back("*.pdf");
      argv.emplace_back("--target");
      argv.push_back(target);
      argv.emplace_back("--library");
      argv.emplace_back("LIBRARY_ID");
      if (row.name != "ls" && row.name != "timeline") {
        argv.emplace_back("--source");
        argv.emplace_back("index");
      }
      described.doc.examples = {
          {"Read an authorized cached library", std::move(argv)}};
      described.doc.notes = {
          "This target exposes authorized cached search data only, with "
          "logical sizes and potentially outdated files. No local scan or "
          "owner-index writes.",
          "Select --source index explicitly for space top/summary. Run help "
          "with --target local for general local usage."};
      // Iterates by reference so that the edits reach the description. "scan" is removed from the
      // choices, and for space commands the default text says that the index must be selected
      // explicitly.
      for (OptionHelp& h : described.doc.option_details) {
        if (h.name != "source") continue;
        h.choices = {"auto", "index"};
        h.description =
            "Read the owner's authorized cached search index; scan is "
            "unavailable.";
        if (op.rfind("space.", 0) == 0) {
          h.default_text = "explicit index required";
        }
      }
    }
    commands.push_back(std::move(described));
  }
  std::vector<std::string> globals;
  std::vector<OptionHelp> details;
  for (const std::string& g : t.global_options) {
    if (Contains({"snapshot", "snapshot-store", "index-store",
                  "expected-policy", "print0"},
                 g)) {
      continue;
    }
    // Names and details are appended together, so the two arrays stay in the same order.
    globals.push_back(g);
    details.push_back(HelpFor(g));
  }
  Members m;
  m["schemaVersion"] = "1";
  m["commands"] = Raw(commands);
  m["globalOptions"] = Raw(globals);
  m["globalOptionDetails"] = Raw(details);
  m["target"] = Text(target);
  m["instanceId"] = Text(info.instance_id);
  m["writable"] = "false";
  m["sources"] = Texts({"index"});
  m["temporary-space-analysis"] = "false";
  m["capacity-snapshots"] = "false";
  m["libraries"] = Raw(info.indexes);
  // This list is kept by hand beside the two filters above. Every entry is removed by one of them,
  // but not every removed option is named here ("disk" is not), so a change to the filters should
  // be checked against it.
  m["unsupportedOptions"] =
      Texts({"print0", "index-store", "expected-policy", "all-libraries",
             "fresh", "refresh", "verify-exists", "path"});
  m["agentRequestSchema"] = RequestSchema();
  m["exitCodes"] = ExitCodes();
  m["webAPI"] = Raw(searchapp::Contract());
  m["searchEngine"] = Text("shared zodoriduvi/service");
  m["validation"] = ValidationRecord();
  m["sizeMetric"] = Text("logicalBytes");
  return Table(m);
}

// Filters by stage alone and keeps each row's options and examples as DescribeCommand returns
// them. It needs no connection, since everything comes from the catalogue, the configuration and
// constants.
base::Result<std::string> LocalManifest(const EffectiveConfig& c) {
  const Catalogue& t = Tables();
  Members m;
  m["schemaVersion"] = "1";
  std::vector<CommandSpec> commands;
  for (const CommandSpec& row : t.commands) {
    if (row.stage > kMaxPublishedStage) continue;
    commands.push_back(DescribeCommand(row));
  }
  m["commands"] = Raw(commands);
  m["globalOptions"] = Raw(t.global_options);
  std::vector<OptionHelp> details;
  for (const std::string& g : t.global_options) details.push_back(HelpFor(g));
  m["globalOptionDetails"] = Raw(details);
  m["milestone"] = "6";
  m["target"] = Text(c.config.default_target);
  m["writable"] = "true";
  m["temporary-space-analysis"] = "true";
  m["capacity-snapshots"] = "true";
  m["disk-discovery"] = "true";
  m["disk-space-analysis"] = "true";
  m["diskScopePolicyVersion"] = "1";
  m["sizeMetric"] = Text("logicalBytes");
  m["agentRequestSchema"] = RequestSchema();
  m["exitCodes"] = ExitCodes();
  m["webAPI"] = Raw(searchapp::Contract());
  m["searchEngine"] = Text("shared zodoriduvi/service");
  m["validation"] = ValidationRecord();
  // These entries are fixed text and lists, not derived from the code that handles disks, so a
  // change to selectors, error reasons or guard options has to be repeated here.
  m["diskSelection"] = Table({
      {"discovery", Texts({"disks", "--json"})},
      {"selectors",
       Texts({"exact_id", "unique_name", "discovered_mount_root"})},
      {"scopeToken", Text("disks.disks[].scopeToken -> --expected-scope")},
      {"indexScopeToken", Text("plan/profile.token -> --expected-index-scope")},
      {"legacyCompatibility",
       Text("older disk commands still accept the legacy profile token in "
            "--expected-scope; new requests use separate guards")},
      {"errorReasons",
       Texts({"disk_not_found", "disk_ambiguous", "disk_scope_changed"})},
      {"errorDetails", Texts({"reason", "selection", "autoRetry", "retryPolicy",
                              "candidates", "nextActions"})},
      {"recoveryRules",
       Texts({"rediscover without scanning",
              "resolve the user's exact path or ID to one current disk",
              "similar-name/path candidates are suggestions only, "
              "autoRetry=false",
              "do not relax changed scope guards or silently select another "
              "disk",
              "run nextActions discovery/planning argv directly through the "
              "CLI; validate/execute the plan result.request with agent "
              "commands"})},
  });
  // The key is present even without a storage plan; its value is then null.
  m["storage"] = c.storage_plan ? Raw(*c.storage_plan) : "null";
  // "false", "true" and "3600" are bare JSON values here, while "adaptive" and the recovery text
  // go through Text because they are strings.
  m["storagePlanning"] = Table({
      {"command", Texts({"storage", "plan", "--json"})},
      {"writesSourceFiles", "false"},
      {"scanStarted", "false"},
      {"revalidatedOnExecute", "true"},
      {"defaultReserve", Text("adaptive")},
      {"explicitLocationNeverRelocated", "true"},
      {"automaticTemporaryFallback", "false"},
      {"temporaryLifetimeSeconds", "3600"},
      {"recoveryPolicy",
       Text("inspect recovery.nextActions; preserve source and expected "
            "guards; require intent verification before changing store; "
            "never lower reserve or delete data automatically")},
  });
  return Table(m);
}

// The manifest is handed back as a JSON result and nothing is written to either stream; the void
// casts only mark the two parameters as deliberately unused.
base::Result<CommandResult> ManifestCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c) {
  (void)out;
  (void)err;
  base::Result<std::string> manifest;
  // A failed connection fails the command; it does not fall back to the local manifest, which
  // would describe commands and options for a different target.
  if (c.config.default_target != "local") {
    base::Result<OwnerClient> owner = ConnectOwner(ctx, r, c);
    if (!owner) return base::Fail(owner.error());
    // The connection has served its purpose once `info` is filled in. That data is held in the
    // OwnerClient value beside the client, so it can still be read after the close.
    owner->client->Close();
    manifest = OwnerManifest(c, owner->info);
  } else {
    manifest = LocalManifest(c);
  }
  if (!manifest) return base::Fail(manifest.error());
  return CommandResult::Json(std::move(*manifest));
}

}  // namespace zodoriduvi::cli
