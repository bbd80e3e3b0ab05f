/*
 * Defines the error values that sources report by identity, and the equality of two node records.
 */
#include "reduvoduvi/capture/file_info.h"

namespace reduvoduvi::capture {

// These definitions have external linkage only because the header declares them extern first; a
// constexpr variable is otherwise local to its translation unit.
constexpr base::Sentinel kErrSkipDirectory{"capture: skip directory"};
constexpr base::Sentinel kErrInvalidPath{"capture: invalid path",
                                         base::Category::kInvalidArgument};
constexpr base::Sentinel kErrNotExist{"capture: not exist",
                                      base::Category::kNotFound};
constexpr base::Sentinel kErrPermissionDenied{"capture: permission denied"};

bool SameFileInfo(const FileInfo& a, const FileInfo& b) {
  if (static_cast<bool>(a.entry_error) != static_cast<bool>(b.entry_error)) {
    return false;
  }
  // Reached only when both records or neither carry an error, so one message is never compared
  // with a missing one.
  if (a.entry_error && a.entry_error.Message() != b.entry_error.Message()) {
    return false;
  }
  return a.path == b.path && a.size == b.size && a.mod_time == b.mod_time &&
         a.change_time == b.change_time && a.file_id == b.file_id &&
         a.node_kind == b.node_kind && a.mode == b.mode && a.uid == b.uid &&
         a.gid == b.gid && a.rdev_major == b.rdev_major &&
         a.rdev_minor == b.rdev_minor && a.nlink == b.nlink &&
         a.xattrs == b.xattrs && a.is_dir == b.is_dir &&
         a.is_symlink == b.is_symlink && a.link_target == b.link_target;
}

}  // namespace reduvoduvi::capture
