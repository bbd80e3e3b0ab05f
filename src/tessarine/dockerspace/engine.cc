/*
 * Turns each question about the daemon into one HTTP GET over the unix socket, using libcurl. The
 * public calls check their arguments, then go through GetInto, which has Get fetch the text and
 * the ReadJson overloads pick out the wanted keys. Get borrows a curl handle from a mutex-guarded
 * pool and maps transport failures and HTTP statuses to coded errors. Two callbacks steer a
 * running transfer through a Transfer on Get's stack: one caps the body, the other stops when the
 * caller's context is done.
 */
#include "tessarine/dockerspace/engine.h"

#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <mutex>

#include "base/paths.h"

namespace tessarine::dockerspace {

// Builds the error only; base::Fail then wraps an error into a failed Result, hence the nested
// base::Fail(Fail(...)) further down.
base::Error Fail(std::string_view code, std::string_view message) {
  return base::Error(
      std::make_shared<Error>(std::string(code), std::string(message)));
}

std::string CodeOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->code() : std::string();
}

// Unlike CodeOf, this looks past the first package error: with "busy" wrapping "not_found", CodeOf
// gives "busy" while HasCode also finds "not_found". The flag is overwritten at each step, so the
// walk must stop at the first match, which returning true requests.
bool HasCode(const base::Error& err, std::string_view code) {
  bool found = false;
  base::VisitChain(err, [&](const base::ErrorRep& rep) {
    const auto* e = dynamic_cast<const Error*>(&rep);
    found = e != nullptr && e->code() == code;
    return found;
  });
  return found;
}

void ReadJson(base::JsonFields& f, Info& i) {
  f.Field("ID", &i.id);
  f.Field("Driver", &i.driver);
  f.Field("DockerRootDir", &i.docker_root_dir);
  f.Field("LoggingDriver", &i.logging_driver);
  f.Field("OSType", &i.os_type);
}

void ReadJson(base::JsonFields& f, Mount& m) {
  f.Field("Type", &m.type);
  f.Field("Source", &m.source);
  f.Field("Destination", &m.destination);
  f.Field("Name", &m.name);
  f.Field("Driver", &m.driver);
  f.Field("RW", &m.rw);
}

void ReadJson(base::JsonFields& f, ContainerState& s) {
  f.Field("Status", &s.status);
}

void ReadJson(base::JsonFields& f, GraphDriver& g) {
  f.Field("Name", &g.name);
  f.Field("Data", &g.data);
}

void ReadJson(base::JsonFields& f, LogConfig& l) { f.Field("Type", &l.type); }

void ReadJson(base::JsonFields& f, HostConfig& h) {
  f.Field("LogConfig", &h.log_config);
  f.Field("Tmpfs", &h.tmpfs);
}

void ReadJson(base::JsonFields& f, Inspect& i) {
  f.Field("Id", &i.id);
  f.Field("Name", &i.name);
  f.Field("Image", &i.image);
  f.Field("State", &i.state);
  f.Field("Mounts", &i.mounts);
  f.Field("GraphDriver", &i.graph_driver);
  f.Field("LogPath", &i.log_path);
  f.Field("HostConfig", &i.host_config);
  // Docker sends this key only when the size was requested, hence the optional.
  f.Field("SizeRw", &i.size_rw);
}

namespace {

struct ListEntry {
  std::string id;
};
void ReadJson(base::JsonFields& f, ListEntry& e) { f.Field("Id", &e.id); }

struct ImageAnswer {
  int64_t size = 0;
};
void ReadJson(base::JsonFields& f, ImageAnswer& a) { f.Field("Size", &a.size); }

// Accepts lowercase only, and an empty string passes, so callers check the length as well.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// curl_global_init has to run before any handle is made and is not thread-safe in every libcurl
// build; call_once covers engines used from several threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What Get shares with its two callbacks during one request. capped means the body is incomplete
// but should still be offered to the decoder.
struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool capped = false;
};

// Appends at most what still fits, so the body never exceeds the limit and room cannot wrap
// around. With 10 bytes of room and a 100-byte chunk, 10 are kept and the transfer ends; a chunk
// that fits exactly does not set capped.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  const size_t room = kMaxAnswerBytes - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    // Only the first 16 MiB are ever decoded: stop reading here.
    t->capped = true;
    // Returning a count other than len makes libcurl abort with a write error; capped tells Get
    // that the stop was intended.
    return 0;
  }
  return len;
}

// A nonzero result aborts the transfer, which is how a cancelled context interrupts a request
// already under way.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

bool IsFullID(std::string_view id) { return id.size() == 64 && IsHex(id); }

