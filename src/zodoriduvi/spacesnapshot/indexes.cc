#include "zodoriduvi/spacesnapshot/indexes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/oserror.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/hugepages.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 7> kIndexBuckets = {
    kChildSize,     kChildLogical, kChildCount, kChildTime,
    kTopAttributed, kTopLogical,   kPathRanks};

constexpr uint64_t kMaxPaths = 4294967295ull;
constexpr uint64_t kDefaultBuffer = 64ull << 20;
constexpr uint64_t kIOReserve = 786432;
constexpr size_t kInsertBatch = 4096;
// Runs kept apart before they are merged into one: each is read once by
// the final merge, so a record is written to a run once unless there are
// more runs than this (the final merge reads them all at once, within the
// read buffers' share of the I/O reservation).
constexpr size_t kMaxRuns = 32;
std::atomic<size_t> max_runs{kMaxRuns};
// Whether a fresh file's index build keeps its records by path, and the
// keys of its chunks (0: a third of the paths, at least 4096). For tests.
std::atomic<bool> compact_index{true};
std::atomic<size_t> compact_chunk{0};
std::atomic<bool> compact_split{true};
// The keys each worker holds when the indexes are loaded side by side in
// chunks (0: whatever the memory allows, and only when no whole index
// fits). For tests.
std::atomic<size_t> side_chunk{0};

// Threads of the in-memory sorts: the cores, at most 8.
unsigned SortThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Byte d of the 25-byte sort key.
inline uint8_t KeyByte(const IndexRecord& r, int d) {
  if (d == 0) return static_cast<uint8_t>(r.bucket);
  if (d <= 8) return static_cast<uint8_t>(r.prefix >> (8 * (8 - d)));
  if (d <= 16) return static_cast<uint8_t>(~r.value >> (8 * (16 - d)));
  return static_cast<uint8_t>(r.rank >> (8 * (24 - d)));
}

// The tree file's big-endian fields, over the byte buffers the sort uses.
void PutBE(uint8_t* p, uint64_t v) { PutBE64(reinterpret_cast<char*>(p), v); }
uint64_t GetBE(const uint8_t* p) {
  return ReadBE64(std::string_view(reinterpret_cast<const char*>(p), 8));
}

}  // namespace

int CompareIndex(const IndexRecord& a, const IndexRecord& b) {
  if (a.bucket != b.bucket) return a.bucket < b.bucket ? -1 : 1;
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  if (a.value != b.value) return a.value > b.value ? -1 : 1;
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  return 0;
}

