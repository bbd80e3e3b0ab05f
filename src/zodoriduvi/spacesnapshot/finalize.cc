/*
 * Buffers the records of a disk scan as nodes, writes them to the tree file in batches, then
 * completes the tree. Observe fills reused row slots; a full batch reaches Write through Flush or,
 * in background mode, through Handoff and a writer thread, one batch at a time and in scan order.
 * Finalizing a full build then depends on its order: derived buckets are emptied, hard links
 * charged, directories totalled from those charges, and sorted indexes built last. Both passes
 * over the tree go through VisitRangeBatches, which alternates read and write transactions.
 */
#include "zodoriduvi/spacesnapshot/finalize.h"

#include <time.h>

#include <system_error>
#include <utility>
#include <vector>

#include "zodoriduvi/spacesnapshot/incremental.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using Clock = std::chrono::steady_clock;

int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int64_t NowUnixNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

namespace {

using PutFnPtr = base::Error (*)(bs::Tx&, const Node&);

// An empty put counts as standard because the constructor then installs PutNodeCompact. Otherwise
// only that plain function pointer matches: a lambda that merely calls PutNodeCompact gives null
// here and takes the row-by-row loop in Write.
bool IsStandardPut(const PutFn& put) {
  if (!put) return true;
  const PutFnPtr* fn = put.target<PutFnPtr>();
  return fn != nullptr && *fn == &PutNodeCompact;
}

// A slot's path buffer is kept for the next row unless it grew unusually
// large.
constexpr size_t kKeptPathCapacity = 64 << 10;

}  // namespace

Recorder::Recorder(bs::DB* db, std::string prefix, PutFn put,
                   CheckpointFn check, bool cache_owners)
    : db_(db),
      observed_at_(NowUnixNanos()),
      prefix_(std::move(prefix)),
      standard_put_(IsStandardPut(put)),
      check_(std::move(check)),
      cache_owners_(cache_owners) {
  put_ = put ? std::move(put) : PutFn(PutNodeCompact);
}

// Batches already handed over are still written, unless one failed, before the thread ends. Their
// errors reach nobody and rows still buffered are dropped, so Flush has to come first.
Recorder::~Recorder() { StopWriter(); }

void Recorder::StopWriter() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

// The lock is released during Write so that the scan can queue and take back batches meanwhile. A
// skipped batch is pushed to written_ all the same, because Reap waits until out_ and written_
// agree.
void Recorder::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
    if (todo_.empty()) return;  // stopping, with everything written
    std::unique_ptr<Batch> b = std::move(todo_.front());
    todo_.pop_front();
    bool skip = failed_;
    lock.unlock();
    if (!skip) b->err = Write(b->rows, b->count, &b->took);
    lock.lock();
    if (b->err) failed_ = true;
    written_.push_back(std::move(b));
    done_.notify_all();
  }
}

// A directory's own allocation stays in own_allocated_bytes, while allocated_bytes becomes the
// subtree total once it is finished: own 4096 with an attributed total of 20480 stores both. No
// field may be left out, since a reused slot still holds the previous row's values.
void FillNodeFromRecord(const ScanRecord& r, int64_t observed_at, Node* out) {
  Node& n = *out;
  n.directory = r.directory;
  n.logical_bytes = r.logical_bytes;
  n.allocated_bytes = r.allocated_bytes;
  n.attributed_bytes = r.attributed_bytes;
  n.own_allocated_bytes = r.allocated_bytes;
  n.files = 0;
  n.directories = 0;
  n.modified = r.modified;
  n.latest_modified = r.modified;
  n.observed_at = observed_at;
  n.device = r.device;
  n.inode = r.inode;
  n.hard_links = r.hard_links;
  n.mode = r.mode;
  n.complete = r.complete;
  n.owns_hardlink = r.hardlink_owner;
  if (r.directory && r.directory_finished) {
    n.files = r.files;
    n.directories = r.directories;
    n.latest_modified = r.latest_modified;
    n.allocated_bytes = r.attributed_bytes;
  }
  if (!r.directory && r.hard_links < 2) {
    n.attributed_bytes = n.own_allocated_bytes;
  }
}

