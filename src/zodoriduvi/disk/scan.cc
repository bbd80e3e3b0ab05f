#include "zodoriduvi/disk/scan.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/oserror.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "leveldb/cache.h"
#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/write_batch.h"
#include "walker/fs_source.h"
#include "walker/walk.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::disk {
namespace {

namespace membudget = internal::membudget;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kScanReserve = 1048576;
constexpr uint64_t kLedgerReserve = 4194304;
constexpr int64_t kEntryBudget = 4096;
constexpr size_t kMaxIssues = 10;
constexpr size_t kMaxDecisions = 64;
constexpr uint64_t kEntryCost = 384;
constexpr uint64_t kMapCost = 256;
constexpr std::string_view kWorkspacePrefix = "vevezuza-disk-space-";

// The bytes a map entry keyed by `path` holds on the memory scope.
uint64_t MapCost(std::string_view path) { return 2 * path.size() + kMapCost; }

// The directory part of a relative path: everything before its last "/".
// Called for every entry with paths of a few hundred bytes: memrchr reads
// them a vector at a time, where rfind tests one byte after another.
std::string_view DirPart(std::string_view p) {
  const void* slash = p.empty() ? nullptr : memrchr(p.data(), '/', p.size());
  return slash == nullptr
             ? std::string_view()
             : p.substr(0, static_cast<const char*>(slash) - p.data());
}

// A LevelDB status as an error. LevelDB reports a full disk only in its
// text; the errno is put back so that the scan can tell it as a stop.
base::Error LedgerError(const leveldb::Status& s) {
  std::string text = s.ToString();
  for (int e : {ENOSPC, EDQUOT}) {
    if (s.IsIOError() && text.find(std::strerror(e)) != std::string::npos) {
      return base::WithCause(text, base::Errno(e));
    }
  }
  return base::NewError(
      text, s.IsCorruption() ? base::Category::kCorrupt : base::Category::kIO);
}

// LevelDB's info log would write a LOG file into the ledger; nothing reads
// it.
class NullLogger final : public leveldb::Logger {
 public:
  void Logv(const char*, va_list) override {}
};

// LevelDB's files with every byte appended to them counted on the scan's
// write meter (when there is one), so the controller knows what the ledger
// adds to the workspace between measurements (compactions included: they
// run on LevelDB's own thread, which the meter allows).
//
// A flush leaves the bytes in the file's own buffer: LevelDB flushes its
// log after every put, one write call per hard link met, and nothing reads
// the log of a ledger that is never reopened. The buffer still goes out
// when it fills, at a sync and at the close (tables are synced and closed
// before they are read).
class CountingFile final : public leveldb::WritableFile {
 public:
  CountingFile(leveldb::WritableFile* f, scancontrol::WriteMeter* meter)
      : f_(f), meter_(meter) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    if (meter_ != nullptr) meter_->Add(data.size());
    return f_->Append(data);
  }
  leveldb::Status Close() override { return f_->Close(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return f_->Sync(); }

 private:
  std::unique_ptr<leveldb::WritableFile> f_;
  scancontrol::WriteMeter* meter_;
};

class CountingEnv final : public leveldb::EnvWrapper {
 public:
  // `meter` may be null: the files then only keep their flushes.
  explicit CountingEnv(std::shared_ptr<scancontrol::WriteMeter> meter)
      : EnvWrapper(leveldb::Env::Default()), meter_(std::move(meter)) {}
  leveldb::Status NewWritableFile(const std::string& name,
                                  leveldb::WritableFile** out) override {
    return Wrap(target()->NewWritableFile(name, out), out);
  }
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** out) override {
    return Wrap(target()->NewAppendableFile(name, out), out);
  }

 private:
  leveldb::Status Wrap(leveldb::Status s, leveldb::WritableFile** out) {
    if (s.ok()) *out = new CountingFile(*out, meter_.get());
    return s;
  }
  std::shared_ptr<scancontrol::WriteMeter> meter_;
};

// The scan's hard-link ledger: identities of inodes with more than one link
// that the walk has met. The first kHeldIdentities are held in memory; past
// them every identity moves to a LevelDB database in `dir` and the rest go
// there too, gathered in memory up to kHeldIdentities and written as one
// batch, so memory stays bounded. Most trees never get that far, and
// their scans never make the database (whose creation syncs its files).
//
// Beside the database, a fixed bit filter of the identities put (no
// identity can be told from it): an identity whose bits are not all set was
// never put, so the first sight of an inode, half of the ledger's questions
// or more, is answered without a lookup (which, for a key it does not hold,
// reads every table file that may hold it). The held identities, the
// filter's bytes, LevelDB's buffer and cache all come out of the ledger's
// reservation.
class Ledger {
 public:
  // Identities held in memory before the ledger moves to disk.
  static constexpr size_t kHeldIdentities = 1024;

  // Nothing is made in `dir` until the ledger outgrows its memory; `meter`,
  // when set, then counts every byte the ledger writes.
  Ledger(std::string dir, std::shared_ptr<scancontrol::WriteMeter> meter)
      : dir_(std::move(dir)), meter_(std::move(meter)) {}
  ~Ledger() {
    if (writer_.joinable()) writer_.join();
  }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // "i:" + device and inode, 8 bytes little-endian each.
  static std::string Key(uint64_t device, uint64_t inode) {
    std::string k = "i:";
    for (uint64_t v : {device, inode}) {
      for (int i = 0; i < 8; ++i) k.push_back(static_cast<char>(v >> (8 * i)));
    }
    return k;
  }

