// LocalFSWriter: the restore destination below one local directory.
//
// Confinement rests on descriptors, never on path checks: every path is a
// canonical relative path, and each of its directory components is opened
// from a descriptor of the root with O_DIRECTORY | O_NOFOLLOW, so a
// symbolic link anywhere on the way refuses the operation (ELOOP and
// ENOTDIR become kErrInvalidPath) and a directory swapped for a link after
// it was opened cannot redirect the effect. Every effect is an *at call on
// the parent's descriptor (mkdirat, an O_CREAT | O_EXCL temporary file then
// renameat, fchownat without following, mknodat, symlinkat, linkat), and
// mode and extended-attribute changes go through an O_PATH descriptor of
// the entry itself. Existing files are opened O_NOFOLLOW | O_NONBLOCK and
// checked with fstat, so a FIFO swapped in never blocks.
//
// Directory descriptors are kept in a small cache keyed by the directory's
// relative path, each opened from its parent's descriptor. A cached
// descriptor is used only after every component of its path has been
// checked again, without following links, to name the same directory
// (device and inode): a directory swapped for a link, or moved away, since
// the last operation is noticed, and the path is then opened afresh, which
// refuses the link. So the walk costs one fstatat per component instead of
// an open and a close, with the same confinement.
//
// Regular files are never written in place: the content goes to a
// ".restore-tmp-*" file in the same directory, which is synced and renamed
// over the final name, and the directory is synced afterwards (no syncs
// under the policy "fast"). The writer made by WithBatchedSync leaves the
// syncs of new entries to Flush, which syncs each file system touched since
// the previous Flush once (syncfs).
#ifndef TESSARINE_REDUVODUVI_RESTORE_LOCAL_WRITER_H_
#define TESSARINE_REDUVODUVI_RESTORE_LOCAL_WRITER_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/unique_fd.h"
#include "reduvoduvi/restore/restore.h"

