#include "zodoriduvi/coldv2file/generation.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/batch_relay.h"
#include "base/files.h"
#include "base/flushahead.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/namefilter.h"
#include "zodoriduvi/coldv2file/postings.h"
#include "zodoriduvi/coldv2file/primary.h"
#include "zodoriduvi/coldv2file/sname.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file {

SnapshotBuildOptions DefaultGenerationOptions() {
  SnapshotBuildOptions o;
  o.dir_sizes = SpaceDirSizeBuildOptions{};
  o.accelerators = SearchBuildOptions{true, true, true};
  return o;
}

namespace {

// Tasks that run side by side; the first failure cancels the others'
// context with itself as the cause, and Wait returns it once every task has
// ended, so nothing still writes into the directory when the caller cleans
// it up.
class TaskGroup {
 public:
  explicit TaskGroup(const base::Context& ctx) : scope_(ctx) {}
  ~TaskGroup() { Join(); }
  const base::Context& ctx() const { return scope_.ctx(); }
  void Run(std::function<base::Error()> task) {
    threads_.emplace_back([this, task = std::move(task)] {
      if (base::Error e = task()) Fail(std::move(e));
    });
  }
  base::Error Wait() {
    Join();
    std::lock_guard<std::mutex> l(mu_);
    return first_;
  }

 private:
  void Fail(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    if (first_) return;
    first_ = e;
    scope_.Cancel(std::move(e));
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  base::CancelScope scope_;
  std::mutex mu_;
  base::Error first_;
  std::vector<std::thread> threads_;
};

// The sorted runs of the name postings, made from the stem records as the
// walk's writer writes them (each (stem, NUL, extension; item) record as
// the postings build would read it back), in the postings' own temporary
// directory. The writer thread only gathers the records into batches; a
// thread of its own sorts and writes the runs, in the same order, so the
// writer (which the walk waits for when it falls behind) does not.
class NameRuns {
 public:
  explicit NameRuns(base::TempDir t)
      : tmp_(std::move(t)),
        writer_(tmp_->path(), kPostingRunSize),
        relay_([this](Batch& b) { return WriteBatch(b); }) {}

  // On the walk's stem writer thread; a failure of the run thread is returned
  // by the next record.
  base::Error Add(uint64_t item, std::string_view stem, std::string_view ext) {
    if (relay_.Failed()) return relay_.error();
    Batch& b = relay_.current();
    b.keys.append(stem);
    b.keys.push_back('\0');
    b.keys.append(ext);
    b.recs.push_back({b.keys.size(), item});
    if (b.recs.size() >= kBatchRecords) relay_.Ship();
    return {};
  }

  // After the walk: hands over the last records and waits for the run
  // thread to write them; its first failure (which fails the build as the
  // record's own failure did when the writer wrote the runs itself).
  base::Error Drain() { return relay_.Finish(); }
  // After Drain: the pending batch as the last run.
  base::Error Flush() { return writer_.Flush(); }

  const std::string& dir() const { return tmp_->path(); }
  const std::vector<SortedSNameExternalSortRun>& runs() const {
    return writer_.runs();
  }

 private:
  static constexpr size_t kBatchRecords = 4096;
  struct Batch {
    std::string keys;
    std::vector<std::pair<size_t, uint64_t>> recs;  // key end, item
    bool empty() const { return recs.empty(); }
    void clear() {
      keys.clear();
      recs.clear();
    }
  };

  // On the run thread.
  base::Error WriteBatch(const Batch& b) {
    size_t start = 0;
    for (const auto& [end, item] : b.recs) {
      std::string_view key =
          std::string_view(b.keys).substr(start, end - start);
      if (base::Error err = writer_.Add(key, item)) return err;
      start = end;
    }
    return {};
  }

  std::optional<base::TempDir> tmp_;
  SortedSNameRunWriter writer_;  // the run thread's until Drain
  base::BatchRelay<Batch> relay_;
};

// The runs of the timeline and both cleanup lists, made from the item
// records as the walk's writer writes them (each record as the passes over
// the closed item file would read it back), so that after the walk only
// their merges are left. As with the name runs, the writer thread only
// gathers the records; a thread of its own sorts and writes the runs.
class ItemRuns {
 public:
  ItemRuns(base::TempDir timeline, base::TempDir entry, base::TempDir top)
      : timeline_dir_(std::move(timeline)),
        entry_dir_(std::move(entry)),
        top_dir_(std::move(top)),
        timeline_(timeline_dir_->path(), kTimelineFamily, 0),
        entry_(entry_dir_->path(), kCleanupEntryFamily, 0),
        top_(top_dir_->path(), kCleanupTopFamily, 0),
        relay_([this](Batch& b) { return WriteBatch(b); }) {}

