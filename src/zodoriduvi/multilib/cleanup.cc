// Cleanup views merged across shards: unpaged, keyset pages, scoped pages
// and the virtual root.
//
// One order everywhere: size descending, then the path order with a
// directory compared as its path plus "/", then library id, kind, local id.
// Shards resume in that order, the merge uses it, and the after-key filter
// decodes keys and compares in it, so entries of equal size are neither lost
// nor repeated across pages.
#include <algorithm>
#include <climits>
#include <queue>

#include "base/json_writer.h"
#include "zodoriduvi/multilib/aggregator.h"
#include "zodoriduvi/multilib/keyset.h"

namespace zodoriduvi::multilib {

namespace {

// Marks an entry's mode as a directory. Virtual root entries have no stored mode, so they carry
// this bit alone.
constexpr uint32_t kDirModeBit = 0x80000000u;
// "No cap" for a shard's top files (the records' limits are int).
constexpr int kNoTopFileCap = INT_MAX;

// One shard's progress through a page. The after keys are fixed where the page starts, while the
// last keys and counts move as the merge takes records. Entries and top files advance separately,
// so each has its own set. The shard pointer is borrowed from the aggregator's list.
struct CleanupShardState {
  const Shard* shard = nullptr;
  std::string entry_after_key;
  std::string top_file_after_key;
  std::string entry_last_key;
  std::string top_file_last_key;
  int64_t entry_emitted = 0;
  int64_t top_file_emitted = 0;
};

// Returns one state per shard, in shard order. A default cursor means the first page and leaves
// all keys empty.
base::Result<std::vector<CleanupShardState>> CleanupPageShardStates(
    const std::vector<std::shared_ptr<Shard>>& shards,
    const std::string& query_hash, const PageCursor& cursor) {
  std::vector<CleanupShardState> states;
  for (const auto& s : shards) states.push_back({s.get()});
  if (cursor == PageCursor()) return states;
  std::vector<ShardCursor> expected;
  for (const auto& s : shards) {
    expected.push_back({s->library_id, s->generation, "", false});
  }
  // Must come before the loop below, which indexes states by position in the cursor and so relies
  // on the cursor naming the same shards in the same order.
  if (base::Error e =
          ValidatePageCursor(query_hash, kSortSizeDesc, expected, cursor)) {
    return base::Fail(e);
  }
  for (size_t i = 0; i < cursor.shards.size(); ++i) {
    auto keys = DecodeCleanupKeysetCursor(cursor.shards[i].cursor);
    if (!keys) return base::Fail(keys.error());
    // The last key starts out equal to the after key. A shard that contributes nothing to this
    // page then writes its old position into the next cursor; an empty key would make it start
    // over.
    states[i].entry_after_key = states[i].entry_last_key = keys->first;
    states[i].top_file_after_key = states[i].top_file_last_key = keys->second;
  }
  return states;
}

// Merges per-shard lists (each in cleanup order) into at most `limit`
// records (no bound below 1), keeping each shard's last key and count.
template <typename Rec, typename Less, typename Key, typename OnTake>
std::vector<Rec> MergeLists(std::vector<std::vector<Rec>>& lists, int64_t limit,
                            Less less, Key key, OnTake on_take) {
  struct HeapItem {
    size_t shard;
    size_t pos;
  };
  // std::priority_queue keeps the greatest element on top, so the arguments are swapped to bring
  // the record that sorts first to the top.
  auto heap_less = [&](const HeapItem& a, const HeapItem& b) {
    return less(lists[b.shard][b.pos], lists[a.shard][a.pos]);
  };
  std::priority_queue<HeapItem, std::vector<HeapItem>, decltype(heap_less)>
      heap(heap_less);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heap.push({i, 0});
  }
  std::vector<Rec> out;
  // With limit 2 and sizes {9, 4} and {7}, this takes 9 from the first list and 7 from the second,
  // leaving 4 behind. The first shard then counts one taken out of two, which tells the caller
  // that more remains.
  while (!heap.empty() &&
         (limit < 1 || static_cast<int64_t>(out.size()) < limit)) {
    HeapItem top = heap.top();
    heap.pop();
    Rec& rec = lists[top.shard][top.pos];
    // The key has to be built before the record is moved out on the next line.
    on_take(top.shard, key(rec));
    out.push_back(std::move(rec));
    // The heap holds at most one position per list, always one not yet taken, so the comparison
    // never reads a record that was moved away.
    if (top.pos + 1 < lists[top.shard].size()) {
      heap.push({top.shard, top.pos + 1});
    }
  }
  return out;
}

// Builds the text whose hash ties a cursor to its query. Both limits are written as 0, so a caller
// may change the page size between pages, while another directory or start position gives a
// different hash and the cursor no longer fits.
std::string CleanupQueryValue(std::string_view dir,
                              const cold::CleanupQueryOptions& o) {
  std::string v = "{\"Method\":\"cleanup\",\"Dir\":";
  base::AppendJsonString(&v, dir);
  v.append(",\"Opts\":{\"Limit\":0,\"TopFileLimit\":0,\"AfterEntrySize\":" +
           std::to_string(o.after_entry_size) + ",\"AfterEntryPath\":");
  base::AppendJsonString(&v, o.after_entry_path);
  v.append(",\"AfterTopFileSize\":" + std::to_string(o.after_top_file_size) +
           ",\"AfterTopFilePath\":");
  base::AppendJsonString(&v, o.after_top_file_path);
  v.append("}}");
  return v;
}

base::Error NoCleanupSnapshot(size_t i) {
  return base::NewError("multilib shard " + std::to_string(i) +
                        " has no cleanup snapshot");
}

void ScopeCleanupPaths(const std::string& scope, cold::CleanupView* view) {
  for (cold::CleanupEntry& e : view->entries) {
    e.path = ScopedPathOf(scope, e.path, e.is_dir);
  }
  for (cold::CleanupHint& h : view->top_files) {
    h.path = ScopedPathOf(scope, h.path, false);
  }
}

}  // namespace

