/*
 * Lists sources and revisions page by page from an in-memory catalogue, opens single revisions,
 * and keeps a restore pin alive while a download reads. Sources and Revisions take the mutex, let
 * Refresh reload a stale catalogue, then decode the cursor with Offset, cut a page and encode the
 * next cursor with Next. Cursors carry a hash of the catalogue, so they end when its content
 * changes. ProtectRead works beside this without the mutex: it creates and verifies a pin, then a
 * thread renews it until release is called. NewBrowserSession picks the starting mode and checks
 * that the requested source or revision exists.
 */
#include "reduvoduvi/application/browser.h"

#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/gotime.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/application/sources.h"
#include "reduvoduvi/publish/restore_pin.h"

namespace reduvoduvi::application {
namespace {

void WriteSource(base::JsonWriter& w, const BrowserSource& s) {
  w.BeginObject();
  w.Field("sourceID", s.source_id);
  w.Field("displayName", s.display_name);
  w.Field("latestRevisionID", s.latest_revision_id);
  w.Field("latestCreatedAt", s.latest_created_at);
  w.Field("revisionCount", s.revision_count);
  w.Field("unidentified", s.unidentified);
  w.EndObject();
}

void WriteRevision(base::JsonWriter& w, const BrowserRevision& r) {
  w.BeginObject();
  w.Field("revisionID", r.revision_id);
  w.Field("sourceID", r.source_id);
  w.Field("createdAt", r.created_at);
  w.Field("writerClientID", r.writer_client_id);
  w.EndObject();
}

// The items array is written even when empty, while nextCursor is left out on the last page, so
// clients detect the end by its absence.
template <typename Item, typename Fn>
std::string PageJson(const std::vector<Item>& items,
                     const std::string& next_cursor, Fn write) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  for (const auto& i : items) write(w, i);
  w.EndArray();
  if (!next_cursor.empty()) w.Field("nextCursor", next_cursor);
  w.EndObject();
  return out;
}

// Falls back to the message text for refusals that IsPermission does not recognise. "permission
// denied" matches in any letter case, "403 Forbidden" only as written.
bool RefusedWrite(const base::Error& err) {
  if (base::IsPermission(err)) return true;
  std::string text = err.Message();
  std::string lower = base::ToLower(text);
  return lower.find("permission denied") != std::string::npos ||
         text.find("403 Forbidden") != std::string::npos;
}

// One protected download: its scope, its renewal task and its pin.
struct Protection {
  explicit Protection(const base::Context& parent) : scope(parent) {}
  // Covers a download whose release was never called. Cancelling comes first because the task
  // otherwise keeps sleeping and renewing and the join would wait for it; destroying a thread that
  // is still joinable would end the process.
  ~Protection() {
    scope.Cancel();
    if (task.joinable()) task.join();
  }
  base::CancelScope scope;
  std::thread task;
  std::once_flag once;
  publish::RestorePin pin;  // the task's alone until it has ended
};

}  // namespace

std::string BrowserSourcePage::Json() const {
  return PageJson(items, next_cursor, WriteSource);
}

std::string BrowserRevisionPage::Json() const {
  return PageJson(items, next_cursor, WriteRevision);
}

std::string BrowserTimeText(int64_t unix_nano) {
  return base::Time::UnixNano(unix_nano).UTC().FormatRFC3339Nano();
}

