/*
 * Keeps objects and named files on a WebDAV server through libcurl. A public operation turns a
 * reference or name into a URL below the base URL and hands a Request to Do, which repeats Send on
 * failures and retryable answers; Send follows redirects itself and runs each hop through Perform,
 * whose curl callbacks fill the Response. Writes look for the resource, create its parent
 * collections from the top down, then PUT on condition that nothing is there; a resource already
 * stored is compared instead of replaced. Operations share a mutex-guarded pool of curl handles.
 */
#include "reduvoduvi/blobstore/webdav/webdav_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <set>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/urlescape.h"
#include "reduvoduvi/blobstore/remote.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::blobstore::webdav {
namespace {

using format::WithDetail;

// ---- URLs
// ----------------------------------------------------------------------

std::vector<std::string> SplitPath(std::string_view p) {
  // Empty components are dropped, so "/a//b/" gives {"a", "b"} and "" or "/" gives an empty
  // vector. Callers that loop over the parts therefore do nothing for a base URL at the server
  // root.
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
    // An authority may be followed directly by a query or fragment, or by nothing; in the last
    // case the path is empty and HrefPath turns it into "/".
    size_t end = href.find_first_of("/?#");
    href =
        end == std::string_view::npos ? std::string_view() : href.substr(end);
  }
  size_t q = href.find_first_of("?#");
  if (q != std::string_view::npos) href = href.substr(0, q);
  return href;
}

// ---- HTTP
// ------------------------------------------------------------------------

// A named file or a listing answer larger than this is refused rather than
// held in memory; an object's answer may be no larger than the object.
constexpr uint64_t kMaxNamedBody = uint64_t{64} << 20;
constexpr uint64_t kMaxListingBody = uint64_t{256} << 20;
// Up to this limit Perform reserves max_body bytes before the transfer; above it the limit is
// taken as a mere bound and the buffer grows with the data.
constexpr uint64_t kMaxReservedBody = uint64_t{64} << 20;
// Of an answer that is no success only this much is read (for messages).
constexpr size_t kMaxErrorBody = 512;
// Ten redirects are followed, which makes at most eleven exchanges in one Send; a redirect in the
// eleventh answer is an error.
constexpr int kMaxRedirects = 10;

// What Do repeats on each attempt. It must stay unchanged and its body alive until Do returns,
// since `body` is borrowed and is read again from the start on every attempt.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  const std::vector<uint8_t>* body = nullptr;  // PUT only
  uint64_t max_body = kMaxListingBody;         // of a success answer
};

// The outcome of an exchange that got an answer, whatever its status: a 404 or 500 is a Response,
// while a transport failure is an error. Each operation decides which statuses mean success.
struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<uint8_t> body;
  // A success answer went past the request's max_body: body holds only its
  // start, declared_size its Content-Length (-1: not sent).
  bool too_large = false;
  int64_t declared_size = -1;
};

// Read position of one upload. Perform makes a fresh one per exchange, so a retry or a redirected
// PUT starts at byte 0 again.
struct UploadState {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
};

// Target of WriteBody. The two flags let Perform tell a transfer that was stopped on purpose from
// a real write failure, as curl reports both with the same code.
struct BodySink {
  CURL* handle;
  std::vector<uint8_t>* body;
  uint64_t max;
  bool too_large = false;  // a success body past max: transfer stopped
  bool cut = false;        // other body past kMaxErrorBody: transfer stopped
};

// curl takes any return value other than the number of bytes offered as a failure and ends the
// transfer with CURLE_WRITE_ERROR, so returning 0 is how a body is cut short. The status is
// already known here, because the headers come before the body.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t k = size * n;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // Keeps what still fits: with 500 bytes held and a chunk of 100, room is 12, twelve bytes are
    // added and the transfer stops. A chunk that fits exactly lets it go on.
    size_t room = kMaxErrorBody - std::min(kMaxErrorBody, sink->body->size());
    sink->body->insert(sink->body->end(), ptr, ptr + std::min(k, room));
    if (k <= room) return k;
    sink->cut = true;
    return 0;
  }
  // The subtraction is clamped so that it cannot wrap below zero. With max 100 and 90 bytes held,
  // a chunk of 16 exceeds the 10 left; the whole chunk is dropped and body keeps its 90 bytes.
  if (k > sink->max - std::min<uint64_t>(sink->max, sink->body->size())) {
    sink->too_large = true;
    return 0;
  }
  sink->body->insert(sink->body->end(), ptr, ptr + k);
  return k;
}

// Hands curl the next piece of the body. Once everything is sent k is 0, which curl takes as the
// end of the upload.
size_t ReadBody(char* ptr, size_t size, size_t n, void* user) {
  auto* up = static_cast<UploadState*>(user);
  size_t left = up->data->size() - up->pos;
  size_t k = std::min(left, size * n);
  std::memcpy(ptr, up->data->data() + up->pos, k);
  up->pos += k;
  return k;
}

