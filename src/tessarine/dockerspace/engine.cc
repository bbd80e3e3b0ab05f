#include "tessarine/dockerspace/engine.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/paths.h"

namespace tessarine::dockerspace {

base::Error Fail(std::string_view code, std::string_view message) {
  return base::Error(
      std::make_shared<Error>(std::string(code), std::string(message)));
}

std::string CodeOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->code() : std::string();
}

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

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// What one exchange on a connection came to.
struct Exchange {
  int status = 0;         // the answer's status; 0 before its status line
  bool failed = false;    // the connection failed, timed out or was cancelled
  int os_errno = 0;       // of a failed connect
  bool capped = false;    // the body stopped at kMaxAnswerBytes
  bool reusable = false;  // the whole answer read, the connection still open
  bool fresh = false;     // nothing of an answer arrived (a reused
                          // connection the daemon had closed meanwhile)
  std::string body;
};

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd in short slices, so that a cancelled scope is
// seen soon; false at the deadline or once the scope ends.
bool Wait(const base::Context& ctx, int fd, short events,
          Clock::time_point deadline) {
  while (true) {
    if (ctx.Done()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n =
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads what the connection has into *buf; false on end of stream, an
// error, the deadline or the scope's end.
bool ReadMore(const base::Context& ctx, int fd, Clock::time_point deadline,
              std::string* buf) {
  char tmp[64 << 10];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
    if (n > 0) {
      buf->append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!Wait(ctx, fd, POLLIN, deadline)) return false;
  }
}

bool SendAll(const base::Context& ctx, int fd, std::string_view data,
             Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n =
        ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(ctx, fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Appends up to the cap; false once the body reached it.
bool Keep(Exchange* x, std::string_view data) {
  const size_t room = kMaxAnswerBytes - x->body.size();
  x->body.append(data.data(), std::min(data.size(), room));
  if (data.size() > room) {
    // Only the first 16 MiB are ever decoded: stop reading here.
    x->capped = true;
    return false;
  }
  return true;
}

// One GET on a connected socket: the request, the status line and headers,
// and a body of a given length, in chunks or up to the end of the stream.
void Exchange1(const base::Context& ctx, int fd, const std::string& path,
               Clock::time_point deadline, Exchange* x) {
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: localhost\r\n"
                              "Accept: */*\r\n\r\n";
  if (!SendAll(ctx, fd, request, deadline)) {
    x->failed = true;
    x->fresh = true;
    return;
  }
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20) || !ReadMore(ctx, fd, deadline, &buf)) {
      x->failed = true;
      x->fresh = buf.empty();
      return;
    }
  }
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      status_line[8] != ' ') {
    x->failed = true;
    return;
  }
  int status = 0;
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9') {
      x->failed = true;
      return;
    }
    status = status * 10 + (c - '0');
  }
  x->status = status;
  bool keep_alive = status_line[7] == '1';
  bool chunked = false;
  std::optional<uint64_t> length;
  std::string_view rest =
      line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string value = Lower(Trim(line.substr(colon + 1)));
    if (name == "content-length") {
      uint64_t n = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) {
        x->failed = true;
        return;
      }
      length = n;
    } else if (name == "transfer-encoding") {
      chunked = value.find("chunked") != std::string::npos;
    } else if (name == "connection") {
      if (value.find("close") != std::string::npos) keep_alive = false;
      if (value.find("keep-alive") != std::string::npos) keep_alive = true;
    }
  }
  buf.erase(0, head_end + 4);
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
    x->reusable = keep_alive && buf.empty();
    return;
  }
  if (chunked) {
    while (true) {
      size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        if (buf.size() > 4096 || !ReadMore(ctx, fd, deadline, &buf)) {
          x->failed = true;
          return;
        }
      }
      uint64_t size = 0;
      bool digits = false;
      for (char c : std::string_view(buf).substr(0, e)) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        if (size > (uint64_t{1} << 40)) {
          x->failed = true;
          return;
        }
        size = size * 16 + static_cast<uint64_t>(d);
        digits = true;
      }
      if (!digits) {
        x->failed = true;
        return;
      }
      buf.erase(0, e + 2);
      if (size == 0) {
        // Trailers, up to the empty line.
        while (true) {
          while ((e = buf.find("\r\n")) == std::string::npos) {
            if (buf.size() > 4096 || !ReadMore(ctx, fd, deadline, &buf)) {
              x->failed = true;
              return;
            }
          }
          buf.erase(0, e + 2);
          if (e == 0) break;
        }
        x->reusable = keep_alive && buf.empty();
        return;
      }
      while (size > 0) {
        if (buf.empty() && !ReadMore(ctx, fd, deadline, &buf)) {
          x->failed = true;
          return;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
        if (!Keep(x, std::string_view(buf).substr(0, take))) return;
        buf.erase(0, take);
        size -= take;
      }
      while (buf.size() < 2) {
        if (!ReadMore(ctx, fd, deadline, &buf)) {
          x->failed = true;
          return;
        }
      }
      if (buf.compare(0, 2, "\r\n") != 0) {
        x->failed = true;
        return;
      }
      buf.erase(0, 2);
    }
  }
  if (length) {
    uint64_t left = *length;
    while (true) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!Keep(x, std::string_view(buf).substr(0, take))) return;
      left -= take;
      buf.clear();
      if (left == 0) break;
      if (!ReadMore(ctx, fd, deadline, &buf)) {
        x->failed = true;
        return;
      }
    }
    x->reusable = keep_alive;
    return;
  }
  // Neither: the body ends with the stream.
  while (true) {
    if (!Keep(x, buf)) return;
    buf.clear();
    if (!ReadMore(ctx, fd, deadline, &buf)) break;
  }
  if (ctx.Done() || Clock::now() >= deadline) x->failed = true;
}

