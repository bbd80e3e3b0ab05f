/*
 * Turns a structured agent request into an argv for the backup command tree, then executes it or
 * checks it with a preflight run. A request arrives as JSON through ReadAgentRequest or as shell
 * words through RequestFromArgs; both give an AgentRequestFile, which ProcessAgentRequest has
 * normalised before anything is dispatched. The context carries the display names, the deadline
 * and the shell's interaction, and that interaction decides how deep validation goes and which
 * descriptor form the manifest uses. Results are built as maps from member name to raw JSON text,
 * so strings have to be encoded before they go in.
 */
#include "reduvoduvi/cli/agent.h"

#include <iostream>
#include <optional>

#include "base/files.h"
#include "base/flags.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "internal/command/output.h"
#include "internal/command/request.h"
#include "reduvoduvi/cli/catalog.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/handlers.h"
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"
#include "reduvoduvi/cli/invocation.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

namespace {

namespace cmd = ::internal::command;

// Encodes the items itself, so callers pass plain text; an empty vector gives "[]".
std::string StrList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonText(items[i]);
  }
  return out + "]";
}

// Values must already be JSON: JsonText output for a string, a bare true or 50 for a literal.
// Unencoded text would break the enclosing object.
std::string Obj(const std::map<std::string, std::string>& m) {
  return CommandResult::Object(m).json;
}

// Falls back to the JSON literal null when encoding fails, so the object around it still parses.
std::string ValidationJson(const cmd::Validation& v) {
  auto s = base::MarshalJson(v);
  return s ? *s : "null";
}

std::string EffectsJson(const std::map<std::string, bool>& m) {
  auto s = base::MarshalJson(m);
  return s ? *s : "null";
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : base::Fields(s)) out.emplace_back(w);
  return out;
}

// The request's command as the tree names it: a leading CommandName (as the
// user types it under the shell) becomes "reduvoduvi".
std::string RewriteCommand(const base::Context& ctx, std::string command) {
  // Under the name "tessarine backup", the command "tessarine backup repo list" becomes
  // "reduvoduvi repo list". The space added to the prefix keeps a longer word such as "backups"
  // from matching.
  const std::string name = Invocation(ctx).command_name;
  if (name != kRootName && command.starts_with(name + " ")) {
    std::string rest = command.substr(name.size() + 1);
    // A bare "run" is widened, so "tessarine backup run" gives "reduvoduvi backup run" and not a
    // top-level run.
    if (rest == "run") rest = "backup run";
    return "reduvoduvi " + rest;
  }
  return command;
}

}  // namespace

// Decoding is strict, so a key that is not bound here makes the whole request fail.
void ReadJson(base::JsonFields& f, AgentRequestFile& r) {
  f.Field("schemaVersion", &r.schema_version);
  f.Field("command", &r.command);
  f.Field("options", &r.options);
}

// Separates two kinds of failure: a file that cannot be read is invalid_config, while a missing
// path, an oversized or malformed request and a wrong version are usage errors.
base::Result<AgentRequestFile> ReadAgentRequest(std::string_view path,
                                                std::istream& stdin_stream) {
  if (path.empty()) return base::Fail(UsageError("--request is required"));
  AgentRequestFile r;
  auto bind = [&r](std::string_view json) {
    base::JsonReadOptions opts;
    opts.strict = true;
    return base::DecodeJson(json, &r, opts);
  };
  base::Error err;
  if (path == "-") {
    err = cmd::DecodeRequest(stdin_stream, bind);
  } else {
    // One byte past the limit is enough to tell an oversized request.
    auto data =
        base::ReadFileCapped(std::string(path), cmd::kMaxRequestBytes + 1);
    // The too-large error is let through, so that it is worded below as a size refusal and not as
    // a failure to open the file.
    if (!data && !base::Is(data.error(), base::kErrFileTooLarge)) {
      return base::Fail(InvalidConfigError(
          "open agent request: " + data.error().Message(), data.error()));
    }
    err =
        data ? cmd::DecodeRequestBytes(*data, bind)
             : base::NewError("request exceeds " +
                              std::to_string(cmd::kMaxRequestBytes) + " bytes");
  }
  if (err) {
    return base::Fail(
        UsageError("decode agent request: " + err.Message(), err));
  }
  // Comes after decoding, so malformed JSON is reported first. The struct's default of 0 is
  // refused here too.
  if (r.schema_version != 1) {
    return base::Fail(UsageError("unsupported agent request schema version " +
                                 std::to_string(r.schema_version)));
  }
  return r;
}

