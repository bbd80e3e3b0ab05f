/*
 * Builds a client from an endpoint string and an optional credential file, then runs one libcurl
 * transfer per request. New does the refusing of endpoints and credentials before a client exists,
 * and sets fields that the const request methods only read. Info and Query go through Do, which
 * has Send move the bytes, then decodes a 200 answer or turns another status into a coded error;
 * the caller then checks the decoded record. The state of a request sits in a Transfer on Send's
 * stack: libcurl's callbacks write to it during curl_easy_perform, and Send reads its flags
 * afterwards to choose the error.
 */
#include "zodoriduvi/instanceclient/instanceclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/url.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace zodoriduvi::instanceclient {

base::Error NewClientError(std::string code, std::string message) {
  return base::Error(
      std::make_shared<ClientError>(std::move(code), std::move(message)));
}

void ReadJson(base::JsonFields& f, Credentials& c) {
  f.Field("authorization", &c.authorization);
  f.Field("cookie", &c.cookie);
}

namespace {

// The host name of unix-socket requests; the socket is dialled directly,
// so it is never resolved.
constexpr const char* kSocketBaseURL = "http://instance.invalid";

base::Error InvalidConfig(std::string message) {
  return NewClientError("invalid_config", std::move(message));
}

// Judges the text of the host and resolves nothing, so the name "localhost" passes only in lower
// case and any other name is refused.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address is loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// A header value must not end the header or start another one.
bool SafeHeaderValue(std::string_view v) {
  // The length 3 is given because a view made from the bare literal would stop at its NUL and
  // leave that byte out of the search.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Failures to open or read come back as path errors with errno; bad content comes back as
// invalid_config. Bytes past kMaxCredentialBytes are not read at all.
base::Result<Credentials> ReadCredentials(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  std::string data;
  data.resize(kMaxCredentialBytes);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::NewPathError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the zero bytes that the first resize put behind the data, so only bytes from the file
  // are parsed.
  data.resize(got);
  const base::Error invalid = InvalidConfig(
      "invalid credential file; expected authorization/cookie "
      "JSON");
  Credentials c;
  const base::JsonReadOptions strict{.strict = true};
  // The end of the first value is found separately so that text after it gets its own message: in
  // "{}{}" the end is 2 and the remaining "{}" is not blank.
  std::optional<size_t> end = base::FirstJsonValueEnd(data);
  if (!end) {
    // No complete value: empty, or cut off at the bound.
    if (base::DecodeJson(data, &c, strict)) return base::Fail(invalid);
  } else {
    // DecodeJson returns an error, so a true condition means failure. Strict mode refuses a field
    // that ReadJson does not name.
    if (base::DecodeJson(std::string_view(data).substr(0, *end), &c, strict)) {
      return base::Fail(invalid);
    }
    if (!base::TrimSpace(std::string_view(data).substr(*end)).empty()) {
      return base::Fail(
          InvalidConfig("credential file must contain one JSON object"));
    }
  }
  // Checked on the decoded values, since a JSON escape such as \r\n becomes real control
  // characters only after parsing.
  if (!SafeHeaderValue(c.authorization) || !SafeHeaderValue(c.cookie)) {
    return base::Fail(invalid);
  }
  return c;
}

// Clients may be used from several threads; call_once makes late callers wait until libcurl's
// global setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  // This flag and peer_refused carry the reason for an abort, which libcurl's result code alone
  // does not tell.
  bool oversized = false;
  bool peer_refused = false;
  int fd = -1;  // the dialled unix socket
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // One byte more than the bound is kept, so an answer of exactly 16777216 bytes passes and one of
  // 16777217 is seen as too long. The subtraction cannot wrap: the call that passes the bound ends
  // the transfer, so room is at least 1 on entry.
  const size_t room = kMaxResponseBytes + 1 - t->body.size();
  t->body.append(data, std::min(len, room));
  if (t->body.size() > kMaxResponseBytes) {
    t->oversized = true;
    return 0;  // stops the transfer
  }
  return len;
}

// A nonzero return aborts the transfer, which is how cancelling the context ends a running
// request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

// Keeps the socket libcurl dials, so that its peer can be checked.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // The descriptor is only noted for OnConnected; libcurl still owns and closes it. SOCK_CLOEXEC
  // keeps it out of programs started by exec.
  t->fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return t->fd < 0 ? CURL_SOCKET_BAD : t->fd;
}