// curl calls this to rewind when it must send the body again, for instance after a reused
// connection turned out to be dead. An offset equal to the size is valid and means that nothing is
// left; other origins are refused.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > up->data->size())
    return CURL_SEEKFUNC_FAIL;
  up->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called once per header line. It must report the full line as consumed even when it ignores it,
// since a smaller count would abort the transfer.
size_t HeaderLine(char* ptr, size_t size, size_t n, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": keep the phrase of the last status line.
    size_t sp1 = line.find(' ');
    // For "HTTP/1.1 404 Not Found" sp1 is 8 and sp2 is 12, so the phrase starts at 13. A status
    // line without a phrase, as in HTTP/2, leaves `reason` empty and Perform falls back to the
    // standard text.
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

// curl calls this regularly during a transfer, also while it waits for data. A non-zero result
// ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a finished context interrupts a
// request already under way.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

// libcurl wants its global setup done before the first handle exists. call_once makes threads that
// open stores at the same time wait until that setup is complete.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "PROPFIND" becomes "Propfind" and "GET" becomes "Get"; used for error messages, not for the
// request itself.
std::string GoMethodName(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out += static_cast<char>(
        i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
               : base::ToLowerASCII(m[i]));
  }
  return out;
}

bool In(int status, std::initializer_list<int> set) {
  return std::find(set.begin(), set.end(), status) != set.end();
}

// "scheme://host:port" with the default port filled in and the host in
// lower case: what decides whether credentials and bodies may go there.
std::string OriginOf(const base::URL& u) {
  base::URL o;
  o.host = base::ToLowerASCII(u.host);
  o.port = !u.port.empty() ? u.port : u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + o.HostPort();
}

}  // namespace

std::string RedactURL(std::string_view url) {
  return base::RedactURLPassword(url);
}

// State behind a Store. After NewStoreWithOptions has filled it, the code here changes nothing but
// the pool, which is why pool_mu is the only lock.
struct Store::Impl {
  base::URL base;
  Options opts;
  std::string username, password;
  std::mutex pool_mu;
  std::vector<CURL*> pool;  // idle handles; each keeps its connections

  // Frees only the handles lying in the pool; one taken out by a running Send is not seen here, so
  // the Impl has to outlive its requests.
  ~Impl() {
    for (CURL* h : pool) curl_easy_cleanup(h);
  }

  // Gives the caller sole use of a handle, as a curl handle must not be used by two threads at
  // once. The most recently returned one goes first; a new one is made, outside the lock, when
  // none is idle. The result is null when curl cannot create one.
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
  // The reset clears all options, among them pointers to locals of Perform that no longer exist
  // and the credentials, but keeps open connections for reuse. The pool grows to the highest
  // number of requests that ran at the same time and does not shrink.
  void Give(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard<std::mutex> lock(pool_mu);
    pool.push_back(h);
  }

  // ---- URL forms ----
  std::string Origin() const { return base.scheme + "://" + base.HostPort(); }
  // Forms a URL below the base path: with base path "/dav", {"objects", "x"} gives
  // "/dav/objects/x". The path is cleaned before it is escaped, so double slashes from an empty or
  // slash-ended base path disappear. Segments are passed unescaped.
  std::string CollectionURL(const std::vector<std::string>& segments) const {
    std::string p = base.path;
    for (const auto& s : segments) p += "/" + s;
    return Origin() + base::EscapePath(base::PathClean("/" + p));
  }
  // Same as CollectionURL but counted from the server root, leaving out base.path. It is needed
  // for the base path's own ancestors, which lie above anything CollectionURL can name.
  std::string RootURL(const std::vector<std::string>& segments) const {
    std::string p;
    for (const auto& s : segments) p += "/" + s;
    return Origin() + base::EscapePath(base::PathClean("/" + p));
  }
  // Fails when the reference gives no valid path, so callers check it before sending anything.
  // List calls it with just kind and id filled in, before hash and size are known.
  base::Result<std::string> ObjectURL(const ObjectRef& ref) const {
    auto segs = ObjectPathSegments(ref);
    if (!segs) return base::Fail(segs.error());
    return CollectionURL(*segs);
  }
  std::string NamedURL(std::string_view name) const {
    return CollectionURL(SplitPath(name));
  }

