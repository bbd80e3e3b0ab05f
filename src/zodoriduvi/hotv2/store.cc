// Opening, closing and writing the hot store; the process-wide registry of
// owner handles.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "leveldb/iterator.h"
#include "leveldb/options.h"
#include "leveldb/write_batch.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/hotv2/kvenv.h"
#include "zodoriduvi/hotv2/store_internal.h"

namespace zodoriduvi::hotv2 {
namespace {

// Opens a LevelDB-backed hot store as owner, as a read-only view or as a verified empty view, and
// writes mutations to it. An owner registers its handle under its resolved path, so that a
// read-only open in the same process borrows that handle, while other read-only opens get a handle
// of their own. Writers put the record and the running statistics in one batch and then update the
// copy in memory. Close runs the state's release step: an owner first waits there until its
// borrowers have left, and a borrower just gives its place back.
constexpr base::Sentinel kErrMissingDir{"hotv2: missing store dir",
                                        base::Category::kInvalidArgument};
constexpr base::Sentinel kErrInvalidLock{"hotv2: invalid lock file",
                                         base::Category::kCorrupt};
constexpr base::Sentinel kErrNotEmpty{
    "hotv2: immutable view requires empty hot state",
    base::Category::kInvalidArgument};
constexpr base::Sentinel kErrReadOnly{"hotv2: read-only view",
                                      base::Category::kInvalidArgument};
constexpr base::Sentinel kErrClosed{"hotv2: store is closed",
                                    base::Category::kInvalidArgument};

// An owner handle as the registry sees it. `readers` and `closing` are
// guarded by the registry's mutex.
struct OwnerEntry {
  // Moved out when the owner closes. A borrower may read it without the mutex, because its count
  // in readers holds that move back.
  std::shared_ptr<Handle> handle;
  int readers = 0;
  // Set once and never cleared: from then on no new view may borrow, so the owner's wait for
  // readers can end.
  bool closing = false;
};

// Owners of this process by resolved store path, so that a read-only view
// of a store this process holds open for writing shares the owner's handle
// (LevelDB's lock would refuse a second handle).
struct Registry {
  // Guards the map as well as the counters inside its entries.
  std::mutex mu;
  std::condition_variable reader_left;
  // Entries are shared pointers because the release functions of owners and borrowers go on using
  // an entry after it has left the map.
  std::map<std::string, std::shared_ptr<OwnerEntry>> owners;
};

// The object is leaked on purpose of order: a Store closed during static destruction can still
// lock the mutex. The first call constructs it, which C++ makes thread-safe.
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed
  return *registry;
}

// The absolute path with symbolic links resolved; the cleaned absolute path
// when resolution fails.
std::string ResolvedPath(const std::string& dir) {
  // Both steps fall back instead of failing, so a caller gets some key in any case. With /tmp/link
  // pointing to /data, /tmp/link/hot becomes /data/hot, and both spellings find the same owner.
  auto abs = base::PathAbs(dir);
  std::string absolute = abs ? *abs : dir;
  auto real = base::EvalSymlinks(absolute);
  return real ? *real : absolute;
}

// Ends one borrow; it must run exactly once for each increment of readers, or the owner's Close
// never stops waiting.
void ReturnBorrow(const std::shared_ptr<OwnerEntry>& entry) {
  Registry& r = TheRegistry();
  {
    std::lock_guard<std::mutex> l(r.mu);
    --entry->readers;
  }
  // One condition variable serves the owners of all paths, so waking a single waiter could wake
  // the wrong one. Each waiter checks its own entry's count again.
  r.reader_left.notify_all();
}

// Stops at zero, so 3 - 5 gives 0 and not a huge wrapped number when stored statistics are lower
// than the records they should cover.
uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Moves the counters of one kind up or down by one. A tombstone counts twice, in the total and
// under its own sort; the mutations total and the byte estimate are left to WriteMutation.
void ApplyKind(Stats* s, MutationKind kind, bool add) {
  auto step = [add](uint64_t* v) { *v = add ? *v + 1 : SaturatingSub(*v, 1); };
  switch (kind) {
    case kMutationUpsert:
      step(&s->upserts);
      break;
    case kMutationExactTombstone:
      step(&s->tombstones);
      step(&s->exact_tombstones);
      break;
    case kMutationSubtreeTombstone:
      step(&s->tombstones);
      step(&s->subtree_tombstones);
      break;
    default:
      break;
  }
}

}  // namespace

// Gives code outside this anonymous namespace the same error value that writes on a closed store
// return.
base::Error ErrStoreClosed() { return kErrClosed; }

