#include "zodoriduvi/coldv2file/timeline.h"

#include <algorithm>

#include "base/files.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

namespace {

constexpr uint64_t kRecordBatch = 4096;

}  // namespace

bool InRanges(const std::vector<RecordRange>& ranges, uint64_t item) {
  auto it = std::upper_bound(
      ranges.begin(), ranges.end(), item,
      [](uint64_t v, const RecordRange& r) { return v < r.start; });
  return it != ranges.begin() && item < std::prev(it)->end;
}

base::Error SortedRecordFile::Read(uint64_t i, uint64_t* item,
                                   uint64_t* value) {
  if (i < buf_start_ || i >= buf_end_) {
    const uint64_t n = std::min(kRecordBatch, count_ - i);
    buf_.resize(n * 16);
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
    const bool before = v > value || (v == value && it < item);
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

base::Error BuildTimelineIndex(const std::string& dir, uint64_t run_size) {
  auto primary = PrimaryReader::Open(dir);
  if (!primary) return primary.error();
  struct CloseReader {
    PrimaryReader& r;
    ~CloseReader() { r.Close(); }
  } close_reader{**primary};
  auto tmp = base::TempDir::Create(dir, ".timeline-runs-*");
  if (!tmp) return tmp.error();
  FixedRunWriter runs(tmp->path(), kTimelineFamily, run_size);
  PrimaryItemIterator it(**primary);
  uint64_t index = 0;
  ItemRecord rec;
  while (true) {
    auto more = it.Next(&index, &rec);
    if (!more) return more.error();
    if (!*more) break;
    if (base::Error e = runs.Add({index, rec.mod_time})) return e;
  }
  if (base::Error e = runs.Flush()) return e;
  if (base::Error e = WriteFixedFinalFile(JoinPath(dir, kTimeFile), kTimeMagic,
                                          runs.runs(), kTimelineFamily)) {
    return e;
  }
  {
    auto f = SequentialFile::Create(JoinPath(dir, kTimeSampleFile));
    if (!f) return f.error();
    base::Error err = WriteHeaderAt(**f, kTimeSampleMagic, kFormatVersion, 0,
                                    kTimeSampleRecordSize);
    if (!err) err = (*f)->Sync();
    if (base::Error e = base::Join({err, (*f)->Close()})) return e;
  }
  Manifest options = ManifestOptionsFromExisting(dir);
  options.timeline.present = true;
  auto manifest = BuildManifestFromDir(dir, options);
  if (!manifest) return manifest.error();
  return WriteManifest(dir, *manifest);
}

namespace {

class TimelineFileSource final : public TimelineSource {
 public:
  TimelineFileSource(const PrimaryReader& primary, QueryPaths paths,
                     SortedRecordFile file, TimelineQueryOptions opts,
                     std::optional<std::vector<RecordRange>> scope,
                     std::string after_key, uint64_t start)
      : primary_(primary),
        paths_(std::move(paths)),
        file_(std::move(file)),
        opts_(std::move(opts)),
        scope_(std::move(scope)),
        after_key_(std::move(after_key)),
        index_(start) {}
  ~TimelineFileSource() override { Close(); }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return file_.Close();
  }

  base::Result<bool> Next(TimelineItem* out) override {
    if (closed_ || (opts_.limit > 0 && emitted_ >= opts_.limit)) return false;
    while (index_ < file_.count()) {
      uint64_t item = 0, t = 0;
      if (base::Error e = file_.Read(index_, &item, &t)) return base::Fail(e);
      ++index_;
      // Newest first: once at or below the window's lower end, nothing
      // further can match.
      if (opts_.after != 0 && t <= opts_.after) {
        index_ = file_.count();
        break;
      }
      if (opts_.before != 0 && t >= opts_.before) continue;
      if (opts_.after_mod_time != 0 && t > opts_.after_mod_time) continue;
      if (scope_ && !InRanges(*scope_, item)) continue;
      auto entry = paths_.Read(item);
      if (!entry) return base::Fail(entry.error());
      if (opts_.after_mod_time != 0 && t == opts_.after_mod_time &&
          !after_key_.empty()) {
        pathorder::SortableKeyInto(&key_, entry->path, entry->kind);
        if (!(key_ > after_key_)) continue;
      }
      auto rec = primary_.ReadItem(item);
      if (!rec) return base::Fail(rec.error());
      ++emitted_;
      out->item_index = item;
      out->entry = std::move(*entry);
      out->item = *rec;
      out->mod_time = t;
      return true;
    }
    return false;
  }

 private:
  const PrimaryReader& primary_;
  QueryPaths paths_;
  SortedRecordFile file_;
  TimelineQueryOptions opts_;
  std::optional<std::vector<RecordRange>> scope_;
  std::string after_key_;
  std::string key_;
  uint64_t index_;
  int64_t emitted_ = 0;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<TimelineSource>> OpenTimelineSource(
    const Snapshot* s, const TimelineQueryOptions& opts) {
  if (s == nullptr || s->closed()) {
    return base::Fail(base::NewError("coldv2file: snapshot is closed"));
  }
  if (!s->manifest().timeline.present) {
    return base::Fail(
        base::NewError("coldv2file: timeline index is not present"));
  }
  codec::Header h;
  auto f = OpenValidated(JoinPath(s->dir(), kTimeFile), kTimeMagic, 16, &h);
  if (!f) return base::Fail(f.error());
  SortedRecordFile file(std::move(*f), h.record_count);
  auto fail = [&](base::Error e) {
    file.Close();
    return base::Fail(std::move(e));
  };
  auto state = SearchStateOf(*s);
  QueryPaths paths = state->Paths(s->primary());
  std::optional<std::vector<RecordRange>> scope;
  const std::string dir = pathorder::NormalizeTypedPath(opts.dir);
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
    auto p = file.Seek(0, opts.before - 1, 0);
    if (!p) return fail(p.error());
    start = *p;
  }
  if (opts.after_mod_time != 0) {
    uint64_t first_item = 0;
    if (!key->empty()) {
      auto lb = LowerBoundKey(s->primary(), paths, *key, nullptr);
      if (!lb) return fail(lb.error());
      first_item = *lb;
    }
    auto p = file.Seek(start, opts.after_mod_time, first_item);
    if (!p) return fail(p.error());
    start = std::max(start, *p);
  }
  return std::unique_ptr<TimelineSource>(
      new TimelineFileSource(s->primary(), std::move(paths), std::move(file),
                             opts, std::move(scope), std::move(*key), start));
}

}  // namespace zodoriduvi::coldv2file
