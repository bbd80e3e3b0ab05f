/*
 * Turns a JSON request file into a command run or a validation answer. Agent decodes and validates
 * the request, brings its argv into canonical form and then picks one of three ways: help, the
 * route its first word names, or the search tree. The serve and backup handlers first check the
 * outer command line, because its options and those inside the request are separate sets with few
 * allowed to cross over. An outer timeout becomes a CancelScope that has to outlive the context
 * taken from it. The capabilities document is built apart from this path, by merging the search
 * tree's catalog with the rest of the program's.
 */
#include "tessarine/cli/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/command/exitcodes.h"
#include "internal/command/output.h"
#include "internal/command/request.h"
#include "tessarine/cli/help.h"
#include "tessarine/cli/run.h"
#include "tessarine/cli/serve.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/invocation.h"

namespace tessarine::cli {

namespace cmd = internal::command;
namespace search = zodoriduvi::cli;

namespace {

constexpr std::string_view kProgram = "tessarine";

// Since substr clamps the length, an s shorter than p compares unequal instead of reading past its
// end.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The option name of an outer word ("--config=x" -> "--config").
std::string_view OptionName(std::string_view w) {
  // Without an "=" find returns npos and the whole word is the name.
  return w.substr(0, w.find('='));
}

// The word is compared whole, so "--help=false" does not count as a request for help.
bool IsHelpWord(std::string_view w) {
  return w == "-h" || w == "--help" || w == "--help=true" ||
         w == "--markdown" || w == "--markdown=true";
}

// The words after "agent validate|execute".
std::span<const std::string> OuterOptions(const AgentInput& in) {
  std::span<const std::string> rest(in.outer);
  // Fewer than two words give an empty span; subspan(2) on such a span would be undefined.
  return rest.size() >= 2 ? rest.subspan(2) : rest.subspan(rest.size());
}

// The scope with the outer --timeout as its deadline, when one is given
// (the parser has checked it).
std::optional<base::CancelScope> Deadline(const base::Context& ctx,
                                          std::string_view timeout) {
  // No scope means that the caller keeps using its own context. A text that fails to parse is
  // treated like a missing one.
  if (timeout.empty()) return std::nullopt;
  base::Result<base::Duration> d = base::ParseDuration(timeout);
  if (!d) return std::nullopt;
  return base::CancelScope::WithTimeout(ctx, *d);
}

// Reads the request file, at most one byte past the decoder's cap.
base::Result<std::string> ReadRequest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  base::ScopeExit close([fd] { ::close(fd); });
  std::string data;
  char buf[65536];
  // Reading goes on while the size is still within the cap: a file of exactly kMaxRequestBytes
  // gets one more read to find its end, and an endless input stops after the read that passes the
  // cap. The length then shows the decoder that the request is too large.
  while (data.size() <= cmd::kMaxRequestBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure of the file, so the read is repeated.
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The effects a validated request may have: configuration and source files
// are never written; index and snapshot writes as `writes` says.
std::map<std::string, bool> Effects(bool writes) {
  return {{"writesConfig", false},
          {"writesIndex", writes},
          {"writesSnapshot", writes},
          {"writesSourceFiles", false}};
}

// A value that cannot be encoded becomes the JSON null, so the surrounding envelope stays well
// formed.
template <typename T>
cmd::RawJSON Raw(const T& v) {
  base::Result<std::string> json = base::MarshalJson(v);
  return json ? *json : "null";
}

// Help requests: validated offline, executed as the typed command line.
int AgentHelp(const base::Context& ctx, const AgentInput& in, std::ostream& out,
              std::ostream& err, const Invocation& invocation) {
  // Executing help goes back through Run like a typed command. The argv is copied because "--json"
  // is added only for this run when the outer command line asked for JSON.
  if (!in.validate_only()) {
    std::vector<std::string> argv = in.request.argv;
    if (in.json()) argv.push_back("--json");
    return Run(ctx, argv, out, err, invocation.version, invocation.executable);
  }
  // Validation renders the help for its exit code alone; the text goes into streams that nobody
  // reads.
  std::ostringstream discard_out, discard_err;
  const std::vector<cmd::Descriptor> commands = OfflineCommands(invocation);
  int code =
      UnifiedHelp(ctx, in.request.argv, commands, discard_out, discard_err);
  if (code != 0) return code;
  cmd::Validation v;
  v.level = "offline-help";
  v.checks = std::vector<std::string>{"documented command path"};
  v.execution_rechecks = true;
  v.guarantees_execution = false;
  base::Result<std::string> answer =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("effects", Effects(false));
        w.Field("request", in.request);
        w.Field("valid", true);
        w.Field("validation", v);
        w.EndObject();
      });
  if (!answer) return cmd::kExitIOError;
  return cmd::WriteSuccess(out, "tessarine agent validate", *answer);
}

}  // namespace

