/*
 * Turns the outcome of a command into output and an exit code. Classify gives an error from the
 * layers below a code, a message and optional JSON details, and ExitCodeFor turns the code into a
 * status. Respond joins the two: it writes a result, or classifies the error, adds recovery advice
 * and writes that, as JSON or as text. Records made by commands travel inside base::Error through
 * AsError and are found again by FindError, so an early classification survives wrapping. The name
 * shown in the output comes from options carried in the context.
 */
#include "zodoriduvi/cli/contract.h"

#include <cerrno>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/cli/human.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"
#include "zodoriduvi/service/service.h"
#include "zodoriduvi/spacesnapshot/records.h"

namespace zodoriduvi::cli {

namespace cmd = ::internal::command;

// ---- invocation settings --------------------------------------------------

namespace {
// The one key that WithOptions stores under and OptionsOf reads; the unnamed namespace keeps other
// files from using it directly.
const base::ContextKey<Options> kInvocationKey;
}  // namespace

// The options are stored as a shared constant object, so contexts derived from this one can read
// the same copy without locking.
base::Context WithOptions(const base::Context& ctx, Options options) {
  return ctx.WithValue(kInvocationKey,
                       std::make_shared<const Options>(std::move(options)));
}

// Gives null when no options were stored, which the two callers below check for.
std::shared_ptr<const Options> OptionsOf(const base::Context& ctx) {
  return ctx.Value(kInvocationKey);
}

// An empty command name counts as not set. The fallback differs from the one in OutputCommand.
std::string HelpCommandName(const base::Context& ctx) {
  auto o = OptionsOf(ctx);
  return o && !o->command_name.empty() ? o->command_name : "vevezuza";
}

std::string OutputCommand(const base::Context& ctx) {
  auto o = OptionsOf(ctx);
  return o && !o->command_name.empty() ? o->command_name : "vevezuza-cli";
}

// ---- records --------------------------------------------------------------

void WriteJson(base::JsonWriter& w, const DiskCandidate& c) {
  // The root member goes out under the key accountingRoot. Each key is written even when its value
  // is empty.
  w.BeginObject();
  w.Field("id", c.id);
  w.Field("name", c.name);
  w.Field("device", c.device);
  w.Field("mount", c.mount);
  w.Field("accountingRoot", c.root);
  w.Field("match", c.match);
  w.Field("autoRetry", c.auto_retry);
  w.Field("nextActions", c.next_actions);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DiskRecovery& r) {
  w.BeginObject();
  w.Field("reason", r.reason);
  w.Field("selection", r.selection);
  w.Field("autoRetry", r.auto_retry);
  w.Field("retryPolicy", r.retry_policy);
  w.Field("candidates", r.candidates);
  w.Field("nextActions", r.next_actions);
  // These last three keys appear only when they have a value, so readers must accept their
  // absence.
  w.FieldOmitEmpty("guard", r.guard);
  w.FieldOmitEmpty("expected", r.expected);
  w.FieldOmitEmpty("current", r.current);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Error& e) {
  w.BeginObject();
  if (e.recovery) w.Field("recovery", *e.recovery);
  w.Field("code", e.code);
  w.Field("message", e.message);
  w.Field("retryable", e.retryable);
  if (e.details) w.Field("details", base::JsonRaw{*e.details});
  w.EndObject();
}

namespace {

// The error value of a record.
class CommandErrorRep final : public base::ErrorRep {
 public:
  // Splits the details once into member name and raw JSON text, so Details() can hand out a stable
  // pointer. For example {"a":1,"b":"x"} gives a with 1 and b with "x", quotes kept. Details that
  // do not parse or are not an object leave the map empty, but the record keeps the text.
  explicit CommandErrorRep(Error e) : e_(std::move(e)) {
    if (!e_.details) return;
    base::Result<base::JsonValue> v = base::ParseJson(*e_.details);
    if (!v || v->kind() != base::JsonValue::Kind::kObject) return;
    for (const base::JsonMember& m : v->members()) {
      base::Result<std::string> raw = base::MarshalJson(m.value);
      if (raw) details_[m.name] = *raw;
    }
  }
  std::string Message() const override { return e_.message; }
  // Exposes the cause to the chain, so base::Is and base::As still find the lower error behind a
  // record.
  std::vector<base::Error> Unwrap() const override {
    if (!e_.cause) return {};
    return {e_.cause};
  }
  std::string_view Code() const override { return e_.code; }
  // The map belongs to this object, so the pointer is good only while the error is alive.
  const std::map<std::string, std::string>* Details() const override {
    return &details_;
  }
  const Error& record() const { return e_; }

