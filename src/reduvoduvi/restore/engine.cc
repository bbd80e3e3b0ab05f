#include "reduvoduvi/restore/engine.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.h"
#include "reduvoduvi/datastream/range.h"
#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/repository/read_errors.h"
#include "reduvoduvi/restore/pin_session.h"

namespace reduvoduvi::restore {
namespace {

using format::kItemDir;
using format::kItemFile;
using format::kItemSpecial;
using format::kItemSymlink;

base::Error Wrapf(const base::Error& sentinel, const std::string& rest) {
  return base::WithCause(sentinel.Message() + ": " + rest, sentinel);
}

template <typename I>
I* Optional(FileWriter* w) {
  return dynamic_cast<I*>(w);
}

// The effective mode of a file's content write: set-user-ID and
// set-group-ID never appear on a file before the ownership step decides.
constexpr uint32_t kSetIDBits = 06000;

// What one entry did to the result. Effects are kept in the order of the
// walk and applied to the result on the calling task once every entry
// before them is done, so counts, warnings and events come out as a walk
// of one file at a time would give them.
struct Effect {
  enum class Kind { kWarn, kSkip, kUnchanged, kRestored, kReport };
  Kind kind = Kind::kWarn;
  Warning warning;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string message;
  std::string path;
};

struct Record {
  std::vector<Effect> effects;

  void Warn(Warning w) {
    effects.push_back({.kind = Effect::Kind::kWarn, .warning = std::move(w)});
  }
  void Skip(Warning w) {
    effects.push_back({.kind = Effect::Kind::kSkip, .warning = std::move(w)});
  }
  void Unchanged() { effects.push_back({.kind = Effect::Kind::kUnchanged}); }
  void Restored(uint64_t files, uint64_t bytes, std::string message,
                std::string path) {
    effects.push_back({.kind = Effect::Kind::kRestored,
                       .files = files,
                       .bytes = bytes,
                       .message = std::move(message),
                       .path = std::move(path)});
  }
  void Report(std::string message, std::string path) {
    effects.push_back({.kind = Effect::Kind::kReport,
                       .message = std::move(message),
                       .path = std::move(path)});
  }
};

// One regular file of the walk from its unchanged test on: the test, the
// hard link to an earlier member of its group or the content, then the
// attributes, owner and mode. Run by a writer thread, or on the calling
// task when files are written one at a time.
struct FileJob {
  std::string path;
  metadata::LookupResult lookup;
  // The job of the group's member recorded before this one (its hard-link
  // identity was met earlier in the walk), or none.
  std::shared_ptr<FileJob> link_to;
  Record record;  // starts with what the walk found before the job

  // Set by the job; read by others once `done` is set (under the lock).
  base::Error err;
  bool stopped = false;       // gave up because the run is ending
  std::string recorded_path;  // the path later members of its group link to
  bool done = false;
};

// A buffer that grows to the largest window asked of it and is never
// cleared: content is decrypted straight into it, window after window.
class Window {
 public:
  std::span<uint8_t> Get(size_t n) {
    if (n > cap_) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      cap_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
};

class Run {
 public:
  Run(const base::Context& ctx, blobstore::BlobStore* store,
      const repository::RevisionView& view, std::shared_ptr<FileWriter> writer,
      const Options& opts)
      : ctx_(ctx),
        store_(store),
        view_(view),
        writer_(std::move(writer)),
        opts_(opts) {}
  ~Run() { StopWriters(); }

  enum class Entry { kFile, kDir, kExport };

