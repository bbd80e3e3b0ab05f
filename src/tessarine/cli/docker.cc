// The docker command tree: parsing, the service of one command, container
// choice, next actions, results, failures and the dispatch of the fifteen
// commands.
#include "tessarine/cli/docker.h"

#include <algorithm>
#include <set>

#include "base/flags.h"
#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/storageplan/guard.h"
#include "zodoriduvi/storageplan/observe.h"

namespace tessarine::cli {

namespace cmd = internal::command;
namespace ds = tessarine::dockerspace;
namespace ss = zodoriduvi::spacesnapshot;

// Gives the default text when the option was not typed and an empty string for an unknown name.
// Use given() where the difference between a default and a typed value matters.
std::string DockerRequest::value(std::string_view option) const {
  auto it = values.find(std::string(option));
  return it == values.end() ? std::string() : it->second;
}

// True only after the option's setter ran during parsing. A default leaves it false, while an
// explicit "--json=false" makes it true.
bool DockerRequest::given(std::string_view option) const {
  auto it = present.find(std::string(option));
  return it != present.end() && it->second;
}

namespace {

// The value holder of a boolean option: exactly "true" or "false".
class BoolValue final : public base::FlagValue {
 public:
  explicit BoolValue(std::function<void(std::string)> set)
      : set_(std::move(set)) {}
  // Stricter than common boolean parsers: "1" or "TRUE" is refused, so later code can compare the
  // value with the text "true".
  base::Error Set(std::string_view text) override {
    if (text != "true" && text != "false") {
      return base::NewError("boolean must be true or false");
    }
    set_(std::string(text));
    return {};
  }
  std::string String() const override { return "false"; }
  bool IsBool() const override { return true; }

 private:
  std::function<void(std::string)> set_;
};

// Any other option: a text that is not blank.
class TextValue final : public base::FlagValue {
 public:
  TextValue(std::string name, std::function<void(std::string)> set)
      : name_(std::move(name)), set_(std::move(set)) {}
  base::Error Set(std::string_view text) override {
    // Trimming serves the test alone; the text is stored with its blanks as typed.
    if (base::TrimSpace(text).empty()) {
      return base::NewError("--" + name_ + " cannot be empty");
    }
    set_(std::string(text));
    return {};
  }
  std::string String() const override { return ""; }

