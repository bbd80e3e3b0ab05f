/*
 * Restores files, directories, links, nodes and attributes below one root directory. A mutating
 * call first has Resolve turn its path into a root-relative name, then has OpenParent walk to the
 * parent one component at a time, refusing symbolic links on the way, and finally acts on the last
 * component relative to that parent's descriptor. Directories opened by the walk are kept in a
 * cache shared under a mutex and are compared with the names on disk before reuse. File content
 * goes to a temporary name and is renamed into place. Durability follows the sync policy: either a
 * sync per operation or, for a writer from WithBatchedSync, pending descriptors per file system
 * that the caller must settle with Flush.
 */
#include "reduvoduvi/restore/local_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::restore {
namespace {

// A random decimal number follows this prefix to form the temporary name. The name lives in the
// target's own directory, because rename cannot cross file systems.
constexpr std::string_view kTempPrefix = ".restore-tmp-";
// Directory descriptors kept open at once: enough for the chain of a deep
// path and its recently used siblings.
constexpr size_t kCachedDirs = 64;

// Keeps only the permission, setuid, setgid and sticky bits, and takes zero to mean that no mode
// was given. With a default of 0644, 0100755 gives 0755, while 0 and 0100000 both give 0644.
uint32_t ModeOr(uint32_t mode, uint32_t def) {
  uint32_t m = mode & 07777;
  return m == 0 ? def : m;
}

// Linux refuses fchmod and fsetxattr on an O_PATH descriptor, so those changes go through this
// path, which leads to the very inode the descriptor holds. It needs /proc to be mounted.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A path component that is a symbolic link, or a non-directory where a
// directory was needed: the path is not one the writer may use.
bool IsRefusedComponent(int e) { return e == ELOOP || e == ENOTDIR; }

// Borrows the descriptor and never closes it: WriteFileImpl still has to set the mode, sync and
// rename after the sink has been filled.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Error Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    // A write may take fewer bytes than offered. If 10 bytes are offered and 4 are taken, off
    // becomes 4 and the next call offers the other 6. An empty span makes no call and succeeds.
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", path_, errno);
      }
      // Without this exit, a call that accepts nothing would leave off unchanged and the loop
      // would spin forever.
      if (n == 0) return base::kErrShortWrite;
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Owns its descriptor, so the file handed out by OpenExistingRegularFile stays open independently
// of the writer's directory cache.
class FdReader final : public format::ReadCloser {
 public:
  FdReader(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // May return fewer bytes than the span holds; for a non-empty span, 0 means end of file. Only
  // EINTR is retried.
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!fd_.valid()) {
      return base::Fail(
          base::NewPathError("read", path_, base::kErrFileClosed));
    }
    for (;;) {
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path_, errno));
    }
  }
  base::Error Close() override {
    if (!fd_.valid()) {
      return base::NewPathError("close", path_, base::kErrFileClosed);
    }
    if (fd_.Close() != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace

// Works on a copy, so the policy of this writer, and of anyone already using it, stays as it was.
std::shared_ptr<FileWriter> LocalFSWriter::WithSyncPolicy(
    const SyncPolicy& policy) const {
  auto w = std::make_shared<LocalFSWriter>(*this);
  w->sync_policy_ = policy;
  return w;
}

// On success abs is for messages and rel is what the walk uses. An empty rel stands for the root
// itself, which is why callers test rel.empty() before asking for a parent.
base::Result<LocalFSWriter::Resolved> LocalFSWriter::Resolve(
    std::string_view path) const {
  Resolved r;
  if (path.empty()) {
    auto abs = base::PathAbs(root_);
    if (!abs) return base::Fail(abs.error());
    r.abs = *abs;
    return r;
  }
  // A backslash is an ordinary character in a Linux file name, yet it is refused here before the
  // canonical check.
  if (path.find('\\') != std::string_view::npos) {
    return base::Fail(kErrInvalidPath);
  }
  if (!metadata::CanonicalPath(path)) return base::Fail(kErrInvalidPath);
  auto abs_root = base::PathAbs(root_);
  if (!abs_root) return base::Fail(abs_root.error());
  // With root /srv/out and path a/b, the joined form is /srv/out/a/b: longer than the root's 8
  // characters, starting with them, and with a slash at index 8. That slash test tells /srv/out/x
  // from /srv/out2/x. The root "/" is exempt from it, since in /a index 1 is already the name.
  std::string joined = base::PathJoin({*abs_root, path});
  // A canonical path cannot climb, but the joined form is checked anyway:
  // it is what messages name, and it must stay below the root.
  if (joined.size() <= abs_root->size() ||
      joined.compare(0, abs_root->size(), *abs_root) != 0 ||
      (*abs_root != "/" && joined[abs_root->size()] != '/')) {
    return base::Fail(kErrInvalidPath);
  }
  r.rel = std::string(path);
  r.abs = std::move(joined);
  return r;
}

// There is no O_NOFOLLOW here, unlike for the components below, so a root given as a link is
// followed. O_PATH is enough, as the descriptor only anchors *at calls and fstat.
base::Result<base::UniqueFd> LocalFSWriter::OpenRoot(bool create) const {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return base::UniqueFd(fd);
    int e = errno;
    // Creation is tried once. If the root is still missing on the second open, ENOENT is returned
    // instead of looping.
    if (e == ENOENT && create && attempt == 0) {
      if (auto err = base::MkdirAll(root_, 0755)) return base::Fail(err);
      continue;
    }
    return base::Fail(base::NewPathError("open", root_, e));
  }
}

// Returns a shared descriptor for rel, calling itself for the parent first: a/b/c asks for a/b,
// then a, then the root. With create set, missing components are made with dir_mode, less the
// umask. The caller's shared pointer keeps the descriptor open even if the cache drops its entry.
base::Result<LocalFSWriter::SharedFd> LocalFSWriter::OpenDir(
    const std::string& rel, bool create, uint32_t dir_mode) const {
  DirCache& cache = *dirs_;
  if (rel.empty()) {
    // The root is named by its path as given (a link there is the
    // caller's choice): the cached descriptor serves while that path still
    // names the same directory.
    struct stat st;
    const bool present = ::stat(root_.c_str(), &st) == 0;
    {
      std::lock_guard<std::mutex> l(cache.mu);
      auto it = cache.dirs.find(rel);
      if (it != cache.dirs.end()) {
        // While the cached descriptor is open its inode number cannot be given to another
        // directory, so equal device and inode mean the same directory.
        if (present && st.st_dev == it->second.dev &&
            st.st_ino == it->second.ino) {
          return it->second.fd;
        }
        cache.dirs.erase(it);
      }
    }
    auto root = OpenRoot(create);
    if (!root) return base::Fail(root.error());
    if (::fstat(root->get(), &st) != 0) {
      return base::Fail(base::NewPathError("stat", root_, errno));
    }
    auto fd = std::make_shared<const base::UniqueFd>(std::move(*root));
    std::lock_guard<std::mutex> l(cache.mu);
    cache.dirs[rel] = CachedDir{fd, st.st_dev, st.st_ino, ++cache.tick};
    return fd;
  }
  const size_t slash = rel.rfind('/');
  const std::string parent_rel =
      slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? rel : rel.substr(slash + 1);
  // The parent comes before the cache lookup, so even a cached directory has its whole chain
  // checked by name. For a/b that is a stat of the root and an fstatat each for a and b.
  auto parent = OpenDir(parent_rel, create, dir_mode);
  if (!parent) return base::Fail(parent.error());
  const int pfd = (*parent)->get();
  {
    std::unique_lock<std::mutex> l(cache.mu);
    auto it = cache.dirs.find(rel);
    if (it != cache.dirs.end()) {
      // The copy shares ownership of the descriptor, so it stays open while the lock is released
      // for the fstatat call, during which another thread may evict the entry.
      CachedDir hit = it->second;
      l.unlock();
      // The name must still be the directory that was opened: anything
      // else (a link, another node, nothing) drops the entry and the path
      // is opened afresh below.
      struct stat st;
      if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode) && st.st_dev == hit.dev && st.st_ino == hit.ino) {
        l.lock();
        // The iterator from before the unlock may be stale, so the entry is looked up again. If it
        // has gone, only the tick update is skipped and the descriptor held in hit is still
        // returned.
        it = cache.dirs.find(rel);
        if (it != cache.dirs.end()) it->second.used = ++cache.tick;
        return hit.fd;
      }
      l.lock();
      cache.dirs.erase(rel);
    }
  }
  const std::string walked = root_ + "/" + rel;
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(pfd, name.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Ownership is taken before fstat, so the error return below closes the descriptor.
      auto shared = std::make_shared<const base::UniqueFd>(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        return base::Fail(base::NewPathError("stat", walked, errno));
      }
      std::lock_guard<std::mutex> l(cache.mu);
      if (cache.dirs.size() >= kCachedDirs) {
        // The least recently used entry goes (never the root: it was used
        // by every walk, so it is never the oldest for long).
        auto oldest = cache.dirs.end();
        for (auto i = cache.dirs.begin(); i != cache.dirs.end(); ++i) {
          // The empty key is the root's, and this test is what exempts it: a cache hit on the root
          // does not refresh its used tick.
          if (!i->first.empty() && (oldest == cache.dirs.end() ||
                                    i->second.used < oldest->second.used)) {
            oldest = i;
          }
        }
        if (oldest != cache.dirs.end()) cache.dirs.erase(oldest);
      }
      cache.dirs[rel] = CachedDir{shared, st.st_dev, st.st_ino, ++cache.tick};
      return shared;
    }
    int e = errno;
    // O_NOFOLLOW together with O_DIRECTORY makes a link or a plain file in the middle of the path
    // fail here, and both become kErrInvalidPath.
    if (IsRefusedComponent(e)) return base::Fail(kErrInvalidPath);
    if (e == ENOENT && create && attempt == 0) {
      // EEXIST is accepted because someone else may have made the name since the open failed. The
      // reopen then decides: a directory is used, anything else is refused.
      if (::mkdirat(pfd, name.c_str(), dir_mode) != 0 && errno != EEXIST) {
        return base::Fail(base::NewPathError("mkdir", walked, errno));
      }
      continue;
    }
    return base::Fail(base::NewPathError("open", walked, e));
  }
}

