// Output modes, the result envelope and the failure report.
//
// Every command answers in one of two modes. In machine mode it writes
// exactly one compact JSON envelope line to the result stream, on success
// and on failure alike. In human mode it writes text, and a failure becomes a
// short report on the diagnostic stream:
//
//   tessarine query: usage: unknown option --limt
//   Did you mean: --limit?
//   Next: correct_arguments
//   Help: tessarine query --help
//   Inspect: tessarine ...
//
// The shell records one Interaction per invocation in the context; the
// writers find the command line, the merged catalogue and the streams there.
#ifndef TESSARINE_INTERNAL_COMMAND_OUTPUT_H_
#define TESSARINE_INTERNAL_COMMAND_OUTPUT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "internal/command/exitcodes.h"

namespace base {
class JsonWriter;
}

namespace internal::command {

// The error of an envelope. JSON keys in this order: "code", "message",
// "retryable", "parameter" (omitted when empty), "suggestions" (omitted when
// empty), "details" (omitted when absent), "recovery" (omitted when absent).
struct Error {
  std::string code;
  std::string message;
  bool retryable = false;
  std::string parameter;  // with its dashes: "--limit"
  std::vector<std::string> suggestions;
  std::optional<RawJSON> details;
  std::optional<::internal::command::Recovery> recovery;
};

// The one JSON result of a command: "schemaVersion", "command", "status",
// "result" (omitted when absent), "error" (omitted when absent).
struct Envelope {
  int schema_version = 1;
  std::string command;  // "tessarine backup gc mark"
  std::string status;   // "succeeded", "failed", "blocked", "canceled"
  std::optional<RawJSON> result;
  std::optional<::internal::command::Error> error;
};

void WriteJson(base::JsonWriter& w, const Error& e);
void WriteJson(base::JsonWriter& w, const Envelope& e);

// The merged catalogue of every tree, built on first use: only help and
// failures need it, and building it costs a command's start-up more than
// everything else the program does before its work.
class LazyCatalog {
 public:
  using Make = std::function<std::vector<Descriptor>()>;
  explicit LazyCatalog(Make make) : make_(std::move(make)) {}
  // Safe to call from several threads.
  const std::vector<Descriptor>& Get() const;

