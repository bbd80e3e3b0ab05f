/*
 * Turns one command line into one answer and one exit code. Run stores the caller's names in the
 * context; RunContext then settles the moved serve command, help requests, a bad --timeout and an
 * already ended context, in that order, before Execute checks the path and calls a handler.
 * Handlers come from a process-wide table that is filled on first use and has no lock. They return
 * a CommandResult holding finished JSON, which RespondResult turns into an envelope or human text.
 * Failures are classified first, and the exit code follows from the resulting code.
 */
#include "reduvoduvi/cli/run.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/tabwriter.h"
#include "internal/command/exitcodes.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/backup_command.h"
#include "reduvoduvi/cli/backup_handlers.h"
#include "reduvoduvi/cli/catalog.h"
#include "reduvoduvi/cli/doctor.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/handlers.h"
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/maintenance.h"
#include "reduvoduvi/cli/pair_command.h"
#include "reduvoduvi/cli/plans.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

namespace {

namespace cmd = ::internal::command;
namespace contract = internal::clicontract;

// Object and JsonList paste fragments together without checking them, so a text must be quoted and
// escaped here before it goes in.
std::string JsonString(std::string_view s) {
  std::string out;
  base::AppendJsonString(&out, s);
  return out;
}

// Items are texts, not raw JSON: a and b give ["a","b"], and an empty vector gives [].
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonString(items[i]);
  }
  return out + "]";
}

// The table is allocated on first use and never freed, so it depends on no static initialisation
// order and stays usable while other statics are destroyed. std::less<> lets a string_view be
// looked up without building a string.
std::map<std::string, Handler, std::less<>>& HandlerTable() {
  static auto* table = new std::map<std::string, Handler, std::less<>>();
  return *table;
}

// Clearing first also drops words that SetHandler added outside this list. The words version,
// capabilities and help are absent because Execute answers them itself.
void InstallDefaults() {
  auto& t = HandlerTable();
  t.clear();
  t["completion"] = ExecuteCompletion;
  t["config"] = ExecuteConfig;
  t["agent"] = ExecuteAgent;
  t["doctor"] = ExecuteDoctor;
  t["plan"] = ExecutePlan;
  t["pair"] = ExecutePair;
  t["check"] = ExecuteCheck;
  t["scrub"] = ExecuteScrub;
  t["gc"] = ExecuteGC;
  t["repo"] = ExecuteRepo;
  t["source"] = ExecuteSource;
  t["revision"] = ExecuteRevision;
  t["restore"] = ExecuteRestore;
  t["backup"] = ExecuteBackup;
}

// An empty table means that nothing is installed yet. The returned pointer refers into the map:
// adding other words leaves it valid, but InstallDefaults clears the table and ends its life.
const Handler* FindHandler(std::string_view word) {
  auto& t = HandlerTable();
  if (t.empty()) InstallDefaults();
  auto it = t.find(word);
  return it == t.end() ? nullptr : &it->second;
}

// The version text is quoted while schemaVersion is a bare 1, so the envelope carries a string and
// a number. An empty version in the invocation reads as "dev".
base::Result<CommandResult> Version(const base::Context& ctx) {
  std::string v = Invocation(ctx).version;
  if (v.empty()) v = "dev";
  return CommandResult::Object(
      {{"version", JsonString(v)}, {"schemaVersion", "1"}});
}

