/*
 * Turns entries into the byte stream that decides block boundaries, and holds the path and
 * object-ID key rules used when blocks are built. CDCBlockPlanner appends the logical record of
 * each entry to one stream, lets the chunker cut it and moves each cut to the end of the record it
 * falls in; FixedBlockPlanner just counts entries. Both return half-open index ranges that cover
 * the entries in order without gaps. Path helpers that return text return views into their
 * argument, so the caller has to keep that string alive.
 */
#include "reduvoduvi/metadata/entry.h"

#include <algorithm>
#include <cstring>

#include "base/paths.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/le_bytes.h"

namespace reduvoduvi::metadata {

namespace le = format::le;
using format::kErrInvalidCanonical;
using format::WithDetail;

namespace {

// Must use the same order as the sort in AppendCanonicalLogicalRecord: type first, then value.
// Equal neighbours count as sorted, as do lists of zero or one.
bool LogicalExtrasSorted(std::span<const ExtraTLVV1> x) {
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i].type < x[i - 1].type) return false;
    if (x[i].type == x[i - 1].type && x[i].value < x[i - 1].value) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string_view> CanonicalPath(std::string_view path) {
  if (path.empty() || path[0] == '/') {
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "invalid metadata path"));
  }
  if (path.find('\\') != std::string_view::npos) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "backslash path"));
  }
  // Scans the elements without allocating, which settles the common case. The bound is <= so that
  // a trailing slash is seen: for "a/" the second round starts at 2, the path's size, and finds an
  // empty element.
  bool plain = true;
  size_t i = 0;
  while (plain && i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") plain = false;
    i = j + 1;
  }
  if (plain) return path;
  std::string c = base::PathClean(path);
  // Only picks the message: a path whose cleaned form is "." or climbs upwards is called relative,
  // another that cleaning changes is called non-canonical.
  if (c == "." || c == ".." || c.starts_with("../") ||
      c.find("/../") != std::string::npos) {
    return base::Fail(WithDetail(kErrInvalidCanonical, "relative path"));
  }
  if (c != path)
    return base::Fail(WithDetail(kErrInvalidCanonical, "non-canonical path"));
  return path;
}

std::pair<std::string_view, bool> DirectChildOf(std::string_view path,
                                                std::string_view dir) {
  if (dir.empty()) {
    if (path.find('/') != std::string_view::npos) return {{}, false};
    return {path, true};
  }
  // The size test comes first, so path[dir.size()] is in range and at least one byte follows the
  // slash. The slash test keeps "ab/c" from counting as a child of "a".
  if (path.size() <= dir.size() + 1 || !path.starts_with(dir) ||
      path[dir.size()] != '/') {
    return {{}, false};
  }
  std::string_view rest = path.substr(dir.size() + 1);
  if (rest.empty() || rest.find('/') != std::string_view::npos)
    return {{}, false};
  return {rest, true};
}

format::PathHash128 PathHash128(std::string_view path) {
  format::Hash32 h = format::HashBytes(path);
  return format::PathHash128::FromSpan(h.bytes);
}

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

format::PathHash128 ParentPathHash128(std::string_view path) {
  std::string_view parent = ParentPath(path);
  // Returns before hashing, so a top-level path gets the zero value and not the hash of an empty
  // string.
  if (parent.empty()) return {};
  return PathHash128(parent);
}

// Counts separators, so "a" has depth 0 and "a/b/c" depth 2.
uint32_t PathDepth(std::string_view path) {
  return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
}

size_t CanonicalLogicalRecordSize(const Entry& e) {
  // Must follow the layout written by AppendCanonicalLogicalRecord. The fixed 122 bytes are 50 up
  // to and including size, 32 for two path hashes, 32 for the content hash and 8 for two counts.
  // An extent adds 8 + 32 + 32 = 72, an extra 2 + 4 plus its value.
  size_t n = 122 + e.path.size() + 72 * e.extents.size();
  for (const ExtraTLVV1& t : e.extra_tlvs) n += 6 + t.value.size();
  return n;
}