namespace {

// One pass of the radix sort at key byte d: counts the records per byte
// value and, when more than one value occurs, permutes them in place into
// groups in ascending byte order. Gives false (nothing moved) when every
// record has the same byte there.
bool PartitionAt(std::span<IndexRecord> recs, int d,
                 std::array<size_t, 256>* start,
                 std::array<size_t, 256>* count) {
  count->fill(0);
  for (const IndexRecord& r : recs) ++(*count)[KeyByte(r, d)];
  int distinct = 0;
  for (size_t c : *count) distinct += c != 0;
  if (distinct == 1) return false;
  std::array<size_t, 256> next{};
  std::array<size_t, 256> end{};
  size_t off = 0;
  for (int k = 0; k < 256; ++k) {
    next[k] = off;
    off += (*count)[k];
    end[k] = off;
  }
  *start = next;
  for (int k = 0; k < 256; ++k) {
    while (next[k] < end[k]) {
      uint8_t g = KeyByte(recs[next[k]], d);
      if (g == k) {
        ++next[k];
      } else {
        std::swap(recs[next[k]], recs[next[g]]);
        ++next[g];
      }
    }
  }
  return true;
}

void ComparisonSort(std::span<IndexRecord> recs) {
  std::sort(recs.begin(), recs.end(),
            [](const IndexRecord& a, const IndexRecord& b) {
              return CompareIndex(a, b) < 0;
            });
}

// Runs `run(i)` for every i below `tasks` on up to `threads` threads, the
// caller's among them; each thread takes the next task as it ends one.
template <typename F>
void RunOnThreads(size_t tasks, unsigned threads, const F& run) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < tasks; i = next++) run(i);
  };
  size_t n = std::min<size_t>(threads, tasks);
  std::vector<std::thread> pool;
  pool.reserve(n - (n > 0 ? 1 : 0));
  for (size_t i = 1; i < n; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the caller's takes what is left
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

// Sorts each group of two or more (the slices `start`/`count` of `all`)
// with `sort_one`, on up to `threads` threads, the caller's among them. The
// groups are disjoint; the largest go first so the threads end together.
template <typename T, typename F>
void SortGroupsInParallel(std::span<T> all,
                          const std::array<size_t, 256>& start,
                          const std::array<size_t, 256>& count,
                          unsigned threads, const F& sort_one) {
  std::vector<std::span<T>> groups;
  for (int k = 0; k < 256; ++k) {
    if (count[k] >= 2) groups.push_back(all.subspan(start[k], count[k]));
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  RunOnThreads(groups.size(), threads, [&](size_t i) { sort_one(groups[i]); });
}

}  // namespace

void RadixIndex(std::span<IndexRecord> recs, int depth) {
  if (recs.size() < 64) {
    ComparisonSort(recs);
    return;
  }
  for (int d = depth; d < 25; ++d) {
    std::array<size_t, 256> start, count;
    if (!PartitionAt(recs, d, &start, &count)) continue;
    for (int k = 0; k < 256; ++k) {
      if (count[k] >= 2) RadixIndex(recs.subspan(start[k], count[k]), d + 1);
    }
    return;
  }
}

void SortIndexRecords(std::span<IndexRecord> recs, unsigned threads) {
  constexpr size_t kParallelFrom = 1 << 15;
  if (threads < 2 || recs.size() < kParallelFrom) {
    RadixIndex(recs, 0);
    return;
  }
  for (int d = 0; d < 25; ++d) {
    std::array<size_t, 256> start, count;
    if (!PartitionAt(recs, d, &start, &count)) continue;
    // Each group is sorted exactly as the serial sort sorts it.
    SortGroupsInParallel(
        recs, start, count, threads,
        [d](std::span<IndexRecord> g) { RadixIndex(g, d + 1); });
    return;
  }
}

namespace {

// The record's key into buf (24 bytes at most); gives its length.
// The key of an index record given by its parts, the metric already
// complemented (larger values sort first).
inline size_t EncodeIndexKeyParts(uint64_t bucket, uint64_t prefix,
                                  uint64_t complemented, uint64_t rank,
                                  uint8_t* buf) {
  if (bucket <= 3) {
    PutBE(buf, prefix);
    PutBE(buf + 8, complemented);
    PutBE(buf + 16, rank);
    return 24;
  }
  if (bucket <= 5) {
    buf[0] = static_cast<uint8_t>(prefix);
    PutBE(buf + 1, complemented);
    PutBE(buf + 9, rank);
    return 17;
  }
  PutBE(buf, rank);
  return 8;
}

size_t EncodeIndexKey(const IndexRecord& r, uint8_t* buf) {
  return EncodeIndexKeyParts(r.bucket, r.prefix, ~r.value, r.rank, buf);
}

// Marks the file's index keys as carrying ranks, once they all do.
base::Error PutRankMode(bs::Tx& tx) {
  bs::Bucket* fmt = tx.GetBucket(kCapacityFormat);
  if (fmt == nullptr) return kErrCorrupt;
  return fmt->Put("rank-mode", std::string(1, '\x01'));
}

}  // namespace

std::string IndexKey(const IndexRecord& r) {
  uint8_t buf[24];
  size_t n = EncodeIndexKey(r, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string IndexValue(const IndexRecord& r) { return BE64(r.id); }

namespace {

void EncodeRunRecord(const IndexRecord& r, uint8_t* buf) {
  buf[0] = static_cast<uint8_t>(r.bucket);
  PutBE(buf + 1, r.prefix);
  PutBE(buf + 9, r.value);
  PutBE(buf + 17, r.rank);
  PutBE(buf + 25, r.id);
}

// Decodes one run record; false when it cannot be one the build wrote.
bool DecodeRunRecord(const uint8_t* buf, IndexRecord* r) {
  r->bucket = buf[0];
  r->prefix = GetBE(buf + 1);
  r->value = GetBE(buf + 9);
  r->rank = GetBE(buf + 17);
  r->id = GetBE(buf + 25);
  return r->bucket <= 6 && r->rank != 0 && r->id != 0 &&
         (r->bucket < 4 || r->bucket > 5 || r->prefix == 'd' ||
          r->prefix == 'f');
}

// Writes run records through a buffer of its own with plain write(2)
// calls: one system call per buffer, not one library call per record.
class RunWriter {
 public:
  RunWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    buf_.resize(kRunRecordSize * 2048);
  }
  ~RunWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  base::Error Add(const IndexRecord& r) {
    if (used_ + kRunRecordSize > buf_.size()) {
      if (base::Error err = Drain()) return err;
    }
    EncodeRunRecord(r, buf_.data() + used_);
    used_ += kRunRecordSize;
    return {};
  }
  base::Error Close() {
    base::Error err = Drain();
    if (::close(fd_) != 0 && !err)
      err = base::NewPathError("close", path_, errno);
    fd_ = -1;
    return err;
  }
  const std::string& path() const { return path_; }

 private:
  base::Error Drain() {
    size_t off = 0;
    while (off < used_) {
      ssize_t n = ::write(fd_, buf_.data() + off, used_ - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return base::NewPathError("write", path_, n < 0 ? errno : EIO);
      off += static_cast<size_t>(n);
    }
    used_ = 0;
    return {};
  }

  std::string path_;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

base::Result<std::unique_ptr<RunWriter>> CreateRunWriter(const std::string& dir,
                                                         const char* prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", tmpl, errno));
  return std::make_unique<RunWriter>(tmpl, fd);
}

// Reads run records through a buffer of its own.
class RunReader {
 public:
  RunReader(std::string path, int fd, size_t buffer)
      : path_(std::move(path)), fd_(fd) {
    size_t n = std::max<size_t>(buffer / kRunRecordSize, 1);
    buf_.resize(n * kRunRecordSize);
  }
  ~RunReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // false at a clean end; kErrCorrupt for an invalid record, joined with
  // the cause for a cut one or a failed read.
  base::Result<bool> Next(IndexRecord* r) {
    if (len_ - pos_ < kRunRecordSize) {
      if (base::Error err = Fill()) return base::Fail(err);
      if (len_ == pos_) return false;
      if (len_ - pos_ < kRunRecordSize) {
        return base::Fail(base::Join({kErrCorrupt, base::kErrUnexpectedEOF}));
      }
    }
    bool valid = DecodeRunRecord(buf_.data() + pos_, r);
    pos_ += kRunRecordSize;
    if (!valid) return base::Fail(kErrCorrupt);
    return true;
  }

 private:
  // Moves what is left to the front and reads until the buffer is full or
  // the file ends.
  base::Error Fill() {
    size_t left = len_ - pos_;
    if (left != 0) memmove(buf_.data(), buf_.data() + pos_, left);
    pos_ = 0;
    len_ = left;
    while (len_ < buf_.size()) {
      ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return base::Join(
            {kErrCorrupt, base::NewPathError("read", path_, errno)});
      }
      if (n == 0) break;
      len_ += static_cast<size_t>(n);
    }
    return {};
  }

  std::string path_;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

base::Result<std::unique_ptr<RunReader>> OpenRunReader(const std::string& path,
                                                       size_t buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  return std::make_unique<RunReader>(path, fd, buffer);
}

// The records of several runs in index order, merged as they are read.
class RunMerger {
 public:
  // The read buffers of all runs together take about `buffer` bytes.
  base::Error Open(const std::vector<std::string>& runs, size_t buffer) {
    size_t each =
        runs.empty() ? 0
                     : std::clamp<size_t>(buffer / runs.size(), 4096, 64 << 10);
    for (const std::string& run : runs) {
      base::Result<std::unique_ptr<RunReader>> f = OpenRunReader(run, each);
      if (!f) return f.error();
      Head h;
      h.reader = std::move(*f);
      base::Result<bool> got = h.reader->Next(&h.record);
      if (!got) return got.error();
      if (*got) heads_.push_back(std::move(h));
    }
    return {};
  }

  // The next record; false when every run has ended.
  base::Result<bool> Next(IndexRecord* out) {
    if (heads_.empty()) return false;
    size_t best = 0;
    for (size_t i = 1; i < heads_.size(); ++i) {
      if (CompareIndex(heads_[i].record, heads_[best].record) < 0) best = i;
    }
    *out = heads_[best].record;
    base::Result<bool> got = heads_[best].reader->Next(&heads_[best].record);
    if (!got) return base::Fail(got.error());
    if (!*got) heads_.erase(heads_.begin() + static_cast<ptrdiff_t>(best));
    return true;
  }

 private:
  struct Head {
    std::unique_ptr<RunReader> reader;
    IndexRecord record;
  };
  std::vector<Head> heads_;
};

// A new run file "merge-*" in dir holding every record of `runs` in index
// order; nothing is left behind on failure.
base::Result<std::string> MergeRuns(const base::Context& ctx,
                                    const std::vector<std::string>& runs,
                                    const std::string& dir) {
  RunMerger merger;
  if (base::Error err = merger.Open(runs, 512 << 10)) return base::Fail(err);
  base::Result<std::unique_ptr<RunWriter>> out = CreateRunWriter(dir, "merge-");
  if (!out) return base::Fail(out.error());
  RunWriter& w = **out;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    base::IgnoreError(w.Close());
    ::unlink(w.path().c_str());
    return base::Fail(err);
  };
  IndexRecord r;
  for (uint64_t written = 0;; ++written) {
    if (written % 1024 == 0) {
      if (base::Error err = Checkpoint(ctx)) return fail(err);
    }
    base::Result<bool> got = merger.Next(&r);
    if (!got) return fail(got.error());
    if (!*got) break;
    if (base::Error err = w.Add(r)) return fail(err);
  }
  std::string path = w.path();
  if (base::Error err = w.Close()) {
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return path;
}

}  // namespace

base::Error WriteIndexRecord(FILE* f, const IndexRecord& r) {
  uint8_t buf[kRunRecordSize];
  EncodeRunRecord(r, buf);
  if (fwrite(buf, 1, sizeof buf, f) != sizeof buf) {
    return base::NewSyscallError("write", errno != 0 ? errno : EIO);
  }
  return {};
}

base::Result<bool> ReadIndexRecord(FILE* f, IndexRecord* r) {
  uint8_t buf[kRunRecordSize];
  size_t n = fread(buf, 1, sizeof buf, f);
  if (n == 0 && !ferror(f)) return false;
  if (n != sizeof buf) {
    base::Error cause = ferror(f) ? base::NewSyscallError("read", EIO)
                                  : base::kErrUnexpectedEOF;
    return base::Fail(base::Join({kErrCorrupt, cause}));
  }
  if (!DecodeRunRecord(buf, r)) return base::Fail(kErrCorrupt);
  return true;
}

void SetMaxIndexRunsForTesting(size_t n) { max_runs = std::max<size_t>(n, 2); }

void SetSideBySideChunkForTesting(size_t keys) { side_chunk = keys; }

void SetCompactIndexForTesting(bool on, size_t chunk, bool split) {
  compact_index = on;
  compact_chunk = chunk;
  compact_split = split;
}

base::Result<std::string> MergeIndexRuns(const base::Context& ctx,
                                         const std::string& first,
                                         const std::string& second,
                                         const std::string& dir) {
  return MergeRuns(ctx, {first, second}, dir);
}

namespace {

// Asks for huge pages behind the whole 2 MiB pages of a large buffer about
// to be filled once: its first fill otherwise takes a page fault every 4
// KiB, which on a virtual machine costs more than filling the page (about
// a quarter of a second for the 64 MiB sort buffer). Only advice: the
// bytes and the resident total once filled are the same either way.
void AdviseHugePages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = 2u << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// Zeroed anonymous memory that starts on a 2 MiB boundary and ends on one,
// with huge pages asked for behind all of it, given back to the system when
// destroyed. A buffer from the allocator keeps its edges in 4 KiB pages
// (AdviseHugePages covers only the whole 2 MiB pages inside it), and on a
// virtual machine each first touch of a 4 KiB page costs several times the
// filling of it, even after the page was mapped ahead (Prefaulter): a
// buffer of several columns, or one written in random order, pays that on
// every edge and every page. Without mmap it comes from the allocator, and
// so does a small one: a small tree's few columns would each cost the
// zeroing of a whole 2 MiB page for bytes that a few small pages hold.
class HugeArea {
 public:
  explicit HugeArea(size_t bytes) {
    constexpr size_t kSmall = 512u << 10;
    // Whole huge pages: the buffer's edges then need no small ones.
    const size_t len = (std::max<size_t>(bytes, 1) + kHugePageBytes - 1) &
                       ~(kHugePageBytes - 1);
    void* p = bytes < kSmall ? nullptr : HugeMap(len);
    if (p == nullptr) {
      fallback_.reset(new uint8_t[bytes]());
      data_ = fallback_.get();
      return;
    }
    data_ = static_cast<uint8_t*>(p);
    len_ = len;
  }
  ~HugeArea() {
    if (len_ != 0) HugeUnmap(data_, len_);
  }
  HugeArea(const HugeArea&) = delete;
  HugeArea& operator=(const HugeArea&) = delete;

  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;  // of the mapping; 0 for the allocator's buffer
  std::unique_ptr<uint8_t[]> fallback_;
};

// Maps the pages of buffers on a thread of its own, ahead of the caller
// filling them in order: the first touch of fresh memory (the kernel's
// zeroing, and on a virtual machine the host's own fault) then mostly
// overlaps the reading of the paths instead of following each fill.
// MADV_POPULATE_WRITE maps a page as a write would without writing to it,
// so a page the caller has already filled is left as it is. The areas are
// mapped side by side, 2 MiB of each in turn, as parallel columns fill.
// Only a hint: without it (or without a thread) the fills fault as before.
class Prefaulter {
 public:
  Prefaulter() = default;
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;
  ~Prefaulter() { Stop(); }

  void Start(std::vector<std::pair<void*, size_t>> areas) {
    try {
      thread_ = std::thread([this, areas = std::move(areas)] {
        constexpr size_t kStep = 2u << 20;
        for (size_t off = 0; !stop_; off += kStep) {
          bool any = false;
          for (auto [p, n] : areas) {
            if (off >= n || stop_) continue;
            any = true;
            uintptr_t b = reinterpret_cast<uintptr_t>(p) + off;
            uintptr_t e = b + std::min(kStep, n - off);
            uintptr_t pb = (b + 4095) & ~uintptr_t{4095};
            uintptr_t pe = e & ~uintptr_t{4095};
            if (pe > pb && ::madvise(reinterpret_cast<void*>(pb), pe - pb,
                                     MADV_POPULATE_WRITE) != 0) {
              return;  // not supported here: the fills fault as before
            }
          }
          if (!any) return;
        }
      });
    } catch (const std::system_error&) {
      // No thread: the fills fault as before.
    }
  }
  // Whatever is still unmapped stays so.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Tells a worker thread to stop (`*stop` set under `mu`, the worker waiting
// on `cv` woken) and waits for it; nothing when it does not run.
void StopWorker(std::mutex& mu, bool* stop, std::condition_variable& cv,
                std::thread& worker) {
  if (!worker.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    *stop = true;
  }
  cv.notify_one();
  worker.join();
}

// The sorted stream of the index records, as InsertSorted takes it.
class SortedStream {
 public:
  virtual ~SortedStream() = default;
  // The next up to kInsertBatch records; none once the stream has ended.
  virtual base::Error Next(std::vector<IndexRecord>* out) = 0;
};

// The index build's working state.
class IndexBuilder : public SortedStream {
 public:
  IndexBuilder(const base::Context& ctx, std::string tmp, size_t capacity,
               BuildTimings* timings)
      : ctx_(ctx),
        tmp_(std::move(tmp)),
        capacity_(capacity),
        timings_(timings) {
    buffer_.reserve(capacity_);
    AdviseHugePages(buffer_.data(), capacity_ * sizeof(IndexRecord));
    StartPrefault();
  }

  ~IndexBuilder() override {
    StopPrefault();
    StopMerge();
  }
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  base::Error Emit(const IndexRecord& r) {
    if (buffer_.size() >= capacity_) {
      if (base::Error err = Spill()) return err;
    }
    buffer_.push_back(r);
    if (r.bucket < 6 && timings_ != nullptr) ++timings_->index_entries;
    return {};
  }

  // Sorts what is left and gives the source of the sorted stream: the
  // buffer itself, or the runs, merged as they are read (the same stream
  // that merging them into one run first would give, without writing and
  // reading every record once more).
  base::Error Finish() {
    // Whatever is still unmapped stays so: the buffer is sorted, or freed,
    // from here on.
    StopPrefault();
    if (!spilled_) {
      auto s = Clock::now();
      SortIndexRecords(buffer_, SortThreads());
      sort_time_ += Clock::now() - s;
      return {};
    }
    if (base::Error err = Spill()) return err;
    std::vector<IndexRecord>().swap(buffer_);
    // Within the build's I/O reservation: 512 KiB of read buffers.
    if (base::Error err = merger_.Open(runs_, 512 << 10)) return err;
    // The runs are merged on a thread of their own, a few batches ahead,
    // while the caller writes the batches merged before.
    try {
      merging_ = std::thread([this] { MergeLoop(); });
    } catch (const std::system_error&) {
      merge_inline_ = true;  // no thread to be had: merged as they are read
    }
    return {};
  }

  // The next up to 4096 records of the sorted stream.
  base::Error Next(std::vector<IndexRecord>* out) override {
    out->clear();
    if (!spilled_) {
      size_t n = std::min(kInsertBatch, buffer_.size() - pos_);
      out->assign(buffer_.begin() + static_cast<ptrdiff_t>(pos_),
                  buffer_.begin() + static_cast<ptrdiff_t>(pos_ + n));
      pos_ += n;
      return {};
    }
    if (merge_inline_) {
      auto s = Clock::now();
      base::ScopeExit count([&] { sort_time_ += Clock::now() - s; });
      IndexRecord r;
      while (out->size() < kInsertBatch) {
        base::Result<bool> got = merger_.Next(&r);
        if (!got) return got.error();
        if (!*got) break;
        out->push_back(r);
      }
      return {};
    }
    std::unique_lock<std::mutex> lock(mu_);
    merged_cv_.wait(lock, [&] { return !merged_.empty() || merge_done_; });
    if (merged_.empty()) return {};  // the stream has ended
    Merged m = std::move(merged_.front());
    merged_.pop_front();
    if (m.err) return m.err;
    out->swap(m.records);
    spare_.push_back(std::move(m.records));
    lock.unlock();
    room_cv_.notify_one();
    return {};
  }

  Clock::duration sort_time() const {
    return sort_time_ + Clock::duration(merge_time_.load());
  }

 private:
  // One batch of the merged stream, or the merge's failure.
  struct Merged {
    std::vector<IndexRecord> records;
    base::Error err;
  };
  // Batches merged ahead of the writes: the caller finds the next one
  // ready while the thread merges the one after.
  static constexpr size_t kMergeAhead = 2;

  // Fills batches of up to kInsertBatch records from the runs until they
  // end or fail (the failure ends the stream after the batches before it).
  void MergeLoop() {
    for (;;) {
      Merged m;
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_cv_.wait(lock,
                      [&] { return stop_ || merged_.size() < kMergeAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          m.records = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      auto s = Clock::now();
      m.records.clear();
      m.records.reserve(kInsertBatch);
      bool end = false;
      IndexRecord r;
      while (m.records.size() < kInsertBatch) {
        base::Result<bool> got = merger_.Next(&r);
        if (!got) {
          m.err = got.error();
          end = true;
          break;
        }
        if (!*got) {
          end = true;
          break;
        }
        m.records.push_back(r);
      }
      merge_time_ += (Clock::now() - s).count();
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (m.err || !m.records.empty()) merged_.push_back(std::move(m));
        merge_done_ = end;
      }
      merged_cv_.notify_one();
      if (end) return;
    }
  }

  // The buffer's pages are mapped ahead of the records the caller fills in.
  void StartPrefault() {
    size_t bytes = capacity_ * sizeof(IndexRecord);
    if (bytes >= (4u << 20)) prefault_.Start({{buffer_.data(), bytes}});
  }
  void StopPrefault() { prefault_.Stop(); }

  // Stops the merging thread (it ends at its next batch) and waits for it.
  void StopMerge() { StopWorker(mu_, &stop_, room_cv_, merging_); }

  base::Error Spill() {
    if (buffer_.empty()) return {};
    auto s = Clock::now();
    base::ScopeExit count([&] { sort_time_ += Clock::now() - s; });
    SortIndexRecords(buffer_, SortThreads());
    base::Result<std::unique_ptr<RunWriter>> run =
        CreateRunWriter(tmp_, "run-");
    if (!run) return run.error();
    RunWriter& w = **run;
    for (size_t i = 0; i < buffer_.size(); ++i) {
      if (i % 1024 == 0) {
        if (base::Error err = Checkpoint(ctx_)) {
          base::IgnoreError(w.Close());
          return err;
        }
      }
      if (base::Error err = w.Add(buffer_[i])) {
        base::IgnoreError(w.Close());
        return err;
      }
    }
    if (base::Error err = w.Close()) return err;
    buffer_.clear();
    spilled_ = true;
    runs_.push_back(w.path());
    if (runs_.size() < max_runs.load()) return {};
    base::Result<std::string> merged = MergeRuns(ctx_, runs_, tmp_);
    if (!merged) return merged.error();
    for (const std::string& r : runs_) ::unlink(r.c_str());
    runs_.assign(1, std::move(*merged));
    return {};
  }

  base::Context ctx_;
  std::string tmp_;
  size_t capacity_;
  BuildTimings* timings_;
  std::vector<IndexRecord> buffer_;
  bool spilled_ = false;
  size_t pos_ = 0;
  std::vector<std::string> runs_;
  RunMerger merger_;  // read only by merging_ once it runs
  Clock::duration sort_time_{0};
  std::atomic<Clock::rep> merge_time_{0};
  std::thread merging_;
  Prefaulter prefault_;
  bool merge_inline_ = false;
  std::mutex mu_;
  std::condition_variable merged_cv_, room_cv_;
  std::deque<Merged> merged_;                    // guarded by mu_
  std::vector<std::vector<IndexRecord>> spare_;  // guarded by mu_
  bool merge_done_ = false;                      // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
};

// A path's key in one index of the compact build (see CompactIndex).
struct PathKey {
  uint64_t hi = 0;  // prefix << 32 | complemented metric >> 32
  uint64_t lo = 0;  // complemented metric << 32 | position
  bool operator<(const PathKey& o) const {
    return hi != o.hi ? hi < o.hi : lo < o.lo;
  }
};

// Groups unique keys in place by the eight bits below the highest bit where
// any two differ, the groups in ascending order, each `start`/`count`;
// false (nothing moved) when there are fewer than two keys.
bool PartitionPathKeys(std::span<PathKey> keys,
                       std::array<size_t, 256>* start_out,
                       std::array<size_t, 256>* count_out) {
  if (keys.size() < 2) return false;
  uint64_t dh = 0, dl = 0;
  for (const PathKey& k : keys) {
    dh |= k.hi ^ keys[0].hi;
    dl |= k.lo ^ keys[0].lo;
  }
  if (dh == 0 && dl == 0) return false;
  int top = dh != 0 ? 127 - __builtin_clzll(dh) : 63 - __builtin_clzll(dl);
  int shift = std::max(top - 7, 0);
  auto group = [shift](const PathKey& k) -> uint8_t {
    if (shift >= 64) return static_cast<uint8_t>(k.hi >> (shift - 64));
    if (shift > 56) {
      return static_cast<uint8_t>((k.lo >> shift) | (k.hi << (64 - shift)));
    }
    return static_cast<uint8_t>(k.lo >> shift);
  };
  std::array<size_t, 256>& count = *count_out;
  count.fill(0);
  for (const PathKey& k : keys) ++count[group(k)];
  std::array<size_t, 256> next{}, end{};
  size_t off = 0;
  for (int g = 0; g < 256; ++g) {
    next[g] = off;
    off += count[g];
    end[g] = off;
  }
  *start_out = next;
  for (int g = 0; g < 256; ++g) {
    while (next[g] < end[g]) {
      uint8_t h = group(keys[next[g]]);
      if (h == g) {
        ++next[g];
      } else {
        std::swap(keys[next[g]], keys[next[h]]);
        ++next[h];
      }
    }
  }
  return true;
}

// Sorts unique keys on this thread: partition passes down to groups small
// enough for a comparison sort. Keys that share their upper bits (the
// children of one parent, files of one size) cost a pass each eight bits
// instead of the comparisons of a whole sort.
void RadixPathKeys(std::span<PathKey> keys) {
  if (keys.size() < 64) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::array<size_t, 256> start, count;
  if (!PartitionPathKeys(keys, &start, &count)) return;
  for (int g = 0; g < 256; ++g) {
    if (count[g] >= 2) RadixPathKeys(keys.subspan(start[g], count[g]));
  }
}

// Sorts unique keys: one in-place pass groups them by the eight bits below
// the highest bit where any two differ, then the groups are sorted on up
// to `threads` threads, the largest first.
void SortPathKeys(std::span<PathKey> keys, unsigned threads) {
  if (threads < 2 || keys.size() < (1u << 15)) {
    RadixPathKeys(keys);
    return;
  }
  std::array<size_t, 256> start, count;
  if (!PartitionPathKeys(keys, &start, &count)) return;
  SortGroupsInParallel(keys, start, count, threads,
                       [](std::span<PathKey> g) { RadixPathKeys(g); });
}

// The index build of a fresh file (ids and path positions both below
// 2^32), kept by path instead of by record: the six records of a path
// share its parent, kind, rank and id, so the paths' columns (41 bytes a
// path) stand for all of them (240 bytes in records), and a tree whose
// records would spill sorted runs to disk mostly fits in memory this way.
// Each index is then sorted and written in turn, in chunks of key ranges:
// a thread fills and sorts the next chunk while the caller writes the one
// before. A record's key in an index, (prefix, complemented metric,
// position) in 32 + 64 + 32 bits, orders the records exactly as
// CompareIndex does; the keys are unique (one per path).
class CompactIndex : public SortedStream {
 public:
  // Bytes a path takes in the columns.
  static constexpr uint64_t kPathBytes = 41;
  using Key = PathKey;
  // Threads that sort a chunk: enough to keep ahead of the writes, which
  // take longer per key, without taking cores from them.
  static constexpr unsigned kProduceThreads = 2;

  // Room for `paths` paths and chunks of `chunk` keys.
  CompactIndex(size_t paths, size_t chunk)
      : paths_cap_(paths),
        chunk_(std::max<size_t>(chunk, 2)),
        columns_(paths_cap_ * kPathBytes) {
    // One area, the widest columns first (each starts aligned for its
    // type).
    uint8_t* p = columns_.data();
    for (auto& m : metrics_) {
      m = reinterpret_cast<uint64_t*>(p);
      p += paths_cap_ * 8;
    }
    ids_ = reinterpret_cast<uint32_t*>(p);
    p += paths_cap_ * 4;
    parents_ = reinterpret_cast<uint32_t*>(p);
    p += paths_cap_ * 4;
    kinds_ = p;
    std::vector<std::pair<void*, size_t>> areas = {{ids_, paths_cap_ * 4},
                                                   {parents_, paths_cap_ * 4},
                                                   {kinds_, paths_cap_}};
    for (auto& m : metrics_) areas.emplace_back(m, paths_cap_ * 8);
    // The columns are filled in path order as the paths are read: their
    // pages are mapped ahead on a thread of their own, as the record
    // buffer's are (Prefaulter).
    if (paths_cap_ * kPathBytes >= (4u << 20)) prefault_.Start(areas);
  }
  ~CompactIndex() override {
    StopPrefault();
    Stop();
  }
  CompactIndex(const CompactIndex&) = delete;
  CompactIndex& operator=(const CompactIndex&) = delete;

  // The bytes of the columns and the two chunk buffers.
  static uint64_t Bytes(uint64_t paths, uint64_t chunk) {
    return paths * kPathBytes + 2 * chunk * sizeof(Key);
  }

  // The path at position n (counted from 1) with its metrics: attributed
  // and logical bytes, files plus directories, and the latest modification
  // time with its sign bit inverted.
  base::Error Add(uint64_t n, uint64_t id, uint64_t parent, bool directory,
                  uint64_t attributed, uint64_t logical, uint64_t count,
                  uint64_t time) {
    if (n != count_ + 1 || n > paths_cap_ || id == 0 || id > kMaxPaths ||
        parent > kMaxPaths) {
      return kErrCorrupt;
    }
    size_t i = count_++;
    ids_[i] = static_cast<uint32_t>(id);
    parents_[i] = static_cast<uint32_t>(parent);
    kinds_[i] = directory ? 'd' : 'f';
    metrics_[0][i] = attributed;
    metrics_[1][i] = logical;
    metrics_[2][i] = count;
    metrics_[3][i] = time;
    indexed_ += 6;
    return {};
  }
  // The root at position n: in no index, but it keeps its position.
  base::Error AddRoot(uint64_t n, uint64_t id) {
    if (n != count_ + 1 || n > paths_cap_ || id == 0 || id > kMaxPaths) {
      return kErrCorrupt;
    }
    size_t i = count_++;
    ids_[i] = static_cast<uint32_t>(id);
    kinds_[i] = 0;
    return {};
  }

  uint64_t entries() const { return indexed_; }
  // The rows of each index: one a path but the root.
  uint64_t rows() const { return indexed_ / 6; }

  // The paths are all in, for a build that takes each index whole
  // (SortedKeys) instead of in chunks (Start).
  void EndFill() { StopPrefault(); }

  // Every key of index `bucket` into `keys` (room for rows()), sorted on
  // up to `threads` threads.
  void SortedKeys(int bucket, Key* keys, unsigned threads) {
    auto s = Clock::now();
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) keys[n++] = MakeKey(bucket, i);
    }
    SortPathKeys(std::span<Key>(keys, n), threads);
    sort_time_ += (Clock::now() - s).count();
  }

  // Where each path's key lies among the keys of an index by parent: the
  // children of each parent together, parents in ascending order, each
  // one's children in path order. With `starts`, where each parent's
  // children begin (one more than the parents, the last the keys' count).
  struct ParentGroups {
    std::vector<uint32_t> slot;    // by path position - 1; root's unused
    std::vector<uint32_t> starts;  // by parent id
  };
  // Where each of `groups` groups of the paths' keys begins (one more than
  // the groups, the last the keys' count), each path's key in the group
  // `group_of` gives for its position.
  template <typename GroupOf>
  std::vector<uint32_t> GroupStarts(size_t groups, GroupOf group_of) const {
    std::vector<uint32_t> starts(groups + 1, 0);
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) ++starts[group_of(i) + 1];
    }
    for (size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    return starts;
  }
  ParentGroups GroupByParent() const {
    ParentGroups g;
    uint32_t top = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) top = std::max(top, parents_[i]);
    }
    g.starts = GroupStarts(size_t{top} + 1,
                           [&](size_t i) -> size_t { return parents_[i]; });
    std::vector<uint32_t> next(g.starts.begin(), g.starts.end() - 1);
    g.slot.resize(count_);
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) g.slot[i] = next[parents_[i]]++;
    }
    return g;
  }
  // The keys of index `bucket` (by parent) into `keys` (room for rows()),
  // sorted: each key goes straight into its parent's group, then each
  // group is sorted alone (most hold a few keys).
  void SortedKeysByParent(int bucket, const ParentGroups& g, Key* keys) {
    auto s = Clock::now();
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) keys[g.slot[i]] = MakeKey(bucket, i);
    }
    for (size_t p = 0; p + 1 < g.starts.size(); ++p) {
      const uint32_t n = g.starts[p + 1] - g.starts[p];
      if (n >= 2) RadixPathKeys(std::span<Key>(keys + g.starts[p], n));
    }
    sort_time_ += (Clock::now() - s).count();
  }

  // The keys of index `bucket` (by kind) into `keys` (room for rows()),
  // sorted with no second buffer: each key goes straight into the group of
  // its kind and its metric's magnitude (the metric's highest bit and the
  // five below it), larger metrics first, in path order; then each group
  // is sorted alone unless it is in order already (as a group of equal
  // metrics is: files of one size).
  void SortedKeysByKind(int bucket, Key* keys) {
    auto s = Clock::now();
    constexpr size_t kPerKind = 65 * 32;
    const uint64_t* metric = metrics_[bucket - 4];
    auto group = [&](size_t i) -> size_t {
      const uint64_t v = metric[i];
      const int len = 64 - std::countl_zero(v);
      const uint64_t top = len >= 6 ? v >> (len - 6) : v << (6 - len);
      const size_t magnitude = static_cast<size_t>(len) * 32 + (top & 31);
      return (kinds_[i] == 'f' ? kPerKind : 0) + (kPerKind - 1 - magnitude);
    };
    const std::vector<uint32_t> starts = GroupStarts(2 * kPerKind, group);
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < count_; ++i) {
      if (kinds_[i] != 0) keys[next[group(i)]++] = MakeKey(bucket, i);
    }
    for (size_t g = 0; g + 1 < starts.size(); ++g) {
      std::span<Key> part(keys + starts[g], starts[g + 1] - starts[g]);
      if (!std::is_sorted(part.begin(), part.end())) RadixPathKeys(part);
    }
    sort_time_ += (Clock::now() - s).count();
  }

  // The paths are all in: starts filling and sorting the chunks.
  void Start() {
    StopPrefault();
    chunks_ = std::make_unique<HugeArea>(bufs_.size() * chunk_ * sizeof(Key));
    Key* keys = reinterpret_cast<Key*>(chunks_->data());
    for (auto& b : bufs_) {
      b.keys = keys;
      keys += chunk_;
      free_.push_back(&b);
    }
    try {
      producer_ = std::thread([this] { ProduceLoop(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread: each chunk is made when it is needed
    }
  }

  base::Error Next(std::vector<IndexRecord>* out) override {
    out->clear();
    while (cur_ == nullptr || pos_ == cur_->size) {
      if (base::Error err = NextChunk()) return err;
      if (cur_ == nullptr) return {};  // every index is done
    }
    size_t n = std::min(kInsertBatch, cur_->size - pos_);
    uint64_t bucket = cur_->bucket;
    for (size_t k = pos_; k < pos_ + n; ++k) {
      const Key& key = cur_->keys[k];
      uint32_t at = static_cast<uint32_t>(key.lo);
      out->push_back(
          IndexRecord{bucket, key.hi >> 32, ~((key.hi << 32) | (key.lo >> 32)),
                      static_cast<uint64_t>(at) << 32, ids_[at - 1]});
    }
    pos_ += n;
    return {};
  }

  // The next sorted chunk whole, with the index it belongs to; an empty
  // span once every index is done. The keys stay valid until the next call.
  base::Error NextKeys(std::span<const Key>* keys, uint64_t* bucket) {
    if (base::Error err = NextChunk()) return err;
    if (cur_ == nullptr) {
      *keys = {};
      return {};
    }
    *keys = std::span<const Key>(cur_->keys, cur_->size);
    *bucket = cur_->bucket;
    pos_ = cur_->size;
    return {};
  }
  // The node id of the path at position `at` (counted from 1).
  uint32_t IdAt(uint32_t at) const { return ids_[at - 1]; }
  // The row of `k` in index `bucket`: its key at the start of `row` (24 or
  // 17 bytes), the path's node id at 24.
  void EncodeRow(uint64_t bucket, const Key& k, uint8_t* row) const {
    const auto at = static_cast<uint32_t>(k.lo);
    EncodeIndexKeyParts(bucket, k.hi >> 32, (k.hi << 32) | (k.lo >> 32),
                        static_cast<uint64_t>(at) << 32, row);
    PutBE(row + 24, IdAt(at));
  }

  // Where the chunks of one index stand: every key below `lo` was handed
  // out, and the next chunk ends at the next split, or sooner where it
  // fills up.
  struct Ranges {
    int bucket = 0;
    bool has_lo = false;
    Key lo;
    std::vector<Key> splits;
    size_t next_split = 0;
  };
  // Splits index `bucket`'s keys into ranges of about three quarters of
  // `cap` keys, at keys of a sample.
  void PlanRanges(int bucket, size_t cap, Ranges* r) const {
    *r = Ranges{};
    r->bucket = bucket;
    uint64_t target = std::max<uint64_t>(cap * 3 / 4, 1);
    if (indexed_ / 6 <= target || !compact_split.load()) return;
    size_t step = std::max<size_t>(count_ / 4096, 1);
    std::vector<Key> sample;
    for (size_t i = 0; i < count_; i += step) {
      if (kinds_[i] != 0) sample.push_back(MakeKey(bucket, i));
    }
    std::sort(sample.begin(), sample.end());
    uint64_t parts = (indexed_ / 6 + target - 1) / target;
    for (uint64_t p = 1; p < parts; ++p) {
      size_t at = static_cast<size_t>(sample.size() * p / parts);
      if (at < sample.size() &&
          (r->splits.empty() || r->splits.back() < sample[at])) {
        r->splits.push_back(sample[at]);
      }
    }
  }
  // The next chunk of the index of `r` into `keys` (room for `cap`, at
  // least 2), sorted on up to `threads` threads, its size in `*n`; true
  // when it is the index's last. Safe on several threads at once, each
  // with Ranges of its own.
  bool FillRange(Ranges* r, Key* keys, size_t cap, unsigned threads,
                 size_t* n_out) const {
    auto s = Clock::now();
    bool bounded = r->next_split < r->splits.size();
    Key hi = bounded ? r->splits[r->next_split] : Key{};
    size_t n = 0;
    for (size_t i = 0; i < count_;) {
      i = r->bucket < 4 ? Collect<true>(r, i, hi, bounded, keys, cap, &n)
                        : Collect<false>(r, i, hi, bounded, keys, cap, &n);
      if (n == cap && i < count_) {
        // More keys in the range than a chunk holds: keep its lower half
        // and end the chunk there (the next one starts at that key).
        size_t mid = cap / 2;
        std::nth_element(keys, keys + mid, keys + n);
        hi = keys[mid];
        bounded = true;
        n = mid;
      }
    }
    SortPathKeys(std::span<Key>(keys, n), threads);
    *n_out = n;
    if (bounded) {
      r->lo = hi;
      r->has_lo = true;
      while (r->next_split < r->splits.size() &&
             !(r->lo < r->splits[r->next_split])) {
        ++r->next_split;
      }
    }
    sort_time_ += (Clock::now() - s).count();
    return !bounded;
  }

  Clock::duration sort_time() const {
    return Clock::duration(sort_time_.load());
  }

 private:
  struct Chunk {
    Key* keys = nullptr;  // chunk_ of them, in chunks_
    size_t size = 0;
    uint64_t bucket = 0;
  };

  Key MakeKey(int bucket, size_t i) const {
    uint64_t prefix = bucket < 4 ? parents_[i] : kinds_[i];
    uint64_t v = ~metrics_[bucket < 4 ? bucket : bucket - 4][i];
    return Key{prefix << 32 | v >> 32, v << 32 | (i + 1)};
  }

  // Adds the keys of index r->bucket at and after path i that lie in the
  // chunk's range (from r->lo when set, below `hi` when bounded) to
  // keys[*n...] until the chunk holds `cap`; gives the path it stopped
  // before. Most paths lie outside the range: a path whose prefix does is
  // passed over before its metric is read, and the others are decided
  // without a branch.
  template <bool kByParent>
  size_t Collect(const Ranges* r, size_t i, const Key& hi, bool bounded,
                 Key* keys, size_t cap, size_t* n_io) const {
    using U = unsigned __int128;
    const U lo = r->has_lo ? (U{r->lo.hi} << 64 | r->lo.lo) : U{0};
    const U top = U{hi.hi} << 64 | hi.lo;
    const uint64_t* metric = metrics_[r->bucket & 3];
    // The prefixes the range spans (an index by parent then mostly reads
    // the parents alone).
    const uint64_t plo = r->has_lo ? r->lo.hi >> 32 : 0;
    const uint64_t pspan = (bounded ? hi.hi >> 32 : ~uint64_t{0} >> 32) - plo;
    size_t n = *n_io;
    for (; i < count_ && n < cap; ++i) {
      // The root is in no index: its parent and kind are both 0.
      const uint64_t prefix = kByParent ? parents_[i] : kinds_[i];
      if (prefix - plo > pspan) continue;
      const uint64_t v = ~metric[i];
      const uint64_t khi = prefix << 32 | v >> 32;
      const uint64_t klo = v << 32 | (i + 1);
      const U k = U{khi} << 64 | klo;
      const bool in = (prefix != 0) & (k >= lo) & (!bounded | (k < top));
      keys[n] = Key{khi, klo};
      n += in;
    }
    *n_io = n;
    return i;
  }

  // Fills `c` with the next chunk of the index being made and sorts it;
  // false once every index is done.
  bool Produce(Chunk* c) {
    if (bucket_ >= 6) return false;
    if (!planned_) {
      PlanRanges(bucket_, chunk_, &ranges_);
      planned_ = true;
    }
    bool last = FillRange(&ranges_, c->keys, chunk_, kProduceThreads, &c->size);
    c->bucket = static_cast<uint64_t>(bucket_);
    if (last) {
      ++bucket_;
      planned_ = false;
    }
    return true;
  }

  void ProduceLoop() {
    for (;;) {
      Chunk* c = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        c = free_.back();
        free_.pop_back();
      }
      bool more = Produce(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (more) {
          ready_.push_back(c);
        } else {
          done_ = true;
        }
      }
      ready_cv_.notify_one();
      if (!more) return;
    }
  }

  // Gives the current chunk back and takes the next (none at the end).
  base::Error NextChunk() {
    pos_ = 0;
    if (inline_) {
      if (cur_ == nullptr) cur_ = &bufs_[0];
      if (!Produce(cur_)) cur_ = nullptr;
      return {};
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (cur_ != nullptr) {
      free_.push_back(cur_);
      cur_ = nullptr;
      room_cv_.notify_one();
    }
    ready_cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return {};
    cur_ = ready_.front();
    ready_.pop_front();
    return {};
  }

  void StopPrefault() { prefault_.Stop(); }

  void Stop() { StopWorker(mu_, &stop_, room_cv_, producer_); }

  size_t paths_cap_;
  size_t chunk_;
  size_t count_ = 0;
  uint64_t indexed_ = 0;
  HugeArea columns_;  // holds the columns below
  uint32_t* ids_;
  uint32_t* parents_;
  uint8_t* kinds_;  // 0 for the root, else 'd' or 'f'
  std::array<uint64_t*, 4> metrics_;
  std::unique_ptr<HugeArea> chunks_;  // the keys of bufs_
  // The producer's state: the index being made and where its next chunk
  // starts.
  int bucket_ = 0;
  bool planned_ = false;
  Ranges ranges_;
  mutable std::atomic<Clock::rep> sort_time_{0};

  Prefaulter prefault_;

  std::array<Chunk, 2> bufs_;
  Chunk* cur_ = nullptr;  // the caller's
  size_t pos_ = 0;
  bool inline_ = false;
  std::thread producer_;
  std::mutex mu_;
  std::condition_variable ready_cv_, room_cv_;
  std::vector<Chunk*> free_;  // guarded by mu_
  std::deque<Chunk*> ready_;  // guarded by mu_
  bool done_ = false;         // guarded by mu_
  bool stop_ = false;         // guarded by mu_
};

// Free pages past which the index tables are filled through SQLite, which
// reuses them, rather than appended by a loader: a file whose old index
// tables were just dropped (a copy of a finished file being updated) would
// otherwise grow by their size.
constexpr uint64_t kMaxFreePagesForLoad = 256;

base::Error InsertSorted(const base::Context& ctx, bs::DB& db,
                         SortedStream& builder, bool has_ranks,
                         Clock::duration* write_time) {
  std::vector<IndexRecord> batch;
  std::optional<IndexRecord> last;
  // Keys and values of one batch, built in one area (32 bytes a record:
  // the key from its start, the value at 24) and handed to the bucket in
  // runs of one bucket: the stream is in key order, so every run appends.
  std::vector<uint8_t> area(kInsertBatch * 32);
  std::vector<bs::KeyValue> pairs(kInsertBatch);
  // The stream comes bucket after bucket, each in key order: each bucket's
  // table is written page by page by a loader when the file allows it.
  base::Result<uint64_t> free_pages = db.FreePages();
  if (!free_pages) return free_pages.error();
  bool direct = *free_pages <= kMaxFreePagesForLoad;
  std::unique_ptr<bs::Loader> loader;
  int loading = -1;
  for (;;) {
    if (base::Error err = Checkpoint(ctx)) return err;
    if (base::Error err = builder.Next(&batch)) return err;
    for (const IndexRecord& r : batch) {
      if (last && CompareIndex(*last, r) >= 0) return kErrCorrupt;
      last = r;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      uint8_t* a = area.data() + 32 * i;
      size_t n = EncodeIndexKey(batch[i], a);
      PutBE(a + 24, batch[i].id);
      const char* c = reinterpret_cast<const char*>(a);
      pairs[i] =
          bs::KeyValue{std::string_view(c, n), std::string_view(c + 24, 8)};
    }
    auto s = Clock::now();
    base::Error err;
    if (direct) {
      for (size_t i = 0; i < batch.size() && !err; ++i) {
        if (static_cast<int>(batch[i].bucket) != loading) {
          if (loader) err = loader->Finish();
          loader.reset();
          if (err) break;
          base::Result<std::unique_ptr<bs::Loader>> l =
              db.Load(kIndexBuckets[batch[i].bucket]);
          if (!l) {
            err = l.error();
            break;
          }
          loader = std::move(*l);
          loading = static_cast<int>(batch[i].bucket);
        }
        err = loader->Add(pairs[i].key, pairs[i].value);
      }
      if (!err && batch.empty() && loader) {
        err = loader->Finish();
        loader.reset();
      }
    }
    if (!err && (!direct || batch.empty())) {
      err = db.Update([&](bs::Tx& tx) -> base::Error {
        if (batch.empty()) {
          if (!has_ranks) return {};
          return PutRankMode(tx);
        }
        for (size_t i = 0; i < batch.size();) {
          size_t j = i + 1;
          while (j < batch.size() && batch[j].bucket == batch[i].bucket) ++j;
          bs::Bucket* b = tx.GetBucket(kIndexBuckets[batch[i].bucket]);
          if (b == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
          b->SetFillPercent(kFillPercent);
          if (base::Error e = b->PutMany(
                  std::span<const bs::KeyValue>(pairs.data() + i, j - i))) {
            return e;
          }
          i = j;
        }
        return {};
      });
    }
    *write_time += Clock::now() - s;
    if (err || batch.empty()) return err;
  }
}

// The compact build's chunks straight into the index tables, each by a
// loader: every key is encoded from its chunk entry, with no record in
// between and no check of its own (the loader refuses a key that does not
// sort after the one before). Then the rank marker, as InsertSorted sets it.
base::Error InsertCompact(const base::Context& ctx, bs::DB& db,
                          CompactIndex& columns, bool has_ranks,
                          Clock::duration* write_time) {
  std::unique_ptr<bs::Loader> loader;
  uint64_t loading = ~uint64_t{0};
  uint8_t pair[32];
  const char* c = reinterpret_cast<const char*>(pair);
  for (;;) {
    if (base::Error err = Checkpoint(ctx)) return err;
    std::span<const CompactIndex::Key> keys;
    uint64_t bucket = 0;
    if (base::Error err = columns.NextKeys(&keys, &bucket)) return err;
    auto s = Clock::now();
    base::ScopeExit count([&] { *write_time += Clock::now() - s; });
    if (keys.empty()) break;
    if (bucket != loading) {
      if (loader) {
        base::Error err = loader->Finish();
        loader.reset();
        if (err) return err;
      }
      base::Result<std::unique_ptr<bs::Loader>> l =
          db.Load(kIndexBuckets[bucket]);
      if (!l) return l.error();
      loader = std::move(*l);
      loading = bucket;
    }
    // The key at the start of `pair`, the value (the node id) at 24.
    const size_t key_size = bucket <= 3 ? 24 : 17;
    const std::string_view key(c, key_size), value(c + 24, 8);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i % kInsertBatch == kInsertBatch - 1) {
        if (base::Error err = Checkpoint(ctx)) return err;
      }
      columns.EncodeRow(bucket, keys[i], pair);
      if (base::Error err = loader->Add(key, value)) return err;
    }
  }
  auto s = Clock::now();
  base::ScopeExit count([&] { *write_time += Clock::now() - s; });
  if (loader) {
    base::Error err = loader->Finish();
    loader.reset();
    if (err) return err;
  }
  if (!has_ranks) return {};
  return db.Update(PutRankMode);
}

}  // namespace