base::Result<cold::CleanupView> Aggregator::CleanupView(
    std::string_view dir, const cold::CleanupQueryOptions& options) {
  cold::CleanupView out;
  cold::CleanupQueryOptions o = options;
  // Shards are asked for everything and the caller's limits are applied only after the merged
  // lists are sorted. This holds the records of all shards in memory at once. A single shard
  // without a snapshot fails the whole call.
  o.limit = 0;
  o.top_file_limit = kNoTopFileCap;
  for (size_t i = 0; i < shards_.size(); ++i) {
    const ShardSnapshot* snap = shards_[i]->CleanupSnapshot();
    if (!snap) return base::Fail(NoCleanupSnapshot(i));
    auto view = snap->CleanupView(dir, o);
    if (!view) return base::Fail(view.error());
    std::move(view->entries.begin(), view->entries.end(),
              std::back_inserter(out.entries));
    std::move(view->top_files.begin(), view->top_files.end(),
              std::back_inserter(out.top_files));
  }
  std::sort(out.entries.begin(), out.entries.end(), CleanupEntryLess);
  std::sort(out.top_files.begin(), out.top_files.end(), CleanupHintLess);
  if (options.limit > 0 &&
      out.entries.size() > static_cast<size_t>(options.limit)) {
    out.entries.resize(static_cast<size_t>(options.limit));
  }
  // A negative effective limit means no cap, while zero would empty the list.
  const int top = cold::EffectiveTopFileLimit(options.top_file_limit);
  if (top >= 0 && out.top_files.size() > static_cast<size_t>(top)) {
    out.top_files.resize(static_cast<size_t>(top));
  }
  return out;
}

base::Result<uint64_t> Aggregator::CleanupShardRootSize(
    const Shard& shard) const {
  const ShardSnapshot* snap = shard.CleanupSnapshot();
  // A shard without a snapshot counts as size 0 here, unlike in the listings, so it still appears
  // in the virtual root.
  if (!snap) return uint64_t{0};
  auto view = snap->CleanupView("/", cold::CleanupQueryOptions());
  if (!view) return base::Fail(view.error());
  uint64_t total = 0;
  for (const cold::CleanupEntry& e : view->entries) total += e.size;
  return total;
}

