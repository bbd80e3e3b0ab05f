#include "reduvoduvi/blobstore/webdav/webdav_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/urlescape.h"
#include "reduvoduvi/blobstore/remote.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::blobstore::webdav {
namespace {

using format::WithDetail;

// ---- URLs
// ----------------------------------------------------------------------

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // raw, possibly empty
  bool has_userinfo = false;
  std::string host;  // host[:port], as given
  std::string path;  // percent-decoded
};

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    if (slash > i) out.emplace_back(p.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// The raw (still escaped) path of an href: an absolute URL's path, or the
// reference itself; query and fragment dropped.
std::string_view RawPathOf(std::string_view href) {
  size_t colon = href.find(':');
  size_t first_slash = href.find('/');
  if (colon != std::string_view::npos &&
      (first_slash == std::string_view::npos || colon < first_slash)) {
    href.remove_prefix(colon + 1);  // scheme
  }
  if (href.starts_with("//")) {
    href.remove_prefix(2);
    size_t end = href.find_first_of("/?#");
    href =
        end == std::string_view::npos ? std::string_view() : href.substr(end);
  }
  size_t q = href.find_first_of("?#");
  if (q != std::string_view::npos) href = href.substr(0, q);
  return href;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::NewError("parse " + base::Quote(RedactURL(text)) +
                                     ": " + std::string(why)));
  };
  URL u;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
             c == '-' || c == '.';
    });
    if (ok) {
      u.scheme = base::ToLowerASCII(scheme);
      rest.remove_prefix(colon + 1);
    }
  } else if (colon == 0) {
    return fail("missing protocol scheme");
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    for (unsigned char c : authority) {
      if (c < 0x21 || c == 0x7f) return fail("invalid character in host name");
    }
    u.host = std::string(authority);
  }
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = base::PathUnescape(path);
  if (!decoded) return fail(decoded.error().Message());
  u.path = std::move(*decoded);
  return u;
}

// ---- HTTP
// ------------------------------------------------------------------------

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

struct Request {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  const std::vector<uint8_t>* body = nullptr;  // PUT only
};

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<uint8_t> body;
};

struct UploadState {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
};

size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::vector<uint8_t>*>(user);
  body->insert(body->end(), ptr, ptr + size * n);
  return size * n;
}

size_t ReadBody(char* ptr, size_t size, size_t n, void* user) {
  auto* up = static_cast<UploadState*>(user);
  size_t left = up->data->size() - up->pos;
  size_t k = std::min(left, size * n);
  std::memcpy(ptr, up->data->data() + up->pos, k);
  up->pos += k;
  return k;
}

int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > up->data->size())
    return CURL_SEEKFUNC_FAIL;
  up->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t HeaderLine(char* ptr, size_t size, size_t n, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": keep the phrase of the last status line.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string phrase = sp2 == std::string_view::npos
                             ? std::string()
                             : std::string(line.substr(sp2 + 1));
    while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n'))
      phrase.pop_back();
    *reason = phrase;
  }
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string GoMethodName(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out += static_cast<char>(
        i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
               : base::ToLowerASCII(m[i]));
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  return base::RedactURLPassword(url);
}

struct Store::Impl {
  URL base;
  Options opts;
  std::string username, password;
  std::mutex pool_mu;
  std::vector<CURL*> pool;  // idle handles; each keeps its connections

  ~Impl() {
    for (CURL* h : pool) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard<std::mutex> lock(pool_mu);
    pool.push_back(h);
  }

  // ---- URL forms ----
  std::string Origin() const { return base.scheme + "://" + base.host; }
  std::string CollectionURL(const std::vector<std::string>& segments) const {
    std::string p = base.path;
    for (const auto& s : segments) p += "/" + s;
    return Origin() + base::EscapePath(base::PathClean("/" + p));
  }
  std::string RootURL(const std::vector<std::string>& segments) const {
    std::string p;
    for (const auto& s : segments) p += "/" + s;
    return Origin() + base::EscapePath(base::PathClean("/" + p));
  }
  base::Result<std::string> ObjectURL(const ObjectRef& ref) const {
    auto segs = ObjectPathSegments(ref);
    if (!segs) return base::Fail(segs.error());
    return CollectionURL(*segs);
  }
  std::string NamedURL(std::string_view name) const {
    return CollectionURL(SplitPath(name));
  }

