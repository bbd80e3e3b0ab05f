// A directory source over a real file system.
//
// Paths are relative to the source's root ("" is the root itself; a leading
// "/" is read relative to the root too, so a source rooted at "/" walks
// absolute paths). Each directory is listed once per walk (the prepared
// form): the walk's entries and its descent come from the same listing, so a
// directory that changes while it is walked can never make the walk descend
// into an entry it did not report. Symbolic links are reported, never
// followed, also when a listed directory is swapped for a link before the
// walk descends into it. A path that climbs out of the root ("..") is
// refused.
//
// Directories are opened one name at a time, each relative to its parent's
// descriptor, so a tree deeper than any path the kernel accepts walks like
// any other. The source keeps the directories of the path it lists open
// while prepared directories of them are open (one per level of a walk's
// current path), but never more than kMaxHeldDirs descriptors: beyond that
// the shallowest are closed and reopened by name from the nearest open
// ancestor when a walk comes back to them. A walk therefore holds at most
// kMaxHeldDirs + 2 descriptors of the tree (the held chain, the root and
// the one being opened), whatever its depth.
//
// Memory: a prepared directory holds at most `budget` entries (below 1:
// 4096) of its listing in memory, and only while its byte charge fits the
// memory scope. A larger directory is sorted in chunks written to disk as
// runs and merged as they accumulate, in a private directory
// ("marrowfen-filesystem-sort-*" under temp_dir) that Close removes; the
// walk sees the same events either way. Its subdirectories are queued in
// memory while they fit and in a spill file of that directory otherwise, so
// a walk holds at most one chunk per level of its current path.
#ifndef TESSARINE_WALKER_FS_SOURCE_H_
#define TESSARINE_WALKER_FS_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/membudget/membudget.h"
#include "walker/walk.h"

namespace walker {

struct FsSourceOptions {
  // lstat every entry for size, time and permissions. Off, entries carry only
  // their type (from the directory listing) and size and time 0.
  bool stat_entries = true;
  // Fill raw_path for paths that are not valid UTF-8.
  bool preserve_paths = false;
  // Fill FileInfo::allocation (device, inode, links, allocated bytes).
  bool allocation = false;
  // A directory that cannot be opened for lack of permission lists as empty
  // instead of ending the walk.
  bool skip_unreadable_dirs = false;
  // Where spill directories of large directories are made ("": the system
  // temporary directory).
  std::string temp_dir;
  // The scope listings reserve their bytes from (absent: unlimited). A
  // refused reservation spills what is held; one that nothing can make room
  // for fails with internal::membudget::kErrExhausted.
  internal::membudget::Scope memory;
};

class FsPreparedDirectory;

class FsSource final : public DirectorySource, public PreparedDirectorySource {
 public:
  // Opens `root` (following links in the root's own path, as named).
  static base::Result<std::unique_ptr<FsSource>> Open(
      const std::string& root, FsSourceOptions opts = {});
  ~FsSource() override;
  FsSource(const FsSource&) = delete;
  FsSource& operator=(const FsSource&) = delete;

  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             EntryFn fn) override;
  // Lists `dir` once, in walk order, held until Close (in memory up to
  // `budget` entries, on disk beyond). A directory that vanished (or stopped
  // being a directory) since its parent was listed lists as empty. Entries
  // may be handed out once; Directories and DirectoriesInfo only after
  // that, as often as asked.
  base::Result<std::unique_ptr<PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) override;

  struct Listing;

  // Descriptors of the current path held at most (see above).
  static constexpr size_t kMaxHeldDirs = 64;

 private:
  // One directory of the path being listed, below the root.
  struct Level {
    std::string name;
    int fd = -1;      // -1 once closed to stay within kMaxHeldDirs
    uint64_t id = 0;  // names the level to the prepared directory that owns it
    bool owned = false;
  };

  FsSource(int root_fd, std::string root, FsSourceOptions opts);
  // Lists `dir` into `into`, one entry at a time.
  // Sets *level to the id of the level `dir` was opened as (0 for the
  // root and for a directory that lists as empty).
  base::Error Read(const base::Context& ctx, std::string_view dir,
                   FsPreparedDirectory* into, uint64_t* level);
  // Opens `dir` for listing through the held chain. -1 with no error: the
  // directory vanished (or is unreadable and skipped) and lists as empty.
  base::Result<int> OpenDir(std::string_view dir, uint64_t* level);
  // The descriptor of path_[i], reopened from the nearest open ancestor
  // when it was closed; -1 with errno set on failure.
  int LevelFd(size_t i);
  // Closes and forgets levels [n, end).
  void TruncatePath(size_t n);
  // Closes the shallowest held descriptors beyond kMaxHeldDirs, never the
  // one of level `keep`.
  void Evict(size_t keep);
  // A prepared directory of level `id` closed: drops the levels at the end
  // of the path that nothing owns any more.
  void Disown(uint64_t id);
  std::unique_ptr<Listing> Acquire();
  void Recycle(std::unique_ptr<Listing> l);
  friend class FsPreparedDirectory;

  int root_fd_;
  std::string root_;
  FsSourceOptions opts_;
  std::vector<Level> path_;
  size_t held_fds_ = 0;
  uint64_t next_level_id_ = 0;
  std::vector<char> dirent_buf_;
  std::vector<std::unique_ptr<Listing>> pool_;
};

}  // namespace walker

#endif  // TESSARINE_WALKER_FS_SOURCE_H_
