// Source policies of a backup run: the mount table parser for
// /proc/self/mountinfo and the overlay policy that keeps the running
// container file systems Docker mounts under overlay2/<id>/merged out of a
// backup of a raw Docker data directory.
#ifndef TESSARINE_REDUVODUVI_SOURCEPOLICY_SOURCEPOLICY_H_
#define TESSARINE_REDUVODUVI_SOURCEPOLICY_SOURCEPOLICY_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::sourcepolicy {

struct Mount {
  int mount_id = 0;
  int parent_id = 0;
  std::string major_minor;
  std::string root;         // escapes decoded
  std::string mount_point;  // escapes decoded
  std::string options;
  std::vector<std::string> optional;
  std::string fs_type;  // escapes decoded
  std::string source;   // escapes decoded
  std::string super_options;
  bool operator==(const Mount&) const = default;
};

// Lines of at most 1 MiB; a bad line fails the whole table with
// "parse mountinfo line %d: %w" (lines counted from 1, blank ones too).
base::Result<std::vector<Mount>> ParseMountInfo(format::Reader& r);
base::Result<Mount> ParseMountInfoLine(std::string_view line);
// A backslash and three octal digits of at most 255 become that byte.
std::string DecodeMountInfoEscapes(std::string_view s);

// Lexical clean of a slash path; "" becomes ".".
std::string CleanPath(std::string_view p);
// p equals r, or r is "/" and p starts with "/", or p starts with r + "/".
bool PathAtOrUnder(std::string_view p, std::string_view r);

std::vector<Mount> MountsUnder(const std::vector<Mount>& mounts,
                               std::string_view root);

inline constexpr std::string_view kDecisionInclude = "include";
inline constexpr std::string_view kDecisionSkipEphemeral = "skip_ephemeral";

class DockerOverlay2Policy {
 public:
  DockerOverlay2Policy(std::string_view source_root,
                       const std::vector<Mount>& mounts);
  // "skip_ephemeral" strictly inside a merged mount, else "include".
  std::string_view DecidePath(std::string_view path) const;
  const std::vector<std::string>& merged_mount_roots() const {
    return merged_mount_roots_;
  }

 private:
  std::string source_root_;
  std::vector<std::string> merged_mount_roots_;
};

}  // namespace reduvoduvi::sourcepolicy

#endif  // TESSARINE_REDUVODUVI_SOURCEPOLICY_SOURCEPOLICY_H_