 private:
  Error e_;
  std::map<std::string, std::string> details_;
};

// A marker around another error. Message and chain come from the inner error, so classification
// works as if the marker were not there, while StreamedFailure can still recognise it.
class StreamErrorRep final : public base::ErrorRep {
 public:
  explicit StreamErrorRep(base::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {inner_}; }
  const base::Error& inner() const { return inner_; }

 private:
  base::Error inner_;
};

}  // namespace

base::Error AsError(Error e) {
  return base::Error(std::make_shared<const CommandErrorRep>(std::move(e)));
}

base::Error CommandError(std::string code, std::string message) {
  Error e;
  e.code = std::move(code);
  e.message = std::move(message);
  return AsError(std::move(e));
}

// The returned record lives inside the error chain, so it must not be used after the last holder
// of err is gone. Null means the chain has no command record.
const Error* FindError(const base::Error& err) {
  const CommandErrorRep* rep = base::As<CommandErrorRep>(err);
  return rep == nullptr ? nullptr : &rep->record();
}

// The text must already be valid JSON, because it is later inserted into the envelope without
// being checked or quoted here.
CommandResult CommandResult::Json(std::string json) {
  CommandResult r;
  r.kind = Kind::kJson;
  r.json = std::move(json);
  return r;
}

// Differs from Json only in the flag, which makes Respond write the text with RawCompact.
CommandResult CommandResult::Marshaled(std::string json) {
  CommandResult r = Json(std::move(json));
  r.marshaled = true;
  return r;
}

CommandResult CommandResult::Streamed() {
  CommandResult r;
  r.kind = Kind::kStreamed;
  return r;
}

base::Error StreamError(base::Error inner) {
  return base::Error(std::make_shared<const StreamErrorRep>(std::move(inner)));
}

// Returns the inner error without its marker, or an empty error when the marker is absent, so the
// result can be tested directly.
base::Error StreamedFailure(const base::Error& err) {
  const StreamErrorRep* rep = base::As<StreamErrorRep>(err);
  return rep == nullptr ? base::Error() : rep->inner();
}

// ---- exit codes -----------------------------------------------------------

int ExitCodeFor(std::string_view code) {
  static const std::pair<std::string_view, int> kTable[] = {
      {"success", 0},
      {"usage", 2},
      {"bad_cursor", 2},
      {"unsupported", 3},
      {"authentication", 3},
      {"invalid_config", 3},
      {"read_only_target", 3},
      {"permission_denied", 3},
      {"not_found", 4},
      {"not_indexed", 4},
      {"index_not_ready", 4},
      {"instance_unavailable", 4},
      {"index_locked", 5},
      {"conflict", 6},
      {"root_changed", 6},
      {"stale_cursor", 6},
      {"decision_required", 6},
      {"index_corrupt", 7},
      {"snapshot_corrupt", 7},
      {"snapshot_rebuild_required", 7},
      {"canceled", 9},
      {"partial", 11},
      {"freshness_unavailable", 11},
  };
  for (const auto& [c, exit] : kTable) {
    if (c == code) return exit;
  }
  // Codes that are not in the table end here, "internal" among them. Respond also returns 10 when
  // it cannot encode or write its output.
  return 10;
}

// ---- classification -------------------------------------------------------

namespace {

// A fixed error of a layer below and what it classifies as.
struct FixedRule {
  // Compared through base::Is, so an error that wraps the sentinel matches as well.
  base::Error sentinel;
  std::string_view code;
  bool retryable = false;
  std::string_view details;  // raw JSON, or empty
};

// The index store's fixed errors, tested in this order. Each row names the
// store's sentinel; a store error that is not listed falls through to the
// later rules.
const std::vector<FixedRule>& StoreRules() {
  // Built on the first call and not at program start, so the sentinels defined in other source
  // files do not depend on the order of static initialization.
  static const std::vector<FixedRule> rules = {
      {clistore::kErrIndexLocked, "index_locked", true},
      {clistore::kErrLibraryConflict, "conflict"},
      {clistore::kErrNotStore, "invalid_config"},
      {clistore::kErrRootIdentityChanged, "root_changed"},
      {clistore::kErrIndexCorrupt, "index_corrupt"},
      {clistore::kErrNotIndexed, "not_indexed"},
  };
  return rules;
}

// The fixed errors of the snapshot store, the search policy, disk
// discovery and page cursors, tested in this order after the index store's.
const std::vector<FixedRule>& LayerRules() {
  // The lookup stops at the first match, so the earlier row decides when a chain holds two
  // sentinels: one with both kErrChanged and kErrCorrupt comes out as conflict.
  static const std::vector<FixedRule> rules = {
      {spacesnapshot::kErrInvalidRequest, "usage"},
      {spacesnapshot::kErrChanged, "conflict"},
      {spacesnapshot::kErrRebuildRequired, "snapshot_rebuild_required", false,
       "{\"autoRetry\":false,\"command\":\"space snapshot refresh\","
       "\"omitFlags\":[\"--dir\",\"--node\"],"
       "\"retryPolicy\":\"explicit_full_rebuild\"}"},
      {spacesnapshot::kErrCorrupt, "snapshot_corrupt"},
      {spacesnapshot::kErrEntryNotFound, "not_found"},
      {spacesnapshot::kErrIncomplete, "partial"},
      {searchpolicy::kErrInvalidPolicy, "invalid_config"},
      {searchpolicy::kErrPolicyChanged, "conflict"},
      {disk::kErrIdentityOrMountChanged, "conflict"},
      {disk::kErrSelectionAmbiguous, "conflict"},
      {disk::kErrDiscoveryUnsupported, "unsupported"},
      {zodoriduvi::kErrStalePageCursor, "stale_cursor"},
      {zodoriduvi::kErrBadPageCursor, "bad_cursor"},
      {spacesnapshot::kErrInvalidRequest, "usage"},
      {spacesnapshot::kErrChanged, "conflict"},
      {spacesnapshot::kErrRebuildRequired, "snapshot_rebuild_required", false,
       "{\"autoRetry\":false,\"command\":\"space snapshot refresh\","
       "\"omitFlags\":[\"--dir\",\"--node\"],"
       "\"retryPolicy\":\"explicit_full_rebuild\"}"},
      {spacesnapshot::kErrCorrupt, "snapshot_corrupt"},
      {spacesnapshot::kErrEntryNotFound, "not_found"},
      {spacesnapshot::kErrIncomplete, "partial"},
  };
  return rules;
}

// Tests for the search service's bad-request error.
using ErrorTest = bool (*)(const base::Error&);
const std::vector<ErrorTest>& BadRequestTests() {
  static const std::vector<ErrorTest> tests = {
      [](const base::Error& e) {
        // A bad request is recognised by its type, since it is not a fixed sentinel that a
        // FixedRule could name.
        return base::As<service::BadRequestError>(e) != nullptr;
      },
  };
  return tests;
}

// Finds the first error in the chain that also implements T. The dynamic cast lets T be an
// interface unrelated to ErrorRep. The pointer is borrowed from err.
template <typename T>
const T* FindInterface(const base::Error& err) {
  const T* found = nullptr;
  base::VisitChain(err, [&](const base::ErrorRep& rep) {
    found = dynamic_cast<const T*>(&rep);
    // Ends the walk at the first hit; going on would overwrite the pointer with null at the next
    // error that does not match.
    return found != nullptr;
  });
  return found;
}

// Takes the message of the whole chain, so context added by wrapping stays visible. The other
// fields keep their defaults, including the cause.
Error Simple(std::string code, const base::Error& err) {
  Error e;
  e.code = std::move(code);
  e.message = err.Message();
  return e;
}

// Keys are escaped, but values are copied as they are and must already be JSON. The map sorts the
// keys, so b with 1 and a with "x" gives {"a":"x","b":1}. An empty map gives {}.
std::string DetailsObject(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(&out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

}  // namespace

std::optional<Error> StoreError(const base::Error& err) {
  for (const FixedRule& r : StoreRules()) {
    if (base::Is(err, r.sentinel)) {
      Error e = Simple(std::string(r.code), err);
      // Of the store's errors only a locked index is marked as worth retrying.
      e.retryable = r.retryable;
      return e;
    }
  }
  return std::nullopt;
}

// Wider than the stop rule in Classify: a full disk and an exhausted memory budget count too.
// Respond uses it to decide whether the planner is asked for advice, not to choose the code.
bool IsStop(const base::Error& err) {
  return FindInterface<ScanStop>(err) != nullptr ||
         scancontrol::StopOf(err) != nullptr || base::ErrnoOf(err) == ENOSPC ||
         base::Is(err, internal::membudget::kErrExhausted);
}

// Replaces details that classification may have set. The text is embedded raw later, so it must be
// valid JSON. Keeping err as the cause when there is none leaves the lower error reachable.
base::Error WithDetails(const base::Error& err, std::string details) {
  Error e = Classify(err);
  e.details = std::move(details);
  if (!e.cause) e.cause = err;
  return AsError(std::move(e));
}

// The first rule that matches wins, so the order matters. Errors that already carry a code come
// first, then the rules for single layers, and broad ones such as "not found" come last. An error
// that wraps both kErrNotIndexed and a missing file therefore gives not_indexed, not not_found.
Error Classify(const base::Error& err) {
  if (const Error* e = FindError(err)) return *e;
  // Covers other errors that name their own code; an empty string means that there is none.
  if (std::string code = base::ErrorCode(err); !code.empty()) {
    Error e = Simple(code, err);
    std::map<std::string, std::string> details = base::ErrorDetails(err);
    if (!details.empty()) e.details = DetailsObject(details);
    e.cause = err;
    return e;
  }
  // The instance's code and message are passed on unchanged. A code that ExitCodeFor does not know
  // then exits with 10.
  if (const auto* f = FindInterface<InstanceFailure>(err)) {
    Error e;
    e.code = std::string(f->instance_code());
    e.message = f->instance_message();
    return e;
  }
  // Both kinds of stop fill the same two variables and share the block below. A stop with an empty
  // reason is not treated as one and falls through to the later rules.
  std::string_view stop_reason;
  std::string stop_message;
  if (const auto* stop = FindInterface<ScanStop>(err)) {
    stop_reason = stop->stop_reason();
    stop_message = stop->stop_message();
  } else if (const auto* stop = scancontrol::StopOf(err)) {
    stop_reason = stop->reason();
    stop_message = stop->message();
  }
  if (!stop_reason.empty()) {
    Error e;
    e.code = "partial";
    e.message = std::move(stop_message);
    // The object is assembled by hand, so the reason is escaped by AppendJsonString while the
    // fixed part is appended as it is. The code partial leads to exit status 11.
    std::string details = "{\"reason\":";
    base::AppendJsonString(&details, stop_reason);
    details +=
        ",\"scanStarted\":true,\"previousPublishedResultsPreserved\":true}";
    e.details = std::move(details);
    e.cause = err;
    return e;
  }
  // Tested before the store and layer rules, so a permission failure wrapped in a store error is
  // reported as permission_denied.
  if (base::IsPermission(err)) return Simple("permission_denied", err);
  if (std::optional<Error> e = StoreError(err)) return *e;
  for (const FixedRule& r : LayerRules()) {
    if (base::Is(err, r.sentinel)) {
      Error e = Simple(std::string(r.code), err);
      // An empty string leaves the optional unset, which makes WriteJson omit the key.
      if (!r.details.empty()) e.details = std::string(r.details);
      return e;
    }
  }
  for (ErrorTest test : BadRequestTests()) {
    if (test(err)) return Simple("usage", err);
  }
  // A passed deadline is reported like a cancellation, with exit status 9.
  if (base::Is(err, base::kErrCanceled) ||
      base::Is(err, base::kErrDeadlineExceeded)) {
    return Simple("canceled", err);
  }
  if (base::IsNotExist(err)) return Simple("not_found", err);
  return Simple("internal", err);
}

// ---- answers --------------------------------------------------------------

namespace {

// Flushes before looking at the stream state, because a full disk or closed pipe may show only
// when the buffer is written out.
bool WriteAll(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> InteractionArgs(const base::Context& ctx) {
  auto in = cmd::InteractionOf(ctx);
  return in ? in->args : std::vector<std::string>{};
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Adds "retryArgv" and "autoRetry" to details that are a JSON object.
void AddRetryArgv(Error& e, const std::vector<std::string>& argv) {
  // Does nothing when details are missing or are not an object. An autoRetry already there is
  // overwritten. With the arguments a and b, {"need":5} becomes
  // {"autoRetry":false,"need":5,"retryArgv":["a","b"]}; the map sorts the keys.
  if (!e.details) return;
  base::Result<base::JsonValue> v = base::ParseJson(*e.details);
  if (!v || v->kind() != base::JsonValue::Kind::kObject) return;
  std::map<std::string, std::string> members;
  for (const base::JsonMember& m : v->members()) {
    base::Result<std::string> raw = base::MarshalJson(m.value);
    if (raw) members[m.name] = *raw;
  }
  base::Result<std::string> args = base::MarshalJson(argv);
  if (args) members["retryArgv"] = *args;
  members["autoRetry"] = "false";
  e.details = DetailsObject(members);
}

// The envelope written outside the shell's interaction.
std::string Envelope(std::string_view command, std::string_view status,
                     const CommandResult* result, const Error* error,
                     base::Error* encode_err) {
  // Builds one line of JSON. On failure it returns an empty string and sets encode_err, which the
  // caller must test before writing. Respond passes either a result or an error, never both.
  base::Result<std::string> line =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        if (error != nullptr) w.Field("type", "error");
        w.Field("schemaVersion", 1);
        w.Field("command", command);
        w.Field("status", status);
        // An absent or streamed result has no result key at all, so readers can tell it from a
        // null value.
        if (result != nullptr && result->kind != CommandResult::Kind::kAbsent &&
            result->kind != CommandResult::Kind::kStreamed) {
          w.Key("result");
          if (result->marshaled) {
            w.RawCompact(result->json);
          } else {
            w.Raw(result->json);
          }
        }
        if (error != nullptr) w.Field("error", *error);
        w.EndObject();
      });
  if (!line) {
    *encode_err = line.error();
    return "";
  }
  return *line + "\n";
}

// A capacity scan result that did not finish and names its root: printed
// before the failure in text mode.
bool PartialCapacityDetails(std::string_view command, const Error& e) {
  if (!e.details) return false;
  // The blank after space is part of the test, so "space snapshot" matches and "spaces" does not.
  // A command shorter than six characters simply compares unequal.
  if (command.substr(0, 6) != "space " && command != "analyze") return false;
  base::Result<base::JsonValue> v = base::ParseJson(*e.details);
  if (!v || v->kind() != base::JsonValue::Kind::kObject) return false;
  const base::JsonValue* complete = v->Find("complete");
  const base::JsonValue* root = v->Find("root");
  const base::JsonValue* view = v->Find("view");
  // The kind is tested before each value is read, so boolean() and text() are called only on
  // members of that kind. The view may be an empty string, but the root may not.
  return complete != nullptr &&
         complete->kind() == base::JsonValue::Kind::kBool &&
         !complete->boolean() && root != nullptr &&
         root->kind() == base::JsonValue::Kind::kString &&
         !root->text().empty() && view != nullptr &&
         view->kind() == base::JsonValue::Kind::kString;
}

}  // namespace

// An empty err means success and result is written; otherwise result is ignored and err is
// reported. The return value is the exit status.
int Respond(const base::Context& ctx, std::ostream& out, bool machine,
            std::string_view command, const CommandResult& result,
            const base::Error& err) {
  const std::string full = OutputCommand(ctx) + " " + std::string(command);
  // With an interaction in the context the shell's own writers produce the output; without one
  // Envelope or plain text is used.
  const bool unified = cmd::InteractionOf(ctx) != nullptr;
  if (!err) {
    if (machine && unified) {
      if (result.kind == CommandResult::Kind::kAbsent) {
        return cmd::WriteSuccess(out, full, std::nullopt);
      }
      if (result.marshaled) {
        return cmd::WriteSuccessWith(
            out, full, [&](base::JsonWriter& w) { w.RawCompact(result.json); });
      }
      return cmd::WriteSuccess(out, full, result.json);
    }
    if (machine) {
      base::Error encode_err;
      std::string line =
          Envelope(full, "succeeded", &result, nullptr, &encode_err);
      // Returns before anything is written, so the output never holds half an envelope.
      if (encode_err) return 10;
      return WriteAll(out, line) ? 0 : 10;
    }
    std::string text;
    // The text is built completely in memory first, so a rendering failure leaves the stream
    // untouched.
    if (base::Error render = Human(&text, command, result); render) return 10;
    return WriteAll(out, text) ? 0 : 10;
  }

  Error e = Classify(err);
  const std::vector<std::string> argv = InteractionArgs(ctx);
  // Holding the shared pointer keeps the planner alive while its advice is built. It may be null.
  std::shared_ptr<const Planner> planner = CurrentPlanner();
  // A failed plan is checked first, because the planner can then base its advice on that plan. The
  // retry arguments are added even without a planner. Other stops get advice without a plan.
  if (const auto* pf = FindInterface<PlanFailure>(err)) {
    if (planner) e.recovery = planner->Advice(argv, &pf->failed_plan());
    AddRetryArgv(e, argv);
  } else if (IsStop(err) && planner) {
    e.recovery = planner->Advice(argv, nullptr);
  }
  // The general advice for the code is used only if the planner gave none.
  if (!e.recovery) e.recovery = cmd::RecoveryFor(e.code, Trim(full));
  int exit = ExitCodeFor(e.code);
  const std::string status = exit == 9 ? "canceled" : "failed";

  if (unified) {
    cmd::Failure f;
    f.machine = machine;
    f.command = full;
    // The status from the table is only handed over here; the value WriteFailure returns is what
    // the process reports.
    f.fallback = exit;
    f.error.code = e.code;
    f.error.message = e.message;
    f.error.retryable = e.retryable;
    f.error.details = e.details;
    f.error.recovery = e.recovery;
    f.cause = err;
    int code = cmd::WriteFailure(ctx, f);
    auto in = cmd::InteractionOf(ctx);
    // Either flag means that the output is read by a program, and extra text after the failure
    // record would spoil it. The interaction cannot be null here, since unified was derived from
    // the same context.
    if (machine || in->machine) return code;
    std::string text;
    // In text mode the partial figures and disk advice follow the failure already written. If they
    // cannot be rendered or written, 10 replaces the failure's own status.
    if (PartialCapacityDetails(command, e)) {
      if (Human(&text, command, CommandResult::Json(*e.details))) return 10;
    }
    if (e.disk_recovery) HumanDiskRecovery(&text, *e.disk_recovery);
    if (!text.empty() && !WriteAll(out, text)) return 10;
    return code;
  }
  if (machine) {
    base::Error encode_err;
    std::string line = Envelope(full, status, nullptr, &e, &encode_err);
    if (encode_err) return 10;
    // The command's own status is returned only if the envelope was written; a reader that got
    // nothing is signalled by 10.
    return WriteAll(out, line) ? exit : 10;
  }
  std::string text;
  // Here the partial figures come before the message, because both go into one text that is
  // written at the end.
  if (PartialCapacityDetails(command, e)) {
    if (Human(&text, command, CommandResult::Json(*e.details))) return 10;
  }
  // Messages carry outside text (paths, OS errors); control bytes never
  // reach the terminal raw.
  text += e.code + ": " + base::BlankControls(e.message) + "\n";
  if (e.recovery) {
    // The help arguments are optional; without them the line ends after "help: ". The arguments
    // space and scan would give "help: space scan".
    std::string help = base::Join(
        e.recovery->help_argv.value_or(std::vector<std::string>{}), " ");
    text += "Next: " + e.recovery->action + "; help: " + help + "\n";
  }
  if (e.disk_recovery) HumanDiskRecovery(&text, *e.disk_recovery);
  return WriteAll(out, text) ? exit : 10;
}

}  // namespace zodoriduvi::cli
