/*
 * Turns a name query on an open snapshot into a stream of candidates. SearchSName normalises the
 * query and asks the candidate cache first; otherwise SearchSNameUncached resolves the resume
 * cursor to a sort key, narrows the records to ranges, lets ChooseNamePlan pick a plan and opens
 * the matching source. An accelerator that cannot be opened, or postings that fail midway, give
 * way to the ordered scan. The queries share one NameSearchState, which holds the file handles,
 * the accelerators and the cache settings. ConfigureSearch has to run before the cache takes part,
 * because a state starts without a cache scope.
 */
#include "zodoriduvi/coldv2file/plans.h"

#include <fmt/format.h>

#include <map>

#include "base/fileinfo.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

// ---- state ----

namespace {

// The compact path records, when present and matching item.bin's count:
// missing (an index built before they existed, or one whose name file
// outgrew them) or not matching, the item records serve.
std::unique_ptr<InputFile> OpenItemPaths(const std::string& dir,
                                         uint64_t items) {
  return OpenCompactFile(base::PathAppend(dir, kItemPathFile), kItemPathMagic,
                         kItemPathRecordSize, items);
}

// dir.name.bin, when present with its header.
std::unique_ptr<InputFile> OpenDirNames(const std::string& dir,
                                        uint64_t* size) {
  // The size is written only on success, so a caller may use it only with a non-null result. A
  // file that opens but has an unreadable or wrong header, or is shorter than a header, is closed
  // and treated like a missing one.
  auto f = InputFile::Open(base::PathAppend(dir, kDirNameFile));
  if (!f) return nullptr;
  auto h = (*f)->ReadHeader();
  auto n = (*f)->Size();
  if (!h || !n || ValidateHeader(*h, kDirNameMagic, 0) || *n < kHeaderSize) {
    base::IgnoreError((*f)->Close());
    return nullptr;
  }
  *size = *n;
  return std::move(*f);
}

}  // namespace

// Runs under mu_ so that concurrent first queries open the pair once. The closed_ test pairs with
// Close, which sets the flag under the same lock: either the files are stored before that and
// Close finds them, or nothing is opened any more.
void NameSearchState::OpenParentFiles() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (parents_tried_ || closed_) return;
  // Set before the first open, so a failure is remembered too and later queries don't probe the
  // disk again.
  parents_tried_ = true;
  // Both or neither: either alone builds no path.
  uint64_t size = 0;
  auto dir_names = OpenDirNames(dir_, &size);
  if (dir_names == nullptr) return;
  auto parents =
      OpenCompactFile(base::PathAppend(dir_, kItemParentFile), kItemParentMagic,
                      kItemParentRecordSize, primary->Count());
  if (parents == nullptr) {
    base::IgnoreError(dir_names->Close());
    return;
  }
  // The members are filled only once both files are open. Readers rely on this: a non-null
  // item_parents_ means dir_names_ and its size are set as well.
  dir_names_ = std::move(dir_names);
  dir_names_size_ = size;
  item_parents_ = std::move(parents);
}

// OpenParentFiles takes and drops mu_ itself, and the mutex is not recursive, so the lock here
// must come after that call.
bool NameSearchState::HasParentFiles() const {
  OpenParentFiles();
  std::lock_guard<std::mutex> lock(mu_);
  return item_parents_ != nullptr;
}

