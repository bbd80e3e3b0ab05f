/*
 * Builds the timeline's files and answers page queries over them. On the build side, item times go
 * into sorted runs, the runs are merged into the final file, and the manifest is rewritten last to
 * mark the feature present. On the query side, the record file is opened through the snapshot,
 * directory and cursor are turned into item-index terms, and bisection picks a start position. The
 * source then scans forward from there, relying on the descending time order to stop early.
 */
#include "zodoriduvi/coldv2file/timeline.h"

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

namespace {

// Records per buffer refill: 4096 records of 16 bytes make a 64 KiB read.
constexpr uint64_t kRecordBatch = 4096;

}  // namespace

// The ranges are half-open. With [2,5) and [9,12), item 5 finds [9,12) as the first range starting
// above it, steps back to [2,5) and fails 5 < 5. An empty list matches nothing.
bool InRanges(const std::vector<RecordRange>& ranges, uint64_t item) {
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), item,
      [](uint64_t v, const RecordRange& r) { return v < r.start; });
  return it != ranges.begin() && item < std::prev(it)->end;
}

// The caller must keep i below the count, or count_ - i wraps around. A refill starts at i itself,
// so forward reading is cheap while stepping back before the buffer reads a new batch.
base::Error SortedRecordFile::Read(uint64_t i, uint64_t* item,
                                   uint64_t* value) {
  if (i < buf_start_ || i >= buf_end_) {
    const uint64_t n = std::min(kRecordBatch, count_ - i);
    buf_.resize(n * 16);
    // Emptying the window before the read means a failed read can't leave old bounds over
    // overwritten bytes; the next call reads again.
    buf_start_ = buf_end_ = 0;
    if (base::Error e =
            file_->ReadAt(buf_.data(), buf_.size(), kHeaderSize + 16 * i)) {
      return e;
    }
    buf_start_ = i;
    buf_end_ = i + n;
  }
  const char* p = buf_.data() + (i - buf_start_) * 16;
  *item = GetU64(p);
  *value = GetU64(p + 8);
  return {};
}

