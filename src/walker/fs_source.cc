#include "walker/fs_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internalpaths/internalpaths.h"

namespace walker {

using pathorder::IsDirKind;
using pathorder::Kind;
using pathorder::kKindDir;
using pathorder::kKindFile;

namespace membudget = internal::membudget;

// Threads that run the items of a job beside the thread that posts it.
// Workers sleep between jobs; a job returns once every item ran and no
// worker still looks at it.
class StatWorkers {
 public:
  explicit StatWorkers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~StatWorkers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  StatWorkers(const StatWorkers&) = delete;
  StatWorkers& operator=(const StatWorkers&) = delete;

  // Runs fn(i) once for every i in [0, n), on the caller and one worker
  // for every kItemsPerWorker items beyond the first (waking a thread costs
  // about as much as a few stats).
  void Run(size_t n, const std::function<void(size_t)>& fn) {
    Job job{n, &fn};
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
    }
    const size_t wake = std::min(threads_.size(), n / kItemsPerWorker);
    for (size_t i = 0; i < wake; ++i) cv_.notify_one();
    Work(job);
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
  }

 private:
  static constexpr size_t kItemsPerWorker = 16;
  struct Job {
    size_t n;
    const std::function<void(size_t)>* fn;
    std::atomic<size_t> next{0};
  };
  static void Work(Job& job) {
    for (size_t i = job.next.fetch_add(1); i < job.n;
         i = job.next.fetch_add(1)) {
      (*job.fn)(i);
    }
  }
  void Loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        return stop_ || (job_ != nullptr && generation_ != seen);
      });
      if (stop_) return;
      seen = generation_;
      Job* job = job_;
      ++active_;
      lock.unlock();
      Work(*job);
      lock.lock();
      if (--active_ == 0) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  Job* job_ = nullptr;  // the posted job, until Run returns
  uint64_t generation_ = 0;
  size_t active_ = 0;  // workers inside a job
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// A batch with at least this many entries to stat has them read by worker
// threads beside the listing thread, which hands the results on in listing
// order, so hooks and the walk see exactly what one thread would give.
// Smaller batches (most directories of a tree of small files hold a few
// entries) stay on the listing thread: waking workers for them cost more
// than the stats (three times the CPU time on eight-entry directories).
constexpr size_t kParallelStatMin = 32;
constexpr size_t kMaxStatWorkers = 7;
constexpr size_t kMaxReadAheadThreads = 15;
// Subdirectories of one listing queued for the read-ahead at most.
constexpr size_t kMaxChildren = 1 << 16;

// Stat workers beside the listing thread: one less than the cores, so the
// listing thread and its workers together use each core at most once.
size_t StatThreads() {
  static const size_t n = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<size_t>(kMaxStatWorkers, cores > 1 ? cores - 1 : 0);
  }();
  return n;
}

// Read-ahead threads a walk starts with: one less than the cores, so on a
// warm cache the threads and the walk use each core at most once. That
// many keep ahead of the walk (on 8 cores, an index build of a tree of a
// million small files waited for a listing in 2 of its 49,640 directories
// with 7 threads, in 621 with 4); twice the cores from the start only
// competed with the walk for the cores (a warm analysis of /usr took an
// eighth more CPU time).
size_t ReadAheadThreadsAtStart() {
  static const size_t n = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<size_t>(kMaxReadAheadThreads, cores > 1 ? cores - 1 : 0);
  }();
  return n;
}

// Read-ahead threads a walk may grow to: twice the cores less one. On a
// cold cache a thread spends most of a listing waiting for the disk, and
// the walk goes as fast as the reads in flight allow (on a cold tree of a
// million small files, 15 threads on 8 cores took two thirds of the time 7
// did), so threads are added while the walk waits for listings that
// threads wait for the disk to read (see ReadAhead::WaitedLocked).
size_t ReadAheadThreadsAtMost() {
  static const size_t n = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min<size_t>(kMaxReadAheadThreads,
                            cores > 1 ? 2 * cores - 1 : 0);
  }();
  return n;
}

// Descriptors the walk has left that wait for a read-ahead thread to close
// them, at most (as many again wait with the threads): 256, within a
// thirty-second of the process's limit on open files, and at least 8. Every
// listing keeps its directory's descriptor for the walk's check, so the
// walk leaves one per directory; the threads take them at the walk's next
// taking of their lock (once in up to kAheadListings directories).
size_t ClosingFdsAtMost() {
  static const size_t n = [] {
    struct rlimit rl;
    size_t at_most = 256;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      at_most = std::min<size_t>(at_most, rl.rlim_cur / 32);
    }
    return std::max<size_t>(at_most, 8);
  }();
  return n;
}

// The allocation facts of an entry, from its metadata.
AllocationInfo AllocationOf(const struct stat& st) {
  return AllocationInfo{static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_nlink),
                        static_cast<uint64_t>(st.st_blocks) * 512,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                            st.st_mtim.tv_nsec};
}

// Voluntary context switches of the calling thread so far: a thread that
// had to wait in the kernel (for the disk, mostly) switched.
long VoluntarySwitches() {
  struct rusage ru;
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return ru.ru_nvcsw;
}

}  // namespace

bool& ReadAheadSettlesHook() {
  static bool settles = false;
  return settles;
}

std::function<void()>& ReadAheadListingHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void()>& AfterSortRunHook() {
  static std::function<void()> hook = [] {};
  return hook;
}

// A batch of entries of one directory: a whole listing, one chunk of it, or
// a batch of queued subdirectories. Pooled by the source, so walks reuse the
// buffers instead of allocating per entry.
struct FsSource::Listing {
  struct Rec {
    size_t name_off;
    uint32_t name_len;
    Kind kind;
    uint32_t mode;
    uint64_t size;
    uint64_t mod_time;
    uint32_t alloc;  // index into allocs when the source fills allocation
  };
  std::string dir;
  // Whether dir is valid UTF-8: an entry's path (dir, "/" and its name) is
  // then valid exactly when its name is.
  bool dir_valid = true;
  std::string names;
  std::vector<Rec> recs;
  std::vector<AllocationInfo> allocs;
  FileInfo scratch;  // reused for every callback

  std::string_view Name(const Rec& r) const {
    return std::string_view(names).substr(r.name_off, r.name_len);
  }
  void Append(std::string_view name, Rec r, const AllocationInfo* a) {
    r.name_off = names.size();
    r.name_len = static_cast<uint32_t>(name.size());
    names.append(name);
    if (a) {
      r.alloc = static_cast<uint32_t>(allocs.size());
      allocs.push_back(*a);
    }
    recs.push_back(r);
  }
  void Clear() {
    names.clear();
    recs.clear();
    allocs.clear();
  }
};

namespace {

using Rec = FsSource::Listing::Rec;

constexpr size_t kDirentBufSize = 64 * 1024;
constexpr size_t kMaxPooledRecs = 1 << 16;
constexpr int64_t kDefaultChunk = 4096;
constexpr size_t kRunBufSize = 32 * 1024;
constexpr uint64_t kChargeGranule = 64 * 1024;
constexpr char kSpillPattern[] = "marrowfen-filesystem-sort-*";
// Spill files keep the compact record encoding below (not JSON Lines):
// nothing but this source reads them, and it is several times faster.
constexpr char kDirsFile[] = "dirs.jsonl";
// The subdirectory queues of a source's prepared directories share
// FsSourceOptions::queue_pool_bytes; each gives way to its spill file as
// soon as the pool is full or the memory scope has less than kQueueSpare to
// spare.
constexpr uint64_t kQueueSpare = 1 << 20;
// Runs and the subdirectory spill file ask check_temporary once per this
// many records written.
constexpr uint64_t kCheckEvery = 512;

constexpr base::Sentinel kErrConsumed{
    "indexer: prepared entries already consumed"};
constexpr base::Sentinel kErrNotConsumed{
    "indexer: prepared entries not consumed"};

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

uint32_t ModeFromDType(unsigned char t) {
  switch (t) {
    case DT_DIR:
      return base::kModeDir;
    case DT_LNK:
      return base::kModeSymlink;
    case DT_FIFO:
      return base::kModeNamedPipe;
    case DT_SOCK:
      return base::kModeSocket;
    case DT_BLK:
      return base::kModeDevice;
    case DT_CHR:
      return base::kModeDevice | base::kModeCharDevice;
    default:
      return 0;
  }
}

// Relative to the root: a leading "/" names the root too.
std::string_view RelPath(std::string_view dir) {
  while (!dir.empty() && dir[0] == '/') dir.remove_prefix(1);
  return dir;
}

// Valid UTF-8, with names of plain ASCII (nearly all) told eight bytes at a
// time.
bool ValidName(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) return base::utf8::ValidString(s);
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      return base::utf8::ValidString(s);
    }
  }
  return true;
}

void JoinInto(std::string* out, std::string_view dir, std::string_view name) {
  out->assign(dir);
  if (!dir.empty()) out->push_back('/');
  out->append(name);
}

// Walk order within one directory: non-directories, then directories, each
// by name bytes.
bool WalkBefore(Kind ak, std::string_view an, Kind bk, std::string_view bn) {
  bool ad = IsDirKind(ak), bd = IsDirKind(bk);
  if (ad != bd) return bd;
  return base::BytesLess(an, bn);
}

void SortListing(FsSource::Listing* l) {
  const std::string& names = l->names;
  std::sort(
      l->recs.begin(), l->recs.end(), [&names](const Rec& a, const Rec& b) {
        return WalkBefore(
            a.kind, std::string_view(names).substr(a.name_off, a.name_len),
            b.kind, std::string_view(names).substr(b.name_off, b.name_len));
      });
}

// The metadata of the entry `name` of the directory open as `at`, not
// following a link, into *st: 0 or the errno.
int StatEntryAt(int at, std::string_view name, struct stat* st) {
  // Names in a batch are not NUL-terminated; each call copies its own.
  char buf[256];
  std::string long_name;
  const char* cname = buf;
  if (name.size() < sizeof buf) {
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
  } else {
    long_name.assign(name);
    cname = long_name.c_str();
  }
  return ::fstatat(at, cname, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Bytes charged for one entry held in memory: its record, its name and its
// allocation facts, twice over for the slack of growing buffers.
uint64_t EntryCost(size_t name_len, bool with_alloc) {
  return 2 *
         (sizeof(Rec) + name_len + (with_alloc ? sizeof(AllocationInfo) : 0));
}

// What a prepared directory holds on the source's memory scope: every
// entry it keeps in memory and the listing buffer while it lists. The fixed
// buffers of spill files (32 KiB each, at most about log2(chunks) + 1 open at
// once) are not charged, so spilling never needs the room it frees. Charges are
// served from reservations taken in granules, so a listing takes the
// scope's lock about once per 64 KiB rather than once per entry.
class Charge {
 public:
  explicit Charge(membudget::Scope scope) : scope_(std::move(scope)) {}
  ~Charge() { ReleaseAll(); }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  bool Take(uint64_t n) {
    if (!scope_) return true;
    if (held_ - used_ < n) {
      const uint64_t more = n - (held_ - used_);
      const uint64_t want = std::max(more, kChargeGranule);
      if (scope_.Try(want)) {
        held_ += want;
      } else if (want > more && scope_.Try(more)) {
        held_ += more;
      } else {
        return false;
      }
    }
    used_ += n;
    return true;
  }
  void Give(uint64_t n) { used_ -= std::min(n, used_); }
  // What the scope could still grant beyond what this charge holds unused;
  // unlimited without a scope.
  uint64_t Spare() const {
    if (!scope_) return UINT64_MAX;
    membudget::Stats st = scope_.GetStats();
    uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
    return free + (held_ - used_);
  }
  // Hands back what no longer backs anything.
  void Trim() {
    if (held_ > used_) scope_.Release(held_ - used_);
    held_ = used_;
  }
  void ReleaseAll() {
    if (held_ > 0) scope_.Release(held_);
    held_ = used_ = 0;
  }

 private:
  membudget::Scope scope_;
  uint64_t held_ = 0;
  uint64_t used_ = 0;
};

// Spill files hold entry records: a fixed header, the allocation facts when
// the source fills them, then the name. They live only inside one prepared
// directory of this process, so numbers are in host order.
constexpr size_t kHeaderBytes = 4 + 1 + 4 + 8 + 8;
constexpr size_t kAllocBytes = 5 * 8;
// Far above any file-name length; a larger value means a damaged file.
constexpr uint32_t kMaxSpilledName = 1 << 16;

template <typename T>
char* Put(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
template <typename T>
const char* Get(const char* p, T* v) {
  std::memcpy(v, p, sizeof *v);
  return p + sizeof *v;
}

class RunWriter {
 public:
  // `written`, when set and callable, hears the bytes of every write.
  explicit RunWriter(const std::function<void(uint64_t)>* written = nullptr)
      : written_(written) {}
  ~RunWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  // A new run file (exclusive) or, with `truncate`, a file replaced anew.
  base::Error Create(std::string path, bool truncate = false) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL);
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) return base::NewPathError("open", path, errno);
    path_ = std::move(path);
    buf_.resize(kRunBufSize);
    n_ = 0;
    return {};
  }

  base::Error Add(std::string_view name, const Rec& r,
                  const AllocationInfo* a) {
    const size_t need = kHeaderBytes + (a ? kAllocBytes : 0) + name.size();
    if (buf_.size() - n_ < need) {
      if (base::Error e = Flush()) return e;
      if (buf_.size() < need) buf_.resize(need);
    }
    char* p = buf_.data() + n_;
    p = Put(p, static_cast<uint32_t>(name.size()));
    p = Put(p, static_cast<uint8_t>(r.kind));
    p = Put(p, r.mode);
    p = Put(p, r.size);
    p = Put(p, r.mod_time);
    if (a) {
      p = Put(p, a->device);
      p = Put(p, a->inode);
      p = Put(p, a->hard_links);
      p = Put(p, a->bytes);
      p = Put(p, a->modified);
    }
    std::memcpy(p, name.data(), name.size());
    n_ += need;
    return {};
  }

  base::Error Finish() {
    base::Error err = Flush();
    if (::close(fd_) != 0 && !err)
      err = base::NewPathError("close", path_, errno);
    fd_ = -1;
    return err;
  }

  const std::string& path() const { return path_; }

  // Writes what is buffered to the file.
  base::Error Flush() {
    const char* p = buf_.data();
    size_t left = n_;
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", path_, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
      if (written_ != nullptr && *written_) {
        (*written_)(static_cast<uint64_t>(w));
      }
    }
    n_ = 0;
    return {};
  }

 private:
  const std::function<void(uint64_t)>* written_;
  int fd_ = -1;
  std::string path_;
  std::vector<char> buf_;
  size_t n_ = 0;
};