base::Error Recorder::Observe(const ScanRecord& r) {
  size_t path_size = !prefix_.empty() && !r.path.empty()
                         ? prefix_.size() + 1 + r.path.size()
                     : r.path.empty() ? prefix_.size()
                                      : r.path.size();
  // A 50-byte path is estimated at 484 bytes, so 1024 such rows come to 495616 and the row limit
  // ends the batch. The byte limit comes first once paths average more than 320 bytes.
  uint64_t estimate = 2 * static_cast<uint64_t>(path_size) + 384;
  // Tested before the row is added, so only a row too large by itself can pass the limit, in a
  // batch of its own. It must also precede the choice of slot, as it resets count_ and may swap
  // rows_.
  if (row_bytes_ + estimate > kBatchBytes) {
    if (base::Error err = background_ ? Handoff() : Flush()) return err;
  }
  if (count_ == rows_.size()) {
    // A batch's rows are made once, at their full count: growing them
    // moved every row made so far at each doubling.
    if (rows_.capacity() < kBatchRows) rows_.reserve(kBatchRows);
    rows_.emplace_back();
  }
  Node& n = rows_[count_];
  // Assigning a shorter path keeps the string's capacity; swapping with an empty string is what
  // gives a huge buffer back.
  if (n.path.capacity() > kKeptPathCapacity) std::string().swap(n.path);
  if (!prefix_.empty() && !r.path.empty()) {
    n.path.assign(prefix_).append("/").append(r.path);
  } else if (r.path.empty()) {
    n.path.assign(prefix_);
  } else {
    n.path.assign(r.path);
  }
  FillNodeFromRecord(r, observed_at_, &n);
  ++count_;
  row_bytes_ += estimate;
  if (count_ >= kBatchRows) return background_ ? Handoff() : Flush();
  return {};
}

// out_ minus the size of written_ is the number of batches queued or being written. With wait_for
// 2 and two such batches this sleeps until one is written; with 1 it waits for both. Checks run on
// the caller's thread and stop at the first error.
base::Error Recorder::Reap(size_t wait_for) {
  std::deque<std::unique_ptr<Batch>> back;
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock,
               [&] { return out_ - written_.size() < wait_for || failed_; });
    back.swap(written_);
    out_ -= back.size();
  }
  base::Error err;
  for (std::unique_ptr<Batch>& b : back) {
    write_time_ += b->took;
    if (!err && b->err) err = b->err;
    b->err = base::Error();
    b->count = 0;
    if (!err && check_) err = check_();
    spare_.push_back(std::move(b));
  }
  // A failure (a batch's, or a check's): the batches still out are
  // skipped by the writer, so nothing after it is written; they are taken
  // back before the error is given.
  std::deque<std::unique_ptr<Batch>> rest;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // failed_ is read again because the writer may have failed after the first lock was released;
    // that batch is then among the rest and supplies the error.
    if (!err && !failed_) return {};
    // Needed when a check failed rather than a write: the writer then skips the queued batches,
    // though one already being written still runs to its end.
    failed_ = true;
    done_.wait(lock, [&] { return out_ == written_.size(); });
    rest.swap(written_);
    out_ = 0;
    failed_ = false;
  }
  for (std::unique_ptr<Batch>& b : rest) {
    write_time_ += b->took;
    if (!err && b->err) err = b->err;
    b->err = base::Error();
    b->count = 0;
    spare_.push_back(std::move(b));
  }
  return err;
}

base::Error Recorder::Settle(size_t wait_for) {
  if (base::Error err = Reap(wait_for)) {
    // The scan stops; the rows buffered since are dropped with the failed
    // batch, as a failed write drops its own.
    Drop();
    return err;
  }
  if (count_ == 0 || !check_) return {};
  return check_();
}

base::Error Recorder::Handoff() {
  // Leaves at most depth_ - 1 batches in flight, so the one added below stays within depth_.
  if (base::Error err = Settle(depth_)) return err;
  if (count_ == 0) return {};
  std::unique_ptr<Batch> b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  } else {
    b = std::make_unique<Batch>();
  }
  // The swap hands the rows over without copying a node and gives the scan the spare batch's old
  // slots to refill.
  b->rows.swap(rows_);
  b->count = count_;
  b->took = std::chrono::nanoseconds(0);
  Drop();
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: write the batch here, as a foreground
      // recorder does.
      std::chrono::nanoseconds took{0};
      base::Error err = Write(b->rows, b->count, &took);
      write_time_ += took;
      b->rows.swap(rows_);
      b->count = 0;
      spare_.push_back(std::move(b));
      if (err) return err;
      if (check_) return check_();
      return {};
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(std::move(b));
    ++out_;
  }
  work_.notify_one();
  return {};
}

