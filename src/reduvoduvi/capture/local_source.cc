/*
 * Reads a tree on the local disk through directory descriptors. Stat, Open and Prefetch check the
 * path, open the root, open the parent directory below it and then address the last component
 * relative to that parent; ListDirEntries opens the directory itself and builds one record per
 * name. Links below the root are refused instead of followed, so a tree that changes meanwhile
 * cannot lead a read outside it. The root is opened anew by each of these calls, and no descriptor
 * outlives them except the one a returned reader owns.
 */
#include "reduvoduvi/capture/local_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/oserror.h"
#include "base/unique_fd.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::capture {

namespace {

// Maps an OS error to the sentinel of its class, so that callers can compare by identity; the path
// and errno are dropped in that case. Other errors pass through unchanged.
base::Error Normalize(const base::Error& err) {
  if (base::IsNotExist(err)) return kErrNotExist;
  if (base::IsPermission(err)) return kErrPermissionDenied;
  return err;
}

// ELOOP (a link on the way, or the node itself) and EXDEV (an escape) mean
// the path leaves the tree the source may read.
base::Error ResolveError(const std::string& op, const std::string& path,
                         int e) {
  if (e == ELOOP || e == EXDEV) return kErrInvalidPath;
  if (e == ENOENT) return kErrNotExist;
  // A permission failure stays an OS error here. ListDirEntries normalizes it later, while Stat
  // and Open return it as it is.
  return base::NewPathError(op, path, e);
}

// Joins by text only: root "data" under working directory "/srv" gives "/srv/data". It runs on
// each use, so a relative root follows a later change of the working directory.
base::Result<std::string> AbsoluteRoot(const std::string& root) {
  if (!root.empty() && root.front() == '/') return root;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Fail(base::NewSyscallError("getwd", errno));
  }
  std::string cwd(buf);
  if (root.empty() || root == ".") return cwd;
  return cwd + "/" + root;
}

// The root directory itself: a link or a missing root is refused here.
base::Result<base::UniqueFd> OpenRoot(const std::string& root) {
  base::Result<std::string> abs = AbsoluteRoot(root);
  if (!abs) return base::Fail(abs.error());
  struct stat st;
  if (::lstat(abs->c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(kErrNotExist);
    return base::Fail(base::NewPathError("lstat", *abs, e));
  }
  // Only the last component of the root is examined; links earlier in its path are followed.
  // O_NOFOLLOW below covers a link put there after this lstat.
  if (S_ISLNK(st.st_mode)) return base::Fail(kErrInvalidPath);
  // An O_PATH descriptor merely names the directory, which is enough as a base for the *at calls
  // and needs no read permission on it.
  int fd = ::open(abs->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(kErrInvalidPath);
    return base::Fail(Normalize(base::NewPathError("open", *abs, e)));
  }
  return base::UniqueFd(fd);
}

// Returns a descriptor or -1 with errno still set, which the caller must read before making
// another call.
int OpenBeneath(int dirfd, const std::string& path, uint64_t flags) {
  struct open_how how;
  // The kernel rejects an openat2 request with a non-zero mode when no file is created, so the
  // unused fields must be zero.
  std::memset(&how, 0, sizeof how);
  how.flags = flags | O_CLOEXEC;
  // Resolution may not climb above dirfd nor pass through a link in any component, /proc-style
  // magic links included.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a concurrent rename kept the kernel from proving that the path stayed
    // beneath dirfd; a fresh attempt can succeed.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// A directory below the root: a link anywhere on the way, the directory
// itself included, is refused. With `readable` the descriptor can list.
base::Result<base::UniqueFd> OpenDirBeneath(int rootfd, const std::string& dir,
                                            bool readable) {
  int fd = OpenBeneath(rootfd, dir, O_PATH | O_NOFOLLOW);
  if (fd < 0) return base::Fail(ResolveError("open", dir, errno));
  base::UniqueFd path_fd(fd);
  struct stat st;
  if (::fstat(path_fd.get(), &st) != 0) {
    return base::Fail(base::NewPathError("fstat", dir, errno));
  }
  // With O_PATH and O_NOFOLLOW together, a link as the last component is opened as itself even
  // under RESOLVE_NO_SYMLINKS, so it has to be caught here.
  if (S_ISLNK(st.st_mode)) return base::Fail(kErrInvalidPath);
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewPathError("open", dir, ENOTDIR));
  }
  if (!readable) return path_fd;
  // An O_PATH descriptor cannot be listed. Opening "." relative to it reaches the same directory
  // without resolving its name a second time.
  int rfd = ::openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return base::Fail(base::NewPathError("open", dir, errno));
  return base::UniqueFd(rfd);
}

