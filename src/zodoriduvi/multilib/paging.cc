// Keyset pages of name and timeline candidates across the shards.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "base/json_writer.h"
#include "base/strings.h"
#include "zodoriduvi/multilib/aggregator.h"
#include "zodoriduvi/multilib/keyset.h"

namespace zodoriduvi::multilib {

namespace {

using CandidateLess = bool (*)(const Candidate&, const Candidate&);
using CandidateKeyFn = std::string (*)(const Candidate&);

// A source over a list already in page order.
class CandidateSliceSource final : public CandidateSource {
 public:
  explicit CandidateSliceSource(std::vector<Candidate> items)
      : items_(std::move(items)) {}
  base::Error Close() override { return {}; }
  // Moves each item out, so an item can be delivered once and the list cannot be rewound. False
  // means the end, and further calls keep returning it.
  base::Result<bool> Next(Candidate* out) override {
    if (next_ >= items_.size()) return false;
    *out = std::move(items_[next_++]);
    return true;
  }

 private:
  std::vector<Candidate> items_;
  size_t next_ = 0;
};

// One shard's place in the paging. after_key is where its source resumes, last_key is what the
// next cursor records, and emitted counts its candidates on the current page. The shard pointer is
// borrowed, so the aggregator's shard list must outlive the state.
struct ShardState {
  const Shard* shard = nullptr;
  std::string after_key;
  std::string last_key;
  int64_t emitted = 0;
};

// Turns a cursor into one state per shard, in the order of the shard list. The merge, the sources
// and the next cursor all rely on that shared index.
base::Result<std::vector<ShardState>> KeysetShardStates(
    const std::vector<std::shared_ptr<Shard>>& shards,
    const std::string& query_hash, std::string_view sort,
    const PageCursor& cursor) {
  std::vector<ShardState> states;
  for (const auto& s : shards) states.push_back({s.get(), "", "", 0});
  // A default cursor means the first page: empty keys, nothing to validate.
  if (cursor == PageCursor()) return states;
  std::vector<ShardCursor> expected;
  for (const auto& s : shards) {
    // Carries the present library ids and generations, against which the cursor is validated.
    expected.push_back({s->library_id, s->generation, "", false});
  }
  if (base::Error e = ValidatePageCursor(query_hash, sort, expected, cursor)) {
    return base::Fail(e);
  }
  // Indexes states by position in the cursor, so it depends on the validation above having refused
  // a cursor whose shards differ in number or order.
  for (size_t i = 0; i < cursor.shards.size(); ++i) {
    auto key = DecodeKeysetCursor(cursor.shards[i].cursor);
    if (!key) return base::Fail(key.error());
    states[i].after_key = *key;
    // last_key starts out equal to after_key. A shard that delivers nothing on this page then
    // passes its old key on to the next cursor; an empty key would restart it from the beginning.
    states[i].last_key = std::move(*key);
  }
  return states;
}

void CloseSources(std::vector<CandidateSourcePtr>& sources) {
  for (CandidateSourcePtr& s : sources) {
    // Slots are null for shards without a snapshot and for those not reached when an open failed.
    // A close error is dropped because the candidates have already been read or the call is
    // failing anyway.
    if (s) base::IgnoreError(s->Close());
  }
}

// Merges the sources (each in page order) into at most `limit` candidates
// (no bound below 1); read_counts gets how many each source delivered.
base::Result<std::vector<Candidate>> MergeCandidateSourcesPage(
    std::vector<ShardState>& states, std::vector<CandidateSourcePtr>& sources,
    int64_t limit, CandidateLess less, CandidateKeyFn key,
    std::vector<int64_t>* read_counts) {
  struct HeapItem {
    Candidate candidate;
    size_t shard;
  };
  // The standard heap functions keep the greatest element in front, so the arguments are swapped.
  auto heap_less = [less](const HeapItem& a, const HeapItem& b) {
    return less(b.candidate, a.candidate);  // the least on top
  };
  // A heap in a vector, so the least candidate is moved out, not copied.
  std::vector<HeapItem> heap;
  read_counts->assign(sources.size(), 0);
  // Reads one candidate from source i into the heap. The heap thus holds at most one per shard,
  // which is enough because each source is in page order.
  auto pull = [&](size_t i) -> base::Error {
    Candidate c;
    auto more = sources[i]->Next(&c);
    if (!more) return more.error();
    if (*more) {
      // Counts reads, not deliveries. The difference from emitted later tells whether the shard
      // has more.
      ++(*read_counts)[i];
      heap.push_back({std::move(c), i});
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
    return {};
  };
  std::vector<Candidate> page;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i]) continue;
    if (base::Error e = pull(i)) return base::Fail(e);
  }
  // Each shard's last key is made once, from its last candidate on the page.
  std::vector<size_t> last(sources.size(), SIZE_MAX);
  while (!heap.empty() &&
         (limit < 1 || static_cast<int64_t>(page.size()) < limit)) {
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    HeapItem top = std::move(heap.back());
    heap.pop_back();
    last[top.shard] = page.size();
    ++states[top.shard].emitted;
    page.push_back(std::move(top.candidate));
    // The shard is refilled even when the page has just become full. With limit 2 and one shard
    // holding 3 candidates, this leaves 3 read and 2 emitted, which shows that another page
    // exists.
    if (base::Error e = pull(top.shard)) return base::Fail(e);
  }
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] != SIZE_MAX) states[i].last_key = key(page[last[i]]);
  }
  return page;
}

