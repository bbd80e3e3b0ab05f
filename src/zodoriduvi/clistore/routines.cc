/*
 * File-system groundwork for the store: resolving paths, identifying directories and file
 * versions, taking advisory locks, publishing files by rename, reading them and deleting trees.
 * Locks are flock locks owned by a movable Lock, and waiting for one is a polling loop that heeds
 * the context and the timeout. Writers fill a temporary file and rename it over the target, so a
 * reader opening the path finds the old content or the new, not a mixture. Deletion works relative
 * to open directories and stays on the mount where it began.
 */
#include "zodoriduvi/clistore/routines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"

namespace zodoriduvi::clistore {

namespace {

// Pause between two attempts. With a timeout of 50 ms, attempts fall at about 0, 20, 40 and 60 ms,
// and the last one fails.
constexpr std::chrono::milliseconds kLockPoll{20};

}  // namespace

// Resolves symlinks even when the tail of the path does not exist yet. If /a/b links to /x and c
// is missing, /a/b/c/d climbs to /a/b, collects d then c, and yields /x/c/d.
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
    // Only a missing component is worth climbing over; a denied or looping path is reported as it
    // is.
    if (!base::IsNotExist(resolved.error())) return resolved;
    std::string parent = base::PathDir(candidate);
    // The root is its own parent, so the climb ends here.
    if (parent == candidate) return resolved;
    missing.push_back(base::PathBase(candidate));
    candidate = std::move(parent);
  }
}

bool Contains(std::string_view root, std::string_view path) {
  return base::PathWithin(root, path);
}

// Device and inode, as in "unix:2049:131", name the directory itself: renaming it within its file
// system keeps the identity, and a link to it gives the same one.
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

// Detects another directory now standing at a known path. A path that is gone gives the stat
// error, not kErrRootIdentityChanged.
base::Error ValidateRoot(const std::string& path,
                         std::string_view root_identity) {
  base::Result<std::string> identity = FileIdentity(path);
  if (!identity) return identity.error();
  if (*identity != root_identity) return kErrRootIdentityChanged;
  return {};
}

// Space actually allocated, which for a sparse file is less than its size. st_blocks counts units
// of 512 bytes whatever the block size: 8 blocks are 4096 bytes.
std::optional<uint64_t> MetadataAllocation(const struct stat& st) {
  if (st.st_blocks < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A lock already held is released before the new one is taken over, and the source is left empty
// so that one object owns the descriptor.
Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    base::IgnoreError(Close());
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { base::IgnoreError(Close()); }

// Closing the descriptor is what releases the flock; there is no separate unlock.
base::Error Lock::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;  // cleared first: a second Close finds nothing
  if (::close(fd) != 0) return base::NewSyscallError("close", errno);
  return {};
}

// The writer lock is released last, and also when closing the slot fails.
base::Error BuildLock::Close() {
  base::Error slot_err = slot.Close();
  base::Error writer_err = writer.Close();
  return base::Join({slot_err, writer_err});
}

// A read-only descriptor is enough for flock, even an exclusive one. Without create, a missing
// lock file is an open error, not a free lock.
base::Result<Lock> Acquire(const base::Context& ctx, const std::string& path,
                           bool shared, bool create, bool wait,
                           std::chrono::nanoseconds timeout) {
  int flags = O_CLOEXEC | (create ? (O_RDWR | O_CREAT) : O_RDONLY);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  Lock lock(fd);  // closes the file on every failure below
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Checked before the first attempt too, so a finished context gets no lock even if it is free.
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Non-blocking even when waiting, as a blocking flock could not watch the context or the
    // timeout.
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e != EWOULDBLOCK) return base::Fail(base::Errno(e));
    if (!wait) return base::Fail(kErrIndexLocked);
    // A timeout of zero or less sets no limit: the wait then ends with the lock, an error or the
    // context.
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

namespace {

// The temporary file lies in the target's own directory because rename cannot cross file systems.
base::Error WriteRenamed(const std::string& path, std::string_view data,
                         base::Env& env, bool sync_file, bool sync_dir) {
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
  // Synced before the rename; otherwise a power loss could leave the final name on incomplete
  // content.
  if (sync_file) {
    if (base::Error err = file->Sync()) return err;
  }
  if (base::Error err = file->Close()) return err;
  if (base::Error err = env.Rename(tmp_path, path)) return err;
  renamed = true;
  // Syncing the directory makes the rename itself durable. If it fails, the error is returned
  // although the new file is already in place.
  return sync_dir ? env.SyncDir(dir) : base::Error();
}

}  // namespace

base::Error AtomicWrite(const std::string& path, std::string_view data,
                        base::Env& env, bool sync_dir) {
  return WriteRenamed(path, data, env, true, sync_dir);
}

// Skips both syncs: the replacement is still whole for readers, but may not survive a power loss.
base::Error StagedWrite(const std::string& path, std::string_view data,
                        base::Env& env) {
  return WriteRenamed(path, data, env, false, false);
}

namespace {

FileVersion VersionOfStat(const struct stat& st) {
  FileVersion v;
  v.dev = static_cast<uint64_t>(st.st_dev);
  v.ino = static_cast<uint64_t>(st.st_ino);
  v.size = static_cast<uint64_t>(st.st_size);
  v.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  // The change time also moves when a file is rewritten and its mtime set back.
  v.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return v;
}

}  // namespace

base::Result<FileVersion> VersionOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  return VersionOfStat(st);
}

