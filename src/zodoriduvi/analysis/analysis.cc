#include "zodoriduvi/analysis/analysis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/coldv2file/namematch.h"

namespace zodoriduvi::analysis {

void WriteJson(base::JsonWriter& w, const RangeError& r) {
  w.BeginObject();
  w.Field("bytes", r.bytes);
  w.Field("path", r.path);
  w.Field("code", r.code);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.FieldOmitEmpty("stopReason", r.stop_reason);
  w.Field("rankingScope", r.ranking_scope);
  if (r.progress) w.Field("progress", *r.progress);
  w.Field("coverage", r.coverage);
  w.Field("view", r.view);
  w.Field("freshness", r.freshness);
  w.Field("freshnessReason", r.freshness_reason);
  w.Field("root", r.root);
  w.Field("rootIdentity", r.root_identity);
  w.Field("complete", r.complete);
  w.Field("summary", r.summary);
  w.Field("items", r.items);
  w.Field("topFiles", r.top_files);
  w.Field("topDirectories", r.top_directories);
  w.Field("matchCount", r.match_count);
  w.Field("possiblyTruncated", r.possibly_truncated);
  w.Field("nextCursor", r.next_cursor);
  w.Field("unavailableRanges", r.unavailable_ranges);
  w.Field("errorCount", r.error_count);
  w.Field("excluded", r.excluded);
  w.Field("sizeMetric", r.size_metric);
  w.Field("startedAt", r.started_at.UTC());
  w.Field("finishedAt", r.finished_at.UTC());
  w.EndObject();
}

namespace {

using service::Item;

// Top lists keep their weakest item first: `Stronger` orders by size
// descending, then by path order ascending, and the heap's front is the
// element no other is weaker than.
bool Stronger(const Item& a, const Item& b) {
  if (a.size != b.size) return a.size > b.size;
  return cold::PathCompare(a.path, b.path) < 0;
}

class TopHeap {
 public:
  explicit TopHeap(size_t limit) : limit_(limit) {}
  // False when Offer would surely drop an item of this size (smaller than
  // the weakest kept one), so the caller need not build it; equal sizes
  // are decided by path in Offer.
  bool Admits(uint64_t size) const {
    return heap_.size() < limit_ ||
           (!heap_.empty() && size >= heap_.front().size);
  }
  void Offer(Item item) {
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(item));
      std::push_heap(heap_.begin(), heap_.end(), Stronger);
      return;
    }
    if (heap_.empty() || !Stronger(item, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Stronger);
    heap_.back() = std::move(item);
    std::push_heap(heap_.begin(), heap_.end(), Stronger);
  }
  // Size descending, equal sizes in path order.
  std::vector<Item> Drain() {
    std::sort_heap(heap_.begin(), heap_.end(), Stronger);
    return std::move(heap_);
  }

 private:
  size_t limit_;
  std::vector<Item> heap_;
};

std::string_view Parent(std::string_view walk_path) {
  const size_t slash = walk_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : walk_path.substr(0, slash);
}

// "unix:<dev>:<ino>" of the directory's own inode, links followed.
base::Result<std::string> IdentityOf(const std::string& path, bool* is_dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  if (is_dir != nullptr) *is_dir = S_ISDIR(st.st_mode);
  return "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The walk's source with unreadable directories turned into unavailable
// ranges: the directory then lists as empty and the walk goes on.
class PartialSource final : public walker::DirectorySource,
                            public walker::PreparedDirectorySource {
 public:
  PartialSource(walker::DirectorySource* inner, Result* result,
                std::string root, std::string workspace)
      : inner_(inner),
        result_(result),
        root_(std::move(root)),
        workspace_(std::move(workspace)) {}

  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             walker::EntryFn fn) override {
    return inner_->ListDirEntries(ctx, dir, fn);
  }

  base::Result<std::unique_ptr<walker::PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) override {
    auto* prepared = dynamic_cast<walker::PreparedDirectorySource*>(inner_);
    if (prepared == nullptr) return base::Fail(kErrNotPrepared);
    auto got = prepared->PrepareDirectory(ctx, dir, budget);
    if (got) return got;
    const base::Error& err = got.error();
    if (base::Error done = ctx.Err()) return base::Fail(done);
    if (scancontrol::IsStop(err)) return base::Fail(err);
    const auto* pe = base::As<base::PathError>(err);
    if (pe == nullptr) return base::Fail(err);
    // The source names directories relative to its root.
    std::string abs = base::PathIsAbs(pe->path())
                          ? base::PathClean(pe->path())
                          : base::PathJoin({root_, pe->path()});
    if (!base::PathWithin(root_, abs) || base::PathWithin(workspace_, abs)) {
      return base::Fail(err);
    }
    std::string code = "io_error";
    if (base::Is(err, base::kErrPermission)) {
      code = "permission_denied";
    } else if (base::Is(err, base::kErrNotExist)) {
      code = "not_found";
    }
    result_->complete = false;
    ++result_->error_count;
    if (result_->unavailable_ranges.size() < kMaxRanges) {
      base::Result<std::string> rel = base::PathRel(root_, abs);
      result_->unavailable_ranges.push_back(
          {std::nullopt, cold::NormalizePath(rel ? *rel : "", true),
           std::move(code)});
    }
    return std::unique_ptr<walker::PreparedDirectory>(
        std::make_unique<EmptyDirectory>());
  }