  // One attempt: the request and the redirects it meets, followed here
  // rather than by curl so that each hop is judged against the base URL.
  base::Result<Response> Send(const base::Context& ctx, const Request& req) {
    CURL* h = Take();
    if (h == nullptr)
      return base::Fail(
          base::NewError("webdav blobstore: cannot create HTTP client"));
    // Every hop reuses this handle; it goes back to the pool on every exit.
    base::ScopeExit give([&] { Give(h); });
    std::string method = req.method;
    std::string url = req.url;
    const std::vector<uint8_t>* body = req.body;
    // Captures `url` by reference, so the message names the hop that failed rather than the first
    // URL, while the method is the one originally asked for.
    auto fail = [&](std::string why) {
      return base::Fail(base::NewError(GoMethodName(req.method) + " " +
                                       base::Quote(RedactURL(url)) + ": " +
                                       why));
    };
    for (int hop = 0;; ++hop) {
      // Credentials go only to the base URL's own origin.
      auto hop_url = base::ParseURL(url);
      // Worked out anew for each hop: a redirect to another host goes without credentials, and one
      // that leads back to the base origin gets them again. A URL that does not parse counts as
      // foreign.
      bool home = hop_url && OriginOf(*hop_url) == OriginOf(base);
      // A fresh Response per hop keeps the body of a redirect answer out of the final one.
      Response resp;
      std::string redirect;
      if (base::Error err = Perform(ctx, h, method, url, req.headers, body,
                                    home, req.max_body, resp, redirect))
        return base::Fail(err);
      bool redirected =
          In(resp.status, {301, 302, 303, 307, 308}) && !redirect.empty();
      // A redirect status without a target is handed back as an ordinary answer, and so is 304,
      // which is not in the list; the operation then reports it as an unexpected status.
      if (!redirected) return resp;
      if (hop >= kMaxRedirects)
        return fail("stopped after " + std::to_string(kMaxRedirects) +
                    " redirects");
      auto target = base::ParseURL(redirect);
      if (!target) return base::Fail(target.error());
      if (target->scheme != "http" && target->scheme != "https") {
        return fail("webdav blobstore: redirect to unsupported scheme " +
                    base::Quote(target->scheme));
      }
      if (base.scheme == "https" && target->scheme != "https") {
        return fail("webdav blobstore: redirect from https to http refused");
      }
      // 303 asks for the result to be fetched with GET, so the body is dropped. The other redirect
      // codes keep method and body, which means a PUT or MKCOL answered with 301 or 302 is
      // repeated as it was.
      if (resp.status == 303 && method != "HEAD") {
        method = "GET";
        body = nullptr;
      }
      if (body != nullptr && OriginOf(*target) != OriginOf(base)) {
        return fail(
            "webdav blobstore: redirect of a request body to another host "
            "refused");
      }
      url = redirect;
      // Options stay on a handle between transfers. Without this reset the next hop would still
      // carry the previous one's user and password, even to another host, and a GET after a 303
      // would still be set up as an upload.
      curl_easy_reset(h);
    }
  }

  // One HTTP exchange on `h`, redirects not followed; `redirect` receives
  // the Location target of a redirect answer.
  base::Error Perform(const base::Context& ctx, CURL* h,
                      const std::string& method, const std::string& url,
                      const std::vector<std::string>& extra_headers,
                      const std::vector<uint8_t>* body, bool credentials,
                      uint64_t max_body, Response& resp,
                      std::string& redirect) {
    // `reason`, `errbuf`, `up` and `sink` are handed to curl by address and must live until
    // curl_easy_perform returns. The pointers stay on the handle afterwards, until Send or Give
    // resets it.
    std::string reason;
    char errbuf[CURL_ERROR_SIZE] = {0};
    UploadState up{body, 0};
    BodySink sink{.handle = h, .body = &resp.body, .max = max_body};
    // An object's answer is read into one buffer of its known size; a
    // listing's limit is only a bound, so its body grows as it comes.
    if (max_body <= kMaxReservedBody) resp.body.reserve(max_body);
    // curl does not copy the list, so it is freed only on leaving this function. The guard
    // captures the variable by reference and therefore sees the final head, which
    // curl_slist_append sets.
    curl_slist* headers = nullptr;
    base::ScopeExit free_headers([&] { curl_slist_free_all(headers); });
    for (const auto& hd : extra_headers)
      headers = curl_slist_append(headers, hd.c_str());
    // No "Expect: 100-continue" round trip before bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Left off so that a redirect comes back as an answer and Send can judge its target before
    // anything is sent there.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
    // Progress is called only when this is switched off; with curl's default of 1 a cancelled
    // context would not stop a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts.ca_file.empty())
      curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    // curl reads 0 ms as no limit, so a positive timeout under one millisecond, such as 500
    // microseconds, is raised to 1 ms. The limit covers one exchange: each redirect hop and each
    // retry gets the full time again.
    if (opts.timeout > std::chrono::nanoseconds::zero()) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout)
              .count();
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(ms, 1)));
    }
    if (!opts.user_agent.empty())
      curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    // One of the two is enough: a password without a user name is sent too. With both empty no
    // Authorization header is made.
    if (credentials && (!username.empty() || !password.empty())) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_USERNAME, username.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    // NOBODY makes curl send HEAD and not wait for the body that the answer's Content-Length seems
    // to promise; changing just the method name would leave it waiting.
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &up);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &up);
      // With the size known in advance curl sends a Content-Length instead of a chunked body.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
    } else if (method != "GET") {
      // Changes only the verb of what is otherwise a GET without a body; this is the path of
      // DELETE, MKCOL and PROPFIND. GET itself needs no option, as the handle arrives freshly
      // created or reset.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // Stopping a body on purpose (cut error text, an answer past its
    // limit) is no transport failure.
    bool stopped = rc == CURLE_WRITE_ERROR && (sink.cut || sink.too_large);
    // A stopped transfer carries on below with its status and partial body. That lets a long error
    // page still be reported by its status, and an oversized answer by too_large.
    if (rc != CURLE_OK && !stopped) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      std::string msg =
          GoMethodName(method) + " " + base::Quote(RedactURL(url)) + ": ";
      // Keeps the context's error as the cause, so a caller can tell a cancelled or expired
      // context from a network failure.
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
        return base::WithCause(msg + ctx.Err().Message(), ctx.Err());
      return base::NewError(msg + SanitizeServerText(detail));
    }
    // Although redirects are not followed, curl gives the Location resolved to an absolute URL.
    // The string belongs to the handle, so it is copied before Send resets that handle.
    const char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
      redirect = location;
    resp.status = static_cast<int>(status);
    resp.too_large = sink.too_large;
    resp.declared_size = declared;
    if (reason.empty()) reason = base::HttpStatusText(resp.status);
    resp.status_text = std::to_string(resp.status) +
                       (reason.empty() ? "" : " " + SanitizeServerText(reason));
    return {};
  }
};

