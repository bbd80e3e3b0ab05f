#include "internal/httpserve/httpserve.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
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

std::string_view BodySource::Peek(std::size_t cap) {
  std::lock_guard<std::mutex> g(mu_);
  if (buf_.capacity() < cap && cap <= (1u << 20)) buf_.reserve(cap);
  char chunk[16384];
  while (!ended_ && buf_.size() < cap) {
    base::Result<std::size_t> n =
        ReadSome(chunk, std::min(sizeof(chunk), cap - buf_.size()));
    if (!n || *n == 0) {
      ended_ = true;
      break;
    }
    buf_.append(chunk, *n);
  }
  return std::string_view(buf_).substr(0, cap);
}

std::string_view Request::Body(std::size_t cap) const {
  if (source) return source->Peek(cap);
  return std::string_view(body).substr(0, cap);
}

// Collects a streamed answer into its Response.
class Response::Collector final : public ResponseWriter {
 public:
  explicit Collector(Response& r) : r_(r) {}
  Header& header() override { return r_.header; }
  void WriteHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    r_.status = status;
  }
  base::Error Write(std::string_view data) override {
    if (r_.aborted) return base::NewError("connection aborted");
    WriteHeader(200);
    r_.body.append(data);
    return {};
  }
  void Abort() override { r_.aborted = true; }

 private:
  Response& r_;
  bool sent_ = false;
};

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&& o) noexcept
    : status(o.status),
      header(std::move(o.header)),
      body(std::move(o.body)),
      aborted(o.aborted),
      sink_(o.sink_) {}
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    status = o.status;
    header = std::move(o.header);
    body = std::move(o.body);
    aborted = o.aborted;
    sink_ = o.sink_;
    own_.reset();
    stream_ = nullptr;
  }
  return *this;
}

ResponseWriter& Response::Stream() {
  if (stream_ == nullptr) {
    if (sink_ != nullptr) {
      stream_ = sink_;
    } else {
      own_ = std::make_unique<Collector>(*this);
      stream_ = own_.get();
    }
  }
  return *stream_;
}

// ---- the serving loop ----

namespace {

class Conn;

// Handler threads, started as work comes (up to a limit) and joined at the
// end: a handler that waits long on a slow client holds only its own.
class Workers {
 public:
  explicit Workers(int max) : max_(std::max(1, max)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Join(); }

  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_ && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { Run(); });
    } else {
      cv_.notify_one();
    }
  }

  // Runs what is queued, then ends every thread.
  void Join() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      while (tasks_.empty() && !stop_) {
        ++idle_;
        cv_.wait(l);
        --idle_;
      }
      if (tasks_.empty()) return;
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

// What the connections share: the handlers, the options, the handler
// threads, the stop flag and the set of live connections.
struct Shared {
  const Handler* handler;
  const InlineHandler* try_inline;  // may be empty
  ServeOptions options;
  base::Context ctx;
  Workers* workers;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::weak_ptr<Conn>, std::owner_less<std::weak_ptr<Conn>>> conns;
  size_t live = 0;
  // Set (under mu, so accepting and stopping agree on the set of
  // connections) once the stop has begun; read on every request without
  // the lock.
  std::atomic<bool> stopping{false};
};

using Parser = http::request_parser<http::buffer_body>;