  // `key` is Key(device, inode).
  base::Result<bool> Has(uint64_t device, uint64_t inode,
                         const std::string& key) {
    if (!db_) return held_.contains(Identity{device, inode});
    if (!MayHold(device, inode)) return false;
    if (held_.contains(Identity{device, inode})) return true;
    // The batch being written is read here and by its writer alike.
    if (writing_.contains(Identity{device, inode})) return true;
    std::string value;
    leveldb::Status s = db_->Get(leveldb::ReadOptions(), key, &value);
    if (s.IsNotFound()) return false;
    if (!s.ok()) return base::Fail(LedgerError(s));
    return true;
  }

  // `key` is Key(device, inode). An identity put is held from then on.
  base::Error Put(uint64_t device, uint64_t inode, const std::string& key) {
    if (!db_) {
      if (held_.size() < kHeldIdentities) {
        held_.insert(Identity{device, inode});
        return {};
      }
      if (base::Error err = Spill()) return err;
    }
    // On disk, identities are still gathered in memory and written a
    // batch at a time: one write of a thousand identities costs the
    // database a fraction of a thousand writes (a scan of a tree with
    // ninety thousand hard-linked inodes spent a tenth of its walk in
    // writes one at a time).
    held_.insert(Identity{device, inode});
    SetBits(device, inode);
    if (held_.size() >= kHeldIdentities) return WriteHeld();
    return {};
  }

  // Whether the ledger has moved to disk (tests look at it).
  bool on_disk() const { return db_ != nullptr; }

  // The filter's size: 2 Mi bits, so that a hundred thousand inodes are
  // told apart from the rest with about one false "may hold" in ten
  // thousand questions, and a million still with one in two.
  static constexpr size_t kFilterWords = (size_t{1} << 21) / 64;

  // Waits for the batch being written, if any: its error, or nil.
  base::Error Settle() {
    if (!writer_.joinable()) return {};
    writer_.join();
    writing_.clear();
    if (!write_status_.ok()) return LedgerError(write_status_);
    return {};
  }

  // The last batch's error, if any (LevelDB reports none on close); the
  // handle and cache are freed.
  base::Error Close() {
    base::Error err = Settle();
    db_.reset();
    cache_.reset();
    held_.clear();
    return err;
  }

 private:
  struct Identity {
    uint64_t device;
    uint64_t inode;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const {
      return std::hash<uint64_t>()(id.inode ^
                                   (id.device * 0x9e3779b97f4a7c15ULL));
    }
  };

  // Creates the database and moves the held identities into it.
  base::Error Spill() {
    cache_.reset(leveldb::NewLRUCache(1 << 20));
    filter_.assign(kFilterWords, 0);
    leveldb::Options o;
    env_ = std::make_unique<CountingEnv>(meter_);
    o.env = env_.get();
    o.create_if_missing = true;
    o.error_if_exists = true;
    o.write_buffer_size = 1 << 20;
    o.block_cache = cache_.get();
    o.max_open_files = 8;
    o.compression = leveldb::kNoCompression;
    o.info_log = &logger_;
    leveldb::DB* db = nullptr;
    leveldb::Status s = leveldb::DB::Open(o, dir_, &db);
    if (!s.ok()) return LedgerError(s);
    db_.reset(db);
    for (const Identity& id : held_) SetBits(id.device, id.inode);
    return WriteHeld();
  }
  // Hands the identities held in memory to a thread that writes them to
  // the database, once the batch before them is written (its error is
  // this call's): the walk goes on meanwhile. Written on the walk's own
  // thread, the batches of a tree of a hundred thousand hard-linked inodes
  // were a tenth of its time.
  base::Error WriteHeld() {
    if (base::Error err = Settle()) return err;
    writing_.swap(held_);
    try {
      writer_ = std::thread([this] { write_status_ = Write(writing_); });
    } catch (const std::system_error&) {
      // No thread to be had: the batch is written here.
      leveldb::Status s = Write(writing_);
      writing_.clear();
      if (!s.ok()) return LedgerError(s);
    }
    return {};
  }
  leveldb::Status Write(const std::unordered_set<Identity, IdentityHash>& ids) {
    leveldb::WriteBatch batch;
    for (const Identity& id : ids) {
      batch.Put(Key(id.device, id.inode), "\x01");
    }
    return db_->Write(leveldb::WriteOptions(), &batch);
  }
  void SetBits(uint64_t device, uint64_t inode) {
    ForEachBit(device, inode, [this](uint64_t bit) {
      filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
      return true;
    });
  }

  static constexpr int kFilterHashes = 3;
  // Calls fn with each of the identity's filter bits until it returns false;
  // false when it did.
  template <typename F>
  static bool ForEachBit(uint64_t device, uint64_t inode, F&& fn) {
    uint64_t h =
        (inode ^ (device * 0x9e3779b97f4a7c15ULL)) + 0x632be59bd9b4e019ULL;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    const uint64_t bits = kFilterWords * 64;
    uint64_t step = (h >> 32) | 1;
    for (int i = 0; i < kFilterHashes; ++i) {
      if (!fn((h + i * step) & (bits - 1))) return false;
    }
    return true;
  }
  bool MayHold(uint64_t device, uint64_t inode) const {
    return ForEachBit(device, inode, [this](uint64_t bit) {
      return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
    });
  }
  std::string dir_;
  std::shared_ptr<scancontrol::WriteMeter> meter_;
  std::unordered_set<Identity, IdentityHash> held_;
  // The batch a writer thread is writing (see WriteHeld) and its outcome.
  std::unordered_set<Identity, IdentityHash> writing_;
  std::thread writer_;
  leveldb::Status write_status_;
  NullLogger logger_;
  std::vector<uint64_t> filter_;
  // Outlives the database, whose files and threads use it.
  std::unique_ptr<CountingEnv> env_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
};

// A ranked list of at most `limit` entries. The heap's front is the
// weakest entry held, the one that ranks last; every entry's bytes are
// reserved on the memory scope while it is held.
class TopList {
 public:
  TopList(size_t limit, membudget::Scope scope)
      : limit_(limit), scope_(std::move(scope)) {}

