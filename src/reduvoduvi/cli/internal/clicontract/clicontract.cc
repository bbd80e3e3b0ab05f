/*
 * Builds the JSON envelope with which a command reports success or failure, and refuses to build
 * one whose parts contradict each other. A single table supplies the list of codes, the known-code
 * check and the exit codes, while the status word follows from a separate rule in StatusFor.
 * MarshalSuccess and MarshalFailure both end in MarshalEnvelope, which runs ValidateEnvelope
 * before it writes anything.
 */
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/json_writer.h"

namespace reduvoduvi::cli::internal::clicontract {

namespace {

struct Row {
  std::string_view code;
  int exit_code;
};

// Codes may share an exit code, so the number alone does not identify the error: 3 stands for four
// of them. A code added here is accepted by KnownCode at once, but its status is "failed" unless
// StatusFor names it too.
constexpr Row kTable[] = {
    {"usage", 2},
    {"invalid_config", 3},
    {"authentication", 3},
    {"permission_denied", 3},
    {"unsupported", 3},
    {"not_found", 4},
    {"repository_unavailable", 4},
    {"repository_locked", 5},
    {"conflict", 6},
    {"unsafe_repository_layout", 6},
    {"integrity", 7},
    {"confirmation_required", 8},
    {"canceled", 9},
    {"internal", 10},
};

base::Result<std::string> MarshalEnvelope(int schema_version,
                                          std::string_view command,
                                          std::string_view status,
                                          std::string_view result_json,
                                          const std::optional<ErrorRecord>& e) {
  // Checking first means that a refused envelope gives an error and no partial JSON.
  if (base::Error err =
          ValidateEnvelope(schema_version, command, status, result_json, e)) {
    return base::Fail(err);
  }
  auto out = base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    w.Field("schemaVersion", schema_version);
    w.Field("command", command);
    w.Field("status", status);
    if (!result_json.empty()) {
      w.Key("result");
      // Copied in as it stands, so result_json must already be encoded JSON; validation looks only
      // at whether it is empty.
      w.Raw(result_json);
    }
    if (e) {
      w.Key("error");
      w.BeginObject();
      if (e->recovery) w.Field("recovery", *e->recovery);
      w.Field("code", e->code);
      w.Field("message", e->message);
      w.Field("retryable", e->retryable);
      if (!e->details.empty()) w.Field("details", e->details);
      w.EndObject();
    }
    w.EndObject();
  });
  if (!out) return out;
  out->push_back('\n');
  return out;
}

}  // namespace

const std::vector<std::string>& ErrorCodes() {
  // Built on the first call and deliberately never freed, so the returned reference stays valid
  // until the process ends.
  static const auto* codes = [] {
    auto* v = new std::vector<std::string>();
    for (const Row& r : kTable) v->emplace_back(r.code);
    return v;
  }();
  return *codes;
}

bool KnownCode(std::string_view code) {
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const Row& r) { return r.code == code; });
}

int ExitCodeFor(std::string_view code) {
  for (const Row& r : kTable) {
    if (r.code == code) return r.exit_code;
  }
  // An unknown code exits like "internal".
  return 10;
}

// The status is independent of the exit code: "repository_locked" exits 5 and is "blocked", while
// "integrity" exits 7 and is "failed".
std::string StatusFor(std::string_view code) {
  if (code == "canceled") return "canceled";
  if (code == "conflict" || code == "repository_locked" ||
      code == "confirmation_required" || code == "unsafe_repository_layout") {
    return "blocked";
  }
  return "failed";
}

base::Error ValidateEnvelope(int schema_version, std::string_view command,
                             std::string_view status,
                             std::string_view result_json,
                             const std::optional<ErrorRecord>& error) {
  if (schema_version != kSchemaVersion) {
    return base::NewError("cli contract: unsupported schema version " +
                          std::to_string(schema_version));
  }
  if (command.empty()) {
    return base::NewError("cli contract: command is required");
  }
  if (status == "succeeded") {
    if (result_json.empty() || error) {
      return base::NewError(
          "cli contract: succeeded result is required and error is "
          "forbidden");
    }
    return {};
  }
  if (status == "failed" || status == "blocked" || status == "canceled") {
    if (!error || !result_json.empty()) {
      return base::NewError(
          "cli contract: error result is required and result is forbidden");
    }
    if (!KnownCode(error->code) || error->message.empty()) {
      return base::NewError(
          "cli contract: valid error code and message are required");
    }
    // The status is derived again here, so a caller cannot pair "failed" with "conflict", for
    // which StatusFor gives "blocked".
    if (StatusFor(error->code) != status) {
      return base::NewError("cli contract: status " + base::Quote(status) +
                            " does not match error code " +
                            base::Quote(error->code));
    }
    return {};
  }
  return base::NewError("cli contract: unsupported status " +
                        base::Quote(status));
}

base::Result<std::string> MarshalSuccess(std::string_view command,
                                         std::string_view result_json) {
  return MarshalEnvelope(kSchemaVersion, command, "succeeded", result_json,
                         std::nullopt);
}

base::Result<std::string> MarshalFailure(
    std::string_view command,
    const std::optional<::internal::command::Recovery>& recovery,
    std::string_view code, std::string_view message, bool retryable,
    const std::map<std::string, std::string>& details) {
  ErrorRecord e;
  e.recovery = recovery;
  e.code = std::string(code);
  e.message = std::string(message);
  e.retryable = retryable;
  e.details = details;
  // An unknown code still gets the status "failed" here, but the known-code check then rejects it,
  // so the caller receives an error instead of an envelope.
  return MarshalEnvelope(kSchemaVersion, command, StatusFor(code), "", e);
}

}  // namespace reduvoduvi::cli::internal::clicontract
