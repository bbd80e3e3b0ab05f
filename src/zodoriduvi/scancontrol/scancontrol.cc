/*
 * Keeps a running scan within its limits on entries, temporary bytes and free space, and reports
 * its progress. SetWorkspace names the directory to watch, Batch counts a listing, Visit counts
 * one entry, and Finalizing and Finish close the scan. A limit that is passed comes back as a
 * StopError, whose reason Finish puts in the last record. The methods share one Progress record,
 * which Emit hands to the callback. A counter of written bytes, when given, lets the checks skip
 * disk walks and statfs calls. The Controller's methods take no lock; only FinishSignal does.
 */
#include "zodoriduvi/scancontrol/scancontrol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::scancontrol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Adds the sizes of the regular files below the directory `dir` (open as
// `fd`, which this takes over). Entries that vanish while they are measured
// are skipped; links are never followed.
base::Error SumRegular(int fd, const std::string& dir, uint64_t* sum) {
  DIR* d = fdopendir(fd);
  // On failure fdopendir has not taken the descriptor, so it is closed by hand; errno is saved
  // first because close may overwrite it.
  if (d == nullptr) {
    int e = errno;
    close(fd);
    return base::NewPathError("open", dir, e);
  }
  // closedir also closes fd, so from here on no path may close it separately.
  auto closer = base::ScopeExit([&] { closedir(d); });
  std::vector<std::string> subdirs;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it before each call is what tells the two apart.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return base::NewPathError("readdirent", dir, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::NewPathError("lstat", base::PathAppend(dir, name), errno);
    }
    if (S_ISREG(st.st_mode)) {
      // st_size is signed, and a negative value would turn into a huge unsigned one. This is the
      // file's length, not its blocks, so a sparse file counts in full.
      if (st.st_size > 0) *sum += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // The name is copied because the entry's buffer may be reused by the next readdir.
      // Subdirectories wait until the listing is read to its end.
      subdirs.emplace_back(name);
    }
  }
  for (const std::string& name : subdirs) {
    // Opened relative to the parent, which therefore stays open during the recursion: a tree ten
    // levels deep holds about ten descriptors. O_NOFOLLOW makes the open fail if the directory was
    // replaced by a link since fstatat.
    int sub = openat(dirfd(d), name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string path = base::PathAppend(dir, name);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return base::NewPathError("open", path, errno);
    }
    if (base::Error err = SumRegular(sub, path, sum)) return err;
  }
  return {};
}

// The bytes of regular files in the tree at `root`.
base::Result<uint64_t> MeasureTree(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("lstat", root, errno));
  }
  if (S_ISREG(st.st_mode)) {
    return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // A root that is a link, a device or the like counts as 0 bytes and not as an error; a missing
  // root already failed at lstat.
  if (!S_ISDIR(st.st_mode)) return 0;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", root, errno));
  uint64_t sum = 0;
  if (base::Error err = SumRegular(fd, root, &sum)) return base::Fail(err);
  return sum;
}

}  // namespace

base::Error NewStopError(std::string reason, std::string message) {
  return base::Error(
      std::make_shared<StopError>(std::move(reason), std::move(message)));
}

// Gives null when the error carries no StopError; Reason, IsStop and IsGracefulStop rely on that.
const StopError* StopOf(const base::Error& err) {
  return base::As<StopError>(err);
}