 private:
  class EmptyDirectory final : public walker::PreparedDirectory {
   public:
    base::Error Close() override { return {}; }
    base::Error Directories(const base::Context&, walker::PathFn) override {
      return {};
    }
    base::Error Entries(const base::Context&, walker::EntryFn) override {
      return {};
    }
  };

  walker::DirectorySource* inner_;
  Result* result_;
  std::string root_;
  std::string workspace_;
};

class Scanner {
 public:
  Scanner(const base::Context& ctx, const Options& opts, Result* result)
      : ctx_(ctx), opts_(opts), r_(result) {}

  // Everything up to the workspace; then Walk, with the workspace removed
  // on every way out and a removal failure joined to the scan's error.
  base::Error Run() {
    if (base::Error done = ctx_.Err()) return done;
    base::Result<std::string> root = clistore::Canonical(opts_.root);
    if (!root) return root.error();
    root_ = *root;
    r_->root = root_;
    if (opts_.control) {
      scancontrol::Options control = *opts_.control;
      // The source this scan makes is the only writer in its workspace and
      // counts what it writes; a caller's source may not.
      if (!control.written && opts_.source == nullptr) {
        control.written = std::make_shared<scancontrol::WriteMeter>();
      }
      meter_ = control.written;
      controller_ =
          std::make_unique<scancontrol::Controller>(root_, std::move(control));
    }
    bool is_dir = false;
    base::Result<std::string> identity = IdentityOf(root_, &is_dir);
    if (!identity) return identity.error();
    r_->root_identity = *identity;
    if (!is_dir) return kErrRootNotDirectory;
    limit_ = opts_.limit >= 1 && opts_.limit <= 1000 ? opts_.limit : 100;
    budget_ =
        opts_.memory_budget_entries < 1 ? 4096 : opts_.memory_budget_entries;
    start_ = pathorder::NormalizeTypedPath(opts_.dir);
    const std::string joined =
        start_.empty() ? root_ : base::PathAppend(root_, start_);
    base::Result<std::string> target = clistore::Canonical(joined);
    if (!target) return target.error();
    if (!base::PathWithin(root_, *target) ||
        *target != base::PathClean(joined)) {
      return clistore::kErrRootIdentityChanged;
    }
    target_ = *target;
    struct stat st;
    if (::stat(target_.c_str(), &st) != 0) {
      return base::NewPathError("stat", target_, errno);
    }
    if (!S_ISDIR(st.st_mode)) return kErrScopeNotDirectory;
    target_stat_ = st;

    std::string parent = opts_.temp_dir;
    if (parent.empty()) parent = base::TempDirPath();
    base::Result<base::TempDir> ws =
        base::TempDir::Create(parent, std::string(kWorkspacePrefix) + "*");
    if (!ws) return ws.error();
    const std::string ws_path = ws->Release();
    base::Error err = WithWorkspace(ws_path);
    if (base::Error removed = base::RemoveAll(ws_path)) {
      err = base::Join({err, removed});
    }
    return err;
  }

  scancontrol::Controller* controller() const { return controller_.get(); }

