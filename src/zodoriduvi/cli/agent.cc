/*
 * Answers the plan command and the agent validate and execute commands. A plan turns an intent
 * into a ready command line, pins it with guard options such as the expected root, generation and
 * policy, and checks it before offering it. An agent request goes the other way: its command line
 * is parsed, its configuration read, Preflight run and its effects compared with those the request
 * forbids; only then is it answered or passed to Execute. Preflight is shared by both directions.
 * Requests for a disk also need a preparer, which must be installed with SetDiskPreparer
 * beforehand.
 */
#include "zodoriduvi/cli/agent.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/browse.h"
#include "zodoriduvi/cli/instances.h"
#include "zodoriduvi/cli/invocation.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/cli/scan_control.h"
#include "zodoriduvi/cli/search_workspace.h"
#include "zodoriduvi/cli/snapshot.h"
#include "zodoriduvi/cli/source.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

namespace {

// Guards the function in PreparerSlot; both the setter and PrepareDisk take it.
std::mutex preparer_mu;
// A static inside the function is built on first use, so a preparer can be installed during static
// initialisation in any order. Callers hold preparer_mu.
DiskPreparer& PreparerSlot() {
  static DiskPreparer p;
  return p;
}

base::Result<DiskPrepared> PrepareDisk(const base::Context& ctx,
                                       const Request& r,
                                       const EffectiveConfig& c) {
  // The preparer is copied under the lock and called after it is released. A slow preparation then
  // does not block others, and a preparer may itself reach SetDiskPreparer without a deadlock.
  DiskPreparer p;
  {
    std::lock_guard<std::mutex> lock(preparer_mu);
    p = PreparerSlot();
  }
  if (!p) {
    return base::Fail(CommandError(
        "unsupported", "disk-scoped requests are not available in this build"));
  }
  return p(ctx, r, c);
}

bool StartsWith(std::string_view s, std::string_view p) {
  // substr stops at the end of s, so a text shorter than the prefix just compares unequal.
  return s.substr(0, p.size()) == p;
}

// A command line whose row is `name` and whose options are `r`'s.
Request WithCommand(const Request& r, std::string_view name) {
  Request copy = r;
  // An unknown name leaves the command row of r in place.
  if (const CommandSpec* row = FindCommand(name)) copy.command = *row;
  return copy;
}

// The canonical path of a directory option, checked to be a directory.
base::Result<std::string> ExistingDirectory(const std::string& path) {
  base::Result<std::string> canonical = clistore::Canonical(path);
  if (!canonical) return base::Fail(canonical.error());
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", *canonical, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(CommandError("usage", "path must be a directory"));
  }
  // Returns the canonical form, not the caller's spelling, so that later path comparisons work on
  // one form.
  return canonical;
}

// Names the commands that can read either an index or a fresh scan. "space top" is one; "space
// ls", "space detail" and the "space snapshot" family are not, and ComputeEffects then keeps their
// fixed effects.
bool IsSourceChoosing(const std::string& name) {
  if (name == "query" || name == "analyze") return true;
  return StartsWith(name, "space ") && !StartsWith(name, "space snapshot ") &&
         name != "space ls" && name != "space detail";
}

