#include "zodoriduvi/spacesnapshot/build.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/flushahead.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/trim.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/disk/scan.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t Millis(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

base::JsonValue ToJsonValue(const scancontrol::Progress& p) {
  base::Result<std::string> text = base::MarshalJson(p);
  if (!text) return base::JsonValue::Object();
  base::Result<base::JsonValue> v = base::ParseJson(*text);
  return v ? std::move(*v) : base::JsonValue::Object();
}

// The entries' names of the directory open at `fd` (closed with it), read
// with getdents64 into a buffer of its own: fdopendir would first check the
// descriptor with an fstat and two fcntl calls, three system calls per
// directory of a store walk that makes about three per entry. An error
// ends the entries, as readdir's would.
class DirNames {
 public:
  explicit DirNames(int fd) : fd_(fd) {}
  ~DirNames() { ::close(fd_); }
  DirNames(const DirNames&) = delete;
  DirNames& operator=(const DirNames&) = delete;

  // The next name but "." and "..", or nullptr at the end.
  const char* Next() {
    for (;;) {
      while (pos_ < len_) {
        const auto* e =
            reinterpret_cast<const struct dirent64*>(buf_.get() + pos_);
        pos_ += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
          continue;
        }
        return n;
      }
      ssize_t got = ::getdents64(fd_, buf_.get(), kBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return nullptr;
      len_ = static_cast<size_t>(got);
      pos_ = 0;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  size_t pos_ = 0;
  size_t len_ = 0;
  // On the heap: a walk recurses into each directory it meets.
  static constexpr size_t kBytes = 16384;
  std::unique_ptr<char[]> buf_{new char[kBytes]};
};

// How a walk opens a directory below the one it reads.
constexpr int kSubdirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Each entry below the directory open at `fd` (which this closes), by its
// name relative to its directory's descriptor: a store holds a few files
// per generation, and a walk per build, so no path is joined or resolved
// again from the root. The entry of `fd` itself named `skip`, when given,
// is left out with everything below it.
void WalkTreeAt(int fd, const std::function<void(const struct stat&)>& fn,
                const char* skip = nullptr) {
  DirNames d(fd);
  const int at = d.fd();
  while (const char* n = d.Next()) {
    if (skip != nullptr && std::strcmp(n, skip) == 0) continue;
    struct stat st;
    if (::fstatat(at, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fn(st);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(at, n, kSubdirFlags);
      if (sub >= 0) WalkTreeAt(sub, fn);
    }
  }
}

void WalkTree(const std::string& dir,
              const std::function<void(const struct stat&)>& fn) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) WalkTreeAt(fd, fn);
}

base::JsonValue Capacity(const base::JsonValue& disk) {
  const base::JsonValue* c = Member(disk, "capacity");
  return c != nullptr ? *c : base::JsonValue();
}

ExactCapacity ExactFrom(const base::JsonValue& disk) {
  base::JsonValue c = Capacity(disk);
  return ExactCapacity{MemberUint(c, "totalBytes"), MemberUint(c, "usedBytes"),
                       MemberUint(c, "availableBytes")};
}

std::vector<std::string> MemberStrings(const base::JsonValue& obj,
                                       std::string_view name) {
  std::vector<std::string> out;
  const base::JsonValue* v = Member(obj, name);
  if (v == nullptr || v->kind() != base::JsonValue::Kind::kArray) return out;
  for (const base::JsonValue& e : v->elements()) out.push_back(e.text());
  return out;
}

// The disk record as the scan takes it, from the JSON copy a manifest or a
// caller carries.
disk::Disk DiskFromJsonImpl(const base::JsonValue& j) {
  disk::Disk d;
  d.id = MemberString(j, "id");
  d.name = MemberString(j, "name");
  d.system = MemberBool(j, "system");
  d.device = MemberString(j, "device");
  d.fs_type = MemberString(j, "filesystem");
  d.root = MemberString(j, "accountingRoot");
  d.search_root = MemberString(j, "searchRoot");
  d.display_root = MemberString(j, "displayRoot");
  d.root_identity = MemberString(j, "rootIdentity");
  d.scope_token = MemberString(j, "scopeToken");
  d.scope = MemberString(j, "scope");
  d.overlay = MemberBool(j, "overlay");
  const base::JsonValue* b = Member(j, "backingAccessible");
  d.backing_accessible = b == nullptr || b->boolean();
  d.mounts = MemberStrings(j, "mounts");
  const base::JsonValue* vm = Member(j, "visibleMounts");
  if (vm != nullptr && !vm->is_null()) {
    d.visible_mounts = MemberStrings(j, "visibleMounts");
  }
  d.excluded_mounts = MemberStrings(j, "excludedMounts");
  const base::JsonValue* c = Member(j, "capacity");
  if (c != nullptr) {
    d.capacity.total_bytes = MemberUint(*c, "totalBytes");
    d.capacity.used_bytes = MemberUint(*c, "usedBytes");
    d.capacity.available_bytes = MemberUint(*c, "availableBytes");
    const base::JsonValue* p = Member(*c, "usedPercent");
    if (p != nullptr && p->kind() == base::JsonValue::Kind::kNumber) {
      d.capacity.used_percent = std::strtod(p->text().c_str(), nullptr);
    }
  }
  return d;
}

template <typename T>
base::JsonValue AsJsonValue(const T& v) {
  base::Result<std::string> text = base::MarshalJson(v);
  if (!text) return base::JsonValue::Object();
  base::Result<base::JsonValue> parsed = base::ParseJson(*text);
  return parsed ? std::move(*parsed) : base::JsonValue::Object();
}

// One sync of the tree file on a thread of its own, started once the file
// is written whole and waited for where the publication needs it durable:
// the device's flush of the file's last writes then goes on beside the work
// between the two. Without a thread the wait syncs the file itself. Waited
// for when destroyed, before the file is closed or removed.
class SyncAhead {
 public:
  explicit SyncAhead(std::function<base::Error()> sync)
      : sync_(std::move(sync)) {}
  ~SyncAhead() {
    if (thread_.joinable()) thread_.join();
  }
  SyncAhead(const SyncAhead&) = delete;
  SyncAhead& operator=(const SyncAhead&) = delete;

  void Start() {
    try {
      thread_ = std::thread([this] { err_ = sync_(); });
    } catch (const std::system_error&) {
      // No thread: Wait syncs.
    }
  }
  // The sync's result: the one started, or one run now.
  base::Error Wait() {
    if (!thread_.joinable()) return sync_();
    thread_.join();
    return err_;
  }