base::Result<std::optional<std::string>> GetKey(leveldb::DB* db,
                                                std::string_view key) {
  std::string value;
  leveldb::Status s = db->Get(leveldb::ReadOptions(),
                              leveldb::Slice(key.data(), key.size()), &value);
  // A missing key is a normal answer: a first write to a path and a store without statistics both
  // arrive here.
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return base::Fail(KvError(s));
  return std::optional<std::string>(std::move(value));
}

base::Result<Stats> ReadStats(leveldb::DB* db) {
  auto value = GetKey(db, kStatsKey);
  if (!value) return base::Fail(value.error());
  // A new store and one emptied by Clear have no statistics record, and both count as all zeros.
  if (!value->has_value()) return Stats{};
  return DecodeStats(**value);
}

// ---------------------------------------------------------------------------
// Store basics.

Store::Store() = default;
Store::Store(std::unique_ptr<State> state) : s_(std::move(state)) {}
// A destructor cannot report an error, so a caller who needs the result calls Close first.
Store::~Store() { (void)Close(); }
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&& o) noexcept {
  // Without this check a self-move would close the store and lose its state. Otherwise the
  // target's old store is released before it takes the new one.
  if (this != &o) {
    (void)Close();
    s_ = std::move(o.s_);
  }
  return *this;
}

base::Error Store::Close() {
  if (!s_) return {};
  // Detaching the state first makes a second Close, or the destructor after a Close, do nothing.
  // The state's own reference to the handle goes when this function returns.
  std::unique_ptr<State> state = std::move(s_);
  base::Error err;
  // A read-only view with a handle of its own has no release step; dropping the state is enough
  // for it.
  if (state->release) err = state->release();
  return err;
}

bool Store::is_open() const { return s_ != nullptr; }
// False for a closed store too, so false alone does not mean that writes will work.
bool Store::read_only() const { return s_ && s_->read_only; }
bool Store::IsVerifiedEmpty() const { return s_ && s_->verified_empty; }
// A copy of what this Store knows: the numbers read at open, kept current by its own writes. A
// borrowed view does not see its owner's later changes here.
Stats Store::stats() const { return s_ ? s_->stats : Stats{}; }

// ---------------------------------------------------------------------------
// Opens.

base::Result<Store> Open(const std::string& path, bool existing,
                         base::Env* env) {
  if (path.empty()) return base::Fail(kErrMissingDir);
  std::string dir = base::PathClean(path);
  if (existing) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(dir.c_str(), &st) != 0) {
      return base::Fail(base::NewPathError("stat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::NewError("hotv2: store path is not a directory: " + dir,
                         base::Category::kInvalidArgument));
    }
  } else {
    // Parents get ordinary permissions; only the store's own directory is made private. A
    // directory that is already there keeps the mode it has.
    if (base::Error err = base::MkdirAll(*env, base::PathDir(dir), 0755)) {
      return base::Fail(err);
    }
    // The store holds the library's paths: its directory is private.
    if (base::Error err = env->Mkdir(dir, 0700); err && !base::IsExist(err)) {
      return base::Fail(err);
    }
  }

  auto handle = std::make_shared<Handle>();
  handle->env = NewWritableEnv(env);
  // LevelDB's own info log would rotate "LOG" in the store's directory even
  // in an open that then fails on the lock; the store keeps no such file.
  handle->logger = NewNullLogger();
  leveldb::Options options;
  options.env = handle->env.get();
  options.info_log = handle->logger.get();
  // An open of an existing store must not turn an empty directory into a new one; LevelDB then
  // reports an error.
  options.create_if_missing = !existing;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return base::Fail(KvError(s));
  // From here on the handle owns the DB, so every early return closes it.
  handle->db.reset(db);

  auto stats = ReadStats(db);
  if (!stats) return base::Fail(stats.error());  // the handle closes here

  // Resolved after the open, when the directory surely exists; before its creation the links could
  // not have been resolved and the key might differ from the one a reader looks up.
  std::string key = ResolvedPath(dir);
  auto entry = std::make_shared<OwnerEntry>();
  entry->handle = handle;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    r.owners[key] = entry;
  }

  auto state = std::make_unique<Store::State>();
  state->handle = std::move(handle);
  state->stats = *stats;
  // Captures the entry and not just the key, so that it waits on this owner's borrowers even if
  // the map has changed.
  state->release = [key, entry]() -> base::Error {
    Registry& r = TheRegistry();
    std::shared_ptr<Handle> h;
    {
      std::unique_lock<std::mutex> l(r.mu);
      entry->closing = true;
      // The wait gives up the mutex, so borrowers can return meanwhile. Close of an owner
      // therefore blocks until each borrowed view is closed; a thread that holds both must close
      // the view first.
      r.reader_left.wait(l, [&] { return entry->readers == 0; });
      auto it = r.owners.find(key);
      // Only this owner's entry is removed; one registered later under the same path stays.
      if (it != r.owners.end() && it->second == entry) r.owners.erase(it);
      h = std::move(entry->handle);
    }
    // Closing the DB outside the mutex: LevelDB waits for its background
    // work here. Deleting a DB reports no error.
    h.reset();
    return {};
  };
  return Store(std::move(state));
}

