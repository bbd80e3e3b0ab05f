#include "zodoriduvi/overlayv2file/overlayv2file.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::overlayv2file {

constexpr base::Sentinel kErrMissingStore{
    "overlayv2file: missing cold or hot store",
    base::Category::kInvalidArgument};

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

Item FromCold(const pathorder::Entry& e, const coldv2file::ItemRecord& r,
              uint64_t size) {
  return Item{e.path,     e.kind, size,
              r.mod_time, r.mode, std::string(kSourceCold)};
}

// FromCold into `out`, taking the entry's path: a source fills its whole
// entry again on its next read, so the path need not be copied. The entry
// keeps out's old path buffer for that read, so a long stream allocates
// no path per item.
void TakeFromCold(pathorder::Entry&& e, const coldv2file::ItemRecord& r,
                  uint64_t size, Item* out) {
  out->path.swap(e.path);
  out->kind = e.kind;
  out->size = size;
  out->mod_time = r.mod_time;
  out->mode = r.mode;
  out->source.assign(kSourceCold);
}

Item FromHot(const hotv2::Record& r) {
  return Item{r.entry.path,     r.entry.kind, r.entry.size,
              r.entry.mod_time, r.entry.mode, std::string(kSourceHot)};
}

// The cold side of a merge.
class ColdItems {
 public:
  virtual ~ColdItems() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<bool> Next(Item* out) = 0;
};

// A cold source whose items carry `entry` and `item`, as merge items;
// with kFilesOnly, directories are left out (the timeline shows files).
template <typename ColdSource, typename ColdItem, bool kFilesOnly = false>
class ColdAdapter final : public ColdItems {
 public:
  explicit ColdAdapter(std::unique_ptr<ColdSource> s) : s_(std::move(s)) {}
  base::Error Close() override { return s_->Close(); }
  base::Result<bool> Next(Item* out) override {
    while (true) {
      auto more = s_->Next(&c_);
      if (!more || !*more) return more;
      if (kFilesOnly && pathorder::IsDirKind(c_.entry.kind)) continue;
      TakeFromCold(std::move(c_.entry), c_.item, c_.item.size, out);
      return true;
    }
  }

 private:
  std::unique_ptr<ColdSource> s_;
  ColdItem c_;
};

using ColdDirAdapter =
    ColdAdapter<coldv2file::DirEntrySource, coldv2file::DirEntry>;
using ColdSearchAdapter =
    ColdAdapter<coldv2file::SNameCandidateSource, coldv2file::SNameCandidate>;
using ColdTimelineAdapter =
    ColdAdapter<coldv2file::TimelineSource, coldv2file::TimelineItem, true>;

// The hiding rules for a cold item.
base::Result<bool> HiddenByHot(const hotv2::Store& hot, const Item& item) {
  if (hot.IsVerifiedEmpty()) return false;
  auto exact = hot.HasExactTombstone(item.path);
  if (!exact) return base::Fail(exact.error());
  if (*exact) return true;
  auto subtree = hot.HasCoveringSubtreeTombstone(item.path);
  if (!subtree) return base::Fail(subtree.error());
  if (*subtree) return true;
  auto rec = hot.RecordForPath(item.path, item.kind);
  if (!rec) return base::Fail(rec.error());
  return rec->has_value() && (*rec)->kind == hotv2::kMutationUpsert;
}

