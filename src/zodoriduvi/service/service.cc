/*
 * Answers searches, timelines, cleanup views, directory listings and status over a set of
 * libraries by checking a request, handing it to an aggregator and turning the candidates it
 * returns into Items. A paged request follows one path: check that the service is open, decode the
 * cursor, pick the scope, query, then encode the next cursor. The shared state is the aggregator
 * pointer, which Reload replaces and Close clears; a null pointer means closed, so entry points
 * test it before use. The JSON functions at the end fix the member names of requests and replies.
 */
#include "zodoriduvi/service/service.h"

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "zodoriduvi/cursor.h"

namespace zodoriduvi::service {

// The field part is left out when no single field is to blame. Field "dir" with "required for
// list" gives "bad request: dir: required for list".
std::string BadRequestError::Message() const {
  if (field_.empty()) return "bad request: " + message_;
  return "bad request: " + field_ + ": " + message_;
}

// Puts the typed error behind a base::Error, so request checks can return it in the same way as
// errors from the stores.
base::Error NewBadRequestError(std::string field, std::string message) {
  return base::Error(
      std::make_shared<BadRequestError>(std::move(field), std::move(message)));
}

// Zero and negative limits mean the default, and a limit that is too large is cut without an
// error. Callers narrow the result to int, so both constants have to fit in one.
int64_t EffectiveLimit(int64_t limit) {
  if (limit <= 0) return kDefaultLimit;
  return limit > kMaxLimit ? kMaxLimit : limit;
}

// Gives the last component, with a slash added for directories: "a/b/" as a directory loses its
// slash, yields "b" and becomes "b/". Just one trailing slash is removed. An empty path or "/"
// gives an empty name, even for a directory.
std::string ItemName(std::string_view path, bool is_dir) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {};
  std::string name = base::PathBase(path);
  if (is_dir) name.push_back('/');
  return name;
}

namespace {

// The initialiser is positional, so its order has to match the declaration of Item. Several
// neighbours share a type, and a swap there would compile without a word.
Item ItemFromFields(const GlobalItemID& id, const std::string& path,
                    bool is_dir, uint64_t size, uint64_t mod_time) {
  return {id.String(), id.library_id, id.generation,
          id.kind,     path,          ItemName(path, is_dir),
          is_dir,      size,          mod_time};
}

std::vector<Item> ItemsFromCandidates(
    const std::vector<multilib::Candidate>& v) {
  std::vector<Item> out;
  out.reserve(v.size());
  for (const auto& c : v) {
    out.push_back(ItemFromFields(c.id, c.path, c.is_dir, c.size, c.mod_time));
  }
  return out;
}

// The candidates' paths and library ids moved into Items of the fields
// given.
std::vector<Item> ItemsFromCandidates(std::vector<multilib::Candidate>&& v,
                                      ItemFields fields) {
  // The full form builds the id text out of the candidate's id, library id included, so it copies
  // from the candidates instead of moving parts out of them.
  if (fields == ItemFields::kAll) return ItemsFromCandidates(v);
  // In the short form id, generation, kind and name stay as a new Item has them.
  std::vector<Item> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    multilib::Candidate& c = v[i];
    Item& item = out[i];
    item.library_id = std::move(c.id.library_id);
    item.path = std::move(c.path);
    item.is_dir = c.is_dir;
    item.size = c.size;
    item.mod_time = c.mod_time;
  }
  return out;
}

// *out = ItemsFromCandidates(v, kPaths), reusing the items of *out: the
// paths and library ids trade buffers with the candidates, which lend them
// to the next page.
void PathItemsFromCandidates(std::vector<multilib::Candidate>& v,
                             std::vector<Item>* out) {
  // Items that survive the resize keep their string buffers, which is what there is to reuse on
  // the following page.
  out->resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    multilib::Candidate& c = v[i];
    Item& item = (*out)[i];
    // A reused item may still hold values from an earlier page, or from a full reply the caller
    // passed in. The fields that the short form lacks are therefore reset one by one.
    item.id.clear();
    // After the swap the candidate holds the item's old text, so v must not be read again before
    // it is refilled.
    item.library_id.swap(c.id.library_id);
    item.generation = 0;
    item.kind.clear();
    item.path.swap(c.path);
    item.name.clear();
    item.is_dir = c.is_dir;
    item.size = c.size;
    item.mod_time = c.mod_time;
  }
}

