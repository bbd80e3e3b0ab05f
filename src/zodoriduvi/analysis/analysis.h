// The temporary unindexed scan: one walk of a directory tree in path order
// on the caller's thread, under scan-control budgets, that matches a name
// search against every entry, counts files, directories and bytes, keeps the
// largest files and directories, records unreadable directories as
// unavailable ranges instead of failing, and checks at the end that the
// root is still the same file-system object. The result is an observation
// made while the tree may change, never an atomic snapshot.
//
// Every scan works in a private directory "vevezuza-analysis-*" under its
// temporary directory (spill files of large directories); it is removed on
// every way out, failures and cancellation included.
#ifndef TESSARINE_ZODORIDUVI_ANALYSIS_ANALYSIS_H_
#define TESSARINE_ZODORIDUVI_ANALYSIS_ANALYSIS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "walker/walk.h"
#include "zodoriduvi/indexer/fs_source.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"
#include "zodoriduvi/service/service.h"

namespace base {
class JsonWriter;
}  // namespace base

namespace zodoriduvi::analysis {

struct Options {
  // Budgets, progress callback and finish signal. Absent: no controller,
  // no budgets, no progress.
  std::optional<scancontrol::Options> control;
  // Builds the directory source from the options the scan prepares.
  // Absent: the indexer's file-system source over the canonical root.
  std::function<base::Result<std::unique_ptr<walker::DirectorySource>>(
      indexer::FilesystemSourceOptions)>
      source_factory;
  // Handed to the source options as their `exclude`.
  std::function<bool(const std::string& path)> exclude;
  // true: the file system as it is (scope "filesystem", special files
  // included, internal folders walked); false: a search scope.
  bool filesystem_scope = false;
  std::string root;      // made canonical before use
  std::string dir;       // below root; "" is the root
  std::string temp_dir;  // parent of the workspace; "": the system's
  int64_t limit = 0;     // 1..1000, anything else 100
  // 0: no limit; else the deepest level (1 = children of dir) that may
  // enter the top-directory list.
  int64_t depth = 0;
  int64_t memory_budget_entries = 0;  // below 1: 4096
  // The name search; absent: nothing is matched.
  std::optional<service::SearchRequest> query;
  // Receives each match at once instead of collecting it.
  std::function<base::Error(const service::Item&)> emit;
  // Used as it is (source_factory and the default are then not built).
  walker::DirectorySource* source = nullptr;
  // Called once after a successful walk.
  std::function<base::Error()> validate_source;
  // Counts, ranks and matches on a thread of its own beside the walk (the
  // walk's hooks and events handed to it in walk order); false keeps it on
  // the walking thread. The result is the same either way; `emit` and the
  // control's progress are then called on that thread, one call at a time.
  bool separate_consumer = true;
};

// One unreadable directory.
struct RangeError {
  std::optional<uint64_t> bytes;  // always null
  std::string path;               // "/dir/", relative to the root
  std::string code;  // "permission_denied", "not_found" or "io_error"
  bool operator==(const RangeError&) const = default;
};
void WriteJson(base::JsonWriter& w, const RangeError& r);

struct Result {
  std::string stop_reason;    // "stopReason", left out when empty
  std::string ranking_scope;  // "complete" or "observed_only"
  // The controller's final progress record; absent without control.
  std::optional<scancontrol::Progress> progress;
  searchpolicy::Coverage coverage;
  std::string view = "scan";
  std::string freshness = "observed";
  std::string freshness_reason = "observed_during_walk_not_atomic_snapshot";
  std::string root;           // canonical
  std::string root_identity;  // "unix:<dev>:<ino>" at the start
  bool complete = true;
  service::Summary summary;
  std::vector<service::Item> items;
  std::vector<service::Item> top_files;
  std::vector<service::Item> top_directories;
  uint64_t match_count = 0;
  bool possibly_truncated = false;
  std::string next_cursor;                     // always empty
  std::vector<RangeError> unavailable_ranges;  // at most 64
  uint64_t error_count = 0;
  std::map<std::string, uint64_t> excluded;  // reason -> count
  std::string size_metric = "logicalBytes";
  base::Time started_at;
  base::Time finished_at;
};
void WriteJson(base::JsonWriter& w, const Result& r);

inline constexpr size_t kMaxRanges = 64;
inline constexpr const char* kWorkspacePrefix = "vevezuza-analysis-";

inline constexpr base::Sentinel kErrRootNotDirectory{
    "scan root must be a directory", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrScopeNotDirectory{
    "scan scope must be a directory", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrUnsupportedMode{
    "unsupported query mode", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrNotPrepared{
    "analysis source must support prepared directories",
    base::Category::kInvalidArgument};

// Scans; *result is filled on every return, also with an error.
base::Error Scan(const base::Context& ctx, const Options& options,
                 Result* result);

}  // namespace zodoriduvi::analysis

#endif  // TESSARINE_ZODORIDUVI_ANALYSIS_ANALYSIS_H_