  // A ranks before B: more attributed bytes, then the smaller storage path.
  static bool RanksBefore(const SpaceEntry& a, const SpaceEntry& b) {
    if (a.attributed_bytes != b.attributed_bytes) {
      return a.attributed_bytes > b.attributed_bytes;
    }
    return a.storage_path < b.storage_path;
  }

  static uint64_t Cost(const SpaceEntry& e) {
    return 2 * (e.storage_path.size() + e.display_path.size()) + kEntryCost;
  }

  // Whether an entry with these figures would be kept; lets the scan skip
  // building entries that cannot enter a full list.
  // Whether WouldTake can hold for these bytes, whatever the path: the
  // path is asked for only when the bytes alone do not decide.
  bool MayTake(uint64_t attributed) const {
    return heap_.size() < limit_ ||
           attributed >= heap_.front().attributed_bytes;
  }

  bool WouldTake(uint64_t attributed, std::string_view path) const {
    if (heap_.size() < limit_) return true;
    const SpaceEntry& weakest = heap_.front();
    if (attributed != weakest.attributed_bytes) {
      return attributed > weakest.attributed_bytes;
    }
    return path < weakest.storage_path;
  }

  base::Error Offer(SpaceEntry e) {
    uint64_t cost = Cost(e);
    if (heap_.size() < limit_) {
      if (!scope_.Try(cost)) return membudget::kErrExhausted;
      reserved_ += cost;
      heap_.push_back(std::move(e));
      std::push_heap(heap_.begin(), heap_.end(), RanksBefore);
      return {};
    }
    if (!RanksBefore(e, heap_.front())) return {};
    uint64_t old = Cost(heap_.front());
    if (cost > old) {
      if (!scope_.Try(cost - old)) return membudget::kErrExhausted;
      reserved_ += cost - old;
    } else {
      scope_.Release(old - cost);
      reserved_ -= old - cost;
    }
    std::pop_heap(heap_.begin(), heap_.end(), RanksBefore);
    heap_.back() = std::move(e);
    std::push_heap(heap_.begin(), heap_.end(), RanksBefore);
    return {};
  }

  // The entries best first.
  std::vector<SpaceEntry> Drain() const {
    std::vector<SpaceEntry> out = heap_;
    std::sort_heap(out.begin(), out.end(), RanksBefore);
    return out;
  }

  void ReleaseAll() {
    if (reserved_ != 0) scope_.Release(reserved_);
    reserved_ = 0;
  }

 private:
  size_t limit_;
  membudget::Scope scope_;
  std::vector<SpaceEntry> heap_;
  uint64_t reserved_ = 0;
};

// Lookups by string_view without building a key string per entry.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

// Running totals of one open directory.
struct ByteTotals {
  uint64_t logical = 0;
  uint64_t allocated = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  int64_t latest = 0;
  bool has_latest = false;
};

// A directory that could not be listed: it walks as empty, so its end
// event still comes.
class EmptySpaceDirectory final : public walker::PreparedDirectory,
                                  public walker::PreparedDirectoryInfo {
 public:
  base::Error Close() override { return {}; }
  base::Error Directories(const base::Context&, walker::PathFn) override {
    return {};
  }
  base::Error Entries(const base::Context&, walker::EntryFn) override {
    return {};
  }
  base::Error DirectoriesInfo(const base::Context&, walker::EntryFn) override {
    return {};
  }
};

class SpaceScan;

bool CleanWithin(std::string_view root, std::string_view path);

// The walk's source: the file-system source, with directories that cannot
// be listed turned into unreadable ranges.
class SpaceSource final : public walker::PreparedDirectorySource {
 public:
  SpaceSource(walker::FsSource* inner, SpaceScan* scan)
      : inner_(inner), scan_(scan) {}
  base::Result<std::unique_ptr<walker::PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) override;

 private:
  walker::FsSource* inner_;
  SpaceScan* scan_;
};

class SpaceScan {
 public:
  SpaceScan(const base::Context& ctx, const Disk& disk, SpaceOptions& opts,
            SpaceResult* result)
      : ctx_(ctx), disk_(disk), opts_(opts), r_(result) {}

  base::Error Run();

 private:
  friend class SpaceSource;

  base::Error Body();
  base::Error Complete(base::Error err);
  // A scan refused before it started: no progress, no finish, but the
  // result says it is not complete and why.
  base::Error Refused(base::Error err) {
    r_->complete = false;
    r_->finished_at = base::Time::NowUTC();
    r_->stop_reason = scancontrol::Reason(err, false);
    r_->ranking_scope = std::string(kRankingObservedOnly);
    return err;
  }
  base::Error Walk(const walker::FileInfo& root_info);
  base::Error OnEvent(const walker::WalkEvent& ev);
  base::Error OnDirectoryEnd(const walker::FileInfo& fi);
  base::Error OnDirectory(const walker::FileInfo& fi);
  base::Error OnFile(const walker::FileInfo& fi);
  base::Error ReadError(const std::string& path, const base::Error& err);
  void RecordIssue(std::string_view dir, std::string_view path,
                   const base::Error& err);
  void RecordExclusion(std::string_view path, std::string_view reason);
  bool Excluded(std::string_view path) const;
  // A path of the source in its plain absolute form.
  std::string_view Unjoined(std::string_view path) const;
  ByteTotals* TotalsOf(std::string_view dir);
  void MarkIncomplete(std::string_view dir);
  base::Error Observe(const SpaceRecord& rec) {
    return opts_.observe ? opts_.observe(rec) : base::Error();
  }
  // The record buffer reset to a fresh record of `path`: one record is
  // observed at a time, and its path buffer is reused from record to
  // record.
  SpaceRecord& NewRecord(std::string_view path) {
    // Field by field: assigning a fresh record moved the path's buffer out
    // and back, a sixth of the scan's own work per file.
    static_assert(sizeof(SpaceRecord) == sizeof(std::string) + 104,
                  "a field added to SpaceRecord is reset here too");
    rec_.path.assign(path);
    rec_.directory = false;
    rec_.logical_bytes = 0;
    rec_.allocated_bytes = 0;
    rec_.attributed_bytes = 0;
    rec_.device = 0;
    rec_.inode = 0;
    rec_.hard_links = 0;
    rec_.modified = 0;
    rec_.mode = 0;
    rec_.complete = false;
    rec_.files = 0;
    rec_.directories = 0;
    rec_.latest_modified = 0;
    rec_.directory_finished = false;
    rec_.hardlink_owner = false;
    return rec_;
  }
  // The absolute directory that holds relative path `p`.
  std::string_view ParentFull(std::string_view p) {
    return ParentFullOf(DirPart(p));
  }
  // The same for the directory part `dir` of a relative path.
  std::string_view ParentFullOf(std::string_view dir);
  base::Result<bool> LedgerHas(uint64_t device, uint64_t inode,
                               const std::string& key);
  base::Error LedgerPut(uint64_t device, uint64_t inode,
                        const std::string& key);