// Resolves the words against the tree, checks the options against the leaf's declarations and
// writes both as an argv. "reduvoduvi repo list" with target "/srv/b" and json true gives repo
// list --target /srv/b --json --non-interactive --no-progress. It stops at the first problem and
// returns no partial argv.
base::Result<NormalizedRequest> NormalizeAgentRequest(
    int64_t, std::string_view command,
    const std::map<std::string, base::JsonValue>& options) {
  std::vector<std::string> words = Words(command);
  if (words.size() < 2 || words[0] != kRootName) {
    return base::Fail(UsageError(
        "agent command must be a documented reduvoduvi leaf command"));
  }
  // A view into words, which must stay unchanged until argv has been copied from it below.
  std::span<const std::string> rest(words.begin() + 1, words.end());
  Resolution r = ResolveCommand(rest);
  // The resolved path counts the root, so "reduvoduvi repo list" needs a path of 3; a shorter one
  // means a word was left over. r.ok is tested first because r.node is dereferenced without a null
  // check.
  if (!r.ok || r.path.size() != words.size() || !r.node->leaf()) {
    return base::Fail(UsageError("agent command " + base::Quote(command) +
                                 " is not a documented leaf command"));
  }
  // Placed after resolution, so a misspelt agent subcommand gets the message above, and a real one
  // is stopped before a request can start another request.
  if (words[1] == "agent") {
    return base::Fail(
        UsageError("agent requests cannot recursively invoke agent commands"));
  }
  const CommandNode& leaf = *r.node;
  // Undeclared names are refused up front, because the loop that builds the argv walks the
  // declarations and would silently pass over them.
  for (const auto& [name, value] : options) {
    bool declared = false;
    for (const CommandFlagSpec& s : leaf.options) {
      if (s.name == name) declared = true;
    }
    if (!declared) {
      return base::Fail(UsageError("option " + base::Quote(name) +
                                   " is not declared for " +
                                   std::string(command)));
    }
  }
  NormalizedRequest out;
  out.argv.assign(rest.begin(), rest.end());
  // Walking the declarations fixes the flag order: the request map would put json before target,
  // the declarations of repo list put target first.
  for (const CommandFlagSpec& s : leaf.options) {
    auto it = options.find(s.name);
    if (it == options.end()) continue;
    const base::JsonValue& v = it->second;
    // A non-empty value spec marks an option that takes an argument. Null counts as empty text,
    // which still goes through ValidateParameter and, if accepted, into the argv.
    if (!s.value.empty()) {
      std::string text;
      if (v.kind() == base::JsonValue::Kind::kString) {
        text = v.text();
      } else if (!v.is_null()) {
        return base::Fail(
            UsageError("option " + base::Quote(s.name) + " must be a string"));
      }
      if (base::Error err = ValidateParameter(text, s)) return base::Fail(err);
      out.argv.push_back("--" + s.name);
      out.argv.push_back(text);
    } else {
      // Needs a JSON boolean; the string "true" is refused. False and null add no flag.
      bool on = false;
      if (v.kind() == base::JsonValue::Kind::kBool) {
        on = v.boolean();
      } else if (!v.is_null()) {
        return base::Fail(
            UsageError("option " + base::Quote(s.name) + " must be boolean"));
      }
      if (on) out.argv.push_back("--" + s.name);
    }
  }
  // Leaves that declare these switches get them even when the request omits them or sets them to
  // false. The search avoids a second copy when the request already turned one on.
  for (std::string_view name : {"non-interactive", "no-progress"}) {
    bool declared = false;
    for (const CommandFlagSpec& s : leaf.options) {
      if (s.name == name) declared = true;
    }
    const std::string flag = "--" + std::string(name);
    if (declared &&
        std::find(out.argv.begin(), out.argv.end(), flag) == out.argv.end()) {
      out.argv.push_back(flag);
    }
  }
  out.safety = SafetyFor(command);
  return out;
}