class RunReader {
 public:
  RunReader() = default;
  ~RunReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  base::Error Open(const std::string& path, uint64_t offset, bool with_alloc) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return base::NewPathError("open", path, errno);
    path_ = path;
    with_alloc_ = with_alloc;
    read_off_ = offset_ = offset;
    buf_.resize(kRunBufSize);
    pos_ = end_ = 0;
    return {};
  }

  base::Error Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

  // Reads the next record: false at the end of the file.
  base::Result<bool> Next() {
    auto have = Avail(kHeaderBytes);
    if (!have) return base::Fail(have.error());
    if (*have == 0) return false;
    if (*have < kHeaderBytes) return base::Fail(Damaged());
    const char* p = buf_.data() + pos_;
    uint32_t name_len;
    uint8_t kind;
    p = Get(p, &name_len);
    p = Get(p, &kind);
    p = Get(p, &rec_.mode);
    p = Get(p, &rec_.size);
    p = Get(p, &rec_.mod_time);
    if (name_len == 0 || name_len > kMaxSpilledName)
      return base::Fail(Damaged());
    rec_.kind = kind;
    rec_.name_len = name_len;
    const size_t need =
        kHeaderBytes + (with_alloc_ ? kAllocBytes : 0) + name_len;
    have = Avail(need);
    if (!have) return base::Fail(have.error());
    if (*have < need) return base::Fail(Damaged());
    p = buf_.data() + pos_ + kHeaderBytes;
    if (with_alloc_) {
      p = Get(p, &alloc_.device);
      p = Get(p, &alloc_.inode);
      p = Get(p, &alloc_.hard_links);
      p = Get(p, &alloc_.bytes);
      p = Get(p, &alloc_.modified);
    }
    name_.assign(p, name_len);
    pos_ += need;
    offset_ += need;
    return true;
  }

  const Rec& rec() const { return rec_; }
  std::string_view name() const { return name_; }
  const AllocationInfo* alloc() const {
    return with_alloc_ ? &alloc_ : nullptr;
  }
  // Just after the last record read.
  uint64_t offset() const { return offset_; }

 private:
  // Makes `need` unread bytes available, or as many as the file still has.
  base::Result<size_t> Avail(size_t need) {
    while (end_ - pos_ < need) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() < need) buf_.resize(need);
      ssize_t r = ::pread(fd_, buf_.data() + end_, buf_.size() - end_,
                          static_cast<off_t>(read_off_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::NewPathError("read", path_, errno));
      }
      if (r == 0) break;
      end_ += static_cast<size_t>(r);
      read_off_ += static_cast<uint64_t>(r);
    }
    return end_ - pos_;
  }

  base::Error Damaged() const {
    return base::NewError("walker: spill file " + path_ +
                          " is truncated or damaged");
  }

  int fd_ = -1;
  std::string path_;
  bool with_alloc_ = false;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t read_off_ = 0;  // file offset of buf_[end_]
  uint64_t offset_ = 0;    // file offset of buf_[pos_]
  Rec rec_{};
  std::string name_;
  AllocationInfo alloc_;
};

// Picks the reader whose record comes first in walk order; the first such
// reader wins a tie.
RunReader* First(const std::vector<RunReader*>& live) {
  RunReader* best = nullptr;
  for (RunReader* r : live) {
    if (!best ||
        WalkBefore(r->rec().kind, r->name(), best->rec().kind, best->name())) {
      best = r;
    }
  }
  return best;
}

}  // namespace

// ---- read-ahead ----
//
// A walk of a tree of small directories spends most of its time in
// getdents and one lstat per entry, one directory after another. Read-ahead
// threads list the directories the walk will come to next (depth first in
// walk order, just ahead of it), stat their entries and keep the raw
// results: names, listing types, metadata or errno, and the directory's own
// identity. When the walk comes to such a directory, it takes the listing
// without opening the directory when the listing is of the directory its
// parent's listing found under that name and that directory is unchanged
// still (device, inode, modification and change times, and not removed).
// A listing keeps the descriptor it read its directory through (within
// kMaxKeptFds), and the check is one fstat of it: a directory renamed or
// removed since gets a new change time (so does one whose entries or
// permissions changed), and one swapped for a link is then not taken. (On
// a file system whose change times are coarser than that, a directory
// renamed away within the very tick it was listed in is walked with the
// entries it had then: never through a link, the descriptor was opened
// following none.) The
// walk holds the descriptor as that level once it takes the listing, so a
// subdirectory it must open after all is looked up by one name. A listing
// that kept no descriptor is checked by an lstat of the name (not
// followed) through the deepest level of the path the walk holds open, as
// the walk would open the directory. Else it
// opens the directory as always (one openat through its held chain) and takes
// the listing only when the descriptor it opened is the same directory,
// unchanged since; else, and whenever a thread failed or gave up (open, read, a
// directory too large for the window, the window full), it reads the directory
// itself. The metadata of a listing of many entries is read by every thread
// free to help, a chunk at a time, each into its own slot.
// Filters, hooks and batches all still run on the walk thread in listing order,
// so what a walk reports is the same either way; the threads call no hook.
//
// The threads open directories beneath the root with openat2, following no
// link, so a directory swapped for a link between listing and descent is
// never read through it (the walk's own open refuses it too). What they
// hold is bounded by a window of bytes, reserved from the memory scope when
// there is one; results the walk has passed (excluded subtrees, listings it
// read itself) are dropped as it moves on.

// One directory as a read-ahead thread found it.
struct ReadAheadListing {
  struct Ent {
    uint32_t off;  // into names, each name followed by a NUL
    uint32_t len;
    unsigned char type;
    bool statted = false;
    int err = 0;          // of the lstat, when statted
    uint32_t st = 0;      // index into stats, when statted without error
    int64_t took_ns = 0;  // the lstat's time, when timed
    // An internal folder name (left out when the walk leaves those out):
    // decided here once, so the walk does not test the name again.
    bool internal = false;
    bool dir = false;  // a directory, as far as this listing knows
  };
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtim {};
  struct timespec ctim {};
  std::string names;
  std::vector<Ent> ents;
  std::vector<struct stat> stats;
  // Indexes into ents in walk order (non-directories, then directories,
  // each by name bytes, by `dir`): the walk takes its entries in this order
  // instead of sorting them when its kinds agree with `dir`.
  std::vector<uint32_t> order;
  // With `ready`, every entry's record as the walk would make it from its
  // metadata, in walk order, names in `names` (and allocation facts in
  // `allocs` when the source fills them): made when the source's options
  // leave nothing to decide per entry but the metadata, and every entry's
  // metadata was read without error. The walk then takes the records as
  // they are instead of making them one by one on its own thread.
  bool ready = false;
  std::vector<Rec> recs;
  std::vector<AllocationInfo> allocs;
  // With `ready`: what the records cost a prepared directory that holds
  // them (EntryCost of each, with allocation facts when `cost_alloc`),
  // summed here so that the walk need not read every record to learn it.
  uint64_t ready_cost = 0;
  bool cost_alloc = false;
  uint64_t bytes = 0;  // charged to the window
  // The directory's descriptor (see ReadAhead::kMaxKeptFds), counted in
  // *kept.
  int fd = -1;
  std::atomic<int>* kept = nullptr;

  ReadAheadListing() = default;
  ReadAheadListing(const ReadAheadListing&) = delete;
  ReadAheadListing& operator=(const ReadAheadListing&) = delete;
  ~ReadAheadListing() { CloseFd(); }
  // The descriptor, now the caller's; -1 when none was kept.
  int TakeFd() {
    const int f = fd;
    fd = -1;
    if (f >= 0) kept->fetch_sub(1, std::memory_order_relaxed);
    return f;
  }
  void CloseFd() {
    if (fd >= 0) ::close(TakeFd());
  }

  std::string_view Name(const Ent& e) const {
    return std::string_view(names).substr(e.off, e.len);
  }
  bool Matches(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino &&
           st.st_mtim.tv_sec == mtim.tv_sec &&
           st.st_mtim.tv_nsec == mtim.tv_nsec &&
           st.st_ctim.tv_sec == ctim.tv_sec &&
           st.st_ctim.tv_nsec == ctim.tv_nsec;
  }
};

namespace {

// Walk order of directory paths below the root: name by name, each by its
// bytes, a directory before everything below it.
// Equal bytes map equally ('/' as 0), so the mapped comparison starts at the
// first byte that differs.
bool WalkPathLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = base::CommonPrefixLength(a, b);
  for (; i < n; ++i) {
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Calls fn with each name of a path below the root, leaving out empty and
// "." names (as OpenDir reads a path), until fn returns false.
template <typename F>
void ForEachDirName(std::string_view dir, F&& fn) {
  for (std::string_view rest = dir; !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (!fn(name)) return;
  }
}

// The names of `dir` below the root, one per level, into *names; false
// when a ".." climbs (the walk never names a directory so).
bool DirNames(std::string_view dir, std::vector<std::string_view>* names) {
  bool climbs = false;
  ForEachDirName(dir, [&](std::string_view name) {
    climbs = name == "..";
    if (!climbs) names->push_back(name);
    return !climbs;
  });
  return !climbs;
}

// The read-ahead's name of a directory: its names below the root joined
// by "/".
void ReadAheadKey(std::string* out, std::string_view dir) {
  out->clear();
  ForEachDirName(dir, [out](std::string_view name) {
    if (!out->empty()) out->push_back('/');
    out->append(name);
    return true;
  });
}

struct WalkPathOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return WalkPathLess(a, b);
  }
};

}  // namespace

class ReadAhead {
 public:
  // A directory above this many entries is listed by one thread at a time
  // and only up to what half the window holds; one beyond that, or while
  // another such listing is under way, is left to the walk (its own path
  // spreads their stats over StatWorkers). Listed by a thread, such a
  // directory is ready by the time the walk comes to it far more often:
  // /usr/share/man/man1 (18,000 entries) read on the walk's thread was a
  // sixth of a scan of /usr, the threads idle meanwhile.
  static constexpr size_t kMaxEntries = 4096;
  // Bytes of listings held at most (and reserved from the memory scope).
  static constexpr uint64_t kWindow = 16 << 20;
  // Directories queued at most; the farthest ahead are forgotten first
  // (the walk queues them again when it lists their parent).
  static constexpr size_t kMaxTasks = 1 << 16;
  // Descriptors that listings keep at most (beyond it, and beyond a
  // sixteenth of the process's limit, a listing keeps none). A listing
  // keeps its directory's descriptor, so the walk that takes it checks it
  // with one fstat instead of a lookup of its name (a path lookup was a
  // fifth of a walk's thread on /usr) and holds that level open for what it
  // must open below it after all.
  static constexpr int kMaxKeptFds = 1024;
  // Listings kept for reuse: each of at most kSpareBytes, together at most
  // kSparePool bytes. The walk hands listings back in bursts (up to
  // kAheadListings at a time) while the threads, their window full, take
  // none; a pool of 64 listings had the walk free two thirds of the
  // listings of /usr on its own thread, and the threads allocate them anew.
  static constexpr uint64_t kSpareBytes = 64 << 10;
  static constexpr uint64_t kSparePool = 4 << 20;

  struct Config {
    int root_fd = -1;
    std::string root;
    bool exclude_internal = false;
    std::string exclude_path;
    bool include_special = true;
    bool stat_all = true;  // else only entries the listing cannot type
    bool timed = false;
    // Make ready records (see ReadAheadListing::ready), with allocation
    // facts when `allocation`.
    bool ready = false;
    bool allocation = false;
    size_t threads = 0;      // started with
    size_t max_threads = 0;  // grown to at most (below `threads`: no growth)
    // Counts the descriptors listings keep; outlives every listing.
    std::atomic<int>* kept_fds = nullptr;
    uint64_t window = kWindow;
    membudget::Scope scope;  // the window is reserved from it
    base::Context ctx;
  };

