/*
 * Turns a parsed command line into a name search and prints its matches. SearchRequestOf checks
 * the options, ChooseSource picks a live scan or the index, and SelectLibraries settles which
 * libraries are searched unless the choice has already done so. QueryCommand then rebuilds the
 * index if asked, opens a view, checks the caller's expectations against it and only then reads
 * pages. One page is returned as JSON, while the streaming forms write to the output and return
 * only a marker. Guards and root checks come before the first byte, because a stream cannot be
 * taken back.
 */
#include "zodoriduvi/cli/query.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "pathorder/pathorder.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/source.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/searchapp/contract.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::cli {

namespace {

// The pointer goes into the caller's vector and holds only while that vector is unchanged. Null
// means no library has the id, and both users in QueryCommand handle it.
const clistore::Library* LibraryOf(const std::vector<clistore::Library>& libs,
                                   std::string_view id) {
  for (const clistore::Library& l : libs) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

}  // namespace

int64_t Limit(const Request& r) {
  if (!r.has("limit")) return 100;
  base::Result<int64_t> n = base::ParseInt(r.value("limit"), 10, 64);
  // A value that does not parse falls back to the default without an error.
  return n ? *n : 100;
}

// Rewraps the path error as a usage error, keeping its text, so the caller sees a bad option and
// not an internal failure.
base::Result<std::string> RelativeDirOption(std::string_view text) {
  base::Result<std::string> dir = searchapp::RelativeDir(text);
  if (!dir) return base::Fail(CommandError("usage", dir.error().Message()));
  return dir;
}

base::Result<service::SearchRequest> SearchRequestOf(const Request& r) {
  // Only the first positional argument is the query; with none, the empty string goes to the
  // parser.
  std::string query = r.args.empty() ? "" : r.args.front();
  base::Result<service::SearchRequest> req =
      searchapp::Parse(r.value("mode"), query, r.value("extension"),
                       r.value("dir"), Limit(r), r.value("cursor"));
  if (!req) return base::Fail(CommandError("usage", req.error().Message()));
  // A --json answer is one document holding one page, while --all writes page after page.
  if (r.flag("all") && r.flag("json")) {
    return base::Fail(
        CommandError("usage", "--all requires streaming output; use --jsonl"));
  }
  // A refresh rebuilds one library and then reads the new index. A cursor belongs to an earlier
  // listing, and --all-libraries names more than one library.
  if (r.flag("refresh") &&
      (r.flag("fresh") || r.has("cursor") || r.flag("all-libraries"))) {
    return base::Fail(CommandError(
        "usage",
        "--refresh cannot combine with --fresh, cursor or all-libraries"));
  }
  std::string source = r.value("source");
  if (r.has("source") && source != "auto" && source != "index" &&
      source != "scan") {
    return base::Fail(
        CommandError("usage", "--source must be auto, index or scan"));
  }
  // An absent --source reads as "" here, so --fresh alone passes; only an explicit index or a
  // refresh contradicts it.
  if (r.flag("fresh") && (source == "index" || r.flag("refresh"))) {
    return base::Fail(CommandError("usage", "--fresh requires a scan view"));
  }
  if (r.flag("refresh") && source == "scan") {
    return base::Fail(
        CommandError("usage", "--refresh requires an index view"));
  }
  // The libraries are not known yet. QueryCommand sets the scope later, and only when exactly one
  // library is selected.
  req->scope.clear();
  return req;
}

base::Result<LibrarySelection> SelectLibraries(const base::Context& ctx,
                                               const clistore::Store& store,
                                               const Request& r) {
  if (r.flag("all-libraries") && r.has("library")) {
    return base::Fail(
        CommandError("usage", "--all-libraries conflicts with --library"));
  }
  // Stays empty without --library and is passed to Resolve as it is.
  std::vector<std::string> selectors;
  if (auto it = r.values.find("library"); it != r.values.end()) {
    selectors = it->second;
  }
  LibrarySelection sel;
  // With --path the result is a single library, even under --all-libraries: the candidates are all
  // libraries, or just the named ones, and Covering picks the one that holds the path. The path is
  // made canonical first so that it can be compared with library roots.
  if (r.has("path")) {
    base::Result<std::string> path = clistore::Canonical(r.value("path"));
    if (!path) return base::Fail(path.error());
    base::Result<std::vector<clistore::Library>> all = store.Libraries(ctx);
    if (!all) return base::Fail(all.error());
    std::vector<clistore::Library> candidates = std::move(*all);
    if (r.has("library")) {
      base::Result<std::vector<clistore::Library>> named =
          store.Resolve(ctx, selectors);
      if (!named) return base::Fail(named.error());
      candidates = std::move(*named);
    }
    base::Result<std::pair<clistore::Library, std::string>> cover =
        searchapp::Covering(candidates, *path);
    if (!cover) return base::Fail(cover.error());
    sel.libraries.push_back(std::move(cover->first));
    sel.dir = std::move(cover->second);
    return sel;
  }
  if (!r.flag("all-libraries")) {
    base::Result<std::vector<clistore::Library>> libs =
        store.Resolve(ctx, selectors);
    if (!libs) return base::Fail(libs.error());
    sel.libraries = std::move(*libs);
    return sel;
  }
  base::Result<std::vector<clistore::Library>> all = store.Libraries(ctx);
  if (!all) return base::Fail(all.error());
  // Without this check a search of everything on an empty catalogue would look like a search with
  // no matches.
  if (all->empty()) {
    return base::Fail(CommandError("not_indexed", "no indexed libraries"));
  }
  sel.libraries = std::move(*all);
  return sel;
}

namespace {

// ItemRelativePath as a view of item.path.
std::string_view ItemRelativeView(const service::Item& item) {
  std::string_view p = item.path;
  const std::string_view id = item.library_id;
  // The length test keeps the last index in range. With library id "ab", "/ab/x/y" loses four
  // characters and gives "x/y"; "/abc/x" has 'c' where the slash must be, so it loses only its
  // leading slash and gives "abc/x". The view is valid only as long as the item's path.
  if (p.size() >= id.size() + 2 && p.front() == '/' &&
      p.substr(1, id.size()) == id && p[id.size() + 1] == '/') {
    p.remove_prefix(id.size() + 2);
  }
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

}  // namespace

void JoinBelowRoot(std::string_view root, bool root_clean, std::string_view rel,
                   std::string* out) {
  // A directory's "/" at the end goes, as the cleaning join drops it.
  if (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  // "/usr" and "a/b.txt" give "/usr/a/b.txt" by plain appending, and "/" already ends in a slash,
  // so no second one is added. Reading the last character relies on root_clean promising a
  // non-empty root. Neither view may point into *out, which is overwritten before rel is read.
  if (root_clean && pathorder::PlainRelative(rel)) {
    out->assign(root);
    if (out->back() != '/') out->push_back('/');
    out->append(rel);
    return;
  }
  *out = base::PathJoin({root, rel});
}

std::string ItemRelativePath(const service::Item& item) {
  return std::string(ItemRelativeView(item));
}

// Runs in a fixed order: check options, choose the source, select libraries, rebuild if asked,
// open the view, check guards, then read and print. Each step may fail with nothing printed yet by
// this function.
base::Result<CommandResult> QueryCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c) {
  base::Result<service::SearchRequest> req = SearchRequestOf(r);
  if (!req) return base::Fail(req.error());
  base::Result<SourceChoice> choice = ChooseSource(ctx, "search", r, c);
  if (!choice) return base::Fail(choice.error());
  if (choice->source == "scan") {
    if (r.flag("verify-exists")) {
      return base::Fail(CommandError(
          "usage",
          "verify-exists applies to indexed candidates; a scan observes the "
          "filesystem directly"));
    }
    // The scan takes the raw request again; the search request built above has served only to
    // check the options.
    return ScanCommand(ctx, out, err, r, c);
  }
  // The choice has read the catalogue already: its store and selection
  // serve the query.
  std::optional<clistore::Store> opened = std::move(choice->store);
  // Opened here only if the choice left no store. The object lives to the end of the function
  // because the pointer below and the view depend on it.
  if (!opened) {
    base::Result<clistore::Store> s = OpenStore(false, c);
    if (!s) return base::Fail(s.error());
    opened.emplace(std::move(*s));
  }
  const clistore::Store* store = &*opened;
  std::optional<LibrarySelection> sel = std::move(choice->selection);
  if (!sel) {
    base::Result<LibrarySelection> s = SelectLibraries(ctx, *store, r);
    if (!s) return base::Fail(s.error());
    sel.emplace(std::move(*s));
  }
  const std::vector<clistore::Library>& libs = sel->libraries;
  const std::string dir_option = r.value("dir");
  // --dir is relative to a library root, so it has no single meaning across several.
  if (!dir_option.empty() && libs.size() != 1) {
    return base::Fail(CommandError("usage", "--dir requires one library"));
  }
  // The place found through --path comes first: "a/b" with --dir "c" gives "a/b/c". Without --dir
  // the join leaves "a/b/", and trimming takes the last slash off.
  if (!sel->dir.empty()) req->dir = TrimSlashes(sel->dir + "/" + req->dir);

  // With --refresh the guards of the rebuild replace the read guards of the
  // generation: the build has already compared it.
  Request guards = r;
  // The rebuild has to finish before the view is opened, or the query would read the old index.
  if (r.flag("refresh")) {
    if (libs.size() != 1) {
      return base::Fail(
          CommandError("usage", "--refresh requires one library"));
    }
    base::Result<clistore::Expectations> want =
        MutationExpectations(r, libs.front());
    if (!want) return base::Fail(want.error());
    base::Result<clistore::BuildOptions> options =
        BuildOptionsOf(std::move(*want), r);
    if (!options) return base::Fail(options.error());
    clistore::BuildResult built;
    // The partly filled result goes into the error too, so the failure can report what the build
    // had reached.
    if (base::Error e = store->Build(ctx, libs.front(), *options, &built); e) {
      return base::Fail(BuildFailure(e, built));
    }
    // The build creates a new generation, so the number the caller expected would no longer match.
    // Only the copy is changed, and the other guards still apply to the view.
    guards.values.erase("expected-generation");
  }

  base::Result<std::unique_ptr<clistore::QueryView>> view =
      store->OpenQuery(ctx, libs, LockOptionsOf(r), &choice->known);
  if (!view) return base::Fail(view.error());
  // Closes the view on every return below, before the store declared earlier is destroyed. A
  // failure to close is ignored since it cannot change the answer.
  base::ScopeExit close([&] { base::IgnoreError((*view)->Close()); });
  // Compares the caller's expectations with the descriptors of the view that will be read, not
  // with an earlier look at the catalogue.
  if (base::Error e = ExpectedLocal(libs, (*view)->descriptors(), guards); e) {
    return base::Fail(e);
  }
  // With several libraries the scope stays empty and the opened view alone bounds the search.
  if (libs.size() == 1) req->scope = libs.front().id;
  // A NUL stream holds bare absolute paths that other programs will act on, so every root must
  // still be the recorded directory before any path is printed.
  if (r.flag("print0")) {
    for (const clistore::Library& l : libs) {
      if (base::Error e = clistore::ValidateRoot(l.path, l.root_identity); e) {
        return base::Fail(e);
      }
    }
  }

  const bool verify = r.flag("verify-exists");
  const bool all = r.flag("all");
  const bool jsonl = r.flag("jsonl");
  const bool print0 = r.flag("print0");
  // Streaming forms print here and return a marker; --jsonl or --print0 without --all streams just
  // one page.
  const bool streaming = all || jsonl || print0;
  // The NUL and text streams print the library, path and size of each
  // item (the NUL stream the path alone): the light forms spare the item
  // id's text on every match, and the NUL stream the item records.
  const service::ItemFields fields = !streaming || jsonl || verify
                                         ? service::ItemFields::kAll
                                     : print0 ? service::ItemFields::kPathNames
                                              : service::ItemFields::kPaths;
  if (all && !jsonl && !print0) {
    if (base::Error e = Put(out, "View: index; freshness: unknown\n"); e) {
      return base::Fail(e);
    }
  }
  // Every page of --all is printed, so their size changes nothing in the
  // output; the largest pages check the disk least often.
  if (all) req->limit = service::kMaxLimit;
  uint64_t count = 0;
  std::string last_cursor;
  // --print0: the last item's library root, whether it is clean, and the
  // path buffer reused for every item.
  const clistore::Library* root_lib = nullptr;
  std::string root;
  bool root_clean = false;
  std::string path;
  // --print0 and text output gather a page's lines and write them in a few
  // large writes instead of one small one per match.
  // Its room is taken once: a batch grows to one path past the mark.
  constexpr size_t kBatchBytes = size_t{64} << 10;
  std::string batch;
  // At most 65,535 bytes wait when a line is added, so a line of up to 65,537 bytes fits the
  // 131,072 reserved; a longer one makes the string grow.
  if (print0 || (all && !jsonl)) batch.reserve(2 * kBatchBytes);
  std::map<std::string, std::string> verification;
  // The disk check after each page and the live check of its items.
  auto check_page = [&](const searchapp::Page& page) -> base::Error {
    if (c.disk_validate) {
      if (base::Error e = c.disk_validate(ctx); e) return e;
    }
    // States belong to one page only; keeping them would grow the map with every page of --all.
    verification.clear();
    if (!verify) return {};
    for (const service::Item& item : page.items) {
      const clistore::Library* lib = LibraryOf(libs, item.library_id);
      if (lib == nullptr) continue;
      // The root is checked again for each item, as a directory swapped during the run would make
      // the check of the item speak about other files.
      if (base::Error e = clistore::ValidateRoot(lib->path, lib->root_identity);
          e) {
        return e;
      }
      verification[item.id] = searchapp::Verify(*lib, item);
    }
    return {};
  };
  auto print_page = [&](searchapp::Page& page) -> base::Error {
    // The whole page is checked before its first item is printed, so a failed check leaves none of
    // that page in the output.
    if (base::Error e = check_page(page); e) return e;
    for (const service::Item& item : page.items) {
      base::Error e;
      if (jsonl) {
        auto it = verification.find(item.id);
        // Without --verify-exists, or for an item whose library is unknown, the state is written
        // as an empty string, so the field is present in every line.
        std::string state = it == verification.end() ? "" : it->second;
        e = PutLine(out, [&](base::JsonWriter& w) {
          w.Field("item", item);
          w.Field("schemaVersion", 1);
          w.Field("type", "item");
          w.Field("verification", state);
        });
      } else if (print0) {
        const clistore::Library* lib = LibraryOf(libs, item.library_id);
        // Matches of one library tend to follow each other, so its root is cleaned once per run of
        // items. The null test covers the first item, when the cached pointer and an unknown
        // library are both null and would compare equal.
        if (lib != root_lib || root_lib == nullptr) {
          root_lib = lib;
          root = lib == nullptr ? "/" : lib->path;
          root_clean = !root.empty() && base::PathClean(root) == root;
        }
        JoinBelowRoot(root, root_clean, ItemRelativeView(item), &path);
        batch.append(path);
        batch.push_back('\0');
      } else {
        batch.append(item.library_id);
        batch.push_back('\t');
        batch.append(base::FormatUint(item.size));
        batch.push_back('\t');
        // Quoting keeps a tab or newline inside a name from breaking the three tab-separated
        // columns.
        batch.append(base::Quote(ItemRelativePath(item)));
        batch.push_back('\n');
      }
      // JSON lines are written directly and leave the batch empty, so this applies only to the NUL
      // and text forms.
      if (!e && batch.size() >= kBatchBytes) {
        e = Put(out, batch);
        batch.clear();
      }
      if (e) return e;
      ++count;
    }
    // The rest of the page goes out before the flush, so a reader gets whole pages and nothing is
    // held back while the next one is searched.
    if (!batch.empty()) {
      base::Error e = Put(out, batch);
      batch.clear();
      if (e) return e;
    }
    if (base::Error e = Flush(out); e) return e;
    last_cursor = page.next_cursor;
    return {};
  };
  if (all) {
    // One search serves every page: it keeps its place instead of starting
    // again from each page's cursor.
    if (base::Error e = searchapp::LocalPages(ctx, **view, store->root(), *req,
                                              fields, print_page);
        e) {
      return base::Fail(e);
    }
  } else {
    // A timeout or cancellation during the rebuild or the opening ends the command here, before a
    // search starts.
    if (base::Error e = ctx.Err(); e) return base::Fail(e);
    searchapp::Page page;
    if (base::Error e = searchapp::LocalPage(ctx, **view, store->root(), *req,
                                             &page, fields);
        e) {
      return base::Fail(e);
    }
    if (!streaming) {
      if (base::Error e = check_page(page); e) return base::Fail(e);
      base::Result<std::string> json =
          verify ? base::MarshalJsonWith([&](base::JsonWriter& w) {
            // The page is nested under "query" only when verification was asked for; otherwise it
            // is the whole document. No new files are claimed because only items the index
            // returned are looked at.
            w.BeginObject();
            w.Field("candidateVerification", verification);
            w.Field("newFilesDiscovered", false);
            w.Field("query", page);
            w.EndObject();
          })
                 : base::MarshalJson(page);
      if (!json) return base::Fail(json.error());
      return CommandResult::Json(std::move(*json));
    }
    if (base::Error e = print_page(page); e) return base::Fail(e);
  }
  // Written last and only after every page succeeded, so a stream without a summary line was cut
  // short. With --all the cursor is the one of the last page printed.
  if (jsonl) {
    base::Error e = PutLine(out, [&](base::JsonWriter& w) {
      w.Field("complete", true);
      w.Field("count", count);
      w.Field("freshness", "unknown");
      w.Field("libraries", (*view)->descriptors());
      w.Field("nextCursor", last_cursor);
      w.Field("schemaVersion", 1);
      w.Field("type", "summary");
      w.Field("view", "index");
    });
    if (!e) e = Flush(out);
    if (e) return base::Fail(e);
  }
  return CommandResult::Streamed();
}

}  // namespace zodoriduvi::cli
