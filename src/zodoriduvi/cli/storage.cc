/*
 * Connects capacity storage planning to the command line. One process-wide planner sits behind a
 * mutex, to be installed and fetched from any thread, and the base planner methods here answer
 * with an "unsupported" error. Around it, the code writes a plan as JSON, adds the storage options
 * and help to the command catalogue, and resolves storage settings through the same request and
 * configuration path that commands use. A last check refuses scan-only options when the source is
 * not a live scan.
 */
#include "zodoriduvi/cli/storage.h"

#include <mutex>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"

namespace zodoriduvi::cli {

// Writes one object: the plan's own recovery value first, then the members of the planner's JSON
// text copied one by one. Text before the first '{' is skipped. Text without a '{', or not ending
// in '}', adds no members and sets no error; text that has both but fails to parse puts its error
// on the writer.
void WriteJson(base::JsonWriter& w, const StoragePlan& p) {
  w.BeginObject();
  if (p.recovery) w.Field("recovery", *p.recovery);
  // The planner's members follow, in its own order.
  std::string_view body = p.json;
  while (!body.empty() && body.front() != '{') body.remove_prefix(1);
  // The size test has to come first: body is empty when no '{' was found, and front() on an empty
  // view is undefined.
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    base::Result<base::JsonValue> v = base::ParseJson(body);
    if (v && v->kind() == base::JsonValue::Kind::kObject) {
      for (const base::JsonMember& m : v->members()) {
        // Keeps the name from appearing twice: with p.recovery set, {"recovery":1,"a":2} yields
        // the plan's recovery and then a. The planner's own recovery member is dropped even when
        // p.recovery is unset.
        if (m.name == "recovery") continue;
        w.Field(m.name, m.value);
      }
    } else {
      w.SetError(v ? base::NewError("storage plan is not a JSON object")
                   : v.error());
    }
  }
  w.EndObject();
}

namespace {

std::mutex planner_mu;
// Hands out a reference to the shared slot, so callers must hold planner_mu for as long as they
// use it. The slot is null until a planner is set.
std::shared_ptr<const Planner>& PlannerSlot() {
  static std::shared_ptr<const Planner> planner;
  return planner;
}

}  // namespace

base::Error Planner::Require(const base::Context&, const StoragePlan&) const {
  return CommandError("unsupported",
                      "capacity storage planning requires Linux");
}

base::Result<ScratchArea> Planner::Scratch(const base::Context&,
                                           const StoragePlan&,
                                           scancontrol::Options) const {
  return base::Fail(
      CommandError("unsupported", "capacity storage planning requires Linux"));
}

// The replaced planner may be destroyed while the lock is held, so a Planner destructor must not
// call SetPlanner or CurrentPlanner: the mutex is not recursive.
void SetPlanner(std::shared_ptr<const Planner> planner) {
  std::lock_guard<std::mutex> lock(planner_mu);
  PlannerSlot() = std::move(planner);
}

// Returns a copy of the pointer, so the planner stays alive for the caller even if another thread
// replaces it meanwhile. Callers must allow for null.
std::shared_ptr<const Planner> CurrentPlanner() {
  std::lock_guard<std::mutex> lock(planner_mu);
  return PlannerSlot();
}

// Run this once, after the analyze, plan and space commands are in the catalogue: the loop extends
// only rows already present, and a second run would append the same options again.
void AddStoragePlanCatalogue(Catalogue& t) {
  CommandSpec row;
  row.name = "storage plan";
  row.options = {"storage-mode", "min-free-space"};
  row.stage = 6;
  t.commands.push_back(std::move(row));
  for (CommandSpec& c : t.commands) {
    // The trailing space in the prefix limits the match to subcommands: "space top" matches, a
    // bare "space" does not. The new "storage plan" row matches none of these tests, so its
    // options are not doubled.
    if (c.name.rfind("space ", 0) == 0 || c.name == "analyze") {
      c.options.emplace_back("storage-mode");
    }
    if (c.name == "plan") {
      c.options.emplace_back("storage-mode");
      c.options.emplace_back("min-free-space");
    }
    if (c.name == "analyze" || c.name == "space summary" ||
        c.name == "space top" || c.name == "space dirs" ||
        c.name == "space candidates") {
      c.options.emplace_back("min-free-space");
    }
  }
  if (!t.docs) return;
  OptionHelp mode;
  mode.value = "MODE";
  mode.default_text = "persistent";
  mode.choices = {"persistent", "temporary"};
  mode.description =
      "Capacity metadata lifetime. persistent saves snapshots (small-disk "
      "plans retain the latest unpinned version); temporary explicitly "
      "requests a bounded one-hour cache. Never changes the scan source or a "
      "backup target.";
  t.option_help["storage-mode"] = std::move(mode);
  CommandDocumentation doc;
  doc.summary =
      "Inspect capacity storage placement, filesystem identity, available "
      "space and budgets without creating storage or scanning.";
  doc.examples = {
      {"Inspect automatic capacity storage", {"storage", "plan", "--json"}},
      {"Inspect explicitly temporary analysis storage",
       {"storage", "plan", "--storage-mode", "temporary", "--json"}},
  };
  doc.notes = {
      "Flag > VEVEZUZA_SNAPSHOT_STORE > config > bound/default location. "
      "Explicit and existing locations never silently move.",
      "Only automatic, persistent, writable local data filesystems may "
      "replace an unsafe new default. Existing libraries remain "
      "discoverable.",
      "Plan ready=false is a successful read-only observation. Execution "
      "rechecks filesystem identity and space. No snapshot or source files "
      "are written."};
  t.command_docs["storage plan"] = std::move(doc);
}

// Builds a request as if the values had been given as options, so they go through the same reading
// of sources as a command's. The storage mode is checked before any configuration is read, and the
// context is consulted once, just before that read.
base::Result<CapacityOptions> ResolveCapacityOptions(
    const base::Context& ctx, std::string_view config_path,
    std::string_view snapshot_store, std::string_view index_store,
    std::string_view storage_mode, std::string_view min_free_space) {
  Request r;
  auto put = [&](const char* name, std::string_view v) {
    // An empty argument counts as not given, so it leaves no entry in the request.
    if (!v.empty()) r.values[name] = {std::string(v)};
  };
  put("config", config_path);
  put("snapshot-store", snapshot_store);
  put("index-store", index_store);
  put("storage-mode", storage_mode);
  put("min-free-space", min_free_space);
  if (base::Error err = StorageModeValid(r); err) return base::Fail(err);
  if (base::Error err = ctx.Err(); err) return base::Fail(err);
  base::Result<EffectiveConfig> c = ReadConfigSources(true, r);
  if (!c) return base::Fail(c.error());
  CapacityOptions o;
  o.config_path = c->config_path;
  o.snapshot_store = c->config.snapshot_store;
  o.index_store = c->config.index_store;
  o.default_target = c->config.default_target;
  o.snapshot_store_source = c->snapshot_store_source;
  o.storage_plan = c->storage_plan;
  return o;
}

// Expects the source already chosen: everything but "scan", an empty name included, is treated as
// not live. With "index", giving storage-mode at all is a usage error, whatever its value; with
// "scan" the same request passes.
base::Error RejectIndexedControls(std::string_view source, const Request& r) {
  if (source == "scan") return {};
  if (r.has("max-temp-bytes") || r.flag("progress-json") ||
      r.has("storage-mode") || r.has("min-free-space")) {
    return CommandError("usage",
                        "capacity progress/budget controls require a live "
                        "scan; choose --source scan");
  }
  return {};
}

}  // namespace zodoriduvi::cli