  explicit ReadAhead(Config c) : c_(std::move(c)) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      max_kept_ =
          static_cast<int>(std::min<rlim_t>(kMaxKeptFds, rl.rlim_cur / 16));
    }
    // Half the window at most, with room for the buffers' slack.
    max_large_entries_ =
        c_.window / 2 /
        (2 * (sizeof(ReadAheadListing::Ent) + sizeof(uint32_t)) +
         sizeof(struct stat) + 64);
    // The scope's end is heard once instead of asked per directory (asking
    // takes the scope's lock, which the walk thread takes per entry).
    ended_ = c_.ctx.AfterFunc(
        [this] { stop_flag_.store(true, std::memory_order_relaxed); });
    for (size_t i = 0; i < c_.threads; ++i) {
      threads_.emplace_back([this] { Loop(); });
    }
    nthreads_.store(threads_.size(), std::memory_order_relaxed);
  }
  ~ReadAhead() {
    ended_.Stop();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      stop_flag_.store(true, std::memory_order_relaxed);
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (int fd : trash_fds_) ::close(fd);
    if (c_.scope) c_.scope.Release(c_.window);
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The walk is at `rel` now: everything before it is dropped, and its
  // listing is handed over when a thread has it (waiting for one that is
  // reading it).
  // `done`, the listing the walk took last, is kept for reuse.
  //
  // The finished listings that follow `rel` in walk order are taken along
  // (at most kAheadListings, kAheadBytes), so the walk comes back for the
  // lock only once in that many directories: with the threads taking mu_
  // twice per directory they list, a walk that took it for every directory
  // waited for it in one directory of 25, a fifth of a millisecond each
  // (behind threads woken together, or one preempted while holding it).
  // Taking 256 along instead of 64 halved the time a build of /usr waited
  // for the lock on a loaded machine (about 290 locked takes became 90).
  //
  // `closing` holds descriptors the walk is done with: when the walk takes
  // the lock they go to the threads to close (at most ClosingFdsAtMost()
  // waiting there), so that its own thread makes no close call for them.
  std::unique_ptr<ReadAheadListing> Take(const std::string& rel,
                                         std::unique_ptr<ReadAheadListing> done,
                                         std::vector<int>* closing) {
    if (done) done->CloseFd();
    if (!ReadAheadSettlesHook()) {
      // Listings taken along that the walk passed (it left their
      // directories out) are freed here, without the lock.
      while (!ahead_.empty() && WalkPathLess(ahead_.front().key, rel)) {
        unreported_ += ahead_.front().listing->bytes;
        PopAhead();
      }
      if (!ahead_.empty() && ahead_.front().key == rel) {
        std::unique_ptr<ReadAheadListing> got =
            std::move(ahead_.front().listing);
        PopAhead();
        unreported_ += got->bytes;
        ++along_;
        if (done) returned_.push_back(std::move(done));
        Prefetch(*got);
        PrefetchNext();
        return got;
      }
    }
    std::unique_lock lock(mu_);
    // Threads wait for room only when the window is full, and are woken
    // together once it has drained to a quarter below that: waking them at
    // every listing taken from a full window had all of them contend for
    // mu_ to list one directory each.
    const uint64_t low = c_.window - c_.window / 4;
    bool above = held_ >= low;
    held_ -= unreported_;
    unreported_ = 0;
    for (std::unique_ptr<ReadAheadListing>& l : returned_) {
      RecycleLocked(std::move(l));
    }
    returned_.clear();
    for (SlotNode& node : loose_nodes_) DropSlotLocked(std::move(node));
    loose_nodes_.clear();
    RecycleLocked(std::move(done));
    // Listings taken along and not reached yet (the walk came to a
    // directory between them and the last one it took) stay the walk's.
    if (ReadAheadSettlesHook()) {
      // Threads stopped by the window are woken only once it drains below
      // its low mark: settling means listing up to the full window again.
      work_cv_.notify_all();
      walk_waits_ = true;
      awaited_ = nullptr;
      done_cv_.wait(lock, [&] {
        return stop_ ||
               ((queued_.empty() || held_ >= c_.window || FdsFullLocked()) &&
                !LargeReadyLocked() && running_ == 0);
      });
      walk_waits_ = false;
    }
    cursor_ = rel;
    have_cursor_ = true;
    above = above || held_ >= low;
    queued_.erase(queued_.begin(), queued_.lower_bound(rel));
    large_queued_.erase(large_queued_.begin(), large_queued_.lower_bound(rel));
    const auto end = slots_.lower_bound(rel);
    for (auto it = slots_.begin(); it != end;) {
      // A listing under way stays until its thread is done with it (and
      // drops it then), so that thread's hold on the slot stays valid.
      if (it->second.state == kRunning) {
        it->second.passed = true;
        ++it;
        continue;
      }
      if (it->second.listing) {
        held_ -= it->second.listing->bytes;
        RecycleLocked(std::move(it->second.listing));
      }
      auto next = std::next(it);
      DropSlotLocked(slots_.extract(it));
      it = next;
    }
    std::unique_ptr<ReadAheadListing> got;
    auto it = slots_.find(rel);
    // The walk waits for the threads: for the listing one is reading, or
    // reads it itself as none took it yet.
    if (it != slots_.end() && it->second.state != kDone) WaitedLocked();
    if (it != slots_.end() && it->second.state == kRunning) {
      // Only the thread that lists `rel` wakes the walk (a wake-up per
      // listing finished anywhere had the walk contend for mu_ in vain).
      walk_waits_ = true;
      awaited_ = &rel;
      done_cv_.wait(lock, [&] {
        auto f = slots_.find(rel);
        return stop_ || f == slots_.end() || f->second.state != kRunning;
      });
      walk_waits_ = false;
      awaited_ = nullptr;
      it = slots_.find(rel);
    }
    auto after = slots_.end();
    if (it != slots_.end() && it->second.state != kRunning) {
      if (it->second.state == kQueued) {
        queued_.erase(it);
        large_queued_.erase(rel);
      }
      got = std::move(it->second.listing);
      if (got) held_ -= got->bytes;
      after = std::next(it);
      DropSlotLocked(slots_.extract(it));
    }
    // The finished listings next in walk order come along; they stay
    // charged to the window until the walk reaches them.
    // Only their slots are taken out under the lock; the walk makes its
    // entries of them after letting go of it (copying 256 paths there held
    // the lock a few hundred microseconds, the threads queued behind it).
    if (got && ahead_.empty() && !ReadAheadSettlesHook() && !stop_) {
      uint64_t bytes = 0;
      for (auto next = after;
           next != slots_.end() && next->second.state == kDone &&
           next->second.listing && taken_nodes_.size() < kAheadListings &&
           bytes < kAheadBytes;) {
        bytes += next->second.listing->bytes;
        auto following = std::next(next);
        taken_nodes_.push_back(slots_.extract(next));
        next = following;
      }
    }
    // Threads stopped by the descriptors listings keep go on once the walk
    // has let go of a quarter of them (as with the window's bytes).
    const bool freed = (above && held_ < low) || FdsDrainedLocked();
    // What the walk passed, and the listings the spare pool had no room
    // for, are freed by a thread: freeing them here cost a build of /usr on
    // a busy machine 70 ms and more of its walk (a large listing's buffers
    // go back to the system, the small ones to the arenas of the threads
    // that made them).
    const bool idle =
        trash_.empty() && trash_slots_.empty() && trash_fds_.empty();
    TrashLocked();
    while (!closing->empty() && trash_fds_.size() < ClosingFdsAtMost()) {
      trash_fds_.push_back(closing->back());
      closing->pop_back();
    }
    const bool wake = idle && (!trash_.empty() || !trash_slots_.empty() ||
                               !trash_fds_.empty());
    lock.unlock();
    // Each slot's path goes to the walk's entry by a swap with a buffer of
    // one it passed, so the node keeps a buffer for the next path queued
    // in it; the nodes go back to the spares at the next locked take.
    for (SlotNode& node : taken_nodes_) {
      std::string key;
      if (!spare_keys_.empty()) {
        key.swap(spare_keys_.back());
        spare_keys_.pop_back();
      }
      key.swap(node.key());
      ahead_.push_back(Ahead{std::move(key), std::move(node.mapped().listing)});
      loose_nodes_.push_back(std::move(node));
    }
    taken_nodes_.clear();
    if (got) Prefetch(*got);
    PrefetchNext();
    dropped_slots_.clear();
    dropped_.clear();
    if (freed) {
      work_cv_.notify_all();
    } else if (wake) {
      work_cv_.notify_one();
    }
    return got;
  }

  // Threads running now (on the walk's thread).
  size_t Threads() const { return threads_.size(); }

  // Asks for the arrays of the listing the walk takes next (the first
  // taken along) to be brought into this core's cache while the walk goes
  // through the one it took: another core wrote them, and the walk's first
  // read of each line otherwise waits for it.
  void PrefetchNext() const {
    if (!ahead_.empty()) Prefetch(*ahead_.front().listing);
  }
  static void Prefetch(const ReadAheadListing& l) {
    auto lines = [](const void* p, size_t bytes) {
      const char* c = static_cast<const char*>(p);
      bytes = std::min<size_t>(bytes, kPrefetchBytes);
      for (size_t i = 0; i < bytes; i += 64) {
#if defined(__x86_64__) || defined(__i386__)
        // As an asm statement: GCC drops a __builtin_prefetch whose function
        // it finds has no other effect.
        asm volatile("prefetcht0 %0" : : "m"(c[i]));
#else
        __builtin_prefetch(c + i);
#endif
      }
    };
    lines(l.ents.data(), l.ents.size() * sizeof(ReadAheadListing::Ent));
    lines(l.order.data(), l.order.size() * sizeof(uint32_t));
    lines(l.names.data(), l.names.size());
    if (l.ready) {
      lines(l.recs.data(), l.recs.size() * sizeof(Rec));
      lines(l.allocs.data(), l.allocs.size() * sizeof(AllocationInfo));
    } else {
      lines(l.stats.data(), l.stats.size() * sizeof(struct stat));
    }
  }
  // Listings the walk took along (on the walk's thread).
  uint64_t TakenAlong() const { return along_; }

  // Queues the subdirectories `names` of `parent`.
  void Schedule(std::string_view parent,
                const std::vector<std::string>& names) {
    if (names.empty()) return;
    size_t pushed = 0;
    {
      std::lock_guard lock(mu_);
      std::string path;
      pushed = PushAllLocked(parent, names, slots_.end(), &path);
    }
    Wake(pushed);
  }

 private:
  enum State : uint8_t { kQueued, kRunning, kDone };
  // The metadata reads of one listing: entries (*to_stat)[i] for i below
  // n, taken kHelpChunk at a time by the thread that lists the directory
  // and by threads that help it (see Help).
  struct StatJob {
    StatJob(ReadAheadListing* l, int fd, const std::vector<uint32_t>* to_stat)
        : l(l), fd(fd), to_stat(to_stat), n(to_stat->size()) {}
    ReadAheadListing* l;
    int fd;
    const std::vector<uint32_t>* to_stat;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    size_t helpers = 0;  // threads other than the lister in it (under mu_)
  };
  // Entries taken at a time: a directory large enough to be shared is read
  // a few hundred metadata calls per thread at least.
  static constexpr size_t kHelpChunk = 32;
  // Entries to read from which a listing is shared with threads that wait
  // for work (and, being first in walk order, with those that finish theirs).
  static constexpr size_t kHelpedStats = 512;

  struct Slot {
    State state = kQueued;
    // Running when the walk passed it: its thread drops it when done.
    bool passed = false;
    std::unique_ptr<ReadAheadListing> listing;
  };
  using SlotMap = std::map<std::string, Slot, WalkPathOrder>;
  // Queued directories are their slots, ordered by path: taking one needs
  // no search for its slot, and queuing one copies no path.
  struct QueuedOrder {
    using is_transparent = void;
    static std::string_view Key(SlotMap::iterator it) { return it->first; }
    static std::string_view Key(std::string_view path) { return path; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return WalkPathLess(Key(a), Key(b));
    }
  };
  using QueuedSet = std::set<SlotMap::iterator, QueuedOrder>;
  using SlotNode = SlotMap::node_type;
  using QueuedNode = QueuedSet::node_type;

  static void JoinPath(std::string* out, std::string_view dir,
                       std::string_view name) {
    out->assign(dir);
    if (!dir.empty()) out->push_back('/');
    out->append(name);
  }

  // Keeps a small listing's buffers for the next one (bounded: at most
  // kSparePool bytes of listings of at most kSpareBytes each).
  // One that is not kept waits in dropped_ to be freed without the lock.
  void RecycleLocked(std::unique_ptr<ReadAheadListing> l) {
    if (!l) return;
    if (l->bytes > kSpareBytes || spare_bytes_ + l->bytes > kSparePool) {
      dropped_.push_back(std::move(l));
      return;
    }
    l->CloseFd();
    spare_bytes_ += l->bytes;
    spare_.push_back(std::move(l));
  }

  // Hands what the walk dropped to the threads to free. Past kMaxTrash
  // listings (threads that do not come round) the walk frees the rest
  // itself.
  void TrashLocked() {
    if (dropped_.empty() && dropped_slots_.empty()) return;
    if (trash_.size() >= kMaxTrash) return;
    for (std::unique_ptr<ReadAheadListing>& l : dropped_) {
      trash_.push_back(std::move(l));
    }
    for (SlotNode& n : dropped_slots_) trash_slots_.push_back(std::move(n));
    dropped_.clear();
    dropped_slots_.clear();
  }

  // A slot the walk passed: kept for the next directory queued (its key's
  // buffer too), or freed once the walk let go of mu_.
  void DropSlotLocked(SlotNode node) {
    if (spare_slots_.size() < kMaxSpareNodes) {
      node.mapped() = Slot{};
      spare_slots_.push_back(std::move(node));
    } else {
      dropped_slots_.push_back(std::move(node));
    }
  }

  // Queues the subdirectories `names` (in walk order) of `parent`, last
  // first; `slot_hint` is where the last one goes in slots_ when it is
  // right (just after the parent's slot). Siblings sit side by side in
  // walk order, since nothing below them is queued before they are
  // listed: each goes just before the one queued after it, in constant
  // time instead of a search of both trees under the lock.
  size_t PushAllLocked(std::string_view parent,
                       const std::vector<std::string>& names,
                       SlotMap::iterator slot_hint, std::string* path) {
    if (names.empty()) return 0;
    // They follow the walk's position when the first does.
    JoinPath(path, parent, names.front());
    const bool ahead = !have_cursor_ || WalkPathLess(cursor_, *path);
    size_t pushed = 0;
    // A listing's subdirectories mostly go first: threads take the first
    // queued, and its children come before what follows it.
    auto queued_hint = queued_.begin();
    for (size_t i = names.size(); i-- > 0;) {
      JoinPath(path, parent, names[i]);
      pushed += PushLocked(*path, ahead, &slot_hint, &queued_hint) ? 1 : 0;
    }
    return pushed;
  }

  // Queues `path` unless the walk passed it or it is known already; the
  // hints (where it goes, when right) become its own positions.
  // `ahead`: `path` is known to follow the walk's position.
  bool PushLocked(const std::string& path, bool ahead,
                  SlotMap::iterator* slot_hint,
                  QueuedSet::iterator* queued_hint) {
    if (!ahead && have_cursor_ && !WalkPathLess(cursor_, path)) return false;
    SlotMap::iterator at;
    if (spare_slots_.empty()) {
      const size_t before = slots_.size();
      at = slots_.try_emplace(*slot_hint, path);
      if (slots_.size() == before) return false;
    } else {
      SlotNode node = std::move(spare_slots_.back());
      spare_slots_.pop_back();
      node.key().assign(path);
      at = slots_.insert(*slot_hint, std::move(node));
      if (!node.empty()) {  // a slot of `path` is there already
        spare_slots_.push_back(std::move(node));
        return false;
      }
    }
    *slot_hint = at;
    if (spare_queued_.empty()) {
      *queued_hint = queued_.insert(*queued_hint, at);
    } else {
      QueuedNode node = std::move(spare_queued_.back());
      spare_queued_.pop_back();
      node.value() = at;
      *queued_hint = queued_.insert(*queued_hint, std::move(node));
    }
    if (queued_.size() > kMaxTasks) {
      while (queued_.size() > kMaxTasks) {
        auto last = std::prev(queued_.end());
        const SlotMap::iterator f = *last;
        queued_.erase(last);
        if (f->second.state == kQueued) slots_.erase(f);
      }
      // Either hint may be what was just dropped.
      *slot_hint = slots_.end();
      *queued_hint = queued_.end();
    }
    return true;
  }

  bool Stopping() const { return stop_flag_.load(std::memory_order_relaxed); }

  // Whether the listings ahead of the walk keep every descriptor they may
  // (at least kMinFdLead of them): the threads then wait instead of listing
  // further ahead, since a listing without one costs the walk a lookup of
  // its directory's name. A lead that large keeps the walk in listings, and
  // without the wait threads on a warm cache ran thousands of directories
  // ahead, so that half the directories of /usr came without a descriptor.
  bool FdsFullLocked() {
    if (c_.kept_fds == nullptr || max_kept_ < kMinFdLead) return false;
    if (c_.kept_fds->load(std::memory_order_relaxed) < max_kept_) return false;
    fds_full_ = true;
    return true;
  }
  // Whether threads waited for descriptors that the walk has since let go
  // of, down to three quarters of the most kept.
  bool FdsDrainedLocked() {
    if (!fds_full_) return false;
    if (c_.kept_fds->load(std::memory_order_relaxed) >=
        max_kept_ - max_kept_ / 4) {
      return false;
    }
    fds_full_ = false;
    return true;
  }

  void Loop() {
    std::vector<char> buf(kDirentBufSize);
    std::vector<std::string> children, large;
    std::string path, child;
    std::vector<std::unique_ptr<ReadAheadListing>> trash;
    std::vector<SlotNode> trash_slots;
    std::vector<int> trash_fds;
    std::unique_lock lock(mu_);
    for (;;) {
      // Counted while waiting, so a thread that queues directories wakes
      // only threads that wait (with none waiting it keeps the lock).
      while (!(stop_ || !trash_.empty() || !trash_slots_.empty() ||
               !trash_fds_.empty() || HelpWantedLocked() != nullptr ||
               LargeReadyLocked() ||
               (!queued_.empty() && held_ < c_.window && !FdsFullLocked()))) {
        ++idle_;
        work_cv_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      // A large listing's metadata comes first: it is the one the walk
      // waits for soonest, as its directory was taken first.
      if (StatJob* job = HelpWantedLocked()) {
        ++job->helpers;
        lock.unlock();
        Help(*job);
        LockSpinning(lock);
        if (--job->helpers == 0) help_cv_.notify_all();
        continue;
      }
      if (!trash_.empty() || !trash_slots_.empty() || !trash_fds_.empty()) {
        trash.swap(trash_);
        trash_slots.swap(trash_slots_);
        trash_fds.swap(trash_fds_);
        lock.unlock();
        trash.clear();
        trash_slots.clear();
        for (int fd : trash_fds) ::close(fd);
        trash_fds.clear();
        lock.lock();
        continue;
      }
      // A directory its parent's listing found large is taken as soon as
      // it is queued, also past the descriptors the listings ahead may
      // keep: listing it takes long, and the walk would wait for it.
      const bool taken_large = LargeReadyLocked();
      // The slot taken; end() when the directory is no longer queued.
      auto it = slots_.end();
      if (taken_large) {
        path = std::move(large_queued_.extract(large_queued_.begin()).value());
        if (auto q = queued_.find(path); q != queued_.end()) {
          it = *q;
          queued_.erase(q);
        }
        large_taken_ = true;
      } else {
        QueuedNode node = queued_.extract(queued_.begin());
        it = node.value();
        path.assign(it->first);
        if (spare_queued_.size() < kMaxSpareNodes) {
          spare_queued_.push_back(std::move(node));
        }
      }
      base::ScopeExit large_done([this, taken_large] {
        if (taken_large) large_taken_ = false;  // mu_ is held again
      });
      const bool live = it != slots_.end() && it->second.state == kQueued;
      const bool stopping = Stopping();
      if (live && stopping) slots_.erase(it);
      if (!live || stopping) {
        if (queued_.empty()) done_cv_.notify_all();  // for settling walks
        continue;
      }
      it->second.state = kRunning;
      ++running_;
      std::unique_ptr<ReadAheadListing> l;
      if (!spare_.empty()) {
        l = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= l->bytes;
      }
      lock.unlock();
      children.clear();
      large.clear();
      const bool watch = watching_.load(std::memory_order_relaxed);
      const long switches = watch ? VoluntarySwitches() : 0;
      if (ReadAheadListingHook()) ReadAheadListingHook()();
      l = List(path, std::move(l), &buf, &children, &large);
      const bool blocked = watch && VoluntarySwitches() != switches;
      LockSpinning(lock);
      --running_;
      if (watch && watching_.load(std::memory_order_relaxed)) {
        ++listed_;
        if (blocked) ++blocked_;
        // Listings that do not wait in the kernel: more threads would
        // only share the cores (watching stops until the walk waits again).
        if (listed_ >= kGrowAfter && 2 * blocked_ < listed_) {
          watching_.store(false, std::memory_order_relaxed);
        }
      }
      // The slot is still `it`: a running slot leaves slots_ only here.
      size_t pushed = 0;
      if (l && !stop_ && !it->second.passed) {
        held_ += l->bytes;
        it->second.listing = std::move(l);
        it->second.state = kDone;
        pushed = PushAllLocked(path, children, std::next(it), &child);
        for (const std::string& name : large) {
          JoinPath(&child, path, name);
          if (queued_.count(child) != 0) large_queued_.insert(child);
        }
      } else {
        slots_.erase(it);
      }
      const bool wake_walk =
          walk_waits_ && (awaited_ == nullptr || *awaited_ == path);
      // This thread takes one itself; the others go to threads that wait.
      const size_t wake = pushed > 1 ? std::min(pushed - 1, idle_) : 0;
      if (wake_walk || wake > 0) {
        lock.unlock();
        if (wake_walk) done_cv_.notify_all();
        if (wake > 0) Wake(wake);
        LockSpinning(lock);
      }
    }
  }

  // The walk waited for a listing. Threads are added (on the walk's
  // thread, the only one that touches threads_ after the start) only when
  // their listings wait for the disk: the first wait has the threads watch
  // whether their next listings wait in the kernel (a voluntary context
  // switch), and a wait after at least kGrowAfter watched listings, half
  // of which waited, adds a thread and watches again. On a warm cache
  // listings hardly ever wait in the kernel (a few in a hundred, when
  // another process evicted some), so a warm walk keeps the threads it
  // started with, and watching (two getrusage calls per listing) stops.
  void WaitedLocked() {
    if (threads_.size() >= c_.max_threads || stop_) return;
    if (!watching_.load(std::memory_order_relaxed)) {
      listed_ = 0;
      blocked_ = 0;
      watching_.store(true, std::memory_order_relaxed);
      return;
    }
    if (listed_ < kGrowAfter || 2 * blocked_ < listed_) return;
    listed_ = 0;
    blocked_ = 0;
    threads_.emplace_back([this] { Loop(); });
    nthreads_.store(threads_.size(), std::memory_order_relaxed);
    if (threads_.size() >= c_.max_threads) {
      watching_.store(false, std::memory_order_relaxed);
    }
    if (!queued_.empty()) work_cv_.notify_one();
  }

  // A directory found large is queued, none is being listed, and the
  // window has room.
  bool LargeReadyLocked() const {
    return !large_queued_.empty() && !large_taken_ &&
           !large_running_.load(std::memory_order_relaxed) && held_ < c_.window;
  }

  // A large listing whose metadata reads are not all taken yet.
  StatJob* HelpWantedLocked() const {
    for (StatJob* job : help_) {
      if (job->next.load(std::memory_order_relaxed) < job->n) return job;
    }
    return nullptr;
  }

  // Takes mu_, trying a while before sleeping: threads hold it for a few
  // microseconds at a time, and on a busy lock a sleep and a wake-up cost
  // far more than that.
  static void LockSpinning(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kLockSpins; ++i) {
      if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lock.lock();
  }

  // Wakes a thread for each of `n` new directories (at most all of them).
  void Wake(size_t n) {
    if (n >= nthreads_.load(std::memory_order_relaxed)) {
      work_cv_.notify_all();
      return;
    }
    for (size_t i = 0; i < n; ++i) work_cv_.notify_one();
  }

  // Lists `rel` with its metadata; null when the walk must read it itself.
  // `children` gets the names of its subdirectories in walk order, and
  // `large_children` those of them at least kLargeDirBytes large.
  std::unique_ptr<ReadAheadListing> List(
      const std::string& rel, std::unique_ptr<ReadAheadListing> l,
      std::vector<char>* buf, std::vector<std::string>* children,
      std::vector<std::string>* large_children) {
    if (rel.size() >= PATH_MAX) return nullptr;
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, c_.root_fd,
                                              rel.empty() ? "." : rel.c_str(),
                                              &how, sizeof how));
    if (fd < 0) return nullptr;
    bool keep_fd = false;
    base::ScopeExit close_fd([fd, &keep_fd] {
      if (!keep_fd) ::close(fd);
    });
    if (l) {
      l->CloseFd();
      l->names.clear();
      l->ents.clear();
      l->stats.clear();
      l->order.clear();
      l->ready = false;
      l->ready_cost = 0;
      l->recs.clear();
      l->allocs.clear();
    } else {
      l = std::make_unique<ReadAheadListing>();
    }
    struct stat ds;
    if (::fstat(fd, &ds) != 0) return nullptr;
    l->dev = ds.st_dev;
    l->ino = ds.st_ino;
    l->mtim = ds.st_mtim;
    l->ctim = ds.st_ctim;
    // A listing beyond kMaxEntries is made only while no other one is, and
    // only up to what half the window holds.
    bool large = false;
    base::ScopeExit end_large([this, &large] {
      if (large) large_running_.store(false, std::memory_order_relaxed);
    });
    for (;;) {
      if (Stopping()) return nullptr;
      const long n = ::syscall(SYS_getdents64, fd, buf->data(), buf->size());
      if (n < 0) return nullptr;
      if (n == 0) break;
      for (long pos = 0; pos < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf->data() + pos);
        pos += d->d_reclen;
        std::string_view nm(d->d_name);
        if (nm == "." || nm == "..") continue;
        if (l->ents.size() == kMaxEntries && !large) {
          if (large_running_.exchange(true, std::memory_order_relaxed)) {
            return nullptr;
          }
          large = true;
        }
        if (large && l->ents.size() >= max_large_entries_) return nullptr;
        ReadAheadListing::Ent e{};
        e.off = static_cast<uint32_t>(l->names.size());
        e.len = static_cast<uint32_t>(nm.size());
        e.type = d->d_type;
        e.dir = d->d_type == DT_DIR;
        l->names.append(nm);
        l->names.push_back('\0');
        l->ents.push_back(e);
      }
    }
    // What the walk leaves out before reading metadata is not read here
    // either (the caller's own filters run only on the walk thread).
    std::vector<uint32_t>& to_stat = l->order;  // reused: ordered below
    std::string joined;
    for (size_t i = 0; i < l->ents.size(); ++i) {
      ReadAheadListing::Ent& e = l->ents[i];
      std::string_view nm = l->Name(e);
      if (c_.exclude_internal && internalpaths::IsInternalTrimmed(nm)) {
        e.internal = true;
        e.dir = false;
        continue;
      }
      if (!c_.exclude_path.empty()) {
        joined.assign(c_.root);
        joined.push_back('/');
        if (!rel.empty()) joined.append(rel).push_back('/');
        joined.append(nm);
        if (joined == c_.exclude_path) {
          e.dir = false;
          continue;
        }
      }
      if (!c_.include_special && e.type == DT_LNK) continue;
      if (c_.stat_all || e.type == DT_UNKNOWN) {
        to_stat.push_back(static_cast<uint32_t>(i));
      }
    }
    // Each entry read has its own slot, so threads that help fill them
    // without a lock.
    l->stats.resize(to_stat.size());
    StatJob job{l.get(), fd, &to_stat};
    if (to_stat.size() >= kHelpedStats &&
        nthreads_.load(std::memory_order_relaxed) > 1) {
      {
        std::lock_guard lock(mu_);
        help_.push_back(&job);
      }
      work_cv_.notify_all();
      Help(job);
      std::unique_lock lock(mu_);
      help_.erase(std::find(help_.begin(), help_.end(), &job));
      help_cv_.wait(lock, [&] { return job.helpers == 0; });
    } else {
      Help(job);
    }
    if (job.stopped.load(std::memory_order_relaxed)) return nullptr;
    for (ReadAheadListing::Ent& e : l->ents) {
      if (!e.dir) continue;
      children->emplace_back(l->Name(e));
      if (e.statted && e.err == 0 && l->stats[e.st].st_size >= kLargeDirBytes) {
        large_children->emplace_back(l->Name(e));
      }
    }
    l->order.resize(l->ents.size());
    for (size_t i = 0; i < l->ents.size(); ++i) {
      l->order[i] = static_cast<uint32_t>(i);
    }
    {
      const ReadAheadListing& lr = *l;
      std::sort(l->order.begin(), l->order.end(),
                [&lr](uint32_t a, uint32_t b) {
                  const ReadAheadListing::Ent& ea = lr.ents[a];
                  const ReadAheadListing::Ent& eb = lr.ents[b];
                  if (ea.dir != eb.dir) return eb.dir;
                  return lr.Name(ea) < lr.Name(eb);
                });
    }
    std::sort(children->begin(), children->end(),
              [](const std::string& a, const std::string& b) {
                return WalkPathLess(a, b);
              });
    if (c_.kept_fds != nullptr &&
        c_.kept_fds->fetch_add(1, std::memory_order_relaxed) < max_kept_) {
      keep_fd = true;
      l->fd = fd;
      l->kept = c_.kept_fds;
    } else if (c_.kept_fds != nullptr) {
      c_.kept_fds->fetch_sub(1, std::memory_order_relaxed);
    }
    if (c_.ready) MakeRecords(l.get());
    l->bytes = sizeof(ReadAheadListing) + l->names.capacity() +
               l->ents.capacity() * sizeof(ReadAheadListing::Ent) +
               l->stats.capacity() * sizeof(struct stat) +
               l->order.capacity() * sizeof(uint32_t) +
               l->recs.capacity() * sizeof(Rec) +
               l->allocs.capacity() * sizeof(AllocationInfo);
    return l;
  }

  // The records the walk would make of the listing's entries, from the
  // metadata this thread read, in walk order; none unless every entry's
  // metadata was read without error.
  void MakeRecords(ReadAheadListing* l) const {
    for (const ReadAheadListing::Ent& e : l->ents) {
      if (!e.statted || e.err != 0) return;
    }
    l->recs.reserve(l->order.size());
    if (c_.allocation) l->allocs.reserve(l->order.size());
    uint64_t cost = 0;
    for (uint32_t i : l->order) {
      const ReadAheadListing::Ent& e = l->ents[i];
      const struct stat& st = l->stats[e.st];
      Rec r{};
      r.name_off = e.off;
      r.name_len = e.len;
      r.mode = base::FileModeFromStat(st.st_mode);
      r.size = static_cast<uint64_t>(st.st_size);
      r.mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
      r.kind = (r.mode & base::kModeDir) ? kKindDir : kKindFile;
      if (c_.allocation) {
        r.alloc = static_cast<uint32_t>(l->allocs.size());
        l->allocs.push_back(AllocationOf(st));
      }
      cost += EntryCost(r.name_len, c_.allocation);
      l->recs.push_back(r);
    }
    l->ready_cost = cost;
    l->cost_alloc = c_.allocation;
    l->ready = true;
  }

  // Reads the metadata of the job's entries until none is left.
  void Help(StatJob& job) {
    ReadAheadListing& l = *job.l;
    for (;;) {
      const size_t from = job.next.fetch_add(kHelpChunk);
      if (from >= job.n) return;
      if (Stopping()) {
        job.stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const size_t to = std::min(job.n, from + kHelpChunk);
      for (size_t k = from; k < to; ++k) {
        ReadAheadListing::Ent& e = l.ents[(*job.to_stat)[k]];
        struct stat& st = l.stats[k];
        std::chrono::steady_clock::time_point t0;
        if (c_.timed) t0 = std::chrono::steady_clock::now();
        const int rc =
            ::fstatat(job.fd, l.names.data() + e.off, &st, AT_SYMLINK_NOFOLLOW);
        if (c_.timed) {
          e.took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
        }
        e.statted = true;
        e.err = rc == 0 ? 0 : errno;
        e.st = static_cast<uint32_t>(k);
        e.dir = rc == 0 && S_ISDIR(st.st_mode);
      }
    }
  }

  Config c_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  // Nodes of slots_ and queued_ kept for reuse (at most kMaxSpareNodes
  // each): a walk queues and passes a directory for every one it lists.
  static constexpr size_t kMaxSpareNodes = 1024;
  std::map<std::string, Slot, WalkPathOrder> slots_;
  // Directories no thread took yet, in walk order: threads take the first,
  // the one the walk comes to soonest. (Taking the one queued last sent
  // every thread deeper into the subtree it had just listed, far ahead of
  // the walk, while the directories the walk came to next waited: on a
  // cold cache the walk then read a quarter of them itself, its reads queued
  // behind the threads'.)
  QueuedSet queued_;
  std::string cursor_;
  bool have_cursor_ = false;
  uint64_t held_ = 0;
  size_t running_ = 0;  // directories being listed
  // The walk waits on done_cv_: for the listing of *awaited_, or (null) for
  // any listing to finish.
  bool walk_waits_ = false;
  const std::string* awaited_ = nullptr;
  size_t idle_ = 0;  // threads waiting for work
  // Large listings whose metadata threads may help read, and the lister's
  // wait for its helpers to leave.
  std::vector<StatJob*> help_;
  std::condition_variable help_cv_;
  // A listing beyond kMaxEntries is under way (one at a time), and the
  // entries such a listing holds at most.
  std::atomic<bool> large_running_{false};
  size_t max_large_entries_ = 0;
  // Queued directories whose parent's listing found them at least
  // kLargeDirBytes (ext4: some 4,000 entries and more), in walk order, and
  // whether a thread took one and lists it.
  std::set<std::string, WalkPathOrder> large_queued_;
  bool large_taken_ = false;
  static constexpr off_t kLargeDirBytes = 128 << 10;
  static constexpr int kLockSpins = 200;
  bool stop_ = false;
  std::atomic<bool> stop_flag_{false};
  std::vector<std::unique_ptr<ReadAheadListing>> spare_;
  uint64_t spare_bytes_ = 0;  // of the listings in spare_
  // Finished listings the walk took along past the one it asked for, in
  // walk order (the walk's thread only; see Take).
  struct Ahead {
    std::string key;
    std::unique_ptr<ReadAheadListing> listing;
  };
  static constexpr size_t kAheadListings = 256;
  // Bytes of each array of the next listing prefetched at most.
  static constexpr size_t kPrefetchBytes = 16 << 10;
  static constexpr uint64_t kAheadBytes = 4 << 20;
  std::deque<Ahead> ahead_;
  // Slots of listings taken along, out of slots_ under mu_ and made into
  // ahead_'s entries after it; then kept until the next locked take puts
  // them back with the spares. The paths of entries the walk is done with
  // keep their buffers for those entries (at most kAheadListings).
  std::vector<SlotNode> taken_nodes_;
  std::vector<SlotNode> loose_nodes_;
  std::vector<std::string> spare_keys_;
  void PopAhead() {
    if (spare_keys_.size() < kAheadListings) {
      spare_keys_.push_back(std::move(ahead_.front().key));
    }
    ahead_.pop_front();
  }
  // Bytes of listings the walk took without the lock, still in held_ until
  // its next locked Take; and the listings it handed back meanwhile.
  uint64_t unreported_ = 0;
  uint64_t along_ = 0;
  std::vector<std::unique_ptr<ReadAheadListing>> returned_;
  // Filled under mu_ by Take (the walk's thread only) and handed to trash_
  // (or, when that is full, emptied once the walk let go of mu_).
  std::vector<std::unique_ptr<ReadAheadListing>> dropped_;
  std::vector<SlotNode> dropped_slots_;
  // What the walk dropped, for a thread to free outside mu_.
  static constexpr size_t kMaxTrash = 4096;
  std::vector<std::unique_ptr<ReadAheadListing>> trash_;
  std::vector<SlotNode> trash_slots_;
  // Descriptors the walk is done with, for a thread to close (closed by the
  // destructor when no thread came round; at most ClosingFdsAtMost()).
  std::vector<int> trash_fds_;
  std::vector<SlotNode> spare_slots_;
  std::vector<QueuedNode> spare_queued_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> nthreads_{0};  // threads_.size(), read without mu_
  // Whether listings watch for waits in the kernel (see WaitedLocked).
  std::atomic<bool> watching_{false};
  static constexpr uint64_t kGrowAfter = 16;
  // Listings watched since watching started or a thread was added, and of
  // those the ones whose thread waited in the kernel.
  uint64_t listed_ = 0;
  uint64_t blocked_ = 0;
  int max_kept_ = kMaxKeptFds;
  // The fewest descriptors listings may keep for the threads to wait for
  // them (see FdsFullLocked); with fewer, listings beyond go without.
  static constexpr int kMinFdLead = 256;
  bool fds_full_ = false;  // guarded by mu_: a thread waited for them
  base::ContextRegistration ended_;
};