// Splits a/b/c into the directory a/b and the leaf c; a bare c has the root as its directory. The
// leaf is neither opened nor checked here. rel must not be empty, or the leaf would be empty too.
base::Result<LocalFSWriter::Parent> LocalFSWriter::OpenParent(
    const std::string& rel, bool create, uint32_t dir_mode) const {
  const size_t slash = rel.rfind('/');
  Parent p;
  p.leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto dir =
      OpenDir(slash == std::string::npos ? std::string() : rel.substr(0, slash),
              create, dir_mode);
  if (!dir) return base::Fail(dir.error());
  p.dir = std::move(*dir);
  return p;
}

// Pins the leaf's inode, so the caller's change reaches the entry that was checked even if the
// name is replaced afterwards.
base::Result<base::UniqueFd> LocalFSWriter::OpenEntryPath(
    const Parent& p) const {
  int fd = ::openat(p.fd(), p.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (IsRefusedComponent(e)) return base::Fail(kErrInvalidPath);
    return base::Fail(base::NewPathError("open", p.leaf, e));
  }
  base::UniqueFd ufd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::NewPathError("stat", p.leaf, errno));
  }
  // O_PATH with O_NOFOLLOW does not fail on a final link but opens the link itself, so it has to
  // be recognised by type.
  if (S_ISLNK(st.st_mode)) return base::Fail(kErrInvalidPath);
  return ufd;
}