// The sorted index build of one file, in three steps: Prepare decides how
// the records are kept (by path in a fresh file, else as records, sorted
// in memory or spilled) and takes its memory; Visit takes every `paths`
// row in key order; Finish writes the ranks and the sorted indexes.
class SortedIndexes {
 public:
  SortedIndexes(const base::Context& ctx, bs::DB& db)
      : ctx_(ctx),
        db_(db),
        timings_(TimingsFrom(ctx)),
        scope_(internal::membudget::FromContext(ctx)) {}

  ~SortedIndexes() {
    // The sorts and the builders first: their threads use the areas below.
    EndPresort();
    RecordTimes();
    builder_.reset();
    columns_.reset();
    DropRanks();
    if (!tmp_.empty()) base::IgnoreError(clistore::RemoveTree(tmp_));
    if (dense_reserved_ != 0) scope_.Release(dense_reserved_);
    if (reserved_ != 0) scope_.Release(reserved_);
  }
  SortedIndexes(const SortedIndexes&) = delete;
  SortedIndexes& operator=(const SortedIndexes&) = delete;

  base::Error Prepare();
  // Whether Visit takes rows without a transaction: the ranks are kept by
  // id in memory, or the file keeps none.
  bool Alone() const { return dense_ || !has_ranks_; }
  // Whether the records are kept by path (CompactIndex).
  bool ByPath() const { return columns_ != nullptr; }
  // One `paths` row, in key order; `tx` is the read's transaction (none
  // when Alone).
  base::Error Visit(bs::Tx* tx, std::string_view key, std::string_view value);
  // Reads `paths` through the file and visits every row.
  base::Error Read();
  // Once every row was visited, ahead of Finish (on any one thread, without
  // using the file): starts sorting each index's keys into a buffer of its
  // own, a thread an index, when the tables will be loaded side by side and
  // the memory for all six buffers is to be had; else nothing. Finish then
  // writes each index once its sort has ended, the ranks' table at once.
  // Returns at once: the sorts are set up on a thread of their own, so a
  // caller that reads the paths beside other work (the copy of the staged
  // buckets waits for that read) does not wait for it.
  void Presort();
  // Once every row was visited: the ranks, then the sorted indexes.
  base::Error Finish();
  const base::Context& context() const { return ctx_; }