// A new connection to the socket; -1 with *os_errno set when it fails.
int Connect(const base::Context& ctx, const std::string& socket_path,
            Clock::time_point deadline, int* os_errno) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    *os_errno = ENAMETOOLONG;
    return -1;
  }
  socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *os_errno = errno;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    if (Wait(ctx, fd, POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    } else {
      errno = ETIMEDOUT;
    }
  }
  if (rc != 0) {
    *os_errno = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool IsFullID(std::string_view id) { return id.size() == 64 && IsHex(id); }

LocalEngine::~LocalEngine() {
  for (int fd : pool_) ::close(fd);
}

int LocalEngine::TakeConnection() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  while (!pool_.empty()) {
    int fd = pool_.back();
    pool_.pop_back();
    // One the daemon closed (or wrote to unasked) while it was idle is
    // dropped here rather than failing its next request.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

void LocalEngine::GiveConnection(int fd) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_.size() < 8) {
    pool_.push_back(fd);
    return;
  }
  ::close(fd);
}

base::Error LocalEngine::Get(const base::Context& ctx, const std::string& path,
                             std::string* value) {
  if (base::Error err = ctx.Err()) return err;
  const Clock::time_point deadline = Clock::now() + timeout_;
  Exchange t;
  // A pooled connection the daemon closed before it read the request is
  // replaced by a new one once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = TakeConnection();
    const bool reused = fd >= 0;
    t = Exchange();
    if (!reused) {
      fd = Connect(ctx, socket_path_, deadline, &t.os_errno);
      if (fd < 0) {
        t.failed = true;
        break;
      }
    }
    Exchange1(ctx, fd, path, deadline, &t);
    if (t.reusable && !t.failed && !t.capped) {
      GiveConnection(fd);
    } else {
      ::close(fd);
    }
    if (!(t.failed && t.fresh && reused) || ctx.Done()) break;
  }
  // Once the status line has arrived a failure can only cut the body,
  // which the decoding below then refuses.
  if (t.failed && t.status != 0 && !ctx.Done()) {
    t.capped = true;
  }
  if (t.failed && !t.capped) {
    if (t.os_errno == EACCES || t.os_errno == EPERM) {
      return Fail(kCodePermissionDenied, "无权访问本机 Docker socket");
    }
    if (base::Error err = ctx.Err()) return err;
    return Fail(kCodeUnavailable,
                "无法连接本机 Docker，请检查服务和 socket 权限");
  }
  const int status = t.status;
  if (status == 401 || status == 403) {
    return Fail(kCodePermissionDenied, "Docker 拒绝访问");
  }
  if (status == 404) {
    return Fail(kCodeNotFound, "容器或镜像已不存在，请重新选择");
  }
  if (status != 200) {
    return Fail(kCodeUnavailable,
                "Docker 请求失败 (" + std::to_string(status) + ")");
  }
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
  if (base::DecodeJson(text, out)) {
    return Fail(kCodeUnavailable, "Docker 返回无效数据");
  }
  return {};
}

base::Result<Info> LocalEngine::GetInfo(const base::Context& ctx) {
  Info info;
  if (base::Error err = GetInto(ctx, "/info", &info)) return base::Fail(err);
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
    Inspect i;
    i.id = std::move(e.id);
    out.push_back(std::move(i));
  }
  return out;
}

base::Result<Inspect> LocalEngine::GetInspect(const base::Context& ctx,
                                              const std::string& id,
                                              bool with_size) {
  if (!IsFullID(id)) return base::Fail(Fail(kCodeUsage, "需要完整容器 ID"));
  std::string path = "/containers/" + id + "/json";
  if (with_size) path += "?size=true";
  Inspect out;
  if (base::Error err = GetInto(ctx, path, &out)) return base::Fail(err);
  if (out.id != id) {
    return base::Fail(Fail(kCodeScopeChanged, "Docker 容器身份发生变化"));
  }
  return out;
}

base::Result<std::optional<int64_t>> LocalEngine::ImageSize(
    const base::Context& ctx, const std::string& image_id) {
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
  if (socket_path.empty() || socket_path[0] != '/' ||
      base::PathClean(socket_path) != socket_path) {
    return base::Fail(
        Fail(kCodeUnsupported, "Docker 空间分析需要本机 Unix socket"));
  }
  return std::make_unique<LocalEngine>(socket_path);
}

}  // namespace tessarine::dockerspace