  Outcome Go(Entry kind, std::string_view path) {
    // 1. The sync policy: "fast" exactly, anything else "safe".
    if (auto* sp = Optional<SyncPolicyWriter>(writer_.get())) {
      writer_ = sp->WithSyncPolicy(
          std::string(opts_.sync_policy == kSyncFast ? kSyncFast : kSyncSafe));
    }
    // Under "safe", a writer that can sync a batch at once does so; the
    // entries of a batch are counted and reported after its sync.
    if (opts_.sync_policy != kSyncFast) {
      if (auto* bw = Optional<BatchSyncWriter>(writer_.get())) {
        writer_ = bw->WithBatchedSync();
        batch_ = Optional<BatchSyncWriter>(writer_.get());
      }
    }
    // 2. The pin session.
    auto session = StartPinSession(ctx_, store_, view_, opts_);
    if (!session) return {Result{}, session.error()};
    session_ = std::move(*session);
    if (session_) res_.restore_pin_id = session_->PinID();
    base::ScopeExit release([this] {
      // The writer threads first: none may read under the pin any more.
      StopWriters();
      // A fresh scope, so a cancelled run still releases its pin.
      if (session_) session_->Release(base::Context());
    });
    // File jobs run under a scope of the run's own: below the session's
    // (a failed renewal ends their reads), and ended at the first failure
    // so the other files being written stop at once.
    work_.emplace(ReadCtx());
    unsigned threads =
        opts_.parallel_files == 0 ? kParallelFiles : opts_.parallel_files;
    if (kind != Entry::kFile && threads > 1 &&
        Optional<ParallelFileWriter>(writer_.get()) != nullptr) {
      StartWriters(threads);
    }
    const bool exporting = kind == Entry::kExport;
    std::string shown = exporting ? "" : std::string(path);
    Emit(kPhasePreparing, exporting ? "Preparing export" : "Preparing restore",
         shown);
    base::Error err;
    if (kind == Entry::kFile) {
      err = RegularFile(std::string(path), /*links=*/nullptr);
    } else {
      std::map<std::string, std::shared_ptr<FileJob>> links;
      links_ = &links;
      err = Directory(std::string(path));
      // Every file is done before the links that may point at them and
      // before the directories' own modes close them.
      if (!err) err = Drain();
      if (!err) err = Symlinks();
      if (!err) err = ApplyDirectoryModes();
      links_ = nullptr;
    }
    if (!err) err = FlushBatch(/*force=*/true);
    if (err) {
      StopWriters();
      KeepWhatWasDone();
      if (base::Error s = SessionError()) return {res_, s};
      return {res_, err};
    }
    if (base::Error s = SessionError()) return {res_, s};
    Emit(kPhaseCompleted, exporting ? "Export completed" : "Restore completed",
         shown);
    return {res_, {}};
  }

 private:
  // A slot of the walk: a file job (or none), then what the walk did after
  // handing it over and before the next job.
  struct Slot {
    std::shared_ptr<FileJob> job;
    std::vector<Effect> after;
  };

  base::Error SessionError() {
    return session_ ? session_->SessionError() : base::Error();
  }
  base::Error Check() { return CheckSession(ctx_, session_.get()); }
  const base::Context& ReadCtx() const {
    return session_ ? session_->ctx() : ctx_;
  }
  const base::Context& WorkCtx() const { return work_->ctx(); }

  void Emit(std::string_view phase, std::string_view message,
            std::string_view path) {
    if (!opts_.progress) return;
    ProgressEvent e;
    e.phase = std::string(phase);
    e.message = std::string(message);
    e.completed_files = res_.restored_files;
    e.skipped_files = res_.skipped_files;
    e.unchanged_files = res_.unchanged_files;
    e.restored_bytes = res_.restored_bytes;
    e.current_path = std::string(path);
    opts_.progress(ctx_, e);
  }

  // ---- the result, in walk order

  // What the walk itself did: applied now when no file job is pending,
  // else after the last one handed over.
  void Commit(Record& r) {
    if (slots_.empty()) {
      Apply(r.effects);
    } else {
      auto& after = slots_.back().after;
      std::move(r.effects.begin(), r.effects.end(), std::back_inserter(after));
    }
    r.effects.clear();
  }

  void Apply(std::vector<Effect>& effects) {
    for (Effect& e : effects) {
      switch (e.kind) {
        case Effect::Kind::kWarn:
          res_.warnings.push_back(std::move(e.warning));
          break;
        case Effect::Kind::kSkip:
          ++res_.skipped_files;
          res_.warnings.push_back(std::move(e.warning));
          break;
        case Effect::Kind::kUnchanged:
          ++res_.unchanged_files;
          break;
        case Effect::Kind::kRestored:
          Restored(e.files, e.bytes, e.message, e.path);
          break;
        case Effect::Kind::kReport:
          ReportOnly(e.message, e.path);
          break;
      }
    }
    effects.clear();
  }

  // An entry restored: counted and reported at once, or, with a batching
  // writer, once the batch that holds it is synced. Events that come while
  // a batch is open wait behind it, so their order is kept.
  void Restored(uint64_t files, uint64_t bytes, std::string_view message,
                const std::string& path) {
    if (batch_ == nullptr) {
      res_.restored_files += files;
      res_.restored_bytes += bytes;
      if (!message.empty()) Emit(kPhaseRestoring, message, path);
      return;
    }
    if (pending_.empty()) batch_start_ = std::chrono::steady_clock::now();
    pending_.push_back({files, bytes, std::string(message), path});
    pending_bytes_ += bytes;
  }
  void ReportOnly(std::string_view message, const std::string& path) {
    if (batch_ != nullptr && !pending_.empty()) {
      pending_.push_back({0, 0, std::string(message), path});
      return;
    }
    Emit(kPhaseRestoring, message, path);
  }