// The fast policy is tested before the hook, so under it neither sync_file_ nor fsync runs.
// SyncDir keeps the same order.
base::Error LocalFSWriter::SyncFile(int fd) const {
  if (sync_policy_ == kSyncFast) return {};
  if (sync_file_) return sync_file_(fd);
  if (::fsync(fd) != 0) return base::NewSyscallError("fsync", errno);
  return {};
}

base::Error LocalFSWriter::SyncDir(int fd) const {
  if (sync_policy_ == kSyncFast) return {};
  if (sync_dir_) return sync_dir_(fd);
  // The walk holds O_PATH descriptors, which cannot be synced: reopen the
  // directory itself for reading.
  int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return base::NewSyscallError("open", errno);
  base::UniqueFd ufd(rfd);
  if (::fsync(rfd) != 0) return base::NewSyscallError("fsync", errno);
  return {};
}

// Makes a new directory entry durable. Without a batch the parent is synced now; with one, its
// file system is only noted for Flush. The fast policy goes to SyncDir, which returns at once.
base::Error LocalFSWriter::SyncParent(const Parent& p) const {
  if (!batch_ || sync_policy_ == kSyncFast) return SyncDir(p.fd());
  struct stat st;
  if (::fstat(p.fd(), &st) != 0) return base::NewSyscallError("fstat", errno);
  std::lock_guard<std::mutex> l(batch_->mu);
  PendingFs& f = batch_->fs[st.st_dev];
  // One descriptor per file system is enough for syncfs, so the parent is kept only when neither a
  // file nor a directory is held yet. Holding p.dir keeps it open past cache eviction.
  if (!f.file.valid() && !f.dir) f.dir = p.dir;
  return {};
}