// Answers "/" with one made-up directory per shard, sized by the sum of that shard's root entries.
// The result is a single page: top files stay empty and the next cursor keeps its default value,
// even when the limit cuts the list.
base::Result<CleanupPage> Aggregator::VirtualRootCleanupPage(
    const cold::CleanupQueryOptions& options) const {
  CleanupPage page;
  for (const auto& s : shards_) {
    auto size = CleanupShardRootSize(*s);
    if (!size) return base::Fail(size.error());
    const std::string& scope = s->EffectiveScope();
    page.view.entries.push_back(
        {{s->library_id, s->generation, kItemVirtual, scope},
         0,
         "/" + scope + "/",
         true,
         *size,
         0,
         kDirModeBit});
  }
  // The stable sort keeps shards in their given order when both size and path are equal, as with
  // two shards sharing a scope.
  std::stable_sort(
      page.view.entries.begin(), page.view.entries.end(),
      [](const cold::CleanupEntry& a, const cold::CleanupEntry& b) {
        if (a.size != b.size) return a.size > b.size;
        return cold::PathCompare(a.path, b.path) < 0;
      });
  if (options.limit > 0 &&
      page.view.entries.size() > static_cast<size_t>(options.limit)) {
    page.view.entries.resize(static_cast<size_t>(options.limit));
  }
  return page;
}

