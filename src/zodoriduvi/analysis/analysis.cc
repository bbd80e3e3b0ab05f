#include "zodoriduvi/analysis/analysis.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/batch_relay.h"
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
//
// The paths are all MakeItem's: clean, absolute, a directory's with one
// "/" after it. Such a path is its own path order entry once its leading
// "/" and a directory's trailing one are gone, so it is compared as it is,
// with nothing cleaned or copied (ties are common: every empty file).
pathorder::Kind RelOf(std::string_view item_path, std::string_view* rel) {
  std::string_view p = item_path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const bool dir = p.empty() ? !item_path.empty() : p.back() == '/';
  if (dir && !p.empty()) p.remove_suffix(1);
  *rel = p;
  return dir ? pathorder::kKindDir : pathorder::kKindFile;
}

bool PathStronger(std::string_view a, std::string_view b) {
  std::string_view ra, rb;
  const pathorder::Kind ka = RelOf(a, &ra);
  const pathorder::Kind kb = RelOf(b, &rb);
  return pathorder::Compare(ra, ka, rb, kb) < 0;
}

bool Stronger(const Item& a, const Item& b) {
  if (a.size != b.size) return a.size > b.size;
  return PathStronger(a.path, b.path);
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
  // Whether Offer would keep an item of this size whose path, less its
  // leading "/" and a directory's trailing one, is `rel`: equal sizes
  // decided here too, before the item is built.
  bool Admits(uint64_t size, std::string_view rel, pathorder::Kind kind) const {
    if (heap_.size() < limit_) return true;
    if (heap_.empty()) return false;
    const Item& weakest = heap_.front();
    if (size != weakest.size) return size > weakest.size;
    std::string_view wrel;
    const pathorder::Kind wkind = RelOf(weakest.path, &wrel);
    return pathorder::Compare(rel, kind, wrel, wkind) < 0;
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

// The last "/" of `p` (npos when none), searched the way memchr is, not a
// byte at a time: every entry's path is searched.
size_t LastSlash(std::string_view p) {
  const void* at = p.empty() ? nullptr : ::memrchr(p.data(), '/', p.size());
  return at == nullptr
             ? std::string_view::npos
             : static_cast<size_t>(static_cast<const char*>(at) - p.data());
}

// The part of `path` before its last "/" at `slash`; "" when there is none.
std::string_view ParentAt(std::string_view path, size_t slash) {
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash);
}

// What a walk reports, handed from the walking thread to one consumer
// thread in the order the walk made it: entry and end events and the hook
// calls that come with them. The consumer applies each in that order, so
// the scan's state goes through exactly the steps one thread would take,
// while the walk goes on listing.
//
// Records are gathered in chunks and handed over a chunk at a time; at
// most kMaxQueued chunks wait, so a consumer that falls behind holds the
// walk back instead of growing the queue. When the consumer fails it keeps
// its first error, drops everything after it, and tells the walk to stop
// (Failed, and kErrRelayStopped from the hooks that post); Finish returns
// that error, which comes before anything the walk reported afterwards.
class Relay {
 public:
  enum class Op : uint8_t { kEntry, kEnd, kExcluded, kBatch, kPrepare, kRange };
  struct Rec {
    Op op;
    pathorder::Kind kind;
    uint32_t off;   // into the chunk's text
    uint32_t len;   // of the first text (a path)
    uint32_t len2;  // of the second text (a reason or code), right after
    uint64_t a;     // entry: size; batch: count
    uint64_t b;     // entry: modification time
  };
  struct Chunk {
    std::vector<Rec> recs;
    std::string text;
    std::string_view First(const Rec& r) const {
      return std::string_view(text).substr(r.off, r.len);
    }
    std::string_view Second(const Rec& r) const {
      return std::string_view(text).substr(r.off + r.len, r.len2);
    }
    bool empty() const { return recs.empty(); }
    void clear() {
      recs.clear();
      text.clear();
    }
  };
  using ConsumeFn = std::function<base::Error(const Chunk&)>;

  static constexpr size_t kChunkRecs = 2048;
  static constexpr size_t kChunkText = 128 << 10;
  static constexpr size_t kMaxQueued = 8;

  explicit Relay(ConsumeFn consume)
      : relay_([consume = std::move(consume)](Chunk& c) { return consume(c); },
               kMaxQueued) {}

  bool Failed() const { return relay_.Failed(); }

  // Adds one record; false when the consumer already failed.
  bool Post(Op op, std::string_view first, std::string_view second = {},
            pathorder::Kind kind = pathorder::kKindFile, uint64_t a = 0,
            uint64_t b = 0) {
    if (Failed()) return false;
    Chunk& c = relay_.current();
    c.recs.push_back(Rec{op, kind, static_cast<uint32_t>(c.text.size()),
                         static_cast<uint32_t>(first.size()),
                         static_cast<uint32_t>(second.size()), a, b});
    c.text.append(first);
    c.text.append(second);
    if (c.recs.size() >= kChunkRecs || c.text.size() >= kChunkText) {
      relay_.Ship();
    }
    return true;
  }

  // Returns once the consumer applied everything posted so far (and is
  // idle), so the caller may touch what the consumer writes; false when
  // the consumer failed.
  bool Barrier() { return relay_.Barrier(); }

  // Hands over what is left, waits for the consumer to apply it and ends
  // its thread; the consumer's first error.
  base::Error Finish() { return relay_.Finish(); }

 private:
  base::BatchRelay<Chunk> relay_;
};

inline constexpr base::Sentinel kErrRelayStopped{
    "analysis: the scan's consumer stopped"};

// "unix:<dev>:<ino>" of the directory's own inode, links followed.
base::Result<std::string> IdentityOf(const std::string& path, bool* is_dir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  if (is_dir != nullptr) *is_dir = S_ISDIR(st.st_mode);
  return "unix:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The unavailable range that a failure to list a directory stands for, or
// nullopt when the failure must end the scan (a stop, or a directory
// outside the root or inside the workspace).
std::optional<RangeError> RangeOf(const base::Error& err,
                                  const std::string& root,
                                  const std::string& workspace) {
  if (scancontrol::IsStop(err)) return std::nullopt;
  const auto* pe = base::As<base::PathError>(err);
  if (pe == nullptr) return std::nullopt;
  // The source names directories relative to its root.
  std::string abs = base::PathIsAbs(pe->path())
                        ? base::PathClean(pe->path())
                        : base::PathJoin({root, pe->path()});
  if (!base::PathWithin(root, abs) || base::PathWithin(workspace, abs)) {
    return std::nullopt;
  }
  std::string code = "io_error";
  if (base::Is(err, base::kErrPermission)) {
    code = "permission_denied";
  } else if (base::Is(err, base::kErrNotExist)) {
    code = "not_found";
  }
  base::Result<std::string> rel = base::PathRel(root, abs);
  return RangeError{std::nullopt, cold::NormalizePath(rel ? *rel : "", true),
                    std::move(code)};
}

void AddRange(Result* r, RangeError range) {
  r->complete = false;
  ++r->error_count;
  if (r->unavailable_ranges.size() < kMaxRanges) {
    r->unavailable_ranges.push_back(std::move(range));
  }
}

// The walk's source with unreadable directories turned into unavailable
// ranges: the directory then lists as empty and the walk goes on.
class PartialSource final : public walker::DirectorySource,
                            public walker::PreparedDirectorySource {
 public:
  // `on_prepare` hears each directory before it is listed, `on_range` each
  // range (an error from either ends the walk).
  PartialSource(walker::DirectorySource* inner, std::string root,
                std::string workspace,
                std::function<base::Error(std::string_view dir)> on_prepare,
                std::function<base::Error(RangeError)> on_range)
      : inner_(inner),
        root_(std::move(root)),
        workspace_(std::move(workspace)),
        on_prepare_(std::move(on_prepare)),
        on_range_(std::move(on_range)) {}

  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             walker::EntryFn fn) override {
    return inner_->ListDirEntries(ctx, dir, fn);
  }

  base::Result<std::unique_ptr<walker::PreparedDirectory>> PrepareDirectory(
      const base::Context& ctx, std::string_view dir, int64_t budget) override {
    auto* prepared = dynamic_cast<walker::PreparedDirectorySource*>(inner_);
    if (prepared == nullptr) return base::Fail(kErrNotPrepared);
    if (on_prepare_) {
      if (base::Error err = on_prepare_(dir)) return base::Fail(err);
    }
    auto got = prepared->PrepareDirectory(ctx, dir, budget);
    if (got) return got;
    const base::Error& err = got.error();
    if (base::Error done = ctx.Err()) return base::Fail(done);
    std::optional<RangeError> range = RangeOf(err, root_, workspace_);
    if (!range) return base::Fail(err);
    if (base::Error e = on_range_(std::move(*range))) return base::Fail(e);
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
  std::string root_;
  std::string workspace_;
  std::function<base::Error(std::string_view)> on_prepare_;
  std::function<base::Error(RangeError)> on_range_;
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
      // The hooks run on the walking thread; what they change belongs to
      // the consumer, so with a relay they post to it in walk order (or,
      // when they need an answer at once, wait for it to catch up).
      so.on_excluded = [this](std::string_view path, std::string_view reason) {
        if (relay_ == nullptr) {
          RecordExclusion(path, reason);
        } else {
          relay_->Post(Relay::Op::kExcluded, path, reason);
        }
      };
      if (controller_) {
        scancontrol::Controller* c = controller_.get();
        so.on_directory_batch = [this, c](const std::string& dir,
                                          int64_t count) -> base::Error {
          const uint64_t n = count < 0 ? 0 : static_cast<uint64_t>(count);
          if (relay_ == nullptr) return c->Batch(dir, n);
          if (!relay_->Post(Relay::Op::kBatch, dir, {}, pathorder::kKindDir,
                            n)) {
            return kErrRelayStopped;
          }
          return {};
        };
        const bool forced = opts_.control->max_temporary_bytes > 0;
        so.check_temporary = [this, c, forced]() -> base::Error {
          if (relay_ != nullptr && !relay_->Barrier()) return kErrRelayStopped;
          return c->Check(forced);
        };
        if (meter_) {
          so.on_temporary_write = [this, m = meter_](uint64_t n) {
            if (relay_ != nullptr) relay_->Barrier();
            m->Add(n);
          };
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
    std::unique_ptr<Relay> relay;
    if (opts_.separate_consumer) {
      relay = std::make_unique<Relay>(
          [this](const Relay::Chunk& c) { return Apply(c); });
    }
    workspace_ = *ws;
    PartialSource partial(
        source, root_, *ws,
        [r = relay.get()](std::string_view dir) -> base::Error {
          if (r == nullptr || r->Post(Relay::Op::kPrepare, dir)) return {};
          return kErrRelayStopped;
        },
        [this, r = relay.get()](RangeError range) -> base::Error {
          if (r == nullptr) {
            AddRange(r_, std::move(range));
            return {};
          }
          if (r->Post(Relay::Op::kRange, range.path, range.code)) return {};
          return kErrRelayStopped;
        });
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
    base::Error walk_err;
    if (relay) {
      relay_ = relay.get();
      auto post = [r = relay.get()](const walker::WalkEvent& ev) {
        const bool ok =
            ev.type == walker::kWalkEnd
                ? r->Post(Relay::Op::kEnd, ev.info.path)
                : r->Post(Relay::Op::kEntry, ev.info.path, {}, ev.info.kind,
                          ev.info.size, ev.info.mod_time);
        return ok ? base::Error() : kErrRelayStopped;
      };
      walk_err = walker::WalkOrderedEvents(ctx_, partial, start_, wo, post);
      // The consumer's failure came first in walk order: whatever the walk
      // met after it is what stopping it caused.
      if (base::Error consumer_err = relay->Finish()) walk_err = consumer_err;
      relay_ = nullptr;
    } else {
      auto handler = [this](const walker::WalkEvent& ev) {
        return ev.type == walker::kWalkEnd
                   ? OnEnd(ev.info.path)
                   : OnEntry(ev.info.path, ev.info.kind, ev.info.size,
                             ev.info.mod_time);
      };
      walk_err = walker::WalkOrderedEvents(ctx_, partial, start_, wo, handler);
    }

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

  // Applies a chunk the walk handed over, record by record in walk order,
  // on the consumer thread.
  base::Error Apply(const Relay::Chunk& c) {
    for (const Relay::Rec& r : c.recs) {
      const std::string_view first = c.First(r);
      if (skip_to_end_) {
        // A directory whose listing failed part way lists as empty: what
        // the walk reported of it since then never happened.
        if (r.op != Relay::Op::kEnd || first != *skip_to_end_) continue;
        skip_to_end_.reset();
      }
      // The walk asks before each event; asked again here, a scope ended
      // by the consumer itself (from emit or progress) stops the scan at
      // the same event.
      if ((r.op == Relay::Op::kEntry || r.op == Relay::Op::kEnd) &&
          ctx_.Done()) {
        return ctx_.Err();
      }
      base::Error err;
      switch (r.op) {
        case Relay::Op::kEntry:
          err = OnEntry(first, r.kind, r.a, r.b);
          break;
        case Relay::Op::kEnd:
          err = OnEnd(first);
          break;
        case Relay::Op::kExcluded:
          RecordExclusion(first, c.Second(r));
          break;
        case Relay::Op::kBatch:
          err = controller_->Batch(first, r.a);
          if (err) {
            // As the walk's source would have taken it, had the hook
            // failed on the walking thread.
            if (base::Error done = ctx_.Err()) return done;
            std::optional<RangeError> range = RangeOf(err, root_, workspace_);
            if (!range) return err;
            AddRange(r_, std::move(*range));
            skip_to_end_ = preparing_;
            err = {};
          }
          break;
        case Relay::Op::kPrepare:
          preparing_.assign(first);
          break;
        case Relay::Op::kRange:
          AddRange(r_, RangeError{std::nullopt, std::string(first),
                                  std::string(c.Second(r))});
          break;
      }
      if (err) return err;
    }
    return {};
  }

  // The walk hands its paths in walk form already (its events' contract), so
  // they are used as they come, not normalized again: every entry passes
  // here.
  base::Error OnEnd(std::string_view walk_path) {
    path_.assign(walk_path);
    const size_t slash = LastSlash(path_);
    current_total_ = nullptr;  // the entry may go now
    uint64_t total = 0;
    if (auto it = totals_.find(path_); it != totals_.end()) {
      total = it->second;
      totals_.erase(it);
    }
    if (path_ != start_) {
      TotalOf(ParentAt(path_, slash)) += total;
      if ((opts_.depth == 0 || Depth(path_) <= opts_.depth) &&
          Admits(*top_dirs_, path_, total, pathorder::kKindDir)) {
        top_dirs_->Offer(MakeItem(path_, true, total, 0));
      }
    }
    return {};
  }

  base::Error OnEntry(std::string_view path, pathorder::Kind kind,
                      uint64_t size, uint64_t mod_time) {
    const bool is_dir = pathorder::IsDirKind(kind);
    const std::string_view parent = ParentAt(path, LastSlash(path));
    if (is_dir) {
      ++r_->summary.directories;
    } else {
      ++r_->summary.files;
      r_->summary.logical_bytes += size;
      TotalOf(parent) += size;
      if (Admits(*top_files_, path, size, kind)) {
        top_files_->Offer(MakeItem(path, false, size, mod_time));
      }
    }
    if (controller_) {
      if (base::Error err = controller_->Visit(parent, is_dir)) return err;
    }
    if (matcher_ && matcher_->Matches(path, kind)) {
      ++r_->match_count;
      Item item = MakeItem(path, is_dir, size, mod_time);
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

  // Whether `top` would keep MakeItem(path, ...) of this size. The walk's
  // paths are clean already (walk form), so the item's is "/" + path,
  // unless path climbs out with ".." (which the item's cleaning drops);
  // only then is the item built to find out.
  bool Admits(const TopHeap& top, std::string_view path, uint64_t size,
              pathorder::Kind kind) const {
    std::string_view rel = path;
    if (rel == ".." || rel.starts_with("../")) return top.Admits(size);
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    return top.Admits(size, rel, kind);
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
  // Set while the walk runs with a consumer thread (the hooks post to it).
  Relay* relay_ = nullptr;
  std::string workspace_;
  // The consumer's view: the directory the walk lists now, and one whose
  // records it drops up to its end event.
  std::string preparing_;
  std::optional<std::string> skip_to_end_;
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
