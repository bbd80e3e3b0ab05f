// Scan control: the one component every long capacity or search scan runs
// under.
//
// A Controller owns one scan's progress record and its throttled delivery
// to a callback, checks the scan's budgets (entries, bytes held in the
// temporary workspace, free space left on the workspace's file system, and
// a caller's storage check), and turns a budget crossing or a finish
// request into a StopError with a snake_case reason. Reason() classifies
// any error a scan ends with into such a reason.
//
// A Controller belongs to the one task that runs its scan; the progress
// callback and the storage check run synchronously on that task. The
// FinishSignal is the only object shared with other tasks.
#ifndef TESSARINE_ZODORIDUVI_SCANCONTROL_SCANCONTROL_H_
#define TESSARINE_ZODORIDUVI_SCANCONTROL_SCANCONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_writer.h"
#include "internal/membudget/membudget.h"

namespace zodoriduvi::scancontrol {

// Stop reasons. The two graceful ones are requested through a FinishSignal;
// the last four are no stop but classify how a scan ended.
inline constexpr std::string_view kEntryBudgetExceeded =
    "entry_budget_exceeded";
inline constexpr std::string_view kTemporaryStorageError =
    "temporary_storage_error";
inline constexpr std::string_view kTemporarySpaceLow = "temporary_space_low";
inline constexpr std::string_view kTemporaryBudgetExceeded =
    "temporary_budget_exceeded";
inline constexpr std::string_view kTemporarySpaceFull = "temporary_space_full";
inline constexpr std::string_view kMemoryBudgetExceeded =
    "memory_budget_exceeded";
inline constexpr std::string_view kStorageBudgetExceeded =
    "storage_budget_exceeded";
inline constexpr std::string_view kResultBudgetExceeded =
    "result_budget_exceeded";
inline constexpr std::string_view kUserFinished = "user_finished";
inline constexpr std::string_view kTimeLimit = "time_limit";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kScanError = "scan_error";
inline constexpr std::string_view kUnreadableRanges = "unreadable_ranges";

// The default free-space reserve when Options::min_free_bytes is 0.
inline constexpr uint64_t kDefaultReserve = 1048576;

// A controlled stop: its text is the message alone; callers find it through
// wrapping (StopOf) and read the reason.
class StopError final : public base::ErrorRep {
 public:
  StopError(std::string reason, std::string message)
      : reason_(std::move(reason)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& reason() const { return reason_; }
  const std::string& message() const { return message_; }

 private:
  std::string reason_;
  std::string message_;
};
base::Error NewStopError(std::string reason, std::string message);
// The first StopError in the chain, or nullptr.
const StopError* StopOf(const base::Error& err);

// The progress record of a scan, written as JSON in this member order.
struct Progress {
  int schema_version = 1;
  std::string type = "progress";
  // "preparing_directory", "traversing", "finalizing", "completed" or
  // "stopped".
  std::string stage = "preparing_directory";
  std::string root;
  std::string current_directory;
  uint64_t entries_read = 0;
  uint64_t files_processed = 0;
  uint64_t directories_processed = 0;
  int64_t elapsed_millis = 0;
  uint64_t temporary_bytes = 0;
  uint64_t peak_temporary_bytes = 0;
  std::optional<uint64_t> available_bytes;  // null: not checked, or unknown
  uint64_t min_free_bytes = 0;              // a decimal string; left out when 0
  std::string storage_path;                 // left out when empty
  // "totalEntries" and "percent" are always null: the total is never known.
  bool complete = false;
  internal::membudget::Stats memory;  // "workingMemory"
  std::string stop_reason;            // left out when empty
};
void WriteJson(base::JsonWriter& w, const Progress& p);

// Lets another task ask a running scan to stop now and keep what it has
// observed. The first accepted reason is kept for the rest of the job.
class FinishSignal {
 public:
  // False for an empty reason or when a reason was already requested.
  bool Request(std::string_view reason);
  // (reason, true) once requested; ("", false) before.
  std::pair<std::string, bool> Requested() const;

