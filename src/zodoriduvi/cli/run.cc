// The run loop and the dispatcher of the search tree.
#include <optional>
#include <utility>

#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "internal/command/output.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/cli/agent.h"
#include "zodoriduvi/cli/browse.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/disk_commands.h"
#include "zodoriduvi/cli/disks.h"
#include "zodoriduvi/cli/instances.h"
#include "zodoriduvi/cli/invocation.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/manifest.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/cli/search_workspace.h"
#include "zodoriduvi/cli/snapshot.h"
#include "zodoriduvi/cli/source.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

namespace {

// One command group's handler.
using Handler = base::Result<CommandResult> (*)(const base::Context& ctx,
                                                std::ostream& out,
                                                std::ostream& err,
                                                const Request& r,
                                                const EffectiveConfig& c);
// The choice between an index and a live scan for a capacity command.
using SourceChooser = base::Result<std::string> (*)(const base::Context& ctx,
                                                    const Request& r,
                                                    const EffectiveConfig& c,
                                                    std::string_view purpose);

// The handlers of the command groups. A group that is not part of this
// build leaves its slot empty and its commands answer "unsupported".
struct Routes {
  Handler workspace = nullptr;  // workspace locations, plan, query
  Handler snapshot = nullptr;   // space snapshot ..., space ls, space detail
  Handler disk = nullptr;       // disk-scoped index, query and space commands
  Handler manifest = nullptr;   // capabilities, agent manifest
  Handler instance = nullptr;   // instance list, attach
  Handler disks = nullptr;      // disks
  Handler agent = nullptr;      // plan, agent validate, agent execute
  Handler owner = nullptr;      // everything else on an owner target
  Handler scan = nullptr;       // live scans: analyze, space commands
  Handler query = nullptr;      // query
  Handler browse = nullptr;     // ls, doctor, timeline, index repair, ...
  Handler local = nullptr;      // library and index commands
  SourceChooser choose_source = nullptr;
};

// The table is built once, on first use, and is read-only afterwards, so concurrent callers can
// share it.
const Routes& CommandRoutes() {
  static const Routes routes = [] {
    Routes r;
    r.workspace = WorkspaceCommand;
    r.agent = AgentCommand;
    r.instance = InstanceCommand;
    r.owner = OwnerCommand;
    r.snapshot = SnapshotCommand;
    r.disk = DiskCommand;
    r.disks = DisksCommand;
    r.manifest = ManifestCommand;
    r.scan = ScanCommand;
    r.query = QueryCommand;
    r.browse = BrowseCommand;
    r.local = LocalCommand;
    r.choose_source = ChooseSourceName;
    return r;
  }();
  return routes;
}

// Every handler is called through here except the source chooser, so an empty slot becomes an
// "unsupported" answer instead of a call through a null pointer.
base::Result<CommandResult> Route(Handler h, const base::Context& ctx,
                                  std::ostream& out, std::ostream& err,
                                  const Request& r, const EffectiveConfig& c) {
  if (h == nullptr) {
    return base::Fail(CommandError("unsupported", "unsupported local command"));
  }
  return h(ctx, out, err, r, c);
}

// substr stops at the end of the string, so a name shorter than the prefix simply compares
// unequal. Callers end their prefixes with a space: "agent " matches "agent validate" but would
// not match a longer first word.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

base::Result<CommandResult> JsonResult(const auto& value) {
  base::Result<std::string> json = base::MarshalJson(value);
  if (!json) return base::Fail(json.error());
  return CommandResult::Marshaled(std::move(*json));
}

// `storage plan`: the configuration's plan with the planner's advice for a
// checked retry.
base::Result<CommandResult> StoragePlanAnswer(const base::Context& ctx,
                                              const EffectiveConfig& c) {
  // The plan describes this host's own storage, so an owner target is refused before the planner
  // is looked up.
  if (c.config.default_target != "local") {
    return base::Fail(
        CommandError("read_only_target",
                     "storage planning describes local host capacity only"));
  }
  std::shared_ptr<const Planner> planner = CurrentPlanner();
  if (!c.storage_plan || !planner) {
    return base::Fail(CommandError("unsupported",
                                   "capacity storage planning requires Linux"));
  }
  // Works on a copy, since the advice is written into the plan and the configuration's own plan
  // must stay as it was read.
  auto plan = std::make_shared<StoragePlan>(*c.storage_plan);
  // The advice starts from the configuration path followed by the arguments of the running
  // invocation; without an interaction in the context only the path is given.
  std::vector<std::string> argv = {"--config", c.config_path};
  if (auto in = cmd::InteractionOf(ctx)) {
    argv.insert(argv.end(), in->args.begin(), in->args.end());
  }
  plan->recovery = planner->Advice(argv, plan.get());
  // Marshalled after the advice is set, so the JSON and the plan object carried by the result
  // agree.
  base::Result<std::string> json = base::MarshalJson(*plan);
  if (!json) return base::Fail(json.error());
  CommandResult result;
  result.kind = CommandResult::Kind::kStoragePlan;
  result.json = std::move(*json);
  result.plan = std::move(plan);
  return result;
}

}  // namespace