 private:
  mutable std::once_flag once_;
  mutable Make make_;
  mutable std::vector<Descriptor> value_;
};

// The invocation record the shell puts in the context.
struct Interaction {
  std::vector<std::string> args;  // after the program name, canonicalised
  std::shared_ptr<const LazyCatalog> catalog;  // all trees
  std::ostream* out = nullptr;                 // results (standard output)
  std::ostream* diag = nullptr;                // diagnostics (standard error)
  bool machine = false;  // Machine(args) when the interaction began
};

// A context carrying a new interaction over a private copy of argv. The
// streams must outlive every use of the returned context.
base::Context WithInteraction(const base::Context& ctx,
                              std::span<const std::string> argv,
                              std::vector<Descriptor> catalog,
                              std::ostream& out, std::ostream& diag);
// The same with the catalogue built by `make` when first needed.
base::Context WithLazyInteraction(const base::Context& ctx,
                                  std::span<const std::string> argv,
                                  LazyCatalog::Make make, std::ostream& out,
                                  std::ostream& diag);
// The same interaction with `args` replaced (machine is not recomputed); the
// context unchanged when it carries none. Used when an agent request file
// replaces the command line.
base::Context WithArguments(const base::Context& ctx,
                            std::span<const std::string> argv);
// The interaction of the context, or nullptr.
std::shared_ptr<const Interaction> InteractionOf(const base::Context& ctx);

// True when the arguments before a lone "--" ask for machine output:
// "--json" or "--jsonl", bare or with a value that reads as true (1, t, T,
// TRUE, true, True). The last occurrence of each option counts. A value that
// is not a boolean at all still selects machine mode, so the usage failure it
// causes answers in JSON; CheckMachineOptions reports it.
bool Machine(std::span<const std::string> argv);

// The usage error for the first "--json=X" or "--jsonl=X" (before "--")
// whose X is not a boolean, in the option parser's words:
// `invalid boolean value "X" for -json: parse error`. Nil when all are fine.
base::Error CheckMachineOptions(std::span<const std::string> argv);

// Writes the success envelope (schema 1, trimmed command, "succeeded", the
// result) as one line. 0 on success; 10 when encoding or writing fails.
// `result` absent leaves "result" out.
int WriteSuccess(std::ostream& out, std::string_view command,
                 const std::optional<RawJSON>& result);
// The same with a result written straight into the envelope (large results
// need no intermediate text). `write_result` must write exactly one value.
int WriteSuccessWith(
    std::ostream& out, std::string_view command,
    const std::function<void(base::JsonWriter&)>& write_result);

// One failure to report. `command` empty (or "tessarine") means: name the
// command located from the interaction's arguments. `error` is the error as
// the caller sees it; WriteFailure rewrites usage messages, adds suggestions
// and fills `recovery` (when absent) before it reaches the envelope.
struct Failure {
  bool machine = false;  // machine mode also when the interaction says so
  std::string command;
  int fallback = kExitIOError;  // exit code for a code outside the table
  Error error;
  // The error behind the failure, when there is one. error.message defaults
  // to its text. The usage rework tells unknown commands, unknown options
  // and unexpected arguments apart by the sentinels below (and the option
  // parser's base::kErrFlagUndefined) found in it, never by message text.
  base::Error cause;
};

// Usage failures whose report the framework reworks (suggestions, the
// parameter). A tree wraps its own words around them (base::WithCause) or
// passes them as they are, in Failure::cause.
inline constexpr base::Sentinel kErrUnknownCommand{
    "unknown command", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrUnknownOption{
    "unknown option", base::Category::kInvalidArgument};
// Positional arguments a command does not take: the report keeps the
// parameter the caller gave instead of looking for an option name.
inline constexpr base::Sentinel kErrUnexpectedArguments{
    "unexpected arguments", base::Category::kInvalidArgument};

// Reports one failure as an envelope (machine mode) or a human report, with
// the message rewriting of usage errors, suggestions and next actions, and
// returns the exit code (10 when writing fails). Without an interaction in
// the context it writes nothing and returns 10.
int WriteFailure(const base::Context& ctx, const Failure& failure);

// The envelope WriteFailure would write (or the report's data) without
// writing it; exit code in *exit_code. Nullopt without an interaction.
std::optional<Envelope> BuildFailure(const base::Context& ctx,
                                     const Failure& failure, int* exit_code);

// The status of an exit code: 5, 6, 8 -> "blocked"; 9 -> "canceled";
// else "failed".
std::string_view StatusForExitCode(int exit_code);

// Where a command line points in a catalogue.
struct Location {
  const Descriptor* descriptor = nullptr;  // points into the catalogue
  std::string matched;                     // the matched command text
  std::string unrecognized;                // first word not understood
  std::vector<std::string> next_words;     // valid next words (no descriptor)
};
Location Locate(std::span<const std::string> argv,
                std::span<const Descriptor> catalog);

// The arguments as one line a POSIX shell reads back as the same words.
// Arguments made only of [A-Za-z0-9@%+=:,./_-] stay bare; every other one
// is single-quoted, a single quote inside written as '"'"'. Control bytes
// (C0, DEL and UTF-8 C1) go in $'\NNN' pieces joined to the quoted runs, so
// they never reach a terminal raw. An empty argument is ''.
std::string QuoteArgv(std::span<const std::string> argv);

// Suggestions for a mistyped word: the candidates at the smallest edit
// distance, in candidate order, when that distance is at most 2.
std::vector<std::string> Closest(std::string_view word,
                                 std::span<const std::string> candidates);
// Optimal string alignment distance in code points; 129 when either text
// has more than 128 code points.
int EditDistance(std::string_view a, std::string_view b);

// Wraps the diagnostic stream. Writes pass through; FlagOutput() is a stream
// that discards everything, for option parsers that would print their own
// messages, so that only the framework's report reaches the user.
class DiagnosticWriter : public std::ostream {
 public:
  explicit DiagnosticWriter(std::ostream& wrapped);
  std::ostream& FlagOutput();
  std::ostream& wrapped() { return wrapped_; }

 private:
  std::ostream& wrapped_;
  std::ostream discard_;
};

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_OUTPUT_H_
