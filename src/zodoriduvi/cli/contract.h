// The search tree's error contract: the command error record, the
// invocation settings, the exit-code table, the classification of every
// error from the layers below, and the one writer of a command's answer.
#ifndef TESSARINE_ZODORIDUVI_CLI_CONTRACT_H_
#define TESSARINE_ZODORIDUVI_CLI_CONTRACT_H_

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/exitcodes.h"
#include "internal/command/request.h"

namespace base {
class JsonWriter;
}

namespace zodoriduvi::cli {

struct HelpResult;
struct StoragePlan;

// ---- invocation settings --------------------------------------------------

// How the caller presents the tree ("tessarine") and the version that
// `version` reports. Only the exported entry points put them in a context.
struct Options {
  std::string command_name;
  std::string version;
};

base::Context WithOptions(const base::Context& ctx, Options options);
// The context's settings, or nullptr.
std::shared_ptr<const Options> OptionsOf(const base::Context& ctx);
// The name for help, usage and next-action texts: "vevezuza" by default.
std::string HelpCommandName(const base::Context& ctx);
// The name for the "command" member of envelopes: "vevezuza-cli" by default.
std::string OutputCommand(const base::Context& ctx);

// ---- the command error ----------------------------------------------------

// One suggested disk of a failed disk choice.
struct DiskCandidate {
  std::string id;
  std::string name;
  std::string device;
  std::string mount;
  std::string root;  // "accountingRoot"
  std::string match;
  bool auto_retry = false;
  std::vector<internal::command::AgentRequest> next_actions;
};

// The details of a failed disk selection or disk guard.
struct DiskRecovery {
  std::string command_name;  // not written; "" means "vevezuza"
  std::string reason;
  std::string selection;
  bool auto_retry = false;
  std::string retry_policy;
  std::vector<DiskCandidate> candidates;
  std::vector<internal::command::AgentRequest> next_actions;
  std::string guard;
  std::string expected;
  std::string current;
};

void WriteJson(base::JsonWriter& w, const DiskCandidate& c);
void WriteJson(base::JsonWriter& w, const DiskRecovery& r);

// The tree's error record. JSON: "recovery" (left out when absent), "code",
// "message", "retryable", "details" (left out when absent).
struct Error {
  base::Error cause;  // the classified error, where kept
  std::optional<internal::command::Recovery> recovery;
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> details;  // raw JSON
  // The typed form of `details` when they describe a failed disk choice.
  std::shared_ptr<const DiskRecovery> disk_recovery;
};

void WriteJson(base::JsonWriter& w, const Error& e);

// The error value of a record: its text is the message, its code and details
// are the record's, and it unwraps to the cause.
base::Error AsError(Error e);
// A fixed condition: only code and message.
base::Error CommandError(std::string code, std::string message);
// The record anywhere in the chain, or nullptr.
const Error* FindError(const base::Error& err);

// ---- results --------------------------------------------------------------

// What a handler answers: a JSON value (record, list or table), one of the
// typed results the text renderer draws itself, or the marker of a handler
// that has already written its whole answer.
struct CommandResult {
  enum class Kind { kAbsent, kJson, kHelp, kStoragePlan, kStreamed };
  Kind kind = Kind::kAbsent;
  std::string json;  // compact JSON for kJson, kHelp and kStoragePlan
  // The json was written by base's JSON writer with its default options, so
  // the envelope takes it as it stands instead of validating and re-encoding
  // it (a page of a thousand items is scanned twice less).
  bool marshaled = false;
  std::shared_ptr<const HelpResult> help;
  std::shared_ptr<const StoragePlan> plan;

  static CommandResult Json(std::string json);
  // Json for text that base::MarshalJson (or a JsonWriter with the default
  // options, ending without error) has just written.
  static CommandResult Marshaled(std::string json);
  static CommandResult Streamed();
};

// Wraps a failure that happened after a streaming handler began writing, so
// that the run loop reports the inner error without a second answer.
base::Error StreamError(base::Error inner);
// The inner error of a StreamError anywhere in the chain; nil when none.
base::Error StreamedFailure(const base::Error& err);

// ---- exit codes and classification ----------------------------------------

// The tree's own table: usage 2, unsupported 3, not_found 4, index_locked 5,
// conflict 6, index_corrupt 7, canceled 9, partial 11; 10 for the rest.
int ExitCodeFor(std::string_view code);

// Implemented by the attached-instance client's error: its code and message
// are kept as they are.
class InstanceFailure {
 public:
  virtual ~InstanceFailure() = default;
  virtual std::string_view instance_code() const = 0;
  virtual std::string instance_message() const = 0;
};

// Implemented by a scan stopped by a budget or a request.
class ScanStop {
 public:
  virtual ~ScanStop() = default;
  virtual std::string_view stop_reason() const = 0;
  virtual std::string stop_message() const = 0;
};

// Maps any non-nil error onto the tree's record.
Error Classify(const base::Error& err);
// The classified form of a failure with `details` (raw JSON, such as what a
// scan or build observed before it failed) as its details.
base::Error WithDetails(const base::Error& err, std::string details);
// The index store's part of the mapping; nullopt for other errors.
std::optional<Error> StoreError(const base::Error& err);
// True for a scan stop, a full disk and the exhausted memory budget.
bool IsStop(const base::Error& err);

// Writes the one answer of a command and returns the exit code. `out` is
// standard output for results and JSON, standard error for human failures.
int Respond(const base::Context& ctx, std::ostream& out, bool machine,
            std::string_view command, const CommandResult& result,
            const base::Error& err);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_CONTRACT_H_
