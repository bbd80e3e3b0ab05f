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
// ancestor when a walk comes back to them. A directory whose listing a
// read-ahead thread made is not opened by the walk: it takes the
// descriptor the listing was read through, when the listing kept one, and
// else, should it need one later, opens it by name and it must still be
// the same directory (device and inode), else it counts as vanished. A walk
// therefore holds at most
// kMaxHeldDirs + 2 descriptors of the tree (the held chain, the root and
// the one being opened), whatever its depth, besides those the read-ahead's
// listings keep until the walk comes to them (at most 1024, and at most a
// sixteenth of the process's limit on open files) and at most 512 (at most
// a sixteenth of that limit) the walk has left and a read-ahead thread is
// yet to close.
//
// Memory: a prepared directory holds at most `budget` entries (below 1:
// 4096) of its listing in memory, and only while its byte charge fits the
// memory scope. A larger directory is sorted in chunks written to disk as
// runs and merged as they accumulate (one a read-ahead thread listed and
// sorted already is written in walk order, its runs read back one after
// another), in a private directory ("marrowfen-filesystem-sort-*" under
// temp_dir) that Close removes; the walk sees the same events either way. Its
// subdirectories are queued in memory while they fit (at most a chunk of
// records, and all open prepared directories together at most queue_pool_bytes)
// and in a spill file of that directory otherwise, so a walk holds at most one
// chunk per level of its current path and a bounded queue overall.
#ifndef TESSARINE_WALKER_FS_SOURCE_H_
#define TESSARINE_WALKER_FS_SOURCE_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

  // Opens the root directory instead of open(2) of its path (links in the
  // path followed); confined scans hand a descriptor whose identity they
  // checked. The source owns the descriptor returned.
  std::function<base::Result<int>(const std::string& root)> open_root;

  // ---- hooks of index builds and scans (all optional) ----
  // Paths handed to hooks are root-joined (the root joined with the entry's
  // relative path, as it exists on disk) unless said otherwise.

  // Leave out entries whose name, white space trimmed, is an internal folder
  // name: reason "internal_path".
  bool exclude_internal = false;
  // Leave out the entry whose root-joined path equals this byte for byte
  // (the walk's own workspace): reason "temporary_workspace".
  std::string exclude_path;
  // Without it, symbolic links (typed by the listing, never stat'ed) and
  // entries that are neither files nor directories are left out: reasons
  // "symlink" and "special_file".
  bool include_special = true;
  // Told of each exclusion the source makes: the root-relative path and the
  // reason.
  std::function<void(std::string_view path, std::string_view reason)>
      on_excluded;
  // Path filter, then entry filter (with the listing's directory flag);
  // true leaves the entry out: reason "scope_policy".
  std::function<bool(const std::string& path)> exclude;
  std::function<bool(const std::string& path, bool is_directory)> exclude_entry;
  // Each directory is read in batches of at most 512 entries; this hears
  // (directory, 0) before the open, (directory, n) before each batch and
  // (directory, 0) after it. An error ends the listing.
  std::function<base::Error(const std::string& dir, int64_t count)>
      on_directory_batch;
  // An entry whose metadata cannot be read: nil skips it, an error ends the
  // listing. Absent: an entry removed since it was listed is skipped and
  // any other failure ends the listing.
  std::function<base::Error(const std::string& path, const base::Error& err)>
      on_read_error;
  // Sees each kept entry's metadata; an error ends the listing.
  std::function<base::Error(const std::string& path, const struct stat& st)>
      observe_info;
  // Told after each metadata call: the measured time of every 17th call,
  // zero for the others.
  std::function<void(std::chrono::nanoseconds)> on_info;
  // Adds facts (size, time, mode, allocation) to each kept entry's record;
  // its allocation facts are kept through spill files.
  std::function<base::Error(const struct stat& st, FileInfo* info)>
      decorate_info;
  // Asked before spill data is written (every 512 records of a run, each
  // spilled subdirectory); an error ends the preparation.
  std::function<base::Error()> check_temporary;
  // Hears the bytes of each write to a spill file, before check_temporary
  // is asked about them (a scan's controller counts what its workspace
  // holds with it).
  std::function<void(uint64_t bytes)> on_temporary_write;

  // Threads that list directories ahead of the walk and hand their listings
  // and metadata to it (see fs_source.cc): 0 none; below 0 the cores less
  // one to start with, grown up to twice the cores less one (at most 15)
  // while the walk waits for listings that wait for the disk. Events, order
  // and hook calls are the same either way.
  int read_ahead_threads = -1;

  // Bytes (as charged to the memory scope) the subdirectory queues of the
  // source's open prepared directories hold in memory together; a
  // subdirectory that does not fit sends its directory's queue to a spill
  // file. Queued bytes are reserved from `memory` all the same.
  uint64_t queue_pool_bytes = 4 << 20;
};

// Called after each sorted run of a large directory is written; does
// nothing unless replaced before any walk runs (tests count runs with it).
std::function<void()>& AfterSortRunHook();