// Returns a state even when files are missing. A stem failure is kept in open_error, which
// SearchSNameUncached reports for each query; a names file that cannot be opened or sized just
// leaves names null. primary and sname are borrowed from the snapshot, which must outlive their
// use.
std::shared_ptr<NameSearchState> NameSearchState::Open(Snapshot& s) {
  auto st = std::make_shared<NameSearchState>();
  st->primary = &s.primary();
  st->dir_ = s.dir();
  st->sname = &s.sname();
  auto stems = StemFiles::Open(s.dir());
  if (!stems) {
    st->open_error = stems.error();
  } else {
    st->stems = std::move(*stems);
  }
  auto names = InputFile::Open(base::PathAppend(s.dir(), kNameFile));
  if (names) {
    auto size = (*names)->Size();
    // The handle is kept only together with its size, so names and names_size are set as a pair.
    if (size) {
      st->names = std::move(*names);
      st->names_size = *size;
    } else {
      base::IgnoreError((*names)->Close());
    }
  }
  st->item_paths = OpenItemPaths(s.dir(), s.primary().Count());
  const Manifest& m = s.manifest();
  const uint64_t records = s.sname().RecordCount();
  // A null filter or postings pointer is how the planner learns that an accelerator can't be used;
  // the failure itself goes only to the snapshot's diagnostics.
  if (m.name_filter.present) {
    auto f = NameFilterReader::Open(s.dir(), m.name_filter, records);
    if (f) {
      st->filter = std::move(*f);
    } else {
      s.AddAcceleratorDiagnostic(f.error().Message());
    }
  }
  if (m.name_postings.present) {
    auto p = NamePostingsReader::Open(s.dir(), m.name_postings, records);
    if (p) {
      st->postings = std::move(*p);
    } else {
      s.AddAcceleratorDiagnostic(p.error().Message());
    }
  }
  return st;
}

NameSearchState::~NameSearchState() { base::IgnoreError(Close()); }

// Closing twice is harmless: the second call returns no error at once, even while the first is
// still at work. mu_ is released between the two locked parts, so that waiting for the scans does
// not block threads that need the lock.
base::Error NameSearchState::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Scan threads still reading these files end before the files close.
  live_scans.StopAll();
  base::Error first;
  // Keeps the first failure but goes on, so one file that fails to close does not leave the later
  // ones open.
  auto step = [&](base::Error e) {
    if (e && !first) first = std::move(e);
  };
  if (filter) step(filter->Close());
  if (postings) step(postings->Close());
  if (stems.text) step(stems.Close());
  if (names) step(names->Close());
  if (item_paths) step(item_paths->Close());
  std::lock_guard<std::mutex> lock(mu_);
  // These two may have been opened by a query at any time before closed_ was set, hence the lock
  // is taken again to read them.
  for (auto* f : {&dir_names_, &item_parents_}) {
    if (*f != nullptr) step((*f)->Close());
  }
  return first;
}

void NameSearchState::PostingsDamaged(const Snapshot& snapshot,
                                      const base::Error& failure) {
  // exchange returns the old value, so of several queries failing at once only the first gets past
  // here and adds a diagnostic.
  if (postings_damaged_.exchange(true)) return;
  snapshot.AddAcceleratorDiagnostic(failure.Message());
}

// Hands out a copy, so a query works with one consistent set of settings and keeps the cache scope
// alive while set_settings replaces them.
NameSearchState::Settings NameSearchState::settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

void NameSearchState::set_settings(Settings s) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::move(s);
}

// The reader gets raw pointers to this state's files, so the state must stay open for as long as
// the reader is used.
QueryPaths NameSearchState::Paths(const PrimaryReader& p,
                                  bool paths_only) const {
  QueryPaths paths(p, names.get(), names_size, kQueryNameBlocks,
                   kQueryItemBlocks, item_paths.get());
  paths.set_paths_only(paths_only);
  if (paths_only) {
    // Opened for the first query that prints paths alone: the others
    // never read them.
    OpenParentFiles();
    std::lock_guard<std::mutex> lock(mu_);
    // Testing one pointer is enough, because OpenParentFiles sets both or neither.
    if (item_parents_ != nullptr) {
      paths.set_parent_files(dir_names_.get(), dir_names_size_,
                             item_parents_.get());
    }
  }
  return paths;
}

std::shared_ptr<NameSearchState> SearchStateOf(const Snapshot& snapshot) {
  if (snapshot.search_state()) return snapshot.search_state();
  // Only a snapshot made without OpenSnapshot lacks one; give it a state of
  // its own for this query.
  return NameSearchState::Open(const_cast<Snapshot&>(snapshot));
}

// ---- resume keys ----

