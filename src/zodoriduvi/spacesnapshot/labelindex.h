// The sorted indexes of a labeled renumbered copy (seed.h, RenumberedCopy
// with a label) taken from its source's own index rows instead of being
// built again.
//
// A labeled copy places every source path below one label and adds a few
// directories around it (the records before and after). When none of those
// lies at or below the label, nor between the label and its subtree in key
// order, the source's paths stay one run in key order: each keeps its
// source position moved by the number of added paths before the label, so
// its rank moves by a constant, and every source node keeps its record. An
// index row of a copied node is then the source's row with its ids and its
// rank moved; the order within one directory's group of a child-* index
// and the order of the top-* indexes among copied rows stay as they are.
// The label's own rows (the source root was no entry) and those of the
// added directories, whose totals the copy worked out again, are made from
// the copy's node records and merged in: the added directories' child-*
// groups lie before or after every copied directory's, as their ids do,
// and the top-* rows are merged by key.
//
// As for the unlabeled copy (copyindex.h), the source's rows are checked
// against the node records copied: Expect adds up a checksum of the rows
// each copied node must have, and the copy adds up the same checksum of
// the source rows it writes; they must agree, row counts included.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_LABELINDEX_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_LABELINDEX_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/spacesnapshot/copyindex.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

class LabeledIndexCopy {
 public:
  // Called first, with the copy's label (not empty), the paths of the
  // records before and after it and the number of records before (the ids
  // below the copied ones). usable() false when an added path lies at or
  // below the label or between the label and its subtree in key order.
  void Place(std::string_view label, const std::vector<ScanRecord>& before,
             const std::vector<ScanRecord>& after, uint32_t offset);
  // Then as IndexCopy's (copyindex.h): the source's `path-ranks`, each
  // source path in key order, each copied node but the source root with
  // its new id (offset included) and its `nodes` value as copied, and the
  // count of copied nodes.
  base::Error ReadRanks(bs::Bucket* ranks, uint64_t sequence);
  void CheckRank(uint64_t source_id);
  void Expect(uint64_t new_id, uint64_t source_id, std::string_view value);
  void Checked(uint32_t count);

  bool usable() const { return usable_; }

  // Loads the six sorted indexes and `path-ranks` of `dst` (each empty;
  // every other bucket written, the added records and their totals
  // included) from `src`'s rows and dst's added nodes. `ids` maps without
  // the offset, as RenumberedCopy's walk numbers them. kErrSeedMismatch
  // when the source's rows are not the ones its nodes call for or the
  // copy's added nodes are not the placed paths (dst is then unusable),
  // membudget's kErrExhausted when the group table does not fit (nothing
  // loaded then).
  base::Error Copy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                   const IndexCopy::Ids& ids) const;

 private:
  bool usable_ = false;
  std::string label_;
  std::vector<std::string> added_;  // the added paths, sorted, distinct
  uint32_t offset_ = 0;
  uint64_t shift_ = 0;  // added paths before the label
  uint64_t sequence_ = 0;
  uint32_t count_ = 0;
  uint64_t position_ = 0;      // source paths seen so far by CheckRank
  std::vector<uint32_t> pos_;  // by source id: its position in key order
  std::array<uint64_t, 6> expected_{};
  uint64_t expected_rows_ = 0;
};

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_LABELINDEX_H_
