/*
 * Builds two files of item index and size records through sorted runs on disk, and opens resumable
 * queries over them. The flag top picks the file throughout: the entry file covers each item and
 * answers for a directory's direct children, while the top file leaves directories out and answers
 * for a whole subtree. Builds write both files before the manifest is marked; queries check that
 * feature, work out the item ranges and the resume position, then hand the open file to a source
 * that filters by path.
 */
#include "zodoriduvi/coldv2file/cleanup.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file {

// The manifest is marked last, so a failed write returns before the feature is announced. Callers
// of WriteCleanupFiles alone have to mark it themselves.
base::Error BuildCleanupIndexes(const std::string& dir, uint64_t run_size,
                                base::Env* env) {
  if (base::Error e = WriteCleanupFiles(dir, run_size, env)) return e;
  return MarkFeaturePresent(dir, &Manifest::cleanup, env);
}

base::Error WriteCleanupFiles(const std::string& dir, uint64_t run_size,
                              base::Env* env) {
  if (base::Error e = WriteCleanupFile(dir, false, run_size, env)) return e;
  return WriteCleanupFile(dir, true, run_size, env);
}

// Walks the items once per file, adding pairs such as {12, 4096} for item 12 of 4096 bytes.
base::Error WriteCleanupFile(const std::string& dir, bool top,
                             uint64_t run_size, base::Env* env) {
  auto tmp = base::TempDir::Create(dir, ".cleanup-runs-*");
  if (!tmp) return tmp.error();
  const FixedFamily& family = top ? kCleanupTopFamily : kCleanupEntryFamily;
  FixedRunWriter runs(tmp->path(), family, run_size);
  if (base::Error e = ForEachItem(
          dir, [&](uint64_t index, const ItemRecord& rec) -> base::Error {
            // Returning no error skips the directory and continues the walk.
            if (top && pathorder::IsDirKind(rec.kind)) return base::Error();
            return runs.Add({index, rec.size});
          })) {
    return e;
  }
  // Records still buffered must reach a run before runs() is read.
  if (base::Error e = runs.Flush()) return e;
  return WriteCleanupFileFromRuns(dir, top, runs.runs(), env);
}

// Takes runs prepared elsewhere too. They must have been written with the family that top selects,
// and for the top file already without directories, as nothing is filtered here.
base::Error WriteCleanupFileFromRuns(const std::string& dir, bool top,
                                     const std::vector<FixedRun>& runs,
                                     base::Env* env, UnsyncedFiles* defer) {
  return top ? WriteFixedFinalFile(base::PathAppend(dir, kCleanupTopFile),
                                   kCleanupTopMagic, runs, kCleanupTopFamily,
                                   env, defer)
             : WriteFixedFinalFile(base::PathAppend(dir, kCleanupEntryFile),
                                   kCleanupEntryMagic, runs,
                                   kCleanupEntryFamily, env, defer);
}

namespace {

class CleanupFileSource final : public CleanupSource {
 public:
  // An empty after_key means a listing from the beginning. The braces evaluate left to right, so
  // the key is tested for emptiness before it is moved.
  CleanupFileSource(const PrimaryReader& primary, SortedRecordQuery query,
                    bool top, std::string dir, std::vector<RecordRange> scope,
                    int64_t limit, uint64_t after_size, std::string after_key,
                    uint64_t start)
      : top_(top),
        dir_(std::move(dir)),
        scan_(primary, std::move(query), limit,
              {!after_key.empty(), after_size, std::move(after_key)},
              std::move(scope), start) {}

  base::Error Close() override { return scan_.Close(); }

  base::Result<bool> Next(CleanupItem* out) override {
    // Sizes are not restricted, so the window accepts each value; the path test alone decides, by
    // subtree for the top file and by direct parent otherwise.
    return scan_.Next(
        out, &CleanupItem::size, [](uint64_t) { return ValueWindow::kIn; },
        [this](const pathorder::Entry& entry) {
          return top_ ? !pathorder::IsDirKind(entry.kind) &&
                            pathorder::IsInSubtree(entry.path, entry.kind, dir_)
                      : pathorder::IsDirectChild(entry.path, entry.kind, dir_);
        });
  }

 private:
  bool top_;
  std::string dir_;
  SortedRecordScan scan_;
};

base::Result<std::unique_ptr<CleanupSource>> OpenCleanup(
    const Snapshot* s, std::string_view dir_in, int64_t limit,
    uint64_t after_size, const std::string& after_path, bool top) {
  auto q = OpenSortedRecordQuery(s, &Manifest::cleanup, "cleanup",
                                 top ? kCleanupTopFile : kCleanupEntryFile,
                                 top ? kCleanupTopMagic : kCleanupEntryMagic);
  if (!q) return base::Fail(q.error());
  SortedRecordFile& file = q->file;
  QueryPaths& paths = q->paths;
  // Closes the file opened above and drops any error from that, so the caller sees the original
  // failure.
  auto fail = [&](base::Error e) {
    base::IgnoreError(file.Close());
    return base::Fail(std::move(e));
  };
  const std::string dir = pathorder::NormalizeWalkedPath(dir_in);
  std::vector<RecordRange> ranges;
  if (top) {
    auto scope = SubtreeRanges(s->primary(), paths, dir, nullptr);
    if (!scope) return fail(scope.error());
    ranges = std::move(*scope);
  } else {
    auto children = DirectChildRange(s->primary(), paths, dir);
    if (!children) return fail(children.error());
    // A directory without children leaves ranges empty.
    if (children->start < children->end) ranges.push_back(*children);
  }
  auto key = ResolveAfterKey(s->primary(), paths, after_path);
  if (!key) return fail(key.error());
  uint64_t start = 0;
  // Resuming turns the key into an item index, which orders records of equal size: after size 4096
  // with a lower bound of 70, the search is for (4096, 70). Without a key, after_size plays no
  // part in the seek and the scan starts at 0.
  if (!key->empty()) {
    auto lb = LowerBoundKey(s->primary(), paths, *key, nullptr);
    if (!lb) return fail(lb.error());
    auto p = file.Seek(0, after_size, *lb);
    if (!p) return fail(p.error());
    start = *p;
  }
  // file and paths refer into *q, so neither may be used once it is moved into the source.
  return std::unique_ptr<CleanupSource>(new CleanupFileSource(
      s->primary(), std::move(*q), top, dir, std::move(ranges), limit,
      after_size, std::move(*key), start));
}

}  // namespace

// Entries and top files have separate resume fields, so one options object can page through both
// listings independently while sharing the limit.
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