base::Result<std::string> ResolveAfterKey(const PrimaryReader& primary,
                                          QueryPaths& paths,
                                          std::string_view cursor) {
  // The cursor is an exact stored path: " b" and "b " are not "b".
  const std::string path = pathorder::NormalizeWalkedPath(cursor);
  // An empty key means no cursor: the search then starts at the beginning.
  if (path.empty()) return std::string();
  std::string k;
  // The file is tried before the directory, so a path held as both resolves to the file. If "docs"
  // is held only as a directory, the first round finds no equal key, the second does, and the
  // directory key is returned.
  for (pathorder::Kind kind : {pathorder::kKindFile, pathorder::kKindDir}) {
    const std::string key = pathorder::SortableKey(path, kind);
    auto lb = LowerBoundKey(primary, paths, key, nullptr);
    if (!lb) return base::Fail(lb.error());
    // The lower bound is merely the first entry not below the key, or Count() when there is none.
    // The entry's own key is rebuilt and compared to tell an exact hit from a neighbour.
    if (*lb < primary.Count()) {
      auto e = paths.Read(*lb);
      if (!e) return base::Fail(e.error());
      pathorder::SortableKeyInto(&k, e->path, e->kind);
      if (k == key) return key;
    }
  }
  // A path the index does not hold still gets a key, since a position in the order is enough to
  // resume from.
  return pathorder::SortableKey(path, pathorder::kKindFile);
}

namespace {

base::Result<std::string> QueryResumeKey(const PrimaryReader& primary,
                                         QueryPaths& paths,
                                         const SNameQuery& q) {
  if (q.after_path.empty()) return std::string();
  auto key = ResolveAfterKey(primary, paths, q.after_path);
  if (!key) return key;
  // A caller that knows the cursor is a directory overrides the lookup, which would prefer a file
  // of the same path. Lookup errors are still reported first.
  if (q.after_directory) {
    return pathorder::SortableKey(q.after_path, pathorder::kKindDir);
  }
  return key;
}

// Picks the longer literal, as it narrows more: contains "report" with prefix "re" gives "report".
// At equal length the prefix wins. The planner and the filter window both use this choice, so the
// sampled filter is tested with the token the scan will use.
std::string QueryToken(const SNameQuery& q) {
  return q.contains.size() > q.prefix.size() ? q.contains : q.prefix;
}

// Leaves the record ranges unset. SearchSNameUncached adds them; for a cached list the directory
// and resume key alone limit the results.
NameSearchBounds MakeBounds(const SNameQuery& q, std::string after_key) {
  NameSearchBounds b;
  if (!q.dir.empty()) b.dir = {q.dir, pathorder::kKindDir};
  b.after_key = std::move(after_key);
  return b;
}

// ---- the sorted-prefix source ----

class SortedPrefixSource final : public SNameCandidateSource {
 public:
  // Takes over the sorted index, the temporary directory and the merge, and releases them in
  // Close. The two readers are only referenced, so the snapshot must outlive this source.
  SortedPrefixSource(const PrimaryReader& primary, const SNameReader& sname,
                     QueryPaths paths, SNameQuery query,
                     NameSearchBounds bounds,
                     std::unique_ptr<SortedSName> sorted, base::TempDir tmp,
                     std::unique_ptr<MergedSortedRunSource> merged)
      : primary_(primary),
        sname_(sname),
        paths_(std::move(paths)),
        query_(std::move(query)),
        bounds_(std::move(bounds)),
        sorted_(std::move(sorted)),
        tmp_(std::move(tmp)),
        merged_(std::move(merged)) {}
  ~SortedPrefixSource() override { base::IgnoreError(Close()); }

