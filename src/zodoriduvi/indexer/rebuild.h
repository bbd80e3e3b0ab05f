// The rebuild and publish of one library generation.
//
// RebuildV2 walks a directory source into a staging directory beside the
// generation's final place (the cold index, an empty hot delta store and
// "generation.stats.json"), flushes every file and directory of it, renames
// it to the generation number, flushes the generation and its parent, and
// only then commits the library manifest. Until the manifest names the new
// generation, every failure removes what the rebuild made; generation
// numbers are chosen by the caller and never reused.
//
//   R/library_manifest.json
//   R/libraries/<id>/generations/.<n>.staging-<random>/   while building
//   R/libraries/<id>/generations/<n>/{cold.v2.file,hot.v2.leveldb,
//                                     generation.stats.json,...}
//
// One library is rebuilt by one rebuild at a time: the caller holds the
// library's writer lock.
#ifndef TESSARINE_ZODORIDUVI_INDEXER_REBUILD_H_
#define TESSARINE_ZODORIDUVI_INDEXER_REBUILD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/ids.h"
#include "zodoriduvi/multilib/manifest.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::indexer {

inline constexpr const char* kGenerationStatsFile = "generation.stats.json";

// The statistics of one generation ("generation.stats.json").
struct GenerationStats {
  uint64_t total_items = 0;  // "totalItems": files and directories
  uint64_t total_files = 0;  // "totalFiles"
  uint64_t total_dirs = 0;   // "totalDirs"
  uint64_t total_size = 0;   // "totalSize": bytes of the non-directories
  std::string space_status;  // "spaceStatus", left out when empty
  std::string space_error;   // "spaceError", left out when empty
  bool operator==(const GenerationStats&) const = default;
};
void WriteJson(base::JsonWriter& w, const GenerationStats& s);
void ReadJson(base::JsonFields& f, GenerationStats& s);

// Writes <dir>/generation.stats.json (two-space indented, trailing newline,
// mode 0644) directly, no temporary file: inside a staging directory the
// rename publishes it.
base::Error WriteGenerationStats(const std::string& dir,
                                 const GenerationStats& stats,
                                 base::Env& env = *base::DefaultEnv());
// Reads it back; undeclared keys are ignored. A missing file is the
// platform's not-exist error.
base::Result<GenerationStats> ReadGenerationStats(const std::string& dir);

struct RebuildOptions {
  // After the generation is published on disk, before the manifest commit;
  // an error aborts the rebuild and removes the generation.
  std::function<base::Error()> commit_check;
  // After generation.stats.json is written into the staging directory and
  // before the tree is synced; may add files.
  std::function<base::Error(const std::string& staging_dir)> staging_hook;
  std::string root;         // the rebuild root R
  std::string source_root;  // walked when `source` is absent; default root path
  walker::DirectorySource* source = nullptr;
  std::string
      root_path;  // recorded in the manifest; empty: cleaned source_root
  LibraryID library_id;
  Generation generation = 0;
  std::string scope;  // empty: the library id
  std::string display_name;
  int64_t memory_budget_entries = 0;
  // Absent: the name filter and postings (postings where they pay off).
  std::optional<coldv2file::SearchBuildOptions> search;
  // The publish steps (directories made, the statistics, directory syncs,
  // the rename, the removals on failure and the manifest commit) go
  // through it; null means the POSIX environment.
  base::Env* env = nullptr;
};

struct RebuildPlan {
  std::string root;           // R, cleaned
  std::string manifest_path;  // R/library_manifest.json
  std::string generation_dir;
  std::string cold_dir;
  std::string hot_dir;
  bool operator==(const RebuildPlan&) const = default;
};

// All zero unless the generation was committed.
struct RebuildResult {
  LibraryID library_id;
  Generation generation = 0;
  uint64_t item_count = 0;
  GenerationStats stats;
  RebuildPlan plan;
};

// Builds, publishes and commits one generation. *result is filled when the
// manifest names the generation, also when a step after the rename of the
// manifest failed (then the error comes too).
base::Error RebuildV2(const base::Context& ctx, const RebuildOptions& options,
                      RebuildResult* result);

// The process-wide steps of the publish protocol, replaceable before any
// rebuild runs (tests inject failures and crashes through them). An empty
// sync_directory or commit_manifest runs the step through the rebuild's
// environment.
struct Hooks {
  // Flushes one directory of the staging tree, the published generation
  // and its parent.
  std::function<base::Error(const std::string& dir)> sync_directory;
  // Commits the manifest (the library manifest writer by default).
  std::function<multilib::CommitResult(
      const std::string& path, int64_t version,
      const std::vector<multilib::LibraryManifestEntry>& entries)>
      commit_manifest;
  // After the published generation is synced, before the commit check.
  std::function<void()> after_publish;
};
Hooks& ProcessHooks();
// The defaults, for restoring them.
Hooks DefaultHooks();

}  // namespace zodoriduvi::indexer

#endif  // TESSARINE_ZODORIDUVI_INDEXER_REBUILD_H_
