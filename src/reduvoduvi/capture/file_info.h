// The node record of a backup source tree and the two source interfaces
// through which a backup run sees a tree: FileSource (stat and open one
// path) and DirectoryFileSource (also list one directory). Paths are
// relative to the source's root, "/"-separated, without a leading "/" or
// "./"; the root itself is "." for listings.
#ifndef TESSARINE_REDUVODUVI_CAPTURE_FILE_INFO_H_
#define TESSARINE_REDUVODUVI_CAPTURE_FILE_INFO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::capture {

// Compared by identity (also when wrapped).
extern const base::Sentinel kErrSkipDirectory;  // "capture: skip directory"
extern const base::Sentinel kErrInvalidPath;    // "capture: invalid path"
extern const base::Sentinel kErrNotExist;       // "capture: not exist"
extern const base::Sentinel
    kErrPermissionDenied;  // "capture: permission denied"

struct Xattr {
  std::string name;
  std::vector<uint8_t> value;  // empty for an empty value
  bool operator==(const Xattr&) const = default;
};

inline constexpr std::string_view kNodeRegular = "regular";
inline constexpr std::string_view kNodeDirectory = "directory";
inline constexpr std::string_view kNodeSymlink = "symlink";
inline constexpr std::string_view kNodeFifo = "fifo";
inline constexpr std::string_view kNodeSocket = "socket";
inline constexpr std::string_view kNodeCharDevice = "char_device";
inline constexpr std::string_view kNodeBlockDevice = "block_device";
inline constexpr std::string_view kNodeOther = "other";

// One node. Times are nanoseconds since the Unix epoch; nullopt is the
// unset time. An entry carrying entry_error holds only path and the error.
struct FileInfo {
  std::string path;
  int64_t size = 0;  // a symbolic link: its target's length
  std::optional<int64_t> mod_time;
  std::optional<int64_t> change_time;
  std::string file_id;  // "<st_dev>:<st_ino>", empty when unknown
  std::string node_kind;
  uint32_t mode = 0;  // raw st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rdev_major = 0;
  uint32_t rdev_minor = 0;
  uint64_t nlink = 0;
  std::vector<Xattr> xattrs;  // sorted by name
  bool is_dir = false;
  bool is_symlink = false;
  std::string link_target;
  base::Error entry_error;
};

// Field-by-field equality; entry errors compare by message (identity is
// lost only for plain errors, which carry nothing but their text).
bool SameFileInfo(const FileInfo& a, const FileInfo& b);

using DirectoryEntryFunc = std::function<base::Error(const FileInfo&)>;

struct LocalFileSourceOptions {
  bool read_xattrs = false;
  std::vector<std::string> xattr_allow_names;
  std::vector<std::string> xattr_allow_prefixes;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  // The open regular file; the caller closes it.
  virtual base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<FileInfo> Stat(const base::Context& ctx,
                                      std::string_view path) = 0;
};

class DirectoryFileSource : public FileSource {
 public:
  // Calls fn once per entry of dir, in no particular order; the first error
  // (of the listing or of fn) ends the listing and is returned.
  virtual base::Error ListDirEntries(const base::Context& ctx,
                                     std::string_view dir,
                                     const DirectoryEntryFunc& fn) = 0;
  // The root directory on disk, for sources that can tell it.
  virtual std::optional<std::string> Root() const { return std::nullopt; }
  // A copy with other extended-attribute options, for sources that have
  // them (the local source); nullptr otherwise.
  virtual std::shared_ptr<DirectoryFileSource> WithOptions(
      const LocalFileSourceOptions& /*options*/) const {
    return nullptr;
  }
};

}  // namespace reduvoduvi::capture

#endif  // TESSARINE_REDUVODUVI_CAPTURE_FILE_INFO_H_