 private:
  // The ranks and every index of a compact build, each table by a loader
  // of its own into a range of its own, on up to `workers` threads at once;
  // false (nothing done) when the memory for that is not to be had.
  base::Result<bool> LoadSideBySide(unsigned workers);
  // Adds the ranks' table rows to `l`.
  base::Error LoadRanks(bs::Loader& l) const;
  // Whether the keys of `workers` whole indexes fit in the records' room
  // beside the columns, the ranks and the loaders; `*need` is then what
  // LoadSideBySide holds in all.
  bool SideBySide(unsigned workers, uint64_t* need) const;
  // The keys each of `workers` workers may hold when the indexes are loaded
  // side by side in chunks of key ranges, each worker filling, sorting and
  // writing its index chunk by chunk, within the same room; 0 when the
  // chunks would be too small to be worth their passes over the paths.
  // `*need` is then what that load holds in all.
  uint64_t SideBySideChunk(unsigned workers, uint64_t* need) const;

  void RecordTimes() {
    if (timings_ == nullptr || !prepared_) return;
    timings_->index_build_millis = Millis(Clock::now() - start_);
    timings_->index_sort_millis = Millis(builder_   ? builder_->sort_time()
                                         : columns_ ? columns_->sort_time()
                                                    : Clock::duration{0});
    timings_->index_write_millis = Millis(write_time_);
  }