base::Result<Store> OpenReadOnlyExisting(const std::string& path) {
  if (path.empty()) return base::Fail(kErrMissingDir);
  std::string dir = base::PathClean(path);

  // A view of a store this process holds as owner borrows its handle.
  std::shared_ptr<OwnerEntry> entry;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    // Resolving the path checks every directory above the store; a process
    // that holds no store as owner (every query) has nothing to look up.
    if (!r.owners.empty()) {
      auto it = r.owners.find(ResolvedPath(dir));
      // A closing owner is passed over. The test and the increment share one critical section, so
      // an owner cannot start closing between them without seeing the new reader.
      if (it != r.owners.end() && !it->second->closing) {
        entry = it->second;
        ++entry->readers;
      }
    }
  }
  if (entry) {
    // Runs without the mutex, since the borrow already keeps the handle in its entry.
    auto stats = ReadStats(entry->handle->db.get());
    if (!stats) {
      // Without this the failed open would leave a reader that never returns, and the owner's
      // Close would hang.
      ReturnBorrow(entry);
      return base::Fail(stats.error());
    }
    auto state = std::make_unique<Store::State>();
    state->handle = entry->handle;
    state->stats = *stats;
    state->read_only = true;
    state->borrowed = true;
    state->release = [entry]() -> base::Error {
      ReturnBorrow(entry);
      return {};
    };
    return Store(std::move(state));
  }

  // LevelDB keeps a LOCK file in each database directory, so its absence shows that there is no
  // store to open.
  std::string lock = dir + "/LOCK";
  struct stat st;
  if (::stat(lock.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", lock, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(kErrInvalidLock);

  auto handle = std::make_shared<Handle>();
  handle->env = NewReadOnlyEnv(dir);
  handle->logger = NewNullLogger();
  leveldb::Options options;
  options.env = handle->env.get();
  options.info_log = handle->logger.get();
  options.create_if_missing = false;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &db);
  if (!s.ok()) return base::Fail(KvError(s));
  handle->db.reset(db);

  auto stats = ReadStats(db);
  if (!stats) return base::Fail(stats.error());

  auto state = std::make_unique<Store::State>();
  state->handle = std::move(handle);
  state->stats = *stats;
  state->read_only = true;
  return Store(std::move(state));
}

base::Result<Store> OpenImmutableEmptyExisting(const std::string& path) {
  auto opened = OpenReadOnlyExisting(path);
  if (!opened) return opened;
  Store store = std::move(*opened);

  std::unique_ptr<leveldb::Iterator> it(
      store.s_->handle->db->NewIterator(leveldb::ReadOptions()));
  // Seek lands on the first key at or after the prefix; the key comparison then rejects one beyond
  // the path range, such as a key of another record type.
  it->Seek(leveldb::Slice(kPathPrefix.data(), kPathPrefix.size()));
  bool has_record =
      it->Valid() && it->key().compare(leveldb::Slice(
                         kPathRangeEnd.data(), kPathRangeEnd.size())) < 0;
  // An iterator that met an error is also not valid, so an empty-looking range counts only once
  // the status is good. LevelDB requires iterators to be gone before their DB, hence the reset
  // before any Close.
  leveldb::Status s = it->status();
  it.reset();
  if (!s.ok()) {
    (void)store.Close();
    return base::Fail(KvError(s));
  }
  // Both sources must agree on empty: statistics that still count a mutation refuse the view even
  // when no path record is found.
  if (has_record || store.s_->stats.mutations != 0) {
    (void)store.Close();
    return base::Fail(kErrNotEmpty);
  }
  // A handle of our own recovered the store into memory and nothing can
  // write to it; a borrowed one can still see its owner's writes.
  store.s_->verified_empty = !store.s_->borrowed;
  return store;
}

// ---------------------------------------------------------------------------
// Writes.