// Works as a chain of tests in which the first match wins, so the order decides the result:
// commands that need no configuration, then checks of option values, then routes that hold for
// every target, then owner targets, and last the local commands. Moving a test changes which
// handler gets a command that several tests match.
base::Result<CommandResult> Execute(const base::Context& ctx, std::ostream& out,
                                    std::ostream& err, const Request& r) {
  if (base::Error e = ctx.Err(); e) return base::Fail(e);
  const std::string& name = r.command.name;
  // Help and version are answered before the configuration is read, so they still work when it
  // cannot be read.
  if (name == "help") {
    auto help = std::make_shared<HelpResult>();
    if (base::Error e = HelpCommand(r, HelpCommandName(ctx), help.get()); e) {
      return base::Fail(e);
    }
    base::Result<std::string> json = base::MarshalJson(*help);
    if (!json) return base::Fail(json.error());
    CommandResult result;
    result.kind = CommandResult::Kind::kHelp;
    result.json = std::move(*json);
    result.help = std::move(help);
    return result;
  }
  if (name == "version") {
    auto o = OptionsOf(ctx);
    std::string version = o && !o->version.empty() ? o->version : "0.1.0";
    // The map keeps its keys in ascending order, which puts schemaVersion before version in the
    // output.
    std::map<std::string, base::JsonValue> table;
    table["schemaVersion"] = base::JsonValue::Number("1");
    table["version"] = base::JsonValue::String(version);
    return JsonResult(table);
  }
  // A name query of the index reaches no capacity snapshot store: where
  // one would go is not worth its dozens of file-system look-ups.
  const bool index_query =
      name == "query" && !r.has("snapshot") && !r.has("disk");
  base::Result<EffectiveConfig> read = ReadConfigSources(true, r, !index_query);
  if (!read) return base::Fail(read.error());
  // A reference to the value just read; setting the command name below therefore reaches every
  // handler.
  EffectiveConfig& c = *read;
  c.command_name = HelpCommandName(ctx);
  const bool local = c.config.default_target == "local";
  const Routes& routes = CommandRoutes();

  // Answered before --scan-memory is looked at, so that option has no effect on the memory budget
  // here.
  if (name == "storage plan") return StoragePlanAnswer(ctx, c);
  // The budget must be set before any handler runs, since a scan takes its memory under it. A
  // refused size is reported as a usage error.
  if (r.has("scan-memory")) {
    base::Result<uint64_t> bytes = ParseScanMemory(r.value("scan-memory"));
    if (!bytes) return base::Fail(bytes.error());
    if (base::Error e = internal::membudget::Configure(*bytes); e) {
      return base::Fail(CommandError("usage", e.Message()));
    }
  }
  if (local && r.has("expected-instance")) {
    return base::Fail(CommandError(
        "usage", "expected-instance applies only to an owner target"));
  }
  if (StartsWith(name, "workspace ")) {
    return Route(routes.workspace, ctx, out, err, r, c);
  }
  // --snapshot decides the route whatever the command: a query with it goes to the snapshot
  // handler and never reaches the query handler. This comes before the owner checks below, so they
  // do not apply to snapshot commands.
  if (r.has("snapshot") || StartsWith(name, "space snapshot ") ||
      name == "space ls" || name == "space detail") {
    return Route(routes.snapshot, ctx, out, err, r, c);
  }
  // Refuses index writes for an owner target before any later route can pick the command up.
  if (!local && r.command.writes_index) {
    return base::Fail(CommandError(
        "read_only_target",
        "Quillora indices are owned by Quillora; CLI writes are forbidden"));
  }
  if (!local && (r.has("max-temp-bytes") || r.flag("progress-json"))) {
    return base::Fail(CommandError(
        "unsupported",
        "capacity progress/budget controls require a local live scan"));
  }
  // "plan" is left out so that a plan about a disk still reaches the agent handler further down.
  if (r.has("disk") && name != "plan") {
    return Route(routes.disk, ctx, out, err, r, c);
  }
  // Must come before the test for the "agent " prefix, which "agent manifest" would match too. The
  // handler's JSON is then rewritten for the way the program was called, while the rest of the
  // result is kept.
  if (name == "capabilities" || name == "agent manifest") {
    base::Result<CommandResult> manifest =
        Route(routes.manifest, ctx, out, err, r, c);
    if (!manifest) return manifest;
    base::Result<std::string> presented =
        PresentCapabilities(ctx, manifest->json);
    if (!presented) return base::Fail(presented.error());
    manifest->json = std::move(*presented);
    return manifest;
  }
  if (StartsWith(name, "instance ")) {
    return Route(routes.instance, ctx, out, err, r, c);
  }
  if (name == "disks") return Route(routes.disks, ctx, out, err, r, c);
  if (name == "config init") {
    base::Result<EffectiveConfig> init = InitConfig(c, r);
    if (!init) return base::Fail(init.error());
    return JsonResult(*init);
  }
  if (name == "config show") return JsonResult(c);
  if (name == "plan" || StartsWith(name, "agent ")) {
    return Route(routes.agent, ctx, out, err, r, c);
  }
  // From here on the target is local. An owner target's query, for example, goes to the owner
  // handler and not to the index query below.
  if (!local) return Route(routes.owner, ctx, out, err, r, c);
  if (name == "analyze") return Route(routes.scan, ctx, out, err, r, c);
  bool space_live =
      name == "space summary" || name == "space top" || name == "space dirs";
  // These commands can be answered by a scan or by an index. A scan is routed at once; for an
  // index, options that make sense only while scanning are refused, and the command goes on to the
  // routes below.
  if (space_live) {
    if (routes.choose_source == nullptr) {
      return base::Fail(
          CommandError("unsupported", "unsupported local command"));
    }
    base::Result<std::string> source = routes.choose_source(ctx, r, c, "space");
    if (!source) return base::Fail(source.error());
    if (*source == "scan") return Route(routes.scan, ctx, out, err, r, c);
    if (base::Error e = RejectIndexedControls(*source, r); e) {
      return base::Fail(e);
    }
  }
  if (name == "query") return Route(routes.query, ctx, out, err, r, c);
  if (name == "ls" || name == "doctor" || name == "timeline" ||
      name == "space top" || name == "space summary" ||
      name == "index repair" || name == "library remove") {
    return Route(routes.browse, ctx, out, err, r, c);
  }
  // The default for every local command not taken above.
  return Route(routes.local, ctx, out, err, r, c);
}

