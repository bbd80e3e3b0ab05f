// Result paths, their order and the shared result records of every library
// format.
//
// A result path begins with "/", is lexically clean and ends with "/"
// exactly when it names a directory; the root directory is "/". Its order is
// the path order (pathorder/pathorder.h) with the directory flag read from
// the trailing "/". Names are exact: a result path whose names begin or end
// with blanks is a different path from its trimmed twin.
#ifndef TESSARINE_ZODORIDUVI_COLD_RECORDS_H_
#define TESSARINE_ZODORIDUVI_COLD_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pathorder/pathorder.h"
#include "zodoriduvi/ids.h"

namespace zodoriduvi::cold {

// ---- result paths ----

// "/" + p cleaned lexically ("..", at the top, is dropped), "/" appended
// when is_dir and the result is not the root: "docs//a/../b/" gives "/docs/b"
// (false) or "/docs/b/" (true); "", ".", "/" and "/.." give "/".
std::string NormalizePath(std::string_view p, bool is_dir);
// NormalizePath with the directory flag read from p's trailing "/".
std::string NormalizeStoredPath(std::string_view p);
// The path-order entry of a result path: kind from the trailing "/" of p as
// given, then the relative path ("" for the root).
pathorder::Entry PathOrderEntry(std::string_view p);
// The same, always as a directory.
pathorder::Entry PathOrderDirEntry(std::string_view d);

// -1, 0 or +1: the root first; then component by component, a path that ends
// before one that goes deeper, "/a" (non-directory) before "/a/", names as
// unsigned bytes. "a/b" equals "/a/b"; "/x/../y" equals "/y".
int PathCompare(std::string_view a, std::string_view b);
// True when p lies in d's subtree (d itself included; every path lies in
// "/" and in ""). "/ab" is not in "/a".
bool IsInDirRange(std::string_view p, std::string_view d);
// True when p is a child of d one level down ("/a/" is not a child of "/a").
bool IsDirectChild(std::string_view p, std::string_view d);
// The sortable key (no prefix) of a result path; never asked for the root.
std::string PathSortableKey(std::string_view p);
// The key prefix of d's descendants (no prefix): empty for the root.
std::string DescendantsPrefix(std::string_view d);

// ---- query options ----

// Cleanup order: size descending, equal sizes by PathCompare ascending.
struct CleanupQueryOptions {
  int limit = 0;           // most entries; 0 or less: all
  int top_file_limit = 0;  // most top files; 0 means 5; below 0: all
  uint64_t after_entry_size = 0;
  std::string after_entry_path;  // empty: no entry cursor (size ignored)
  uint64_t after_top_file_size = 0;
  std::string after_top_file_path;  // empty: no top-file cursor
};
inline constexpr int kDefaultTopFileLimit = 5;
// The number of top files to return, -1 for all.
int EffectiveTopFileLimit(int top_file_limit);
// True when (size, path) comes strictly after the cursor in cleanup order
// (always true with an empty cursor path).
bool AfterCleanupCursor(uint64_t size, std::string_view path,
                        uint64_t cursor_size, std::string_view cursor_path);

// Timeline order: newest first, equal times in path order.
struct TimelineQueryOptions {
  std::string dir;              // scope; empty: the whole library
  int limit = 0;                // 0 or less: no limit
  uint64_t before = 0;          // only times < before; 0: no bound
  uint64_t after = 0;           // only times > after; 0: no bound
  uint64_t after_mod_time = 0;  // cursor; 0: no cursor
  std::string after_path;
};
// True when mod_time passes the window of o (before/after bounds).
bool InTimelineWindow(uint64_t mod_time, const TimelineQueryOptions& o);
// True when (mod_time, path) comes strictly after the cursor of o.
bool AfterTimelineCursor(uint64_t mod_time, std::string_view path,
                         const TimelineQueryOptions& o);

// The plan a first-format name query chose.
using SNameQueryPlan = std::string;
inline constexpr const char* kPlanPrefixBucket = "prefix-bucket";
inline constexpr const char* kPlanBloom = "bloom";
inline constexpr const char* kPlanDirect = "direct";
inline constexpr const char* kPlanExtensionMetadata = "extension-metadata";
inline constexpr const char* kPlanNoCandidates = "no-candidates";

// Filled by the first-format engine; owned by the query's owner.
struct SNameQueryTrace {
  SNameQueryPlan plan;
  int64_t total_blocks = 0;
  int64_t bloom_selected_blocks = 0;
  int64_t extension_pruned_blocks = 0;
  int64_t blocks_scanned = 0;
  int64_t buckets_scanned = 0;
  int64_t text_records_scanned = 0;
};

struct SNameQueryOptions {
  std::string extension;   // empty: none; see NormalizeExtensionFilter
  int limit = 0;           // 0 or less: no limit
  std::string after_path;  // cursor: only paths greater by PathCompare
  std::string dir;         // scope; empty or blank: the whole library
  SNameQueryTrace* trace = nullptr;
  // Positive with no limit: the search is planned as for pages of this
  // size, so an unlimited stream begins as such a page would.
  int64_t page_hint = 0;
  // The caller reads the stream to its end: the page hint shapes only its
  // start, so the search may plan for the whole of it.
  bool exhaustive = false;
  // The caller uses the candidates' paths and kinds alone: their size,
  // time and mode may be left 0.
  bool paths_only = false;
};
// The extension filter as compared: white space trimmed, lower case, a
// leading "." added ("" stays "").
std::string NormalizeExtensionFilter(std::string_view ext);
// True when the scope text names no scope (empty or blank).
bool IsWholeLibraryScope(std::string_view dir);

struct SNamePathSourceStats {
  int64_t items_scanned = 0;
  int64_t candidates_matched = 0;
  int64_t candidates_retained_max = 0;
  int64_t candidates_emitted = 0;
};

// The counters of a first-format hot store search source. The record lives
// here, beside the cold counters, because both the hot store and the merged
// name sources over it hand it out and neither may depend on the other's
// package.
struct HotSearchSourceStats {
  int64_t path_keys_scanned = 0;
  int64_t name_buckets_scanned = 0;
  int64_t name_pointers_scanned = 0;
  int64_t candidates_matched = 0;
  int64_t candidates_retained_max = 0;
  int64_t metadata_fetched = 0;
  int64_t metadata_emitted = 0;
  std::string last_path;
};

// ---- results ----

struct CleanupEntry {
  GlobalItemID id;
  uint64_t index = 0;  // item index in its snapshot
  std::string path;    // result path
  bool is_dir = false;
  uint64_t size = 0;  // a directory's: what its source reports
  uint64_t mod_time = 0;
  uint32_t mode = 0;
};

struct CleanupHint {
  GlobalItemID id;
  uint64_t index = 0;
  std::string path;
  uint64_t size = 0;
  uint64_t mod_time = 0;
};

// A cleanup answer for one directory: its largest direct entries and the
// largest files anywhere below it, both in cleanup order.
struct CleanupView {
  std::vector<CleanupEntry> entries;
  std::vector<CleanupHint> top_files;
};

struct SnapshotStats {
  uint64_t total_items = 0;
  uint64_t total_files = 0;
  uint64_t total_dirs = 0;
  uint64_t total_size = 0;
};

}  // namespace zodoriduvi::cold

#endif  // TESSARINE_ZODORIDUVI_COLD_RECORDS_H_