// The prepared form of one directory. Small listings stay in memory,
// sorted. A listing beyond the chunk size, or beyond what the memory scope
// grants, goes to disk as sorted runs: a run of tier t holds kFanIn^t
// chunks, and kFanIn runs of one tier are merged into one of the next, so
// each entry is rewritten about log_kFanIn(chunks) times, at most kFanIn - 1
// runs of each tier exist, and Entries merges those few. Entries then queues
// the subdirectories for Directories in memory while they fit, else in a spill
// file read back in batches that are closed before any callback runs.
class FsPreparedDirectory final : public PreparedDirectory,
                                  public PreparedDirectoryInfo {
 public:
  FsPreparedDirectory(FsSource* src, int64_t budget)
      : src_(src),
        l_(src->Acquire()),
        q_(src->Acquire()),
        mem_(src->opts_.memory),
        chunk_(static_cast<size_t>(budget < 1 ? kDefaultChunk : budget)),
        with_alloc_(src->opts_.allocation ||
                    static_cast<bool>(src->opts_.decorate_info)) {
    ++src_->open_prepared_;
  }
  // A directory dropped without Close (its Prepare failed) cleans up on a
  // best-effort basis: there is no caller left to tell.
  ~FsPreparedDirectory() override {
    if (l_) base::IgnoreError(Release());
  }

  base::Error Prepare(const base::Context& ctx, std::string_view dir) {
    // Entry paths are the directory joined with the name: the root, named
    // "", "." or "/", gives bare names.
    std::string_view rel = RelPath(dir);
    l_->dir.assign(rel == "." ? std::string_view() : rel);
    l_->dir_valid = base::utf8::ValidString(l_->dir);
    if (base::Error e = src_->Read(ctx, dir, this, &level_)) return e;
    if (!levels_.empty()) {
      if (!l_->recs.empty()) {
        if (base::Error e = Flush(ctx)) return e;
      }
    } else if (!presorted_ && !in_order_) {
      SortListing(l_.get());
    }
    mem_.Trim();
    return {};
  }

  // Takes one listed entry.
  base::Error Add(const base::Context& ctx, std::string_view name, const Rec& r,
                  const AllocationInfo* a) {
    if (l_->recs.size() >= chunk_) {
      if (base::Error e = Flush(ctx)) return e;
    }
    const uint64_t cost = EntryCost(name.size(), a != nullptr);
    if (!mem_.Take(cost)) {
      if (l_->recs.empty()) return membudget::kErrExhausted;
      if (base::Error e = Flush(ctx)) return e;
      if (!mem_.Take(cost)) return membudget::kErrExhausted;
    }
    held_ += cost;
    l_->Append(name, r, a);
    return {};
  }

  // Entries held in memory (since the last flush to a run).
  size_t HeldCount() const { return l_->recs.size(); }
  // The names of the entries held in memory, at their records' offsets.
  std::string_view HeldNames() const { return l_->names; }

  // Takes a read-ahead listing's ready records as this directory's
  // entries, in walk order, as Add would have held them one by one: only
  // when nothing is held yet, they fit in one chunk and the memory scope
  // grants their charge (else false, and nothing changed). The listing's
  // names come along; its entries and metadata stay.
  bool TakeReady(ReadAheadListing* pre) {
    if (!levels_.empty() || !l_->recs.empty() || pre->recs.size() > chunk_) {
      return false;
    }
    // Summed by the thread that made the records: reading each record here,
    // the first read of it after another core wrote it, was more than half
    // of the walk's time in its own listing code.
    uint64_t cost = pre->ready_cost;
    if (pre->cost_alloc != with_alloc_) {
      cost = 0;
      for (const Rec& r : pre->recs) cost += EntryCost(r.name_len, with_alloc_);
    }
    if (!mem_.Take(cost)) return false;
    held_ += cost;
    l_->recs.swap(pre->recs);
    l_->allocs.swap(pre->allocs);
    l_->names.swap(pre->names);
    presorted_ = true;
    return true;
  }

  // The entries are about to be added in walk order (a read-ahead
  // listing's ready records that TakeReady could not hold at once): each
  // chunk then follows the one before, so it goes to its run unsorted and
  // the runs are read back one after another instead of merged. False
  // (nothing changed) once anything is held.
  bool AddInOrder() {
    if (!levels_.empty() || !l_->recs.empty()) return false;
    in_order_ = true;
    return true;
  }

  // Puts the entries held in memory into walk order by the read-ahead
  // listing they came from: rec_of[i] is 1 + the index of the entry of
  // pre.ents[i] (0: left out). Names are unique within a directory, so the
  // order is the sorted one whenever every entry's kind is the one the
  // listing sorted it as; else (or once anything went to a run) nothing
  // changes and Prepare sorts.
  void OrderLike(const ReadAheadListing& pre,
                 const std::vector<uint32_t>& rec_of,
                 std::vector<Rec>* scratch) {
    if (!levels_.empty() || pre.order.size() != pre.ents.size()) return;
    std::vector<Rec>& recs = l_->recs;
    scratch->clear();
    // As large as the records' own buffer: the two are swapped below, and
    // the listing keeps its capacity for the next directory instead of
    // growing again from this one's count.
    scratch->reserve(recs.capacity());
    for (uint32_t i : pre.order) {
      const uint32_t r = rec_of[i];
      if (r == 0) continue;
      const Rec& rec = recs[r - 1];
      if (IsDirKind(rec.kind) != pre.ents[i].dir) return;
      scratch->push_back(rec);
    }
    if (scratch->size() != recs.size()) return;
    recs.swap(*scratch);
    presorted_ = true;
  }

  bool TakeBuffer(uint64_t n) { return mem_.Take(n); }
  void GiveBuffer(uint64_t n) { mem_.Give(n); }

  base::Error Close() override {
    if (!l_) return base::NewPathError("close", "", base::kErrFileClosed);
    return Release();
  }

  base::Error Entries(const base::Context& ctx, EntryFn fn) override {
    if (emitted_) return kErrConsumed;
    ResetQueue();
    RunWriter dirs(&src_->opts_.on_temporary_write);
    bool dirs_open = false;
    base::Error err =
        levels_.empty() ? EntriesInMemory(ctx, fn, &dirs, &dirs_open)
        : in_order_     ? EntriesFromRunsInOrder(ctx, fn, &dirs, &dirs_open)
                        : EntriesFromRuns(ctx, fn, &dirs, &dirs_open);
    if (dirs_open) err = base::Join({err, dirs.Finish()});
    if (!err) {
      emitted_ = true;
      DropHeld();  // only the subdirectory queue stays
    }
    mem_.Trim();
    return err;
  }

  base::Error Directories(const base::Context& ctx, PathFn fn) override {
    return EachDirectory(ctx, [&](const FileInfo& fi) { return fn(fi.path); });
  }

  base::Error DirectoriesInfo(const base::Context& ctx, EntryFn fn) override {
    return EachDirectory(ctx, fn);
  }

 private:
  base::Error EntriesInMemory(const base::Context& ctx, EntryFn fn,
                              RunWriter* dirs, bool* dirs_open) {
    for (const Rec& r : l_->recs) {
      if (ctx.Done()) return ctx.Err();
      if (base::Error e = fn(Fill(l_->Name(r), r, AllocOf(r)))) return e;
      if (IsDirKind(r.kind)) {
        if (base::Error e = Queue(l_->Name(r), r, AllocOf(r), dirs, dirs_open))
          return e;
      }
    }
    return {};
  }

  // Reads the runs of entries added in walk order one after another,
  // queueing each subdirectory as it passes.
  base::Error EntriesFromRunsInOrder(const base::Context& ctx, EntryFn fn,
                                     RunWriter* dirs, bool* dirs_open) {
    base::Error err;
    uint64_t n = 0;
    for (const std::string& run : levels_) {
      RunReader r;
      if ((err = r.Open(run, 0, with_alloc_))) break;
      for (;; ++n) {
        if ((n & 255) == 0 && ctx.Done()) {
          err = ctx.Err();
          break;
        }
        auto more = r.Next();
        if (!more) {
          err = more.error();
          break;
        }
        if (!*more) break;
        if ((err = fn(Fill(r.name(), r.rec(), r.alloc())))) break;
        if (IsDirKind(r.rec().kind)) {
          if ((err = Queue(r.name(), r.rec(), r.alloc(), dirs, dirs_open)))
            break;
        }
      }
      if (err) break;
    }
    if (!err) err = RemoveRuns();
    return err;
  }

  // The runs once their entries were emitted: only the subdirectory queue
  // stays.
  base::Error RemoveRuns() {
    base::Error err;
    for (const std::string& run : levels_) {
      if (!run.empty() && ::unlink(run.c_str()) != 0 && !err) {
        err = base::NewPathError("remove", run, errno);
      }
    }
    if (!err) {
      levels_.clear();
      tiers_.clear();
    }
    return err;
  }

  // Merges the runs into one stream in walk order, queueing each
  // subdirectory as it passes.
  base::Error EntriesFromRuns(const base::Context& ctx, EntryFn fn,
                              RunWriter* dirs, bool* dirs_open) {
    std::vector<std::unique_ptr<RunReader>> readers;
    std::vector<RunReader*> live;
    base::Error err;
    for (const std::string& run : levels_) {
      if (run.empty()) continue;
      readers.push_back(std::make_unique<RunReader>());
      if ((err = readers.back()->Open(run, 0, with_alloc_))) break;
      auto more = readers.back()->Next();
      if (!more) {
        err = more.error();
        break;
      }
      if (*more) live.push_back(readers.back().get());
    }
    for (uint64_t n = 0; !err && !live.empty(); ++n) {
      if ((n & 255) == 0 && ctx.Done()) {
        err = ctx.Err();
        break;
      }
      RunReader* r = First(live);
      if ((err = fn(Fill(r->name(), r->rec(), r->alloc())))) break;
      if (IsDirKind(r->rec().kind)) {
        if ((err = Queue(r->name(), r->rec(), r->alloc(), dirs, dirs_open)))
          break;
      }
      auto more = r->Next();
      if (!more) {
        err = more.error();
      } else if (!*more) {
        live.erase(std::find(live.begin(), live.end(), r));
      }
    }
    readers.clear();
    if (!err) err = RemoveRuns();
    return err;
  }

  // Keeps one subdirectory for Directories: in memory while the queue
  // holds fewer than a chunk of records, the source's queue pool has room
  // and the scope has 1 MiB to spare, else (and from then on) in the spill
  // file. The pool is shared by every open prepared directory, so a walk
  // recursing through many wide levels holds a bounded number of queued
  // bytes, while a wide directory alone (the common case) never makes a
  // spill directory on the walk's thread.
  base::Error Queue(std::string_view name, const Rec& r,
                    const AllocationInfo* a, RunWriter* dirs, bool* dirs_open) {
    if (!*dirs_open) {
      const uint64_t cost = EntryCost(name.size(), a != nullptr);
      if (q_->recs.size() < chunk_ &&
          src_->queue_pool_used_ + cost <= src_->opts_.queue_pool_bytes &&
          mem_.Spare() >= cost + kQueueSpare && mem_.Take(cost)) {
        queued_ += cost;
        src_->queue_pool_used_ += cost;
        q_->Append(name, r, a);
        return {};
      }
      if (base::Error e = EnsureSpillDir()) return e;
      dirs_path_ = spill_dir_ + "/" + kDirsFile;
      if (base::Error e = dirs->Create(dirs_path_, /*truncate=*/true)) return e;
      *dirs_open = true;
      for (const Rec& q : q_->recs) {
        if (base::Error e = SpillDir(dirs, q_->Name(q), q, QAllocOf(q))) {
          return e;
        }
      }
      DropQueue();
    }
    return SpillDir(dirs, name, r, a);
  }

  base::Error SpillDir(RunWriter* dirs, std::string_view name, const Rec& r,
                       const AllocationInfo* a) {
    if (spilled_dirs_++ % kCheckEvery == 0) {
      if (base::Error e = CheckTemporary(dirs)) return e;
    }
    return dirs->Add(name, r, a);
  }

  // Flushes what `w` buffered, then asks the source's check_temporary.
  base::Error CheckTemporary(RunWriter* w) {
    if (!src_->opts_.check_temporary) return {};
    if (base::Error e = w->Flush()) return e;
    return src_->opts_.check_temporary();
  }

  base::Error EnsureSpillDir() {
    if (!spill_dir_.empty()) return {};
    auto d = base::MkdirTemp(src_->opts_.temp_dir, kSpillPattern);
    if (!d) return d.error();
    spill_dir_ = std::move(*d);
    return {};
  }

  // Lets go of the entries held in memory and their charge.
  void DropHeld() {
    l_->Clear();
    mem_.Give(held_);
    held_ = 0;
  }

  void DropQueue() {
    q_->Clear();
    mem_.Give(queued_);
    src_->queue_pool_used_ -= queued_;
    queued_ = 0;
  }

  // An Entries that failed part way may be tried again: its queue starts
  // over.
  void ResetQueue() {
    DropQueue();
    spilled_dirs_ = 0;
    if (!dirs_path_.empty()) {
      ::unlink(dirs_path_.c_str());
      dirs_path_.clear();
    }
  }

  base::Error EachDirectory(const base::Context& ctx, EntryFn fn) {
    if (!emitted_) return kErrNotConsumed;
    if (dirs_path_.empty()) {
      for (const Rec& r : q_->recs) {
        if (ctx.Done()) return ctx.Err();
        if (base::Error e = fn(Fill(q_->Name(r), r, QAllocOf(r)))) return e;
      }
      return {};
    }
    // Spilled: read a batch, close the file, then hand the batch out, so a
    // walk recursing from the callback keeps no file open per level.
    FsSource::Listing& batch = *l_;
    uint64_t offset = 0;
    for (bool more = true; more;) {
      if (ctx.Done()) return ctx.Err();
      batch.Clear();
      uint64_t batch_bytes = 0;
      RunReader rd;
      base::Error err = rd.Open(dirs_path_, offset, with_alloc_);
      while (!err && batch.recs.size() < chunk_) {
        auto got = rd.Next();
        if (!got) {
          err = got.error();
        } else if (!*got) {
          more = false;
          break;
        } else {
          const uint64_t cost = EntryCost(rd.name().size(), with_alloc_);
          if (!mem_.Take(cost)) {
            if (batch.recs.empty()) err = membudget::kErrExhausted;
            break;
          }
          batch_bytes += cost;
          batch.Append(rd.name(), rd.rec(), rd.alloc());
          offset = rd.offset();
        }
      }
      if (!err) err = rd.Close();
      for (size_t i = 0; !err && i < batch.recs.size(); ++i) {
        if (ctx.Done()) {
          err = ctx.Err();
          break;
        }
        const Rec& r = batch.recs[i];
        err = fn(Fill(batch.Name(r), r, AllocOf(r)));
      }
      mem_.Give(batch_bytes);
      batch.Clear();
      if (err) return err;
    }
    return {};
  }

  // Sorts what is held into a run on disk and lets it go.
  base::Error Flush(const base::Context& ctx) {
    if (!in_order_) SortListing(l_.get());
    if (base::Error e = EnsureSpillDir()) return e;
    RunWriter w(&src_->opts_.on_temporary_write);
    base::Error err = w.Create(NewRunPath());
    for (size_t i = 0; !err && i < l_->recs.size(); ++i) {
      if ((i & 255) == 0 && ctx.Done()) err = ctx.Err();
      if (!err && i % kCheckEvery == 0) err = CheckTemporary(&w);
      const Rec& r = l_->recs[i];
      if (!err) err = w.Add(l_->Name(r), r, AllocOf(r));
    }
    base::Error fin = w.path().empty() ? base::Error() : w.Finish();
    if (!err) err = fin;
    DropHeld();
    mem_.Trim();
    if (err) return err;  // a partial run goes with the spill directory
    AfterSortRunHook()();
    return Carry(ctx, w.path());
  }

  // Adds a run of one chunk, merging the last kFanIn runs into one of the
  // next tier while they are of one tier (entries added in walk order: after
  // the runs before it, never merged). Tiers never grow along levels_.
  base::Error Carry(const base::Context& ctx, std::string run) {
    levels_.push_back(std::move(run));
    tiers_.push_back(0);
    while (!in_order_ && levels_.size() >= kFanIn &&
           tiers_[levels_.size() - kFanIn] == tiers_.back()) {
      const size_t from = levels_.size() - kFanIn;
      auto merged = Merge(ctx, from);
      if (!merged) return merged.error();
      const uint8_t tier = tiers_.back() + 1;
      levels_.resize(from);
      tiers_.resize(from);
      levels_.push_back(std::move(*merged));
      tiers_.push_back(tier);
    }
    return {};
  }

  // Merges the runs levels_[from...] into a new run; removes them once it
  // is written.
  base::Result<std::string> Merge(const base::Context& ctx, size_t from) {
    std::vector<std::unique_ptr<RunReader>> readers;
    RunWriter w(&src_->opts_.on_temporary_write);
    base::Error err;
    std::vector<RunReader*> live;
    for (size_t i = from; !err && i < levels_.size(); ++i) {
      readers.push_back(std::make_unique<RunReader>());
      RunReader* r = readers.back().get();
      if ((err = r->Open(levels_[i], 0, with_alloc_))) break;
      auto more = r->Next();
      if (!more) {
        err = more.error();
      } else if (*more) {
        live.push_back(r);
      }
    }
    if (!err) err = w.Create(NewRunPath());
    for (uint64_t n = 0; !err && !live.empty(); ++n) {
      if ((n & 255) == 0 && ctx.Done()) {
        err = ctx.Err();
        break;
      }
      if (n % kCheckEvery == 0 && (err = CheckTemporary(&w))) break;
      RunReader* r = First(live);
      if ((err = w.Add(r->name(), r->rec(), r->alloc()))) break;
      auto more = r->Next();
      if (!more) {
        err = more.error();
      } else if (!*more) {
        live.erase(std::find(live.begin(), live.end(), r));
      }
    }
    if (!w.path().empty()) {
      base::Error fin = w.Finish();
      if (!err) err = fin;
    }
    readers.clear();
    if (err) return base::Fail(err);
    for (size_t i = from; i < levels_.size(); ++i) {
      if (::unlink(levels_[i].c_str()) != 0) {
        return base::Fail(base::NewPathError("remove", levels_[i], errno));
      }
    }
    return w.path();
  }

  std::string NewRunPath() {
    char name[32];
    std::snprintf(name, sizeof name, "/run-%020llu.jsonl",
                  static_cast<unsigned long long>(++next_run_));
    return spill_dir_ + name;
  }

  const AllocationInfo* AllocOf(const Rec& r) const {
    return with_alloc_ ? &l_->allocs[r.alloc] : nullptr;
  }
  const AllocationInfo* QAllocOf(const Rec& r) const {
    return with_alloc_ ? &q_->allocs[r.alloc] : nullptr;
  }

  const FileInfo& Fill(std::string_view name, const Rec& r,
                       const AllocationInfo* a) {
    FileInfo& fi = l_->scratch;
    JoinInto(&fi.path, l_->dir, name);
    fi.kind = r.kind;
    fi.size = r.size;
    fi.mod_time = r.mod_time;
    fi.mode = r.mode;
    fi.flags = 0;
    fi.raw_path.clear();
    if (src_->opts_.preserve_paths && !(l_->dir_valid && ValidName(name))) {
      fi.raw_path = fi.path;
    }
    if (a) {
      fi.allocation = *a;
    } else {
      fi.allocation.reset();
    }
    return fi;
  }

  // Gives everything back: spill files, reservations and the listing.
  base::Error Release() {
    base::Error err;
    if (!spill_dir_.empty()) err = base::RemoveAll(spill_dir_);
    spill_dir_.clear();
    levels_.clear();
    tiers_.clear();
    dirs_path_.clear();
    mem_.ReleaseAll();
    held_ = 0;
    src_->queue_pool_used_ -= queued_;
    queued_ = 0;
    src_->Recycle(std::move(q_));
    src_->Recycle(std::move(l_));
    src_->Disown(level_);
    // The last open directory closed: the walk is over (or unwinding).
    if (--src_->open_prepared_ == 0) src_->StopReadAhead();
    return err;
  }

  FsSource* src_;
  std::unique_ptr<FsSource::Listing> l_;
  std::unique_ptr<FsSource::Listing> q_;  // the subdirectory queue
  Charge mem_;
  const size_t chunk_;
  const bool with_alloc_;
  uint64_t held_ = 0;    // charged for the entries now in l_
  uint64_t queued_ = 0;  // charged for the subdirectories now in q_
  uint64_t spilled_dirs_ = 0;
  std::string spill_dir_;
  std::vector<std::string> levels_;
  std::vector<uint8_t> tiers_;  // of each run in levels_
  // Runs merged into one at a time: an entry of a directory of n chunks is
  // rewritten about log_8(n) times instead of log_2(n) (a 100,000-entry
  // directory's sort took a tenth of the walk's thread, most of it in
  // merges), and Entries reads at most 7 runs per tier.
  static constexpr size_t kFanIn = 8;
  uint64_t next_run_ = 0;
  std::string dirs_path_;  // subdirectory spill file, once the queue spilled
  bool emitted_ = false;
  bool presorted_ = false;  // OrderLike put the entries in walk order
  bool in_order_ = false;   // entries are added in walk order (AddInOrder)
  uint64_t level_ = 0;      // the source's level of this directory, 0: none
};