base::Error Recorder::Flush() {
  // Waits for every batch in flight, not just for room, so that scan order holds and frontier_ is
  // used by one thread at a time.
  if (base::Error err = Settle(1)) return err;
  if (count_ == 0) return {};
  std::chrono::nanoseconds took{0};
  base::Error err = Write(rows_, count_, &took);
  write_time_ += took;
  Drop();
  if (err) return err;
  if (check_) return check_();
  return {};
}

base::Error Recorder::Write(const std::vector<Node>& rows, size_t count,
                            std::chrono::nanoseconds* took) {
  auto start = Clock::now();
  PathFrontier* frontier = frontier_.broken ? nullptr : &frontier_;
  // Captures frontier by reference because it may run twice: after the frontier breaks, the second
  // run must see null and put the whole batch again from its first row.
  auto write = [&](bs::Tx& tx) -> base::Error {
    bs::Bucket* inodes = cache_owners_ ? tx.GetBucket(kInodes) : nullptr;
    if (cache_owners_ && inodes == nullptr) return kErrCorrupt;
    if (standard_put_ && cache_owners_) {
      // A fresh tree file: the entries of PutNodeCompact, with the owners'
      // ids as put.
      NodePutter putter(tx, frontier);
      std::string key;
      for (size_t i = 0; i < count; ++i) {
        const Node& n = rows[i];
        if (base::Error e = putter.Put(n)) return e;
        if (!n.owns_hardlink) continue;
        InodeKeyTo(n.device, n.inode, &key);
        // The putter still knows the id of the row just put, which spares the CompactRef call the
        // general loop below needs.
        if (base::Error e = inodes->Put(key, putter.id())) return e;
      }
      return {};
    }
    for (size_t i = 0; i < count; ++i) {
      const Node& n = rows[i];
      if (base::Error e = put_(tx, n)) return e;
      if (cache_owners_ && n.owns_hardlink) {
        base::Result<std::string> id = CompactRef(tx, n.path);
        if (!id) return id.error();
        if (base::Error e = inodes->Put(InodeKey(n.device, n.inode), *id)) {
          return e;
        }
      }
    }
    return {};
  };
  base::Error err = db_->Update(write);
  if (err && frontier != nullptr && frontier_.broken) {
    // The records left the scan's order: `paths` is copied in as it
    // stands, and this batch and the rest are put reading it.
    frontier = nullptr;
    err = db_->Unstage(kPaths);
    if (!err) err = db_->Update(write);
  }
  *took = Clock::now() - start;
  return err;
}

// The visits may change the bucket being walked, so no cursor is kept across them: each batch
// starts again from a copy of the last key. The views given to visit point into the reused batch
// strings and must not outlive the call.
base::Error VisitRangeBatches(const base::Context& ctx, bs::DB& db,
                              std::string_view bucket, std::string_view prefix,
                              bool reverse, const VisitFn& visit) {
  bool node_walk = bucket == kNodes;
  std::string_view real = node_walk ? kPaths : bucket;
  std::string resume;
  bool first = true;
  // The batch's strings are reused from batch to batch (only `used` of
  // them are current), so a long walk allocates for its first batches only.
  std::vector<std::pair<std::string, std::string>> batch;
  size_t used = 0;
  for (;;) {
    if (base::Error err = Checkpoint(ctx)) return err;
    used = 0;
    base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
      bs::Bucket* b = tx.GetBucket(real);
      if (b == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
      bs::Cursor c = b->NewCursor();
      bool ok;
      if (first) {
        if (reverse) {
          ok = c.Last();
        } else if (!prefix.empty()) {
          ok = c.Seek(prefix);
        } else {
          ok = c.First();
        }
      } else {
        // Seek stops at the first key at or after resume. With keys a, b, c and resume b, a
        // forward walk steps on to c and a reverse walk back to a. If a visit removed b, Seek
        // stops at c, which forward takes as it is.
        ok = c.Seek(resume);
        if (reverse) {
          ok = ok ? c.Prev() : c.Last();
        } else if (ok && c.key() == resume) {
          ok = c.Next();
        }
      }
      uint64_t bytes = 0;
      while (ok && used < Recorder::kBatchRows) {
        const std::string& k = c.key();
        if (!reverse && !prefix.empty() &&
            k.compare(0, prefix.size(), prefix) != 0) {
          break;
        }
        const std::string& v = c.value();
        size_t skip = 0;
        if (node_walk) {
          if (v.size() != kPathsValueSize) return kErrCorrupt;
          skip = 8;
        }
        uint64_t est = 2 * k.size() + 2 * (v.size() - skip) + 256;
        // The first row is taken whatever its size: refusing it would leave the batch empty, which
        // is read below as the end of the walk.
        if (used != 0 && bytes + est > Recorder::kBatchBytes) break;
        bytes += est;
        if (used == batch.size()) batch.emplace_back();
        batch[used].first.assign(k);
        batch[used].second.assign(v, skip);
        ++used;
        ok = reverse ? c.Prev() : c.Next();
      }
      return c.error();
    });
    if (err) return err;
    if (used == 0) return {};
    first = false;
    resume = batch[used - 1].first;
    err = db.Update([&](bs::Tx& tx) -> base::Error {
      for (size_t i = 0; i < used; ++i) {
        if (base::Error e = visit(tx, batch[i].first, batch[i].second)) {
          return e;
        }
      }
      return {};
    });
    if (err) return err;
  }
}

