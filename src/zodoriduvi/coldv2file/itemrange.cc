/*
 * Turns item numbers of an on-disk index into paths, works out which runs of items a directory or
 * a resume key selects, and scans the name stems block by block. Range functions bisect over
 * sorted path keys, and the paths they probe come from QueryPaths, which remembers the last
 * directory chain so that neighbouring items need few name reads. StemFiles owns the opened stem
 * files, some of them optional, and BatchedNameReader reads through them. A block has to be loaded
 * before its records are asked for, and loading another replaces the text that earlier stems point
 * into.
 */
#include "zodoriduvi/coldv2file/itemrange.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::coldv2file {

namespace {

// Appends the offset of every NUL of `text` to *out, in order.
void AppendZeroOffsets(std::string_view text, std::vector<uint32_t>* out) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Every stem of a scanned block ends in one: sixteen bytes at a time
  // instead of one search per stem.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Bit b of the mask stands for byte i + b. NULs at bytes 3 and 9 give 0x208, so i + 3 is
    // pushed first and i + 9 second, which keeps the offsets ascending.
    auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, zero)));
    while (m != 0) {
      out->push_back(static_cast<uint32_t>(i + __builtin_ctz(m)));
      // Clears the lowest set bit, so the loop runs once per NUL and not once per byte.
      m &= m - 1;
    }
  }
#endif
  // Takes the last fewer than sixteen bytes, or the whole text where SSE2 is not built in.
  for (; i < n; ++i) {
    if (p[i] == '\0') out->push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace

// Returns the first position at or after `from` where the token starts, or npos. Tokens of zero or
// one byte, and tokens longer than what is left, go to the plain find at the end, so the vector
// part may count on a first and a last byte that are distinct positions.
size_t FindToken(std::string_view text, std::string_view token, size_t from) {
  const size_t k = token.size();
#if defined(__SSE2__)
  // A short token such as "__" has a first byte common in names, on which
  // a search byte by byte stops over and over: positions are taken sixteen
  // at a time where both the first and the last byte of the token match,
  // and only those are compared.
  if (k >= 2 && k <= text.size() && from <= text.size() - k) {
    const char* p = text.data();
    const size_t end = text.size() - k + 1;  // past the last start
    const __m128i first = _mm_set1_epi8(token.front());
    const __m128i last = _mm_set1_epi8(token.back());
    size_t i = from;
    // The second load reads up to byte i + k + 14, and i + 16 <= end keeps that below text.size().
    // With 20 bytes of text and k = 2, end is 19: one round covers starts 0 to 15, and starts 16
    // to 18 are left to the loop below.
    for (; i + 16 <= end; i += 16) {
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k - 1));
      auto m = static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (m != 0) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
        // Both outer bytes already match, so only the k - 2 between them are compared. For a
        // two-byte token that is zero bytes, which memcmp reports as equal.
        if (std::memcmp(p + at + 1, token.data() + 1, k - 2) == 0) return at;
        m &= m - 1;
      }
    }
    for (; i < end; ++i) {
      if (p[i] == token.front() && p[i + k - 1] == token.back() &&
          std::memcmp(p + i + 1, token.data() + 1, k - 2) == 0) {
        return i;
      }
    }
    return std::string_view::npos;
  }
#endif
  return text.find(token, from);
}