// Walks down the tree for as long as the words name children, then parses the remainder as the
// leaf's flags. The words repo list --target /srv/b give the command "reduvoduvi repo list" and a
// target option of "/srv/b".
base::Result<AgentRequestFile> RequestFromArgs(
    std::span<const std::string> argv) {
  const CommandNode* n = &Tree();
  std::vector<std::string> path;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    // A dash ends the command path, so repo --json list stops at repo, which is not a leaf and is
    // refused below.
    if (argv[i].starts_with("-")) break;
    const CommandNode* c = n->Child(argv[i]);
    if (c == nullptr) break;
    path.push_back(argv[i]);
    n = c;
  }
  if (path.empty() || !n->leaf() || path[0] == "agent") {
    return base::Fail(UsageError(
        "agent request must select a documented non-agent backup command"));
  }
  AgentRequestFile r;
  r.schema_version = 1;
  r.command = std::string(kRootName) + " " + base::Join(path, " ");
  base::FlagSet set(base::Join(path, " "));
  // The flag set is given pointers into these maps. Inserting into a std::map does not move its
  // elements, so earlier pointers stay valid while later options are added; a container that
  // relocates them would not do.
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> bools;
  for (const CommandFlagSpec& s : n->options) {
    if (!s.value.empty()) {
      set.String(&texts[s.name], s.name, "", s.description);
    } else {
      set.Bool(&bools[s.name], s.name, false, s.description);
    }
  }
  if (base::Error err = set.Parse(argv.subspan(i))) {
    return base::Fail(NewCodedError("usage", err));
  }
  // In repo list x, the word x names no child, so the walk stops at list and the flag parser
  // leaves x here.
  if (!set.Args().empty()) {
    return base::Fail(UsageError("unexpected positional arguments"));
  }
  // Flags that were not given stay absent from the request; copied as empty strings, they would be
  // validated and passed on as if the user had set them.
  for (const auto& [name, text] : texts) {
    if (set.IsSet(name)) r.options[name] = base::JsonValue::String(text);
  }
  for (const auto& [name, on] : bools) {
    if (set.IsSet(name)) r.options[name] = base::JsonValue::Bool(on);
  }
  return r;
}

