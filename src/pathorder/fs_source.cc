/*
 * Lists directories below one open root descriptor and hands their entries out in walk order.
 * Preparing a directory takes a listing from a pool, fills it completely from the kernel, sorts it
 * and wraps it in an object that replays it to callbacks; closing or destroying that object gives
 * the listing back. The directory's descriptor is closed before callbacks run, so a deep walk does
 * not hold one per level. Prepared directories use the source's options and pool, so the source
 * must outlive them.
 */
#include "pathorder/fs_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fileinfo.h"
#include "base/oserror.h"
#include "base/utf8.h"

namespace pathorder {

// The names of one directory sit back to back in a single string, and records refer to them by
// offset because pointers would go stale when that string grows. Clear keeps the vectors'
// capacity, which is what makes pooling worthwhile.
struct FsSource::Listing {
  struct Rec {
    size_t name_off;
    uint32_t name_len;
    Kind kind;
    uint32_t mode;
    uint64_t size;
    uint64_t mod_time;
    uint32_t alloc;  // index into allocs when the source fills allocation
  };
  std::string dir;
  std::string names;
  std::vector<Rec> recs;
  std::vector<AllocationInfo> allocs;
  FileInfo scratch;  // reused for every callback

  std::string_view Name(const Rec& r) const {
    return std::string_view(names).substr(r.name_off, r.name_len);
  }
  void Clear() {
    names.clear();
    recs.clear();
    allocs.clear();
  }
};

namespace {

constexpr size_t kDirentBufSize = 64 * 1024;
constexpr size_t kMaxPooledRecs = 1 << 16;

// Mirrors the kernel's getdents64 record. Raw bytes are read through it, so field order and types
// must not change.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Zero results for a regular file and for an unknown type alike; Read stats entries of unknown
// type and replaces the zero there.
uint32_t ModeFromDType(unsigned char t) {
  switch (t) {
    case DT_DIR: return base::kModeDir;
    case DT_LNK: return base::kModeSymlink;
    case DT_FIFO: return base::kModeNamedPipe;
    case DT_SOCK: return base::kModeSocket;
    case DT_BLK: return base::kModeDevice;
    case DT_CHR: return base::kModeDevice | base::kModeCharDevice;
    default: return 0;
  }
}

// Relative to the root: a leading "/" names the root too.
std::string_view RelPath(std::string_view dir) {
  while (!dir.empty() && dir[0] == '/') dir.remove_prefix(1);
  // openat ignores its directory descriptor for an absolute path, so the slashes must go: "/srv"
  // becomes "srv" and "/" becomes empty.
  return dir;
}

void JoinInto(std::string* out, std::string_view dir, std::string_view name) {
  out->assign(dir);
  if (!dir.empty()) out->push_back('/');
  out->append(name);
}

}  // namespace

class FsPreparedDirectory final : public PreparedDirectory,
                                  public PreparedDirectoryInfo {
 public:
  FsPreparedDirectory(FsSource* src, std::unique_ptr<FsSource::Listing> l)
      : src_(src), l_(std::move(l)) {}
  ~FsPreparedDirectory() override {
    // Close leaves l_ null, so the listing goes back to the pool once, whichever way the object
    // ends.
    if (l_) src_->Recycle(std::move(l_));
  }

  base::Error Close() override {
    if (!l_) return base::NewPathError("close", "", base::kErrFileClosed);
    src_->Recycle(std::move(l_));
    return {};
  }

  base::Error Entries(const base::Context& ctx, EntryFn fn) override {
    for (const auto& r : l_->recs) {
      Fill(r);
      // The next entry overwrites the same scratch object, so a callback must copy what it wants
      // to keep. The first error ends the pass.
      if (base::Error e = fn(l_->scratch)) return e;
    }
    return {};
  }

  base::Error Directories(const base::Context& ctx, PathFn fn) override {
    std::string path;
    for (const auto& r : l_->recs) {
      if (!IsDirKind(r.kind)) continue;
      JoinInto(&path, l_->dir, l_->Name(r));
      if (base::Error e = fn(path)) return e;
    }
    return {};
  }

  base::Error DirectoriesInfo(const base::Context& ctx, EntryFn fn) override {
    FileInfo info;
    for (const auto& r : l_->recs) {
      if (!IsDirKind(r.kind)) continue;
      Fill(r);
      info = l_->scratch;  // the callback walks on and reuses the scratch
      if (base::Error e = fn(info)) return e;
    }
    return {};
  }

 private:
  void Fill(const FsSource::Listing::Rec& r) {
    FileInfo& fi = l_->scratch;
    JoinInto(&fi.path, l_->dir, l_->Name(r));
    fi.kind = r.kind;
    fi.size = r.size;
    fi.mod_time = r.mod_time;
    fi.mode = r.mode;
    fi.flags = 0;
    // The scratch still holds the previous entry, so the optional fields must be set or cleared
    // each time; otherwise one file's raw path or allocation would show up on the next.
    fi.raw_path.clear();
    if (src_->opts_.preserve_paths && !base::utf8::ValidString(fi.path)) {
      fi.raw_path = fi.path;
    }
    if (src_->opts_.allocation) {
      fi.allocation = l_->allocs[r.alloc];
    } else {
      fi.allocation.reset();
    }
  }

  FsSource* src_;
  std::unique_ptr<FsSource::Listing> l_;
};

FsSource::FsSource(int root_fd, std::string root, FsSourceOptions opts)
    : root_fd_(root_fd), root_(std::move(root)), opts_(opts) {}

FsSource::~FsSource() { ::close(root_fd_); }

base::Result<std::unique_ptr<FsSource>> FsSource::Open(const std::string& root,
                                                       FsSourceOptions opts) {
  // O_DIRECTORY makes this fail on anything but a directory. A root that is itself a link is
  // followed here, unlike links met in Read.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", root, errno));
  return std::unique_ptr<FsSource>(new FsSource(fd, root, opts));
}

std::unique_ptr<FsSource::Listing> FsSource::Acquire() {
  if (pool_.empty()) return std::make_unique<Listing>();
  auto l = std::move(pool_.back());
  pool_.pop_back();
  return l;
}

void FsSource::Recycle(std::unique_ptr<Listing> l) {
  // Returning early destroys the listing. Otherwise one directory of more than 65536 entries would
  // keep its memory in the pool as long as the source lives.
  if (l->recs.capacity() > kMaxPooledRecs) return;  // give big ones back
  l->Clear();
  pool_.push_back(std::move(l));
}

base::Error FsSource::Read(const base::Context& ctx, std::string_view dir,
                           Listing* out) {
  out->Clear();
  // Stored as given, since entry paths are built from it; only the open uses the stripped form.
  out->dir.assign(dir);
  std::string rel(RelPath(dir));
  const char* name = rel.empty() ? "." : rel.c_str();
  int fd = -1;
  if (openat2_ok_) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    // Covers each component, so a parent replaced by a link after it was listed gives ELOOP,
    // treated below like a vanished directory.
    how.resolve = RESOLVE_NO_SYMLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, root_fd_, name, &how, sizeof how));
    // ENOSYS means the kernel lacks this call. Clearing the flag sends this read and later ones to
    // openat.
    if (fd < 0 && errno == ENOSYS) openat2_ok_ = 0;
  }
  if (!openat2_ok_) {
    fd = ::openat(root_fd_, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    int err = errno;
    // A directory that vanished or was replaced (by a file or a link) since
    // its parent was listed: nothing of it is walked.
    if (!rel.empty() && (err == ENOENT || err == ENOTDIR || err == ELOOP)) {
      // The result is an empty listing and no error. A missing root, where rel is empty, is
      // reported instead.
      return {};
    }
    if (opts_.skip_unreadable_dirs && (err == EACCES || err == EPERM)) return {};
    return base::NewPathError("open", std::string(dir.empty() ? "." : dir), err);
  }
  if (dirent_buf_.empty()) dirent_buf_.resize(kDirentBufSize);
  base::Error err;
  size_t seen = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, dirent_buf_.data(), dirent_buf_.size());
    if (n < 0) {
      err = base::NewPathError("readdirent", std::string(dir), errno);
      break;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(dirent_buf_.data() + off);
      off += d->d_reclen;
      std::string_view nm(d->d_name);
      if (nm == "." || nm == "..") continue;
      // Polls the context at entry 1024, 2048 and so on. The break leaves just the inner loop; the
      // error test after it ends the outer one.
      if ((++seen & 1023) == 0 && ctx.Done()) {
        err = ctx.Err();
        break;
      }
      Listing::Rec r{};
      r.mode = ModeFromDType(d->d_type);
      // Without a stat, size and time stay zero and the mode holds type bits alone.
      bool need_stat = opts_.stat_entries || opts_.allocation || d->d_type == DT_UNKNOWN;
      if (need_stat) {
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since it was listed
          std::string p;
          JoinInto(&p, dir, nm);
          err = base::NewPathError("lstat", p, errno);
          break;
        }
        r.mode = base::FileModeFromStat(st.st_mode);
        r.size = static_cast<uint64_t>(st.st_size);
        r.mod_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
        if (opts_.allocation) {
          r.alloc = static_cast<uint32_t>(out->allocs.size());
          // st_blocks counts 512-byte units, so 8 blocks give 4096 bytes. The time here is in
          // nanoseconds, while mod_time above holds whole seconds.
          out->allocs.push_back(AllocationInfo{
              static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
              static_cast<uint64_t>(st.st_nlink),
              static_cast<uint64_t>(st.st_blocks) * 512,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                  st.st_mtim.tv_nsec});
        }
      }
      // Links, devices and sockets count as files here; the mode still tells them apart.
      r.kind = (r.mode & base::kModeDir) ? kKindDir : kKindFile;
      r.name_off = out->names.size();
      r.name_len = static_cast<uint32_t>(nm.size());
      // The name must be copied, because the next getdents64 call overwrites the buffer it points
      // into.
      out->names.append(nm);
      out->recs.push_back(r);
    }
    if (err) break;
  }
  ::close(fd);
  if (err) {
    // Drops entries read before the failure, so a caller does not mistake part of a directory for
    // all of it.
    out->Clear();
    return err;
  }
  return {};
}