base::Result<CommandResult> Capabilities(const base::Context& ctx) {
  // Apart from commandPaths, these lists are written by hand and not derived from the handler
  // table, so a newly installed first word must be added to commands as well. Members come out in
  // byte order of their names, not in the order used here.
  return CommandResult::Object({
      {"contractSchemaVersion", "1"},
      {"targets", JsonList({"local", "webdav+https", "sftp"})},
      {"commands", JsonList({"config", "pair", "plan", "agent", "doctor",
                             "repo", "source", "backup", "revision", "restore",
                             "check", "scrub", "gc", "completion"})},
      {"globalOptions", JsonList({"--config-dir", "--repository", "--state-dir",
                                  "--target", "--json", "--non-interactive",
                                  "--no-progress", "--quiet", "--timeout"})},
      {"repositoryFeatures",
       JsonList({"encryption", "path-index-v1", "revision-delete", "gc",
                 "scrub-report", "restore-pin"})},
      {"restoreStrategies", JsonList({"genericDirectory"})},
      {"secretInputs",
       JsonList({"REDUVODUVI_REPOSITORY_PASSWORD", "REDUVODUVI_WEBDAV_USERNAME",
                 "REDUVODUVI_WEBDAV_PASSWORD", "REDUVODUVI_SFTP_KEY_FILE",
                 "REDUVODUVI_SFTP_PASSWORD", "REDUVODUVI_SFTP_KNOWN_HOSTS"})},
      {"secretProviders",
       JsonList({"environment", "environment_FILE", "environment_FD"})},
      {"commandPaths", JsonList(DisplayPaths(ctx))},
  });
}

// Answers the help word when it reaches Execute. The result is a JSON object, unlike the plain
// text that RunContext prints for a help request.
base::Result<CommandResult> Help(const base::Context& ctx) {
  const std::string name = Invocation(ctx).command_name;
  std::string usage;
  std::vector<std::string> commands;
  // Under the tree's own name the list is a short hand-written summary with grouped subcommands;
  // under another name it is taken from the catalog's display paths.
  if (name == kRootName) {
    usage = "reduvoduvi <command> [options]";
    commands = {"version",
                "capabilities",
                "repo probe|init|attach|show",
                "source add|show|list",
                "backup run",
                "revision list|show|ls|cat|delete",
                "restore",
                "check",
                "scrub plan|run",
                "gc plan|mark|finalize"};
  } else {
    usage = name + " <command> [options]";
    commands = DisplayPaths(ctx);
  }
  return CommandResult::Object(
      {{"usage", JsonString(usage)},
       {"commands", JsonList(commands)},
       {"machineMode",
        JsonString("use --json --non-interactive --no-progress and inspect "
                   "status plus error.code")}});
}

// Matches the exact word, so --json=true does not count, and neither does a --json after "--".
bool JsonFlag(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

bool WordBeforeDashes(std::span<const std::string> args, std::string_view w) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == w) return true;
  }
  return false;
}

// Flushing before the test brings out errors that buffering would hide. Stream failure is sticky,
// so a stream that had already failed also gives false.
bool WriteAll(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  return static_cast<bool>(out);
}

// %v of a JSON member: strings unquoted, everything else as JSON text.
std::string MemberV(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = obj.Find(name);
  // A missing member prints the same as a JSON null, so the human layouts still come out when a
  // handler leaves a member out.
  if (v == nullptr) return "<nil>";
  switch (v->kind()) {
    case base::JsonValue::Kind::kString:
    // A number is printed from its stored text, with no conversion to a floating-point value here.
    case base::JsonValue::Kind::kNumber:
      return v->text();
    case base::JsonValue::Kind::kBool:
      return v->boolean() ? "true" : "false";
    case base::JsonValue::Kind::kNull:
      return "<nil>";
    // Arrays and objects are printed as JSON; if that encoding fails, the member is printed as
    // empty.
    default: {
      auto s = base::MarshalJson(*v);
      return s ? *s : "";
    }
  }
}

}  // namespace

CommandResult CommandResult::Text(std::string s) {
  CommandResult r;
  r.is_text = true;
  // The quoted form must be made before the move on the next line, which leaves s with unspecified
  // contents.
  r.json = JsonString(s);
  r.text = std::move(s);
  return r;
}

// The text is not parsed here. In human output, malformed JSON first shows up as a parse error
// from RenderHumanResult.
CommandResult CommandResult::Json(std::string compact) {
  CommandResult r;
  r.json = std::move(compact);
  return r;
}