 private:
  std::function<base::Error()> sync_;
  std::thread thread_;
  base::Error err_;
};

// The build's last-job.json writes. Each record that is written goes to a
// thread of its own, so the build never waits for a write's syncs (the
// first one is also put in place at once, unsynced: see Start): the
// thread writes the latest record handed over (a forced one with the
// directory sync that makes its rename durable; records handed over
// meanwhile are folded into the next write, which keeps the strongest
// sync asked). Flush waits for every record handed over; the build flushes
// before it publishes, so a record that cannot be written still fails the
// build before anything is published, and the "running" record is durable
// before the generation is.
class Journal {
 public:
  Journal(std::string path, std::function<SteadyClock::time_point()> clock,
          base::Env* env)
      : path_(std::move(path)), clock_(std::move(clock)), env_(env) {
    if (!clock_) clock_ = [] { return SteadyClock::now(); };
  }
  ~Journal() { base::IgnoreError(Close()); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The build's first record: in place at once, whole but without syncs
  // (a process that dies from here on leaves it, "running"), and then
  // again, synced and with its directory, by the thread.
  base::Error Start(const Job& job) {
    base::Result<std::string> data = base::MarshalJson(job);
    if (!data) return data.error();
    data->push_back('\n');
    if (base::Error err = clistore::StagedWrite(path_, *data, *env_)) {
      return err;
    }
    return Save(true, job);
  }

  // Hands the record over when it is to be written: forced, or the first,
  // or of another state or phase, or 5 s after the last. Gives the last
  // write's failure (a later write that succeeds clears it, as a write
  // made in place would).
  base::Error Save(bool force, const Job& job) {
    SteadyClock::time_point now = clock_();
    std::string stage = MemberString(job.progress, "stage");
    std::string phase = stage == "preparing_directory" || stage == "traversing"
                            ? "scanning"
                            : stage;
    std::unique_lock<std::mutex> lock(mu_);
    if (!force && written_ && job.state == state_ && phase == phase_ &&
        now - last_ < std::chrono::seconds(5)) {
      return err_;
    }
    base::Result<std::string> data = base::MarshalJson(job);
    if (!data) return err_ = data.error();
    data->push_back('\n');
    ++writes_;
    written_ = true;
    last_ = now;
    state_ = job.state;
    phase_ = std::move(phase);
    pending_ = std::move(*data);
    pending_force_ = pending_force_ || force;
    has_pending_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        // No thread: the record is written here.
        lock.unlock();
        WriteOne();
        lock.lock();
        return err_;
      }
    }
    cv_.notify_all();
    return err_;
  }

  // Waits until every record handed over is written; gives the last
  // write's failure.
  base::Error Flush() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return !has_pending_ && !writing_; });
    return err_;
  }

  // Flushes and stops the thread.
  base::Error Close() {
    base::Error err = Flush();
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    return err;
  }

  base::Error err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Records handed over, and the time their writes took.
  int64_t writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  SteadyClock::duration write_time() const {
    std::lock_guard<std::mutex> lock(mu_);
    return write_time_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return has_pending_ || stop_; });
      if (!has_pending_) return;
      lock.unlock();
      WriteOne();
      lock.lock();
    }
  }

  // Writes the pending record (the caller does not hold mu_).
  void WriteOne() {
    std::string data;
    bool force;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!has_pending_) return;
      data = std::move(pending_);
      // A forced write that failed leaves its directory sync owed.
      force = pending_force_ || force_owed_;
      pending_.clear();
      pending_force_ = false;
      has_pending_ = false;
      writing_ = true;
    }
    auto start = SteadyClock::now();
    // A progress write is whole and synced, renamed over the old file, but
    // without the directory sync that makes the rename itself durable. A
    // crash may then bring back the journal's previous content, which is
    // as good: the forced writes (the build's start, which says "running",
    // and the finisher's outcome) sync the directory, and every progress
    // write lies between them with the same "running" state.
    base::Error err = clistore::AtomicWrite(path_, data, *env_, force);
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_time_ += SteadyClock::now() - start;
      force_owed_ = force && err;
      err_ = std::move(err);
      writing_ = false;
    }
    done_.notify_all();
  }

  std::string path_;
  std::function<SteadyClock::time_point()> clock_;
  base::Env* env_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_;
  // All guarded by mu_.
  bool written_ = false;
  SteadyClock::time_point last_;
  std::string state_, phase_;
  int64_t writes_ = 0;
  SteadyClock::duration write_time_{0};
  base::Error err_;
  std::string pending_;
  bool pending_force_ = false;
  bool force_owed_ = false;
  bool has_pending_ = false;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// How the tree file is made durable in the background: sync rounds from
// 16 MiB on, every 4 MiB, with a second thread starting the writeback of
// each MiB written while a round waits for the device. A failure is kept
// and fails the publication: the failed flush took the file's write-error
// report, which SQLite's descriptor would then no longer see. The
// publication asks the rounds to stop, syncs the file beside the round in
// progress (both wait for the same writeback, so its sync no longer waits
// for that round first and then for its own), and joins them before the
// file is closed; every other path stops and joins them before the file is
// synced, closed or removed. `test_sync` replaces the rounds' syncs in
// tests.
base::FlushAhead::Options TreeFlushOptions(
    std::function<int(int fd)> test_sync) {
  base::FlushAhead::Options o;
  o.push_bytes = 1 << 20;
  o.report_errors = true;
  o.test_sync = std::move(test_sync);
  return o;
}

class Construct {
 public:
  Construct(const Store& store, BuildOptions opts, Manifest base,
            std::string refresh_dir, PrepareFn prepare)
      : store_(store),
        opts_(std::move(opts)),
        base_(std::move(base)),
        refresh_dir_(std::move(refresh_dir)),
        prepare_(std::move(prepare)),
        writer_(opts_.test_writer != nullptr ? *opts_.test_writer
                                             : CompactWriter()) {}

  ~Construct() { base::IgnoreError(flusher_.Stop()); }
  Construct(const Construct&) = delete;
  Construct& operator=(const Construct&) = delete;

  base::Result<Manifest> Run(const base::Context& parent);

 private:
  void Step(std::string_view name) {
    if (opts_.test_step) opts_.test_step(name);
  }
  base::Error Body(const base::Context& ctx);
  base::Error Finish(base::Error err, const base::Context& ctx);
  base::Error CheckpointOp();
  void OnScanProgress(scancontrol::Progress p);
  void OnControllerProgress(scancontrol::Progress p);
  void CarryRanges(base::JsonValue* scan) const;

