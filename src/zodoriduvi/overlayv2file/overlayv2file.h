// The read view of one library generation: the immutable cold index merged
// with the hot delta store, the hot side winning.
//
// For each query one source is opened on each side and the two are merged
// as they are read: listings and name searches in path (sortable-key)
// order, the timeline newest first, cleanup lists largest first. A cold
// item is hidden by an exact tombstone of its path, by a subtree tombstone
// at its path or an ancestor, and by a hot upsert under its own key; hot
// upserts below a subtree tombstone are hidden too. The caller's limit is
// applied once, after merging.
//
// The overlay owns nothing: the caller opens both halves, keeps them open
// while sources are read, and closes them afterwards.
#ifndef TESSARINE_ZODORIDUVI_OVERLAYV2FILE_OVERLAYV2FILE_H_
#define TESSARINE_ZODORIDUVI_OVERLAYV2FILE_OVERLAYV2FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/coldv2file/namematch.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/hotv2/hotv2.h"

namespace zodoriduvi::overlayv2file {

inline constexpr std::string_view kSourceCold = "cold-v2-file";
inline constexpr std::string_view kSourceHot = "hot-v2";

struct Item {
  std::string path;  // relative to the library root, no trailing "/"
  pathorder::Kind kind = pathorder::kKindFile;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;
  std::string source;  // kSourceCold or kSourceHot
  bool operator==(const Item&) const = default;
};

// A merged stream. Read by one caller, who closes it once (also after an
// error).
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(Item* out) = 0;
};

struct ListDirOptions {
  std::string after_path;
  int64_t limit = 0;  // 0 or less: no limit
};

struct SearchOptions {
  std::string after_path;
  std::string dir;
  std::string extension;
  int64_t limit = 0;
  // Positive: the cold search is planned as for pages of this size (the
  // limit is the hint otherwise).
  int64_t page_hint = 0;
  // The caller reads every page: the cold search may plan for the whole
  // stream instead of its first page.
  bool exhaustive = false;
  // The caller uses paths and kinds alone: cold items may come with size,
  // time and mode 0.
  bool paths_only = false;
};

struct TimelineOptions {
  int64_t limit = 0;
  std::string dir;
  uint64_t before = 0;
  uint64_t after = 0;
  uint64_t after_mod_time = 0;
  std::string after_path;
};

struct CleanupOptions {
  int64_t limit = 0;
  int64_t top_file_limit = 0;  // 0: 5; negative: no limit
  uint64_t after_entry_size = 0;
  std::string after_entry_path;
  uint64_t after_top_file_size = 0;
  std::string after_top_file_path;
};

struct CleanupEntry {
  Item item;
  uint64_t index = 0;  // position in the cold item file; 0 for a hot entry
  bool operator==(const CleanupEntry&) const = default;
};
using CleanupHint = CleanupEntry;

struct CleanupView {
  std::vector<CleanupEntry> entries;
  std::vector<CleanupHint> top_files;
};

// "overlayv2file: missing cold or hot store".
extern const base::Sentinel kErrMissingStore;

class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(const coldv2file::Snapshot* cold, const hotv2::Store* hot)
      : cold_(cold), hot_(hot) {}

  base::Result<std::unique_ptr<Source>> ListDirSource(
      std::string_view dir, const ListDirOptions& options) const;
  base::Result<std::unique_ptr<Source>> PrefixSource(
      std::string_view prefix, const SearchOptions& options) const;
  base::Result<std::unique_ptr<Source>> ContainsSource(
      std::string_view fragment, const SearchOptions& options) const;
  base::Result<std::unique_ptr<Source>> ExtensionSource(
      std::string_view extension, const SearchOptions& options) const;
  base::Result<std::unique_ptr<Source>> RegexSource(
      std::string_view pattern, const SearchOptions& options) const;
  // A cold name query with one of prefix, contains, extension or regex set.
  base::Result<std::unique_ptr<Source>> SearchSource(
      coldv2file::SNameQuery query, const SearchOptions& options) const;
  // True when a name search resumed after the item (path, kind), as a
  // cursor names it ("/" after a directory's path), starts both the cold
  // and the hot side right after that item's own key: a search that has
  // just delivered the item then goes on exactly as the resumed one
  // begins. False when either side would resume elsewhere (a file path
  // that one side knows as a directory, the root, a path not in stored
  // form). `cold_file`: the cold side delivered the item as a file at this
  // path, so it is not a directory there.
  base::Result<bool> ResumesRightAfter(std::string_view path,
                                       pathorder::Kind kind,
                                       bool cold_file = false) const;
  // Non-directories, newest first.
  base::Result<std::unique_ptr<Source>> TimelineSource(
      const TimelineOptions& options) const;
  base::Result<CleanupView> Cleanup(std::string_view dir,
                                    const CleanupOptions& options) const;

 private:
  const coldv2file::Snapshot* cold_ = nullptr;
  const hotv2::Store* hot_ = nullptr;
};

}  // namespace zodoriduvi::overlayv2file

#endif  // TESSARINE_ZODORIDUVI_OVERLAYV2FILE_OVERLAYV2FILE_H_