namespace {

// A missing bucket, or a rank-mode other than the single byte 1, means a full build and not an
// error; tx.error() still passes on a failed read.
bool IncrementalMode(bs::DB& db, base::Error* err) {
  bool incremental = false;
  *err = db.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* fmt = tx.GetBucket(kCapacityFormat);
    if (tx.GetBucket(kPathRanks) == nullptr || fmt == nullptr ||
        tx.GetBucket(kPendingIndex) == nullptr) {
      return tx.error();
    }
    base::Result<std::optional<std::string>> v = fmt->Get("rank-mode");
    if (!v) return v.error();
    incremental = v->has_value() && **v == std::string(1, '\x01');
    return {};
  });
  return incremental;
}

// The first path of an inode in key order of kOrder is charged and later ones get 0: three links
// to an inode of 8192 bytes get 8192, 0 and 0. inodes must start empty, or the first link would
// find an owner and get 0 too.
base::Error AttributeHardLinks(const base::Context& ctx, bs::DB& db) {
  return VisitRangeBatches(
      ctx, db, kOrder, "", false,
      [](bs::Tx& tx, std::string_view, std::string_view id) -> base::Error {
        base::Result<Node> n = GetReferencedNode(tx, id);
        if (!n) return n.error();
        if (n->directory) return {};
        uint64_t charged = n->own_allocated_bytes;
        if (n->hard_links > 1) {
          bs::Bucket* inodes = tx.GetBucket(kInodes);
          if (inodes == nullptr) return kErrCorrupt;
          std::string key = InodeKey(n->device, n->inode);
          base::Result<std::optional<std::string>> owner = inodes->Get(key);
          if (!owner) return owner.error();
          if (owner->has_value()) {
            charged = 0;
          } else if (base::Error e = inodes->Put(key, id)) {
            return e;
          }
        }
        if (charged == n->attributed_bytes) return {};
        n->attributed_bytes = charged;
        return PutMetadata(tx, *n);
      });
}