  // Syncs the open batch when it is large or old enough (always when
  // `force`), then counts and reports its entries in order.
  base::Error FlushBatch(bool force) {
    if (batch_ == nullptr || pending_.empty()) return {};
    if (!force && pending_.size() < kBatchEntries &&
        pending_bytes_ < kBatchBytes &&
        std::chrono::steady_clock::now() - batch_start_ < kBatchAge) {
      return {};
    }
    if (auto err = batch_->Flush(ctx_)) return err;
    std::vector<Pending> synced;
    synced.swap(pending_);
    pending_bytes_ = 0;
    for (const Pending& p : synced) {
      res_.restored_files += p.files;
      res_.restored_bytes += p.bytes;
      if (!p.message.empty()) Emit(kPhaseRestoring, p.message, p.path);
      // An observer may end the run: what it has seen is what was counted.
      if (ctx_.Done()) return ctx_.Err();
    }
    return {};
  }

  // ---- file jobs

  void StartWriters(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        Window window;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
          cv_.wait(l, [&] { return stop_ || !todo_.empty(); });
          if (stop_) return;
          std::shared_ptr<FileJob> job = std::move(todo_.front());
          todo_.pop_front();
          l.unlock();
          RunJob(*job, window);
          l.lock();
          if (Finish(*job)) {
            // Outside the lock: ending the scope runs the callbacks of
            // whatever waits on it.
            l.unlock();
            work_->Cancel();
            l.lock();
          }
        }
      });
    }
  }

  // Ends the scope of the jobs and joins the writer threads; jobs not
  // begun are dropped. Safe to call more than once.
  void StopWriters() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      todo_.clear();
    }
    cv_.notify_all();
    if (work_) work_->Cancel();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // With mu_ held. The first failure ends the run: the other jobs are told
  // to stop (and their own failures, which that causes, are not reported).
  // True when the caller must end the jobs' scope.
  bool Finish(FileJob& job) {
    job.done = true;
    bool first = false;
    if (job.err && !job.stopped && !failed_) {
      failed_ = job.err;
      stop_ = true;
      todo_.clear();
      first = true;
    }
    cv_.notify_all();
    return first;
  }

  // Hands `job` over: to a writer thread, or runs it here when there is
  // none. At most kJobsAhead jobs wait or run at once.
  base::Error Submit(std::shared_ptr<FileJob> job) {
    if (threads_.empty()) {
      RunJob(*job, window_);
      job->done = true;
      if (job->err) {
        Apply(job->record.effects);
        return job->err;
      }
      Apply(job->record.effects);
      return FlushBatch(false);
    }
    slots_.push_back({job, {}});
    {
      std::lock_guard<std::mutex> l(mu_);
      todo_.push_back(std::move(job));
    }
    cv_.notify_one();
    while (slots_.size() > kJobsAhead) {
      if (auto err = WaitFront()) return err;
    }
    return Retire();
  }

  // Applies the effects of the jobs done at the front of the walk, in order.
  base::Error Retire() {
    for (;;) {
      std::shared_ptr<FileJob> job;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (failed_) return failed_;
        if (slots_.empty() || !slots_.front().job->done) break;
        job = slots_.front().job;
      }
      Apply(job->record.effects);
      Apply(slots_.front().after);
      slots_.pop_front();
      if (auto err = FlushBatch(false)) return err;
    }
    return FlushBatch(false);
  }

  // Waits until the first pending job is done, then retires what it can.
  base::Error WaitFront() {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] {
        return failed_ || slots_.empty() || slots_.front().job->done;
      });
    }
    return Retire();
  }

  base::Error Drain() {
    while (!slots_.empty()) {
      if (auto err = WaitFront()) return err;
    }
    return {};
  }

  // After a failure, with the writer threads stopped: the effects of what
  // was done before the first entry that did not finish, in walk order.
  void KeepWhatWasDone() {
    while (!slots_.empty()) {
      Slot& s = slots_.front();
      const bool finished = s.job->done && !s.job->err;
      if (s.job->done) Apply(s.job->record.effects);
      if (!finished) break;
      Apply(s.after);
      slots_.pop_front();
    }
    slots_.clear();
  }

  // With mu_ not held. Waits until `other` is done; false when the run
  // ends first or `other` failed.
  bool WaitDone(const FileJob& other) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return other.done || stop_; });
    return other.done && !other.err;
  }

  // The regular-file procedure from its unchanged test on (see FileJob).
  void RunJob(FileJob& job, Window& window) {
    const base::Context& ctx = WorkCtx();
    const auto& l = job.lookup;
    const auto& e = l.entry;
    Record& rec = job.record;
    auto unchanged = Unchanged(ctx, job.path, l, window);
    if (!unchanged) {
      job.err = unchanged.error();
      return;
    }
    if (*unchanged) {
      rec.Unchanged();
      job.recorded_path = job.path;
      rec.Report("Skipped unchanged file", job.path);
      return;
    }
    auto* hw = Optional<HardlinkWriter>(writer_.get());
    if (job.link_to && hw != nullptr) {
      // The earlier member must be in place first; it may be another
      // thread's job still being written.
      if (!WaitDone(*job.link_to)) {
        job.err = base::kErrCanceled;
        job.stopped = true;
        return;
      }
      const std::string target = job.link_to->recorded_path;
      if (auto err = hw->CreateHardlink(ctx, job.path, target)) {
        rec.Warn({.path = job.path,
                  .state = e.backup_state,
                  .severity = std::string(kSeverityWarning),
                  .err = err});
      } else {
        if (auto xerr = Xattrs(ctx, rec, job.path, l)) {
          job.err = xerr;
          return;
        }
        OwnershipAndMode(ctx, rec, job.path, l);
        job.recorded_path = target;
        rec.Restored(1, 0, "Restored hardlink", job.path);
        return;
      }
    }
    auto written = Content(ctx, job.path, l, window);
    if (!written) {
      job.err = written.error();
      return;
    }
    if (auto err = Xattrs(ctx, rec, job.path, l)) {
      job.err = err;
      return;
    }
    OwnershipAndMode(ctx, rec, job.path, l);
    job.recorded_path = job.path;
    rec.Restored(1, *written, "Restored file", job.path);
  }

  // ---- the walk (on the calling task)

  base::Error Directory(const std::string& path) {
    if (auto err = Check()) return err;
    if (!path.empty()) {
      auto l = view_.Lookup(ctx_, path);
      if (!l) return l.error();
      if (l->entry.kind != kItemDir) {
        return Wrapf(kErrTargetConflict, path + " is not a directory");
      }
      uint32_t mode = l->entry.mode;
      // The directory keeps u+rwx while its subtree is written; its
      // recorded mode follows once everything below it exists.
      uint32_t working = mode == 0 ? 0 : (mode | 0700);
      if (auto err = writer_->MkdirAll(ctx_, path, working)) return err;
      if (working != mode)
        dir_modes_.push_back({path, mode, l->entry.backup_state});
    }
    auto children = view_.ListDir(ctx_, path);
    if (!children) return children.error();
    for (const auto& c : *children) {
      if (auto err = Check()) return err;
      switch (c.kind) {
        case kItemFile:
          if (auto err = RegularFile(c.path, links_)) return err;
          break;
        case kItemDir:
          if (auto err = Directory(c.path)) return err;
          break;
        case kItemSymlink:
          symlinks_.push_back(c);
          break;
        case kItemSpecial:
          if (auto err = Special(c.path)) return err;
          break;
        default: {
          Record r;
          r.Skip({.path = c.path,
                  .state = c.backup_state,
                  .err = kErrTargetConflict});
          Commit(r);
        }
      }
      if (auto err = Retire()) return err;
    }
    return {};
  }

  // Deepest first, so a parent's mode never blocks a child's.
  base::Error ApplyDirectoryModes() {
    auto* ow = Optional<OwnershipWriter>(writer_.get());
    for (auto it = dir_modes_.rbegin(); it != dir_modes_.rend(); ++it) {
      if (ow == nullptr) break;
      if (auto err = ow->Chmod(ctx_, it->path, it->mode)) {
        if (ctx_.Done()) return ctx_.Err();
        res_.warnings.push_back({.path = it->path,
                                 .state = it->state,
                                 .severity = std::string(kSeverityWarning),
                                 .err = err});
      }
    }
    return {};
  }

  base::Error RegularFile(
      const std::string& path,
      std::map<std::string, std::shared_ptr<FileJob>>* links) {
    auto l = view_.Lookup(ctx_, path);
    if (!l) return l.error();
    const auto& e = l->entry;
    if (e.kind != kItemFile) {
      return Wrapf(kErrTargetConflict, path + " is not a file");
    }
    auto job = std::make_shared<FileJob>();
    job->path = path;
    if (e.backup_state == 1) {
      job->record.Warn({.path = path,
                        .state = e.backup_state,
                        .warning_kind = e.warning_kind});
    } else if (e.backup_state != 0) {
      Record r;
      r.Skip({.path = path,
              .state = e.backup_state,
              .warning_kind = e.warning_kind,
              .err = repository::kErrFileUnavailable});
      Commit(r);
      return {};
    }
    auto id = metadata::HardlinkIdentityFromTLVs(l->extra);
    if (id.found && id.err) return id.err;
    if (links != nullptr && id.found && !id.value.empty()) {
      auto& last = (*links)[id.value];
      job->link_to = std::move(last);
      // Whatever this member becomes (unchanged, a link, or written), the
      // next one links to the path it records.
      last = job;
    }
    job->lookup = std::move(*l);
    return Submit(std::move(job));
  }

  base::Result<bool> Unchanged(const base::Context& ctx,
                               const std::string& path,
                               const metadata::LookupResult& l,
                               Window& window) {
    if (!opts_.skip_existing_unchanged) return false;
    if (opts_.RestoreOwnershipEnabled()) return false;
    auto x = metadata::XattrBlockFromTLVs(l.extra);
    if (x.found && x.err) return base::Fail(x.err);
    if (x.found && !x.value.empty()) return false;
    auto* er = Optional<ExistingFileReader>(writer_.get());
    if (er == nullptr) return false;
    auto ex = er->OpenExistingRegularFile(ctx, path);
    if (!ex) return base::Fail(ex.error());
    if (!ex->found) return false;
    base::ScopeExit close([&] { base::IgnoreError(ex->file->Close()); });
    if (ex->info.size != l.entry.size) return false;
    auto perm = [](uint32_t m) { return (m == 0 ? 0644u : m) & 07777; };
    if (perm(ex->info.mode) != perm(l.entry.mode)) return false;
    base::Blake3Hasher h;
    std::span<uint8_t> buf = window.Get(kHashBuffer);
    uint64_t total = 0;
    for (;;) {
      auto n = ex->file->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      h.Update(std::span<const uint8_t>(buf.data(), *n));
      total += *n;
    }
    base::Blake3Digest d = h.Finalize();
    return total == l.entry.size && d.bytes == l.entry.content_hash.bytes;
  }

  base::Error Xattrs(const base::Context& ctx, Record& rec,
                     const std::string& path, const metadata::LookupResult& l) {
    auto x = metadata::XattrBlockFromTLVs(l.extra);
    if (x.found && x.err) return x.err;
    if (!x.found || x.value.empty()) return {};
    const auto state = l.entry.backup_state;
    if (!opts_.FeatureEnabled("xattr")) {
      rec.Warn({.path = path,
                .state = state,
                .severity = std::string(kSeverityWarning),
                .feature = "xattr",
                .action = std::string(kActionDegraded)});
      return {};
    }
    auto* xw = Optional<XattrWriter>(writer_.get());
    if (xw == nullptr) {
      rec.Warn({.path = path,
                .state = state,
                .severity = std::string(kSeverityCritical),
                .err = kErrTargetConflict});
      return {};
    }
    for (const auto& a : x.value) {
      if (ctx.Done()) return ctx.Err();
      if (auto err = xw->SetXattr(ctx, path, a.name, a.value)) {
        rec.Warn({.path = path,
                  .state = state,
                  .severity = std::string(kSeverityCritical),
                  .err = err});
        break;
      }
    }
    return {};
  }

  void OwnershipAndMode(const base::Context& ctx, Record& rec,
                        const std::string& path,
                        const metadata::LookupResult& l) {
    auto* ow = Optional<OwnershipWriter>(writer_.get());
    if (ow == nullptr) return;
    const auto& e = l.entry;
    bool owned = false;
    if (opts_.RestoreOwnershipEnabled()) {
      if (auto err = ow->Lchown(ctx, path, e.uid, e.gid)) {
        rec.Warn({.path = path,
                  .state = e.backup_state,
                  .severity = std::string(kSeverityCritical),
                  .err = err});
        return;
      }
      owned = true;
    }
    if (e.mode == 0) return;
    uint32_t mode = e.mode;
    // Set-user-ID and set-group-ID are kept only on a file whose recorded
    // owner was applied, or when nobody but this user can be made its owner
    // anyway: root would otherwise hand out its own privileges.
    if ((mode & kSetIDBits) != 0 && !owned && ::geteuid() == 0) {
      mode &= ~kSetIDBits;
      rec.Warn({.path = path,
                .state = e.backup_state,
                .severity = std::string(kSeverityWarning),
                .action = std::string(kActionDegraded)});
    }
    if (auto err = ow->Chmod(ctx, path, mode)) {
      rec.Warn({.path = path,
                .state = e.backup_state,
                .severity = std::string(kSeverityWarning),
                .err = err});
    }
  }

  // The ranged-read loop shared by both transfers: each window is read
  // into `window` and handed to `sink` before the next is read. The
  // windows are mapped onto chunks through the extents the file's lookup
  // already gave (the entry was checked to be a readable file of `Size`
  // bytes), not through a lookup per window.
  base::Error ReadRanges(
      const base::Context& ctx, const metadata::LookupResult& l, Window& window,
      const std::function<base::Error(std::span<const uint8_t>)>& sink) {
    const std::string& path = l.path;
    const uint64_t size = l.entry.size;
    const datastream::ExtentLookup extents =
        [&l](
            const base::Context&, std::string_view, uint64_t off,
            uint64_t len) -> base::Result<std::vector<format::InlineExtentV1>> {
      std::vector<format::InlineExtentV1> out;
      for (const auto& x : l.extents) {
        // Overlaps [off, off+len), without summing near the 64-bit top.
        if (x.file_offset < off + len &&
            (x.file_offset >= off || off - x.file_offset < x.plain_length)) {
          out.push_back(x);
        }
      }
      return out;
    };
    const uint64_t chunk = opts_.ChunkSize();
    uint64_t offset = 0;
    while (offset < size) {
      if (ctx.Done()) return ctx.Err();
      const uint64_t n = std::min(chunk, size - offset);
      std::span<uint8_t> buf = window.Get(n);
      if (auto err = datastream::ReadAtRangeInto(ctx, extents, view_.Chunks(),
                                                 path, offset, buf)) {
        return err;
      }
      if (auto err = sink(buf)) return err;
      offset += n;
    }
    return {};
  }

  // The bytes handed to the writer.
  base::Result<uint64_t> Content(const base::Context& ctx,
                                 const std::string& path,
                                 const metadata::LookupResult& l,
                                 Window& window) {
    const uint64_t size = l.entry.size;
    const uint32_t mode = l.entry.mode & ~kSetIDBits;
    if (auto* sw = Optional<StreamFileWriter>(writer_.get())) {
      uint64_t written = 0;
      auto err = sw->WriteFileStream(ctx, path, mode, [&](ByteSink& s) {
        return ReadRanges(ctx, l, window, [&](std::span<const uint8_t> b) {
          if (auto e = s.Write(b)) return e;
          written += b.size();
          return base::Error();
        });
      });
      if (err) return base::Fail(err);
      return written;
    }
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(Wrapf(repository::kErrFileUnavailable,
                              "file too large for in-memory restore"));
    }
    std::vector<uint8_t> buf;
    buf.reserve(size);
    auto err = ReadRanges(ctx, l, window, [&](std::span<const uint8_t> b) {
      buf.insert(buf.end(), b.begin(), b.end());
      return base::Error();
    });
    if (err) return base::Fail(err);
    if (auto werr = writer_->WriteFile(ctx, path, buf, mode)) {
      return base::Fail(werr);
    }
    return static_cast<uint64_t>(buf.size());
  }

  base::Error Symlinks() {
    for (const auto& s : symlinks_) {
      if (auto err = Check()) return err;
      auto l = view_.Lookup(ctx_, s.path);
      if (!l) return l.error();
      const auto& e = l->entry;
      if (e.kind != kItemSymlink) {
        return Wrapf(kErrTargetConflict, s.path + " is not a symlink");
      }
      Record r;
      if (e.backup_state != 0 && e.backup_state != 1) {
        r.Skip({.path = s.path,
                .state = e.backup_state,
                .warning_kind = e.warning_kind,
                .err = repository::kErrFileUnavailable});
        r.Report("Skipped unavailable file", s.path);
        Commit(r);
        continue;
      }
      auto target = metadata::SymlinkTargetFromTLVs(l->extra);
      if (target.found && target.err) return target.err;
      if (!target.found) {
        return Wrapf(kErrTargetConflict, s.path + " symlink target missing");
      }
      auto* sw = Optional<SymlinkWriter>(writer_.get());
      if (sw == nullptr) {
        r.Skip({.path = s.path,
                .state = e.backup_state,
                .err = kErrTargetConflict});
        Commit(r);
        continue;
      }
      if (auto err = sw->CreateSymlink(ctx_, s.path, target.value)) return err;
      r.Restored(1, 0, "Restored symlink", s.path);
      Commit(r);
      if (auto err = FlushBatch(false)) return err;
    }
    return {};
  }

  base::Error Special(const std::string& path) {
    if (auto err = Check()) return err;
    auto l = view_.Lookup(ctx_, path);
    if (!l) return l.error();
    const auto& e = l->entry;
    if (e.kind != kItemSpecial) {
      return Wrapf(kErrTargetConflict, path + " is not a special entry");
    }
    Record r;
    base::ScopeExit commit([&] { Commit(r); });
    auto skip = [&](std::string severity, std::string feature,
                    std::string action) {
      r.Skip({.path = path,
              .state = e.backup_state,
              .severity = std::move(severity),
              .feature = std::move(feature),
              .action = std::move(action),
              .err = kErrTargetConflict});
    };
    auto pol = metadata::SpecialPolicyFromTLVs(l->extra);
    if (pol.found && pol.err) return pol.err;
    if (!pol.found) {
      skip(std::string(kSeverityWarning), "", "");
      return {};
    }
    const std::string& kind = pol.value.special_kind;
    std::string sev(pol.value.critical ? kSeverityCritical : kSeverityWarning);
    std::string feature;
    if (kind == "fifo") feature = "special.fifo";
    if (kind == "socket") feature = "special.socket";
    if (kind == "char_device") feature = "special.char";
    if (kind == "block_device") feature = "special.block";
    const std::string skipped(kActionSkipped);
    if (!feature.empty() && !opts_.FeatureEnabled(feature)) {
      skip(sev, feature, skipped);
      return {};
    }
    auto* nw = Optional<SpecialNodeWriter>(writer_.get());
    if (pol.value.policy != "restore" || nw == nullptr) {
      skip(sev, feature, skipped);
      return {};
    }
    if (kind == "fifo") {
      if (auto err = nw->CreateFIFO(ctx_, path, e.mode)) return err;
      r.Restored(1, 0, "", path);
      return {};
    }
    if (kind == "char_device" || kind == "block_device") {
      auto dev = metadata::DeviceNodeFromTLVs(l->extra);
      if (dev.found && dev.err) return dev.err;
      if (!dev.found) {
        skip(sev, feature, skipped);
        return {};
      }
      const std::string denied(kActionUnsafeDenied);
      const std::string warning(kSeverityWarning);
      bool character = kind == "char_device";
      if (!character) {
        if (!opts_.restore_device_nodes || !opts_.confirm_unsafe_features) {
          skip(warning, "special.block", denied);
          return {};
        }
      } else {
        bool whiteout =
            dev.value.kind == 1 && dev.value.major == 0 && dev.value.minor == 0;
        if (!whiteout && !opts_.restore_device_nodes) {
          skip(warning, "special.char", denied);
          return {};
        }
      }
      if (auto err = nw->CreateDeviceNode(ctx_, path, e.mode, dev.value.major,
                                          dev.value.minor, character)) {
        return err;
      }
      r.Restored(1, 0, "", path);
      return {};
    }
    skip(sev, feature, skipped);
    return {};
  }

  struct DirMode {
    std::string path;
    uint32_t mode;
    format::BackupState state;
  };
  struct Pending {
    uint64_t files;
    uint64_t bytes;
    std::string message;
    std::string path;
  };
  // A batch is synced at whichever comes first: this many entries, this
  // many bytes, or this age (so progress lines keep coming on a slow read).
  static constexpr size_t kBatchEntries = 1024;
  static constexpr uint64_t kBatchBytes = 256u << 20;
  static constexpr auto kBatchAge = std::chrono::seconds(1);
  // File jobs handed over and not yet retired, at most; each holds its
  // entry's lookup until it is done.
  static constexpr size_t kJobsAhead = 64;
  // The unchanged test reads the existing file in pieces of this size.
  static constexpr size_t kHashBuffer = 1u << 16;

  const base::Context& ctx_;
  blobstore::BlobStore* store_;
  const repository::RevisionView& view_;
  std::shared_ptr<FileWriter> writer_;
  const Options& opts_;
  std::unique_ptr<PinSession> session_;
  std::optional<base::CancelScope> work_;
  Result res_;
  std::map<std::string, std::shared_ptr<FileJob>>* links_ = nullptr;
  std::vector<metadata::DirEntry> symlinks_;
  std::vector<DirMode> dir_modes_;
  BatchSyncWriter* batch_ = nullptr;  // the batching writer, when there is one
  std::vector<Pending> pending_;
  uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point batch_start_;
  std::deque<Slot> slots_;  // the calling task's alone
  Window window_;           // for jobs run on the calling task

  // Shared with the writer threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FileJob>> todo_;
  bool stop_ = false;
  base::Error failed_;  // the first job that failed
  std::vector<std::thread> threads_;
};

