#include "internal/httpserve/httpserve.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/gotime.h"
#include "base/strings.h"
#include "base/urlescape.h"

namespace internal::httpserve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ---- Header, Request, forms ----

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_,
                [&](const auto& f) { return base::EqualFold(f.first, name); });
}

base::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{}
                                         : text.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      return base::Fail(base::NewError("invalid semicolon separator in query",
                                       base::Category::kInvalidArgument));
    }
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    base::Result<std::string> key = base::QueryUnescape(k);
    if (!key) return base::Fail(key.error());
    base::Result<std::string> value = base::QueryUnescape(v);
    if (!value) return base::Fail(value.error());
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const {
  // A malformed pair is skipped, as lenient query reading does.
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    base::Result<std::string> k = base::QueryUnescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    base::Result<std::string> v = base::QueryUnescape(part.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

std::string Request::CookieValue(std::string_view name) const {
  for (const std::string& line : header.Values("Cookie")) {
    for (std::string_view part : base::Split(line, ";")) {
      part = base::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = base::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
      }
      return std::string(v);
    }
  }
  return "";
}

// ---- the serving loop ----

namespace {

class Conn;

// What the connections share: the handler, the options, the pool that runs
// handlers, the stop flag and the set of live connections.
struct Shared {
  const Handler* handler;
  ServeOptions options;
  base::Context ctx;
  net::thread_pool* pool;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::weak_ptr<Conn>, std::owner_less<std::weak_ptr<Conn>>> conns;
  size_t live = 0;
  bool stopping = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)), shared_(shared) {}

  ~Conn() {
    std::lock_guard<std::mutex> g(shared_.mu);
    shared_.conns.erase(weak_from_this());
    --shared_.live;
    shared_.cv.notify_all();
  }

  void Start() {
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() +
                                           "]:" + std::to_string(ep.port())
                                     : ep.address().to_string() + ":" +
                                           std::to_string(ep.port());
    }
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called on the connection's strand when the server stops: a connection
  // that is between requests closes now; one that is busy finishes its
  // request and closes then.
  void Stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

  void ForceClose() {
    net::post(stream_.get_executor(),
              [self = shared_from_this()] { self->Close(); });
  }

 private:
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // The serving context may have ended before the stop began (a handler
  // answering its own cancellation): that already counts as stopping.
  bool Stopping() {
    if (shared_.ctx.Done()) return true;
    std::lock_guard<std::mutex> g(shared_.mu);
    return shared_.stopping;
  }

  // Between requests: wait up to the idle time for the first byte of the
  // next one, then give its headers the header time.
  void WaitNext() {
    busy_ = false;
    if (Stopping()) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    stream_.expires_after(shared_.options.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->Close();
          self->buffer_.commit(n);
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    busy_ = true;
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(shared_.options.max_header_bytes));
    parser_->body_limit(shared_.options.max_body_bytes);
    stream_.expires_after(shared_.options.read_header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->ReadFailed(ec);
          self->stream_.expires_never();
          if (self->parser_->is_done()) return self->Dispatch();
          http::async_read(self->stream_, self->buffer_, *self->parser_,
                           [self](beast::error_code ec2, size_t) {
                             if (ec2) return self->ReadFailed(ec2);
                             self->Dispatch();
                           });
        });
  }

  void ReadFailed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return WritePlain(413, "413 Request Entity Too Large");
    }
    if (ec == http::error::header_limit) {
      return WritePlain(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() ==
            beast::error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return WritePlain(400, "400 Bad Request");
    }
    Close();
  }

  void WritePlain(int status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(status));
    res->version(11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(shared_.options.read_header_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](
                          beast::error_code, size_t) { self->Close(); });
  }

  void Dispatch() {
    auto req = std::make_shared<Request>();
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    std::string_view t = req->target;
    size_t q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    if (q != std::string_view::npos)
      req->raw_query = std::string(t.substr(q + 1));
    base::Result<std::string> path = base::PathUnescape(raw_path);
    if (!path || raw_path.empty() || raw_path.front() != '/') {
      if (!(req->method == "OPTIONS" && raw_path == "*")) {
        return WritePlain(400, "400 Bad Request");
      }
    }
    req->path = path ? *path : std::string(raw_path);
    for (const auto& f : msg) {
      req->header.Add(
          std::string_view(f.name_string().data(), f.name_string().size()),
          std::string_view(f.value().data(), f.value().size()));
    }
    if (msg.version() == 11 && req->header.Values("Host").size() != 1) {
      return WritePlain(400, "400 Bad Request: missing required Host header");
    }
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    keep_alive_ = msg.keep_alive();
    head_ = req->method == "HEAD";
    // The request's own scope, child of the server's: it ends when the
    // server stops.
    auto scope = std::make_shared<base::CancelScope>(shared_.ctx);
    req->ctx = scope->ctx();
    net::post(*shared_.pool, [self = shared_from_this(), req, scope] {
      auto res = std::make_shared<Response>();
      try {
        (*self->shared_.handler)(*res, *req);
      } catch (const std::exception&) {
        *res = Response{};
        res->status = 500;
        res->header.Set("Content-Type", "text/plain; charset=utf-8");
        res->body = "500 Internal Server Error";
      }
      scope->Cancel();
      net::post(self->stream_.get_executor(),
                [self, res] { self->WriteResponse(*res); });
    });
  }

  void WriteResponse(const Response& r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(r.status));
    res->version(11);
    for (const auto& [k, v] : r.header.fields()) res->insert(k, v);
    if (!r.header.Has("Content-Type") && !r.body.empty()) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    if (!r.header.Has("Date")) {
      res->set(http::field::date, base::Time::NowUTC().FormatHTTP());
    }
    bool keep = keep_alive_ && !Stopping();
    res->keep_alive(keep);
    res->body() = r.body;
    res->prepare_payload();
    if (head_) res->body().clear();
    auto sr =
        std::make_shared<http::response_serializer<http::string_body>>(*res);
    if (head_) sr->split(true);
    // A client that stops reading must not pin the connection forever.
    stream_.expires_after(shared_.options.idle_timeout);
    if (head_) {
      http::async_write_header(
          stream_, *sr,
          [self = shared_from_this(), res, sr, keep](
              beast::error_code ec, size_t) { self->AfterWrite(ec, keep); });
      return;
    }
    http::async_write(
        stream_, *sr,
        [self = shared_from_this(), res, sr, keep](
            beast::error_code ec, size_t) { self->AfterWrite(ec, keep); });
  }

  void AfterWrite(beast::error_code ec, bool keep) {
    if (ec || !keep) return Close();
    WaitNext();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Shared& shared_;
  std::string remote_;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
};