// Until ProbeCapabilities succeeds, the capabilities are those of an unprobed server. Waits
// between attempts go through sleep_, and an error from it ends the retry loop.
Store::Store(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), caps_(UnprobedRemoteCapabilities()) {
  sleep_ = [](const base::Context& ctx, std::chrono::nanoseconds d) {
    return ctx.Sleep(d);
  };
}

Store::~Store() = default;

base::Result<std::shared_ptr<Store>> NewStoreWithOptions(
    std::string_view base_url, Options opts) {
  // Must come before the first handle is created. Apart from that this function only checks its
  // input and stores it; no request is sent, so an unreachable server shows up at the first
  // operation.
  GlobalInit();
  auto u = base::ParseURL(base_url);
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
  // User info in the URL counts only when the options give neither name nor password; the two
  // sources are not mixed. A user name in the options alone already makes the URL's password
  // unused.
  if (impl->username.empty() && impl->password.empty() && u->has_user) {
    impl->username = u->user;
    impl->password = u->password;
  }
  // Comes after the credentials are settled, so it covers those from the URL as well as those from
  // the options. Plain http without credentials needs no opt-in.
  if (u->scheme == "http" &&
      (!impl->username.empty() || !impl->password.empty()) &&
      !opts.allow_insecure_http) {
    return base::Fail(
        base::NewError("webdav blobstore: credentials over plain http need an "
                       "explicit opt-in"));
  }
  impl->base = std::move(*u);
  // Credentials live in username/password only; the base URL forms every
  // request URL and so must not carry them.
  impl->base.has_user = impl->base.has_password = false;
  impl->base.user.clear();
  impl->base.password.clear();
  impl->opts = std::move(opts);
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

// ---- requests
// --------------------------------------------------------------------------

namespace {

// Gives, for example, "webdav blobstore: HEAD failed: 403 Forbidden", followed by the start of the
// answer's text if there is any. The cut to 512 bytes is needed here as well, because WriteBody
// shortens only answers outside 200 to 299, and an unexpected success status can arrive with a
// long body.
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

}  // namespace

namespace {

// The request loop shared by every operation.
base::Result<Response> Do(Store::Impl& impl, const Store::SleepFunc& sleep,
                          const base::Context& ctx, const Request& req) {
  // Repeats on any error from Send and on the listed statuses. Max_attempts 3 means up to three
  // requests with two waits between them; values below 1 count as 1. Statuses given in the options
  // replace the default set rather than add to it.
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
      // On the last attempt even a retryable status is returned as a Response, not as an error, so
      // the caller can still give it a meaning or put it in its message.
      if (!retryable || last) return resp;
    } else if (last) {
      return resp;
    }
    auto wait = RetryBackoff(r.backoff, r.max_backoff, n);
    if (wait > std::chrono::nanoseconds::zero()) {
      // A failed wait, such as one cut short by the context, ends the loop with its own error; the
      // answer that caused the retry is dropped.
      if (base::Error err = sleep(ctx, wait)) return base::Fail(err);
    }
  }
}

}  // namespace