// Merges a cold and a hot stream; `hot_first(hot, cold)` decides between
// two present items (the path-order merge also drops a cold item under the
// hot item's key).
class MergedSource final : public Source {
 public:
  enum class Order { kPath, kTimeline };
  MergedSource(const hotv2::Store& hot, std::unique_ptr<ColdItems> cold,
               hotv2::RecordSourcePtr hot_records, int64_t limit, Order order)
      : hot_(hot),
        cold_src_(std::move(cold)),
        hot_src_(std::move(hot_records)),
        limit_(limit),
        order_(order) {}
  ~MergedSource() override { base::IgnoreError(Close()); }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    base::Error c = cold_src_->Close();
    base::Error h = hot_src_->Close();
    return c ? c : h;
  }

  base::Result<bool> Next(Item* out) override {
    if (closed_ || (limit_ > 0 && emitted_ >= limit_)) return false;
    if (!loaded_) {
      loaded_ = true;
      if (base::Error e = LoadCold()) return base::Fail(e);
      if (base::Error e = LoadHot()) return base::Fail(e);
    }
    if (!cold_ && !hot_item_) return false;
    if (!hot_item_) return Emit(false, out);
    if (!cold_) return Emit(true, out);
    if (order_ == Order::kTimeline) return Emit(TimelineLess(), out);
    pathorder::SortableKeyInto(&cold_key_, cold_->path, cold_->kind);
    pathorder::SortableKeyInto(&hot_key_, hot_item_->path, hot_item_->kind);
    if (cold_key_ == hot_key_) {
      if (base::Error e = LoadCold()) return base::Fail(e);
      return Emit(true, out);
    }
    return Emit(!(cold_key_ < hot_key_), out);
  }

 private:
  // timelineItemLess(hot, cold): newer first, equal times in path order,
  // the cold item first on a full tie.
  bool TimelineLess() const {
    if (hot_item_->mod_time != cold_->mod_time) {
      return hot_item_->mod_time > cold_->mod_time;
    }
    return pathorder::Compare(hot_item_->path, hot_item_->kind, cold_->path,
                              cold_->kind) < 0;
  }

  base::Result<bool> Emit(bool hot, Item* out) {
    if (!hot) {
      // A cold item goes out by swaps, and the next one is read into what
      // out held: its path buffer goes back to the cold source, which fills
      // it in place, so a long merge allocates no path per item.
      Item& c = *cold_;
      out->path.swap(c.path);
      out->kind = c.kind;
      out->size = c.size;
      out->mod_time = c.mod_time;
      out->mode = c.mode;
      out->source.assign(c.source);
      if (base::Error e = LoadCold()) return base::Fail(e);
      ++emitted_;
      return true;
    }
    Item taken = std::move(*hot_item_);
    if (base::Error e = LoadHot()) return base::Fail(e);
    ++emitted_;
    *out = std::move(taken);
    return true;
  }

  // Reads the next cold item that the hot store does not hide into the
  // one in hand, if any; none is left in hand at the end or after an
  // error.
  base::Error LoadCold() {
    if (!cold_) cold_.emplace();
    Item& item = *cold_;
    while (true) {
      auto more = cold_src_->Next(&item);
      if (!more || !*more) {
        cold_.reset();
        return more ? base::Error() : more.error();
      }
      auto hidden = HiddenByHot(hot_, item);
      if (!hidden) {
        cold_.reset();
        return hidden.error();
      }
      if (!*hidden) return {};
    }
  }

  base::Error LoadHot() {
    hot_item_.reset();
    hotv2::Record rec;
    while (true) {
      auto more = hot_src_->Next(rec);
      if (!more) return more.error();
      if (!*more) return {};
      if (rec.kind != hotv2::kMutationUpsert) continue;
      if (order_ == Order::kTimeline && pathorder::IsDirKind(rec.entry.kind))
        continue;
      auto covered = hot_.HasCoveringSubtreeTombstone(rec.entry.path);
      if (!covered) return covered.error();
      if (*covered) continue;
      hot_item_ = FromHot(rec);
      return {};
    }
  }

  const hotv2::Store& hot_;
  std::unique_ptr<ColdItems> cold_src_;
  hotv2::RecordSourcePtr hot_src_;
  int64_t limit_;
  Order order_;
  std::optional<Item> cold_, hot_item_;
  std::string cold_key_, hot_key_;
  int64_t emitted_ = 0;
  bool loaded_ = false;
  bool closed_ = false;
};

