// Whole-file reads and writes, crash-safe state files, temporary names.
// Errors are PathErrors with the errno kept ("open /x: permission denied").
#ifndef TESSARINE_BASE_FILES_H_
#define TESSARINE_BASE_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);
// Reads an open descriptor to its end, or at most limit+1 bytes when
// limit >= 0 (so a caller can tell a longer file). `path` names errors
// ("read <path>: ..."); EINTR is retried. The caller keeps the descriptor.
Result<std::string> ReadFromFd(int fd, const std::string& path,
                               int64_t limit = -1);
// Reads the whole file, refusing one longer than max_bytes with
// "read <path>: file larger than <max_bytes> bytes" (Is kErrFileTooLarge);
// nothing beyond max_bytes+1 is read.
inline constexpr Sentinel kErrFileTooLarge{"file too large"};
Result<std::string> ReadFileCapped(const std::string& path, uint64_t max_bytes);

// Truncates or creates (with `perm` before umask) and writes `data`.
Error WriteFile(const std::string& path, std::string_view data,
                mode_t perm = 0666);

// Replaces `path` with `data` so a crash leaves the old or the new content,
// never a mix: a temporary file in the same directory (mode `perm`, 0600 by
// default, set exactly whatever the umask), write, fsync, rename over
// `path`, fsync of the directory. The temporary file is removed on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      mode_t perm = 0600);

// Creates the directory and its missing parents with `perm` (before umask).
// An existing directory is success; an existing non-directory gives
// "mkdir P: not a directory".
Error MkdirAll(const std::string& path, mode_t perm = 0755);
// MkdirAll with 0700: directories it creates are private to the owner.
Error MkdirPrivate(const std::string& path);

// Removes the path and everything below it; a missing path is success;
// symbolic links are removed, never followed. A path ending in "." is
// refused ("RemoveAll P: invalid argument").
Error RemoveAll(const std::string& path);

// fsync of a directory, so a rename or create in it is durable.
Error SyncDir(const std::string& dir);

// A new file named from `pattern` in `dir` ("" = TempDirPath()): the last
// '*' becomes a random number, or it is appended. Mode 0600, O_EXCL; retried
// on EEXIST. A '/' in the pattern gives
// "createtemp a/b-*: pattern contains path separator". Returns the open
// descriptor (caller closes) and the path.
struct TempFile {
  int fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);
// A new directory (0700) named as for CreateTemp ("mkdirtemp ..." errors).
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

// A temporary directory that is removed with everything in it when the
// object dies, on every exit path. Release() keeps it.
class TempDir {
 public:
  static Result<TempDir> Create(const std::string& dir = "",
                                std::string_view pattern = "tess-*");
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Release();

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace base

#endif  // TESSARINE_BASE_FILES_H_
