// Scan recording and the finalize of a full build: the recorder turns the
// disk-usage scan's records into nodes written in batches; finalize charges
// every hard-linked inode to one path, totals every directory and builds the
// sorted indexes. Everything runs on the build's task.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_FINALIZE_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_FINALIZE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

// One record of the disk-usage scan, as the scan reports it (the store
// keeps every member). The scan reports a directory twice: when it enters
// it and, with directory_finished and its subtree totals, when it has
// finished it. One type on both sides, so the scan's record reaches the
// recorder by reference, not copied.
using ScanRecord = disk::SpaceRecord;

using PutFn = std::function<base::Error(bs::Tx&, const Node&)>;

// Sets every field of the node a recorder stores for a scan record, except
// its path (the recorder reuses the path's storage and may prefix it).
void FillNodeFromRecord(const ScanRecord& r, int64_t observed_at, Node* out);

class Recorder {
 public:
  // `put` defaults to PutNodeCompact; `check` runs before and after every
  // batch write; `cache_owners` records the scan's hard-link owners in
  // `inodes` while writing.
  Recorder(bs::DB* db, std::string prefix, PutFn put, CheckpointFn check,
           bool cache_owners);

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // With background writing on, a full batch is written by a writer thread
  // while the scan goes on producing the next ones; at most `depth` batches
  // are handed over and not yet taken back (the caller holds the memory of
  // that many more), and nothing else may use the tree file until Flush
  // returns. The checks still run on the caller's thread, before a batch is
  // handed over and after it has been written (at a later hand-over, or at
  // Flush). A failing batch stops the scan at the next hand-over; the
  // batches handed over after it are not written.
  void SetBackground(bool on, size_t depth = 1) {
    background_ = on;
    depth_ = depth == 0 ? 1 : depth;
  }

  // Takes one record; a failure stops the scan.
  base::Error Observe(const ScanRecord& r);
  // Writes every buffered node in one write transaction (after waiting for
  // a batch in flight).
  base::Error Flush();

  std::chrono::nanoseconds write_time() const { return write_time_; }
  int64_t observed_at() const { return observed_at_; }
  size_t buffered() const { return count_; }
  // The records left the scan's order while `paths` was staged, and its
  // staging ended (see PathFrontier).
  bool left_walk_order() const { return frontier_.broken; }

  static constexpr size_t kBatchRows = 1024;
  static constexpr uint64_t kBatchBytes = 1 << 20;

 private:
  // The write transaction of the first `count` rows.
  base::Error Write(const std::vector<Node>& rows, size_t count,
                    std::chrono::nanoseconds* took);
  // Forgets the buffered rows, keeping their slots (and the slots' path
  // buffers) for the next ones.
  void Drop() {
    count_ = 0;
    row_bytes_ = 0;
  }
  // One set of rows handed to the writer thread.
  struct Batch {
    std::vector<Node> rows;
    size_t count = 0;
    base::Error err;
    std::chrono::nanoseconds took{0};
  };
  // Takes back the written batches, in order, running the check after each;
  // first waits while `wait_for` or more batches are out. A failed batch
  // waits for every batch still out (the writer skips them) and gives its
  // error.
  base::Error Reap(size_t wait_for);
  // Reaps down to room for one more batch and, when rows are buffered,
  // runs the build's checks before they are written; a failed batch drops
  // the buffered rows.
  base::Error Settle(size_t wait_for);
  // Hands the buffered rows to the writer thread.
  base::Error Handoff();
  void WriterLoop();
  void StopWriter();

  bs::DB* db_;
  // Slots of buffered rows: the first count_ are current. Slots are reused
  // from batch to batch (swapped with the batches taken back), so a long
  // scan allocates no node per record.
  std::vector<Node> rows_;
  size_t count_ = 0;
  bool background_ = false;
  size_t depth_ = 1;
  std::thread writer_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::unique_ptr<Batch>> todo_;     // guarded by mu_
  std::deque<std::unique_ptr<Batch>> written_;  // guarded by mu_
  size_t out_ = 0;         // guarded by mu_: handed over, not taken back
  bool stopping_ = false;  // guarded by mu_
  bool failed_ = false;    // guarded by mu_: skip what is left
  std::vector<std::unique_ptr<Batch>> spare_;
  int64_t observed_at_;
  std::string prefix_;
  std::chrono::nanoseconds write_time_{0};
  PutFn put_;
  // put_ is PutNodeCompact: batches go through a NodePutter, which writes
  // the same entries without reading `nodes`.
  bool standard_put_;
  CheckpointFn check_;
  uint64_t row_bytes_ = 0;
  bool cache_owners_;
  // The writer's memory of the paths put so far (see PathFrontier); used
  // only while `paths` is staged.
  PathFrontier frontier_;
};

using VisitFn =
    std::function<base::Error(bs::Tx&, std::string_view, std::string_view)>;

// Walks one bucket in batches of at most 1024 pairs (and about 1 MiB)
// copied out of a read transaction, visiting each batch in one write
// transaction and resuming after the batch's last key. The bucket name
// "nodes" walks `paths` and hands visit each 101-byte node record. A prefix
// limits a forward walk; reverse walks cover the whole bucket.
base::Error VisitRangeBatches(const base::Context& ctx, bs::DB& db,
                              std::string_view bucket, std::string_view prefix,
                              bool reverse, const VisitFn& visit);

// The finalize of a full build: resets the derived buckets, attributes hard
// links and aggregates directories (unless the context says the scan did),
// then builds the sorted indexes.
base::Error FinalizeCompact(const base::Context& ctx, bs::DB& db);

// Fills the six sorted index buckets, the path ranks and the rank marker.
base::Error BuildSortedIndexes(const base::Context& ctx, bs::DB& db);

class SortedIndexes;

// BuildSortedIndexes with its read of `paths` done ahead, beside other
// work on the file (bs::DB::UnstageReading): Prepare takes the build's
// memory and decides how it keeps the records, Row takes every `paths` row
// in key order (on any one thread, without using the file), and Finish,
// once every row was taken, writes what BuildSortedIndexes writes. The
// rows must be those finalize leaves: FinalizeCompact takes an IndexesAhead
// from its context (kIndexesAheadKey) only when it attributes no hard
// links and totals no directories itself.
class IndexesAhead {
 public:
  // nullptr when the file's ranks would be written through transactions
  // while the paths are read (a file that is not a fresh one): it then
  // builds them as BuildSortedIndexes does.
  static base::Result<std::unique_ptr<IndexesAhead>> Prepare(
      const base::Context& ctx, bs::DB& db);
  ~IndexesAhead();
  IndexesAhead(const IndexesAhead&) = delete;
  IndexesAhead& operator=(const IndexesAhead&) = delete;

  // Checks the context's cancellation now and then, not its checkpoint:
  // Finish runs that.
  base::Error Row(std::string_view key, std::string_view value);
  // Once Row has taken every row without a failure (on the same thread):
  // starts on Finish's work that needs no file, when it can (see
  // SortedIndexes::Presort).
  void RowsRead();
  base::Error Finish(const base::Context& ctx);

  // Set once every row was handed to Row without a failure.
  bool read = false;

 private:
  explicit IndexesAhead(std::unique_ptr<SortedIndexes> build);
  std::unique_ptr<SortedIndexes> build_;
  uint64_t rows_ = 0;
};

// Finalize's read-ahead of the paths, when the build made one.
struct IndexesAheadSlot {
  IndexesAhead* ahead = nullptr;
};
inline const base::ContextKey<IndexesAheadSlot> kIndexesAheadKey;

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_FINALIZE_H_
