// Readers of a published generation (or of a failed build's draft) and the
// queries they answer: the detail of one path, pages of a directory's
// children or of the largest files or directories below it, and tree maps.
//
// A reader holds the snapshot's life.lock shared for as long as it is open,
// so deletion and collection (which take it exclusively and never wait) fail
// with "index locked" instead of removing what is being read; builds take
// other locks and may publish a newer generation meanwhile. Queries run in
// read transactions of their own and change nothing: several requests may
// query one reader at the same time.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_READER_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_READER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/store.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot {

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The opened generation's manifest.
  const Manifest& manifest() const { return manifest_; }
  bool draft() const { return draft_; }

  // Closes the tree file and releases the pin; the failures joined. A
  // second call does nothing.
  base::Error Close();

  // The decorated node of the query's path (Dir and View only).
  base::Result<Node> Detail(const Query& q) const;
  // One page of the directory's children.
  base::Result<Page> List(const base::Context& ctx, const Query& q) const;
  // One page of the largest files or directories strictly below it.
  base::Result<Page> Top(const base::Context& ctx, const Query& q) const;
  // The tree map below the query's path: depth 1..4, budget 1..1000 nodes.
  base::Result<spacesnapshot::Tree> Tree(const base::Context& ctx,
                                         const Query& q, int depth,
                                         int budget) const;

 private:
  friend base::Result<std::unique_ptr<Reader>> NewReader(const Store&,
                                                         const base::Context&,
                                                         std::string_view,
                                                         uint64_t);
  friend base::Result<std::unique_ptr<Reader>> NewDraftReader(
      const Store&, const base::Context&, std::string_view);
  Reader(std::unique_ptr<bs::DB> db, clistore::Lock pin, Manifest m);

  bool DraftView() const;
  base::Result<std::string> Scope(const Query& q) const;
  void Decorate(Node* n) const;
  base::Result<Page> PageOf(const base::Context& ctx, bool top, Query q) const;

  Manifest manifest_;
  // The disk record's display mapping of a disk snapshot, read from the
  // manifest once instead of once per answered node.
  std::optional<disk::Disk> display_disk_;
  std::unique_ptr<bs::DB> db_;
  clistore::Lock pin_;
  bool draft_ = false;
  std::optional<Node> root_node_;
  std::atomic<bool> closed_{false};
};

// A reader of the snapshot's generation `generation` (0: the current one),
// which must still be on disk.
base::Result<std::unique_ptr<Reader>> NewReader(const Store& store,
                                                const base::Context& ctx,
                                                std::string_view name,
                                                uint64_t generation);
// A reader of the draft that the snapshot's last build kept.
base::Result<std::unique_ptr<Reader>> NewDraftReader(const Store& store,
                                                     const base::Context& ctx,
                                                     std::string_view name);

// The relative path of a path identifier, normalised like a query's Dir.
base::Result<std::string> DecodePathID(std::string_view id);
// The lexical normal form of a query directory; "" for the root.
base::Result<std::string> NormalizeDir(std::string_view dir);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_READER_H_