  const Store& store_;
  BuildOptions opts_;
  Manifest base_;
  std::string refresh_dir_;
  PrepareFn prepare_;
  const DatabaseWriter& writer_;
  Manifest result_;
  Job job_;
  BuildTimings timings_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<scancontrol::Controller> controller_;
  scancontrol::Progress scan_progress_;
  internal::membudget::Scope scope_;
  bool reserved_ = false;
  std::string staging_;
  std::string build_dir_;  // staging, or the generation directory once renamed
  bool renamed_ = false;
  bool published_ = false;
  bool graceful_ = false;
  bool finishing_ = false;  // the finisher runs: its record is the last
  bool has_root_ = false;   // the tree file held the root's node at its close
  uint64_t generation_ = 0;
  SteadyClock::time_point start_;
  std::unique_ptr<bs::DB> db_;
  FootprintAhead footprint_;
  // Stopped before db_ is synced, closed or reset.
  // Until stopped, makes the tree file durable in the background (see
  // TreeFlushOptions).
  base::FlushAhead flusher_;
};

void Construct::OnScanProgress(scancontrol::Progress p) {
  scan_progress_ = p;
  job_.progress = ToJsonValue(p);
  if (opts_.control.progress) opts_.control.progress(p);
  base::IgnoreError(journal_->Save(false, job_));
}

void Construct::OnControllerProgress(scancontrol::Progress p) {
  p.entries_read = scan_progress_.entries_read;
  p.files_processed = scan_progress_.files_processed;
  p.directories_processed = scan_progress_.directories_processed;
  job_.progress = ToJsonValue(p);
  if (opts_.control.progress) opts_.control.progress(p);
  // The finisher's own record, written next, carries this progress: a
  // write of it alone would only make the build wait for one more synced
  // write that the final one replaces.
  if (finishing_) return;
  base::IgnoreError(journal_->Save(false, job_));
}

void Construct::CarryRanges(base::JsonValue* scan) const {
  std::vector<base::JsonValue> ranges;
  const base::JsonValue* fresh = Member(*scan, "unavailableRanges");
  std::vector<base::JsonValue> added;
  if (fresh != nullptr && fresh->kind() == base::JsonValue::Kind::kArray) {
    for (base::JsonValue r : fresh->elements()) {
      std::string p = MemberString(r, "path");
      SetMember(r, "path",
                base::JsonValue::String(p.empty() ? refresh_dir_
                                                  : refresh_dir_ + "/" + p));
      added.push_back(std::move(r));
    }
  }
  if (base_.complete) {
    if (fresh != nullptr) {
      SetMember(*scan, "unavailableRanges", base::JsonValue::Array(added));
    }
    return;
  }
  const base::JsonValue* old = Member(base_.scan, "unavailableRanges");
  if (old != nullptr && old->kind() == base::JsonValue::Kind::kArray) {
    ranges = old->elements();
  }
  for (base::JsonValue& r : added) ranges.push_back(std::move(r));
  if (ranges.size() > 10) ranges.resize(10);
  SetMember(*scan, "complete", base::JsonValue::Bool(false));
  SetMember(*scan, "errorCount",
            JsonUint(MemberUint(*scan, "errorCount") +
                     MemberUint(base_.scan, "errorCount")));
  SetMember(*scan, "unavailableRanges", base::JsonValue::Array(ranges));
  if (MemberString(*scan, "stopReason").empty()) {
    std::string stop = MemberString(base_.scan, "stopReason");
    SetMember(
        *scan, "stopReason",
        base::JsonValue::String(stop.empty() ? "unreadable_ranges" : stop));
  }
  SetMember(*scan, "rankingScope", base::JsonValue::String("observed_only"));
  base::JsonValue coverage = Member(*scan, "coverage") != nullptr
                                 ? *Member(*scan, "coverage")
                                 : base::JsonValue::Object();
  SetMember(coverage, "status", base::JsonValue::String("partial"));
  SetMember(*scan, "coverage", coverage);
}

base::Error Construct::CheckpointOp() {
  if (controller_) {
    bool force = opts_.control.max_temporary_bytes != 0;
    if (base::Error err = controller_->Check(force)) return err;
  }
  if (base::Error w = journal_ ? journal_->err() : base::Error(); w) {
    if (scancontrol::IsNoSpace(w)) return w;
    return scancontrol::NewStopError(
        std::string(scancontrol::kTemporaryStorageError), w.Message());
  }
  return {};
}

base::Result<Manifest> Construct::Run(const base::Context& parent) {
  start_ = SteadyClock::now();
  // The scan's, the copy's and the sorts' threads each allocate in an arena
  // of their own, and glibc keeps free at the top of every such arena up to
  // the trim threshold: with the 16 MiB the program starts with, those
  // free tops stayed resident beside the copy and the indexes' columns
  // (about 11 MiB of the peak on /usr and on a tree of a million entries)
  // and until the process ended, whose teardown then freed them on the
  // way out (8-11 ms). At 1 MiB they go back as they are freed, for about
  // 2,000 more page faults in a build.
  base::LowTrim low_trim(1 << 20);
  // 1-2: the work scope and the build's own 3 MiB.
  base::Result<std::unique_ptr<internal::membudget::Job>> work =
      internal::membudget::Work(parent, opts_.control.memory_bytes);
  if (!work) return base::Fail(work.error());
  scope_ = (*work)->scope();
  base::Context ctx = internal::membudget::WithScope(parent, scope_);
  opts_.control.memory = scope_;
  if (!scope_.Try(kBuildReservation)) {
    return base::Fail(internal::membudget::kErrExhausted);
  }
  reserved_ = true;
  base::ScopeExit release_reservation([&] {
    if (reserved_) scope_.Release(kBuildReservation);
  });
  // 3-5
  if (opts_.control.min_free_bytes == 0) {
    opts_.control.min_free_bytes = kDefaultMinFreeBytes;
  }
  std::string dir = store_.Dir(opts_.name);
  std::string tmpl = dir + "/staging-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::NewPathError("mkdir", tmpl, errno));
  }
  staging_ = tmpl;
  build_dir_ = staging_;
  Step("staging");
  // 6-8
  result_.schema_version = 1;
  result_.id = SnapshotID(opts_.name);
  result_.name = opts_.name;
  result_.root = base_.generation != 0 ? base_.root : opts_.root;
  result_.disk = opts_.disk;
  result_.capacity = ExactFrom(opts_.disk);
  result_.excluded_store = store_.root;
  result_.coverage = "partial";
  job_.id = base::PathBase(staging_);
  job_.name = opts_.name;
  job_.state = "running";
  job_.base_generation = base_.generation;
  job_.started_at = base::Time::NowUTC();
  journal_ = std::make_unique<Journal>(dir + "/last-job.json",
                                       opts_.journal_clock, &store_.FileEnv());
  if (base::Error err = journal_->Start(job_)) {
    base::IgnoreError(clistore::RemoveTree(staging_));
    return base::Fail(err);
  }
  Step("journal");
  // The manifest's store footprint, but for this snapshot's own entries,
  // which the build changes, is walked beside the scan.
  footprint_.Start(store_.root, dir, "generations");
  // 9: from here on the finisher runs on every return.
  base::Error err = Body(ctx);
  // A failed build's file is not published: its flushes no longer matter.
  base::IgnoreError(flusher_.Stop());
  if (db_) {
    // A failed build's staged writes still reach its tree file, which may
    // be kept as a draft.
    if (base::Error unstage = db_->Unstage()) {
      err = err ? base::Join({err, unstage}) : unstage;
    }
    // A tree file without the root's node holds nothing to inspect: the
    // scan failed before its first record.
    has_root_ = !db_->View([&](bs::Tx& tx) -> base::Error {
      base::Result<Node> n = writer_.read(tx, "");
      return n ? base::Error() : n.error();
    });
    base::Error close = db_->Close();
    db_.reset();
    if (close) err = err ? base::Join({err, close}) : close;
  }
  err = Finish(err, ctx);
  if (err) return base::Fail(err);
  return result_;
}