// What Read keeps from one listing to the next, so that a walk of many
// small directories does not allocate it anew for each (Read runs on the
// walk's thread only, one at a time).
struct FsSource::ReadScratch {
  // One batch: the names and listing types of at most kBatchEntries
  // entries.
  struct Pending {
    uint32_t off, len;
    unsigned char type;
    uint32_t pre;  // index into pre->ents
  };
  // What steps 1 to 4 found for each entry of a batch.
  struct Decision {
    const char* reason = nullptr;  // left out, and why
    bool stat = false;             // metadata read
    uint64_t call = 0;             // the metadata call's number
    int stat_errno = 0;
    std::chrono::nanoseconds took{0};  // timed calls only
    // The metadata read, without error: the read-ahead listing's own (not
    // copied) or the batch's slot in `stats`.
    const struct stat* st = nullptr;
  };
  std::string joined_dir;
  std::string dir_key, child_key;
  std::string joined, rel;
  std::vector<Pending> batch;
  std::string batch_names;
  std::vector<Decision> decisions;
  std::vector<size_t> stat_order;  // batch indexes whose metadata is read
  std::vector<struct stat> stats;
  // Entries of a large directory read here ahead of the batches handed on,
  // with their metadata (done[j]: read, into stats[j]): the walk hands on
  // one region while a thread reads the next.
  struct Ahead {
    std::vector<Pending> batch;
    std::string names;
    std::vector<size_t> order;  // of the entries whose metadata is read
    std::vector<struct stat> stats;
    std::vector<int> err;
    std::vector<std::chrono::nanoseconds> took;
    std::vector<uint8_t> done;
    base::Error read_err;  // ends the region
  };
  Ahead ahead[2];
  std::vector<std::string_view> names;  // of LstatFromHeld and AdoptDir
};

