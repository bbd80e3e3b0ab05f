/*
 * Answers the commands that read one library's index (ls, doctor, timeline, space top, space
 * summary) and the two that change a library (index repair, library remove). BrowseCommand opens
 * the store, settles on a single library and its expectations, then either hands over to Repair or
 * Remove or opens a query view and fills the View that the read handlers share. Handlers answer
 * with one JSON object, except that a timeline can also stream records straight to the output. The
 * query view is closed when BrowseCommand returns, so nothing borrowed from it may be kept longer.
 */
#include "zodoriduvi/cli/browse.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "zodoriduvi/cli/human.h"
#include "zodoriduvi/cli/lines.h"
#include "zodoriduvi/cli/local.h"
#include "zodoriduvi/cli/query.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

namespace {

// Signs are rejected before parsing, so `+5` and `-5` fail whatever ParseUint would accept. The
// empty check must come first, since text[0] is read right after it.
std::optional<uint64_t> UnixSeconds(std::string_view text) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  base::Result<uint64_t> n = base::ParseUint(text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

// The callback has done its work by the time the JSON string exists, so handlers can capture their
// locals by reference.
base::Result<CommandResult> Answer(
    const std::function<void(base::JsonWriter&)>& members) {
  base::Result<std::string> json = ObjectJson(members);
  if (!json) return base::Fail(json.error());
  return CommandResult::Marshaled(std::move(*json));
}

// What the view commands share: the one library, its descriptor from the
// open view, and the directory forms.
struct View {
  clistore::Library library;
  // Borrowed from the open query view, as is the service below; both are valid only until that
  // view is closed.
  const clistore::Descriptor* index = nullptr;
  service::Service* service = nullptr;
  std::string dir;     // D: library-relative
  std::string scoped;  // "/<library id>/" + D
};

// The members every view answer carries besides its own, in byte order
// around them: complete, coverage, <own a..f>, freshness, index, <own
// g..r>, sizeMetric, <own s..u>, view.
void Complete(base::JsonWriter& w, const View& v) {
  w.Field("complete", true);
  w.Field("coverage", v.index->coverage);
}
// The value is a constant: these answers come from the index, and nothing here compares it with
// the source files.
void Freshness(base::JsonWriter& w, const View& v) {
  w.Field("freshness", "unknown");
  w.Field("index", *v.index);
}

base::Result<CommandResult> Ls(const base::Context& ctx, const Request& r,
                               const View& v) {
  service::ListDirRequest req;
  req.dir = v.scoped;
  req.limit = Limit(r);
  base::Result<service::ListDirResponse> list = v.service->ListDir(ctx, req);
  if (!list) return base::Fail(list.error());
  // A full page is the only sign of more entries. With a limit of 100, exactly 100 entries report
  // true even if the directory holds no others, hence "possibly" in the key.
  const bool truncated =
      static_cast<int64_t>(list->entries.size()) >= req.limit;
  return Answer([&](base::JsonWriter& w) {
    Complete(w, v);
    w.Field("entries", list->entries);
    Freshness(w, v);
    w.Field("possiblyTruncated", truncated);
    w.Field("sizeMetric", "logicalBytes");
    w.Field("view", "index");
  });
}

// Health is shown by getting to the end: the root must still match its recorded identity and the
// index must yield a summary. Any failure is returned as an error, so no answer ever says healthy
// false.
base::Result<CommandResult> Doctor(const base::Context& ctx, const View& v) {
  if (base::Error e =
          clistore::ValidateRoot(v.library.path, v.library.root_identity);
      e) {
    return base::Fail(e);
  }
  // The empty directory asks for the whole library, so a directory given in the request does not
  // narrow the check; only success matters and the summary is dropped.
  base::Result<service::Summary> summary =
      v.service->Summarize(ctx, v.library.id, "");
  if (!summary) return base::Fail(summary.error());
  return Answer([&](base::JsonWriter& w) {
    Complete(w, v);
    Freshness(w, v);
    w.Field("healthy", true);
    w.Field("sizeMetric", "logicalBytes");
    w.Field("view", "index");
  });
}

base::Result<CommandResult> SpaceTop(const base::Context& ctx, const Request& r,
                                     const View& v) {
  service::CleanupRequest req;
  req.dir = v.scoped;
  // One limit is applied separately to the directory entries and to the top files, so a limit of
  // 20 can return 20 of each.
  req.limit = Limit(r);
  req.top_file_limit = Limit(r);
  base::Result<service::CleanupResponse> top = v.service->Cleanup(ctx, req);
  if (!top) return base::Fail(top.error());
  return Answer([&](base::JsonWriter& w) {
    Complete(w, v);
    w.Field("entries", top->entries);
    Freshness(w, v);
    w.Field("nextCursor", top->next_cursor);
    w.Field("sizeMetric", "logicalBytes");
    w.Field("topFiles", top->top_files);
    w.Field("view", "index");
  });
}

base::Result<CommandResult> SpaceSummary(const base::Context& ctx,
                                         const View& v) {
  // Summarize takes the library id and the relative directory apart, where ls and space top pass
  // the joined scoped form.
  base::Result<service::Summary> summary =
      v.service->Summarize(ctx, v.library.id, v.dir);
  if (!summary) return base::Fail(summary.error());
  return Answer([&](base::JsonWriter& w) {
    Complete(w, v);
    Freshness(w, v);
    w.Field("sizeMetric", "logicalBytes");
    w.Field("summary", *summary);
    w.Field("view", "index");
  });
}

// Has four output forms: one JSON page, JSON lines, NUL-terminated absolute paths, or text lines
// of time and path. If both jsonl and print0 are set, jsonl wins.
base::Result<CommandResult> Timeline(const base::Context& ctx,
                                     std::ostream& out, const Request& r,
                                     const View& v) {
  base::Result<service::TimelineRequest> req = TimelineRequestOf(r);
  if (!req) return base::Fail(req.error());
  // TimelineRequestOf leaves the scope unset, so without this line the query would not be tied to
  // the chosen library.
  req->scope = v.library.id;
  const bool all = r.flag("all");
  const bool jsonl = r.flag("jsonl");
  const bool print0 = r.flag("print0");
  uint64_t count = 0;
  std::string last_cursor;
  for (;;) {
    base::Result<service::TimelineResponse> page =
        v.service->Timeline(ctx, *req);
    if (!page) return base::Fail(page.error());
    // With none of the three flags the first page is the whole answer, and its cursor lets the
    // caller ask for the next one.
    if (!all && !jsonl && !print0) {
      return Answer([&](base::JsonWriter& w) {
        Complete(w, v);
        Freshness(w, v);
        w.Field("items", page->items);
        w.Field("nextCursor", page->next_cursor);
        w.Field("sizeMetric", "logicalBytes");
        w.Field("view", "index");
      });
    }
    for (const service::Item& item : page->items) {
      base::Error e;
      if (jsonl) {
        e = PutLine(out, [&](base::JsonWriter& w) {
          w.Field("item", item);
          w.Field("schemaVersion", 1);
          w.Field("type", "item");
        });
      } else if (print0) {
        // These absolute paths are meant for another program, so the root is checked again before
        // each one; if it no longer matches, the stream ends with an error instead of naming files
        // under a different root.
        e = clistore::ValidateRoot(v.library.path, v.library.root_identity);
        if (!e) {
          std::string path = v.library.path + "/" + ItemRelativePath(item);
          // The NUL has to be pushed as a character: appending the literal "\0" would add nothing,
          // as it reads as an empty C string.
          path.push_back('\0');
          e = Put(out, path);
        }
      } else {
        // The path goes through the display form, so a name holding a line
        // feed cannot forge a result line and no escape sequence reaches
        // the terminal.
        e = Put(out, base::FormatUint(item.mod_time) + "\t" +
                         DisplayPath(ItemRelativePath(item)) + "\n");
      }
      // Records already written stay written, so a failed stream can leave partial output; in
      // jsonl form it then lacks the closing summary line.
      if (e) return base::Fail(e);
      ++count;
    }
    // Flushing after each page lets a reader have it before the next one is fetched, and reports a
    // failed output before more work is done.
    if (base::Error e = Flush(out); e) return base::Fail(e);
    // Saved before the loop can end, so a jsonl run without --all reports where to continue, while
    // a complete --all run reports an empty cursor.
    last_cursor = page->next_cursor;
    if (!all || page->next_cursor.empty()) break;
    req->cursor = page->next_cursor;
  }
  // Only jsonl gets a closing record. Its count covers the items written over all pages, not just
  // the last page.
  if (jsonl) {
    base::Error e = PutLine(out, [&](base::JsonWriter& w) {
      Complete(w, v);
      w.Field("count", count);
      Freshness(w, v);
      w.Field("nextCursor", last_cursor);
      w.Field("sizeMetric", "logicalBytes");
      w.Field("type", "summary");
      w.Field("view", "index");
    });
    if (!e) e = Flush(out);
    if (e) return base::Fail(e);
  }
  return CommandResult::Streamed();
}

base::Result<CommandResult> Repair(const base::Context& ctx,
                                   const clistore::Store& store,
                                   const Request& r,
                                   const clistore::Library& library,
                                   clistore::Expectations want) {
  // Checked before the action is even looked at, so a request whose expectations about the
  // descriptor fail changes nothing.
  if (base::Error e = ExpectedLocalDescriptor(ctx, store, r, library); e) {
    return base::Fail(e);
  }
  const std::string action = r.value("action");
  if (action == "rebuild") {
    clistore::BuildOptions options;
    options.expectations = std::move(want);
    options.lock_options = LockOptionsOf(r);
    // Passed to BuildFailure together with the error, so whatever the build recorded before
    // failing can shape the reported failure.
    clistore::BuildResult result;
    if (base::Error e = store.Build(ctx, library, options, &result); e) {
      return base::Fail(BuildFailure(e, result));
    }
    base::Result<std::string> json = base::MarshalJson(result);
    if (!json) return base::Fail(json.error());
    return CommandResult::Marshaled(std::move(*json));
  }
  if (action == "gc" || action == "cleanup-staging") {
    std::vector<std::string> removed;
    // Both maintenance actions share this call, and the action word itself tells the store which
    // one to do.
    if (base::Error e = store.Maintain(ctx, library, action, LockOptionsOf(r),
                                       &removed, {want});
        e) {
      return base::Fail(e);
    }
    return Answer([&](base::JsonWriter& w) {
      w.Field("removedGenerations", removed);
      w.Field("sourceFilesChanged", false);
    });
  }
  return base::Fail(
      CommandError("usage", "action must be rebuild, gc or cleanup-staging"));
}

base::Result<CommandResult> Remove(const base::Context& ctx,
                                   const clistore::Store& store,
                                   const Request& r,
                                   const clistore::Library& library,
                                   clistore::Expectations want) {
  if (base::Error e = ExpectedLocalDescriptor(ctx, store, r, library); e) {
    return base::Fail(e);
  }
  // Decides whether the index goes along with the library entry; the answer repeats the choice as
  // deletedIndex.
  const bool delete_index = r.flag("delete-index");
  if (base::Error e =
          store.Remove(ctx, library, delete_index, LockOptionsOf(r), {want});
      e) {
    return base::Fail(e);
  }
  return Answer([&](base::JsonWriter& w) {
    w.Field("deletedIndex", delete_index);
    w.Field("removedLibrary", library.id);
    w.Field("sourceFilesChanged", false);
  });
}

}  // namespace

// Turns the command's options into a request and refuses bad ones before any query runs. An empty
// category is accepted, and the scope is left for the caller to set.
base::Result<service::TimelineRequest> TimelineRequestOf(const Request& r) {
  service::TimelineRequest req;
  base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
  if (!dir) return base::Fail(dir.error());
  req.dir = std::move(*dir);
  req.category = r.value("category");
  req.limit = Limit(r);
  req.cursor = r.value("cursor");
  if (!req.category.empty() && req.category != "modtime") {
    return base::Fail(CommandError("usage", "category must be modtime"));
  }
  if (r.has("before")) {
    std::optional<uint64_t> n = UnixSeconds(r.value("before"));
    if (!n) {
      return base::Fail(CommandError("usage", "before must be Unix seconds"));
    }
    req.before = *n;
  }
  if (r.has("after")) {
    std::optional<uint64_t> n = UnixSeconds(r.value("after"));
    if (!n) {
      return base::Fail(CommandError("usage", "after must be Unix seconds"));
    }
    req.after = *n;
  }
  // Zero stands for no upper bound, so `--before 0` acts as if it were not given. Otherwise the
  // range must not be empty: after 100 with before 200 passes, after 200 with before 200 is
  // refused.
  if (req.before != 0 && req.after >= req.before) {
    return base::Fail(CommandError("usage", "after must precede before"));
  }
  // A JSON answer holds a single page, so it cannot carry everything that --all asks for.
  if (r.flag("all") && r.flag("json")) {
    return base::Fail(CommandError("usage", "--all requires streaming output"));
  }
  return req;
}

base::Result<CommandResult> BrowseCommand(const base::Context& ctx,
                                          std::ostream& out, std::ostream& err,
                                          const Request& r,
                                          const EffectiveConfig& c) {
  (void)err;
  const std::string& name = r.command.name;
  // Keep this list in step with the dispatch at the end: a name added here without its own branch
  // there would be run as a timeline.
  const bool view_command = name == "ls" || name == "doctor" ||
                            name == "timeline" || name == "space top" ||
                            name == "space summary";
  if (!view_command && name != "index repair" && name != "library remove") {
    return base::Fail(CommandError("unsupported", "unsupported index command"));
  }
  base::Result<clistore::Store> store = OpenStore(false, c);
  if (!store) return base::Fail(store.error());
  clistore::Library library;
  std::string path_dir;
  // A path selects both the library and a directory inside it, which is later joined with the
  // `dir` option; without a path, path_dir stays empty.
  if (r.has("path")) {
    base::Result<LibrarySelection> sel = SelectLibraries(ctx, *store, r);
    if (!sel) return base::Fail(sel.error());
    library = std::move(sel->libraries.front());
    path_dir = std::move(sel->dir);
  } else {
    base::Result<clistore::Library> one = OneLibrary(ctx, *store, r);
    if (!one) return base::Fail(one.error());
    library = std::move(*one);
  }
  // Worked out ahead of the split, so an error here also stops the view commands, although only
  // repair and remove use the value.
  base::Result<clistore::Expectations> want = MutationExpectations(r, library);
  if (!want) return base::Fail(want.error());
  if (name == "index repair") {
    return Repair(ctx, *store, r, library, std::move(*want));
  }
  if (name == "library remove") {
    return Remove(ctx, *store, r, library, std::move(*want));
  }

  base::Result<std::unique_ptr<clistore::QueryView>> opened =
      store->OpenQuery(ctx, {library}, LockOptionsOf(r));
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<clistore::QueryView> query = std::move(*opened);
  // Closes the view on every return below. Being declared after query, it runs before the pointer
  // is destroyed.
  base::ScopeExit close([&] { base::IgnoreError(query->Close()); });
  // The expectations are compared with the descriptors of the view just opened, the same ones the
  // answer will report, not with an earlier reading.
  if (base::Error e = ExpectedLocal({library}, query->descriptors(), r); e) {
    return base::Fail(e);
  }
  base::Result<std::string> dir = RelativeDirOption(r.value("dir"));
  if (!dir) return base::Fail(dir.error());
  View v;
  v.library = library;
  v.index = &query->descriptors().front();
  v.service = query->service();
  // Joins the path's directory with the option: "docs" and "2024" give "docs/2024". When either is
  // empty a stray slash is left at one end, which is trimmed so that the result stays
  // library-relative.
  v.dir = TrimSlashes(path_dir + "/" + *dir);
  // For a library id "lib1" this gives "/lib1/docs/2024", and "/lib1/" for the library's root.
  v.scoped = "/" + library.id + "/" + v.dir;
  if (name == "ls") return Ls(ctx, r, v);
  if (name == "doctor") return Doctor(ctx, v);
  if (name == "space top") return SpaceTop(ctx, r, v);
  if (name == "space summary") return SpaceSummary(ctx, v);
  // Only timeline can get this far, since other names were refused or dispatched above.
  return Timeline(ctx, out, r, v);
}

}  // namespace zodoriduvi::cli