base::Error Construct::Body(const base::Context& parent) {
  // 10-12
  scancontrol::Options copts = opts_.control;
  copts.progress = [this](scancontrol::Progress p) {
    OnControllerProgress(std::move(p));
  };
  // Every write into the staging directory while the scan runs is counted:
  // the tree file's and its staging files' (through the store) and the
  // scan's own ledger and spill files (the scan counts those itself), so
  // the periodic storage checks need not probe the disk every time. A
  // caller's own meter, when it passed one, is kept.
  std::shared_ptr<scancontrol::WriteMeter> meter = copts.written;
  if (!meter) {
    meter = std::make_shared<scancontrol::WriteMeter>();
    copts.written = meter;
  }
  controller_ = std::make_unique<scancontrol::Controller>(opts_.root, copts);
  if (base::Error err = controller_->SetWorkspace(staging_)) return err;
  base::Context ctx = parent.WithValue(
      kCheckpointKey,
      std::make_shared<const CheckpointFn>([this] { return CheckpointOp(); }));
  if (!opts_.control.disable_metrics) {
    ctx = ctx.WithValue(kTimingsKey, std::make_shared<const TimingsSlot>(
                                         TimingsSlot{&timings_}));
  }
  // 13: a refresh starts from a copy of the base generation's tree file.
  bool refresh = static_cast<bool>(prepare_) || !opts_.seed_tree.empty();
  if (refresh) {
    if (base::Error err = controller_->Finalizing()) return err;
    auto copy_start = SteadyClock::now();
    if (base::Error err =
            CopyFile(ctx,
                     opts_.seed_tree.empty()
                         ? store_.GenerationDir(opts_.name, base_.generation) +
                               "/tree.db"
                         : opts_.seed_tree,
                     staging_ + "/tree.db")) {
      return err;
    }
    timings_.copy_millis = Millis(SteadyClock::now() - copy_start);
    struct stat copied;
    if (::stat((staging_ + "/tree.db").c_str(), &copied) == 0) {
      meter->Add(static_cast<uint64_t>(copied.st_size));
    }
  }
  // 14-17
  base::Result<std::unique_ptr<bs::DB>> db = OpenTreeFile(
      staging_ + "/tree.db", false, &store_.FileEnv(),
      [meter](uint64_t n) { meter->Add(n); },
      refresh ? std::vector<std::string>() : writer_.buckets);
  if (!db) return db.error();
  db_ = std::move(*db);
  if (refresh) {
    if (base::Error err = writer_.validate(*db_)) {
      return FormatError(err, opts_.name);
    }
    if (prepare_) {
      if (base::Error err = prepare_(ctx, *db_)) return err;
    }
  } else if (base::Error err = db_->Update(
                 [&](bs::Tx& tx) { return writer_.initialize(tx); })) {
    return FormatError(err, opts_.name);
  }
  Step("prepared");
  // A fresh tree file's buckets that recording only writes are staged: the
  // store fills each on a thread of its own and copies it in after the
  // last flush (same bytes, written beside the recorder's own). `nodes` is
  // one of them: the recorder's putter of a fresh file never reads it. Nor
  // `paths`, while the scan keeps to its walk order: the recorder then
  // knows every id it needs (PathFrontier), and the inserts of the largest
  // bucket leave the writer's thread for one of their own.
  // `nodes` and `names` take their keys, node ids, in the order they are
  // drawn, and `order` its keys in path order, which is the walk's order
  // for files; so their rows are laid out as pages directly, without
  // SQLite's per-row cost; the directories' second reports rewrite their
  // `nodes` rows on the pages held back for them.
  // `paths` too: its keys come nearly in order (a directory's files before
  // its subdirectories' trees), so they pass through a window that sorts
  // them first, and the few that come too late for it go in after the
  // copy; its rows are read for the sorted indexes from its own pages
  // while the others are copied in. Its SQLite inserts were the scan's
  // busiest writer thread, and their page splits left a tenth of its
  // pages unused.
  uint64_t stage_reserved = 0;
  base::ScopeExit release_stage([&] {
    if (stage_reserved != 0) scope_.Release(stage_reserved);
  });
  // A scan that records a few records, or none, writes them in place:
  // setting the staged buckets up and copying them in would cost more.
  if (!refresh && opts_.test_writer == nullptr && !opts_.few_records) {
    // `nodes`, then `paths`, then `children`'s window, too only while the
    // scan keeps its room beside them: a small budget stages the other
    // five, or none.
    internal::membudget::Stats st = scope_.GetStats();
    uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
    std::vector<std::string_view> buckets = {kChildren, kInodePaths, kOrder,
                                             kInodes, kNames};
    uint64_t want = kRecordStageReservation;
    for (std::string_view more : {kNodes, kPaths}) {
      uint64_t cost =
          kRecordStageBucket +
          (more == kPaths ? kRecordStagePathsWindow : bs::kHoldPageBytes);
      if (free < want + cost + kScanRoom) break;
      buckets.push_back(more);
      want += cost;
    }
    std::vector<std::string_view> windowed = {kPaths};
    std::vector<std::string_view> paged = {kNodes, kNames, kOrder, kPaths};
    // `children` too, with room for its window: its keys, a parent's id
    // and a name, come in the order the directories are listed, which is
    // the order their ids are drawn in, so it is laid out as pages as
    // `paths` is, instead of through SQLite's inserts into a scratch file.
    if (buckets.back() == kPaths &&
        free >= want + kRecordStagePathsWindow + kScanRoom) {
      windowed.push_back(kChildren);
      paged.push_back(kChildren);
      want += kRecordStagePathsWindow;
    }
    // The paged buckets write their pages straight into the file as they
    // fill, so they are not copied after the scan, and the file is flushed
    // in the background from the start (no bucket is written in place
    // through SQLite, whose writes the writeback would slow). `nodes` holds
    // the few recent pages whose directories' second reports have not come
    // (they come soon: the recorder keeps the walk's order) and takes them
    // there, so each page is written once. Not `children`: a directory's
    // listing is keyed by its id, drawn when its parent was listed, and
    // comes after its earlier siblings' whole subtrees, so a fifth of its
    // keys come too late for the window (on a tree of a million entries);
    // its pages of its own are merged with those late keys into the file
    // after the scan, where SQLite spliced them into its pages one by one.
    std::vector<std::string_view> direct = {kNodes, kNames, kOrder, kPaths};
    // `inode-paths` too, with room for its sort: its keys, the files'
    // device and inode numbers, come in no order the walk keeps, so its
    // rows are sorted a chunk at a time as they come and laid out as pages
    // from the sorted runs at Unstage, instead of going through SQLite's
    // inserts into a scratch file, which spliced each row into the middle
    // of its table while the scan ran.
    std::vector<std::string_view> sorted;
    if (windowed.back() == kChildren &&
        free >= want + kRecordStageSortRun + kScanRoom) {
      sorted.push_back(kInodePaths);
      want += kRecordStageSortRun;
    }
    if (scope_.Try(want)) {
      stage_reserved = want;
      base::Result<std::vector<std::string>> staged =
          db_->Stage(buckets, windowed, paged, direct, sorted);
      if (!staged) return staged.error();
      flusher_.Start({staging_ + "/tree.db"},
                     TreeFlushOptions(opts_.test_flush));
    }
  }
  // 18
  uint64_t queue_reserved = 0;
  base::ScopeExit release_queue([&] {
    if (queue_reserved != 0) scope_.Release(queue_reserved);
  });
  Recorder recorder(
      db_.get(), refresh_dir_, writer_.put, [ctx] { return Checkpoint(ctx); },
      !refresh && opts_.test_writer == nullptr);
  // A fresh tree file is written while the scan goes on: nothing else uses
  // it until the recorder's last flush below. A few batches may wait for
  // the writer, so the scan does not stop for a slow one, only while the
  // scope keeps its room for the scan beside them.
  bool background = !refresh && opts_.test_writer == nullptr;
  size_t depth = 1;
  internal::membudget::Stats room = scope_.GetStats();
  uint64_t room_free = room.limit > room.used ? room.limit - room.used : 0;
  if (background && room_free >= kRecordQueueReservation + kScanRoom &&
      scope_.Try(kRecordQueueReservation)) {
    queue_reserved = kRecordQueueReservation;
    depth = kRecordQueueDepth;
  }
  recorder.SetBackground(background, depth);
  // 19-20
  ScanSettings settings;
  settings.control = opts_.control;
  settings.control.written = meter;
  settings.control.progress = [this](scancontrol::Progress p) {
    OnScanProgress(std::move(p));
  };
  settings.root = opts_.root;
  settings.temp_dir = staging_;
  settings.resource_root = staging_;
  settings.exclude_path = store_.root;
  settings.validate = opts_.validate;
  settings.observe = [&recorder](const ScanRecord& r) {
    return recorder.Observe(r);
  };
  Scanner scan = opts_.scan ? opts_.scan : Scanner(DiskScan);
  auto scan_start = SteadyClock::now();
  base::JsonValue scan_result = base::JsonValue::Object();
  base::Error scan_err = scan(ctx, opts_.disk, settings, &scan_result);
  // 21
  graceful_ = scancontrol::IsGracefulStop(scan_err);
  result_.scan = scan_result;
  result_.scan_started_at = MemberTime(scan_result, "startedAt");
  result_.updated_at = base::Time::NowUTC();
  // 22-25
  if (LowStorage(scan_err)) return scan_err;
  if (base::Error err = recorder.Flush()) return err;
  // From here on a large file is flushed in the background (from the start
  // when its staged buckets write their pages into it, above): what the
  // recording wrote into it reaches stable storage while Unstage and
  // finalize run. (Not while the scan runs otherwise: writeback then slows
  // the recorder's in-place writes.)
  flusher_.Start({staging_ + "/tree.db"}, TreeFlushOptions(opts_.test_flush));
  // The scan's threads freed what they allocated, but the allocator keeps
  // most of it in its arenas: the copy of the staged buckets and the
  // sorted indexes' columns would come on top of it (about 15 MiB of the
  // peak on a tree of a million entries). Its whole free pages go back
  // first.
  ::malloc_trim(0);
  // A plain build whose finalize only builds the sorted indexes (the scan
  // gave the hard-link owners and the directories' totals) reads `paths`
  // for them beside the copy of the staged buckets: `paths` is whole once
  // its stager stops, and nothing after changes it.
  bool plain = refresh_dir_.empty() && !refresh && !opts_.after_scan;
  bool owners = plain && opts_.test_writer == nullptr &&
                MemberBool(scan_result, "ownerIdentities");
  bool summaries = plain && MemberBool(scan_result, "directorySummaries");
  std::unique_ptr<IndexesAhead> ahead;
  if (!scan_err && owners && summaries) {
    // Without one (no room beside the staged buckets), finalize reads the
    // paths itself, as it would have.
    base::Result<std::unique_ptr<IndexesAhead>> prepared =
        IndexesAhead::Prepare(ctx, *db_);
    if (prepared) ahead = std::move(*prepared);
  }
  auto unstage_start = SteadyClock::now();
  if (ahead) {
    // Once the paths are read, the indexes' keys are sorted beside the
    // rest of the copy.
    if (base::Error err = db_->UnstageReading(
            kPaths,
            [&](std::string_view key, std::string_view value) {
              return ahead->Row(key, value);
            },
            [&] { ahead->RowsRead(); })) {
      return err;
    }
    ahead->read = true;
  } else if (base::Error err = db_->Unstage()) {
    return err;
  }
  if (stage_reserved != 0) {
    scope_.Release(stage_reserved);
    stage_reserved = 0;
  }
  if (queue_reserved != 0) {
    scope_.Release(queue_reserved);
    queue_reserved = 0;
  }
  timings_.scan_millis = Millis(SteadyClock::now() - scan_start);
  timings_.record_write_millis =
      Millis(recorder.write_time() + (SteadyClock::now() - unstage_start));
  if (scan_err && !graceful_) return scan_err;
  bool scan_complete = MemberBool(scan_result, "complete");
  if (!scan_complete && !graceful_) {
    if (!(MemberUint(scan_result, "errorCount") > 0 &&
          MemberString(scan_result, "stopReason") == "unreadable_ranges")) {
      return kErrIncomplete;
    }
  }
  // 26: ranges below the refreshed directory; the base's gaps carried.
  if (!refresh_dir_.empty()) {
    CarryRanges(&scan_result);
    result_.scan = scan_result;
    scan_complete = MemberBool(scan_result, "complete");
  }
  Step("scanned");
  // 27-30
  if (base::Error err = controller_->Finalizing()) return err;
  auto finalize_start = SteadyClock::now();
  if (opts_.after_scan) {
    if (base::Error err = opts_.after_scan(ctx, *db_)) return err;
  }
  base::Context fctx =
      ctx.WithValue(kOwnersKey, std::make_shared<const bool>(owners))
          .WithValue(kSummariesKey, std::make_shared<const bool>(summaries))
          .WithValue(kIndexesAheadKey, std::make_shared<const IndexesAheadSlot>(
                                           IndexesAheadSlot{ahead.get()}));
  base::Error finalized = writer_.finalize(fctx, *db_);
  // Nothing writes the tree file after finalize: the publication's sync
  // starts now, beside the freeing of the indexes' memory and the removal
  // of their sorted runs (which waits for the device to discard their
  // blocks), the checks below and the journal's last writes.
  SyncAhead sync([this] { return db_->Sync(); });
  if (!finalized) sync.Start();
  // A failed finalize's indexes go at once: their loaders may still hold
  // the file.
  if (finalized) {
    ahead.reset();
    return finalized;
  }
  // The indexes' memory, reservations and sorted runs' directory go on a
  // thread of their own: the directory's removal waits for the device to
  // discard its block (10-30 ms here), which then goes on beside the sync.
  // What depends on them waits for that thread: the staging budget's
  // check, the reservations' check and the store's footprint (taken after
  // the sync, or on the way out when the build stops before).
  std::thread freeing;
  bool footprint_due = false;
  auto freed = [&] {
    if (freeing.joinable()) freeing.join();
  };
  auto take_footprint = [&] {
    freed();
    result_.store_footprint_bytes = footprint_.Total();
    footprint_due = false;
  };
  base::ScopeExit free_indexes([&] {
    freed();
    if (footprint_due) take_footprint();
  });
  try {
    freeing = std::thread([&ahead] { ahead.reset(); });
  } catch (const std::system_error&) {
    ahead.reset();
  }
  timings_.finalize_millis = Millis(SteadyClock::now() - finalize_start);
  Step("finalized");
  // 31-34 (the reservations' check follows the sync)
  if (opts_.control.max_temporary_bytes != 0) {
    freed();
    if (Footprint(staging_) > opts_.control.max_temporary_bytes) {
      return scancontrol::NewStopError(
          std::string(scancontrol::kTemporaryBudgetExceeded),
          "snapshot staging exceeds --max-temp-bytes");
    }
  }
  Node root_node;
  if (base::Error err = db_->View([&](bs::Tx& tx) -> base::Error {
        base::Result<Node> n = writer_.read(tx, "");
        if (!n) return n.error();
        root_node = std::move(*n);
        return {};
      })) {
    return err;
  }
  has_root_ = true;
  std::string manifest_root = base_.generation != 0 ? base_.root : opts_.root;
  base::Result<std::string> identity = clistore::FileIdentity(manifest_root);
  if (!identity) return identity.error();
  // 35-37
  generation_ =
      NextGeneration(store_.Dir(opts_.name),
                     std::max(base_.generation, opts_.generation_floor));
  result_.generation = generation_;
  result_.root = manifest_root;
  result_.root_identity = *identity;
  result_.complete = root_node.complete && scan_complete;
  result_.coverage = result_.complete ? "observed" : "partial";
  result_.full_scan_finished_at = MemberTime(scan_result, "finishedAt");
  result_.updated_at = base::Time::NowUTC();
  footprint_due = true;
  result_.root_node = root_node;
  if (base_.generation != 0 && !refresh_dir_.empty()) {
    result_.scan_started_at = base_.scan_started_at;
    result_.full_scan_finished_at = base_.full_scan_finished_at;
    result_.refresh_dir = refresh_dir_;
    result_.mixed_observation_times = true;
    result_.disk = base_.disk;
    result_.capacity = ExactFrom(base_.disk);
  }
  // 38-40
  if (!PublishedCoverage(result_)) return kErrIncomplete;
  if (graceful_ && base_.complete &&
      opts_.keep_existing_complete_on_graceful_stop) {
    return scan_err;
  }
  if (base::Error err = ctx.Err()) return err;
  if (opts_.validate) {
    if (base::Error err = opts_.validate()) return err;
  }
  if (opts_.before_publish) {
    if (base::Error err = opts_.before_publish()) return err;
  }
  if (base::Error err = ctx.Err()) return err;
  if (opts_.validate) {
    if (base::Error err = opts_.validate()) return err;
  }
  // 41-48: the publication sequence, in this order. The journal's records
  // were written beside the build: the "running" one is durable before the
  // generation is, and one that could not be written fails the build.
  if (base::Error err = journal_->Flush()) return err;
  if (base::Error err = controller_->CheckFreeSpace()) return err;
  auto publish_start = SteadyClock::now();
  // No background flush starts any more; the sync runs beside the one in
  // progress, which still has to have succeeded.
  flusher_.RequestStop();
  base::Error synced = sync.Wait();
  base::Error flushed = flusher_.Stop();
  if (flushed) return flushed;
  if (synced) return synced;
  base::Error close = db_->Close();
  db_.reset();
  if (close) return close;
  take_footprint();
  internal::membudget::Stats st = scope_.GetStats();
  if (scope_ && st.used != kBuildReservation) {
    uint64_t extra =
        st.used > kBuildReservation ? st.used - kBuildReservation : 0;
    return base::NewError(
        "capacity memory reservation leak before publication: " +
        std::to_string(extra) + " bytes");
  }
  if (base::Error err = controller_->CheckFreeSpace()) return err;
  base::Env& env = store_.FileEnv();
  if (base::Error err =
          clistore::AtomicJSON(staging_ + "/manifest.json", result_, env)) {
    return err;
  }
  Step("manifest");
  std::string gen_dir = store_.GenerationDir(opts_.name, generation_);
  if (base::Error err = env.Rename(staging_, gen_dir)) return err;
  renamed_ = true;
  build_dir_ = gen_dir;
  Step("renamed");
  if (base::Error err = env.SyncDir(store_.Dir(opts_.name) + "/generations")) {
    return err;
  }
  if (base::Error err = controller_->SetWorkspace(gen_dir)) return err;
  if (base::Error err = clistore::AtomicJSON(
          store_.Dir(opts_.name) + "/current.json", result_, env)) {
    return err;
  }
  timings_.publish_millis = Millis(SteadyClock::now() - publish_start);
  published_ = true;
  Step("published");
  return {};
}