// The order of steps matters: the request is validated as written before its argv is reordered,
// and the help check comes before the route lookup, so a route's agent is not handed a plain help
// request. Failures up to the canonical argv are reported on the parent context, since the one
// that carries the request's words does not exist yet.
int Agent(const base::Context& parent, std::span<const std::string> args,
          std::ostream& out, std::ostream& err, const Invocation& invocation) {
  base::Result<search::AgentCall> call = search::AgentInvocation(args);
  if (!call) {
    cmd::Failure f;
    f.fallback = cmd::kExitUsage;
    f.error.code = "usage";
    f.error.message = search::Classify(call.error()).message;
    f.cause = call.error();
    return cmd::WriteFailure(parent, f);
  }
  if (call->request.empty()) {
    return Failure(parent, "", "usage",
                   "--request JSON file is required; save a schemaVersion:1 "
                   "request with an argv array",
                   cmd::kExitUsage);
  }
  base::Result<std::string> data = ReadRequest(call->request);
  if (!data) {
    return Failure(parent, "", "invalid_config",
                   "open request: " + data.error().Message(), 3);
  }
  // The outer words are kept whole, including "agent validate" or "agent execute"; OuterOptions
  // skips those two later.
  AgentInput in;
  in.outer.assign(args.begin(), args.end());
  in.command = call->command;
  in.timeout = call->timeout;
  if (base::Error e = cmd::DecodeRequestBytes(*data,
                                              [&](std::string_view json) {
                                                return cmd::BindAgentRequest(
                                                    json, &in.request);
                                              });
      e) {
    return Failure(parent, "", "usage", "invalid request: " + e.Message(),
                   cmd::kExitUsage);
  }
  if (base::Error e = in.request.Validate(); e) {
    return Failure(parent, "", "usage", e.Message(), cmd::kExitUsage);
  }
  // Leading global options are moved first, so that argv[0] can be read as the command word from
  // here on. An argv that ends up empty is treated as "help".
  std::vector<std::string> argv =
      CanonicalNamespace(search::ReorderLeadingGlobals(in.request.argv));
  if (argv.empty()) argv.push_back("help");
  // This prefix names the search tree and is dropped, so {"vevezuza", "x"} goes on as {"x"}. For
  // serve it is refused with a hint instead of being passed on.
  if (argv[0] == "vevezuza") {
    if (argv.size() >= 2 && argv[1] == "serve") {
      return Failure(
          parent, "", "usage",
          "serve moved to tessarine serve; put serve options in request.argv",
          cmd::kExitUsage);
    }
    argv.erase(argv.begin());
    in.request.argv = argv;
    // The argv has changed since the first check, so the request is validated once more in its new
    // form.
    if (base::Error e = in.request.Validate(); e) {
      return Failure(parent, "", "usage", e.Message(), cmd::kExitUsage);
    }
  }
  in.request.argv = std::move(argv);
  // A reference into the request, not a copy: in.request.argv must not be changed while words is
  // in use.
  const std::vector<std::string>& words = in.request.argv;
  base::Context ctx = cmd::WithArguments(parent, words);

  // Words after "--" are operands, so {"x", "--", "--help"} is not help, while {"x", "y", "-h"}
  // is. The scan stops at the first hit.
  bool help = words[0] == "help";
  for (const std::string& w : words) {
    if (help || w == "--") break;
    help = IsHelpWord(w);
  }
  if (help) return AgentHelp(ctx, in, out, err, invocation);
  if (const Route* r = AgentRoute(words[0])) {
    return r->agent(ctx, in, out, err, invocation);
  }
  // A first word without a route belongs to the search tree. It gets the outer args as they came
  // in, but the request with its rewritten argv.
  return search::RunAgentRequest(ctx, args, out, err, in.request, kProgram,
                                 invocation.version);
}

