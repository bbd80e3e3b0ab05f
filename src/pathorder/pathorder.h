// The one path order of the system, as a comparison and as byte keys.
//
// Every stored or streamed order (index files, the hot delta store, merged
// results, cursors, capacity snapshots, backup streams) is the byte order of
// SortableKey; every in-memory comparison of paths is Compare. Both work on
// marker paths: the normalised path with "/" appended for a directory, so a
// directory and a non-directory of one path are two positions.
//
// The order: the root (empty path) first; paths compare component by
// component and the first level where they differ decides; there a path
// that ends precedes one that goes deeper, a non-directory precedes a
// directory, otherwise the components compare as unsigned bytes (a proper
// prefix first). So a directory lists its non-directories by name, then its
// subdirectories by name, then the contents of each subdirectory in turn.
//
// Keys and comparison agree except for two sibling names that both go
// deeper where one is a proper prefix of the other and the longer continues
// with the byte 0x01 (the key separator decides there). Names holding 0x01
// are flagged by BreaksKeyOrder so that index builds can leave them out.
//
// Two normalisations, never to be mixed:
//  - NormalizeTypedPath for text a user typed (queries, options, cursors,
//    request fields): white space at both ends goes, then the path is
//    cleaned.
//  - NormalizeWalkedPath for paths that come from a file system or a store:
//    cleaned only, never trimmed; "notes " and " x" keep their blanks and
//    never collide with their trimmed twins.
// Every other function here works on exact paths (it applies
// NormalizeWalkedPath); text a user typed goes through NormalizeTypedPath
// first.
#ifndef TESSARINE_PATHORDER_PATHORDER_H_
#define TESSARINE_PATHORDER_PATHORDER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace pathorder {

// Entry kind: 1 is a directory, every other value a non-directory (walk
// sources produce 0; stores accept up to 3).
using Kind = uint8_t;
inline constexpr Kind kKindFile = 0;
inline constexpr Kind kKindDir = 1;
inline constexpr bool IsDirKind(Kind k) { return k == kKindDir; }

// A path with the kind it is meant as.
struct Entry {
  std::string path;
  Kind kind = kKindFile;
};

// Separator between the pieces of a key; also ends a DescendantsPrefix.
inline constexpr std::string_view kKeySeparator{"\x01\xff", 2};

// Clean lexically: runs of "/" become one, "." components go, ".." removes
// the component before it (dropped at the top of an absolute path, kept at
// the start of a relative one), no trailing "/"; the root is the empty text
// (so "", ".", "/", "//" and "/." all give ""). Never trims. Kind has no
// effect.
std::string NormalizeWalkedPath(std::string_view path, Kind kind = kKindFile);
// The same into *out (replacing it), reusing its buffer.
void NormalizeWalkedPathInto(std::string* out, std::string_view path);

// Text a user typed: white space (Unicode White_Space) at both ends goes,
// then NormalizeWalkedPath. Blanks inside stay ("dir/ x" is unchanged).
std::string NormalizeTypedPath(std::string_view text, Kind kind = kKindFile);

// True when `path` is already in NormalizeWalkedPath form (no copy needed).
bool IsNormalized(std::string_view path);
// True when every "/"-separated component of `rel` is a plain name (not
// empty, "." or ".."): IsNormalized("/" + rel) for a non-empty `rel`, so a
// clean root joined with it needs no cleaning. False for "".
bool PlainRelative(std::string_view rel);

// NormalizeWalkedPath(path) + "/" when kind is a directory and the result
// is not the root.
std::string MarkerPath(std::string_view path, Kind kind);

// -1, 0 or +1 in the path order.
int Compare(std::string_view a, Kind a_kind, std::string_view b, Kind b_kind);
inline int Compare(const Entry& a, const Entry& b) {
  return Compare(a.path, a.kind, b.path, b.kind);
}

// The key of (path, kind) after `prefix`. The root has no key: callers
// handle it first (its subtree is DescendantsPrefix of the root, the prefix
// alone); asking for it yields the bare prefix, which must not be relied on.
std::string SortableKey(std::string_view path, Kind kind,
                        std::string_view prefix = {});
// The same into *out (replacing it). With a normalised path this writes
// into *out's buffer directly, growing it at most once; reuse one buffer
// for a whole build to keep key building free of allocations.
void SortableKeyInto(std::string* out, std::string_view path, Kind kind,
                     std::string_view prefix = {});
// SortableKeyInto for a path the caller has found IsNormalized already.
void NormalizedSortableKeyInto(std::string* out, std::string_view path,
                               Kind kind);

// The key prefix shared by exactly the descendants of directory `dir` (the
// kind has no effect): `prefix` alone for the root, else "5"+component per
// component joined by the separator, and one final separator. The
// descendants form the key range [result, successor of result).
std::string DescendantsPrefix(std::string_view dir, Kind kind = kKindDir,
                              std::string_view prefix = {});

// True when `path` lies in the subtree of `root`, root itself included
// ("a/bc" is not in "a/b"; everything is in the root). Kinds have no effect.
bool IsInSubtree(std::string_view path, Kind kind, std::string_view root,
                 Kind root_kind = kKindDir);

// True when `path` is a child of `dir` exactly one level down. Kinds have
// no effect.
bool IsDirectChild(std::string_view path, Kind kind, std::string_view dir,
                   Kind dir_kind = kKindDir);

// True when a name (one component) could make the key order and Compare
// disagree: it holds the byte 0x01. Index builds leave such entries (and
// everything below them) out, so that the walk order they write in is the
// key order. Walks, disk scans and backups report them like any other.
bool BreaksKeyOrder(std::string_view name);

// True when any component of `path` BreaksKeyOrder.
inline bool PathBreaksKeyOrder(std::string_view path) {
  return BreaksKeyOrder(path);
}

}  // namespace pathorder

#endif  // TESSARINE_PATHORDER_PATHORDER_H_