// Values are pasted in as they are, so a text has to be quoted by the caller. For example, b
// mapped to "x" with its quotes and a mapped to 1 give {"a":1,"b":"x"}.
CommandResult CommandResult::Object(
    const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ",";
    first = false;
    out += JsonString(k) + ":" + v;
  }
  return Json(out + "}");
}

void SetHandler(std::string_view first_word, Handler h) {
  auto& t = HandlerTable();
  // The defaults must go in before the new entry. Otherwise that single entry would make the table
  // non-empty, and FindHandler would never install the others.
  if (t.empty()) InstallDefaults();
  t[std::string(first_word)] = std::move(h);
}

void ResetHandlers() { InstallDefaults(); }

// Takes the same two steps as RespondResult, so both agree on the fallback code for an error.
int ExitCodeForError(const base::Error& err) {
  return contract::ExitCodeFor(ClassifyError(err).code);
}

base::Result<CommandResult> Execute(const base::Context& ctx,
                                    std::span<const std::string> args,
                                    std::ostream& diag) {
  // This check has to come first: args[0] is read below without a size test, so an empty list must
  // end here.
  if (base::Error err = ValidateExecutionPath(ctx, args)) {
    return base::Fail(err);
  }
  const std::string& first = args[0];
  std::span<const std::string> rest = args.subspan(1);
  // These three words are answered before the table is consulted, so a handler registered under
  // one of them is not called. They accept options but no positional words.
  if (first == "version" || first == "capabilities" || first == "help") {
    if (base::Error err = ParseNoPositional(first, rest)) {
      return base::Fail(err);
    }
    if (first == "version") return Version(ctx);
    if (first == "capabilities") return Capabilities(ctx);
    return Help(ctx);
  }
  const Handler* h = FindHandler(first);
  if (h == nullptr) {
    return base::Fail(UsageError("unknown command " + base::Quote(first)));
  }
  // The handler does not see its own first word: "repo add" calls the repo handler with just
  // "add".
  return (*h)(ctx, rest, diag);
}

// Tries the plain text first, then the layouts for three commands, and last the indented JSON. A
// layout is used only if the JSON has the expected shape; otherwise control falls through to the
// indented form, so an unusual result is still shown.
base::Error RenderHumanResult(std::ostream& out, std::string_view raw,
                              const CommandResult& result) {
  auto write = [&](std::string_view s) -> base::Error {
    if (!WriteAll(out, s)) return base::NewError("write result: short write");
    return {};
  };
  if (result.is_text) return write(result.text);
  auto parsed = base::ParseJson(result.json);
  if (!parsed) return parsed.error();
  const base::JsonValue& v = *parsed;
  const bool object = v.kind() == base::JsonValue::Kind::kObject;
  // The comparison uses the raw name, which keeps the reduvoduvi prefix whatever name is
  // displayed, so the layouts also apply under another command name.
  if (raw == "reduvoduvi backup run" && object) {
    return write("Backup completed\nRepository: " + MemberV(v, "repoID") +
                 "\nSource: " + MemberV(v, "sourceID") +
                 "\nRevision: " + MemberV(v, "revisionID") +
                 "\nChanged: " + MemberV(v, "changedFiles") +
                 "  Reused: " + MemberV(v, "reusedFiles") +
                 "  Chunks: " + MemberV(v, "chunkCount") + "\n");
  }
  if (raw == "reduvoduvi revision list" && object) {
    const base::JsonValue* list = v.Find("revisions");
    // One element that is not an object rejects the whole table. An empty array passes and prints
    // just the heading row.
    bool all_objects =
        list != nullptr && list->kind() == base::JsonValue::Kind::kArray;
    if (all_objects) {
      for (const auto& e : list->elements()) {
        if (e.kind() != base::JsonValue::Kind::kObject) all_objects = false;
      }
    }
    if (all_objects) {
      std::string text;
      base::TabWriter tw(&text);
      tw.Write("REVISION\tSOURCE\tSTATUS\tCHANGED\n");
      for (const auto& e : list->elements()) {
        tw.Write(MemberV(e, "revisionID") + "\t" + MemberV(e, "sourceID") +
                 "\t" + MemberV(e, "visibility") + "\t" +
                 MemberV(e, "changedFileCount") + "\n");
      }
      // Column widths depend on the rows, so the text must not be read before the flush.
      tw.Flush();
      return write(text);
    }
  }
  if (raw == "reduvoduvi version" && object) {
    return write("reduvoduvi " + MemberV(v, "version") + " (contract v" +
                 MemberV(v, "schemaVersion") + ")\n");
  }
  // Indenting works on the JSON text itself, so members keep the order the handler gave them.
  auto indented = base::IndentJson(result.json, "", "  ");
  if (!indented) return indented.error();
  return write(*indented + "\n");
}

