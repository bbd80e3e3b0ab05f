// Cleanup lists of a cold index: cleanup.entry.bin holds every item and
// cleanup.top.bin every non-directory, as (item index, size), largest first
// and, within one size, in path order. A directory's size here is the one
// its walk entry reported, not the recursive total.
//
// The entry source lists the direct children of a directory, the top-file
// source the files anywhere below it, after a (size, path) cursor. A page
// seeks to its cursor by bisection and tests the scope on item-index ranges
// before it rebuilds a path.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_CLEANUP_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_CLEANUP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

class Snapshot;

// Writes cleanup.entry.bin and cleanup.top.bin and marks the cleanup lists
// present in the manifest. Run size 0 means 65536.
base::Error BuildCleanupIndexes(const std::string& dir, uint64_t run_size,
                                base::Env* env = base::DefaultEnv());
// The two files alone, for builds that write the manifest once at the end.
base::Error WriteCleanupFiles(const std::string& dir, uint64_t run_size,
                              base::Env* env);
// One of them (top: cleanup.top.bin, else cleanup.entry.bin), each from a
// pass of its own over the items, so a build writes the two side by side.
base::Error WriteCleanupFile(const std::string& dir, bool top,
                             uint64_t run_size, base::Env* env);
// One of them from runs of its family already written (kCleanupTopFamily
// runs hold no directories); the runs are only read. With `defer` the file
// is handed over to it unsynced.
base::Error WriteCleanupFileFromRuns(const std::string& dir, bool top,
                                     const std::vector<FixedRun>& runs,
                                     base::Env* env,
                                     UnsyncedFiles* defer = nullptr);

struct CleanupQueryOptions {
  int64_t limit = 0;  // 0 or less: no limit
  uint64_t after_entry_size = 0;
  std::string after_entry_path;
  uint64_t after_top_file_size = 0;
  std::string after_top_file_path;
};

struct CleanupItem {
  uint64_t item_index = 0;
  pathorder::Entry entry;
  ItemRecord item;
  uint64_t size = 0;
};
using CleanupEntryItem = CleanupItem;
using CleanupTopFileItem = CleanupItem;

class CleanupSource {
 public:
  virtual ~CleanupSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(CleanupItem* out) = 0;
};
using CleanupEntrySource = CleanupSource;
using CleanupTopFileSource = CleanupSource;

// The largest direct children of `dir` ("" , "." and "/" are the root).
base::Result<std::unique_ptr<CleanupSource>> OpenCleanupEntrySource(
    const Snapshot* snapshot, std::string_view dir,
    const CleanupQueryOptions& options);
// The largest non-directories anywhere below `dir` (a file named by `dir`
// is its own scope).
base::Result<std::unique_ptr<CleanupSource>> OpenCleanupTopFileSource(
    const Snapshot* snapshot, std::string_view dir,
    const CleanupQueryOptions& options);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_CLEANUP_H_