// The copy gets a Batch of its own, so its Flush does not take up work pending in this writer's
// batch. Until Flush succeeds, its new names may not have reached the disk.
std::shared_ptr<FileWriter> LocalFSWriter::WithBatchedSync() const {
  auto w = std::make_shared<LocalFSWriter>(*this);
  w->batch_ = std::make_shared<Batch>();
  return w;
}

// Makes one sync per file system that the batch touched: 500 new files on one device cost a single
// syncfs. A cancelled context returns before the batch is taken, so the work stays pending.
base::Error LocalFSWriter::Flush(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (!batch_) return {};
  std::map<dev_t, PendingFs> fs;
  {
    std::lock_guard<std::mutex> l(batch_->mu);
    // The swap empties the shared batch under the lock and lets the slow syncs run without it.
    // Writers active meanwhile collect entries for the next Flush.
    fs.swap(batch_->fs);
  }
  if (sync_policy_ == kSyncFast) return {};
  for (auto& [dev, f] : fs) {
    base::UniqueFd opened;
    int fd = f.file.get();
    if (fd < 0 && !f.dir) continue;
    if (fd < 0) {
      // Only directories changed on this file system: syncfs needs a
      // descriptor opened for reading, which an O_PATH one is not.
      int d = ::openat(f.dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0) return base::NewSyscallError("open", errno);
      opened.Reset(d);
      fd = d;
    }
    if (sync_fs_) {
      if (auto err = sync_fs_(fd)) return err;
      continue;
    }
    // One sync of the whole file system: every file, directory entry, mode
    // and attribute written since the previous Flush, in one journal
    // commit instead of two per file. Writeback errors since the
    // descriptor was opened (before this batch's first write) are
    // reported.
    if (::syncfs(fd) != 0) return base::NewSyscallError("syncfs", errno);
  }
  return {};
}

// The requested mode goes to the last directory even if it already exists, while existing parents
// keep theirs. With mode 0555, missing parents are made with 0755 and the last directory ends as
// 0555.
base::Error LocalFSWriter::MkdirAll(const base::Context& ctx,
                                    std::string_view path, uint32_t mode) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return {};
  uint32_t m = ModeOr(mode, 0755);
  // Missing parents keep u+rwx so the walk can go on below them.
  auto p = OpenParent(r->rel, true, m | 0700);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  if (::mkdirat(p->fd(), p->leaf.c_str(), m) != 0 && errno != EEXIST) {
    return base::NewPathError("mkdir", r->abs, errno);
  }
  // Through the cache: the files written below it next find it open.
  auto dir = OpenDir(r->rel, false, 0);
  if (!dir) return dir.error();
  // mkdirat applies the umask and leaves an existing directory's mode alone, so the exact mode is
  // set here. Being O_PATH, the cached descriptor is reached through /proc.
  if (::chmod(ProcFdPath((*dir)->get()).c_str(), m) != 0) {
    return base::NewPathError("chmod", r->abs, errno);
  }
  return SyncParent(*p);
}

