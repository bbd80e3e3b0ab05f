#include "zodoriduvi/spacesnapshot/treefile.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/gofmt.h"
#include "zodoriduvi/spacesnapshot/incremental.h"

namespace zodoriduvi::spacesnapshot {
namespace {

uint64_t GetLE64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  }
  return v;
}

const std::string kZeroID(8, '\0');

std::string PathsKey(std::string_view path) {
  std::string k(1, '\0');
  k.append(path);
  return k;
}

// The bucket, or kErrCorrupt when the file lacks it.
base::Result<bs::Bucket*> Need(bs::Tx& tx, std::string_view name) {
  bs::Bucket* b = tx.GetBucket(name);
  if (b == nullptr) {
    if (tx.error()) return base::Fail(tx.error());
    return base::Fail(kErrCorrupt);
  }
  return b;
}

bool AllZero(std::string_view b) {
  for (char c : b) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace

std::string BE64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::string InodeKey(uint64_t device, uint64_t inode) {
  std::string out;
  InodeKeyTo(device, inode, &out);
  return out;
}

void InodeKeyTo(uint64_t device, uint64_t inode, std::string* out) {
  out->resize(16);
  PutBE64(out->data(), device);
  PutBE64(out->data() + 8, inode);
}

void EncodeNodeTo(const Node& n, std::string* out) {
  out->resize(kNodeRecordSize);
  char* p = out->data();
  auto le64 = [&p](uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
    p += 8;
  };
  le64(n.logical_bytes);
  le64(n.allocated_bytes);
  le64(n.attributed_bytes);
  le64(n.own_allocated_bytes);
  le64(n.files);
  le64(n.directories);
  le64(static_cast<uint64_t>(n.modified));
  le64(static_cast<uint64_t>(n.latest_modified));
  le64(static_cast<uint64_t>(n.observed_at));
  le64(n.device);
  le64(n.inode);
  le64(n.hard_links);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(n.mode >> (8 * i));
  p[4] = static_cast<char>((n.directory ? 1 : 0) | (n.complete ? 2 : 0));
}

std::string EncodeNode(const Node& n) {
  std::string out;
  EncodeNodeTo(n, &out);
  return out;
}

base::Result<Node> DecodeNode(std::string path, std::string_view r) {
  if (r.size() != kNodeRecordSize) return base::Fail(kErrCorrupt);
  Node n;
  n.path = std::move(path);
  n.logical_bytes = GetLE64(r, 0);
  n.allocated_bytes = GetLE64(r, 8);
  n.attributed_bytes = GetLE64(r, 16);
  n.own_allocated_bytes = GetLE64(r, 24);
  n.files = GetLE64(r, 32);
  n.directories = GetLE64(r, 40);
  n.modified = static_cast<int64_t>(GetLE64(r, 48));
  n.latest_modified = static_cast<int64_t>(GetLE64(r, 56));
  n.observed_at = static_cast<int64_t>(GetLE64(r, 64));
  n.device = GetLE64(r, 72);
  n.inode = GetLE64(r, 80);
  n.hard_links = GetLE64(r, 88);
  uint32_t mode = 0;
  for (int i = 3; i >= 0; --i) {
    mode = (mode << 8) | static_cast<unsigned char>(r[96 + i]);
  }
  n.mode = mode;
  uint8_t flags = static_cast<uint8_t>(r[100]);
  n.directory = (flags & 1) != 0;
  n.complete = (flags & 2) != 0;
  return n;
}

std::string EncodeCompactNode(std::string_view parent_id, const Node& n) {
  std::string out = EncodeNode(n);
  out.append(parent_id);
  out.append(n.path);
  return out;
}

base::Result<Node> DecodeCompactNode(std::string path, std::string_view value) {
  if (value.size() != kPathsValueSize + path.size() ||
      value.substr(kPathsValueSize) != path) {
    return base::Fail(kErrCorrupt);
  }
  return DecodeNode(std::move(path), value.substr(0, kNodeRecordSize));
}

std::string OrderKey(std::string_view path, bool directory) {
  std::string out;
  OrderKeyTo(path, directory, &out);
  return out;
}

void OrderKeyTo(std::string_view path, bool directory, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two characters a byte of the path: each name byte in hex, each '/' the
  // end of one component and the kind of the next; the first kind and the
  // last end besides.
  out->resize(path.size() * 2 + 2);
  char* p = out->data();
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    const size_t end = last ? path.size() : slash;
    *p++ = !last ? '5' : (directory ? '3' : '1');
    for (size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(path[i]);
      *p++ = kDigits[c >> 4];
      *p++ = kDigits[c & 15];
    }
    *p++ = '!';
    if (last) break;
    start = slash + 1;
  }
}