std::string StatusLine(int status) {
  beast::string_view r =
      http::obsolete_reason(static_cast<http::status>(status));
  std::string_view reason(r.data(), r.size());
  std::string line = "HTTP/1.1 " + std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    line += " ";
    line += reason;
  }
  return line + "\r\n";
}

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

  // ---- called from the handler's thread ----

  // One read of the body into `buf`, run on the strand; waits for it.
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // Sends `parts` whole, run on the strand; waits for it.
  beast::error_code WriteAll(std::array<net::const_buffer, 3> parts);

 private:
  friend class LiveWriter;

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Only the flag: asking the serving context itself would take its lock,
  // which every I/O thread would then contend for on every request. A
  // handler that answers its own cancellation before the flag is set is
  // seen through its request's context instead (req_ended_).
  bool Stopping() { return shared_.stopping.load(std::memory_order_acquire); }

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
          self->Dispatch();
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

  void Dispatch();
  // Offers the request to the inline handler; true when it answered.
  bool RunInline(Request& req);
  void Finished(const std::shared_ptr<Response>& res,
                const std::shared_ptr<class LiveWriter>& writer, bool ended);
  void WriteResponse(Response& r);

  void AfterWrite(beast::error_code ec, bool keep) {
    if (ec || !keep) return Close();
    WaitNext();
  }

  // Whether the connection can carry another request after this answer
  // (also asked from the handler's thread, after its body reads, which
  // the strand finished before answering them):
  // the client asked for it, the server is not stopping and the body was
  // read to its end (unread bytes are never read just to skip them).
  bool KeepAfter() {
    return keep_alive_ && !Stopping() && !req_ended_ && body_done_ &&
           !body_failed_;
  }

  // The client-disconnect watch: once the request's body is read, a
  // connection that becomes readable while the handler runs either
  // carries the next request (left in place) or has ended, which ends the
  // request's context.
  void Watch() {
    uint64_t gen = gen_;
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), gen](beast::error_code ec) {
          if (gen != self->gen_ || !self->running_) return;
          if (ec == net::error::operation_aborted) return;
          if (!ec) {
            char c;
            ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1,
                               MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;  // the next request; left for later
            if (n < 0 &&
                (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              return self->Watch();
            }
          }
          if (self->scope_) self->scope_->Cancel();
        });
  }

  void ReadBodyOnStrand(char* buf, size_t n,
                        std::function<void(beast::error_code, size_t)> done);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Shared& shared_;
  std::string remote_;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  // The running request (strand only).
  uint64_t gen_ = 0;
  bool running_ = false;
  bool body_done_ = true;
  bool body_failed_ = false;
  bool expect_continue_ = false;
  // The request's context had ended when its handler returned (the server
  // is stopping or the client left): the connection closes after it.
  bool req_ended_ = false;
  std::shared_ptr<base::CancelScope> scope_;
};

// The body of the running request, read from the connection.
class ConnBody final : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

 protected:
  base::Result<size_t> ReadSome(char* buf, size_t n) override {
    return c_->ReadBody(buf, n);
  }

 private:
  std::shared_ptr<Conn> c_;
};

// A streamed answer going out on the connection. Its calls come from the
// handler's thread; each write waits until the bytes are sent (or failed).
class LiveWriter final : public ResponseWriter {
 public:
  LiveWriter(std::shared_ptr<Conn> c, Response& res, bool head,
             base::Context ctx)
      : c_(std::move(c)), res_(res), head_(head), ctx_(std::move(ctx)) {}