base::Error Construct::Finish(base::Error err, const base::Context& ctx) {
  // 1: a changed storage destination: touch nothing.
  if (opts_.control.storage_check) {
    base::Error serr = opts_.control.storage_check(true);
    if (IsStorageReason(serr, "storage_changed")) {
      return err ? base::Join({err, serr}) : serr;
    }
  }
  // 2
  if (!published_ && renamed_) {
    Manifest cur;
    if (!ReadJSON(store_.Dir(opts_.name) + "/current.json", &cur) &&
        cur.generation == generation_) {
      published_ = true;
    }
  }
  // 3
  job_.finished_at = base::Time::NowUTC();
  timings_.total_millis = Millis(SteadyClock::now() - start_);
  if (reserved_) {
    scope_.Release(kBuildReservation);
    reserved_ = false;
  }
  // 4
  finishing_ = true;
  if (controller_) {
    base::Error finish_err = err;
    bool complete = published_ && result_.complete;
    std::string stop = MemberString(result_.scan, "stopReason");
    if (published_ && !result_.complete &&
        (stop == scancontrol::kUserFinished ||
         stop == scancontrol::kTimeLimit)) {
      finish_err = scancontrol::NewStopError(
          stop, "capacity traversal finished early: " + stop);
    }
    controller_->Finish(complete, finish_err);
  }
  if (published_) {
    job_.state = "succeeded";
  } else {
    bool cancelled = base::Is(err, base::kErrCanceled) ||
                     base::Is(err, base::kErrDeadlineExceeded);
    job_.state = cancelled ? "canceled" : "failed";
    job_.error = err ? err.Message() : "";
    bool controlled = scancontrol::IsStop(err) ||
                      base::Is(err, internal::membudget::kErrExhausted);
    bool remove = LowStorage(err) ||
                  (opts_.keep_existing_complete_on_graceful_stop &&
                   scancontrol::IsGracefulStop(err)) ||
                  (opts_.control.storage_check && (controlled || ctx.Done()));
    if (remove) {
      base::Error rerr = clistore::RemoveTree(build_dir_);
      if (!rerr) {
        job_.staging_removed = true;
        SetMember(job_.progress, "temporaryBytes", JsonUint(0));
      } else {
        base::Error wrapped =
            base::WithCause("remove snapshot staging " +
                                base::Quote(build_dir_) + ": " + rerr.Message(),
                            rerr);
        err = base::Join({err, wrapped});
        job_.error = err.Message();
      }
    } else if (!renamed_) {
      // A draft is kept only when there is something to read back: a tree
      // file that holds at least the root's node. A scan that failed before
      // recording anything leaves no draft, like one that failed before the
      // tree file existed.
      if (!has_root_) {
        base::IgnoreError(clistore::RemoveTree(staging_));
      } else {
        job_.draft = base::PathBase(staging_);
        Manifest draft = result_;
        draft.complete = false;
        base::IgnoreError(clistore::AtomicJSON(staging_ + "/manifest.json",
                                               draft, store_.FileEnv()));
      }
    }
  }
  // 7
  // The records handed over before are written first; the final one
  // then replaces them, and is written (and synced) before the build ends.
  base::IgnoreError(journal_->Flush());
  timings_.progress_writes = journal_->writes() + 1;
  timings_.progress_write_millis = Millis(journal_->write_time());
  job_.timings = timings_;
  base::IgnoreError(journal_->Save(true, job_));
  base::Error werr = journal_->Close();
  if (werr) err = err ? base::Join({err, werr}) : werr;
  return err;
}

}  // namespace

