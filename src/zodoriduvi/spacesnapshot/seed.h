// Seeded builds: a snapshot whose record stream begins with the same
// records as another published snapshot's (the shared part) and differs
// only in a few records after it (the tails) is built from a copy of that
// snapshot's finished tree file, with only the difference applied.
//
// The result equals, row for row, a fresh build of the whole stream: the
// same node ids (the seed's tail nodes are removed and the sequence set
// back to where the shared part left it, so this build's tail draws the
// ids a fresh build would), the same totals and owners (the copy runs in
// incremental mode, see incremental.h, so only the touched directories and
// inodes are recomputed), and the same path ranks (a fresh build ranks the
// n-th path in key order n << 32; a seed applies only when every path kept
// keeps its position, and the new paths take the positions the removed
// ones left). Only the observation time differs from a fresh build's: every
// node keeps the seed's, so the copy holds one time, as a fresh tree does.
//
// A build uses it by setting BuildOptions::seed_tree to the seed's tree
// file, having its scanner report nothing to the recorder, and applying the
// delta in after_scan (ApplySeed); the build's finalize then finishes the
// incremental work.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SEED_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SEED_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

// The seed does not apply: the caller builds afresh.
inline constexpr base::Sentinel kErrSeedMismatch{
    "capacity snapshot seed does not apply", base::Category::kUnavailable};

// What a seeded build changes in the copy of its seed.
struct SeedDelta {
  // The seed's own records after the shared part, as it recorded them.
  std::vector<ScanRecord> seed_tail;
  // The shared part's last record of every path that either tail names,
  // and of each of their ancestors, that the shared part recorded (more
  // paths of the shared part may be given: they are recorded again). A
  // path of the seed's tail that is not here, nor any ancestor of one, was
  // created by that tail and is removed.
  std::vector<ScanRecord> shared;
  // This build's records after the shared part, in stream order.
  std::vector<ScanRecord> tail;
};

// The paths a delta removes from the seed and those it creates, each list
// in key order.
struct SeedPaths {
  std::vector<std::string> removed;
  std::vector<std::string> added;
};
SeedPaths DeltaPaths(const SeedDelta& d);

// Whether removing and adding these paths keeps the position, in key
// order, of every other path of the seed's tree file (open for reading).
base::Result<bool> RanksKept(bs::DB& seed, const SeedPaths& p);

// The node a build's recorder stores for a scan record (Recorder::Observe).
Node NodeFromRecord(const ScanRecord& r, int64_t observed_at);

// Applies the delta to the copy of the seed (open for writing): removes the
// seed's tail nodes, records the shared records again and this build's tail,
// and ranks the new paths. The copy is left in incremental mode for the
// finalize (FinalizeCompact). kErrSeedMismatch when the copy is no finished
// tree of that seed's stream, or a kept path would change its rank.
base::Error ApplySeed(const base::Context& ctx, bs::DB& db, const SeedDelta& d);

// Renumbered copies: a build whose record stream is exactly the nodes of
// one finished tree file, each directory's entries in name order after the
// directory (a walk of that tree from its root), ends with the same rows as
// that tree file except for the node ids, which such a build draws in walk
// order while the tree file's follow the order its own scan reported them
// in; the totals and owners depend on the paths and records alone. So
// instead of recording and finalizing the stream, the nodes, paths,
// children, names and inode rows are copied with every id mapped to its
// walk position, bucket by bucket, in key order, through the bulk loader;
// the ranks and the six sorted indexes, which follow from the copied paths,
// are then built as a fresh build's finalize builds them.
//
// Copies `src` (a finished tree file, open for reading) into `dst` (a tree
// file just initialized, every bucket empty, no transaction open), leaving
// it in incremental mode with nothing to do, so that the build's finalize
// only ends that mode. Observation times are the source's. kErrSeedMismatch
// when `src` holds anything such a copy cannot map (unknown buckets, nodes
// the walk does not reach, malformed rows); `dst` is then unusable.
//
// With labels, the copy is that of a composite's stream instead: the
// directory records `before` (each after its parent, the root first), then
// the source's nodes in walk order with each path placed below `label`
// (the source's root at `label` itself), then the records `after`. The
// directories before take the first ids and every source id moves up by
// their number; the records after are put as a build's recorder puts them
// (a path stored already is overwritten, a new one takes the next id);
// the totals of every directory they name, and of its ancestors, are
// added up from their entries again; the ranks follow from the copied
// paths as before.
struct CopyLabels {
  std::vector<ScanRecord> before;
  std::string label;
  std::vector<ScanRecord> after;
};
//
// The walk's numbering and the source's `children` rows depend on the
// source alone: a cache given keeps them from one copy to the next copy of
// the same source file (the same path, inode, size and modification time;
// a finished tree file never changes), so that copies of one tree file
// under several labels read and number it once.
class CopyCache {
 public:
  CopyCache();
  ~CopyCache();
  CopyCache(const CopyCache&) = delete;
  CopyCache& operator=(const CopyCache&) = delete;
  struct Prepared;

 private:
  friend base::Error RenumberedCopy(const base::Context&, bs::DB&, bs::DB&,
                                    const CopyLabels&, CopyCache*);
  std::unique_ptr<Prepared> prepared_;
};
// Up to how many bytes of the source's `nodes` values a window holds: a
// copy reads them in windows of new ids, each a pass over the source's
// table or over the spans of it that hold the window's rows (while they
// cost a few passes at most together; else row by row), and holds two
// windows at once, reading the next while it copies one. Set by a test to
// see a copy through several windows.
inline std::atomic<uint64_t> copy_node_window_bytes{uint64_t{16} << 20};
// About how many rows read in order a walk of the `nodes` pages down to a
// key costs: a copy of several windows reads each window's rows as spans
// of source ids, skipping the rows between spans further apart than this,
// unless that costs about as much as a pass over the table. Set by a test
// to see the windows read as spans of any length.
inline std::atomic<uint64_t> copy_span_seek_rows{512};
// Up to how many bytes the index copy's groups (a child-* index's rows
// each, held while it is written) take at once; 0: a third of the memory
// budget, or one per worker without a budget. Set by a test to see the
// workers share fewer groups than they are.
inline std::atomic<uint64_t> copy_group_room{0};

// Called by a copy with each node's new id as it copies the node; set by
// a test (while no copy runs) to see a copy whose step throws.
inline std::function<void(uint32_t)> copy_node_probe;

base::Error RenumberedCopy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                           const CopyLabels& labels = CopyLabels(),
                           CopyCache* cache = nullptr);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_SEED_H_
