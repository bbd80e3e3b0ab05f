#include "zodoriduvi/spacesnapshot/seed.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "zodoriduvi/spacesnapshot/incremental.h"

namespace zodoriduvi::spacesnapshot {
namespace {

constexpr uint64_t kRankStep = uint64_t{1} << 32;

std::string PathsKey(std::string_view path) {
  std::string k(1, '\0');
  k.append(path);
  return k;
}

// The path and each of its ancestors up to the root.
void AddWithAncestors(std::string_view path, std::set<std::string>* out) {
  for (;;) {
    if (!out->insert(std::string(path)).second) return;
    if (path.empty()) return;
    path = ParentPath(path);
  }
}

base::Error Mismatch(std::string_view why) {
  return base::WithCause(kErrSeedMismatch.Message() + ": " + std::string(why),
                         kErrSeedMismatch);
}

base::Result<uint64_t> RankOfId(bs::Bucket* ranks, std::string_view id) {
  base::Result<std::optional<std::string>> v = ranks->Get(id);
  if (!v) return base::Fail(v.error());
  if (!v->has_value() || (*v)->size() != 8) {
    return base::Fail(Mismatch("path without its rank"));
  }
  return ReadBE64(**v);
}

// The rank of the last path in key order.
base::Result<uint64_t> LastRank(bs::Bucket* all, bs::Bucket* ranks) {
  bs::Cursor c = all->NewCursor();
  if (!c.Last()) return base::Fail(c.error() ? c.error() : kErrCorrupt);
  if (c.value().size() != kPathsValueSize) return base::Fail(kErrCorrupt);
  return RankOfId(ranks, std::string_view(c.value()).substr(0, 8));
}

// Marks a file's inode for the owner recomputation when it can have an
// owner other than itself; a file of one link is charged its own bytes, as
// the recorder leaves it, and a fresh build keeps no owner for it.
base::Error MarkInode(bs::Bucket* affected, const Node& n) {
  if (n.directory || n.hard_links < 2) return {};
  return affected->Put(InodeKey(n.device, n.inode), std::string(1, '\x01'));
}

}  // namespace

Node NodeFromRecord(const ScanRecord& r, int64_t observed_at) {
  Node n;
  n.path = r.path;
  FillNodeFromRecord(r, observed_at, &n);
  return n;
}

SeedPaths DeltaPaths(const SeedDelta& d) {
  std::set<std::string> shared;
  for (const ScanRecord& r : d.shared) shared.insert(r.path);
  std::set<std::string> seed_named, named;
  for (const ScanRecord& r : d.seed_tail) AddWithAncestors(r.path, &seed_named);
  for (const ScanRecord& r : d.tail) AddWithAncestors(r.path, &named);
  SeedPaths p;
  for (const std::string& s : seed_named) {
    if (!shared.count(s)) p.removed.push_back(s);
  }
  for (const std::string& s : named) {
    if (!shared.count(s)) p.added.push_back(s);
  }
  // std::set orders plain paths; key order is that of the paths too (the
  // key is the path behind one zero byte).
  return p;
}

base::Result<bool> RanksKept(bs::DB& seed, const SeedPaths& p) {
  // +1 for each added path, -1 for each removed one, by key: wherever the
  // running sum is not zero, no kept path may lie before the next event.
  std::map<std::string, int> events;
  for (const std::string& s : p.added) events[PathsKey(s)] += 1;
  for (const std::string& s : p.removed) events[PathsKey(s)] -= 1;
  bool kept = true;
  base::Error err = seed.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* paths = tx.GetBucket(kPaths);
    if (paths == nullptr) return tx.error() ? tx.error() : kErrCorrupt;
    int sum = 0;
    for (auto it = events.begin(); it != events.end(); ++it) {
      sum += it->second;
      if (sum == 0) continue;
      auto next = std::next(it);
      bs::Cursor c = paths->NewCursor();
      bool ok = c.Seek(it->first);
      if (ok && c.key() == it->first) ok = c.Next();
      if (c.error()) return c.error();
      if (ok && (next == events.end() || c.key() < next->first)) {
        kept = false;
        return {};
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  return kept;
}

base::Error ApplySeed(const base::Context& ctx, bs::DB& db,
                      const SeedDelta& d) {
  if (base::Error err = Checkpoint(ctx)) return err;
  const SeedPaths paths = DeltaPaths(d);
  uint64_t shared_sequence = 0;  // the sequence where the shared part left it
  uint64_t seed_count = 0;       // paths of the seed
  base::Error err = db.Update([&](bs::Tx& tx) -> base::Error {
    if (!IncrementalReady(tx)) return Mismatch("seed without path ranks");
    for (std::string_view name : {kAffected, kPendingIndex, kDirtyDirs}) {
      if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
    }
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    bs::Bucket* all = tx.GetBucket(kPaths);
    bs::Bucket* children = tx.GetBucket(kChildren);
    bs::Bucket* affected = tx.GetBucket(kAffected);
    if (nodes == nullptr || ranks == nullptr || all == nullptr ||
        children == nullptr || affected == nullptr) {
      return tx.error() ? tx.error() : kErrCorrupt;
    }
    base::Result<Node> root = GetNodeCompact(tx, "");
    if (!root) return root.error();
    const int64_t stamp = root->observed_at;
    // A fresh build's last path has rank count << 32.
    base::Result<uint64_t> last = LastRank(all, ranks);
    if (!last) return last.error();
    if (*last % kRankStep != 0) return Mismatch("seed ranks not dense");
    seed_count = *last / kRankStep;
    // The seed's tail created the removed nodes last: they hold the top ids.
    const uint64_t sequence = nodes->Sequence();
    if (paths.removed.size() > sequence) return Mismatch("removed ids");
    shared_sequence = sequence - paths.removed.size();
    for (auto it = paths.removed.rbegin(); it != paths.removed.rend(); ++it) {
      if (it->empty()) return Mismatch("root removed");
      base::Result<Node> n = GetNodeCompact(tx, *it);
      if (!n) {
        if (base::Is(n.error(), kErrEntryNotFound)) {
          return Mismatch("removed path not in seed");
        }
        return n.error();
      }
      base::Result<std::string> id = CompactRef(tx, *it);
      if (!id) return id.error();
      if (ReadBE64(*id) <= shared_sequence) {
        return Mismatch("removed path older than the seed's tail");
      }
      if (n->directory) {
        bs::Cursor c = children->NewCursor();
        if (c.Seek(*id) && c.key().compare(0, 8, *id) == 0) {
          return Mismatch("removed directory keeps entries");
        }
        if (c.error()) return c.error();
      }
      if (base::Error e = MarkInode(affected, *n)) return e;
      if (base::Error e = DeleteNodeCompact(tx, *n)) return e;
    }
    if (base::Error e = nodes->SetSequence(shared_sequence)) return e;
    for (const ScanRecord& r : d.shared) {
      base::Result<Node> old = GetNodeCompact(tx, r.path);
      if (!old) {
        if (base::Is(old.error(), kErrEntryNotFound)) {
          return Mismatch("shared path not in seed");
        }
        return old.error();
      }
      Node n = NodeFromRecord(r, stamp);
      if (base::Error e = MarkInode(affected, *old)) return e;
      if (base::Error e = MarkInode(affected, n)) return e;
      if (base::Error e = PutNodeCompact(tx, n)) return e;
    }
    for (const ScanRecord& r : d.tail) {
      base::Result<Node> old = GetNodeCompact(tx, r.path);
      if (old) {
        if (base::Error e = MarkInode(affected, *old)) return e;
      } else if (!base::Is(old.error(), kErrEntryNotFound)) {
        return old.error();
      }
      Node n = NodeFromRecord(r, stamp);
      if (base::Error e = MarkInode(affected, n)) return e;
      if (base::Error e = PutNodeCompact(tx, n)) return e;
    }
    return {};
  });
  if (err) return err;
  if (base::Error e = Checkpoint(ctx)) return e;
  // The new paths take the ranks after their predecessors in key order;
  // the checks then prove every rank is its path's position << 32.
  return db.Update([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* pending = tx.GetBucket(kPendingIndex);
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    bs::Bucket* all = tx.GetBucket(kPaths);
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    if (pending == nullptr || ranks == nullptr || all == nullptr ||
        nodes == nullptr) {
      return tx.error() ? tx.error() : kErrCorrupt;
    }
    std::vector<std::pair<std::string, std::string>> queued;
    {
      bs::Cursor c = pending->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) {
        queued.emplace_back(c.key(), c.value());
      }
      if (c.error()) return c.error();
    }
    for (size_t i = 0; i < queued.size(); ++i) {
      const auto& [key, id] = queued[i];
      bs::Cursor c = all->NewCursor();
      if (!c.Seek(key) || c.key() != key) {
        return c.error() ? c.error() : kErrCorrupt;
      }
      if (!c.Prev()) return c.error() ? c.error() : kErrCorrupt;
      if (c.value().size() != kPathsValueSize) return kErrCorrupt;
      base::Result<uint64_t> prev =
          RankOfId(ranks, std::string_view(c.value()).substr(0, 8));
      if (!prev) return prev.error();
      const uint64_t rank = *prev + kRankStep;
      base::Result<Node> n = GetReferencedNode(tx, id);
      if (!n) return n.error();
      if (base::Error e = ranks->Put(id, BE64(rank))) return e;
      if (base::Error e = NodeIndexes(tx, id, rank, false, *n)) return e;
      if (base::Error e = pending->Delete(key)) return e;
      // The next path, unless it waits for its rank too, must lie above.
      bool next_queued = i + 1 < queued.size();
      c = all->NewCursor();
      bool ok = c.Seek(key) && c.Next();
      if (c.error()) return c.error();
      if (ok && !(next_queued && c.key() == queued[i + 1].first)) {
        if (c.value().size() != kPathsValueSize) return kErrCorrupt;
        base::Result<uint64_t> next =
            RankOfId(ranks, std::string_view(c.value()).substr(0, 8));
        if (!next) return next.error();
        if (*next <= rank) return Mismatch("new path ranked out of order");
      }
    }
    const uint64_t created = nodes->Sequence() - shared_sequence;
    const uint64_t count = seed_count - paths.removed.size() + created;
    base::Result<uint64_t> last = LastRank(all, ranks);
    if (!last) return last.error();
    if (*last != count * kRankStep) return Mismatch("ranks moved");
    return {};
  });
}

}  // namespace zodoriduvi::spacesnapshot