 private:
  mutable std::shared_mutex mu_;
  bool requested_ = false;
  std::string reason_;
};
// The same on a signal that may be absent (absent: never requested).
bool RequestFinish(FinishSignal* signal, std::string_view reason);
std::pair<std::string, bool> FinishRequested(const FinishSignal* signal);

// Counts the bytes a scan writes into its temporary workspace (appended to
// files there, whatever is later removed or truncated), so the controller
// can tell between measurements an upper bound of what the workspace holds:
// the last measurement plus what was written since. Writers may run on
// other threads (a store's background compaction).
class WriteMeter {
 public:
  void Add(uint64_t bytes) {
    total_.fetch_add(bytes, std::memory_order_relaxed);
  }
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> total_{0};
};

// Between measurements from disk the controller trusts a WriteMeter this
// long at most; past it the workspace is measured again, so a write that
// nothing counted is seen within this time.
inline constexpr std::chrono::milliseconds kMeasureInterval{100};

// Available bytes of the file system holding a path: nullopt when the file
// system cannot tell.
using AvailableFn =
    std::function<base::Result<std::optional<uint64_t>>(const std::string&)>;

// The settings of one scan. Zero means "no limit" or "default".
struct Options {
  // Runs first in every free-space check; its error is returned unchanged.
  // `forced` is false at the periodic checks of a walk (Check, and through
  // it CheckTraversal, Batch and Visit) and true where the storage must be
  // seen as it is now (SetWorkspace, Finalizing, CheckFreeSpace), so a
  // costly check may skip some periodic runs but never a forced one.
  std::function<base::Error(bool forced)> storage_check;
  uint64_t max_entries = 0;
  // With a budget every traversal check measures the workspace.
  uint64_t max_temporary_bytes = 0;
  // 0: the default reserve (kDefaultReserve) checked at most once a second;
  // otherwise checked on every Check, and an unknown size is an error.
  uint64_t min_free_bytes = 0;
  // Not read here: the working memory a scan asks the memory budget for.
  uint64_t memory_bytes = 0;
  // The scope whose figures progress reports as "workingMemory".
  internal::membudget::Scope memory;
  // Not read here: turns off a scan's timing samples.
  bool disable_metrics = false;
  // Replaces the default probe (statfs: available blocks x fragment size).
  AvailableFn available_bytes;
  std::function<void(Progress)> progress;
  std::shared_ptr<FinishSignal> finish;
  // Set only by whoever can vouch that every write into the workspace is
  // counted here (the owner of a private working directory, or a scan that
  // measures its own workspace). With it the periodic checks of a walk
  // measure the workspace from disk only when the bytes written since the
  // last measurement could have crossed the budget, or once
  // kMeasureInterval has passed, and probe the free space only when those
  // bytes could have eaten into the reserve, or once the interval has
  // passed; forced checks always look at the disk. What a check decides is
  // unchanged for everything the meter counts; anything else is seen
  // within the interval.
  std::shared_ptr<WriteMeter> written;
};

// The default free-space probe: blocks available to unprivileged users
// times the fragment size, the unit the kernel counts blocks in. The statfs
// failure is returned as a path error.
base::Result<std::optional<uint64_t>> AvailableBytes(const std::string& path);

// The time source of a controller; tests inject one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Controller {
 public:
  // `clock` absent: the steady clock.
  Controller(std::string root, Options options, Clock clock = {});

  void SetRoot(std::string root);
  // Sets the workspace (and the record's storage path) and runs Check(true).
  base::Error SetWorkspace(std::string dir);

  // One listing batch of `count` entries read from `dir` (a full path); the
  // directory source calls it with 0 before opening each directory and
  // after each batch.
  base::Error Batch(std::string_view dir, uint64_t count);
  // One walked entry held by `dir` (absolute, or relative to the root).
  // Budgets are checked on the first entry and on every 128th.
  base::Error Visit(std::string_view dir, bool is_directory);

  // A periodic check: budgets every time with `force`, else at most once a
  // second; the free space every time when a reserve is set.
  base::Error Check(bool force);
  // Check, then turns a requested finish into a StopError.
  base::Error CheckTraversal(bool force);
  // The storage check (forced) and the free space, now.
  base::Error CheckFreeSpace();
  base::Error Finalizing();
  // Called exactly once, also after a failure; returns the final record.
  Progress Finish(bool complete, const base::Error& err);

  const Progress& progress() const { return p_; }
  const Options& options() const { return opts_; }
  const std::string& workspace() const { return workspace_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  base::Error CheckAt(bool force, bool storage_forced);
  base::Error CheckInner(bool force, bool storage_forced);
  base::Error FreeSpace(bool storage_forced);
  // With a meter: whether a periodic check may rely on it instead of the
  // disk (the measurement or probe is recent and cannot have changed the
  // decision).
  bool MeasureNeeded(bool storage_forced, TimePoint now) const;
  bool ProbeNeeded(bool storage_forced, uint64_t reserve, TimePoint now) const;
  void Emit(bool force);
  int64_t ElapsedMillis(TimePoint now) const;

  Options opts_;
  Progress p_;
  std::string workspace_;
  std::string visit_directory_;
  std::string visit_path_;
  // The progress says "traversing" visit_path_ (see Visit).
  bool traversing_ = false;
  Clock clock_;
  TimePoint started_;
  std::optional<TimePoint> emitted_;
  std::optional<TimePoint> checked_;
  AvailableFn free_;
  // The last measurement of the workspace from disk: when, and the meter's
  // total read just before it (so writes during the walk count again).
  std::optional<TimePoint> measured_at_;
  uint64_t measured_written_ = 0;
  // The last free-space probe that answered a size: when, the size, and the
  // meter's total read just before it.
  std::optional<TimePoint> probed_at_;
  uint64_t probed_available_ = 0;
  uint64_t probed_written_ = 0;
};

// The reason a scan that ended with `err` reports: a StopError's own,
// "timeout", "canceled", "temporary_space_full", "memory_budget_exceeded",
// "scan_error"; without an error "" when complete, else
// "unreadable_ranges".
std::string Reason(const base::Error& err, bool complete);
// A budget stop, which ends the whole scan (a StopError, out of space, the
// memory budget exhausted), as opposed to an error of one entry.
bool IsStop(const base::Error& err);
// A StopError whose reason is "user_finished" or "time_limit".
bool IsGracefulStop(const base::Error& err);
// ENOSPC or EDQUOT through any wrapping.
bool IsNoSpace(const base::Error& err);

}  // namespace zodoriduvi::scancontrol

#endif  // TESSARINE_ZODORIDUVI_SCANCONTROL_SCANCONTROL_H_