// Builds the cursor after this page from last_key and the counts. Shards with nothing left stay in
// it as well, so that the list still lines up with the aggregator's shards.
base::Result<PageCursor> NextKeysetCandidatePageCursor(
    const std::vector<ShardState>& states, const std::string& query_hash,
    std::string_view sort, const std::vector<int64_t>& read_counts) {
  PageCursor next;
  bool more = false;
  for (size_t i = 0; i < states.size(); ++i) {
    auto text = EncodeKeysetCursor(states[i].last_key);
    if (!text) {
      return base::Fail(base::WithCause(
          "encode keyset cursor: " + text.error().Message(), text.error()));
    }
    // A candidate read but not emitted is still waiting, so the shard has more. A shard without a
    // snapshot has 0 of each and counts as exhausted. The flag is not copied into the states on
    // resuming: the shard is opened again after its last key.
    const bool exhausted = read_counts[i] <= states[i].emitted;
    if (!exhausted) more = true;
    next.shards.push_back({states[i].shard->library_id,
                           states[i].shard->generation, std::move(*text),
                           exhausted});
    next.libraries.push_back(states[i].shard->library_id);
  }
  // The default cursor doubles as the end mark. Passed back in, it would start again at the first
  // page, so callers must stop on it.
  if (!more) return PageCursor();
  next.query_hash = query_hash;
  next.sort = std::string(sort);
  return next;
}

// Opens a shard's source resumed after its state's key. With `unlimited`
// the source is not cut at shard_limit but planned as for pages of that
// size (a page stream reads on past it).
using OpenFn = std::function<base::Result<CandidateSourcePtr>(
    const Shard&, const ShardState&, int64_t shard_limit, bool unlimited)>;

// One keyset page: states from the cursor, one source per shard, the merge,
// scoped paths and the next cursor.
base::Result<CandidatePage> KeysetCandidatePage(
    const Aggregator& agg, const std::string& query_hash, std::string_view sort,
    const PageCursor& cursor, int64_t limit, CandidateLess less,
    CandidateKeyFn key, const OpenFn& open) {
  auto states = KeysetShardStates(agg.shards(), query_hash, sort, cursor);
  if (!states) return base::Fail(states.error());
  if (states->empty()) return CandidatePage();
  // One more than the page, since a single shard may fill the whole page and must still show
  // whether it has more: limit 50 asks each shard for 51. Zero means no bound.
  const int64_t shard_limit = limit < 1 ? 0 : limit + 1;
  std::vector<CandidateSourcePtr> sources(states->size());
  // Set up before the first open, so that sources already opened are closed on the error returns
  // as well.
  base::ScopeExit close([&] { CloseSources(sources); });
  for (size_t i = 0; i < states->size(); ++i) {
    const Shard& shard = *(*states)[i].shard;
    // The slot stays null and the merge passes over it, while the shard keeps its place in the
    // states and the cursor.
    if (!shard.snapshot) continue;
    auto src = open(shard, (*states)[i], shard_limit, false);
    if (!src) return base::Fail(src.error());
    sources[i] = std::move(*src);
  }
  std::vector<int64_t> reads;
  auto items =
      MergeCandidateSourcesPage(*states, sources, limit, less, key, &reads);
  if (!items) return base::Fail(items.error());
  // Done after the merge, which has already made the keys from the shards' own paths. Keys made
  // from scoped paths would not match what the shards compare when they resume.
  if (!agg.scope().empty()) {
    const bool scope_clean = ScopeIsClean(agg.scope());
    for (Candidate& c : *items) {
      ScopePath(agg.scope(), scope_clean, &c.path, c.is_dir);
    }
  }
  auto next = NextKeysetCandidatePageCursor(*states, query_hash, sort, reads);
  if (!next) return base::Fail(next.error());
  return CandidatePage{std::move(*items), std::move(*next)};
}

