// Sortable path keys: byte strings whose plain unsigned byte order is the
// path order (see pathorder/pathorder.h for the order itself).
//
// A key is an optional prefix followed by one tagged piece per component of
// a marker path, pieces joined by the separator 0x01 0xFF:
//   "5" + component  for every component before the last (an ancestor),
//   "3" + component  for the last component of a directory (marker ends "/"),
//   "1" + component  for the last component of anything else.
// Component bytes are copied as they stand: no escaping, no case folding.
//
// Only pathorder calls these; everything else goes through pathorder.
#ifndef TESSARINE_MOSSKIT_UTILS_SORTABLE_PATH_H_
#define TESSARINE_MOSSKIT_UTILS_SORTABLE_PATH_H_

#include <string>
#include <string_view>

namespace mosskit::utils {

inline constexpr char kTagFile = '1';
inline constexpr char kTagDir = '3';
inline constexpr char kTagAncestor = '5';
inline constexpr std::string_view kKeySeparator{"\x01\xff", 2};

// The key of `marker_path` (a normalised path with "/" appended for a
// directory) under `prefix`. An empty marker path (the root) has no key; it
// yields the bare prefix, which callers must not rely on.
std::string ToSortablePath(std::string_view prefix,
                           std::string_view marker_path);

// Writes the key of `path` (normalised, without a directory marker) under
// `prefix` into *out, replacing its contents. *out grows at most once, to
// the bound len(prefix)+len(path)+3*components+2, before anything is
// written, so a caller that reuses one buffer allocates only while it grows.
void SortableKeyInto(std::string* out, std::string_view prefix,
                     std::string_view path, bool is_dir);

// Appends "5" + component + separator for each component of `dir` (a
// normalised, non-empty directory path) to *out: the shared beginning of
// every key below dir.
void AppendDescendantsPrefix(std::string* out, std::string_view dir);

}  // namespace mosskit::utils

#endif  // TESSARINE_MOSSKIT_UTILS_SORTABLE_PATH_H_