  const base::Context& ctx_;
  const Disk& disk_;
  SpaceOptions& opts_;
  SpaceResult* r_;

  base::Context walk_ctx_;
  std::unique_ptr<membudget::Job> job_;
  membudget::Scope scope_;
  bool scan_reserved_ = false;
  std::optional<scancontrol::Controller> ctl_;
  std::string root_;
  // root_ without its trailing "/" ("" for the root "/"): joined with "/"
  // and a relative path it gives the absolute path.
  std::string root_prefix_;
  std::string workspace_;
  // Cleaned forms of the exclusions, for a prefix test per entry.
  std::string exclude_path_;
  std::vector<std::string> excluded_mounts_;
  bool ledger_reserved_ = false;
  std::unique_ptr<Ledger> ledger_;
  std::optional<TopList> top_files_;
  std::optional<TopList> top_dirs_;
  std::unordered_map<std::string, ByteTotals, PathHash, std::equal_to<>>
      totals_;
  PathSet incomplete_;
  uint64_t map_reserved_ = 0;
  // A reservation of the incomplete set that failed; returned by the next
  // handler or read-error hook call.
  base::Error mem_failure_;
  size_t limit_ = 100;
  std::string parent_full_;
  // The entry of totals_ that TotalsOf found last, and its key.
  ByteTotals* last_totals_ = nullptr;
  std::string last_totals_dir_;
  // The directory the controller last heard of before its listing.
  std::string batch_dir_;
  std::string full_;
  SpaceRecord rec_;
};

base::Result<std::unique_ptr<walker::PreparedDirectory>>
SpaceSource::PrepareDirectory(const base::Context& ctx, std::string_view dir,
                              int64_t budget) {
  auto prepared = inner_->PrepareDirectory(ctx, dir, budget);
  if (prepared) return prepared;
  const base::Error& err = prepared.error();
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (scancontrol::IsStop(err)) return base::Fail(err);
  if (const auto* pe = base::As<base::PathError>(err)) {
    std::string path = pe->path();
    if (path == ".") path.clear();
    if (!base::PathIsAbs(path)) {
      path = path.empty() ? scan_->root_ : scan_->root_prefix_ + "/" + path;
    }
    if (Within(scan_->root_, path) && !Within(scan_->workspace_, path)) {
      scan_->RecordIssue(dir, dir, err);
      return std::unique_ptr<walker::PreparedDirectory>(
          std::make_unique<EmptySpaceDirectory>());
    }
  }
  return base::Fail(err);
}

base::Error SpaceScan::Run() {
  SpaceResult fresh;
  std::swap(*r_, fresh);
  r_->complete = true;
  r_->disk = disk_;
  r_->started_at = base::Time::NowUTC();
  // The memory scope: the caller's, or a private one for this scan.
  scope_ = membudget::FromContext(ctx_);
  walk_ctx_ = ctx_;
  if (!scope_) {
    auto job = membudget::Work(ctx_, opts_.control.memory_bytes);
    if (!job) return Refused(job.error());
    job_ = std::move(*job);
    scope_ = job_->scope();
    walk_ctx_ = membudget::WithScope(ctx_, scope_);
  }
  opts_.control.memory = scope_;
  if (!scope_.Try(kScanReserve)) return Refused(membudget::kErrExhausted);
  scan_reserved_ = true;
  // Measuring its own workspace, the scan knows every writer there (the
  // ledger and the source's spill files) and counts them; a caller's
  // directory is counted only when the caller vouches for the rest.
  if (!opts_.control.written && opts_.resource_root.empty()) {
    opts_.control.written = std::make_shared<scancontrol::WriteMeter>();
  }
  ctl_.emplace(opts_.root, opts_.control);
  return Complete(Body());
}