// When set before a walk starts, the walk lets its read-ahead threads
// finish every directory they can reach before it lists the next one, so
// tests see hand-offs whatever the load (it takes no listing along with
// another while it settles; read before each listing).
bool& ReadAheadSettlesHook();

// Called on a read-ahead thread before each directory it lists; does
// nothing unless replaced before any walk runs (tests make listings wait
// with it, as a cold cache would).
std::function<void()>& ReadAheadListingHook();

class FsPreparedDirectory;
class StatWorkers;
class ReadAhead;
struct ReadAheadListing;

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
  // Directories whose listing the walk took from a read-ahead thread
  // (tests and benchmarks look at it).
  uint64_t handed_off() const { return handed_off_; }
  // Of those, the directories the walk took without opening them.
  uint64_t adopted() const { return adopted_; }
  // Of those, the directories whose records the read-ahead made ready.
  uint64_t ready_taken() const { return ready_taken_; }
  // The most read-ahead threads a finished walk of this source ran.
  size_t read_ahead_peak() const { return read_ahead_peak_; }
  // Of the directories handed off in finished walks, those the walk took
  // along with an earlier one, without taking the read-ahead's lock.
  uint64_t taken_along() const { return taken_along_; }
  // Lists `dir` once, in walk order, held until Close (in memory up to
  // `budget` entries, on disk beyond). A directory that vanished (or stopped
  // being a directory) since its parent was listed lists as empty. Entries
  // may be handed out once; Directories and DirectoriesInfo only after
  // that, as often as asked.
  base::Result<std::unique_ptr<PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) override;

  struct Listing;

  // Bytes a listing holds on the memory scope while it reads a directory.
  static constexpr uint64_t kListingReserve = 512 * 1024;
  // Entries read from the directory per batch.
  static constexpr size_t kBatchEntries = 512;
  // Batches of a large directory whose names and metadata are read at once.
  static constexpr size_t kAheadBatches = 8;

  // Descriptors of the current path held at most (see above).
  static constexpr size_t kMaxHeldDirs = 64;

 private:
  // One directory of the path being listed, below the root.
  struct Level {
    std::string name;
    int fd = -1;      // -1 once closed to stay within kMaxHeldDirs
    uint64_t id = 0;  // names the level to the prepared directory that owns it
    bool owned = false;
    // A level whose listing came from a read-ahead thread is never opened
    // by the walk: when a descendant must be opened after all, it is
    // opened by name and must still be this directory (device and inode).
    bool check = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A subdirectory as its parent's listing found it (lstat).
  struct DirIdentity {
    dev_t dev;
    ino_t ino;
    struct timespec mtim;
    struct timespec ctim;
  };

  FsSource(int root_fd, std::string root, FsSourceOptions opts);
  // Lists `dir` into `into`, one entry at a time.
  // Sets *level to the id of the level `dir` was opened as (0 for the
  // root and for a directory that lists as empty).
  base::Error Read(const base::Context& ctx, std::string_view dir,
                   FsPreparedDirectory* into, uint64_t* level);
  // The rest of Read for a listing whose ready records `into` took (their
  // names now `names`): the hooks and the subdirectories' identities, as
  // Read gives them for the entries one by one. `dir_key`, when not null,
  // is the directory's read-ahead key and `serial` its listing's (see
  // NoteListedDir). With `add_to`, the records (names in `names`) are added
  // to it, in walk order, where Read adds its entries.
  base::Error ReadReady(const base::Context& ctx, const ReadAheadListing& pre,
                        std::string_view names, const std::string& joined_dir,
                        const std::string* dir_key, uint64_t serial,
                        FsPreparedDirectory* add_to);
  // Keeps the identity a subdirectory `name` of the directory keyed
  // `dir_key` has in that listing, for the walk's check when it comes to
  // it (up to kMaxListedDirs). `serial` names the listing: the first note
  // of a listing replaces what an earlier listing of the same directory
  // kept.
  void NoteListedDir(std::string_view dir_key, std::string_view name,
                     const struct stat& st, uint64_t serial);
  // The identity the directory keyed `key` had in its parent's listing,
  // taken (null when none was kept, or the walk came to it out of walk
  // order).
  const DirIdentity* TakeListedDir(std::string_view key);
  // Drops the kept listings of directories that are not `key` nor above it
  // (the walk has left them); `key` is the directory's read-ahead key.
  void UnwindListed(std::string_view key);
  // Opens `dir` for listing through the held chain. -1 with no error: the
  // directory vanished (or is unreadable and skipped) and lists as empty.
  base::Result<int> OpenDir(std::string_view dir, uint64_t* level);
  // Makes `dir` the deepest level without opening it, when its parent is
  // the deepest level held: its listing came from a read-ahead thread and is
  // of the very directory the parent's listing found (`id`). `fd`, the
  // descriptor the listing kept (or -1), becomes the level's. False leaves
  // the walk to OpenDir (and `fd` to the caller).
  bool AdoptDir(std::string_view dir, const DirIdentity& id, int fd,
                uint64_t* level);
  // lstat of `key` (the read-ahead key of a directory being walked), not
  // following it if it is a link: relative to the deepest open level of
  // the path that leads to it, as the walk would open it, else to the root.
  int LstatFromHeld(std::string_view dir, const std::string& key,
                    struct stat* st);
  // The descriptor of path_[i], reopened from the nearest open ancestor
  // when it was closed; -1 with errno set on failure.
  int LevelFd(size_t i);
  // Closes and forgets levels [n, end).
  void TruncatePath(size_t n);
  // Closes the descriptors in closing_.
  void CloseClosing();
  // Closes the shallowest held descriptors beyond kMaxHeldDirs, never the
  // one of level `keep`.
  void Evict(size_t keep);
  // A prepared directory of level `id` closed: drops the levels at the end
  // of the path that nothing owns any more.
  void Disown(uint64_t id);
  // Starts the read-ahead threads for the walk under way (when allowed and
  // the memory scope has room for their window), handing them the
  // subdirectories of the last listing.
  void StartReadAhead(const base::Context& ctx);
  void StopReadAhead();
  std::unique_ptr<Listing> Acquire();
  void Recycle(std::unique_ptr<Listing> l);
  // Entries carry allocation facts (asked for, or added by decorate_info).
  bool with_alloc() const {
    return opts_.allocation || static_cast<bool>(opts_.decorate_info);
  }
  friend class FsPreparedDirectory;

  int root_fd_;
  std::string root_;
  FsSourceOptions opts_;
  std::vector<Level> path_;
  size_t held_fds_ = 0;
  uint64_t next_level_id_ = 0;
  std::vector<char> dirent_buf_;
  std::vector<std::unique_ptr<Listing>> pool_;
  // Read the metadata of large batches beside the listing thread (started
  // on first use; see fs_source.cc).
  std::unique_ptr<StatWorkers> stat_workers_;
  // Descriptors that read-ahead listings keep (declared before read_ahead_
  // and last_listing_, which count down in it as they go).
  std::atomic<int> kept_fds_{0};
  // Lists directories ahead of a walk: started when a listing is asked for
  // while another prepared directory is open (a walk descending), stopped
  // when the last one closes or a listing fails.
  std::unique_ptr<ReadAhead> read_ahead_;
  // The listing the last Read took from it, handed back for reuse.
  std::unique_ptr<ReadAheadListing> last_listing_;
  size_t open_prepared_ = 0;
  bool read_ahead_off_ = false;  // this source's walks read alone
  // The subdirectories the last listing kept, in walk order, when no
  // read-ahead ran yet (handed to it when it starts).
  std::vector<std::string> first_children_;
  std::string first_dir_;
  std::string read_ahead_key_;
  uint64_t handed_off_ = 0;
  uint64_t adopted_ = 0;
  uint64_t ready_taken_ = 0;
  size_t read_ahead_peak_ = 0;
  uint64_t taken_along_ = 0;
  // The identity each subdirectory had in its parent's listing, until the
  // walk comes to it (at most kMaxListedDirs together; one not kept is
  // checked by opening it). The walk comes to a directory's subdirectories
  // one after another in name order, depth first, so they are kept per
  // listed directory of the walk's current path, the deepest last, and
  // found by a cursor that moves on by name: no path is hashed or copied
  // per subdirectory.
  struct ListedChild {
    uint32_t off;  // into names
    uint32_t len;
    DirIdentity id;
  };
  struct ListedFrame {
    size_t key_len = 0;  // its read-ahead key: a prefix of listed_key_
    uint64_t serial = 0;
    bool sorted = false;
    size_t next = 0;  // the first child the walk has not come to
    std::string names;
    std::vector<ListedChild> kids;
  };
  // Frames [0, listed_depth_) are live (the rest keep their buffers), each
  // of a directory above the next one's; listed_key_ is the deepest's key.
  std::vector<ListedFrame> listed_frames_;
  size_t listed_depth_ = 0;
  std::string listed_key_;
  size_t listed_count_ = 0;  // children kept by live frames
  uint64_t listing_serial_ = 0;
  // Descriptors of levels the walk left while read-ahead threads run,
  // handed to them to close at the walk's next taking of their lock (at
  // most 256, fewer under a low limit on open files; beyond, the walk
  // closes them itself).
  std::vector<int> closing_;
  static constexpr size_t kMaxListedDirs = 1 << 14;
  // Bytes the open prepared directories' subdirectory queues hold, out of
  // opts_.queue_pool_bytes.
  uint64_t queue_pool_used_ = 0;
  // Scratch of Read for a listing handed over: the entry each of its
  // records became (see FsPreparedDirectory::OrderLike), and the records in
  // walk order.
  std::vector<uint32_t> pre_rec_;
  std::unique_ptr<Listing> sort_scratch_;
  struct ReadScratch;
  std::unique_ptr<ReadScratch> scratch_;
};

}  // namespace walker

#endif  // TESSARINE_WALKER_FS_SOURCE_H_