 private:
  base::Error WithWorkspace(const std::string& ws_raw) {
    base::Result<std::string> ws = clistore::Canonical(ws_raw);
    if (!ws) return ws.error();
    if (controller_) {
      if (base::Error err = controller_->SetWorkspace(*ws)) return err;
    }
    walker::DirectorySource* source = opts_.source;
    std::unique_ptr<walker::DirectorySource> owned;
    if (source == nullptr) {
      indexer::FilesystemSourceOptions so;
      so.temp_dir = *ws;
      so.exclude_path = *ws;
      so.exclude_internal = !opts_.filesystem_scope;
      so.include_special = opts_.filesystem_scope;
      so.exclude = opts_.exclude;
      so.on_excluded = [this](std::string_view path, std::string_view reason) {
        RecordExclusion(path, reason);
      };
      if (controller_) {
        scancontrol::Controller* c = controller_.get();
        so.on_directory_batch = [c](const std::string& dir, int64_t count) {
          return c->Batch(dir, count < 0 ? 0 : static_cast<uint64_t>(count));
        };
        const bool forced = opts_.control->max_temporary_bytes > 0;
        so.check_temporary = [c, forced] { return c->Check(forced); };
        if (meter_) {
          so.on_temporary_write = [m = meter_](uint64_t n) { m->Add(n); };
        }
      }
      if (opts_.source_factory) {
        auto made = opts_.source_factory(std::move(so));
        if (!made) return made.error();
        owned = std::move(*made);
      } else {
        auto made = indexer::NewFilesystemSource(root_, std::move(so));
        if (!made) return made.error();
        owned = std::move(*made);
      }
      source = owned.get();
    }
    if (opts_.query) {
      coldv2file::SNameQuery q;
      const service::SearchRequest& req = *opts_.query;
      if (req.mode == "prefix") {
        q.prefix = req.query;
      } else if (req.mode == "contains") {
        q.contains = req.query;
      } else if (req.mode == "regex") {
        q.regex = req.query;
      } else if (req.mode != "extension") {
        return kErrUnsupportedMode;
      }
      q.extension = req.extension;
      auto m = coldv2file::CompileNameMatcher(std::move(q));
      if (!m) return m.error();
      matcher_.emplace(std::move(*m));
    }
    PartialSource partial(source, r_, root_, *ws);
    TopHeap files(static_cast<size_t>(limit_));
    TopHeap dirs(static_cast<size_t>(limit_));
    top_files_ = &files;
    top_dirs_ = &dirs;

    if (matcher_ && !start_.empty() &&
        matcher_->Matches(start_, pathorder::kKindDir)) {
      ++r_->match_count;
      Item item =
          MakeItem(start_, true, static_cast<uint64_t>(target_stat_.st_size),
                   static_cast<uint64_t>(target_stat_.st_mtim.tv_sec));
      if (opts_.emit) {
        if (base::Error err = opts_.emit(item)) {
          r_->complete = false;
          return err;
        }
      } else {
        r_->items.push_back(std::move(item));
      }
    }

    walker::WalkOptions wo;
    wo.memory_budget_entries = budget_;
    auto handler = [this](const walker::WalkEvent& ev) { return OnEvent(ev); };
    base::Error walk_err =
        walker::WalkOrderedEvents(ctx_, partial, start_, wo, handler);

    r_->top_files = files.Drain();
    r_->top_directories = dirs.Drain();
    if (!r_->complete) r_->top_directories.clear();
    r_->possibly_truncated =
        !opts_.emit && r_->match_count > static_cast<uint64_t>(limit_);
    if (walk_err) {
      r_->complete = false;
      return walk_err;
    }
    if (controller_) {
      if (base::Error err = controller_->Finalizing()) return err;
    }
    base::Result<std::string> again = IdentityOf(root_, nullptr);
    if (!again || *again != r_->root_identity) {
      r_->complete = false;
      return clistore::kErrRootIdentityChanged;
    }
    if (opts_.validate_source) {
      if (base::Error err = opts_.validate_source()) {
        r_->complete = false;
        return err;
      }
    }
    return {};
  }

  Item MakeItem(std::string_view walk_path, bool is_dir, uint64_t size,
                uint64_t mod_time) const {
    Item item;
    item.kind = "scan";
    item.path = cold::NormalizePath(walk_path, is_dir);
    item.name = service::ItemName(item.path, is_dir);
    item.is_dir = is_dir;
    item.size = size;
    item.mod_time = mod_time;
    return item;
  }