 private:
  std::string name_;
  std::function<void(std::string)> set_;
};

// The invalid-argument category marks the message as a mistake of the caller.
base::Error Usage(std::string message) {
  return base::NewError(std::move(message), base::Category::kInvalidArgument);
}

// A text that does not parse, a zero such as "0s" and a negative duration all give false.
bool PositiveDuration(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  return d && d->count() > 0;
}

}  // namespace

// Works in three stages: find the descriptor, let its options drive a flag set that fills the
// request, then check the values against each other. Later code leans on these checks and does not
// repeat them, for instance when it parses numbers with a fallback.
base::Result<DockerRequest> ParseDocker(std::span<const std::string> argv) {
  DockerRequest r;
  const std::vector<cmd::Descriptor> commands = DockerCommands();
  cmd::Location loc = cmd::Locate(argv, commands);
  if (loc.descriptor == nullptr || !loc.unrecognized.empty()) {
    return base::Fail(
        base::WithCause("unknown command docker", cmd::kErrUnknownCommand));
  }
  const cmd::Descriptor& d = *loc.descriptor;
  r.name = d.name;
  base::FlagSet flags(d.name);
  for (const cmd::Option& o : cmd::OptionsOf(d)) {
    // Defaults go into values before parsing and leave present alone, so value() and given() can
    // tell them apart.
    r.values[o.name] = o.default_text;
    // The setters run after this loop iteration has ended, so they capture the name by value. They
    // hold r by reference, which works because the flag set does not outlive this function.
    const std::string name = o.name;
    if (o.type == "boolean") {
      flags.Var(std::make_unique<BoolValue>([&r, name](std::string v) {
                  r.values[name] = std::move(v);
                  r.present[name] = true;
                }),
                o.name, o.description);
    } else {
      const bool repeatable = o.repeatable;
      flags.Var(
          std::make_unique<TextValue>(name,
                                      [&r, name, repeatable](std::string v) {
                                        // Repeated use collects in mounts while values keeps the
                                        // last one: "--mount a --mount b" gives mounts {a, b} and
                                        // value("mount") "b".
                                        if (repeatable) r.mounts.push_back(v);
                                        r.values[name] = std::move(v);
                                        r.present[name] = true;
                                      }),
          o.name, o.description);
    }
  }
  // The command's own words are skipped, three for "docker space summary". The minimum keeps the
  // span valid when argv is shorter than the name.
  const size_t skip = std::min(argv.size(), cmd::NameWords(d.name).size());
  if (base::Error err = flags.Parse(argv.subspan(skip))) {
    return base::Fail(err);
  }
  // These commands take options only, so a word left over after parsing is an error.
  if (!flags.Args().empty()) {
    return base::Fail(
        base::WithCause("unexpected arguments", cmd::kErrUnexpectedArguments));
  }
  for (const cmd::Option& o : cmd::OptionsOf(d)) {
    // The defaults pass through this check too. An empty value means that nothing was set and is
    // let through, even for an option with fixed choices.
    const std::string& v = r.values[o.name];
    if (o.type == "boolean" && !v.empty() && v != "true" && v != "false") {
      return base::Fail(Usage("--" + o.name + " requires a boolean"));
    }
    if (!o.choices.empty() && !v.empty() &&
        std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
      return base::Fail(
          Usage("--" + o.name + " must be " + base::Join(o.choices, "|")));
    }
  }
  if (r.value("json") == "true" && r.value("jsonl") == "true") {
    return base::Fail(Usage("--json conflicts with --jsonl"));
  }
  if (!r.value("timeout").empty() && !PositiveDuration(r.value("timeout"))) {
    return base::Fail(Usage("--timeout requires a positive duration"));
  }
  // The two are different ways to say what is selected, and --relative only narrows a directory.
  if (!r.mounts.empty() && !r.value("directory").empty()) {
    return base::Fail(Usage("--mount conflicts with --directory"));
  }
  if (!r.value("relative").empty() && r.value("directory").empty()) {
    return base::Fail(Usage("--relative requires --directory"));
  }
  // A saved snapshot is addressed directly, so options that select something live would contradict
  // it. The test uses given(), which leaves defaults out of the conflict.
  if (!r.value("snapshot").empty()) {
    for (const char* o :
         {"container", "directory", "mount", "relative", "expected-daemon"}) {
      if (r.given(o)) {
        return base::Fail(
            Usage(std::string("--snapshot conflicts with --") + o));
      }
    }
  }
  // Each must be a decimal number that fits 64 bits. Zero is accepted for --expected-generation
  // alone, and --limit takes 1 to 1000, so 1001 is refused.
  for (const char* o :
       {"limit", "expected-generation", "generation", "max-entries"}) {
    if (!r.given(o)) continue;
    base::Result<uint64_t> n = base::ParseUint(r.value(o), 10, 64);
    const bool zero_ok = std::string_view(o) == "expected-generation";
    if (!n || (*n == 0 && !zero_ok) ||
        (std::string_view(o) == "limit" && *n > 1000)) {
      return base::Fail(Usage(std::string("invalid --") + o));
    }
  }
  // A further page makes sense only against the generation that produced the cursor, so a missing
  // or zero generation is refused.
  if (!r.value("cursor").empty() && (!r.given("expected-generation") ||
                                     r.value("expected-generation") == "0")) {
    return base::Fail(Usage("--cursor requires --expected-generation"));
  }
  // Both guards come from an earlier docker plan and tie the analysis to what that plan described.
  // Only the length of the signature is checked here, not its content.
  if (r.name == "docker analyze" &&
      (!r.given("expected-generation") ||
       r.value("expected-signature").size() != 64)) {
    return base::Fail(
        Usage("analysis requires --expected-signature and "
              "--expected-generation from docker plan"));
  }
  // Deleting needs an explicit confirmation as well as the revision that was looked at, so it
  // cannot be asked for without a prior status call's value.
  if (r.name == "docker snapshot delete" &&
      (r.value("confirm-delete") != "true" ||
       r.value("expected-revision").size() != 64)) {
    return base::Fail(
        Usage("deletion requires --confirm-delete and --expected-revision "
              "from snapshot status"));
  }
  // Unlike snapshot delete, the revision is optional here; when it is given, it still has to be 64
  // characters long.
  if (r.name == "docker storage release") {
    if (r.value("confirm-release") != "true") {
      return base::Fail(Usage("storage release requires --confirm-release"));
    }
    if (!r.value("expected-revision").empty() &&
        r.value("expected-revision").size() != 64) {
      return base::Fail(
          Usage("storage release --expected-revision must be a 64-character "
                "revision from docker storage status"));
    }
  }
  return r;
}

// Resolves stores and capacity options, checks both store layouts, gets an engine if the command
// needs one, and builds the service last. A failure on the way therefore leaves no service to
// close. The resolved options are returned with it because the callers report them and put them
// into follow-up commands.
base::Result<DockerServiceResult> NewDockerService(
    const base::Context& ctx, const DockerRequest& r,
    std::shared_ptr<ds::Engine> engine) {
  // Only a typed value is passed on; an empty text leaves the choice to the resolver.
  const std::string min_free =
      r.given("min-free-space") ? r.value("min-free-space") : std::string();
  // The storage mode only when given, so the environment and the
  // configuration file still apply.
  const std::string mode =
      r.given("storage-mode") ? r.value("storage-mode") : std::string();
  auto capacity = zodoriduvi::cli::ResolveCapacityOptions(
      ctx, r.value("config"), r.value("snapshot-store"), r.value("index-store"),
      mode, min_free);
  if (!capacity) return base::Fail(capacity.error());
  // Docker is reached through a socket on this host, so another default target is refused before
  // an engine is created.
  if (capacity->default_target != "local") {
    return base::Fail(ds::Fail("read_only_target",
                               "Docker commands require a local target; owner "
                               "sessions do not grant host access"));
  }
  ss::Store cap_store;
  cap_store.root = capacity->snapshot_store;
  if (base::Error err = cap_store.ValidateLayout(capacity->index_store)) {
    return base::Fail(err);
  }
  ss::Store docker_store;
  // The Docker snapshots live in a sibling directory. Cleaning first drops a trailing slash, so
  // "/data/snap/" gives "/data/snap-docker" and not an entry inside the capacity store. This root
  // too must fit with the index store.
  docker_store.root = base::PathClean(capacity->snapshot_store) + "-docker";
  if (base::Error err = docker_store.ValidateLayout(capacity->index_store)) {
    return base::Fail(err);
  }
  // An engine passed in by the caller wins. The storage commands get along without one, so they
  // still work when no local engine can be made, and the service's engine may then be null.
  if (engine == nullptr && !r.name.starts_with("docker storage ")) {
    auto local = ds::NewEngine(r.value("docker-socket"));
    if (!local) return base::Fail(local.error());
    engine = std::shared_ptr<ds::Engine>(std::move(*local));
  }
  ds::Service::Options o;
  if (capacity->storage_plan && capacity->storage_plan->planner_record) {
    // The record is held without its type, so this cast is valid only as long as the resolver
    // stores a storageplan::Plan in it.
    o.storage_plan = *static_cast<const zodoriduvi::storageplan::Plan*>(
        capacity->storage_plan->planner_record.get());
  }
  o.engine = std::move(engine);
  o.capacity_root = capacity->snapshot_store;
  o.ctx = ctx;
  o.include_writable = true;
  DockerServiceResult out;
  out.service = std::make_shared<ds::Service>(std::move(o));
  // Moved last, because snapshot_store is still read for the service options above.
  out.capacity = std::move(*capacity);
  return out;
}

namespace {

// A container name shared by several containers.
class ChoiceError final : public base::ErrorRep {
 public:
  // Wraps the decision-required error and carries the matching containers along. Unwrap exposes
  // the cause, so the code can still be found through the chain, while DockerError picks the
  // candidates out of this type.
  explicit ChoiceError(std::vector<ds::Container> candidates)
      : cause_(ds::Fail(ds::kCodeDecisionRequired,
                        "container name is ambiguous; select a full "
                        "container ID")),
        candidates_(std::move(candidates)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  const std::vector<ds::Container>& candidates() const { return candidates_; }

 private:
  base::Error cause_;
  std::vector<ds::Container> candidates_;
};

// The follow-up offered for an ambiguous name: list the containers again, which neither scans nor
// writes.
cmd::AgentRequest ContainersAction() {
  cmd::AgentRequest a;
  a.schema_version = 1;
  a.argv = {"docker", "containers"};
  a.effects = {{"writesSnapshot", false},
               {"scansSource", false},
               {"writesSourceFiles", false}};
  return a;
}

}  // namespace

// Discovers the daemon's current state and turns the request's options into a selection. Without
// --container the container ID stays empty and no lookup is made. A non-null seen receives the
// discovery even if the selection then fails, which lets the caller reuse it.
base::Result<ds::Selection> SelectDocker(const base::Context& ctx,
                                         ds::Service& service,
                                         const DockerRequest& r,
                                         ds::Discovery* seen) {
  auto state = service.DiscoverNow(ctx);
  if (!state) return base::Fail(state.error());
  if (seen != nullptr) *seen = *state;
  const std::string expected = r.value("expected-daemon");
  // The daemon is compared before any container is looked up, since IDs and names mean nothing on
  // a different daemon.
  if (!expected.empty() && expected != state->info.id) {
    return base::Fail(
        ds::Fail(ds::kCodeScopeChanged, "Docker daemon identity changed"));
  }
  ds::Selection sel;
  sel.directory_id = r.value("directory");
  sel.mount_ids = r.mounts;
  sel.relative_path_id = r.value("relative");
  const std::string want = r.value("container");
  if (want.empty()) return sel;
  // IDs are tried across the whole list before any name, so a container whose name equals another
  // one's ID cannot take its place.
  for (const ds::Container& c : state->containers) {
    if (c.id == want) {
      sel.container_id = c.id;
      return sel;
    }
  }
  std::vector<ds::Container> named;
  for (const ds::Container& c : state->containers) {
    if (c.name == want) named.push_back(c);
  }
  // A name is accepted only when it is unique. Two containers called "web" lead to an error that
  // lists both, and the caller has to repeat the command with an ID.
  if (named.size() == 1) {
    sel.container_id = named[0].id;
    return sel;
  }
  if (named.size() > 1) {
    return base::Fail(
        base::Error(std::make_shared<const ChoiceError>(std::move(named))));
  }
  return base::Fail(ds::Fail(ds::kCodeNotFound,
                             "container not found; rediscover containers"));
}

// Builds the one command that should follow a plan, as a complete request. It is docker
// capabilities when the plan has no roots, the summary when a result is ready, and otherwise an
// analysis guarded by the plan's signature and generation.
std::vector<cmd::AgentRequest> DockerNextActions(
    const DockerRequest& r, const ds::ExecutionPlan& e,
    const zodoriduvi::cli::CapacityOptions& capacity) {
  cmd::AgentRequest a;
  a.schema_version = 1;
  if (e.plan.roots.empty()) {
    a.argv = {"docker",           "capabilities",
              "--docker-socket",  r.value("docker-socket"),
              "--snapshot-store", capacity.snapshot_store};
    a.effects = {{"writesSnapshot", false},
                 {"scansSource", false},
                 {"writesSourceFiles", false}};
    return {a};
  }
  std::vector<std::string> sel;
  // The words come from the plan's selection, which holds the container's ID, so the follow-up
  // does not depend on a name that may move to another container.
  const ds::Selection& s = e.plan.selection;
  if (!s.container_id.empty())
    sel.insert(sel.end(), {"--container", s.container_id});
  if (!s.directory_id.empty())
    sel.insert(sel.end(), {"--directory", s.directory_id});
  if (!s.relative_path_id.empty()) {
    sel.insert(sel.end(), {"--relative", s.relative_path_id});
  }
  for (const std::string& m : s.mount_ids)
    sel.insert(sel.end(), {"--mount", m});
  // The resolved locations are spelled out so that the next command works on the same stores and
  // socket, even if it runs in another environment.
  std::vector<std::string> store = {
      "--snapshot-store",   capacity.snapshot_store, "--index-store",
      capacity.index_store, "--docker-socket",       r.value("docker-socket")};
  if (!capacity.config_path.empty()) {
    store.insert(store.end(), {"--config", capacity.config_path});
  }
  if (capacity.storage_plan) {
    store.insert(store.end(), {"--storage-mode", capacity.storage_plan->mode});
  }
  if (e.result_ready) {
    a.argv = {"docker", "space", "summary"};
  } else {
    a.argv = {"docker", "analyze"};
  }
  a.argv.insert(a.argv.end(), sel.begin(), sel.end());
  a.argv.insert(a.argv.end(), store.begin(), store.end());
  if (!e.result_ready) {
    // If the signature or generation no longer fits, these guards let the analysis notice that
    // things have changed since the plan.
    a.argv.insert(
        a.argv.end(),
        {"--expected-signature", e.plan.signature, "--expected-generation",
         std::to_string(e.expected_generation), "--mode", "ensure"});
    // The reserve is passed on only if the user typed it, and only to the analysis, the one of
    // these commands that writes.
    if (r.given("min-free-space")) {
      a.argv.insert(a.argv.end(),
                    {"--min-free-space", r.value("min-free-space")});
    }
  }
  // With a ready result all three effects are false. Without one a snapshot is written, but the
  // source is scanned only if the plan says so: would_scan false gives writesSnapshot true and
  // scansSource false.
  a.effects = {{"writesSourceFiles", false},
               {"writesSnapshot", !e.result_ready},
               {"scansSource", !e.result_ready && e.would_scan}};
  return {a};
}

namespace {

// The values of a DockerResult are finished JSON texts, so they are written raw; a plain string
// has to go through ToJSON before it is put in. An encoding failure gives an empty text.
std::string ResultText(const DockerResult& result, bool indented) {
  base::JsonOptions opts;
  if (indented) opts = base::kJsonIndented;
  base::Result<std::string> s = base::MarshalJsonWith(
      [&](base::JsonWriter& w) {
        w.BeginObject();
        for (const auto& [k, v] : result) {
          w.Key(k);
          w.Raw(v);
        }
        w.EndObject();
      },
      opts);
  return s ? *s : std::string();
}

}  // namespace

// Machine output is one compact envelope named after the command. Otherwise the same object is
// printed indented, and a failed encoding or write becomes the I/O exit code.
int DockerOutput(std::ostream& out, std::span<const std::string> argv,
                 std::string_view name, const DockerResult& result) {
  if (cmd::Machine(argv)) {
    return cmd::WriteSuccess(out, "tessarine " + std::string(name),
                             ResultText(result, false));
  }
  std::string text = ResultText(result, true);
  if (text.empty()) return cmd::kExitIOError;
  out << text << "\n";
  out.flush();
  return out ? 0 : cmd::kExitIOError;
}

// For failures whose code and exit code the caller already knows. The details must be valid JSON,
// as they are passed on unparsed; DockerError is the counterpart that derives the code from an
// error.
int DockerFailure(const base::Context& ctx, std::span<const std::string> argv,
                  std::string_view code, std::string_view message,
                  std::optional<cmd::RawJSON> details, int exit_code) {
  cmd::Failure f;
  f.machine = cmd::Machine(argv);
  f.fallback = exit_code;
  f.error.code = std::string(code);
  f.error.message = std::string(message);
  f.error.details = std::move(details);
  return cmd::WriteFailure(ctx, f);
}

namespace {

bool Wraps(const base::Error& err, const base::Error& target) {
  return base::Is(err, target);
}

}  // namespace

// Maps an error to a code, details and advice on how to go on. The first matching branch wins, so
// the order runs from specific errors to general ones. The branches for an ambiguous name, a
// storage error and a stopped scan replace the caller's details; the others keep them.
int DockerError(const base::Context& ctx, std::span<const std::string> argv,
                const base::Error& err, std::optional<DockerResult> details) {
  namespace sp = zodoriduvi::storageplan;
  namespace sc = zodoriduvi::scancontrol;
  // Handled apart from the chain below, which still finds the code through the wrapped cause. The
  // containers action placed here becomes the recovery further down.
  if (const auto* choice = base::As<ChoiceError>(err)) {
    DockerResult d;
    d["candidates"] = ToJSON(choice->candidates());
    d["nextActions"] =
        ToJSON(std::vector<cmd::AgentRequest>{ContainersAction()});
    details = std::move(d);
  }
  std::string code;
  std::optional<cmd::Recovery> recovery;
  const std::vector<std::string> args(argv.begin(), argv.end());
  // Cancellation is tested first, because a context that has ended can surface as a read or
  // storage error and would otherwise be reported as one.
  if (ctx.Done() || Wraps(err, base::kErrCanceled) ||
      Wraps(err, base::kErrDeadlineExceeded)) {
    code = "canceled";
  } else if (const auto* storage = base::As<sp::StorageError>(err)) {
    // Storage that changed underneath is a conflict; another storage reason counts as a partial
    // run. The details tell the client that nothing is retried, deleted or moved on its own.
    code = storage->reason() == "storage_changed" ? "conflict" : "partial";
    DockerResult d;
    d["storage"] = ToJSON(storage->plan());
    d["reason"] = ToJSON(storage->reason());
    d["scanStarted"] = ToJSON(storage->plan().scan_started);
    d["previousPublishedResultsPreserved"] = "true";
    d["autoRetry"] = "false";
    d["retryPolicy"] =
        ToJSON(std::string("preserve_source_and_expected_guards_change_only_"
                           "storage_location"));
    d["autoLowerReserve"] = "false";
    d["autoDelete"] = "false";
    d["autoTemporary"] = "false";
    details = std::move(d);
    recovery = sp::Advice(args, storage->plan());
  } else if (const auto* stop = sc::StopOf(err)) {
    // A scan that was stopped had begun, hence scanStarted is true. The full argv is returned so
    // that the same command can be tried again.
    code = "partial";
    DockerResult d;
    d["reason"] = ToJSON(stop->reason());
    d["scanStarted"] = "true";
    d["previousPublishedResultsPreserved"] = "true";
    d["retryArgv"] = ToJSON(args);
    details = std::move(d);
    // No storage plan comes with a stop, so the advice is asked for with an empty one.
    recovery = sp::Advice(args, sp::Plan{});
  } else if (std::string c = ds::CodeOf(err); !c.empty()) {
    code = c;
  } else if (Wraps(err, ss::kErrChanged)) {
    code = "scope_changed";
  } else if (Wraps(err, zodoriduvi::kErrBadPageCursor)) {
    code = "bad_cursor";
  } else if (Wraps(err, ss::kErrCorrupt)) {
    code = "snapshot_corrupt";
  } else if (base::ErrnoOf(err) == EACCES || base::ErrnoOf(err) == EPERM) {
    // Tests the errno rather than the message, so a permission problem is recognised however the
    // error text was worded on the way up.
    code = "permission_denied";
  } else if (Wraps(err, ss::kErrInvalidRequest)) {
    code = "usage";
  } else if (Wraps(err, zodoriduvi::clistore::kErrIndexLocked)) {
    code = "index_locked";
  } else if (base::IsNotExist(err) || Wraps(err, ss::kErrEntryNotFound)) {
    code = "not_found";
  } else {
    code = "io_error";
  }
  // Two of the service's codes are renamed to the ones this command line reports. This has to come
  // after the chain, whichever branch set the code.
  if (code == "busy") code = "index_locked";
  if (code == "unavailable") code = "instance_unavailable";
  // Details with next actions but no advice of their own are turned into a recovery. DecodeJson
  // returns an error, so the negation means success; a list that does not decode is left in the
  // details and gives no recovery.
  if (!recovery && details) {
    auto it = details->find("nextActions");
    if (it != details->end()) {
      std::vector<cmd::AgentRequest> actions;
      if (!base::DecodeJson(it->second, &actions)) {
        cmd::Recovery rec;
        rec.action = "inspect_plan_and_choose_next_action";
        rec.next_actions = std::move(actions);
        // The actions were derived from the current state and not from what the user meant, so the
        // client has to confirm the intent first.
        rec.requires_intent_verification = true;
        recovery = std::move(rec);
      }
    }
  }
  cmd::Failure f;
  f.machine = cmd::Machine(argv);
  // The fallback exit code is 9 for a canceled command and 10 for the rest.
  f.fallback = code == "canceled" ? 9 : 10;
  f.error.code = code;
  f.error.message = err.Message();
  if (details) {
    base::Result<std::string> text =
        base::MarshalJsonWith([&](base::JsonWriter& w) {
          w.BeginObject();
          for (const auto& [k, v] : *details) {
            w.Key(k);
            w.Raw(v);
          }
          w.EndObject();
        });
    // Should the details fail to encode, the error is still reported, just without them.
    if (text) f.error.details = *text;
  }
  f.error.recovery = std::move(recovery);
  return cmd::WriteFailure(ctx, f);
}

namespace {

// Classifies a failure of building the service like the search tree does.
int ServiceFailure(const base::Context& ctx, std::span<const std::string> argv,
                   const base::Error& err) {
  // The search tree's classification is used when it is specific. A general code such as
  // "internal" or "io_error" goes to DockerError instead, which tells more cases apart.
  zodoriduvi::cli::Error e = zodoriduvi::cli::Classify(err);
  if (e.code == "internal" || e.code == "io_error" || e.code.empty()) {
    return DockerError(ctx, argv, err);
  }
  return DockerFailure(ctx, argv, e.code, e.message, e.details,
                       cmd::ExitCode(ctx, e.code, 10));
}

DockerResult ScanNotStarted() { return {{"scanStarted", "false"}}; }

std::string StoragePlanJSON(const zodoriduvi::cli::CapacityOptions& c) {
  return c.storage_plan ? ToJSON(*c.storage_plan) : std::string("null");
}

// The details of a failed view read: the plan and its next action, when
// the selection can still be planned.
DockerResult ReadFailureDetails(const base::Context& ctx, ds::Service& svc,
                                const DockerRequest& r,
                                const ds::Selection& sel,
                                const zodoriduvi::cli::CapacityOptions& cap) {
  DockerResult d = ScanNotStarted();
  // A saved snapshot has no live selection to plan, so the details say no more than that no scan
  // has started.
  if (!r.value("snapshot").empty()) return d;
  auto e = svc.InspectPlan(ctx, sel);
  // Planning is an extra here; if it fails too, the caller still reports the read error that came
  // first.
  if (!e) return d;
  d["nextActions"] = ToJSON(DockerNextActions(r, *e, cap));
  d["execution"] = ToJSON(*e);
  return d;
}

// Answers the docker space commands from stored results and starts no scan. It finds the analysis
// by selection or by --snapshot, reads the requested view from it, and adds the container
// comparisons, sorted and cut to the limit.
int ReadSpace(const base::Context& ctx, ds::Service& svc,
              std::span<const std::string> argv, std::ostream& out,
              const DockerRequest& r,
              const zodoriduvi::cli::CapacityOptions& cap) {
  // With --snapshot the selection stays empty and the daemon is not asked for its containers here.
  ds::Selection sel;
  if (r.value("snapshot").empty()) {
    auto s = SelectDocker(ctx, svc, r);
    if (!s) return DockerError(ctx, argv, s.error());
    sel = *s;
  }
  ds::Analysis a;
  bool verified = false;
  if (base::Error err =
          svc.ReadAnalysis(ctx, sel, r.value("snapshot"), &a, &verified)) {
    return DockerError(ctx, argv, err,
                       ReadFailureDetails(ctx, svc, r, sel, cap));
  }
  // Zero stands for no expected generation. ParseDocker has already refused a typed number that
  // does not parse, so the fallback is not reached for typed input.
  uint64_t expected = 0;
  if (!r.value("expected-generation").empty()) {
    expected =
        base::ParseUint(r.value("expected-generation"), 10, 64).value_or(0);
  }
  int64_t limit = 50;
  if (r.given("limit")) {
    limit = static_cast<int64_t>(
        base::ParseUint(r.value("limit"), 10, 64).value_or(50));
  }
  std::string dir;
  if (!r.value("node").empty()) {
    // A node is given as an encoded path ID. Without one dir stays empty; an ID that does not
    // decode is the caller's mistake and ends as usage.
    auto decoded = ss::DecodePathID(r.value("node"));
    if (!decoded) {
      return DockerFailure(ctx, argv, "usage", "invalid --node", std::nullopt,
                           cmd::kExitUsage);
    }
    dir = *decoded;
  }
  ss::Query q;
  q.dir = dir;
  q.metric = r.value("metric");
  q.sort = r.value("sort");
  q.kind = r.value("kind");
  q.limit = limit;
  q.cursor = r.value("cursor");
  q.expected_generation = expected;
  // The view is the rest of the command name: the prefix has 13 characters, so "docker space
  // summary" gives "summary".
  const std::string view = r.name.substr(std::string("docker space ").size());
  ds::ViewAnswer data;
  if (base::Error err =
          svc.ReadView(ctx, a, q, view, r.value("expected-snapshot"), &data)) {
    return DockerError(ctx, argv, err);
  }
  // Sorting and cutting work on a copy, so the analysis keeps its full list. The stable sort
  // leaves equal entries in their stored order, which keeps repeated calls alike.
  std::vector<ds::Comparison> comparisons = a.comparisons;
  if (r.value("sort") == "name") {
    std::stable_sort(comparisons.begin(), comparisons.end(),
                     [](const ds::Comparison& x, const ds::Comparison& y) {
                       return x.name < y.name;
                     });
  } else {
    std::stable_sort(comparisons.begin(), comparisons.end(),
                     [](const ds::Comparison& x, const ds::Comparison& y) {
                       return x.associated_bytes > y.associated_bytes;
                     });
  }
  // Taken before the cut, so the answer can tell how much is missing: 70 comparisons with a limit
  // of 50 give comparisonCount 70 and comparisonsTruncated true.
  const size_t count = comparisons.size();
  if (comparisons.size() > static_cast<size_t>(limit)) {
    comparisons.resize(static_cast<size_t>(limit));
  }
  DockerResult res;
  res["data"] = ToJSON(data);
  res["snapshot"] = ToJSON(a.snapshot);
  res["selection"] = ToJSON(a.plan.selection);
  res["scopeId"] = ToJSON(a.plan.id);
  res["signature"] = ToJSON(a.plan.signature);
  res["title"] = ToJSON(a.plan.title);
  res["directories"] = ToJSON(a.plan.directories);
  res["references"] = ToJSON(a.references);
  res["comparisons"] = ToJSON(comparisons);
  res["comparisonCount"] = std::to_string(count);
  res["comparisonMetric"] = ToJSON(std::string("attributed"));
  res["comparisonsTruncated"] = comparisons.size() < count ? "true" : "false";
  res["identityVerified"] = verified ? "true" : "false";
  res["scanStarted"] = "false";
  res["metric"] = ToJSON(r.value("metric"));
  // This text is JSON already and is inserted raw, so its quotes and braces have to stay balanced
  // when the wording changes.
  res["accounting"] =
      "{\"associated\":\"container-associated bytes include shared data; do "
      "not sum across containers\",\"exclusive\":\"global container "
      "attribution, valid when exclusiveAvailable=true; shared data is "
      "grouped separately\",\"global\":\"deduplicated union of selected "
      "directories\"}";
  return DockerOutput(out, argv, r.name, res);
}

// Reports what is possible right now, so a daemon that does not answer is part of the result and
// not a failure: available becomes false, the container count 0, and reason holds the message.
// Saved views are looked up separately and may be readable without the daemon.
int Capabilities(const base::Context& ctx, ds::Service& svc,
                 std::span<const std::string> argv, std::ostream& out,
                 const DockerRequest& r,
                 const zodoriduvi::cli::CapacityOptions& cap) {
  auto state = svc.State(ctx);
  auto views = svc.SavedViews();
  DockerResult res;
  res["available"] = state ? "true" : "false";
  res["daemonId"] = ToJSON(state ? state->info.id : std::string());
  res["containers"] =
      std::to_string(state ? state->containers.size() : size_t{0});
  res["historicalReadAvailable"] = views && !views->empty() ? "true" : "false";
  res["savedViewCount"] = std::to_string(views ? views->size() : size_t{0});
  res["snapshotStore"] = ToJSON(svc.root());
  res["storeSource"] = ToJSON(cap.snapshot_store_source);
  res["mountsDefaultIncluded"] = "false";
  res["scanStarted"] = "false";
  res["readSource"] = ToJSON(std::string("snapshot"));
  res["analysisModes"] = "[\"ensure\",\"refresh\"]";
  res["storage"] = StoragePlanJSON(cap);
  if (!state) res["reason"] = ToJSON(state.error().Message());
  return DockerOutput(out, argv, r.name, res);
}

// Dispatches by full command name. Commands that need no container selection are answered first;
// that matters for the storage commands, whose service may have no engine. What remains shares a
// single discovery.
int RunCommand(const base::Context& ctx, ds::Service& svc,
               std::span<const std::string> argv, std::ostream& out,
               const DockerRequest& r,
               const zodoriduvi::cli::CapacityOptions& cap,
               const std::map<std::string, bool>* effects) {
  const std::string& n = r.name;
  if (n == "docker storage status") {
    ds::StorageUsage u;
    if (base::Error err = svc.StorageStatus(ctx, &u)) {
      return DockerError(ctx, argv, err);
    }
    return DockerOutput(out, argv, n,
                        {{"storage", ToJSON(u)}, {"scanStarted", "false"}});
  }
  if (n == "docker storage release") {
    // The usage is read before the release so that a failure can still show what is stored there.
    ds::StorageUsage before;
    if (base::Error err = svc.StorageStatus(ctx, &before)) {
      return DockerError(ctx, argv, err);
    }
    ds::StorageUsage u;
    if (base::Error err =
            svc.ReleaseStorage(ctx, r.value("expected-revision"), &u)) {
      return DockerError(ctx, argv, err,
                         DockerResult{{"storage", ToJSON(before)}});
    }
    DockerResult res;
    // The ReleaseStorage result says whether there was anything to release, so an absent store
    // succeeds with released false.
    res["released"] = u.present ? "true" : "false";
    res["releasedLogicalBytes"] = std::to_string(u.logical_bytes);
    res["releasedAllocatedBytes"] = std::to_string(u.allocated_bytes);
    res["directory"] = ToJSON(u.directory);
    for (const char* k : {"sourceFilesDeleted", "searchIndexesDeleted",
                          "configurationDeleted", "backupDataDeleted"}) {
      res[k] = "false";
    }
    return DockerOutput(out, argv, n, res);
  }
  if (n == "docker snapshot status") {
    ss::StorageDetails d;
    bool verified = false;
    if (base::Error err = DockerSnapshotDetails(ctx, svc, r, &d, &verified)) {
      return DockerError(ctx, argv, err);
    }
    return DockerOutput(out, argv, n,
                        {{"details", ToJSON(d)},
                         {"identityVerified", verified ? "true" : "false"},
                         {"scanStarted", "false"}});
  }
  // The details are read before anything is deleted, and for a live selection they also supply the
  // snapshot's name. The revision the user saw goes along to the service as the guard against a
  // newer state.
  if (n == "docker snapshot delete") {
    ss::StorageDetails d;
    bool verified = false;
    if (base::Error err = DockerSnapshotDetails(ctx, svc, r, &d, &verified)) {
      return DockerError(ctx, argv, err);
    }
    // Left unset unless typed, so the service can tell a missing generation from a number.
    std::optional<uint64_t> generation;
    if (r.given("generation")) {
      generation = base::ParseUint(r.value("generation"), 10, 64).value_or(0);
    }
    ss::StorageDetails out_details;
    base::Error err;
    // A saved snapshot is addressed by its ID and needs no container lookup. The other way selects
    // again from the live state and can therefore still fail on a changed daemon or container.
    if (!r.value("snapshot").empty()) {
      err = svc.ManageSavedSnapshot(ctx, r.value("snapshot"),
                                    r.value("expected-revision"), generation,
                                    true, &out_details);
    } else {
      auto sel = SelectDocker(ctx, svc, r);
      if (!sel) return DockerError(ctx, argv, sel.error());
      err = svc.ManageSnapshot(ctx, *sel, d.snapshot.name,
                               r.value("expected-revision"), generation, true,
                               &out_details);
    }
    if (err) return DockerError(ctx, argv, err);
    return DockerOutput(out, argv, n,
                        {{"deleted", "true"},
                         {"sourceFilesDeleted", "false"},
                         {"sharedDirectoryCachePreserved", "true"}});
  }
  // The list comes from the saved views alone and nothing is compared with a daemon, which is why
  // identityVerified is fixed to false.
  if (n == "docker snapshot list") {
    auto views = svc.SavedViews();
    if (!views) return DockerError(ctx, argv, views.error());
    return DockerOutput(out, argv, n,
                        {{"views", ToJSON(*views)},
                         {"identityVerified", "false"},
                         {"scanStarted", "false"},
                         {"snapshotStore", ToJSON(svc.root())}});
  }
  if (n.starts_with("docker space ")) {
    return ReadSpace(ctx, svc, argv, out, r, cap);
  }
  if (n == "docker containers") {
    auto state = svc.State(ctx);
    if (!state) return DockerError(ctx, argv, state.error());
    return DockerOutput(out, argv, n,
                        {{"daemonId", ToJSON(state->info.id)},
                         {"containers", ToJSON(state->containers)},
                         {"scanStarted", "false"}});
  }
  if (n == "docker capabilities") {
    return Capabilities(ctx, svc, argv, out, r, cap);
  }
  // One discovery answers the selection, the plan and the analysis' start.
  ds::Discovery seen;
  // Fills seen, which the plan and the analysis below take over, so they judge the same state the
  // selection was made from.
  auto sel = SelectDocker(ctx, svc, r, &seen);
  if (!sel) return DockerError(ctx, argv, sel.error());
  if (n == "docker directories") {
    auto plan = svc.MakeScopePlan(ctx, *sel);
    if (!plan) return DockerError(ctx, argv, plan.error());
    return DockerOutput(out, argv, n,
                        {{"plan", ToJSON(*plan)}, {"scanStarted", "false"}});
  }
  if (n == "docker plan") {
    auto e = svc.InspectPlan(ctx, *sel, &seen);
    if (!e) return DockerError(ctx, argv, e.error());
    return DockerOutput(out, argv, n,
                        {{"execution", ToJSON(*e)},
                         {"snapshotStore", ToJSON(svc.root())},
                         {"scanStarted", "false"},
                         {"nextActions", ToJSON(DockerNextActions(r, *e, cap))},
                         {"storage", StoragePlanJSON(cap)}});
  }
  // The last command has no name test of its own: whatever was not matched above is run as an
  // analysis. A new command has to be dispatched before this point.
  return ExecuteDockerAnalysis(ctx, svc, argv, out, effects, cap, r, *sel,
                               &seen);
}

}  // namespace

// Parses, sets the deadline, builds the service, checks the effects and then runs the command. A
// typed command passes no effects and skips the validation; a request passes its own map, even an
// empty one, and is validated before it is executed.
int RunDocker(const base::Context& parent, std::span<const std::string> argv,
              std::ostream& out, std::ostream& err,
              std::shared_ptr<ds::Engine> engine, bool validate_only,
              const std::map<std::string, bool>* effects) {
  (void)err;
  auto r = ParseDocker(argv);
  if (!r) {
    cmd::Failure f;
    f.machine = cmd::Machine(argv);
    f.fallback = cmd::kExitUsage;
    f.error.code = "usage";
    f.error.message = r.error().Message();
    f.cause = r.error();
    // The parent context is used because a request that does not parse has no timeout to apply.
    return cmd::WriteFailure(parent, f);
  }
  // Has to be declared outside the block that fills it, since ctx refers into it until the
  // function returns.
  std::optional<base::CancelScope> deadline;
  if (!r->value("timeout").empty()) {
    auto d = base::ParseDuration(r->value("timeout"));
    if (d) deadline = base::CancelScope::WithTimeout(parent, *d);
  }
  const base::Context& ctx = deadline ? deadline->ctx() : parent;
  auto built = NewDockerService(ctx, *r, std::move(engine));
  if (!built) return ServiceFailure(ctx, argv, built.error());
  std::shared_ptr<ds::Service> svc = built->service;
  // Closes the service on each way out of the function. As it is declared after svc it is
  // destroyed first, while the service still exists.
  struct Closer {
    ds::Service& s;
    ~Closer() { s.Close(); }
  } closer{*svc};
  if (validate_only || effects != nullptr) {
    DockerEffects derived;
    if (base::Error e =
            ValidateDocker(ctx, *svc, *r, built->capacity, &derived)) {
      std::optional<DockerResult> details;
      // A view that cannot be read yet often needs an analysis first, so the plan and its next
      // action are added. If selecting or planning fails as well, the validation error goes out
      // without details.
      if (r->name.starts_with("docker space ") &&
          r->value("snapshot").empty()) {
        if (auto sel = SelectDocker(ctx, *svc, *r)) {
          if (auto plan = svc->InspectPlan(ctx, *sel)) {
            details = DockerResult{
                {"nextActions",
                 ToJSON(DockerNextActions(*r, *plan, built->capacity))},
                {"execution", ToJSON(*plan)},
                {"scanStarted", "false"}};
          }
        }
      }
      return DockerError(ctx, argv, e, std::move(details));
    }
    if (effects != nullptr) {
      // Each effect the request names must exist and, if the command needs it, be allowed. With
      // scansSource false in the request, a command that scans is refused with exit code 6; one
      // that does not scan passes either way. An effect the request leaves out is not checked
      // here.
      for (const auto& [name, allowed] : *effects) {
        auto it = derived.find(name);
        if (it == derived.end()) {
          return DockerFailure(
              ctx, argv, "usage", "unknown Docker effect: " + name,
              "{\"effects\":" + ToJSON(derived) + "}", cmd::kExitUsage);
        }
        if (it->second && !allowed) {
          return DockerFailure(ctx, argv, "decision_required",
                               "request forbids required effect: " + name,
                               "{\"effects\":" + ToJSON(derived) + "}", 6);
        }
      }
    }
    // Validation ends here, before the command is dispatched. The answer promises nothing for
    // later, because stores and containers may change before the execution, which checks again.
    if (validate_only) {
      return DockerOutput(out, argv, r->name,
                          {{"valid", "true"},
                           {"storage", StoragePlanJSON(built->capacity)},
                           {"effects", ToJSON(derived)},
                           {"preflightEffects",
                            "{\"scansSource\":false,\"writesSnapshot\":false,"
                            "\"writesSourceFiles\":false}"},
                           {"revalidatedOnExecute", "true"},
                           {"guaranteesExecution", "false"}});
    }
  }
  return RunCommand(ctx, *svc, argv, out, *r, built->capacity, effects);
}

// Merges the few outer options that apply into the request's argv and hands it to RunDocker. The
// outer --config and --timeout carry over, output switches are accepted, and any other outer word
// is refused.
int AgentDocker(const base::Context& parent, const AgentInput& in,
                std::ostream& out, std::ostream& err,
                const Invocation& invocation) {
  (void)invocation;
  std::vector<std::string> argv = in.request.argv;
  std::span<const std::string> outer(in.outer);
  outer = outer.size() >= 2 ? outer.subspan(2) : outer.subspan(outer.size());
  static const std::set<std::string_view> kIgnored = {
      "--json", "--jsonl", "--quiet", "--no-progress", "--non-interactive"};
  for (size_t i = 0; i < outer.size(); ++i) {
    const std::string& w = outer[i];
    // Without an "=" eq is npos and substr takes the whole word as the name.
    const size_t eq = w.find('=');
    std::string_view name = std::string_view(w).substr(0, eq);
    if (kIgnored.contains(name)) continue;
    if (name == "--config") {
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = w.substr(eq + 1);
      } else if (i + 1 < outer.size()) {
        // The value is consumed together with its option, or the next round would refuse it as an
        // unknown word. A trailing --config without a value leaves the optional empty and adds
        // nothing.
        value = outer[++i];
      }
      // The request's own --config wins over the outer one. As argv is searched anew each time, a
      // second outer --config finds the first already added and is ignored.
      const bool own = std::any_of(argv.begin(), argv.end(), [](const auto& a) {
        return a == "--config" || a.starts_with("--config=");
      });
      if (!own && value) argv.insert(argv.end(), {"--config", *value});
      continue;
    }
    if (name == "--request" || name == "--timeout") {
      // Steps over the separate value; both options were already read when the call was parsed.
      if (eq == std::string::npos) ++i;
      continue;
    }
    cmd::Failure f;
    f.machine = cmd::Machine(in.outer);
    f.fallback = cmd::kExitUsage;
    f.error.code = "usage";
    f.error.message =
        "Docker settings must be in request.argv; only outer --config and "
        "--timeout are inherited";
    return cmd::WriteFailure(parent, f);
  }
  // The outer timeout wraps the whole run, and RunDocker sets the request's own --timeout on top
  // of it, so the context it works with is derived from this one.
  std::optional<base::CancelScope> deadline;
  if (!in.timeout.empty()) {
    auto d = base::ParseDuration(in.timeout);
    if (d) deadline = base::CancelScope::WithTimeout(parent, *d);
  }
  const base::Context& ctx0 = deadline ? deadline->ctx() : parent;
  // ParseDocker refuses --json together with --jsonl, so JSON output is added only when the
  // request did not choose lines itself.
  if (cmd::Machine(in.outer)) {
    const bool jsonl =
        std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
          return a == "--jsonl" || a == "--jsonl=true";
        });
    if (!jsonl) argv.push_back("--json");
  }
  // Bound only now, because the context should carry the argv in its final form, with the
  // inherited config and output option.
  base::Context ctx = cmd::WithArguments(ctx0, argv);
  // The null engine makes the service open the local one where it is needed. The effects pointer
  // is never null here, so an executed request goes through the same effect check as a validated
  // one.
  return RunDocker(ctx, argv, out, err, nullptr, in.command == "agent validate",
                   &in.request.effects);
}

}  // namespace tessarine::cli