  Header& header() override { return res_.header; }

  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> g(mu_);
    WriteHeaderLocked(status);
  }

  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> g(mu_);
    WriteHeaderLocked(200);
    if (aborted_) return base::NewError("connection aborted");
    if (err_) return err_;
    if (framing_ == kNone || data.empty()) return {};
    if (framing_ == kLength) {
      if (data.size() > length_ - written_) {
        return base::NewError(
            "http: wrote more than the declared Content-Length");
      }
      written_ += data.size();
      return Send(
          {net::buffer(data), net::const_buffer(), net::const_buffer()});
    }
    char size_line[32];
    int k = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", data.size());
    return Send({net::buffer(size_line, static_cast<size_t>(k)),
                 net::buffer(data), net::buffer("\r\n", 2)});
  }

  void Abort() override {
    std::lock_guard<std::mutex> g(mu_);
    aborted_ = true;
    res_.aborted = true;
    c_->ForceClose();
  }

  // After the handler returned (on the strand): what is left to send to
  // complete the answer, or why the connection must close.
  bool started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }
  // True when the answer went out whole.
  bool Complete() {
    std::lock_guard<std::mutex> g(mu_);
    if (aborted_ || err_) return false;
    if (framing_ == kLength) return written_ == length_;
    return true;
  }
  bool Chunked() const { return framing_ == kChunked; }
  bool keep() const { return keep_; }

 private:
  enum Framing { kNone, kLength, kChunked };

  base::Error Send(std::array<net::const_buffer, 3> parts) {
    beast::error_code ec = c_->WriteAll(parts);
    if (ec) err_ = base::NewError("write: " + ec.message());
    return err_;
  }

  void WriteHeaderLocked(int status) {
    if (started_) return;
    started_ = true;
    Header& h = res_.header;
    bool no_body = head_ || status == 204 || status == 304 ||
                   (status >= 100 && status < 200);
    std::string cl = h.Get("Content-Length");
    if (no_body) {
      framing_ = kNone;
    } else if (!cl.empty() &&
               cl.find_first_not_of("0123456789") == std::string::npos &&
               cl.size() <= 18) {
      framing_ = kLength;
      length_ = std::stoull(cl);
    } else {
      framing_ = kChunked;
      h.Del("Content-Length");
      h.Set("Transfer-Encoding", "chunked");
    }
    if (!h.Has("Date")) h.Set("Date", base::Time::NowUTC().FormatHTTP());
    keep_ = c_->KeepAfter() && !ctx_.Done();
    h.Del("Connection");
    if (!keep_) h.Set("Connection", "close");
    std::string head = StatusLine(status);
    for (const auto& [k, v] : h.fields()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    head_text_ = std::move(head);
    base::IgnoreError(Send(
        {net::buffer(head_text_), net::const_buffer(), net::const_buffer()}));
  }

  std::shared_ptr<Conn> c_;
  Response& res_;
  const bool head_;
  const base::Context ctx_;  // the request's
  std::mutex mu_;
  bool started_ = false;
  bool aborted_ = false;
  bool keep_ = false;
  base::Error err_;
  Framing framing_ = kNone;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  std::string head_text_;
};

void Conn::Dispatch() {
  auto req = std::make_shared<Request>();
  const http::request<http::buffer_body>& msg = parser_->get();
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
  req->remote_addr = remote_;
  keep_alive_ = msg.keep_alive();
  head_ = req->method == "HEAD";
  body_done_ = parser_->is_done();
  body_failed_ = false;
  req_ended_ = false;
  if (body_done_ && *shared_.try_inline && RunInline(*req)) return;
  ++gen_;
  running_ = true;
  expect_continue_ =
      !body_done_ && base::EqualFold(req->header.Get("Expect"), "100-continue");
  if (!body_done_) req->source = std::make_shared<ConnBody>(shared_from_this());
  // The request's own scope, child of the server's: it ends when the
  // server stops or the client goes away.
  scope_ = std::make_shared<base::CancelScope>(shared_.ctx);
  req->ctx = scope_->ctx();
  if (body_done_) Watch();
  auto scope = scope_;
  shared_.workers->Post([self = shared_from_this(), req, scope] {
    auto res = std::make_shared<Response>();
    auto writer =
        std::make_shared<LiveWriter>(self, *res, self->head_, req->ctx);
    res->SetStreamSink(writer.get());
    try {
      (*self->shared_.handler)(*res, *req);
    } catch (const std::exception&) {
      if (writer->started()) {
        writer->Abort();
      } else {
        *res = Response{};
        res->status = 500;
        res->header.Set("Content-Type", "text/plain; charset=utf-8");
        res->body = "500 Internal Server Error";
      }
    }
    // Asked before the scope ends below: only the request's own lock, never
    // the serving context's, which every connection shares.
    bool ended = req->ctx.Done();
    scope->Cancel();
    req->source.reset();  // it holds the connection
    net::post(self->stream_.get_executor(), [self, res, writer, ended] {
      self->Finished(res, writer, ended);
    });
  });
}

