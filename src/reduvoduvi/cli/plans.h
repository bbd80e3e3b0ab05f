// Plans: a named source and a five-field cron schedule. The program runs no
// daemon: `plan run` backs the plan's source up once, under the plan's run
// lock, and records the outcome in the plan's history (the 100 most recent
// runs); `plan schedule` renders the cron line or systemd units with which
// an outside scheduler calls `plan run`.
#ifndef TESSARINE_REDUVODUVI_CLI_PLANS_H_
#define TESSARINE_REDUVODUVI_CLI_PLANS_H_

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "reduvoduvi/cli/run.h"

namespace base {
class JsonFields;
class JsonWriter;
}  // namespace base

namespace reduvoduvi::cli {

inline constexpr size_t kPlanHistoryLimit = 100;

base::Result<CommandResult> ExecutePlan(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream& diag);

// One `plan run` that got past the lock.
struct PlanRunRecord {
  base::Time started_at;                  // "startedAt", UTC
  base::Time finished_at;                 // "finishedAt"
  std::string status;                     // "succeeded" or "failed"
  std::optional<base::JsonValue> result;  // omitted when absent
  std::string error_code;                 // "errorCode", omitted when empty
  std::string error;                      // omitted when empty
};
void WriteJson(base::JsonWriter& w, const PlanRunRecord& r);
void ReadJson(base::JsonFields& f, PlanRunRecord& r);

// Exactly five fields of [0-9A-Za-z*/?,-].
bool ValidCronSchedule(std::string_view schedule);
// A calendar systemd accepts for a cron schedule, or "invalid five-field
// cron schedule" (see plans.cc for the field rules).
base::Result<std::string> CronToOnCalendar(std::string_view schedule);
// POSIX single quoting; the cron line additionally escapes "%".
std::string ShellQuote(std::string_view word);
// Double quoting for an ExecStart word; "%" and "$" doubled for systemd.
std::string SystemdQuote(std::string_view word);
// File name to content.
base::Result<std::map<std::string, std::string>> RenderPlanScheduleWithPrefix(
    std::string_view format, std::string_view executable,
    std::string_view config_dir, std::string_view plan,
    std::string_view schedule, std::span<const std::string> prefix);

std::string HistoryPath(std::string_view state_dir, std::string_view plan);
base::Result<std::vector<PlanRunRecord>> ReadPlanHistory(
    std::string_view state_dir, std::string_view plan);
base::Error AppendPlanHistory(std::string_view state_dir, std::string_view plan,
                              const PlanRunRecord& record);

// The run lock of one plan: the directory plans/NAME/run.lock (created
// once, kept) and an exclusive flock on the file "lock" inside it, which the
// kernel drops with the process, so a killed run never blocks the next one.
// The returned function releases the lock.
base::Result<std::function<void()>> AcquirePlanLock(std::string_view state_dir,
                                                    std::string_view plan);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_PLANS_H_
