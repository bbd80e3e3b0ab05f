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
#include <string>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

class Snapshot;

inline constexpr uint32_t kTimeSampleRecordSize = 24;

// Writes time.bin and time.sample.bin from the primary item file and marks
// the timeline present in the manifest. Run size 0 means 65536.
base::Error BuildTimelineIndex(const std::string& dir, uint64_t run_size);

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

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_TIMELINE_H_