  base::Context ctx_;
  bs::DB& db_;
  BuildTimings* timings_;
  internal::membudget::Scope scope_;
  bool prepared_ = false;
  Clock::time_point start_;
  uint64_t nodes_seq_ = 0;
  bool has_ranks_ = false;
  bool dense_ = false;
  uint64_t reserved_ = 0;
  uint64_t dense_reserved_ = 0;
  uint64_t limit_ = 0;  // the most the records' room may take
  std::string tmp_;
  std::unique_ptr<IndexBuilder> builder_;
  std::unique_ptr<CompactIndex> columns_;
  Clock::duration write_time_{0};
  // Each index's keys sorted ahead (Presort), by index: empty when not.
  // Each is sorted on a thread of its own, and only read once it is marked
  // sorted.
  std::vector<std::unique_ptr<PathKey[]>> presorted_;
  std::vector<std::thread> sorting_;
  std::mutex sort_mu_;
  std::condition_variable sort_cv_;
  std::array<bool, 6> sorted_{};  // guarded by sort_mu_
  // What the sorts share, and the room it takes until they all end.
  CompactIndex::ParentGroups groups_;
  uint64_t groups_reserved_ = 0;
  // Presort's work, on the thread that starts the sorts (presorting_). It
  // alone touches the sorts' state until that thread is joined.
  void StartSorts();
  std::thread presorting_;
  // Sorts index `b`'s keys into presorted_[b].
  void SortAhead(size_t b);
  // Waits for the sort of index `b` to end.
  void WaitSorted(size_t b) {
    std::unique_lock<std::mutex> lock(sort_mu_);
    sort_cv_.wait(lock, [&] { return sorted_[b]; });
  }
  // Waits for every sort, then frees their buffers and gives back the room
  // they shared.
  void EndPresort() {
    if (presorting_.joinable()) presorting_.join();
    for (std::thread& t : sorting_) t.join();
    sorting_.clear();
    presorted_.clear();
    groups_ = CompactIndex::ParentGroups();
    if (groups_reserved_ != 0) scope_.Release(groups_reserved_);
    groups_reserved_ = 0;
  }