// The pages of KeysetCandidatePage read one after another from sources
// kept open. A page ends where the paged form's does; a shard that
// delivered on it keeps its source when the source says that a source
// resumed after its last item would begin just where it stands, and is
// resumed from its key as the paged form does otherwise. A shard that
// delivered nothing keeps its source: resumed from the same key, a new one
// would deliver the same items again.
class KeysetCandidateStream final : public CandidatePageStream {
 public:
  // Opens nothing yet. With reopen_ true for each shard, the first call to Next opens the sources,
  // so their open errors appear there.
  KeysetCandidateStream(AggregatorPtr agg, std::string query_hash,
                        std::string_view sort, int64_t limit,
                        CandidateLess less, CandidateKeyFn key, OpenFn open,
                        std::vector<ShardState> states)
      : agg_(std::move(agg)),
        query_hash_(std::move(query_hash)),
        sort_(sort),
        limit_(limit),
        less_(less),
        key_(key),
        open_(std::move(open)),
        states_(std::move(states)),
        sources_(states_.size()),
        reopen_(states_.size(), true),
        in_heap_(states_.size(), false),
        head_(states_.size()) {}
  ~KeysetCandidateStream() override { CloseSources(sources_); }

  // Fills the page and returns true, or returns false once the stream has ended. An error also
  // ends the stream, so the call after a failure returns false and does not try again.
  base::Result<bool> Next(CandidatePage* page) override {
    if (done_) return false;
    // Without shards there is still one empty page before the end, matching the paged form.
    if (states_.empty()) {
      done_ = true;
      *page = CandidatePage();
      return true;
    }
    if (base::Error e = Reopen()) {
      done_ = true;
      return base::Fail(e);
    }
    // The candidates of the page handed in lend their buffers: each one
    // taken goes to its shard's slot, which the shard's next candidate
    // fills in place, so a long search stops allocating after its first
    // page.
    std::vector<Candidate> items = std::move(page->items);
    // The caller's items have been moved out by now, so if a later step fails, the page handed in
    // no longer holds them.
    if (limit_ > 0) items.reserve(static_cast<size_t>(limit_));
    size_t n = 0;
    std::vector<size_t> last(sources_.size(), SIZE_MAX);
    // The count is per page. Carried over, it would mark shards wrongly when compared with the
    // reads below.
    for (ShardState& st : states_) st.emitted = 0;
    while (!heap_.empty() && (limit_ < 1 || static_cast<int64_t>(n) < limit_)) {
      // The comparison looks into head_, so the slots must stay unchanged until the pop is
      // complete. The swap and the refill come afterwards.
      std::pop_heap(heap_.begin(), heap_.end(), HeapLess{less_, &head_});
      const size_t top = heap_.back();
      heap_.pop_back();
      in_heap_[top] = false;
      last[top] = n;
      ++states_[top].emitted;
      if (n == items.size()) items.emplace_back();
      // The shard's candidate goes onto the page and the old page item drops into the slot, where
      // Pull overwrites it. Pulling before this swap would lose the candidate.
      swap(items[n], head_[top]);
      ++n;
      if (base::Error e = Pull(top)) {
        done_ = true;
        return base::Fail(e);
      }
    }
    // Cuts off items left over from the page handed in when this one is shorter.
    items.resize(n);
    std::vector<int64_t> reads(states_.size());
    for (size_t i = 0; i < states_.size(); ++i) {
      // Rebuilds the paged form's read count: what was emitted, plus the one candidate waiting in
      // the slot. With 3 emitted and one waiting, 4 against 3 means the shard is not exhausted.
      reads[i] = states_[i].emitted + (in_heap_[i] ? 1 : 0);
      // Nothing delivered: both keys stay, and reopen_ is still false from Reopen, so the source
      // and its waiting candidate carry over to the next page.
      if (last[i] == SIZE_MAX) continue;
      const Candidate& c = items[last[i]];
      // The key and ContinuesAfter both need the shard's own path, so this loop has to run before
      // the scope is put on the paths below.
      states_[i].last_key = key_(c);
      states_[i].after_key = states_[i].last_key;
      // A source that cannot tell, or fails to, is resumed as the paged
      // form resumes it, which meets the same failure if it is real.
      bool keep = false;
      if (sources_[i]) {
        auto cont = sources_[i]->ContinuesAfter(c);
        // An error counts as no, which costs a reopening but never skips or repeats a candidate.
        keep = cont && *cont;
      }
      reopen_[i] = !keep;
    }
    if (!agg_->scope().empty()) {
      const bool scope_clean = ScopeIsClean(agg_->scope());
      for (Candidate& c : items) {
        ScopePath(agg_->scope(), scope_clean, &c.path, c.is_dir);
      }
    }
    auto next =
        NextKeysetCandidatePageCursor(states_, query_hash_, sort_, reads);
    if (!next) {
      done_ = true;
      return base::Fail(next.error());
    }
    // No shard has more, so the sources are released now and not held until the stream is
    // destroyed.
    if (*next == PageCursor()) {
      done_ = true;
      CloseSources(sources_);
    }
    page->items = std::move(items);
    page->next_cursor = std::move(*next);
    return true;
  }