namespace {

// Ranges are half-open, so one whose start has reached its end holds nothing and is not stored.
void AddRange(std::vector<RecordRange>* out, uint64_t start, uint64_t end) {
  if (start < end) out->push_back({start, end});
}

// Returns the ranges ascending and disjoint, which InRange relies on. Ranges that only touch are
// joined too: [0,3), [3,5) and [4,9) become [0,9).
std::vector<RecordRange> MergeRanges(std::vector<RecordRange> in) {
  std::sort(in.begin(), in.end(),
            [](const RecordRange& a, const RecordRange& b) {
              return a.start < b.start;
            });
  std::vector<RecordRange> out;
  for (const RecordRange& r : in) {
    // NameRanges may push a start past its range's end, so empty and inverted ranges are expected
    // here.
    if (r.start >= r.end) continue;
    if (out.empty() || r.start > out.back().end) {
      out.push_back(r);
    } else {
      out.back().end = std::max(out.back().end, r.end);
    }
  }
  return out;
}

// The first key after every key that begins with `prefix`; empty when there
// is none.
std::string PrefixSuccessor(std::string prefix) {
  // A byte of 0xFF cannot be raised, so it is dropped and the byte before it is raised instead:
  // "a\xFF" gives "b". A prefix of nothing but 0xFF ends up empty, and SubtreeRanges then runs to
  // the last item.
  while (!prefix.empty() && static_cast<uint8_t>(prefix.back()) == 0xFF) {
    prefix.pop_back();
  }
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

}  // namespace

// ---- bounds ----

bool NameSearchBounds::MatchesPath(std::string_view path,
                                   pathorder::Kind kind) const {
  if (!dir.path.empty() && !pathorder::IsInSubtree(path, kind, dir.path))
    return false;
  if (!after_key.empty()) {
    thread_local std::string key;
    // The key buffer is kept per thread, so testing many paths reuses its storage.
    pathorder::SortableKeyInto(&key, path, kind);
    // The comparison is strict: the entry whose key equals after_key is itself left out.
    if (!(key > after_key)) return false;
  }
  return true;
}

// range_index only moves forward, so records must be asked for in ascending order. With ranges
// [2,4) and [8,9), asking for 5 moves on to the second range, and a later question about 3 is then
// answered with false.
bool NameSearchBounds::InRange(uint64_t r) {
  // Without computed ranges every record passes, unless range_enabled is set, in which case none
  // does.
  if (!ranges) return !range_enabled;
  while (range_index < ranges->size() && (*ranges)[range_index].end <= r) {
    ++range_index;
  }
  return range_index < ranges->size() && r >= (*ranges)[range_index].start;
}

// ---- paths ----

std::optional<uint32_t> QueryPaths::ReadWordRecord(const InputFile* file,
                                                   NameBlockCache* cache,
                                                   bool* ready,
                                                   uint64_t index) {
  // One reader serves both compact files, so their records must have the same size for the offset
  // arithmetic below to hold.
  static_assert(kItemPathRecordSize == 4 && kItemParentRecordSize == 4);
  if (!*ready) {
    *ready = true;
    // Checked against item.bin's count and their own size when the index
    // was opened.
    *cache = NameBlockCache(file, kHeaderSize + primary_.Count() * uint64_t{4},
                            item_blocks_);
  }
  // A record never spans two blocks: both start at multiples of four.
  const uint64_t at = kHeaderSize + index * uint64_t{4};
  // An empty result is not an error: the callers take the slower way through the full records
  // instead.
  if (index >= primary_.Count() || at >= cache->size()) return std::nullopt;
  auto bytes = cache->Bytes(at);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  return GetU32(bytes->data());
}

base::Result<ItemRecord> QueryPaths::ReadPathRecord(uint64_t index) {
  if (std::optional<uint32_t> v =
          ReadWordRecord(item_paths_file_, &paths_, &paths_ready_, index)) {
    ItemRecord r;
    // The low two bits are the kind and the upper thirty the name offset: 401 is offset 100 with
    // kind 1.
    r.name_offset = *v >> 2;
    r.kind = static_cast<Kind>(*v & 3);
    return r;
  }
  // Read alone, so that errors are the reader's own.
  return primary_.ReadItem(index);
}

// Reads the full record through the block cache, and leaves whatever the cache cannot serve to the
// primary reader, whose errors are then the ones reported.
base::Result<ItemRecord> QueryPaths::ReadItem(uint64_t index) {
  if (!items_ready_) {
    // Set before the size is known, so a failed size lookup is not repeated for every item.
    items_ready_ = true;
    auto size = primary_.item_file().Size();
    if (size) {
      // The cache ends where the counted records end, even if the file goes on after them.
      const uint64_t want =
          kHeaderSize + primary_.Count() * uint64_t{kItemRecordSize};
      items_ = NameBlockCache(&primary_.item_file(), std::min(*size, want),
                              item_blocks_);
    }
  }
  const uint64_t offset = kHeaderSize + index * uint64_t{kItemRecordSize};
  // The size is tested before the subtraction, which would wrap around for a cache smaller than
  // one record.
  if (index >= primary_.Count() || items_.size() < kItemRecordSize ||
      offset > items_.size() - kItemRecordSize) {
    return primary_.ReadItem(index);
  }
  char rec[kItemRecordSize];
  size_t got = 0;
  // Unlike the four-byte records, one of these may straddle two cache blocks, so it is put
  // together from as many pieces as it takes.
  while (got < sizeof rec) {
    auto bytes = items_.Bytes(offset + got);
    if (!bytes) return primary_.ReadItem(index);
    const size_t n = std::min(bytes->size(), sizeof rec - got);
    std::copy_n(bytes->data(), n, rec + got);
    got += n;
  }
  return DecodeItemRecord(rec);
}

// Walks from the item's name record up through its parents, then joins the names from the top
// down. names_[0] is the item's own name and higher slots are directories, the deepest first. The
// remembered chain is changed only after the whole walk has succeeded, so a failed read leaves it
// usable.
base::Result<pathorder::Entry> QueryPaths::Read(uint64_t index,
                                                ItemRecord* item_out) {
  if (names_file_ == nullptr) return primary_.ReadPath(index, item_out);
  // The compact path records serve whoever needs no more than they hold.
  auto item =
      item_paths_file_ != nullptr && (paths_only_ || item_out == nullptr)
          ? ReadPathRecord(index)
          : ReadItem(index);
  if (!item) return base::Fail(item.error());
  // When the compact records served the read, only the name offset and the kind were filled in,
  // which is why that way is taken only if paths_only_ is set or no record is wanted.
  if (item_out != nullptr) *item_out = *item;
  size_t depth = 0;
  uint64_t offset = item->name_offset;
  size_t kept = 0;  // directories of the last chain that this item shares
  while (true) {
    // A chain cannot have more links than there are items, so a longer one must loop; without this
    // bound corrupt parents would keep the walk going forever.
    if (depth > primary_.Count() + 1) {
      return base::Fail(CorruptError(
          fmt::format("coldv2file: parent chain cycle at item {}", index)));
    }
    // names_ and refs_ grow in step and never shrink here, so the strings' storage is used again
    // by later reads.
    if (names_.size() <= depth) {
      names_.emplace_back();
      refs_.push_back(0);
    }
    std::string& name = names_[depth];
    auto raw = DecodeNameRecordAt(blocks_, offset, &name);
    if (!raw) return base::Fail(raw.error());
    if (!IsStorableName(name)) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: corrupt name record at offset {}: invalid name {}",
          offset, base::Quote(name))));
    }
    ++depth;
    // A parent is stored as its record's offset plus one, which leaves zero to mean the top.
    if (raw->parent == 0) break;
    // Items read in path order share most of their directories with the
    // last one: the walk stops at the first directory of its chain, whose
    // own chain up to the root was read and checked then. The deepest
    // directories are the likeliest, so they are looked at first.
    const auto hit =
        std::find(chain_refs_.rbegin(), chain_refs_.rend(), raw->parent);
    if (hit != chain_refs_.rend()) {
      // Counts the directories from the root down to the hit, the hit included. If the last chain
      // was a, a/b, a/b/c and the parent is the record of b, kept is 2.
      kept = static_cast<size_t>(chain_refs_.rend() - hit);
      break;
    }
    // Exactly 2^63 still passes, since the offset taken from it is one less and fits a signed
    // 64-bit number.
    if (raw->parent > (uint64_t{1} << 63)) {
      return base::Fail(
          CorruptError("coldv2file: parent offset overflows int64"));
    }
    offset = raw->parent - 1;
    if (refs_.size() <= depth) {
      names_.emplace_back();
      refs_.push_back(0);
    }
    // Remembers the reference that led to this directory; it becomes the directory's entry in
    // chain_refs_, which later walks search.
    refs_[depth] = raw->parent;
  }
  pathorder::Entry e;
  e.kind = item->kind;
  if (depth == 1 && kept == 0) {
    // An item at the top: its name is its path, and the chain in hand
    // stays for the items after it.
    e.path = names_[0];
    return e;
  }
  // Cuts the chain back to the shared directories. After a/b/c with ends 1, 3, 5, an item a/b/x/f
  // keeps two entries and the path "a/b"; the loop then appends "/x", and the ends are 1, 3, 5
  // again.
  chain_refs_.resize(kept);
  chain_ends_.resize(kept);
  chain_path_.resize(kept == 0 ? 0 : chain_ends_[kept - 1]);
  // Runs from the outermost new directory inwards and stops before slot 0, because the item's own
  // name does not belong to the chain.
  for (size_t i = depth; i-- > 1;) {
    if (!chain_path_.empty()) chain_path_.push_back('/');
    chain_path_.append(names_[i]);
    chain_refs_.push_back(refs_[i]);
    chain_ends_.push_back(chain_path_.size());
  }
  e.path.reserve(chain_path_.size() + 1 + names_[0].size());
  e.path.append(chain_path_);
  e.path.push_back('/');
  e.path.append(names_[0]);
  return e;
}

