// The timeline of a cold index: time.bin holds every item (directories
// too) as (item index, modification time), newest first and, within one
// time, in path order; time.sample.bin is a header the file contract asks
// for. A source lists the items of a time window below a directory, after a
// (time, path) cursor.
//
// A page seeks to its window and cursor by bisection over the sorted
// records and tests the directory scope on item-index ranges, so it rebuilds
// only the paths it delivers; its results are those of reading the file from
// the first record.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_TIMELINE_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_TIMELINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

class Snapshot;

inline constexpr uint32_t kTimeSampleRecordSize = 24;

// Writes time.bin and time.sample.bin from the primary item file and marks
// the timeline present in the manifest. Run size 0 means 65536.
base::Error BuildTimelineIndex(const std::string& dir, uint64_t run_size,
                               base::Env* env = base::DefaultEnv());
// The two files alone, synced, for builds that write the manifest once at
// the end.
base::Error WriteTimelineFiles(const std::string& dir, uint64_t run_size,
                               base::Env* env);
// The same two files from runs of the timeline family already written (a
// build that gathers them as the walk goes); the runs are only read. With
// `defer` both files are handed over to it unsynced.
base::Error WriteTimelineFilesFromRuns(const std::string& dir,
                                       const std::vector<FixedRun>& runs,
                                       base::Env* env,
                                       UnsyncedFiles* defer = nullptr);

struct TimelineQueryOptions {
  int64_t limit = 0;            // 0 or less: no limit
  std::string dir;              // scope directory; empty: the whole library
  uint64_t before = 0;          // not 0: only times strictly below
  uint64_t after = 0;           // not 0: only times strictly above
  uint64_t after_mod_time = 0;  // cursor time; 0: no cursor
  std::string after_path;       // cursor path
};

struct TimelineItem {
  uint64_t item_index = 0;
  pathorder::Entry entry;
  ItemRecord item;
  uint64_t mod_time = 0;
};

class TimelineSource {
 public:
  virtual ~TimelineSource() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(TimelineItem* out) = 0;
};

base::Result<std::unique_ptr<TimelineSource>> OpenTimelineSource(
    const Snapshot* snapshot, const TimelineQueryOptions& options);

// ---- shared by the timeline and the cleanup lists ----

// A file of 16-byte records (item index, value) after the 24-byte header,
// read in batches; sorted by value descending, then item index ascending.
class SortedRecordFile {
 public:
  SortedRecordFile(std::unique_ptr<InputFile> file, uint64_t count)
      : file_(std::move(file)), count_(count) {}
  uint64_t count() const { return count_; }
  // Record i (i < count).
  base::Error Read(uint64_t i, uint64_t* item, uint64_t* value);
  // The first record not before (value, item) in the file's order, from
  // `from` on: value smaller, or equal with an item index not below.
  base::Result<uint64_t> Seek(uint64_t from, uint64_t value, uint64_t item);
  base::Error Close() { return file_->Close(); }

 private:
  std::unique_ptr<InputFile> file_;
  uint64_t count_;
  std::string buf_;
  uint64_t buf_start_ = 0, buf_end_ = 0;
};

// Whether an item index lies in sorted, disjoint ranges.
bool InRanges(const std::vector<RecordRange>& ranges, uint64_t item);

// A snapshot's sorted record file opened for one query, with a path reader
// of the query's own so that queries side by side never share a lock.
struct SortedRecordQuery {
  SortedRecordFile file;
  QueryPaths paths;
};
// Fails when the snapshot is closed or its manifest does not mark `feature`
// present ("coldv2file: <name> index is not present").
base::Result<SortedRecordQuery> OpenSortedRecordQuery(
    const Snapshot* snapshot, FeatureManifest Manifest::*feature,
    std::string_view name, const char* file, std::string_view magic);

// Marks `feature` present in the manifest of `dir`, keeping the rest.
base::Error MarkFeaturePresent(const std::string& dir,
                               FeatureManifest Manifest::*feature,
                               base::Env* env = base::DefaultEnv());

// A (value, path) resume point in a sorted record file.
struct SortedRecordCursor {
  bool active = false;  // false: no cursor
  uint64_t value = 0;
  std::string key;  // sortable key of the path; empty: the value alone
};

// What a page's value window says of one record; kEnd: neither it nor any
// later record can match, so the page stops reading.
enum class ValueWindow { kIn, kSkip, kEnd };

// One page over a sorted record file from a sought start. Each record is
// tested on its value and item index first and rebuilds its path only when
// those pass, as paths are the costly part.
class SortedRecordScan {
 public:
  SortedRecordScan(const PrimaryReader& primary, SortedRecordQuery query,
                   int64_t limit, SortedRecordCursor cursor,
                   std::optional<std::vector<RecordRange>> scope,
                   uint64_t start)
      : primary_(primary),
        paths_(std::move(query.paths)),
        file_(std::move(query.file)),
        limit_(limit),
        cursor_(std::move(cursor)),
        scope_(std::move(scope)),
        index_(start) {}
  ~SortedRecordScan() { base::IgnoreError(Close()); }

  base::Error Close() {
    if (closed_) return {};
    closed_ = true;
    return file_.Close();
  }

  // The next record whose value `window` lets in, inside the scope, past
  // the cursor and with a path `in_scope` accepts, into `out` (its value
  // into `out->*value`); false at the end or once `limit` were delivered.
  template <class Item, class Window, class PathTest>
  base::Result<bool> Next(Item* out, uint64_t Item::*value,
                          const Window& window, const PathTest& in_scope) {
    if (closed_ || (limit_ > 0 && emitted_ >= limit_)) return false;
    while (index_ < file_.count()) {
      uint64_t item = 0, v = 0;
      if (base::Error e = file_.Read(index_, &item, &v)) return base::Fail(e);
      ++index_;
      const ValueWindow w = window(v);
      if (w == ValueWindow::kEnd) {
        index_ = file_.count();
        break;
      }
      if (w == ValueWindow::kSkip) continue;
      if (cursor_.active && v > cursor_.value) continue;
      if (scope_ && !InRanges(*scope_, item)) continue;
      auto entry = paths_.Read(item);
      if (!entry) return base::Fail(entry.error());
      if (!in_scope(*entry)) continue;
      if (cursor_.active && v == cursor_.value && !cursor_.key.empty()) {
        pathorder::SortableKeyInto(&key_, entry->path, entry->kind);
        if (!(key_ > cursor_.key)) continue;
      }
      auto rec = primary_.ReadItem(item);
      if (!rec) return base::Fail(rec.error());
      ++emitted_;
      out->item_index = item;
      out->entry = std::move(*entry);
      out->item = *rec;
      out->*value = v;
      return true;
    }
    return false;
  }

 private:
  const PrimaryReader& primary_;
  QueryPaths paths_;
  SortedRecordFile file_;
  int64_t limit_;
  SortedRecordCursor cursor_;
  std::optional<std::vector<RecordRange>> scope_;
  std::string key_;
  uint64_t index_;
  int64_t emitted_ = 0;
  bool closed_ = false;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_TIMELINE_H_