 private:
  // A heap of shard numbers ordered by their waiting candidates, so that
  // a candidate is read into its shard's slot and moved once, onto the page.
  struct HeapLess {
    // Holds a pointer to the slots because the heap stores just shard numbers. While a number is
    // in the heap its slot must not change, or the heap order breaks.
    CandidateLess less;
    const std::vector<Candidate>* head;
    bool operator()(size_t a, size_t b) const {
      return less((*head)[b], (*head)[a]);  // the least on top
    }
  };

  // Needs an open source and a shard that is not in the heap, since Next writes straight into the
  // slot. At the end of the source the shard simply stays out of the heap.
  base::Error Pull(size_t i) {
    auto more = sources_[i]->Next(&head_[i]);
    if (!more) return more.error();
    if (*more) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), HeapLess{less_, &head_});
      in_heap_[i] = true;
    }
    return {};
  }

  // Opens the sources that must start again from their shard's key (all
  // of them before the first page), dropping what their old ones held.
  base::Error Reopen() {
    // The same size the paged form asks for. Here it is a planning hint and not a cut, because the
    // opener is called with unlimited set.
    const int64_t shard_limit = limit_ < 1 ? 0 : limit_ + 1;
    for (size_t i = 0; i < states_.size(); ++i) {
      if (!reopen_[i]) continue;
      reopen_[i] = false;
      // The waiting candidate lies after the key, so the new source will deliver it again. Left in
      // the heap, it would appear twice. Taking a number out of the middle breaks the heap order,
      // hence the rebuild.
      if (in_heap_[i]) {
        std::erase(heap_, i);
        std::make_heap(heap_.begin(), heap_.end(), HeapLess{less_, &head_});
        in_heap_[i] = false;
      }
      // The old source is closed before its replacement is opened, so a shard never has two open
      // at once.
      if (sources_[i]) {
        base::IgnoreError(sources_[i]->Close());
        sources_[i].reset();
      }
      const Shard& shard = *states_[i].shard;
      if (!shard.snapshot) continue;
      auto src = open_(shard, states_[i], shard_limit, true);
      if (!src) return src.error();
      sources_[i] = std::move(*src);
      // Puts the shard's first candidate into the heap, as Next expects for each shard that has
      // one.
      if (base::Error e = Pull(i)) return e;
    }
    return {};
  }

  // Keeps the shards alive for the raw pointers in states_. Declared first, it is destroyed last,
  // after the sources.
  AggregatorPtr agg_;
  std::string query_hash_;
  std::string sort_;
  int64_t limit_;
  CandidateLess less_;
  CandidateKeyFn key_;
  OpenFn open_;
  // Must stay ahead of the vectors below: members are initialised in order of declaration, and
  // those take their sizes from this one.
  std::vector<ShardState> states_;
  std::vector<CandidateSourcePtr> sources_;
  // Set when a page is finished and acted on at the start of the next, so no source is reopened
  // for a page that is never asked for.
  std::vector<bool> reopen_;
  // True exactly while the shard's number is in heap_. The two must be changed together, because
  // the read counts are derived from this flag.
  std::vector<bool> in_heap_;
  std::vector<Candidate> head_;  // each shard's waiting candidate
  std::vector<size_t> heap_;
  bool done_ = false;
};

