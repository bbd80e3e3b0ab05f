/*
 * Brings a partly refreshed tree file back to a consistent state by working only on what its work
 * buckets name. FinalizeIncremental drives three steps whose order matters: RecomputeInode settles
 * which path carries an inode's bytes, AggregateOneDirectory sums the stored child values into
 * directories, and AssignPendingRanks then writes index entries from the settled totals.
 * MarkDirtyAncestors fills the bucket that the second step drains. The work is spread over many
 * transactions, so progress is kept in the buckets themselves, and an error from Checkpoint ends
 * it early with those buckets still in place.
 */
#include "zodoriduvi/spacesnapshot/incremental.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/indexes.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using Clock = std::chrono::steady_clock;

int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The leading zero byte gives the root, whose path is empty, a non-empty key. FinalizeIncremental
// strips that byte again to get the path back.
std::string PathsKey(std::string_view path) {
  std::string k(1, '\0');
  k.append(path);
  return k;
}

// The stored rank of a node id: nullopt when it has none, kErrCorrupt when
// the stored value is not 8 bytes.
base::Result<std::optional<uint64_t>> RankOf(bs::Bucket* ranks,
                                             std::string_view id) {
  base::Result<std::optional<std::string>> v = ranks->Get(id);
  if (!v) return base::Fail(v.error());
  if (!v->has_value()) return std::optional<uint64_t>();
  if ((*v)->size() != 8) return base::Fail(kErrCorrupt);
  return std::optional<uint64_t>(ReadBE64(**v));
}

}  // namespace

bool IncrementalReady(bs::Tx& tx) {
  if (tx.GetBucket(kPathRanks) == nullptr) return false;
  bs::Bucket* fmt = tx.GetBucket(kCapacityFormat);
  if (fmt == nullptr) return false;
  base::Result<std::optional<std::string>> v = fmt->Get("rank-mode");
  // A failed read counts as not ready, as does a value of another length: both make the answer
  // false rather than an error.
  return v && v->has_value() && **v == std::string(1, '\x01');
}

bool IncrementalActive(bs::Tx& tx) {
  // pending-index first: it is missing in every full build, so the common
  // case costs one catalogue look-up.
  return tx.GetBucket(kPendingIndex) != nullptr && IncrementalReady(tx);
}

base::Error MarkDirtyAncestors(bs::Tx& tx, std::string_view path) {
  bs::Bucket* dirty = tx.GetBucket(kDirtyDirs);
  if (dirty == nullptr) return tx.error();
  for (;;) {
    // The put comes before the test for the empty path so that the root is marked too: "a/b"
    // leaves marks for "a/b", "a" and the root.
    if (base::Error err = dirty->Put(PathsKey(path), "")) return err;
    if (path.empty()) return {};
    path = ParentPath(path);
  }
}