// The general checks of preflight, for the local and owner targets.
base::Error GeneralChecks(const base::Context& ctx, const Request& r,
                          const EffectiveConfig& c) {
  const std::string& name = r.command.name;
  // The options are converted here only to bring out their errors early; the converted values are
  // dropped.
  if (r.has("dir")) {
    base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
    if (!dir) return dir.error();
  }
  if (name == "query") {
    base::Result<service::SearchRequest> s = SearchRequestOf(r);
    if (!s) return s.error();
  }
  if (name == "timeline") {
    base::Result<service::TimelineRequest> t = TimelineRequestOf(r);
    if (!t) return t.error();
  }
  // Any target but "local" is settled in this block, so the store checks further down apply to
  // local requests only.
  if (c.config.default_target != "local") {
    if (base::Error e = ValidateOwnerOperation(r); e) return e;
    base::Result<OwnerClient> owner = ConnectOwner(ctx, r, c);
    if (!owner) return owner.error();
    // Only the information fetched while connecting is needed from here on, so the connection is
    // closed before the early returns can leave it open.
    owner->client->Close();
    // These two commands do not concern a single library, so no selection has to succeed.
    if (name == "library list" || name == "capabilities") return {};
    base::Result<readprotocol::Descriptor> d = OwnerSelection(r, owner->info);
    if (!d) return d.error();
    return {};
  }
  if (name == "query" || name == "analyze" || name == "space summary" ||
      name == "space top" || name == "space dirs") {
    base::Result<SourceChoice> choice =
        ChooseSource(ctx, name == "query" ? "search" : "space", r, c);
    if (!choice) return choice.error();
    if (base::Error e = RejectIndexedControls(choice->source, r); e) return e;
    // A scan has no stored index to compare guards with, so it returns here. The space commands
    // also need a scratch plan that can be made; a query does not ask for one. An index choice
    // goes on to the guard checks.
    if (choice->source == "scan") {
      if (name == "query") return {};
      base::Result<std::shared_ptr<const StoragePlan>> plan =
          ScratchPlan(ctx, r, c);
      if (!plan) return plan.error();
      return {};
    }
  }
  if (r.has("expected-generation") || r.has("expected-root") ||
      r.has("expected-policy")) {
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (!store) return store.error();
    base::Result<LibrarySelection> sel = SelectLibraries(ctx, *store, r);
    if (!sel) return sel.error();
    // Filled in the order of sel->libraries, so that entry i of one belongs to entry i of the
    // other when ExpectedLocal gets both.
    std::vector<clistore::Descriptor> descriptors;
    for (const clistore::Library& lib : sel->libraries) {
      // The root is checked before the index is read, so a replaced directory is reported as such
      // and not as a mismatch of generation or policy.
      if (base::Error e = clistore::ValidateRoot(lib.path, lib.root_identity);
          e) {
        return e;
      }
      base::Result<clistore::Descriptor> d = store->Inspect(ctx, lib);
      if (!d) return d.error();
      descriptors.push_back(std::move(*d));
    }
    return ExpectedLocal(sel->libraries, descriptors, r);
  }
  // Reached only without guard options, since the block above returns. These commands work on
  // exactly one library, so it must be resolvable now.
  if (name == "ls" || name == "doctor" || name == "timeline" ||
      name == "index repair" || name == "index status" ||
      name == "library show" || name == "index inspect" ||
      name == "index refresh" || name == "library remove") {
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (!store) return store.error();
    base::Result<clistore::Library> lib = OneLibrary(ctx, *store, r);
    if (!lib) return lib.error();
  }
  if (r.has("path")) {
    base::Result<std::string> dir = ExistingDirectory(r.value("path"));
    if (!dir) return dir.error();
  }
  return {};
}

base::Error DiskChecks(const base::Context& ctx, const Request& r,
                       const EffectiveConfig& c) {
  base::Result<DiskPrepared> prepared = PrepareDisk(ctx, r, c);
  if (!prepared) return prepared.error();
  // The scratch plan is made from the configuration that the preparation returned, not from the
  // caller's, because the disk may bring its own settings.
  if (prepared->source == "scan" && StartsWith(r.command.name, "space ")) {
    base::Result<std::shared_ptr<const StoragePlan>> plan =
        ScratchPlan(ctx, r, prepared->config);
    if (!plan) return plan.error();
  }
  if (!r.has("expected-policy")) return {};
  // An index has a stored descriptor to hold the expected policy against; a scan has to work its
  // policy out afresh below.
  if (prepared->source == "index" && prepared->store) {
    base::Result<clistore::Descriptor> d =
        prepared->store->Inspect(ctx, prepared->library);
    if (!d) return d.error();
    return ExpectedLocal({prepared->library}, {*d}, r);
  }
  // The disk option is swapped for the profile root as a plain path with a forced scan, so
  // ChooseSource judges it like any path request. Only its failure matters here.
  Request scan = r;
  scan.values.erase("disk");
  scan.values["path"] = {prepared->profile_root};
  scan.values["source"] = {"scan"};
  base::Result<SourceChoice> choice =
      ChooseSource(ctx, "search", scan, prepared->config);
  if (!choice) return choice.error();
  return {};
}

// Starts each known effect at false instead of leaving it out. AgentCommand relies on this: a name
// missing from the map is unknown, not merely unused.
std::map<std::string, bool> NoEffects() {
  std::map<std::string, bool> m;
  for (const char* n : kEffectNames) m[n] = false;
  return m;
}

base::Result<std::map<std::string, bool>> ComputeEffects(
    const base::Context& ctx, const Request& r, const EffectiveConfig& c) {
  const CommandSpec& row = r.command;
  const std::string& name = row.name;
  std::map<std::string, bool> e = NoEffects();
  // A command that otherwise only reads also writes the index when it is asked to refresh.
  e["writesIndex"] = row.writes_index || r.flag("refresh");
  e["writesConfig"] = row.writes_config;
  e["writesSnapshot"] = row.writes_snapshot;
  e["scansSource"] = name == "index build" || name == "index refresh" ||
                     name == "space snapshot build" ||
                     name == "space snapshot refresh";
  // With a snapshot given there is no source to choose. Otherwise the source is resolved just as
  // the real run would do it, and the answer replaces the value set from the command name.
  if (!r.has("snapshot") && IsSourceChoosing(name)) {
    std::string source;
    if (r.has("disk")) {
      base::Result<DiskPrepared> prepared = PrepareDisk(ctx, r, c);
      if (!prepared) return base::Fail(prepared.error());
      source = prepared->source;
    } else {
      base::Result<SourceChoice> choice =
          ChooseSource(ctx, name == "query" ? "search" : "space", r, c);
      if (!choice) return base::Fail(choice.error());
      source = choice->source;
    }
    e["scansSource"] = source == "scan";
  }
  // Derived from the entries above, so it must follow the source choice: a query resolved to
  // "scan" sets both scansSource and temporaryDiskPossible.
  e["temporaryDiskPossible"] = e["scansSource"];
  e["materializesMetadata"] = e["writesSnapshot"] || e["writesIndex"];
  return e;
}