FsSource::FsSource(int root_fd, std::string root, FsSourceOptions opts)
    : root_fd_(root_fd), root_(std::move(root)), opts_(std::move(opts)) {}

FsSource::~FsSource() {
  last_listing_.reset();
  read_ahead_.reset();  // its threads read through root_fd_
  CloseClosing();
  TruncatePath(0);
  ::close(root_fd_);
}

base::Result<std::unique_ptr<FsSource>> FsSource::Open(const std::string& root,
                                                       FsSourceOptions opts) {
  int fd = -1;
  if (opts.open_root) {
    auto opened = opts.open_root(root);
    if (!opened) return base::Fail(opened.error());
    fd = *opened;
  } else {
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::NewPathError("open", root, errno));
  }
  return std::unique_ptr<FsSource>(new FsSource(fd, root, std::move(opts)));
}

void FsSource::StartReadAhead(const base::Context& ctx) {
  read_ahead_off_ = true;  // one try per walk
  const bool adapt = opts_.read_ahead_threads < 0;
  const size_t threads = adapt ? ReadAheadThreadsAtStart()
                               : std::min<size_t>(opts_.read_ahead_threads, 64);
  if (threads == 0) return;
  ReadAhead::Config c;
  c.window = ReadAhead::kWindow;
  if (opts_.memory) {
    // At most an eighth of what the scope has free, so the walk's own
    // listings and its consumer keep their room; no read-ahead when that
    // is below 1 MiB.
    membudget::Stats st = opts_.memory.GetStats();
    const uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
    c.window = std::min<uint64_t>(c.window, free / 8);
    if (c.window < (1 << 20) || !opts_.memory.Try(c.window)) return;
    c.scope = opts_.memory;
  }
  c.root_fd = root_fd_;
  c.kept_fds = &kept_fds_;
  c.root = root_;
  c.exclude_internal = opts_.exclude_internal;
  c.exclude_path = opts_.exclude_path;
  c.include_special = opts_.include_special;
  c.stat_all = opts_.stat_entries || with_alloc() || !opts_.include_special ||
               static_cast<bool>(opts_.observe_info);
  c.timed = static_cast<bool>(opts_.on_info);
  // Records are made ahead only when the walk would decide nothing per
  // entry but from its metadata: no filter or hook that sees an entry, and
  // every entry's metadata read.
  c.ready = c.stat_all && opts_.include_special && !opts_.exclude &&
            !opts_.exclude_entry && !opts_.observe_info && !opts_.decorate_info;
  c.allocation = opts_.allocation;
  c.threads = threads;
  c.max_threads = adapt ? ReadAheadThreadsAtMost() : threads;
  c.ctx = ctx;
  read_ahead_ = std::make_unique<ReadAhead>(std::move(c));
  read_ahead_->Schedule(first_dir_, first_children_);
  first_children_.clear();
}

void FsSource::StopReadAhead() {
  if (read_ahead_) {
    read_ahead_peak_ = std::max(read_ahead_peak_, read_ahead_->Threads());
    taken_along_ += read_ahead_->TakenAlong();
  }
  last_listing_.reset();
  read_ahead_.reset();
  CloseClosing();
  listed_depth_ = 0;
  listed_count_ = 0;
  listed_key_.clear();
  read_ahead_off_ = false;
  first_children_.clear();
}

std::unique_ptr<FsSource::Listing> FsSource::Acquire() {
  if (pool_.empty()) return std::make_unique<Listing>();
  auto l = std::move(pool_.back());
  pool_.pop_back();
  return l;
}

void FsSource::Recycle(std::unique_ptr<Listing> l) {
  if (!l || l->recs.capacity() > kMaxPooledRecs) return;  // give big ones back
  l->Clear();
  pool_.push_back(std::move(l));
}

void FsSource::TruncatePath(size_t n) {
  while (path_.size() > n) {
    if (path_.back().fd >= 0) {
      // While read-ahead threads run, one of them closes it (see
      // ReadAhead::Take).
      if (read_ahead_ && closing_.size() < ClosingFdsAtMost()) {
        closing_.push_back(path_.back().fd);
      } else {
        ::close(path_.back().fd);
      }
      --held_fds_;
    }
    path_.pop_back();
  }
}

void FsSource::CloseClosing() {
  for (int fd : closing_) ::close(fd);
  closing_.clear();
}

void FsSource::Evict(size_t keep) {
  for (size_t i = 0; held_fds_ > kMaxHeldDirs && i < path_.size(); ++i) {
    if (i == keep || path_[i].fd < 0) continue;
    ::close(path_[i].fd);
    path_[i].fd = -1;
    --held_fds_;
  }
}

