// The sorted indexes of a renumbered copy (seed.h, RenumberedCopy) taken
// from its source's own index rows instead of being built again.
//
// A copy that keeps every path and its key order keeps every path's rank,
// and it keeps every node's record: an index row of the copy is then the
// source's row with its ids mapped. The top-* indexes and the order within
// one directory's group of a child-* index do not depend on ids, so those
// rows come in the source's order; only the groups of the child-* indexes
// move, to the order of their directories' new ids, and `path-ranks`, keyed
// by id, is written in new id order. Nothing is sorted.
//
// The copy cannot tell a source whose index rows are stale from one whose
// rows are sound by looking at the rows alone, so it checks them against
// the node records it copied: while the nodes are copied, Expect adds up
// a checksum of the rows each node must have, and the index copy adds up
// the same checksum of the rows it writes; they must agree, row counts
// included.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_COPYINDEX_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_COPYINDEX_H_

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/spacesnapshot/hugepages.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

// What the index copy needs from the renumbered copy.
class IndexCopy {
 public:
  // Called with the source's `path-ranks` bucket before the nodes are
  // copied: the copy applies only when every rank is a position in key
  // order (a fresh build's n << 32); usable() false otherwise.
  base::Error ReadRanks(bs::Bucket* ranks, uint64_t sequence);
  // Called for each source path in key order while `paths` is copied:
  // the path's position must be its rank, else usable() turns false at
  // Checked. It may run on another thread than Expect, at once.
  void CheckRank(uint64_t source_id);
  // Called for each copied node but the root with its new id and its
  // `nodes` value as copied (record, new parent id, path), and the source
  // id it came from.
  void Expect(uint64_t new_id, uint64_t source_id, std::string_view value);
  // Called once every path was checked: the copy holds `count` nodes.
  void Checked(uint32_t count);

  // A labelled copy (seed.h, CopyLabels) keeps the source's paths in their
  // order, behind the label, among a few paths of its own: every copied id
  // moves up by `offset`, and a copied path's rank by the number of the
  // copy's own paths before it. `extra_before` gives, in key order, for
  // each of the copy's own paths the number of source paths before it.
  // The nodes of `redone` (by source id) change their records in the
  // copy: Copy leaves their rows out, for the caller to put with the own
  // paths' rows once it is done.
  void Relabel(uint32_t offset, std::vector<uint64_t> extra_before,
               std::vector<bool> redone);
  // A source id's position in key order among the source's paths (given
  // by ReadRanks).
  uint64_t Position(uint64_t source_id) const { return pos_[source_id]; }
  // The position in the copy of the source's path at `position`.
  uint64_t Shifted(uint64_t position) const;

  bool usable() const { return usable_; }

  // The id mapping of the copy: by new id the source id (index 0 unused,
  // 1..count), by source id the new id (0: none) and whether it is a
  // directory that has a `names` row.
  struct Ids {
    std::span<const uint32_t> source;
    std::span<const uint32_t> newid;
    const std::vector<bool>& dir;
  };
  // Called once the copy's `count` nodes and each source directory's
  // entries are known, `entries(source_id)` giving its rows among the
  // source's `children` rows in key order as [first, end). A child-* index
  // holds a row per entry, its parents in the same order; where the copy's
  // order of directories follows the source's for long runs (a directory
  // scan numbers most of a tree as the walk does), Copy reads each run of
  // the index's rows in place, in new id order, instead of holding the
  // whole index in memory to regroup it. Nothing changes when the runs
  // are too many to be read so.
  void PlanRuns(
      const Ids& ids, uint32_t count,
      const std::function<std::pair<uint32_t, uint32_t>(uint32_t)>& entries);

  // A table of fixed-size rows the caller loads as well, which Copy loads
  // beside its own when it loads those side by side (and then sets
  // `loaded`), else leaves to the caller. `fill` reads the source through
  // `tx` and hands the rows to `add` in key order, calling `step` per row
  // (which fails once another table failed).
  struct Beside {
    bs::LoadPlan plan;
    std::function<base::Error(bs::Tx& tx,
                              const std::function<base::Error(
                                  std::string_view, std::string_view)>& add,
                              const std::function<base::Error()>& step)>
        fill;
    bool loaded = false;
  };
  // Loads the six sorted indexes and `path-ranks` of `dst` (each empty)
  // from `src`'s, and `beside` as above. kErrSeedMismatch when the
  // source's rows are not the ones its nodes call for (dst is then
  // unusable), membudget's kErrExhausted when the group table does not fit
  // (nothing loaded then).
  base::Error Copy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                   const Ids& ids, Beside* beside = nullptr) const;

 private:
  // Reads table i (an index of kIndexes order, or path-ranks after them)
  // from `tx` and hands its copied rows to `l`; gives its rows' checksum
  // and count. `groups` holds a child-* index's rows meanwhile; `step`
  // is called per row.
  base::Error CopyTable(bs::Tx& tx, uint64_t i, const Ids& ids, bs::Loader& l,
                        void* groups, uint64_t* sum, uint64_t* written,
                        const std::function<base::Error()>& step) const;

  bool usable_ = false;
  uint64_t sequence_ = 0;
  uint32_t count_ = 0;
  // CheckRank's own: whether ReadRanks found every rank sound, the paths
  // it saw so far and whether one was out of place (kept apart from
  // usable_, which Expect may turn meanwhile).
  bool ranked_ = false;
  uint64_t position_ = 0;
  bool misplaced_ = false;
  HugeVector<uint32_t> pos_;  // by source id: its position in key order
  // By index (child-size ... top-logical): the rows Expect called for.
  std::array<uint64_t, 6> expected_{};
  uint64_t expected_rows_ = 0;
  // Set by Relabel: zero and empty for a plain copy.
  uint32_t offset_ = 0;
  std::vector<uint64_t> extra_before_;
  std::vector<bool> redone_;
  uint64_t redone_rows_ = 0;  // rows per index left out for redone_
  // Set by PlanRuns: the directories with entries in new id order, each
  // with its source id and number of entries, and where each run of them
  // (directories one after another in the source's order too) begins;
  // empty when the child-* indexes are read into groups instead.
  struct Parent {
    uint32_t new_id;
    uint32_t source_id;
    uint32_t rows;
  };
  std::vector<Parent> parents_;
  std::vector<uint32_t> runs_;
};

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_COPYINDEX_H_
