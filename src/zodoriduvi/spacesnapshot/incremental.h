// Incremental maintenance of a copied tree file during a directory refresh.
//
// A refresh deletes one directory's old nodes from a copy of the current
// tree file and records the directory anew. While the copy is in
// incremental mode (it has path ranks, the rank marker and the work bucket
// `pending-index`), the node writer keeps the six sorted indexes current for
// every node that keeps its rank, queues new paths in `pending-index`, and
// marks every directory whose totals may have changed in `dirty-dirs`; the
// refresh marks inodes whose owner may have changed in `affected`. The
// incremental finalize then recomputes only those owners and totals, and
// gives every pending path a rank between its ranked neighbours, so that no
// existing rank changes and nothing walks the whole tree.
//
// Path ranks are lexical labels: their numeric order is the byte order of
// the relative paths. A full build spaces them 2^32 apart; a run of c new
// paths between ranks L and U gets L + k * floor((U - L) / (c + 1)).
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INCREMENTAL_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INCREMENTAL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

// `path-ranks` exists and "rank-mode" holds exactly 0x01.
bool IncrementalReady(bs::Tx& tx);
// Ready, and `pending-index` exists.
bool IncrementalActive(bs::Tx& tx);

// Marks the path and every ancestor up to the root dirty (nothing when
// `dirty-dirs` does not exist).
base::Error MarkDirtyAncestors(bs::Tx& tx, std::string_view path);
// Puts, or with `remove` deletes, the node's six sorted-index entries at
// `rank`; `id` is the node's 8-byte id. Nothing for the root.
base::Error NodeIndexes(bs::Tx& tx, std::string_view id, uint64_t rank,
                        bool remove, const Node& n);
// Deletes the node's index entries at its stored rank, if it has one.
base::Error RemoveNodeIndexes(bs::Tx& tx, std::string_view id, const Node& n);

// Calls visit once per key of the bucket in ascending order, one read
// transaction per key and outside any transaction; keys added behind the
// last visited key are not visited.
base::Error VisitEachKey(
    const base::Context& ctx, bs::DB& db, std::string_view bucket,
    const std::function<base::Error(std::string_view)>& visit);
// Chooses the inode's owner among all its stored paths and recharges them.
base::Error RecomputeInode(const base::Context& ctx, bs::DB& db,
                           std::string_view inode_key);
// Recomputes one directory's totals from its children.
base::Error AggregateOneDirectory(const base::Context& ctx, bs::Tx& tx,
                                  std::string_view path);
// Gives every pending path a rank and its index entries.
base::Error AssignPendingRanks(const base::Context& ctx, bs::DB& db);
// Owners, totals, ranks, then the work buckets deleted.
base::Error FinalizeIncremental(const base::Context& ctx, bs::DB& db);

// The gap-exhausted failure, wrapping kErrChanged.
base::Error GapExhausted();
// The step of a run of `count` pending paths between the ranks lower and
// upper; 0 when the gap is exhausted.
uint64_t RankStep(uint64_t lower, uint64_t upper, uint64_t count);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_INCREMENTAL_H_