base::Error NodeIndexes(bs::Tx& tx, std::string_view id, uint64_t rank,
                        bool remove, const Node& n) {
  if (n.path.empty()) return {};
  bs::Bucket* nodes = tx.GetBucket(kNodes);
  if (nodes == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
  base::Result<std::optional<std::string>> v = nodes->Get(id);
  if (!v) return v.error();
  if (!v->has_value() || (*v)->size() < kPathsValueSize) return kErrCorrupt;
  // The parent's id is stored right behind the node record, so the node must already be in the
  // nodes bucket when its entries are put or removed.
  uint64_t parent = ReadBE64(std::string_view(**v).substr(kNodeRecordSize, 8));
  uint64_t node_id = ReadBE64(id);
  uint64_t kind = n.directory ? 'd' : 'f';
  // Entries 0 to 3 group nodes under their parent, 4 and 5 under their kind, 'd' or 'f'. Adding
  // 2^63 to the signed time makes unsigned order match time order: -1 becomes 2^63 - 1, 0 becomes
  // 2^63 and 1 becomes 2^63 + 1, so times before the epoch sort first.
  const IndexRecord recs[6] = {
      {0, parent, n.attributed_bytes, rank, node_id},
      {1, parent, n.logical_bytes, rank, node_id},
      {2, parent, n.files + n.directories, rank, node_id},
      {3, parent, static_cast<uint64_t>(n.latest_modified) + (1ull << 63), rank,
       node_id},
      {4, kind, n.attributed_bytes, rank, node_id},
      {5, kind, n.logical_bytes, rank, node_id},
  };
  static constexpr std::string_view kBuckets[6] = {
      kChildSize, kChildLogical,  kChildCount,
      kChildTime, kTopAttributed, kTopLogical};
  // The key is built from the record, so a removal must be given the node with the totals and rank
  // it was indexed with; with newer totals it would aim at other keys and leave the old entries
  // behind.
  for (const IndexRecord& r : recs) {
    bs::Bucket* b = tx.GetBucket(kBuckets[r.bucket]);
    if (b == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    base::Error err =
        remove ? b->Delete(IndexKey(r)) : b->Put(IndexKey(r), IndexValue(r));
    if (err) return err;
  }
  return {};
}

base::Error RemoveNodeIndexes(bs::Tx& tx, std::string_view id, const Node& n) {
  bs::Bucket* ranks = tx.GetBucket(kPathRanks);
  if (ranks == nullptr) return tx.error();
  base::Result<std::optional<uint64_t>> rank = RankOf(ranks, id);
  if (!rank) return rank.error();
  // A node without a rank has no entries yet, because AssignPendingRanks writes the rank and the
  // entries together.
  if (!rank->has_value()) return {};
  return NodeIndexes(tx, id, **rank, true, n);
}

base::Error VisitEachKey(
    const base::Context& ctx, bs::DB& db, std::string_view bucket,
    const std::function<base::Error(std::string_view)>& visit) {
  std::optional<std::string> last;
  for (;;) {
    if (base::Error err = Checkpoint(ctx)) return err;
    // The key is copied out because the cursor ends with its transaction. Visit then runs with
    // none open, which lets RecomputeInode start its own.
    std::optional<std::string> key;
    base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
      bs::Bucket* b = tx.GetBucket(bucket);
      if (b == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
      bs::Cursor c = b->NewCursor();
      bool ok;
      if (!last) {
        ok = c.First();
      } else {
        // If visit deleted the last key, the seek already lands on its successor; only a key that
        // is still there has to be stepped over.
        ok = c.Seek(*last);
        if (ok && c.key() == *last) ok = c.Next();
      }
      if (ok) key = c.key();
      return c.error();
    });
    if (err) return err;
    if (!key) return {};
    if (base::Error e = visit(*key)) return e;
    last = std::move(key);
  }
}

// Works in separate transactions: a read that picks the owner, a write that stores it, then
// batches that recharge the paths. The choice therefore holds only while nothing else changes the
// inode's paths in between.
base::Error RecomputeInode(const base::Context& ctx, bs::DB& db,
                           std::string_view inode_key) {
  std::string ikey(inode_key);
  std::optional<std::string> owner;
  base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* ip = tx.GetBucket(kInodePaths);
    if (ip == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    bs::Cursor c = ip->NewCursor();
    std::string best;
    uint64_t count = 0;
    for (bool ok = c.Seek(ikey); ok && HasPrefix(c.key(), ikey);
         ok = c.Next()) {
      if (++count % 128 == 0) {
        if (base::Error e = Checkpoint(ctx)) return e;
      }
      base::Result<Node> n = GetReferencedNode(tx, c.value());
      if (!n) return n.error();
      // The smallest order key wins, so the owner depends on the paths alone and not on the order
      // in which they were recorded.
      std::string order = OrderKey(n->path, n->directory);
      if (!owner || order < best) {
        best = std::move(order);
        owner = c.value();
      }
    }
    return c.error();
  });
  if (err) return err;
  err = db.Update([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* inodes = tx.GetBucket(kInodes);
    if (inodes == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    // With no path left there is no owner, and the inode's entry goes away.
    return owner ? inodes->Put(ikey, *owner) : inodes->Delete(ikey);
  });
  if (err) return err;
  return VisitRangeBatches(
      ctx, db, kInodePaths, ikey, false,
      [&](bs::Tx& tx, std::string_view, std::string_view id) -> base::Error {
        base::Result<Node> n = GetReferencedNode(tx, id);
        if (!n) return n.error();
        uint64_t charged = n->own_allocated_bytes;
        // The owner carries the full allocation and the other paths nothing, so directory sums
        // count the blocks once: three links to 8192 bytes are charged 8192, 0 and 0. A node with
        // a link count of one or less keeps its full charge without being the owner.
        if (n->hard_links > 1 && (!owner || id != *owner)) charged = 0;
        // An unchanged charge is not written again.
        if (charged == n->attributed_bytes) return {};
        n->attributed_bytes = charged;
        return PutMetadata(tx, *n);
      });
}

base::Error AggregateOneDirectory(const base::Context& ctx, bs::Tx& tx,
                                  std::string_view path) {
  base::Result<Node> dir = GetNodeCompact(tx, path);
  if (!dir) {
    // A directory may have been deleted after it was marked; that is success, and the caller then
    // drops the mark.
    if (base::Is(dir.error(), kErrEntryNotFound)) return {};
    return dir.error();
  }
  if (!dir->directory) return kErrCorrupt;
  base::Result<std::string> id = CompactRef(tx, path);
  if (!id) return id.error();
  // The sums restart from the directory's own values, so a repeated run gives the same totals
  // instead of adding to the old ones.
  dir->logical_bytes = 0;
  dir->attributed_bytes = dir->own_allocated_bytes;
  dir->files = 0;
  dir->directories = 0;
  dir->latest_modified = dir->modified;
  bs::Bucket* children = tx.GetBucket(kChildren);
  if (children == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
  bs::Cursor c = children->NewCursor();
  uint64_t count = 0;
  // Child rows share the directory's id as key prefix. Only direct children are read, so the
  // stored totals of child directories must already be final.
  for (bool ok = c.Seek(*id); ok && HasPrefix(c.key(), *id); ok = c.Next()) {
    if (++count % 128 == 0) {
      if (base::Error e = Checkpoint(ctx)) return e;
    }
    base::Result<Node> child = GetReferencedNode(tx, c.value());
    if (!child) return child.error();
    dir->logical_bytes += child->logical_bytes;
    dir->attributed_bytes += child->attributed_bytes;
    // A child directory passes on its counts and adds itself: one holding 3 files and 2
    // directories, next to one plain file, gives 4 files and 3 directories.
    if (child->directory) {
      dir->files += child->files;
      dir->directories += child->directories + 1;
    } else {
      dir->files += 1;
    }
    if (child->latest_modified > dir->latest_modified) {
      dir->latest_modified = child->latest_modified;
    }
    if (!child->complete) dir->complete = false;
  }
  if (c.error()) return c.error();
  dir->allocated_bytes = dir->attributed_bytes;
  return PutMetadata(tx, *dir);
}

base::Error GapExhausted() {
  return base::WithCause(kErrChanged.Message() +
                             ": lexical label gap exhausted; perform full "
                             "refresh",
                         kErrChanged);
}

// For ranks 100 and 200 and 4 paths the step is 100 / 5 = 20, giving 120, 140, 160 and 180. The
// division by count + 1 keeps the last label below upper. Between 100 and 104 it rounds to 0, as 4
// paths do not fit into 3 free labels.
uint64_t RankStep(uint64_t lower, uint64_t upper, uint64_t count) {
  // Guards the unsigned subtraction against wrapping, and count + 1 against becoming a zero
  // divisor.
  if (lower >= upper || count == std::numeric_limits<uint64_t>::max()) {
    return 0;
  }
  return (upper - lower) / (count + 1);
}

// Each pass labels one run of neighbouring unranked paths, starting at the first pending key. With
// a at 100, b and c pending, d at 400 and e pending, the first pass gives b 200 and c 300; the
// next takes e, with 400 as its lower bound.
base::Error AssignPendingRanks(const base::Context& ctx, bs::DB& db) {
  constexpr size_t kLabelBatch = 1024;
  for (;;) {
    if (base::Error err = Checkpoint(ctx)) return err;
    std::string first, last;
    // These bounds stand when the run has no ranked path before or after it.
    uint64_t lower = 0;
    uint64_t upper = std::numeric_limits<uint64_t>::max();
    uint64_t count = 0;
    bool done = false;
    base::Error err = db.View([&](bs::Tx& tx) -> base::Error {
      bs::Bucket* pending = tx.GetBucket(kPendingIndex);
      bs::Bucket* paths = tx.GetBucket(kPaths);
      bs::Bucket* ranks = tx.GetBucket(kPathRanks);
      if (pending == nullptr || paths == nullptr || ranks == nullptr) {
        return tx.error() ? tx.error() : kErrCorrupt;
      }
      bs::Cursor pc = pending->NewCursor();
      if (!pc.First()) {
        done = true;
        return pc.error();
      }
      first = pc.key();
      bs::Cursor c = paths->NewCursor();
      if (!c.Seek(first) || c.key() != first) {
        return c.error() ? c.error() : kErrCorrupt;
      }
      // The nearest ranked path before the run sets the lower bound. The first 8 bytes of a paths
      // value are the node id.
      for (bool ok = c.Prev(); ok; ok = c.Prev()) {
        if (c.value().size() != kPathsValueSize) return kErrCorrupt;
        base::Result<std::optional<uint64_t>> r =
            RankOf(ranks, std::string_view(c.value()).substr(0, 8));
        if (!r) return r.error();
        if (r->has_value()) {
          lower = **r;
          break;
        }
      }
      if (c.error()) return c.error();
      c = paths->NewCursor();
      for (bool ok = c.Seek(first); ok; ok = c.Next()) {
        if (c.value().size() != kPathsValueSize) return kErrCorrupt;
        base::Result<std::optional<uint64_t>> r =
            RankOf(ranks, std::string_view(c.value()).substr(0, 8));
        if (!r) return r.error();
        if (r->has_value()) {
          upper = **r;
          break;
        }
        // An unranked path that is not queued would be counted but never labelled, so it is
        // treated as corruption.
        base::Result<std::optional<std::string>> p = pending->Get(c.key());
        if (!p) return p.error();
        if (!p->has_value()) return kErrCorrupt;
        ++count;
        last = c.key();
      }
      return c.error();
    });
    if (err) return err;
    if (done) return {};
    uint64_t step = RankStep(lower, upper, count);
    if (step == 0) return GapExhausted();
    // The label and the last handled key outlive each transaction, so a run longer than one batch
    // continues with the same step.
    uint64_t label = lower;
    std::optional<std::string> handled;
    for (bool run_done = false; !run_done;) {
      if (base::Error e = Checkpoint(ctx)) return e;
      err = db.Update([&](bs::Tx& tx) -> base::Error {
        bs::Bucket* pending = tx.GetBucket(kPendingIndex);
        bs::Bucket* ranks = tx.GetBucket(kPathRanks);
        if (pending == nullptr || ranks == nullptr) {
          return tx.error() ? tx.error() : kErrCorrupt;
        }
        bs::Cursor c = pending->NewCursor();
        bool ok = c.Seek(handled ? *handled : first);
        if (ok && handled && c.key() == *handled) ok = c.Next();
        size_t members = 0;
        while (ok && c.key() <= last) {
          // Leaves run_done false, so the outer loop goes on in a new transaction.
          if (members == kLabelBatch) return c.error();
          std::string key = c.key();
          std::string id = c.value();
          base::Result<Node> n = GetReferencedNode(tx, id);
          if (!n) return n.error();
          // Added before use, so the first path lies strictly above the lower bound.
          label += step;
          // Rank, index entries and removal from the queue share one transaction, so a path leaves
          // the queue only once it is fully indexed.
          if (base::Error e = ranks->Put(id, BE64(label))) return e;
          if (base::Error e = NodeIndexes(tx, id, label, false, *n)) return e;
          if (base::Error e = pending->Delete(key)) return e;
          handled = key;
          ++members;
          // The key was just deleted, so seeking it positions the cursor on the next pending one.
          ok = c.Seek(key);
        }
        run_done = true;
        return c.error();
      });
      if (err) return err;
    }
  }
}

base::Error FinalizeIncremental(const base::Context& ctx, bs::DB& db) {
  BuildTimings* timings = TimingsFrom(ctx);
  if (timings != nullptr) timings->incremental = true;
  auto start = Clock::now();
  base::Error err = VisitEachKey(ctx, db, kAffected,
                                 [&](std::string_view key) -> base::Error {
                                   if (timings != nullptr)
                                     ++timings->affected_inodes;
                                   return RecomputeInode(ctx, db, key);
                                 });
  if (err) return err;
  if (timings != nullptr) {
    timings->hardlink_millis = Millis(Clock::now() - start);
  }
  start = Clock::now();
  // A parent's path is a prefix of its children's paths and sorts before them, while its totals
  // are summed from theirs; the keys therefore have to be taken from last to first.
  err = VisitRangeBatches(
      ctx, db, kDirtyDirs, "", true,
      [&](bs::Tx& tx, std::string_view key, std::string_view) -> base::Error {
        if (timings != nullptr) ++timings->incremental_directories;
        // Without this check, substr(1) on an empty key would throw.
        if (key.empty()) return kErrCorrupt;
        if (base::Error e = AggregateOneDirectory(ctx, tx, key.substr(1))) {
          return e;
        }
        bs::Bucket* dirty = tx.GetBucket(kDirtyDirs);
        if (dirty == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
        // Deleted in the transaction that stored the totals, and after them, so a mark never goes
        // before its directory is done.
        return dirty->Delete(key);
      });
  if (err) return err;
  if (timings != nullptr) {
    timings->directory_aggregate_millis = Millis(Clock::now() - start);
  }
  start = Clock::now();
  if (base::Error e = AssignPendingRanks(ctx, db)) return e;
  if (timings != nullptr) {
    timings->index_build_millis = Millis(Clock::now() - start);
  }
  // Dropping the pending index ends incremental mode, since IncrementalActive is false without it.
  // This comes last because the steps above still read these buckets.
  return db.Update([](bs::Tx& tx) -> base::Error {
    for (std::string_view b : {kPendingIndex, kDirtyDirs, kAffected}) {
      if (base::Error e = tx.DeleteBucket(b)) return e;
    }
    return {};
  });
}

}  // namespace zodoriduvi::spacesnapshot
