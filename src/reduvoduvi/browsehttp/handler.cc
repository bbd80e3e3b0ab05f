/*
 * Answers GET and HEAD requests that browse backup revisions: JSON listings, pages and file
 * downloads. ServeHTTP sets the common headers, refuses ambiguous queries and takes slots from two
 * counted pools, then passes the request to Dispatch or ServeFile. Both resolve source and
 * revision from the options and the query, open a revision view and report failures through
 * WriteError or PlainText. File bytes pass from the view through RangeFile to the ResponseWriter,
 * whose headers have to be complete before WriteHeader is called.
 */
#include "reduvoduvi/browsehttp/handler.h"

#include <limits>

#include "base/encoding.h"
#include "base/http_content.h"
#include "base/json_writer.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/urlescape.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/browsehttp/query.h"
#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::browsehttp {
namespace {

constexpr uint64_t kWindow = 1u << 20;
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Drops body bytes: HEAD answers carry the headers alone.
class HeadWriter final : public ResponseWriter {
 public:
  explicit HeadWriter(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  // Reports success without sending the bytes, so the callers run the same code for HEAD as for
  // GET. A write with no status before it implies 200, hence the call here.
  base::Error Write(std::string_view) override {
    w_.WriteHeader(200);
    return {};
  }
  void Abort() override { w_.Abort(); }

 private:
  ResponseWriter& w_;
};

void PlainText(ResponseWriter& w, int status, std::string_view text) {
  base::PlainTextAnswer a = base::PlainTextError(status, text);
  // The headers go in before WriteHeader because the status call fixes them: MemoryResponseWriter,
  // for one, copies them at that moment and a later change has no effect.
  for (const auto& [k, v] : a.set_headers) w.header().Set(k, v);
  w.WriteHeader(status);
  base::IgnoreError(w.Write(a.body));  // the client may have gone
}

void WriteJSON(ResponseWriter& w, const Request& r, const std::string& body) {
  w.header().Set("Content-Type", kJSONType);
  w.WriteHeader(200);
  if (r.method == "GET") base::IgnoreError(w.Write(body + "\n"));
}

// The seekable reader of one downloaded file: windows of at most 1 MiB,
// fetched only when a read leaves the current one.
class RangeFile {
 public:
  // The view is held by reference and has to outlive this object, while the path and context are
  // owned. The size must be the file's real size, as the window lengths are computed from it.
  RangeFile(base::Context ctx, const repository::RevisionView& view,
            std::string path, int64_t size)
      : ctx_(std::move(ctx)),
        view_(view),
        path_(std::move(path)),
        size_(size) {}

  base::Error Seek(int64_t offset) {
    // An offset equal to the size is valid and means the end of the file. Seeking does not drop
    // the buffer, so a later part that starts inside the current window needs no new fetch.
    if (offset < 0 || offset > size_) {
      return base::NewError("invalid seek offset");
    }
    pos_ = offset;
    return {};
  }

  // Sends `length` bytes from the position. A window that cannot be
  // fetched is the error kFetch; a failed write is returned as it is.
  base::Error CopyTo(ResponseWriter& w, int64_t length, bool* fetch_failed) {
    // The caller keeps length within size minus position and sets *fetch_failed to false
    // beforehand, since this loop only ever sets it to true.
    while (length > 0) {
      if (buffer_.empty() || pos_ < start_ ||
          pos_ >= start_ + static_cast<int64_t>(buffer_.size())) {
        // The last window is shorter: for a file of 2500000 bytes read from 2097152, n is 402848
        // and not 1048576.
        uint64_t n = std::min<uint64_t>(kWindow, size_ - pos_);
        auto bytes = view_.OpenFileRange(ctx_, path_, pos_, n);
        // A window of the wrong length counts as a failed fetch, because sending it would shift or
        // cut the rest of the file.
        if (!bytes || bytes->size() != n) {
          *fetch_failed = true;
          return bytes ? base::NewError("short window") : bytes.error();
        }
        buffer_ = std::move(*bytes);
        start_ = pos_;
      }
      // A copy can cross windows. With a window of 1048576 bytes from 0, position 1048000 and
      // length 1000, avail is 576; those bytes go out first and the other 424 come from the next
      // window.
      int64_t avail = start_ + static_cast<int64_t>(buffer_.size()) - pos_;
      int64_t n = std::min(avail, length);
      std::string_view chunk(
          reinterpret_cast<const char*>(buffer_.data()) + (pos_ - start_),
          static_cast<size_t>(n));
      if (auto err = w.Write(chunk)) return err;
      pos_ += n;
      length -= n;
    }
    return {};
  }