base::Error SpaceScan::Body() {
  if (!disk_.backing_accessible) return kErrDiscoveryUnsupported;
  if (opts_.validate) {
    if (base::Error err = opts_.validate()) return err;
  }
  auto root = clistore::Canonical(opts_.root.empty() ? disk_.root : opts_.root);
  if (!root) return root.error();
  if (!Within(disk_.root, *root)) return kErrIdentityOrMountChanged;
  root_ = *root;
  root_prefix_ = root_ == "/" ? "" : root_;
  r_->root = root_;
  ctl_->SetRoot(root_);
  r_->coverage = searchpolicy::Coverage{};
  r_->coverage.status = "observed";
  r_->coverage.scope = "filesystem";
  auto identity = clistore::FileIdentity(root_);
  if (!identity) return identity.error();
  limit_ = opts_.limit < 1 ? 100 : opts_.limit > 1000 ? 1000 : opts_.limit;
  top_files_.emplace(limit_, scope_);
  top_dirs_.emplace(limit_, scope_);

  // The workspace: the ledger and the source's spill files.
  std::string temp_dir =
      opts_.temp_dir.empty() ? base::TempDirPath() : opts_.temp_dir;
  std::string tmpl = base::PathJoin({temp_dir, kWorkspacePrefix}) + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::NewPathError(
        "mkdirtemp", base::PathJoin({temp_dir, kWorkspacePrefix}) + "*", errno);
  }
  workspace_ = tmpl;
  auto canonical_ws = clistore::Canonical(workspace_);
  if (!canonical_ws) return canonical_ws.error();
  workspace_ = *canonical_ws;
  if (base::Error err = ctl_->SetWorkspace(
          opts_.resource_root.empty() ? workspace_ : opts_.resource_root)) {
    return err;
  }
  if (!scope_.Try(kLedgerReserve)) return membudget::kErrExhausted;
  ledger_reserved_ = true;
  ledger_ =
      std::make_unique<Ledger>(workspace_ + "/ledger", opts_.control.written);

  // The root, links followed.
  struct stat st;
  if (stat(root_.c_str(), &st) != 0) {
    return base::NewPathError("stat", root_, errno);
  }
  if (!S_ISDIR(st.st_mode)) return kErrIdentityOrMountChanged;
  auto alloc = AllocationOf(st);
  if (!alloc) return alloc.error();
  walker::FileInfo root_info;
  root_info.kind = pathorder::kKindDir;
  root_info.mode = base::FileModeFromStat(st.st_mode);
  root_info.allocation = walker::AllocationInfo{
      alloc->device, alloc->inode, alloc->links, alloc->allocated_bytes,
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
          st.st_mtim.tv_nsec};
  SpaceRecord start;
  start.directory = true;
  start.allocated_bytes = alloc->allocated_bytes;
  start.device = alloc->device;
  start.inode = alloc->inode;
  start.hard_links = alloc->links;
  start.modified = root_info.allocation->modified;
  start.mode = root_info.mode;
  if (base::Error err = Observe(start)) return err;
  r_->summary.allocated_bytes = alloc->allocated_bytes;

  base::Error walk_err = Walk(root_info);
  // The ledger's last batch is written before the walk counts as done.
  if (!walk_err && ledger_) walk_err = ledger_->Settle();
  r_->top_files = top_files_->Drain();
  r_->top_directories =
      r_->complete ? top_dirs_->Drain() : std::vector<SpaceEntry>{};
  r_->difference_from_used_bytes = static_cast<int64_t>(
      disk_.capacity.used_bytes - r_->summary.allocated_bytes);
  if (walk_err) return walk_err;

  r_->owner_identities = true;
  r_->directory_summaries = true;
  if (base::Error err = ctl_->Finalizing()) return err;
  auto again = clistore::FileIdentity(root_);
  if (!again || *again != *identity) return kErrIdentityOrMountChanged;
  if (opts_.validate) {
    if (base::Error err = opts_.validate()) return err;
  }
  return {};
}

base::Error SpaceScan::Walk(const walker::FileInfo& root_info) {
  if (!opts_.exclude_path.empty()) {
    exclude_path_ = base::PathClean(opts_.exclude_path);
  }
  for (const std::string& m : disk_.excluded_mounts) {
    excluded_mounts_.push_back(base::PathClean(m));
  }
  walker::FsSourceOptions so;
  so.preserve_paths = true;
  so.temp_dir = workspace_;
  so.exclude_internal = false;
  // The source joins its root and a name with "/", which for the root "/"
  // gives "//name"; its workspace test compares those bytes.
  so.exclude_path = root_ == "/" ? "/" + workspace_ : workspace_;
  so.include_special = true;
  so.memory = scope_;
  so.open_root = opts_.open_directory;
  so.on_excluded = [this](std::string_view path, std::string_view reason) {
    RecordExclusion(path, reason);
  };
  // The exclusions are prefix tests: one that neither holds the root nor
  // lies within it can leave out no entry, and without any such one the
  // source is spared a path and a call per entry.
  bool may_exclude = static_cast<bool>(opts_.exclude);
  auto related = [this](const std::string& x) {
    return CleanWithin(root_, x) || CleanWithin(x, root_);
  };
  if (!exclude_path_.empty())
    may_exclude = may_exclude || related(exclude_path_);
  for (const std::string& m : excluded_mounts_) {
    may_exclude = may_exclude || related(m);
  }
  if (may_exclude) {
    so.exclude = [this](const std::string& path) {
      return Excluded(Unjoined(path));
    };
  }
  // The source tells of each directory before it opens it, before and
  // after each batch it reads, and once more for the empty batch that ends
  // it. The controller hears each directory once before it is read and
  // each batch's count: the empty calls in between would only repeat the
  // same directory (a string copy, a clock read and a lock each time),
  // while the checks still run at each batch and every 128 entries.
  so.on_directory_batch = [this](const std::string& dir, int64_t count) {
    if (count == 0 && dir == batch_dir_) return base::Error();
    if (count == 0) batch_dir_.assign(dir);
    return ctl_->Batch(Unjoined(dir), static_cast<uint64_t>(count));
  };
  const bool force = opts_.control.max_temporary_bytes != 0;
  so.check_temporary = [this, force] { return ctl_->CheckTraversal(force); };
  if (std::shared_ptr<scancontrol::WriteMeter> meter = opts_.control.written) {
    so.on_temporary_write = [meter](uint64_t n) { meter->Add(n); };
  }
  so.on_read_error = [this](const std::string& path, const base::Error& err) {
    return ReadError(path, err);
  };
  if (!opts_.control.disable_metrics) {
    so.on_info = [this](std::chrono::nanoseconds d) {
      ++r_->metrics.info_calls;
      r_->metrics.info_nanos += d.count();
      if (d.count() > 0) ++r_->metrics.info_samples;
    };
  }
  // The source's own allocation facts are the scan's (AllocationOf of the
  // entry's lstat, with its modification time): no hook per entry.
  so.allocation = true;
  auto fs = walker::FsSource::Open(root_, std::move(so));
  if (!fs) return fs.error();
  SpaceSource source(fs->get(), this);
  walker::WalkOptions wo;
  wo.memory_budget_entries = kEntryBudget;
  wo.preserve_paths = true;
  return walker::WalkMetadataEvents(
      walk_ctx_, source, wo,
      [this](const walker::WalkEvent& ev) { return OnEvent(ev); }, root_info);
}

