/*
 * Holds the search front ends' shared steps, from raw arguments to result pages and a live check
 * on disk. Parse turns mode, query and extension into one request and cleans its directory through
 * RelativeDir. LocalPage answers that request with a single page, while LocalPages walks the pages
 * of one search stream; both first let StartPage describe the view. Verify later compares a
 * returned item with the file system and puts the item's path through RelativeDir as well.
 * Contract and Covering stand apart from that path, and no function here keeps state between
 * calls.
 */
#include "zodoriduvi/searchapp/contract.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/json_writer.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/strings.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/queryinput/queryinput.h"

namespace zodoriduvi::searchapp {

// Members go out in the order of these calls. The test looks for view, freshness and complete next
// to each other in the text, so moving one of them breaks it.
void WriteJson(base::JsonWriter& w, const Page& p) {
  w.BeginObject();
  w.Field("coverage", p.coverage);
  w.Field("items", p.items);
  w.Field("nextCursor", p.next_cursor);
  w.Field("libraries", p.libraries);
  w.Field("view", p.view);
  w.Field("freshness", p.freshness);
  w.Field("complete", p.complete);
  w.Field("resolvedIndexStore", p.resolved_index_store);
  w.EndObject();
}

// Writes the document as text and parses it back, so callers get a value they can search by member
// name. The outer members are sorted by hand: a new one must go in at its alphabetical place, and
// the test's count of 25 must change with it.
base::JsonValue Contract() {
  using Strings = std::vector<std::string>;
  // std::map keeps each object's members in ascending key order.
  std::string text;
  base::JsonWriter w(&text);
  w.BeginObject();
  w.Field("defaultScanEntryBudget", int64_t{1000000});
  w.Field("defaultScanTimeoutSeconds", int64_t{600});
  // 64 MiB, as 64 * 1024 * 1024.
  w.Field("defaultTemporaryBytes", int64_t{67108864});
  w.Field("endpoints",
          std::map<std::string, std::string>{
              {"state", "GET /api/search/state"},
              {"capabilities", "GET /api/search/capabilities"},
              {"plan", "POST /api/search/plan"},
              {"query", "POST /api/search/query"},
              {"jobs", "GET/POST /api/search/jobs"},
              {"results", "GET /api/search/results?job=ID&offset=N"},
              {"cancel", "POST /api/search/cancel?job=ID"},
              {"index", "POST /api/search/index"},
              {"verify", "POST /api/search/verify"},
              {"directory", "POST /api/search/directory"},
          });
  w.Field("engine", "shared zodoriduvi/service");
  w.Field("errors",
          std::map<std::string, std::string>{
              {"not_found",
               "rediscover; candidates are suggestions, never automatic "
               "grants"},
              {"scope_changed", "rediscover and revalidate intended scope"},
              {"stale_cursor", "explicitly restart query on new generation"},
              {"read_only_target", "use owner read capabilities only"},
              {"decision_required",
               "explicitly choose partial indexed search or temporary scan"},
              {"job_expired",
               "explicitly execute a new scan; does not mean zero matches"},
              {"index_locked", "wait for active readers/writers/tasks"},
              {"budget_exhausted", "stop tasks or use narrower scope"},
          });
  w.Field("filenameSearch", true);
  w.Field("fullTextSearch", false);
  w.Field("intents", Strings{"search", "build", "refresh", "delete"});
  w.Field("maxPage", int64_t{200});
  w.Field("maxResultBytesPerTask", int64_t{2097152});
  w.Field("maxResultsPerTask", int64_t{5000});
  w.Field("maxRetainedTasks", int64_t{8});
  w.Field("modes",
          Strings{"normal", "contains", "prefix", "extension", "regex"});
  w.Field("mutationGuards",
          Strings{"expectedPolicy for build/refresh",
                  "generations for existing indexes",
                  "confirmDelete + expectedRevision + generation for index "
                  "deletion"});
  w.Field("ownerReadOnly", true);
  w.Field("plansAreReadOnly", true);
  // The same 18 names that ReadJson for Request in records.cc reads; keep the two lists in step.
  w.Field("requestFields",
          Strings{"locationID", "expectedScope", "dir", "dirID", "libraryIDs",
                  "intent", "source", "query", "mode", "extension", "limit",
                  "cursor", "generations", "expectedPolicy", "name", "noIgnore",
                  "confirmDelete", "expectedRevision"});
  w.Field("requiredGuards", Strings{"locationID", "expectedScope"});
  w.Field("schemaVersion", int64_t{1});
  w.Field("sourceFilesWritable", false);
  w.Field(
      "sourceRules",
      std::map<std::string, std::string>{
          {"auto",
           "covering index; partial/ambiguous coverage requires explicit "
           "choice; absent index offers scan"},
          {"index", "read saved metadata; does not scan"},
          {"scan", "explicit job; current observations, not atomic snapshot"},
      });
  w.Field("sources", Strings{"index", "scan"});
  w.Field("temporaryResultTTLSeconds", int64_t{900});
  w.Field("verificationDiscoversNewFiles", false);
  w.EndObject();
  // The document is fixed text; it always parses.
  base::Result<base::JsonValue> v = base::ParseJson(text);
  return v ? std::move(*v) : base::JsonValue();
}

// Refuses bad input first and cleans afterwards, so "a//b/" becomes "a/b" while "/a" and "a\b" are
// errors. Empty input and "." return early with the empty string.
base::Result<std::string> RelativeDir(std::string_view dir) {
  if (dir.empty() || dir == ".") return std::string();
  if (dir.front() == '/' || dir.find('\\') != std::string_view::npos) {
    return base::Fail(
        base::NewError("directory must be a relative slash-separated path",
                       base::Category::kInvalidArgument));
  }
  // This runs on the raw text because cleaning would fold "a/../b" into "b" and hide the "..".
  // Whole components are compared, so a name such as "a..b" passes.
  for (std::string_view part : base::Split(dir, "/")) {
    if (part == "..") {
      return base::Fail(base::NewError("directory cannot escape its root",
                                       base::Category::kInvalidArgument));
    }
  }
  std::string clean = base::PathClean(dir);
  std::string_view v = clean;
  if (v.starts_with("./")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // The view points into the local string clean, so the result has to be a copy.
  return std::string(v);
}

namespace {

// Only tests for blankness; the caller's text keeps its outer spaces.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Error UsageText(std::string text) {
  return base::NewError(std::move(text), base::Category::kInvalidArgument);
}

}  // namespace

// Keeps the mode as asked apart from the effective mode, since normal mode is rewritten into
// another one before the checks. "*.pdf" becomes mode extension with ".pdf" and an empty query;
// "photo*" becomes mode prefix with "photo". The checks below then treat derived and explicit
// modes alike.
base::Result<service::SearchRequest> Parse(std::string_view mode,
                                           std::string_view query,
                                           std::string_view extension,
                                           std::string_view dir, int64_t limit,
                                           std::string_view cursor) {
  // Lower-casing makes "CONTAINS" the same as "contains"; an empty mode counts as normal.
  std::string asked = base::ToLower(mode);
  if (asked.empty()) asked = "normal";
  std::string eff_mode = asked;
  std::string eff_query(query);
  std::string eff_ext(extension);
  if (asked == "normal") {
    // ParseNormal's result overwrites eff_ext below, so an extension given by the caller would be
    // lost without a word. It is refused instead.
    if (!extension.empty()) {
      return base::Fail(
          UsageText("normal mode parses extensions from QUERY; use an "
                    "explicit mode with --extension"));
    }
    queryinput::NormalQuery n = queryinput::ParseNormal(query);
    eff_mode = n.mode;
    eff_query = n.query;
    eff_ext = n.extension;
  }
  if (eff_mode == "contains" || eff_mode == "prefix" || eff_mode == "regex") {
    // "   " is refused, but " rep " goes on with its spaces intact.
    if (Blank(eff_query)) return base::Fail(UsageText("QUERY is required"));
  } else if (eff_mode == "extension") {
    if (eff_ext.empty())
      return base::Fail(UsageText("--extension is required"));
  } else {
    return base::Fail(UsageText("unknown search mode"));
  }
  if (eff_mode == "regex") {
    // Looks at asked and not at eff_mode, so only an explicit regex request is refused for
    // carrying an extension, not one that ParseNormal derived.
    if (asked == "regex" && !extension.empty()) {
      return base::Fail(UsageText("regex mode does not accept --extension"));
    }
    // Compiled only to report a bad expression early; the compiled object is dropped. The "(?i)"
    // prefix is used for this check alone, and req.query carries the expression without it.
    base::Result<base::Regexp> re = base::Regexp::Compile("(?i)" + eff_query);
    if (!re) return base::Fail(re.error());
  }
  // The directory is checked last, so a request with a bad query and a bad directory reports the
  // query.
  base::Result<std::string> clean = RelativeDir(dir);
  if (!clean) return base::Fail(clean.error());
  service::SearchRequest req;
  req.mode = std::move(eff_mode);
  req.query = std::move(eff_query);
  req.extension = std::move(eff_ext);
  req.dir = std::move(*clean);
  req.limit = limit;
  req.cursor = std::string(cursor);
  return req;
}

// Looks at every library until a second match, with no preference for the deepest root. With roots
// /srv and /srv/media, "/srv/media/x" lies in both and is a conflict, while "/srv" lies in the
// first alone and resolves.
base::Result<std::pair<clistore::Library, std::string>> Covering(
    const std::vector<clistore::Library>& libraries, std::string_view dir) {
  const clistore::Library* found = nullptr;
  std::string rel;
  for (const clistore::Library& lib : libraries) {
    if (!base::PathWithin(lib.path, dir)) continue;
    if (found != nullptr) return base::Fail(clistore::kErrLibraryConflict);
    found = &lib;
    base::Result<std::string> r = base::PathRel(lib.path, dir);
    // PathRel gives "." for the library root itself, which callers expect as the empty string.
    rel = r && *r != "." ? *r : std::string();
  }
  if (found == nullptr) return base::Fail(clistore::kErrNotIndexed);
  return std::make_pair(*found, rel);
}

namespace {

// A page's description of the view, before its items.
void StartPage(const clistore::QueryView& view,
               std::string_view resolved_index_store, Page* page) {
  *page = Page();
  // These values stand when the view has no library or several, where no single library's coverage
  // can speak for the whole page.
  page->coverage.status = "unknown";
  page->coverage.scope = "search";
  page->coverage.filtered = true;
  page->coverage.exclusions.emplace();
  // With exactly one library its own coverage replaces the whole default, the filtered flag
  // included.
  if (view.descriptors().size() == 1) {
    page->coverage = view.descriptors().front().coverage;
  }
  page->libraries = view.descriptors();
  page->resolved_index_store = std::string(resolved_index_store);
}

}  // namespace

base::Error LocalPage(const base::Context& ctx, clistore::QueryView& view,
                      std::string_view resolved_index_store,
                      const service::SearchRequest& request, Page* page,
                      service::ItemFields fields) {
  // Must come before anything that can fail: it resets the page, so a reused one loses its old
  // items, and an error still leaves the libraries and coverage filled in.
  StartPage(view, resolved_index_store, page);
  if (view.service() == nullptr) return service::kErrServiceClosed;
  base::Result<service::SearchResponse> resp =
      view.service()->Search(ctx, request, fields);
  if (!resp) return resp.error();
  page->items = std::move(resp->items);
  page->next_cursor = std::move(resp->next_cursor);
  return {};
}

base::Error LocalPages(const base::Context& ctx, clistore::QueryView& view,
                       std::string_view resolved_index_store,
                       const service::SearchRequest& request,
                       service::ItemFields fields,
                       const std::function<base::Error(Page&)>& each) {
  if (base::Error e = ctx.Err(); e) return e;
  if (view.service() == nullptr) return service::kErrServiceClosed;
  auto stream = view.service()->OpenSearchStream(ctx, request, fields);
  if (!stream) return stream.error();
  // Every page describes the view alike: described once, each page only
  // replaces the items and the cursor.
  Page page;
  StartPage(view, resolved_index_store, &page);
  service::SearchResponse resp;
  for (bool first = true;; first = false) {
    // The first round skips this check because the context was tested on entry.
    if (!first) {
      if (base::Error e = ctx.Err(); e) return e;
    }
    // Next has three outcomes: an error, false for the end of the stream, or true with resp
    // filled. On false, each is not called again.
    auto more = (*stream)->Next(ctx, &resp);
    if (!more) return more.error();
    if (!*more) return {};
    // The last page's items go back to the stream, which fills them again.
    page.items.swap(resp.items);
    page.next_cursor = std::move(resp.next_cursor);
    // Read before the callback runs, because each gets a mutable Page and may change or move out
    // the cursor.
    const bool last = page.next_cursor.empty();
    if (base::Error e = each(page); e) return e;
    if (last) return {};
  }
}

// Rebuilds the item's path under the library root and compares what is there now, in order: parent
// directory, type, size, time. The first difference decides the answer.
std::string Verify(const clistore::Library& library,
                   const service::Item& item) {
  std::string_view p = item.path;
  // An item "/L/d/f.txt" of library "L" is cut to "d/f.txt". With an empty library id the prefix
  // is "//", which "/d/f.txt" does not match, and the loop below takes off its leading slash.
  std::string prefix = "/" + item.library_id + "/";
  if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  base::Result<std::string> rel = RelativeDir(p);
  if (!rel) return "unavailable";
  std::string full = base::PathJoin({library.path, *rel});
  std::string parent = base::PathDir(full);
  base::Result<std::string> resolved = base::EvalSymlinks(parent);
  if (!resolved) return "unavailable";
  // A symbolic link anywhere in the parent path makes the two differ. This relies on library.path
  // being free of links already; otherwise each item would be reported as changed.
  if (*resolved != parent) return "changed";
  struct stat st;
  // lstat does not follow a link in the last component, so the link itself is seen and rejected
  // below.
  if (::lstat(full.c_str(), &st) != 0) {
    return errno == ENOENT ? "missing" : "unavailable";
  }
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) != item.is_dir) {
    return "changed";
  }
  // Size counts for files only; a directory is judged by type and time. S_ISREG also turns away
  // sockets, pipes and devices, which pass the directory test above.
  if (!item.is_dir) {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != item.size)
      return "changed";
  }
  // Compares whole seconds; the nanoseconds are ignored.
  if (static_cast<uint64_t>(st.st_mtim.tv_sec) != item.mod_time) {
    return "changed";
  }
  return "exists";
}

}  // namespace zodoriduvi::searchapp
