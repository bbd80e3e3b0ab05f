/*
 * Turns what the kernel reports about files into one mode word and looks up standard directories
 * in environment variables. Stat, Lstat and ReadDir share FileModeFromStat, so a type has the same
 * bits whether it comes from a path or a listing. Failing system calls become path errors naming
 * the call and the path, built from errno before cleanup can change it.
 */
#include "base/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/oserror.h"
#include "base/paths.h"

namespace base {

FileMode FileModeFromStat(mode_t st_mode) {
  FileMode m = st_mode & kModePerm;
  // The type is a multi-bit field, not a set of flags: S_IFBLK (060000) contains the bits of
  // S_IFDIR (040000), so it must be masked and compared whole. A regular file matches no case and
  // keeps zero type bits.
  switch (st_mode & S_IFMT) {
    case S_IFBLK:
      m |= kModeDevice;
      break;
    case S_IFCHR:
      m |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      m |= kModeDir;
      break;
    case S_IFIFO:
      m |= kModeNamedPipe;
      break;
    case S_IFLNK:
      m |= kModeSymlink;
      break;
    case S_IFSOCK:
      m |= kModeSocket;
      break;
    default:
      break;
  }
  if (st_mode & S_ISUID) m |= kModeSetuid;
  if (st_mode & S_ISGID) m |= kModeSetgid;
  if (st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

std::string FileModeString(FileMode m) {
  static constexpr char kLetters[] = "dalTLDpSugct?";
  std::string out;
  // Bit 31 - i goes with letter i: a character device has bits 26 and 21, so i = 5 and i = 10 give
  // "Dc".
  for (int i = 0; i < 13; ++i) {
    if (m & (1u << (31 - i))) out.push_back(kLetters[i]);
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out.push_back(m & (1u << (8 - i)) ? kRwx[i] : '-');
  }
  return out;
}

namespace {

FileInfo InfoFrom(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.name = PathBase(path);
  fi.size = st.st_size;
  fi.mode = FileModeFromStat(st.st_mode);
  fi.mtime = st.st_mtim;
  fi.sys = st;
  return fi;
}

// DT_REG and DT_UNKNOWN both give 0 here, so ReadDir must test for DT_UNKNOWN itself.
FileMode TypeFromDType(unsigned char t) {
  switch (t) {
    case DT_BLK:
      return kModeDevice;
    case DT_CHR:
      return kModeDevice | kModeCharDevice;
    case DT_DIR:
      return kModeDir;
    case DT_FIFO:
      return kModeNamedPipe;
    case DT_LNK:
      return kModeSymlink;
    case DT_SOCK:
      return kModeSocket;
    default:
      return 0;
  }
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return Fail(NewPathError("stat", path, errno));
  return InfoFrom(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return Fail(NewPathError("lstat", path, errno));
  }
  return InfoFrom(path, st);
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.sys.st_dev == b.sys.st_dev && a.sys.st_ino == b.sys.st_ino;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("open", path, errno));
  // On success the stream owns fd and closedir closes it; only the failure path closes fd
  // directly.
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    return Fail(NewPathError("fdopendir", path, e));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        closedir(d);
        return Fail(NewPathError("readdirent", path, err));
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de{std::string(n), TypeFromDType(e->d_type)};
    // Some file systems leave the type unknown. The lookup is relative to the open directory and
    // does not follow links; if it fails other than with ENOENT, the entry stays with type 0.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        de.type = FileModeFromStat(st.st_mode) & kModeType;
      } else if (errno == ENOENT) {
        continue;  // removed while listing
      }
    }
    out.push_back(std::move(de));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.name < b.name;
  });
  return out;
}

std::string TempDirPath() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

Result<std::string> UserHomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  return Fail(NewError("$HOME is not defined"));
}

Result<std::string> UserConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) {
    // A relative value is an error even when HOME could serve; only an unset or empty one falls
    // through.
    if (x[0] != '/')
      return Fail(NewError("path in $XDG_CONFIG_HOME is relative"));
    return std::string(x);
  }
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h) + "/.config";
  return Fail(NewError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

}  // namespace base
