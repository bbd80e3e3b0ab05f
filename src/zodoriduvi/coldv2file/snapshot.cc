#include "zodoriduvi/coldv2file/snapshot.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/plans.h"

namespace zodoriduvi::coldv2file {

uint32_t NormalizationStamp() {
  static const uint32_t stamp = base::Crc32("lower:utf8:compound-v1:15.0.0");
  return stamp;
}

namespace {

std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{}
                                         : path.substr(0, slash);
}

// Walk events copied out of the walk's reused buffers, many at a time: the
// paths back to back in one buffer, so a batch allocates nothing once its
// buffers have grown.
struct WalkEventBatch {
  static constexpr size_t kEvents = 1024;
  struct Event {
    walker::WalkEventType type = walker::kWalkEntry;
    Kind kind = 0;
    uint32_t mode = 0;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint64_t mod_time = 0;
    size_t path_end = 0;  // the path ends here in `paths`
    // Set by the primary writer on an entry it wrote: the stem writer,
    // which comes after it, writes those alone.
    bool written = false;
  };
  void Add(const walker::WalkEvent& ev) {
    const walker::FileInfo& fi = ev.info;
    paths.append(fi.path);
    events.push_back({ev.type, fi.kind, fi.mode, fi.flags, fi.size, fi.mod_time,
                      paths.size()});
  }
  void Clear() {
    paths.clear();
    events.clear();
  }
  std::string paths;
  std::vector<Event> events;
};

// Hands batches from the walk to the writer in order, holding at most
// kPending of them so that a slow writer holds the walk back instead of
// filling memory. The writer's first error sticks and is what every later
// Push returns.
class WalkEventPipe {
 public:
  static constexpr size_t kPending = 8;

  std::unique_ptr<WalkEventBatch> Fresh() {
    std::lock_guard<std::mutex> l(mu_);
    if (spare_.empty()) return std::make_unique<WalkEventBatch>();
    std::unique_ptr<WalkEventBatch> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  // Queues *batch (when it holds anything) and puts a fresh one in its
  // place.
  base::Error Push(std::unique_ptr<WalkEventBatch>* batch) {
    if ((*batch)->events.empty()) return error();
    if (base::Error e = Hand(std::move(*batch))) return e;
    *batch = Fresh();
    return {};
  }
  // Queues `batch` as it is; false once the pipe has failed (the batch is
  // then dropped).
  base::Error Hand(std::unique_ptr<WalkEventBatch> batch) {
    {
      std::unique_lock<std::mutex> l(mu_);
      room_.wait(l, [&] { return failed_ || ready_.size() < kPending; });
      if (failed_) return err_;
      ready_.push_back(std::move(batch));
    }
    more_.notify_one();
    return {};
  }
  // No more batches: the writer ends once it has taken the last.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    more_.notify_one();
  }
  // The next batch, or null once the pipe is closed and empty.
  std::unique_ptr<WalkEventBatch> Pop() {
    std::unique_lock<std::mutex> l(mu_);
    more_.wait(l, [&] { return closed_ || !ready_.empty(); });
    if (ready_.empty()) return nullptr;
    std::unique_ptr<WalkEventBatch> b = std::move(ready_.front());
    ready_.pop_front();
    l.unlock();
    room_.notify_one();
    return b;
  }
  void Recycle(std::unique_ptr<WalkEventBatch> b) {
    b->Clear();
    std::lock_guard<std::mutex> l(mu_);
    spare_.push_back(std::move(b));
  }
  // The writer stops at its first error; a later failure keeps the first.
  void Fail(base::Error e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!failed_) err_ = std::move(e);
      failed_ = true;
      ready_.clear();
    }
    room_.notify_all();
  }
  base::Error error() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable more_, room_;
  std::deque<std::unique_ptr<WalkEventBatch>> ready_;
  std::vector<std::unique_ptr<WalkEventBatch>> spare_;
  bool closed_ = false;
  bool failed_ = false;
  base::Error err_;
};

// Every file name a build can write into the index directory.
std::vector<std::string> BuildFileNames() {
  std::vector<std::string> names = kRequiredFiles;
  for (const auto* list :
       {&kOptionalBloomFiles, &kTimelineFiles, &kCleanupFiles,
        &kSpaceDirSizeFiles, &kSortedSNameFiles}) {
    names.insert(names.end(), list->begin(), list->end());
  }
  names.insert(names.end(), {kNameFilterFile, kNameDictFile, kNamePostingsFile,
                             kSNameExtIdFile, kItemPathFile, kDirNameFile,
                             kItemParentFile, kSNameZFile});
  return names;
}

}  // namespace

