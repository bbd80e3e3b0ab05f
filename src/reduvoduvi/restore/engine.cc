#include "reduvoduvi/restore/engine.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.h"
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

// Reads the content of the files a restore is about to write, ahead of the
// writer, on a few threads. Only ranged reads of the revision (which is
// safe for concurrent reads) run off the calling task; the writer and the
// progress observer are still called on it, in the same order, and a read
// error comes out at the window where the calling task's own read would
// have failed. Files are taken in the order they were wanted, each read
// window by window by one thread; the windows read but not yet taken stay
// within a byte budget, except those of the file the writer is on, which
// is never kept waiting (so the writer can always go on).
class ReadAhead {
 public:
  ReadAhead(const repository::RevisionView& view, const base::Context& ctx,
            uint64_t chunk, unsigned threads, uint64_t budget)
      : view_(view), ctx_(ctx), chunk_(chunk), budget_(budget) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Files whose content the writer will ask for, in that order: a
  // directory's files are wanted when it is listed, before those of the
  // directories listed earlier (the walk finishes a subdirectory first).
  void Want(const std::vector<std::pair<std::string, uint64_t>>& files) {
    if (files.empty()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      std::vector<std::shared_ptr<File>> add;
      for (const auto& [path, size] : files) {
        if (size == 0 || files_.count(path) != 0) continue;
        auto f = std::make_shared<File>();
        f->path = path;
        f->size = size;
        files_[path] = f;
        add.push_back(std::move(f));
      }
      queue_.insert(queue_.begin(), add.begin(), add.end());
    }
    cv_.notify_all();
  }

  // The window (offset, n) of `path` as read ahead, or nothing when it was
  // not (the caller reads it itself). Waits while it is being read.
  std::optional<base::Result<std::vector<uint8_t>>> Take(
      const std::string& path, uint64_t offset, uint64_t n) {
    std::unique_lock<std::mutex> l(mu_);
    current_ = path;
    cv_.notify_all();  // a thread held by the budget may go on
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    std::shared_ptr<File> f = it->second;
    if (!f->started) {
      // Not begun: the caller reads it, nobody else will.
      Drop(f);
      return std::nullopt;
    }
    cv_.wait(l,
             [&] { return f->windows.count(offset) != 0 || f->done || stop_; });
    auto w = f->windows.find(offset);
    if (w == f->windows.end()) {
      // Read to its end or stopped without this window (another length
      // than the walk's): the caller reads it.
      return std::nullopt;
    }
    base::Result<std::vector<uint8_t>> got = std::move(w->second);
    f->windows.erase(w);
    if (got) held_ -= got->size();
    cv_.notify_all();
    if (!got) {
      Drop(f);
      return got;
    }
    if (got->size() != n) {
      // Read for another length than the walk's: the caller reads it.
      Drop(f);
      return std::nullopt;
    }
    if (offset + n >= f->size) Drop(f);
    return got;
  }

  // The writer will not read `path` (a link, an unchanged or skipped file,
  // or one read to its end).
  void Forget(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(path);
    if (it != files_.end()) Drop(it->second);
    cv_.notify_all();
  }

 private:
  struct File {
    std::string path;
    uint64_t size = 0;
    bool started = false;
    bool done = false;     // its thread stopped reading it
    bool dropped = false;  // nobody will take its windows
    std::map<uint64_t, base::Result<std::vector<uint8_t>>> windows;
  };