// Bisection that reads single records past the buffer, leaving Read's batch untouched. For (item,
// value) records (4,90), (1,70), (6,70), (2,50), Seek(0, 70, 3) probes index 2, then 1, and
// returns 2. If every record from `from` on sorts before the target, the result is the record
// count.
base::Result<uint64_t> SortedRecordFile::Seek(uint64_t from, uint64_t value,
                                              uint64_t item) {
  uint64_t lo = from, hi = count_;
  char rec[16];
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (base::Error e = file_->ReadAt(rec, 16, kHeaderSize + 16 * mid)) {
      return base::Fail(e);
    }
    const uint64_t v = GetU64(rec + 8), it = GetU64(rec);
    // Larger values come first in the file, hence the reversed comparison on value but not on
    // item.
    const bool before = v > value || (v == value && it < item);
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

base::Result<SortedRecordQuery> OpenSortedRecordQuery(
    const Snapshot* s, FeatureManifest Manifest::*feature,
    std::string_view name, const char* file, std::string_view magic) {
  if (s == nullptr || s->closed()) {
    return base::Fail(InvalidError("coldv2file: snapshot is closed"));
  }
  if (!(s->manifest().*feature).present) {
    return base::Fail(base::NewError(
        "coldv2file: " + std::string(name) + " index is not present",
        base::Category::kNotFound));
  }
  codec::Header h;
  auto f = OpenValidated(base::PathAppend(s->dir(), file), magic, 16, &h);
  if (!f) return base::Fail(f.error());
  auto state = SearchStateOf(*s);
  return SortedRecordQuery{SortedRecordFile(std::move(*f), h.record_count),
                           state->Paths(s->primary())};
}

base::Error MarkFeaturePresent(const std::string& dir,
                               FeatureManifest Manifest::*feature,
                               base::Env* env) {
  // Starting from the existing manifest's options keeps the other features marked while the
  // manifest is rebuilt from the directory.
  Manifest options = ManifestOptionsFromExisting(dir);
  (options.*feature).present = true;
  auto manifest = BuildManifestFromDir(dir, options);
  if (!manifest) return manifest.error();
  return WriteManifest(dir, *manifest, env);
}

base::Error BuildTimelineIndex(const std::string& dir, uint64_t run_size,
                               base::Env* env) {
  // The files come first, so a failed write returns before the manifest is touched.
  if (base::Error e = WriteTimelineFiles(dir, run_size, env)) return e;
  return MarkFeaturePresent(dir, &Manifest::timeline, env);
}

base::Error WriteTimelineFiles(const std::string& dir, uint64_t run_size,
                               base::Env* env) {
  // The runs live in a temporary directory inside the index directory; tmp must stay in scope
  // until the merge below has read them.
  auto tmp = base::TempDir::Create(dir, ".timeline-runs-*");
  if (!tmp) return tmp.error();
  FixedRunWriter runs(tmp->path(), kTimelineFamily, run_size);
  if (base::Error e = ForEachItem(
          dir, [&](uint64_t index, const ItemRecord& rec) -> base::Error {
            return runs.Add({index, rec.mod_time});
          })) {
    return e;
  }
  // Flush has to come before runs(), so that records still held by the writer reach a run.
  if (base::Error e = runs.Flush()) return e;
  return WriteTimelineFilesFromRuns(dir, runs.runs(), env);
}

base::Error WriteTimelineFilesFromRuns(const std::string& dir,
                                       const std::vector<FixedRun>& runs,
                                       base::Env* env, UnsyncedFiles* defer) {
  if (base::Error e =
          WriteFixedFinalFile(base::PathAppend(dir, kTimeFile), kTimeMagic,
                              runs, kTimelineFamily, env, defer)) {
    return e;
  }
  auto f = SequentialFile::Create(base::PathAppend(dir, kTimeSampleFile),
                                  kFileMode, env);
  if (!f) return f.error();
  // The sample file gets a header with a record count of 0 and no records. If that write fails,
  // the file is still closed and both errors are reported together.
  if (base::Error err = WriteHeaderAt(**f, kTimeSampleMagic, kFormatVersion, 0,
                                      kTimeSampleRecordSize)) {
    return base::Join({err, (*f)->Close()});
  }
  return FinishWrittenFile(std::move(*f), defer);
}

namespace {

// Adapts the shared scan to the timeline by supplying the time window. It keeps a reference to the
// snapshot's primary reader, so the snapshot must outlive the source.
class TimelineFileSource final : public TimelineSource {
 public:
  TimelineFileSource(const PrimaryReader& primary, SortedRecordQuery query,
                     const TimelineQueryOptions& opts,
                     std::optional<std::vector<RecordRange>> scope,
                     std::string after_key, uint64_t start)
      : before_(opts.before),
        after_(opts.after),
        scan_(primary, std::move(query), opts.limit,
              {opts.after_mod_time != 0, opts.after_mod_time,
               std::move(after_key)},
              std::move(scope), start) {}

  base::Error Close() override { return scan_.Close(); }

  base::Result<bool> Next(TimelineItem* out) override {
    return scan_.Next(
        out, &TimelineItem::mod_time,
        [this](uint64_t t) {
          // Newest first: once at or below the window's lower end, nothing
          // further can match.
          if (after_ != 0 && t <= after_) return ValueWindow::kEnd;
          // Skips rather than ends, because times below the upper bound still follow in descending
          // order.
          if (before_ != 0 && t >= before_) return ValueWindow::kSkip;
          return ValueWindow::kIn;
        },
        [](const pathorder::Entry&) { return true; });
  }

 private:
  uint64_t before_;
  uint64_t after_;
  SortedRecordScan scan_;
};

}  // namespace

// Errors found after the file is open go through `fail`, which closes it and returns the original
// error rather than the one from closing.
base::Result<std::unique_ptr<TimelineSource>> OpenTimelineSource(
    const Snapshot* s, const TimelineQueryOptions& opts) {
  auto q = OpenSortedRecordQuery(s, &Manifest::timeline, "timeline", kTimeFile,
                                 kTimeMagic);
  if (!q) return base::Fail(q.error());
  // These references point into *q, so they must not be used once *q is moved into the source at
  // the end.
  SortedRecordFile& file = q->file;
  QueryPaths& paths = q->paths;
  auto fail = [&](base::Error e) {
    base::IgnoreError(file.Close());
    return base::Fail(std::move(e));
  };
  // No value means no scope test at all, whereas an empty list of ranges would reject every item.
  std::optional<std::vector<RecordRange>> scope;
  const std::string dir = pathorder::NormalizeWalkedPath(opts.dir);
  if (!dir.empty()) {
    auto r = SubtreeRanges(s->primary(), paths, dir, nullptr);
    if (!r) return fail(r.error());
    scope = std::move(*r);
  }
  auto key = ResolveAfterKey(s->primary(), paths, opts.after_path);
  if (!key) return fail(key.error());
  // Seek past what the window and the cursor rule out.
  uint64_t start = 0;
  if (opts.before != 0) {
    // Values are whole numbers, so before = 100 seeks the first record with time 99 or less; item
    // 0 lands on the start of that time's group. The nonzero check also keeps the subtraction from
    // wrapping.
    auto p = file.Seek(0, opts.before - 1, 0);
    if (!p) return fail(p.error());
    start = *p;
  }
  if (opts.after_mod_time != 0) {
    // Items of equal time are in path order, so the cursor path's lower bound gives the item index
    // to seek to. The cursor's own item may be the one found; the scan drops it by its strict key
    // comparison. With an empty key the index stays 0 and the whole group at the cursor time is
    // listed.
    uint64_t first_item = 0;
    if (!key->empty()) {
      auto lb = LowerBoundKey(s->primary(), paths, *key, nullptr);
      if (!lb) return fail(lb.error());
      first_item = *lb;
    }
    // Searching from `start` keeps the window's upper bound in force when the cursor time lies
    // above it.
    auto p = file.Seek(start, opts.after_mod_time, first_item);
    if (!p) return fail(p.error());
    start = std::max(start, *p);
  }
  return std::unique_ptr<TimelineSource>(
      new TimelineFileSource(s->primary(), std::move(*q), opts,
                             std::move(scope), std::move(*key), start));
}

}  // namespace zodoriduvi::coldv2file