  // One attempt.
  base::Result<Response> Send(const base::Context& ctx, const Request& req) {
    CURL* h = Take();
    if (h == nullptr)
      return base::Fail(
          base::NewError("webdav blobstore: cannot create HTTP client"));
    Response resp;
    std::string reason;
    char errbuf[CURL_ERROR_SIZE] = {0};
    UploadState up{req.body, 0};
    curl_slist* headers = nullptr;
    for (const auto& hd : req.headers)
      headers = curl_slist_append(headers, hd.c_str());
    // No "Expect: 100-continue" round trip before bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Credentials stay with the host (and port and scheme) they were given
    // for; curl drops them on a redirect elsewhere unless told otherwise.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty())
      curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (opts.timeout > std::chrono::nanoseconds::zero()) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout)
              .count();
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (!opts.user_agent.empty())
      curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (!username.empty() || !password.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
      curl_easy_setopt(
          h, CURLOPT_INFILESIZE_LARGE,
          static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    Give(h);
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string msg = GoMethodName(req.method) + " " +
                        base::Quote(RedactURL(req.url)) + ": ";
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
        return base::Fail(
            base::WithCause(msg + ctx.Err().Message(), ctx.Err()));
      }
      return base::Fail(base::NewError(msg + SanitizeServerText(detail)));
    }
    resp.status = static_cast<int>(status);
    if (reason.empty()) reason = ReasonPhrase(resp.status);
    resp.status_text = std::to_string(resp.status) +
                       (reason.empty() ? "" : " " + SanitizeServerText(reason));
    return resp;
  }
};

Store::Store(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), caps_(UnprobedRemoteCapabilities()) {
  sleep_ = [](const base::Context& ctx, std::chrono::nanoseconds d) {
    return ctx.Sleep(d);
  };
}

Store::~Store() = default;

base::Result<std::shared_ptr<Store>> NewStoreWithOptions(
    std::string_view base_url, Options opts) {
  GlobalInit();
  auto u = ParseURL(base_url);
  if (!u) return base::Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return base::Fail(base::NewError("webdav blobstore: unsupported scheme " +
                                     base::Quote(u->scheme)));
  }
  if (u->host.empty())
    return base::Fail(base::NewError("webdav blobstore: base URL has no host"));
  auto impl = std::make_unique<Store::Impl>();
  impl->username = opts.username;
  impl->password = opts.password;
  if (impl->username.empty() && impl->password.empty() && u->has_userinfo) {
    size_t colon = u->userinfo.find(':');
    auto user = base::UserInfoUnescape(u->userinfo.substr(0, colon));
    auto pass = colon == std::string::npos
                    ? base::Result<std::string>("")
                    : base::UserInfoUnescape(u->userinfo.substr(colon + 1));
    if (!user || !pass) {
      return base::Fail(base::NewError("parse " +
                                       base::Quote(RedactURL(base_url)) +
                                       ": invalid user information"));
    }
    impl->username = *user;
    impl->password = *pass;
  }
  if (u->scheme == "http" &&
      (!impl->username.empty() || !impl->password.empty()) &&
      !opts.allow_insecure_http) {
    return base::Fail(
        base::NewError("webdav blobstore: credentials over plain http need an "
                       "explicit opt-in"));
  }
  impl->base = std::move(*u);
  impl->base.userinfo.clear();
  impl->base.has_userinfo = false;
  impl->opts = std::move(opts);
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

// ---- requests
// --------------------------------------------------------------------------

namespace {

base::Error StatusError(std::string_view op, const Response& resp) {
  std::string body(resp.body.begin(),
                   resp.body.begin() + static_cast<ptrdiff_t>(std::min<size_t>(
                                           resp.body.size(), 512)));
  std::string text(base::TrimSpace(body));
  std::string msg =
      "webdav blobstore: " + std::string(op) + " failed: " + resp.status_text;
  if (!text.empty()) msg += ": " + SanitizeServerText(text);
  return base::NewError(msg);
}

bool In(int status, std::initializer_list<int> set) {
  return std::find(set.begin(), set.end(), status) != set.end();
}

}  // namespace