  // With mu_ held.
  void Drop(const std::shared_ptr<File>& f) {
    f->dropped = true;
    for (auto& [off, w] : f->windows) {
      if (w) held_ -= w->size();
    }
    f->windows.clear();
    files_.erase(f->path);
    for (auto q = queue_.begin(); q != queue_.end(); ++q) {
      if (*q == f) {
        queue_.erase(q);
        break;
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::shared_ptr<File> f = queue_.front();
      queue_.erase(queue_.begin());
      f->started = true;
      for (uint64_t off = 0; off < f->size;) {
        const uint64_t n = std::min(chunk_, f->size - off);
        cv_.wait(l, [&] {
          return stop_ || f->dropped || held_ + n <= budget_ || held_ == 0 ||
                 current_ == f->path;
        });
        if (stop_ || f->dropped) break;
        held_ += n;  // counted while in flight
        l.unlock();
        auto got = view_.OpenFileRange(ctx_, f->path, off, n);
        l.lock();
        held_ -= n;
        if (f->dropped || stop_) break;
        const bool failed = !got.has_value();
        if (got) held_ += got->size();
        f->windows.emplace(off, std::move(got));
        cv_.notify_all();
        if (failed) break;
        off += n;
      }
      f->done = true;
      cv_.notify_all();
    }
  }

  const repository::RevisionView& view_;
  const base::Context& ctx_;
  const uint64_t chunk_;
  const uint64_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t held_ = 0;  // bytes read ahead (or being read) and not taken
  std::string current_;
  std::vector<std::shared_ptr<File>> queue_;
  std::map<std::string, std::shared_ptr<File>> files_;
  std::vector<std::thread> threads_;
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
      // A fresh scope, so a cancelled run still releases its pin.
      if (session_) session_->Release(base::Context());
    });
    // Content is read ahead on other threads while files are written,
    // except when existing files may be kept (their content may never be
    // needed).
    std::unique_ptr<ReadAhead> read_ahead;
    const unsigned cores = std::thread::hardware_concurrency();
    if (kind != Entry::kFile && !opts_.skip_existing_unchanged && cores > 1) {
      read_ahead = std::make_unique<ReadAhead>(
          view_, ReadCtx(), opts_.ChunkSize(), std::min(cores - 1, 4u),
          std::min(kReadAheadBytes, kReadAheadWindows * opts_.ChunkSize()));
      ra_ = read_ahead.get();
    }
    base::ScopeExit no_read_ahead([this] { ra_ = nullptr; });
    const bool exporting = kind == Entry::kExport;
    std::string shown = exporting ? "" : std::string(path);
    Emit(kPhasePreparing, exporting ? "Preparing export" : "Preparing restore",
         shown);
    base::Error err;
    if (kind == Entry::kFile) {
      err = RegularFile(std::string(path), /*links=*/nullptr);
    } else {
      std::map<std::string, std::string> links;
      links_ = &links;
      err = Directory(std::string(path));
      if (!err) err = Symlinks();
      if (!err) err = ApplyDirectoryModes();
      links_ = nullptr;
    }
    if (!err) err = FlushBatch(/*force=*/true);
    if (err) {
      if (base::Error s = SessionError()) return {res_, s};
      return {res_, err};
    }
    if (base::Error s = SessionError()) return {res_, s};
    Emit(kPhaseCompleted, exporting ? "Export completed" : "Restore completed",
         shown);
    return {res_, {}};
  }

 private:
  base::Error SessionError() {
    return session_ ? session_->SessionError() : base::Error();
  }
  base::Error Check() { return CheckSession(ctx_, session_.get()); }
  const base::Context& ReadCtx() const {
    return session_ ? session_->ctx() : ctx_;
  }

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

  void Warn(Warning w) { res_.warnings.push_back(std::move(w)); }
  void Skip(Warning w) {
    ++res_.skipped_files;
    Warn(std::move(w));
  }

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
    if (ra_ != nullptr) {
      std::vector<std::pair<std::string, uint64_t>> files;
      for (const auto& c : *children) {
        if (c.kind == kItemFile &&
            (c.backup_state == 0 || c.backup_state == 1)) {
          files.emplace_back(c.path, c.size);
        }
      }
      ra_->Want(files);
    }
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
        default:
          Skip({.path = c.path,
                .state = c.backup_state,
                .err = kErrTargetConflict});
      }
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
        Warn({.path = it->path,
              .state = it->state,
              .severity = std::string(kSeverityWarning),
              .err = err});
      }
    }
    return {};
  }

  base::Result<bool> Unchanged(const std::string& path,
                               const metadata::LookupResult& l) {
    if (!opts_.skip_existing_unchanged) return false;
    if (opts_.RestoreOwnershipEnabled()) return false;
    auto x = metadata::XattrBlockFromTLVs(l.extra);
    if (x.found && x.err) return base::Fail(x.err);
    if (x.found && !x.value.empty()) return false;
    auto* er = Optional<ExistingFileReader>(writer_.get());
    if (er == nullptr) return false;
    auto ex = er->OpenExistingRegularFile(ctx_, path);
    if (!ex) return base::Fail(ex.error());
    if (!ex->found) return false;
    base::ScopeExit close([&] { base::IgnoreError(ex->file->Close()); });
    if (ex->info.size != l.entry.size) return false;
    auto perm = [](uint32_t m) { return (m == 0 ? 0644u : m) & 07777; };
    if (perm(ex->info.mode) != perm(l.entry.mode)) return false;
    base::Blake3Hasher h;
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    for (;;) {
      auto n = ex->file->Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      h.Update(std::span<const uint8_t>(buf.data(), *n));
      total += *n;
    }
    base::Blake3Digest d = h.Finalize();
    if (total != l.entry.size || d.bytes != l.entry.content_hash.bytes) {
      return false;
    }
    ++res_.unchanged_files;
    return true;
  }

  base::Error Xattrs(const std::string& path, const metadata::LookupResult& l) {
    auto x = metadata::XattrBlockFromTLVs(l.extra);
    if (x.found && x.err) return x.err;
    if (!x.found || x.value.empty()) return {};
    const auto state = l.entry.backup_state;
    if (!opts_.FeatureEnabled("xattr")) {
      Warn({.path = path,
            .state = state,
            .severity = std::string(kSeverityWarning),
            .feature = "xattr",
            .action = std::string(kActionDegraded)});
      return {};
    }
    auto* xw = Optional<XattrWriter>(writer_.get());
    if (xw == nullptr) {
      Warn({.path = path,
            .state = state,
            .severity = std::string(kSeverityCritical),
            .err = kErrTargetConflict});
      return {};
    }
    for (const auto& a : x.value) {
      if (ctx_.Done()) return ctx_.Err();
      if (auto err = xw->SetXattr(ctx_, path, a.name, a.value)) {
        Warn({.path = path,
              .state = state,
              .severity = std::string(kSeverityCritical),
              .err = err});
        break;
      }
    }
    return {};
  }

  void OwnershipAndMode(const std::string& path,
                        const metadata::LookupResult& l) {
    auto* ow = Optional<OwnershipWriter>(writer_.get());
    if (ow == nullptr) return;
    const auto& e = l.entry;
    bool owned = false;
    if (opts_.RestoreOwnershipEnabled()) {
      if (auto err = ow->Lchown(ctx_, path, e.uid, e.gid)) {
        Warn({.path = path,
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
      Warn({.path = path,
            .state = e.backup_state,
            .severity = std::string(kSeverityWarning),
            .action = std::string(kActionDegraded)});
    }
    if (auto err = ow->Chmod(ctx_, path, mode)) {
      Warn({.path = path,
            .state = e.backup_state,
            .severity = std::string(kSeverityWarning),
            .err = err});
    }
  }

  // The ranged-read loop shared by both transfers.
  base::Error ReadRanges(
      const std::string& path, uint64_t size,
      const std::function<base::Error(std::span<const uint8_t>)>& sink) {
    const uint64_t chunk = opts_.ChunkSize();
    uint64_t offset = 0;
    while (offset < size) {
      if (auto err = Check()) return err;
      uint64_t n = std::min(chunk, size - offset);
      std::optional<base::Result<std::vector<uint8_t>>> ahead;
      if (ra_ != nullptr) ahead = ra_->Take(path, offset, n);
      auto bytes = ahead ? std::move(*ahead)
                         : view_.OpenFileRange(ReadCtx(), path, offset, n);
      if (!bytes) return bytes.error();
      if (bytes->size() != n) {
        return Wrapf(repository::kErrFileUnavailable,
                     "short read while restoring " + path);
      }
      if (auto err = sink(*bytes)) return err;
      offset += n;
    }
    return {};
  }

  // The bytes handed to the writer.
  base::Result<uint64_t> Content(const std::string& path,
                                 const metadata::LookupResult& l) {
    const uint64_t size = l.entry.size;
    const uint32_t mode = l.entry.mode & ~kSetIDBits;
    if (auto* sw = Optional<StreamFileWriter>(writer_.get())) {
      uint64_t written = 0;
      auto err = sw->WriteFileStream(ctx_, path, mode, [&](ByteSink& s) {
        return ReadRanges(path, size, [&](std::span<const uint8_t> b) {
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
    auto err = ReadRanges(path, size, [&](std::span<const uint8_t> b) {
      buf.insert(buf.end(), b.begin(), b.end());
      return base::Error();
    });
    if (err) return base::Fail(err);
    if (auto werr = writer_->WriteFile(ctx_, path, buf, mode)) {
      return base::Fail(werr);
    }
    return static_cast<uint64_t>(buf.size());
  }

  base::Error RegularFile(const std::string& path,
                          std::map<std::string, std::string>* links) {
    // Whatever the file's fate, nothing more of it is read ahead.
    base::ScopeExit forget([this, &path] {
      if (ra_ != nullptr) ra_->Forget(path);
    });
    auto l = view_.Lookup(ctx_, path);
    if (!l) return l.error();
    const auto& e = l->entry;
    if (e.kind != kItemFile) {
      return Wrapf(kErrTargetConflict, path + " is not a file");
    }
    if (e.backup_state == 1) {
      Warn({.path = path,
            .state = e.backup_state,
            .warning_kind = e.warning_kind});
    } else if (e.backup_state != 0) {
      Skip({.path = path,
            .state = e.backup_state,
            .warning_kind = e.warning_kind,
            .err = repository::kErrFileUnavailable});
      return {};
    }
    auto id = metadata::HardlinkIdentityFromTLVs(l->extra);
    if (id.found && id.err) return id.err;
    const std::string identity = id.found ? id.value : std::string();
    auto unchanged = Unchanged(path, *l);
    if (!unchanged) return unchanged.error();
    if (*unchanged) {
      if (links != nullptr && !identity.empty()) (*links)[identity] = path;
      ReportOnly("Skipped unchanged file", path);
      return {};
    }
    if (links != nullptr && !identity.empty()) {
      auto it = links->find(identity);
      auto* hw = Optional<HardlinkWriter>(writer_.get());
      if (it != links->end() && hw != nullptr) {
        if (auto err = hw->CreateHardlink(ctx_, path, it->second)) {
          Warn({.path = path,
                .state = e.backup_state,
                .severity = std::string(kSeverityWarning),
                .err = err});
        } else {
          if (auto xerr = Xattrs(path, *l)) return xerr;
          OwnershipAndMode(path, *l);
          Restored(1, 0, "Restored hardlink", path);
          return FlushBatch(false);
        }
      }
    }
    auto written = Content(path, *l);
    if (!written) return written.error();
    if (auto err = Xattrs(path, *l)) return err;
    OwnershipAndMode(path, *l);
    if (links != nullptr && !identity.empty()) (*links)[identity] = path;
    Restored(1, *written, "Restored file", path);
    return FlushBatch(false);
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
      if (e.backup_state != 0 && e.backup_state != 1) {
        Skip({.path = s.path,
              .state = e.backup_state,
              .warning_kind = e.warning_kind,
              .err = repository::kErrFileUnavailable});
        ReportOnly("Skipped unavailable file", s.path);
        continue;
      }
      auto target = metadata::SymlinkTargetFromTLVs(l->extra);
      if (target.found && target.err) return target.err;
      if (!target.found) {
        return Wrapf(kErrTargetConflict, s.path + " symlink target missing");
      }
      auto* sw = Optional<SymlinkWriter>(writer_.get());
      if (sw == nullptr) {
        Skip({.path = s.path,
              .state = e.backup_state,
              .err = kErrTargetConflict});
        continue;
      }
      if (auto err = sw->CreateSymlink(ctx_, s.path, target.value)) return err;
      Restored(1, 0, "Restored symlink", s.path);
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
    auto skip = [&](std::string severity, std::string feature,
                    std::string action) {
      Skip({.path = path,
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
      Restored(1, 0, "", path);
      return FlushBatch(false);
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
      Restored(1, 0, "", path);
      return FlushBatch(false);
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
  // Content read ahead and not yet written, at most: this many bytes or
  // this many windows.
  static constexpr uint64_t kReadAheadBytes = 64u << 20;
  static constexpr uint64_t kReadAheadWindows = 64;

  const base::Context& ctx_;
  blobstore::BlobStore* store_;
  const repository::RevisionView& view_;
  std::shared_ptr<FileWriter> writer_;
  const Options& opts_;
  std::unique_ptr<PinSession> session_;
  Result res_;
  std::map<std::string, std::string>* links_ = nullptr;
  std::vector<metadata::DirEntry> symlinks_;
  std::vector<DirMode> dir_modes_;
  BatchSyncWriter* batch_ = nullptr;  // the batching writer, when there is one
  ReadAhead* ra_ = nullptr;           // set while a walk reads ahead
  std::vector<Pending> pending_;
  uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point batch_start_;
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
      auto bytes = view_.OpenFileRange(ctx_, path, offset, n);
      if (!bytes) return bytes.error();
      if (bytes->size() != n) {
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
