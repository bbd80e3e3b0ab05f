// The revision warning object: per-path problems of one backup revision
// (files that changed, vanished or could not be read). Stored as canonical
// JSON in an object of kind "revision-warning"; the revision record names it.
#ifndef TESSARINE_REDUVODUVI_FORMAT_WARNING_H_
#define TESSARINE_REDUVODUVI_FORMAT_WARNING_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::format {

// Item record values shared with the metadata formats.
using WarningKind = uint8_t;  // 0 none, 1..6 (see WarningMessage)
using BackupState =
    uint8_t;  // 0 captured, 1 with warning, 2 deleted, 3 denied, 4 read error

struct RevisionWarning {
  std::string path;
  WarningKind kind = 0;
  format::BackupState backup_state = 0;
  std::string message;
  int64_t observed_unix_nano = 0;
  bool operator==(const RevisionWarning&) const = default;
};

struct RevisionWarningObject {
  uint16_t format_version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  int64_t created_at_unix_nano = 0;
  std::vector<RevisionWarning> warnings;  // order kept, never sorted
  bool operator==(const RevisionWarningObject&) const = default;

  // Encodes what it is given; does not validate.
  base::Result<std::vector<uint8_t>> CanonicalJSON() const;
};

inline bool ValidWarningKind(WarningKind k) { return k >= 1 && k <= 6; }
inline bool ValidWarningBackupState(BackupState s) { return s >= 1 && s <= 4; }

// The message the backup run writes for a kind: "file changed during read",
// ..., "read error"; "backup warning" for 7 and above.
std::string_view WarningMessage(WarningKind kind);

// Errors: decoder messages behind kErrInvalidCanonical; "revision warning
// object required fields"; "revision warning required fields"; "revision
// warning object is not canonical".
base::Result<RevisionWarningObject> DecodeRevisionWarningObjectCanonicalJSON(
    std::span<const uint8_t> data);

// Under path encryption the warning object must not show paths to whoever
// holds the storage. The backup run then stores, in place of each path,
// "blake3-keyed:" and the 64 hex digits of BLAKE3 keyed with the revision's
// 32-byte path key over the path: a reader with the key can tell which of
// its paths a warning names, nobody else can. Plain paths are kept otherwise.
inline constexpr std::string_view kRedactedWarningPathPrefix = "blake3-keyed:";
std::string RedactedWarningPath(std::span<const uint8_t, 32> path_key,
                                std::string_view path);
void RedactWarningPaths(RevisionWarningObject& obj,
                        std::span<const uint8_t, 32> path_key);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_WARNING_H_