namespace {

// The request loop shared by every operation.
base::Result<Response> Do(Store::Impl& impl, const Store::SleepFunc& sleep,
                          const base::Context& ctx, const Request& req) {
  const RetryOptions& r = impl.opts.retry;
  const int attempts = r.max_attempts < 1 ? 1 : r.max_attempts;
  std::vector<int> retry_set = r.status_codes;
  if (retry_set.empty()) retry_set = {409, 423, 429, 503};
  for (int n = 1;; ++n) {
    auto resp = impl.Send(ctx, req);
    bool last = n >= attempts;
    if (resp) {
      bool retryable = std::find(retry_set.begin(), retry_set.end(),
                                 resp->status) != retry_set.end();
      if (!retryable || last) return resp;
    } else if (last) {
      return resp;
    }
    auto wait = RetryBackoff(r.backoff, r.max_backoff, n);
    if (wait > std::chrono::nanoseconds::zero()) (void)sleep(ctx, wait);
  }
}

}  // namespace

#define WEBDAV_DO(req) Do(*impl_, sleep_, ctx, req)

base::Result<bool> Store::Exists(const base::Context& ctx,
                                 const ObjectRef& ref) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  auto resp = WEBDAV_DO((Request{.method = "HEAD", .url = *url}));
  if (!resp) return base::Fail(resp.error());
  if (In(resp->status, {200, 204})) return true;
  if (resp->status == 404) return false;
  return base::Fail(StatusError("HEAD", *resp));
}

namespace {
base::Result<std::vector<uint8_t>> GetURL(Store::Impl& impl,
                                          const Store::SleepFunc& sleep,
                                          const base::Context& ctx,
                                          const std::string& url,
                                          std::string_view op) {
  auto resp = Do(impl, sleep, ctx, Request{.method = "GET", .url = url});
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200) return std::move(resp->body);
  if (resp->status == 404) return base::Fail(kErrObjectNotFound);
  return base::Fail(StatusError(op, *resp));
}
}  // namespace

base::Result<std::unique_ptr<ReadCloser>> Store::Get(const base::Context& ctx,
                                                     const ObjectRef& ref) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  auto raw = GetURL(*impl_, sleep_, ctx, *url, "GET");
  if (!raw) return base::Fail(raw.error());
  format::BytesReader r(*raw);
  auto verified = ReadVerified(r, ref);
  if (!verified) return base::Fail(verified.error());
  return MemoryReader(std::move(*verified));
}

base::Result<std::unique_ptr<ReadCloser>> Store::GetRange(
    const base::Context& ctx, const ObjectRef& ref, uint64_t offset,
    uint64_t length) {
  if (base::Error err = ValidateKind(ref.kind)) return base::Fail(err);
  if (ref.size < offset || ref.size - offset < length)
    return base::Fail(WithDetail(kErrCorruptObject, "range outside object"));
  if (length == 0) {
    auto e = Exists(ctx, ref);
    if (!e) return base::Fail(e.error());
    if (!*e) return base::Fail(kErrObjectNotFound);
    return MemoryReader({});
  }
  auto url = impl_->ObjectURL(ref);
  auto resp = WEBDAV_DO(
      (Request{.method = "GET",
               .url = *url,
               .headers = {"Range: bytes=" + std::to_string(offset) + "-" +
                           std::to_string(offset + length - 1)}}));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200 || resp->status == 206) {
    if (resp->body.size() != length) {
      return base::Fail(
          WithDetail(kErrCorruptObject, "range size got " +
                                            std::to_string(resp->body.size()) +
                                            " want " + std::to_string(length)));
    }
    return MemoryReader(std::move(resp->body));
  }
  if (resp->status == 404) return base::Fail(kErrObjectNotFound);
  if (resp->status == 416)
    return base::Fail(WithDetail(kErrCorruptObject, "range outside object"));
  return base::Fail(StatusError("GET range", *resp));
}