// The list form turned into a page source: sorted, after the key, cut to
// limit + 1.
CandidateSourcePtr SortedSliceSource(std::vector<Candidate> items,
                                     const std::string& after_key,
                                     int64_t page_limit, CandidateLess less,
                                     CandidateKeyFn key) {
  // The merge compares just the front candidates of its sources, so an unsorted list would give
  // pages out of order.
  std::sort(items.begin(), items.end(), less);
  if (!after_key.empty()) {
    // Drops what earlier pages covered, including the candidate whose key equals after_key.
    std::erase_if(items, [&](const Candidate& c) {
      return !CandidateKeyAfter(key(c), after_key);
    });
  }
  // With page_limit 2 and 5 items, 3 are kept: a full page and the one that shows there is more.
  // Once such a source has delivered on a page, a stream has to reopen it from the key, as the
  // items cut off here are not in it.
  if (page_limit > 0 && static_cast<int64_t>(items.size()) > page_limit + 1) {
    items.resize(static_cast<size_t>(page_limit + 1));
  }
  return std::make_unique<CandidateSliceSource>(std::move(items));
}

// Blank and empty directories both become the empty string, and spellings that normalize to the
// same path give the same query hash.
std::string NormalizedQueryDir(std::string_view dir) {
  std::string_view trimmed = base::TrimSpace(dir);
  if (trimmed.empty()) return {};
  return cold::NormalizePath(trimmed, true);
}

enum class NameMethod { kPrefix, kContains, kRegex, kExtension };

// Builds the query text that is hashed into cursors, so its bytes matter: a changed key name or
// order makes cursors already handed out stop matching. Prefix "ab" with extension "jpg" and no
// directory gives {"Method":"prefix","Prefix":"ab","Ext":"jpg","Dir":""}. The limit is left out,
// so the hash is the same for any page size.
std::string NameQueryValue(NameMethod m, std::string_view text,
                           const cold::SNameQueryOptions& o) {
  std::string v = "{\"Method\":";
  switch (m) {
    case NameMethod::kPrefix:
      v.append("\"prefix\",\"Prefix\":");
      break;
    case NameMethod::kContains:
      v.append("\"contains\",\"Text\":");
      break;
    case NameMethod::kRegex:
      v.append("\"regex\",\"Pattern\":");
      break;
    case NameMethod::kExtension:
      v.append("\"extension\",\"Ext\":");
      break;
  }
  base::AppendJsonString(&v, text);
  // For an extension search the text is itself the extension and has just been written under Ext,
  // so a second Ext key would be a duplicate.
  if (m != NameMethod::kExtension) {
    v.append(",\"Ext\":");
    base::AppendJsonString(&v, o.extension);
  }
  v.append(",\"Dir\":");
  base::AppendJsonString(&v, NormalizedQueryDir(o.dir));
  v.push_back('}');
  return v;
}