namespace reduvoduvi::restore {

class LocalFSWriter final : public FileWriter,
                            public StreamFileWriter,
                            public SymlinkWriter,
                            public HardlinkWriter,
                            public OwnershipWriter,
                            public XattrWriter,
                            public SpecialNodeWriter,
                            public SyncPolicyWriter,
                            public BatchSyncWriter,
                            public ParallelFileWriter,
                            public ExistingFileReader {
 public:
  explicit LocalFSWriter(std::string root)
      : root_(std::move(root)), dirs_(std::make_shared<DirCache>()) {}

  const std::string& Root() const { return root_; }
  const SyncPolicy& sync_policy() const { return sync_policy_; }
  std::shared_ptr<FileWriter> WithSyncPolicy(
      const SyncPolicy& policy) const override;
  // A copy whose syncs wait for Flush (see above); under the policy "fast"
  // Flush syncs nothing.
  std::shared_ptr<FileWriter> WithBatchedSync() const override;
  base::Error Flush(const base::Context& ctx) override;

  base::Error MkdirAll(const base::Context& ctx, std::string_view path,
                       uint32_t mode) override;
  base::Error WriteFile(const base::Context& ctx, std::string_view path,
                        std::span<const uint8_t> data, uint32_t mode) override;
  base::Error WriteFileStream(const base::Context& ctx, std::string_view path,
                              uint32_t mode, const FillFunc& fill) override;
  base::Error CreateSymlink(const base::Context& ctx, std::string_view path,
                            std::string_view target) override;
  base::Error CreateHardlink(const base::Context& ctx, std::string_view path,
                             std::string_view existing) override;
  base::Error Chmod(const base::Context& ctx, std::string_view path,
                    uint32_t mode) override;
  base::Error Lchown(const base::Context& ctx, std::string_view path,
                     uint32_t uid, uint32_t gid) override;
  base::Error SetXattr(const base::Context& ctx, std::string_view path,
                       std::string_view name,
                       std::span<const uint8_t> value) override;
  base::Error CreateDeviceNode(const base::Context& ctx, std::string_view path,
                               uint32_t mode, uint32_t major, uint32_t minor,
                               bool character) override;
  base::Error CreateFIFO(const base::Context& ctx, std::string_view path,
                         uint32_t mode) override;
  base::Result<ExistingFile> OpenExistingRegularFile(
      const base::Context& ctx, std::string_view path) override;

  // Hooks; copied by WithSyncPolicy. Tests only.
  void SetSyncHooksForTesting(std::function<base::Error(int fd)> sync_file,
                              std::function<base::Error(int fd)> sync_dir,
                              std::function<base::Error(int fd)> sync_fs = {}) {
    sync_file_ = std::move(sync_file);
    sync_dir_ = std::move(sync_dir);
    sync_fs_ = std::move(sync_fs);
  }
  // Runs after the parent directory was opened and before the effect, with
  // the canonical path: lets a test swap nodes in between.
  void SetBeforeEffectHookForTesting(std::function<void(std::string_view)> f) {
    before_effect_ = std::move(f);
  }

 private:
  struct Resolved {
    std::string rel;  // canonical relative path; empty for the root
    std::string abs;  // absolute form, for messages
  };
  using SharedFd = std::shared_ptr<const base::UniqueFd>;
  struct Parent {
    SharedFd dir;      // the directory holding the entry
    std::string leaf;  // the entry's name in it
    int fd() const { return dir->get(); }
  };
  // Open directory descriptors (O_PATH), keyed by relative path ("" is the
  // root). Bounded; the least recently used entry goes first. Shared by
  // the copies of one writer; the lock makes concurrent calls safe.
  struct CachedDir {
    SharedFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t used = 0;
  };
  struct DirCache {
    std::mutex mu;
    std::unordered_map<std::string, CachedDir> dirs;
    uint64_t tick = 0;
  };
  // What a batched writer must sync at the next Flush: per file system, a
  // descriptor that syncfs accepts (a written file's, or failing that a
  // touched directory to open).
  struct PendingFs {
    base::UniqueFd file;
    SharedFd dir;
  };
  struct Batch {
    std::mutex mu;
    std::map<dev_t, PendingFs> fs;
  };
  base::Result<Resolved> Resolve(std::string_view path) const;
  base::Result<base::UniqueFd> OpenRoot(bool create) const;
  // The directory `rel` below the root (checked or opened component by
  // component, never through a link), creating missing directories with
  // `dir_mode` when `create`.
  base::Result<SharedFd> OpenDir(const std::string& rel, bool create,
                                 uint32_t dir_mode) const;
  // Opens the parent directory of `rel` below the root, creating missing
  // directories with `dir_mode` when `create`.
  base::Result<Parent> OpenParent(const std::string& rel, bool create,
                                  uint32_t dir_mode) const;
  base::Error WriteFileImpl(const base::Context& ctx, std::string_view path,
                            uint32_t mode, const FillFunc& fill);
  // An O_PATH descriptor of the entry itself; a symbolic link refuses.
  base::Result<base::UniqueFd> OpenEntryPath(const Parent& p) const;
  base::Error SyncFile(int fd) const;
  base::Error SyncDir(int fd) const;
  // Batched: the parent's file system joins the next Flush instead of a
  // directory sync now; otherwise SyncDir.
  base::Error SyncParent(const Parent& p) const;
  base::Error MakeNode(const base::Context& ctx, std::string_view path,
                       mode_t type, mode_t create_perm, dev_t dev,
                       const char* op, uint32_t mode);
  void BeforeEffect(std::string_view rel) const {
    if (before_effect_) before_effect_(rel);
  }

  std::string root_;
  SyncPolicy sync_policy_;
  std::function<base::Error(int)> sync_file_;
  std::function<base::Error(int)> sync_dir_;
  std::function<base::Error(int)> sync_fs_;
  std::function<void(std::string_view)> before_effect_;
  std::shared_ptr<DirCache> dirs_;
  std::shared_ptr<Batch> batch_;  // set on a batched writer
};

}  // namespace reduvoduvi::restore

#endif  // TESSARINE_REDUVODUVI_RESTORE_LOCAL_WRITER_H_