base::Error Store::Delete(const base::Context& ctx, const ObjectRef& ref) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return url.error();
  auto resp = WEBDAV_DO((Request{.method = "DELETE", .url = *url}));
  if (!resp) return resp.error();
  if (In(resp->status, {200, 202, 204})) return {};
  if (resp->status == 404) return kErrObjectNotFound;
  return StatusError("DELETE", *resp);
}

namespace {

base::Error Mkcol(Store::Impl& impl, const Store::SleepFunc& sleep,
                  const base::Context& ctx, const std::string& url) {
  auto resp = Do(impl, sleep, ctx, Request{.method = "MKCOL", .url = url});
  if (!resp) return resp.error();
  // 405: the collection is already there.
  if (In(resp->status, {200, 201, 204, 405})) return {};
  // A writer creating the same collection at the same moment can make the
  // server refuse ours; it is there all the same.
  auto look =
      Do(impl, sleep, ctx,
         Request{.method = "PROPFIND", .url = url, .headers = {"Depth: 0"}});
  if (look && In(look->status, {200, 207})) return {};
  return StatusError("MKCOL", *resp);
}

base::Error EnsureBaseCollections(Store::Impl& impl,
                                  const Store::SleepFunc& sleep,
                                  const base::Context& ctx) {
  auto comps = SplitPath(impl.base.path);
  for (size_t i = 1; i <= comps.size(); ++i) {
    std::vector<std::string> prefix(comps.begin(),
                                    comps.begin() + static_cast<ptrdiff_t>(i));
    if (base::Error err = Mkcol(impl, sleep, ctx, impl.RootURL(prefix)))
      return err;
  }
  return {};
}

}  // namespace

namespace {
// Writes with "If-None-Match: *": true when written, false when the server
// answered that a resource is already there (412).
base::Result<bool> ConditionalPut(Store::Impl& impl,
                                  const Store::SleepFunc& sleep,
                                  const base::Context& ctx,
                                  const std::string& url,
                                  const std::vector<uint8_t>& body,
                                  std::string_view op) {
  auto resp = Do(impl, sleep, ctx,
                 Request{.method = "PUT",
                         .url = url,
                         .headers = {"If-None-Match: *"},
                         .body = &body});
  if (!resp) return base::Fail(resp.error());
  if (In(resp->status, {200, 201, 204})) return true;
  if (resp->status == 412) return false;
  return base::Fail(StatusError(op, *resp));
}
}  // namespace

base::Result<PutResult> Store::PutBytes(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        std::vector<uint8_t> bytes,
                                        bool verify_stored) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  const PutResult existing{
      .written = false, .existing = true, .bytes = ref.size};
  auto compare_stored = [&]() -> base::Result<PutResult> {
    auto stored = GetURL(*impl_, sleep_, ctx, *url, "GET");
    if (!stored) return base::Fail(stored.error());
    auto conflict = [&] {
      return base::Fail(WithDetail(kErrObjectConflict, format::Hex(ref.id)));
    };
    if (verify_stored) {
      format::BytesReader r(*stored);
      auto v = ReadVerified(r, ref);
      if (!v) {
        if (base::Is(v.error(), kErrCorruptObject)) return conflict();
        return base::Fail(v.error());
      }
    }
    if (*stored == bytes) return existing;
    return conflict();
  };
  auto there = Exists(ctx, ref);
  if (!there) return base::Fail(there.error());
  if (*there) return compare_stored();
  if (base::Error err = EnsureBaseCollections(*impl_, sleep_, ctx))
    return base::Fail(err);
  auto segs = *ObjectPathSegments(ref);
  for (size_t i = 1; i < segs.size(); ++i) {
    std::vector<std::string> prefix(segs.begin(),
                                    segs.begin() + static_cast<ptrdiff_t>(i));
    if (base::Error err =
            Mkcol(*impl_, sleep_, ctx, impl_->CollectionURL(prefix)))
      return base::Fail(err);
  }
  auto written = ConditionalPut(*impl_, sleep_, ctx, *url, bytes, "PUT");
  if (!written) return base::Fail(written.error());
  if (*written)
    return PutResult{.written = true, .existing = false, .bytes = ref.size};
  // Another writer stored it between our HEAD and our PUT.
  return compare_stored();
}