// The argv is handed out right after normalisation, before the later steps can fail. A caller can
// thus tell from it whether the request got as far as a real command, which RunAgentArgs uses to
// name its response.
base::Result<CommandResult> ProcessAgentRequest(
    const base::Context& parent, const AgentRequestFile& request,
    bool validate_only, std::ostream& diag, std::vector<std::string>* argv) {
  auto normalized = NormalizeAgentRequest(request.schema_version,
                                          request.command, request.options);
  if (!normalized) return base::Fail(normalized.error());
  *argv = normalized->argv;
  if (parent.Done()) return base::Fail(parent.Err());
  auto timeout = TimeoutFromArgs(normalized->argv);
  if (!timeout) return base::Fail(timeout.error());
  base::Context ctx = parent;
  // Declared outside the if because the scope has to live until Execute returns, with ctx taken
  // from it. A timeout of zero adds no deadline to the parent context.
  std::optional<base::CancelScope> deadline;
  if (timeout->count() > 0) {
    deadline.emplace(base::CancelScope::WithTimeout(parent, *timeout));
    ctx = deadline->ctx();
  }
  // Catches a deadline that has already passed before a handler is started.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!validate_only) return Execute(ctx, normalized->argv, diag);

  // Strips the 11 characters of the root word and its space, so the lookups below receive "repo
  // list".
  std::string_view path = request.command;
  if (path.starts_with("reduvoduvi ")) path.remove_prefix(11);
  const bool interaction = cmd::InteractionOf(ctx) != nullptr;
  std::map<std::string, std::string> answer = {
      {"valid", "true"},
      {"safety", JsonText(normalized->safety)},
      {"normalizedArgs", StrList(DisplayArgs(ctx, normalized->argv))},
      {"revalidatedOnExecute", "true"},
  };
  // With no interaction nothing is run: the answer rests on normalisation alone and reports the
  // structure-level validation.
  if (!interaction) {
    answer["validation"] = ValidationJson(StructureValidation());
    return CommandResult::Object(answer);
  }
  // Runs the same argv with the preflight mark on the context, which a handler reads through
  // PreflightOnly. An error from that run becomes the error of the validation.
  auto preflight = Execute(WithPreflight(ctx), normalized->argv, diag);
  if (!preflight) return base::Fail(preflight.error());
  if (!preflight->is_text) {
    auto v = base::ParseJson(preflight->json);
    if (v && v->kind() == base::JsonValue::Kind::kObject) {
      const base::JsonValue* ok = v->Find("ok");
      // A preflight can succeed as a call and still report trouble in its body. Just an explicit
      // boolean false counts; a result whose ok is absent or of another type passes.
      if (ok != nullptr && ok->kind() == base::JsonValue::Kind::kBool &&
          !ok->boolean()) {
        std::map<std::string, std::string> details;
        if (const base::JsonValue* checks = v->Find("checks");
            checks != nullptr &&
            checks->kind() == base::JsonValue::Kind::kArray) {
          // Maps id to message for checks that did not pass: config passed and repository failed
          // with "unreachable" gives {"repository": "unreachable"}. A check with no status counts
          // as not passed, one with no id is left out, and a repeated id keeps its last message.
          for (const base::JsonValue& c : checks->elements()) {
            const base::JsonValue* id = c.Find("id");
            const base::JsonValue* status = c.Find("status");
            const base::JsonValue* message = c.Find("message");
            if (id == nullptr) continue;
            if (status != nullptr && status->text() == "passed") continue;
            details[id->text()] = message != nullptr ? message->text() : "";
          }
        }
        return base::Fail(NewCodedError(
            "invalid_config",
            base::NewError("doctor preflight reported failed readiness "
                           "checks; inspect error.details"),
            std::move(details)));
      }
    }
  }
  // effects is looked up for the command itself, while preflightEffects is about the validation
  // run.
  answer["validation"] = ValidationJson(ValidationFor(path));
  answer["effects"] = EffectsJson(EffectsFor(path));
  answer["preflightEffects"] = EffectsJson({{"writesConfig", false},
                                            {"writesState", false},
                                            {"writesSourceFiles", false},
                                            {"writesRepository", false}});
  return CommandResult::Object(answer);
}

