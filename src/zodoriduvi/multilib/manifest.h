// The library manifest ("library_manifest.json"): which generation of each
// library is current, where its cold index and hot store lie, in which
// formats, and under which scope, display name and root it is shown.
//
// It is the hand-over point of the search index: the indexer commits a new
// generation by rewriting it (WriteManifestCommitted), the index store reads
// it to describe a library, and the aggregator opens one shard per enabled
// entry. Writers of one manifest are serialised by their caller (the
// library's writer lock); readers need no lock because the file is replaced
// by rename.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_MANIFEST_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "zodoriduvi/ids.h"

namespace zodoriduvi::multilib {

inline constexpr std::string_view kManifestFileName = "library_manifest.json";
inline constexpr std::string_view kColdFormatV2File = "cold-v2-file";
inline constexpr std::string_view kHotFormatV2 = "hot-v2";

// One library. Values are stored as given: validation trims white space
// only to test them, and the writer never rewrites a member.
struct LibraryManifestEntry {
  LibraryID library_id;       // "libraryId"
  Generation generation = 0;  // "generation"
  std::string cold_dir;       // "coldDir": absolute or manifest-relative
  std::string hot_dir;        // "hotDir"
  std::string cold_format;    // "coldFormat", omitted when empty
  std::string hot_format;     // "hotFormat", omitted when empty
  std::string scope;          // "scope", omitted when empty
  std::string display_name;   // "displayName", omitted when empty
  std::string root_path;      // "rootPath", omitted when empty; never resolved
  std::optional<bool> enabled;  // "enabled", omitted when not set

  // enabled when set, else true.
  bool IsEnabled() const;
  // scope trimmed; when that is empty, the library id trimmed.
  std::string EffectiveScope() const;
  // display name trimmed; when that is empty, EffectiveScope().
  std::string EffectiveDisplayName() const;
  bool operator==(const LibraryManifestEntry&) const = default;
};

struct Manifest {
  int64_t version = 0;  // 1 or 2
  std::vector<LibraryManifestEntry> libraries;
};

// The validation rules, in order, stopping at the first failure:
// "unsupported manifest version %d"; per entry (position from 0)
// "libraries[%d]: missing library id", "libraries[%d]: missing generation",
// "duplicate library id %q" (exact ids, disabled entries included); for
// enabled entries "libraries[%d]: missing coldDir", "libraries[%d]: missing
// hotDir", "libraries[%d]: invalid scope: %w" (version 2 checks the trimmed
// scope with no fallback, version 1 EffectiveScope) and "duplicate library
// scope %q" among enabled entries. Errors carry kInvalidArgument.
base::Error ValidateManifest(int64_t version,
                             const std::vector<LibraryManifestEntry>& entries);

// "missing scope" (blank), "reserved scope %q" ("." or ".."), "scope must
// not contain slash"; the scope is trimmed first.
base::Error ValidateLibraryScope(std::string_view scope);

// Reads, decodes and validates. The file system's and the JSON decoder's
// errors come back unchanged (a missing file stays recognisable).
base::Result<Manifest> ReadManifest(const std::string& path);

// The file's bytes: two-space indented JSON and one trailing newline.
base::Result<std::string> EncodeManifest(
    int64_t version, const std::vector<LibraryManifestEntry>& entries);

// Validates, then replaces the file durably: the directory (and missing
// parents, 0755), a temporary ".library_manifest-*" beside it with mode
// 0644, write, fsync, close, rename over `path`, directory sync. committed
// is true exactly when the rename happened; a failed directory sync returns
// committed together with the error. A failure before the rename leaves the
// old file untouched and no temporary file behind.
struct CommitResult {
  bool committed = false;
  base::Error error;
};
CommitResult WriteManifestCommitted(
    const std::string& path, int64_t version,
    const std::vector<LibraryManifestEntry>& entries);
// The same through `env` (the default is the POSIX environment).
CommitResult WriteManifestCommitted(
    base::Env& env, const std::string& path, int64_t version,
    const std::vector<LibraryManifestEntry>& entries);

// A directory of an entry as opened: an absolute one cleaned, a relative one
// joined to the manifest's directory and cleaned. Never trimmed.
std::string ResolveManifestPath(std::string_view manifest_path,
                                std::string_view dir);

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_MANIFEST_H_