std::string EffectsJson(const std::map<std::string, bool>& effects) {
  base::Result<std::string> json = base::MarshalJson(effects);
  // The text is pasted into a larger JSON object, so even the fallback has to be valid JSON.
  return json ? *json : "{}";
}

// The agent request of the outer command line.
base::Result<cmd::AgentRequest> ReadAgentRequest(const Request& r) {
  // A request that is already decoded wins over the file named by the option.
  if (r.agent_input) return *r.agent_input;
  base::Result<std::string> data =
      clistore::ReadFilePrefix(r.value("request"), cmd::kMaxRequestBytes + 1);
  if (!data) return base::Fail(data.error());
  cmd::AgentRequest request;
  base::Error err = cmd::DecodeRequestBytes(*data, [&](std::string_view json) {
    return cmd::BindAgentRequest(json, &request);
  });
  if (err) {
    return base::Fail(
        CommandError("usage", "invalid agent request: " + err.Message()));
  }
  return request;
}

base::Result<CommandResult> ValidateAnswer(
    const base::Context& ctx, const cmd::AgentRequest& request,
    const Request& inner, const EffectiveConfig& ic,
    const std::map<std::string, bool>& e) {
  // Called only after Preflight and the effect check have passed, so the answer can say valid
  // outright; failures have left as errors before. It promises no success later, because files and
  // indexes can change before execution.
  cmd::Validation v;
  v.level = "target-preflight";
  v.execution_rechecks = true;
  v.guarantees_execution = false;
  // The longer check descriptions are used only when the context carries an interaction.
  const bool unified = cmd::InteractionOf(ctx) != nullptr;
  const std::string& name = inner.command.name;
  if (unified && name == "storage plan") {
    v.checks = std::vector<std::string>{
        "syntax and configuration precedence",
        "read-only filesystem identity, available space and budgets; "
        "ready=false is an observation"};
  } else if (unified && StartsWith(name, "workspace ")) {
    v.checks = std::vector<std::string>{
        "syntax and configuration", "strict workspace request JSON",
        "read-only location binding, scope and planning",
        "query source, pagination and result-read checks revalidated on "
        "execution"};
  } else {
    v.checks = std::vector<std::string>{
        "syntax", "configuration",
        "command-specific target/policy/scope/generation preflight"};
  }
  base::Result<std::string> json = ObjectJson([&](base::JsonWriter& w) {
    w.Field("effects", e);
    w.Field("request", request);
    w.Field("revalidatedOnExecute", true);
    if (ic.storage_plan) {
      w.Field("storage", *ic.storage_plan);
    } else {
      // The key is written as null when there is no storage plan, so readers find it either way.
      w.Field("storage", base::JsonRaw{"null"});
    }
    w.Field("target", ic.config.default_target);
    w.Field("valid", true);
    w.Field("validation", v);
  });
  if (!json) return base::Fail(json.error());
  return CommandResult::Json(std::move(*json));
}

}  // namespace

// Replaces the earlier preparer for later requests; a call that has already copied the old one
// finishes with it. An empty function makes disk requests unsupported again.
void SetDiskPreparer(DiskPreparer preparer) {
  std::lock_guard<std::mutex> lock(preparer_mu);
  PreparerSlot() = std::move(preparer);
}

void WriteJson(base::JsonWriter& w, const Plan& p) {
  w.BeginObject();
  // storage and request are left out when unset, and blockedReason when empty, while nextActions
  // is written even as an empty array.
  if (p.storage) w.Field("storage", *p.storage);
  w.Field("intent", p.intent);
  w.Field("target", p.target);
  w.Field("source", p.source);
  w.Field("reason", p.reason);
  w.Field("effects", p.effects);
  w.Field("requiredCapability", p.required_capability);
  w.Field("executable", p.executable);
  w.FieldOmitEmpty("blockedReason", p.blocked_reason);
  w.Field("durationEstimate", p.duration_estimate);
  w.Key("nextActions");
  w.BeginArray();
  for (const cmd::AgentRequest& a : p.next_actions) w.Value(a);
  w.EndArray();
  if (p.request) w.Field("request", *p.request);
  w.EndObject();
}