base::Error CheckPath(std::string_view path) {
  // A backslash is legal in a Linux file name, yet such a name is refused; in a listing it appears
  // as an entry with kErrInvalidPath.
  if (path.find('\\') != std::string_view::npos) return kErrInvalidPath;
  if (!metadata::CanonicalPath(path)) return kErrInvalidPath;
  return {};
}

// The parent directory of a canonical relative path, opened below the root,
// and the last component.
struct Parent {
  base::UniqueFd root;
  base::UniqueFd dir;  // invalid when the parent is the root
  std::string name;
  // Borrowed: the descriptor is usable only while this Parent lives.
  int fd() const { return dir.valid() ? dir.get() : root.get(); }
};

// For "a/b/c.txt" dir is opened on "a/b" and name is "c.txt"; for "c.txt" dir stays invalid and
// fd() gives the root. The last component is neither opened nor checked, so callers must use
// no-follow calls on it.
base::Result<Parent> OpenParent(const std::string& root,
                                std::string_view path) {
  if (base::Error e = CheckPath(path)) return base::Fail(e);
  base::Result<base::UniqueFd> rootfd = OpenRoot(root);
  if (!rootfd) return base::Fail(rootfd.error());
  Parent p;
  p.root = std::move(*rootfd);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    p.name = std::string(path);
    return p;
  }
  std::string dir(path.substr(0, slash));
  p.name = std::string(path.substr(slash + 1));
  base::Result<base::UniqueFd> d = OpenDirBeneath(p.root.get(), dir, false);
  if (!d) return base::Fail(d.error());
  p.dir = std::move(*d);
  return p;
}

// The xattr calls used with it take a path and no directory descriptor. "/proc/self/fd/7/name"
// resolves name inside the directory open as 7, so dirfd must stay open while the path is in use.
std::string ProcPath(int dirfd, std::string_view name) {
  std::string s = "/proc/self/fd/" + std::to_string(dirfd);
  s.push_back('/');
  s.append(name);
  return s;
}

// Owns the descriptor; the path serves error messages only.
class FdReader final : public format::ReadCloser {
 public:
  FdReader(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // Returns the same 0 as the end of the file, so a caller that looks for the end must pass a
    // non-empty buffer.
    if (out.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path_, errno));
    }
  }
  base::Error Close() override {
    if (!fd_.valid()) return {};
    if (fd_.Close() != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Errors that ReadLinuxXattrs takes as "no attribute here": it vanished, the file system has none,
// or it may not be read. DescriptorXattrs does not use this leniency.
bool IgnorableXattrErrno(int e) {
  return e == ENODATA || e == ENOTSUP || e == EOPNOTSUPP || e == EPERM ||
         e == EACCES;
}

// Splits the kernel's list, in which a NUL ends each name. The loop runs one past the end so that
// a last name without its NUL is kept, and empty pieces are dropped.
std::vector<std::string> SplitNames(const std::vector<char>& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == '\0') {
      if (i > start) out.emplace_back(list.data() + start, i - start);
      start = i + 1;
    }
  }
  return out;
}

// The kernel promises no order, and SameFileInfo compares the vectors element by element, so equal
// sets must be in equal order.
void SortXattrs(std::vector<Xattr>& v) {
  std::sort(v.begin(), v.end(),
            [](const Xattr& a, const Xattr& b) { return a.name < b.name; });
}

// Also holds before 1970, where tv_sec is negative and tv_nsec is not: -1 s and 500000000 ns give
// -500000000.
int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void AddXattrs(FileInfo& info, int dirfd, std::string_view name,
               const LocalFileSourceOptions& opts) {
  if (!opts.read_xattrs) return;
  base::Result<std::vector<Xattr>> x = ReadLinuxXattrs(ProcPath(dirfd, name));
  if (!x) return;  // an unreadable attribute set is no error of the entry
  info.xattrs = FilterLocalXattrs(std::move(*x), opts);
}