// Returns the process exit code. A failure to parse, a failed command and a finished one each end
// in their own answer, and a command that streamed its output gets no second answer.
int RunParsed(const base::Context& ctx, std::span<const std::string> args,
              const base::Error& parse_err, std::ostream& out, const Request& r,
              std::ostream& err) {
  bool machine = r.flag("json") || r.flag("jsonl");
  const bool unified = cmd::InteractionOf(ctx) != nullptr;
  if (parse_err) {
    // After a parse error the request may not hold the flags, so the raw arguments are searched
    // for them; the caller asked for JSON even if another option was wrong.
    for (const std::string& a : args) {
      if (a == "--json" || a == "--jsonl") machine = true;
    }
    std::ostream* writer = &out;
    // Within an interaction its own rule replaces the guess above, and a text error goes to the
    // error stream. Without one the error goes to the output stream in either form.
    if (unified) {
      machine = cmd::Machine(args);
      writer = machine ? &out : &err;
    }
    return Respond(ctx, *writer, machine, r.command.name, CommandResult{},
                   parse_err);
  }
  base::Context run_ctx = ctx;
  // Declared outside the block because the run context comes from this scope, which has to last
  // until the answer is written.
  std::optional<base::CancelScope> timeout;
  if (r.has("timeout")) {
    base::Result<base::Duration> d = base::ParseDuration(r.value("timeout"));
    if (d) {
      timeout.emplace(base::CancelScope::WithTimeout(ctx, *d));
      run_ctx = timeout->ctx();
    }
  }
  base::Result<CommandResult> result = Execute(run_ctx, out, err, r);
  if (!result) {
    // This kind of failure comes from a command that was already streaming, so a JSON answer on
    // the output would mix with its data. Text is written to the error stream, nothing more is
    // printed here with --jsonl, and the exit code still tells the kind of failure.
    if (base::Error inner = StreamedFailure(result.error()); inner) {
      if (!r.flag("jsonl")) {
        Respond(run_ctx, err, false, r.command.name, CommandResult{}, inner);
      }
      std::string code = Classify(inner).code;
      return cmd::ExitCode(run_ctx, code, ExitCodeFor(code));
    }
    // A program reading JSON finds the error where it expects the answer; a person gets it on the
    // error stream, which keeps redirected output free of messages.
    std::ostream& writer = machine ? out : err;
    return Respond(run_ctx, writer, machine, r.command.name, CommandResult{},
                   result.error());
  }
  // The output has been written already, so only success is left to report.
  if (result->kind == CommandResult::Kind::kStreamed) return 0;
  return Respond(run_ctx, out, machine, r.command.name, *result, {});
}

}  // namespace zodoriduvi::cli
