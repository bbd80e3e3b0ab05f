// Ordered directory walks.
//
// A walk turns a directory source into one stream of events in the path
// order: every entry of the tree once, a directory's own entry before its
// contents (among its siblings: non-directories by name, then directories
// by name), and each directory's contents closed by an end event. The walks
// never touch the file system; they drive a source (FsSource in fs_source.h
// reads a real tree).
//
// Events and the FileInfo inside them are only valid during the callback:
// the walk reuses their buffers, so a consumer copies what it keeps. Walks
// run on the calling thread and take no lock.
#ifndef TESSARINE_WALKER_WALK_H_
#define TESSARINE_WALKER_WALK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "pathorder/pathorder.h"

namespace walker {

// A non-owning reference to a callable, cheap to pass by value. The callable
// must outlive every call through the reference.
template <typename Sig>
class FuncRef;
template <typename R, typename... Args>
class FuncRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FuncRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FuncRef(F&& f)  // NOLINT: implicit on purpose, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(
              std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const {
    return call_(obj_, std::forward<Args>(args)...);
  }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// On-disk facts that a disk-usage scan adds to an entry.
struct AllocationInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t hard_links = 0;
  uint64_t bytes = 0;    // allocated on disk
  int64_t modified = 0;  // nanoseconds since the Unix epoch
};

// One entry as a source reports it.
struct FileInfo {
  std::string path;  // listed directory joined with the entry's name
  pathorder::Kind kind = pathorder::kKindFile;  // 1 directory, 0 anything else
  uint64_t size = 0;
  uint64_t mod_time = 0;  // whole seconds since the Unix epoch
  uint32_t mode = 0;      // file-mode word (base/fileinfo.h)
  uint32_t flags = 0;     // carried unchanged; no source sets one
  // The path's bytes when the name is not valid UTF-8 and the source was
  // asked to preserve paths; empty otherwise.
  std::string raw_path;
  std::optional<AllocationInfo> allocation;
};

// The FileInfo as JSON: {"Path":..,"Kind":..,"Size":..,"ModTime":..,
// "Mode":..,"Flags":..[,"rawPath":"<std base64>"][,"allocation":{"Device":..,
// "Inode":..,"HardLinks":..,"Bytes":..,"Modified":..}]}, appended to *out.
void AppendFileInfoJSON(std::string* out, const FileInfo& info);

using WalkEventType = uint8_t;
inline constexpr WalkEventType kWalkEntry = 1;
inline constexpr WalkEventType kWalkEnd = 2;

struct WalkEvent {
  WalkEventType type = kWalkEntry;
  // Entry: the entry with its path in walk form. End (WalkOrderedEvents):
  // only the directory's walk path and kind 1. End (WalkMetadataEvents): the
  // directory's FileInfo as frozen when its parent was listed.
  FileInfo info;
};

struct WalkOptions {
  // Entries per directory a source may hold in memory; handed to the source
  // unchanged (0 leaves the choice to it).
  int64_t memory_budget_entries = 0;
  // Asks sources to fill raw_path for names that are not valid UTF-8. Walk
  // paths are exact either way: names are never trimmed.
  bool preserve_paths = false;
};

using EntryFn = FuncRef<base::Error(const FileInfo&)>;
using PathFn = FuncRef<base::Error(std::string_view)>;
using EventFn = FuncRef<base::Error(const WalkEvent&)>;

// Every source offers this: each entry of the directory once, in any order,
// with its kind right. A source that gets an error from the callback stops
// and returns it.
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  virtual base::Error ListDirEntries(const base::Context& ctx,
                                     std::string_view dir, EntryFn fn) = 0;
};

// Listings in walk order: non-directories by name, then directories by
// name (unsigned bytes). Two listings of one directory within a walk must
// give the same entries.
class OrderedDirectorySource {
 public:
  virtual ~OrderedDirectorySource() = default;
  virtual base::Error ListDirEntriesOrdered(const base::Context& ctx,
                                            std::string_view dir,
                                            EntryFn fn) = 0;
};

class BudgetedOrderedDirectorySource {
 public:
  virtual ~BudgetedOrderedDirectorySource() = default;
  virtual base::Error ListDirEntriesOrderedWithBudget(const base::Context& ctx,
                                                      std::string_view dir,
                                                      int64_t budget,
                                                      EntryFn fn) = 0;
};

// A directory listed once and held (within the entry budget) until Close.
// The walk calls Entries once, then Directories (or DirectoriesInfo) once,
// then Close exactly once, also when the walk fails.
class PreparedDirectory {
 public:
  virtual ~PreparedDirectory() = default;
  virtual base::Error Close() = 0;
  // The path of each subdirectory in walk order.
  virtual base::Error Directories(const base::Context& ctx, PathFn fn) = 0;
  // Every entry in walk order.
  virtual base::Error Entries(const base::Context& ctx, EntryFn fn) = 0;
};

// Offered by prepared directories that froze their subdirectories'
// metadata when they were listed (needed by WalkMetadataEvents).
class PreparedDirectoryInfo {
 public:
  virtual ~PreparedDirectoryInfo() = default;
  virtual base::Error DirectoriesInfo(const base::Context& ctx, EntryFn fn) = 0;
};

class PreparedDirectorySource {
 public:
  virtual ~PreparedDirectorySource() = default;
  virtual base::Result<std::unique_ptr<PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) = 0;
};

inline constexpr base::Sentinel kErrNotFrozen{
    "capacity source did not freeze directory metadata"};

// Walks the tree below `root` (put into walk form) in path order. The
// source's capabilities are used in this order of preference: prepared
// (each directory listed once and held), ordered (listed twice: entries,
// then descent), plain (one listing held and sorted). No event for the root
// itself; its end event (empty path for the root "") comes last. Any error
// of the source, the callback or the scope ends the walk at once and is
// returned unchanged (with a prepared directory's close error joined after
// it).
base::Error WalkOrderedEvents(const base::Context& ctx, DirectorySource& source,
                              std::string_view root, const WalkOptions& opts,
                              EventFn fn);

// The prepared walk of disk-usage scans: end events carry each directory's
// FileInfo as frozen when its parent was listed (the root's: `root` as
// passed, its path used unchanged). Prepared directories must also offer
// PreparedDirectoryInfo, else kErrNotFrozen after that directory's entries.
base::Error WalkMetadataEvents(const base::Context& ctx,
                               PreparedDirectorySource& source,
                               const WalkOptions& opts, EventFn fn,
                               const FileInfo& root);

// The walk form of a path: NormalizeWalkedPath (exact names, cleaned).
inline void WalkPathInto(std::string* out, std::string_view path) {
  pathorder::NormalizeWalkedPathInto(out, path);
}

}  // namespace walker

#endif  // TESSARINE_WALKER_WALK_H_