 private:
  base::Context ctx_;
  const repository::RevisionView& view_;
  std::string path_;
  int64_t size_;
  int64_t pos_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t start_ = 0;
};

// A path arrives either as plain text or as unpadded base64url in pathID, where "YS9i" stands for
// "a/b". Giving both is refused because they could disagree. The result is not checked by SafePath
// here, so the callers have to do that.
base::Result<std::string> RequestPath(const Query& q) {
  if (q.Has("pathID")) {
    if (q.Has("path")) return base::Fail(base::NewError("path and pathID"));
    std::string id = q.Get("pathID");
    if (id.find('=') != std::string::npos) {
      return base::Fail(base::NewError("padded pathID"));
    }
    return base::Base64RawURLDecode(id);
  }
  return q.Get("path");
}

// Takes over a slot that has already been acquired and gives it back on every way out of the
// scope. Create it only after Acquire returned true. Copying is disabled because a copy would
// release the same slot twice.
class SlotGuard {
 public:
  explicit SlotGuard(Slots* s) : s_(s) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (s_) s_->Release();
  }

 private:
  Slots* s_ = nullptr;
};

}  // namespace

void MemoryResponseWriter::WriteHeader(int status) {
  // The first status wins. Later calls change neither the status nor the header copy, so the
  // implied 200 in Write has no effect after an explicit status.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

base::Error MemoryResponseWriter::Write(std::string_view data) {
  if (aborted_) return base::NewError("connection aborted");
  WriteHeader(200);
  body_.append(data);
  return {};
}

bool Slots::Acquire(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  // False means that the context ended first. No slot was taken then, so the caller must not
  // release one. The count is reduced under the same lock as the check, which keeps two waiters
  // from taking the same slot.
  if (!ctx.WaitFor(lk, cv_, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++free_;
  }
  // Notifying after the lock is dropped lets the woken waiter take the mutex at once. One slot
  // came free, so one waiter is enough.
  cv_.notify_one();
}

// Refuses backslashes, NUL bytes, a leading slash and any segment that is exactly "." or "..". The
// empty path passes and so do empty segments, while "a/../b" fails on its second segment.
bool SafePath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos || path.starts_with("/")) {
    return false;
  }
  size_t start = 0;
  // The comparison includes the end so that the segment after a trailing slash is looked at too.
  // For "a/" the second round starts at 2, sees an empty segment and moves start to 3, which ends
  // the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

void WriteError(ResponseWriter& w, const base::Error& err) {
  // An unrecognised error is answered with 503 and a fixed text, so its details do not reach the
  // client. Only the expired cursor passes its own message on.
  int status = 503;
  std::string message = "repository unavailable";
  if (base::Is(err, application::kErrBrowserCursorExpired)) {
    status = 409;
    message = err.Message();
  }
  if (base::Is(err, application::kErrBrowserNotFound) ||
      base::Is(err, repository::kErrRevisionNotFound) ||
      base::Is(err, repository::kErrRevisionDeleted) ||
      base::Is(err, blobstore::kErrObjectNotFound) ||
      base::Is(err, metadata::kErrMetadataNotFound)) {
    status = 404;
    // One text serves all the not-found errors, so the answer does not tell which of source,
    // revision or file was absent.
    message = "source, revision or file unavailable";
  }
  std::string body;
  base::JsonWriter j(&body);
  j.BeginObject();
  j.Field("error", message);
  j.EndObject();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  base::IgnoreError(w.Write(body + "\n"));
}

std::string ExactEntriesJson(const std::vector<metadata::DirEntry>& entries) {
  std::string out;
  base::JsonWriter j(&out);
  j.BeginArray();
  for (const auto& e : entries) {
    j.BeginObject();
    j.Field("Path", e.path);
    j.Field("Name", e.name);
    j.Field("Kind", static_cast<uint64_t>(e.kind));
    j.Field("BackupState", static_cast<uint64_t>(e.backup_state));
    j.Field("Size", e.size);
    j.Field("SymlinkTarget", e.symlink_target);
    j.Field("SpecialKind", e.special_kind);
    j.Field("Policy", e.policy);
    j.Field("Critical", e.critical);
    j.Field("DeviceMajor", static_cast<uint64_t>(e.device_major));
    j.Field("DeviceMinor", static_cast<uint64_t>(e.device_minor));
    // PathID is the form that RequestPath accepts as pathID. It carries the exact bytes of the
    // path, even where they are not valid text for a JSON string.
    j.Field("PathID", base::Base64RawURLEncode(e.path));
    // The size is repeated as a string because many JSON readers use doubles: 9007199254740993
    // would be read as 9007199254740992.
    j.Field("SizeBytes", std::to_string(e.size));
    j.EndObject();
  }
  j.EndArray();
  return out;
}

Handler::Handler(std::shared_ptr<application::Browser> browser, Options options)
    : browser_(std::move(browser)), options_(std::move(options)) {}

// When the options fix both revision and source, the query has no say. Otherwise "source" in the
// query beats "overview", which asks for no source, and the configured source is the fallback.
std::optional<std::string> Handler::Source(const Query& q) const {
  if (!options_.revision_id.empty() && options_.source_id) {
    return options_.source_id;
  }
  if (q.Has("source")) return q.Get("source");
  if (q.Has("overview")) return std::nullopt;
  return options_.source_id;
}

std::string Handler::Revision(const Query& q) const {
  if (!options_.revision_id.empty()) return options_.revision_id;
  return q.Get("revision");
}

void Handler::ServeHTTP(ResponseWriter& out, const Request& r) {
  // Set before any check so that the error answers carry these headers as well.
  out.header().Set("X-Content-Type-Options", "nosniff");
  out.header().Set("Cache-Control", "no-store");
  out.header().Set("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; "
                   "frame-ancestors 'none'; base-uri 'none'");
  HeadWriter head(out);
  ResponseWriter& w = r.method == "HEAD" ? head : out;
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    PlainText(w, 405, "method not allowed");
    return;
  }
  Query q = Query::Parse(r.raw_query);
  for (const char* key : {"source", "revision", "path", "pathID", "cursor"}) {
    // A repeated key is refused because picking one of its values could name a different file or
    // revision than the client meant.
    if (q.Count(key) > 1) {
      PlainText(w, 400, "ambiguous query");
      return;
    }
  }
  if (r.path == "/file") {
    // The download slot comes first: a waiting download holds no request
    // slot, so listings are still answered while downloads queue.
    if (!downloads_.Acquire(r.ctx)) return;
    SlotGuard download(&downloads_);
    if (!requests_.Acquire(r.ctx)) return;
    SlotGuard request(&requests_);
    auto path = RequestPath(q);
    if (!path) {
      PlainText(w, 400, "invalid path identifier");
      return;
    }
    ServeFile(w, r, q, *path, /*slot_held=*/true);
    return;
  }
  // A false return means that the request's context has ended, so there is nobody left to answer.
  if (!requests_.Acquire(r.ctx)) return;
  SlotGuard request(&requests_);
  Dispatch(w, r, q);
}

