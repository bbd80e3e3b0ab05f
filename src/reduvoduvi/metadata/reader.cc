/*
 * Answers metadata lookups, extent lookups and directory listings for a tree of paths stored as an
 * index of separately fetched blocks. NewReaderWithOptions decrypts and decodes the index once.
 * Later queries pick descriptors by their first and last paths, get blocks through LoadBlock and
 * search them by binary search. Two block orders coexist, plain byte order and path order v1, and
 * each needs its own search function and listing routine. Decoded blocks are shared through an LRU
 * cache under block_mu_, which is not held while a block is fetched and decoded.
 */
#include "reduvoduvi/metadata/reader.h"

#include <algorithm>
#include <map>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/path_section.h"
#include "reduvoduvi/metadata/external_extents.h"
#include "reduvoduvi/metadata/extra_values.h"

namespace reduvoduvi::metadata {

using format::kErrInvalidCanonical;
using format::kErrInvalidCount;
using format::kErrInvalidSection;
using format::WithDetail;

// Besides a missing path, the listing functions return this for a directory argument that names an
// item of another kind. ListDirMixed matches on it to tell an absent directory from a real
// failure.
constexpr base::Sentinel kErrMetadataNotFound{"metadata: not found"};

namespace {
// 64 shifted left by 20 is 67,108,864 bytes. It applies when options.block_cache_bytes is 0, so a
// zero option does not turn caching off.
constexpr uint64_t kDefaultCacheBytes = 64ull << 20;
}  // namespace

// The decoded form of one metablock. Position i in paths, items, extents and extras describes the
// same entry; DecodeBlock rejects a block whose section counts differ, and the query code indexes
// across the four on that basis.
struct Reader::DecodedBlock {
  std::vector<std::string> paths;
  std::vector<format::MetaItemRecordV1> items;
  format::ExtentSectionV1 extents;
  format::ExtraSectionV1 extras;
  bool path_order = false;
  // Estimated memory use, charged to cache_bytes_ on insertion and subtracted on eviction. It must
  // not change while the block is cached, or the running total would drift.
  uint64_t cost = 0;