// The entry of one name in an open directory.
FileInfo EntryFor(int dirfd, std::string path, std::string_view name,
                  const LocalFileSourceOptions& opts) {
  // Failures are stored in entry_error instead of ending the listing. The other fields are filled
  // only after the calls that can fail, so a failed entry holds nothing but its path and error.
  FileInfo info;
  info.path = std::move(path);
  if (CheckPath(info.path)) {
    info.entry_error = kErrInvalidPath;
    return info;
  }
  std::string nm(name);
  struct stat st;
  if (::fstatat(dirfd, nm.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    info.entry_error = Normalize(base::NewPathError("lstat", info.path, errno));
    return info;
  }
  if (S_ISLNK(st.st_mode)) {
    // readlinkat cuts a long target silently, so only a result shorter than the buffer is known to
    // be whole; hence the extra byte. If st_size says 0 for a 5-byte target, the buffer grows 1,
    // 2, 4, 8 until 5 < 8.
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1,
                       '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dirfd, nm.c_str(), target.data(), target.size());
      if (n < 0) {
        info.entry_error =
            Normalize(base::NewPathError("readlink", info.path, errno));
        return info;
      }
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // Taken from the target actually read, so that size and link_target agree even if the link was
    // replaced after the stat.
    info.size = static_cast<int64_t>(target.size());
    info.mod_time = Nanos(st.st_mtim);
    info.is_symlink = true;
    info.link_target = std::move(target);
  } else {
    info.size = st.st_size;
    info.mod_time = Nanos(st.st_mtim);
    info.is_dir = S_ISDIR(st.st_mode);
  }
  AugmentPlatformFileInfo(info, st);
  AddXattrs(info, dirfd, name, opts);
  return info;
}

}  // namespace

// The type bits form one number, not separate flags, so they are masked and compared whole:
// 0100644 gives S_IFREG, hence "regular".
std::string_view NodeKindOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return kNodeRegular;
    case S_IFDIR:
      return kNodeDirectory;
    case S_IFLNK:
      return kNodeSymlink;
    case S_IFIFO:
      return kNodeFifo;
    case S_IFSOCK:
      return kNodeSocket;
    case S_IFCHR:
      return kNodeCharDevice;
    case S_IFBLK:
      return kNodeBlockDevice;
    default:
      return kNodeOther;
  }
}

// The major number is split: bits 8 to 19 give its low 12 bits and bits 44 to 63 the rest. A
// device 0x801 has major 8 and minor 1.
uint32_t DevMajor(uint64_t rdev) {
  return static_cast<uint32_t>(((rdev >> 8) & 0xfff) |
                               ((rdev >> 32) & ~uint64_t{0xfff}));
}

// Bits 0 to 7 give the low byte and bits 20 to 43 the rest; the cast drops the higher bits, which
// belong to the major number.
uint32_t DevMinor(uint64_t rdev) {
  return static_cast<uint32_t>((rdev & 0xff) |
                               ((rdev >> 12) & ~uint64_t{0xff}));
}

// Fills what one stat supplies beyond size, mod_time, is_dir and the link fields, which callers
// set themselves.
void AugmentPlatformFileInfo(FileInfo& info, const struct stat& st) {
  info.node_kind = std::string(NodeKindOfMode(st.st_mode));
  info.mode = st.st_mode;
  info.change_time = Nanos(st.st_ctim);
  // An inode number is unique only within its file system, so the device is part of the id, as in
  // "2049:131".
  info.file_id = std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
                 std::to_string(static_cast<uint64_t>(st.st_ino));
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.nlink = st.st_nlink;
  info.rdev_major = DevMajor(st.st_rdev);
  info.rdev_minor = DevMinor(st.st_rdev);
}

// Asks for a size, then reads, and starts over when the data grew in between. An unsupported or
// unreadable list gives an empty result, not an error. The l-variants read the attributes of a
// link itself.
base::Result<std::vector<Xattr>> ReadLinuxXattrs(const std::string& path) {
  std::vector<char> list;
  for (;;) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      int e = errno;
      if (IgnorableXattrErrno(e)) return std::vector<Xattr>{};
      return base::Fail(base::NewPathError("llistxattr", path, e));
    }
    if (size == 0) return std::vector<Xattr>{};
    list.resize(static_cast<size_t>(size));
    ssize_t n = ::llistxattr(path.c_str(), list.data(), list.size());
    if (n >= 0) {
      // The list may also have shrunk since the size was asked.
      list.resize(static_cast<size_t>(n));
      break;
    }
    int e = errno;
    if (e == ERANGE) continue;  // the list grew in between
    if (IgnorableXattrErrno(e)) return std::vector<Xattr>{};
    return base::Fail(base::NewPathError("llistxattr", path, e));
  }
  std::vector<Xattr> out;
  for (std::string& name : SplitNames(list)) {
    std::vector<uint8_t> value;
    bool skip = false;
    for (;;) {
      ssize_t vs = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (vs < 0) {
        int e = errno;
        if (IgnorableXattrErrno(e)) {
          // Drops just this attribute; those already read and those still to come are kept.
          skip = true;
          break;
        }
        return base::Fail(base::NewPathError("lgetxattr", path, e));
      }
      value.resize(static_cast<size_t>(vs));
      // A read into an empty buffer would be another size query, so an empty value is complete
      // here.
      if (vs == 0) break;
      ssize_t n =
          ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        break;
      }
      int e = errno;
      if (e == ERANGE) continue;
      if (IgnorableXattrErrno(e)) {
        skip = true;
        break;
      }
      return base::Fail(base::NewPathError("lgetxattr", path, e));
    }
    if (!skip) out.push_back({std::move(name), std::move(value)});
  }
  SortXattrs(out);
  return out;
}