void WriteJson(base::JsonWriter& w, const Progress& p) {
  w.BeginObject();
  w.Field("schemaVersion", p.schema_version);
  w.Field("type", p.type);
  w.Field("stage", p.stage);
  w.Field("root", p.root);
  w.Field("currentDirectory", p.current_directory);
  w.Field("entriesRead", p.entries_read);
  w.Field("filesProcessed", p.files_processed);
  w.Field("directoriesProcessed", p.directories_processed);
  w.Field("elapsedMillis", p.elapsed_millis);
  w.Field("temporaryBytes", p.temporary_bytes);
  w.Field("peakTemporaryBytes", p.peak_temporary_bytes);
  w.Field("availableBytes", p.available_bytes);
  if (p.min_free_bytes != 0) {
    w.Field("minFreeBytes", base::JsonQuoted(p.min_free_bytes));
  }
  w.FieldOmitEmpty("storagePath", p.storage_path);
  // The total and the percentage are written as null in every record, so a reader has the keys but
  // must not expect an estimate.
  w.Key("totalEntries");
  w.Null();
  w.Key("percent");
  w.Null();
  w.Field("complete", p.complete);
  std::string memory;
  internal::membudget::AppendStatsJSON(&memory, p.memory);
  w.Key("workingMemory");
  // The statistics are already JSON text, so they go in raw; writing them as a string field would
  // quote them.
  w.Raw(memory);
  w.FieldOmitEmpty("stopReason", p.stop_reason);
  w.EndObject();
}

// The first request wins: a later one gets false and leaves the stored reason alone. An empty
// reason is refused, so a signal that is set has a reason to report.
bool FinishSignal::Request(std::string_view reason) {
  if (reason.empty()) return false;
  std::unique_lock lock(mu_);
  if (requested_) return false;
  requested_ = true;
  reason_ = std::string(reason);
  return true;
}

// Returns a copy of the reason made under the shared lock, so the pair is consistent even while
// another thread is in Request.
std::pair<std::string, bool> FinishSignal::Requested() const {
  std::shared_lock lock(mu_);
  return {reason_, requested_};
}

bool RequestFinish(FinishSignal* signal, std::string_view reason) {
  return signal != nullptr && signal->Request(reason);
}

std::pair<std::string, bool> FinishRequested(const FinishSignal* signal) {
  if (signal == nullptr) return {"", false};
  return signal->Requested();
}

base::Result<std::optional<uint64_t>> AvailableBytes(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("statfs", path, errno));
  }
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. The value is always present here; an empty optional can only come
  // from a function supplied in the options.
  return std::optional<uint64_t>(static_cast<uint64_t>(st.f_bavail) *
                                 static_cast<uint64_t>(st.f_frsize));
}

Controller::Controller(std::string root, Options options, Clock clock)
    : opts_(std::move(options)), clock_(std::move(clock)) {
  // The default clock must be in place before started_ is read from it below.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  p_.root = std::move(root);
  started_ = clock_();
  free_ = opts_.available_bytes ? opts_.available_bytes
                                : AvailableFn(AvailableBytes);
}

void Controller::SetRoot(std::string root) { p_.root = std::move(root); }

base::Error Controller::SetWorkspace(std::string dir) {
  workspace_ = dir;
  p_.storage_path = std::move(dir);
  // The workspace is set before this forced check, which would otherwise return before measuring
  // anything.
  return CheckAt(true, true);
}

base::Error Controller::Batch(std::string_view dir, uint64_t count) {
  // Must be worked out before the count is added, or it could not be true for the first listing
  // that has entries.
  bool first = p_.entries_read == 0 && count > 0;
  p_.stage = "preparing_directory";
  p_.current_directory.assign(dir);
  traversing_ = false;
  p_.entries_read += count;
  // A budget of 0 means no limit. With a budget of 100, the 100th entry passes and the 101st stops
  // the scan; the record then shows the count that went over.
  if (opts_.max_entries != 0 && p_.entries_read > opts_.max_entries) {
    return NewStopError(
        std::string(kEntryBudgetExceeded),
        "entry budget reached; select a narrower scope or increase budget");
  }
  // With a temporary budget set, each listing passes the one-second gate in CheckInner;
  // MeasureNeeded can still spare the walk.
  if (base::Error err = CheckTraversal(opts_.max_temporary_bytes != 0)) {
    return err;
  }
  if (first) Emit(true);
  return {};
}