  base::Result<bool> Next(SNameCandidate* out) override {
    // A limit of 0 means no limit. With a limit of 2, the third call stops here without reading
    // on.
    if (closed_ || (query_.limit > 0 && emitted_ >= query_.limit)) return false;
    while (true) {
      uint64_t item = 0;
      auto more = merged_->Next(&text_, &item);
      if (!more) return base::Fail(more.error());
      if (!*more) return false;
      ItemRecord rec;
      auto entry = paths_.Read(item, &rec);
      if (!entry) return base::Fail(entry.error());
      // Tested before the stem is read, so an entry outside the directory or before the resume
      // point costs no stem read and does not count towards the limit.
      if (!bounds_.MatchesPath(entry->path, entry->kind)) continue;
      // The item number doubles as the record number: the stem record at a position belongs to the
      // item at that position.
      auto stem = sname_.ReadRecord(item);
      if (!stem) return base::Fail(stem.error());
      ++emitted_;
      out->record_id = stem->record_id;
      out->item_index = item;
      out->entry = std::move(*entry);
      out->item = rec;
      out->stem = std::move(stem->stem);
      out->extension = std::move(stem->extension);
      return true;
    }
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // The merge is closed before the temporary directory that holds its run files is given up, and
    // before the sorted index. The first error is returned, but the later steps still run.
    base::Error first = merged_->Close();
    base::Error e = sorted_->Close();
    if (!first) first = e;
    { base::TempDir gone = std::move(tmp_); }
    return first;
  }