class Acceptor {
 public:
  Acceptor(net::io_context& ioc, tcp::acceptor acceptor, Shared& shared)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        shared_(shared),
        retry_(ioc) {}

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec,
                                                          tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
      }
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        retry_.expires_after(std::chrono::milliseconds(10));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      auto c = std::make_shared<Conn>(std::move(socket), shared_);
      bool stopping;
      {
        std::lock_guard<std::mutex> g(shared_.mu);
        ++shared_.live;
        stopping = shared_.stopping;
        if (!stopping) shared_.conns.insert(c);
      }
      if (!stopping) c->Start();
      Accept();
    });
  }

  void Close() {
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Shared& shared_;
  net::steady_timer retry_;
};

}  // namespace

base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const ServeOptions& options) {
  if (listener.fd() < 0) {
    return base::NewError("http: server closed listener",
                          base::Category::kInvalidArgument);
  }
  net::io_context ioc;
  net::thread_pool pool(static_cast<size_t>(options.handler_threads));
  Shared shared{&handler, options, ctx, &pool};

  tcp::acceptor acc(ioc);
  beast::error_code ec;
  acc.assign(listener.ipv6() ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::NewError("serve: " + ec.message());
  Acceptor acceptor(ioc, std::move(acc), shared);
  acceptor.Accept();

  auto work = net::make_work_guard(ioc);
  std::vector<std::thread> io;
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    io.emplace_back([&ioc] { ioc.run(); });
  }

  base::Error wait_err = ctx.Wait();
  (void)wait_err;  // the end of the scope is the signal to stop, not a fault

  // Graceful stop: no new connections; idle ones close now; busy ones
  // close after their answer.
  acceptor.Close();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(shared.mu);
    shared.stopping = true;
    for (const auto& w : shared.conns) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  for (const auto& c : conns) c->Stop();
  conns.clear();

  base::Error result;
  {
    std::unique_lock<std::mutex> lk(shared.mu);
    bool drained = shared.cv.wait_for(lk, options.shutdown_timeout,
                                      [&] { return shared.live == 0; });
    if (!drained) {
      result = kErrShutdownTimeout;
      for (const auto& w : shared.conns) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
    }
  }
  for (const auto& c : conns) c->ForceClose();
  conns.clear();

  // Handlers honour their (ended) contexts; the pool is joined so that no
  // task outlives Serve.
  pool.join();
  {
    std::unique_lock<std::mutex> lk(shared.mu);
    shared.cv.wait(lk, [&] { return shared.live == 0; });
  }
  work.reset();
  ioc.stop();
  for (std::thread& t : io) t.join();
  return result;
}

}  // namespace internal::httpserve