// Takes impl_, sleep_ and ctx from the calling member function. The Request argument needs its own
// pair of parentheses, otherwise the commas between its braces would split it into several macro
// arguments.
#define WEBDAV_DO(req) Do(*impl_, sleep_, ctx, req)

base::Result<bool> Store::Exists(const base::Context& ctx,
                                 const ObjectRef& ref) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  auto resp = WEBDAV_DO((Request{.method = "HEAD", .url = *url}));
  if (!resp) return base::Fail(resp.error());
  // Only 404 means absent. Other statuses, such as 401 or 500, become errors, so that a server in
  // trouble is not mistaken for one that lacks the object and PutBytes does not start to write.
  if (In(resp->status, {200, 204})) return true;
  if (resp->status == 404) return false;
  return base::Fail(StatusError("HEAD", *resp));
}

namespace {
// Fetches a whole resource. With `object` set, max_body is the size the reference promises, and a
// longer answer is a corrupt object: "size got 150 want 100". Otherwise it is just a memory limit
// with a plain error. An answer that is too short passes here and is left to the caller's check.
base::Result<std::vector<uint8_t>> GetURL(Store::Impl& impl,
                                          const Store::SleepFunc& sleep,
                                          const base::Context& ctx,
                                          const std::string& url,
                                          std::string_view op,
                                          uint64_t max_body, bool object) {
  auto resp = Do(impl, sleep, ctx,
                 Request{.method = "GET", .url = url, .max_body = max_body});
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200 && resp->too_large) {
    // The rest of the answer was never read.
    if (object) {
      std::string got = resp->declared_size >= 0
                            ? std::to_string(resp->declared_size)
                            : "more than " + std::to_string(max_body);
      return base::Fail(
          WithDetail(kErrCorruptObject,
                     "size got " + got + " want " + std::to_string(max_body)));
    }
    return base::Fail(base::NewError("webdav blobstore: " + std::string(op) +
                                     " failed: answer larger than " +
                                     std::to_string(max_body) + " bytes"));
  }
  // A 206 or 204 is not accepted, since neither would stand for the complete content. A 404 gives
  // kErrObjectNotFound for named files too.
  if (resp->status == 200) return std::move(resp->body);
  if (resp->status == 404) return base::Fail(kErrObjectNotFound);
  return base::Fail(StatusError(op, *resp));
}
}  // namespace

// The object is read and checked against its reference in full before a reader is returned, so the
// caller gets either verified bytes or an error, not a failure halfway through reading.
base::Result<std::unique_ptr<ReadCloser>> Store::Get(const base::Context& ctx,
                                                     const ObjectRef& ref) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  auto raw = GetURL(*impl_, sleep_, ctx, *url, "GET", ref.size, true);
  if (!raw) return base::Fail(raw.error());
  auto verified = VerifiedBytes(std::move(*raw), ref);
  if (!verified) return base::Fail(verified.error());
  return MemoryReader(std::move(*verified));
}

base::Result<std::unique_ptr<ReadCloser>> Store::GetRange(
    const base::Context& ctx, const ObjectRef& ref, uint64_t offset,
    uint64_t length) {
  if (base::Error err = ValidateKind(ref.kind)) return base::Fail(err);
  // Written as a subtraction after the offset check, because offset + length could overflow. With
  // size 10, offset 8 and length 3, the 2 bytes left are fewer than 3 and the range is refused
  // without a request.
  if (ref.size < offset || ref.size - offset < length)
    return base::Fail(WithDetail(kErrCorruptObject, "range outside object"));
  // A Range header cannot express an empty range, as its last byte would come before its first.
  // The object's existence is checked instead, so a missing object fails as it would for any other
  // length.
  if (length == 0) {
    auto e = Exists(ctx, ref);
    if (!e) return base::Fail(e.error());
    if (!*e) return base::Fail(kErrObjectNotFound);
    return MemoryReader({});
  }
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  // The end of a Range is inclusive: offset 100 and length 50 ask for "bytes=100-149". The bounds
  // check above keeps the sum from overflowing, and length is at least 1 here.
  auto resp =
      WEBDAV_DO((Request{.method = "GET",
                         .url = *url,
                         .headers = {"Range: bytes=" + std::to_string(offset) +
                                     "-" + std::to_string(offset + length - 1)},
                         .max_body = length}));
  if (!resp) return base::Fail(resp.error());
  // A 200 means the server ignored the Range header and sent the whole resource. It passes only if
  // its size equals `length`, as it does for a range that spans the whole object.
  if (resp->status == 200 || resp->status == 206) {
    // too_large has to be tested as well as the size: if the first chunk holds exactly `length`
    // bytes and another follows, body has the right size although the answer was too long.
    if (resp->too_large || resp->body.size() != length) {
      // An answer past the range is not read further; its declared length
      // (when sent) names how much the server offered.
      std::string got = std::to_string(resp->body.size());
      if (resp->too_large)
        got = resp->declared_size >= 0 ? std::to_string(resp->declared_size)
                                       : "more than " + std::to_string(length);
      return base::Fail(WithDetail(
          kErrCorruptObject,
          "range size got " + got + " want " + std::to_string(length)));
    }
    return MemoryReader(std::move(resp->body));
  }
  if (resp->status == 404) return base::Fail(kErrObjectNotFound);
  if (resp->status == 416)
    return base::Fail(WithDetail(kErrCorruptObject, "range outside object"));
  return base::Fail(StatusError("GET range", *resp));
}