// Returns at most cap bytes and does not say when it cut the file: a result of exactly cap bytes
// may have more behind it.
base::Result<std::string> ReadFilePrefix(const std::string& path, size_t cap,
                                         FileVersion* identity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  base::ScopeExit close_fd([fd] { ::close(fd); });
  if (identity != nullptr) {
    // The open file's own: a rename after the open leaves it what was read.
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      return base::Fail(base::NewPathError("stat", path, errno));
    }
    *identity = VersionOfStat(st);
  }
  std::string data;
  // The room is taken without zeroing it: the catalogue and the index
  // files are a few hundred bytes, and a zeroed 64 KiB buffer costs each
  // read a dozen fresh pages.
  auto grow = [&data](size_t n) {
    data.resize_and_overwrite(n, [](char*, size_t len) { return len; });
  };
  grow(std::min<size_t>(cap, 1 << 16));
  size_t got = 0;
  for (;;) {
    // The buffer is full. With a cap of 200000 it grows from 65536 to 131072 to 200000; a cap of 0
    // stops here before any read.
    if (got == data.size()) {
      if (data.size() >= cap) break;
      grow(std::min(cap, data.size() * 2));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the tail that was never written by a read.
  data.resize(got);
  return data;
}

namespace {

// The mount a directory entry lives on: its mount id where the kernel
// reports one, else its device.
struct MountOf {
  uint64_t id = 0;
  // Keeps the two kinds of id apart, since a mount id and a device number could be equal by
  // chance.
  bool by_mount_id = false;
};

// Links are not followed: a symlink to a directory is reported as no directory, so callers unlink
// the link and leave its target alone.
base::Result<MountOf> EntryMount(int dirfd, const char* name,
                                 const std::string& path, bool* is_dir) {
  struct statx stx;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID,
              &stx) != 0) {
    return base::Fail(base::NewPathError("lstat", path, errno));
  }
  *is_dir = S_ISDIR(stx.stx_mode);
  if (stx.stx_mask & STATX_MNT_ID) return MountOf{stx.stx_mnt_id, true};
  // Both halves fit 32 bits, so distinct devices stay distinct: 8:1 becomes 8 * 2^32 + 1.
  return MountOf{
      (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor,
      false};
}

// Empties the directory but leaves it for the caller to remove. The first error stops the work,
// and what was deleted by then stays deleted. Each level of depth holds two descriptors open.
base::Error RemoveBelow(int dirfd, const std::string& path,
                        const MountOf& mount) {
  // closedir closes the descriptor it was given, while dirfd is still the caller's to use and
  // close.
  int dup_fd = ::dup(dirfd);
  if (dup_fd < 0) return base::NewPathError("open", path, errno);
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    ::close(dup_fd);
    return base::NewPathError("open", path, errno);
  }
  base::ScopeExit close_dir([d] { ::closedir(d); });
  // Names are collected before anything is deleted, so the listing does not run over a directory
  // being changed.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return base::NewPathError("readdirent", path, errno);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    bool is_dir = false;
    base::Result<MountOf> m = EntryMount(dirfd, name.c_str(), child, &is_dir);
    if (!m) {
      // An entry that vanished since the listing counts as removed.
      if (base::IsNotExist(m.error())) continue;
      return m.error();
    }
    if (is_dir) {
      if (m->id == mount.id && m->by_mount_id == mount.by_mount_id) {
        // If the name has become a symlink since the check, this open fails instead of leading
        // elsewhere.
        int fd = ::openat(dirfd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::NewPathError("open", child, errno);
        base::Error err = RemoveBelow(fd, child, mount);
        ::close(fd);
        if (err) return err;
      }
      // Another mount: not entered; rmdir of its mount point fails below.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        return base::NewPathError("remove", child, errno);
      }
      continue;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::NewPathError("remove", child, errno);
    }
  }
  return {};
}

}  // namespace

// A missing path or parent counts as success, so a removal that failed part way can be repeated.
base::Error RemoveTree(const std::string& path) {
  const std::string parent = base::PathDir(path);
  const std::string name = base::PathBase(path);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return base::NewPathError("open", parent, errno);
  }
  base::ScopeExit close_parent([pfd] { ::close(pfd); });
  bool is_dir = false;
  // The mount found here is handed down unchanged as the boundary for the whole tree.
  base::Result<MountOf> mount = EntryMount(pfd, name.c_str(), path, &is_dir);
  if (!mount) {
    if (base::IsNotExist(mount.error())) return {};
    return mount.error();
  }
  if (!is_dir) {
    if (::unlinkat(pfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::NewPathError("remove", path, errno);
    }
    return {};
  }
  int fd = ::openat(pfd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::Error err = RemoveBelow(fd, path, *mount);
  ::close(fd);
  if (err) return err;
  if (::unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::NewPathError("remove", path, errno);
  }
  return {};
}

}  // namespace zodoriduvi::clistore