// A failed or cancelled build removes the index files it created, so the
// directory is left as the build found it: nothing half-written can be
// mistaken for an index, whoever looks at the directory next.
base::Error RemovingCreatedOnFailure(
    const std::string& dir, const std::function<base::Error()>& build) {
  std::vector<std::string> created;
  for (const std::string& name : BuildFileNames()) {
    struct stat st;
    if (::lstat(base::PathAppend(dir, name).c_str(), &st) != 0 &&
        errno == ENOENT) {
      created.push_back(name);
    }
  }
  base::Error err = build();
  if (err) {
    for (const std::string& name : created) {
      ::unlink(base::PathAppend(dir, name).c_str());
    }
  }
  return err;
}

base::Error BuildSnapshotFromWalk(const base::Context& ctx,
                                  const std::string& dir,
                                  walker::DirectorySource& source,
                                  std::string_view root,
                                  const SnapshotBuildOptions& options,
                                  BuildReport* report) {
  return RemovingCreatedOnFailure(dir, [&]() -> base::Error {
    Manifest features;
    if (base::Error e = WriteWalkFiles(ctx, dir, source, root, options, report,
                                       &features)) {
      return e;
    }
    if (base::Error e = ctx.Err()) return e;
    base::Env* env = options.env != nullptr ? options.env : base::DefaultEnv();
    auto manifest = BuildManifestFromDir(dir, features);
    if (!manifest) return manifest.error();
    // Every data file was synced when closed; the manifest goes last,
    // through a synced rename that also makes the directory durable.
    if (base::Error e = WriteManifest(dir, *manifest, env)) return e;
    // The name accelerators (and later the timeline and cleanup indexes,
    // which the indexer builds next) add files and rewrite the manifest.
    if (options.accelerators) {
      return BuildNameAccelerators(ctx, dir, *options.accelerators, env);
    }
    return {};
  });
}