base::Result<CandidateSourcePtr> OpenNameSource(
    const ShardSnapshot& snap, NameMethod m, std::string_view text,
    const cold::SNameQueryOptions& o, const std::string& after_key,
    int64_t page_limit) {
  // Snapshots that can deliver candidates one by one are used directly, and they take the limit
  // and the resume path from the options. The others go through a full list below.
  if (auto* fs = dynamic_cast<const FilenameCandidateSourceSnapshot*>(&snap)) {
    switch (m) {
      case NameMethod::kPrefix:
        return fs->PrefixCandidateSource(text, o);
      case NameMethod::kContains:
        return fs->FilenameContainsCandidateSource(text, o);
      case NameMethod::kRegex:
        return fs->RegexCandidateSource(text, o);
      case NameMethod::kExtension:
        return fs->ExtensionCandidateSource(text, o);
    }
  }
  base::Result<std::vector<Candidate>> list = std::vector<Candidate>();
  switch (m) {
    case NameMethod::kPrefix:
      list = snap.PrefixCandidates(text, o);
      break;
    case NameMethod::kContains:
      list = snap.ContainsCandidates(text, o);
      break;
    case NameMethod::kRegex:
      list = snap.RegexCandidates(text, o);
      break;
    case NameMethod::kExtension:
      list = snap.ExtensionCandidates(text, o);
      break;
  }
  if (!list) return base::Fail(list.error());
  // The list is sorted, filtered and cut here, so the merge gets page order whatever order the
  // snapshot returned.
  return SortedSliceSource(std::move(*list), after_key, page_limit,
                           CandidatePathLess, FilenameCandidateKey);
}

// Opens one shard's name source after its key. Holds copies of the query,
// so that a page stream may keep it.
OpenFn NameOpener(NameMethod m, std::string text,
                  const cold::SNameQueryOptions& options) {
  return [m, text = std::move(text), options](
             const Shard& shard, const ShardState& st, int64_t shard_limit,
             bool unlimited) {
    cold::SNameQueryOptions o = options;
    // A page cuts the source at shard_limit. A stream leaves it open-ended and passes the page
    // size as a hint, since it reads on into later pages.
    o.limit = unlimited ? 0 : static_cast<int>(shard_limit);
    o.page_hint = unlimited ? shard_limit : 0;
    o.exhaustive = unlimited;
    // The source resumes by path, while the list form also filters by the key itself.
    o.after_path = PathFromKeysetKey(st.after_key);
    // Passes the caller's limit and not o.limit: SortedSliceSource adds the extra one itself, and
    // o.limit is 0 for a stream.
    return OpenNameSource(*shard.snapshot, m, text, o, st.after_key,
                          options.limit);
  };
}

base::Result<CandidatePage> FilenameCandidatesPage(
    Aggregator& agg, NameMethod m, std::string_view text,
    const cold::SNameQueryOptions& options, const PageCursor& cursor) {
  // The method, text, extension and directory go into the hash, so a cursor is tied to the search
  // that made it.
  const std::string hash = agg.PageQueryHash(NameQueryValue(m, text, options));
  return KeysetCandidatePage(agg, hash, kSortNameAsc, cursor, options.limit,
                             CandidatePathLess, FilenameCandidateKey,
                             NameOpener(m, std::string(text), options));
}

// The page stream of a name search (KeysetCandidateStream).
base::Result<CandidatePageStreamPtr> FilenameCandidatesStream(
    Aggregator& agg, NameMethod m, std::string_view text,
    const cold::SNameQueryOptions& options, const PageCursor& cursor) {
  std::string hash = agg.PageQueryHash(NameQueryValue(m, text, options));
  // The cursor is checked here, so a bad one fails this call and not the first read of the stream.
  auto states = KeysetShardStates(agg.shards(), hash, kSortNameAsc, cursor);
  if (!states) return base::Fail(states.error());
  // The stream shares ownership of the aggregator, so the aggregator must already be held by a
  // shared_ptr; shared_from_this throws otherwise.
  return CandidatePageStreamPtr(new KeysetCandidateStream(
      agg.shared_from_this(), std::move(hash), kSortNameAsc, options.limit,
      CandidatePathLess, FilenameCandidateKey,
      NameOpener(m, std::string(text), options), std::move(*states)));
}

