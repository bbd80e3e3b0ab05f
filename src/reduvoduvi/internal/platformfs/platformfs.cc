#include "reduvoduvi/internal/platformfs/platformfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/oserror.h"

namespace reduvoduvi::internal::platformfs {
namespace {

uint32_t RandomNumber() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
    // Names only need to differ; O_EXCL guards against collisions.
    v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v)) ^
        static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(clock());
  }
  return v;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<size_t> ReadSome(int fd, uint8_t* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return base::Fail(base::NewPathError("read", path, errno));
  }
}

// Fills buf completely unless the file ends first.
base::Result<size_t> ReadFull(int fd, uint8_t* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadSome(fd, buf + got, n - got, path);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

std::string ParentDir(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

const base::Error kErrSyncNotDirectory =
    base::NewError("reduvoduvi: directory sync requires a directory");

base::Error SyncDirectory(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::NewSyscallError("fstat", errno);
  if (!S_ISDIR(st.st_mode)) return kErrSyncNotDirectory;
  if (::fsync(fd) != 0) return base::NewSyscallError("fsync", errno);
  return {};
}

base::Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::NewPathError("open", path, errno);
  Fd closer(fd);
  return SyncDirectory(fd);
}

base::Error MkdirAllDurable(const std::string& dir, mode_t perm) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::NewPathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = ParentDir(dir);
  if (parent != dir) {
    if (auto err = MkdirAllDurable(parent, perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    int e = errno;
    // Another writer may have created it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::NewPathError("mkdir", dir, e);
  }
  return SyncDir(parent);
}

base::Result<TempFile> CreateTempFile(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/" + std::string(kTempPrefix) + std::to_string(RandomNumber());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Mode 0600 exactly, whatever the umask.
      ::fchmod(fd, 0600);
      return TempFile{fd, path};
    }
    if (errno != EEXIST) return base::Fail(base::NewPathError("open", path, errno));
  }
  return base::Fail(base::NewPathError("open", dir + "/" + std::string(kTempPrefix) + "*", EEXIST));
}

base::Error Link(const std::string& from, const std::string& to, LinkFunc fn) {
  int rc = fn ? fn(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str());
  if (rc == 0) return {};
  return base::NewLinkError("link", from, to, errno);
}

bool LinkRefused(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM || e == EOPNOTSUPP;
}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0)
    return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
    return base::NewLinkError("rename", from, to, e);
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return base::NewLinkError("rename", from, to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::NewLinkError("rename", from, to, errno);
  return {};
}

base::Result<bool> SameContent(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return base::Fail(base::NewPathError("open", a, errno));
  Fd ca(fa);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) return base::Fail(base::NewPathError("open", b, errno));
  Fd cb(fb);
  struct stat sa, sb;
  if (::fstat(fa, &sa) != 0) return base::Fail(base::NewPathError("stat", a, errno));
  if (::fstat(fb, &sb) != 0) return base::Fail(base::NewPathError("stat", b, errno));
  if (sa.st_size != sb.st_size) return false;
  std::vector<uint8_t> ba(32 * 1024), bb(32 * 1024);
  for (;;) {
    auto na = ReadFull(fa, ba.data(), ba.size(), a);
    if (!na) return base::Fail(na.error());
    auto nb = ReadFull(fb, bb.data(), bb.size(), b);
    if (!nb) return base::Fail(nb.error());
    if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    if (*na == 0) return true;
  }
}

base::Result<bool> FileEquals(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  Fd c(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::NewPathError("stat", path, errno));
  if (static_cast<uint64_t>(st.st_size) != data.size()) return false;
  std::vector<uint8_t> buf(32 * 1024);
  size_t off = 0;
  for (;;) {
    auto n = ReadFull(fd, buf.data(), buf.size(), path);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return off == data.size();
    if (off + *n > data.size() || std::memcmp(buf.data(), data.data() + off, *n) != 0)
      return false;
    off += *n;
  }
}

base::Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  Fd c(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::NewPathError("stat", path, errno));
  std::vector<uint8_t> out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    auto n = ReadSome(fd, out.data() + len, out.size() - len, path);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

base::Error WriteAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::NewPathError("write", path, errno);
    }
    // A write that takes nothing would otherwise spin forever.
    if (w == 0) return base::NewPathError("write", path, base::kErrShortWrite);
    off += static_cast<size_t>(w);
  }
  return {};
}

base::Result<std::vector<Entry>> ReadDirSorted(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Fail(base::NewPathError("open", path, errno));
  std::vector<Entry> out;
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return base::Fail(base::NewPathError("readdirent", path, err));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry ent{name, false, false};
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (err == ENOENT) continue;  // removed while listing
        ::closedir(d);
        return base::Fail(base::NewPathError("lstat", path + "/" + name, err));
      }
      ent.is_dir = S_ISDIR(st.st_mode);
      ent.is_regular = S_ISREG(st.st_mode);
    } else {
      ent.is_dir = t == DT_DIR;
      ent.is_regular = t == DT_REG;
    }
    out.push_back(std::move(ent));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace reduvoduvi::internal::platformfs