// Builds the path of an item whose stem and extension the caller already has, so often only its
// directory is needed. Where the compact parent and directory files cannot serve, Read does the
// whole work.
base::Result<pathorder::Entry> QueryPaths::ReadMatch(uint64_t index,
                                                     std::string_view stem,
                                                     std::string_view extension,
                                                     ItemRecord* item_out) {
  if (!paths_only_ || parents_file_ == nullptr || dir_names_file_ == nullptr ||
      index >= primary_.Count()) {
    return Read(index, item_out);
  }
  const std::optional<uint32_t> word =
      ReadWordRecord(parents_file_, &parents_, &parents_ready_, index);
  if (!word) return Read(index, item_out);
  const uint32_t v = *word;
  pathorder::Entry e;
  // The word holds the kind in its low two bits and a reference from bit 3 up; like a parent, the
  // reference is an offset plus one, with zero for none.
  e.kind = static_cast<Kind>(v & 3);
  uint64_t ref = v >> 3;
  // With the flag set, the caller's stem and extension spell the name and the reference is the
  // directory. Otherwise the reference is the item's own record, whose parent takes its place
  // further down.
  if ((v & kItemParentPlainName) == 0) {
    // The name as stored, from the item's own record there.
    if (ref == 0) {
      return base::Fail(CorruptError(
          fmt::format("coldv2file: item {} has no name record in {}", index,
                      kDirNameFile)));
    }
    auto raw = DecodeNameRecordAt(dirs_, ref - 1, &leaf_);
    if (!raw) return base::Fail(raw.error());
    if (!IsStorableName(leaf_)) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: corrupt name record at offset {} of {}: invalid name "
          "{}",
          ref - 1, kDirNameFile, base::Quote(leaf_))));
    }
    // The stem now views leaf_, which the directory walk does not touch, as that decodes into
    // names_.
    stem = leaf_;
    extension = {};
    ref = raw->parent;
  }
  if (item_out != nullptr) {
    *item_out = ItemRecord();
    // Callers get the kind alone here; the other fields are those of a fresh record.
    item_out->kind = e.kind;
  }
  // No directory above the item: the name is the whole path, and the remembered chain is left as
  // it is for later items.
  if (ref == 0) {
    e.path.reserve(stem.size() + extension.size());
    e.path.append(stem);
    e.path.append(extension);
    return e;
  }
  // The directories from the item's own up, until one of the last chain.
  size_t depth = 0;
  size_t kept = 0;
  while (true) {
    // The chain is searched before anything is read, so the next item of the same directory finds
    // its parent at once and reads no directory record at all. This chain is separate from the one
    // in Read because its references are offsets into another file.
    const auto hit =
        std::find(dir_chain_refs_.rbegin(), dir_chain_refs_.rend(), ref);
    if (hit != dir_chain_refs_.rend()) {
      kept = static_cast<size_t>(dir_chain_refs_.rend() - hit);
      break;
    }
    // More directories than items can only come from a loop in the parents.
    if (depth > primary_.Count()) {
      return base::Fail(CorruptError(
          fmt::format("coldv2file: directory chain cycle at item {}", index)));
    }
    if (names_.size() <= depth) {
      names_.emplace_back();
      refs_.push_back(0);
    }
    std::string& name = names_[depth];
    auto raw = DecodeNameRecordAt(dirs_, ref - 1, &name);
    if (!raw) return base::Fail(raw.error());
    if (!IsStorableName(name)) {
      return base::Fail(CorruptError(fmt::format(
          "coldv2file: corrupt name record at offset {} of {}: invalid name "
          "{}",
          ref - 1, kDirNameFile, base::Quote(name))));
    }
    // Slot 0 is a directory here, not the item's name as in Read, so the joining loop below runs
    // down to 0 inclusive.
    refs_[depth] = ref;
    ++depth;
    if (raw->parent == 0) break;
    ref = raw->parent;
  }
  // Drops what the two chains do not share. When the item's own directory was found, depth is 0,
  // the loop adds nothing, and the path up to that directory is used as it stands.
  dir_chain_refs_.resize(kept);
  dir_chain_ends_.resize(kept);
  dir_chain_path_.resize(kept == 0 ? 0 : dir_chain_ends_[kept - 1]);
  for (size_t i = depth; i-- > 0;) {
    if (!dir_chain_path_.empty()) dir_chain_path_.push_back('/');
    dir_chain_path_.append(names_[i]);
    dir_chain_refs_.push_back(refs_[i]);
    dir_chain_ends_.push_back(dir_chain_path_.size());
  }
  e.path.reserve(dir_chain_path_.size() + 1 + stem.size() + extension.size());
  e.path.append(dir_chain_path_);
  e.path.push_back('/');
  e.path.append(stem);
  e.path.append(extension);
  return e;
}