// The unpaged search: reads each shard's full list, sorts them together and cuts once at the end.
// Its cost follows the number of matches, not the limit.
base::Result<std::vector<Candidate>> FilenameCandidates(
    Aggregator& agg, NameMethod m, std::string_view text,
    const cold::SNameQueryOptions& options) {
  std::vector<Candidate> all;
  cold::SNameQueryOptions o = options;
  // The shards are asked without a limit and the cut is made after the joint sort, so the result
  // does not depend on the order in which a shard would apply its own limit.
  o.limit = 0;
  for (const auto& s : agg.shards()) {
    if (!s->snapshot) continue;
    base::Result<std::vector<Candidate>> got = std::vector<Candidate>();
    switch (m) {
      case NameMethod::kPrefix:
        got = s->snapshot->PrefixCandidates(text, o);
        break;
      case NameMethod::kContains:
        got = s->snapshot->ContainsCandidates(text, o);
        break;
      case NameMethod::kRegex:
        got = s->snapshot->RegexCandidates(text, o);
        break;
      case NameMethod::kExtension:
        got = s->snapshot->ExtensionCandidates(text, o);
        break;
    }
    // One failing shard fails the whole search; partial results are not returned.
    if (!got) return base::Fail(got.error());
    std::move(got->begin(), got->end(), std::back_inserter(all));
  }
  // Equal paths from different libraries are ordered by library id, so the result does not depend
  // on the order of the shards.
  std::stable_sort(all.begin(), all.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (int c = cold::PathCompare(a.path, b.path))
                       return c < 0;
                     return a.id.library_id < b.id.library_id;
                   });
  // A limit of 0 or less returns everything.
  if (options.limit > 0 && all.size() > static_cast<size_t>(options.limit)) {
    all.resize(static_cast<size_t>(options.limit));
  }
  return all;
}

}  // namespace

// The scope is part of the hash, so the same search under another scope gets a different one.
// query_json is inserted unescaped and must already be valid JSON, giving
// {"scope":"photos","query":{...}} for scope "photos".
std::string Aggregator::PageQueryHash(std::string_view query_json) const {
  std::string doc = "{\"scope\":";
  base::AppendJsonString(&doc, scope_);
  doc.append(",\"query\":");
  doc.append(query_json);
  doc.push_back('}');
  return QueryHash("multilib-page", {{"query", doc}});
}

// The cursor is either a default one, for the first page, or the next_cursor of an earlier page of
// the same search.
base::Result<CandidatePage> Aggregator::PrefixCandidatesPage(
    std::string_view prefix, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesPage(*this, NameMethod::kPrefix, prefix, options,
                                cursor);
}
base::Result<CandidatePage> Aggregator::ContainsCandidatesPage(
    std::string_view text, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesPage(*this, NameMethod::kContains, text, options,
                                cursor);
}
base::Result<CandidatePage> Aggregator::RegexCandidatesPage(
    std::string_view pattern, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesPage(*this, NameMethod::kRegex, pattern, options,
                                cursor);
}
base::Result<CandidatePage> Aggregator::ExtensionCandidatesPage(
    std::string_view extension, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  // The extension travels as the search text, and options.extension has no part in the query hash.
  return FilenameCandidatesPage(*this, NameMethod::kExtension, extension,
                                options, cursor);
}

// Uses the same hash and states as the paged form, so a stream can start from a cursor that a page
// returned, and a page from one of the stream's.
base::Result<CandidatePageStreamPtr> Aggregator::PrefixCandidatesStream(
    std::string_view prefix, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesStream(*this, NameMethod::kPrefix, prefix, options,
                                  cursor);
}
base::Result<CandidatePageStreamPtr> Aggregator::ContainsCandidatesStream(
    std::string_view text, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesStream(*this, NameMethod::kContains, text, options,
                                  cursor);
}
base::Result<CandidatePageStreamPtr> Aggregator::RegexCandidatesStream(
    std::string_view pattern, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesStream(*this, NameMethod::kRegex, pattern, options,
                                  cursor);
}
base::Result<CandidatePageStreamPtr> Aggregator::ExtensionCandidatesStream(
    std::string_view extension, const cold::SNameQueryOptions& options,
    const PageCursor& cursor) {
  return FilenameCandidatesStream(*this, NameMethod::kExtension, extension,
                                  options, cursor);
}

