// File modes, file facts and standard locations as the program reports them.
#ifndef TESSARINE_BASE_FILEINFO_H_
#define TESSARINE_BASE_FILEINFO_H_

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The mode word: low 9 bits are permissions, high bits the type and flags.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeAppend = 1u << 30;
inline constexpr FileMode kModeExclusive = 1u << 29;
inline constexpr FileMode kModeTemporary = 1u << 28;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModeType = 0x8F280000u;
inline constexpr FileMode kModePerm = 0777u;

// From st_mode (append, exclusive, temporary and irregular never set).
FileMode FileModeFromStat(mode_t st_mode);
// "drwxr-xr-x", "Dcrw--w----", "-rw-r--r--": letters "dalTLDpSugct?" for
// the set bits 31..19, then rwxrwxrwx with '-'.
std::string FileModeString(FileMode m);
inline bool FileModeIsDir(FileMode m) { return (m & kModeDir) != 0; }
inline bool FileModeIsRegular(FileMode m) { return (m & kModeType) == 0; }

struct FileInfo {
  std::string name;  // base name of the path given
  int64_t size = 0;
  FileMode mode = 0;
  struct timespec mtime {};
  struct stat sys {};  // the raw stat
  bool IsDir() const { return FileModeIsDir(mode); }
};
// "stat P: ..." / "lstat P: ..." path errors.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Lstat(const std::string& path);
// Same file: same st_dev and st_ino.
bool SameFile(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  FileMode type = 0;  // type bits only; from d_type, lstat when unknown
};
// The entries sorted by name bytes, without "." and ".." ("open P: ..." /
// "readdirent P: ..." errors).
Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// $TMPDIR, else "/tmp".
std::string TempDirPath();
// $HOME, else the error "$HOME is not defined".
Result<std::string> UserHomeDir();
// $XDG_CONFIG_HOME (must be absolute: "path in $XDG_CONFIG_HOME is
// relative"), else $HOME/.config, else
// "neither $XDG_CONFIG_HOME nor $HOME are defined".
Result<std::string> UserConfigDir();

}  // namespace base

#endif  // TESSARINE_BASE_FILEINFO_H_
