#include "zodoriduvi/spacesnapshot/seed.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/copyindex.h"
#include "zodoriduvi/spacesnapshot/hugepages.h"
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

namespace zodoriduvi::spacesnapshot {
namespace {

// Every bucket a finished tree file may hold; a copy maps each of them.
constexpr std::array<std::string_view, 15> kCopiedBuckets = {
    kNodes,      kChildren,     kOrder,      kInodePaths,     kInodes,
    kChildSize,  kChildLogical, kChildCount, kChildTime,      kTopAttributed,
    kTopLogical, kPaths,        kNames,      kCapacityFormat, kPathRanks};

using AddFn = std::function<base::Error(std::string_view, std::string_view)>;

// Sets `s` to `v` (which must not lie in it): a copy's rows of one table
// mostly have one size, so the string is only overwritten, without the
// general replace an assign goes through for every row.
void SetTo(std::string* s, std::string_view v) {
  if (s->size() != v.size()) s->resize(v.size());
  if (!v.empty()) memcpy(s->data(), v.data(), v.size());
}

// Hands the rows `fill` adds to `l`, the loader of the bucket `name`,
// checking that they come in strictly increasing key order (a source row
// the mapping would move out of order is a mismatch, not a loader
// failure), and ends the load.
base::Error LoadChecked(bs::Loader& l, std::string_view name,
                        const std::function<base::Error(const AddFn&)>& fill) {
  // The previous key, kept in a buffer that only grows: a string's assign
  // per row cost about as much as the rest of this check.
  std::unique_ptr<char[]> last;
  size_t last_size = 0, last_capacity = 0;
  bool any = false;
  base::Error err = fill([&](std::string_view k, std::string_view v) {
    if (any && std::string_view(last.get(), last_size).compare(k) >= 0) {
      return Mismatch("rows out of key order in " + std::string(name));
    }
    if (k.size() > last_capacity) {
      last_capacity = std::max<size_t>(k.size(), 2 * last_capacity);
      last = std::make_unique<char[]>(last_capacity);
    }
    if (!k.empty()) memcpy(last.get(), k.data(), k.size());
    last_size = k.size();
    any = true;
    return l.Add(k, v);
  });
  if (err) return err;
  return l.Finish();
}

// Fills one empty bucket of `dst` with the rows `fill` adds, checking their
// key order (LoadChecked).
base::Error LoadBucket(bs::DB& dst, std::string_view name,
                       const std::function<base::Error(const AddFn&)>& fill) {
  base::Result<std::unique_ptr<bs::Loader>> l = dst.Load(name);
  if (!l) return l.error();
  return LoadChecked(**l, name, fill);
}

// As LoadBucket, for a `fill` that checks the key order of its rows
// itself: LoadBucket's check would repeat it per row.
base::Error LoadOrderedBucket(
    bs::DB& dst, std::string_view name,
    const std::function<base::Error(const AddFn&)>& fill) {
  base::Result<std::unique_ptr<bs::Loader>> l = dst.Load(name);
  if (!l) return l.error();
  base::Error err = fill(
      [&l](std::string_view k, std::string_view v) { return (*l)->Add(k, v); });
  if (err) return err;
  return (*l)->Finish();
}

// Up to how many passes over the source's `nodes` a copy's windows may
// cost together; a source whose windows cost more is read through
// RunReader.
constexpr size_t kNodeWindows = 4;

// The ids of a source tree and their images.
struct IdMap {
  uint64_t sequence = 0;
  uint32_t count = 0;           // nodes the walk reached
  uint32_t offset = 0;          // added to every walk position
  HugeVector<uint32_t> newid;   // by source id; 0: no node
  std::vector<bool> dir;        // by source id
  HugeVector<uint32_t> source;  // by new id: the source id
  // The copy's `nodes` rows in windows of new ids, each of about
  // copy_node_window_bytes at most (from the walked paths' lengths): the new id
  // each window starts at, and the bytes of the largest window.
  std::vector<uint32_t> windows;
  uint64_t window_bytes = 0;
  // The walked nodes' paths' lengths, together, and their names'.
  uint64_t path_bytes = 0;
  uint64_t name_bytes = 0;

  // The new 8-byte id of a stored source id (0 stays 0 when `zero_ok`).
  bool Map(std::string_view id, bool zero_ok, char* out) const {
    if (id.size() < 8) return false;
    const uint64_t old = ReadBE64(id);
    if (old == 0 && zero_ok) {
      PutBE64(out, 0);
      return true;
    }
    if (old == 0 || old > sequence || newid[old] == 0) return false;
    PutBE64(out, newid[old] + offset);
    return true;
  }
};

// The source's `children` rows, read in one pass in key order (a seek per
// directory costs as much as some sixty rows read in order): each
// directory's entries, in name order, as the ids and names of their rows.
struct ChildRows {
  HugeVector<uint32_t> child;     // by row: the entry's source id
  HugeVector<uint32_t> name_end;  // by row: the end of its name in names
  HugeString names;               // the rows' names, one after another
  HugeVector<uint32_t> first;     // by source id: its first row
  HugeVector<uint32_t> end;       // by source id: past its last row

  std::string_view Name(uint32_t row) const {
    const uint32_t from = row == 0 ? 0 : name_end[row - 1];
    return std::string_view(names).substr(from, name_end[row] - from);
  }
};

base::Error ReadChildRows(const base::Context& ctx, bs::Bucket* children,
                          uint64_t sequence, ChildRows* out) {
  out->first.assign(sequence + 1, 0);
  out->end.assign(sequence + 1, 0);
  // Every node but the root is one row, its name some bytes: room for them
  // up front (up to some millions of rows) spares the copies of growing
  // into it, and the pages of it never written are never touched.
  const uint64_t expected = std::min<uint64_t>(sequence, uint64_t{1} << 24);
  out->child.reserve(expected);
  out->name_end.reserve(expected);
  out->names.reserve(expected * 16);
  uint64_t parent = 0;
  return children->EachRow(
      [&](std::string_view k, std::string_view v) -> base::Error {
        if (k.size() <= 8 || v.size() != 8) return Mismatch("children row");
        const uint64_t p = ReadBE64(k);
        const uint64_t child = ReadBE64(v);
        if (p == 0 || p > sequence || child == 0 || child > sequence ||
            out->child.size() >= (uint64_t{1} << 31) ||
            out->names.size() + (k.size() - 8) >= (uint64_t{1} << 32)) {
          return Mismatch("children row");
        }
        const uint32_t row = static_cast<uint32_t>(out->child.size());
        if (p != parent) {
          parent = p;
          out->first[p] = row;
        }
        out->end[p] = row + 1;
        out->child.push_back(static_cast<uint32_t>(child));
        out->names.append(k.substr(8));
        out->name_end.push_back(static_cast<uint32_t>(out->names.size()));
        if (row % 4096 == 4095) {
          if (base::Error e = Checkpoint(ctx)) return e;
        }
        return base::Error();
      });
}

// Reads rows of a bucket keyed by 8-byte ids, asked in walk order. A
// directory scan numbers one directory's entries one after another, so the
// ids asked come in runs, and a run left for a subdirectory's entries goes
// on after them: each run keeps a cursor of its own, which the next id of
// the run finds one step on, and only an id that no run reaches costs a
// seek (a seek costs as much as some sixty steps).
class RunReader {
 public:
  explicit RunReader(bs::Bucket* bucket) : bucket_(bucket) {}