// ---- data preparation

class Preparation {
 public:
  Preparation(const base::Context& ctx, const repository::RevisionView& view,
              const Options& opts)
      : ctx_(ctx), view_(view), opts_(opts) {}

  Outcome Go(bool dir, std::string_view path) {
    std::string p(path);
    Emit(kPhasePreparing, "Preparing restore data", p);
    base::Error err = dir ? Dir(p) : File(p);
    if (err) return {res_, err};
    Emit(kPhaseVerifying, "Restore data verified", p);
    Emit(kPhaseCompleted, "Restore data prepared", p);
    return {res_, {}};
  }

 private:
  void Emit(std::string_view phase, std::string_view message,
            const std::string& path) {
    if (!opts_.progress) return;
    ProgressEvent e;
    e.phase = std::string(phase);
    e.message = std::string(message);
    e.completed_files = res_.restored_files;
    e.skipped_files = res_.skipped_files;
    e.unchanged_files = res_.unchanged_files;
    e.restored_bytes = res_.restored_bytes;
    e.current_path = path;
    opts_.progress(ctx_, e);
  }

  base::Error Dir(const std::string& path) {
    if (ctx_.Done()) return ctx_.Err();
    if (!path.empty()) {
      auto l = view_.Lookup(ctx_, path);
      if (!l) return l.error();
      if (l->entry.kind != kItemDir) {
        return Wrapf(kErrTargetConflict, path + " is not a directory");
      }
    }
    auto children = view_.ListDir(ctx_, path);
    if (!children) return children.error();
    for (const auto& c : *children) {
      if (ctx_.Done()) return ctx_.Err();
      if (c.kind == kItemFile) {
        if (auto err = File(c.path)) return err;
      } else if (c.kind == kItemDir) {
        if (auto err = Dir(c.path)) return err;
      } else if (c.kind != kItemSymlink && c.kind != kItemSpecial) {
        ++res_.skipped_files;
        res_.warnings.push_back({.path = c.path,
                                 .state = c.backup_state,
                                 .err = kErrTargetConflict});
        Emit(kPhaseDownloading, "Skipped unsupported entry", c.path);
      }
    }
    return {};
  }