// The merged source of an opened cold source and the hot side's answer;
// the cold source is closed when the hot side failed to open.
template <typename Adapter, typename ColdSource>
base::Result<std::unique_ptr<Source>> Merge(
    const hotv2::Store& hot_store, std::unique_ptr<ColdSource> cold,
    base::Result<hotv2::RecordSourcePtr> hot, int64_t limit,
    MergedSource::Order order) {
  if (!hot) {
    base::IgnoreError(cold->Close());
    return base::Fail(hot.error());
  }
  return std::unique_ptr<Source>(
      new MergedSource(hot_store, std::make_unique<Adapter>(std::move(cold)),
                       std::move(*hot), limit, order));
}

// ---- cleanup ----

struct HotCleanupState {
  std::map<std::string, hotv2::Record> upserts;  // by entry path
  std::vector<std::string> subtrees;

  bool HiddenBySubtree(std::string_view path, pathorder::Kind kind) const {
    for (const std::string& t : subtrees) {
      if (pathorder::IsInSubtree(path, kind, t)) return true;
    }
    return false;
  }
};

base::Result<HotCleanupState> BuildHotCleanupState(const hotv2::Store& hot) {
  HotCleanupState st;
  if (hot.IsVerifiedEmpty()) return st;
  auto records = hot.ScanAllRecords();
  if (!records) return base::Fail(records.error());
  for (hotv2::Record& r : *records) {
    switch (r.kind) {
      case hotv2::kMutationUpsert:
        st.upserts[r.entry.path] = std::move(r);
        break;
      case hotv2::kMutationExactTombstone:
        st.upserts.erase(r.path);
        break;
      case hotv2::kMutationSubtreeTombstone:
        st.subtrees.push_back(pathorder::NormalizeWalkedPath(r.path));
        break;
    }
  }
  for (auto it = st.upserts.begin(); it != st.upserts.end();) {
    if (st.HiddenBySubtree(it->second.entry.path, it->second.entry.kind)) {
      it = st.upserts.erase(it);
    } else {
      ++it;
    }
  }
  return st;
}

// Items compare with their kind, so an empty directory "a/" still comes
// after an empty file "b" (a directory's files first). A resume path that
// ends in "/" names a directory, any other a file (see MarkResumeDirectory).
bool CleanupAfterResume(uint64_t size, std::string_view path,
                        pathorder::Kind kind, uint64_t resume_size,
                        std::string_view resume_path) {
  if (resume_path.empty()) return true;
  if (size != resume_size) return size < resume_size;
  pathorder::Kind resume_kind = pathorder::kKindFile;
  if (resume_path.back() == '/') {
    resume_kind = pathorder::kKindDir;
    resume_path.remove_suffix(1);
  }
  return pathorder::Compare(path, kind, resume_path, resume_kind) > 0;
}

// An entry resume path without the "/" mark names the entry of that path,
// whichever kind it has: a directory's gets the mark, from the hot side's
// upsert or else from the cold index.
base::Result<std::string> MarkResumeDirectory(const coldv2file::Snapshot* cold,
                                              const HotCleanupState& state,
                                              std::string resume) {
  if (resume.empty() || resume.back() == '/') return resume;
  bool is_dir = false;
  auto hot = state.upserts.find(pathorder::NormalizeWalkedPath(resume));
  if (hot != state.upserts.end()) {
    is_dir = pathorder::IsDirKind(hot->second.entry.kind);
  } else {
    auto d = coldv2file::AfterPathIsDirectory(cold, resume);
    if (!d) return base::Fail(d.error());
    is_dir = *d;
  }
  if (is_dir) resume.push_back('/');
  return resume;
}

// A cold record under its own key holds an upsert or an exact tombstone.
base::Result<bool> ReplacedInHot(const hotv2::Store& hot, const Item& item) {
  if (hot.IsVerifiedEmpty()) return false;
  auto rec = hot.RecordForPath(item.path, item.kind);
  if (!rec) return base::Fail(rec.error());
  return rec->has_value() && ((*rec)->kind == hotv2::kMutationUpsert ||
                              (*rec)->kind == hotv2::kMutationExactTombstone);
}