  // First item whose key (path, record kind) is not less than the key.
  size_t LowerBoundEntryKey(std::string_view path, ItemKind kind) const {
    // Items before lo compare below the key and items from hi onward do not. With four items of
    // which two are below the key, mid 2 sets hi to 2, mid 0 + 2 / 2 = 1 sets lo to 2, and 2 is
    // returned. The result is paths.size() when every item is below the key, so callers check the
    // bound before indexing.
    size_t lo = 0, hi = paths.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (CompareEntryKeysV1(paths[mid], items[mid].kind, path, kind) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // Valid only where paths ascend bytewise, so callers use it on blocks that are not in path order
  // v1. Path-order blocks need LowerBoundEntryKey, because their order also depends on the item
  // kind.
  size_t LowerBoundBytes(std::string_view path) const {
    return static_cast<size_t>(
        std::lower_bound(paths.begin(), paths.end(), path) - paths.begin());
  }
};

namespace {

// Decodes the sections first, then checks that they agree with each other, and returns a block
// only when everything passed, so a malformed block never reaches the cache.
base::Result<std::shared_ptr<Reader::DecodedBlock>> DecodeBlock(
    std::span<const uint8_t> plain) {
  auto mb = format::DecodeMetaBlockV1(plain);
  if (!mb) return base::Fail(mb.error());
  auto ps = format::DecodePathSectionV1(mb->path_section);
  if (!ps) return base::Fail(ps.error());
  auto es = format::DecodeExtentSectionV1(mb->extent_section);
  if (!es) return base::Fail(es.error());
  auto xs = format::DecodeExtraSectionV1(mb->extra_section);
  if (!xs) return base::Fail(xs.error());
  // A remainder would mean a truncated record, and the division that gives n would silently drop
  // it.
  if (mb->item_section.size() % format::kMetaItemRecordSize != 0) {
    return base::Fail(WithDetail(kErrInvalidSection, "item section size"));
  }
  auto b = std::make_shared<Reader::DecodedBlock>();
  const size_t n = mb->item_section.size() / format::kMetaItemRecordSize;
  b->items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The stride of 128 has to equal kMetaItemRecordSize, from which n is computed; otherwise the
    // slices would not line up with the records.
    auto it = format::DecodeMetaItemRecordV1(
        std::span<const uint8_t>(mb->item_section).subspan(i * 128, 128));
    if (!it) return base::Fail(it.error());
    b->items.push_back(*it);
  }
  // Equal counts are what allow one ordinal to address every section. The loop below and
  // MetadataAt index with i on the strength of this check.
  if (ps->PathCount() != n || es->ItemCount() != n || xs->ItemCount() != n) {
    return base::Fail(
        WithDetail(kErrInvalidCount, "ordinal-aligned section counts"));
  }
  auto paths = ps->Paths();
  if (!paths) return base::Fail(paths.error());
  b->paths = std::move(*paths);
  b->path_order = ps->IsPathOrderV1();
  // Keys must rise strictly, so an equal neighbour fails as well as a descending one.
  // LowerBoundEntryKey depends on this order, and ListDirPathOrderImpl depends on it to stop at
  // the first item that is not a child.
  if (b->path_order) {
    for (size_t i = 0; i < n; ++i) {
      EntryKey k{b->paths[i], b->items[i].kind, b->items[i].depth};
      if (auto e = ValidateEntryKeyV1(k)) return base::Fail(e);
      if (i > 0 && CompareEntryKeysV1(b->paths[i - 1], b->items[i - 1].kind,
                                      b->paths[i], b->items[i].kind) >= 0) {
        return base::Fail(
            WithDetail(kErrInvalidCanonical, "path-order metablock entries"));
      }
    }
  }
  b->extents = std::move(*es);
  b->extras = std::move(*xs);
  // An approximation rather than a measurement: twice the plaintext size stands in for the decoded
  // sections, and the path strings are added one by one. A 1,000-byte plaintext starts at 2,000
  // plus the struct size.
  uint64_t cost = plain.size() * 2 + sizeof(Reader::DecodedBlock);
  for (const std::string& p : b->paths)
    cost += p.capacity() + sizeof(std::string);
  b->cost = cost;
  return b;
}

}  // namespace

// Resolves, decrypts and decodes the block index, then prepares the path-order descriptors for
// searching. The reader keeps the resolver pointer and uses it on later block loads, so the
// resolver must outlive the reader.
base::Result<std::unique_ptr<Reader>> NewReaderWithOptions(
    const base::Context& ctx, const format::MetadataRoot& root,
    ObjectResolver* resolver, const ReaderOptions& options) {
  if (!resolver) return base::Fail(base::NewError("metadata: nil resolver"));
  auto raw = resolver->ResolveObject(ctx, root.meta_block_index_id);
  if (!raw) return base::Fail(raw.error());
  auto plain = options.path_encryption.DecryptMetaBlockIndex(*raw);
  if (!plain) return base::Fail(plain.error());
  auto idx = format::DecodeMetaBlockIndexV1(*plain);
  if (!idx) return base::Fail(idx.error());
  std::unique_ptr<Reader> r(new Reader());
  r->root_ = root;
  r->resolver_ = resolver;
  r->index_ = std::move(*idx);
  r->opts_ = options;
  r->cache_budget_ = options.block_cache_bytes == 0 ? kDefaultCacheBytes
                                                    : options.block_cache_bytes;
  const auto& descs = r->index_.descs();
  // Stays true only if every path-order descriptor has both keys, first is not above last, and
  // each block starts strictly after the previous one ends. PathOrderCandidates may use binary
  // search, and dereference the keys unchecked, only under these conditions.
  bool sorted = true;
  for (size_t i = 0; i < descs.size(); ++i) {
    const format::MetaBlockDescV1& d = descs[i];
    if (!d.IsPathOrderV1()) continue;
    // The index i is the position in index_.descs(), which differs from the position in po_descs_
    // once other descriptors are interleaved. A key that cannot be built stays empty.
    Reader::PathOrderDesc pd{i, {}, {}};
    if (auto k = NewEntryKey(d.first_path, d.PathOrderFirstKind()))
      pd.first = std::move(*k);
    if (auto k = NewEntryKey(d.last_path, d.PathOrderLastKind()))
      pd.last = std::move(*k);
    if (!pd.first || !pd.last || CompareEntryKeysV1(*pd.first, *pd.last) > 0)
      sorted = false;
    // Testing sorted first also guards the dereferences: while it is true, the previous last key
    // and this first key both exist. Two blocks sharing a boundary key count as overlapping, since
    // the comparison is then 0.
    if (sorted && !r->po_descs_.empty() &&
        CompareEntryKeysV1(*r->po_descs_.back().last, *pd.first) >= 0) {
      sorted = false;
    }
    r->po_descs_.push_back(std::move(pd));
  }
  r->po_sorted_ = sorted;
  return r;
}

size_t Reader::CachedBlocks() const {
  // LoadBlock may be changing the cache on another thread, so even reading the size takes the
  // lock.
  std::lock_guard<std::mutex> lk(block_mu_);
  return cache_.size();
}

// Returns the block from the cache or fetches, decrypts, decodes and stores it. The caller gets
// shared ownership, so the block stays usable after eviction.
base::Result<Reader::BlockPtr> Reader::LoadBlock(
    const base::Context& ctx, const format::MetaBlockID& id) {
  {
    std::lock_guard<std::mutex> lk(block_mu_);
    auto it = cache_.find(id);
    if (it != cache_.end()) {
      // splice relinks the node without invalidating iterators, so the lru iterator stored in the
      // slot remains correct after the move to the front.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.block;
    }
  }
  // Fetch and decode outside the lock; two threads missing the same block
  // both decode it and the first to store it wins.
  auto raw = resolver_->ResolveObject(ctx, format::As<ObjectID>(id));
  if (!raw) return base::Fail(raw.error());
  auto plain = opts_.path_encryption.DecryptMetaBlock(*raw);
  if (!plain) return base::Fail(plain.error());
  auto decoded = DecodeBlock(*plain);
  if (!decoded) return base::Fail(decoded.error());
  std::lock_guard<std::mutex> lk(block_mu_);
  // The lock was released during the fetch, so another thread may have stored this id meanwhile.
  // Without the second lookup, the id would enter lru_ twice and its cost would be counted twice.
  auto it = cache_.find(id);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.block;
  }
  BlockPtr b = std::move(*decoded);
  // The id goes into the list first because the cache slot records lru_.begin() as its own
  // position.
  lru_.push_front(id);
  cache_.emplace(id, CacheSlot{b, lru_.begin()});
  cache_bytes_ += b->cost;
  // Evicted blocks stay alive for callers still holding them.
  while (cache_bytes_ > cache_budget_ && lru_.size() > 1) {
    auto victim = cache_.find(lru_.back());
    // The cost is read through the victim's slot, so it must be subtracted before the erase.
    cache_bytes_ -= victim->second.block->cost;
    cache_.erase(victim);
    lru_.pop_back();
  }
  return b;
}

// Gathers what the block holds for ordinal i, which must be below b.paths.size(). The entry's
// extents are left unset here; Lookup fills them once it has interpreted the extent record.
base::Result<LookupMetadataResult> Reader::MetadataAt(const DecodedBlock& b,
                                                      size_t i) const {
  auto rec = b.extents.Record(static_cast<uint32_t>(i));
  if (!rec) return base::Fail(kErrInvalidCount);
  auto extra = b.extras.Extras(static_cast<uint32_t>(i));
  if (!extra) return base::Fail(kErrInvalidCount);
  LookupMetadataResult r;
  const format::MetaItemRecordV1& it = b.items[i];
  r.item = it;
  r.path = b.paths[i];
  r.extent_record = **rec;
  r.extra = *extra;
  Entry& e = r.entry;
  e.path = r.path;
  e.kind = it.kind;
  e.flags = it.flags;
  e.mode = it.mode;
  e.uid = it.uid;
  e.gid = it.gid;
  e.attr_flags = it.attr_flags;
  e.mtime = it.mtime;
  e.size = it.size;
  e.backup_state = it.backup_state;
  e.warning_kind = it.warning_kind;
  e.content_hash = it.content_hash;
  e.extra_tlvs = r.extra;
  return r;
}

// The path-order descriptors that may hold `path` with some kind k (first
// key <= (path, k) <= last key; a key that cannot be made bounds nothing),
// in stored order.
std::vector<size_t> Reader::PathOrderCandidates(std::string_view path) const {
  std::vector<size_t> out;
  // A path from which no key can be built as a file yields no candidates, and the caller then
  // reports it as not found instead of as an error.
  auto probe = NewEntryKey(path, format::kItemFile);
  if (!probe) return out;
  // The kind takes part in the ordering, so the same path with different kinds may fall into
  // different blocks; hence one search for each kind value from 1 to 4.
  if (po_sorted_) {
    // Disjoint ascending blocks: per kind, only the first block whose last
    // key is not below the search key can hold it.
    for (ItemKind k = 1; k <= 4; ++k) {
      auto it = std::partition_point(
          po_descs_.begin(), po_descs_.end(), [&](const PathOrderDesc& d) {
            return CompareEntryKeysV1(d.last->path, d.last->kind, path, k) < 0;
          });
      if (it != po_descs_.end() &&
          CompareEntryKeysV1(it->first->path, it->first->kind, path, k) <= 0) {
        out.push_back(it->index);
      }
    }
    // Several kinds can select the same block, and not necessarily in ascending position. Hits 5,
    // 5, 2, 5 become 2, 5, so each block is visited once and in stored order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // With overlapping or incomplete bounds, each descriptor has to be tested by itself. The break
  // after a match keeps a descriptor from being added once per kind.
  for (const PathOrderDesc& d : po_descs_) {
    for (ItemKind k = 1; k <= 4; ++k) {
      bool lo = !d.first ||
                CompareEntryKeysV1(d.first->path, d.first->kind, path, k) <= 0;
      bool hi = !d.last ||
                CompareEntryKeysV1(path, k, d.last->path, d.last->kind) <= 0;
      if (lo && hi) {
        out.push_back(d.index);
        break;
      }
    }
  }
  return out;
}

// Looks for the path under any kind and returns the block with the item's position. A null block
// means not found, as distinct from an error, so callers test first before they use second.
base::Result<std::pair<Reader::BlockPtr, size_t>> Reader::FindPathOrderV1(
    const base::Context& ctx, std::string_view path) {
  for (size_t di : PathOrderCandidates(path)) {
    const format::MetaBlockDescV1& d = index_.descs()[di];
    auto b = LoadBlock(ctx, d.block_id);
    if (!b) return base::Fail(b.error());
    for (ItemKind k = 1; k <= 4; ++k) {
      // Only the path is compared afterwards, so landing on the same path with a different kind
      // also counts as a match.
      size_t i = (*b)->LowerBoundEntryKey(path, k);
      if (i < (*b)->paths.size() && (*b)->paths[i] == path)
        return std::make_pair(*b, i);
    }
  }
  // Candidates were chosen by key range alone, so having loaded them does not imply that the path
  // exists.
  return std::make_pair(BlockPtr(), size_t{0});
}

// Searches the byte-ordered blocks first and the path-order blocks only if those had no match, so
// a byte-ordered entry takes precedence in an index holding both.
base::Result<LookupMetadataResult> Reader::LookupMetadata(
    const base::Context& ctx, std::string_view path) {
  // The result serves only as a check; the searches below use the path exactly as passed in.
  auto cp = CanonicalPath(path);
  if (!cp) return base::Fail(cp.error());
  for (const format::MetaBlockDescV1& d : index_.descs()) {
    if (d.IsPathOrderV1() || !(d.first_path <= path && path <= d.last_path))
      continue;
    auto b = LoadBlock(ctx, d.block_id);
    if (!b) return base::Fail(b.error());
    size_t i = (*b)->LowerBoundBytes(path);
    // A miss goes on to the next descriptor, since a range that covers the path does not prove
    // that the block contains it.
    if (i < (*b)->paths.size() && (*b)->paths[i] == path)
      return MetadataAt(**b, i);
  }
  auto found = FindPathOrderV1(ctx, path);
  if (!found) return base::Fail(found.error());
  if (!found->first) return base::Fail(kErrMetadataNotFound);
  return MetadataAt(*found->first, found->second);
}

// Extends LookupMetadata with the complete extent list, whichever way the extent record stores it.
// An item with no extents succeeds with an empty list, while an unknown record kind fails.
base::Result<LookupResult> Reader::Lookup(const base::Context& ctx,
                                          std::string_view path) {
  auto md = LookupMetadata(ctx, path);
  if (!md) return base::Fail(md.error());
  LookupResult r;
  switch (md->extent_record.kind) {
    case format::kExtentRecordNone:
      break;
    case format::kExtentRecordInline:
      r.extents = md->extent_record.inline_extents;
      break;
    case format::kExtentRecordExternal: {
      if (!md->extent_record.external) {
        return base::Fail(
            WithDetail(kErrInvalidSection, "missing external extent pointer"));
      }
      // Offset 0 with the maximum length requests the extents of the whole file.
      auto all = ResolveExtentsForRange(ctx, *resolver_, md->extent_record, 0,
                                        UINT64_MAX);
      if (!all) return base::Fail(all.error());
      r.extents = std::move(*all);
      break;
    }
    default:
      return base::Fail(WithDetail(kErrInvalidSection, "extent kind"));
  }
  // The entry is moved before its extents are assigned, as the move would otherwise overwrite
  // them. Entry and result end up with the same list.
  r.entry = std::move(md->entry);
  r.entry.extents = r.extents;
  r.item = md->item;
  r.path = std::move(md->path);
  r.extra = std::move(md->extra);
  return r;
}

// Passes the extent record straight to range resolution, without first building the full list as
// Lookup does.
base::Result<std::vector<InlineExtentV1>> Reader::ExtentsForRange(
    const base::Context& ctx, std::string_view path, uint64_t offset,
    uint64_t length) {
  auto md = LookupMetadata(ctx, path);
  if (!md) return base::Fail(md.error());
  return ResolveExtentsForRange(ctx, *resolver_, md->extent_record, offset,
                                length);
}

// Maps a file offset to the extent covering it by scanning the full list from Lookup. An offset in
// a gap or past the last extent is an error, not an empty mapping.
base::Result<ExtentMapping> Reader::ExtentAt(const base::Context& ctx,
                                             std::string_view path,
                                             uint64_t offset) {
  auto r = Lookup(ctx, path);
  if (!r) return base::Fail(r.error());
  for (const InlineExtentV1& e : r->extents) {
    // Subtracting after the first test cannot underflow, and it avoids an overflow that
    // file_offset + plain_length could cause. For an extent at 4096 of length 1000, offset 5095
    // matches and 5096 does not.
    if (e.file_offset <= offset && offset - e.file_offset < e.plain_length) {
      ExtentMapping m;
      m.extent = e;
      m.offset_in_extent = offset - e.file_offset;
      // Only the plaintext position advances with the offset. With file_offset 4096 and
      // chunk_plain_offset 200, offset 4100 gives 4 into the extent and 204 in the chunk; the
      // cipher and package fields are passed on unchanged.
      m.chunk_plain_offset = e.chunk_plain_offset + m.offset_in_extent;
      m.chunk_cipher_offset = e.chunk_cipher_offset;
      m.dare_package_index = e.dare_package_index;
      m.dare_package_offset = e.dare_package_offset;
      return m;
    }
  }
  return base::Fail(
      WithDetail(kErrInvalidSection, "file offset outside extents"));
}

// Directory listing.

using format::kErrInvalidCount;

namespace {

// Special-file and symlink fields from an item's TLVs.
base::Error FillDirEntry(DirEntry& d, std::span<const ExtraTLVV1> tlvs) {
  if (d.kind == format::kItemSymlink) {
    auto t = RequiredSymlinkTargetFromTLVs(tlvs);
    if (!t) return t.error();
    d.symlink_target = std::move(*t);
  } else if (d.kind == format::kItemSpecial) {
    auto sp = SpecialPolicyFromTLVs(tlvs);
    if (sp.err) return sp.err;
    if (sp.found) {
      d.special_kind = sp.value.special_kind;
      d.policy = sp.value.policy;
      d.critical = sp.value.critical;
    }
    auto dev = DeviceNodeFromTLVs(tlvs);
    if (dev.err) return dev.err;
    if (dev.found) {
      d.device_major = dev.value.major;
      d.device_minor = dev.value.minor;
    }
  }
  return {};
}

// dir + "/" + first component of the rest + "/", when path lies deeper
// than a direct child of dir; empty otherwise.
std::string ChildSubtreePrefix(std::string_view path, std::string_view dir) {
  // For dir "a", path "a/b/c" gives "a/b/", while the direct child "a/b" gives an empty string.
  // "ab/c" is rejected because the byte after the dir prefix is not a slash. With an empty dir,
  // "a/b" gives "a/".
  std::string_view rest = path;
  if (!dir.empty()) {
    if (path.size() <= dir.size() || !path.starts_with(dir) ||
        path[dir.size()] != '/')
      return {};
    rest = path.substr(dir.size() + 1);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string out;
  if (!dir.empty()) {
    out.append(dir);
    out.push_back('/');
  }
  out.append(rest.substr(0, slash + 1));
  return out;
}

}  // namespace

// Chooses the listing routine from the block orders present in the index. An index with no
// descriptors goes to ListDirLex.
base::Result<std::vector<DirEntry>> Reader::ListDir(const base::Context& ctx,
                                                    std::string_view dir) {
  bool any_po = false, any_lex = false;
  for (const format::MetaBlockDescV1& d : index_.descs()) {
    (d.IsPathOrderV1() ? any_po : any_lex) = true;
  }
  if (any_po && !any_lex) return ListDirPathOrderImpl(ctx, dir);
  if (any_po && any_lex) return ListDirMixed(ctx, dir);
  return ListDirLex(ctx, dir);
}

// Goes directly to the path-order listing, so entries in byte-ordered blocks are not considered.
base::Result<std::vector<DirEntry>> Reader::ListDirPathOrderV1(
    const base::Context& ctx, std::string_view dir) {
  return ListDirPathOrderImpl(ctx, dir);
}

// Lists direct children from byte-ordered blocks. Descendants of a child directory lie between its
// siblings in this order, so the scan jumps over each such subtree instead of reading through it.
base::Result<std::vector<DirEntry>> Reader::ListDirLex(const base::Context& ctx,
                                                       std::string_view dir) {
  if (!dir.empty()) {
    // A named directory must exist and be a directory, which separates an empty directory from a
    // missing one. The root is listed without a lookup.
    auto r = Lookup(ctx, dir);
    if (!r) return base::Fail(r.error());
    if (r->item.kind != format::kItemDir)
      return base::Fail(kErrMetadataNotFound);
  }
  const std::string prefix =
      dir.empty() ? std::string() : std::string(dir) + "/";
  // An empty end is treated as no upper limit, which is why each use tests for emptiness first.
  const std::string end = format::PrefixUpperBound(prefix);
  // Keyed by path, so the output comes out in byte order and a path met again replaces the earlier
  // entry.
  std::map<std::string, DirEntry> found;
  // Lower limit of what is still worth reading. It outlives the current block, so later blocks
  // lying wholly inside a skipped subtree are not even loaded.
  std::string skip;
  for (const format::MetaBlockDescV1& d : index_.QueryPrefix(prefix)) {
    if (d.IsPathOrderV1()) continue;
    if (!end.empty() && d.first_path >= end) break;
    if (!skip.empty() && d.last_path < skip) continue;
    auto b = LoadBlock(ctx, d.block_id);
    if (!b) return base::Fail(b.error());
    const DecodedBlock& blk = **b;
    // Starts at whichever is greater, the beginning of the directory or the end of the last
    // skipped subtree.
    size_t i = blk.LowerBoundBytes(std::max<std::string_view>(prefix, skip));
    while (i < blk.paths.size()) {
      const std::string& p = blk.paths[i];
      if (!end.empty() && p >= end) break;
      auto [name, ok] = DirectChildOf(p, dir);
      if (ok) {
        DirEntry de;
        de.path = p;
        de.name = std::string(name);
        de.kind = blk.items[i].kind;
        de.backup_state = blk.items[i].backup_state;
        de.size = blk.items[i].size;
        if (de.kind == format::kItemSymlink ||
            de.kind == format::kItemSpecial) {
          auto tl = blk.extras.Extras(static_cast<uint32_t>(i));
          if (!tl) return base::Fail(kErrInvalidCount);
          if (auto e = FillDirEntry(de, *tl)) return base::Fail(e);
        }
        found[p] = std::move(de);
        ++i;
        continue;
      }
      std::string sub = ChildSubtreePrefix(p, dir);
      if (!sub.empty()) {
        std::string sub_end = format::PrefixUpperBound(sub);
        if (sub_end.empty()) break;  // the subtree runs to the end of the order
        if (skip.empty() || sub_end > skip) skip = sub_end;
        size_t j = blk.LowerBoundBytes(sub_end);
        // The fallback to i + 1 guarantees progress even if the search does not land beyond the
        // current item.
        i = j > i ? j : i + 1;
        continue;
      }
      ++i;
    }
  }
  std::vector<DirEntry> out;
  out.reserve(found.size());
  for (auto& [p, de] : found) out.push_back(std::move(de));
  return out;
}

// Lists direct children from path-order blocks, where they are expected to form one consecutive
// run that may continue across blocks. It finds the start of the run and reads until the first
// item that does not belong.
base::Result<std::vector<DirEntry>> Reader::ListDirPathOrderImpl(
    const base::Context& ctx, std::string_view dir) {
  std::string start_path;
  // Top-level items have depth 0, so the root listing wants 0. For a directory "a" at depth 0,
  // start_path becomes "a/" and the wanted depth is 1, as for "a/b".
  uint32_t want_depth = 0;
  if (!dir.empty()) {
    auto cp = CanonicalPath(dir);
    if (!cp) return base::Fail(cp.error());
    auto found = FindPathOrderV1(ctx, dir);
    if (!found) return base::Fail(found.error());
    if (!found->first) return base::Fail(kErrMetadataNotFound);
    const format::MetaItemRecordV1& it = found->first->items[found->second];
    if (it.kind != format::kItemDir) return base::Fail(kErrMetadataNotFound);
    start_path = std::string(dir) + "/";
    want_depth = uint32_t{it.depth} + 1;
  }
  std::vector<DirEntry> out;
  for (const format::MetaBlockDescV1& d : index_.descs()) {
    if (!d.IsPathOrderV1()) continue;
    if (!dir.empty()) {
      auto last = NewEntryKey(d.last_path, d.PathOrderLastKind());
      // The block ends before the first possible child, so it need not be loaded. If no last key
      // can be built, the block is read rather than skipped.
      if (last && CompareEntryKeysV1(last->path, last->kind, start_path,
                                     format::kItemFile) < 0) {
        continue;
      }
    }
    if (auto e = ctx.Err()) return base::Fail(e);
    auto b = LoadBlock(ctx, d.block_id);
    if (!b) return base::Fail(b.error());
    const DecodedBlock& blk = **b;
    // In a block that continues the run, every key is already past start_path, so the search
    // returns 0 and the listing resumes at the first item.
    size_t i =
        dir.empty() ? 0 : blk.LowerBoundEntryKey(start_path, format::kItemFile);
    for (; i < blk.paths.size(); ++i) {
      if (auto e = ctx.Err()) return base::Fail(e);
      const std::string& p = blk.paths[i];
      const format::MetaItemRecordV1& it = blk.items[i];
      auto [name, ok] = DirectChildOf(p, dir);
      // Ends the whole listing, not just this block. This depends on descriptors being stored in
      // key order, because children in a later block would otherwise be missed.
      if (!ok || it.depth != want_depth ||
          (!dir.empty() && !p.starts_with(start_path))) {
        return out;
      }
      DirEntry de;
      de.path = p;
      de.name = std::string(name);
      de.kind = it.kind;
      de.backup_state = it.backup_state;
      de.size = it.size;
      if (de.kind == format::kItemSymlink || de.kind == format::kItemSpecial) {
        auto tl = blk.extras.Extras(static_cast<uint32_t>(i));
        if (!tl) return base::Fail(kErrInvalidCount);
        if (auto e = FillDirEntry(de, *tl)) return base::Fail(e);
      }
      out.push_back(std::move(de));
    }
  }
  return out;
}

// Lists both kinds of block and merges the results. Not found from one side is tolerated, as the
// directory may be recorded only in the other; any other error ends the call.
base::Result<std::vector<DirEntry>> Reader::ListDirMixed(
    const base::Context& ctx, std::string_view dir) {
  auto lex = ListDirLex(ctx, dir);
  if (!lex && !base::Is(lex.error(), kErrMetadataNotFound))
    return base::Fail(lex.error());
  auto po = ListDirPathOrderImpl(ctx, dir);
  if (!po && !base::Is(po.error(), kErrMetadataNotFound))
    return base::Fail(po.error());
  std::map<std::string, DirEntry> merged;
  if (lex) {
    for (DirEntry& d : *lex) merged[d.path] = std::move(d);
  }
  if (po) {
    // Runs second, so the path-order entry replaces a byte-ordered one with the same path.
    for (DirEntry& d : *po) merged[d.path] = std::move(d);
  }
  // Fails only when neither side knew the directory; one that exists but has no children returns
  // an empty list.
  if (merged.empty() && !lex && !po) return base::Fail(kErrMetadataNotFound);
  struct Item {
    DirEntry d;
    bool valid;
  };
  std::vector<Item> items;
  items.reserve(merged.size());
  for (auto& [p, d] : merged) {
    // Must be computed before the next statement moves d away, and storing it spares the
    // comparator from building keys on every comparison.
    bool valid = static_cast<bool>(NewEntryKey(d.path, d.kind));
    items.push_back({std::move(d), valid});
  }
  // A strict weak order: entries with valid keys in path order v1, then any
  // others by bytes (mixing the two comparisons pair by pair would not be
  // transitive).
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.valid != b.valid) return a.valid;
    if (!a.valid) return a.d.path < b.d.path;
    return CompareEntryKeysV1(a.d.path, a.d.kind, b.d.path, b.d.kind) < 0;
  });
  std::vector<DirEntry> out;
  out.reserve(items.size());
  for (Item& it : items) out.push_back(std::move(it.d));
  return out;
}

}  // namespace reduvoduvi::metadata
