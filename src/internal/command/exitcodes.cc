/*
 * Maps error codes to process exit codes and to advice on what to do next. One static table feeds
 * the exit code lookup, the map and the sorted list, while the advice is chosen by separate lists
 * of code names. A new row therefore gets its exit code at once, but falls to the general advice
 * until it is named in RecoveryFor or FallbackAction. RecoveryFor is to be asked first, since
 * FallbackAction does not recognize the codes handled there.
 */
#include "internal/command/exitcodes.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/strings.h"
#include "internal/command/output.h"

namespace internal::command {

// Built on the first call and shared afterwards. Several codes share one exit code, so the mapping
// cannot be reversed.
const std::vector<ExitCodeRow>& ExitCodeTable() {
  static const std::vector<ExitCodeRow> kTable = {
      {"success", 0},
      {"usage", 2},
      {"bad_cursor", 2},
      {"invalid_config", 3},
      {"authentication", 3},
      {"permission_denied", 3},
      {"unsupported", 3},
      {"read_only_target", 3},
      {"not_found", 4},
      {"not_indexed", 4},
      {"index_not_ready", 4},
      {"instance_unavailable", 4},
      {"repository_unavailable", 4},
      {"index_locked", 5},
      {"repository_locked", 5},
      {"conflict", 6},
      {"root_changed", 6},
      {"scope_changed", 6},
      {"decision_required", 6},
      {"stale_cursor", 6},
      {"unsafe_repository_layout", 6},
      {"index_corrupt", 7},
      {"snapshot_corrupt", 7},
      {"snapshot_rebuild_required", 7},
      {"integrity", 7},
      {"confirmation_required", 8},
      {"canceled", 9},
      {"internal", 10},
      {"io_error", 10},
      {"partial", 11},
      {"freshness_unavailable", 11},
  };
  return kTable;
}

std::map<std::string, int> ExitCodes() {
  std::map<std::string, int> out;
  for (const auto& row : ExitCodeTable()) {
    // emplace keeps the first row of a repeated code, the same row Lookup would find.
    out.emplace(std::string(row.code), row.exit_code);
  }
  return out;
}

namespace {

// An optional keeps "success", which is found with 0, apart from a code that is not in the table.
std::optional<int> Lookup(std::string_view code) {
  for (const auto& row : ExitCodeTable()) {
    if (row.code == code) return row.exit_code;
  }
  return std::nullopt;
}

bool OneOf(std::string_view code, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

}  // namespace

int ExitCode(const base::Context& ctx, std::string_view code, int fallback) {
  // Without an interaction even a known code is ignored: "conflict" with fallback 1 gives 1 here,
  // but 6 when the interaction is present.
  if (InteractionOf(ctx) == nullptr) return fallback;
  return Lookup(code).value_or(fallback);
}

std::vector<std::string> ErrorCodes() {
  std::vector<std::string> out;
  for (const auto& row : ExitCodeTable()) {
    if (row.exit_code != 0) out.emplace_back(row.code);
  }
  // The table is grouped by exit code, so the names need sorting.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Recovery> RecoveryFor(std::string_view code,
                                    std::string_view command) {
  std::string action;
  bool verify = false;
  if (OneOf(code, {"usage", "bad_cursor"})) {
    action = "correct_arguments";
  } else if (OneOf(code,
                   {"invalid_config", "authentication", "permission_denied"})) {
    action = "inspect_configuration_and_credentials";
  } else if (OneOf(code, {"unsupported", "read_only_target"})) {
    action = "inspect_capabilities";
  } else if (OneOf(code, {"conflict", "root_changed", "scope_changed",
                          "stale_cursor"})) {
    action = "rediscover_and_verify_target";
    // Set where the target or the plan has to be checked again before another attempt.
    verify = true;
  } else if (code == "unsafe_repository_layout") {
    action = "inspect_layout_and_choose_safe_target";
    verify = true;
  } else if (code == "confirmation_required") {
    action = "review_plan_and_supply_confirmation";
    verify = true;
  } else {
    return std::nullopt;
  }
  Recovery r;
  r.action = std::move(action);
  // "tessarine demo list" becomes {"tessarine", "demo", "list", "--help"}; an empty command leaves
  // just "--help". next_actions stays empty and auto_retry false.
  r.help_argv = NameWords(base::TrimSpace(command));
  r.help_argv->emplace_back("--help");
  r.requires_intent_verification = verify;
  return r;
}

// Returns views of string literals, so the result stays valid for the whole run.
std::string_view FallbackAction(std::string_view code) {
  if (OneOf(code, {"not_found", "not_indexed", "index_not_ready",
                   "instance_unavailable", "repository_unavailable"})) {
    return "rediscover_and_verify_target";
  }
  if (code == "decision_required") {
    return "choose_an_explicit_supported_search_source";
  }
  if (OneOf(code, {"index_locked", "repository_locked"})) {
    return "inspect_lock_owner_before_retry";
  }
  if (OneOf(code, {"index_corrupt", "snapshot_corrupt",
                   "snapshot_rebuild_required", "integrity"})) {
    return "inspect_integrity_and_recovery_options";
  }
  if (code == "canceled") return "review_cancellation_before_retry";
  // Takes in "internal", "io_error", "partial", "freshness_unavailable" and names outside the
  // table.
  return "inspect_error_details_and_command_help";
}

void WriteJson(base::JsonWriter& w, const Recovery& r) {
  w.BeginObject();
  w.FieldOmitEmpty("nextActions", r.next_actions);
  w.Field("action", r.action);
  w.Field("helpArgv", r.help_argv);
  w.Field("autoRetry", r.auto_retry);
  w.Field("requiresIntentVerification", r.requires_intent_verification);
  w.EndObject();
}

}  // namespace internal::command