  base::Error File(const std::string& path) {
    auto l = view_.Lookup(ctx_, path);
    if (!l) return l.error();
    const auto& e = l->entry;
    if (e.kind != kItemFile) {
      return Wrapf(kErrTargetConflict, path + " is not a file");
    }
    if (e.backup_state != 0 && e.backup_state != 1) {
      ++res_.skipped_files;
      res_.warnings.push_back({.path = path,
                               .state = e.backup_state,
                               .warning_kind = e.warning_kind,
                               .err = repository::kErrFileUnavailable});
      Emit(kPhaseDownloading, "Skipped unavailable file", path);
      return {};
    }
    const uint64_t chunk = opts_.ChunkSize();
    uint64_t offset = 0;
    while (offset < e.size) {
      if (ctx_.Done()) return ctx_.Err();
      uint64_t n = std::min(chunk, e.size - offset);
      auto got = view_.ReadFileRange(ctx_, path, offset, window_.Get(n));
      if (!got) return got.error();
      if (*got != n) {
        return Wrapf(repository::kErrFileUnavailable,
                     "short read while preparing " + path);
      }
      offset += n;
    }
    ++res_.restored_files;
    res_.restored_bytes += e.size;
    Emit(kPhaseDownloading, "Downloaded restore data", path);
    return {};
  }