bool Conn::RunInline(Request& req) {
  // The serving context: no scope of its own to register and cancel.
  req.ctx = shared_.ctx;
  Response res;
  try {
    if (!(*shared_.try_inline)(res, req)) return false;
  } catch (const std::exception&) {
    res = Response{};
    res.status = 500;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "500 Internal Server Error";
  }
  if (res.aborted) {
    Close();
    return true;
  }
  if (res.streaming()) {
    // A collected stream that declared a length it did not deliver was cut:
    // never send it as a whole answer.
    std::string cl = res.header.Get("Content-Length");
    if (!cl.empty() && cl != std::to_string(res.body.size())) {
      Close();
      return true;
    }
  }
  WriteResponse(res);
  return true;
}

void Conn::Finished(const std::shared_ptr<Response>& res,
                    const std::shared_ptr<LiveWriter>& writer, bool ended) {
  running_ = false;
  req_ended_ = ended;
  scope_.reset();
  if (!writer->started()) return WriteResponse(*res);
  if (!writer->Complete()) return Close();
  bool keep = writer->keep() && KeepAfter();
  if (!writer->Chunked()) return AfterWrite({}, keep);
  static constexpr std::string_view kLast = "0\r\n\r\n";
  stream_.expires_after(shared_.options.idle_timeout);
  net::async_write(
      stream_, net::buffer(kLast.data(), kLast.size()),
      [self = shared_from_this(), writer, keep](beast::error_code ec, size_t) {
        self->AfterWrite(ec, keep);
      });
}

void Conn::WriteResponse(Response& r) {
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
  bool keep = KeepAfter();
  res->keep_alive(keep);
  res->body() = std::move(r.body);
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
      [self = shared_from_this(), res, sr, keep](beast::error_code ec, size_t) {
        self->AfterWrite(ec, keep);
      });
}

base::Result<size_t> Conn::ReadBody(char* buf, size_t n) {
  while (true) {
    std::promise<std::pair<beast::error_code, size_t>> p;
    std::future<std::pair<beast::error_code, size_t>> f = p.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), buf, n, &p] {
      self->ReadBodyOnStrand(buf, n, [&p](beast::error_code ec, size_t got) {
        p.set_value({ec, got});
      });
    });
    auto [ec, got] = f.get();
    if (ec) return base::Fail(base::NewError("read body: " + ec.message()));
    if (got > 0 || n == 0) return got;
    // A chunk header alone, or the end: ask again unless the body ended.
    bool done = false;
    std::promise<bool> dp;
    std::future<bool> df = dp.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), &dp] {
      dp.set_value(self->body_done_);
    });
    done = df.get();
    if (done) return size_t{0};
  }
}

void Conn::ReadBodyOnStrand(
    char* buf, size_t n, std::function<void(beast::error_code, size_t)> done) {
  if (body_failed_) return done(net::error::connection_aborted, 0);
  if (body_done_ || n == 0) return done({}, 0);
  if (expect_continue_) {
    // The client waits for leave to send its body: give it now that the
    // handler asks for the body, and never when it does not.
    expect_continue_ = false;
    static constexpr std::string_view kContinue =
        "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(shared_.options.idle_timeout);
    net::async_write(
        stream_, net::buffer(kContinue.data(), kContinue.size()),
        [self = shared_from_this(), buf, n, done = std::move(done)](
            beast::error_code ec, size_t) mutable {
          self->stream_.expires_never();
          if (ec) {
            self->body_failed_ = true;
            return done(ec, 0);
          }
          self->ReadBodyOnStrand(buf, n, std::move(done));
        });
    return;
  }
  http::buffer_body::value_type& b = parser_->get().body();
  b.data = buf;
  b.size = n;
  b.more = true;
  // A client that stops sending its body is given up after the idle time.
  stream_.expires_after(shared_.options.idle_timeout);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this(), n, done = std::move(done)](
                            beast::error_code ec, size_t) {
                          self->stream_.expires_never();
                          if (ec == http::error::need_buffer) ec = {};
                          size_t got = n - self->parser_->get().body().size;
                          if (ec) {
                            self->body_failed_ = true;
                            if (self->scope_) self->scope_->Cancel();
                            return done(ec, 0);
                          }
                          if (self->parser_->is_done()) {
                            self->body_done_ = true;
                            self->Watch();
                          }
                          done({}, got);
                        });
}

