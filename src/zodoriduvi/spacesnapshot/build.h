// Building and publishing a generation of a capacity snapshot.
//
// A build works in a staging directory of the snapshot directory: it
// reserves working memory, records the running job in last-job.json,
// streams the scan's records into a fresh tree file, finalizes it, checks
// budgets, free space and the caller's guards, and publishes by renaming
// the staging directory to generations/<n> and replacing current.json. The
// previous current generation stays intact and readable until that
// replacement; a failed build leaves nothing, a draft, or (failing after
// the rename) a generation that is not current.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_BUILD_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_BUILD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "internal/bucketstore/bucketstore.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/records.h"
#include "zodoriduvi/spacesnapshot/store.h"

namespace zodoriduvi::spacesnapshot {

// What a build hands the disk-usage scan.
struct ScanSettings {
  scancontrol::Options control;
  std::string root;
  std::string temp_dir;
  std::string resource_root;
  std::string exclude_path;  // never walked: the snapshot store
  std::function<base::Error()> validate;
  std::function<base::Error(const ScanRecord&)> observe;
};

// The scanner: runs one scan of settings.root, calling observe once per
// record, and fills *result with the scan's result record (its JSON form:
// "complete", "errorCount", "stopReason", "unavailableRanges",
// "rankingScope", "coverage", "startedAt", "finishedAt", "ownerIdentities",
// "directorySummaries", ...) whatever the outcome; returns the scan's error.
using Scanner = std::function<base::Error(
    const base::Context& ctx, const base::JsonValue& disk,
    const ScanSettings& settings, base::JsonValue* result)>;

// The tree-file operations a build uses; the default set is the compact
// format's (InitializeCompact, PutNodeCompact, GetNodeCompact,
// FinalizeCompact, ValidateDB).
struct DatabaseWriter {
  // The buckets that `initialize` creates, in its order: a new tree file
  // is made with them at once (bs::Options::new_file_buckets).
  std::vector<std::string> buckets;
  std::function<base::Error(bs::Tx&)> initialize;
  std::function<base::Error(bs::Tx&, const Node&)> put;
  std::function<base::Result<Node>(bs::Tx&, std::string_view)> read;
  std::function<base::Error(const base::Context&, bs::DB&)> finalize;
  std::function<base::Error(bs::DB&)> validate;
};
const DatabaseWriter& CompactWriter();

// The disk-usage scan options for one snapshot scan: the settings' limits
// and paths, each record handed to settings.observe as a ScanRecord.
disk::SpaceOptions SpaceOptionsFor(const ScanSettings& settings);

// The default scanner: the disk-usage scan of the disk record (a record
// without "id" scans the plain directory settings.root with the mounts
// below it left out).
base::Error DiskScan(const base::Context& ctx, const base::JsonValue& disk,
                     const ScanSettings& settings, base::JsonValue* result);

// The disk record from its JSON form (a manifest's "disk").
disk::Disk DiskFromJson(const base::JsonValue& j);

struct BuildOptions {
  std::string name;
  std::string root;
  base::JsonValue disk;  // the disk record, copied into the manifest
  uint64_t expected_generation = 0;  // 0: no guard
  uint64_t generation_floor = 0;
  clistore::LockOptions locks;
  // Budgets, reserve (0: 2 GiB), memory request, progress and finish of
  // the scan; memory is replaced by the build's own scope.
  scancontrol::Options control;
  std::function<base::Error()> validate;
  // The scanner; empty: DiskScan.
  Scanner scan;
  std::function<base::Error()> before_publish;
  bool keep_existing_complete_on_graceful_stop = false;
  // Runs on the open tree file after the scan and before the finalize (a
  // directory refresh re-examines outside hard links and ancestors here).
  std::function<base::Error(const base::Context&, bs::DB&)> after_scan;
  // A seeded build: the tree file starts as a copy of this finished tree
  // file (another snapshot's) instead of empty, as a refresh's does;
  // after_scan makes the copy this build's tree (seed.h).
  std::string seed_tree;
  // The scan records a few records at most (a few hundred, or none: a
  // seeded or copied tree file is filled by after_scan): the build writes
  // them in place instead of staging the recording's buckets.
  bool few_records = false;
  // Replaces the tree-file operations; tests only.
  const DatabaseWriter* test_writer = nullptr;