// A blank cursor is the request for the first page, not a malformed one.
base::Result<PageCursor> DecodeServicePageCursor(std::string_view text) {
  if (base::TrimSpace(text).empty()) return PageCursor();
  return DecodePageCursor(text);
}

// The counterpart for replies: a default cursor becomes an empty string, which tells the client
// that no page follows. The same empty text sent back in a request would start again at the first
// page.
base::Result<std::string> EncodeServicePageCursor(const PageCursor& c) {
  if (c == PageCursor()) return std::string();
  return EncodePageCursor(c);
}

// No configured path and a file that does not exist both give an empty result, so Status still
// works where no such result was ever written. Other read errors are passed on. Whitespace around
// the text, such as a final newline, is dropped.
base::Result<std::string> LastMemoryGateResult(const std::string& path) {
  if (base::TrimSpace(path).empty()) return std::string();
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::CategoryOf(text.error()) == base::Category::kNotFound) {
      return std::string();
    }
    return base::Fail(text.error());
  }
  return std::string(base::TrimSpace(*text));
}

// The scope as the aggregator narrows it: blanks, then slashes, trimmed.
std::string NormalizedScope(std::string_view scope) {
  // Blanks go first so that the slashes behind them can be reached: " /photos/ " becomes "photos".
  scope = base::TrimSpace(scope);
  while (!scope.empty() && scope.front() == '/') scope.remove_prefix(1);
  while (!scope.empty() && scope.back() == '/') scope.remove_suffix(1);
  return std::string(scope);
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// A destructor has no way to report a failed close. Callers who need the error call Close
// themselves first; closing again here then does nothing.
Service::~Service() { base::IgnoreError(Close()); }

// No manifest path is stored, and that is how Reload later recognises a service it cannot reload.
base::Result<std::unique_ptr<Service>> Service::OpenImmutable(
    const std::vector<multilib::LibraryManifestEntry>& entries) {
  auto agg = multilib::Aggregator::OpenReadEntries(entries, true);
  if (!agg) return base::Fail(agg.error());
  std::unique_ptr<Service> s(new Service());
  s->aggregator_ = std::move(*agg);
  return s;
}

// Keeps the manifest path and the entries it opened with: Reload reads the path again and falls
// back on the entries if the new list will not open.
base::Result<std::unique_ptr<Service>> Service::OpenManifest(
    const ManifestServiceOptions& options) {
  auto manifest = multilib::ReadManifest(options.manifest_path);
  if (!manifest) return base::Fail(manifest.error());
  auto agg = multilib::Aggregator::OpenManifestEntries(options.manifest_path,
                                                       manifest->libraries);
  if (!agg) return base::Fail(agg.error());
  std::unique_ptr<Service> s(new Service());
  s->manifest_path_ = options.manifest_path;
  // Moved only now, since OpenManifestEntries above still needed the list.
  s->manifest_entries_ = std::move(manifest->libraries);
  s->aggregator_ = std::move(*agg);
  s->hot_v2_limits_ = options.hot_v2_limits;
  s->memory_gate_result_path_ = options.memory_gate_result_path;
  return s;
}

// A cancelled context is reported before a closed service. The request methods call this first
// because the code after it, ScopedAggregator included, uses aggregator_ without a null check.
base::Error Service::CheckOpen(const base::Context& ctx) const {
  if (base::Error e = ctx.Err()) return e;
  if (!aggregator_) return kErrServiceClosed;
  return {};
}

// A blank scope means all libraries and returns the service's own aggregator; any other is
// narrowed by the aggregator, whose error for an unknown scope is passed on.
base::Result<multilib::AggregatorPtr> Service::ScopedAggregator(
    std::string_view scope) const {
  std::string_view s = base::TrimSpace(scope);
  if (s.empty()) return aggregator_;
  return aggregator_->Scope(s);
}

enum class NameMode { kPrefix, kContains, kRegex, kExtension };

// A checked search request, shared by Search and OpenSearchStream so that both accept and refuse
// the same input. The agg member is already narrowed to the requested scope.
struct Service::NameQuery {
  NameMode mode = NameMode::kContains;
  std::string text;  // the query, or the extension of an extension search
  cold::SNameQueryOptions options;
  PageCursor cursor;
  multilib::AggregatorPtr agg;
};

// Checks run in a fixed order: open, cursor, scope, then mode and its required field. A request
// with both a bad cursor and a bad mode therefore reports the cursor. Mode is trimmed and
// lowercased, so " Regex " is accepted.
base::Result<Service::NameQuery> Service::PrepareSearch(
    const base::Context& ctx, const SearchRequest& req) const {
  if (base::Error e = CheckOpen(ctx)) return base::Fail(e);
  const std::string mode = base::ToLower(base::TrimSpace(req.mode));
  NameQuery q;
  // Passed on in each mode, not just in an extension search.
  q.options.extension = req.extension;
  q.options.limit = static_cast<int>(EffectiveLimit(req.limit));
  q.options.dir = std::string(base::TrimSpace(req.dir));
  auto cursor = DecodeServicePageCursor(req.cursor);
  if (!cursor) return base::Fail(cursor.error());
  q.cursor = std::move(*cursor);
  auto agg = ScopedAggregator(req.scope);
  if (!agg) return base::Fail(agg.error());
  q.agg = std::move(*agg);
  // Returns an empty error when the value is there. It tests a trimmed copy only; the query itself
  // goes on untrimmed, so a search for " a" keeps its blank.
  auto need = [](std::string_view v, const char* field, const char* mode) {
    return base::TrimSpace(v).empty()
               ? NewBadRequestError(
                     field, std::string("required for ") + mode + " search")
               : base::Error();
  };
  q.text = req.query;
  if (mode == "prefix") {
    if (base::Error e = need(req.query, "query", "prefix"))
      return base::Fail(e);
    q.mode = NameMode::kPrefix;
  } else if (mode == "contains") {
    if (base::Error e = need(req.query, "query", "contains")) {
      return base::Fail(e);
    }
    q.mode = NameMode::kContains;
  } else if (mode == "regex") {
    if (base::Error e = need(req.query, "query", "regex")) return base::Fail(e);
    q.mode = NameMode::kRegex;
  } else if (mode == "extension") {
    if (base::Error e = need(req.extension, "extension", "extension")) {
      return base::Fail(e);
    }
    q.mode = NameMode::kExtension;
    // The query is ignored in this mode; the extension takes its place as the text.
    q.text = req.extension;
  } else {
    // A blank mode ends here too: the default in NameQuery is not a fallback for requests.
    return base::Fail(NewBadRequestError(
        "mode", "must be prefix, contains, regex, or extension"));
  }
  return q;
}

// Fetches one page. For the next, the caller sends the same request again with the returned
// cursor.
base::Result<SearchResponse> Service::Search(const base::Context& ctx,
                                             const SearchRequest& req,
                                             ItemFields fields) {
  auto q = PrepareSearch(ctx, req);
  if (!q) return base::Fail(q.error());
  // Set for kPathNames alone. Any other short form still asks the stores for ordinary rows and
  // drops fields later, when the Items are built.
  q->options.paths_only = fields == ItemFields::kPathNames;
  multilib::Aggregator& agg = *q->agg;
  // A placeholder that each mode below overwrites.
  base::Result<multilib::CandidatePage> page = multilib::CandidatePage();
  switch (q->mode) {
    case NameMode::kPrefix:
      page = agg.PrefixCandidatesPage(q->text, q->options, q->cursor);
      break;
    case NameMode::kContains:
      page = agg.ContainsCandidatesPage(q->text, q->options, q->cursor);
      break;
    case NameMode::kRegex:
      page = agg.RegexCandidatesPage(q->text, q->options, q->cursor);
      break;
    case NameMode::kExtension:
      page = agg.ExtensionCandidatesPage(q->text, q->options, q->cursor);
      break;
  }
  if (!page) return base::Fail(page.error());
  auto next = EncodeServicePageCursor(page->next_cursor);
  if (!next) return base::Fail(next.error());
  return SearchResponse{ItemsFromCandidates(std::move(page->items), fields),
                        std::move(*next)};
}

// Takes the same request as Search but keeps its position in the stream, so later pages need no
// cursor from the caller. The request's cursor still sets the starting point.
base::Result<std::unique_ptr<SearchStream>> Service::OpenSearchStream(
    const base::Context& ctx, const SearchRequest& req, ItemFields fields) {
  auto q = PrepareSearch(ctx, req);
  if (!q) return base::Fail(q.error());
  q->options.paths_only = fields == ItemFields::kPathNames;
  multilib::Aggregator& agg = *q->agg;
  base::Result<multilib::CandidatePageStreamPtr> pages =
      base::Fail(base::Error());
  switch (q->mode) {
    case NameMode::kPrefix:
      pages = agg.PrefixCandidatesStream(q->text, q->options, q->cursor);
      break;
    case NameMode::kContains:
      pages = agg.ContainsCandidatesStream(q->text, q->options, q->cursor);
      break;
    case NameMode::kRegex:
      pages = agg.RegexCandidatesStream(q->text, q->options, q->cursor);
      break;
    case NameMode::kExtension:
      pages = agg.ExtensionCandidatesStream(q->text, q->options, q->cursor);
      break;
  }
  if (!pages) return base::Fail(pages.error());
  // The stream keeps a plain pointer to this service and uses it on each Next, so the service must
  // outlive it.
  return std::unique_ptr<SearchStream>(
      new SearchStream(this, std::move(*pages), fields));
}

// Returns true with a page, or false at the end with *page untouched. got_ is kept between calls
// so that its buffers can be used again; passing the same page object each time lets the short
// form reuse the strings on both sides.
base::Result<bool> SearchStream::Next(const base::Context& ctx,
                                      SearchResponse* page) {
  // Checked for each page, so a stream stops with an error once the context is cancelled or the
  // service is closed.
  if (base::Error e = service_->CheckOpen(ctx)) return base::Fail(e);
  auto more = pages_->Next(&got_);
  if (!more) return base::Fail(more.error());
  if (!*more) return false;
  // Encoded before *page is written, so a failure here leaves the caller's previous page whole.
  auto next = EncodeServicePageCursor(got_.next_cursor);
  if (!next) return base::Fail(next.error());
  if (fields_ != ItemFields::kAll) {
    // Overwrites the items of the previous page, so the caller has to be done with them before
    // calling Next again.
    PathItemsFromCandidates(got_.items, &page->items);
  } else {
    page->items = ItemsFromCandidates(got_.items);
  }
  page->next_cursor = std::move(*next);
  return true;
}

// Takes the same steps as a search, except that category, dir and the before and after bounds go
// to the aggregator as they came, without checks here. Items come back in the full form.
base::Result<TimelineResponse> Service::Timeline(const base::Context& ctx,
                                                 const TimelineRequest& req) {
  if (base::Error e = CheckOpen(ctx)) return base::Fail(e);
  auto cursor = DecodeServicePageCursor(req.cursor);
  if (!cursor) return base::Fail(cursor.error());
  auto agg = ScopedAggregator(req.scope);
  if (!agg) return base::Fail(agg.error());
  cold::TimelineQueryOptions o;
  o.dir = req.dir;
  o.limit = static_cast<int>(EffectiveLimit(req.limit));
  o.before = req.before;
  o.after = req.after;
  auto page = (*agg)->TimelineCandidatesPage(req.category, o, *cursor);
  if (!page) return base::Fail(page.error());
  auto next = EncodeServicePageCursor(page->next_cursor);
  if (!next) return base::Fail(next.error());
  return TimelineResponse{ItemsFromCandidates(page->items), std::move(*next)};
}

// There is no scope field: the first component of dir may name the scope, and the plain directory
// reading is tried only when it does not.
base::Result<CleanupResponse> Service::Cleanup(const base::Context& ctx,
                                               const CleanupRequest& req) {
  if (base::Error e = CheckOpen(ctx)) return base::Fail(e);
  if (base::TrimSpace(req.dir).empty()) {
    return base::Fail(NewBadRequestError("dir", "required for cleanup"));
  }
  auto cursor = DecodeServicePageCursor(req.cursor);
  if (!cursor) return base::Fail(cursor.error());
  cold::CleanupQueryOptions o;
  o.limit = static_cast<int>(EffectiveLimit(req.limit));
  // Zero means the default here as well, so a request cannot switch the top files off by sending
  // 0.
  o.top_file_limit = static_cast<int>(EffectiveLimit(req.top_file_limit));
  auto page = aggregator_->ScopedCleanupViewPage(req.dir, o, *cursor);
  // Only the bad-scope error leads to the second attempt; other failures are returned, since
  // trying again would hide them. Both attempts use the same cursor.
  if (!page && base::Is(page.error(), multilib::kErrBadLibraryScope)) {
    // A first component that names no scope: a directory of every library.
    page = aggregator_->CleanupViewPage(req.dir, o, *cursor);
  }
  if (!page) return base::Fail(page.error());
  auto next = EncodeServicePageCursor(page->next_cursor);
  if (!next) return base::Fail(next.error());
  CleanupResponse out;
  for (const auto& e : page->view.entries) {
    out.entries.push_back(
        ItemFromFields(e.id, e.path, e.is_dir, e.size, e.mod_time));
  }
  // Top files have no directory flag of their own, so it is given as false.
  for (const auto& h : page->view.top_files) {
    out.top_files.push_back(
        ItemFromFields(h.id, h.path, false, h.size, h.mod_time));
  }
  out.next_cursor = std::move(*next);
  return out;
}

// The reply has no cursor: a listing cut at the limit looks the same as a complete one of that
// size, and the caller cannot ask for the rest.
base::Result<ListDirResponse> Service::ListDir(const base::Context& ctx,
                                               const ListDirRequest& req) {
  if (base::Error e = CheckOpen(ctx)) return base::Fail(e);
  if (base::TrimSpace(req.dir).empty()) {
    return base::Fail(NewBadRequestError("dir", "required for list"));
  }
  auto entries = aggregator_->ListDirLimit(req.dir, EffectiveLimit(req.limit));
  if (!entries) return base::Fail(entries.error());
  ListDirResponse out;
  for (const auto& e : *entries) {
    out.entries.push_back(
        ItemFromFields(e.id, e.path, e.is_dir, e.size, e.mod_time));
  }
  return out;
}

// Adds up files, directories and file sizes by paging through a search that matches every name. If
// a page fails, the totals so far go to *partial, which may be null; on success *partial is left
// alone.
base::Result<Summary> Service::Summarize(const base::Context& ctx,
                                         std::string_view scope,
                                         std::string_view dir,
                                         Summary* partial) {
  Summary sum;
  SearchRequest req;
  req.mode = "regex";
  req.query = ".*";
  req.scope = std::string(scope);
  req.dir = std::string(dir);
  // The largest limit that EffectiveLimit lets through, to keep the number of pages low.
  req.limit = kMaxLimit;
  // The directory itself comes back as "/<scope>/<dir>/" on a scoped
  // search and as "<dir>" without a scope.
  const std::string scope_prefix = "/" + NormalizedScope(scope) + "/";
  const std::string_view want = TrimSlashes(dir);
  while (true) {
    // Each page goes through the open check in Search, so cancelling the context or closing the
    // service ends a long count between pages.
    auto resp = Search(ctx, req);
    if (!resp) {
      if (partial) *partial = sum;
      return base::Fail(resp.error());
    }
    for (const Item& it : resp->items) {
      // Leaves the summarised directory out of its own count. With scope "photos" and dir "2023/",
      // the item "/photos/2023/" loses "/photos/", is trimmed to "2023" and equals want;
      // "/photos/2023/05/" becomes "2023/05" and is counted. Without a dir nothing is skipped.
      if (!dir.empty() && it.is_dir) {
        std::string_view p = it.path;
        // A blank scope makes the prefix "//", which stands for no scope and must not be stripped.
        if (scope_prefix != "//" && p.starts_with(scope_prefix)) {
          p.remove_prefix(scope_prefix.size());
        }
        if (TrimSlashes(p) == want) continue;
      }
      // Directory sizes are not added, because their files are counted one by one.
      if (it.is_dir) {
        ++sum.directories;
      } else {
        ++sum.files;
        sum.logical_bytes += it.size;
      }
    }
    // An empty cursor marks the last page; otherwise it goes into the same request, whose other
    // fields must stay unchanged between pages.
    if (resp->next_cursor.empty()) return sum;
    req.cursor = std::move(resp->next_cursor);
  }
}

base::Result<StatusResponse> Service::Status(const base::Context& ctx) {
  if (base::Error e = CheckOpen(ctx)) return base::Fail(e);
  // Read once, before the loop, and repeated for each library, so all entries of one reply show
  // the same result.
  auto gate = LastMemoryGateResult(memory_gate_result_path_);
  if (!gate) return base::Fail(gate.error());
  StatusResponse out;
  for (const auto& st : aggregator_->RuntimeStatus(hot_v2_limits_)) {
    out.libraries.push_back(
        {st.library_id, st.generation, st.scope, st.display_name, st.root_path,
         st.cold_dir, st.hot_dir, st.cold_format, st.hot_format, st.item_count,
         st.cold_v2_file_space_dir_size_present, st.hot_v2_stats,
         st.hot_v2_needs_cold_rebuild, *gate});
  }
  return out;
}

// Reads the manifest again and swaps in an aggregator for it. The new one is opened before the old
// is closed, so an unreadable manifest leaves the service as it was. An error does not by itself
// mean that the reload failed: closing the old aggregator can fail after the new one is in place.
base::Error Service::Reload() {
  if (manifest_path_.empty()) return kErrImmutableReload;
  auto manifest = multilib::ReadManifest(manifest_path_);
  if (!manifest) return manifest.error();
  auto agg = multilib::Aggregator::OpenManifestEntries(manifest_path_,
                                                       manifest->libraries);
  base::Error close_err;
  if (!agg && aggregator_) {
    // Possibly our own writable stores, which open once per process:
    // release them and open again.
    multilib::AggregatorPtr old = std::move(aggregator_);
    // From here until an open succeeds the service has no aggregator. If the fallback below fails
    // too, it stays that way and requests get kErrServiceClosed.
    close_err = old->Close();
    agg = multilib::Aggregator::OpenManifestEntries(manifest_path_,
                                                    manifest->libraries);
    if (!agg) {
      // The new list will not open even with the old stores released, so the previous entries are
      // opened again to keep the service answering.
      auto back = multilib::Aggregator::OpenManifestEntries(manifest_path_,
                                                            manifest_entries_);
      if (back) aggregator_ = std::move(*back);
      // An error is returned even when the fallback worked, since the service is then still on the
      // old list. The join also carries the errors from closing and from the fallback, if there
      // were any.
      return base::Join(
          {agg.error(), close_err, back ? base::Error() : back.error()});
    }
  }
  // Reached with an error when the service was already closed: there were no stores to release, so
  // no second attempt was made.
  if (!agg) return agg.error();
  multilib::AggregatorPtr old = std::move(aggregator_);
  aggregator_ = std::move(*agg);
  // Replaced only after the new aggregator is in place, so the entries stay a list that has opened
  // before.
  manifest_entries_ = std::move(manifest->libraries);
  // Null if the old aggregator was already closed above to free its stores; close_err then keeps
  // the error from that close.
  if (old) close_err = old->Close();
  return close_err;
}

// The pointer is cleared before closing, so the service counts as closed even if that fails, and a
// second call returns no error.
base::Error Service::Close() {
  if (!aggregator_) return {};
  multilib::AggregatorPtr agg = std::move(aggregator_);
  aggregator_.reset();
  return agg->Close();
}

// Does nothing on a closed service. The settings go to the current aggregator and no copy is kept
// here, so Reload does not hand them to the one it opens.
void Service::ConfigureSearch(
    coldv2file::SearchPlan plan,
    std::shared_ptr<coldv2file::CandidateCacheScope> scope, std::string ns) {
  if (aggregator_) {
    aggregator_->ConfigureSearch(std::move(plan), std::move(scope),
                                 std::move(ns));
  }
}

// Takes no context, so only the closed state is checked; the aggregator does the rest, including
// finding the library.
base::Result<hotmutation::Stats> Service::ApplyHotMetadata(
    const LibraryID& library_id,
    const std::vector<multilib::HotMetadata>& records) {
  if (!aggregator_) return base::Fail(kErrServiceClosed);
  return aggregator_->ApplyHotMetadata(library_id, records);
}

base::Result<hotmutation::Stats> Service::ApplyHotMutations(
    const LibraryID& library_id,
    const std::vector<hotmutation::Mutation>& mutations) {
  if (!aggregator_) return base::Fail(kErrServiceClosed);
  return aggregator_->ApplyHotMutations(library_id, mutations);
}

// ---- JSON ----

namespace {
// An empty list is written as an empty optional, not as an empty array, so that the key stays in
// the object while its value has a different form. Readers have to accept both.
void WriteItems(base::JsonWriter& w, std::string_view key,
                const std::vector<Item>& items) {
  if (items.empty()) {
    w.Field(key, std::optional<std::vector<Item>>());
  } else {
    w.Field(key, items);
  }
}
}  // namespace

// The member names must match those in ReadJson for Item, which reads the same object back.
void WriteJson(base::JsonWriter& w, const Item& v) {
  w.BeginObject();
  w.Field("id", v.id);
  w.Field("libraryId", v.library_id);
  w.Field("generation", v.generation);
  w.Field("kind", v.kind);
  w.Field("path", v.path);
  w.Field("name", v.name);
  w.Field("isDir", v.is_dir);
  w.Field("size", v.size);
  w.Field("modTime", v.mod_time);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SearchResponse& v) {
  w.BeginObject();
  WriteItems(w, "items", v.items);
  // Written even when empty, because the empty text is what marks the last page.
  w.Field("nextCursor", v.next_cursor);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const CleanupResponse& v) {
  w.BeginObject();
  WriteItems(w, "entries", v.entries);
  WriteItems(w, "topFiles", v.top_files);
  w.Field("nextCursor", v.next_cursor);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ListDirResponse& v) {
  w.BeginObject();
  WriteItems(w, "entries", v.entries);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Summary& v) {
  w.BeginObject();
  w.Field("files", v.files);
  w.Field("directories", v.directories);
  w.Field("logicalBytes", v.logical_bytes);
  w.EndObject();
}

// Requests are written as well as read, so the two functions must use the same names; a name
// changed on one side only would lose that field.
void WriteJson(base::JsonWriter& w, const SearchRequest& v) {
  w.BeginObject();
  w.Field("mode", v.mode);
  w.Field("query", v.query);
  w.Field("extension", v.extension);
  w.Field("scope", v.scope);
  w.Field("dir", v.dir);
  w.Field("limit", v.limit);
  w.Field("cursor", v.cursor);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const TimelineRequest& v) {
  w.BeginObject();
  // The only member of this request that may be left out; the others are written even when they
  // are empty or zero.
  w.FieldOmitEmpty("dir", v.dir);
  w.Field("category", v.category);
  w.Field("scope", v.scope);
  w.Field("limit", v.limit);
  w.Field("before", v.before);
  w.Field("after", v.after);
  w.Field("cursor", v.cursor);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const CleanupRequest& v) {
  w.BeginObject();
  w.Field("dir", v.dir);
  w.Field("limit", v.limit);
  w.Field("topFileLimit", v.top_file_limit);
  w.Field("cursor", v.cursor);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ListDirRequest& v) {
  w.BeginObject();
  w.Field("dir", v.dir);
  w.Field("limit", v.limit);
  w.EndObject();
}

// Copies the members without checking them. Limits, mode and required fields are checked later by
// the service methods, so callers from JSON and from C++ meet the same rules.
void ReadJson(base::JsonFields& f, SearchRequest& v) {
  f.Field("mode", &v.mode);
  f.Field("query", &v.query);
  f.Field("extension", &v.extension);
  f.Field("scope", &v.scope);
  f.Field("dir", &v.dir);
  f.Field("limit", &v.limit);
  f.Field("cursor", &v.cursor);
}

void ReadJson(base::JsonFields& f, TimelineRequest& v) {
  f.Field("dir", &v.dir);
  f.Field("category", &v.category);
  f.Field("scope", &v.scope);
  f.Field("limit", &v.limit);
  f.Field("before", &v.before);
  f.Field("after", &v.after);
  f.Field("cursor", &v.cursor);
}

void ReadJson(base::JsonFields& f, CleanupRequest& v) {
  f.Field("dir", &v.dir);
  f.Field("limit", &v.limit);
  f.Field("topFileLimit", &v.top_file_limit);
  f.Field("cursor", &v.cursor);
}

void ReadJson(base::JsonFields& f, ListDirRequest& v) {
  f.Field("dir", &v.dir);
  f.Field("limit", &v.limit);
}

void ReadJson(base::JsonFields& f, Item& v) {
  f.Field("id", &v.id);
  f.Field("libraryId", &v.library_id);
  f.Field("generation", &v.generation);
  f.Field("kind", &v.kind);
  f.Field("path", &v.path);
  f.Field("name", &v.name);
  f.Field("isDir", &v.is_dir);
  f.Field("size", &v.size);
  f.Field("modTime", &v.mod_time);
}

void ReadJson(base::JsonFields& f, Summary& v) {
  f.Field("files", &v.files);
  f.Field("directories", &v.directories);
  f.Field("logicalBytes", &v.logical_bytes);
}

void WriteJson(base::JsonWriter& w, const LibraryStatus& v) {
  w.BeginObject();
  w.Field("libraryId", v.library_id);
  w.Field("generation", v.generation);
  w.Field("scope", v.scope);
  // Members written with FieldOmitEmpty can be missing from the reply, so readers must not count
  // on finding them.
  w.FieldOmitEmpty("displayName", v.display_name);
  w.FieldOmitEmpty("rootPath", v.root_path);
  w.Field("coldDir", v.cold_dir);
  w.Field("hotDir", v.hot_dir);
  w.Field("coldFormat", v.cold_format);
  w.Field("hotFormat", v.hot_format);
  w.Field("itemCount", v.item_count);
  w.FieldOmitEmpty("coldV2FileSpaceDirSizePresent",
                   v.cold_v2_file_space_dir_size_present);
  // The counters are nested by hand here, so their names are set by this function and not by one
  // for the stats type.
  w.Key("hotV2Stats");
  w.BeginObject();
  w.Field("mutations", v.hot_v2_stats.mutations);
  w.Field("upserts", v.hot_v2_stats.upserts);
  w.Field("tombstones", v.hot_v2_stats.tombstones);
  w.Field("exactTombstones", v.hot_v2_stats.exact_tombstones);
  w.Field("subtreeTombstones", v.hot_v2_stats.subtree_tombstones);
  w.Field("estimatedBytes", v.hot_v2_stats.estimated_bytes);
  w.EndObject();
  w.FieldOmitEmpty("hotV2NeedsColdRebuild", v.hot_v2_needs_cold_rebuild);
  w.FieldOmitEmpty("lastMemoryGateResult", v.last_memory_gate_result);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const StatusResponse& v) {
  w.BeginObject();
  // Unlike the item lists above, this list goes to the writer as it is, even when it is empty.
  w.Field("libraries", v.libraries);
  w.EndObject();
}

}  // namespace zodoriduvi::service