  const base::Context& ctx_;
  const repository::RevisionView& view_;
  const Options& opts_;
  Result res_;
  Window window_;  // each range read lands here and is dropped
};

}  // namespace

Outcome RestoreFile(const base::Context& ctx, blobstore::BlobStore* store,
                    const repository::RevisionView& view,
                    std::shared_ptr<FileWriter> writer, std::string_view path,
                    const Options& opts) {
  return Run(ctx, store, view, std::move(writer), opts)
      .Go(Run::Entry::kFile, path);
}

Outcome RestoreDir(const base::Context& ctx, blobstore::BlobStore* store,
                   const repository::RevisionView& view,
                   std::shared_ptr<FileWriter> writer, std::string_view path,
                   const Options& opts) {
  return Run(ctx, store, view, std::move(writer), opts)
      .Go(Run::Entry::kDir, path);
}

Outcome ExportRevision(const base::Context& ctx, blobstore::BlobStore* store,
                       const repository::RevisionView& view,
                       std::shared_ptr<FileWriter> writer,
                       const Options& opts) {
  return Run(ctx, store, view, std::move(writer), opts)
      .Go(Run::Entry::kExport, "");
}

Outcome PrepareFileData(const base::Context& ctx,
                        const repository::RevisionView& view,
                        std::string_view path, const Options& opts) {
  return Preparation(ctx, view, opts).Go(false, path);
}

Outcome PrepareDirData(const base::Context& ctx,
                       const repository::RevisionView& view,
                       std::string_view path, const Options& opts) {
  return Preparation(ctx, view, opts).Go(true, path);
}

}  // namespace reduvoduvi::restore