// A missing object is reported as kErrObjectNotFound rather than as success, so deleting twice
// gives an error the second time. 202 counts as done, though the server may still be working on
// it.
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

// Makes sure the collection at `url` exists; its parent must be there already. Succeeds for a new
// as well as for an existing one, so callers can run it on every write.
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
  // The second look also helps where the account may not create a collection that exists already,
  // for instance when MKCOL is answered with 403. If the look fails, the error still reports the
  // MKCOL status, which is the real cause.
  if (look && In(look->status, {200, 207})) return {};
  return StatusError("MKCOL", *resp);
}

// MKCOL does not create missing parents, so the base path is built from the top: "/a/b" gives
// MKCOL on /a, then on /a/b. An empty base path needs no request.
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
  // A retry inside Do can end in 412 because an earlier attempt was stored although its answer got
  // lost. False therefore does not prove that someone else wrote the resource, and callers compare
  // the content.
  if (In(resp->status, {200, 201, 204})) return true;
  if (resp->status == 412) return false;
  return base::Fail(StatusError(op, *resp));
}
}  // namespace

// Shared end of all object writes; the callers have already checked `bytes` as far as they mean
// to. `verify_stored` concerns the copy on the server: whether it must match the reference before
// it is compared.
base::Result<PutResult> Store::PutBytes(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        std::vector<uint8_t> bytes,
                                        bool verify_stored) {
  auto url = impl_->ObjectURL(ref);
  if (!url) return base::Fail(url.error());
  const PutResult existing{
      .written = false, .existing = true, .bytes = ref.size};
  // Settles a write that found something stored: equal bytes are success with existing set,
  // different ones kErrObjectConflict. A transport or status error is passed on as it is and not
  // reported as a conflict.
  auto compare_stored = [&]() -> base::Result<PutResult> {
    auto conflict = [&] {
      return base::Fail(WithDetail(kErrObjectConflict, format::Hex(ref.id)));
    };
    auto stored = GetURL(*impl_, sleep_, ctx, *url, "GET", ref.size, true);
    // More bytes than the reference holds: certainly not the same object.
    if (!stored && base::Is(stored.error(), kErrCorruptObject))
      return conflict();
    if (!stored) return base::Fail(stored.error());
    if (verify_stored) {
      format::BytesReader r(*stored);
      // A stored copy that does not match its own reference is a conflict for the writer, since
      // the object cannot be stored while the damaged one occupies its place.
      auto v = ReadVerified(r, ref);
      if (!v) {
        if (base::Is(v.error(), kErrCorruptObject)) return conflict();
        return base::Fail(v.error());
      }
    }
    if (*stored == bytes) return existing;
    return conflict();
  };
  // Asking first saves the MKCOL requests and the upload when the object is there. The answer can
  // be out of date by the time of the PUT, so the condition on the PUT is what prevents
  // replacement.
  auto there = Exists(ctx, ref);
  if (!there) return base::Fail(there.error());
  if (*there) return compare_stored();
  if (base::Error err = EnsureBaseCollections(*impl_, sleep_, ctx))
    return base::Fail(err);
  auto segs_or = ObjectPathSegments(ref);
  if (!segs_or) return base::Fail(segs_or.error());
  const std::vector<std::string>& segs = *segs_or;
  // Stops before the last segment, which is the object itself: {a, b, c} creates a, then a/b, and
  // leaves c to the PUT.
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

// The data is read to its end and verified before the first request, so bad input does not touch
// the server. The bytes are held in memory, as a retry and the comparison both need them again.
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

// Checks kind and size only; that the bytes match the reference's hash is for the caller to
// guarantee. The span is copied because PutBytes takes its own vector.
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

// One entry of a listing, with the href as the server wrote it apart from surrounding space;
// HrefPath decodes it later.
struct Href {
  std::string href;
  bool collection = false;  // the response says resourcetype collection
};

// Reads a multistatus answer into its entries in document order. Malformed XML fails the whole
// listing; a response element without an href is passed over. An answer without response elements
// gives an empty list.
base::Result<std::vector<Href>> ParseHrefs(const std::vector<uint8_t>& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size());
  if (!res) {
    return base::Fail(
        base::NewError(std::string("webdav blobstore: decode multistatus: ") +
                       res.description()));
  }
  // Servers choose their own namespace prefixes, so "D:response", "d:response" and "response" must
  // all match; names are compared from behind the last colon.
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
      // Only the first href of a response is used; any later ones are ignored.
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
  // Query and fragment are removed before decoding, so an escaped "%3F" or "%23" stays part of the
  // name. Decoding once turns "%2525" into "%25"; doing it twice would give a different name. A
  // bad escape is an error, and the listings fail on it.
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
               .headers = {"Depth: infinity"},
               .max_body = kMaxListingBody}));
  if (!resp) return base::Fail(resp.error());
  // A kind without any stored object may have no collection yet, so 404 is an empty list and not
  // an error.
  if (resp->status == 404) return std::vector<ObjectRef>{};
  if (!In(resp->status, {200, 207}))
    return base::Fail(StatusError("PROPFIND", *resp));
  auto hrefs = ParseHrefs(resp->body);
  if (!hrefs) return base::Fail(hrefs.error());
  // For base path "/dav" and a kind k this is "/dav/objects/k/". The closing slash keeps out the
  // collection itself and any sibling whose name merely begins with the kind.
  const std::string prefix = base::PathClean("/" + impl_->base.path +
                                             "/objects/" + std::string(kind)) +
                             "/";
  std::vector<ObjectRef> out;
  std::set<format::ObjectID> seen;
  for (const auto& h : *hrefs) {
    auto path = HrefPath(h.href);
    if (!path) return base::Fail(path.error());
    if (!path->starts_with(prefix)) continue;
    // Only the last component is looked at, whatever collections lie between. Collections and
    // foreign files are dropped because their names are not object names.
    std::string last = path->substr(path->rfind('/') + 1);
    if (!IsObjectName(last)) continue;
    auto id = format::DecodeObjectIDHex(last);
    if (!id) continue;
    // A server may list a resource twice; the second entry is skipped before its content is
    // fetched again.
    if (!seen.insert(*id).second) continue;
    ObjectRef ref;
    ref.kind = std::string(kind);
    ref.id = *id;
    auto url = impl_->ObjectURL(ref);
    if (!url) return base::Fail(url.error());
    // The name yields only the id, so hash and size come from downloading each object, one GET
    // apiece. The URL is built from the id and not taken from the href, so requests stay below the
    // base URL. An object deleted since the PROPFIND makes this GET, and with it the listing,
    // fail.
    auto bytes =
        GetURL(*impl_, sleep_, ctx, *url, "GET", kMaxListingBody, false);
    if (!bytes) return base::Fail(bytes.error());
    ref.hash = format::HashBytes(*bytes);
    ref.size = bytes->size();
    out.push_back(std::move(ref));
  }
  // Servers list in whatever order they like; sorting by id makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  return out;
}