 private:
  const PrimaryReader& primary_;
  const SNameReader& sname_;
  QueryPaths paths_;
  SNameQuery query_;
  NameSearchBounds bounds_;
  std::unique_ptr<SortedSName> sorted_;
  base::TempDir tmp_;
  std::unique_ptr<MergedSortedRunSource> merged_;
  std::string text_;
  int64_t emitted_ = 0;
  bool closed_ = false;
};

// The prefix index does not deliver path order, which the other plans promise. The matching item
// numbers are therefore written to sorted runs on disk and merged, so the whole prefix is read
// before the first candidate appears.
base::Result<std::unique_ptr<SNameCandidateSource>> OpenSortedPrefix(
    const Snapshot& s, NameSearchState& state, const SNameQuery& q,
    NameSearchBounds bounds) {
  auto sorted = SortedSName::Open(s.dir());
  if (!sorted) return base::Fail(sorted.error());
  auto prefix = (*sorted)->PrefixSource(q.prefix);
  auto tmp = base::TempDir::Create(base::TempDirPath(), ".sname-prefix-runs-*");
  if (!tmp) {
    base::IgnoreError(prefix->Close());
    base::IgnoreError((*sorted)->Close());
    return base::Fail(tmp.error());
  }
  auto runs = WriteSortedSNameExternalSortRunsFromSource(
      tmp->path(), kDefaultRunSize, [&](const SortedSNameAddFn& add) {
        uint64_t item = 0;
        while (true) {
          auto more = prefix->Next(&item);
          if (!more) return more.error();
          if (!*more) return base::Error();
          // Items go in under one and the same text, so the text cannot decide their order in the
          // runs.
          if (base::Error e = add("", item)) return e;
        }
      });
  // By now the prefix source is drained or has failed, so it is closed on both paths, before the
  // sorted index it came from.
  base::IgnoreError(prefix->Close());
  if (!runs) {
    base::IgnoreError((*sorted)->Close());
    return base::Fail(runs.error());
  }
  auto merged = MergedSortedRunSource::Open(*runs);
  if (!merged) {
    base::IgnoreError((*sorted)->Close());
    return base::Fail(merged.error());
  }
  return std::unique_ptr<SNameCandidateSource>(new SortedPrefixSource(
      s.primary(), s.sname(), state.Paths(s.primary(), q.paths_only), q,
      std::move(bounds), std::move(*sorted), std::move(*tmp),
      std::move(*merged)));
}

// The ordered scan of a query whose plan is final; with ranges in force it
// starts at the block of the first range.
base::Result<std::unique_ptr<SNameCandidateSource>> OpenOrderedScan(
    const Snapshot& s, NameSearchState& state, QueryPaths paths, SNameQuery q,
    std::optional<base::Regexp> re, NameSearchBounds bounds) {
  uint64_t first_block = 0;
  // Relies on the first range being the lowest. Without ranges, or with an empty list, the scan
  // starts at block 0 and the bounds alone decide.
  if (bounds.range_enabled && bounds.ranges && !bounds.ranges->empty()) {
    auto b = FirstBlockAfter(s.sname(), bounds.ranges->front().start);
    if (!b) return base::Fail(b.error());
    first_block = *b;
  }
  std::unique_ptr<FilterWindow> window;
  const std::string token = QueryToken(q);
  // The filter only helps with a literal token and no regex. Otherwise the window stays null and
  // the scan reads without it, so a forced "bloom" plan on an index without a filter still
  // answers. Built before q is moved away below.
  if (state.filter && q.regex.empty() &&
      (q.plan == "bitmap" || q.plan == "bloom" || q.plan == "filter") &&
      !token.empty()) {
    window = std::make_unique<FilterWindow>(state.filter.get(), token, q.plan,
                                            q.metrics);
  }
  // Passing live_scans lets NameSearchState::Close stop the scan's threads before their files are
  // closed.
  return NewOrderedScanSource(s.primary(), s.sname(), state.stems,
                              std::move(paths), std::move(q), std::move(re),
                              std::move(bounds), first_block, std::move(window),
                              &state.live_scans);
}

// A posting file that fails in the middle of a query is left out from then
// on, and the query goes on with the ordered scan strictly after the last
// item the postings delivered: items come in path order, so nothing is lost
// or repeated.
PostingsFallback PostingsFallbackFor(const Snapshot& s, NameSearchState& state,
                                     const SNameQuery& q,
                                     const NameSearchBounds& bounds) {
  PostingsFallback f;
  f.damaged = [&s, &state](const base::Error& e) {
    state.PostingsDamaged(s, e);
  };
  // The query and bounds are captured by value, because the callback may run long after the caller
  // has moved its own away. The snapshot and state are captured by reference and must still be
  // open then.
  f.resume = [&s, &state, q, bounds](std::optional<uint64_t> after,
                                     const base::Error& why)
      -> base::Result<std::unique_ptr<SNameCandidateSource>> {
    SNameQuery scan = q;
    scan.plan = bounds.range_enabled ? "range" : "scan";
    scan.limit = 0;  // the postings source counts the query's limit
    if (scan.metrics) {
      scan.metrics->plan = scan.plan;
      scan.metrics->reason =
          "accelerator unavailable; ordered scan: " + why.Message();
    }
    // Compiled anew, because the ordered scan takes ownership of its expression.
    auto re = CompileQueryRegex(scan);
    if (!re) return base::Fail(re.error());
    NameSearchBounds rest = bounds;
    rest.range_index = 0;
    // Without a delivered item the original bounds stand. Otherwise ranges are cut to start after
    // it: with {10,20} and {30,40} and a last item of 34, the first becomes {35,20} and is
    // dropped, the second becomes {35,40}. After item 39 the list is empty, and range_enabled
    // keeps that from meaning the whole index.
    if (after) {
      std::vector<RecordRange> cut;
      const std::vector<RecordRange> all = {{0, s.sname().RecordCount()}};
      for (RecordRange r : rest.ranges ? *rest.ranges : all) {
        r.start = std::max(r.start, *after + 1);
        if (r.start < r.end) cut.push_back(r);
      }
      rest.ranges = std::move(cut);
      rest.range_enabled = true;
    }
    return OpenOrderedScan(s, state, state.Paths(s.primary(), q.paths_only),
                           std::move(scan), std::move(*re), std::move(rest));
  };
  return f;
}

// Failures here never reach the user of the search: SearchSNameUncached answers them with an
// ordered scan and keeps the message as the reason.
base::Result<std::unique_ptr<SNameCandidateSource>> OpenNameAccelerator(
    const Snapshot& s, NameSearchState& state, const base::Regexp* re,
    const SNameQuery& q, NameSearchBounds bounds) {
  if (q.plan == "sorted") {
    // Repeated here because a forced plan skips the planner's own test. The sorted source checks
    // nothing but the bounds, so a query with a further literal, a regex or an extension would get
    // wrong results. A directory or cursor is fine, as the bounds cover them.
    if (!s.manifest().sorted_sname.present || q.prefix.empty() ||
        !q.contains.empty() || !q.regex.empty() || !q.extension.empty()) {
      return base::Fail(
          UnavailableError("sorted prefix unavailable for query"));
    }
    return OpenSortedPrefix(s, state, q, std::move(bounds));
  }
  if (q.plan == "postings") {
    const NamePostingsReader* postings = state.usable_postings();
    if (!postings) {
      return base::Fail(UnavailableError("postings index unavailable"));
    }
    // Copies the bounds, so it has to be built before they are moved into the source.
    PostingsFallback fallback = PostingsFallbackFor(s, state, q, bounds);
    return OpenPostingsSource(*postings, s.primary(),
                              state.Paths(s.primary(), q.paths_only), re, q,
                              std::move(bounds), std::move(fallback));
  }
  return base::Fail(InvalidError(fmt::format(
      "unsupported candidate accelerator {}", base::Quote(q.plan))));
}

}  // namespace