// The first 8 digest bytes become 16 hex digits. This keeps cursors short and free of ":", which
// scopes such as "revisions:*" contain and which Offset splits at.
std::string ScopeToken(std::string_view scope) {
  base::Sha256Digest d = base::Sha256(scope);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

Browser::Browser(std::shared_ptr<Runtime> runtime, BrowserOptions options)
    : runtime_(std::move(runtime)), opts_(std::move(options)) {}

// An injected clock takes precedence, so expiry and refresh can be driven without waiting.
Time Browser::Now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// Reloads the whole catalogue once it is older than refresh_after. The caller must hold mu_.
// Everything is built in locals and the members change only at the end, so a failed load leaves
// the old catalogue and its time in place and the next call tries again.
base::Error Browser::Refresh(const base::Context& ctx) {
  if (updated_ && Now() - *updated_ < opts_.refresh_after) return {};
  std::vector<Row> rows;
  std::vector<publish::ScannedRevision> reduced;
  // Remembers every cursor handed out, so a cycle over several pages is caught as well as a cursor
  // that repeats at once.
  std::set<std::string> seen;
  std::string cursor;
  uint64_t text_bytes = 0;
  for (;;) {
    RevisionListRequest req;
    req.limit = 500;
    req.cursor = cursor;
    auto page = runtime_->ListRevisionPage(ctx, req);
    if (!page) return page.error();
    for (const auto& r : page->revisions) {
      const auto& rec = r.record;
      text_bytes += rec.source_id.size() + rec.revision_id.size() +
                    rec.writer_client_id.size();
      if (rec.source_descriptor) {
        text_bytes += rec.source_descriptor->display_name.size() +
                      rec.source_descriptor->source_kind.size();
      }
      // Checked before the row is stored, so the limit bounds memory even within a page.
      if (text_bytes > opts_.max_text_bytes) {
        return base::NewError(
            "browser catalogue text exceeds 32MiB; use revision CLI queries");
      }
      rows.push_back({rec.revision_id, rec.source_id, rec.created_at_unix_nano,
                      rec.writer_client_id});
      // Only the fields copied here reach GroupRevisionSources. If the grouping comes to need
      // another one, it has to be copied here too.
      publish::ScannedRevision small;
      small.record.revision_id = rec.revision_id;
      small.record.source_id = rec.source_id;
      small.record.created_at_unix_nano = rec.created_at_unix_nano;
      small.record.writer_client_id = rec.writer_client_id;
      if (rec.source_descriptor) {
        format::SourceDescriptor d;
        d.schema_version = rec.source_descriptor->schema_version;
        d.source_kind = rec.source_descriptor->source_kind;
        d.display_name = rec.source_descriptor->display_name;
        small.record.source_descriptor = std::move(d);
      }
      reduced.push_back(std::move(small));
    }
    // Tested once per page, so rows can pass the limit by one page before the load stops.
    if (rows.size() > opts_.max_revisions) {
      return base::NewError(
          "browser catalogue exceeds 100000 revisions; use revision CLI "
          "queries");
    }
    if (page->next_cursor.empty()) break;
    if (!seen.insert(page->next_cursor).second) {
      return base::NewError("repository cursor did not advance");
    }
    cursor = page->next_cursor;
  }
  std::vector<BrowserSource> sources;
  for (const auto& g : GroupRevisionSources(reduced)) {
    BrowserSource s;
    s.source_id = g.source_id;
    s.unidentified = g.unidentified;
    // The order of the cases matters: the unidentified group gets the fixed name even if it has a
    // descriptor, and a source with no descriptor or an empty name shows its ID.
    if (g.unidentified) {
      s.display_name = std::string(kUnidentifiedSourceName);
    } else if (g.descriptor && !g.descriptor->display_name.empty()) {
      s.display_name = g.descriptor->display_name;
    } else {
      s.display_name = g.source_id;
    }
    s.latest_revision_id = g.latest_revision.record.revision_id;
    s.latest_created_at =
        BrowserTimeText(g.latest_revision.record.created_at_unix_nano);
    s.revision_count = g.revision_count;
    sources.push_back(std::move(s));
  }
  base::Sha256Hasher h;
  // Quoting keeps the fields apart: without it the ID pairs "a:b","c" and "a","b:c" would hash
  // alike. Rows are hashed in list order, so a mere reordering changes the result too, as it must
  // because cursors hold positions. A reload that finds the same rows gives the same hash, and
  // cursors stay valid.
  for (const auto& r : rows) {
    h.Update(base::Quote(r.revision_id) + ":" + base::Quote(r.source_id) + ":" +
             std::to_string(r.created_at_unix_nano) + "\n");
  }
  base::Sha256Digest d = h.Finish();
  uint64_t gen = 0;
  // Packs the first eight digest bytes with the highest first, so 01 02 at the front become the
  // top two bytes of the number.
  for (int i = 0; i < 8; ++i) gen = (gen << 8) | d[i];
  rows_ = std::move(rows);
  sources_ = std::move(sources);
  // The time is taken after the load, so a slow load does not use up part of refresh_after.
  updated_ = Now();
  generation_ = gen;
  return {};
}

// Reads back what Next wrote: generation in base 36, scope token, decimal offset. Generation 36
// and offset 100 start with "10" and end with "100". An empty cursor means the start; a malformed
// one, one from another listing and one from an older catalogue all give the same expired error.
// The offset has no upper check here, so callers must compare it with their list.
base::Result<size_t> Browser::Offset(std::string_view cursor,
                                     std::string_view scope) const {
  if (cursor.empty()) return size_t{0};
  std::vector<std::string_view> fields = base::Split(cursor, ":");
  if (fields.size() != 3 || fields[1] != ScopeToken(scope)) {
    return base::Fail(kErrBrowserCursorExpired);
  }
  auto gen = base::ParseUint(fields[0], 36, 64);
  if (!gen || *gen != generation_) return base::Fail(kErrBrowserCursorExpired);
  auto off = base::Atoi(fields[2]);
  if (!off || *off < 0) return base::Fail(kErrBrowserCursorExpired);
  return static_cast<size_t>(*off);
}

// Returns an empty cursor once the page reaches the end of the list, which is what makes PageJson
// leave nextCursor out.
std::string Browser::Next(size_t end, size_t total,
                          std::string_view scope) const {
  if (end >= total) return "";
  return base::FormatUint(generation_, 36) + ":" + ScopeToken(scope) + ":" +
         std::to_string(end);
}

base::Result<BrowserSourcePage> Browser::Sources(const base::Context& ctx,
                                                 std::string_view cursor) {
  // The lock is held through a reload, so callers arriving meanwhile wait and then find the fresh
  // catalogue instead of loading it again.
  std::lock_guard<std::mutex> lk(mu_);
  if (auto err = Refresh(ctx)) return base::Fail(err);
  // Must follow Refresh, which can change the generation that the cursor is checked against.
  auto start = Offset(cursor, "sources");
  if (!start) return base::Fail(start.error());
  // An offset equal to the size is accepted and gives an empty page; anything beyond would put the
  // iterators below out of range.
  if (*start > sources_.size()) return base::Fail(kErrBrowserCursorExpired);
  size_t end = std::min(*start + kBrowserPageSize, sources_.size());
  BrowserSourcePage page;
  page.items.assign(sources_.begin() + *start, sources_.begin() + end);
  page.next_cursor = Next(end, sources_.size(), "sources");
  return page;
}

base::Result<BrowserRevisionPage> Browser::Revisions(
    const base::Context& ctx, const std::optional<std::string>& source,
    std::string_view cursor) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto err = Refresh(ctx)) return base::Fail(err);
  std::string scope = "revisions:*";
  if (source) {
    // An unknown source is reported as not found instead of as an empty list. A source that is set
    // but empty still filters; only an unset one lists everything.
    bool known = false;
    for (const auto& s : sources_) known = known || s.source_id == *source;
    if (!known) return base::Fail(kErrBrowserNotFound);
    // The source is part of the scope, so a cursor from one source's list is refused for another
    // source and for the full list.
    scope = "revisions:source:" + *source;
  }
  // Cursor offsets count rows after filtering, so the filtered list is built before the page is
  // cut from it.
  std::vector<BrowserRevision> list;
  for (const auto& r : rows_) {
    if (source && r.source_id != *source) continue;
    list.push_back({r.revision_id, r.source_id,
                    BrowserTimeText(r.created_at_unix_nano),
                    r.writer_client_id});
  }
  auto start = Offset(cursor, scope);
  if (!start) return base::Fail(start.error());
  if (*start > list.size()) return base::Fail(kErrBrowserCursorExpired);
  size_t end = std::min(*start + kBrowserPageSize, list.size());
  BrowserRevisionPage page;
  page.items.assign(list.begin() + *start, list.begin() + end);
  page.next_cursor = Next(end, list.size(), scope);
  return page;
}