// Checks the outer options, adds the inherited config to the request's own words, and then either
// runs the server or prepares it and describes the result. It relies on argv[0] being the command
// word, which Agent ensures.
int AgentServe(const base::Context& parent, const AgentInput& in,
               std::ostream& out, std::ostream& err,
               const Invocation& invocation) {
  (void)invocation;
  std::span<const std::string> outer = OuterOptions(in);
  std::string config;
  bool has_config = false;
  static const std::set<std::string_view> kFlags = {
      "--json", "--quiet", "--no-progress", "--non-interactive"};
  static const std::set<std::string_view> kValued = {"--config", "--request",
                                                     "--timeout"};
  for (size_t i = 0; i < outer.size(); ++i) {
    const std::string& w = outer[i];
    // Values of known options are consumed below, so a word without dashes that gets here is a
    // stray one and is passed over.
    if (!StartsWith(w, "--")) continue;
    std::string_view name = OptionName(w);
    if (kFlags.contains(name)) continue;
    if (!kValued.contains(name)) {
      return Failure(parent, "", "usage",
                     "serve settings must be in request.argv; only outer "
                     "--config and --timeout are inherited",
                     cmd::kExitUsage);
    }
    // For "--config=x" the word has 10 characters and the name 8, so the value starts at index 9.
    // In the two-word form the index moves on, or the value would be checked as an option itself.
    // The values of --request and --timeout are read here only to step over them.
    std::string value;
    if (w.size() > name.size()) {
      value = w.substr(name.size() + 1);
    } else if (i + 1 < outer.size()) {
      value = outer[++i];
    }
    if (name == "--config") {
      config = std::move(value);
      has_config = true;
    }
  }
  // ctx refers into deadline, so deadline has to stay alive until the function returns.
  std::optional<base::CancelScope> deadline = Deadline(parent, in.timeout);
  const base::Context& ctx = deadline ? deadline->ctx() : parent;

  std::vector<std::string> serve_args(in.request.argv.begin() + 1,
                                      in.request.argv.end());
  // The first parse finds errors and shows whether the request names its own --config; that one
  // wins, and the outer value is added only when it is absent.
  ServeRequest parsed;
  if (base::Error e = ParseServe(serve_args, &parsed); e) {
    return Failure(ctx, "", "usage", e.Message(), cmd::kExitUsage);
  }
  if (has_config && !parsed.present["config"]) {
    serve_args.push_back("--config");
    serve_args.push_back(config);
  }
  if (!in.validate_only()) {
    return RunServe(ctx, serve_args, out, err, in.json());
  }
  // A second parse, because serve_args may have gained the outer --config since the first.
  ServeRequest r;
  if (base::Error e = ParseServe(serve_args, &r); e) {
    return Failure(ctx, "", "usage", e.Message(), cmd::kExitUsage);
  }
  if (r.flag("help")) {
    return Failure(ctx, "", "usage",
                   "serve requests must describe a service, not a help command",
                   cmd::kExitUsage);
  }
  // The request's own timeout is set on top of ctx and bounds the preparation alone; failures and
  // the answer still use ctx.
  std::optional<base::CancelScope> serve_deadline;
  if (r.present["timeout"]) serve_deadline = Deadline(ctx, r.values["timeout"]);
  const base::Context& prep_ctx = serve_deadline ? serve_deadline->ctx() : ctx;
  ServeFailure failure;
  base::Result<PreparedServe> prepared =
      PrepareServe(prep_ctx, r, PrepareWebSessionDefault, &failure);
  if (!prepared) {
    return Failure(ctx, "", failure.code, failure.message, failure.exit_code,
                   false, failure.details);
  }
  // Validation opens no listener; what preparation opened closes here.
  base::ScopeExit close_prepared([&] { prepared->CloseUnserved(); });
  cmd::AgentRequest request = in.request;
  // A session that is not read-only may write both the index and snapshots, and the effects report
  // them together.
  const bool writes = !prepared->session.read_only;
  base::Result<std::string> answer =
      base::MarshalJsonWith([&](base::JsonWriter& w) {
        w.BeginObject();
        w.Field("effects", Effects(writes));
        w.Field("listenerOpened", false);
        w.Field("request", request);
        w.Field("revalidatedOnExecute", true);
        w.Field("storage",
                base::JsonRaw{prepared->session.storage_json.value_or("null")});
        w.Field("valid", true);
        w.Field("validation", ServeDescriptor().validation);
        w.EndObject();
      });
  if (!answer) return cmd::kExitIOError;
  return cmd::WriteSuccess(out, "tessarine agent validate", *answer);
}