  base::Error OnEvent(const walker::WalkEvent& ev) {
    pathorder::NormalizeWalkedPathInto(&path_, ev.info.path);
    const bool is_dir = pathorder::IsDirKind(ev.info.kind);
    if (ev.type == walker::kWalkEnd) {
      current_total_ = nullptr;  // the entry may go now
      uint64_t total = 0;
      if (auto it = totals_.find(path_); it != totals_.end()) {
        total = it->second;
        totals_.erase(it);
      }
      if (path_ != start_) {
        TotalOf(Parent(path_)) += total;
        if ((opts_.depth == 0 || Depth(path_) <= opts_.depth) &&
            top_dirs_->Admits(total)) {
          top_dirs_->Offer(MakeItem(path_, true, total, 0));
        }
      }
      return {};
    }
    const std::string_view parent = Parent(path_);
    if (is_dir) {
      ++r_->summary.directories;
    } else {
      ++r_->summary.files;
      r_->summary.logical_bytes += ev.info.size;
      TotalOf(parent) += ev.info.size;
      if (top_files_->Admits(ev.info.size)) {
        top_files_->Offer(
            MakeItem(path_, false, ev.info.size, ev.info.mod_time));
      }
    }
    if (controller_) {
      if (base::Error err = controller_->Visit(parent, is_dir)) return err;
    }
    if (matcher_ && matcher_->Matches(path_, ev.info.kind)) {
      ++r_->match_count;
      Item item = MakeItem(path_, is_dir, ev.info.size, ev.info.mod_time);
      if (opts_.emit) {
        if (base::Error err = opts_.emit(item)) {
          r_->complete = false;
          return err;
        }
      } else if (r_->items.size() < static_cast<size_t>(limit_)) {
        r_->items.push_back(std::move(item));
      }
    }
    return {};
  }

  // The running total of directory `dir`; the files of one directory come
  // one after another, so its entry is looked up once for all of them.
  uint64_t& TotalOf(std::string_view dir) {
    if (current_total_ == nullptr || dir != current_dir_) {
      current_dir_.assign(dir);
      current_total_ = &totals_[current_dir_];
    }
    return *current_total_;
  }

  // Path components of a walk path below the start path.
  int64_t Depth(std::string_view path) const {
    std::string_view rest = path;
    if (!start_.empty()) rest.remove_prefix(start_.size() + 1);
    return static_cast<int64_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
  }

  void RecordExclusion(std::string_view path, std::string_view reason) {
    ++r_->excluded[std::string(reason)];
    searchpolicy::Coverage& cov = r_->coverage;
    ++cov.exclusion_count;
    if (!cov.exclusions) cov.exclusions.emplace();
    if (cov.exclusions->size() >= searchpolicy::kMaxKeptExclusions) {
      cov.exclusions_truncated = true;
    } else {
      searchpolicy::Decision d;
      d.path = std::string(path);
      d.excluded = true;
      d.reason = std::string(reason);
      cov.exclusions->push_back(std::move(d));
    }
    if (reason != searchpolicy::kReasonTemporaryWorkspace) cov.filtered = true;
  }

  const base::Context& ctx_;
  const Options& opts_;
  Result* r_;
  std::unique_ptr<scancontrol::Controller> controller_;
  std::shared_ptr<scancontrol::WriteMeter> meter_;
  std::string root_;
  std::string start_;
  std::string target_;
  struct stat target_stat_ {};
  int64_t limit_ = 100;
  int64_t budget_ = 4096;
  std::optional<coldv2file::NameMatcher> matcher_;
  TopHeap* top_files_ = nullptr;
  TopHeap* top_dirs_ = nullptr;
  std::unordered_map<std::string, uint64_t> totals_;
  // The entry of totals_ TotalOf found last, until the next end event.
  std::string current_dir_;
  uint64_t* current_total_ = nullptr;
  std::string path_;
};

}  // namespace

base::Error Scan(const base::Context& ctx, const Options& options,
                 Result* result) {
  *result = Result();
  result->coverage.status = "observed";
  result->coverage.scope = options.filesystem_scope ? "filesystem" : "search";
  result->coverage.filtered = !options.filesystem_scope;
  result->coverage.exclusions.emplace();
  result->started_at = base::Time::NowUTC();

  Scanner scanner(ctx, options, result);
  base::Error err = scanner.Run();

  scancontrol::Controller* c = scanner.controller();
  if (c != nullptr && scancontrol::IsNoSpace(err)) {
    err = scancontrol::NewStopError(
        std::string(scancontrol::kTemporarySpaceFull), err.Message());
  }
  result->finished_at = base::Time::NowUTC();
  if (err) result->complete = false;
  result->ranking_scope = "complete";
  if (!result->complete) {
    result->ranking_scope = "observed_only";
    result->stop_reason = scancontrol::Reason(err, false);
    result->top_directories.clear();
    result->coverage.status = "partial";
  }
  if (c != nullptr) result->progress = c->Finish(result->complete, err);
  return err;
}

}  // namespace zodoriduvi::analysis