// ---- planning ----

std::pair<SearchPlan, std::string> ChooseNamePlan(
    const Snapshot& s, const NameSearchState& state,
    const std::vector<RecordRange>* ranges, const SNameQuery& q) {
  const SearchPlan fallback =
      (!q.dir.empty() || !q.after_path.empty()) ? "range" : "scan";
  uint64_t candidates = 0;
  if (ranges) {
    for (const RecordRange& r : *ranges) candidates += r.end - r.start;
  } else {
    candidates = s.sname().RecordCount();
  }
  const std::string token = QueryToken(q);
  // A forced plan wins over the size test and is not checked here; whether it can be served shows
  // only when its source is opened.
  if (!q.plan.empty()) return {q.plan, "forced candidate plan"};
  // The limit is inclusive: 8192 candidates are simply scanned, 8193 go on to the tests below.
  if (candidates <= kPlanningThreshold)
    return {fallback, "small candidate range"};
  if (!q.regex.empty() || token.size() < 3) {
    return {fallback, "no selective safe gram"};
  }
  // A page of results tends to fill early in a scan. "report" with a limit of 50 is scanned, while
  // the same query marked exhaustive, or a token of 8 bytes or more, goes on.
  if ((q.limit > 0 || q.page_hint > 0) && !q.exhaustive && token.size() < 8) {
    return {fallback, "short first-page predicate; avoid planning startup"};
  }
  const NamePostingsReader* postings = state.usable_postings();
  // Names must repeat more than four times on average: for 100,000 candidates the dictionary must
  // hold fewer than 25,000 names. kMaxPostingsNames caps it however large the index is.
  if (postings && postings->names() * 4 < candidates &&
      postings->names() <= kMaxPostingsNames && token.size() >= 8) {
    return {"postings", "small repeated-name dictionary"};
  }
  if (!state.filter) {
    // Sorting the prefix matches back into path order is paid up front, so this plan is chosen
    // only for a query that wants the full result and has no directory or cursor.
    if (s.manifest().sorted_sname.present && !q.prefix.empty() &&
        q.contains.empty() && q.regex.empty() && q.extension.empty() &&
        q.dir.empty() && q.after_path.empty() && q.limit == 0) {
      return {"sorted",
              "prefix index available; exhaustive query amortizes reorder"};
    }
    return {fallback, "no compatible accelerator"};
  }
  std::vector<RecordRange> all;
  if (!ranges) {
    all.push_back({0, s.sname().RecordCount()});
    ranges = &all;
  }
  FilterWindow probe(state.filter.get(), token, "filter", q.metrics);
  int hits = 0;
  // Samples 16 evenly spaced candidates, counting through the ranges as if they were joined. With
  // {100,8100} and {20000,28000} there are 16,000; sample 9 is position 9000, which skips the
  // first 8000 and lands on item 21000. As i stays below 16, p stays below the total.
  for (uint64_t i = 0; i < 16; ++i) {
    uint64_t p = (candidates * i) >> 4;
    uint64_t item = 0;
    bool found = false;
    for (const RecordRange& r : *ranges) {
      const uint64_t n = r.end - r.start;
      if (p < n) {
        item = r.start + p;
        found = true;
        break;
      }
      p -= n;
    }
    if (!found) item = 0;
    if (probe.MayGroup(item / kFilterGroupRecords)) ++hits;
  }
  // Eight hits still choose the filter (16 < 16 is false); nine give 18 and fall back to the scan.
  if (16 < 2 * hits) return {fallback, "coarse candidates too broad"};
  return {"filter", "sampled coarse candidates <= 50%"};
}