base::Error Preflight(const base::Context& ctx, const Request& r,
                      const EffectiveConfig& c) {
  // The order of the tests decides, because the first one that fits returns. A request with both a
  // snapshot and a disk, for example, gets only the snapshot check. Whatever is not settled here
  // ends in GeneralChecks.
  const std::string& name = r.command.name;
  if (name == "storage plan") {
    if (c.config.default_target != "local") {
      return CommandError("read_only_target",
                          "storage plan requires a local target");
    }
    return {};
  }
  if (StartsWith(name, "workspace ") && cmd::InteractionOf(ctx) != nullptr) {
    // The check works by running the command itself, so a query is first turned into its plan
    // command to avoid the actual query.
    Request copy =
        name == "workspace query" ? WithCommand(r, "workspace plan") : r;
    // The trial run must not print anything, so its output goes to local streams that are dropped.
    std::ostringstream discard_out, discard_err;
    base::Result<CommandResult> planned =
        WorkspaceCommand(ctx, discard_out, discard_err, copy, c);
    if (!planned) return planned.error();
    return {};
  }
  if (r.has("snapshot") || StartsWith(name, "space snapshot ") ||
      name == "space ls" || name == "space detail") {
    return SnapshotPreflight(ctx, r, c);
  }
  if (r.has("disk")) return DiskChecks(ctx, r, c);
  if (name == "help" || name == "version" || name == "config show" ||
      name == "instance list") {
    return {};
  }
  if (name == "config init") {
    struct stat st;
    // Here success of stat is the failure: the file must not exist yet. Only ENOENT lets the
    // command go on; other errors, such as a directory that may not be read, are reported.
    if (::stat(c.config_path.c_str(), &st) == 0) {
      return CommandError("conflict", "configuration already exists");
    }
    if (errno != ENOENT)
      return base::NewPathError("stat", c.config_path, errno);
    return {};
  }
  if (name == "index build") {
    // The two values are equal when both options are given and when neither is, so this one test
    // demands exactly one.
    if (r.has("path") == r.has("library")) {
      return CommandError("usage",
                          "index build requires either path or library");
    }
    if (r.has("path")) {
      base::Result<std::string> source = ExistingDirectory(r.value("path"));
      if (!source) return source.error();
      base::Result<std::string> store =
          clistore::Canonical(c.config.index_store);
      if (!store) return store.error();
      // Both sides are canonical by now, so two spellings of one place cannot hide that the source
      // lies in the index store.
      if (clistore::Contains(*store, *source)) {
        return clistore::kErrLibraryConflict;
      }
      if (r.has("expected-root")) {
        base::Result<std::string> identity = clistore::FileIdentity(*source);
        if (!identity) return identity.error();
        if (*identity != r.value("expected-root")) {
          return clistore::kErrRootIdentityChanged;
        }
      }
    }
  }
  if (name == "index repair") {
    const std::string action = r.value("action");
    if (action != "rebuild" && action != "gc" && action != "cleanup-staging") {
      return CommandError("usage",
                          "repair requires action rebuild, gc or "
                          "cleanup-staging");
    }
  }
  return GeneralChecks(ctx, r, c);
}