// Takes no lock, so all requests must have finished before the engine is destroyed.
LocalEngine::~LocalEngine() {
  for (void* h : pool_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Prefers the handle returned last. The result is null when libcurl cannot create a new one, which
// Get checks.
void* LocalEngine::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      void* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  GlobalInit();
  return curl_easy_init();
}

void LocalEngine::GiveHandle(void* h) {
  // Reset keeps the handle's open connections for the next request.
  curl_easy_reset(static_cast<CURL*>(h));
  std::lock_guard<std::mutex> lock(pool_mu_);
  // At most 8 idle handles are kept; a further one is closed together with its connections.
  if (pool_.size() < 8) {
    pool_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

base::Error LocalEngine::Get(const base::Context& ctx, const std::string& path,
                             std::string* value) {
  if (base::Error err = ctx.Err()) return err;
  CURL* curl = static_cast<CURL*>(TakeHandle());
  if (curl == nullptr) {
    return Fail(kCodeUnavailable,
                "无法连接本机 Docker，请检查服务和 socket 权限");
  }
  // Returns the handle on every path out of the function, errors included.
  base::ScopeExit give([this, curl] { GiveHandle(curl); });
  Transfer t;
  t.ctx = &ctx;
  // The host name only completes the URL and the Host header; the connection itself goes to the
  // socket path.
  const std::string url = "http://localhost" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls OnProgress, and cancellation would go unnoticed until the
  // request ended.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Once the status line has arrived a failure can only cut the body,
  // which the decoding below then refuses.
  if (rc != CURLE_OK && status != 0 && !ctx.Done()) {
    t.capped = true;
  }
  // Only a transfer without a status line, or one whose context ended, gets in here. A time-out
  // halfway through a 200 body was marked capped above and ends as invalid data, while a 404 with
  // a cut body still reports not_found.
  if (rc != CURLE_OK && !t.capped) {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == EACCES || os_errno == EPERM) {
      return Fail(kCodePermissionDenied, "无权访问本机 Docker socket");
    }
    // Cancellation also surfaces as a curl failure, so the context's own error is returned before
    // the socket is blamed.
    if (base::Error err = ctx.Err()) return err;
    return Fail(kCodeUnavailable,
                "无法连接本机 Docker，请检查服务和 socket 权限");
  }
  if (status == 401 || status == 403) {
    return Fail(kCodePermissionDenied, "Docker 拒绝访问");
  }
  if (status == 404) {
    return Fail(kCodeNotFound, "容器或镜像已不存在，请重新选择");
  }
  // Redirects land here too, since following them is switched off.
  if (status != 200) {
    return Fail(kCodeUnavailable,
                "Docker 请求失败 (" + std::to_string(status) + ")");
  }
  // Keeps the first JSON value and drops what follows: "{}" plus a newline becomes 2 bytes. A
  // capped body passes only if its first value was complete before the cut.
  std::optional<size_t> end = base::FirstJsonValueEnd(t.body);
  if (!end) return Fail(kCodeUnavailable, "Docker 返回无效数据");
  t.body.resize(*end);
  *value = std::move(t.body);
  return {};
}

template <typename T>
base::Error LocalEngine::GetInto(const base::Context& ctx,
                                 const std::string& path, T* out) {
  std::string text;
  if (base::Error err = Get(ctx, path, &text)) return err;
  // A true result means decoding failed; its detail is replaced by the coded message.
  if (base::DecodeJson(text, out)) {
    return Fail(kCodeUnavailable, "Docker 返回无效数据");
  }
  return {};
}

base::Result<Info> LocalEngine::GetInfo(const base::Context& ctx) {
  Info info;
  if (base::Error err = GetInto(ctx, "/info", &info)) return base::Fail(err);
  // The emptiness test must precede the look at the first character. A daemon that answers but is
  // unusable here is reported as unsupported, not unavailable.
  if (info.id.empty() || info.os_type != "linux" ||
      info.docker_root_dir.empty() || info.docker_root_dir[0] != '/') {
    return base::Fail(
        Fail(kCodeUnsupported, "仅支持本机 Linux Docker 空间分析"));
  }
  return info;
}

base::Result<std::vector<Inspect>> LocalEngine::List(const base::Context& ctx) {
  std::vector<ListEntry> entries;
  if (base::Error err = GetInto(ctx, "/containers/json?all=true", &entries)) {
    return base::Fail(err);
  }
  std::vector<Inspect> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // The other fields keep their defaults, so empty mounts here do not mean that the container
    // has none.
    Inspect i;
    i.id = std::move(e.id);
    out.push_back(std::move(i));
  }
  return out;
}

base::Result<Inspect> LocalEngine::GetInspect(const base::Context& ctx,
                                              const std::string& id,
                                              bool with_size) {
  // Docker also accepts names and ID prefixes in this path, so anything shorter could select
  // another container.
  if (!IsFullID(id)) return base::Fail(Fail(kCodeUsage, "需要完整容器 ID"));
  std::string path = "/containers/" + id + "/json";
  if (with_size) path += "?size=true";
  Inspect out;
  if (base::Error err = GetInto(ctx, path, &out)) return base::Fail(err);
  // The answer must carry the requested ID; otherwise its data would be credited to the wrong
  // container.
  if (out.id != id) {
    return base::Fail(Fail(kCodeScopeChanged, "Docker 容器身份发生变化"));
  }
  return out;
}

base::Result<std::optional<int64_t>> LocalEngine::ImageSize(
    const base::Context& ctx, const std::string& image_id) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. Checking the length first keeps the
  // substr in range.
  if (image_id.size() != 71 || image_id.compare(0, 7, "sha256:") != 0 ||
      !IsHex(std::string_view(image_id).substr(7))) {
    return base::Fail(Fail(kCodeUsage, "镜像身份无效"));
  }
  ImageAnswer a;
  if (base::Error err = GetInto(ctx, "/images/" + image_id + "/json", &a)) {
    return base::Fail(err);
  }
  return std::optional<int64_t>(a.size);
}

base::Result<std::unique_ptr<LocalEngine>> NewEngine(
    const std::string& socket_path) {
  // A path that cleaning would alter is refused, not repaired: "/run//docker.sock" fails because
  // it cleans to "/run/docker.sock".
  if (socket_path.empty() || socket_path[0] != '/' ||
      base::PathClean(socket_path) != socket_path) {
    return base::Fail(
        Fail(kCodeUnsupported, "Docker 空间分析需要本机 Unix socket"));
  }
  return std::make_unique<LocalEngine>(socket_path);
}

}  // namespace tessarine::dockerspace