// The raw name selects the layout, while the display name derived from it goes into envelopes and
// help hints. An interaction record in the context hands failures and JSON successes to the shared
// command layer; without one they are written here.
int RespondResult(const base::Context& ctx, std::string_view raw, bool json,
                  std::ostream& out, std::ostream& diag,
                  const base::Result<CommandResult>& outcome) {
  const std::string command = DisplayCommand(ctx, raw);
  const bool interaction = cmd::InteractionOf(ctx) != nullptr;
  if (!outcome) {
    const base::Error& err = outcome.error();
    Classification c = ClassifyError(err);
    std::optional<cmd::Recovery> recovery = cmd::RecoveryFor(c.code, command);
    const int exit_code = contract::ExitCodeFor(c.code);
    // The command layer writes both the machine and the human form and supplies the exit code; the
    // code from the contract table is passed along as its fallback.
    if (interaction) {
      cmd::Failure f;
      f.machine = json;
      f.command = command;
      f.fallback = exit_code;
      f.error.code = c.code;
      f.error.message = c.message;
      f.error.retryable = c.retryable;
      auto details = base::MarshalJson(c.details);
      // Details are raw JSON in this record, so an empty set is written as the word null.
      f.error.details = c.details.empty() || !details ? "null" : *details;
      f.error.recovery = recovery;
      f.cause = err;
      return cmd::WriteFailure(ctx, f);
    }
    if (json) {
      auto env = contract::MarshalFailure(command, recovery, c.code, c.message,
                                          c.retryable, c.details);
      if (env) WriteAll(out, *env);
    } else {
      // Human output shows the error's full message, not the classified one. An ended context
      // reads "context canceled" here but "operation canceled" in an envelope.
      std::string text = err.Message() + "\n";
      if (recovery) {
        text +=
            "Next: " + recovery->action + "; help: " +
            base::Join(recovery->help_argv.value_or(std::vector<std::string>{}),
                       " ") +
            "\n";
      }
      WriteAll(diag, text);
    }
    return exit_code;
  }
  const CommandResult& result = *outcome;
  if (json) {
    if (interaction) return cmd::WriteSuccess(out, command, result.json);
    auto env = contract::MarshalSuccess(command, result.json);
    if (!env) {
      WriteAll(diag, env.error().Message() + "\n");
      // A success that cannot be encoded or delivered ends with 10, so a caller does not take lost
      // output for a completed answer.
      return 10;
    }
    return WriteAll(out, *env) ? 0 : 10;
  }
  const Options inv = Invocation(ctx);
  // RenderHumanResult writes a fixed reduvoduvi in its version line, so a caller's own name has to
  // be handled before it. A result that is not an object falls through to the general rendering.
  if (raw == "reduvoduvi version" && inv.command_name != kRootName &&
      !result.is_text) {
    auto v = base::ParseJson(result.json);
    if (v && v->kind() == base::JsonValue::Kind::kObject) {
      std::string line = inv.command_name + " " + MemberV(*v, "version") +
                         " (contract v" + MemberV(*v, "schemaVersion") + ")\n";
      return WriteAll(out, line) ? 0 : 10;
    }
  }
  if (base::Error err = RenderHumanResult(out, raw, result)) {
    WriteAll(diag, err.Message() + "\n");
    return 10;
  }
  return 0;
}