std::string_view SpaceScan::ParentFullOf(std::string_view dir) {
  if (dir.empty()) return root_;
  // Entries come directory by directory: the parent is mostly the one of
  // the entry before. (parent_full_ always starts with root_prefix_ and
  // "/": nothing else is put in it.)
  const size_t prefix = root_prefix_.size() + 1;
  if (parent_full_.size() == prefix + dir.size() &&
      std::string_view(parent_full_).substr(prefix) == dir) {
    return parent_full_;
  }
  parent_full_.assign(root_prefix_).append("/").append(dir);
  return parent_full_;
}

base::Error SpaceScan::OnEvent(const walker::WalkEvent& ev) {
  if (mem_failure_) return mem_failure_;
  if (ev.type == walker::kWalkEnd) return OnDirectoryEnd(ev.info);
  if (ev.info.kind == pathorder::kKindDir) return OnDirectory(ev.info);
  return OnFile(ev.info);
}

ByteTotals* SpaceScan::TotalsOf(std::string_view dir) {
  // The files of one directory come one after another: the last lookup's
  // entry is kept (the map's nodes stay where they are until erased).
  if (last_totals_ != nullptr && last_totals_dir_ == dir) return last_totals_;
  auto it = totals_.find(dir);
  if (it == totals_.end()) {
    uint64_t cost = MapCost(dir);
    if (!scope_.Try(cost)) return nullptr;
    map_reserved_ += cost;
    it = totals_.emplace(std::string(dir), ByteTotals{}).first;
  }
  last_totals_dir_.assign(dir);
  last_totals_ = &it->second;
  return last_totals_;
}

void SpaceScan::MarkIncomplete(std::string_view dir) {
  if (incomplete_.find(dir) != incomplete_.end()) return;
  uint64_t cost = MapCost(dir);
  if (!scope_.Try(cost)) {
    if (!mem_failure_) mem_failure_ = membudget::kErrExhausted;
    return;
  }
  map_reserved_ += cost;
  incomplete_.emplace(dir);
}

base::Error SpaceScan::OnDirectoryEnd(const walker::FileInfo& fi) {
  const std::string& p = fi.path;
  bool incomplete = false;
  if (auto it = incomplete_.find(p); it != incomplete_.end()) {
    incomplete = true;
    incomplete_.erase(it);
    scope_.Release(MapCost(p));
    map_reserved_ -= MapCost(p);
  }
  ByteTotals totals;
  if (auto it = totals_.find(p); it != totals_.end()) {
    totals = it->second;
    if (last_totals_ == &it->second) last_totals_ = nullptr;
    totals_.erase(it);
    scope_.Release(MapCost(p));
    map_reserved_ -= MapCost(p);
  }
  if (!fi.allocation) return clistore::kErrIndexCorrupt;
  const walker::AllocationInfo& a = *fi.allocation;
  uint64_t attributed = totals.allocated + a.bytes;
  int64_t latest =
      totals.has_latest ? std::max(totals.latest, a.modified) : a.modified;
  SpaceRecord& rec = NewRecord(p);
  rec.directory = true;
  rec.logical_bytes = totals.logical;
  rec.allocated_bytes = a.bytes;
  rec.attributed_bytes = attributed;
  rec.device = a.device;
  rec.inode = a.inode;
  rec.hard_links = a.hard_links;
  rec.modified = a.modified;
  rec.mode = fi.mode;
  rec.complete = !incomplete;
  rec.files = totals.files;
  rec.directories = totals.dirs;
  rec.latest_modified = latest;
  rec.directory_finished = true;
  if (base::Error err = Observe(rec)) return err;
  if (p.empty()) {
    r_->summary.allocated_bytes = attributed;
    return {};
  }
  std::string_view parent = DirPart(p);
  if (incomplete) {
    MarkIncomplete(parent);
    if (mem_failure_) return mem_failure_;
  }
  ByteTotals* up = TotalsOf(parent);
  if (up == nullptr) return membudget::kErrExhausted;
  up->logical += totals.logical;
  up->allocated += attributed;
  up->files += totals.files;
  up->dirs += totals.dirs + 1;
  up->latest = up->has_latest ? std::max(up->latest, latest) : latest;
  up->has_latest = true;
  int depth = 1 + static_cast<int>(std::count(p.begin(), p.end(), '/'));
  if (opts_.depth != 0 && depth > opts_.depth) return {};
  if (!top_dirs_->MayTake(attributed)) return {};
  full_.assign(root_prefix_).append("/").append(p);
  if (!top_dirs_->WouldTake(attributed, full_)) return {};
  SpaceEntry e;
  e.size = totals.logical;
  e.storage_path = full_;
  e.display_path = disk_.Display(full_);
  e.is_dir = true;
  e.logical_bytes = totals.logical;
  e.allocated_bytes = attributed;
  e.attributed_bytes = attributed;
  return top_dirs_->Offer(std::move(e));
}