base::Result<PutResult> Store::PutWithResult(const base::Context& ctx,
                                             const ObjectRef& ref,
                                             Reader& data) {
  auto bytes = ReadVerified(data, ref);
  if (!bytes) return base::Fail(bytes.error());
  return PutBytes(ctx, ref, std::move(*bytes), true);
}

base::Error Store::Put(const base::Context& ctx, const ObjectRef& ref,
                       Reader& data) {
  auto r = PutWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

base::Result<PutResult> Store::PutTrustedBytesWithResult(
    const base::Context& ctx, const ObjectRef& ref,
    std::span<const uint8_t> data) {
  if (base::Error err = ValidateKind(ref.kind)) return base::Fail(err);
  if (data.size() != ref.size)
    return base::Fail(WithDetail(kErrCorruptObject, "size mismatch"));
  return PutBytes(ctx, ref, std::vector<uint8_t>(data.begin(), data.end()),
                  false);
}

base::Error Store::PutTrustedBytes(const base::Context& ctx,
                                   const ObjectRef& ref,
                                   std::span<const uint8_t> data) {
  auto r = PutTrustedBytesWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

// ---- listings
// ------------------------------------------------------------------------

namespace {

struct Href {
  std::string href;
  bool collection = false;  // the response says resourcetype collection
};

base::Result<std::vector<Href>> ParseHrefs(const std::vector<uint8_t>& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size());
  if (!res) {
    return base::Fail(
        base::NewError(std::string("webdav blobstore: decode multistatus: ") +
                       res.description()));
  }
  auto local = [](const char* name) {
    const char* colon = std::strrchr(name, ':');
    return std::string_view(colon ? colon + 1 : name);
  };
  std::vector<Href> hrefs;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element || local(n.name()) != "response")
      continue;
    Href h;
    bool have = false;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && local(c.name()) == "href" &&
          !have) {
        h.href = std::string(base::TrimSpace(c.child_value()));
        have = true;
      }
    }
    if (!have) continue;
    // propstat/prop/resourcetype/collection marks a collection.
    for (pugi::xml_node ps : n.children()) {
      if (ps.type() != pugi::node_element || local(ps.name()) != "propstat")
        continue;
      for (pugi::xml_node pr : ps.children()) {
        if (pr.type() != pugi::node_element || local(pr.name()) != "prop")
          continue;
        for (pugi::xml_node rt : pr.children()) {
          if (rt.type() != pugi::node_element ||
              local(rt.name()) != "resourcetype")
            continue;
          for (pugi::xml_node k : rt.children()) {
            if (k.type() == pugi::node_element &&
                local(k.name()) == "collection")
              h.collection = true;
          }
        }
      }
    }
    hrefs.push_back(std::move(h));
  }
  return hrefs;
}

// The percent-decoded, cleaned absolute path of an href (decoded once).
base::Result<std::string> HrefPath(std::string_view href) {
  auto decoded = base::PathUnescape(RawPathOf(href));
  if (!decoded) {
    return base::Fail(base::NewError("webdav blobstore: href " +
                                     base::Quote(SanitizeServerText(href)) +
                                     ": " + decoded.error().Message()));
  }
  std::string p = *decoded;
  if (p.starts_with("/")) p.erase(0, 1);
  return base::PathClean("/" + p);
}

}  // namespace