// Reads `src` into `out` until it holds `max` items (0 or less: all),
// leaving out the items `skip` names and those the hot side hides or
// replaces; closes `src`.
template <typename Skip>
base::Error CollectCleanup(coldv2file::CleanupSource& src,
                           const hotv2::Store& hot,
                           const HotCleanupState& state, int64_t max, Skip skip,
                           std::vector<CleanupEntry>* out) {
  out->reserve(static_cast<size_t>(std::clamp<int64_t>(max, 0, 1024)));
  coldv2file::CleanupItem c;
  base::Error err;
  while (!(max > 0 && static_cast<int64_t>(out->size()) >= max)) {
    auto more = src.Next(&c);
    if (!more) {
      err = more.error();
      break;
    }
    if (!*more) break;
    Item item = FromCold(c.entry, c.item, c.size);
    if (state.HiddenBySubtree(item.path, item.kind)) continue;
    if (skip(item)) continue;
    auto replaced = ReplacedInHot(hot, item);
    if (!replaced) {
      err = replaced.error();
      break;
    }
    if (*replaced) continue;
    out->push_back({std::move(item), c.item_index});
  }
  base::Error close_err = src.Close();
  return err ? err : close_err;
}

// Whether a resume path names a directory: a trailing "/" says so; else the
// hot store's record of it, else the cold index's.
base::Result<bool> ResumesAfterDirectory(const coldv2file::Snapshot* cold,
                                         const hotv2::Store& hot,
                                         std::string_view after_path) {
  if (after_path.empty()) return false;
  if (after_path.back() == '/') return true;
  auto rec = hot.RecordForPath(after_path, pathorder::kKindDir);
  if (!rec) return base::Fail(rec.error());
  if (rec->has_value() && pathorder::IsDirKind((*rec)->entry.kind)) {
    return true;
  }
  return coldv2file::AfterPathIsDirectory(cold, after_path);
}

// The resume path with exactly one "/" after it when it names a directory.
std::string ResumePath(std::string_view after_path, bool is_dir) {
  std::string resume(after_path);
  if (is_dir) {
    while (!resume.empty() && resume.back() == '/') resume.pop_back();
    if (!resume.empty()) resume.push_back('/');
  }
  return resume;
}

}  // namespace

// ---- operations ----

base::Result<std::unique_ptr<Source>> Snapshot::ListDirSource(
    std::string_view dir_in, const ListDirOptions& options) const {
  if (cold_ == nullptr || hot_ == nullptr) return base::Fail(kErrMissingStore);
  const std::string dir = pathorder::NormalizeWalkedPath(dir_in);
  auto after_dir = ResumesAfterDirectory(cold_, *hot_, options.after_path);
  if (!after_dir) return base::Fail(after_dir.error());
  // Both sides resume after the same key, even when only one of them knows
  // the resume path as a directory.
  coldv2file::ListDirOptions cold_opts;
  cold_opts.after_path = ResumePath(options.after_path, *after_dir);
  auto cold = cold_->ListDirSource({dir, pathorder::kKindDir}, cold_opts);
  if (!cold) return base::Fail(cold.error());
  return Merge<ColdDirAdapter>(
      *hot_, std::move(*cold),
      hot_->ListDirSource(dir, {cold_opts.after_path, kNoLimit}), options.limit,
      MergedSource::Order::kPath);
}

base::Result<std::unique_ptr<Source>> Snapshot::PrefixSource(
    std::string_view prefix, const SearchOptions& options) const {
  coldv2file::SNameQuery q;
  q.prefix = std::string(prefix);
  return SearchSource(std::move(q), options);
}

base::Result<std::unique_ptr<Source>> Snapshot::ContainsSource(
    std::string_view fragment, const SearchOptions& options) const {
  coldv2file::SNameQuery q;
  q.contains = std::string(fragment);
  return SearchSource(std::move(q), options);
}

