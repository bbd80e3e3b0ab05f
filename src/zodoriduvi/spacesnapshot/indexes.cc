#include "zodoriduvi/spacesnapshot/indexes.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/oserror.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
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

void PutBE(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint64_t GetBE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A new file from a mkstemp pattern in dir, opened for buffered writing.
base::Result<std::pair<std::string, File>> CreateRun(const std::string& dir,
                                                     const char* prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return base::Fail(base::NewPathError("open", tmpl, errno));
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::NewPathError("open", tmpl, e));
  }
  setvbuf(f, nullptr, _IOFBF, 64 << 10);
  return std::make_pair(tmpl, File(f));
}

base::Result<File> OpenRun(const std::string& path, size_t buffer = 4 << 10) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) return base::Fail(base::NewPathError("open", path, errno));
  setvbuf(f, nullptr, _IOFBF, buffer);
  return File(f);
}

base::Error CloseFile(File& f, const std::string& path) {
  FILE* raw = f.release();
  if (fclose(raw) != 0) return base::NewPathError("close", path, errno);
  return {};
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
    // The groups are disjoint slices, each sorted exactly as the serial
    // sort sorts it; the largest go first so the threads end together.
    std::vector<std::span<IndexRecord>> groups;
    for (int k = 0; k < 256; ++k) {
      if (count[k] >= 2) groups.push_back(recs.subspan(start[k], count[k]));
    }
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < groups.size(); i = next++) {
        RadixIndex(groups[i], d + 1);
      }
    };
    size_t n = std::min<size_t>(threads, groups.size());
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
    return;
  }
}

namespace {

// The record's key into buf (24 bytes at most); gives its length.
size_t EncodeIndexKey(const IndexRecord& r, uint8_t* buf) {
  if (r.bucket <= 3) {
    PutBE(buf, r.prefix);
    PutBE(buf + 8, ~r.value);
    PutBE(buf + 16, r.rank);
    return 24;
  }
  if (r.bucket <= 5) {
    buf[0] = static_cast<uint8_t>(r.prefix);
    PutBE(buf + 1, ~r.value);
    PutBE(buf + 9, r.rank);
    return 17;
  }
  PutBE(buf, r.rank);
  return 8;
}

}  // namespace

