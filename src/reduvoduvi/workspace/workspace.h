// A backup workspace: a local directory that belongs to one source's
// backups into one repository. It holds the marker
// ".quillora-reduvoduvi-workspace" and the quick index cache under
// "cache/quick-index/". Every directory is created 0700: the cache names
// every path of the source in clear.
#ifndef TESSARINE_REDUVODUVI_WORKSPACE_WORKSPACE_H_
#define TESSARINE_REDUVODUVI_WORKSPACE_WORKSPACE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json_reader.h"

namespace reduvoduvi::workspace {

inline constexpr std::string_view kMarkerName =
    ".quillora-reduvoduvi-workspace";
inline constexpr std::string_view kMarkerKind = "quillora.reduvoduvi.workspace";

struct Marker {
  int64_t format_version = 0;
  std::string kind;
  std::string repo_id;
  std::string source_id;
  int64_t created_at_unix_nano = 0;
  bool operator==(const Marker&) const = default;
};

void ReadJson(base::JsonFields& f, Marker& m);

// The marker's file bytes: indented JSON and a final line break.
std::string EncodeMarker(const Marker& m);

// Creates dir, dir/cache and dir/cache/quick-index (0700) and writes the
// marker atomically, replacing an existing one.
base::Result<Marker> Create(const std::string& dir, std::string_view repo_id,
                            std::string_view source_id,
                            base::Env* env = base::DefaultEnv());

// Whether dir holds a marker of the workspace kind. No marker: false, no
// error; an unreadable or undecodable one: false with the error.
base::Result<bool> IsWorkspaceRoot(const std::string& dir);

// The candidates (relative to the source root) that neither equal nor lie
// under any excluded path, cleaned. Absolute excluded paths count only
// inside the source root.
base::Result<std::vector<std::string>> FilterBackupPaths(
    std::string_view source_root, const std::vector<std::string>& candidates,
    const std::vector<std::string>& excluded);

// FilterBackupPaths with the excluded paths resolved once, for a walk that
// asks about every entry.
class BackupPathFilter {
 public:
  static base::Result<BackupPathFilter> New(
      std::string_view source_root, const std::vector<std::string>& excluded);
  // Whether the candidate neither equals nor lies under an excluded path.
  bool Keeps(std::string_view candidate) const;

 private:
  std::vector<std::string> rel_;  // cleaned, relative to the source root
};

}  // namespace reduvoduvi::workspace

#endif  // TESSARINE_REDUVODUVI_WORKSPACE_WORKSPACE_H_