base::Result<CommandResult> AgentCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  if (r.command.name == "plan") {
    base::Result<Plan> plan = MakePlan(ctx, r, c);
    if (!plan) return base::Fail(plan.error());
    base::Result<std::string> json = base::MarshalJson(*plan);
    if (!json) return base::Fail(json.error());
    return CommandResult::Json(std::move(*json));
  }
  // The option is demanded even when agent_input already holds the decoded request.
  if (r.value("request").empty()) {
    return base::Fail(CommandError("usage", "--request JSON file is required"));
  }
  base::Result<cmd::AgentRequest> request = ReadAgentRequest(r);
  if (!request) return base::Fail(request.error());
  if (base::Error e = request->Validate(); e) {
    return base::Fail(CommandError("usage", e.Message()));
  }
  // The command line is parsed twice. This first pass shows whether it names a configuration and
  // stops nested plan or agent commands before any configuration is read.
  Request first;
  if (base::Error e = Parse(request->argv, &first); e) return base::Fail(e);
  if (first.command.name == "plan" ||
      StartsWith(first.command.name, "agent ")) {
    return base::Fail(
        CommandError("usage", "nested agent/plan commands are forbidden"));
  }
  // The inner command reads the outer configuration file unless it names
  // its own; the option goes before a "--" so the words after it keep
  // their meaning.
  std::vector<std::string> argv = request->argv;
  if (first.value("config").empty()) {
    auto dashes = std::find(argv.begin(), argv.end(), "--");
    // For example, {"query", "--", "-x"} becomes {"query", "--config", path, "--", "-x"}. Without
    // a "--" the words go to the end.
    argv.insert(dashes, {"--config", c.config_path});
  }
  Request inner;
  if (base::Error e = Parse(argv, &inner); e) return base::Fail(e);
  base::Result<EffectiveConfig> read = ReadConfigSources(true, inner);
  if (!read) return base::Fail(read.error());
  EffectiveConfig& ic = *read;
  ic.command_name = HelpCommandName(ctx);
  // Refused before Preflight, so no connection to the owner is made for a request that would
  // change something there.
  if (ic.config.default_target != "local" &&
      (inner.command.writes_index || inner.command.writes_snapshot ||
       inner.flag("refresh"))) {
    return base::Fail(
        CommandError("read_only_target", "owner mutations are forbidden"));
  }
  if (inner.command.stage > kMaxPublishedStage) {
    return base::Fail(
        CommandError("unsupported", "capability not implemented"));
  }
  base::Context run = ctx;
  // Declared outside the block because run uses its context: it must live until Execute returns.
  // One limit thus covers preflight, effects and execution together.
  std::optional<base::CancelScope> timeout;
  if (inner.has("timeout")) {
    base::Result<base::Duration> d =
        base::ParseDuration(inner.value("timeout"));
    if (d) {
      timeout.emplace(base::CancelScope::WithTimeout(ctx, *d));
      run = timeout->ctx();
    }
  }
  // Effects are computed only after Preflight has accepted the request, so an invalid target is
  // reported as that error and not as a forbidden effect.
  if (base::Error e = Preflight(run, inner, ic); e) return base::Fail(e);
  base::Result<std::map<std::string, bool>> effects =
      ComputeEffects(run, inner, ic);
  if (!effects) return base::Fail(effects.error());
  // The declared effects are a sorted map: one request always stops at the
  // same name.
  for (const auto& [name, allowed] : request->effects) {
    auto it = effects->find(name);
    // An unknown name is refused even when its value is true, so a misspelt prohibition is not
    // silently ignored.
    if (it == effects->end()) {
      return base::Fail(
          CommandError("usage", "unknown filesystem effect: " + name));
    }
    if (!allowed && it->second) {
      Error e;
      e.code = "decision_required";
      e.message = "request forbids required effect: " + name;
      // The details are raw JSON put together by hand. scanStarted can be stated as false because
      // nothing has been executed up to this point.
      e.details =
          "{\"effects\":" + EffectsJson(*effects) + ",\"scanStarted\":false}";
      return base::Fail(AsError(std::move(e)));
    }
  }
  // Both commands share every step above, so what validate accepts has passed the same checks that
  // execute makes before it runs.
  if (r.command.name == "agent validate") {
    return ValidateAnswer(ctx, *request, inner, ic, *effects);
  }
  // The configuration loaded above is not handed over; inner carries the --config option, which
  // leads Execute to the same file.
  return Execute(run, out, err, inner);
}

// ---- plan -----------------------------------------------------------------