base::Error LocalFSWriter::WriteFile(const base::Context& ctx,
                                     std::string_view path,
                                     std::span<const uint8_t> data,
                                     uint32_t mode) {
  // The lambda holds only a view of data, which is enough because fill runs before WriteFileImpl
  // returns.
  return WriteFileImpl(ctx, path, mode,
                       [data](ByteSink& sink) { return sink.Write(data); });
}

base::Error LocalFSWriter::WriteFileStream(const base::Context& ctx,
                                           std::string_view path, uint32_t mode,
                                           const FillFunc& fill) {
  return WriteFileImpl(ctx, path, mode, fill);
}

// Order matters: fill, set the mode, sync where required, then rename, then sync or note the
// directory. A failure before the rename leaves the old entry in place and removes the temporary
// file.
base::Error LocalFSWriter::WriteFileImpl(const base::Context& ctx,
                                         std::string_view path, uint32_t mode,
                                         const FillFunc& fill) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, true, 0755);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  struct stat st;
  bool replacing = false;
  // Looks at the leaf without following it. Links and directories are refused; any other existing
  // entry counts as replaced, which forces a content sync even in a batch.
  if (::fstatat(p->fd(), p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return kErrInvalidPath;
    if (S_ISDIR(st.st_mode)) return kErrTargetConflict;
    replacing = true;
  } else if (errno != ENOENT) {
    return base::NewPathError("lstat", r->abs, errno);
  }
  std::string tmp;
  base::UniqueFd fd;
  std::string dir_abs = base::PathDir(r->abs);
  // O_EXCL ensures that an existing file is never opened as the temporary one. A clash only draws
  // another number, and the bound ends the search with EEXIST.
  for (int i = 0; i < 10000 && !fd.valid(); ++i) {
    tmp = std::string(kTempPrefix) + std::to_string(base::RandomUint32());
    int f =
        ::openat(p->fd(), tmp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd.Reset(f);
    } else if (errno != EEXIST) {
      return base::NewPathError("open", dir_abs + "/" + tmp, errno);
    }
  }
  if (!fd.valid()) {
    return base::NewPathError(
        "createtemp", dir_abs + "/" + std::string(kTempPrefix) + "*", EEXIST);
  }
  std::string tmp_abs = dir_abs + "/" + tmp;
  int parent = p->fd();
  // Covers each early return up to the rename. It is declared after p and tmp, so it is destroyed
  // before them, and the parent descriptor and the name are still valid when it runs.
  base::ScopeExit remove_tmp(
      [parent, &tmp] { ::unlinkat(parent, tmp.c_str(), 0); });
  FdSink sink(fd.get(), tmp_abs);
  if (auto err = fill(sink)) return err;
  uint32_t m = ModeOr(mode, 0644);
  if (::fchmod(fd.get(), m) != 0) {
    return base::NewPathError("chmod", tmp_abs, errno);
  }
  // Batched, a new name waits for Flush; a name that already holds a file
  // gets the new content synced before the rename replaces it, so it never
  // holds a mixture.
  const bool batched = batch_ && sync_policy_ != kSyncFast;
  if (!batched || replacing) {
    if (auto err = SyncFile(fd.get())) return err;
  }
  if (::renameat(parent, tmp.c_str(), parent, p->leaf.c_str()) != 0) {
    return base::NewLinkError("rename", tmp_abs, r->abs, errno);
  }
  // After the rename the temporary name is no longer this call's, so the cleanup must not unlink
  // it.
  remove_tmp.Dismiss();
  // The mode once more on the renamed file (the same inode).
  if (::fchmod(fd.get(), m) != 0) {
    return base::NewPathError("chmod", r->abs, errno);
  }
  if (batched) {
    // The first file of the batch on its file system stays open: Flush
    // syncs the file system through it.
    if (::fstat(fd.get(), &st) != 0) {
      return base::NewPathError("stat", r->abs, errno);
    }
    std::lock_guard<std::mutex> l(batch_->mu);
    PendingFs& f = batch_->fs[st.st_dev];
    if (!f.file.valid()) {
      // Moving the descriptor into the batch keeps it open past this call. A directory noted
      // earlier for the same device is then no longer needed, as syncfs through the file covers
      // it.
      f.file = std::move(fd);
      f.dir.reset();
      return {};
    }
  }
  // Close is checked because some file systems, such as NFS, report a failed write only at this
  // point.
  if (fd.Close() != 0) return base::NewPathError("close", r->abs, errno);
  return batched ? base::Error() : SyncDir(parent);
}