// Asks the runtime directly and not the cached catalogue, so it needs no lock and can open a
// revision newer than the last refresh. The source is known only from the opened record; a
// mismatch is reported as not found.
base::Result<std::unique_ptr<repository::RevisionView>> Browser::OpenRevision(
    const base::Context& ctx, const std::optional<std::string>& source,
    std::string_view revision_id) const {
  auto view = runtime_->OpenRevision(ctx, revision_id);
  if (!view) return base::Fail(view.error());
  if (source && (*view)->Record().source_id != *source) {
    return base::Fail(kErrBrowserNotFound);
  }
  return view;
}

// Creates a pin, reads it back, then starts a thread that renews it. The caller must read under
// the returned ctx and call release when done. Failures other than a refused write are returned,
// so a download does not go ahead unprotected by accident.
base::Result<ProtectedRead> Browser::ProtectRead(
    const base::Context& ctx, const repository::RevisionView& view) const {
  // Has the caller's own context and a release that does nothing, so callers handle both outcomes
  // the same way.
  ProtectedRead unprotected{ctx, [] {}};
  auto* store = runtime_->Store();
  // Only a store that states it cannot put is skipped here. One that reports no capabilities is
  // tried, and RefusedWrite sorts out the result.
  if (auto* caps = dynamic_cast<blobstore::CapabilityProvider*>(store)) {
    if (!caps->Capabilities().put) return unprotected;
  }
  const Config& cfg = runtime_->config();
  publish::CreateRestorePinInput in;
  in.now = Now();
  in.ttl = opts_.pin_lifetime;
  in.repo_id = view.Record().repo_id;
  in.source_id = view.Record().source_id;
  in.revision_id = view.Record().revision_id;
  in.manifest_id = view.ManifestRef().id;
  in.writer_client_id = cfg.writer_client_id;
  in.purpose = "browser-read";
  in.object_refs = {view.RecordRef(), view.ManifestRef()};
  in.object_id_key = cfg.object_id_key;
  publish::PinVersion created = publish::CreateRestorePin(ctx, *store, in);
  if (created.error) {
    // A store that refuses writes still serves the download, unprotected.
    if (RefusedWrite(created.error)) return unprotected;
    return base::Fail(created.error);
  }
  auto back = publish::LoadRestorePin(ctx, *store, created.ref);
  if (!back) return base::Fail(back.error());
  // The stored pin counts, not the one just built: it must be the same pin, active, and still
  // unexpired by the current clock.
  if (back->pin_id != created.pin.pin_id ||
      back->state != publish::kPinActive ||
      back->expires_at_unix_nano <= publish::UnixNano(Now())) {
    return base::Fail(base::NewError("read protection verification failed"));
  }
  auto p = std::make_shared<Protection>(ctx);
  p->pin = std::move(*back);
  // The task and the release function work on copies and a shared runtime instead of this, so they
  // may outlive the Browser.
  BrowserOptions opts = opts_;
  std::vector<uint8_t> key = cfg.object_id_key;
  std::shared_ptr<Runtime> rt = runtime_;
  // The task gets a bare pointer on purpose. The destructor joins it, so the Protection outlives
  // it; a shared pointer held by the task would keep that destructor from running while the task
  // goes on.
  p->task = std::thread([p = p.get(), opts, key, rt] {
    auto now = [&] {
      return opts.now ? opts.now() : std::chrono::system_clock::now();
    };
    for (;;) {
      // The interval has to be shorter than pin_lifetime, or the pin runs out before its first
      // renewal.
      if (p->scope.ctx().Sleep(opts.pin_renew_every)) return;
      publish::PinVersion v = publish::RenewRestorePin(
          p->scope.ctx(), *rt->Store(), now(), opts.pin_lifetime, p->pin, key);
      if (v.error) {
        p->scope.Cancel();  // aborts the download reading under it
        return;
      }
      // The next renewal and the final release must start from the newest version of the pin.
      p->pin = std::move(v.pin);
    }
  });
  ProtectedRead out;
  out.ctx = p->scope.ctx();
  out.release = [p, opts, key, rt] {
    // Copies of release share one flag, so repeated calls do the work once. The join comes before
    // p->pin is read, because until then the task may still replace it.
    std::call_once(p->once, [&] {
      p->scope.Cancel();
      if (p->task.joinable()) p->task.join();
      // Starts from a fresh context because the download's own is cancelled by now; five seconds
      // limit how long a slow store can hold up the caller.
      auto scope = base::CancelScope::WithTimeout(base::Context(),
                                                  std::chrono::seconds(5));
      Time now = opts.now ? opts.now() : std::chrono::system_clock::now();
      publish::PinVersion v = publish::ReleaseRestorePin(
          scope.ctx(), *rt->Store(), now, p->pin, key);
      base::IgnoreError(v.error);  // the pin then expires by itself
    });
  };
  return out;
}