  uint64_t n_ = 0;
  // The directories whose keys start the path visited last (each one's
  // key starts the next one's), with their ids. Paths come in key order,
  // each directory before everything below it, and every key between a
  // directory's and a key below it starts with the directory's: so a
  // path's parent, when it is a directory of the file, is among them (a
  // sibling whose name sorts before "/", visited between a directory and
  // its entries, keeps it there: its key starts with the directory's).
  // Each is kept as its key's length: the keys are all prefixes of the last
  // one's, kept whole in `chain_`.
  std::vector<std::pair<size_t, uint64_t>> dirs_;
  std::string chain_;
  // Leaves in dirs_ the directories whose keys start `key`.
  void PopDirsNotStarting(std::string_view key) {
    while (!dirs_.empty() &&
           (key.size() < dirs_.back().first ||
            ::memcmp(key.data(), chain_.data(), dirs_.back().first) != 0)) {
      dirs_.pop_back();
    }
  }
  // Adds the directory of `key` (every directory in dirs_ starts it).
  void PushDir(std::string_view key, uint64_t id) {
    chain_.assign(key);
    dirs_.emplace_back(key.size(), id);
  }
  // Where each path's rank goes: its position by id (zero: none yet), for
  // a dense file, in an area of its own (written in id order, which is not
  // the paths' order); else put_rank_ (nothing when the file keeps no
  // ranks).
  std::unique_ptr<HugeArea> rank_area_;
  uint32_t* ranks_ = nullptr;
  // Maps the ranks' pages ahead of the read of the paths, which writes
  // them in id order, not the order they are read in: each first touch
  // would otherwise stall that read. Stopped before the area goes.
  Prefaulter rank_prefault_;
  void DropRanks() {
    rank_prefault_.Stop();
    ranks_ = nullptr;
    rank_area_.reset();
  }
  std::function<base::Error(bs::Tx&, uint64_t id, uint64_t rank)> put_rank_;
};

base::Error SortedIndexes::Prepare() {
  start_ = Clock::now();
  uint64_t budget = kDefaultBuffer;
  if (scope_) {
    internal::membudget::Stats st = scope_.GetStats();
    uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
    budget = std::min(budget, free / 2);
  }
  if (budget < 65536) return internal::membudget::kErrExhausted;
  const uint64_t limit = budget;
  limit_ = limit;
  bool ranks_empty = false;
  base::Error err = db_.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    if (nodes == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    nodes_seq_ = nodes->Sequence();
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    has_ranks_ = ranks != nullptr;
    if (ranks != nullptr) {
      bs::Cursor c = ranks->NewCursor();
      ranks_empty = !c.First();
      if (c.error()) return c.error();
    }
    return tx.error();
  });
  if (err) return err;
  // A file whose ids all lie within the sequence and whose `path-ranks` is
  // empty (every full build's) keeps the ranks by id in memory, four bytes
  // an id, and loads the bucket from them in key order at the end: `paths`
  // is then read in one read transaction, with no write transaction per
  // batch for the ranks' inserts. Any other file takes them through
  // transactions, batch by batch, as they come.
  bool dense = false;
  uint64_t dense_bytes = 0;
  if (has_ranks_ && ranks_empty && nodes_seq_ != 0 && nodes_seq_ <= kMaxPaths) {
    base::Result<uint64_t> free_pages = db_.FreePages();
    if (!free_pages) return free_pages.error();
    dense = *free_pages <= kMaxFreePagesForLoad;
    dense_bytes = dense ? 4 * (nodes_seq_ + 1) : 0;
  }
  // A fresh file's records are kept by path (CompactIndex) when its
  // columns and chunks fit where the records would have had their room.
  bool compact = dense && compact_index.load();
  uint64_t chunk = 0;
  if (compact) {
    chunk = compact_chunk.load();
    if (chunk == 0) {
      // A third of the paths, or what room the columns leave; chunks below
      // a sixteenth of the paths would cost too many passes over them.
      uint64_t fixed = nodes_seq_ * CompactIndex::kPathBytes + dense_bytes;
      uint64_t room =
          limit > fixed ? (limit - fixed) / (2 * sizeof(PathKey)) : 0;
      chunk = std::min<uint64_t>(nodes_seq_ / 3 + 1, room);
      chunk = std::max<uint64_t>(chunk, 4096);
      if (chunk < nodes_seq_ / 16) chunk = nodes_seq_ / 3 + 1;  // no room
    }
    uint64_t bytes = CompactIndex::Bytes(nodes_seq_, chunk);
    compact = bytes + dense_bytes <= limit;
    if (compact) budget = bytes;
  }
  if (compact) {
    // Reserved below as the budget.
  } else if (nodes_seq_ != 0 && nodes_seq_ <= budget / 280) {
    budget = nodes_seq_ * 280;
  } else if (dense && budget >= dense_bytes + 65536) {
    // A sort that spills anyway gives the ranks their room: the build's
    // peak stays where it was.
    budget -= dense_bytes;
  }
  budget = std::max<uint64_t>(budget, 280);
  if (!scope_.Try(budget + kIOReserve)) {
    return internal::membudget::kErrExhausted;
  }
  reserved_ = budget + kIOReserve;
  if (dense) {
    if (scope_.Try(dense_bytes)) {
      dense_reserved_ = dense_bytes;
    } else {
      dense = false;
      compact = false;  // the records then sort within its room
    }
  }
  dense_ = dense;

  std::string tmpl = base::PathDir(db_.path()) + "/index-sort-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::NewPathError("mkdirtemp", tmpl, errno);
  }
  // Removed without following links: nothing planted inside can lead the
  // removal outside the directory.
  tmp_ = tmpl;
  if (compact) {
    columns_ = std::make_unique<CompactIndex>(nodes_seq_, chunk);
  } else {
    builder_ =
        std::make_unique<IndexBuilder>(ctx_, tmp_, budget / 40, timings_);
  }
  if (dense_) {
    const size_t rank_bytes = 4 * (nodes_seq_ + 1);
    rank_area_ = std::make_unique<HugeArea>(rank_bytes);
    ranks_ = reinterpret_cast<uint32_t*>(rank_area_->data());
    if (rank_bytes >= (512u << 10)) {
      rank_prefault_.Start({{ranks_, rank_bytes}});
    }
  }
  prepared_ = true;
  return {};
}