  // Test seams: called at named steps ("staging", "journal", "scanned",
  // "finalized", "manifest", "renamed", "published"), and the journal's
  // clock.
  std::function<void(std::string_view step)> test_step;
  std::function<std::chrono::steady_clock::time_point()> journal_clock;
  // Replaces the background flush of the tree file (fdatasync of the
  // descriptor given): 0, or the errno of a failed flush. Set, the file is
  // flushed ahead whatever its size.
  std::function<int(int fd)> test_flush;
};

inline constexpr uint64_t kDefaultMinFreeBytes = 2147483648ull;
inline constexpr uint64_t kBuildReservation = 3145728;
// Held while the recording's write-only buckets are staged (each up to
// twice its hand-over bound of operations and a 256 KiB cache): five
// buckets, and `nodes`, then `paths`, besides while the scope keeps
// kScanRoom free for the scan after them.
inline constexpr uint64_t kRecordStageBucket = 1280ull << 10;
inline constexpr uint64_t kRecordStageReservation = 5 * kRecordStageBucket;
// What a bucket staged through a window (`paths`, and `children` when
// there is room) holds besides: the window of writes it lays out in key
// order, and its copy of the part it keeps back.
inline constexpr uint64_t kRecordStagePathsWindow = 2 * bs::kInPlaceWindowBytes;
// What `inode-paths` holds besides when it is staged sorted: its sorted
// runs and the writes it gathers for the next, and its buffer for writing
// them out.
inline constexpr uint64_t kRecordStageSortRun =
    bs::kSortRunBytes + bs::kSortSpillBytes;
inline constexpr uint64_t kScanRoom = 8ull << 20;
// How many of the recorder's batches (about 1 MiB each at most) may be
// out with its writer at once, and the memory held for all but the one
// that the build's own reservation covers.
inline constexpr size_t kRecordQueueDepth = 4;
inline constexpr uint64_t kRecordQueueReservation =
    (kRecordQueueDepth - 1) * (1ull << 20);

// A full build of options.name under the store's storage-plan frame
// (binding, storage guard, expiry purge of a temporary store, pruning to
// one generation when the binding keeps one); see planned.h.
base::Result<Manifest> Build(const Store& store, const base::Context& ctx,
                             BuildOptions opts);

// Full build of one snapshot: checks the root and the current generation
// under the snapshot's writer lock and a build slot, then publishes the
// next generation. Callers use Build (planned.h), which adds the storage
// plan's frame.
base::Result<Manifest> BuildGeneration(const Store& store,
                                       const base::Context& ctx,
                                       BuildOptions opts);

// Prepares a copied base tree file before the refresh's scan.
using PrepareFn = std::function<base::Error(const base::Context&, bs::DB&)>;

// The pipeline shared by builds and refreshes; the caller holds the
// snapshot's writer lock and a build slot. A refresh passes the refreshed
// directory, its preparation and the current manifest as base: the base
// generation's tree file is copied instead of starting empty.
base::Result<Manifest> ConstructGeneration(const Store& store,
                                           const base::Context& ctx,
                                           std::string refresh_dir,
                                           PrepareFn prepare, BuildOptions opts,
                                           Manifest base);

// ---- file routines of the pipeline ----

// The scan stop of the error means low or full storage.
bool LowStorage(const base::Error& err);
// 1 + the largest of floor and every generation number in
// <snapshot>/generations ("N", "N.deleting", "N.deleting.json").
uint64_t NextGeneration(const std::string& snapshot_dir, uint64_t floor);
// Copies a file (copy-on-write clone when the file system can, else 1 MiB
// chunks with a checkpoint before each); the destination must not exist.
base::Error CopyFile(const base::Context& ctx, const std::string& from,
                     const std::string& to);
// Bytes of the regular files below dir; unreadable entries skipped.
uint64_t Footprint(const std::string& dir);
// Allocated bytes of every entry below dir, directories included.
uint64_t AllocatedFootprint(const std::string& dir);

// AllocatedFootprint of a store, taken in two parts so that a build need
// not walk the whole store after its scan: on a thread started beside the
// scan, everything but the building snapshot's directory, of which only its
// `keep` entry (its generations, which a build does not change) is walked
// there; and, when the figure is asked, the snapshot's directory itself and
// its other entries (the staging directory, the journal), which the build
// changes meanwhile. The sum is the whole walk's when nothing else changes
// the store between the two. Without a thread (or when `own` is not a
// directory directly below `root`) the whole store is walked when asked.
class FootprintAhead {
 public:
  FootprintAhead() = default;
  ~FootprintAhead();
  FootprintAhead(const FootprintAhead&) = delete;
  FootprintAhead& operator=(const FootprintAhead&) = delete;

  void Start(std::string root, std::string own, std::string keep);
  // Waits for the thread's part and adds the rest; once.
  uint64_t Total();

 private:
  std::string root_, keep_;
  std::string own_name_;  // `own`'s name in `root`
  // The thread's part, read once the thread is joined (with no thread to
  // join, Total walks the whole store).
  uint64_t early_ = 0;
  std::thread thread_;
};

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_BUILD_H_