// Closes the runtime the session shares, so it ends for its other holders too. A session without a
// browser or runtime closes without error.
base::Error BrowserSession::Close() const {
  if (!browser || !browser->runtime()) return {};
  return browser->runtime()->Close();
}

// A revision ID gives snapshot mode, a source alone gives source mode, and neither gives
// repository mode, which reads nothing from the store here.
base::Result<BrowserSession> NewBrowserSession(
    const base::Context& ctx, std::shared_ptr<Runtime> runtime,
    const std::optional<std::string>& source_id, std::string_view revision_id,
    bool protect_reads, BrowserOptions options) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  BrowserSession s;
  s.source_id = source_id;
  s.browser = std::make_shared<Browser>(runtime, std::move(options));
  s.protect_reads = protect_reads;
  s.repo_id = runtime->config().repo_id;
  std::string rev(revision_id);
  if (rev == "latest") {
    auto page = s.browser->Revisions(ctx, source_id, "");
    if (!page) return base::Fail(page.error());
    if (page->items.empty()) return base::Fail(kErrBrowserNotFound);
    // Takes the first row as the latest, so this rests on ListRevisionPage giving the newest
    // revisions first; Refresh keeps its order.
    rev = page->items.front().revision_id;
  }
  if (!rev.empty()) {
    // The view is opened only to prove that the revision exists and belongs to the source; it is
    // dropped at the end of this block.
    auto view = s.browser->OpenRevision(ctx, source_id, rev);
    if (!view) return base::Fail(view.error());
    s.mode = "snapshot";
    s.revision_id = rev;
  } else if (source_id) {
    // The page itself is not used; the call fails for an unknown source and leaves the catalogue
    // loaded for the first listing.
    auto page = s.browser->Revisions(ctx, source_id, "");
    if (!page) return base::Fail(page.error());
    s.mode = "source";
  } else {
    s.mode = "repository";
  }
  return s;
}

}  // namespace reduvoduvi::application