void Handler::Dispatch(ResponseWriter& w, const Request& r, const Query& q) {
  const base::Context& ctx = r.ctx;
  if (r.path == "/") {
    ServePage(w, r, q);
    return;
  }
  if (r.path == "/api/entries") {
    auto path = RequestPath(q);
    if (!path) {
      PlainText(w, 400, "invalid path identifier");
      return;
    }
    if (!SafePath(*path)) {
      PlainText(w, 400, "invalid path");
      return;
    }
    auto view = browser_->OpenRevision(ctx, Source(q), Revision(q));
    if (!view) return WriteError(w, view.error());
    auto entries = (*view)->ListDir(ctx, *path);
    if (!entries) return WriteError(w, entries.error());
    std::string body;
    base::JsonWriter j(&body);
    j.BeginObject();
    j.Key("items");
    // The entries are serialised already and go in raw; writing them as a string field would quote
    // the whole array.
    j.Raw(ExactEntriesJson(*entries));
    j.Field("path", *path);
    j.Field("revisionID", (*view)->Record().revision_id);
    j.Field("sourceID", (*view)->Record().source_id);
    j.EndObject();
    WriteJSON(w, r, body);
    return;
  }
  if (r.path == "/api/sources") {
    auto page = browser_->Sources(ctx, q.Get("cursor"));
    if (!page) return WriteError(w, page.error());
    WriteJSON(w, r, page->Json());
    return;
  }
  if (r.path == "/api/revisions") {
    auto page = browser_->Revisions(ctx, Source(q), q.Get("cursor"));
    if (!page) return WriteError(w, page.error());
    WriteJSON(w, r, page->Json());
    return;
  }
  if (!options_.revision_id.empty() && r.path.starts_with("/files/")) {
    // "/files/" is 7 characters long, so "/files/a/b/" gives "a/b" once the one trailing slash is
    // dropped.
    std::string rest = r.path.substr(7);
    if (rest.ends_with("/")) rest.pop_back();
    if (!SafePath(rest)) {
      PlainText(w, 400, "invalid path");
      return;
    }
    auto view = browser_->OpenRevision(ctx, Source(q), options_.revision_id);
    if (!view) return WriteError(w, view.error());
    // The root is served only after the revision has been opened, so an unavailable revision is
    // reported as an error in place of the page.
    if (rest.empty()) {
      ServePage(w, r, q);
      return;
    }
    auto l = (*view)->Lookup(ctx, rest);
    if (!l) {
      PlainText(w, 404, "404 page not found");
      return;
    }
    if (l->entry.kind == format::kItemDir) {
      // The directory comes from the URL path, so it is put into the query, which is where
      // ServePage gets its parameters.
      ServePage(w, r, q.WithPath(rest));
      return;
    }
    ServeFile(w, r, q, rest, /*slot_held=*/false);
    return;
  }
  PlainText(w, 404, "404 page not found");
}