int FsSource::LevelFd(size_t i) {
  if (path_[i].fd >= 0) return path_[i].fd;
  size_t from = i;  // first level to reopen
  while (from > 0 && path_[from - 1].fd < 0) --from;
  for (size_t m = from; m <= i; ++m) {
    const int parent = m == 0 ? root_fd_ : path_[m - 1].fd;
    const int fd = ::openat(parent, path_[m].name.c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (path_[m].check) {
      // Another directory under the same name since it was listed: the
      // one listed is gone from here.
      struct stat st;
      if (::fstat(fd, &st) != 0 || st.st_dev != path_[m].dev ||
          st.st_ino != path_[m].ino) {
        ::close(fd);
        errno = ENOENT;
        return -1;
      }
    }
    path_[m].fd = fd;
    ++held_fds_;
    Evict(m);
  }
  return path_[i].fd;
}

void FsSource::Disown(uint64_t id) {
  for (Level& l : path_) {
    if (l.id == id) l.owned = false;
  }
  size_t n = path_.size();
  while (n > 0 && !path_[n - 1].owned) --n;
  TruncatePath(n);
}

base::Result<int> FsSource::OpenDir(std::string_view dir, uint64_t* level) {
  *level = 0;
  // The names below the root, one per level.
  std::vector<std::string_view> names;
  if (!DirNames(dir, &names)) {
    return base::Fail(base::NewPathError("open", std::string(dir), EINVAL));
  }
  // Keep the held levels that lead to `dir`, but never `dir` itself: a
  // listing always reads a fresh descriptor.
  size_t keep = 0;
  while (keep + 1 < names.size() && keep < path_.size() &&
         path_[keep].name == names[keep]) {
    ++keep;
  }
  TruncatePath(keep);
  auto failed = [&](int err) -> base::Result<int> {
    // A directory that vanished or was replaced (by a file or a link) since
    // its parent was listed: nothing of it is walked.
    if (!names.empty() && (err == ENOENT || err == ENOTDIR || err == ELOOP)) {
      return -1;
    }
    if (opts_.skip_unreadable_dirs && (err == EACCES || err == EPERM)) {
      return -1;
    }
    return base::Fail(
        base::NewPathError("open", std::string(dir.empty() ? "." : dir), err));
  };
  if (names.empty()) {
    const int fd = ::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    return fd;
  }
  for (size_t i = path_.size(); i < names.size(); ++i) {
    const int parent = i == 0 ? root_fd_ : LevelFd(i - 1);
    if (parent < 0) return failed(errno);
    const bool last = i + 1 == names.size();
    // Levels on the way only lead somewhere; the last one is read.
    const int flags =
        (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(parent, std::string(names[i]).c_str(), flags);
    if (fd < 0) return failed(errno);
    path_.push_back(Level{std::string(names[i]), fd, ++next_level_id_, last});
    ++held_fds_;
    Evict(i);
  }
  *level = path_.back().id;
  return path_.back().fd;
}

int FsSource::LstatFromHeld(std::string_view dir, const std::string& key,
                            struct stat* st) {
  std::vector<std::string_view>& names = scratch_->names;
  names.clear();
  int at = root_fd_;
  size_t from = 0;  // bytes of `key` the base stands for, with the '/'
  if (DirNames(dir, &names) && !names.empty()) {
    size_t match = 0;
    while (match + 1 < names.size() && match < path_.size() &&
           path_[match].name == names[match]) {
      ++match;
    }
    size_t off = 0;
    for (size_t i = 0; i < match; ++i) {
      off += names[i].size() + 1;
      if (path_[i].fd >= 0) {
        at = path_[i].fd;
        from = off;
      }
    }
  }
  if (from > key.size()) return -1;  // not a key of `dir`: never so
  return ::fstatat(at, key.c_str() + from, st, AT_SYMLINK_NOFOLLOW);
}

bool FsSource::AdoptDir(std::string_view dir, const DirIdentity& id, int fd,
                        uint64_t* level) {
  std::vector<std::string_view>& names = scratch_->names;
  names.clear();
  if (!DirNames(dir, &names) || names.empty() ||
      path_.size() + 1 < names.size()) {
    return false;
  }
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (path_[i].name != names[i]) return false;
  }
  TruncatePath(names.size() - 1);
  Level l;
  l.name.assign(names.back());
  l.id = ++next_level_id_;
  l.owned = true;
  l.check = true;
  l.dev = id.dev;
  l.ino = id.ino;
  l.fd = fd;
  path_.push_back(std::move(l));
  if (fd >= 0) {
    ++held_fds_;
    Evict(path_.size() - 1);
  }
  *level = path_.back().id;
  return true;
}

base::Error FsSource::Read(const base::Context& ctx, std::string_view dir,
                           FsPreparedDirectory* into, uint64_t* level) {
  const FsSourceOptions& o = opts_;
  dir = RelPath(dir);
  if (!scratch_) scratch_ = std::make_unique<ReadScratch>();
  ReadScratch& rs = *scratch_;
  // The listing's reservation comes first: a scope without room for it
  // fails every listing before anything is opened.
  if (!into->TakeBuffer(kListingReserve)) return membudget::kErrExhausted;
  base::ScopeExit give_buffer([&] { into->GiveBuffer(kListingReserve); });
  if (ctx.Done()) return ctx.Err();
  std::string& joined_dir = rs.joined_dir;
  joined_dir.assign(root_);
  if (!dir.empty()) joined_dir.append("/").append(dir);
  auto batch_hook = [&](int64_t n) -> base::Error {
    return o.on_directory_batch ? o.on_directory_batch(joined_dir, n)
                                : base::Error();
  };
  if (base::Error e = batch_hook(0)) return e;
  // A walk descending (another directory of it is open) lists ahead on
  // threads; a listing they made of this very directory, unchanged since,
  // replaces reading it here.
  if (!read_ahead_ && !read_ahead_off_ && open_prepared_ > 1) {
    StartReadAhead(ctx);
  }
  std::unique_ptr<ReadAheadListing>& pre = last_listing_;
  if (!read_ahead_) pre.reset();
  // The listing is taken as it is when it is of the directory (device,
  // inode, modification and change times) that the parent's listing found
  // under this name, and the name, not followed if it is a link, still
  // leads to it unchanged through the held chain: one lstat, and the walk
  // neither opens nor reads the directory. Else the walk opens it through its
  // held chain and takes the listing only when that descriptor is the same
  // directory, unchanged.
  bool adopted = false;
  if (read_ahead_) {
    ReadAheadKey(&read_ahead_key_, dir);
    pre =
        read_ahead_->Take(read_ahead_key_, std::move(last_listing_), &closing_);
    if (const DirIdentity* found = TakeListedDir(read_ahead_key_)) {
      const DirIdentity& id = *found;
      struct stat now;
      adopted =
          pre && pre->dev == id.dev && pre->ino == id.ino &&
          pre->mtim.tv_sec == id.mtim.tv_sec &&
          pre->mtim.tv_nsec == id.mtim.tv_nsec &&
          pre->ctim.tv_sec == id.ctim.tv_sec &&
          pre->ctim.tv_nsec == id.ctim.tv_nsec &&
          (pre->fd >= 0 ? ::fstat(pre->fd, &now) == 0
                        : read_ahead_key_.size() < PATH_MAX &&
                              LstatFromHeld(dir, read_ahead_key_, &now) == 0) &&
          pre->Matches(now) && now.st_nlink != 0 &&
          AdoptDir(dir, id, pre->fd, level);
      if (adopted && pre->fd >= 0) pre->TakeFd();  // now the level's
    }
  }
  int fd = -1;
  if (!adopted) {
    auto opened = OpenDir(dir, level);
    if (!opened) return opened.error();
    fd = *opened;
    if (fd < 0) return {};
  }
  // The root's descriptor is this listing's own; a level's stays held for
  // opening the directory's children.
  base::ScopeExit close_root([&] {
    if (*level == 0 && fd >= 0) ::close(fd);
  });
  if (pre && !adopted) {
    struct stat ds;
    if (::fstat(fd, &ds) != 0 || !pre->Matches(ds)) pre.reset();
  }
  if (pre) ++handed_off_;
  if (adopted) ++adopted_;
  // An adopted directory has no descriptor of its own: an entry whose
  // metadata the read-ahead did not read opens it then (by name, checked).
  auto dir_fd = [&]() -> int {
    if (fd < 0 && adopted) fd = LevelFd(path_.size() - 1);
    return fd;
  };
  // Each kept subdirectory's identity as this listing found it, for the
  // hand-over check when the walk comes to it.
  const bool record_ids = read_ahead_ != nullptr ||
                          (!read_ahead_off_ && opts_.read_ahead_threads != 0);
  std::string& dir_key = rs.dir_key;
  const uint64_t serial = ++listing_serial_;
  // The read-ahead's key of `dir` is made once per listing: with threads
  // running, Take was given it above.
  if (record_ids) {
    if (read_ahead_) {
      dir_key.assign(read_ahead_key_);
    } else {
      ReadAheadKey(&dir_key, dir);
    }
  }
  // The subdirectories this listing keeps, for the read-ahead (a listing
  // handed over had its subdirectories queued by the thread that made it).
  const bool collect =
      !pre && (read_ahead_ != nullptr ||
               (!read_ahead_off_ && opts_.read_ahead_threads != 0));
  std::vector<std::string>& children = first_children_;
  children.clear();
  if (dirent_buf_.empty()) dirent_buf_.resize(kDirentBufSize);
  // The root-joined path of each entry, for the hooks that take one; the
  // workspace test and a read error (rare) do without it or build it then.
  const bool wants_joined = o.exclude || o.exclude_entry || o.observe_info;
  auto is_exclude_path = [&](std::string_view nm) {
    const std::string& x = o.exclude_path;
    const size_t n = joined_dir.size();
    return x.size() == n + 1 + nm.size() && x[n] == '/' &&
           std::string_view(x).substr(n + 1) == nm &&
           std::string_view(x).substr(0, n) == joined_dir;
  };
  std::string& joined = rs.joined;
  std::string& rel = rs.rel;
  auto excluded = [&](std::string_view name, std::string_view reason) {
    if (!o.on_excluded) return;
    JoinInto(&rel, dir, name);
    o.on_excluded(rel, reason);
  };
  using Pending = ReadScratch::Pending;
  using Decision = ReadScratch::Decision;
  // Steps 1 and 2 below, from the name and listed type alone (a region read
  // ahead decides so which entries have their metadata read): why the
  // entry is left out, or null.
  auto name_reason = [&](const Pending& p, std::string_view nm) -> const char* {
    const char* reason = nullptr;
    if (o.exclude_internal && (pre ? pre->ents[p.pre].internal
                                   : internalpaths::IsInternalTrimmed(nm))) {
      reason = "internal_path";
    }
    if (!o.exclude_path.empty() && is_exclude_path(nm)) {
      reason = "temporary_workspace";
    }
    if (reason) return reason;
    if (!o.include_special && p.type == DT_LNK) return "symlink";
    return nullptr;
  };
  // Whether an entry kept past the filters has its metadata read.
  auto wants_stat = [&](const Pending& p) {
    return o.stat_entries || with_alloc() || p.type == DT_UNKNOWN ||
           !o.include_special || o.observe_info;
  };
  std::vector<Pending>& batch = rs.batch;
  std::string& batch_names = rs.batch_names;
  long buf_len = 0, buf_pos = 0;
  size_t pre_pos = 0;
  bool eof = false;
  uint64_t stat_calls = 0;
  std::vector<Decision>& decisions = rs.decisions;
  std::vector<size_t>& stat_order = rs.stat_order;
  std::vector<struct stat>& stats = rs.stats;
  const struct stat no_stat {};
  if (pre && pre->ready && into->TakeReady(pre.get())) {
    ++ready_taken_;
    return ReadReady(ctx, *pre, into->HeldNames(), joined_dir,
                     record_ids ? &dir_key : nullptr, serial, nullptr);
  }
  // Too many to hold at once: the ready records go to runs in walk order.
  if (pre && pre->ready && into->AddInOrder()) {
    ++ready_taken_;
    return ReadReady(ctx, *pre, pre->names, joined_dir,
                     record_ids ? &dir_key : nullptr, serial, into);
  }
  if (pre) pre_rec_.assign(pre->ents.size(), 0);
  // Reads up to `max` more names of a directory read here.
  auto read_names = [&](std::vector<Pending>* b, std::string* bn,
                        base::Error* err, size_t max) {
    while (b->size() < max && !eof) {
      if (buf_pos >= buf_len) {
        buf_len = ::syscall(SYS_getdents64, fd, dirent_buf_.data(),
                            dirent_buf_.size());
        buf_pos = 0;
        if (buf_len < 0) {
          *err = base::NewPathError("readdirent", joined_dir, errno);
          buf_len = 0;
          break;
        }
        if (buf_len == 0) {
          eof = true;
          break;
        }
      }
      auto* d = reinterpret_cast<LinuxDirent64*>(dirent_buf_.data() + buf_pos);
      buf_pos += d->d_reclen;
      std::string_view nm(d->d_name);
      if (nm == "." || nm == "..") continue;
      b->push_back({static_cast<uint32_t>(bn->size()),
                    static_cast<uint32_t>(nm.size()), d->d_type, 0});
      bn->append(nm);
    }
  };
  // Past its first full batch, a directory read here has the names of
  // kAheadBatches batches read at once, with their metadata in one round
  // over the stat workers, and hands them on a batch at a time as before,
  // while a thread reads the next region: one round per batch woke and
  // waited for every worker 200 times in a 100,000-entry directory, and
  // this thread read the names and waited for their metadata between
  // handing on one batch and the next. Only without the caller's filters:
  // which entries have their metadata read then follows from the names and
  // types alone, and no filter is asked out of its turn.
  bool stat_ahead =
      !pre && fd >= 0 && !o.exclude && !o.exclude_entry && StatThreads() > 0;
  // The two regions' room on the memory scope, taken when the first is read
  // (without it the directory is read a batch at a time).
  constexpr uint64_t kAheadReserve =
      2 * kAheadBatches * kBatchEntries *
      (sizeof(ReadScratch::Pending) + sizeof(size_t) + sizeof(struct stat) +
       sizeof(int) + sizeof(std::chrono::nanoseconds) + 1 + 64);
  bool ahead_reserved = false;
  base::ScopeExit give_ahead([&] {
    if (ahead_reserved) into->GiveBuffer(kAheadReserve);
  });
  bool last_full = false;     // the batch handed on last was full
  bool ahead_active = false;  // batches are handed on from rs.ahead[cur]
  size_t cur = 0;
  size_t ahead_pos = 0;  // the next of the region's entries to hand on
  size_t slice = 0;      // where the current batch starts in them
  // Reads a region and its metadata; its first metadata call is the
  // listing's `calls`th (for the timed calls).
  auto fill = [&](ReadScratch::Ahead& r, uint64_t calls) {
    r.batch.clear();
    r.names.clear();
    r.read_err = base::Error();
    read_names(&r.batch, &r.names, &r.read_err, kAheadBatches * kBatchEntries);
    const size_t m = r.batch.size();
    r.order.clear();
    r.done.assign(m, 0);
    for (size_t j = 0; j < m; ++j) {
      const Pending& p = r.batch[j];
      const std::string_view nm =
          std::string_view(r.names).substr(p.off, p.len);
      if (!name_reason(p, nm) && wants_stat(p)) r.order.push_back(j);
    }
    if (r.stats.size() < m) r.stats.resize(m);
    if (r.err.size() < m) r.err.resize(m);
    if (r.took.size() < m) r.took.resize(m);
    const std::function<void(size_t)> one = [&](size_t k) {
      const size_t j = r.order[k];
      const Pending& p = r.batch[j];
      const bool timed = o.on_info && (calls + k) % 17 == 0;
      std::chrono::steady_clock::time_point t0;
      if (timed) t0 = std::chrono::steady_clock::now();
      r.err[j] = StatEntryAt(fd, std::string_view(r.names).substr(p.off, p.len),
                             &r.stats[j]);
      if (timed) r.took[j] = std::chrono::steady_clock::now() - t0;
      r.done[j] = 1;
    };
    if (r.order.size() >= kParallelStatMin) {
      stat_workers_->Run(r.order.size(), one);
    } else {
      for (size_t k = 0; k < r.order.size(); ++k) one(k);
    }
  };
  std::thread next_region;
  base::ScopeExit join_next_region([&] {
    if (next_region.joinable()) next_region.join();
  });
  AllocationInfo alloc;
  FileInfo decorated;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    batch.clear();
    batch_names.clear();
    base::Error read_err;
    while (pre && batch.size() < kBatchEntries && !eof) {
      if (pre_pos == pre->ents.size()) {
        eof = true;
        break;
      }
      const ReadAheadListing::Ent& e = pre->ents[pre_pos];
      batch.push_back({e.off, e.len, e.type, static_cast<uint32_t>(pre_pos)});
      ++pre_pos;
    }
    if (stat_ahead && !ahead_active && last_full && !ahead_reserved && !eof) {
      ahead_reserved = into->TakeBuffer(kAheadReserve);
      stat_ahead = ahead_reserved;
    }
    if (stat_ahead && !ahead_active && last_full &&
        (next_region.joinable() || !eof)) {
      if (!stat_workers_) {
        stat_workers_ = std::make_unique<StatWorkers>(StatThreads());
      }
      const uint64_t calls = stat_calls;
      if (next_region.joinable()) {
        next_region.join();  // it read rs.ahead[1 - cur]
      } else {
        fill(rs.ahead[1 - cur], calls);
      }
      cur = 1 - cur;
      ahead_active = true;
      ahead_pos = 0;
      const ReadScratch::Ahead& r = rs.ahead[cur];
      if (!eof && !r.read_err &&
          r.batch.size() == kAheadBatches * kBatchEntries) {
        try {
          next_region = std::thread(fill, std::ref(rs.ahead[1 - cur]),
                                    calls + r.order.size());
        } catch (const std::system_error&) {
          // No thread to be had: the walk reads the next region itself
          // when it comes to it.
        }
      }
    }
    const bool from_ahead = ahead_active;
    if (ahead_active) {
      // The batches read ahead end where reading one at a time would
      // have: a read error after a full batch comes with an empty one.
      ReadScratch::Ahead& r = rs.ahead[cur];
      const size_t n = std::min(kBatchEntries, r.batch.size() - ahead_pos);
      slice = ahead_pos;
      batch.assign(r.batch.begin() + static_cast<ptrdiff_t>(ahead_pos),
                   r.batch.begin() + static_cast<ptrdiff_t>(ahead_pos + n));
      ahead_pos += n;
      if (ahead_pos == r.batch.size() && (n < kBatchEntries || !r.read_err)) {
        ahead_active = false;
        read_err = std::move(r.read_err);
        r.read_err = base::Error();
      }
    } else if (!pre) {
      read_names(&batch, &batch_names, &read_err, kBatchEntries);
    }
    last_full = batch.size() == kBatchEntries;
    if (base::Error e = batch_hook(static_cast<int64_t>(batch.size()))) {
      return e;
    }
    const std::string_view names = pre ? std::string_view(pre->names)
                                   : from_ahead
                                       ? std::string_view(rs.ahead[cur].names)
                                       : std::string_view(batch_names);
    // Steps 1 to 3 decide from the name alone (the filters are pure); the
    // metadata of the entries they keep is then read, spread over worker
    // threads when the batch is large, and everything is handed on in
    // listing order, hooks included.
    const size_t count = batch.size();
    decisions.assign(count, Decision{});
    stat_order.clear();
    for (size_t i = 0; i < count; ++i) {
      const Pending& p = batch[i];
      std::string_view nm = names.substr(p.off, p.len);
      if (wants_joined) {
        joined.assign(joined_dir);
        joined.push_back('/');
        joined.append(nm);
      }
      Decision& dc = decisions[i];
      // 1. Internal folders and the walk's own workspace; 2. links, as the
      // listing types them: no metadata is read.
      dc.reason = name_reason(p, nm);
      if (dc.reason) continue;
      // 3. The caller's filters.
      if ((o.exclude && o.exclude(joined)) ||
          (o.exclude_entry && o.exclude_entry(joined, p.type == DT_DIR))) {
        dc.reason = "scope_policy";
        continue;
      }
      if (wants_stat(p)) {
        dc.stat = true;
        dc.call = stat_calls + stat_order.size();
        stat_order.push_back(i);
      }
    }
    // 4. Metadata; every 17th call is timed for on_info.
    if (stats.size() < count) stats.resize(count);
    auto stat_one = [&](size_t k) {
      const size_t i = stat_order[k];
      const Pending& p = batch[i];
      Decision& dc = decisions[i];
      const bool timed = o.on_info && dc.call % 17 == 0;
      if (pre && pre->ents[p.pre].statted) {
        const ReadAheadListing::Ent& e = pre->ents[p.pre];
        dc.stat_errno = e.err;
        if (e.err == 0) dc.st = &pre->stats[e.st];
        if (timed) dc.took = std::chrono::nanoseconds(e.took_ns);
        return;
      }
      if (from_ahead && rs.ahead[cur].done[slice + i]) {
        const ReadScratch::Ahead& r = rs.ahead[cur];
        const size_t j = slice + i;
        dc.stat_errno = r.err[j];
        if (dc.stat_errno == 0) dc.st = &r.stats[j];
        if (timed) dc.took = r.took[j];
        return;
      }
      std::chrono::steady_clock::time_point t0;
      if (timed) t0 = std::chrono::steady_clock::now();
      const int at = dir_fd();
      dc.stat_errno =
          at < 0 ? errno
                 : StatEntryAt(at, names.substr(p.off, p.len), &stats[i]);
      if (at >= 0 && dc.stat_errno == 0) dc.st = &stats[i];
      if (timed) dc.took = std::chrono::steady_clock::now() - t0;
    };
    // (A batch read ahead has its metadata, and the thread reading the
    // next region may be using the workers.)
    if (!pre && !from_ahead && stat_order.size() >= kParallelStatMin &&
        StatThreads() > 0) {
      if (!stat_workers_) {
        stat_workers_ = std::make_unique<StatWorkers>(StatThreads());
      }
      stat_workers_->Run(stat_order.size(), stat_one);
    } else {
      for (size_t k = 0; k < stat_order.size(); ++k) stat_one(k);
    }
    stat_calls += stat_order.size();
    for (size_t i = 0; i < count; ++i) {
      const Pending& p = batch[i];
      const Decision& dc = decisions[i];
      std::string_view nm = names.substr(p.off, p.len);
      if (dc.reason) {
        excluded(nm, dc.reason);
        continue;
      }
      // The root-joined path, for the hooks below that take one.
      if (o.observe_info) {
        joined.assign(joined_dir);
        joined.push_back('/');
        joined.append(nm);
      }
      Listing::Rec r{};
      r.mode = ModeFromDType(p.type);
      const bool need_stat = dc.stat;
      const struct stat& st = dc.st != nullptr ? *dc.st : no_stat;
      if (need_stat) {
        if (o.on_info) o.on_info(dc.took);
        if (dc.stat_errno != 0) {
          const int stat_errno = dc.stat_errno;
          // 5. An entry whose metadata cannot be read.
          JoinInto(&rel, dir, nm);
          base::Error err = base::NewPathError("lstat", rel, stat_errno);
          if (o.on_read_error) {
            if (!o.observe_info) {
              joined.assign(joined_dir);
              joined.push_back('/');
              joined.append(nm);
            }
            if (base::Error e = o.on_read_error(joined, err)) return e;
            continue;
          }
          if (stat_errno == ENOENT) continue;  // removed since it was listed
          return err;
        }
        // 6. Neither a file nor a directory.
        if (!o.include_special && !S_ISDIR(st.st_mode) &&
            !S_ISREG(st.st_mode)) {
          excluded(nm, "special_file");
          continue;
        }
        // 7. The caller sees the metadata.
        if (o.observe_info) {
          if (base::Error e = o.observe_info(joined, st)) return e;
        }
        r.mode = base::FileModeFromStat(st.st_mode);
        r.size = static_cast<uint64_t>(st.st_size);
        r.mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
        if (o.allocation) {
          alloc = AllocationOf(st);
        } else {
          alloc = AllocationInfo{};
        }
      }
      r.kind = (r.mode & base::kModeDir) ? kKindDir : kKindFile;
      // 9. The caller's decoration.
      if (o.decorate_info) {
        JoinInto(&decorated.path, dir, nm);
        decorated.kind = r.kind;
        decorated.size = r.size;
        decorated.mod_time = r.mod_time;
        decorated.mode = r.mode;
        decorated.flags = 0;
        decorated.raw_path.clear();
        decorated.allocation.reset();
        if (o.allocation) decorated.allocation = alloc;
        if (base::Error e = o.decorate_info(st, &decorated)) return e;
        r.size = decorated.size;
        r.mod_time = decorated.mod_time;
        r.mode = decorated.mode;
        alloc = decorated.allocation.value_or(AllocationInfo{});
      }
      if (base::Error e =
              into->Add(ctx, nm, r, with_alloc() ? &alloc : nullptr)) {
        return e;
      }
      if (pre) pre_rec_[p.pre] = static_cast<uint32_t>(into->HeldCount());
      if (collect && r.kind == kKindDir && children.size() < kMaxChildren) {
        children.emplace_back(nm);
      }
      if (record_ids && need_stat && r.kind == kKindDir &&
          S_ISDIR(st.st_mode)) {
        NoteListedDir(dir_key, nm, st, serial);
      }
    }
    if (base::Error e = batch_hook(0)) return e;
    if (read_err) return read_err;
    if (batch.empty() && eof) break;
  }
  if (pre) {
    if (!sort_scratch_) sort_scratch_ = std::make_unique<Listing>();
    into->OrderLike(*pre, pre_rec_, &sort_scratch_->recs);
  }
  if (collect) {
    std::sort(children.begin(), children.end(),
              [](const std::string& a, const std::string& b) {
                return WalkPathLess(a, b);
              });
    if (read_ahead_) {
      read_ahead_->Schedule(read_ahead_key_, children);
      children.clear();
    } else {
      ReadAheadKey(&first_dir_, dir);
    }
  }
  return {};
}