// ---- the search ----

base::Result<std::unique_ptr<SNameCandidateSource>> SearchSNameUncached(
    const Snapshot& s, NameSearchState& state, SNameQuery q) {
  if (state.open_error) return base::Fail(state.open_error);
  SearchMetrics* m = q.metrics;
  if (m) {
    *m = SearchMetrics{};
    m->plan = q.plan;
    m->reason = "ordered scan";
  }
  auto re = CompileQueryRegex(q);
  if (!re) return base::Fail(re.error());
  QueryPaths paths = state.Paths(s.primary(), q.paths_only);
  auto key = QueryResumeKey(s.primary(), paths, q);
  if (!key) return base::Fail(key.error());
  // Only a forced or default plan can be "scan" or "legacy" at this point. Those run without
  // ranges, and the directory and resume key in the bounds do the limiting instead.
  const bool ranges_on = q.plan != "legacy" && q.plan != "scan" &&
                         (!q.dir.empty() || !key->empty());
  std::optional<std::vector<RecordRange>> ranges;
  if (ranges_on) {
    auto r = NameRanges(s.primary(), paths, s.sname().RecordCount(), *key, q);
    if (!r) return base::Fail(r.error());
    ranges = std::move(*r);
  }
  auto [plan, reason] =
      ChooseNamePlan(s, state, ranges ? &*ranges : nullptr, q);
  // From here on q.plan is the final plan; OpenOrderedScan reads it to decide on the filter
  // window.
  q.plan = plan;
  if (m) {
    m->plan = plan;
    m->reason = reason;
  }
  NameSearchBounds bounds = MakeBounds(q, *key);
  bounds.ranges = ranges;
  bounds.range_enabled = ranges_on;
  if (q.plan == "postings" || q.plan == "sorted") {
    // Gets a copy of the bounds, because the ordered scan below still needs them if this fails.
    auto src = OpenNameAccelerator(s, state, *re ? &**re : nullptr, q, bounds);
    if (src) return src;
    q.plan = ranges_on ? "range" : "scan";
    if (m) {
      m->plan = q.plan;
      m->reason =
          "accelerator unavailable; ordered scan: " + src.error().Message();
    }
  }
  return OpenOrderedScan(s, state, std::move(paths), std::move(q),
                         std::move(*re), std::move(bounds));
}

base::Result<std::unique_ptr<SNameCandidateSource>> SearchSName(
    const Snapshot* snapshot, SNameQuery q) {
  if (snapshot == nullptr || snapshot->closed()) {
    return base::Fail(base::kErrFileClosed);
  }
  // Has to come before the cache lookup and the stored list fields, so that equivalent spellings
  // of a query meet in the same form.
  NormalizeSNameQuery(&q);
  auto state = SearchStateOf(*snapshot);
  NameSearchState::Settings cfg = state->settings();
  if (q.plan.empty()) q.plan = cfg.default_plan;
  // The cache serves only plain contains queries without a forced plan. A default plan from the
  // settings counts as forced, so it turns the cache off too.
  const bool qualifies = q.plan.empty() && !q.contains.empty() &&
                         q.prefix.empty() && q.regex.empty() && cfg.scope;
  if (qualifies) {
    if (auto list = cfg.scope->Lookup(cfg.ns, cfg.identity, q)) {
      QueryPaths paths = state->Paths(snapshot->primary());
      auto key = QueryResumeKey(snapshot->primary(), paths, q);
      if (!key) {
        // Lookup hands out a list that has to be given back, so this early exit releases it. On
        // success the cached source takes it over.
        cfg.scope->Release(list);
        return base::Fail(key.error());
      }
      if (q.metrics) {
        *q.metrics = SearchMetrics{};
        q.metrics->plan = "cache";
        q.metrics->reason = "complete immutable cold candidates";
        q.metrics->cache_hit = true;
      }
      // A list is collected without a cursor, so a resumed query skips to its place through these
      // bounds.
      NameSearchBounds bounds = MakeBounds(q, std::move(*key));
      return NewCachedCandidateSource(cfg.scope, std::move(list), std::move(q),
                                      std::move(bounds));
    }
  }
  // A list of candidates read for their paths alone lacks what other
  // queries answer with, so it is not kept.
  const bool collect =
      qualifies && !q.paths_only && q.limit == 0 && q.after_path.empty();
  // The search consumes its query, while the fields of q are still needed for the cache list
  // below.
  SNameQuery copy = q;
  auto src = SearchSNameUncached(*snapshot, *state, std::move(copy));
  if (!src) return src;
  // Only a query without limit and cursor is collected, since a partial list would later pass for
  // the complete answer.
  if (collect) {
    auto list = std::make_shared<CacheList>();
    list->ns = cfg.ns;
    list->identity = cfg.identity;
    list->dir = q.dir;
    list->ext = q.extension;
    list->text = q.contains;
    // The strings are charged by length on top of a fixed cost: directory "docs" and text "report"
    // add 10 bytes, plus namespace, identity and extension.
    const int64_t charge =
        kCacheListCharge +
        static_cast<int64_t>(list->ns.size() + list->identity.size() +
                             list->dir.size() + list->ext.size() +
                             list->text.size());
    // When the scope refuses the reservation, the query still runs and its results are just not
    // kept.
    if (cfg.scope->Reserve(list, charge)) {
      return NewCollectingCandidateSource(std::move(*src), cfg.scope,
                                          std::move(list));
    }
  }
  return src;
}