base::Error Controller::Visit(std::string_view dir, bool is_directory) {
  uint64_t before = p_.files_processed + p_.directories_processed;
  // The joined path is kept for as long as the same directory repeats. The empty test covers a
  // first call with dir "", which may already equal the stored name.
  if (dir != visit_directory_ || visit_path_.empty()) {
    visit_directory_.assign(dir);
    if (!dir.empty() && dir.front() == '/') {
      visit_path_.assign(dir);
    } else {
      visit_path_ = base::PathClean(base::PathJoin({p_.root, dir}));
    }
    traversing_ = false;
  }
  // Set again only when a listing or another directory came between: the
  // entries of one directory come one after another.
  if (!traversing_) {
    p_.stage = "traversing";
    p_.current_directory = visit_path_;
    traversing_ = true;
  }
  if (is_directory) {
    ++p_.directories_processed;
  } else {
    ++p_.files_processed;
  }
  uint64_t sum = p_.files_processed + p_.directories_processed;
  // This sum is held against the same budget as entries_read in Batch, but counted apart from it,
  // and it is tested for every entry, ahead of the thinning below.
  if (opts_.max_entries != 0 && sum > opts_.max_entries) {
    return NewStopError(std::string(kEntryBudgetExceeded),
                        "entry budget reached");
  }
  // The costlier checks run for the first entry and then when the sum is a multiple of 128, so at
  // 1, 128, 256 and so on.
  if (before != 0 && sum % 128 != 0) return {};
  if (base::Error err = CheckTraversal(opts_.max_temporary_bytes != 0)) {
    return err;
  }
  if (before == 0) Emit(true);
  return {};
}

// Limits come before a finish request, so a passed limit is the reason reported when both apply.
// Only Batch and Visit come through here; Finalizing does not, so a finish request cannot
// interrupt it.
base::Error Controller::CheckTraversal(bool force) {
  if (base::Error err = Check(force)) return err;
  auto [reason, requested] = FinishRequested(opts_.finish.get());
  if (requested) {
    return NewStopError(reason, "capacity traversal finished early: " + reason);
  }
  return {};
}

base::Error Controller::Check(bool force) { return CheckAt(force, false); }

base::Error Controller::CheckAt(bool force, bool storage_forced) {
  base::Error err = CheckInner(force, storage_forced);
  // Sent even when the check failed, so that the callback may see the figures that led to the
  // stop.
  Emit(false);
  return err;
}

base::Error Controller::CheckInner(bool force, bool storage_forced) {
  TimePoint now = clock_();
  // With an explicit reserve, free space is looked at on every check, ahead of the one-second
  // gate. Without one, it is looked at only past the gate and with a workspace set, against the
  // default reserve.
  if (opts_.min_free_bytes != 0) {
    if (base::Error err = FreeSpace(storage_forced)) return err;
  }
  if (!force && checked_ && now - *checked_ < seconds(1)) return {};
  checked_ = now;
  if (workspace_.empty()) return {};
  if (opts_.min_free_bytes == 0) {
    if (base::Error err = FreeSpace(storage_forced)) return err;
  }
  if (!MeasureNeeded(storage_forced, now)) return {};
  // Read before the walk: what is written while it runs counts again, so
  // the bound stays an upper one.
  const uint64_t written = opts_.written ? opts_.written->Total() : 0;
  base::Result<uint64_t> sum = MeasureTree(workspace_);
  if (!sum) {
    return NewStopError(
        std::string(kTemporaryStorageError),
        "cannot measure temporary workspace: " + sum.error().Message());
  }
  // The figures are stored before the budget is compared, so a stop still reports the size found.
  // The time is the one from before the walk, which makes the next walk due sooner, not later.
  measured_at_ = now;
  measured_written_ = written;
  p_.temporary_bytes = *sum;
  if (*sum > p_.peak_temporary_bytes) p_.peak_temporary_bytes = *sum;
  if (opts_.max_temporary_bytes != 0 && *sum > opts_.max_temporary_bytes) {
    return NewStopError(
        std::string(kTemporaryBudgetExceeded),
        "temporary workspace uses " + std::to_string(*sum) +
            " bytes, above budget " +
            std::to_string(opts_.max_temporary_bytes) +
            "; increase --max-temp-bytes or select a smaller scope");
  }
  return {};
}

