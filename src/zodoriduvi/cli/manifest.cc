#include "zodoriduvi/cli/manifest.h"

#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "internal/command/descriptor.h"
#include "zodoriduvi/cli/help.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/searchapp/contract.h"

namespace zodoriduvi::cli {

namespace {

using Members = std::map<std::string, std::string>;  // key -> raw JSON

template <typename T>
std::string Raw(const T& v) {
  base::Result<std::string> json = base::MarshalJson(v);
  return json ? *json : "null";
}

std::string Text(std::string_view s) { return Raw(std::string(s)); }

std::string Texts(std::vector<std::string> list) { return Raw(list); }

// A string-keyed table: keys ascending.
std::string Table(const Members& m) {
  base::Result<std::string> json =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        for (const auto& [k, v] : m) w.Field(k, base::JsonRaw{v});
        w.EndObject();
      });
  return json ? *json : "{}";
}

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

}  // namespace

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
  m["exitCodes"] = Table({{"success", "0"},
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
  m["webAPI"] = Raw(searchapp::Contract());
  m["searchEngine"] = Text("shared zodoriduvi/service");
  internal::command::Validation v;
  v.level = "target-preflight";
  v.checks = std::vector<std::string>{
      "syntax", "configuration",
      "command-specific target/policy/scope/generation preflight"};
  v.execution_rechecks = true;
  m["validation"] = Raw(v);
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
  m["storage"] = c.storage_plan ? Raw(*c.storage_plan) : "null";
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

base::Result<CommandResult> ManifestCommand(const base::Context& ctx,
                                            std::ostream& out,
                                            std::ostream& err, const Request& r,
                                            const EffectiveConfig& c) {
  (void)ctx;
  (void)out;
  (void)err;
  (void)r;
  if (c.config.default_target != "local") {
    return base::Fail(CommandError(
        "unsupported",
        "attached instance capabilities are not available in this build"));
  }
  base::Result<std::string> manifest = LocalManifest(c);
  if (!manifest) return base::Fail(manifest.error());
  return CommandResult::Json(std::move(*manifest));
}

}  // namespace zodoriduvi::cli