  // The value stored at `id`, or null (error() tells a store failure from
  // a missing row).
  const std::string* Read(uint64_t id) {
    if (err_) return nullptr;
    const std::string key = BE64(id);
    size_t at = runs_.size();
    for (size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].next == id) {
        at = i;
        break;
      }
    }
    if (at == runs_.size()) {
      if (runs_.size() < kRuns) {
        runs_.push_back(Run{bucket_->NewCursor(), 0, 0});
      } else {
        // The run used longest ago gives up its cursor.
        at = 0;
        for (size_t i = 1; i < runs_.size(); ++i) {
          if (runs_[i].used < runs_[at].used) at = i;
        }
      }
      Run& r = runs_[at];
      if (!r.c.Seek(key) || r.c.key() != key) {
        err_ = r.c.error();
        r.next = 0;
        return nullptr;
      }
    }
    Run& r = runs_[at];
    r.used = ++clock_;
    value_ = r.c.value();
    // The id the cursor stands on now: where this run goes on.
    r.next = r.c.Next() && r.c.key().size() == 8 ? ReadBE64(r.c.key()) : 0;
    if (r.c.error()) {
      err_ = r.c.error();
      return nullptr;
    }
    return &value_;
  }
  const base::Error& error() const { return err_; }

 private:
  static constexpr size_t kRuns = 32;
  struct Run {
    bs::Cursor c;
    uint64_t next;  // the id the cursor stands on (0: none)
    uint64_t used;
  };
  bs::Bucket* bucket_;
  std::vector<Run> runs_;
  uint64_t clock_ = 0;
  std::string value_;
  base::Error err_;
};

// Numbers the nodes in walk order: the root first, each directory's
// entries in name order right after it, each entry's own subtree before the
// next entry. The directories are the ids `names` holds (a few rows), so
// the walk needs no pass over `paths`; the copy of `paths` then checks that
// its rows are exactly the walked nodes, each once (a directory without its
// `names` row leaves its entries unwalked, which that check refuses).
base::Error MapIds(const base::Context& ctx, bs::Tx& tx, IdMap* m,
                   ChildRows* rows) {
  bs::Bucket* nodes = tx.GetBucket(kNodes);
  bs::Bucket* paths = tx.GetBucket(kPaths);
  bs::Bucket* children = tx.GetBucket(kChildren);
  bs::Bucket* names = tx.GetBucket(kNames);
  if (nodes == nullptr || paths == nullptr || children == nullptr ||
      names == nullptr) {
    return tx.error() ? tx.error() : Mismatch("source without nodes");
  }
  m->sequence = nodes->Sequence();
  if (m->sequence >= (uint64_t{1} << 31)) return Mismatch("ids too large");
  m->newid.assign(m->sequence + 1, 0);
  m->dir.assign(m->sequence + 1, false);
  uint64_t root = 0;
  {
    base::Result<std::optional<std::string>> v =
        paths->Get(std::string_view("\0", 1));
    if (!v) return v.error();
    if (!v->has_value() || (*v)->size() != kPathsValueSize) {
      return Mismatch("no root");
    }
    root = ReadBE64(**v);
    if (root == 0 || root > m->sequence) return Mismatch("paths id");
  }
  if (base::Error e = names->EachRow(
          [&](std::string_view k, std::string_view) -> base::Error {
            if (k.size() != 8) return Mismatch("names row");
            const uint64_t id = ReadBE64(k);
            if (id == 0 || id > m->sequence) return Mismatch("names row");
            m->dir[id] = true;
            return base::Error();
          })) {
    return e;
  }
  if (base::Error e = ReadChildRows(ctx, children, m->sequence, rows)) {
    return e;
  }
  m->source.assign(m->sequence + 1, 0);
  uint32_t next = 1;
  m->newid[root] = 1;
  m->source[1] = static_cast<uint32_t>(root);
  // The `nodes` value of each node is about its record and its path: the
  // windows close where their values would pass copy_node_window_bytes.
  const uint64_t limit = copy_node_window_bytes.load();
  m->windows.assign(1, 1);
  uint64_t window = kPathsValueSize;
  m->window_bytes = 0;
  m->path_bytes = 0;
  m->name_bytes = 0;
  auto place = [&](uint64_t bytes) {
    if (window + bytes > limit) {
      m->window_bytes = std::max(m->window_bytes, window);
      m->windows.push_back(next);
      window = 0;
    }
    window += bytes;
  };
  // Per open directory: its next row, the end of its rows and the length
  // of its path.
  struct Open {
    uint32_t row, end;
    uint64_t path;
  };
  std::vector<Open> stack;
  if (m->dir[root]) stack.push_back({rows->first[root], rows->end[root], 0});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.row >= top.end) {
      stack.pop_back();
      continue;
    }
    const uint32_t r = top.row++;
    const uint32_t child = rows->child[r];
    if (m->newid[child] != 0 || next >= m->sequence) {
      return Mismatch("children entry");
    }
    m->newid[child] = ++next;
    m->source[next] = child;
    const uint64_t path =
        (stack.size() == 1 ? 0 : top.path + 1) + rows->Name(r).size();
    place(kPathsValueSize + path);
    m->path_bytes += path;
    m->name_bytes += rows->Name(r).size();
    if (next % 4096 == 0) {
      if (base::Error e = Checkpoint(ctx)) return e;
    }
    if (m->dir[child]) {
      stack.push_back({rows->first[child], rows->end[child], path});
    }
  }
  m->window_bytes = std::max(m->window_bytes, window);
  m->count = next;
  return {};
}

// inode-paths: inode key and id to the id; the paths of one inode sorted
// again by their new ids. Hands the copy's rows of `from` to `add` in key
// order (a row the mapping would move out of it is a mismatch), calling
// `step` per row.
base::Error CopyInodePaths(bs::Bucket* from, const IdMap& m, const AddFn& add,
                           const std::function<base::Error()>& step) {
  // One inode's rows, each its 24-byte key and 8-byte value; byte order
  // over both is the order of their keys.
  using Row = std::array<char, 32>;
  std::vector<Row> group;
  Row last{};
  bool any = false;
  auto flush = [&]() -> base::Error {
    std::sort(group.begin(), group.end(), [](const Row& a, const Row& b) {
      return memcmp(a.data(), b.data(), a.size()) < 0;
    });
    for (const Row& r : group) {
      if (any && memcmp(last.data(), r.data(), 24) >= 0) {
        return Mismatch("rows out of key order in " + std::string(kInodePaths));
      }
      memcpy(last.data(), r.data(), 24);
      any = true;
      if (base::Error e = add(std::string_view(r.data(), 24),
                              std::string_view(r.data() + 24, 8))) {
        return e;
      }
    }
    group.clear();
    return {};
  };
  base::Error err =
      from->EachRow([&](std::string_view k, std::string_view v) -> base::Error {
        if (k.size() != 24 || v.size() != 8) {
          return Mismatch("inode-paths row");
        }
        if (!group.empty() && memcmp(group.back().data(), k.data(), 16) != 0) {
          if (base::Error e = flush()) return e;
        }
        Row& r = group.emplace_back();
        memcpy(r.data(), k.data(), 16);
        if (!m.Map(k.substr(16), false, r.data() + 16) ||
            !m.Map(v, false, r.data() + 24)) {
          return Mismatch("inode-paths row");
        }
        return step();
      });
  if (err) return err;
  return flush();
}

// A range of source ids, first to last.
struct IdSpan {
  uint64_t first, last;
};
// Ends the read of one IdSpan.
constexpr base::Sentinel kSpanRead{"node span read", base::Category::kNone};
// Ends a window's read on its thread once the copy failed.
constexpr base::Sentinel kWindowDropped{"node window dropped",
                                        base::Category::kNone};