// Without a write counter, each call asks for a walk. With one, a walk is needed when forced, for
// the first measurement, when the interval has passed, or when the budget might be exceeded.
bool Controller::MeasureNeeded(bool storage_forced, TimePoint now) const {
  if (!opts_.written || storage_forced || !measured_at_) return true;
  if (now - *measured_at_ >= kMeasureInterval) return true;
  if (opts_.max_temporary_bytes == 0) return false;
  // The workspace holds at most what was measured plus what was written
  // since; only when that could exceed the budget does the disk decide.
  const uint64_t since = opts_.written->Total() - measured_written_;
  // The first comparison keeps the subtraction from wrapping. With a budget of 1000 and 700
  // measured, 300 more written bytes need no walk, and 301 do.
  return p_.temporary_bytes > opts_.max_temporary_bytes ||
         since > opts_.max_temporary_bytes - p_.temporary_bytes;
}

// The scan's own writes take at most this much more room than their bytes
// between two probes (blocks rounded up, new directories and metadata).
constexpr uint64_t kAllocationSlack = 16 << 20;

bool Controller::ProbeNeeded(bool storage_forced, uint64_t reserve,
                             TimePoint now) const {
  if (!opts_.written || storage_forced || !probed_at_) return true;
  // Space taken by other programs is not in the counter, so the interval limits how long an old
  // probe is relied on.
  if (now - *probed_at_ >= kMeasureInterval) return true;
  // Free space falls by what the scan writes (twice that, to be safe, plus
  // the slack); only when that could reach the reserve does statfs decide.
  const uint64_t since = opts_.written->Total() - probed_written_;
  if (probed_available_ < reserve) return true;
  const uint64_t room = probed_available_ - reserve;
  // The first comparison keeps 2 * since plus the slack from overflowing. With 100 MiB available
  // and a reserve of 50 MiB, room is 50 MiB: 17 MiB written gives 34 + 16 = 50, so no probe; one
  // byte more asks for one.
  return since > (UINT64_MAX - kAllocationSlack) / 2 ||
         2 * since + kAllocationSlack > room;
}

// Forces a new probe but neither measures the workspace nor emits a record.
base::Error Controller::CheckFreeSpace() { return FreeSpace(true); }

base::Error Controller::FreeSpace(bool storage_forced) {
  // The caller's own storage check goes first and runs even without a workspace; its error is
  // returned unchanged.
  if (opts_.storage_check) {
    if (base::Error err = opts_.storage_check(storage_forced)) return err;
  }
  if (workspace_.empty()) return {};
  uint64_t reserve =
      opts_.min_free_bytes != 0 ? opts_.min_free_bytes : kDefaultReserve;
  p_.min_free_bytes = reserve;
  // The clock matters only with a write counter; without one, ProbeNeeded answers true before it
  // looks at the time.
  const TimePoint now = opts_.written ? clock_() : TimePoint{};
  if (!ProbeNeeded(storage_forced, reserve, now)) return {};
  // Read before the probe, so bytes written meanwhile count again and the estimate errs towards
  // probing too early.
  const uint64_t written = opts_.written ? opts_.written->Total() : 0;
  base::Result<std::optional<uint64_t>> avail = free_(workspace_);
  if (!avail) {
    return NewStopError(
        std::string(kTemporaryStorageError),
        "cannot inspect temporary storage: " + avail.error().Message());
  }
  p_.available_bytes = *avail;
  // The space is unknown. That stops the scan only if a reserve was asked for; with the default
  // reserve it goes on. Clearing probed_at_ makes the next check probe again.
  if (!avail->has_value()) {
    probed_at_.reset();
    if (opts_.min_free_bytes != 0) {
      return NewStopError(
          std::string(kTemporaryStorageError),
          "cannot determine available space for storage " + workspace_);
    }
    return {};
  }
  probed_at_ = now;
  probed_available_ = **avail;
  probed_written_ = written;
  // Exactly the reserve still passes. The probe is already stored, and a value below the reserve
  // makes ProbeNeeded ask for a new one each time.
  if (**avail < reserve) {
    return NewStopError(std::string(kTemporarySpaceLow),
                        "storage " + base::Quote(workspace_) + " has " +
                            std::to_string(**avail) +
                            " bytes available, below reserved " +
                            std::to_string(reserve) +
                            " bytes; choose storage with more free space");
  }
  return {};
}