base::Result<std::unique_ptr<Source>> Snapshot::ExtensionSource(
    std::string_view extension, const SearchOptions& options) const {
  coldv2file::SNameQuery q;
  q.extension = std::string(extension);
  return SearchSource(std::move(q), options);
}

base::Result<std::unique_ptr<Source>> Snapshot::RegexSource(
    std::string_view pattern, const SearchOptions& options) const {
  coldv2file::SNameQuery q;
  q.regex = std::string(pattern);
  return SearchSource(std::move(q), options);
}

base::Result<std::unique_ptr<Source>> Snapshot::SearchSource(
    coldv2file::SNameQuery q, const SearchOptions& options) const {
  if (cold_ == nullptr || hot_ == nullptr) return base::Fail(kErrMissingStore);
  q.after_path = options.after_path;
  q.dir = options.dir;
  q.page_hint = options.page_hint > 0 ? options.page_hint : options.limit;
  q.limit = 0;
  q.exhaustive = options.exhaustive;
  q.paths_only = options.paths_only;
  q.plan.clear();
  q.metrics = nullptr;
  if (q.extension.empty()) q.extension = options.extension;
  auto after_dir = ResumesAfterDirectory(cold_, *hot_, options.after_path);
  if (!after_dir) return base::Fail(after_dir.error());
  q.after_directory = *after_dir;
  auto cold = coldv2file::SearchSName(cold_, q);
  if (!cold) return base::Fail(cold.error());

  const std::string resume = ResumePath(options.after_path, q.after_directory);
  hotv2::SearchOptions hot_opts{resume, q.dir, q.extension, kNoLimit};
  base::Result<hotv2::RecordSourcePtr> hot = base::Fail(base::Error());
  if (!q.prefix.empty()) {
    hot = hot_->PrefixSource(q.prefix, hot_opts);
  } else if (!q.regex.empty()) {
    hot = hot_->RegexSource(q.regex, hot_opts);
  } else if (q.extension.empty() || !q.contains.empty()) {
    hot = hot_->ContainsSource(q.contains, hot_opts);
  } else {
    hot = hot_->ExtensionSource(q.extension, hot_opts);
  }
  return Merge<ColdSearchAdapter>(*hot_, std::move(*cold), std::move(hot),
                                  options.limit, MergedSource::Order::kPath);
}

base::Result<bool> Snapshot::ResumesRightAfter(std::string_view path,
                                               pathorder::Kind kind,
                                               bool cold_file) const {
  if (cold_ == nullptr || hot_ == nullptr) return false;
  // The root resumes at the top; a path in another form is normalised by
  // the resume and may land elsewhere.
  if (path.empty() || path.front() == '/' || !pathorder::IsNormalized(path)) {
    return false;
  }
  // "p/" names the directory's key on both sides.
  if (pathorder::IsDirKind(kind)) return true;
  // "p" resumes after the directory p on the hot side when the hot store
  // holds a record under its directory key, on both sides when the cold
  // index knows p as a directory only.
  if (!hot_->IsVerifiedEmpty()) {
    auto rec = hot_->RecordForPath(path, pathorder::kKindDir);
    if (!rec) return base::Fail(rec.error());
    if (rec->has_value()) return false;
  }
  // A file of the cold index resolves to its own key: the look-up, a
  // search through the path samples, is spared.
  if (cold_file) return true;
  auto dir = coldv2file::AfterPathIsDirectory(cold_, path);
  if (!dir) return base::Fail(dir.error());
  return !*dir;
}