namespace {

void AppendOption(std::vector<std::string>& argv, const Request& r,
                  const std::string& name) {
  if (!r.has(name)) return;
  // A boolean is written as one word, such as --fresh=true, because a separate "true" would be
  // read as an argument. An option that r lacks adds nothing.
  if (IsBoolean(name)) {
    argv.push_back("--" + name + "=" + r.value(name));
  } else {
    argv.push_back("--" + name);
    argv.push_back(r.value(name));
  }
}

// The starting effects of a plan without a disk. The temporary part is set again once the source
// is settled.
std::map<std::string, bool> PlanEffects(bool temporary) {
  return {{"temporaryDiskPossible", temporary},
          {"writesIndex", false},
          {"writesSourceFiles", false}};
}

cmd::AgentRequest Ready(std::vector<std::string> argv) {
  cmd::AgentRequest a;
  a.schema_version = 1;
  a.argv = std::move(argv);
  return a;
}

// Writes a JSON object of library ids to values as the guard options take
// it.
template <typename V>
std::string VectorGuard(const std::map<std::string, V>& m) {
  // Several libraries share one guard option, so their values travel as one object, such as
  // {"a":7,"b":9}.
  base::Result<std::string> json = base::MarshalJson(m);
  return json ? *json : "{}";
}

// Checks the ready request as `agent execute` would.
base::Error Prove(const base::Context& ctx, const std::string& intent,
                  Plan& plan) {
  Request ready;
  if (base::Error e = Parse(plan.request->argv, &ready); e) return e;
  base::Result<EffectiveConfig> rc = ReadConfigSources(true, ready);
  if (!rc) return rc.error();
  rc->command_name = HelpCommandName(ctx);
  if (base::Error e = Preflight(ctx, ready, *rc); e) return e;
  if (intent == "search") {
    base::Result<service::SearchRequest> s = SearchRequestOf(ready);
    if (!s) return s.error();
    // A prefix search may need temporary disk space even from an index. This runs after the effect
    // was derived from the source, so it overrides that value.
    if (s->mode == "prefix") plan.effects["temporaryDiskPossible"] = true;
  }
  return {};
}

base::Result<Plan> MakeDiskPlan(const base::Context& ctx, const Request& r,
                                const EffectiveConfig& c) {
  const std::string intent = r.value("intent");
  if (intent != "search" && intent != "space" && intent != "cleanup") {
    return base::Fail(
        CommandError("usage", "intent must be search, space or cleanup"));
  }
  base::Result<DiskPrepared> prepared = PrepareDisk(ctx, r, c);
  if (!prepared) {
    // Only an index that was asked for by name becomes a blocked plan with a build step. With any
    // other source the failure is returned as an error.
    if (Classify(prepared.error()).code == "not_indexed" &&
        r.value("source") == "index") {
      Plan p;
      p.intent = intent;
      p.target = "local";
      p.source = "index";
      p.reason = "explicit_index";
      p.effects = {{"writesIndex", false}, {"writesSourceFiles", false}};
      p.blocked_reason = "not_indexed";
      p.duration_estimate = "";
      // The binding words come with the failure only through a new
      // preparation; without them the next action names the disk.
      std::vector<std::string> argv = {"index", "build", "--disk",
                                       r.value("disk")};
      cmd::AgentRequest next = Ready(std::move(argv));
      next.effects = {{"writesIndex", true}, {"writesSourceFiles", false}};
      p.next_actions.push_back(std::move(next));
      return p;
    }
    return base::Fail(prepared.error());
  }
  const DiskPrepared& d = *prepared;
  Plan p;
  p.intent = intent;
  p.target = "local";
  p.source = d.source;
  p.effects = {{"temporaryDiskPossible", d.source == "scan"},
               {"writesIndex", false},
               {"writesSourceFiles", false}};
  p.required_capability = "disk-space-analysis";
  std::vector<std::string> argv;
  if (intent == "search") {
    argv = {"query", r.value("query")};
    p.required_capability =
        d.source == "scan" ? "temporary-space-analysis" : "indexed-search";
  } else if (intent == "cleanup") {
    // Cleanup needs the sizes of now, so a stored index is refused, and the goal is required. This
    // command line also gets no --source words below.
    if (d.source == "index") {
      return base::Fail(
          CommandError("usage", "cleanup planning requires current disk scan"));
    }
    if (!r.has("goal")) {
      return base::Fail(
          CommandError("usage", "cleanup planning requires --goal"));
    }
    argv = {"space", "candidates", "--goal", r.value("goal")};
  } else {
    argv = {"space", "summary"};
  }
  if (intent != "cleanup") {
    argv.push_back("--source");
    argv.push_back(d.source);
  }
  // Copies only the options that r really has. The disk option is not among them: the binding
  // words appended later name the disk instead.
  for (const char* o :
       {"dir", "temp-dir", "limit", "scope", "metric", "max-temp-bytes",
        "progress-json", "timeout", "storage-mode", "min-free-space"}) {
    AppendOption(argv, r, o);
  }
  if (intent == "search") {
    AppendOption(argv, r, "mode");
    AppendOption(argv, r, "extension");
  } else {
    argv.push_back("--snapshot-store");
    // Taken from the prepared configuration, so the ready request uses the store that belongs to
    // this disk.
    argv.push_back(d.config.config.snapshot_store);
    p.storage = d.config.storage_plan;
  }
  argv.insert(argv.end(), d.binding.begin(), d.binding.end());
  // Pins the index as it is now. If it is rebuilt before the request runs, the generation no
  // longer fits and the request is refused instead of answering from other data.
  if (d.source == "index" && d.store) {
    base::Result<clistore::Descriptor> desc = d.store->Inspect(ctx, d.library);
    if (!desc) return base::Fail(desc.error());
    argv.push_back("--expected-generation");
    argv.push_back(std::to_string(desc->generation));
    if (!desc->coverage.policy_id.empty()) {
      argv.push_back("--expected-policy");
      argv.push_back(desc->coverage.policy_id);
    }
  }
  std::string scope = r.value("scope");
  // Without a scope option, an index named explicitly means "search" and everything else
  // "filesystem". A space scan with no scope therefore gets no policy guard below, while a search
  // scan gets one whenever a policy exists.
  if (!r.has("scope")) {
    scope = r.value("source") == "index" ? "search" : "filesystem";
  }
  if (d.source == "scan" && (intent == "search" || scope == "search")) {
    // The same swap of disk for profile root as in DiskChecks, so that the policy pinned here is
    // the one that check will look at.
    Request scan = r;
    scan.values.erase("disk");
    scan.values["path"] = {d.profile_root};
    scan.values["source"] = {"scan"};
    base::Result<SourceChoice> choice =
        ChooseSource(ctx, intent, scan, d.config);
    if (!choice) return base::Fail(choice.error());
    if (choice->policy) {
      argv.push_back("--expected-policy");
      argv.push_back(choice->policy->id());
    }
  }
  // The finished command line is parsed and checked before the plan is marked executable, so an
  // error in building it surfaces here and not when the request is used.
  Request ready;
  if (base::Error e = Parse(argv, &ready); e) return base::Fail(e);
  if (base::Error e = Preflight(ctx, ready, c); e) return base::Fail(e);
  cmd::AgentRequest request = Ready(std::move(argv));
  // The request carries the plan's effects. Entries that are false become prohibitions in
  // AgentCommand, so a plan from an index cannot turn into a scan unnoticed.
  request.effects = p.effects;
  p.request = request;
  p.next_actions.push_back(request);
  p.executable = true;
  // A search by scan also offers building the index as a second step. It declares writesIndex as
  // true, because the caller has to agree to that write separately.
  if (d.source == "scan" && intent == "search") {
    std::vector<std::string> build = {"index", "build"};
    build.insert(build.end(), d.binding.begin(), d.binding.end());
    cmd::AgentRequest next = Ready(std::move(build));
    next.effects = {{"writesIndex", true}, {"writesSourceFiles", false}};
    p.next_actions.push_back(std::move(next));
  }
  return p;
}

}  // namespace