// ---- named files
// -----------------------------------------------------------------------

base::Result<bool> Store::ExistsNamed(const base::Context& ctx,
                                      std::string_view name) {
  // The name is checked before it becomes part of a URL; the other named operations begin the same
  // way.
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
  // Named files have no reference to check against, so the bytes are returned as stored, up to
  // kMaxNamedBody.
  auto bytes = GetURL(*impl_, sleep_, ctx, impl_->NamedURL(name), "GET named",
                      kMaxNamedBody, false);
  if (!bytes) return base::Fail(bytes.error());
  return MemoryReader(std::move(*bytes));
}

// A named file is written once: storing the same bytes again succeeds, different bytes give
// kErrObjectConflict and leave the stored file as it was. Changing a file therefore takes more
// than a second PutNamed.
base::Error Store::PutNamed(const base::Context& ctx, std::string_view name,
                            Reader& data) {
  if (base::Error err = ValidateNamedPath(name)) return err;
  auto bytes = format::ReadAll(data);
  if (!bytes) return bytes.error();
  const std::string url = impl_->NamedURL(name);
  auto compare_stored = [&]() -> base::Error {
    auto stored =
        GetURL(*impl_, sleep_, ctx, url, "GET named", kMaxNamedBody, false);
    if (!stored) return stored.error();
    if (*stored == *bytes) return {};
    return WithDetail(kErrObjectConflict, name);
  };
  auto there = ExistsNamed(ctx, name);
  if (!there) return there.error();
  if (*there) return compare_stored();
  if (base::Error err = EnsureBaseCollections(*impl_, sleep_, ctx)) return err;
  auto comps = SplitPath(name);
  // For "a/b/c" this creates a and a/b below the base; a name without a slash needs no collection
  // beyond the base.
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
  // The file appeared between the HEAD and the PUT, or an earlier attempt of this same PUT did
  // take effect; equal content counts as success in both cases.
  return compare_stored();
}