  // On the walk's primary writer thread; a failure of the run thread is
  // returned by the next record.
  base::Error Add(uint64_t index, Kind kind, uint64_t size, uint64_t mod_time) {
    if (relay_.Failed()) return relay_.error();
    Batch& b = relay_.current();
    b.recs.push_back({index, size, mod_time, pathorder::IsDirKind(kind)});
    if (b.recs.size() >= kBatchRecords) relay_.Ship();
    return {};
  }

  // After the walk: the last records handed over and applied.
  base::Error Drain() { return relay_.Finish(); }

  // After Drain; each on a thread of its own. Each removes its runs once
  // merged, before the sync of what it wrote: the removal (the runs' pages
  // dropped from the cache) then overlaps the wait for the device, on
  // threads side by side, instead of following the build's last step.
  base::Error WriteTimeline(const std::string& dir, base::Env* env) {
    if (base::Error e = timeline_.Flush()) return e;
    UnsyncedFiles written;
    base::Error err =
        WriteTimelineFilesFromRuns(dir, timeline_.runs(), env, &written);
    timeline_dir_.reset();
    return SyncAll(std::move(err), written);
  }
  base::Error WriteCleanup(const std::string& dir, bool top, base::Env* env) {
    FixedRunWriter& w = top ? top_ : entry_;
    if (base::Error e = w.Flush()) return e;
    UnsyncedFiles written;
    base::Error err =
        WriteCleanupFileFromRuns(dir, top, w.runs(), env, &written);
    (top ? top_dir_ : entry_dir_).reset();
    return SyncAll(std::move(err), written);
  }

 private:
  static constexpr size_t kBatchRecords = 4096;
  struct Rec {
    uint64_t index, size, mod_time;
    bool dir;
  };
  struct Batch {
    std::vector<Rec> recs;
    bool empty() const { return recs.empty(); }
    void clear() { recs.clear(); }
  };

  // Syncs and closes the files a write handed over: its own failure first,
  // then the first of the syncs.
  static base::Error SyncAll(base::Error err, UnsyncedFiles& files) {
    for (std::unique_ptr<SequentialFile>& f : files) {
      if (err) {
        base::IgnoreError(f->Close());
      } else {
        err = SyncAndClose(*f);
      }
    }
    return err;
  }

  // On the run thread.
  base::Error WriteBatch(const Batch& b) {
    for (const Rec& r : b.recs) {
      if (base::Error e = timeline_.Add({r.index, r.mod_time})) return e;
      if (base::Error e = entry_.Add({r.index, r.size})) return e;
      if (!r.dir) {
        if (base::Error e = top_.Add({r.index, r.size})) return e;
      }
    }
    return {};
  }

  std::optional<base::TempDir> timeline_dir_, entry_dir_, top_dir_;
  FixedRunWriter timeline_, entry_, top_;  // the run thread's until Drain
  base::BatchRelay<Batch> relay_;
};

// The name filter, fed with the stem records as the walk's writer writes
// them; a thread of its own sets the groups' bits and writes them.
class FilterFeed {
 public:
  explicit FilterFeed(std::unique_ptr<NameFilterWriter> w)
      : writer_(std::move(w)),
        relay_([this](Batch& b) { return WriteBatch(b); }) {}

  // On the walk's stem writer thread.
  base::Error Add(std::string_view stem, std::string_view ext) {
    if (relay_.Failed()) return relay_.error();
    Batch& b = relay_.current();
    b.names.append(stem);
    b.stem_ends.push_back(b.names.size());
    b.names.append(ext);
    b.ends.push_back(b.names.size());
    if (b.ends.size() >= kBatchRecords) relay_.Ship();
    return {};
  }

  base::Error Drain() { return relay_.Finish(); }
  // After Drain.
  NameFilterWriter& writer() { return *writer_; }

