#include "zodoriduvi/coldv2file/cleanup.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file {

base::Error BuildCleanupIndexes(const std::string& dir, uint64_t run_size) {
  auto primary = PrimaryReader::Open(dir);
  if (!primary) return primary.error();
  struct CloseReader {
    PrimaryReader& r;
    ~CloseReader() { r.Close(); }
  } close_reader{**primary};
  auto tmp = base::TempDir::Create(dir, ".cleanup-runs-*");
  if (!tmp) return tmp.error();
  FixedRunWriter entry_runs(tmp->path(), kCleanupEntryFamily, run_size);
  FixedRunWriter top_runs(tmp->path(), kCleanupTopFamily, run_size);
  // Two passes, as each list is sorted through runs of its own.
  for (bool top : {false, true}) {
    PrimaryItemIterator it(**primary);
    uint64_t index = 0;
    ItemRecord rec;
    FixedRunWriter& runs = top ? top_runs : entry_runs;
    while (true) {
      auto more = it.Next(&index, &rec);
      if (!more) return more.error();
      if (!*more) break;
      if (top && pathorder::IsDirKind(rec.kind)) continue;
      if (base::Error e = runs.Add({index, rec.size})) return e;
    }
    if (base::Error e = runs.Flush()) return e;
  }
  if (base::Error e = WriteFixedFinalFile(JoinPath(dir, kCleanupEntryFile),
                                          kCleanupEntryMagic, entry_runs.runs(),
                                          kCleanupEntryFamily)) {
    return e;
  }
  if (base::Error e =
          WriteFixedFinalFile(JoinPath(dir, kCleanupTopFile), kCleanupTopMagic,
                              top_runs.runs(), kCleanupTopFamily)) {
    return e;
  }
  Manifest options = ManifestOptionsFromExisting(dir);
  options.cleanup.present = true;
  auto manifest = BuildManifestFromDir(dir, options);
  if (!manifest) return manifest.error();
  return WriteManifest(dir, *manifest);
}

namespace {

class CleanupFileSource final : public CleanupSource {
 public:
  CleanupFileSource(const PrimaryReader& primary, QueryPaths paths,
                    SortedRecordFile file, bool top, std::string dir,
                    std::vector<RecordRange> scope, int64_t limit,
                    uint64_t after_size, std::string after_key, uint64_t start)
      : primary_(primary),
        paths_(std::move(paths)),
        file_(std::move(file)),
        top_(top),
        dir_(std::move(dir)),
        scope_(std::move(scope)),
        limit_(limit),
        after_size_(after_size),
        after_key_(std::move(after_key)),
        index_(start) {}
  ~CleanupFileSource() override { Close(); }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return file_.Close();
  }

  base::Result<bool> Next(CleanupItem* out) override {
    if (closed_ || (limit_ > 0 && emitted_ >= limit_)) return false;
    while (index_ < file_.count()) {
      uint64_t item = 0, size = 0;
      if (base::Error e = file_.Read(index_, &item, &size)) {
        return base::Fail(e);
      }
      ++index_;
      if (!after_key_.empty() && size > after_size_) continue;
      if (!InRanges(scope_, item)) continue;
      auto entry = paths_.Read(item);
      if (!entry) return base::Fail(entry.error());
      const bool in_scope =
          top_ ? !pathorder::IsDirKind(entry->kind) &&
                     pathorder::IsInSubtree(entry->path, entry->kind, dir_)
               : pathorder::IsDirectChild(entry->path, entry->kind, dir_);
      if (!in_scope) continue;
      if (!after_key_.empty() && size == after_size_) {
        pathorder::SortableKeyInto(&key_, entry->path, entry->kind);
        if (!(key_ > after_key_)) continue;
      }
      auto rec = primary_.ReadItem(item);
      if (!rec) return base::Fail(rec.error());
      ++emitted_;
      out->item_index = item;
      out->entry = std::move(*entry);
      out->item = *rec;
      out->size = size;
      return true;
    }
    return false;
  }

 private:
  const PrimaryReader& primary_;
  QueryPaths paths_;
  SortedRecordFile file_;
  bool top_;
  std::string dir_;
  std::vector<RecordRange> scope_;
  int64_t limit_;
  uint64_t after_size_;
  std::string after_key_;
  std::string key_;
  uint64_t index_;
  int64_t emitted_ = 0;
  bool closed_ = false;
};

base::Result<std::unique_ptr<CleanupSource>> OpenCleanup(
    const Snapshot* s, std::string_view dir_in, int64_t limit,
    uint64_t after_size, const std::string& after_path, bool top) {
  if (s == nullptr || s->closed()) {
    return base::Fail(base::NewError("coldv2file: snapshot is closed"));
  }
  if (!s->manifest().cleanup.present) {
    return base::Fail(
        base::NewError("coldv2file: cleanup index is not present"));
  }
  codec::Header h;
  auto f = OpenValidated(
      JoinPath(s->dir(), top ? kCleanupTopFile : kCleanupEntryFile),
      top ? kCleanupTopMagic : kCleanupEntryMagic, 16, &h);
  if (!f) return base::Fail(f.error());
  SortedRecordFile file(std::move(*f), h.record_count);
  auto fail = [&](base::Error e) {
    file.Close();
    return base::Fail(std::move(e));
  };
  auto state = SearchStateOf(*s);
  QueryPaths paths = state->Paths(s->primary());
  const std::string dir = pathorder::NormalizeTypedPath(dir_in);
  std::vector<RecordRange> ranges;
  if (top) {
    auto scope = SubtreeRanges(s->primary(), paths, dir, nullptr);
    if (!scope) return fail(scope.error());
    ranges = std::move(*scope);
  } else {
    auto children = DirectChildRange(s->primary(), paths, dir);
    if (!children) return fail(children.error());
    if (children->start < children->end) ranges.push_back(*children);
  }
  auto key = ResolveAfterKey(s->primary(), paths, after_path);
  if (!key) return fail(key.error());
  uint64_t start = 0;
  if (!key->empty()) {
    auto lb = LowerBoundKey(s->primary(), paths, *key, nullptr);
    if (!lb) return fail(lb.error());
    auto p = file.Seek(0, after_size, *lb);
    if (!p) return fail(p.error());
    start = *p;
  }
  return std::unique_ptr<CleanupSource>(new CleanupFileSource(
      s->primary(), std::move(paths), std::move(file), top, dir,
      std::move(ranges), limit, after_size, std::move(*key), start));
}

}  // namespace

base::Result<std::unique_ptr<CleanupSource>> OpenCleanupEntrySource(
    const Snapshot* s, std::string_view dir,
    const CleanupQueryOptions& options) {
  return OpenCleanup(s, dir, options.limit, options.after_entry_size,
                     options.after_entry_path, false);
}

base::Result<std::unique_ptr<CleanupSource>> OpenCleanupTopFileSource(
    const Snapshot* s, std::string_view dir,
    const CleanupQueryOptions& options) {
  return OpenCleanup(s, dir, options.limit, options.after_top_file_size,
                     options.after_top_file_path, true);
}

}  // namespace zodoriduvi::coldv2file