base::Error FsSource::ListDirEntries(const base::Context& ctx,
                                     std::string_view dir, EntryFn fn) {
  auto prepared = PrepareDirectory(ctx, dir, 0);
  if (!prepared) return prepared.error();
  // Any order is allowed; the sorted one is what we have.
  base::Error err = (*prepared)->Entries(ctx, fn);
  // Runs even if a callback failed; the callback's error then takes precedence.
  base::Error close_err = (*prepared)->Close();
  return err ? err : close_err;
}

base::Result<std::unique_ptr<PreparedDirectory>> FsSource::PrepareDirectory(
    const base::Context& ctx, std::string_view dir, int64_t budget) {
  auto l = Acquire();
  if (base::Error e = Read(ctx, dir, l.get())) {
    Recycle(std::move(l));
    return base::Fail(e);
  }
  // Walk order: non-directories by name, then directories by name.
  const std::string& names = l->names;
  std::sort(l->recs.begin(), l->recs.end(),
            [&names](const Listing::Rec& a, const Listing::Rec& b) {
              bool ad = IsDirKind(a.kind), bd = IsDirKind(b.kind);
              // True when b is the directory, so a file "z" precedes a directory "a". Within one
              // group names compare as unsigned bytes.
              if (ad != bd) return bd;
              return std::string_view(names).substr(a.name_off, a.name_len) <
                     std::string_view(names).substr(b.name_off, b.name_len);
            });
  return std::unique_ptr<PreparedDirectory>(
      new FsPreparedDirectory(this, std::move(l)));
}

}  // namespace pathorder
