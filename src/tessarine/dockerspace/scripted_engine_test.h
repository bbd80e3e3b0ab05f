// A small scripted Docker Engine of our own for the tests: an HTTP/1.1
// server on a unix socket whose answers a test sets per request path, to
// produce what a healthy daemon will not (error statuses, slow, cut or
// oversized bodies, vanishing containers, wrong IDs).
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_SCRIPTED_ENGINE_TEST_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_SCRIPTED_ENGINE_TEST_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarine::dockerspace::testing {

// What one request gets back. A non-empty `raw` is sent as it stands, with `status` and `body`
// ignored, and the connection is then closed; `delay` applies in both cases.
struct Answer {
  int status = 200;
  std::string body;
  // Raw bytes to send instead of a well-formed response (body cut short).
  std::string raw;
  std::chrono::milliseconds delay{0};
};

// One thread accepts connections and each connection has its own thread, so a delayed answer holds
// up only its own client. mu_ guards the answer tables and the request log, while the stop flag
// and the connection count are atomics read without it.
class ScriptedEngine {
 public:
  explicit ScriptedEngine(std::string socket_path)
      : path_(std::move(socket_path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never copied over, so the path stays
    // terminated.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ::unlink(path_.c_str());
    // bind refuses a path that already exists, hence the unlink before it. On failure fd_ returns
    // to -1, which ok() reports, and no thread is started.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedEngine() {
    stop_ = true;
    // The accepting thread is joined first because it appends to conns_; only then can the list be
    // walked. The listening socket is closed after that, since Serve polls it.
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The answer for a request path (query included); a handler sees the
  // count of earlier requests of that path.
  void Set(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    fixed_[path] = std::move(a);
  }
  void SetHandler(const std::string& path, std::function<Answer(int)> h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[path] = std::move(h);
  }
  // Every request path received, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Connections accepted so far.
  int Connections() const { return connections_; }
  int RequestCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(requests_.size());
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      conns_.emplace_back([this, c] { Handle(c); });
    }
  }
  void Handle(int c) {
    std::string buf;
    char tmp[4096];
    while (!stop_) {
      // The buffer is searched before more is read, so a second request that arrived together with
      // the first is answered without waiting for new bytes.
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        // "GET /info HTTP/1.1" splits at its two spaces into the method GET and the path /info.
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        std::string method = head.substr(0, sp1);
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Answer a = AnswerFor(method, path);
        auto deadline = std::chrono::steady_clock::now() + a.delay;
        while (!stop_) {
          auto left = deadline - std::chrono::steady_clock::now();
          if (left <= std::chrono::steady_clock::duration::zero()) break;
          // Sleeping in slices of at most 10 ms keeps a long delay from holding up the destructor.
          std::this_thread::sleep_for(
              std::min<std::chrono::steady_clock::duration>(
                  left, std::chrono::milliseconds(10)));
        }
        std::string out = a.raw;
        if (out.empty()) {
          out = "HTTP/1.1 " + std::to_string(a.status) +
                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        }
        size_t off = 0;
        while (off < out.size()) {
          // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a
          // SIGPIPE that would end the test process.
          ssize_t n =
              ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        // Closing here is what shows the client a cut response; after a well-formed one the
        // connection stays open for the next request.
        if (!a.raw.empty()) break;
        continue;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    ::close(c);
  }
  Answer AnswerFor(const std::string& method, const std::string& path) {
    // The lock is held while a handler runs, so a handler must not call Set, SetHandler, Requests
    // or RequestCount on this engine: the mutex is not recursive.
    std::lock_guard<std::mutex> l(mu_);
    int seen = 0;
    // Counted before this request is logged, so the first GET of a path hands its handler 0.
    for (const auto& r : requests_) seen += r == path;
    // A GET is logged as the bare path, any other method with its name in front, such as "POST
    // /x".
    requests_.push_back(method == "GET" ? path : method + " " + path);
    auto h = handlers_.find(path);
    // A handler takes precedence over a fixed answer for the same path, and a path with neither
    // gets a 404.
    if (h != handlers_.end()) return h->second(seen);
    auto f = fixed_.find(path);
    if (f != fixed_.end()) return f->second;
    return Answer{404, "{\"message\":\"no such path\"}"};
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> fixed_;
  std::map<std::string, std::function<Answer(int)>> handlers_;
  std::vector<std::string> requests_;
};

}  // namespace tessarine::dockerspace::testing

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SCRIPTED_ENGINE_TEST_H_
