// A library shard: one open library generation and the abstract operations
// through which paging, searches, listings and cleanup views reach it,
// whatever its index format.
//
// An index-file shard ("cold-v2-file" with "hot-v2") is served by
// V2FileShardSnapshot (v2file_shard.h). A first-format shard is served by
// the legacy readers (v1_shard.h) through the small interfaces of
// FirstFormatOpeners.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_SHARD_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_SHARD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/ids.h"
#include "zodoriduvi/overlay/records.h"

namespace zodoriduvi::multilib {

// The bytes a page's scoped path adds to a shard's path: "/", a library id
// (32 hex digits) and "/", and a directory's "/". A shard that keeps this
// much room in a candidate's path lets the page scope it in place.
inline constexpr size_t kScopedPathRoom = 40;

using overlay::Candidate;
using overlay::CandidateSource;
using overlay::DirEntry;
using CandidateSourcePtr = std::unique_ptr<CandidateSource>;

// The required search snapshot: list forms of every search and the cleanup
// view. A list operation may return its candidates in any order.
class ShardSnapshot {
 public:
  virtual ~ShardSnapshot() = default;
  virtual base::Result<cold::CleanupView> CleanupView(
      std::string_view dir, const cold::CleanupQueryOptions& options) const = 0;
  virtual base::Result<std::vector<Candidate>> ContainsCandidates(
      std::string_view text, const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<std::vector<Candidate>> ExtensionCandidates(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<std::vector<Candidate>> PrefixCandidates(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<std::vector<Candidate>> RegexCandidates(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const = 0;
};

// Optional streaming form of the name searches. A source delivers only
// candidates strictly after the options' resume path, in the name page
// order, at most Limit of them when Limit is positive.
class FilenameCandidateSourceSnapshot {
 public:
  virtual ~FilenameCandidateSourceSnapshot() = default;
  virtual base::Result<CandidateSourcePtr> ExtensionCandidateSource(
      std::string_view extension,
      const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<CandidateSourcePtr> FilenameContainsCandidateSource(
      std::string_view text, const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<CandidateSourcePtr> PrefixCandidateSource(
      std::string_view prefix,
      const cold::SNameQueryOptions& options) const = 0;
  virtual base::Result<CandidateSourcePtr> RegexCandidateSource(
      std::string_view pattern,
      const cold::SNameQueryOptions& options) const = 0;
};

// Optional streaming form of the timeline (newest first, then path order).
class TimelineCandidateSourceSnapshot {
 public:
  virtual ~TimelineCandidateSourceSnapshot() = default;
  virtual base::Result<CandidateSourcePtr> TimelineCandidateSource(
      std::string_view category,
      const cold::TimelineQueryOptions& options) const = 0;
};

// Directory listing with a limit (0 or less: every entry).
class ShardListSnapshot {
 public:
  virtual ~ShardListSnapshot() = default;
  virtual base::Result<std::vector<DirEntry>> ListDir(std::string_view dir,
                                                      int64_t limit) const = 0;
};

// ---- first-format readers, as the multi-library layer uses them ----

// One first-format hot record. JSON keys "path", "stem", "extension",
// "is_dir", "size", "mod_time", "mode", "deleted".
struct HotMetadata {
  std::string path;
  std::string stem;
  std::string extension;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;
  bool deleted = false;
  bool operator==(const HotMetadata&) const = default;
};

// The in-memory first-format cold index.
class FirstFormatCold {
 public:
  virtual ~FirstFormatCold() = default;
  virtual uint64_t ItemCount() const = 0;
};

// The first-format hot store, opened writable.
class FirstFormatHot {
 public:
  virtual ~FirstFormatHot() = default;
  virtual base::Error Upsert(const HotMetadata& record) = 0;
  // Every record, deletion markers included, by path key.
  virtual base::Result<std::vector<HotMetadata>> ScanAll() const = 0;
  virtual base::Error Close() = 0;
};

// The first-format merged view: every search operation, streaming included,
// and an unlimited listing.
class FirstFormatOverlay : public ShardSnapshot,
                           public FilenameCandidateSourceSnapshot,
                           public TimelineCandidateSourceSnapshot {
 public:
  virtual base::Result<std::vector<DirEntry>> ListDir(
      std::string_view dir) const = 0;
};

// How the legacy readers open a first-format library. The overlay holds no
// resources of its own; the hot store is the one thing to close.
struct FirstFormatOpeners {
  std::function<base::Result<std::shared_ptr<FirstFormatCold>>(
      const std::string& dir, const LibraryID& library_id,
      Generation generation, bool skip_space)>
      open_cold;
  std::function<base::Result<std::shared_ptr<FirstFormatHot>>(
      const std::string& dir)>
      open_hot;
  std::function<base::Result<std::shared_ptr<FirstFormatOverlay>>(
      std::shared_ptr<FirstFormatCold> cold,
      std::shared_ptr<FirstFormatHot> hot)>
      open_overlay;
};

// Replaces the process-wide first-format openers (tests of open order and
// failures); an opener left empty is the legacy reader's.
void SetFirstFormatOpeners(FirstFormatOpeners openers);
FirstFormatOpeners GetFirstFormatOpeners();

// The listing view of a first-format shard: the overlay's listing cut to the
// limit when 0 < limit < its size; an absent overlay lists nothing.
class V1ListSnapshot final : public ShardListSnapshot {
 public:
  explicit V1ListSnapshot(std::shared_ptr<FirstFormatOverlay> snapshot)
      : snapshot_(std::move(snapshot)) {}
  base::Result<std::vector<DirEntry>> ListDir(std::string_view dir,
                                              int64_t limit) const override;

 private:
  std::shared_ptr<FirstFormatOverlay> snapshot_;
};

// ---- the shard record ----

inline constexpr std::string_view kColdFormatV1 = "cold-v1";
inline constexpr std::string_view kHotFormatV1 = "hot-v1";

// The shard's open hot stores: hot for a first-format shard, hot_v2 for an
// index-file shard.
struct ShardRuntime {
  std::shared_ptr<FirstFormatHot> hot;
  std::shared_ptr<hotv2::Store> hot_v2;
};

// One open library generation. Narrowed aggregators share these records;
// only the aggregator that opened them closes them.
struct Shard {
  LibraryID library_id;
  Generation generation = 0;
  std::string cold_dir;      // as opened
  std::string hot_dir;       // as opened
  std::string scope;         // the entry's EffectiveScope
  std::string display_name;  // the entry's EffectiveDisplayName
  std::string root_path;
  bool enabled = true;
  std::string cold_format;  // "cold-v2-file" or "cold-v1"
  std::string hot_format;   // "hot-v2" or "hot-v1"
  // The first-format overlay, for the unpaged forms and cleanup.
  std::shared_ptr<FirstFormatOverlay> legacy_snapshot;
  std::shared_ptr<ShardSnapshot> snapshot;
  std::shared_ptr<ShardListSnapshot> listing;
  std::shared_ptr<FirstFormatCold> cold;
  std::shared_ptr<coldv2file::Snapshot> cold_v2_file;
  std::shared_ptr<ShardRuntime> runtime;

  // scope, or the library id when the scope is empty.
  const std::string& EffectiveScope() const {
    return scope.empty() ? library_id : scope;
  }
  // The snapshot that answers cleanup views: the search snapshot, else the
  // first-format overlay; nullptr for none.
  const ShardSnapshot* CleanupSnapshot() const;
  // Closes the first-format hot store, then the hot-v2 store, then the cold
  // index file set; the errors joined in that order.
  base::Error Close();
};

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_SHARD_H_