std::string IndexKey(const IndexRecord& r) {
  uint8_t buf[24];
  size_t n = EncodeIndexKey(r, buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string IndexValue(const IndexRecord& r) { return BE64(r.id); }

base::Error WriteIndexRecord(FILE* f, const IndexRecord& r) {
  uint8_t buf[kRunRecordSize];
  buf[0] = static_cast<uint8_t>(r.bucket);
  PutBE(buf + 1, r.prefix);
  PutBE(buf + 9, r.value);
  PutBE(buf + 17, r.rank);
  PutBE(buf + 25, r.id);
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
  r->bucket = buf[0];
  r->prefix = GetBE(buf + 1);
  r->value = GetBE(buf + 9);
  r->rank = GetBE(buf + 17);
  r->id = GetBE(buf + 25);
  bool valid =
      r->bucket <= 6 && r->rank != 0 && r->id != 0 &&
      (r->bucket < 4 || r->bucket > 5 || r->prefix == 'd' || r->prefix == 'f');
  if (!valid) return base::Fail(kErrCorrupt);
  return true;
}

base::Result<std::string> MergeIndexRuns(const base::Context& ctx,
                                         const std::string& first,
                                         const std::string& second,
                                         const std::string& dir) {
  base::Result<File> a = OpenRun(first);
  if (!a) return base::Fail(a.error());
  base::Result<File> b = OpenRun(second);
  if (!b) return base::Fail(b.error());
  base::Result<std::pair<std::string, File>> out = CreateRun(dir, "merge-");
  if (!out) return base::Fail(out.error());
  std::string path = out->first;
  File& w = out->second;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    if (w) {
      if (base::Error c = CloseFile(w, path)) err = base::Join({err, c});
    }
    ::unlink(path.c_str());
    return base::Fail(err);
  };
  IndexRecord ra, rb;
  base::Result<bool> ha = ReadIndexRecord(a->get(), &ra);
  if (!ha) return fail(ha.error());
  base::Result<bool> hb = ReadIndexRecord(b->get(), &rb);
  if (!hb) return fail(hb.error());
  bool has_a = *ha, has_b = *hb;
  uint64_t written = 0;
  while (has_a || has_b) {
    if (written % 1024 == 0) {
      if (base::Error err = Checkpoint(ctx)) return fail(err);
    }
    bool take_a = has_a && (!has_b || CompareIndex(ra, rb) < 0);
    if (base::Error err = WriteIndexRecord(w.get(), take_a ? ra : rb)) {
      return fail(err);
    }
    ++written;
    base::Result<bool> h =
        ReadIndexRecord(take_a ? a->get() : b->get(), take_a ? &ra : &rb);
    if (!h) return fail(h.error());
    (take_a ? has_a : has_b) = *h;
  }
  if (fflush(w.get()) != 0)
    return fail(base::NewPathError("write", path, errno));
  if (base::Error err = CloseFile(w, path)) return fail(err);
  return path;
}

namespace {

// The index build's working state.
class IndexBuilder {
 public:
  IndexBuilder(const base::Context& ctx, std::string tmp, size_t capacity,
               BuildTimings* timings)
      : ctx_(ctx),
        tmp_(std::move(tmp)),
        capacity_(capacity),
        timings_(timings) {
    buffer_.reserve(capacity_);
  }

  base::Error Emit(const IndexRecord& r) {
    if (buffer_.size() >= capacity_) {
      if (base::Error err = Spill()) return err;
    }
    buffer_.push_back(r);
    if (r.bucket < 6 && timings_ != nullptr) ++timings_->index_entries;
    return {};
  }

  // Sorts what is left and gives the source of the sorted stream: the
  // buffer itself, or the runs left in the slots, merged as they are read
  // (the same stream that merging them into one run first would give,
  // without writing and reading every record once more).
  base::Error Finish() {
    if (!spilled_) {
      auto s = Clock::now();
      SortIndexRecords(buffer_, SortThreads());
      sort_time_ += Clock::now() - s;
      return {};
    }
    if (base::Error err = Spill()) return err;
    for (auto& slot : slots_) {
      if (!slot) continue;
      runs_.push_back(std::move(*slot));
      slot.reset();
    }
    return {};
  }

  // The next up to 4096 records of the sorted stream.
  base::Error Next(std::vector<IndexRecord>* out) {
    out->clear();
    if (!spilled_) {
      while (pos_ < buffer_.size() && out->size() < kInsertBatch) {
        out->push_back(buffer_[pos_++]);
      }
      return {};
    }
    auto s = Clock::now();
    base::ScopeExit count([&] { sort_time_ += Clock::now() - s; });
    if (readers_.empty() && !runs_.empty()) {
      // Within the build's I/O reservation: 512 KiB of read buffers.
      size_t buf =
          std::clamp<size_t>((512 << 10) / runs_.size(), 4096, 64 << 10);
      for (const std::string& run : runs_) {
        base::Result<File> f = OpenRun(run, buf);
        if (!f) return f.error();
        Head h;
        h.file = std::move(*f);
        base::Result<bool> got = ReadIndexRecord(h.file.get(), &h.record);
        if (!got) return got.error();
        h.present = *got;
        readers_.push_back(std::move(h));
      }
    }
    while (out->size() < kInsertBatch) {
      Head* best = nullptr;
      for (Head& h : readers_) {
        if (!h.present) continue;
        if (best == nullptr || CompareIndex(h.record, best->record) < 0) {
          best = &h;
        }
      }
      if (best == nullptr) break;
      out->push_back(best->record);
      base::Result<bool> got = ReadIndexRecord(best->file.get(), &best->record);
      if (!got) return got.error();
      best->present = *got;
    }
    return {};
  }

  Clock::duration sort_time() const { return sort_time_; }

 private:
  base::Error Spill() {
    if (buffer_.empty()) return {};
    auto s = Clock::now();
    SortIndexRecords(buffer_, SortThreads());
    sort_time_ += Clock::now() - s;
    base::Result<std::pair<std::string, File>> run = CreateRun(tmp_, "run-");
    if (!run) return run.error();
    std::string path = run->first;
    File& w = run->second;
    for (size_t i = 0; i < buffer_.size(); ++i) {
      if (i % 1024 == 0) {
        if (base::Error err = Checkpoint(ctx_)) {
          base::IgnoreError(CloseFile(w, path));
          return err;
        }
      }
      if (base::Error err = WriteIndexRecord(w.get(), buffer_[i])) {
        base::IgnoreError(CloseFile(w, path));
        return err;
      }
    }
    if (fflush(w.get()) != 0) {
      base::Error err = base::NewPathError("write", path, errno);
      base::IgnoreError(CloseFile(w, path));
      return err;
    }
    if (base::Error err = CloseFile(w, path)) return err;
    buffer_.clear();
    spilled_ = true;
    std::string carry = path;
    for (auto& slot : slots_) {
      if (!slot) {
        slot = std::move(carry);
        return {};
      }
      auto m = Clock::now();
      base::Result<std::string> merged =
          MergeIndexRuns(ctx_, *slot, carry, tmp_);
      sort_time_ += Clock::now() - m;
      if (!merged) return merged.error();
      ::unlink(slot->c_str());
      ::unlink(carry.c_str());
      slot.reset();
      carry = std::move(*merged);
    }
    return kErrCorrupt;
  }

  base::Context ctx_;
  std::string tmp_;
  size_t capacity_;
  BuildTimings* timings_;
  std::vector<IndexRecord> buffer_;
  std::array<std::optional<std::string>, 64> slots_;
  bool spilled_ = false;
  size_t pos_ = 0;
  // One run of the final merge with its next record.
  struct Head {
    File file;
    IndexRecord record;
    bool present = false;
  };
  std::vector<std::string> runs_;
  std::vector<Head> readers_;
  Clock::duration sort_time_{0};
};

base::Error InsertSorted(const base::Context& ctx, bs::DB& db,
                         IndexBuilder& builder, bool has_ranks,
                         Clock::duration* write_time) {
  std::vector<IndexRecord> batch;
  std::optional<IndexRecord> last;
  // Keys and values of one batch, built in one area (32 bytes a record:
  // the key from its start, the value at 24) and handed to the bucket in
  // runs of one bucket: the stream is in key order, so every run appends.
  std::vector<uint8_t> area(kInsertBatch * 32);
  std::vector<bs::KeyValue> pairs(kInsertBatch);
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
    base::Error err = db.Update([&](bs::Tx& tx) -> base::Error {
      if (batch.empty()) {
        if (!has_ranks) return {};
        bs::Bucket* fmt = tx.GetBucket(kCapacityFormat);
        if (fmt == nullptr) return kErrCorrupt;
        return fmt->Put("rank-mode", std::string(1, '\x01'));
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
    *write_time += Clock::now() - s;
    if (err || batch.empty()) return err;
  }
}

}  // namespace

base::Error BuildSortedIndexes(const base::Context& ctx, bs::DB& db) {
  auto start = Clock::now();
  BuildTimings* timings = TimingsFrom(ctx);
  internal::membudget::Scope scope = internal::membudget::FromContext(ctx);
  uint64_t budget = kDefaultBuffer;
  if (scope) {
    internal::membudget::Stats st = scope.GetStats();
    uint64_t free = st.limit > st.used ? st.limit - st.used : 0;
    budget = std::min(budget, free / 2);
  }
  if (budget < 65536) return internal::membudget::kErrExhausted;
  uint64_t nodes_seq = 0;
  bool has_ranks = false;
  base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    if (nodes == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    nodes_seq = nodes->Sequence();
    has_ranks = tx.GetBucket(kPathRanks) != nullptr;
    return tx.error();
  });
  if (err) return err;
  if (nodes_seq != 0 && nodes_seq <= budget / 280) budget = nodes_seq * 280;
  budget = std::max<uint64_t>(budget, 280);
  uint64_t reserved = budget + kIOReserve;
  if (!scope.Try(reserved)) return internal::membudget::kErrExhausted;
  base::ScopeExit release([&] { scope.Release(reserved); });

  std::string tmpl = base::PathDir(db.path()) + "/index-sort-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::NewPathError("mkdirtemp", tmpl, errno);
  }
  // Removed without following links: nothing planted inside can lead the
  // removal outside the directory.
  base::ScopeExit remove_tmp(
      [&] { base::IgnoreError(clistore::RemoveTree(tmpl)); });

  IndexBuilder builder(ctx, tmpl, budget / 40, timings);
  Clock::duration write_time{0};
  base::ScopeExit record_times([&] {
    if (timings == nullptr) return;
    timings->index_build_millis = Millis(Clock::now() - start);
    timings->index_sort_millis = Millis(builder.sort_time());
    timings->index_write_millis = Millis(write_time);
  });

  uint64_t n = 0;
  std::string parent_key;
  uint64_t parent_id = 0;
  err = VisitRangeBatches(
      ctx, db, kPaths, "", false,
      [&](bs::Tx& tx, std::string_view key,
          std::string_view value) -> base::Error {
        if (value.size() != kPathsValueSize) return kErrCorrupt;
        if (++n > kMaxPaths) return kErrCorrupt;
        uint64_t rank = n << 32;
        uint64_t id = ReadBE64(value);
        if (has_ranks) {
          if (base::Error e = builder.Emit({6, 0, 0, id, rank})) return e;
        }
        if (key.size() == 1) return {};
        size_t slash = key.rfind('/');
        std::string_view pkey = slash == std::string_view::npos
                                    ? key.substr(0, 1)
                                    : key.substr(0, slash);
        if (parent_key.empty() || pkey != parent_key) {
          bs::Bucket* paths = tx.GetBucket(kPaths);
          if (paths == nullptr) return kErrCorrupt;
          base::Result<std::optional<std::string>> pv = paths->Get(pkey);
          if (!pv) return pv.error();
          if (!pv->has_value() || (*pv)->size() != kPathsValueSize ||
              ((*pv)->at(8 + 100) & 1) == 0 || ReadBE64(**pv) == 0) {
            return kErrCorrupt;
          }
          parent_key.assign(pkey);
          parent_id = ReadBE64(**pv);
        }
        base::Result<Node> node = DecodeNode("", value.substr(8));
        if (!node) return node.error();
        uint64_t kind = node->directory ? 'd' : 'f';
        const IndexRecord recs[6] = {
            {0, parent_id, node->attributed_bytes, rank, id},
            {1, parent_id, node->logical_bytes, rank, id},
            {2, parent_id, node->files + node->directories, rank, id},
            {3, parent_id,
             static_cast<uint64_t>(node->latest_modified) + (1ull << 63), rank,
             id},
            {4, kind, node->attributed_bytes, rank, id},
            {5, kind, node->logical_bytes, rank, id},
        };
        for (const IndexRecord& r : recs) {
          if (base::Error e = builder.Emit(r)) return e;
        }
        return {};
      });
  if (err) return err;
  if (base::Error e = builder.Finish()) return e;
  return InsertSorted(ctx, db, builder, has_ranks, &write_time);
}

}  // namespace zodoriduvi::spacesnapshot