disk::Disk DiskFromJson(const base::JsonValue& j) {
  return DiskFromJsonImpl(j);
}

disk::SpaceOptions SpaceOptionsFor(const ScanSettings& settings) {
  disk::SpaceOptions o;
  o.control = settings.control;
  o.root = settings.root;
  o.temp_dir = settings.temp_dir;
  o.resource_root = settings.resource_root;
  o.exclude_path = settings.exclude_path;
  o.validate = settings.validate;
  // The scan's record is the store's: handed on as it is.
  o.observe = settings.observe;
  return o;
}

base::Error DiskScan(const base::Context& ctx, const base::JsonValue& disk,
                     const ScanSettings& settings, base::JsonValue* result) {
  disk::SpaceOptions o = SpaceOptionsFor(settings);
  if (MemberString(disk, "id").empty()) {
    disk::DirectorySpaceResult res;
    base::Error err = disk::ScanDirectorySpace(ctx, std::move(o), &res);
    *result = AsJsonValue(res);
    return err;
  }
  disk::SpaceResult res;
  base::Error err =
      disk::ScanSpace(ctx, DiskFromJsonImpl(disk), std::move(o), &res);
  *result = AsJsonValue(res);
  return err;
}

bool LowStorage(const base::Error& err) {
  if (!err) return false;
  std::string reason = scancontrol::Reason(err, false);
  return reason == scancontrol::kTemporarySpaceLow ||
         reason == scancontrol::kTemporarySpaceFull ||
         scancontrol::IsNoSpace(err);
}