// How the windows of new ids (IdMap::windows) are read from the `nodes`
// pages: each window's source ids as spans to read, skipping the rows
// between them (none: a pass over the whole table), and about how many rows
// all the windows' reads step over together.
struct WindowReads {
  std::vector<std::vector<IdSpan>> spans;
  uint64_t rows = 0;
};
// A directory scan numbers most of a tree as a walk in name order does, so
// each window's ids mostly lie in a few long spans of their own. A window
// whose spans would cost about as much as a pass over the whole table gets
// none (it is read in one pass).
WindowReads WindowSpans(const IdMap& m) {
  WindowReads r;
  r.spans.resize(m.windows.size());
  if (m.windows.size() < 2) {
    r.rows = m.sequence;
    return r;
  }
  const uint64_t seek = copy_span_seek_rows.load();
  // A window's cost reaching the table's size makes it whole: it gets no
  // spans, and its cost stops there.
  std::vector<uint64_t> cost(m.windows.size(), 0);
  for (uint64_t id = 1; id <= m.sequence; ++id) {
    const uint32_t n = m.newid[id];
    if (n == 0) continue;
    const size_t w = std::upper_bound(m.windows.begin(), m.windows.end(), n) -
                     m.windows.begin() - 1;
    if (cost[w] >= m.sequence) continue;
    std::vector<IdSpan>& s = r.spans[w];
    if (!s.empty() && id - s.back().last <= seek) {
      cost[w] += id - s.back().last;
      s.back().last = id;
    } else {
      cost[w] += seek + 1;
      s.push_back({id, id});
    }
    if (cost[w] >= m.sequence) s = std::vector<IdSpan>();
  }
  for (uint64_t c : cost) r.rows += std::min(c, m.sequence);
  return r;
}

base::Error NoWindowMemory() {
  return base::NewError(
      "capacity snapshot copy: no memory for a window of nodes",
      base::Category::kUnavailable);
}