// Runs once the connection stands, before a byte of the request is sent:
// only a process of this user or of root may receive the credentials.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  ucred cred{};
  socklen_t len = sizeof cred;
  // A missing descriptor or a failed lookup refuses the peer just as a foreign uid does. The
  // comparison uses the effective uid, so a set-uid process expects a peer of the user it acts as.
  if (t->fd < 0 ||
      ::getsockopt(t->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    t->peer_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// A code from the answer wins over the status: 403 with "capability_denied" gives
// "permission_denied", while 403 without a code gives "authentication". Codes not listed here pass
// through unchanged.
std::string MapCode(const std::string& code, long status) {
  if (code == "capability_denied") return "permission_denied";
  if (code == "resource_not_found") return "not_found";
  if (code == "search_not_indexed") return "not_indexed";
  if (code == "operation_unsupported") return "unsupported";
  if (code == "local_runtime_unauthorized") return "authentication";
  if (!code.empty()) return code;
  if (status == 401 || status == 403) return "authentication";
  if (status == 404 || status == 501) return "unsupported";
  return "instance_unavailable";
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(
    std::string_view endpoint, const std::string& credential_file,
    ClientOptions options) {
  std::unique_ptr<Client> c(new Client());
  c->options_ = std::move(options);
  if ((endpoint.size() >= 5 && endpoint.starts_with("unix:")) ||
      endpoint.starts_with("/")) {
    std::string_view path = endpoint;
    if (path.starts_with("unix://")) {
      path.remove_prefix(7);
    } else if (path.starts_with("unix:")) {
      path.remove_prefix(5);
    }
    if (!path.starts_with("/")) {
      return base::Fail(InvalidConfig("unix endpoint must be absolute"));
    }
    // A non-empty socket_path_ is what makes Send dial the socket and check its peer.
    c->socket_path_ = std::string(path);
    c->endpoint_ = kSocketBaseURL;
  } else {
    const base::Error invalid = InvalidConfig("invalid instance endpoint");
    base::Result<base::URL> u = base::ParseURL(endpoint);
    // The failed parse must be tested first, since the other conditions read the URL. A path other
    // than "/" is refused because Send appends its own.
    if (!u || u->has_user || u->has_query || u->has_fragment ||
        (u->scheme != "http" && u->scheme != "https") ||
        (!u->path.empty() && u->path != "/")) {
      return base::Fail(invalid);
    }
    if (!IsLoopbackHost(u->host)) {
      return base::Fail(
          InvalidConfig("instance endpoint must use a local loopback address "
                        "or unix socket"));
    }
    // Taken from the given text, so its letter case stays. Trailing slashes go, as the request
    // path is appended directly.
    std::string base(endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    c->endpoint_ = std::move(base);
  }
  // Read once here; a later change to the file does not affect this client.
  if (!credential_file.empty()) {
    base::Result<Credentials> creds = ReadCredentials(credential_file);
    if (!creds) return base::Fail(creds.error());
    c->credentials_ = std::move(*creds);
  }
  return c;
}

// Returns an error only when no usable answer arrived. An HTTP error status counts as success here
// and is left to Do; on an error, status and answer stay untouched.
base::Error Client::Send(const base::Context& ctx, const char* method,
                         const char* path, const std::string* body,
                         long* status, std::string* answer) const {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return NewClientError("instance_unavailable",
                          "cannot connect to the selected instance");
  }
  curl_slist* headers = nullptr;
  // Captures by reference, because headers grows after this point and its final value must be
  // freed. libcurl does not copy the list, so it has to live until the transfer is over.
  base::ScopeExit cleanup([&] {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  Transfer t;
  t.ctx = &ctx;

  const std::string url = endpoint_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect could carry the request to another host; instead the 3xx status reaches Do and
  // becomes an error.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Never a proxy from the environment: the instance is on this machine.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  auto timeout = options_.request_timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - base::ContextClock::now());
    // The earlier limit wins: 10000 ms allowed with 3000 ms left gives 3000. A deadline already
    // past gives a negative value, raised to 1 because libcurl reads 0 as no limit.
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this, libcurl never calls OnProgress and cancelling would have no effect during the
  // transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // SO_PEERCRED belongs to unix sockets, so the two callbacks are set only here. They work as a
  // pair: OnOpenSocket records the descriptor that OnConnected examines.
  if (!socket_path_.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    // Each request dials afresh, so every one is checked.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Vevezuza-Read-Only: 1");
  // An empty value removes the Expect header, which libcurl may otherwise add to a larger POST and
  // then wait for a 100 answer.
  headers = curl_slist_append(headers, "Expect:");
  if (!credentials_.authorization.empty()) {
    // curl_slist_append copies the text, so the temporary string may go at once.
    headers = curl_slist_append(
        headers, ("Authorization: " + credentials_.authorization).c_str());
  }
  if (!credentials_.cookie.empty()) {
    headers =
        curl_slist_append(headers, ("Cookie: " + credentials_.cookie).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the caller's body must live until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Tested before rc, where the stop by OnBody shows only as a general write error.
  if (t.oversized) {
    return NewClientError("unsupported",
                          "instance response exceeds bounded page size");
  }
  if (rc != CURLE_OK) {
    // The context's own error comes first, so a cancelled caller sees the cancellation. When only
    // request_timeout runs out, the context has no error and the general message below is used.
    if (base::Error done = ctx.Err()) return done;
    if (t.peer_refused) {
      return NewClientError("instance_unavailable",
                            "instance socket belongs to another user");
    }
    return NewClientError("instance_unavailable",
                          "cannot connect to the selected instance");
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  *answer = std::move(t.body);
  return {};
}

// The template can be defined here because its users, Info and Query, are in the same file.
template <typename T>
base::Error Client::Do(const base::Context& ctx, const char* method,
                       const char* path, const std::string* body,
                       T* result) const {
  long status = 0;
  std::string answer;
  if (base::Error err = Send(ctx, method, path, body, &status, &answer)) {
    return err;
  }
  // Only 200 carries a result; a 204 or a 302 takes the error path below.
  if (status == 200) {
    if (base::DecodeJson(answer, result)) {
      return NewClientError("unsupported", "invalid instance response");
    }
    return {};
  }
  readprotocol::ErrorAnswer e;
  // The error body is optional. With no code from it, MapCode decides by the status alone.
  base::IgnoreError(base::DecodeJson(answer, &e));
  const std::string code = MapCode(e.error.code, status);
  return NewClientError(code, "instance request failed (" +
                                  std::to_string(status) + "): " + code);
}

base::Error Client::Info(const base::Context& ctx,
                         readprotocol::Info* info) const {
  *info = readprotocol::Info();
  if (base::Error err = Do(ctx, "GET", readprotocol::kInfoPath, nullptr, info))
    return err;
  // An answer that claims to be writable is refused even though it decoded, as is one without a
  // usable id or pid.
  if (info->schema_version != 1 || info->instance_id.empty() ||
      info->pid <= 0 || info->writable) {
    return NewClientError(
        "unsupported",
        "instance does not implement the read-only search contract");
  }
  for (const readprotocol::Descriptor& d : info->indexes) {
    if (d.writable) {
      return NewClientError("unsupported",
                            "invalid writable descriptor from read-only "
                            "target");
    }
  }
  return {};
}

base::Error Client::Query(const base::Context& ctx,
                          const readprotocol::Request& request,
                          readprotocol::Response* response) const {
  *response = readprotocol::Response();
  // Marshalled before any connection, so a request that cannot be encoded is never sent.
  base::Result<std::string> body = base::MarshalJson(request);
  if (!body) return body.error();
  if (base::Error err =
          Do(ctx, "POST", readprotocol::kQueryPath, &*body, response)) {
    return err;
  }
  if (response->schema_version != 1 || response->instance_id.empty() ||
      response->index.writable) {
    return NewClientError("unsupported", "invalid read-only query response");
  }
  // An empty expectation means no guard, as does a generation of 0 below. The instance is compared
  // first, so a replaced instance is reported as such even when its root and generation differ
  // too.
  if (!request.expected_instance_id.empty() &&
      request.expected_instance_id != response->instance_id) {
    return NewClientError("conflict", "instance changed during query");
  }
  if (!request.expected_root_instance_id.empty() &&
      request.expected_root_instance_id != response->index.root_instance_id) {
    return NewClientError("conflict", "root changed during query");
  }
  // Expecting 7 and getting 8 is a conflict: the decoded items belong to another generation than
  // the caller asked about.
  if (request.expected_generation != 0 &&
      request.expected_generation != response->index.generation) {
    return NewClientError("conflict", "generation changed during query");
  }
  return {};
}

}  // namespace zodoriduvi::instanceclient