namespace {

// Grows the process's descriptor table, while the process still runs one
// thread, to what a walk with read-ahead threads holds at its peak. The
// kernel grows the table by doubling, and in a process of several threads
// each growth waits for an RCU grace period (20-35 ms here), as does every
// thread that needs a descriptor past the old table meanwhile: a scan of
// /usr, whose listings keep about 1,300 descriptors at once, grew it three
// times while its read-ahead threads started, and they spent 66 ms waiting
// in those growths. Before main no other thread exists, so the growth costs
// a few microseconds (and the table 16 KiB).
bool GrowDescriptorTable() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // What a walk keeps (see ReadAhead): listings' descriptors, those waiting
  // to be closed on both sides, the held chain, one being opened per
  // thread, and room for the process's own files.
  const uint64_t limit =
      rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t{rl.rlim_cur};
  const uint64_t kept = std::min<uint64_t>(1024, limit / 16);
  const uint64_t peak = kept + 2 * ClosingFdsAtMost() + FsSource::kMaxHeldDirs +
                        2 + kMaxReadAheadThreads + 64;
  const uint64_t want = std::min(std::bit_ceil(peak), limit);
  if (want <= 256) return false;  // the table's own first steps are cheap
  const int fd = ::open("/", O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
  if (high >= 0) ::close(high);
  ::close(fd);
  return high >= 0;
}

[[maybe_unused]] const bool descriptor_table_grown = GrowDescriptorTable();

}  // namespace

void FsSource::UnwindListed(std::string_view key) {
  // The live frames' keys are prefixes of listed_key_: those that are
  // `key` or above it end within the bytes the two share, at a name's end.
  const size_t common = base::CommonPrefixLength(listed_key_, key);
  while (listed_depth_ > 0) {
    const ListedFrame& f = listed_frames_[listed_depth_ - 1];
    const size_t n = f.key_len;
    if (n == 0 || (n <= common && (n == key.size() || key[n] == '/'))) {
      break;
    }
    listed_count_ -= f.kids.size() - std::min(f.next, f.kids.size());
    --listed_depth_;
  }
  listed_key_.resize(
      listed_depth_ == 0 ? 0 : listed_frames_[listed_depth_ - 1].key_len);
}

void FsSource::NoteListedDir(std::string_view dir_key, std::string_view name,
                             const struct stat& st, uint64_t serial) {
  UnwindListed(dir_key);
  ListedFrame* f =
      listed_depth_ == 0 ? nullptr : &listed_frames_[listed_depth_ - 1];
  if (f == nullptr || f->key_len != dir_key.size()) {
    if (listed_count_ >= kMaxListedDirs) return;
    if (listed_frames_.size() == listed_depth_) listed_frames_.emplace_back();
    f = &listed_frames_[listed_depth_++];
    f->key_len = dir_key.size();
    f->serial = serial;
    f->sorted = true;
    f->next = 0;
    f->names.clear();
    f->kids.clear();
    listed_key_.assign(dir_key);
  } else if (f->serial != serial) {
    // Listed again: this listing's subdirectories replace the earlier's.
    listed_count_ -= f->kids.size() - std::min(f->next, f->kids.size());
    f->serial = serial;
    f->sorted = true;
    f->next = 0;
    f->names.clear();
    f->kids.clear();
  }
  if (listed_count_ >= kMaxListedDirs) return;
  // Kept in name order as they come (a listing handed over gives them so),
  // else sorted once when the walk first looks among them.
  if (f->sorted && !f->kids.empty()) {
    const ListedChild& last = f->kids.back();
    f->sorted = base::BytesLess(
        std::string_view(f->names).substr(last.off, last.len), name);
  }
  f->kids.push_back(
      ListedChild{static_cast<uint32_t>(f->names.size()),
                  static_cast<uint32_t>(name.size()),
                  DirIdentity{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim}});
  f->names.append(name);
  ++listed_count_;
}

const FsSource::DirIdentity* FsSource::TakeListedDir(std::string_view key) {
  if (key.empty()) return nullptr;  // the root has no parent listing
  const void* slash = memrchr(key.data(), '/', key.size());
  const size_t parent_len =
      slash == nullptr ? 0 : static_cast<const char*>(slash) - key.data();
  const std::string_view name =
      key.substr(slash == nullptr ? 0 : parent_len + 1);
  UnwindListed(key.substr(0, parent_len));
  if (listed_depth_ == 0) return nullptr;
  ListedFrame& f = listed_frames_[listed_depth_ - 1];
  if (f.key_len != parent_len) return nullptr;
  auto name_of = [&f](const ListedChild& c) {
    return std::string_view(f.names).substr(c.off, c.len);
  };
  if (!f.sorted) {
    // Walk order of sibling directories: their names' bytes.
    std::sort(f.kids.begin() + static_cast<ptrdiff_t>(f.next), f.kids.end(),
              [&](const ListedChild& a, const ListedChild& b) {
                return base::BytesLess(name_of(a), name_of(b));
              });
    f.sorted = true;
  }
  while (f.next < f.kids.size() &&
         base::BytesLess(name_of(f.kids[f.next]), name)) {
    ++f.next;
    --listed_count_;
  }
  if (f.next == f.kids.size() || name_of(f.kids[f.next]) != name) {
    return nullptr;
  }
  --listed_count_;
  return &f.kids[f.next++].id;
}

base::Error FsSource::ReadReady(const base::Context& ctx,
                                const ReadAheadListing& pre,
                                std::string_view names,
                                const std::string& joined_dir,
                                const std::string* dir_key, uint64_t serial,
                                FsPreparedDirectory* add_to) {
  const FsSourceOptions& o = opts_;
  auto batch_hook = [&](int64_t n) -> base::Error {
    return o.on_directory_batch ? o.on_directory_batch(joined_dir, n)
                                : base::Error();
  };
  // The same hook calls, in the same order, as Read makes for a listing
  // handed over: each batch's count, every metadata call (every 17th with
  // its time), the batch's end, then the empty batch that ends the listing.
  const size_t n = pre.ents.size();
  for (size_t from = 0; from < n; from += kBatchEntries) {
    if (ctx.Done()) return ctx.Err();
    const size_t to = std::min(n, from + kBatchEntries);
    if (base::Error e = batch_hook(static_cast<int64_t>(to - from))) return e;
    for (size_t i = from; i < to; ++i) {
      const ReadAheadListing::Ent& e = pre.ents[i];
      if (o.on_info) {
        o.on_info(std::chrono::nanoseconds(i % 17 == 0 ? e.took_ns : 0));
      }
      // The records are in walk order, the entries in listing order: the
      // i-th record is added where Read adds the i-th entry it keeps.
      if (add_to != nullptr) {
        const Listing::Rec& r = pre.recs[i];
        if (base::Error err =
                add_to->Add(ctx, names.substr(r.name_off, r.name_len), r,
                            with_alloc() ? &pre.allocs[r.alloc] : nullptr)) {
          return err;
        }
      }
    }
    if (base::Error e = batch_hook(0)) return e;
  }
  // In walk order (the subdirectories come last, by name), as the walk
  // will come to them: kept so, they need no sort.
  if (dir_key != nullptr) {
    auto first_dir =
        std::partition_point(pre.order.begin(), pre.order.end(),
                             [&pre](uint32_t i) { return !pre.ents[i].dir; });
    for (auto it = first_dir; it != pre.order.end(); ++it) {
      const ReadAheadListing::Ent& e = pre.ents[*it];
      NoteListedDir(*dir_key, names.substr(e.off, e.len), pre.stats[e.st],
                    serial);
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (base::Error e = batch_hook(0)) return e;
  return batch_hook(0);
}

base::Error FsSource::ListDirEntries(const base::Context& ctx,
                                     std::string_view dir, EntryFn fn) {
  auto prepared = PrepareDirectory(ctx, dir, 0);
  if (!prepared) return prepared.error();
  // Any order is allowed; the sorted one is what we have.
  base::Error err = (*prepared)->Entries(ctx, fn);
  base::Error close_err = (*prepared)->Close();
  return err ? err : close_err;
}

base::Result<std::unique_ptr<PreparedDirectory>> FsSource::PrepareDirectory(
    const base::Context& ctx, std::string_view dir, int64_t budget) {
  // On failure the prepared directory's destructor removes what it spilled.
  auto pd = std::make_unique<FsPreparedDirectory>(this, budget);
  if (base::Error e = pd->Prepare(ctx, dir)) return base::Fail(e);
  return std::unique_ptr<PreparedDirectory>(std::move(pd));
}

}  // namespace walker