// The strict counterpart of ReadLinuxXattrs for an open descriptor: any failing attribute fails
// the whole call. One that is removed between listing and reading therefore ends in ENODATA.
base::Result<std::vector<Xattr>> DescriptorXattrs(int fd) {
  // 1048576 bytes, applied to the name list and to each value separately, not to their sum.
  constexpr ssize_t kMax = 1 << 20;
  // Shared by the name list and the values: query gives the size and read fills the buffer. Growth
  // in between is retried, but after three attempts ERANGE is returned, so a constantly changing
  // set cannot hold the caller forever.
  auto sized = [&](auto query, auto read) -> base::Result<std::vector<char>> {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ssize_t size = query();
      if (size < 0) return base::Fail(base::Errno(errno));
      if (size > kMax) return base::Fail(base::Errno(E2BIG));
      std::vector<char> buf(static_cast<size_t>(size));
      if (size == 0) return buf;
      ssize_t n = read(buf);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      if (errno != ERANGE) return base::Fail(base::Errno(errno));
    }
    return base::Fail(base::Errno(ERANGE));
  };
  base::Result<std::vector<char>> list =
      sized([&] { return ::flistxattr(fd, nullptr, 0); },
            [&](std::vector<char>& b) {
              return ::flistxattr(fd, b.data(), b.size());
            });
  if (!list) return base::Fail(list.error());
  std::vector<Xattr> out;
  for (std::string& name : SplitNames(*list)) {
    base::Result<std::vector<char>> v =
        sized([&] { return ::fgetxattr(fd, name.c_str(), nullptr, 0); },
              [&](std::vector<char>& b) {
                return ::fgetxattr(fd, name.c_str(), b.data(), b.size());
              });
    if (!v) return base::Fail(v.error());
    out.push_back(
        {std::move(name), std::vector<uint8_t>(v->begin(), v->end())});
  }
  SortXattrs(out);
  return out;
}

std::vector<Xattr> FilterLocalXattrs(std::vector<Xattr> xattrs,
                                     const LocalFileSourceOptions& options) {
  if (xattrs.empty()) return {};
  // Without any rule all attributes pass. Once either list has an element, a name needs an exact
  // or a prefix match: prefix "user." keeps "user.tag" and drops "security.selinux".
  if (options.xattr_allow_names.empty() &&
      options.xattr_allow_prefixes.empty()) {
    return xattrs;
  }
  std::vector<Xattr> out;
  for (Xattr& x : xattrs) {
    bool pass = std::find(options.xattr_allow_names.begin(),
                          options.xattr_allow_names.end(),
                          x.name) != options.xattr_allow_names.end();
    for (const std::string& p : options.xattr_allow_prefixes) {
      // An empty prefix would match any name, so it is ignored; a list holding nothing else lets
      // no name pass by prefix.
      if (!p.empty() && x.name.starts_with(p)) pass = true;
    }
    if (pass) out.push_back(std::move(x));
  }
  return out;
}

// Touches no disk, so a missing or refused root shows only when a path is used.
LocalFileSource::LocalFileSource(std::string root,
                                 LocalFileSourceOptions options)
    : root_(std::move(root)), opts_(std::move(options)) {}

std::shared_ptr<DirectoryFileSource> LocalFileSource::WithOptions(
    const LocalFileSourceOptions& options) const {
  auto s = std::make_shared<LocalFileSource>(root_, options);
  // The hook is not part of the options and has to be carried over by hand.
  s->before_open_ = before_open_;
  return s;
}