// Fetches the complete listing below `prefix` for every page and then picks the names after the
// cursor, so a small limit shortens the result but not the request.
base::Result<NamedListPage> Store::ListNamed(const base::Context& ctx,
                                             std::string_view prefix,
                                             const NamedListOptions& options) {
  if (base::Error err = ValidateNamedPath(prefix)) return base::Fail(err);
  auto resp = WEBDAV_DO((Request{.method = "PROPFIND",
                                 .url = impl_->NamedURL(prefix),
                                 .headers = {"Depth: infinity"},
                                 .max_body = kMaxListingBody}));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 404) return NamedListPage{};
  if (!In(resp->status, {200, 207}))
    return base::Fail(StatusError("PROPFIND named", *resp));
  auto hrefs = ParseHrefs(resp->body);
  if (!hrefs) return base::Fail(hrefs.error());
  // Ends in exactly one slash in all cases: "/dav" gives "/dav/", and an empty base path gives "/"
  // after its own slash was stripped and added again.
  std::string root = base::PathClean("/" + impl_->base.path);
  while (!root.empty() && root.back() == '/') root.pop_back();
  root += "/";
  std::string want_prefix(prefix);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& h : *hrefs) {
    auto path = HrefPath(h.href);
    if (!path) return base::Fail(path.error());
    // A collection is no named file (reading it would not give its bytes).
    if (h.collection) continue;
    std::string name = *path;
    // With root "/dav/", "/dav/x/y" becomes "x/y". An href that leaves out the base path is read
    // as relative to the store, so "/x/y" gives the same name; the prefix test below then decides.
    if (name.starts_with(root)) {
      name.erase(0, root.size());
    } else if (name.starts_with("/")) {
      name.erase(0, 1);
    }
    while (name.starts_with("/")) name.erase(0, 1);
    while (name.ends_with("/")) name.pop_back();
    // The listing includes the prefix's own entry, which is not below itself. The added slash
    // keeps a prefix "a" from matching "ab/c".
    if (name.empty() || name == want_prefix ||
        !name.starts_with(want_prefix + "/"))
      continue;
    // ValidateNamedPath returns an error, so true here means invalid: a name that GetNamed would
    // refuse is left out instead of failing the listing.
    if (ValidateNamedPath(name)) continue;
    // The cursor is exclusive: passing the last name of a page continues with the next greater one
    // in byte order. An empty cursor starts at the beginning.
    if (!options.cursor.empty() && !(name > options.cursor)) continue;
    if (!seen.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  // The names are still in the server's order at this point, filtered and without duplicates.
  return PageOfNames(std::move(names), options.limit);
}

// ---- probe
// -------------------------------------------------------------------------------

base::Result<BackendCapabilities> Store::ProbeCapabilities(
    const base::Context& ctx) {
  const std::string content = std::string("tessarine webdav") + " probe!";
  const std::string key = std::string("webdav") + " probe";
  const std::string other = std::string("tessarine") + " overwrite!";
  // The callbacks set below capture locals by reference; they run inside ProbeRemoteCapabilities,
  // while those locals still exist.
  ProbeOutline outline{.content = content, .key = key};
  outline.before_put = [&](BackendCapabilities& caps) {
    auto comps = SplitPath(impl_->base.path);
    std::string probe_collection;
    // With a base path, MKCOL is tried on the base collection itself, where an existing one counts
    // as success. A base at the server root has no such collection, so a name made from the
    // current time is used, which is unlikely to be taken.
    if (!comps.empty()) {
      probe_collection = impl_->RootURL(comps);
    } else {
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      probe_collection = impl_->RootURL({".probe-" + std::to_string(nanos)});
    }
    // A true value is an error here. It only clears the capability; the probe goes on.
    if (Mkcol(*impl_, sleep_, ctx, probe_collection)) caps.safe_mkcol = false;
  };
  // Does the server keep a stored resource when a conditional PUT asks to
  // replace it?
  outline.after_list = [&](BackendCapabilities& caps, const ObjectRef& ref) {
    std::vector<uint8_t> other_bytes(other.begin(), other.end());
    auto url = impl_->ObjectURL(ref);
    // A URL that cannot be formed is turned into a failed result, so that it is judged by the same
    // line as a failed PUT.
    auto written =
        url ? ConditionalPut(*impl_, sleep_, ctx, *url, other_bytes, "PUT")
            : base::Result<bool>(base::Fail(url.error()));
    // Only a 412 proves that the condition is honoured. A PUT that succeeded replaced the
    // resource, and one that failed otherwise shows nothing; both leave the capability false.
    caps.safe_overwrite = written.has_value() && !*written;
  };
  outline.check_second_delete = true;
  auto caps = ProbeRemoteCapabilities(ctx, *this, *this, *this, outline);
  if (!caps) return base::Fail(caps.error());
  // Reached only after a complete probe; when it fails, caps_ keeps its earlier value.
  caps_ = *caps;
  return caps;
}

}  // namespace reduvoduvi::blobstore::webdav