std::string_view ParentPath(std::string_view path) {
  size_t i = path.rfind('/');
  return i == std::string_view::npos ? std::string_view() : path.substr(0, i);
}

std::string_view BaseName(std::string_view path) {
  size_t i = path.rfind('/');
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

base::Error InitializeCompact(bs::Tx& tx) {
  for (std::string_view name : kInitialBuckets) {
    if (auto b = tx.CreateBucketIfNotExists(name); !b) return b.error();
  }
  return tx.GetBucket(kCapacityFormat)->Put("version", std::string(1, '\x02'));
}

int StorageVersion(bs::Tx& tx) {
  bs::Bucket* b = tx.GetBucket(kCapacityFormat);
  if (b == nullptr) return 0;
  base::Result<std::optional<std::string>> v = b->Get("version");
  if (!v || !v->has_value() || **v != std::string(1, '\x02')) return 0;
  return 2;
}

base::Error ValidateFormat(bs::Tx& tx) {
  if (tx.GetBucket(kCapacityFormat) == nullptr) {
    return tx.error() ? tx.error() : kErrRebuildRequired;
  }
  if (StorageVersion(tx) != 2) return kErrCorrupt;
  return {};
}

base::Error FormatError(const base::Error& err, std::string_view name) {
  if (!err || !base::Is(err, kErrRebuildRequired)) return err;
  return base::WithCause(err.Message() +
                             "; run vevezuza space snapshot refresh "
                             "--snapshot " +
                             std::string(name) + " without --dir",
                         err);
}

base::Error EntryNotFound(std::string_view path) {
  return base::WithCause(
      kErrEntryNotFound.Message() + ": entry " + base::Quote(path),
      kErrEntryNotFound);
}

base::Result<std::string> CompactRef(bs::Tx& tx, std::string_view path) {
  base::Result<bs::Bucket*> paths = Need(tx, kPaths);
  if (!paths) return base::Fail(paths.error());
  base::Result<std::optional<std::string>> v = (*paths)->Get(PathsKey(path));
  if (!v) return base::Fail(v.error());
  if (!v->has_value()) return base::Fail(EntryNotFound(path));
  const std::string& val = **v;
  if (val.size() != kPathsValueSize || AllZero(val.substr(0, 8))) {
    return base::Fail(kErrCorrupt);
  }
  return val.substr(0, 8);
}

namespace {

// EnsureCompactRef's work; `want_parent` false leaves the parent id of an
// existing path unread (a child being created needs only its parent's own
// id, not the grandparent's).
base::Result<Ref> EnsureRef(bs::Tx& tx, std::string_view path, bool directory,
                            const std::string* record, bool want_parent,
                            bool try_fast = true) {
  base::Result<bs::Bucket*> paths = Need(tx, kPaths);
  if (!paths) return base::Fail(paths.error());
  base::Result<bs::Bucket*> names = Need(tx, kNames);
  if (!names) return base::Fail(names.error());
  base::Result<bs::Bucket*> nodes = Need(tx, kNodes);
  if (!nodes) return base::Fail(nodes.error());
  (*paths)->SetFillPercent(kFillPercent);
  (*names)->SetFillPercent(kFillPercent);
  std::string key = PathsKey(path);
  if (try_fast && record != nullptr && !path.empty()) {
    // A build's usual case: a new path below a stored parent. One insert
    // tells whether the path is new, where a read and a write would take
    // two; it stores the sequence's next id, drawn only when it took. Any
    // other case takes the general road below.
    base::Result<std::optional<std::string>> pv =
        (*paths)->Get(PathsKey(ParentPath(path)));
    if (!pv) return base::Fail(pv.error());
    if (pv->has_value() && (*pv)->size() == kPathsValueSize) {
      std::string id = BE64((*nodes)->Sequence() + 1);
      base::Result<bool> stored = (*paths)->PutIfAbsent(key, id + *record);
      if (!stored) return base::Fail(stored.error());
      if (*stored) {
        base::Result<uint64_t> seq = (*nodes)->NextSequence();
        if (!seq) return base::Fail(seq.error());
        Ref ref;
        ref.id = std::move(id);
        ref.parent_id = (*pv)->substr(0, 8);
        ref.created = true;
        if (directory) {
          std::string name_value = ref.parent_id;
          name_value.append(BaseName(path));
          if (auto err = (*names)->Put(ref.id, name_value)) {
            return base::Fail(err);
          }
        }
        return ref;
      }
    }
  }
  base::Result<std::optional<std::string>> v = (*paths)->Get(key);
  if (!v) return base::Fail(v.error());
  if (!v->has_value()) {
    Ref ref;
    if (!path.empty()) {
      base::Result<Ref> parent =
          EnsureRef(tx, ParentPath(path), true, nullptr, false);
      if (!parent) return parent;
      ref.parent_id = parent->id;
    } else {
      ref.parent_id = kZeroID;
    }
    base::Result<uint64_t> seq = (*nodes)->NextSequence();
    if (!seq) return base::Fail(seq.error());
    ref.id = BE64(*seq);
    ref.created = true;
    std::string value = ref.id;
    if (record != nullptr) {
      value += *record;
    } else {
      value.append(kNodeRecordSize, '\0');
    }
    if (auto err = (*paths)->Put(key, value)) return base::Fail(err);
    if (directory) {
      std::string name_value = ref.parent_id;
      name_value.append(BaseName(path));
      if (auto err = (*names)->Put(ref.id, name_value)) return base::Fail(err);
    }
    return ref;
  }
  const std::string& val = **v;
  if (val.size() != kPathsValueSize) return base::Fail(kErrCorrupt);
  Ref ref;
  ref.id = val.substr(0, 8);
  if (path.empty()) {
    ref.parent_id = kZeroID;
  } else if (want_parent) {
    base::Result<std::string> parent = CompactRef(tx, ParentPath(path));
    if (!parent) return base::Fail(parent.error());
    ref.parent_id = std::move(*parent);
  }
  if (record != nullptr) {
    ref.old_record.assign(val, 8, kNodeRecordSize);
    if (auto err = (*paths)->Put(key, ref.id + *record)) {
      return base::Fail(err);
    }
  }
  return ref;
}

}  // namespace

base::Result<Ref> EnsureCompactRef(bs::Tx& tx, std::string_view path,
                                   bool directory, const std::string* record) {
  return EnsureRef(tx, path, directory, record, true);
}

base::Result<Node> GetNodeCompact(bs::Tx& tx, std::string_view path) {
  base::Result<bs::Bucket*> paths = Need(tx, kPaths);
  if (!paths) return base::Fail(paths.error());
  base::Result<std::optional<std::string>> v = (*paths)->Get(PathsKey(path));
  if (!v) return base::Fail(v.error());
  if (!v->has_value()) return base::Fail(EntryNotFound(path));
  if ((*v)->size() != kPathsValueSize) return base::Fail(kErrCorrupt);
  return DecodeNode(std::string(path),
                    std::string_view(**v).substr(8, kNodeRecordSize));
}

base::Result<Node> GetReferencedNode(bs::Tx& tx, std::string_view id) {
  if (id.size() != 8) return base::Fail(kErrCorrupt);
  base::Result<bs::Bucket*> nodes = Need(tx, kNodes);
  if (!nodes) return base::Fail(nodes.error());
  base::Result<std::optional<std::string>> v = (*nodes)->Get(id);
  if (!v) return base::Fail(v.error());
  if (!v->has_value()) return base::Fail(kErrCorrupt);
  return DecodeNodesValue(**v);
}

base::Result<Node> DecodeNodesValue(std::string_view value) {
  if (value.size() < kPathsValueSize) return base::Fail(kErrCorrupt);
  return DecodeNode(std::string(value.substr(kPathsValueSize)),
                    value.substr(0, kNodeRecordSize));
}

base::Result<std::string> CompactChildKey(bs::Tx& tx, const Node& n) {
  base::Result<std::string> id = CompactRef(tx, n.path);
  if (!id) return id;
  base::Result<bs::Bucket*> nodes = Need(tx, kNodes);
  if (!nodes) return base::Fail(nodes.error());
  base::Result<std::optional<std::string>> v = (*nodes)->Get(*id);
  if (!v) return base::Fail(v.error());
  if (!v->has_value() || (*v)->size() < kPathsValueSize) {
    return base::Fail(kErrCorrupt);
  }
  std::string key = (*v)->substr(kNodeRecordSize, 8);
  key.append(BaseName(n.path));
  return key;
}

base::Error PutNodeCompact(bs::Tx& tx, const Node& n) {
  std::string record = EncodeNode(n);
  base::Result<Ref> ref = EnsureCompactRef(tx, n.path, n.directory, &record);
  if (!ref) return ref.error();
  base::Result<bs::Bucket*> nodes = Need(tx, kNodes);
  if (!nodes) return nodes.error();
  base::Result<bs::Bucket*> order = Need(tx, kOrder);
  if (!order) return order.error();
  base::Result<bs::Bucket*> inode_paths = Need(tx, kInodePaths);
  if (!inode_paths) return inode_paths.error();
  bool incremental = IncrementalActive(tx);
  // A node id just drawn from the sequence has no stored node yet.
  base::Result<std::optional<std::string>> old =
      ref->created ? std::optional<std::string>() : (*nodes)->Get(ref->id);
  if (!old) return old.error();
  if (old->has_value()) {
    base::Result<Node> prev = DecodeCompactNode(n.path, **old);
    if (!prev) return prev.error();
    if (incremental) {
      if (base::Error err = RemoveNodeIndexes(tx, ref->id, *prev)) return err;
    }
    if (!prev->directory) {
      if (prev->hard_links > 1) {
        if (auto err = (*order)->Delete(OrderKey(prev->path, false))) {
          return err;
        }
      }
      if (auto err =
              (*inode_paths)
                  ->Delete(InodeKey(prev->device, prev->inode) + ref->id)) {
        return err;
      }
    }
  }
  (*nodes)->SetFillPercent(kFillPercent);
  if (auto err = (*nodes)->Put(ref->id, EncodeCompactNode(ref->parent_id, n))) {
    return err;
  }
  if (n.path.empty()) {
    return incremental ? MarkDirtyAncestors(tx, "") : base::Error();
  }
  if (!n.directory) {
    if (auto err = (*inode_paths)
                       ->Put(InodeKey(n.device, n.inode) + ref->id, ref->id)) {
      return err;
    }
  }
  base::Result<bs::Bucket*> children = Need(tx, kChildren);
  if (!children) return children.error();
  std::string child_key = ref->parent_id;
  child_key.append(BaseName(n.path));
  if (auto err = (*children)->Put(child_key, ref->id)) return err;
  if (!n.directory && n.hard_links > 1) {
    if (auto err = (*order)->Put(OrderKey(n.path, false), ref->id)) return err;
  }
  if (!incremental) return {};
  if (base::Error err =
          MarkDirtyAncestors(tx, n.directory ? n.path : ParentPath(n.path))) {
    return err;
  }
  base::Result<bs::Bucket*> ranks = Need(tx, kPathRanks);
  if (!ranks) return ranks.error();
  base::Result<std::optional<std::string>> rank = (*ranks)->Get(ref->id);
  if (!rank) return rank.error();
  if (rank->has_value()) {
    if ((*rank)->size() != 8) return kErrCorrupt;
    return NodeIndexes(tx, ref->id, ReadBE64(**rank), false, n);
  }
  base::Result<bs::Bucket*> pending = Need(tx, kPendingIndex);
  if (!pending) return pending.error();
  return (*pending)->Put(PathsKey(n.path), ref->id);
}

base::Error NodePutter::Init() {
  for (auto [name, slot] : {std::pair{kPaths, &paths_},
                            {kNames, &names_},
                            {kNodes, &nodes_},
                            {kChildren, &children_},
                            {kOrder, &order_},
                            {kInodePaths, &inode_paths_}}) {
    base::Result<bs::Bucket*> b = Need(tx_, name);
    if (!b) return b.error();
    *slot = *b;
  }
  if (frontier_ != nullptr && frontier_->incremental.has_value()) {
    incremental_ = *frontier_->incremental;
  } else {
    incremental_ = IncrementalActive(tx_);
    if (frontier_ != nullptr) frontier_->incremental = incremental_;
  }
  ready_ = true;
  return {};
}

namespace {

uint64_t NameHash(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

// Whether subdirectory `name`, which does not come after every name put in
// `dir`, is new there all the same: it comes after the subdirectories put
// in it and shares its hash with none of its files.
bool NewSubdirectory(PathFrontier::Dir& dir, std::string_view name) {
  if (dir.has_dirs && !(std::string_view(dir.last_dir) < name)) return false;
  if (!dir.sorted) {
    std::sort(dir.file_hashes.begin(), dir.file_hashes.end());
    dir.sorted = true;
  }
  return !std::binary_search(dir.file_hashes.begin(), dir.file_hashes.end(),
                             NameHash(name));
}

}  // namespace

base::Error NodePutter::PlaceInWalkOrder(const Node& n, std::string_view base) {
  PathFrontier& f = *frontier_;
  if (n.directory && f.started) {
    auto again = f.dirs.find(n.path);
    if (again != f.dirs.end()) {
      // A directory reported again once finished: what EnsureCompactRef
      // does for a stored path (its old record is a directory's, so no
      // entry of it goes).
      id_.assign(again->second.id);
      parent_id_.assign(again->second.parent_id);
      if (f.current == &again->second) f.current = nullptr;
      f.dir_bytes -= again->first.size() + again->second.last_name.size() +
                     again->second.last_dir.size() +
                     again->second.file_hashes.size() * sizeof(uint64_t);
      f.dirs.erase(again);
      again_ = true;
      return paths_->PutJoined(key_, {id_, record_});
    }
  }
  auto broken = [&]() -> base::Error {
    f.broken = true;
    return kErrFrontierBroken;
  };
  if (!f.started) {
    if (!n.path.empty()) return broken();
    parent_id_.assign(kZeroID);
  } else {
    if (n.path.empty()) return broken();
    // ParentPath and BaseName, the base name found once.
    std::string_view name = base;
    std::string_view parent = std::string_view(n.path).substr(
        0, base.size() < n.path.size() ? n.path.size() - base.size() - 1 : 0);
    if (f.current == nullptr || parent != f.current_path) {
      // Looked up through current_path's buffer: no string made per
      // directory.
      f.current_path.assign(parent);
      auto dir = f.dirs.find(f.current_path);
      if (dir == f.dirs.end()) {
        f.current = nullptr;
        return broken();
      }
      f.current = &dir->second;
    }
    PathFrontier::Dir& dir = *f.current;
    // Named after every entry put in the directory so far, or a
    // subdirectory after its files (walk order): not stored.
    const bool after_all =
        !dir.has_entries || std::string_view(dir.last_name) < name;
    if (!after_all && !(n.directory && NewSubdirectory(dir, name))) {
      return broken();
    }
    if (after_all) {
      f.dir_bytes += name.size();
      f.dir_bytes -= dir.last_name.size();
      dir.last_name.assign(name);
    }
    if (n.directory) {
      f.dir_bytes += name.size();
      f.dir_bytes -= dir.last_dir.size();
      dir.last_dir.assign(name);
      dir.has_dirs = true;
    } else {
      dir.file_hashes.push_back(NameHash(name));
      dir.sorted =
          dir.file_hashes.size() < 2 ||
          (dir.sorted && dir.file_hashes.end()[-2] <= dir.file_hashes.back());
      f.dir_bytes += sizeof(uint64_t);
      if (f.dir_bytes > kFrontierDirBytes) return broken();
    }
    dir.has_entries = true;
    parent_id_.assign(dir.id);
  }
  // A new path, as EnsureCompactRef stores one below a stored parent.
  base::Result<uint64_t> seq = nodes_->NextSequence();
  if (!seq) return seq.error();
  uint64_t next = *seq;
  id_.resize(8);
  for (int i = 7; i >= 0; --i, next >>= 8) {
    id_[i] = static_cast<char>(next & 0xff);
  }
  if (base::Error err = paths_->PutJoined(key_, {id_, record_})) return err;
  if (n.directory) {
    if (base::Error err = names_->PutJoined(id_, {parent_id_, base})) {
      return err;
    }
    f.dir_bytes += n.path.size();
    if (f.dir_bytes > kFrontierDirBytes) return broken();
    f.dirs.emplace(n.path, PathFrontier::Dir{id_, parent_id_});
  }
  f.started = true;
  return {};
}

base::Error NodePutter::Put(const Node& n) {
  if (!ready_) {
    if (base::Error err = Init()) return err;
  }
  if (incremental_) {
    if (base::Error err = PutNodeCompact(tx_, n)) return err;
    base::Result<std::string> id = CompactRef(tx_, n.path);
    if (!id) return id.error();
    id_ = std::move(*id);
    return {};
  }
  EncodeNodeTo(n, &record_);
  key_.assign(1, '\0');
  key_.append(n.path);
  const std::string_view base = BaseName(n.path);
  bool created = false;
  bool placed = false;
  again_ = false;
  if (frontier_ != nullptr && paths_->staged()) {
    if (base::Error err = PlaceInWalkOrder(n, base)) return err;
    placed = true;
  }
  // The usual case of a build, as in EnsureCompactRef: a new path below a
  // stored parent, one insert telling whether the path is new.
  if (!placed && !n.path.empty()) {
    parent_key_.assign(1, '\0');
    parent_key_.append(ParentPath(n.path));
    // The rows of a batch are mostly siblings: the parent read last is
    // kept (a stored path's id never changes while a build records).
    bool found = parent_known_ && parent_key_ == known_parent_key_;
    if (!found) {
      parent_known_ = false;
      base::Result<bool> got = paths_->GetInto(parent_key_, &parent_value_);
      if (!got) return got.error();
      found = *got && parent_value_.size() == kPathsValueSize;
      if (found) {
        known_parent_key_.assign(parent_key_);
        parent_known_ = true;
      }
    }
    if (found) {
      uint64_t next = nodes_->Sequence() + 1;
      id_.resize(8);
      for (int i = 7; i >= 0; --i, next >>= 8) {
        id_[i] = static_cast<char>(next & 0xff);
      }
      value_.assign(id_);
      value_.append(record_);
      base::Result<bool> stored = paths_->PutIfAbsent(key_, value_);
      if (!stored) return stored.error();
      if (*stored) {
        base::Result<uint64_t> seq = nodes_->NextSequence();
        if (!seq) return seq.error();
        parent_id_.assign(parent_value_, 0, 8);
        created = true;
        if (n.directory) {
          if (base::Error err = names_->PutJoined(id_, {parent_id_, base})) {
            return err;
          }
        }
      }
    }
  }
  if (!placed && !created) {
    base::Result<Ref> ref = EnsureRef(tx_, n.path, n.directory, &record_,
                                      /*want_parent=*/true,
                                      /*try_fast=*/false);
    if (!ref) return ref.error();
    id_ = std::move(ref->id);
    parent_id_ = std::move(ref->parent_id);
    if (!ref->created) {
      // The stored node's entries that depend on its old kind, device,
      // inode and link count.
      std::string_view old = ref->old_record;
      bool old_dir = (static_cast<uint8_t>(old[100]) & 1) != 0;
      if (!old_dir) {
        if (GetLE64(old, 88) > 1) {
          if (base::Error err = order_->Delete(OrderKey(n.path, false))) {
            return err;
          }
        }
        InodeKeyTo(GetLE64(old, 72), GetLE64(old, 80), &aux_);
        aux_.append(id_);
        if (base::Error err = inode_paths_->Delete(aux_)) return err;
      }
    }
  }
  // A directory placed in walk order is reported again, with its totals,
  // once its entries are: the same row, of the same size.
  if (base::Error err =
          placed && n.directory && !again_
              ? nodes_->PutRewrittenLaterJoined(id_,
                                                {record_, parent_id_, n.path})
              : nodes_->PutJoined(id_, {record_, parent_id_, n.path})) {
    return err;
  }
  if (n.path.empty()) return {};
  if (!n.directory) {
    InodeKeyTo(n.device, n.inode, &aux_);
    aux_.append(id_);
    if (base::Error err = inode_paths_->Put(aux_, id_)) return err;
  }
  // A directory reported again keeps its parent, name and id: its
  // `children` entry is already the one this put would store.
  if (!again_) {
    aux_.assign(parent_id_);
    aux_.append(base);
    if (base::Error err = children_->Put(aux_, id_)) return err;
  }
  if (!n.directory && n.hard_links > 1) {
    OrderKeyTo(n.path, false, &aux_);
    if (base::Error err = order_->Put(aux_, id_)) return err;
  }
  return {};
}

base::Error PutMetadata(bs::Tx& tx, const Node& n) {
  if (IncrementalActive(tx)) return PutNodeCompact(tx, n);
  base::Result<std::string> id = CompactRef(tx, n.path);
  if (!id) return id.error();
  base::Result<bs::Bucket*> nodes = Need(tx, kNodes);
  if (!nodes) return nodes.error();
  base::Result<std::optional<std::string>> v = (*nodes)->Get(*id);
  if (!v) return v.error();
  if (!v->has_value() || (*v)->size() < kPathsValueSize) return kErrCorrupt;
  std::string parent = (*v)->substr(kNodeRecordSize, 8);
  (*nodes)->SetFillPercent(kFillPercent);
  if (auto err = (*nodes)->Put(*id, EncodeCompactNode(parent, n))) return err;
  base::Result<bs::Bucket*> paths = Need(tx, kPaths);
  if (!paths) return paths.error();
  (*paths)->SetFillPercent(kFillPercent);
  return (*paths)->Put(PathsKey(n.path), *id + EncodeNode(n));
}

base::Error DeleteNodeCompact(bs::Tx& tx, const Node& n) {
  base::Result<std::string> id = CompactRef(tx, n.path);
  if (!id) return id.error();
  if (IncrementalActive(tx)) {
    if (base::Error err = RemoveNodeIndexes(tx, *id, n)) return err;
    for (std::string_view name : {kPathRanks, kPendingIndex}) {
      base::Result<bs::Bucket*> b = Need(tx, name);
      if (!b) return b.error();
      std::string key = name == kPathRanks ? *id : PathsKey(n.path);
      if (auto err = (*b)->Delete(key)) return err;
    }
    if (!n.path.empty()) {
      if (base::Error err = MarkDirtyAncestors(tx, ParentPath(n.path))) {
        return err;
      }
    }
  }
  base::Result<std::string> child_key = CompactChildKey(tx, n);
  if (!child_key) return child_key.error();
  base::Result<bs::Bucket*> children = Need(tx, kChildren);
  if (!children) return children.error();
  if (auto err = (*children)->Delete(*child_key)) return err;
  base::Result<bs::Bucket*> order = Need(tx, kOrder);
  if (!order) return order.error();
  if (auto err = (*order)->Delete(OrderKey(n.path, n.directory))) return err;
  if (!n.directory) {
    base::Result<bs::Bucket*> ip = Need(tx, kInodePaths);
    if (!ip) return ip.error();
    if (auto err = (*ip)->Delete(InodeKey(n.device, n.inode) + *id)) {
      return err;
    }
  }
  for (std::string_view name : {kNodes, kNames}) {
    base::Result<bs::Bucket*> b = Need(tx, name);
    if (!b) return b.error();
    if (auto err = (*b)->Delete(*id)) return err;
  }
  base::Result<bs::Bucket*> paths = Need(tx, kPaths);
  if (!paths) return paths.error();
  return (*paths)->Delete(PathsKey(n.path));
}

base::Error ValidateDB(bs::DB& db) {
  return db.View([&](bs::Tx& tx) -> base::Error {
    if (base::Error err = ValidateFormat(tx)) return err;
    for (std::string_view name : kCoreBuckets) {
      if (tx.GetBucket(name) == nullptr) return kErrCorrupt;
    }
    if (tx.GetBucket(kPaths) == nullptr || tx.GetBucket(kNames) == nullptr) {
      return kErrCorrupt;
    }
    base::Result<Node> root = GetNodeCompact(tx, "");
    if (!root) return root.error();
    if (!root->directory) return kErrCorrupt;
    base::Result<std::string> id = CompactRef(tx, "");
    if (!id) return kErrCorrupt;
    base::Result<std::optional<std::string>> v = tx.GetBucket(kNodes)->Get(*id);
    if (!v || !v->has_value() || (*v)->size() != kPathsValueSize) {
      return kErrCorrupt;
    }
    std::string_view val = **v;
    if (val.substr(0, kNodeRecordSize) != EncodeNode(*root) ||
        !AllZero(val.substr(kNodeRecordSize, 8))) {
      return kErrCorrupt;
    }
    return {};
  });
}

base::Result<std::unique_ptr<bs::DB>> OpenTreeFile(
    const std::string& path, bool read_only, base::Env* env,
    std::function<void(uint64_t)> on_write,
    std::vector<std::string> new_buckets) {
  bs::Options o;
  if (!read_only) o.new_file_buckets = std::move(new_buckets);
  o.env = env;
  o.on_write = std::move(on_write);
  o.read_only = read_only;
  o.no_sync = !read_only;
  // A build's file is created in its staging directory, which is synced
  // before the file is of use to anyone: by the manifest's write into it,
  // ahead of the directory's publication (or of a draft being kept).
  o.sync_created = false;
  o.lock_timeout = std::chrono::milliseconds(1000);
  o.file_mode = 0600;
  // The build's page cache stays within its own 3 MiB reservation. (A
  // larger cache gave no faster build: the tree file is written mostly in
  // key order, and each batch's commit writes its pages out whatever the
  // cache holds.)
  o.cache_bytes = read_only ? (512 << 10) : (2 << 20);
  // 16 KiB pages: the 300-byte rows of `paths` and `nodes` fill a 4 KiB
  // page in about a dozen inserts, and every page split rebalances three
  // pages; four times larger pages split a quarter as often, with one level
  // less in the trees' descents: 6% fewer instructions for a whole build
  // and a third less time in the sorted indexes' writes (8 and 32 KiB did
  // worse than 16; 64 KiB pages took the build's peak over its budget).
  // Only a new file takes it: a refresh's copy keeps the size its base was
  // made with, and readers open any.
  o.page_bytes = 16 << 10;
  return bs::DB::Open(path, o);
}

base::Error FillSideBySide(const base::Context& ctx,
                           std::vector<std::unique_ptr<bs::Loader>>* loaders,
                           unsigned workers, std::atomic<bool>* failed,
                           const std::function<TableLoad()>& make) {
  const size_t tables = loaders->size();
  std::vector<base::Error> errs(tables);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable ended_cv;
  size_t ended = 0;  // tables done with (guarded by mu)
  auto work = [&] {
    TableLoad load = make();
    for (size_t i = next++; i < tables; i = next++) {
      base::Error err;
      if (!*failed) {
        bs::Loader& l = *(*loaders)[i];
        err = load(i, l);
        if (!err && !*failed) err = l.Finish();
      }
      if (err) {
        errs[i] = std::move(err);
        *failed = true;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ++ended;
      }
      ended_cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  // Joined on every way out, a checkpoint that throws included (a thread
  // destroyed unjoined ends the process): the loads not begun are then
  // given up.
  base::ScopeExit join([&] {
    if (pool.empty()) return;
    *failed = true;
    for (std::thread& t : pool) t.join();
  });
  for (unsigned w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The build's checkpoints stay on this thread: one as each table ends.
  base::Error stopped;
  if (pool.empty()) {
    work();  // no thread to be had: the tables one after another, here
  } else {
    std::unique_lock<std::mutex> lock(mu);
    for (size_t seen = 0; seen < tables; ++seen) {
      ended_cv.wait(lock, [&] { return ended > seen; });
      lock.unlock();
      if (!stopped) {
        stopped = Checkpoint(ctx);
        if (stopped) *failed = true;
      }
      lock.lock();
    }
  }
  for (std::thread& t : pool) t.join();
  pool.clear();
  // Every loader ends here, the unfinished ones given up: the last to end
  // gives the file its connection back.
  loaders->clear();
  for (base::Error& e : errs) {
    if (e && !base::Is(e, kErrLoadGivenUp)) return e;
  }
  return stopped;
}

}  // namespace zodoriduvi::spacesnapshot