base::Result<std::vector<ObjectRef>> Store::List(const base::Context& ctx,
                                                 std::string_view kind) {
  if (base::Error err = ValidateKind(kind)) return base::Fail(err);
  auto resp = WEBDAV_DO(
      (Request{.method = "PROPFIND",
               .url = impl_->CollectionURL({"objects", std::string(kind)}),
               .headers = {"Depth: infinity"}}));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return std::vector<ObjectRef>{};
  if (!In(resp->status, {200, 207}))
    return base::Fail(StatusError("PROPFIND", *resp));
  auto hrefs = ParseHrefs(resp->body);
  if (!hrefs) return base::Fail(hrefs.error());
  const std::string prefix = base::PathClean("/" + impl_->base.path +
                                             "/objects/" + std::string(kind)) +
                             "/";
  std::vector<ObjectRef> out;
  for (const auto& h : *hrefs) {
    auto path = HrefPath(h.href);
    if (!path) return base::Fail(path.error());
    if (!path->starts_with(prefix)) continue;
    std::string last = path->substr(path->rfind('/') + 1);
    if (!IsObjectName(last)) continue;
    auto id = format::DecodeObjectIDHex(last);
    if (!id) continue;
    if (std::any_of(out.begin(), out.end(),
                    [&](const ObjectRef& r) { return r.id == *id; }))
      continue;
    ObjectRef ref;
    ref.kind = std::string(kind);
    ref.id = *id;
    auto bytes = GetURL(*impl_, sleep_, ctx, *impl_->ObjectURL(ref), "GET");
    if (!bytes) return base::Fail(bytes.error());
    ref.hash = format::HashBytes(*bytes);
    ref.size = bytes->size();
    out.push_back(std::move(ref));
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  return out;
}

// ---- named files
// -----------------------------------------------------------------------

base::Result<bool> Store::ExistsNamed(const base::Context& ctx,
                                      std::string_view name) {
  if (base::Error err = ValidateNamedPath(name)) return base::Fail(err);
  auto resp =
      WEBDAV_DO((Request{.method = "HEAD", .url = impl_->NamedURL(name)}));
  if (!resp) return base::Fail(resp.error());
  if (In(resp->status, {200, 204})) return true;
  if (resp->status == 404) return false;
  return base::Fail(StatusError("HEAD named", *resp));
}

base::Result<std::unique_ptr<ReadCloser>> Store::GetNamed(
    const base::Context& ctx, std::string_view name) {
  if (base::Error err = ValidateNamedPath(name)) return base::Fail(err);
  auto bytes = GetURL(*impl_, sleep_, ctx, impl_->NamedURL(name), "GET named");
  if (!bytes) return base::Fail(bytes.error());
  return MemoryReader(std::move(*bytes));
}

base::Error Store::PutNamed(const base::Context& ctx, std::string_view name,
                            Reader& data) {
  if (base::Error err = ValidateNamedPath(name)) return err;
  auto bytes = format::ReadAll(data);
  if (!bytes) return bytes.error();
  const std::string url = impl_->NamedURL(name);
  auto compare_stored = [&]() -> base::Error {
    auto stored = GetURL(*impl_, sleep_, ctx, url, "GET named");
    if (!stored) return stored.error();
    if (*stored == *bytes) return {};
    return WithDetail(kErrObjectConflict, name);
  };
  auto there = ExistsNamed(ctx, name);
  if (!there) return there.error();
  if (*there) return compare_stored();
  if (base::Error err = EnsureBaseCollections(*impl_, sleep_, ctx)) return err;
  auto comps = SplitPath(name);
  for (size_t j = 1; j < comps.size(); ++j) {
    std::vector<std::string> prefix(comps.begin(),
                                    comps.begin() + static_cast<ptrdiff_t>(j));
    if (base::Error err =
            Mkcol(*impl_, sleep_, ctx, impl_->CollectionURL(prefix)))
      return err;
  }
  auto written = ConditionalPut(*impl_, sleep_, ctx, url, *bytes, "PUT named");
  if (!written) return written.error();
  if (*written) return {};
  return compare_stored();
}

base::Result<NamedListPage> Store::ListNamed(const base::Context& ctx,
                                             std::string_view prefix,
                                             const NamedListOptions& options) {
  if (base::Error err = ValidateNamedPath(prefix)) return base::Fail(err);
  auto resp = WEBDAV_DO((Request{.method = "PROPFIND",
                                 .url = impl_->NamedURL(prefix),
                                 .headers = {"Depth: infinity"}}));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return NamedListPage{};
  if (!In(resp->status, {200, 207}))
    return base::Fail(StatusError("PROPFIND named", *resp));
  auto hrefs = ParseHrefs(resp->body);
  if (!hrefs) return base::Fail(hrefs.error());
  std::string root = base::PathClean("/" + impl_->base.path);
  while (!root.empty() && root.back() == '/') root.pop_back();
  root += "/";
  std::string want_prefix(prefix);
  std::vector<std::string> names;
  for (const auto& h : *hrefs) {
    auto path = HrefPath(h.href);
    if (!path) return base::Fail(path.error());
    // A collection is no named file (reading it would not give its bytes).
    if (h.collection) continue;
    std::string name = *path;
    if (name.starts_with(root)) {
      name.erase(0, root.size());
    } else if (name.starts_with("/")) {
      name.erase(0, 1);
    }
    while (name.starts_with("/")) name.erase(0, 1);
    while (name.ends_with("/")) name.pop_back();
    if (name.empty() || name == want_prefix ||
        !name.starts_with(want_prefix + "/"))
      continue;
    if (ValidateNamedPath(name)) continue;
    if (!options.cursor.empty() && !(name > options.cursor)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return PageOfNames(std::move(names), options.limit);
}

// ---- probe
// -------------------------------------------------------------------------------

base::Result<BackendCapabilities> Store::ProbeCapabilities(
    const base::Context& ctx) {
  BackendCapabilities caps = UnprobedRemoteCapabilities();
  auto comps = SplitPath(impl_->base.path);
  std::string probe_collection;
  if (!comps.empty()) {
    probe_collection = impl_->RootURL(comps);
  } else {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    probe_collection = impl_->RootURL({".probe-" + std::to_string(nanos)});
  }
  if (Mkcol(*impl_, sleep_, ctx, probe_collection)) caps.safe_mkcol = false;

  const std::string content = std::string("tessarine webdav") + " probe!";
  const std::string key = std::string("webdav") + " probe";
  std::vector<uint8_t> bytes(content.begin(), content.end());
  auto ref = NewObjectRef(kKindData, std::string_view(key), bytes);
  if (!ref) return base::Fail(ref.error());
  format::BytesReader pr(bytes);
  if (!PutWithResult(ctx, *ref, pr)) {
    caps.put = false;
    caps.unsafe_finalize = true;
    caps_ = caps;
    return caps;
  }
  auto got = GetBytes(ctx, *this, *ref);
  if (!got || *got != bytes) caps.get = false;
  caps.get_range = ProbeRangeRead(ctx, *this, *ref, bytes);
  auto listed = List(ctx, kKindData);
  if (!listed) {
    caps.list = caps.reliable_list = false;
    caps.weak_listing = true;
  } else if (std::none_of(listed->begin(), listed->end(),
                          [&](const ObjectRef& r) {
                            return r.kind == ref->kind && r.id == ref->id;
                          })) {
    caps.reliable_list = false;
    caps.weak_listing = true;
  }
  // Does the server keep a stored resource when a conditional PUT asks to
  // replace it?
  {
    const std::string other = std::string("tessarine") + " overwrite!";
    std::vector<uint8_t> other_bytes(other.begin(), other.end());
    auto written = ConditionalPut(*impl_, sleep_, ctx, *impl_->ObjectURL(*ref),
                                  other_bytes, "PUT");
    caps.safe_overwrite = written.has_value() && !*written;
  }
  if (Delete(ctx, *ref)) {
    caps.safe_delete = false;
  } else {
    auto e = Exists(ctx, *ref);
    caps.safe_delete = e.has_value() && !*e;
  }
  if (!base::Is(Delete(ctx, *ref), kErrObjectNotFound))
    caps.safe_delete = false;
  if (!caps.weak_listing && caps.reliable_list && caps.safe_delete) {
    caps.unsafe_finalize = !caps.safe_mkcol;
  } else {
    caps.unsafe_finalize = true;
  }
  caps_ = caps;
  return caps;
}

}  // namespace reduvoduvi::blobstore::webdav