// The target is stored as given and is not resolved against the root. An existing leaf of any kind
// gives kErrTargetConflict; it is not replaced.
base::Error LocalFSWriter::CreateSymlink(const base::Context& ctx,
                                         std::string_view path,
                                         std::string_view target) {
  if (ctx.Done()) return ctx.Err();
  if (target.empty()) return kErrInvalidPath;
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, true, 0755);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  std::string t(target);
  for (;;) {
    if (::symlinkat(t.c_str(), p->fd(), p->leaf.c_str()) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EEXIST) return kErrTargetConflict;
    return base::NewLinkError("symlink", t, r->abs, errno);
  }
  return SyncParent(*p);
}

// Both names must resolve below the root. The existing one is checked first and without creating
// anything, so a missing source leaves no new parent directories behind.
base::Error LocalFSWriter::CreateHardlink(const base::Context& ctx,
                                          std::string_view path,
                                          std::string_view existing) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto old = Resolve(existing);
  if (!old) return old.error();
  if (old->rel.empty()) return kErrInvalidPath;
  auto op = OpenParent(old->rel, false, 0);
  if (!op) return op.error();
  struct stat st;
  if (::fstatat(op->fd(), op->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::NewLinkError("link", old->abs, r->abs, errno);
  }
  if (S_ISLNK(st.st_mode)) return kErrInvalidPath;
  auto p = OpenParent(r->rel, true, 0755);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  for (;;) {
    // Flags 0: linkat never follows a final link of the old name.
    if (::linkat(op->fd(), op->leaf.c_str(), p->fd(), p->leaf.c_str(), 0) ==
        0) {
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EEXIST) return kErrTargetConflict;
    return base::NewLinkError("link", old->abs, r->abs, errno);
  }
  return SyncParent(*p);
}

// Zero is applied literally here, without the default that ModeOr gives when files and directories
// are created.
base::Error LocalFSWriter::Chmod(const base::Context& ctx,
                                 std::string_view path, uint32_t mode) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, false, 0);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  auto fd = OpenEntryPath(*p);
  if (!fd) return fd.error();
  if (::chmod(ProcFdPath(fd->get()).c_str(), mode & 07777) != 0) {
    return base::NewPathError("chmod", r->abs, errno);
  }
  return {};
}

// A final link is refused by OpenEntryPath. Linux can clear setuid and setgid bits when the owner
// changes, so a caller that wants them should call Chmod afterwards. An id of 0xFFFFFFFF leaves
// that id unchanged.
base::Error LocalFSWriter::Lchown(const base::Context& ctx,
                                  std::string_view path, uint32_t uid,
                                  uint32_t gid) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, false, 0);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  auto fd = OpenEntryPath(*p);
  if (!fd) return fd.error();
  for (;;) {
    // On the entry's own descriptor: a name swapped meanwhile is not
    // touched, and nothing follows a link.
    if (::fchownat(fd->get(), "", uid, gid,
                   AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) {
      return {};
    }
    if (errno == EINTR) continue;
    return base::NewPathError("lchown", r->abs, errno);
  }
}

base::Error LocalFSWriter::SetXattr(const base::Context& ctx,
                                    std::string_view path,
                                    std::string_view name,
                                    std::span<const uint8_t> value) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty() || name.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, false, 0);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  auto fd = OpenEntryPath(*p);
  if (!fd) return fd.error();
  std::string n(name);
  // Flags 0 create the attribute or replace its value, so repeating the call is harmless.
  if (::setxattr(ProcFdPath(fd->get()).c_str(), n.c_str(), value.data(),
                 value.size(), 0) != 0) {
    return base::NewPathError("setxattr", r->abs, errno);
  }
  return {};
}

