#include "reduvoduvi/pairing/pairing.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace reduvoduvi::pairing {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the handshake's certificate check found, for the error text.
enum class PinVerdict { kNone, kMatched, kMismatch, kNoCertificate };

struct Transfer {
  const base::Context* ctx = nullptr;
  const HttpClient* client = nullptr;
  size_t cap = 0;
  std::string body;
  bool capped = false;
  PinVerdict verdict = PinVerdict::kNone;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  const size_t room = t->cap - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->capped = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

// Replaces the chain and host-name verification: the first certificate the
// server presents must hash to the pin. Runs inside the handshake, so on a
// mismatch not a byte of the request is sent.
int VerifyPin(X509_STORE_CTX* store, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert == nullptr) {
    t->verdict = PinVerdict::kNoCertificate;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1 || len != 32 ||
      !std::equal(md, md + 32, t->client->pin->begin())) {
    t->verdict = PinVerdict::kMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  t->verdict = PinVerdict::kMatched;
  return 1;
}

// Runs once the connection stands, before a byte of the request is sent: a
// pinned exchange goes on only after the pin check passed.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->verdict != PinVerdict::kMatched) {
    if (t->verdict == PinVerdict::kNone) {
      t->verdict = PinVerdict::kNoCertificate;
    }
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The two libssl functions the pin check needs, from the libssl that
// libcurl loaded for this handshake: the program does not link libssl, so a
// command that never pairs never loads it. Null when it is not loaded.
struct SslApi {
  decltype(&::SSL_CTX_set_verify) set_verify = nullptr;
  decltype(&::SSL_CTX_set_cert_verify_callback) set_cert_verify_callback =
      nullptr;
};

const SslApi& LoadedSsl() {
  static const SslApi api = [] {
    SslApi a;
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return a;
    a.set_verify = reinterpret_cast<decltype(a.set_verify)>(
        dlsym(lib, "SSL_CTX_set_verify"));
    a.set_cert_verify_callback =
        reinterpret_cast<decltype(a.set_cert_verify_callback)>(
            dlsym(lib, "SSL_CTX_set_cert_verify_callback"));
    return a;
  }();
  return api;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const SslApi& ssl = LoadedSsl();
  // Without them the pin could not be checked: refuse the handshake.
  if (ssl.set_verify == nullptr || ssl.set_cert_verify_callback == nullptr)
    return CURLE_SSL_CERTPROBLEM;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  ssl.set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ssl.set_cert_verify_callback(ctx, VerifyPin, user);
  return CURLE_OK;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const ExchangeRequest& r) {
  w.BeginObject();
  w.Field("schemaVersion", r.schema_version);
  w.Field("code", r.code);
  w.Field("clientID", r.client_id);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Access& a) {
  f.Field("target", &a.target);
  f.Field("repoID", &a.repo_id);
  f.Field("serverID", &a.server_id);
  f.Field("credentials", &a.credentials);
}

void ReadJson(base::JsonFields& f, ExchangeResponse& r) {
  f.Field("schemaVersion", &r.schema_version);
  f.Field("access", &r.access);
}

base::Result<ExchangeResponse> DecodeExchangeResponse(std::string_view body) {
  ExchangeResponse r;
  base::JsonReadOptions o;
  o.strict = true;
  o.stream = true;
  if (base::Error err = base::DecodeJson(body, &r, o)) return base::Fail(err);
  return r;
}

base::Result<Fingerprint> ParseFingerprint(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  if (s.starts_with("sha256:")) s.erase(0, 7);
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  auto bytes = base::HexDecode(s);
  if (!bytes || bytes->size() != 32) {
    return base::Fail(
        base::NewError("must be sha256:<64 hexadecimal characters>"));
  }
  Fingerprint f;
  std::copy(bytes->begin(), bytes->end(), f.begin());
  return f;
}

base::Result<HttpClient> PairingHTTPClient(std::string_view fingerprint) {
  HttpClient c;
  if (!fingerprint.empty()) {
    auto pin = ParseFingerprint(fingerprint);
    if (!pin) return base::Fail(pin.error());
    c.pin = *pin;
  }
  return c;
}

base::Result<HttpAnswer> Post(const base::Context& ctx,
                              const HttpClient& client, const std::string& url,
                              std::string_view body, size_t cap) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail(base::NewError("curl init failed"));
  curl_slist* headers = nullptr;
  base::ScopeExit cleanup([&] {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  Transfer t;
  t.ctx = &ctx;
  t.client = &client;
  t.cap = cap;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  auto timeout = client.timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - base::ContextClock::now());
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count()));
  const bool https = base::ToLowerASCII(url.substr(0, 8)) == "https://";
  if (client.pin && https) {
    // The pin stands in for the chain and the host name; libcurl's own
    // checks would refuse the self-signed certificates pairing is for.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t);
    // A reused connection would skip the handshake and so the check.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    if (base::Error done = ctx.Err()) return base::Fail(done);
    const std::string prefix = "Post " + base::Quote(url) + ": ";
    if (t.verdict == PinVerdict::kMismatch) {
      return base::Fail(
          base::NewError(prefix + "server TLS fingerprint does not match"));
    }
    if (t.verdict == PinVerdict::kNoCertificate) {
      return base::Fail(
          base::NewError(prefix + "server did not provide a certificate"));
    }
    return base::Fail(base::NewError(prefix + curl_easy_strerror(rc)));
  }
  HttpAnswer a;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(t.body);
  return a;
}

}  // namespace reduvoduvi::pairing