base::Error SpaceScan::OnDirectory(const walker::FileInfo& fi) {
  ++r_->summary.directories;
  if (!fi.allocation) return clistore::kErrIndexCorrupt;
  const walker::AllocationInfo& a = *fi.allocation;
  r_->summary.allocated_bytes += a.bytes;
  SpaceRecord& rec = NewRecord(fi.path);
  rec.directory = true;
  rec.allocated_bytes = a.bytes;
  rec.device = a.device;
  rec.inode = a.inode;
  rec.hard_links = a.hard_links;
  rec.modified = a.modified;
  rec.mode = fi.mode;
  if (base::Error err = Observe(rec)) return err;
  return ctl_->Visit(ParentFull(fi.path), true);
}

base::Result<bool> SpaceScan::LedgerHas(uint64_t device, uint64_t inode,
                                        const std::string& key) {
  ScanMetrics& m = r_->metrics;
  if (opts_.control.disable_metrics) return ledger_->Has(device, inode, key);
  bool timed = m.ledger_reads++ % 17 == 0;
  if (!timed) return ledger_->Has(device, inode, key);
  Clock::time_point t0 = Clock::now();
  auto has = ledger_->Has(device, inode, key);
  m.ledger_read_nanos += (Clock::now() - t0).count();
  ++m.ledger_read_samples;
  return has;
}

base::Error SpaceScan::LedgerPut(uint64_t device, uint64_t inode,
                                 const std::string& key) {
  ScanMetrics& m = r_->metrics;
  if (opts_.control.disable_metrics) return ledger_->Put(device, inode, key);
  bool timed = m.ledger_writes++ % 17 == 0;
  if (!timed) return ledger_->Put(device, inode, key);
  Clock::time_point t0 = Clock::now();
  base::Error err = ledger_->Put(device, inode, key);
  m.ledger_write_nanos += (Clock::now() - t0).count();
  ++m.ledger_write_samples;
  return err;
}

base::Error SpaceScan::OnFile(const walker::FileInfo& fi) {
  if (!fi.allocation) return clistore::kErrIndexCorrupt;
  const walker::AllocationInfo& a = *fi.allocation;
  uint64_t attributed = a.bytes;
  bool owner = false;
  if (a.hard_links > 1) {
    std::string key = Ledger::Key(a.device, a.inode);
    auto has = LedgerHas(a.device, a.inode, key);
    if (!has) return has.error();
    if (*has) {
      ++r_->summary.hard_link_aliases;
      attributed = 0;
    } else {
      if (base::Error err = LedgerPut(a.device, a.inode, key)) return err;
      owner = true;
    }
  }
  const std::string& p = fi.path;
  std::string_view parent = DirPart(p);
  ByteTotals* up = TotalsOf(parent);
  if (up == nullptr) return membudget::kErrExhausted;
  up->logical += fi.size;
  up->allocated += attributed;
  up->files += 1;
  up->latest = up->has_latest ? std::max(up->latest, a.modified) : a.modified;
  up->has_latest = true;
  r_->summary.files += 1;
  r_->summary.logical_bytes += fi.size;
  r_->summary.allocated_bytes += attributed;
  SpaceRecord& rec = NewRecord(p);
  rec.logical_bytes = fi.size;
  rec.allocated_bytes = a.bytes;
  rec.attributed_bytes = attributed;
  rec.device = a.device;
  rec.inode = a.inode;
  rec.hard_links = a.hard_links;
  rec.modified = a.modified;
  rec.mode = fi.mode;
  rec.complete = true;
  rec.hardlink_owner = owner;
  if (base::Error err = Observe(rec)) return err;
  std::string_view parent_full = ParentFullOf(parent);
  if (opts_.direct_only && !parent.empty()) {
    return ctl_->Visit(parent_full, false);
  }
  if (top_files_->MayTake(attributed) &&
      top_files_->WouldTake(attributed,
                            full_.assign(root_prefix_).append("/").append(p))) {
    SpaceEntry e;
    e.size = fi.size;
    e.storage_path = full_;
    e.display_path = disk_.Display(full_);
    e.logical_bytes = fi.size;
    e.allocated_bytes = a.bytes;
    e.attributed_bytes = attributed;
    e.hard_links = a.hard_links;
    e.reclaimable_upper_bound = a.hard_links <= 1 ? a.bytes : 0;
    if (base::Error err = top_files_->Offer(std::move(e))) return err;
  }
  return ctl_->Visit(parent_full, false);
}

base::Error SpaceScan::ReadError(const std::string& path,
                                 const base::Error& err) {
  if (walk_ctx_.Done()) return walk_ctx_.Err();
  if (scancontrol::IsStop(err)) return err;
  auto rel = base::PathRel(root_, path);
  if (!rel) return rel.error();
  RecordIssue(DirPart(*rel), *rel, err);
  return mem_failure_;
}

void SpaceScan::RecordIssue(std::string_view dir, std::string_view path,
                            const base::Error& err) {
  MarkIncomplete(dir);
  r_->complete = false;
  ++r_->error_count;
  if (r_->unavailable_ranges.size() >= kMaxIssues) return;
  ScanIssue issue;
  issue.path = std::string(path);
  issue.code = base::IsPermission(err) ? "permission_denied"
               : base::IsNotExist(err) ? "not_found"
                                       : "io_error";
  if (const auto* pe = base::As<base::PathError>(err)) {
    issue.operation = pe->op();
    issue.message = pe->err().Message();
  }
  r_->unavailable_ranges.push_back(std::move(issue));
}

void SpaceScan::RecordExclusion(std::string_view path,
                                std::string_view reason) {
  ++r_->excluded[std::string(reason)];
  searchpolicy::Coverage& c = r_->coverage;
  ++c.exclusion_count;
  if (!c.exclusions) c.exclusions.emplace();
  if (c.exclusions->size() < kMaxDecisions) {
    searchpolicy::Decision d;
    d.path = std::string(path);
    d.excluded = true;
    d.reason = std::string(reason);
    c.exclusions->push_back(std::move(d));
  } else {
    c.exclusions_truncated = true;
  }
  if (reason != "temporary_workspace") c.filtered = true;
}