base::Error Store::WriteMutation(MutationKind kind, const std::string& path,
                                 pathorder::Kind path_kind, uint64_t size,
                                 uint64_t mod_time, uint32_t mode) {
  // Nothing is read or written until the store is known to be open and writable.
  if (!s_) return kErrClosed;
  if (s_->read_only) return kErrReadOnly;
  leveldb::DB* db = s_->handle->db.get();

  std::string key = PathKey(path, path_kind);
  auto previous = GetKey(db, key);
  if (!previous) return previous.error();
  Record old;
  if (previous->has_value()) {
    // The old kind is needed to take the old record out of the counters, so a record that does not
    // decode stops the write and leaves the store as it was.
    if (base::Error err = DecodeMutationRecord(**previous, &old)) return err;
  }
  std::string value =
      EncodeMutationRecord(kind, path, path_kind, size, mod_time, mode);

  // Works on a copy, so a failed write leaves the statistics in memory matching the disk.
  Stats next = s_->stats;
  if (previous->has_value()) {
    next.mutations = SaturatingSub(next.mutations, 1);
    // Replacing removes the old record's share before adding the new one. With an estimate of 100,
    // a 10-byte key, an old value of 20 and a new one of 26, it goes 100 - 30 + 36 = 106, while
    // mutations ends where it began.
    next.estimated_bytes =
        SaturatingSub(next.estimated_bytes, key.size() + (*previous)->size());
    ApplyKind(&next, old.kind, false);
  }
  next.mutations += 1;
  next.estimated_bytes += key.size() + value.size();
  ApplyKind(&next, kind, true);

  // LevelDB applies a batch as a whole, so a record and the statistics that count it cannot be
  // split by a crash.
  leveldb::WriteBatch batch;
  batch.Put(key, value);
  batch.Put(leveldb::Slice(kStatsKey.data(), kStatsKey.size()),
            EncodeStats(next));
  leveldb::Status s = db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return KvError(s);
  s_->stats = next;
  return {};
}

base::Error Store::Upsert(const Entry& entry) {
  // Checked before the kind is used to normalize the path. Argument errors like this one come
  // before the closed and read-only checks in WriteMutation.
  if (entry.kind > kMaxPathKind) {
    return base::NewError(
        "hotv2: invalid entry kind " + std::to_string(entry.kind),
        base::Category::kInvalidArgument);
  }
  std::string p = pathorder::NormalizeWalkedPath(entry.path, entry.kind);
  if (p.empty())
    return base::NewError("hotv2: root entry is not a hot mutation",
                          base::Category::kInvalidArgument);
  return WriteMutation(kMutationUpsert, p, entry.kind, entry.size,
                       entry.mod_time, entry.mode);
}

base::Error Store::Delete(std::string_view path) {
  std::string p = pathorder::NormalizeWalkedPath(path, pathorder::kKindFile);
  if (p.empty()) {
    return base::NewError("hotv2: root exact delete is not supported",
                          base::Category::kInvalidArgument);
  }
  // Records the deletion as a tombstone, replacing any record under that key; a path with no
  // earlier record gets one as well, so a delete can make the store grow.
  return WriteMutation(kMutationExactTombstone, p, pathorder::kKindFile, 0, 0,
                       0);
}

base::Error Store::DeleteSubtree(std::string_view path) {
  std::string p = pathorder::NormalizeWalkedPath(path, pathorder::kKindDir);
  if (p.empty()) {
    return base::NewError("hotv2: root subtree delete is not supported",
                          base::Category::kInvalidArgument);
  }
  return WriteMutation(kMutationSubtreeTombstone, p, pathorder::kKindDir, 0, 0,
                       0);
}

base::Error Store::Clear() {
  if (!s_) return kErrClosed;
  if (s_->read_only) return kErrReadOnly;
  leveldb::DB* db = s_->handle->db.get();

  leveldb::WriteBatch batch;
  {
    // The iterator lives in its own block so that it is released before the batch is written.
    std::unique_ptr<leveldb::Iterator> it(
        db->NewIterator(leveldb::ReadOptions()));
    const leveldb::Slice end(kPathRangeEnd.data(), kPathRangeEnd.size());
    for (it->Seek(leveldb::Slice(kPathPrefix.data(), kPathPrefix.size()));
         it->Valid() && it->key().compare(end) < 0; it->Next()) {
      batch.Delete(it->key());
    }
    // A scan cut short by an error would leave records behind while the statistics went to zero,
    // so nothing is written in that case.
    if (!it->status().ok()) return KvError(it->status());
  }
  // Goes in the same batch as the records; later reads take the missing key as zeros.
  batch.Delete(leveldb::Slice(kStatsKey.data(), kStatsKey.size()));
  leveldb::Status s = db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) return KvError(s);
  s_->stats = Stats{};
  return {};
}

}  // namespace zodoriduvi::hotv2