// Keeps the members apart so that AgentManifest can join them into one object and Catalog can hand
// them on as metadata.
std::map<std::string, std::string> AgentManifestMembers(
    const base::Context& ctx) {
  // With an interaction, descriptors go through Describe and the summary below refers readers to
  // the validation of each command; otherwise they are encoded in their flat form.
  const bool interaction = cmd::InteractionOf(ctx) != nullptr;
  std::vector<cmd::Descriptor> catalog = CommandCatalogFor(ctx);
  std::string commands = "[";
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (i > 0) commands += ",";
    auto s = interaction ? base::MarshalJson(cmd::Describe(catalog[i]))
                         : base::MarshalJson(catalog[i]);
    commands += s ? *s : "null";
  }
  commands += "]";
  cmd::Validation validation = StructureValidation();
  if (interaction) {
    validation.level = "per-command";
    validation.checks =
        std::vector<std::string>{"inspect commands[].validation"};
    validation.execution_rechecks = true;
    validation.guarantees_execution = false;
  }
  std::vector<std::string> codes = internal::clicontract::ErrorCodes();
  // Sorted so that the published list does not depend on the order in which ErrorCodes returns it.
  std::sort(codes.begin(), codes.end());
  // Numbers and booleans are bare JSON literals, while text goes through JsonText. requestSchema
  // is written by hand and does not follow ReadJson, so a change to the request fields has to be
  // made in both.
  return {
      {"agentRequestSchemaVersion", "1"},
      {"contractSchemaVersion", "1"},
      {"commands", commands},
      {"validation", ValidationJson(validation)},
      {"targetInput",
       Obj({{"localPaths", "true"},
            {"relativePathBase", JsonText("process-working-directory")},
            {"profileStorage", JsonText("absolute-canonical-uri")},
            {"selection",
             JsonText(
                 "one of --target or --repository; web uses tessarine serve "
                 "--backup-target/--backup-repository")},
            {"implicitRepository", "false"},
            {"structuredRequests",
             JsonText(
                 "use options.target for a path or URI, options.repository "
                 "for a profile name")}})},
      {"errorCodes", StrList(codes)},
      {"repositoryBrowser",
       Obj({{"sourceQuery",
             JsonText(DisplayCommand(ctx, "reduvoduvi repo sources"))},
            {"webHost", JsonText("tessarine serve")},
            {"pageSize", "50"},
            {"readOnly", "true"},
            {"authentication", "true"},
            {"httpAPI",
             StrList({"/api/backup/sources", "/api/backup/revisions?source=ID",
                      "/api/backup/entries?source=ID&revision=ID&pathID=ID",
                      "/api/backup/file?source=ID&revision=ID&pathID=ID"})}})},
      {"layoutContract",
       Obj({{"inspectCommand",
             JsonText(DisplayCommand(ctx, "reduvoduvi repo layout inspect"))},
            {"statuses", StrList({"safe", "unsafe", "unknown"})},
            {"relations", StrList({"same", "ancestor", "descendant", "disjoint",
                                   "unknown"})},
            {"verificationScopes",
             StrList({"local-complete", "configured-targets-only",
                      "transport-bounded"})},
            {"unsafeErrorCode", JsonText("unsafe_repository_layout")},
            {"unsafeReadAllowed", "true"},
            {"unsafeWriteAllowed", "false"},
            {"automaticRelocation", "false"}})},
      {"requestSchema",
       Obj({{"type", JsonText("object")},
            {"required", StrList({"schemaVersion", "command", "options"})},
            {"additionalProperties", "false"},
            {"properties",
             Obj({{"schemaVersion",
                   Obj({{"type", JsonText("integer")}, {"const", "1"}})},
                  {"command", Obj({{"type", JsonText("string")}})},
                  {"options", Obj({{"type", JsonText("object")}})}})}})},
  };
}

CommandResult AgentManifest(const base::Context& ctx) {
  return CommandResult::Object(AgentManifestMembers(ctx));
}

// Starts from an empty context, so there is no interaction and the flat descriptors come out.
CommandResult Manifest(std::string_view agent_command_name,
                       std::string_view command_name, std::string_view version,
                       std::string_view executable) {
  Options o{std::string(agent_command_name), std::string(command_name),
            std::string(version), std::string(executable)};
  return AgentManifest(WithInvocation(base::Context(), std::move(o)));
}