base::Error SortedIndexes::Visit(bs::Tx* tx, std::string_view key,
                                 std::string_view value) {
  if (value.size() != kPathsValueSize) return kErrCorrupt;
  if (++n_ > kMaxPaths) return kErrCorrupt;
  const uint64_t n = n_;
  uint64_t rank = n << 32;
  uint64_t id = ReadBE64(value);
  if (ranks_ != nullptr) {
    if (id == 0 || id > nodes_seq_ || ranks_[id] != 0) return kErrCorrupt;
    ranks_[id] = static_cast<uint32_t>(n);
  } else if (put_rank_) {
    if (tx == nullptr) return kErrCorrupt;
    if (base::Error e = put_rank_(*tx, id, rank)) return e;
  }
  if (key.size() == 1) {
    if (columns_) {
      if (base::Error e = columns_->AddRoot(n, id)) return e;
    }
    if ((static_cast<uint8_t>(value[8 + 100]) & 1) != 0 && id != 0) {
      PopDirsNotStarting(key);
      PushDir(key, id);
    }
    return {};
  }
  // The last '/' (memrchr: a path's base name is most of its key).
  const void* at = ::memrchr(key.data(), '/', key.size());
  std::string_view pkey =
      at == nullptr
          ? key.substr(0, 1)
          : key.substr(0, static_cast<size_t>(static_cast<const char*>(at) -
                                              key.data()));
  PopDirsNotStarting(key);
  // The parent among the directories that start the key; a parent that is
  // not there is no directory of the file. It is nearly always the last of
  // them, which starts the key: as long as the parent's key, it is the
  // parent's key, with no comparison of the two.
  uint64_t parent_id = 0;
  if (!dirs_.empty() && dirs_.back().first == pkey.size()) {
    parent_id = dirs_.back().second;
  } else {
    auto it = std::find_if(dirs_.rbegin(), dirs_.rend(), [&](const auto& d) {
      return d.first == pkey.size() &&
             std::string_view(chain_).substr(0, d.first) == pkey;
    });
    if (it == dirs_.rend()) return kErrCorrupt;
    parent_id = it->second;
  }
  if (columns_) {
    // Only the indexed fields of the record (DecodeNode's layout).
    const char* rec = value.data() + 8;
    bool directory = (static_cast<uint8_t>(rec[100]) & 1) != 0;
    if (directory && id != 0) PushDir(key, id);
    return columns_->Add(n, id, parent_id, directory, ReadLE64(rec + 16),
                         ReadLE64(rec), ReadLE64(rec + 32) + ReadLE64(rec + 40),
                         ReadLE64(rec + 56) + (1ull << 63));
  }
  base::Result<Node> node = DecodeNode("", value.substr(8));
  if (!node) return node.error();
  // What the look-up of this directory as a parent would accept.
  if (node->directory && id != 0) PushDir(key, id);
  uint64_t kind = node->directory ? 'd' : 'f';
  const IndexRecord recs[6] = {
      {0, parent_id, node->attributed_bytes, rank, id},
      {1, parent_id, node->logical_bytes, rank, id},
      {2, parent_id, node->files + node->directories, rank, id},
      {3, parent_id,
       static_cast<uint64_t>(node->latest_modified) + (1ull << 63), rank, id},
      {4, kind, node->attributed_bytes, rank, id},
      {5, kind, node->logical_bytes, rank, id},
  };
  for (const IndexRecord& r : recs) {
    if (base::Error e = builder_->Emit(r)) return e;
  }
  return {};
}

