#include "zodoriduvi/clistore/routines.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::clistore {

namespace {

constexpr std::chrono::milliseconds kLockPoll{20};

}  // namespace

base::Result<std::string> Canonical(std::string_view path) {
  base::Result<std::string> abs = base::PathAbs(path);
  if (!abs) return base::Fail(abs.error());
  std::string candidate = *abs;
  std::vector<std::string> missing;  // last component first
  for (;;) {
    base::Result<std::string> resolved = base::EvalSymlinks(candidate);
    if (resolved) {
      std::string out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        out += "/";
        out += *it;
      }
      return base::PathClean(out);
    }
    if (!base::IsNotExist(resolved.error())) return resolved;
    std::string parent = base::PathDir(candidate);
    if (parent == candidate) return resolved;
    missing.push_back(base::PathBase(candidate));
    candidate = std::move(parent);
  }
}

bool Contains(std::string_view root, std::string_view path) {
  return base::PathWithin(root, path);
}

base::Result<std::string> FileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("source is not a directory: " + path));
  }
  return "unix:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

base::Error ValidateRoot(const std::string& path,
                         std::string_view root_identity) {
  base::Result<std::string> identity = FileIdentity(path);
  if (!identity) return identity.error();
  if (*identity != root_identity) return kErrRootIdentityChanged;
  return {};
}

std::optional<uint64_t> MetadataAllocation(const struct stat& st) {
  if (st.st_blocks < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    base::IgnoreError(Close());
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { base::IgnoreError(Close()); }

base::Error Lock::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;  // cleared first: a second Close finds nothing
  if (::close(fd) != 0) return base::NewSyscallError("close", errno);
  return {};
}

base::Error BuildLock::Close() {
  base::Error slot_err = slot.Close();
  base::Error writer_err = writer.Close();
  return base::Join({slot_err, writer_err});
}

base::Result<Lock> Acquire(const base::Context& ctx, const std::string& path,
                           bool shared, bool create, bool wait,
                           std::chrono::nanoseconds timeout) {
  int flags = O_CLOEXEC | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  Lock lock(fd);  // closes the file on every failure below
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e != EWOULDBLOCK) return base::Fail(base::Errno(e));
    if (!wait) return base::Fail(kErrIndexLocked);
    if (timeout.count() > 0 &&
        std::chrono::steady_clock::now() - start >= timeout) {
      return base::Fail(kErrIndexLocked);
    }
    if (base::Error err = ctx.Sleep(kLockPoll)) return base::Fail(err);
  }
}

base::Result<Lock> LockFile(const base::Context& ctx, const std::string& path,
                            const LockOptions& options) {
  return Acquire(ctx, path, /*shared=*/false, /*create=*/true, options.wait,
                 options.timeout);
}

base::Result<Lock> ReadLockFile(const base::Context& ctx,
                                const std::string& path,
                                const LockOptions& options) {
  return Acquire(ctx, path, /*shared=*/true, /*create=*/false, options.wait,
                 options.timeout);
}

base::Error AtomicWrite(const std::string& path, std::string_view data,
                        base::Env& env) {
  const std::string dir = base::PathDir(path);
  // Created exclusively with mode exactly 0600, whatever the umask.
  base::Result<base::TempWritable> tmp =
      base::CreateTempFile(env, dir, ".publish-*", 0600);
  if (!tmp) return tmp.error();
  const std::string tmp_path = tmp->path;
  bool renamed = false;
  base::ScopeExit remove_tmp([&] {
    if (!renamed) base::IgnoreError(env.Remove(tmp_path));
  });
  std::unique_ptr<base::WritableFile> file = std::move(tmp->file);
  if (base::Error err = file->Append(data)) return err;
  if (base::Error err = file->Sync()) return err;
  if (base::Error err = file->Close()) return err;
  if (base::Error err = env.Rename(tmp_path, path)) return err;
  renamed = true;
  return env.SyncDir(dir);
}

base::Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = base::NewPathError("sync", path, errno);
  ::close(fd);  // a close failure of a read-only directory is ignored
  return err;
}

}  // namespace zodoriduvi::clistore
