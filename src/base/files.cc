/*
 * Reads, writes, creates and removes files and directories through POSIX calls, turning errno into
 * path errors. Reads share one loop, ReadFromFd, whose limit leaves room for one spare byte so
 * that ReadFileCapped can detect an oversized file. CreateTemp and MkdirTemp share the pattern
 * splitting and retry when a name is taken. TempDir owns a directory made by MkdirTemp and passes
 * it to RemoveAll when it is destroyed or overwritten; an empty path_ marks one that owns nothing.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/env.h"
#include "base/fileinfo.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// write may accept only part of the data, so each pass drops what was taken and goes on with the
// rest. Empty data succeeds without a write call.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    // A zero return would leave data unchanged and repeat the loop without progress, so it becomes
    // an error.
    if (n == 0) return NewPathError("write", path, kErrShortWrite);
    data.remove_prefix(n);
  }
  return {};
}

// Reads to the end, or up to limit+1 bytes when limit >= 0.
Result<std::string> ReadAll(const std::string& path, int64_t limit) {
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(NewPathError("open", path, errno));
  UniqueFd fd(raw);
  return ReadFromFd(fd.get(), path, limit);
}

struct Pattern {
  std::string prefix, suffix;
};

// Splits at the last '*': "a*b*c" gives prefix "a*b" and suffix "c". Without a star the whole
// pattern is the prefix, so the random number ends the name. op only labels the error.
Result<Pattern> SplitPattern(std::string_view op, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) {
    return Fail(NewPathError(std::string(op), std::string(pattern),
                             NewError("pattern contains path separator")));
  }
  Pattern p;
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    p.prefix = pattern.substr(0, star);
    p.suffix = pattern.substr(star + 1);
  } else {
    p.prefix = pattern;
  }
  return p;
}

std::string JoinDir(std::string dir, const std::string& name) {
  return PathAppend(dir.empty() ? TempDirPath() : dir, name);
}

constexpr int kTempTries = 10000;

}  // namespace

Result<std::string> ReadFromFd(int fd, const std::string& path, int64_t limit) {
  std::string out;
  struct stat st;
  // The size only guides the reservation; the loop below still reads to the end, so a file that
  // grows or a device without a size is handled too.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    int64_t hint = st.st_size;
    if (limit >= 0 && hint > limit) hint = limit + 1;
    out.reserve(static_cast<size_t>(hint) + 1);
  }
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      // With limit 4 and 3 bytes held, room is 2, so the total stops at 5, one past the limit. The
      // limit must be below INT64_MAX or limit + 1 overflows.
      int64_t room = limit + 1 - static_cast<int64_t>(out.size());
      if (room <= 0) break;
      if (static_cast<int64_t>(want) > room) want = static_cast<size_t>(room);
    }
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(NewPathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadAll(path, -1);
}

Result<std::string> ReadFileCapped(const std::string& path,
                                   uint64_t max_bytes) {
  // Clamped so that limit + 1 in ReadFromFd still fits in int64_t.
  int64_t limit = max_bytes > static_cast<uint64_t>(INT64_MAX - 1)
                      ? INT64_MAX - 1
                      : static_cast<int64_t>(max_bytes);
  Result<std::string> r = ReadAll(path, limit);
  if (r && static_cast<int64_t>(r->size()) > limit) {
    return Fail(WithCause("read " + path + ": file larger than " +
                              std::to_string(max_bytes) + " bytes",
                          kErrFileTooLarge));
  }
  return r;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int raw = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (raw < 0) return NewPathError("open", path, errno);
  UniqueFd fd(raw);
  if (Error e = WriteAll(fd.get(), data, path)) return e;
  // Closed explicitly because some file systems report a failed write only at close.
  if (fd.Close() != 0) return NewPathError("close", path, errno);
  return {};
}

Error SyncDir(const std::string& dir) { return DefaultEnv()->SyncDir(dir); }

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      mode_t perm) {
  return WriteFileAtomic(*DefaultEnv(), path, data, perm);
}

Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, ENOTDIR);
  }
  // Parents first; strip trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "/a/b/c/", i ends at 6 and j at 5, so the parent is "/a/b". For "/a" j is 1 and for "a" it
  // is 0; neither has a parent to create, which ends the recursion.
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error e = MkdirAll(path.substr(0, j - 1), perm)) return e;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    // Saved first because the lstat below may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, e);
  }
  return {};
}

Error MkdirPrivate(const std::string& path) { return MkdirAll(path, 0700); }

namespace {

// Tries unlink first, so plain files and symbolic links go without being inspected; only a failure
// that may mean "this is a directory" leads to the listing and recursion below.
Error RemoveTree(const std::string& path) {
  if (unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  if (e != EISDIR && e != EPERM && e != EACCES) {
    return NewPathError("unlinkat", path, e);
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return NewPathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return NewPathError("unlinkat", path, e);
  Error first;
  // O_NOFOLLOW makes the open fail if the last path element has become a symbolic link since the
  // lstat.
  int raw = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return NewPathError("open", path, errno);
  }
  DIR* d = fdopendir(raw);
  if (!d) {
    ::close(raw);
    return NewPathError("fdopendir", path, errno);
  }
  // Names are collected and the stream closed before recursing, so deep trees don't hold one
  // descriptor per level and entries aren't deleted during the listing.
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    Error err = RemoveTree(path + "/" + n);
    // Keeps the first error but still tries the remaining entries, so as much as possible is
    // removed.
    if (err && !first) first = err;
  }
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
    if (!first) first = NewPathError("unlinkat", path, errno);
  }
  return first;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  if (path == "." || path.ends_with("/.")) {
    return NewPathError("RemoveAll", path, EINVAL);
  }
  return RemoveTree(path);
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  Result<Pattern> p = SplitPattern("createtemp", pattern);
  if (!p) return Fail(p.error());
  const std::string prefix = JoinDir(dir, p->prefix);
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = prefix + std::to_string(RandomUint32()) + p->suffix;
    // O_EXCL makes the existence check and the creation one step, so EEXIST means the name is
    // taken and another number is tried. Other errors, such as a missing directory, end the loop
    // at once.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return Fail(NewPathError("open", name, errno));
  }
  return Fail(NewPathError("createtemp", prefix + "*" + p->suffix, kErrExist));
}

Result<std::string> MkdirTemp(const std::string& dir,
                              std::string_view pattern) {
  Result<Pattern> p = SplitPattern("mkdirtemp", pattern);
  if (!p) return Fail(p.error());
  const std::string prefix = JoinDir(dir, p->prefix);
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = prefix + std::to_string(RandomUint32()) + p->suffix;
    if (mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Fail(NewPathError("mkdir", name, errno));
  }
  return Fail(NewPathError("mkdirtemp", prefix + "*" + p->suffix, kErrExist));
}

Result<TempDir> TempDir::Create(const std::string& dir,
                                std::string_view pattern) {
  Result<std::string> p = MkdirTemp(dir, pattern);
  if (!p) return Fail(p.error());
  return TempDir(std::move(*p));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  // Without this check a self-move would delete the object's own directory.
  if (this != &o) {
    if (!path_.empty()) IgnoreError(RemoveAll(path_));
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) IgnoreError(RemoveAll(path_));
}

std::string TempDir::Release() {
  std::string p = std::move(path_);
  // A moved-from string has an unspecified value, so it is cleared to keep the destructor from
  // removing the released directory.
  path_.clear();
  return p;
}

}  // namespace base