 private:
  static constexpr size_t kBatchRecords = 4096;
  struct Batch {
    std::string names;
    std::vector<size_t> stem_ends, ends;
    bool empty() const { return ends.empty(); }
    void clear() {
      names.clear();
      stem_ends.clear();
      ends.clear();
    }
  };

  base::Error WriteBatch(const Batch& b) {
    std::string_view names = b.names;
    size_t start = 0;
    for (size_t i = 0; i < b.ends.size(); ++i) {
      const size_t mid = b.stem_ends[i], end = b.ends[i];
      if (base::Error e = writer_->Add(names.substr(start, mid - start),
                                       names.substr(mid, end - mid))) {
        return e;
      }
      start = end;
    }
    return {};
  }

  std::unique_ptr<NameFilterWriter> writer_;  // the feed thread's until Drain
  base::BatchRelay<Batch> relay_;
};

// The index files after the walk's own: every derived file reads only the
// closed primary and stem files and writes files of its own, so they are
// built side by side, and the manifest is written once, last, naming all of
// them (the same manifest the one-step-at-a-time build ends with). The
// walk's files, flushed but not yet synced, are synced beside them (the
// derived files read them from the page cache either way), each on a
// thread of its own, all before the manifest.
base::Error BuildDerivedFiles(const base::Context& ctx, const std::string& dir,
                              const SnapshotBuildOptions& options,
                              Manifest features, base::Env* env,
                              NameRuns* name_runs, ItemRuns* item_runs,
                              FilterFeed* filter_feed, UnsyncedFiles* unsynced,
                              const std::function<base::Error()>& dir_sizes) {
  const std::optional<SearchBuildOptions>& acc = options.accelerators;
  const bool filter = acc && acc->filter;
  bool postings = acc && acc->postings;
  std::string digest;
  // Both accelerators bind to the same digest of the stem files, worked out
  // once beside them: the filter waits for it, the postings only before
  // their last step.
  std::promise<base::Result<std::string>> digest_promise;
  std::shared_future<base::Result<std::string>> digest_future =
      digest_promise.get_future().share();
  auto digest_of = [&]() -> base::Result<std::string> {
    return digest_future.get();
  };
  {
    TaskGroup group(ctx);
    for (std::unique_ptr<SequentialFile>& f : *unsynced) {
      group.Run([&f] { return SyncAndClose(*f); });
    }
    if (dir_sizes) group.Run(dir_sizes);
    group.Run([&] { return item_runs->WriteTimeline(dir, env); });
    group.Run([&] { return item_runs->WriteCleanup(dir, false, env); });
    group.Run([&] { return item_runs->WriteCleanup(dir, true, env); });
    if (filter || postings) {
      group.Run([&]() -> base::Error {
        base::Result<std::string> d = NameBaseDigest(dir);
        if (d) digest = *d;
        base::Error err = d ? base::Error() : d.error();
        digest_promise.set_value(std::move(d));
        return err;
      });
    }
    if (filter) {
      group.Run([&]() -> base::Error {
        base::Result<std::string> d = digest_of();
        if (!d) return d.error();
        NameFilterWriter& w = filter_feed->writer();
        return w.Finish(group.ctx(), w.added(), *d);
      });
    }
    if (postings) {
      group.Run([&]() -> base::Error {
        if (acc->postings_auto) {
          base::Result<bool> useful = NamePostingsUseful(group.ctx(), dir);
          if (!useful) return useful.error();
          if (!*useful) {
            postings = false;
            return {};
          }
        }
        if (base::Error e = name_runs->Flush()) return e;
        return FinishNamePostings(group.ctx(), dir, name_runs->dir(),
                                  name_runs->runs(), features.stats.entry_count,
                                  digest_of, env);
      });
    }
    if (base::Error e = group.Wait()) return e;
  }
  if (base::Error e = ctx.Err()) return e;
  features.timeline.present = true;
  features.cleanup.present = true;
  if (filter || postings) {
    base::Result<std::map<std::string, NameBaseStamp>> stamps =
        NameBaseStamps(dir);
    if (!stamps) return stamps.error();
    if (filter) features.name_filter = {true, digest, *stamps};
    if (postings) features.name_postings = {true, digest, *stamps};
  }
  base::Result<Manifest> manifest = BuildManifestFromDir(dir, features);
  if (!manifest) return manifest.error();
  // Every file it names was synced when written; the manifest goes last,
  // through a synced rename.
  return WriteManifest(dir, *manifest, env);
}

}  // namespace

base::Error BuildColdGeneration(const base::Context& ctx,
                                const std::string& dir,
                                walker::DirectorySource& source,
                                std::string_view root,
                                const SnapshotBuildOptions& options,
                                BuildReport* report) {
  return RemovingCreatedOnFailure(dir, [&]() -> base::Error {
    base::Env* env = options.env != nullptr ? options.env : base::DefaultEnv();
    if (base::Error e = base::MkdirAll(*env, dir, kDirMode)) return e;
    // The timeline and cleanup runs, the name runs and the filter groups
    // are all made as the walk goes, each on a thread of its own.
    std::unique_ptr<ItemRuns> item_runs;
    {
      base::Result<base::TempDir> t =
          base::TempDir::Create(dir, ".timeline-runs-*");
      if (!t) return t.error();
      base::Result<base::TempDir> e =
          base::TempDir::Create(dir, ".cleanup-runs-*");
      if (!e) return e.error();
      base::Result<base::TempDir> p =
          base::TempDir::Create(dir, ".cleanup-runs-*");
      if (!p) return p.error();
      item_runs = std::make_unique<ItemRuns>(std::move(*t), std::move(*e),
                                             std::move(*p));
    }
    std::unique_ptr<NameRuns> name_runs;
    if (options.accelerators && options.accelerators->postings) {
      base::Result<base::TempDir> tmp =
          base::TempDir::Create(dir, ".name-postings-*");
      if (!tmp) return tmp.error();
      name_runs = std::make_unique<NameRuns>(std::move(*tmp));
    }
    std::unique_ptr<FilterFeed> filter_feed;
    if (options.accelerators && options.accelerators->filter) {
      auto w = NameFilterWriter::Create(dir, env);
      if (!w) return w.error();
      filter_feed = std::make_unique<FilterFeed>(std::move(*w));
    }
    SNameWriter::RecordFn on_name_record;
    if (name_runs || filter_feed) {
      on_name_record = [r = name_runs.get(), f = filter_feed.get()](
                           uint64_t item, std::string_view stem,
                           std::string_view ext) -> base::Error {
        if (r != nullptr) {
          if (base::Error e = r->Add(item, stem, ext)) return e;
        }
        if (f != nullptr) return f->Add(stem, ext);
        return {};
      };
    }
    Manifest features;
    UnsyncedFiles unsynced;
    std::function<base::Error()> dir_sizes;
    // The walk's files are synced in rounds while they grow (on the real
    // file system only: another seam keeps its files elsewhere), so their
    // syncs after the walk wait for little more than the last round's
    // writes. The largest first: its sync's flush covers most of the rest.
    base::FlushAhead flush_ahead;
    if (env == base::DefaultEnv()) {
      std::vector<std::string> paths;
      for (const char* name : {kItemFile, kNameFile, kSNameItemFile, kSNameFile,
                               kItemPathFile, kItemParentFile, kDirNameFile,
                               kSNameExtIdFile, kSNameBlockFile, kSNameZFile}) {
        paths.push_back(base::PathAppend(dir, name));
      }
      flush_ahead.Start(std::move(paths));
    }
    base::Error walk_err = WriteWalkFiles(
        ctx, dir, source, root, options, report, &features,
        std::move(on_name_record), &unsynced,
        [r = item_runs.get()](uint64_t index, Kind kind, uint64_t size,
                              uint64_t mod_time) {
          return r->Add(index, kind, size, mod_time);
        },
        &dir_sizes);
    flush_ahead.RequestStop();
    // Every feed's thread is ended before anything else, also after a
    // failed walk; the walk's own failure comes first.
    base::Error items_err = item_runs->Drain();
    base::Error names_err = name_runs ? name_runs->Drain() : base::Error();
    base::Error filter_err = filter_feed ? filter_feed->Drain() : base::Error();
    if (walk_err) return walk_err;
    if (items_err) return items_err;
    if (names_err) return names_err;
    if (filter_err) return filter_err;
    if (base::Error e = ctx.Err()) return e;
    return BuildDerivedFiles(ctx, dir, options, std::move(features), env,
                             name_runs.get(), item_runs.get(),
                             filter_feed.get(), &unsynced, dir_sizes);
  });
}

}  // namespace zodoriduvi::coldv2file
