// A cold index generation: BuildSnapshotFromWalk turns an ordered walk of a
// library into the file set (items, names, path samples, stems, extension
// dictionary, directory sizes, manifest); OpenSnapshot opens it read-only.
//
// Typical use by the indexer:
//   SnapshotBuildOptions opts;
//   opts.dir_sizes = SpaceDirSizeBuildOptions{};
//   opts.accelerators = SearchBuildOptions{true, true, true};
//   BuildReport report;
//   base::Error err = BuildSnapshotFromWalk(ctx, gen + "/cold.v2.file",
//                                           *fs_source, "", opts, &report);
//   ... then the timeline and cleanup builders, then OpenSnapshot.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_SNAPSHOT_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_SNAPSHOT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/dirsize.h"
#include "zodoriduvi/coldv2file/framing.h"
#include "zodoriduvi/coldv2file/primary.h"
#include "zodoriduvi/coldv2file/sname.h"

namespace zodoriduvi::coldv2file {

class NameSearchState;

// The CRC-32 of "lower:utf8:compound-v1:15.0.0": names the stem rules that
// the name accelerators were built with.
uint32_t NormalizationStamp();

// Which name accelerators to build.
struct SearchBuildOptions {
  bool filter = false;
  bool postings = false;
  bool postings_auto =
      false;  // postings only when a sample finds them worth it
};

struct SnapshotBuildOptions {
  walker::WalkOptions walk;
  PrimaryWriterOptions primary;
  uint64_t sname_block_records = 0;  // 0 means 4096
  std::optional<SpaceDirSizeBuildOptions> dir_sizes;
  std::optional<SearchBuildOptions> accelerators;
  // Every durable file of the build is written through this seam (null: the
  // default one); scratch runs stay on the default file system.
  base::Env* env = nullptr;
};

// An entry the index leaves out, with everything below it.
struct CoverageExclusion {
  std::string path;  // walked path
  std::string reason;
};
// Names holding the byte 0x01 sort differently by key and by comparison,
// so the cold files (written in walk order, read in key order) cannot hold
// them.
inline constexpr const char* kExclusionKeyOrder =
    "name holds the byte 0x01, which the index key order cannot place";
// At most this many exclusions are listed; all are counted.
inline constexpr size_t kMaxListedExclusions = 1000;

struct BuildReport {
  ManifestStats stats;
  std::vector<CoverageExclusion> exclusions;
  uint64_t excluded_entries = 0;  // every entry left out, subtrees included
};

// Builds the cold index in `dir` from the ordered walk of `source` below
// `root`. On failure nothing is published: manifest.json is not written and
// the run directory is gone; the partial files stay for the caller, which
// discards its staging generation. Success means every file and the
// directory were synced.
base::Error BuildSnapshotFromWalk(const base::Context& ctx,
                                  const std::string& dir,
                                  walker::DirectorySource& source,
                                  std::string_view root,
                                  const SnapshotBuildOptions& options,
                                  BuildReport* report = nullptr);

// The walk's part of BuildSnapshotFromWalk: the primary, stem and
// directory-size files, each synced, and no manifest. *features gets the
// statistics and the directory-size flag the manifest is to record.
// `on_name_record`, when set, hears each stem record as it is written (on
// the stem writer's thread, in item order). With `unsynced`, the files of a
// walk that went well are handed over there flushed but not synced: the
// caller syncs them before it writes a manifest. `on_item`, when set, hears
// each item record as it is written (on the primary writer's thread, in
// item order); an error fails the walk as a write error would. With
// `dir_size_step`, a walk that went well leaves the directory-size file
// (the last run's sort and the merge) to the step it sets there, which the
// caller runs, on any thread, before it writes a manifest; the step syncs
// the file, and removes the runs whether it runs or is dropped.
using ItemRecordFn = std::function<base::Error(
    uint64_t index, Kind kind, uint64_t size, uint64_t mod_time)>;
base::Error WriteWalkFiles(
    const base::Context& ctx, const std::string& dir,
    walker::DirectorySource& source, std::string_view root,
    const SnapshotBuildOptions& options, BuildReport* report,
    Manifest* features, SNameWriter::RecordFn on_name_record = nullptr,
    UnsyncedFiles* unsynced = nullptr, ItemRecordFn on_item = nullptr,
    std::function<base::Error()>* dir_size_step = nullptr);
// Runs `build`; when it fails, removes every index file it created in `dir`
// (those that were not there before).
base::Error RemovingCreatedOnFailure(const std::string& dir,
                                     const std::function<base::Error()>& build);

class Snapshot {
 public:
  ~Snapshot();
  // Closes every reader once; a later call returns nothing.
  base::Error Close();

  // The direct children of a directory (an exact path; "" for the root),
  // with directory totals when the index has them. The source must not
  // outlive the snapshot.
  base::Result<std::unique_ptr<DirEntrySource>> ListDirSource(
      const pathorder::Entry& dir, const ListDirOptions& options) const;
  ManifestStats Stats() const { return manifest_.stats; }
  std::vector<std::string> AcceleratorDiagnostics() const;
  bool SpaceDirSizePresent() const { return manifest_.space_dir_size.present; }

  const std::string& dir() const { return dir_; }
  const Manifest& manifest() const { return manifest_; }
  const PrimaryReader& primary() const { return *primary_; }
  const SNameReader& sname() const { return *sname_; }
  const SpaceDirSizeReader* space_dir_size() const {
    return space_dir_size_.get();
  }
  bool closed() const { return closed_.load(); }

  // Left by the name accelerators when they are opened, and when a query
  // finds one damaged later (queries hold the snapshot as const).
  void AddAcceleratorDiagnostic(std::string text) const;

  // What name queries share (their file handles, the name accelerators and
  // the search settings); set once while the snapshot opens, closed with it.
  const std::shared_ptr<NameSearchState>& search_state() const {
    return search_state_;
  }
  void set_search_state(std::shared_ptr<NameSearchState> state) {
    search_state_ = std::move(state);
  }

 private:
  friend base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(
      const std::string& dir);
  Snapshot() = default;
  std::atomic<bool> closed_{false};
  std::string dir_;
  Manifest manifest_;
  std::unique_ptr<PrimaryReader> primary_;
  std::unique_ptr<SNameReader> sname_;
  std::unique_ptr<SpaceDirSizeReader> space_dir_size_;
  mutable std::mutex diag_mu_;
  mutable std::vector<std::string> accelerator_diagnostics_;
  std::shared_ptr<NameSearchState> search_state_;
};

// Validates the manifest and opens the primary and stem readers and, when
// flagged, the directory sizes.
base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(const std::string& dir);

// ---- name accelerators ----
// Builds the name filter and postings that `options` ask for.
base::Error BuildNameAccelerators(const base::Context& ctx,
                                  const std::string& dir,
                                  const SearchBuildOptions& options,
                                  base::Env* env = base::DefaultEnv());
// Opens what name queries share; an accelerator that cannot be used is left
// out with a diagnostic, never an error.
void OpenNameAccelerators(Snapshot& snapshot);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_SNAPSHOT_H_
