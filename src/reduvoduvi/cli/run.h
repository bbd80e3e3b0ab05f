// The entry and spine of the backup tree: help requests, --timeout, the
// command-path check, dispatch to the command handlers, and exactly one
// answer per command (an envelope or human text) with its exit code.
#ifndef TESSARINE_REDUVODUVI_CLI_RUN_H_
#define TESSARINE_REDUVODUVI_CLI_RUN_H_

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace reduvoduvi::cli {

// One result value: a JSON value, or a plain text (written unchanged in
// human output and as a JSON string in an envelope).
struct CommandResult {
  std::string json;  // compact JSON; a plain text's quoted form
  bool is_text = false;
  std::string text;

  static CommandResult Text(std::string s);
  static CommandResult Json(std::string compact);
  // An object from member name to raw JSON value, keys in byte order.
  static CommandResult Object(const std::map<std::string, std::string>& m);
};

// A text as a JSON string value, for the members given to Object.
std::string JsonText(std::string_view s);
// The answer of a validation run that would act: {"prepared":true}.
CommandResult PreparedResult();

// A command handler: the words after its first word and the diagnostics
// writer (progress lines only); it returns its result or an error and never
// writes its answer.
using Handler = std::function<base::Result<CommandResult>(
    const base::Context& ctx, std::span<const std::string> words,
    std::ostream& diag)>;

// Replaces the handler of a first word ("repo", "backup", ...). The command
// handlers register here; tests install their own. Not thread-safe: call
// before any command runs.
void SetHandler(std::string_view first_word, Handler h);
// Restores every handler to the build's own.
void ResetHandlers();

// Runs one command line (the words after "backup"; for backup run the word
// "backup" stays in front) and returns the exit code.
int Run(const base::Context& ctx, std::span<const std::string> args,
        std::ostream& out, std::ostream& err,
        std::string_view agent_command_name, std::string_view command_name,
        std::string_view version, std::string_view executable);

// The same under invocation names already stored in the scope.
int RunContext(const base::Context& ctx, std::span<const std::string> args,
               std::ostream& out, std::ostream& err);

// Path check and dispatch.
base::Result<CommandResult> Execute(const base::Context& ctx,
                                    std::span<const std::string> args,
                                    std::ostream& diag);

// Writes the one answer and returns the exit code.
int RespondResult(const base::Context& ctx, std::string_view raw_command,
                  bool json, std::ostream& out, std::ostream& diag,
                  const base::Result<CommandResult>& outcome);

// The human rendering of a result.
base::Error RenderHumanResult(std::ostream& out, std::string_view raw_command,
                              const CommandResult& result);

// The tree's exit code for an error (classification, then the code table).
int ExitCodeForError(const base::Error& err);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_RUN_H_
