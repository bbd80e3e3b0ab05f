/*
 * Builds, checks and orders the keys that pair a path with an item kind and a depth. NewEntryKey
 * derives the depth from the canonical path, and ValidateEntryKeyV1 derives it again to check a
 * finished key. SortEntryKeysV1 validates each key before it sorts. Comparison takes one of two
 * routes: two paths without a final slash go to pathorder, while a final slash on either side
 * sends the pair through the component walk here.
 */
#include "reduvoduvi/metadata/entry_key.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/gofmt.h"
#include "pathorder/pathorder.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::metadata {

using format::kErrInvalidCanonical;
using format::WithDetail;

namespace {

base::Error KindError(format::ItemKind kind) {
  return WithDetail(kErrInvalidCanonical,
                    fmt::format("entry key kind {}", kind));
}

base::Error DepthError(std::string_view path) {
  return WithDetail(kErrInvalidCanonical,
                    "entry key depth for " + base::Quote(path));
}

// The key's depth field has 16 bits, so a depth above 65535 is an error here and the cast below
// can't lose bits.
base::Result<uint16_t> EntryKeyDepth(std::string_view path) {
  uint32_t d = PathDepth(path);
  if (d > 65535) return base::Fail(DepthError(path));
  return static_cast<uint16_t>(d);
}

pathorder::Kind SharedKind(format::ItemKind k) {
  switch (k) {
    case format::kItemDir:
      return pathorder::kKindDir;
    case format::kItemSymlink:
      return 2;
    case format::kItemSpecial:
      return 3;
    default:
      return pathorder::kKindFile;
  }
}

// Walks both paths in step until a component differs, then decides by rank before name: 0 for a
// final non-directory, 1 for a final directory, 2 when more path follows. File "z" against "a/x"
// gives 0 against 2, so "z" sorts first although "a" is the smaller name.
int CompareComponents(std::string_view a, format::ItemKind ak,
                      std::string_view b, format::ItemKind bk) {
  size_t ai = 0, bi = 0;
  while (true) {
    size_t aj = a.find('/', ai);
    size_t bj = b.find('/', bi);
    bool a_last = aj == std::string_view::npos;
    bool b_last = bj == std::string_view::npos;
    std::string_view ac =
        a.substr(ai, a_last ? std::string_view::npos : aj - ai);
    std::string_view bc =
        b.substr(bi, b_last ? std::string_view::npos : bj - bi);
    if (ac != bc) {
      int ar = a_last ? (ak == format::kItemDir ? 1 : 0) : 2;
      int br = b_last ? (bk == format::kItemDir ? 1 : 0) : 2;
      if (ar != br) return ar < br ? -1 : 1;
      return ac < bc ? -1 : 1;
    }
    if (a_last && b_last) return 0;
    // All components so far are equal and one path has run out, so the shorter goes first: "d"
    // before "d/", whose second component is empty.
    if (a_last) return -1;
    if (b_last) return 1;
    ai = aj + 1;
    bi = bj + 1;
  }
}

}  // namespace

base::Result<EntryKey> NewEntryKey(std::string_view path,
                                   format::ItemKind kind) {
  if (kind == 0 || kind > 4) return base::Fail(KindError(kind));
  auto cp = CanonicalPath(path);
  if (!cp) return base::Fail(cp.error());
  auto depth = EntryKeyDepth(*cp);
  if (!depth) return base::Fail(depth.error());
  return EntryKey{std::string(*cp), kind, *depth};
}

base::Error ValidateEntryKeyV1(const EntryKey& key) {
  if (key.kind == 0 || key.kind > 4) return KindError(key.kind);
  auto cp = CanonicalPath(key.path);
  if (!cp) return cp.error();
  auto depth = EntryKeyDepth(key.path);
  if (!depth) return depth.error();
  if (*depth != key.depth) return DepthError(key.path);
  return {};
}

int CompareEntryKeysV1(std::string_view a, format::ItemKind ak,
                       std::string_view b, format::ItemKind bk) {
  if (a == b) return 0;
  if (!a.ends_with('/') && !b.ends_with('/')) {
    // The walked-path comparison: raw names, never trimmed.
    return pathorder::Compare(a, SharedKind(ak), b, SharedKind(bk));
  }
  return CompareComponents(a, ak, b, bk);
}

base::Result<std::vector<EntryKey>> SortEntryKeysV1(
    std::span<const EntryKey> keys) {
  std::vector<EntryKey> out(keys.begin(), keys.end());
  std::unordered_set<std::string_view> seen;
  for (const EntryKey& k : keys) {
    if (auto e = ValidateEntryKeyV1(k)) return base::Fail(e);
    // Equal paths compare 0 even when their kinds differ, so std::sort would leave duplicates in
    // no fixed order. The views in seen point into the caller's keys, not into out, whose strings
    // the sort moves about.
    if (!seen.insert(k.path).second) {
      return base::Fail(WithDetail(kErrInvalidCanonical,
                                   "duplicate path " + base::Quote(k.path)));
    }
  }
  std::sort(out.begin(), out.end(), [](const EntryKey& a, const EntryKey& b) {
    return CompareEntryKeysV1(a, b) < 0;
  });
  return out;
}

}  // namespace reduvoduvi::metadata