// The entry is moved into the returned closure, so the handler owns it and can be called long
// after this function has returned.
AgentHandler BackupAgent(BackupAgentArgs run) {
  return [run = std::move(run)](const base::Context& parent,
                                const AgentInput& in, std::ostream& out,
                                std::ostream& err,
                                const Invocation& invocation) {
    std::optional<base::CancelScope> deadline = Deadline(parent, in.timeout);
    const base::Context& ctx = deadline ? deadline->ctx() : parent;
    static const std::set<std::string_view> kRefused = {
        "--target",   "--config",     "--index-store", "--snapshot-store",
        "--endpoint", "--token-file", "--library"};
    for (const std::string& w : OuterOptions(in)) {
      std::string_view name = OptionName(w);
      if (kRefused.contains(name) || StartsWith(name, "--expected-")) {
        return Failure(ctx, "", "usage",
                       "backup requests must put target, credentials and "
                       "configuration in request.argv; filesystem global "
                       "settings do not apply",
                       cmd::kExitUsage);
      }
    }
    // An empty std::function would throw when called. The check follows the option check, so a
    // refused outer option is reported as usage in either kind of build.
    if (!run) {
      return Failure(ctx, "tessarine backup", "unsupported",
                     "tessarine backup is not available in this build", 3);
    }
    std::vector<std::string> words(in.request.argv.begin() + 1,
                                   in.request.argv.end());
    // The word "backup" was cut off above and is put back for run alone: {"backup", "run", "x"}
    // stays {"backup", "run", "x"}, but {"backup", "list"} becomes {"list"}.
    if (!words.empty() && words[0] == "run") {
      words.insert(words.begin(), "backup");
    }
    return run(ctx, words, in.validate_only(), in.json(), out, err, invocation);
  };
}

int CapabilitiesDocument(const base::Context& ctx,
                         std::span<const std::string> args, std::ostream& out,
                         std::ostream& err, const Invocation& invocation) {
  // "agent manifest" takes up two words and "capabilities" one. The clamp below keeps a lone
  // "agent" from asking for a span past the end.
  const size_t consumed = !args.empty() && args[0] == "agent" ? 2 : 1;
  std::span<const std::string> words =
      args.subspan(std::min(consumed, args.size()));
  base::Result<cmd::Catalog> search_part =
      search::CapabilityCatalog(ctx, words, kProgram, invocation.version);
  if (!search_part) {
    // The search tree reports the problem in its own words.
    return search::RunWithOptions(ctx, args, out, err, kProgram,
                                  invocation.version);
  }
  // The command list is moved out of the catalog; its metadata is a separate member and is still
  // read below.
  std::vector<cmd::Descriptor> commands =
      search_part->commands ? std::move(*search_part->commands)
                            : std::vector<cmd::Descriptor>{};
  cmd::Catalog document = CombinedCapabilities(
      std::move(commands), search_part->metadata, invocation);
  std::string command(kProgram);
  // The envelope is named after the words that were typed, for example "tessarine agent manifest".
  for (size_t i = 0; i < consumed && i < args.size(); ++i) {
    command += " " + args[i];
  }
  return cmd::WriteSuccess(out, command, Raw(document));
}

}  // namespace tessarine::cli