beast::error_code Conn::WriteAll(std::array<net::const_buffer, 3> parts) {
  std::promise<beast::error_code> p;
  std::future<beast::error_code> f = p.get_future();
  net::post(stream_.get_executor(), [self = shared_from_this(), parts, &p] {
    // A client that stops reading must not pin the handler forever.
    self->stream_.expires_after(self->shared_.options.idle_timeout);
    net::async_write(self->stream_, parts,
                     [self, &p](beast::error_code ec, size_t) {
                       self->stream_.expires_never();
                       p.set_value(ec);
                     });
  });
  return f.get();
}

// Accepts on the first I/O thread and deals the connections out to all of
// them in turn. A connection then lives on its thread's own io_context,
// which one thread runs: its handlers are serialised without a strand, and
// no I/O thread ever wakes another.
class Acceptor {
 public:
  Acceptor(std::vector<std::unique_ptr<net::io_context>>& iocs,
           tcp::acceptor acceptor, Shared& shared)
      : iocs_(iocs),
        acceptor_(std::move(acceptor)),
        shared_(shared),
        retry_(*iocs.front()) {}

  void Accept() {
    net::io_context& home = *iocs_[next_];
    next_ = (next_ + 1) % iocs_.size();
    acceptor_.async_accept(
        home, [this](beast::error_code ec, tcp::socket socket) {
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
          // Answers go out as they are written: without it the kernel may hold
          // a response's last small segment until the client acknowledges the
          // one before (Nagle), which a client that delays its acknowledgements
          // turns into tens of milliseconds.
          beast::error_code nodelay;
          socket.set_option(tcp::no_delay(true), nodelay);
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
  std::vector<std::unique_ptr<net::io_context>>& iocs_;
  size_t next_ = 0;
  tcp::acceptor acceptor_;
  Shared& shared_;
  net::steady_timer retry_;
};

// One I/O thread per core the process may run on (so a pinned server
// counts its own cores), at most 8: past that, more threads only contend.
int DefaultIOThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
}

}  // namespace

base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const ServeOptions& options) {
  return Serve(ctx, listener, handler, InlineHandler(), options);
}

base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const InlineHandler& try_inline,
                  const ServeOptions& options) {
  if (listener.fd() < 0) {
    return base::NewError("http: server closed listener",
                          base::Category::kInvalidArgument);
  }
  int threads =
      options.io_threads > 0 ? options.io_threads : DefaultIOThreads();
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (int i = 0; i < threads; ++i) {
    iocs.push_back(std::make_unique<net::io_context>(1));
  }
  Workers workers(options.handler_threads);
  Shared shared{&handler, &try_inline, options, ctx, &workers};

  tcp::acceptor acc(*iocs.front());
  beast::error_code ec;
  acc.assign(listener.ipv6() ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  if (ec) return base::NewError("serve: " + ec.message());
  Acceptor acceptor(iocs, std::move(acc), shared);
  acceptor.Accept();

  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  std::vector<Guard> work;
  std::vector<std::thread> io;
  for (auto& ioc : iocs) {
    work.push_back(net::make_work_guard(*ioc));
    io.emplace_back([ioc = ioc.get()] { ioc->run(); });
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

  // Handlers honour their (ended) contexts; their threads are joined so
  // that no task outlives Serve.
  workers.Join();
  {
    std::unique_lock<std::mutex> lk(shared.mu);
    shared.cv.wait(lk, [&] { return shared.live == 0; });
  }
  for (Guard& g : work) g.reset();
  for (auto& ioc : iocs) ioc->stop();
  for (std::thread& t : io) t.join();
  return result;
}

}  // namespace internal::httpserve