base::Result<std::unique_ptr<Source>> Snapshot::TimelineSource(
    const TimelineOptions& o) const {
  if (cold_ == nullptr || hot_ == nullptr) return base::Fail(kErrMissingStore);
  coldv2file::TimelineQueryOptions co;
  co.dir = o.dir;
  co.before = o.before;
  co.after = o.after;
  co.after_mod_time = o.after_mod_time;
  co.after_path = o.after_path;
  auto cold = coldv2file::OpenTimelineSource(cold_, co);
  if (!cold) return base::Fail(cold.error());
  hotv2::TimelineOptions ho;
  ho.limit = kNoLimit;
  ho.before = o.before;
  ho.after = o.after;
  ho.after_mod_time = o.after_mod_time;
  ho.after_path = o.after_path;
  ho.dir = o.dir;
  return Merge<ColdTimelineAdapter>(*hot_, std::move(*cold),
                                    hot_->TimelineSource(ho), o.limit,
                                    MergedSource::Order::kTimeline);
}

base::Result<CleanupView> Snapshot::Cleanup(std::string_view dir_in,
                                            const CleanupOptions& o) const {
  if (cold_ == nullptr || hot_ == nullptr) return base::Fail(kErrMissingStore);
  auto state = BuildHotCleanupState(*hot_);
  if (!state) return base::Fail(state.error());
  const std::string dir = pathorder::NormalizeWalkedPath(dir_in);
  auto entry_resume = MarkResumeDirectory(cold_, *state, o.after_entry_path);
  if (!entry_resume) return base::Fail(entry_resume.error());
  CleanupView view;

  // Entries: direct children of dir.
  std::map<std::string, const hotv2::Record*> hot_children;
  for (const auto& [path, rec] : state->upserts) {
    if (pathorder::IsDirectChild(rec.entry.path, rec.entry.kind, dir)) {
      hot_children[path] = &rec;
    }
  }
  {
    coldv2file::CleanupQueryOptions co;
    co.after_entry_size = o.after_entry_size;
    co.after_entry_path = o.after_entry_path;
    auto src = coldv2file::OpenCleanupEntrySource(cold_, dir, co);
    if (!src) return base::Fail(src.error());
    const int64_t stop =
        o.limit > 0 ? o.limit + static_cast<int64_t>(hot_children.size()) : 0;
    if (base::Error e = CollectCleanup(
            **src, *hot_, *state, stop,
            [&](const Item& item) { return hot_children.count(item.path) > 0; },
            &view.entries)) {
      return base::Fail(e);
    }
  }
  for (const auto& [path, rec] : hot_children) {
    if (CleanupAfterResume(rec->entry.size, rec->entry.path, rec->entry.kind,
                           o.after_entry_size, *entry_resume)) {
      view.entries.push_back({FromHot(*rec), 0});
    }
  }
  std::stable_sort(view.entries.begin(), view.entries.end(),
                   [](const CleanupEntry& a, const CleanupEntry& b) {
                     if (a.item.size != b.item.size)
                       return a.item.size > b.item.size;
                     return pathorder::Compare(a.item.path, a.item.kind,
                                               b.item.path, b.item.kind) < 0;
                   });
  if (!entry_resume->empty()) {
    std::erase_if(view.entries, [&](const CleanupEntry& e) {
      return !CleanupAfterResume(e.item.size, e.item.path, e.item.kind,
                                 o.after_entry_size, *entry_resume);
    });
  }
  if (o.limit > 0 && static_cast<int64_t>(view.entries.size()) > o.limit) {
    view.entries.resize(static_cast<size_t>(o.limit));
  }

  // Top files: cold non-directories below dir, in the cold order.
  {
    coldv2file::CleanupQueryOptions co;
    co.after_top_file_size = o.after_top_file_size;
    co.after_top_file_path = o.after_top_file_path;
    auto src = coldv2file::OpenCleanupTopFileSource(cold_, dir, co);
    if (!src) return base::Fail(src.error());
    const int64_t want = o.top_file_limit == 0 ? 5 : o.top_file_limit;
    if (base::Error e = CollectCleanup(
            **src, *hot_, *state, want,
            [&](const Item& item) {
              return !CleanupAfterResume(item.size, item.path, item.kind,
                                         o.after_top_file_size,
                                         o.after_top_file_path);
            },
            &view.top_files)) {
      return base::Fail(e);
    }
  }
  return view;
}

}  // namespace zodoriduvi::overlayv2file
