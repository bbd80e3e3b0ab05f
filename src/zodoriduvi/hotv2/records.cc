// Keys, record values, statistics and name parts of the hot store.
#include <array>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/strings.h"
#include "zodoriduvi/hotv2/hotv2.h"

namespace zodoriduvi::hotv2 {

// The path must already be normalized. Kinds 0, 2 and 3 give the same key for a path, so it has at
// most one non-directory record and one directory record; docs with kind 1 gives "hv2:p:3docs".
std::string PathKey(std::string_view normalized_path, pathorder::Kind kind) {
  std::string key;
  pathorder::SortableKeyInto(&key, normalized_path, kind, kPathPrefix);
  return key;
}

// Zero size, time and mode are left out to keep values short; DecodeMutationRecord restores them,
// because its members start at zero.
std::string EncodeMutationRecord(MutationKind kind, std::string_view path,
                                 pathorder::Kind path_kind, uint64_t size,
                                 uint64_t mod_time, uint32_t mode) {
  std::string out;
  out.reserve(path.size() + 64);
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("path", path);
  w.Field("pathKind", path_kind);
  w.FieldOmitEmpty("size", size);
  w.FieldOmitEmpty("modTime", mod_time);
  w.FieldOmitEmpty("mode", mode);
  w.EndObject();
  // Only integers and a string: nothing here can fail to encode.
  return out;
}

std::string EncodeStats(const Stats& s) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Field("mutations", s.mutations);
  w.Field("upserts", s.upserts);
  w.Field("tombstones", s.tombstones);
  w.Field("exactTombstones", s.exact_tombstones);
  w.Field("subtreeTombstones", s.subtree_tombstones);
  w.Field("estimatedBytes", s.estimated_bytes);
  w.EndObject();
  return out;
}

// A limit of zero is switched off, and a limit counts as hit on equality: with max_tombstones 2,
// the second tombstone is enough.
bool Stats::NeedsColdRebuild(const DeltaLimitOptions& l) const {
  return (l.max_mutations != 0 && mutations >= l.max_mutations) ||
         (l.max_estimated_bytes != 0 &&
          estimated_bytes >= l.max_estimated_bytes) ||
         (l.max_tombstones != 0 && tombstones >= l.max_tombstones);
}

// ---------------------------------------------------------------------------
// Name parts.

std::string_view ExtensionOf(std::string_view name) {
  if (name.empty()) return {};
  if (name.front() == '.' && name.find('.', 1) == std::string_view::npos) {
    return {};  // a dot file such as ".profile"
  }
  // These endings are lower case, so names must be lowered first, as NamePartsOf does.
  static constexpr std::array<std::string_view, 4> kCompound = {
      ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst"};
  for (std::string_view ending : kCompound) {
    // Something must precede the ending: a file named just ".tar.gz" falls through to the last dot
    // and gets ".gz".
    if (name.size() > ending.size() && name.ends_with(ending)) {
      return name.substr(name.size() - ending.size());
    }
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) {
    return {};
  }
  return name.substr(dot);
}

NameParts NamePartsOf(std::string_view path, pathorder::Kind kind) {
  // Kept in a local because base_name is a view into it.
  std::string normalized = pathorder::NormalizeWalkedPath(path, kind);
  std::string_view base_name = normalized;
  if (size_t slash = base_name.rfind('/'); slash != std::string_view::npos) {
    base_name = base_name.substr(slash + 1);
  }
  NameParts parts;
  parts.stem = base::ToLower(base_name);
  // A directory keeps its dots in the stem: "v1.2" is not split.
  if (pathorder::IsDirKind(kind)) return parts;
  std::string_view ext = ExtensionOf(parts.stem);
  // Copied before the stem is shortened, since ext points into the stem's own buffer. "Report.PDF"
  // ends up as "report" and ".pdf".
  parts.extension = std::string(ext);
  parts.stem.resize(parts.stem.size() - ext.size());
  return parts;
}

std::string NormalizeSearchToken(std::string_view token) {
  return base::ToLower(base::TrimSpace(token));
}

std::string NormalizeExtension(std::string_view extension) {
  std::string ext = NormalizeSearchToken(extension);
  // "TXT" becomes ".txt", while blank input stays empty and so still means "no extension".
  if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
  return ext;
}

}  // namespace zodoriduvi::hotv2