int RunContext(const base::Context& parent, std::span<const std::string> args,
               std::ostream& out, std::ostream& err) {
  base::Context ctx = parent;
  // Declared at function level because diag may point into it until the answer is written.
  std::optional<cmd::DiagnosticWriter> wrapped;
  std::ostream* diag = &err;
  if (cmd::InteractionOf(ctx) != nullptr) {
    wrapped.emplace(err);
    diag = &*wrapped;
  }
  const bool json = JsonFlag(args);
  // This comes before the help check, so "help serve" and "serve --help" also get the usage
  // failure that names the new command.
  if ((!args.empty() && args[0] == "serve") ||
      (args.size() >= 2 && args[0] == "help" && args[1] == "serve")) {
    return RespondResult(
        ctx, "reduvoduvi serve", json, out, *diag,
        base::Fail(UsageError(
            "serve moved to tessarine serve --backup-target PATH or "
            "--backup-repository NAME; use tessarine serve --help")));
  }
  // Help is answered before --timeout is parsed, so a request recognised as help neither reports a
  // bad duration nor runs under a deadline.
  HelpRequest help = HelpPath(args);
  if (help.is_help) {
    // The markdown form prints the entire catalog and ignores any command path in the request.
    if (WordBeforeDashes(args, "--markdown")) {
      return WriteAll(out, CommandText(ctx, RenderCatalogMarkdown())) ? 0 : 10;
    }
    auto text = RenderCommandHelp(help.words);
    // An unknown help path ends with 2 and a plain line, even if --json was given.
    if (!text) {
      WriteAll(*diag, text.error().Message() + "\n");
      return 2;
    }
    return WriteAll(out, CommandText(ctx, *text)) ? 0 : 10;
  }
  const std::string raw = CommandName(args);
  auto timeout = TimeoutFromArgs(args);
  // Without an interaction record this failure is written here and not through RespondResult, so
  // it carries no recovery hint.
  if (!timeout) {
    if (cmd::InteractionOf(ctx) != nullptr) {
      return RespondResult(ctx, raw, json, out, *diag,
                           base::Fail(timeout.error()));
    }
    Classification c = ClassifyError(timeout.error());
    if (json) {
      auto env =
          contract::MarshalFailure(DisplayCommand(ctx, raw), std::nullopt,
                                   c.code, c.message, c.retryable, c.details);
      if (env) WriteAll(out, *env);
    } else {
      WriteAll(*diag, timeout.error().Message() + "\n");
    }
    return contract::ExitCodeFor(c.code);
  }
  // The scope must outlive both the handler and the answer, since ctx is replaced by the context
  // it owns. A timeout of 0 creates no scope and leaves the parent's limits as they are.
  std::optional<base::CancelScope> deadline;
  if (timeout->count() > 0) {
    deadline.emplace(base::CancelScope::WithTimeout(ctx, *timeout));
    ctx = deadline->ctx();
  }
  // An ended context skips Execute altogether, so even a wrong command path is reported as the
  // context's error.
  base::Result<CommandResult> outcome =
      ctx.Done() ? base::Result<CommandResult>(base::Fail(ctx.Err()))
                 : Execute(ctx, args, *diag);
  return RespondResult(ctx, raw, json, out, *diag, outcome);
}

int Run(const base::Context& ctx, std::span<const std::string> args,
        std::ostream& out, std::ostream& err,
        std::string_view agent_command_name, std::string_view command_name,
        std::string_view version, std::string_view executable) {
  // The initialisers are positional and all four are strings, so a swapped pair would still
  // compile.
  Options o{std::string(agent_command_name), std::string(command_name),
            std::string(version), std::string(executable)};
  return RunContext(WithInvocation(ctx, std::move(o)), args, out, err);
}

// Gives other files the same encoding as JsonString, which is local to this one.
std::string JsonText(std::string_view s) {
  std::string out;
  base::AppendJsonString(&out, s);
  return out;
}

CommandResult PreparedResult() {
  return CommandResult::Object({{"prepared", "true"}});
}

}  // namespace reduvoduvi::cli