std::string_view SpaceScan::Unjoined(std::string_view path) const {
  if (root_prefix_.empty() && path.starts_with("//")) path.remove_prefix(1);
  return path;
}

// Within for a clean absolute `root` and a path the source built from
// listed names (never "." or ".."), so already clean: a prefix test.
bool CleanWithin(std::string_view root, std::string_view path) {
  if (root == "/") return true;
  return path.starts_with(root) &&
         (path.size() == root.size() || path[root.size()] == '/');
}

bool SpaceScan::Excluded(std::string_view path) const {
  if (opts_.exclude && opts_.exclude(std::string(path))) return true;
  if (!exclude_path_.empty() && CleanWithin(exclude_path_, path)) return true;
  for (const std::string& m : excluded_mounts_) {
    if (CleanWithin(m, path)) return true;
  }
  return false;
}

base::Error SpaceScan::Complete(base::Error err) {
  if (top_files_) top_files_->ReleaseAll();
  if (top_dirs_) top_dirs_->ReleaseAll();
  if (map_reserved_ != 0) scope_.Release(map_reserved_);
  map_reserved_ = 0;
  totals_.clear();
  last_totals_ = nullptr;
  incomplete_.clear();
  if (ledger_) {
    err = base::Join({err, ledger_->Close()});
    ledger_.reset();
  }
  if (ledger_reserved_) scope_.Release(kLedgerReserve);
  ledger_reserved_ = false;
  if (!workspace_.empty()) {
    err = base::Join({err, clistore::RemoveTree(workspace_)});
  }
  if (scancontrol::IsNoSpace(err) && !scancontrol::StopOf(err)) {
    err = scancontrol::NewStopError(
        std::string(scancontrol::kTemporarySpaceFull), err.Message());
  }
  r_->finished_at = base::Time::NowUTC();
  if (err) r_->complete = false;
  r_->stop_reason = scancontrol::Reason(err, r_->complete);
  r_->ranking_scope = std::string(kRankingComplete);
  if (!r_->complete) {
    r_->ranking_scope = std::string(kRankingObservedOnly);
    r_->coverage.status = "partial";
    r_->top_directories.clear();
  }
  r_->progress = ctl_->Finish(r_->complete, err);
  if (scan_reserved_) scope_.Release(kScanReserve);
  scan_reserved_ = false;
  if (job_) job_->Release();
  job_.reset();
  ScanMetrics& m = r_->metrics;
  auto estimate = [](int64_t* nanos, uint64_t calls, uint64_t samples) {
    if (samples == 0) return;
    *nanos = static_cast<int64_t>(static_cast<double>(calls) *
                                  static_cast<double>(*nanos) /
                                  static_cast<double>(samples));
  };
  estimate(&m.info_nanos, m.info_calls, m.info_samples);
  estimate(&m.ledger_read_nanos, m.ledger_reads, m.ledger_read_samples);
  estimate(&m.ledger_write_nanos, m.ledger_writes, m.ledger_write_samples);
  return err;
}

}  // namespace

base::Result<SpaceRecord> RecordInfo(std::string path,
                                     const base::FileInfo& info) {
  auto a = AllocationOf(info.sys);
  if (!a) return base::Fail(a.error());
  SpaceRecord rec;
  rec.path = std::move(path);
  rec.directory = info.IsDir();
  rec.logical_bytes = static_cast<uint64_t>(info.size);
  rec.allocated_bytes = a->allocated_bytes;
  rec.attributed_bytes = a->allocated_bytes;
  rec.device = a->device;
  rec.inode = a->inode;
  rec.hard_links = a->links;
  rec.modified =
      static_cast<int64_t>(info.mtime.tv_sec) * 1000000000 + info.mtime.tv_nsec;
  rec.mode = info.mode;
  rec.complete = !info.IsDir();
  return rec;
}

base::Error ScanSpace(const base::Context& ctx, const Disk& disk,
                      SpaceOptions options, SpaceResult* result) {
  SpaceScan scan(ctx, disk, options, result);
  return scan.Run();
}

std::vector<std::string> DirectoryMountExclusions(
    const std::string& dir, const std::vector<Mount>& mounts) {
  std::vector<std::string> out;
  for (const Mount& m : mounts) {
    if (m.path != dir && Within(dir, m.path)) out.push_back(m.path);
  }
  return out;
}

base::Result<std::vector<std::string>> DirectoryMountExclusions(
    const std::string& dir) {
  auto mounts = Mounts();
  if (!mounts) return base::Fail(mounts.error());
  return DirectoryMountExclusions(dir, *mounts);
}

base::Error ScanDirectorySpace(const base::Context& ctx, SpaceOptions options,
                               DirectorySpaceResult* result) {
  DirectorySpaceResult fresh;
  std::swap(*result, fresh);
  auto root = clistore::Canonical(options.root);
  if (!root) return root.error();
  auto mounts = DirectoryMountExclusions(*root);
  if (!mounts) return mounts.error();
  Disk d;
  d.root = *root;
  d.search_root = *root;
  d.display_root = *root;
  d.scope = "directory";
  d.backing_accessible = true;
  d.excluded_mounts = std::move(*mounts);
  options.root = *root;
  base::Error err = ScanSpace(ctx, d, std::move(options), &result->result);
  result->result.accounting_scope = std::string(kAccountingDirectory);
  result->result.difference_from_used_bytes = 0;
  result->result.difference_reason = std::string(kDifferenceReasonDirectory);
  result->disk.reset();
  return err;
}

}  // namespace zodoriduvi::disk