void Handler::ServeFile(ResponseWriter& w, const Request& r, const Query& q,
                        const std::string& path, bool slot_held) {
  if (!SafePath(path)) {
    PlainText(w, 400, "invalid path");
    return;
  }
  // Stays empty when the caller already holds the download slot, since taking another one here
  // would use up two for a single download.
  std::optional<SlotGuard> download;
  if (!slot_held) {
    if (!downloads_.Acquire(r.ctx)) return;
    download.emplace(&downloads_);
  }
  auto view = browser_->OpenRevision(r.ctx, Source(q), Revision(q));
  if (!view) return WriteError(w, view.error());
  auto l = (*view)->Lookup(r.ctx, path);
  if (!l) {
    PlainText(w, 404, "404 page not found");
    return;
  }
  // Directories, links and special entries have no content to send. The size has to fit a signed
  // 64-bit integer because the range arithmetic below is signed.
  if (l->entry.kind != format::kItemFile ||
      l->entry.size >
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    PlainText(w, 400, "not a readable file");
    return;
  }
  base::Context read_ctx = r.ctx;
  std::function<void()> release = [] {};
  // HEAD reads no file content and skips the protection. For GET the context that comes with it
  // replaces the request's own for all window reads.
  if (options_.protect_reads && r.method == "GET") {
    auto p = browser_->ProtectRead(r.ctx, **view);
    if (!p) return WriteError(w, p.error());
    read_ctx = p->ctx;
    release = p->release;
  }
  // Placed after the protection has succeeded, so every later return runs release exactly once.
  // Without protection it calls the empty function.
  base::ScopeExit released([&] { release(); });
  const int64_t size = static_cast<int64_t>(l->entry.size);
  w.header().Set("Content-Disposition",
                 base::AttachmentDisposition(base::PathBase(path)));
  w.header().Set("Content-Type", "application/octet-stream");
  base::ContentPlan plan = base::PlanContent(
      r.method, [&](std::string_view name) { return r.header.Get(name); },
      "application/octet-stream", size, base::RandomMultipartBoundary());
  // The plan may withdraw headers set above, for example when the answer is not the file itself,
  // so deletions and additions both come before WriteHeader.
  for (const auto& name : plan.delete_headers) w.header().Del(name);
  for (const auto& [k, v] : plan.set_headers) w.header().Set(k, v);
  w.WriteHeader(plan.status);
  if (!plan.text_body.empty()) {
    base::IgnoreError(w.Write(plan.text_body));
    return;
  }
  if (!plan.send_content) return;
  // One reader serves all parts, so ranges that lie close together can share a window.
  RangeFile file(read_ctx, **view, path, size);
  for (const auto& part : plan.parts) {
    if (!part.prefix.empty() && w.Write(part.prefix)) return;
    if (file.Seek(part.range.start)) return;
    bool fetch_failed = false;
    if (file.CopyTo(w, part.range.length, &fetch_failed)) {
      // The status and length have been sent by now, so aborting the connection is the only way
      // left to tell the client that the content is incomplete. A failed write means the client is
      // gone and needs no abort.
      if (fetch_failed) w.Abort();
      return;
    }
  }
  if (!plan.suffix.empty()) base::IgnoreError(w.Write(plan.suffix));
}

}  // namespace reduvoduvi::browsehttp