base::Error SortedIndexes::Read() {
  if (Alone()) {
    return db_.View([&](bs::Tx& tx) -> base::Error {
      bs::Bucket* paths = tx.GetBucket(kPaths);
      if (paths == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
      uint64_t visited = 0;
      // The paths straight from the table's pages where the store allows
      // it: stepping SQLite's cursor and copying each row out was most of
      // this read.
      return paths->EachRow(
          [&](std::string_view key, std::string_view value) -> base::Error {
            if (++visited % 1024 == 0) {
              if (base::Error e = Checkpoint(ctx_)) return e;
            }
            return Visit(&tx, key, value);
          });
    });
  }
  // The path ranks go straight into their bucket, a group of rows at a
  // time, in the transactions that read the paths, instead of through the
  // sort: one more record per path would make the sort spill for trees
  // whose six index records still fit in memory.
  constexpr size_t kRankGroup = 128;
  std::vector<uint8_t> rank_area(kRankGroup * 16);
  std::vector<bs::KeyValue> rank_pairs;
  rank_pairs.reserve(kRankGroup);
  auto put_ranks = [&](bs::Tx& tx) -> base::Error {
    if (rank_pairs.empty()) return {};
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    if (ranks == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    base::Error e = ranks->PutMany(rank_pairs);
    rank_pairs.clear();
    return e;
  };
  put_rank_ = [&](bs::Tx& tx, uint64_t id, uint64_t rank) -> base::Error {
    uint8_t* a = rank_area.data() + 16 * rank_pairs.size();
    PutBE(a, id);
    PutBE(a + 8, rank);
    const char* c = reinterpret_cast<const char*>(a);
    rank_pairs.push_back({std::string_view(c, 8), std::string_view(c + 8, 8)});
    if (rank_pairs.size() == kRankGroup) return put_ranks(tx);
    return {};
  };
  base::ScopeExit drop_put([&] { put_rank_ = nullptr; });
  base::Error err = VisitRangeBatches(
      ctx_, db_, kPaths, "", false,
      [&](bs::Tx& tx, std::string_view key, std::string_view value) {
        return Visit(&tx, key, value);
      });
  if (err) return err;
  if (!rank_pairs.empty()) return db_.Update(put_ranks);
  return {};
}

// Each ranked path's id and its rank, in id order: the ranks' table rows.
base::Error SortedIndexes::LoadRanks(bs::Loader& l) const {
  uint8_t pair[16];
  std::string_view k(reinterpret_cast<const char*>(pair), 8);
  std::string_view v(reinterpret_cast<const char*>(pair) + 8, 8);
  for (uint64_t id = 1; id <= nodes_seq_; ++id) {
    if (ranks_[id] == 0) continue;
    PutBE(pair, id);
    PutBE(pair + 8, static_cast<uint64_t>(ranks_[id]) << 32);
    if (base::Error e = l.Add(k, v)) return e;
  }
  return {};
}

base::Error SortedIndexes::Finish() {
  // The sorts, when Presort started them, are all under way once it ends.
  if (presorting_.joinable()) presorting_.join();
  if (columns_) {
    if (timings_ != nullptr) timings_->index_entries += columns_->entries();
    base::Result<bool> done = LoadSideBySide(SortThreads());
    if (!done) return done.error();
    if (*done) return {};
    // The first chunks are sorted while the ranks are written.
    columns_->Start();
  }
  if (dense_) {
    if (base::Error e = Checkpoint(ctx_)) return e;
    auto s = Clock::now();
    base::Result<std::unique_ptr<bs::Loader>> l = db_.Load(kPathRanks);
    if (!l) return l.error();
    if (base::Error e = LoadRanks(**l)) return e;
    if (base::Error e = (*l)->Finish()) return e;
    write_time_ += Clock::now() - s;
    DropRanks();
  }
  if (columns_) {
    // Every index table is appended by a loader when the file allows it
    // (as InsertSorted decides), else through transactions.
    base::Result<uint64_t> free_pages = db_.FreePages();
    if (!free_pages) return free_pages.error();
    if (*free_pages <= kMaxFreePagesForLoad) {
      return InsertCompact(ctx_, db_, *columns_, has_ranks_, &write_time_);
    }
    return InsertSorted(ctx_, db_, *columns_, has_ranks_, &write_time_);
  }
  if (base::Error e = builder_->Finish()) return e;
  return InsertSorted(ctx_, db_, *builder_, has_ranks_, &write_time_);
}

bool SortedIndexes::SideBySide(unsigned workers, uint64_t* need) const {
  // Each worker holds the keys of one whole index, and each table's
  // loader its pages written behind (two runs of 512 KiB): within the
  // room the records may take, beside the columns and the ranks by id.
  constexpr uint64_t kLoaderBytes = 1 << 20;
  const uint64_t keys = workers * columns_->rows() * sizeof(PathKey);
  const uint64_t fixed =
      CompactIndex::Bytes(nodes_seq_, 0) + dense_reserved_ + 7 * kLoaderBytes;
  if (fixed + keys > limit_) return false;
  *need = fixed - dense_reserved_ + keys;
  return true;
}

uint64_t SortedIndexes::SideBySideChunk(unsigned workers,
                                        uint64_t* need) const {
  constexpr uint64_t kLoaderBytes = 1 << 20;
  // A worker writes the ranks' table or one index at a time.
  const uint64_t holders = std::min(workers, 6u);
  const uint64_t rows = columns_->rows();
  const uint64_t fixed =
      CompactIndex::Bytes(nodes_seq_, 0) + dense_reserved_ + 7 * kLoaderBytes;
  uint64_t chunk = side_chunk.load();
  if (chunk == 0) {
    if (fixed >= limit_) return 0;
    chunk = (limit_ - fixed) / (holders * sizeof(PathKey));
    chunk = std::min<uint64_t>(chunk, rows + 1);
    // Each chunk costs a pass over the paths' columns.
    if (chunk < std::max<uint64_t>(rows / 16, 4096)) return 0;
  }
  chunk = std::max<uint64_t>(chunk, 2);
  *need = fixed - dense_reserved_ + holders * chunk * sizeof(PathKey);
  return chunk;
}

void SortedIndexes::Presort() {
  // Only for a build LoadSideBySide takes with one worker per index (its
  // free pages are looked at there: a fresh file has none).
  if (!columns_ || !dense_ || !has_ranks_ || compact_chunk.load() != 0 ||
      !presorted_.empty() || presorting_.joinable() || SortThreads() < 6) {
    return;
  }
  try {
    presorting_ = std::thread([this] { StartSorts(); });
  } catch (const std::system_error&) {
    StartSorts();  // no thread: set up here
  }
}

void SortedIndexes::StartSorts() {
  uint64_t need = 0;
  if (!SideBySide(6, &need)) return;
  const uint64_t extra = need > reserved_ ? need - reserved_ : 0;
  if (extra != 0 && !scope_.Try(extra)) return;
  reserved_ += extra;
  columns_->EndFill();
  presorted_.resize(6);
  // A thread an index, as LoadSideBySide's workers would sort them: the
  // sorts and the copy this runs beside share the cores, and whatever is
  // left when the copy ends goes on beside the writes of the ranks' table
  // and of the indexes sorted already. Each key goes at once into a small
  // group of keys that sort together, each group then sorted alone: an
  // index by parent's into its parent's group (the groups are found once
  // for the four, when their room is to be had within the records' room,
  // else those sort in place), an index by kind's into its kind's and its
  // metric's magnitude's. The two by kind need no groups: they start
  // first, beside the finding of the groups.
  auto start = [this](size_t b) {
    try {
      sorting_.emplace_back([this, b] { SortAhead(b); });
    } catch (const std::system_error&) {
      SortAhead(b);  // no thread: sorted here
    }
  };
  start(4);
  start(5);
  const uint64_t group_bytes = 12 * (nodes_seq_ + 2);
  if (need + group_bytes <= limit_ && scope_.Try(group_bytes)) {
    groups_reserved_ = group_bytes;
    groups_ = columns_->GroupByParent();
  }
  for (size_t b = 0; b < 4; ++b) start(b);
}

void SortedIndexes::SortAhead(size_t b) {
  const uint64_t rows = std::max<uint64_t>(columns_->rows(), 1);
  // Each buffer is taken, and its pages first touched, on its sort's
  // thread.
  presorted_[b].reset(new PathKey[rows]);
  if (b >= 4) {
    columns_->SortedKeysByKind(static_cast<int>(b), presorted_[b].get());
  } else if (groups_reserved_ != 0) {
    columns_->SortedKeysByParent(static_cast<int>(b), groups_,
                                 presorted_[b].get());
  } else {
    columns_->SortedKeys(static_cast<int>(b), presorted_[b].get(), 1);
  }
  {
    std::lock_guard<std::mutex> lock(sort_mu_);
    sorted_[b] = true;
  }
  sort_cv_.notify_all();
}

base::Result<bool> SortedIndexes::LoadSideBySide(unsigned workers) {
  // A file of a fresh build: its ranks are kept by id (dense_) and its
  // tables are appended by loaders (no free pages to reuse). Chunks of a
  // size set by a test keep to their chunks.
  if (!dense_ || !has_ranks_ || compact_chunk.load() != 0) return false;
  base::Result<uint64_t> free_pages = db_.FreePages();
  if (!free_pages) return base::Fail(free_pages.error());
  if (*free_pages > kMaxFreePagesForLoad) {
    EndPresort();  // the chunked build sorts its own
    return false;
  }
  const uint64_t rows = columns_->rows();
  const bool presorted = !presorted_.empty();
  workers = std::min(workers, 6u);
  // Keys a worker holds: 0 for a whole index. Presorted keys are in their
  // buffers, reserved by Presort: any worker writes any table.
  uint64_t chunk = 0;
  if (!presorted) {
    // The room was set beside the staged buckets' reservations, given back
    // since: it may now take what it would have been given with them gone.
    if (scope_) {
      internal::membudget::Stats st = scope_.GetStats();
      uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
      limit_ = std::max(
          limit_,
          std::min(kDefaultBuffer, (free + reserved_ + dense_reserved_) / 2));
    }
    uint64_t need = 0;
    unsigned whole = workers;
    while (whole >= 2 && !SideBySide(whole, &need)) --whole;
    if (whole >= 2 && side_chunk.load() == 0) {
      workers = whole;
    } else {
      // No room for two whole indexes: each worker takes its index in
      // chunks, a worker a table (the ranks' table too).
      workers = std::min(SortThreads(), 7u);
      if (workers < 2) return false;
      chunk = SideBySideChunk(workers, &need);
      if (chunk == 0) return false;
    }
    const uint64_t extra = need > reserved_ ? need - reserved_ : 0;
    if (extra != 0 && !scope_.Try(extra)) return false;
    reserved_ += extra;
  }
  columns_->EndFill();
  if (base::Error e = Checkpoint(ctx_)) return base::Fail(e);
  auto start = Clock::now();
  // The ranks' table first, then the indexes in order: the file's pages as
  // the loads one after another would lay them out.
  std::vector<bs::LoadPlan> plans;
  plans.push_back({kPathRanks, n_, 8, 8});
  for (uint64_t b = 0; b < 6; ++b) {
    plans.push_back({kIndexBuckets[b], rows, b <= 3 ? 24u : 17u, 8});
  }
  base::Result<std::vector<std::unique_ptr<bs::Loader>>> loaders =
      db_.LoadAll(plans);
  if (!loaders) return base::Fail(loaders.error());
  std::atomic<bool> failed{false};
  const unsigned sort_threads = std::max(1u, SortThreads() / workers);
  auto write_keys = [&](uint64_t bucket, bs::Loader& l, const PathKey* keys,
                        uint64_t n) -> base::Error {
    uint8_t pair[32];
    const char* c = reinterpret_cast<const char*>(pair);
    const size_t key_size = bucket <= 3 ? 24 : 17;
    const std::string_view key(c, key_size), value(c + 24, 8);
    for (uint64_t i = 0; i < n; ++i) {
      if (i % kInsertBatch == kInsertBatch - 1 && failed) return {};
      columns_->EncodeRow(bucket, keys[i], pair);
      if (base::Error e = l.Add(key, value)) return e;
    }
    return {};
  };
  auto load_index = [&](uint64_t bucket, bs::Loader& l,
                        PathKey* keys) -> base::Error {
    if (presorted) {
      WaitSorted(bucket);
      keys = presorted_[bucket].get();
    } else if (chunk == 0) {
      columns_->SortedKeys(static_cast<int>(bucket), keys, sort_threads);
    } else {
      CompactIndex::Ranges ranges;
      columns_->PlanRanges(static_cast<int>(bucket), chunk, &ranges);
      for (bool last = false; !last && !failed;) {
        size_t n = 0;
        last = columns_->FillRange(&ranges, keys, chunk, 1, &n);
        if (base::Error e = write_keys(bucket, l, keys, n)) return e;
      }
      return {};
    }
    return write_keys(bucket, l, keys, rows);
  };
  // The chunks' keys in one area, a slice a worker (taken with its first
  // index): only the slices used are ever touched.
  std::unique_ptr<HugeArea> chunk_area;
  std::atomic<size_t> next_slice{0};
  if (chunk != 0) {
    chunk_area = std::make_unique<HugeArea>(std::min(workers, 6u) * chunk *
                                            sizeof(PathKey));
  }
  // Each worker holds one index's keys, or one chunk of them, from table
  // to table.
  base::Error err = FillSideBySide(ctx_, &*loaders, workers, &failed, [&] {
    std::shared_ptr<PathKey[]> keys;
    PathKey* slice = nullptr;
    return [&, keys, slice](size_t i, bs::Loader& l) mutable -> base::Error {
      if (i == 0) return LoadRanks(l);
      if (chunk != 0) {
        if (slice == nullptr) {
          slice = reinterpret_cast<PathKey*>(chunk_area->data()) +
                  next_slice++ * chunk;
        }
        return load_index(i - 1, l, slice);
      }
      if (!keys && !presorted) {
        keys.reset(new PathKey[std::max<uint64_t>(rows, 1)]);
      }
      return load_index(i - 1, l, keys.get());
    };
  });
  write_time_ += Clock::now() - start;
  EndPresort();
  if (err) return base::Fail(err);
  DropRanks();
  if (base::Error e = Checkpoint(ctx_)) return base::Fail(e);
  if (base::Error e = db_.Update(PutRankMode)) return base::Fail(e);
  return true;
}

base::Error BuildSortedIndexes(const base::Context& ctx, bs::DB& db) {
  SortedIndexes build(ctx, db);
  if (base::Error err = build.Prepare()) return err;
  if (base::Error err = build.Read()) return err;
  return build.Finish();
}

IndexesAhead::IndexesAhead(std::unique_ptr<SortedIndexes> build)
    : build_(std::move(build)) {}

IndexesAhead::~IndexesAhead() = default;

base::Result<std::unique_ptr<IndexesAhead>> IndexesAhead::Prepare(
    const base::Context& ctx, bs::DB& db) {
  auto build = std::make_unique<SortedIndexes>(ctx, db);
  if (base::Error err = build->Prepare()) return base::Fail(err);
  // Only a build that keeps its records by path: one that sorts records
  // might spill them while the staged buckets still hold their memory.
  if (!build->Alone() || !build->ByPath()) {
    return std::unique_ptr<IndexesAhead>();
  }
  return std::unique_ptr<IndexesAhead>(new IndexesAhead(std::move(build)));
}

base::Error IndexesAhead::Row(std::string_view key, std::string_view value) {
  if (++rows_ % 1024 == 0) {
    if (base::Error e = build_->context().Err()) return e;
  }
  return build_->Visit(nullptr, key, value);
}

void IndexesAhead::RowsRead() { build_->Presort(); }

base::Error IndexesAhead::Finish(const base::Context& ctx) {
  if (base::Error e = Checkpoint(ctx)) return e;
  return build_->Finish();
}

}  // namespace zodoriduvi::spacesnapshot