base::Result<bool> AfterPathIsDirectory(const Snapshot* snapshot,
                                        std::string_view path) {
  if (snapshot == nullptr || snapshot->closed()) {
    return base::Fail(base::kErrFileClosed);
  }
  auto state = SearchStateOf(*snapshot);
  QueryPaths paths = state->Paths(snapshot->primary());
  auto key = ResolveAfterKey(snapshot->primary(), paths, path);
  if (!key) return base::Fail(key.error());
  const std::string norm = pathorder::NormalizeWalkedPath(path);
  if (key->empty() || norm.empty()) return false;
  // ResolveAfterKey gives the directory key only when the index holds that directory and no file
  // of the same path. An unknown path gets the file key and so answers false.
  return *key == pathorder::SortableKey(norm, pathorder::kKindDir);
}

void ConfigureSearch(const Snapshot& snapshot, SearchPlan plan,
                     std::shared_ptr<CandidateCacheScope> scope, std::string ns,
                     std::string_view caller) {
  const Manifest& m = snapshot.manifest();
  // The identity ties cached lists to the exact index contents. Zero bytes part the fields, so "a"
  // + "bc" and "ab" + "c" differ, and an absent accelerator still leaves its separator. They are
  // added with push_back because appending "\0" as a C string would add nothing.
  std::string identity(caller);
  identity.push_back('\0');
  identity.append(snapshot.dir());
  identity.push_back('\0');
  if (m.name_filter.present) identity.append(m.name_filter.base_digest);
  identity.push_back('\0');
  if (m.name_postings.present) identity.append(m.name_postings.base_digest);
  auto stamps = NameBaseStamps(snapshot.dir());
  if (!stamps) {
    // Without file stamps a changed index could not be told from the old one, so caching is
    // switched off; the default plan still applies.
    scope.reset();
  } else {
    std::string json = "{";
    bool first = true;
    // Two calls must write the same files in the same order to get equal identities. An entry
    // looks like "name":{"Size":12,"ModTime":34}.
    for (const auto& [name, st] : *stamps) {
      if (!first) json.push_back(',');
      first = false;
      json += fmt::format("{}:{{\"Size\":{},\"ModTime\":{}}}",
                          base::Quote(name), st.size, st.mod_time);
    }
    json.push_back('}');
    identity.push_back('\0');
    identity.append(json);
  }
  SearchStateOf(snapshot)->set_settings(
      {std::move(plan), std::move(scope), std::move(ns), std::move(identity)});
}

}  // namespace zodoriduvi::coldv2file