uint64_t NextGeneration(const std::string& snapshot_dir, uint64_t floor) {
  uint64_t top = floor;
  DIR* d = ::opendir((snapshot_dir + "/generations").c_str());
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      uint64_t n = 0;
      bool deleting = false;
      if (GenerationEntry(e->d_name, &n, &deleting) && n > top) top = n;
    }
    ::closedir(d);
  }
  return top + 1;
}

base::Error CopyFile(const base::Context& ctx, const std::string& from,
                     const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::NewPathError("open", from, errno);
  base::ScopeExit close_in([in] { ::close(in); });
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return base::NewPathError("open", to, errno);
  auto close_out = [&]() -> base::Error {
    if (::close(out) != 0) return base::NewPathError("close", to, errno);
    return {};
  };
  if (base::Error err = Checkpoint(ctx)) {
    base::IgnoreError(close_out());
    return err;
  }
  if (::ioctl(out, FICLONE, in) == 0) {
    base::Error err = Checkpoint(ctx);
    base::Error c = close_out();
    if (err && c) return base::Join({err, c});
    return err ? err : c;
  }
  base::Error err;
  // The kernel copies between the two files' pages itself, in chunks with
  // a checkpoint before each: several times faster than moving the bytes
  // through a buffer of ours. A file system that cannot (an error before
  // anything was copied, or a short copy) leaves the rest to the loop
  // below, which goes on from where the kernel stopped (both offsets
  // advanced).
  // Each chunk copied is sent on its way to the disk at once (writeback
  // started, not waited for): a large copy then leaves few dirty pages
  // behind, so it does not stall in the kernel's dirty-page throttling,
  // nor does the sync before publication wait for the whole file.
  constexpr size_t kKernelChunk = 8u << 20;
  off_t copied = 0;
  for (;;) {
    if ((err = Checkpoint(ctx))) break;
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
    if (n > 0) {
      // Only a hint: a failure changes nothing of the copy.
      ::sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // 0: the end, or a file the kernel copies nothing of
  }
  std::vector<char> buf;
  for (;;) {
    if (err) break;
    if ((err = Checkpoint(ctx))) break;
    if (buf.empty()) buf.resize(1 << 20);
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::NewPathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = base::NewPathError("write", to, errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  base::Error c = close_out();
  if (err && c) return base::Join({err, c});
  return err ? err : c;
}

uint64_t Footprint(const std::string& dir) {
  uint64_t total = 0;
  WalkTree(dir, [&](const struct stat& st) {
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  });
  return total;
}

namespace {

uint64_t Allocated(const struct stat& st) {
  return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

}  // namespace

uint64_t AllocatedFootprint(const std::string& dir) {
  uint64_t total = 0;
  WalkTree(dir, [&](const struct stat& st) { total += Allocated(st); });
  return total;
}

namespace {

// The allocated bytes of the entry `name` of the directory open at `at`
// and, when it is a directory, of every entry below it but its own entry
// named `skip` (when given).
uint64_t EntryFootprintAt(int at, const char* name, const char* skip) {
  struct stat st;
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  uint64_t total = Allocated(st);
  if (S_ISDIR(st.st_mode)) {
    int sub = ::openat(at, name, kSubdirFlags);
    if (sub >= 0) {
      WalkTreeAt(
          sub, [&](const struct stat& s) { total += Allocated(s); }, skip);
    }
  }
  return total;
}

}  // namespace

FootprintAhead::~FootprintAhead() {
  if (thread_.joinable()) thread_.join();
}

void FootprintAhead::Start(std::string root, std::string own,
                           std::string keep) {
  root_ = std::move(root);
  keep_ = std::move(keep);
  const size_t n = root_.size();
  if (own.size() <= n + 1 || own.compare(0, n, root_) != 0 || own[n] != '/' ||
      own.find('/', n + 1) != std::string::npos) {
    return;
  }
  own_name_ = own.substr(n + 1);
  try {
    thread_ = std::thread([this] {
      int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      uint64_t total = 0;
      int own_fd = ::openat(fd, own_name_.c_str(), kSubdirFlags);
      WalkTreeAt(
          fd, [&](const struct stat& s) { total += Allocated(s); },
          own_name_.c_str());
      if (own_fd >= 0) {
        total += EntryFootprintAt(own_fd, keep_.c_str(), nullptr);
        ::close(own_fd);
      }
      early_ = total;
    });
  } catch (const std::system_error&) {
    // No thread: the whole store is walked when the figure is asked.
  }
}

uint64_t FootprintAhead::Total() {
  if (!thread_.joinable()) return AllocatedFootprint(root_);
  thread_.join();
  uint64_t total = early_;
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return total;
  total += EntryFootprintAt(fd, own_name_.c_str(), keep_.c_str());
  ::close(fd);
  return total;
}

const DatabaseWriter& CompactWriter() {
  static const DatabaseWriter* w = new DatabaseWriter{
      .buckets = {kInitialBuckets.begin(), kInitialBuckets.end()},
      .initialize = InitializeCompact,
      .put = PutNodeCompact,
      .read = GetNodeCompact,
      .finalize = FinalizeCompact,
      .validate = ValidateDB,
  };
  return *w;
}

base::Result<Manifest> ConstructGeneration(const Store& store,
                                           const base::Context& ctx,
                                           std::string refresh_dir,
                                           PrepareFn prepare, BuildOptions opts,
                                           Manifest base) {
  Construct c(store, std::move(opts), std::move(base), std::move(refresh_dir),
              std::move(prepare));
  return c.Run(ctx);
}

base::Result<Manifest> BuildGeneration(const Store& store,
                                       const base::Context& ctx,
                                       BuildOptions opts) {
  // 1-2
  base::Result<std::string> root = clistore::Canonical(opts.root);
  if (!root) return base::Fail(root.error());
  if (base::PathWithin(store.root, *root)) {
    return base::Fail(base::WithCause(kErrInvalidRequest.Message() +
                                          ": snapshot store cannot contain its "
                                          "source",
                                      kErrInvalidRequest));
  }
  // 3
  base::Result<clistore::BuildLock> locks =
      store.Acquire(ctx, opts.name, opts.locks);
  if (!locks) return base::Fail(locks.error());
  base::ScopeExit release([&] { base::IgnoreError(locks->Close()); });
  // 4-5
  Manifest base;
  base::Result<Manifest> current = store.CurrentUnchecked(opts.name);
  if (current) {
    base = std::move(*current);
  } else if (!base::IsNotExist(current.error())) {
    return base::Fail(current.error());
  }
  if (opts.expected_generation != 0 &&
      opts.expected_generation != base.generation) {
    return base::Fail(kErrChanged);
  }
  // 6-8
  base::Result<std::string> identity = clistore::FileIdentity(*root);
  if (!identity) return base::Fail(identity.error());
  if (base.generation != 0 &&
      (base.root != *root || base.root_identity != *identity)) {
    return base::Fail(kErrChanged);
  }
  opts.root = *root;
  std::function<base::Error()> caller = opts.validate;
  std::string want = *identity;
  std::string canonical = *root;
  opts.validate = [caller, want, canonical]() -> base::Error {
    base::Result<std::string> now = clistore::FileIdentity(canonical);
    if (!now || *now != want) return kErrChanged;
    return caller ? caller() : base::Error();
  };
  // 9
  return ConstructGeneration(store, ctx, "", nullptr, std::move(opts),
                             std::move(base));
}

}  // namespace zodoriduvi::spacesnapshot
