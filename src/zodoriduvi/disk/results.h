// The records in which a disk-usage scan reports what it measured: totals,
// ranked top files and directories, unreadable ranges, exclusion counts,
// coverage, the final progress record, timing metrics and fixed accounting
// labels. The command line prints them; snapshot stores and Docker analysis
// keep them beside their own results. The JSON member order is part of the
// contract.
#ifndef TESSARINE_ZODORIDUVI_DISK_RESULTS_H_
#define TESSARINE_ZODORIDUVI_DISK_RESULTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gotime.h"
#include "base/json_writer.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace zodoriduvi::disk {

// Fixed labels of a scan result.
inline constexpr std::string_view kViewScan = "scan";
inline constexpr std::string_view kFreshnessObserved = "observed";
inline constexpr std::string_view kFreshnessReasonWalk =
    "observed_during_walk_not_atomic_snapshot";
inline constexpr std::string_view kSizeMetricAllocated = "allocatedBytes";
inline constexpr std::string_view kAccountingSingleFilesystem =
    "reachable_single_filesystem";
inline constexpr std::string_view kAccountingDirectory =
    "reachable_directory_single_filesystem";
inline constexpr std::string_view kDifferenceReasonFilesystem =
    "filesystem_metadata_reserved_blocks_deleted_open_files_shared_extents_"
    "unreachable_ranges_and_concurrent_changes";
inline constexpr std::string_view kDifferenceReasonDirectory =
    "directory_analysis_is_not_filesystem_used_bytes";
inline constexpr std::string_view kRankingComplete = "complete";
inline constexpr std::string_view kRankingObservedOnly = "observed_only";

struct SpaceSummary {
  uint64_t files = 0;        // non-directory entries counted
  uint64_t directories = 0;  // directories counted, the root not included
  uint64_t logical_bytes = 0;
  // Attributed bytes of the whole tree, the root's own blocks included.
  uint64_t allocated_bytes = 0;
  uint64_t hard_link_aliases = 0;  // files whose inode was already seen
  bool operator==(const SpaceSummary&) const = default;
};
void WriteJson(base::JsonWriter& w, const SpaceSummary& s);

// One ranked file or directory.
struct SpaceEntry {
  uint64_t size = 0;         // file: its size; directory: logical total
  std::string storage_path;  // the root joined with the relative path
  std::string display_path;  // Disk::Display of the storage path
  bool is_dir = false;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;  // file: its own; directory: attributed
  uint64_t attributed_bytes = 0;
  uint64_t hard_links = 0;               // 0 for a directory
  uint64_t reclaimable_upper_bound = 0;  // "reclaimableUpperBoundBytes"
  bool operator==(const SpaceEntry&) const = default;
};
void WriteJson(base::JsonWriter& w, const SpaceEntry& e);

// One unreadable range.
struct ScanIssue {
  // "bytes" is always null: what a range held is unknown.
  std::string path;       // relative; "" for the root
  std::string code;       // "permission_denied", "not_found" or "io_error"
  std::string operation;  // left out when empty
  std::string message;    // left out when empty
  bool operator==(const ScanIssue&) const = default;
};
void WriteJson(base::JsonWriter& w, const ScanIssue& i);

// Counts and sampled timing estimates of a scan.
struct ScanMetrics {
  uint64_t info_calls = 0;
  int64_t info_nanos = 0;  // "infoEstimatedNanos"
  uint64_t ledger_reads = 0;
  uint64_t ledger_writes = 0;
  int64_t ledger_read_nanos = 0;   // "ledgerReadEstimatedNanos"
  int64_t ledger_write_nanos = 0;  // "ledgerWriteEstimatedNanos"
  uint64_t info_samples = 0;
  uint64_t ledger_read_samples = 0;
  uint64_t ledger_write_samples = 0;
};
void WriteJson(base::JsonWriter& w, const ScanMetrics& m);

// The outcome of one scan; also returned, partial, with a scan's error.
struct SpaceResult {
  bool owner_identities = false;
  bool directory_summaries = false;
  ScanMetrics metrics;
  std::string stop_reason;  // left out when empty
  std::string ranking_scope;
  scancontrol::Progress progress;
  searchpolicy::Coverage coverage;
  Disk disk;
  std::string view = std::string(kViewScan);
  std::string freshness = std::string(kFreshnessObserved);
  std::string freshness_reason = std::string(kFreshnessReasonWalk);
  std::string size_metric = std::string(kSizeMetricAllocated);
  std::string root;
  bool complete = false;
  SpaceSummary summary;
  std::vector<SpaceEntry> top_files;          // best first, never null
  std::vector<SpaceEntry> top_directories;    // empty when incomplete
  std::vector<ScanIssue> unavailable_ranges;  // the first 10
  uint64_t error_count = 0;
  std::map<std::string, uint64_t> excluded;  // reason -> count; {} when none
  std::string accounting_scope = std::string(kAccountingSingleFilesystem);
  int64_t difference_from_used_bytes = 0;
  std::string difference_reason = std::string(kDifferenceReasonFilesystem);
  base::Time started_at;   // UTC
  base::Time finished_at;  // UTC
};
void WriteJson(base::JsonWriter& w, const SpaceResult& r);

// The result of a plain directory scan: the scan result's members inline,
// but "disk" only when a caller fills it, as the last member.
struct DirectorySpaceResult {
  SpaceResult result;
  std::optional<Disk> disk;
};
void WriteJson(base::JsonWriter& w, const DirectorySpaceResult& r);

}  // namespace zodoriduvi::disk

#endif  // TESSARINE_ZODORIDUVI_DISK_RESULTS_H_