base::Result<Plan> MakePlan(const base::Context& ctx, const Request& r,
                            const EffectiveConfig& c) {
  const std::string intent = r.value("intent");
  // Stands before the disk branch so that the rule holds for both kinds of plan.
  if ((r.has("storage-mode") || r.has("min-free-space")) &&
      intent == "search") {
    return base::Fail(CommandError(
        "usage", "capacity storage controls require space or cleanup intent"));
  }
  if (r.has("disk")) return MakeDiskPlan(ctx, r, c);
  if (intent != "search" && intent != "space" && intent != "cleanup") {
    return base::Fail(
        CommandError("usage", "intent must be search, space or cleanup"));
  }
  Plan p;
  p.intent = intent;
  p.target = c.config.default_target;
  p.source = r.value("source");
  p.effects = PlanEffects(false);
  // Provisional defaults: a search prefers the index, sizes prefer a scan. For a local target
  // ChooseSource replaces both source and reason below; for an owner they stand.
  if (p.source.empty() || p.source == "auto") {
    if (intent == "search") {
      p.source = "index";
      p.reason = "reuse_existing_index";
    } else {
      p.source = "scan";
      p.reason = "current_sizes_requested";
    }
  } else if (p.source != "index" && p.source != "scan") {
    return base::Fail(
        CommandError("usage", "source must be auto, index or scan"));
  }
  // Overrides the default chosen above, but not an index that was asked for by name, which is a
  // contradiction.
  if (r.flag("fresh")) {
    if (r.value("source") == "index") {
      return base::Fail(CommandError("usage", "fresh conflicts with index"));
    }
    p.source = "scan";
    p.reason = "current_files_requested";
  }
  // A query that looks like an option goes last, after "--", so that the
  // ready request parses it as the query.
  const std::string query = r.value("query");
  const bool query_last = intent == "search" && StartsWith(query, "-");
  std::vector<std::string> argv;
  if (intent == "search") {
    argv = {"query"};
    if (!query_last) argv.push_back(query);
  } else {
    argv = {"space", "summary"};
  }
  argv.insert(argv.end(), {"--source", p.source, "--config", c.config_path,
                           "--target", c.config.default_target});
  // Remembers where the source word stands, because the local choice may change it later. It is a
  // position and not an iterator, since the appends below can move the storage. For "space summary
  // --source scan" it is 3.
  const size_t source_at =
      static_cast<size_t>(std::find(argv.begin(), argv.end(), "--source") -
                          argv.begin()) +
      1;
  for (const char* o :
       {"path", "dir", "mode", "extension", "limit", "temp-dir", "scope",
        "metric", "max-temp-bytes", "progress-json", "timeout", "storage-mode",
        "snapshot-store", "min-free-space"}) {
    AppendOption(argv, r, o);
  }
  // This option may be repeated, so each value is passed on, where AppendOption would add a single
  // one.
  if (auto it = r.values.find("library"); it != r.values.end()) {
    for (const std::string& l : it->second) {
      argv.push_back("--library");
      argv.push_back(l);
    }
  }
  // Completes the plan from argv as it stands at the call, so the guards must have been appended
  // by then. Each path calls it once, as its last step, because it may add the query at the end.
  auto finish = [&](bool blocked) -> base::Result<Plan> {
    if (intent != "search") p.storage = c.storage_plan;
    p.effects["temporaryDiskPossible"] = p.source == "scan";
    p.required_capability =
        p.source == "scan" ? "temporary-space-analysis" : "indexed-search";
    // The words after "--" are no longer options, so this pair has to follow all guards. A query
    // "-x" ends as "--", "-x".
    if (query_last) {
      argv.push_back("--");
      argv.push_back(query);
    }
    // A blocked plan keeps its source, effects and reason but offers no request to run.
    if (blocked) {
      p.executable = false;
      p.next_actions.clear();
      p.request.reset();
      return p;
    }
    p.request = Ready(argv);
    if (base::Error e = Prove(ctx, intent, p); e) return base::Fail(e);
    p.executable = true;
    p.next_actions = {*p.request};
    return p;
  };

  if (c.config.default_target == "local") {
    base::Result<SourceChoice> choice =
        ChooseSource(ctx, intent, Request(r), c);
    if (!choice) {
      // As with disks, only an explicitly named index leads to a blocked plan. The build step is
      // added only when a path is known, since there is nothing to build from otherwise.
      std::string code = Classify(choice.error()).code;
      if ((code == "not_indexed" || code == "not_found") &&
          r.value("source") == "index") {
        Plan b;
        b.intent = intent;
        b.target = p.target;
        b.source = "index";
        b.reason = "explicit_index";
        b.effects = PlanEffects(false);
        b.blocked_reason = "not_indexed";
        b.required_capability = "indexed-search";
        if (r.has("path")) {
          cmd::AgentRequest next =
              Ready({"index", "build", "--path", r.value("path"), "--config",
                     c.config_path, "--index-store", c.config.index_store,
                     "--target", "local"});
          next.effects = {{"writesIndex", true}, {"writesSourceFiles", false}};
          b.next_actions.push_back(std::move(next));
        }
        return b;
      }
      return base::Fail(choice.error());
    }
    p.source = choice->source;
    p.reason = choice->reason;
    // Puts the final choice into the command line, so the ready request does not choose again and
    // perhaps differently.
    argv[source_at] = p.source;
    argv.push_back("--index-store");
    argv.push_back(c.config.index_store);
    if (p.source == "scan") {
      // The path option was copied already if r had one; the chosen root is added only in its
      // place.
      if (!r.has("path")) {
        argv.push_back("--path");
        argv.push_back(choice->root);
      }
      argv.push_back("--expected-root");
      argv.push_back(choice->root_identity);
      if (choice->policy) {
        argv.push_back("--expected-policy");
        argv.push_back(choice->policy->id());
      }
      return finish(false);
    }
    base::Result<clistore::Store> store = OpenStore(false, c);
    if (!store) return base::Fail(store.error());
    base::Result<LibrarySelection> sel = SelectLibraries(ctx, *store, r);
    if (!sel) return base::Fail(sel.error());
    std::map<std::string, uint64_t> generations;
    std::map<std::string, std::string> policies;
    for (const clistore::Library& lib : sel->libraries) {
      base::Result<clistore::Descriptor> d = store->Inspect(ctx, lib);
      if (!d) return base::Fail(d.error());
      // Generation 0 means that nothing has been indexed yet. One such library blocks the whole
      // plan, even when the others are ready.
      if (d->generation == 0) {
        p.blocked_reason = "not_indexed";
        return finish(true);
      }
      generations[lib.id] = d->generation;
      if (!d->coverage.policy_id.empty()) {
        policies[lib.id] = d->coverage.policy_id;
      }
    }
    argv.push_back("--expected-generation");
    argv.push_back(VectorGuard(generations));
    // The policy guard is added only when every selected library has a policy. With three
    // libraries and two policies it is left out entirely instead of covering a part.
    if (policies.size() == sel->libraries.size()) {
      argv.push_back("--expected-policy");
      argv.push_back(VectorGuard(policies));
    }
    // This guard takes a single identity, so it is used only when one library is selected.
    if (sel->libraries.size() == 1) {
      argv.push_back("--expected-root");
      argv.push_back(sel->libraries[0].root_identity);
    }
    return finish(false);
  }

  base::Result<OwnerClient> owner = ConnectOwner(ctx, r, c);
  if (!owner) return base::Fail(owner.error());
  // Closes the connection on each of the returns below. It refers to owner and is declared after
  // it, so it is destroyed first, while the client still exists.
  struct Closer {
    const OwnerClient& o;
    ~Closer() { o.client->Close(); }
  } closer{*owner};
  // An owner can answer only from its index, so a request for current files is blocked instead of
  // being answered with older data.
  if (p.source == "scan") {
    p.blocked_reason = "freshness_unavailable";
    return finish(true);
  }
  base::Result<readprotocol::Descriptor> d = OwnerSelection(r, owner->info);
  if (!d) return base::Fail(d.error());
  if (r.has("library")) {
    // The library was copied as the user wrote it; here it is replaced by the id that the owner
    // reported. The query cannot be hit by mistake, since one that starts with a dash is not in
    // argv yet.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--library") argv[i + 1] = d->library_id;
    }
  } else {
    argv.push_back("--library");
    argv.push_back(d->library_id);
  }
  // Ties the request to this instance, root and generation, so it does not run against another
  // owner or a newer index.
  argv.insert(argv.end(),
              {"--expected-instance", owner->info.instance_id,
               "--expected-root", d->root_instance_id, "--expected-generation",
               std::to_string(d->generation)});
  if (d->generation == 0) {
    p.blocked_reason = "not_indexed";
    return finish(true);
  }
  // Differs from the case above: an index exists, but the owner cannot answer queries from it at
  // the moment.
  if (!d->query_supported) {
    p.blocked_reason = "index_not_ready";
    return finish(true);
  }
  return finish(false);
}

}  // namespace zodoriduvi::cli