base::Result<CleanupPage> Aggregator::CleanupViewPage(
    std::string_view dir_in, const cold::CleanupQueryOptions& options,
    const PageCursor& cursor) {
  std::string dir(dir_in);
  // With a scope set, the directory is a public path: under scope "docs", "/docs/a/b" is split
  // into the scope and the local part. Without one, the path is passed to the shards as given.
  if (!scope_.empty()) {
    auto resolved = ResolveScopedDir(dir);
    if (!resolved) return base::Fail(resolved.error());
    if (resolved->virtual_root) return VirtualRootCleanupPage(options);
    if (resolved->scope != scope_) {
      return base::Fail(NewBadScopeError(resolved->scope, "scope mismatch"));
    }
    dir = resolved->local_path;
  }
  // Hashed from the local directory, after the scope was taken off.
  const std::string hash = PageQueryHash(CleanupQueryValue(dir, options));
  auto states = CleanupPageShardStates(shards_, hash, cursor);
  if (!states) return base::Fail(states.error());
  if (states->empty()) return CleanupPage();
  const int64_t L = options.limit;
  const int64_t T = options.top_file_limit == 0 ? cold::kDefaultTopFileLimit
                                                : options.top_file_limit;
  std::vector<std::vector<cold::CleanupEntry>> entries(states->size());
  std::vector<std::vector<cold::CleanupHint>> hints(states->size());
  std::vector<int64_t> entry_counts(states->size());
  std::vector<int64_t> hint_counts(states->size());
  for (size_t i = 0; i < states->size(); ++i) {
    CleanupShardState& st = (*states)[i];
    const ShardSnapshot* snap = st.shard->CleanupSnapshot();
    if (!snap) return base::Fail(NoCleanupSnapshot(i));
    cold::CleanupQueryOptions o;
    // One record more than the page needs is fetched, so a shard with leftovers can be told from
    // one that is finished. A limit below 1 fetches everything.
    o.limit = L > 0 ? static_cast<int>(L + 1) : 0;
    o.top_file_limit = T > 0 ? static_cast<int>(T + 1) : kNoTopFileCap;
    // A shard resumes by size and path only, which is coarser than the full order. The key filters
    // below then drop whatever does not come strictly after the last record returned.
    std::tie(o.after_entry_size, o.after_entry_path) =
        CleanupResumeFromKeysetKey(st.entry_after_key);
    std::tie(o.after_top_file_size, o.after_top_file_path) =
        CleanupResumeFromKeysetKey(st.top_file_after_key);
    auto view = snap->CleanupView(dir, o);
    if (!view) return base::Fail(view.error());
    // MergeLists needs sorted input, and the cuts below remove the tail, so sorting has to come
    // before both.
    std::sort(view->entries.begin(), view->entries.end(), CleanupEntryLess);
    std::sort(view->top_files.begin(), view->top_files.end(), CleanupHintLess);
    if (!st.entry_after_key.empty()) {
      std::erase_if(view->entries, [&](const cold::CleanupEntry& e) {
        return !CandidateKeyAfter(CleanupEntryKey(e), st.entry_after_key);
      });
    }
    if (!st.top_file_after_key.empty()) {
      std::erase_if(view->top_files, [&](const cold::CleanupHint& h) {
        return !CandidateKeyAfter(CleanupHintKey(h), st.top_file_after_key);
      });
    }
    if (L > 0 && static_cast<int64_t>(view->entries.size()) > L + 1) {
      view->entries.resize(static_cast<size_t>(L + 1));
    }
    if (T > 0 && static_cast<int64_t>(view->top_files.size()) > T + 1) {
      view->top_files.resize(static_cast<size_t>(T + 1));
    }
    // Counted before the lists are moved away; the exhausted check compares these numbers with
    // what the merge took.
    entry_counts[i] = static_cast<int64_t>(view->entries.size());
    hint_counts[i] = static_cast<int64_t>(view->top_files.size());
    entries[i] = std::move(view->entries);
    hints[i] = std::move(view->top_files);
  }
  CleanupPage page;
  page.view.entries = MergeLists(entries, L, CleanupEntryLess, CleanupEntryKey,
                                 [&](size_t i, std::string key) {
                                   (*states)[i].entry_last_key = std::move(key);
                                   ++(*states)[i].entry_emitted;
                                 });
  page.view.top_files = MergeLists(hints, T, CleanupHintLess, CleanupHintKey,
                                   [&](size_t i, std::string key) {
                                     (*states)[i].top_file_last_key =
                                         std::move(key);
                                     ++(*states)[i].top_file_emitted;
                                   });
  // Comes after the merge because the keys are built from local paths. Scoped paths in a cursor
  // would not compare correctly with the shards' own records on the next page.
  if (!scope_.empty()) ScopeCleanupPaths(scope_, &page.view);
  bool more = false;
  for (size_t i = 0; i < states->size(); ++i) {
    const CleanupShardState& st = (*states)[i];
    auto text =
        EncodeCleanupKeysetCursor(st.entry_last_key, st.top_file_last_key);
    if (!text) {
      return base::Fail(base::WithCause(
          "encode cleanup keyset cursor: " + text.error().Message(),
          text.error()));
    }
    // With a limit of 2 and three entries fetched, at most two can be taken, so the shard stays
    // open. Both lists must be used up before it counts as exhausted.
    const bool exhausted = st.entry_emitted >= entry_counts[i] &&
                           st.top_file_emitted >= hint_counts[i];
    if (!exhausted) more = true;
    page.next_cursor.libraries.push_back(st.shard->library_id);
    page.next_cursor.shards.push_back({st.shard->library_id,
                                       st.shard->generation, std::move(*text),
                                       exhausted});
  }
  if (more) {
    page.next_cursor.query_hash = hash;
    page.next_cursor.sort = std::string(kSortSizeDesc);
  } else {
    // A default cursor marks the last page. Passing it back would start again from the first page,
    // so callers have to stop here.
    page.next_cursor = PageCursor();
  }
  return page;
}

base::Result<CleanupPage> Aggregator::ScopedCleanupViewPage(
    std::string_view dir, const cold::CleanupQueryOptions& options,
    const PageCursor& cursor) {
  auto resolved = ResolveScopedDir(dir);
  if (!resolved) return base::Fail(resolved.error());
  if (resolved->virtual_root) return VirtualRootCleanupPage(options);
  auto sub = Scope(resolved->scope);
  if (!sub) return base::Fail(sub.error());
  // The scope is put back in front of the local path because the sub-aggregator resolves its
  // directory again; given the local path alone, it would take the first segment for a scope.
  return (*sub)->CleanupViewPage(
      ScopedPathOf(resolved->scope, resolved->local_path, true), options,
      cursor);
}

}  // namespace zodoriduvi::multilib