base::Error WriteWalkFiles(const base::Context& ctx, const std::string& dir,
                           walker::DirectorySource& source,
                           std::string_view root,
                           const SnapshotBuildOptions& options,
                           BuildReport* report, Manifest* features,
                           SNameWriter::RecordFn on_name_record,
                           UnsyncedFiles* unsynced, ItemRecordFn on_item,
                           std::function<base::Error()>* dir_size_step) {
  *features = Manifest{};
  BuildReport local;
  BuildReport& rep = report != nullptr ? *report : local;
  rep = BuildReport{};
  base::Env* env = options.env != nullptr ? options.env : base::DefaultEnv();

  // Directory sizes: runs in a private directory that goes on every exit.
  std::optional<base::TempDir> run_dir;
  std::unique_ptr<FixedRunWriter> runs;
  std::unique_ptr<DirectoryTotals> totals;
  if (options.dir_sizes) {
    if (base::Error e = base::MkdirAll(*env, dir, kDirMode)) return e;
    auto tmp = base::TempDir::Create(dir, ".space-dirsize-runs-*");
    if (!tmp) return tmp.error();
    run_dir.emplace(std::move(*tmp));
    runs =
        std::make_unique<FixedRunWriter>(run_dir->path(), kSpaceDirSizeFamily,
                                         options.dir_sizes->run_record_limit);
    totals = std::make_unique<DirectoryTotals>(
        [w = runs.get()](const FixedRecord& r) { return w->Add(r); });
  }

  auto primary = PrimaryWriter::Create(dir, options.primary, env);
  if (!primary) return primary.error();
  auto sname = SNameWriter::Create(dir, options.sname_block_records, env);
  if (!sname) {
    base::IgnoreError((*primary)->Close());
    return sname.error();
  }
  if (totals) (*primary)->AttachTotals(totals.get());
  if (unsynced != nullptr) {
    (*primary)->DeferSync(unsynced);
    (*sname)->DeferSync(unsynced);
  }
  if (on_name_record) (*sname)->SetRecordObserver(std::move(on_name_record));

  ManifestStats& stats = rep.stats;
  // The primary files (and the item records' hearer) on one thread, the stem
  // files (and the stem records' hearers) on another, each in walk order:
  // the walk hands its batches to the primary writer, which hands each on
  // to the stem writer once it has written it. An entry's item index is its
  // place among the entries written, which the stem writer counts itself.
  auto apply_primary = [&](WalkEventBatch::Event& ev,
                           std::string_view path) -> base::Error {
    if (pathorder::PathBreaksKeyOrder(path)) {
      if (ev.type == walker::kWalkEntry) {
        ++rep.excluded_entries;
        if (!pathorder::PathBreaksKeyOrder(ParentPath(path)) &&
            rep.exclusions.size() < kMaxListedExclusions) {
          rep.exclusions.push_back({std::string(path), kExclusionKeyOrder});
        }
      }
      return {};
    }
    if (ev.type == walker::kWalkEntry) {
      auto index = (*primary)->Add(path, ev.kind, ev.size, ev.mod_time, ev.mode,
                                   ev.flags);
      if (!index) return index.error();
      ev.written = true;
      if (on_item) {
        if (base::Error e = on_item(*index, ev.kind, ev.size, ev.mod_time)) {
          return e;
        }
      }
      ++stats.entry_count;
      if (pathorder::IsDirKind(ev.kind)) {
        ++stats.dir_count;
      } else {
        ++stats.file_count;
        stats.total_size += ev.size;
      }
      return {};
    }
    if (totals) {
      if (base::Error e = totals->Complete(path)) return e;
    }
    (*primary)->ReleaseDir(path);
    return {};
  };
  uint64_t stem_index = 0;
  auto apply_stem = [&](const WalkEventBatch::Event& ev,
                        std::string_view path) -> base::Error {
    if (!ev.written) return {};
    return (*sname)->Add(stem_index++, path, ev.kind);
  };
  base::Error walk_err;
  {
    WalkEventPipe pipe;   // walk -> primary writer
    WalkEventPipe stems;  // primary writer -> stem writer
    // The first failure of each writer. The stem writer only sees entries
    // the primary writer has written, so its failure, when it has one, is
    // the earlier in walk order; on one entry the primary's comes first, as
    // the stem writer never sees the entry the primary writer failed on.
    base::Error primary_fail, stem_fail;
    std::thread stem_writer([&] {
      while (std::unique_ptr<WalkEventBatch> batch = stems.Pop()) {
        std::string_view paths = batch->paths;
        size_t start = 0;
        for (const WalkEventBatch::Event& ev : batch->events) {
          base::Error e =
              apply_stem(ev, paths.substr(start, ev.path_end - start));
          start = ev.path_end;
          if (e) {
            stem_fail = e;
            stems.Fail(e);
            pipe.Fail(std::move(e));
            return;
          }
        }
        pipe.Recycle(std::move(batch));
      }
    });
    std::thread writer([&] {
      while (std::unique_ptr<WalkEventBatch> batch = pipe.Pop()) {
        std::string_view paths = batch->paths;
        size_t start = 0;
        for (size_t i = 0; i < batch->events.size(); ++i) {
          WalkEventBatch::Event& ev = batch->events[i];
          base::Error e =
              apply_primary(ev, paths.substr(start, ev.path_end - start));
          start = ev.path_end;
          if (e) {
            // The stem writer still writes the entries before this one.
            primary_fail = e;
            pipe.Fail(std::move(e));
            batch->events.resize(i);
            if (!batch->events.empty()) {
              base::IgnoreError(stems.Hand(std::move(batch)));
            }
            stems.Close();
            return;
          }
        }
        if (stems.Hand(std::move(batch))) break;  // the stem writer failed
      }
      stems.Close();
    });
    std::unique_ptr<WalkEventBatch> batch = pipe.Fresh();
    walk_err = walker::WalkOrderedEvents(
        ctx, source, root, options.walk,
        [&](const walker::WalkEvent& ev) -> base::Error {
          batch->Add(ev);
          if (batch->events.size() < WalkEventBatch::kEvents) return {};
          return pipe.Push(&batch);
        });
    if (!walk_err) walk_err = pipe.Push(&batch);
    pipe.Close();
    writer.join();
    stem_writer.join();
    // A writer failure would have stopped the walk at that entry had the
    // walk written the files itself: it comes before a later failure of
    // the walk's own.
    if (stem_fail) {
      walk_err = std::move(stem_fail);
    } else if (primary_fail) {
      walk_err = std::move(primary_fail);
    }
  }
  base::Error primary_err = (*primary)->Close();
  base::Error sname_err = (*sname)->Close();
  if (walk_err) return walk_err;
  if (primary_err) return primary_err;
  if (sname_err) return sname_err;

  features->stats = stats;
  if (runs) {
    struct DirSizeRuns {
      std::optional<base::TempDir> dir;
      std::unique_ptr<FixedRunWriter> runs;
    };
    auto owned = std::make_shared<DirSizeRuns>(
        DirSizeRuns{std::move(run_dir), std::move(runs)});
    auto write = [owned, dir, env](UnsyncedFiles* defer) -> base::Error {
      base::Error e = owned->runs->Flush();
      if (!e) e = WriteSpaceDirSizeFile(dir, owned->runs->runs(), env, defer);
      owned->dir.reset();
      return e;
    };
    features->space_dir_size.present = true;
    if (dir_size_step != nullptr) {
      *dir_size_step = [write] { return write(nullptr); };
      return {};
    }
    return write(unsynced);
  }
  return {};
}