// The mode is passed twice: with its default for the mknodat call, and raw for the chmod that
// follows. A mode of 0 thus creates with 0644 and ends as 0.
base::Error LocalFSWriter::CreateFIFO(const base::Context& ctx,
                                      std::string_view path, uint32_t mode) {
  return MakeNode(ctx, path, S_IFIFO, ModeOr(mode, 0644), 0, "mkfifo", mode);
}

base::Error LocalFSWriter::CreateDeviceNode(const base::Context& ctx,
                                            std::string_view path,
                                            uint32_t mode, uint32_t major,
                                            uint32_t minor, bool character) {
  return MakeNode(ctx, path, character ? S_IFCHR : S_IFBLK, ModeOr(mode, 0600),
                  makedev(major, minor), "mknod", mode);
}

// One node (FIFO or device) made at its confined parent, given its
// recorded mode through its own descriptor, and synced into the parent
// whatever the policy.
base::Error LocalFSWriter::MakeNode(const base::Context& ctx,
                                    std::string_view path, mode_t type,
                                    mode_t create_perm, dev_t dev,
                                    const char* op, uint32_t mode) {
  if (ctx.Done()) return ctx.Err();
  auto r = Resolve(path);
  if (!r) return r.error();
  if (r->rel.empty()) return kErrInvalidPath;
  auto p = OpenParent(r->rel, true, 0755);
  if (!p) return p.error();
  BeforeEffect(r->rel);
  // The umask may strip bits here, so the chmod below sets the final mode. An existing name is a
  // conflict and is not replaced.
  if (::mknodat(p->fd(), p->leaf.c_str(), type | create_perm, dev) != 0) {
    if (errno == EEXIST) return kErrTargetConflict;
    return base::NewPathError(op, r->abs, errno);
  }
  auto fd = OpenEntryPath(*p);
  if (!fd) return fd.error();
  if (::chmod(ProcFdPath(fd->get()).c_str(), mode & 07777) != 0) {
    return base::NewPathError("chmod", r->abs, errno);
  }
  // The changes are made to a local copy, so the writer keeps its own policy and hook. Calling
  // SyncDir directly, not SyncParent, also bypasses the batch.
  LocalFSWriter always(*this);
  always.sync_policy_ = std::string(kSyncSafe);
  always.sync_dir_ = nullptr;
  return always.SyncDir(p->fd());
}

// Tells absence from failure: a missing parent, a missing leaf or an entry that is not a regular
// file gives a result without found set, while a link or another system error is returned as an
// error.
base::Result<ExistingFile> LocalFSWriter::OpenExistingRegularFile(
    const base::Context& ctx, std::string_view path) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto r = Resolve(path);
  if (!r) return base::Fail(r.error());
  if (r->rel.empty()) return base::Fail(kErrInvalidPath);
  auto p = OpenParent(r->rel, false, 0);
  if (!p) {
    if (base::IsNotExist(p.error())) return ExistingFile{};
    return base::Fail(p.error());
  }
  BeforeEffect(r->rel);
  struct stat st;
  if (::fstatat(p->fd(), p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ExistingFile{};
    return base::Fail(base::NewPathError("lstat", r->abs, errno));
  }
  if (S_ISLNK(st.st_mode)) return base::Fail(kErrInvalidPath);
  if (!S_ISREG(st.st_mode)) return ExistingFile{};
  // The name may change after the fstatat above. O_NOFOLLOW catches a link put there, and
  // O_NONBLOCK keeps the open from waiting for a writer if it has become a FIFO.
  int fd = ::openat(p->fd(), p->leaf.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return ExistingFile{};
    if (e == ELOOP) return base::Fail(kErrInvalidPath);
    return base::Fail(base::NewPathError("open", r->abs, e));
  }
  base::UniqueFd ufd(fd);
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::NewPathError("stat", r->abs, errno));
  }
  // The type is checked again on the opened descriptor, and size and mode are taken from this
  // second stat, so they describe the file that will be read.
  if (!S_ISREG(st.st_mode)) return ExistingFile{};
  ExistingFile out;
  out.found = true;
  out.info.size = static_cast<uint64_t>(st.st_size);
  out.info.mode = st.st_mode & 07777;
  out.file = std::make_unique<FdReader>(std::move(ufd), r->abs);
  return out;
}

}  // namespace reduvoduvi::restore