// Splits the manifest: the commands travel as typed descriptors and the other members as raw JSON
// metadata. The commands member is erased so that the list is not carried twice.
cmd::Catalog Catalog(std::string_view agent_command_name,
                     std::string_view command_name, std::string_view version,
                     std::string_view executable) {
  Options o{std::string(agent_command_name), std::string(command_name),
            std::string(version), std::string(executable)};
  base::Context ctx = WithInvocation(base::Context(), std::move(o));
  cmd::Catalog c;
  c.commands = CommandCatalogFor(ctx);
  c.unified = false;
  std::map<std::string, std::string> members = AgentManifestMembers(ctx);
  members.erase("commands");
  for (auto& [k, v] : members) c.metadata[k] = std::move(v);
  return c;
}

// Flags and stray arguments are checked before the subcommand name, so agent bogus x complains
// about x first.
base::Result<CommandResult> ExecuteAgent(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream& diag) {
  if (words.empty()) {
    return base::Fail(UsageError("agent subcommand is required"));
  }
  const std::string sub = words[0];
  FlagParser p("agent " + sub);
  std::string request;
  bool json = false, non_interactive = false, no_progress = false;
  p.BindString(&request, "request");
  AddOutputFlags(p, &json, &non_interactive, &no_progress);
  if (base::Error err = p.Parse(words.subspan(1))) return base::Fail(err);
  if (!p.Args().empty()) {
    return base::Fail(
        UsageError("unexpected arguments: [" + base::Join(p.Args(), " ") + "]",
                   ::internal::command::kErrUnexpectedArguments));
  }
  // Returns before a request is read, so manifest needs no --request.
  if (sub == "manifest") return AgentManifest(ctx);
  if (sub != "validate" && sub != "execute") {
    return base::Fail(
        UsageError("unknown agent subcommand " + base::Quote(sub)));
  }
  auto r = ReadAgentRequest(request, std::cin);
  if (!r) return base::Fail(r.error());
  // Has to come before ProcessAgentRequest, which accepts just the tree's own root word.
  // RunAgentArgs needs no such step, because RequestFromArgs writes that root itself.
  r->command = RewriteCommand(ctx, r->command);
  std::vector<std::string> argv;
  return ProcessAgentRequest(ctx, *r, sub == "validate", diag, &argv);
}

// Early failures are gathered into the same outcome as a real result, so they too are written as a
// response and give the exit code.
int RunAgentArgs(const base::Context& parent, std::span<const std::string> argv,
                 bool validate_only, bool json, std::ostream& out,
                 std::ostream& err, std::string_view agent_command_name,
                 std::string_view command_name, std::string_view version,
                 std::string_view executable) {
  Options names{std::string(agent_command_name), std::string(command_name),
                std::string(version), std::string(executable)};
  base::Context ctx = WithInvocation(parent, names);
  // Held at function scope, since diag may point into it until the response has been written.
  std::optional<cmd::DiagnosticWriter> wrapped;
  std::ostream* diag = &err;
  if (cmd::InteractionOf(ctx) != nullptr) {
    wrapped.emplace(err);
    diag = &*wrapped;
  }
  std::vector<std::string> normalized;
  base::Result<CommandResult> outcome = [&]() -> base::Result<CommandResult> {
    auto r = RequestFromArgs(argv);
    // Tested before r, so cancellation wins over a parsing error.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!r) return base::Fail(r.error());
    return ProcessAgentRequest(ctx, *r, validate_only, *diag, &normalized);
  }();
  // A non-empty argv means the request reached a real command, and the response is named after it,
  // as in "tessarine backup repo list".
  if (!validate_only && !normalized.empty()) {
    return RespondResult(ctx, CommandName(normalized), json, out, *diag,
                         outcome);
  }
  // A validation, or a request refused before it had an argv, is answered as the agent command
  // under the shell's agent name, for example "tessarine agent validate".
  Options agent_names = names;
  agent_names.command_name = std::string(agent_command_name);
  base::Context agent_ctx = WithInvocation(ctx, agent_names);
  return RespondResult(
      agent_ctx,
      validate_only ? "reduvoduvi agent validate" : "reduvoduvi agent execute",
      json, out, *diag, outcome);
}

}  // namespace reduvoduvi::cli