// ---- ranges ----

base::Result<uint64_t> LowerBoundKey(const PrimaryReader& primary,
                                     QueryPaths& paths, std::string_view key,
                                     SearchMetrics* metrics) {
  // Returns the first item whose key is not less than `key`, or the item count if there is none.
  // The samples narrow the search, and the bisection reads one path per step: 64 candidate items
  // take at most 7 reads.
  const uint64_t count = primary.Count();
  const auto& samples = primary.samples();
  auto [start, pos] = SearchPathSamples(samples, key);
  uint64_t lo = std::min(start, count);
  // The next sample's key is greater than `key`, so the answer lies at or
  // before its item; items between two samples are in key order, so
  // bisection finds it with a few path reads instead of up to a stride.
  uint64_t hi = count;
  const size_t next = static_cast<size_t>(pos + 1);
  if (next < samples.size()) hi = std::min(samples[next].item_index, count);
  // An upper bound below the lower one cannot be right, so the search widens to the last item.
  if (hi < lo) hi = count;
  std::string k;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (metrics) ++metrics->range_paths_read;
    auto e = paths.Read(mid);
    if (!e) return base::Fail(e.error());
    pathorder::SortableKeyInto(&k, e->path, e->kind);
    if (k < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Collects the item at `dir` itself, as a file or as a directory, and everything below it. These
// need not lie next to each other in key order, so each is looked up on its own and the results
// are merged.
base::Result<std::vector<RecordRange>> SubtreeRanges(
    const PrimaryReader& primary, QueryPaths& paths, std::string_view dir,
    SearchMetrics* metrics) {
  const uint64_t count = primary.Count();
  std::vector<RecordRange> out;
  if (dir.empty()) {
    AddRange(&out, 0, count);
    return out;
  }
  std::string k;
  for (pathorder::Kind kind : {pathorder::kKindFile, pathorder::kKindDir}) {
    const std::string key = pathorder::SortableKey(dir, kind);
    auto lb = LowerBoundKey(primary, paths, key, metrics);
    if (!lb) return base::Fail(lb.error());
    // The lower bound may be some later item when `dir` has no entry of this kind, so the key
    // found is read back and must be equal.
    if (*lb < count) {
      if (metrics) ++metrics->range_paths_read;
      auto e = paths.Read(*lb);
      if (!e) return base::Fail(e.error());
      pathorder::SortableKeyInto(&k, e->path, e->kind);
      if (k == key) AddRange(&out, *lb, *lb + 1);
    }
  }
  const std::string prefix = pathorder::DescendantsPrefix(dir);
  auto start = LowerBoundKey(primary, paths, prefix, metrics);
  if (!start) return base::Fail(start.error());
  // The descendants end where the first key beyond their common prefix begins; an empty successor
  // leaves the end at the item count.
  const std::string succ = PrefixSuccessor(prefix);
  uint64_t end = count;
  if (!succ.empty()) {
    auto e = LowerBoundKey(primary, paths, succ, metrics);
    if (!e) return base::Fail(e.error());
    end = *e;
  }
  AddRange(&out, *start, end);
  // An entry directly before its descendants is joined to them: [10,11) and [11,20) come back as
  // [10,20).
  return MergeRanges(std::move(out));
}

base::Result<RecordRange> DirectChildRange(const PrimaryReader& primary,
                                           QueryPaths& paths,
                                           std::string_view dir) {
  // Children carry the file or directory tag ("1", "3") right after the
  // directory's descendants prefix; deeper items the ancestor tag ("5").
  const std::string prefix = pathorder::DescendantsPrefix(dir);
  auto start = LowerBoundKey(primary, paths, prefix, nullptr);
  if (!start) return base::Fail(start.error());
  auto end = LowerBoundKey(primary, paths, prefix + "5", nullptr);
  if (!end) return base::Fail(end.error());
  // An end before the start becomes an empty range rather than an inverted one.
  return RecordRange{*start, std::max(*start, *end)};
}

base::Result<std::vector<RecordRange>> NameRanges(const PrimaryReader& primary,
                                                  QueryPaths& paths,
                                                  uint64_t records,
                                                  std::string_view after_key,
                                                  const SNameQuery& q) {
  std::vector<RecordRange> ranges{{0, records}};
  if (!q.dir.empty()) {
    auto sub = SubtreeRanges(primary, paths, q.dir, q.metrics);
    if (!sub) return base::Fail(sub.error());
    ranges = std::move(*sub);
  }
  if (!after_key.empty()) {
    // This bound still lets in an item whose key equals after_key; MatchesPath is what excludes
    // it.
    auto lb = LowerBoundKey(primary, paths, after_key, q.metrics);
    if (!lb) return base::Fail(lb.error());
    // A range lying wholly before the bound gets its start past its end, and the merge below
    // discards it.
    for (RecordRange& r : ranges) r.start = std::max(r.start, *lb);
  }
  return MergeRanges(std::move(ranges));
}

// Finds the first block that ends after `record`, or the block count if none does. With blocks
// [0,100) and [100,200), record 100 gives block 1, since the first block's end is not greater than
// 100. The bisection needs blocks in record order.
base::Result<uint64_t> FirstBlockAfter(const SNameReader& sname,
                                       uint64_t record) {
  uint64_t lo = 0, hi = sname.BlockCount();
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto b = sname.ReadBlock(mid);
    if (!b) return base::Fail(b.error());
    if (b->record_start + b->record_count > record) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// ---- stem files and the batched reader ----

base::Result<StemFiles> StemFiles::Open(const std::string& dir) {
  // The stem text and item files are required, and what was opened is closed again if a later step
  // fails. The extension ids and the compressed text are optional and simply stay null. They come
  // last because their setup uses the open text file and its size.
  StemFiles f;
  auto text = InputFile::Open(base::PathAppend(dir, kSNameFile));
  if (!text) return base::Fail(text.error());
  f.text = std::move(*text);
  auto size = f.text->Size();
  if (!size) {
    base::IgnoreError(f.Close());
    return base::Fail(size.error());
  }
  f.text_size = *size;
  auto items = InputFile::Open(base::PathAppend(dir, kSNameItemFile));
  if (!items) {
    base::IgnoreError(f.Close());
    return base::Fail(items.error());
  }
  f.items = std::move(*items);
  f.ext_ids = OpenExtIds(dir, *f.text);
  f.OpenZText(dir);
  return f;
}

// Takes up the compressed text only if its whole index checks out; with anything amiss the members
// stay unset and blocks are read from the plain text.
void StemFiles::OpenZText(const std::string& dir) {
  auto z = InputFile::Open(base::PathAppend(dir, kSNameZFile));
  if (!z) return;
  auto h = (*z)->ReadHeader();
  auto size = (*z)->Size();
  // The index: 16 bytes a block and the streams' end.
  bool ok = h && size && !ValidateHeader(*h, kSNameZMagic, 0) &&
            h->record_count <= (*size - kHeaderSize) / 16 &&
            *size >= kHeaderSize + 8 + h->record_count * 16;
  std::string index;
  if (ok) {
    // The index sits at the end of the file. For 3 blocks it is 3 * 16 + 8 = 56 bytes: a start and
    // an offset for each, then the position where the streams end. The count was bounded above, so
    // the product cannot overflow.
    const uint64_t n = h->record_count * 16 + 8;
    index.resize(n);
    ok = !(*z)->ReadAt(index.data(), n, *size - n);
  }
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  uint64_t end = 0;
  if (ok) {
    end = GetU64(index.data() + index.size() - 8);
    // The streams must end exactly where the index begins.
    ok = end == *size - index.size();
    uint64_t last_start = 0, last_offset = kHeaderSize;
    for (uint64_t i = 0; ok && i < h->record_count; ++i) {
      const uint64_t start = GetU64(index.data() + i * 16);
      const uint64_t offset = GetU64(index.data() + i * 16 + 8);
      // Starts must strictly ascend because InflateText bisects on them, and offsets must not go
      // back because each stream ends where the next one starts.
      ok = (i == 0 || start > last_start) && offset >= last_offset &&
           offset <= end;
      entries.emplace_back(start, offset);
      last_start = start;
      last_offset = offset;
    }
  }
  if (!ok) {
    base::IgnoreError((*z)->Close());
    return;
  }
  ztext = std::move(*z);
  zindex = std::move(entries);
  zend = end;
  // The mapping serves only to ask which pages are in memory. An empty file cannot be mapped, and
  // after a failed mapping TextCached answers false.
  if (text_size > 0) {
    void* addr =
        ::mmap(nullptr, text_size, PROT_READ, MAP_SHARED, text->fd(), 0);
    if (addr != MAP_FAILED) {
      text_map = std::make_unique<Mapping>();
      text_map->addr = addr;
      text_map->size = text_size;
    }
  }
}

StemFiles::Mapping::~Mapping() {
  if (addr != nullptr) ::munmap(addr, size);
}

// Tells whether every page of the span is in memory already, in which case reading the plain text
// costs less than inflating. The answer is a hint, as pages may be dropped right after it.
bool StemFiles::TextCached(uint64_t offset, uint64_t n) const {
  if (text_map == nullptr || n == 0 || offset > text_map->size ||
      n > text_map->size - offset) {
    return false;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mincore wants a page-aligned address. With pages of 4096, offset 5000 and n = 4000, first is
  // 4096, len is 4904, and two pages are asked about.
  const uint64_t first = offset / page * page;
  const uint64_t len = offset + n - first;
  thread_local std::vector<unsigned char> resident;
  resident.resize((len + page - 1) / page);
  if (::mincore(static_cast<char*>(text_map->addr) + first, len,
                resident.data()) != 0) {
    return false;
  }
  for (const unsigned char r : resident) {
    // Only the lowest bit of each entry says whether the page is resident.
    if ((r & 1) == 0) return false;
  }
  return true;
}

std::unique_ptr<InputFile> StemFiles::OpenExtIds(const std::string& dir,
                                                 const InputFile& text) {
  // Missing (an index built before it existed, or with too many
  // extensions), or not matching the stem files: sname.item.bin serves.
  auto stems = text.ReadHeader();
  if (!stems) return nullptr;
  return OpenCompactFile(base::PathAppend(dir, kSNameExtIdFile),
                         kSNameExtIdMagic, kSNameExtIdRecordSize,
                         stems->record_count);
}

// Closes every file that is open, even after one fails, and returns the first error. Null entries
// are normal: some files are optional, and Open calls this half way through.
base::Error StemFiles::Close() {
  base::Error first;
  text_map.reset();
  for (auto* f : {&text, &items, &ext_ids, &ztext}) {
    if (*f == nullptr) continue;
    base::Error e = (*f)->Close();
    if (!first) first = e;
  }
  return first;
}

// Makes `block` the current one. The loaded flag and the kept token find are dropped first, so
// after a failure the reader refuses records instead of serving stale ones. Stems handed out
// before the call must no longer be used.
base::Error BatchedNameReader::LoadBlock(const SNameBlockRecord& block) {
  loaded_ = false;
  token_hit_valid_ = false;
  stem_ends_.clear();
  if (metrics_) {
    ++metrics_->text_reads;
    metrics_->text_bytes += block.text_end - block.text_start;
  }
  if (block.text_start > block.text_end ||
      block.text_end > UINT64_MAX - kHeaderSize ||
      block.text_end + kHeaderSize > files_.text_size) {
    return CorruptError(
        fmt::format("coldv2file: invalid sname block text span [{},{})",
                    block.text_start, block.text_end));
  }
  const uint64_t text_size = block.text_end - block.text_start;
  // A block holds a few thousand names; the stems' ends are kept as 32-bit
  // offsets into its text.
  if (text_size > UINT32_MAX) {
    return CorruptError(
        fmt::format("coldv2file: sname block text span [{},{}) too long",
                    block.text_start, block.text_end));
  }
  // A larger block's text replaces the smaller one's, with nothing to copy,
  // in room for the blocks after it: pages of the room that no text reaches
  // are never touched.
  if (text_buf_.capacity() < text_size) {
    text_buf_.clear();
    text_buf_.reserve(2 * text_size);
  }
  text_buf_.resize(text_size);
  // Each stem ends in a NUL, which bounds a corrupt count.
  stem_ends_.reserve(std::min<uint64_t>(block.record_count, text_size));
  // A failed inflation may leave part of the buffer written; the plain read then overwrites all of
  // it.
  if (!InflateText(block, text_size)) {
    if (base::Error e = files_.text->ReadAt(text_buf_.data(), text_buf_.size(),
                                            kHeaderSize + block.text_start)) {
      return e;
    }
  }
  // For the text "ab\0c\0" the ends are 2 and 4, which fits a block of two records. Record lookups
  // index this list, so any other count is refused.
  AppendZeroOffsets(text_buf_, &stem_ends_);
  if (stem_ends_.size() != block.record_count) {
    const size_t n = stem_ends_.size();
    stem_ends_.clear();
    return CorruptError(
        fmt::format("coldv2file: sname block has {} stems, want {}", n,
                    block.record_count));
  }
  block_ = block;
  loaded_ = true;
  return {};
}

// Returns false whenever the text should come from the plain file instead, be it cached, not
// listed in the index, or not inflated properly. None of these is reported as an error.
bool BatchedNameReader::InflateText(const SNameBlockRecord& block,
                                    uint64_t size) {
  if (files_.ztext == nullptr || size == 0 ||
      files_.TextCached(kHeaderSize + block.text_start, size)) {
    return false;
  }
  const auto& index = files_.zindex;
  auto it = std::lower_bound(index.begin(), index.end(), block.text_start,
                             [](const std::pair<uint64_t, uint64_t>& e,
                                uint64_t start) { return e.first < start; });
  // The bisection gives the nearest start at or after the wanted one; only an exact match is this
  // block's stream.
  if (it == index.end() || it->first != block.text_start) return false;
  const uint64_t from = it->second;
  const uint64_t to = it + 1 == index.end() ? files_.zend : (it + 1)->second;
  if (to <= from || to - from > UINT32_MAX) return false;
  z_buf_.resize(to - from);
  if (files_.ztext->ReadAt(z_buf_.data(), z_buf_.size(), from)) return false;
  // Holds the room in the buffer going in and the length written coming out. A stream that
  // inflates to fewer bytes than the block spans is rejected by the last comparison.
  uLongf n = static_cast<uLongf>(size);
  return uncompress(reinterpret_cast<Bytef*>(text_buf_.data()), &n,
                    reinterpret_cast<const Bytef*>(z_buf_.data()),
                    static_cast<uLong>(z_buf_.size())) == Z_OK &&
         n == size;
}

// Fills the item window from record r on, by at most kItemBatchRecords and not beyond the current
// block.
base::Error BatchedNameReader::FillItems(uint64_t r) {
  const uint64_t block_end = block_.record_start + block_.record_count;
  const uint64_t end = std::min(r + kItemBatchRecords, block_end);
  if (end <= r || end > sname_.RecordCount()) {
    return CorruptError(
        fmt::format("coldv2file: invalid item batch [{},{})", r, end));
  }
  // The compact ids are an eighth of the records' bytes.
  compact_ = files_.ext_ids != nullptr;
  const InputFile& file = compact_ ? *files_.ext_ids : *files_.items;
  const uint64_t size = compact_ ? kSNameExtIdRecordSize : kSNameItemRecordSize;
  item_buf_.resize((end - r) * size);
  auto n =
      file.ReadSome(item_buf_.data(), item_buf_.size(), kHeaderSize + r * size);
  if (metrics_) ++metrics_->item_reads;
  if (!n) {
    // The buffer may be partly overwritten, so the window is emptied and no later call takes
    // records from it.
    item_start_ = item_end_ = 0;
    return n.error();
  }
  if (metrics_) metrics_->item_bytes += *n;
  if (*n < size) {
    item_start_ = item_end_ = 0;
    return TruncatedRead(file.path());
  }
  item_start_ = r;
  // A short read still serves the whole records it brought: 7 bytes of two-byte ids make 3
  // records, and a later record triggers another read.
  item_end_ = r + *n / size;
  return {};
}

// Reads one record of the loaded block. The stem views the block's text and is valid until the
// next LoadBlock or Reset; the extension views the reader's extension table.
base::Error BatchedNameReader::ReadRecord(uint64_t r, uint64_t* item_index,
                                          std::string_view* stem,
                                          std::string_view* extension,
                                          uint32_t* flags) {
  const char* rec = nullptr;
  char one[kSNameItemRecordSize];
  uint32_t compact_ext_id = 0;
  if (legacy_) {
    if (base::Error e = files_.items->ReadAt(
            one, sizeof one, kHeaderSize + r * kSNameItemRecordSize)) {
      return e;
    }
    if (metrics_) {
      ++metrics_->item_reads;
      metrics_->item_bytes += sizeof one;
    }
    rec = one;
  } else {
    // Records read in ascending order stay inside the window, so the file is touched once a batch.
    if (r < item_start_ || r >= item_end_) {
      if (base::Error e = FillItems(r)) return e;
    }
    if (compact_) {
      compact_ext_id =
          GetU16(item_buf_.data() + (r - item_start_) * kSNameExtIdRecordSize);
    } else {
      rec = item_buf_.data() + (r - item_start_) * kSNameItemRecordSize;
    }
  }
  if (!loaded_ || r < block_.record_start ||
      r - block_.record_start >= stem_ends_.size()) {
    return CorruptError(fmt::format(
        "coldv2file: sname record {} outside current block stems", r));
  }
  uint32_t ext_id = compact_ext_id;
  if (rec != nullptr) {
    auto item =
        UnpackSNameItemRecord(std::string_view(rec, kSNameItemRecordSize));
    if (!item) return item.error();
    *item_index = item->item_index;
    ext_id = item->ext_id;
    *flags = item->flags;
  } else {
    // The compact copy's records are written for item r with no flags.
    *item_index = r;
    *flags = 0;
  }
  // A stem starts just after the NUL of the one before. With ends 2 and 4, record 1 starts at 3
  // and is one byte long.
  const size_t i = r - block_.record_start;
  const size_t start = i == 0 ? 0 : size_t{stem_ends_[i - 1]} + 1;
  *stem = std::string_view(text_buf_).substr(start, stem_ends_[i] - start);
  // An id outside the table gives an empty extension rather than an error.
  const auto& exts = sname_.extensions();
  *extension = ext_id < exts.size() ? std::string_view(exts[ext_id])
                                    : std::string_view();
  return {};
}

// Skips ahead to the next record worth testing. The result can also be the limit or the end of the
// item window, where nothing matched, so the caller has to test it and go on from there. The kept
// find does not record its token, so one token must be used for as long as a block is loaded.
base::Result<uint64_t> BatchedNameReader::NextWithToken(
    uint64_t r, uint64_t limit, std::string_view token,
    const std::vector<bool>& ext_hits) {
  const uint64_t block_end = block_.record_start + block_.record_count;
  if (!loaded_ || r < block_.record_start || r >= block_end ||
      block_end - block_.record_start != stem_ends_.size()) {
    return base::Fail(CorruptError(fmt::format(
        "coldv2file: sname record {} outside current block stems", r)));
  }
  // At least record r itself is always searched, and the end never passes the block's.
  limit = std::clamp(limit, r + 1, block_end);
  // The next stem holding the token: stems are apart by NULs, which the
  // token holds none of, so the stem is the one whose end follows the find.
  // The find looks no further than the limit's stems, and is kept until the
  // scan passes it, so the records an extension match stops at do not
  // search the same stems again.
  if (!token_hit_valid_ || token_hit_ < r ||
      (!token_hit_found_ && token_hit_ < limit)) {
    const size_t i = r - block_.record_start;
    const size_t from = i == 0 ? 0 : size_t{stem_ends_[i - 1]} + 1;
    // The text is cut at the end of the last stem below the limit, so a search without a find
    // stops there.
    const size_t to = size_t{stem_ends_[limit - 1 - block_.record_start]};
    const size_t at =
        FindToken(std::string_view(text_buf_).substr(0, to), token, from);
    token_hit_found_ = at != std::string_view::npos;
    // Without a find this marks how far the stems were searched, so a later call with a larger
    // limit searches again.
    token_hit_ = limit;
    if (token_hit_found_) {
      // The first stem end at or after the find belongs to the stem holding it. With ends 2 and 4,
      // a find at 3 gives index 1.
      const auto end =
          std::lower_bound(stem_ends_.begin() + i, stem_ends_.end(), at);
      token_hit_ = block_.record_start + (end - stem_ends_.begin());
    }
    token_hit_valid_ = true;
  }
  // A kept find may lie beyond the limit of a later call.
  const uint64_t next = std::min(token_hit_, limit);
  if (!legacy_ && !ext_hits.empty()) {
    // A record before it whose extension holds the token.
    if (r < item_start_ || r >= item_end_) {
      if (base::Error e = FillItems(r)) return base::Fail(e);
    }
    // Only extension ids already in the window are looked at; if none hits before its end, that
    // end is returned and the next call fills a new window.
    const uint64_t stop = std::min(next, item_end_);
    for (uint64_t k = r; k < stop; ++k) {
      const uint32_t id =
          compact_ ? GetU16(item_buf_.data() +
                            (k - item_start_) * kSNameExtIdRecordSize)
                   : GetU32(item_buf_.data() +
                            (k - item_start_) * kSNameItemRecordSize + 8);
      if (id < ext_hits.size() && ext_hits[id]) return k;
    }
    return stop;
  }
  return next;
}

// Forgets the block, the item window and the kept find. Until LoadBlock runs again, ReadRecord and
// NextWithToken return errors.
void BatchedNameReader::Reset() {
  loaded_ = false;
  stem_ends_ = {};
  text_buf_ = std::string();
  z_buf_ = std::string();
  item_buf_ = std::string();
  compact_ = false;
  token_hit_valid_ = false;
  item_start_ = item_end_ = 0;
}

// Visits every name record in order and stops at the first error, the visitor's own included. The
// stem passed to the visitor lasts only until the next block is loaded, so a visitor that needs it
// longer must copy it.
base::Error WalkNameRecords(const base::Context& ctx, const SNameReader& sname,
                            const StemFiles& files,
                            const NameRecordVisit& visit) {
  BatchedNameReader reader(sname, files, "scan", nullptr);
  struct Drop {
    BatchedNameReader& r;
    // Runs on every way out of the walk, the early error returns included.
    ~Drop() { r.Reset(); }
  } drop{reader};
  for (uint64_t b = 0; b < sname.BlockCount(); ++b) {
    if (base::Error e = ctx.Err()) return e;
    auto block = sname.ReadBlock(b);
    if (!block) return block.error();
    if (base::Error e = reader.LoadBlock(*block)) return e;
    const uint64_t end = block->record_start + block->record_count;
    for (uint64_t r = block->record_start; r < end; ++r) {
      // Cancellation is looked for once per group of records as well as once per block, so a large
      // block does not delay it.
      if (r % kFilterGroupRecords == 0) {
        if (base::Error e = ctx.Err()) return e;
      }
      uint64_t item = 0;
      std::string_view stem, ext;
      uint32_t flags = 0;
      if (base::Error e = reader.ReadRecord(r, &item, &stem, &ext, &flags)) {
        return e;
      }
      // The walk is only for indexes where name record r describes item r; any other numbering is
      // reported as corruption.
      if (item != r) {
        return CorruptError(
            fmt::format("coldv2file: nonaligned name item {}", r));
      }
      if (base::Error e = visit(r, item, stem, ext, flags)) return e;
    }
  }
  return {};
}

}  // namespace zodoriduvi::coldv2file