base::Result<std::vector<Candidate>> Aggregator::PrefixCandidates(
    std::string_view prefix, const cold::SNameQueryOptions& options) {
  return FilenameCandidates(*this, NameMethod::kPrefix, prefix, options);
}
base::Result<std::vector<Candidate>> Aggregator::ContainsCandidates(
    std::string_view text, const cold::SNameQueryOptions& options) {
  return FilenameCandidates(*this, NameMethod::kContains, text, options);
}
base::Result<std::vector<Candidate>> Aggregator::RegexCandidates(
    std::string_view pattern, const cold::SNameQueryOptions& options) {
  return FilenameCandidates(*this, NameMethod::kRegex, pattern, options);
}
base::Result<std::vector<Candidate>> Aggregator::ExtensionCandidates(
    std::string_view extension, const cold::SNameQueryOptions& options) {
  return FilenameCandidates(*this, NameMethod::kExtension, extension, options);
}

base::Result<CandidatePage> Aggregator::TimelineCandidatesPage(
    std::string_view category, const cold::TimelineQueryOptions& options,
    const PageCursor& cursor) {
  // Hand-built for the same reason as the name query: the hash depends on the exact bytes. Unlike
  // there, the directory goes in as given, so two spellings of it give different hashes.
  std::string v = "{\"Method\":\"timeline\",\"Category\":";
  base::AppendJsonString(&v, category);
  v.append(",\"Opts\":{\"Dir\":");
  base::AppendJsonString(&v, options.dir);
  // The time bounds select the candidates and so belong in the hash. The limit and the resume
  // position are written as fixed blanks: they change from page to page, and real values would
  // make each page refuse the cursor of the one before.
  v.append(",\"Limit\":0,\"Before\":" + std::to_string(options.before) +
           ",\"After\":" + std::to_string(options.after) +
           ",\"AfterModTime\":0,\"AfterPath\":\"\"}}");
  const std::string hash = PageQueryHash(v);
  // The opener captures by reference, which works because KeysetCandidatePage is done with it
  // before returning. A stream would need copies, as NameOpener makes.
  return KeysetCandidatePage(
      *this, hash, kSortTimeDesc, cursor, options.limit, CandidateTimeLess,
      TimelineCandidateKey,
      [&](const Shard& shard, const ShardState& st, int64_t shard_limit,
          bool) -> base::Result<CandidateSourcePtr> {
        cold::TimelineQueryOptions o = options;
        o.limit = static_cast<int>(shard_limit);
        // The key holds both time and path, because several files may share a modification time
        // and the time alone could not tell which of them were already delivered.
        auto [mtime, path] = TimelineResumeFromKeysetKey(st.after_key);
        o.after_mod_time = mtime;
        o.after_path = std::move(path);
        // As with names, a snapshot without a source of its own falls back to a list, which is
        // then sorted, filtered and cut here.
        if (auto* ts = dynamic_cast<const TimelineCandidateSourceSnapshot*>(
                shard.snapshot.get())) {
          return ts->TimelineCandidateSource(category, o);
        }
        auto list = shard.snapshot->TimelineCandidates(category, o);
        if (!list) return base::Fail(list.error());
        return SortedSliceSource(std::move(*list), st.after_key, options.limit,
                                 CandidateTimeLess, TimelineCandidateKey);
      });
}

base::Result<std::vector<Candidate>> Aggregator::TimelineCandidates(
    std::string_view category, const cold::TimelineQueryOptions& options) {
  std::vector<Candidate> all;
  cold::TimelineQueryOptions o = options;
  // Without this a shard would cut its own list, and the joint sort below has to see every match
  // before the limit is applied.
  o.limit = 0;
  for (const auto& s : shards_) {
    if (!s->snapshot) continue;
    auto got = s->snapshot->TimelineCandidates(category, o);
    if (!got) return base::Fail(got.error());
    std::move(got->begin(), got->end(), std::back_inserter(all));
  }
  // Newest first, then by path, then by library id. With times 5, 9 and 5, the 9 comes first and
  // the two 5s are ordered by path.
  std::stable_sort(all.begin(), all.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.mod_time != b.mod_time) {
                       return a.mod_time > b.mod_time;
                     }
                     if (int c = cold::PathCompare(a.path, b.path))
                       return c < 0;
                     return a.id.library_id < b.id.library_id;
                   });
  if (options.limit > 0 && all.size() > static_cast<size_t>(options.limit)) {
    all.resize(static_cast<size_t>(options.limit));
  }
  return all;
}

}  // namespace zodoriduvi::multilib