// Forces both the measurement and the free-space probe, then delivers a record regardless of the
// interval, unless the check failed.
base::Error Controller::Finalizing() {
  p_.stage = "finalizing";
  traversing_ = false;
  if (base::Error err = CheckAt(true, true)) return err;
  Emit(true);
  return {};
}

Progress Controller::Finish(bool complete, const base::Error& err) {
  p_.elapsed_millis = ElapsedMillis(clock_());
  p_.stop_reason = Reason(err, complete);
  p_.complete = complete;
  p_.stage = complete ? "completed" : "stopped";
  traversing_ = false;
  struct stat st;
  // Only a workspace that is unset or surely gone resets the figure to 0; another lstat failure
  // keeps the last measurement. The peak is left as it was.
  if (workspace_.empty() ||
      (lstat(workspace_.c_str(), &st) != 0 && errno == ENOENT)) {
    p_.temporary_bytes = 0;
  }
  // Comes after reason, stage and completeness are set, because the callback sees this same
  // record.
  Emit(true);
  return p_;
}

int64_t Controller::ElapsedMillis(TimePoint now) const {
  return std::chrono::duration_cast<milliseconds>(now - started_).count();
}

void Controller::Emit(bool force) {
  if (!opts_.progress) return;
  TimePoint now = clock_();
  p_.elapsed_millis = ElapsedMillis(now);
  // The memory figures are read for the records delivered only: reading
  // them takes the memory pool's lock and copies its source text, and a
  // scan checks at every listing.
  if (!force && emitted_ && now - *emitted_ < milliseconds(500)) return;
  p_.memory = opts_.memory.GetStats();
  emitted_ = now;
  // The callback runs inside the call that emitted, so a slow one holds up the scan.
  opts_.progress(p_);
}

// The order decides when an error fits several reasons: an explicit StopError comes before
// timeout, cancellation, full storage and exhausted memory. No error but an incomplete scan means
// unreadable ranges; no error and complete gives "".
std::string Reason(const base::Error& err, bool complete) {
  if (!err) return complete ? "" : std::string(kUnreadableRanges);
  if (const StopError* stop = StopOf(err)) return stop->reason();
  if (base::Is(err, base::kErrDeadlineExceeded)) return std::string(kTimeout);
  if (base::Is(err, base::kErrCanceled)) return std::string(kCanceled);
  if (IsNoSpace(err)) return std::string(kTemporarySpaceFull);
  if (base::Is(err, internal::membudget::kErrExhausted)) {
    return std::string(kMemoryBudgetExceeded);
  }
  return std::string(kScanError);
}

// True for reached limits, full storage and exhausted memory. A plain deadline or cancellation
// gives false here, although Reason has names for both.
bool IsStop(const base::Error& err) {
  if (!err) return false;
  return StopOf(err) != nullptr || IsNoSpace(err) ||
         base::Is(err, internal::membudget::kErrExhausted);
}

bool IsGracefulStop(const base::Error& err) {
  const StopError* stop = StopOf(err);
  return stop != nullptr &&
         (stop->reason() == kUserFinished || stop->reason() == kTimeLimit);
}

// Looks through the whole error chain, so a wrapped write failure is found too. EDQUOT counts as
// well: a used-up quota blocks writes even when the disk has room.
bool IsNoSpace(const base::Error& err) {
  return base::VisitChain(err, [](const base::ErrorRep& rep) {
    const auto* e = dynamic_cast<const base::ErrnoError*>(&rep);
    return e != nullptr && (e->value() == ENOSPC || e->value() == EDQUOT);
  });
}

}  // namespace zodoriduvi::scancontrol