base::Error AppendCanonicalLogicalRecord(const Entry& e,
                                         std::vector<uint8_t>& out) {
  // Both checks run before the first append, which is what leaves out untouched on failure.
  auto cp = CanonicalPath(e.path);
  if (!cp) return cp.error();
  if (e.kind == 0) return WithDetail(kErrInvalidCanonical, "missing item kind");
  // Changing the order or width of a field from here on can move the cuts, so unchanged entries
  // could be grouped into different blocks.
  le::AppendString(out, "MLR1");
  le::AppendU32(out, static_cast<uint32_t>(e.path.size()));
  le::AppendString(out, e.path);
  le::AppendU16(out, e.kind);
  le::AppendU16(out, e.flags);
  le::AppendU16(out, static_cast<uint16_t>(PathDepth(e.path)));
  le::AppendU16(out, e.backup_state);
  le::AppendU16(out, e.warning_kind);
  le::AppendU32(out, e.mode);
  le::AppendU32(out, e.uid);
  le::AppendU32(out, e.gid);
  le::AppendU32(out, e.attr_flags);
  le::AppendU64(out, static_cast<uint64_t>(e.mtime));
  le::AppendU64(out, e.size);
  le::AppendBytes(out, PathHash128(e.path).bytes);
  le::AppendBytes(out, ParentPathHash128(e.path).bytes);
  le::AppendBytes(out, e.content_hash.bytes);
  le::AppendU32(out, static_cast<uint32_t>(e.extents.size()));
  for (const InlineExtentV1& x : e.extents) {
    le::AppendU64(out, x.plain_length);
    le::AppendBytes(out, x.data_chunk_id.bytes);
    le::AppendBytes(out, x.data_chunk_hash.bytes);
  }
  le::AppendU32(out, static_cast<uint32_t>(e.extra_tlvs.size()));
  auto put = [&](const ExtraTLVV1& t) {
    le::AppendU16(out, t.type);
    le::AppendU32(out, static_cast<uint32_t>(t.value.size()));
    le::AppendBytes(out, t.value);
  };
  // Extras are written in sorted order whatever order the entry holds them in, so that order
  // cannot move a cut. Sorting pointers avoids copying the values and leaves the entry unchanged.
  if (LogicalExtrasSorted(e.extra_tlvs)) {
    for (const ExtraTLVV1& t : e.extra_tlvs) put(t);
  } else {
    std::vector<const ExtraTLVV1*> sorted;
    for (const ExtraTLVV1& t : e.extra_tlvs) sorted.push_back(&t);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ExtraTLVV1* a, const ExtraTLVV1* b) {
                       if (a->type != b->type) return a->type < b->type;
                       return a->value < b->value;
                     });
    for (const ExtraTLVV1* t : sorted) put(*t);
  }
  return {};
}

base::Result<std::vector<uint8_t>> EncodeCanonicalLogicalRecord(
    const Entry& e) {
  std::vector<uint8_t> out;
  out.reserve(CanonicalLogicalRecordSize(e));
  if (auto err = AppendCanonicalLogicalRecord(e, out)) return base::Fail(err);
  return out;
}

ObjectID ObjectIDForBytes(std::span<const uint8_t> key,
                          std::span<const uint8_t> bytes) {
  return format::ObjectIDFromPlainHash(key, format::HashBytes(bytes));
}

// The extern declaration in the header gives this constant external linkage, which constexpr alone
// would not.
constexpr base::Sentinel kErrNoObjectIDKey{
    "metadata: no object-ID key configured"};

// A non-empty key passes whether or not the built-in one was also requested, and objectIDKey()
// then prefers it.
base::Error BuildOptions::ValidateObjectIDKey() const {
  if (object_id_key.empty() && !use_built_in_object_id_key)
    return kErrNoObjectIDKey;
  return {};
}

std::span<const uint8_t> BuildOptions::objectIDKey() const {
  if (!object_id_key.empty()) return object_id_key;
  return {reinterpret_cast<const uint8_t*>(kDefaultObjectIDKey.data()),
          kDefaultObjectIDKey.size()};
}

cdc::Config DefaultMetadataCDCConfig() { return cdc::MetadataConfig(); }

base::Result<std::vector<BlockRange>> FixedBlockPlanner::PlanBlocks(
    std::span<const Entry> entries) const {
  const int64_t max = maxEntries();
  std::vector<BlockRange> out;
  const int64_t n = static_cast<int64_t>(entries.size());
  // With 300 entries and a maximum of 128 this gives [0,128), [128,256) and [256,300). No entries
  // give no ranges.
  for (int64_t s = 0; s < n; s += max) out.push_back({s, std::min(n, s + max)});
  return out;
}

cdc::Config CDCBlockPlanner::config() const {
  // The default applies as a whole or not at all: setting one of these four fields returns the
  // config as given, with nothing filled in.
  if (cdc_config.algorithm.empty() && cdc_config.min_size == 0 &&
      cdc_config.avg_size == 0 && cdc_config.max_size == 0) {
    return DefaultMetadataCDCConfig();
  }
  return cdc_config;
}

base::Result<std::vector<BlockRange>> CDCBlockPlanner::PlanBlocks(
    std::span<const Entry> entries) const {
  const cdc::Config cfg = config();
  std::vector<uint8_t> stream;
  std::vector<int64_t> ends;
  for (const Entry& e : entries) {
    if (auto err = AppendCanonicalLogicalRecord(e, stream))
      return base::Fail(err);
    ends.push_back(static_cast<int64_t>(stream.size()));
  }
  std::vector<BlockRange> out;
  int64_t next = 0;
  fastcdc::BytesReader r(stream);
  base::Error err =
      cdc::Split(base::Context(), r, cfg, buffer_size,
                 [&](int64_t off, int64_t len, std::span<const uint8_t>) {
                   int64_t end = off + len;
                   // Finds the first record ending at or after the cut, so an entry is never
                   // split. With record ends 100, 250 and 400, a cut at 180 selects index 1 and
                   // yields [0,2). A further cut at 240 selects index 1 again, which is already
                   // below next, and adds no block.
                   auto it = std::lower_bound(ends.begin(), ends.end(), end);
                   if (it == ends.end()) return base::Error();
                   int64_t last = it - ends.begin();
                   if (last >= next) {
                     out.push_back({next, last + 1});
                     next = last + 1;
                   }
                   return base::Error();
                 });
  if (err) return base::Fail(err);
  // Puts entries left after the last cut into a final block, so none is dropped.
  if (next < static_cast<int64_t>(entries.size())) {
    out.push_back({next, static_cast<int64_t>(entries.size())});
  }
  return out;
}

}  // namespace reduvoduvi::metadata
