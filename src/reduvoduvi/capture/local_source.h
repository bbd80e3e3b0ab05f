// LocalFileSource: a backup source over a local directory tree on Linux,
// confined to its root. Every path is resolved below a descriptor of the
// root (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), never through
// a textual path, so a tree that changes under the run (a directory
// swapped for a link to /etc) cannot lead a read outside the root. Nodes
// are examined without following links, files are opened O_NOFOLLOW |
// O_NONBLOCK and checked by fstat to be the regular file that was statted
// (a FIFO swapped in never blocks the run), and extended attributes are
// read relative to the directory descriptor, never through a link.
#ifndef TESSARINE_REDUVODUVI_CAPTURE_LOCAL_SOURCE_H_
#define TESSARINE_REDUVODUVI_CAPTURE_LOCAL_SOURCE_H_

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/capture/file_info.h"

namespace reduvoduvi::capture {

class LocalFileSource final : public DirectoryFileSource {
 public:
  explicit LocalFileSource(std::string root,
                           LocalFileSourceOptions options = {});

  std::optional<std::string> Root() const override { return root_; }
  std::shared_ptr<DirectoryFileSource> WithOptions(
      const LocalFileSourceOptions& options) const override;
  const LocalFileSourceOptions& options() const { return opts_; }

  base::Result<FileInfo> Stat(const base::Context& ctx,
                              std::string_view path) override;
  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context& ctx, std::string_view path) override;
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             const DirectoryEntryFunc& fn) override;
  // What ListDirEntries delivers, with its error.
  std::pair<std::vector<FileInfo>, base::Error> ListDir(
      const base::Context& ctx, std::string_view dir);

  // Asks the kernel to read the regular file at `path` into the page cache
  // ahead of its capture. It is reached and checked exactly as Open does
  // (never through a link, never a FIFO or a device); any failure is
  // ignored: only the capture's own read decides.
  void Prefetch(std::string_view path);

  // Tests only: runs between the stat and the open of Open, to swap nodes.
  void SetBeforeOpenHookForTesting(std::function<void(std::string_view)> fn) {
    before_open_ = std::move(fn);
  }

 private:
  std::string root_;
  LocalFileSourceOptions opts_;
  std::function<void(std::string_view)> before_open_;
};

// Linux facts of a stat result on top of what the entry already holds.
void AugmentPlatformFileInfo(FileInfo& info, const struct stat& st);
// "regular", "directory", ..., "other".
std::string_view NodeKindOfMode(uint32_t mode);
// The glibc split of st_rdev.
uint32_t DevMajor(uint64_t rdev);
uint32_t DevMinor(uint64_t rdev);

// Attributes of one node without following links, sorted by name. ENODATA,
// ENOTSUP, EPERM and EACCES mean "none" (or leave that one attribute out).
base::Result<std::vector<Xattr>> ReadLinuxXattrs(const std::string& path);
// Through an open descriptor: every error is returned, ERANGE retried up to
// 3 times, sizes over 1 MiB refused with E2BIG.
base::Result<std::vector<Xattr>> DescriptorXattrs(int fd);
// The allow-list filter of the local source's options.
std::vector<Xattr> FilterLocalXattrs(std::vector<Xattr> xattrs,
                                     const LocalFileSourceOptions& options);

}  // namespace reduvoduvi::capture

#endif  // TESSARINE_REDUVODUVI_CAPTURE_LOCAL_SOURCE_H_