// ---- open ----

namespace {

// The accelerators are bound to their base files by digest and stamps and
// carry their own checksums; a damaged one is left out with a diagnostic.
bool IsAcceleratorFile(const std::string& name) {
  return name == kNameFilterFile || name == kNameDictFile ||
         name == kNamePostingsFile;
}

// Every recorded data file must be on disk with the size the manifest
// records: a truncated or swapped file is refused here, not found out by a
// query later. A size of 0 was not recorded and is not checked.
base::Error CheckFileSizes(const std::string& dir, const Manifest& m) {
  for (const auto& [name, file] : m.files) {
    if (name == kManifestFile || !file.present || file.size == 0 ||
        IsAcceleratorFile(name)) {
      continue;
    }
    struct stat st;
    const std::string path = base::PathAppend(dir, name);
    if (::stat(path.c_str(), &st) != 0) {
      base::Error cause = base::NewPathError("stat", path, errno);
      return base::WithCauses(
          fmt::format("{}: {}", kErrIndexCorrupt.Message(), cause.Message()),
          {kErrIndexCorrupt, cause});
    }
    if (static_cast<uint64_t>(st.st_size) != file.size) {
      return base::WithCause(
          fmt::format("{}: {} is {} bytes, manifest records {}",
                      kErrIndexCorrupt.Message(), base::Quote(name), st.st_size,
                      file.size),
          kErrIndexCorrupt);
    }
  }
  return {};
}

}  // namespace

Snapshot::~Snapshot() { base::IgnoreError(Close()); }

base::Result<std::unique_ptr<Snapshot>> OpenSnapshot(const std::string& dir) {
  auto manifest = ReadManifest(dir);
  if (!manifest) return base::Fail(manifest.error());
  if (base::Error e = manifest->Validate()) return base::Fail(e);
  if (base::Error e = CheckFileSizes(dir, *manifest)) return base::Fail(e);
  auto primary = PrimaryReader::Open(dir);
  if (!primary) return base::Fail(primary.error());
  auto sname = SNameReader::Open(dir);
  if (!sname) {
    base::IgnoreError((*primary)->Close());
    return base::Fail(sname.error());
  }
  std::unique_ptr<Snapshot> s(new Snapshot());
  s->dir_ = dir;
  s->manifest_ = std::move(*manifest);
  s->primary_ = std::move(*primary);
  s->sname_ = std::move(*sname);
  OpenNameAccelerators(*s);
  if (s->manifest_.space_dir_size.present) {
    auto sizes = SpaceDirSizeReader::Open(dir);
    if (!sizes) {
      base::IgnoreError(s->Close());
      return base::Fail(sizes.error());
    }
    s->space_dir_size_ = std::move(*sizes);
  }
  return s;
}

base::Error Snapshot::Close() {
  if (closed_.exchange(true)) return {};
  base::Error first;
  auto step = [&](base::Error e) {
    if (e && !first) first = std::move(e);
  };
  if (search_state_) step(search_state_->Close());
  if (primary_) step(primary_->Close());
  if (sname_) step(sname_->Close());
  if (space_dir_size_) step(space_dir_size_->Close());
  return first;
}

base::Result<std::unique_ptr<DirEntrySource>> Snapshot::ListDirSource(
    const pathorder::Entry& dir, const ListDirOptions& options) const {
  auto src = primary_->ListDirSource(dir, options);
  if (!src || space_dir_size_ == nullptr) return src;
  return std::unique_ptr<DirEntrySource>(
      new SpaceDirSizeListSource(std::move(*src), space_dir_size_.get()));
}

std::vector<std::string> Snapshot::AcceleratorDiagnostics() const {
  std::lock_guard<std::mutex> lock(diag_mu_);
  return accelerator_diagnostics_;
}

void Snapshot::AddAcceleratorDiagnostic(std::string text) const {
  std::lock_guard<std::mutex> lock(diag_mu_);
  accelerator_diagnostics_.push_back(std::move(text));
}

}  // namespace zodoriduvi::coldv2file