base::Result<FileInfo> LocalFileSource::Stat(const base::Context& ctx,
                                             std::string_view path) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  base::Result<Parent> parent = OpenParent(root_, path);
  if (!parent) return base::Fail(parent.error());
  struct stat st;
  if (::fstatat(parent->fd(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(kErrNotExist);
    return base::Fail(base::NewPathError("stat", std::string(path), e));
  }
  // A link is an error here, whereas ListDirEntries reports it as an entry with its target.
  if (S_ISLNK(st.st_mode)) return base::Fail(kErrInvalidPath);
  FileInfo info;
  info.path = std::string(path);
  info.size = st.st_size;
  info.mod_time = Nanos(st.st_mtim);
  info.is_dir = S_ISDIR(st.st_mode);
  AugmentPlatformFileInfo(info, st);
  AddXattrs(info, parent->fd(), parent->name, opts_);
  return info;
}

base::Result<std::unique_ptr<format::ReadCloser>> LocalFileSource::Open(
    const base::Context& ctx, std::string_view path) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  base::Result<Parent> parent = OpenParent(root_, path);
  if (!parent) return base::Fail(parent.error());
  struct stat st;
  if (::fstatat(parent->fd(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(kErrNotExist);
    return base::Fail(base::NewPathError("stat", std::string(path), e));
  }
  // Never open what is not a regular file: a FIFO would block or consume,
  // a device could act on the open.
  if (!S_ISREG(st.st_mode)) return base::Fail(kErrInvalidPath);
  // Runs exactly between the stat and the open, the window in which the node can be swapped.
  if (before_open_) before_open_(path);
  // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after the stat; reads
  // of a regular file are not affected by it.
  int fd = ::openat(parent->fd(), parent->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return base::Fail(kErrInvalidPath);
    if (e == ENOENT) return base::Fail(kErrNotExist);
    return base::Fail(base::NewPathError("open", std::string(path), e));
  }
  base::UniqueFd file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) {
    return base::Fail(base::NewPathError("fstat", std::string(path), errno));
  }
  // The node was swapped between the stat and the open.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return base::Fail(kErrInvalidPath);
  }
  return std::unique_ptr<format::ReadCloser>(
      new FdReader(std::move(file), std::string(path)));
}

// Best effort: it repeats the checks of Open but gives up silently, since a later Open reports the
// problem. The pages read ahead land in the page cache, so the descriptor need not stay open for
// them.
void LocalFileSource::Prefetch(std::string_view path) {
  base::Result<Parent> parent = OpenParent(root_, path);
  if (!parent) return;
  struct stat st;
  if (::fstatat(parent->fd(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  int fd = ::openat(parent->fd(), parent->name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  base::UniqueFd file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return;
  }
  (void)::posix_fadvise(file.get(), 0, opened.st_size, POSIX_FADV_WILLNEED);
}

base::Error LocalFileSource::ListDirEntries(const base::Context& ctx,
                                            std::string_view dir,
                                            const DirectoryEntryFunc& fn) {
  if (base::Error e = ctx.Err()) return e;
  base::Result<base::UniqueFd> root = OpenRoot(root_);
  if (!root) return root.error();
  // Both spellings of the root skip CheckPath and are opened as ".".
  bool is_root = dir == "." || dir.empty();
  if (!is_root) {
    if (base::Error e = CheckPath(dir)) return e;
  }
  base::Result<base::UniqueFd> opened =
      OpenDirBeneath(root->get(), is_root ? "." : std::string(dir), true);
  if (!opened) return Normalize(opened.error());
  // Ownership passes to the DIR stream, whose closedir closes the descriptor. If fdopendir fails
  // the descriptor is still ours, and errno is saved before close can overwrite it.
  int fd = opened->Release();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Normalize(base::NewPathError("fdopendir", std::string(dir), e));
  }
  base::ScopeExit close_dir([&] { ::closedir(d); });
  int dirfd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each pass because building an entry or running fn may have set it.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        return Normalize(
            base::NewPathError("readdirent", std::string(dir), errno));
      }
      return {};
    }
    // Points into the stream's own buffer, so it must not be used after the next readdir.
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    // Checked per entry, so a cancelled scope also stops the listing of a large directory.
    if (base::Error e = ctx.Err()) return e;
    std::string rel = is_root ? std::string(name)
                              : std::string(dir) + "/" + std::string(name);
    // A problem with the entry itself travels inside the record; only an error returned by fn ends
    // the listing.
    if (base::Error e = fn(EntryFor(dirfd, std::move(rel), name, opts_))) {
      return e;
    }
  }
}

// If the listing fails midway, the entries gathered so far come back together with the error, so
// the list is complete only when the error is empty. They are in directory order, unsorted.
std::pair<std::vector<FileInfo>, base::Error> LocalFileSource::ListDir(
    const base::Context& ctx, std::string_view dir) {
  std::vector<FileInfo> out;
  base::Error err = ListDirEntries(ctx, dir, [&](const FileInfo& fi) {
    out.push_back(fi);
    return base::Error();
  });
  return {std::move(out), err};
}

}  // namespace reduvoduvi::capture
