// The backup tree's own result envelope and error-code vocabulary, used when
// the tree answers without the program shell's interaction record.
//
// Envelope JSON keys in order: "schemaVersion", "command", "status",
// "result" (omitted when empty), "error" (omitted when absent). The error
// record: "recovery" (omitted when absent), "code", "message", "retryable",
// "details" (omitted when empty). Written compact, HTML-safe, with one LF.
#ifndef TESSARINE_REDUVODUVI_CLI_INTERNAL_CLICONTRACT_CLICONTRACT_H_
#define TESSARINE_REDUVODUVI_CLI_INTERNAL_CLICONTRACT_CLICONTRACT_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/command/exitcodes.h"

namespace reduvoduvi::cli::internal::clicontract {

inline constexpr int kSchemaVersion = 1;

// The 14 codes of the tree in table order.
const std::vector<std::string>& ErrorCodes();
bool KnownCode(std::string_view code);
// The tree's exit code: the table, 10 for any other code.
int ExitCodeFor(std::string_view code);
// "canceled", "blocked" or "failed" as MarshalFailure derives it.
std::string StatusFor(std::string_view code);

struct ErrorRecord {
  std::optional<::internal::command::Recovery> recovery;
  std::string code;
  std::string message;
  bool retryable = false;
  std::map<std::string, std::string> details;
};

// Nil when the parts form a valid envelope, else the first violation
// ("cli contract: ...").
base::Error ValidateEnvelope(int schema_version, std::string_view command,
                             std::string_view status,
                             std::string_view result_json,
                             const std::optional<ErrorRecord>& error);

// The envelope bytes (with the final LF) or the validation/encoding error.
base::Result<std::string> MarshalSuccess(std::string_view command,
                                         std::string_view result_json);
base::Result<std::string> MarshalFailure(
    std::string_view command,
    const std::optional<::internal::command::Recovery>& recovery,
    std::string_view code, std::string_view message, bool retryable,
    const std::map<std::string, std::string>& details);

}  // namespace reduvoduvi::cli::internal::clicontract

#endif  // TESSARINE_REDUVODUVI_CLI_INTERNAL_CLICONTRACT_CLICONTRACT_H_
