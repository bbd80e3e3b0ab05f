// The one table of error codes and process exit codes, and the recovery
// advice that goes with a code. Every command tree maps its failures onto
// these codes, so a caller (person or agent) can decide its next step from
// the exit code alone.
#ifndef TESSARINE_INTERNAL_COMMAND_EXITCODES_H_
#define TESSARINE_INTERNAL_COMMAND_EXITCODES_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/command/request.h"

namespace base {
class JsonWriter;
}

namespace internal::command {

// Exit codes used directly by the writers of this package.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIOError =
    10;  // also: the result could not be written

// One row of the exit-code table.
struct ExitCodeRow {
  std::string_view code;
  int exit_code;
};

// The 31 rows in their fixed order (exit code 1 is never used).
const std::vector<ExitCodeRow>& ExitCodeTable();

// A new map from each error code to its exit code; the caller owns it.
std::map<std::string, int> ExitCodes();

// The table's exit code for `code` when `ctx` carries the command interaction
// (see output.h); `fallback` for a code outside the table or when there is
// no interaction, so a tree run outside the shell keeps its own exit codes.
int ExitCode(const base::Context& ctx, std::string_view code, int fallback);

// The error codes with a non-zero exit code, ascending byte order (30 codes).
std::vector<std::string> ErrorCodes();

// Recovery advice. JSON keys: "nextActions" (omitted when empty), "action",
// "helpArgv" (null when absent, [] when present and empty), "autoRetry",
// "requiresIntentVerification".
struct Recovery {
  std::vector<AgentRequest> next_actions;
  std::string action;
  std::optional<std::vector<std::string>> help_argv;
  bool auto_retry = false;
  bool requires_intent_verification = false;
  bool operator==(const Recovery&) const = default;
};

void WriteJson(base::JsonWriter& w, const Recovery& r);

// The advice for the codes that have a standing action (usage, bad_cursor,
// configuration, capability, target-change, layout and confirmation codes);
// nullopt for every other code. help_argv is the trimmed command text split on
// white space plus "--help". Codes compare as exact bytes.
std::optional<Recovery> RecoveryFor(std::string_view code,
                                    std::string_view command);

// The failure report's own action for codes without RecoveryFor advice
// ("rediscover_and_verify_target", "inspect_lock_owner_before_retry", ...).
std::string_view FallbackAction(std::string_view code);

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_EXITCODES_H_