// The bytes of one window of nodes, in memory mapped for it alone: a
// block of this size that the heap handed out and took back would raise
// the heap's thresholds to it, and the heap would then keep what the index
// copy frees afterwards instead of giving it back. The mapping asks for
// transparent huge pages: a window is filled once from start to end, and
// its first touch page by page cost a fault per 4 KiB, which on a virtual
// machine took most of a window's read (16 MiB: 90-200 ms down to 20-40 ms
// with huge pages, at load 12-16); filled in order, it commits at most one
// huge page more than it holds.
class WindowBytes {
 public:
  WindowBytes() = default;
  ~WindowBytes() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }
  WindowBytes(const WindowBytes&) = delete;
  WindowBytes& operator=(const WindowBytes&) = delete;

  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Room for `n` bytes at least; false when no memory is to be had.
  bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    n = (n + page - 1) / page * page;
    void* p = data_ == nullptr ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    // Only advice: without huge pages the window works as before.
    ::madvise(p, n, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return true;
  }
  bool Append(std::string_view v) {
    if (size_ + v.size() > capacity_ &&
        !Reserve(std::max(size_ + v.size(), 2 * capacity_))) {
      return false;
    }
    if (!v.empty()) memcpy(data_ + size_, v.data(), v.size());
    size_ += v.size();
    return true;
  }
  std::string_view Slice(size_t from, size_t n) const {
    return std::string_view(data_ + from, n);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Hands the values of the source's `nodes` rows of new ids 1..count to
// `copy`, in that order, window by window (IdMap::windows): each window's
// rows are gathered in one pass over the table's pages, or over its spans
// of them (`reads`), in source id order, then handed over from memory.
// The next window is gathered on a thread of its own meanwhile (the copy
// of a window's values costs about as much as their read), so two windows
// are held at once; without a thread it is read after the copy. `beside`,
// when given, is handed each window's values too, on a thread of its own
// while `copy` takes them here (on this thread after `copy` when no thread
// is to be had); it may only read the window and must not touch what
// `copy` does. Neither thread touches anything but `nodes` and its window.
base::Error CopyNodeWindows(
    const base::Context& ctx, bs::Bucket* nodes, const IdMap& m,
    const WindowReads& reads,
    const std::function<base::Error(uint32_t, std::string_view)>& copy,
    const std::function<void(uint32_t, std::string_view)>& beside = nullptr) {
  if (nodes == nullptr) return Mismatch("node record");
  constexpr uint32_t kMissing = ~uint32_t{0};
  struct Window {
    WindowBytes buf;
    // By new id within the window: where its value starts in buf, and
    // its size.
    std::vector<std::pair<uint32_t, uint32_t>> at;
  };
  std::array<Window, 2> held;
  // Window w holds the new ids from m.windows[w] up to window_end(w), excluded.
  const size_t windows = m.windows.size();
  auto window_end = [&m, windows](size_t w) -> uint32_t {
    return w + 1 < windows ? m.windows[w + 1] : m.count + 1;
  };
  // Set once the copy failed: a read on its thread stops.
  std::atomic<bool> dropped{false};
  // Reads window w into `into`; `step` is called every 4096 rows.
  auto read = [&](size_t w, Window* into,
                  const std::function<base::Error()>& step) -> base::Error {
    const uint32_t lo = m.windows[w], hi = window_end(w);
    into->buf.clear();
    into->at.assign(hi - lo, {kMissing, kMissing});
    uint64_t rows = 0;
    // The last source id to read: a span's, past which its read ends;
    // none for a pass over the whole table.
    uint64_t last = ~uint64_t{0};
    auto take = [&](std::string_view k, std::string_view v) -> base::Error {
      if (++rows % 4096 == 0) {
        if (base::Error e = step()) return e;
      }
      // Rows the walk does not reach are not copied, as a run would
      // not read them.
      if (k.size() != 8) return {};
      const uint64_t id = ReadBE64(k);
      if (id > last) return kSpanRead;
      if (id == 0 || id > m.sequence) return {};
      const uint32_t n = m.newid[id];
      if (n < lo || n >= hi) return {};
      if (into->buf.size() + v.size() >= kMissing) {
        return Mismatch("node record");
      }
      into->at[n - lo] = {static_cast<uint32_t>(into->buf.size()),
                          static_cast<uint32_t>(v.size())};
      if (!into->buf.Append(v)) return NoWindowMemory();
      return {};
    };
    if (reads.spans[w].empty()) return nodes->EachRow(take);
    for (const IdSpan& span : reads.spans[w]) {
      last = span.last;
      base::Error err = nodes->EachRow(take, BE64(span.first));
      if (base::Is(err, kSpanRead)) err = base::Error();
      if (err) return err;
    }
    return {};
  };
  auto checkpoint = [&ctx] { return Checkpoint(ctx); };
  auto unless_dropped = [&dropped]() -> base::Error {
    return dropped.load(std::memory_order_relaxed) ? kWindowDropped
                                                   : base::Error();
  };
  for (size_t i = 0; i < std::min(held.size(), windows); ++i) {
    if (!held[i].buf.Reserve(std::max<uint64_t>(m.window_bytes, 1))) {
      return NoWindowMemory();
    }
  }
  if (base::Error e = read(0, &held[0], checkpoint)) return e;
  for (size_t w = 0; w < windows; ++w) {
    const Window& win = held[w % 2];
    const uint32_t lo = m.windows[w], hi = window_end(w);
    const bool more = w + 1 < windows;
    base::Error next_err;
    std::thread next, side;
    // Both joined on every way out of this round, a `copy` that throws
    // included (a thread destroyed unjoined ends the process): the read
    // stops at its next step then.
    base::ScopeExit join_both([&] {
      if (!next.joinable() && !side.joinable()) return;
      dropped.store(true, std::memory_order_relaxed);
      if (side.joinable()) side.join();
      if (next.joinable()) next.join();
    });
    if (more) {
      try {
        next = std::thread([&, w] {
          next_err = read(w + 1, &held[(w + 1) % 2], unless_dropped);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the next window is read after the copy.
      }
    }
    auto hand_beside = [&, lo, hi] {
      for (uint32_t n = lo; n < hi; ++n) {
        const auto [from, size] = win.at[n - lo];
        if (from != kMissing) {
          beside(n, win.buf.Slice(from, size));
        }
      }
    };
    if (beside) {
      try {
        side = std::thread(hand_beside);
      } catch (const std::system_error&) {
        // No thread to be had: the values go to `beside` after the copy.
      }
    }
    base::Error err;
    for (uint32_t n = lo; n < hi && !err; ++n) {
      const auto [from, size] = win.at[n - lo];
      if (from == kMissing) {
        err = Mismatch("node record");
      } else {
        err = copy(n, win.buf.Slice(from, size));
      }
    }
    if (err) dropped.store(true, std::memory_order_relaxed);
    if (side.joinable()) {
      side.join();
    } else if (beside && !err) {
      hand_beside();
    }
    if (next.joinable()) {
      next.join();
    } else if (more && !err) {
      next_err = read(w + 1, &held[(w + 1) % 2], checkpoint);
    }
    if (err) return err;
    if (next_err) return next_err;
  }
  return {};
}

// Rows of a bucket copied in their own key order, each rewritten by `row`;
// `step` is called every 4096 rows.
using RowFn = std::function<bool(std::string_view, std::string_view,
                                 std::string*, std::string*)>;
base::Error CopyInOrder(bs::Bucket* from, const AddFn& add, uint64_t* rows,
                        const std::function<base::Error()>& step,
                        const RowFn& row) {
  std::string key, value;
  return from->EachRow(
      [&](std::string_view k, std::string_view v) -> base::Error {
        if (!row(k, v, &key, &value)) return Mismatch("row");
        if (base::Error e = add(key, value)) return e;
        if (++*rows % 4096 == 0) {
          if (base::Error e = step()) return e;
        }
        return {};
      });
}

// Ends the load of one of the two tables LoadNodesAndPaths loads side by
// side once the other failed.
constexpr base::Sentinel kBesideFailed{"table load beside failed",
                                       base::Category::kNone};

// Loads `nodes` with the rows `fill_nodes` adds, on this thread, `paths`
// with those `fill_paths` adds from the source's `paths` bucket (their key
// order checked), beside it on a thread reading the source through a
// transaction of its own (only a source open for reading has one per
// transaction), and `children` with those `fill_children` adds from memory
// on a third: nodes and paths are a copy's two largest tables, and loaded
// one after the other, then children, they took about half of its time.
// Their pages then interleave in the file, most in runs as `nodes_bytes`,
// `paths_bytes` and `children_bytes`, floors of each table's rows' bytes,
// allow (bs::DB::LoadInterleaved). A floor the rows fall short of fails
// that loader's Finish, which is no mismatch: a fill refuses such rows
// (Mismatch) before it returns. The `more` tables, each filled from the
// source's read through `fill`'s transaction (their key order checked),
// follow children on its thread. One table after the other on this thread
// when no thread is to be had, and through `tx` when the source has one
// connection.
using StepFn = std::function<base::Error()>;
struct SourceTable {
  std::string_view bucket;
  uint64_t floor;  // of its rows' bytes
  std::function<base::Error(bs::Tx&, const AddFn&, const StepFn&)> fill;
};
base::Error LoadNodesAndPaths(
    const base::Context& ctx, bs::DB& src, bs::Tx& tx, bs::DB& dst,
    uint64_t nodes_bytes, uint64_t paths_bytes, uint64_t children_bytes,
    const std::function<base::Error(const AddFn&)>& fill_nodes,
    const std::function<base::Error(bs::Bucket*, const AddFn&, const StepFn&)>&
        fill_paths,
    const std::function<base::Error(const AddFn&, const StepFn&)>&
        fill_children,
    const std::vector<SourceTable>& more) {
  auto checkpoint = [&ctx] { return Checkpoint(ctx); };
  auto paths_from = [&](bs::Tx& t, bs::Loader& l,
                        const std::function<base::Error()>& step) {
    bs::Bucket* from = t.GetBucket(kPaths);
    if (from == nullptr) return t.error() ? t.error() : Mismatch("no paths");
    return LoadChecked(l, kPaths, [&](const AddFn& add) {
      return fill_paths(from, add, step);
    });
  };
  if (!src.read_only()) {
    if (base::Error e = LoadOrderedBucket(dst, kNodes, fill_nodes)) return e;
    base::Result<std::unique_ptr<bs::Loader>> l = dst.Load(kPaths);
    if (!l) return l.error();
    if (base::Error e = paths_from(tx, **l, checkpoint)) return e;
    if (base::Error e = LoadOrderedBucket(
            dst, kChildren,
            [&](const AddFn& add) { return fill_children(add, checkpoint); })) {
      return e;
    }
    for (const SourceTable& t : more) {
      if (base::Error e = LoadBucket(dst, t.bucket, [&](const AddFn& add) {
            return t.fill(tx, add, checkpoint);
          })) {
        return e;
      }
    }
    return {};
  }
  std::vector<bs::DB::InterleavePlan> plans = {
      bs::DB::InterleavePlan{kNodes, nodes_bytes},
      bs::DB::InterleavePlan{kPaths, paths_bytes},
      bs::DB::InterleavePlan{kChildren, children_bytes}};
  for (const SourceTable& t : more) plans.push_back({t.bucket, t.floor});
  base::Result<std::vector<std::unique_ptr<bs::Loader>>> loaders =
      dst.LoadInterleaved(plans);
  if (!loaders) return loaders.error();
  bs::Loader& nodes = *(*loaders)[0];
  bs::Loader& paths = *(*loaders)[1];
  bs::Loader& children = *(*loaders)[2];
  // Set once any load failed: the others stop at their next step.
  std::atomic<bool> failed{false};
  base::Error paths_err, children_err;
  auto load_paths = [&](const StepFn& step) {
    paths_err = src.View([&](bs::Tx& t) { return paths_from(t, paths, step); });
    if (paths_err) failed = true;
  };
  auto load_children = [&](const StepFn& step) {
    children_err = fill_children(
        [&children](std::string_view k, std::string_view v) {
          return children.Add(k, v);
        },
        step);
    if (!children_err) children_err = children.Finish();
    if (!children_err && !more.empty()) {
      children_err = src.View([&](bs::Tx& t) -> base::Error {
        for (size_t i = 0; i < more.size(); ++i) {
          if (base::Error e = LoadChecked(*(*loaders)[3 + i], more[i].bucket,
                                          [&](const AddFn& add) {
                                            return more[i].fill(t, add, step);
                                          })) {
            return e;
          }
        }
        return {};
      });
    }
    if (children_err) failed = true;
  };
  std::array<std::thread, 2> side;
  // Joined before the loaders end, whatever happens here (a step that
  // throws included: the loads beside then stop at their next step).
  base::ScopeExit join([&] {
    failed = true;
    for (std::thread& t : side) {
      if (t.joinable()) t.join();
    }
  });
  // The build's own checkpoints are this thread's; a stop of the whole
  // build is seen beside too.
  auto beside_step = [&]() -> base::Error {
    return failed ? kBesideFailed : ctx.Err();
  };
  std::array<bool, 2> started{};
  try {
    side[0] = std::thread([&] { load_paths(beside_step); });
    started[0] = true;
    side[1] = std::thread([&] { load_children(beside_step); });
    started[1] = true;
  } catch (const std::system_error&) {
    // No thread to be had: what it was to load is loaded after nodes.
  }
  uint64_t added = 0;
  base::Error err = fill_nodes([&](std::string_view k, std::string_view v) {
    if (++added % 4096 == 0 && failed) return base::Error(kBesideFailed);
    return nodes.Add(k, v);
  });
  if (!err) err = nodes.Finish();
  if (err) failed = true;
  for (std::thread& t : side) {
    if (t.joinable()) t.join();
  }
  if (!err && !started[0]) load_paths(checkpoint);
  if (!err && !paths_err && !started[1]) load_children(checkpoint);
  // The failure that came first: the others' stops follow from it.
  for (const base::Error* e : {&err, &paths_err, &children_err}) {
    if (*e && !base::Is(*e, kBesideFailed)) return *e;
  }
  return err ? err : paths_err ? paths_err : children_err;
}

// What the label puts before a source path's order key: its components,
// each an inner one (see OrderKey).
std::string OrderPrefix(std::string_view label) {
  if (label.empty()) return "";
  std::string key = OrderKey(std::string(label) + "/x", false);
  return key.substr(0, key.size() - 4);  // "1" "78" "!": the last component
}

// The records before the label: each a directory after its parent, the
// root first, none at the label or below it, the label's parent among them.
bool LabelsFit(const CopyLabels& l) {
  for (const ScanRecord& r : l.after) {
    if (!r.directory) return false;
  }
  if (l.label.empty()) return l.before.empty();
  std::set<std::string> seen;
  for (const ScanRecord& r : l.before) {
    const bool root = r.path.empty();
    if (!r.directory || seen.count(r.path) || (root != seen.empty()) ||
        (!root && !seen.count(std::string(ParentPath(r.path)))) ||
        r.path == l.label || r.path.starts_with(l.label + "/")) {
      return false;
    }
    seen.insert(r.path);
  }
  return seen.count(std::string(ParentPath(l.label))) > 0;
}

// The identity of a source tree file for a CopyCache: its path, inode,
// size and modification time; empty when it cannot be read.
std::string SourceKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return path + '\0' + std::to_string(st.st_dev) + ':' +
         std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

// Up to how many source ids a cache keeps the numbering and rows (some 40
// bytes per id, besides the names).
constexpr uint64_t kCachedIds = uint64_t{1} << 21;

// A node of a labelled copy whose rank and index rows are put after the
// index copy: one of the copy's own paths (`own`), or a copied node whose
// record the labels' records changed.
struct Redo {
  uint64_t id;
  uint64_t rank;
  bool own;
};

// Works out where a labelled copy's own paths (the records before the
// label, and those after it that were not stored already) lie among the
// copied ones, and which copied nodes the records changed, and tells the
// index copy; `redo` gets what the copy leaves out.
base::Error PlaceOwnPaths(const base::Context& ctx, bs::DB& dst, const IdMap& m,
                          uint32_t offset, const std::set<std::string>& touched,
                          IndexCopy* indexes, std::vector<Redo>* redo) {
  const uint64_t first = uint64_t{offset} + 1;  // the source's root
  const uint64_t last = uint64_t{offset} + m.count;
  auto copied = [&](uint64_t id) { return id >= first && id <= last; };
  std::vector<uint64_t> before;
  std::vector<bool> redone(m.sequence + 1, false);
  base::Error err = dst.View([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* nodes = tx.GetBucket(kNodes);
    bs::Bucket* paths = tx.GetBucket(kPaths);
    if (nodes == nullptr || paths == nullptr) {
      return tx.error() ? tx.error() : kErrCorrupt;
    }
    std::vector<std::pair<std::string, uint64_t>> own;
    for (uint64_t id = 1; id <= nodes->Sequence(); ++id) {
      if (copied(id)) id = last + 1;
      if (id > nodes->Sequence()) break;
      base::Result<Node> n = GetReferencedNode(tx, BE64(id));
      if (!n) return n.error();
      own.emplace_back(PathsKey(n->path), id);
    }
    std::sort(own.begin(), own.end());
    bs::Cursor c = paths->NewCursor();
    for (size_t i = 0; i < own.size(); ++i) {
      if (i % 1024 == 0) {
        if (base::Error e = Checkpoint(ctx)) return e;
      }
      if (!c.Seek(own[i].first) || c.key() != own[i].first) {
        return c.error() ? c.error() : kErrCorrupt;
      }
      // The source paths before it: as many as before the path right
      // before it, itself included when it is a copied one.
      uint64_t n = 0;
      if (c.Prev()) {
        if (c.value().size() != kPathsValueSize) return kErrCorrupt;
        const uint64_t prev = ReadBE64(c.value());
        if (copied(prev)) {
          n = indexes->Position(m.source[prev - offset]);
        } else if (i == 0 || prev != own[i - 1].second) {
          return Mismatch("own paths out of order");
        } else {
          n = before.back();
        }
      } else if (c.error()) {
        return c.error();
      }
      before.push_back(n);
      redo->push_back({own[i].second, (n + i + 1) << 32, true});
    }
    // The source's root, now an entry of the label's parent, and every
    // copied node the records named or whose totals they added up again.
    std::set<uint64_t> changed = {first};
    for (const std::string& p : touched) {
      base::Result<std::string> id = CompactRef(tx, p);
      if (!id) {
        if (base::Is(id.error(), kErrEntryNotFound)) continue;
        return id.error();
      }
      if (copied(ReadBE64(*id))) changed.insert(ReadBE64(*id));
    }
    for (uint64_t id : changed) {
      if (id != first) redone[m.source[id - offset]] = true;
      redo->push_back({id, 0, false});
    }
    return {};
  });
  if (err) return err;
  indexes->Relabel(offset, std::move(before), std::move(redone));
  for (Redo& r : *redo) {
    if (!r.own)
      r.rank = indexes->Shifted(indexes->Position(m.source[r.id - offset]))
               << 32;
  }
  return {};
}

// Puts what PlaceOwnPaths left for after the index copy, and checks that
// the copy's last path takes the last rank, as each rank is its path's
// position.
base::Error PutRedone(bs::DB& dst, const std::vector<Redo>& redo,
                      uint64_t copied) {
  return dst.Update([&](bs::Tx& tx) -> base::Error {
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    bs::Bucket* all = tx.GetBucket(kPaths);
    if (ranks == nullptr || all == nullptr) {
      return tx.error() ? tx.error() : kErrCorrupt;
    }
    for (const Redo& r : redo) {
      const std::string id = BE64(r.id);
      if (r.own) {
        if (base::Error e = ranks->Put(id, BE64(r.rank))) return e;
      }
      base::Result<Node> n = GetReferencedNode(tx, id);
      if (!n) return n.error();
      if (base::Error e = NodeIndexes(tx, id, r.rank, false, *n)) return e;
    }
    uint64_t paths = copied;
    for (const Redo& r : redo) paths += r.own ? 1 : 0;
    base::Result<uint64_t> last = LastRank(all, ranks);
    if (!last) return last.error();
    if (*last != paths << 32) return Mismatch("ranks moved");
    return {};
  });
}

}  // namespace

struct CopyCache::Prepared {
  std::string key;
  IdMap map;
  ChildRows rows;
};
CopyCache::CopyCache() = default;
CopyCache::~CopyCache() = default;

base::Error RenumberedCopy(const base::Context& ctx, bs::DB& src, bs::DB& dst,
                           const CopyLabels& labels, CopyCache* cache) {
  if (base::Error err = Checkpoint(ctx)) return err;
  if (!LabelsFit(labels)) return Mismatch("labels");
  const std::string& label = labels.label;
  const uint32_t offset = static_cast<uint32_t>(labels.before.size());
  // The id of the label's parent among the records before it.
  uint64_t label_parent = 0;
  for (size_t i = 0; i < labels.before.size(); ++i) {
    if (!label.empty() && labels.before[i].path == ParentPath(label)) {
      label_parent = i + 1;
    }
  }
  const std::string order_prefix = OrderPrefix(label);
  std::vector<std::pair<std::string, std::string>> format;
  uint64_t count = 0;
  // The numbering and the children rows: the cache's when it holds this
  // source's, else worked out below (and then handed to the cache).
  const std::string source_key = cache != nullptr ? SourceKey(src.path()) : "";
  std::unique_ptr<CopyCache::Prepared> prepared;
  bool from_cache = false;
  if (cache != nullptr && cache->prepared_ != nullptr && !source_key.empty() &&
      cache->prepared_->key == source_key) {
    prepared = std::move(cache->prepared_);
    from_cache = true;
  } else {
    prepared = std::make_unique<CopyCache::Prepared>();
  }
  // A copy keeps every source path's order and, but for the few nodes the
  // labels' records touch, its record: its indexes are the source's, ids
  // mapped and ranks moved past the labels' paths.
  IndexCopy indexes;
  const bool same_paths =
      label.empty() && labels.before.empty() && labels.after.empty();
  // The paths the records around the label name, and their ancestors.
  std::set<std::string> touched;
  // A copy loads its inode-paths rows beside the indexes when the index
  // copy loads those side by side, off this thread, which copies the other
  // tables one after another: a thread counts the source's rows meanwhile,
  // as that load's plan needs their number, reading through a connection
  // of its own (only a source open for reading has one per transaction).
  // A labelled copy puts the labels' records into the copied tables before
  // the indexes, and only a record that replaces a copied file touches
  // inode-paths (its put removes the file's row): with such a record, the
  // inode rows stay ahead of the records.
  struct InodeRows {
    uint64_t rows = 0;
    bool sound = false;  // every row of the size the plan gives
  } inode_rows;
  std::thread counter;
  base::ScopeExit join_counter([&counter] {
    if (counter.joinable()) counter.join();
  });
  if (src.read_only()) {
    try {
      counter = std::thread([&src, &inode_rows] {
        base::Error err = src.View([&](bs::Tx& tx) -> base::Error {
          bs::Bucket* from = tx.GetBucket(kInodePaths);
          if (from == nullptr) return tx.error();
          bool sound = true;
          uint64_t rows = 0;
          base::Error e =
              from->EachRow([&](std::string_view k, std::string_view v) {
                sound = sound && k.size() == 24 && v.size() == 8;
                ++rows;
                return base::Error();
              });
          inode_rows.rows = rows;
          inode_rows.sound = !e && sound && rows > 0;
          return e;
        });
        if (err) inode_rows.sound = false;
      });
    } catch (const std::system_error&) {
      // No thread to be had: the rows are loaded with the other tables.
    }
  }
  bool inodes_beside = false;
  base::Error err = src.View([&](bs::Tx& tx) -> base::Error {
    base::Result<std::vector<std::string>> names = tx.BucketNames();
    if (!names) return names.error();
    for (const std::string& n : *names) {
      if (std::find(kCopiedBuckets.begin(), kCopiedBuckets.end(), n) ==
          kCopiedBuckets.end()) {
        return Mismatch("bucket " + n);
      }
    }
    if (!IncrementalReady(tx)) return Mismatch("source without path ranks");
    IdMap& m = prepared->map;
    ChildRows& child_rows = prepared->rows;
    auto read_ranks = [&indexes](bs::Tx& t, uint64_t sequence) -> base::Error {
      bs::Bucket* ranks = t.GetBucket(kPathRanks);
      if (ranks == nullptr) return t.error() ? t.error() : Mismatch("ranks");
      return indexes.ReadRanks(ranks, sequence);
    };
    // The ranks are read beside the numbering, which reads other tables,
    // through a connection of their own (a source open for reading has one
    // per transaction).
    std::thread ranks_reader;
    base::Error ranks_err;
    // Joined on every way out, a numbering step that throws included (a
    // thread destroyed unjoined ends the process).
    base::ScopeExit join_ranks([&ranks_reader] {
      if (ranks_reader.joinable()) ranks_reader.join();
    });
    if (bs::Bucket* nodes = tx.GetBucket(kNodes);
        !from_cache && src.read_only() && nodes != nullptr &&
        nodes->Sequence() < (uint64_t{1} << 31)) {
      try {
        ranks_reader = std::thread(
            [&src, &ranks_err, &read_ranks, sequence = nodes->Sequence()] {
              ranks_err =
                  src.View([&](bs::Tx& t) { return read_ranks(t, sequence); });
            });
      } catch (const std::system_error&) {
        // No thread to be had: the ranks are read after the numbering.
      }
    }
    const bool ranks_beside = ranks_reader.joinable();
    base::Error mapped =
        from_cache ? base::Error() : MapIds(ctx, tx, &m, &child_rows);
    if (ranks_beside) ranks_reader.join();
    if (mapped) return mapped;
    if (m.sequence + offset >= (uint64_t{1} << 31)) {
      return Mismatch("ids too large");
    }
    m.offset = offset;
    const uint64_t indexed = m.count - 1;  // entries: every node but the root
    if (base::Error e = ranks_beside ? ranks_err : read_ranks(tx, m.sequence)) {
      return e;
    }
    auto bucket = [&tx](std::string_view name) { return tx.GetBucket(name); };

    // nodes: record, parent id, path; in new id order.
    // The source's rows, in new id order: read window by window, each in
    // passes over the table's pages, when the windows' memory is to be had
    // (a pass costs some rows' seeks, and a row read by a cursor step
    // costs as much as some ten read from the pages), else run by run.
    internal::membudget::Scope scope = internal::membudget::FromContext(ctx);
    // Two windows at once when there are several (the next one is read
    // while one is copied); their positions take 8 bytes a node at most.
    const uint64_t window_memory =
        m.window_bytes * std::min<uint64_t>(m.windows.size(), 2) +
        uint64_t{8} * (m.count + 1);
    const WindowReads reads = WindowSpans(m);
    const bool windowed = reads.rows <= kNodeWindows * m.sequence &&
                          (!scope || scope.Try(window_memory));
    // Given back once the tables are loaded, or on the way out before
    // then, a step that throws included.
    uint64_t window_held = windowed && scope ? window_memory : 0;
    base::ScopeExit release_window([&] {
      if (window_held != 0) scope.Release(window_held);
    });
    // Keyed by new id, counted up: in key order as made.
    auto fill_nodes = [&](const AddFn& add) -> base::Error {
      std::string key(8, '\0'), value;
      // The source's paths, together: a sound source's are its walk's.
      uint64_t path_bytes = 0;
      auto copy = [&](uint32_t n, std::string_view v) -> base::Error {
        if (v.size() < kPathsValueSize) return Mismatch("node record");
        path_bytes += v.size() - kPathsValueSize;
        if (label.empty()) {
          SetTo(&value, v);
        } else {
          // The path placed below the label (the source's root at the
          // label itself), written once into the value's buffer: the
          // record, the label, and a '/' and the source's path when it
          // has one.
          const size_t path = v.size() - kPathsValueSize;
          value.resize(kPathsValueSize + label.size() + (path ? 1 + path : 0));
          char* out = value.data();
          memcpy(out, v.data(), kPathsValueSize);
          memcpy(out + kPathsValueSize, label.data(), label.size());
          if (path != 0) {
            out[kPathsValueSize + label.size()] = '/';
            memcpy(out + kPathsValueSize + label.size() + 1,
                   v.data() + kPathsValueSize, path);
          }
        }
        if (!m.Map(std::string_view(value).substr(kNodeRecordSize, 8), true,
                   value.data() + kNodeRecordSize)) {
          return Mismatch("node record");
        }
        if (!label.empty() && n == 1) {
          PutBE64(value.data() + kNodeRecordSize, label_parent);
        }
        PutBE64(key.data(), n + offset);
        if (n != 1 && !windowed) indexes.Expect(n, m.source[n], value);
        if (copy_node_probe) copy_node_probe(n);
        if (base::Error e = add(key, value)) return e;
        if (n % 4096 == 0) {
          if (base::Error e = Checkpoint(ctx)) return e;
        }
        return {};
      };
      // What the index copy expects of each node is worked out beside the
      // copy, from the source's values: the record and the parent's new id
      // are all it reads of a copied value.
      auto expect = [&](uint32_t n, std::string_view v) {
        if (n == 1) return;
        char head[kPathsValueSize];
        if (v.size() < kPathsValueSize ||
            !m.Map(v.substr(kNodeRecordSize, 8), true,
                   head + kNodeRecordSize)) {
          return;  // the copy refuses this value
        }
        memcpy(head, v.data(), kNodeRecordSize);
        indexes.Expect(n, m.source[n], std::string_view(head, sizeof(head)));
      };
      // Paths other than the walk's are rows the copy cannot map, refused
      // before the load ends short of the bytes planned from the walk.
      auto walked = [&]() -> base::Error {
        return path_bytes == m.path_bytes ? base::Error()
                                          : Mismatch("node paths");
      };
      if (windowed) {
        if (base::Error e =
                CopyNodeWindows(ctx, bucket(kNodes), m, reads, copy, expect)) {
          return e;
        }
        return walked();
      }
      RunReader reader(bucket(kNodes));
      for (uint32_t n = 1; n <= m.count; ++n) {
        const std::string* v = reader.Read(m.source[n]);
        if (v == nullptr) {
          return reader.error() ? reader.error() : Mismatch("node record");
        }
        if (base::Error e = copy(n, *v)) return e;
      }
      if (reader.error()) return reader.error();
      return walked();
    };
    uint64_t rows = 0;
    // paths: the same keys, new ids; every walked node once, and nothing
    // else.
    std::vector<bool> placed(m.count + 1, false);
    auto fill_paths = [&](bs::Bucket* from, const AddFn& add,
                          const std::function<base::Error()>& step) {
      uint64_t path_bytes = 0;
      auto row = [&](std::string_view k, std::string_view v, std::string* key,
                     std::string* value) {
        if (k.empty()) return false;
        path_bytes += k.size() - 1;
        // The path k.substr(1) placed below the label, behind the zero
        // byte.
        if (label.empty()) {
          SetTo(key, k);
          (*key)[0] = '\0';
        } else {
          key->assign(1, '\0');
          key->append(label);
          if (k.size() > 1) key->push_back('/');
          key->append(k.substr(1));
        }
        SetTo(value, v);
        if (v.size() != kPathsValueSize || !m.Map(v, false, value->data())) {
          return false;
        }
        indexes.CheckRank(ReadBE64(v));
        const uint64_t n = ReadBE64(*value) - offset;
        if (placed[n]) return false;
        placed[n] = true;
        return true;
      };
      if (base::Error err = CopyInOrder(from, add, &rows, step, row)) {
        return err;
      }
      // Every walked node once (as placed checks), and nothing else, each
      // at its path in the walk: the load is refused before it ends short
      // of the bytes planned from the walk.
      if (rows != m.count) return Mismatch("nodes outside the walk");
      if (path_bytes != m.path_bytes) return Mismatch("paths");
      return base::Error();
    };
    // children: parent id and name to the entry's id, from the rows read
    // for the walk: in key order as made, the parents by new id and each
    // one's entries in the order of the source's rows (the label's parent
    // below every copied id).
    uint64_t children_rows = 0;
    auto fill_children = [&](const AddFn& add,
                             const StepFn& step) -> base::Error {
      std::string key, value(8, '\0');
      if (!label.empty()) {
        // The source's root as an entry of the label's parent, whose id is
        // below every source id.
        key.assign(8, '\0');
        PutBE64(key.data(), label_parent);
        key.append(BaseName(label));
        PutBE64(value.data(), offset + 1);
        if (base::Error e = add(key, value)) return e;
      }
      for (uint32_t n = 1; n <= m.count; ++n) {
        const uint32_t old = m.source[n];
        if (!m.dir[old]) continue;
        key.assign(8, '\0');
        PutBE64(key.data(), n + offset);
        for (uint32_t r = child_rows.first[old]; r < child_rows.end[old]; ++r) {
          key.resize(8);
          key.append(child_rows.Name(r));
          PutBE64(value.data(), m.newid[child_rows.child[r]] + offset);
          if (base::Error e = add(key, value)) return e;
          if (++children_rows % 4096 == 0) {
            if (base::Error e = step()) return e;
          }
        }
      }
      // Every row of the source's was below a walked directory: the load
      // is refused before it ends short of the bytes planned.
      if (children_rows != indexed || child_rows.child.size() != indexed) {
        return Mismatch("children outside the walk");
      }
      return base::Error();
    };
    // names: a directory's id to its parent's id and its name; few rows,
    // read from the table's pages and sorted in memory by their new ids,
    // the values one after another in one buffer.
    std::vector<SourceTable> more;
    more.push_back(
        {kNames, 0,
         [&](bs::Tx& t, const AddFn& add, const StepFn&) -> base::Error {
           struct Named {
             uint64_t id;
             size_t from, size;
           };
           std::vector<Named> named;
           std::string values;
           bs::Bucket* names = t.GetBucket(kNames);
           if (names == nullptr) {
             return t.error() ? t.error() : Mismatch("names");
           }
           base::Error read = names->EachRow(
               [&](std::string_view k, std::string_view v) -> base::Error {
                 char id[8];
                 const size_t from = values.size();
                 values.append(v);
                 if (k.size() != 8 || !m.Map(k, false, id) ||
                     !m.Map(v, true, values.data() + from)) {
                   return Mismatch("names row");
                 }
                 if (!label.empty() && ReadBE64(k) == m.source[1]) {
                   values.resize(from + 8);
                   PutBE64(values.data() + from, label_parent);
                   values.append(BaseName(label));
                 }
                 named.push_back({ReadBE64(id), from, values.size() - from});
                 return base::Error();
               });
           if (read) return read;
           std::sort(
               named.begin(), named.end(),
               [](const Named& a, const Named& b) { return a.id < b.id; });
           std::string key(8, '\0');
           for (const Named& n : named) {
             PutBE64(key.data(), n.id);
             if (base::Error e = add(
                     key, std::string_view(values).substr(n.from, n.size))) {
               return e;
             }
           }
           return base::Error();
         }});
    // inodes (an inode's owner) and order (a path's walk key): the same
    // keys, new ids; rows of some nodes only, no floor of their bytes.
    for (std::string_view name : {kInodes, kOrder}) {
      if (bucket(name) == nullptr) continue;
      const std::string_view prefix =
          name == kOrder ? std::string_view(order_prefix) : std::string_view();
      more.push_back(
          {name, 0,
           [&m, name, prefix](bs::Tx& t, const AddFn& add,
                              const StepFn& step) -> base::Error {
             bs::Bucket* from = t.GetBucket(name);
             if (from == nullptr) {
               return t.error() ? t.error() : Mismatch(std::string(name));
             }
             uint64_t rows = 0;
             return CopyInOrder(from, add, &rows, step,
                                [&](std::string_view k, std::string_view v,
                                    std::string* key, std::string* value) {
                                  key->assign(prefix);
                                  key->append(k);
                                  value->assign(8, '\0');
                                  return v.size() == 8 &&
                                         m.Map(v, false, value->data());
                                });
           }});
    }
    // Each walked node is a row of nodes and of paths: in nodes an 8-byte
    // id to its record, parent id and path, in paths a zero byte and its
    // path to its id and record; each but the root a row of children, its
    // parent's id and its name to its id. Floors of their bytes however the
    // label lengthens the paths.
    base::Error loaded = LoadNodesAndPaths(
        ctx, src, tx, dst, m.count * (8 + kPathsValueSize) + m.path_bytes,
        m.count * (1 + kPathsValueSize) + m.path_bytes,
        indexed * 16 + m.name_bytes, fill_nodes, fill_paths, fill_children,
        more);
    if (window_held != 0) scope.Release(window_held);
    window_held = 0;
    if (loaded) return loaded;
    indexes.PlanRuns(
        {m.source, m.newid, m.dir}, m.count, [&child_rows](uint32_t old) {
          return std::make_pair(child_rows.first[old], child_rows.end[old]);
        });
    // Kept only for a later copy of the same source.
    if (source_key.empty() || m.sequence > kCachedIds) {
      child_rows = ChildRows();
    }
    // inode-paths: loaded here unless it goes beside the indexes.
    if (counter.joinable()) {
      // Only a copy whose rows could go beside the indexes looks for a
      // record after the label that replaces a copied file (see above).
      bool replaces_file = false;
      for (const ScanRecord& r : labels.after) {
        if (!label.empty() && r.path != label &&
            !r.path.starts_with(label + "/")) {
          continue;  // not a copied path
        }
        const std::string copied = label.empty() ? r.path
                                   : r.path == label
                                       ? std::string()
                                       : r.path.substr(label.size() + 1);
        base::Result<Node> n = GetNodeCompact(tx, copied);
        if (!n && !base::Is(n.error(), kErrEntryNotFound)) return n.error();
        if (n && !n->directory) {
          replaces_file = true;
          break;
        }
      }
      counter.join();
      inodes_beside = inode_rows.sound && !replaces_file;
    }
    if (bs::Bucket* from = bucket(kInodePaths);
        from != nullptr && !inodes_beside) {
      if (base::Error e =
              LoadOrderedBucket(dst, kInodePaths, [&](const AddFn& add) {
                return CopyInodePaths(from, m, add, [&]() -> base::Error {
                  return ++rows % 4096 == 0 ? Checkpoint(ctx) : base::Error();
                });
              })) {
        return e;
      }
    }
    bs::Cursor c = bucket(kCapacityFormat)->NewCursor();
    for (bool ok = c.First(); ok; ok = c.Next()) {
      format.emplace_back(c.key(), c.value());
    }
    if (c.error()) return c.error();
    count = m.count;
    indexes.Checked(m.count);
    return base::Error();
  });
  if (err) return err;
  if (base::Error e = Checkpoint(ctx)) return e;
  err = dst.Update([&](bs::Tx& out) -> base::Error {
    bs::Bucket* fmt = out.GetBucket(kCapacityFormat);
    bs::Bucket* nodes = out.GetBucket(kNodes);
    if (fmt == nullptr || nodes == nullptr) {
      return out.error() ? out.error() : kErrCorrupt;
    }
    for (const auto& [k, v] : format) {
      if (base::Error e = fmt->Put(k, v)) return e;
    }
    if (labels.before.empty() && labels.after.empty()) {
      return nodes->SetSequence(count);
    }
    // The directories before the label take the first ids, as the stream
    // records them, and the source root's observation time, as every
    // copied node keeps its own.
    base::Result<Node> top = GetNodeCompact(out, label);
    if (!top) return top.error();
    const int64_t stamp = top->observed_at;
    if (base::Error e = nodes->SetSequence(0)) return e;
    for (size_t i = 0; i < labels.before.size(); ++i) {
      if (base::Error e =
              PutNodeCompact(out, NodeFromRecord(labels.before[i], stamp))) {
        return e;
      }
      if (nodes->Sequence() != i + 1) return Mismatch("labels");
    }
    if (base::Error e = nodes->SetSequence(offset + count)) return e;
    // The records after: each a path stored already or one new entry of a
    // stored directory.
    for (const ScanRecord& r : labels.before) touched.insert(r.path);
    for (const ScanRecord& r : labels.after) {
      const uint64_t was = nodes->Sequence();
      if (base::Error e = PutNodeCompact(out, NodeFromRecord(r, stamp))) {
        return e;
      }
      if (nodes->Sequence() > was + 1) return Mismatch("records after");
      AddWithAncestors(r.path, &touched);
      if (touched.size() % 1024 == 0) {
        if (base::Error e = Checkpoint(ctx)) return e;
      }
    }
    // Their totals, each directory's after its entries': deepest first.
    std::vector<std::string> dirs(touched.begin(), touched.end());
    auto depth = [](const std::string& p) {
      return p.empty() ? 0 : 1 + std::count(p.begin(), p.end(), '/');
    };
    std::stable_sort(dirs.begin(), dirs.end(),
                     [&](const std::string& a, const std::string& b) {
                       return depth(a) > depth(b);
                     });
    for (const std::string& d : dirs) {
      base::Result<Node> n = GetNodeCompact(out, d);
      if (!n) return n.error();
      if (!n->directory) continue;
      if (base::Error e = AggregateOneDirectory(ctx, out, d)) return e;
    }
    return {};
  });
  if (err) return err;
  // The copied rows are most of the file: their writeback starts now, on a
  // thread of its own, so that the device writes them while the indexes
  // are built, and the build's sync before publication waits for less.
  // Nothing depends on it: that sync makes the file durable either way.
  std::thread writeback;
  base::ScopeExit join_writeback([&writeback] {
    if (writeback.joinable()) writeback.join();
  });
  try {
    writeback = std::thread([path = dst.path()] {
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the sync before publication writes everything.
  }
  // The ranks and the six sorted indexes follow from the paths and their
  // records alone: copied from the source's when the copy keeps both, else
  // built as a fresh build's finalize builds them.
  bool fresh = !indexes.usable();
  std::vector<Redo> redo;
  if (!fresh && !same_paths) {
    err = PlaceOwnPaths(ctx, dst, prepared->map, offset, touched, &indexes,
                        &redo);
  }
  IndexCopy::Beside beside;
  beside.plan = {kInodePaths, inode_rows.rows, 24, 8};
  beside.fill = [&prepared](bs::Tx& tx, const AddFn& add,
                            const std::function<base::Error()>& step) {
    bs::Bucket* from = tx.GetBucket(kInodePaths);
    if (from == nullptr) {
      return tx.error() ? tx.error() : Mismatch("inode-paths");
    }
    return CopyInodePaths(from, prepared->map, add, step);
  };
  if (!err && !fresh) {
    const IdMap& m = prepared->map;
    err = indexes.Copy(ctx, src, dst, {m.source, m.newid, m.dir},
                       inodes_beside ? &beside : nullptr);
    // When its tables did not fit, nothing was loaded yet and the indexes
    // are built instead; any other failure stands.
    if (base::Is(err, internal::membudget::kErrExhausted)) {
      fresh = true;
      err = base::Error();
    } else if (!err && !same_paths) {
      err = PutRedone(dst, redo, count);
    }
  }
  if (!err && fresh) err = BuildSortedIndexes(ctx, dst);
  // The inode rows that were to go beside the indexes and did not.
  if (!err && inodes_beside && !beside.loaded) {
    err = src.View([&](bs::Tx& tx) -> base::Error {
      uint64_t rows = 0;
      return LoadOrderedBucket(dst, kInodePaths, [&](const AddFn& add) {
        return beside.fill(tx, add, [&]() -> base::Error {
          return ++rows % 4096 == 0 ? Checkpoint(ctx) : base::Error();
        });
      });
    });
  }
  if (writeback.joinable()) writeback.join();
  if (err) return err;
  // Incremental mode with nothing queued: the build's finalize only ends it.
  err = dst.Update([&](bs::Tx& out) -> base::Error {
    for (std::string_view name : {kAffected, kPendingIndex, kDirtyDirs}) {
      if (auto b = out.CreateBucketIfNotExists(name); !b) return b.error();
    }
    return {};
  });
  if (err) return err;
  if (!source_key.empty() && prepared->map.sequence <= kCachedIds) {
    prepared->key = source_key;
    cache->prepared_ = std::move(prepared);
  }
  return {};
}

}  // namespace zodoriduvi::spacesnapshot