// A parent's path is a prefix of its children's and sorts before them, so the reverse walk reaches
// a directory after its subdirectories have their totals, and adding up direct children is enough.
// Own 4096, a file of 8192 and a subdirectory of 12288 with 2 files and 1 directory give 24576
// bytes, 3 files and 2 directories.
base::Error AggregateDirectories(const base::Context& ctx, bs::DB& db,
                                 BuildTimings* timings) {
  return VisitRangeBatches(
      ctx, db, kNodes, "", true,
      [&](bs::Tx& tx, std::string_view key,
          std::string_view record) -> base::Error {
        base::Result<Node> dir = DecodeNode(std::string(key.substr(1)), record);
        if (!dir) return dir.error();
        if (!dir->directory) return {};
        if (timings != nullptr) ++timings->directory_aggregate_rows;
        // Starting over keeps totals already in the record from being counted twice. The
        // directory's own allocation is part of its total, but its own logical size is not.
        dir->logical_bytes = 0;
        dir->attributed_bytes = dir->own_allocated_bytes;
        dir->files = 0;
        dir->directories = 0;
        dir->latest_modified = dir->modified;
        base::Result<std::string> id = CompactRef(tx, dir->path);
        if (!id) return id.error();
        bs::Bucket* children = tx.GetBucket(kChildren);
        bs::Bucket* nodes = tx.GetBucket(kNodes);
        if (children == nullptr || nodes == nullptr) return kErrCorrupt;
        bs::Cursor c = children->NewCursor();
        uint64_t count = 0;
        // A children key is the parent's 8-byte id followed by the entry's name, so one
        // directory's rows are adjacent and the first other id ends them.
        for (bool ok = c.Seek(*id); ok && c.key().compare(0, 8, *id) == 0;
             ok = c.Next()) {
          if (++count % 1024 == 0) {
            if (base::Error e = Checkpoint(ctx)) return e;
          }
          std::string name = c.key().substr(8);
          std::string path = dir->path.empty() ? name : dir->path + "/" + name;
          base::Result<std::optional<std::string>> v = nodes->Get(c.value());
          if (!v) return v.error();
          if (!v->has_value()) return kErrCorrupt;
          base::Result<Node> child = DecodeCompactNode(std::move(path), **v);
          if (!child) return child.error();
          dir->logical_bytes += child->logical_bytes;
          dir->attributed_bytes += child->attributed_bytes;
          if (child->directory) {
            dir->files += child->files;
            dir->directories += child->directories + 1;
          } else {
            dir->files += 1;
          }
          if (child->latest_modified > dir->latest_modified) {
            dir->latest_modified = child->latest_modified;
          }
          // The flag is only cleared here, so one incomplete entry marks each directory above it,
          // and a directory recorded as incomplete stays so.
          if (!child->complete) dir->complete = false;
        }
        if (c.error()) return c.error();
        dir->allocated_bytes = dir->attributed_bytes;
        return PutMetadata(tx, *dir);
      });
}

}  // namespace

base::Error FinalizeCompact(const base::Context& ctx, bs::DB& db) {
  base::Error mode_err;
  bool incremental = IncrementalMode(db, &mode_err);
  if (mode_err) return mode_err;
  if (incremental) return FinalizeIncremental(ctx, db);
  BuildTimings* timings = TimingsFrom(ctx);
  auto hard_start = Clock::now();
  bool owners = FlagFrom(ctx, kOwnersKey);
  if (timings != nullptr) timings->reused_hardlink_owners = owners;
  base::Error err = db.Update([&](bs::Tx& tx) -> base::Error {
    // The first four core buckets are kept as they are, and so is inodes when the context says the
    // owners are already recorded.
    for (size_t i = 4; i < kCoreBuckets.size(); ++i) {
      if (owners && kCoreBuckets[i] == kInodes) continue;
      // A fresh file's buckets are already empty: dropping and creating
      // their tables again (a schema change each, which every statement
      // of the connection then recompiles for) was a seventh of a small
      // build's work.
      bs::Bucket* b = tx.GetBucket(kCoreBuckets[i]);
      if (b == nullptr) return tx.error() ? tx.error() : bs::kErrBucketNotFound;
      if (b->Sequence() == 0) {
        bs::Cursor c = b->NewCursor();
        bool rows = c.First();
        if (c.error()) return c.error();
        if (!rows) continue;
      }
      if (base::Error e = tx.DeleteBucket(kCoreBuckets[i])) return e;
      if (auto b = tx.CreateBucket(kCoreBuckets[i]); !b) return b.error();
    }
    return {};
  });
  if (err) return err;
  if (!owners) {
    // Relies on the reset above having emptied inodes, and must come before the totals, which add
    // up the charges it sets.
    if (base::Error e = AttributeHardLinks(ctx, db)) return e;
  }
  if (timings != nullptr) {
    timings->hardlink_millis = Millis(Clock::now() - hard_start);
  }
  auto agg_start = Clock::now();
  bool summaries = FlagFrom(ctx, kSummariesKey);
  if (timings != nullptr) timings->reused_directory_summaries = summaries;
  if (!summaries) {
    if (base::Error e = AggregateDirectories(ctx, db, timings)) return e;
  }
  if (timings != nullptr) {
    timings->directory_aggregate_millis = Millis(Clock::now() - agg_start);
  }
  // The paths read ahead are the ones above only when nothing above
  // rewrote them.
  std::shared_ptr<const IndexesAheadSlot> ahead = ctx.Value(kIndexesAheadKey);
  if (owners && summaries && ahead && ahead->ahead != nullptr &&
      ahead->ahead->read) {
    return ahead->ahead->Finish(ctx);
  }
  return BuildSortedIndexes(ctx, db);
}

}  // namespace zodoriduvi::spacesnapshot
