// The HTTP/1.1 serving loop of the web server and its request/response
// interface. Handlers see plain records (no HTTP library types), so a
// package that serves an API depends on this header only.
//
// Each connection reads its request headers within `read_header_timeout`
// (for a kept-alive connection: after the first byte, which may take up to
// `idle_timeout`). The handler starts once the headers are in: it reads the
// body itself, up to its own cap, and bytes beyond what it read are never
// read (the connection is closed after the answer instead). Handlers run on
// worker threads started as needed, so a slow handler or an idle or slow
// client never holds up the other connections. Every request's context
// derives from the context given to Serve: when that ends, running handlers
// see it at once; it also ends when the client goes away while its request
// runs.
//
// A request that can be answered without blocking (a page from memory, a
// small JSON document) may instead be answered by an inline handler on the
// I/O thread that read it: handing it to a worker thread and back costs two
// thread wake-ups, more than the answer itself. Each connection belongs to
// one I/O thread; there is one per core by default.
//
// An answer is buffered in its Response, or streamed through
// Response::Stream(): status and headers first, then body chunks as they
// come, and Abort() to drop the connection when the body cannot be
// completed, so the client never takes a cut answer for a whole one.
#ifndef TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_
#define TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpserve/listener.h"

namespace internal::httpserve {

// Header fields in arrival order; names compare without regard to ASCII
// case.
class Header {
 public:
  // The first value of `name`; "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request as it arrives on the connection. Peek reads it as
// far as asked and keeps what it read, so several looks (and copies of the
// request) see the same bytes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At most the first `cap` bytes of the body; fewer when it is shorter or
  // a read failed. A later call with a larger cap may move the bytes.
  std::string_view Peek(std::size_t cap);

 protected:
  // Reads up to `n` bytes into `buf`: 0 at the end of the body. A failed
  // read (the client went away, a broken chunk, a stalled client) is an
  // error; the connection is then closed after the answer.
  virtual base::Result<std::size_t> ReadSome(char* buf, std::size_t n) = 0;

 private:
  std::mutex mu_;
  std::string buf_;
  bool ended_ = false;
};

struct Request {
  base::Context ctx;      // ends when the server stops or the client leaves
  std::string method;     // "GET"
  std::string target;     // as sent: "/a%20b?x=1"
  std::string path;       // percent-decoded path of the target: "/a b"
  std::string raw_query;  // after '?', as sent: "x=1"
  Header header;
  // A body given whole (tests, handlers calling handlers). When `source` is
  // set the body is read from it instead, on demand, through Body().
  std::string body;
  std::shared_ptr<BodySource> source;
  bool tls = false;
  std::string remote_addr;  // "127.0.0.1:53211"

  // The Host header (HTTP/1.1 has exactly one).
  std::string Host() const { return header.Get("Host"); }
  // The first value of `key` in the query, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
  // The value of the first cookie named `name` in the Cookie headers; ""
  // when there is none.
  std::string CookieValue(std::string_view name) const;
  // At most the first `cap` bytes of the body, read from the connection as
  // far as needed and no further. Copies of a request share what was read.
  // A failed read ends the body where it failed.
  std::string_view Body(std::size_t cap) const;
};

// A streamed answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status and the headers; at most once (a later call does
  // nothing). A Write without it sends 200 first. Without a Content-Length
  // header the body goes out in chunks.
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  // Drops the connection at once: whatever is still unsent is lost, and a
  // chunked body never gets its end, so the client sees a broken answer.
  virtual void Abort() = 0;
};

// An answer: buffered in `status`, `header` and `body` (a handler that
// writes nothing answers 200 with an empty body), or streamed.
struct Response {
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int status = 200;
  Header header;
  std::string body;

  void Write(std::string_view data) { body.append(data); }

  // Switches the answer to streaming and returns its writer, whose headers
  // are `header`. Under Serve the writer sends to the connection; anywhere
  // else (a handler called directly) it collects into `status` and `body`
  // and marks `aborted`.
  ResponseWriter& Stream();
  bool streaming() const { return stream_ != nullptr; }
  // Set when the streamed answer was aborted.
  bool aborted = false;

  // Used by the serving loop: the writer Stream() hands out.
  void SetStreamSink(ResponseWriter* sink) { sink_ = sink; }

 private:
  class Collector;
  ResponseWriter* sink_ = nullptr;
  std::unique_ptr<ResponseWriter> own_;
  ResponseWriter* stream_ = nullptr;
};

using Handler = std::function<void(Response&, const Request&)>;

// Decodes an application/x-www-form-urlencoded text ("a=1&b=x+y") into its
// fields in order. Fails on a bad percent escape.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(
    std::string_view text);

struct ServeOptions {
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // How long a stop waits for running requests before it closes their
  // connections.
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(5);
  // A body declared larger is refused with 413 before any handler runs; a
  // chunked body fails its read there. Handlers apply their own, smaller
  // limits.
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 1u << 20;
  // At most this many handlers run at once; their threads start as needed
  // (a handler may wait long for a slow client's body or a slow reader).
  int handler_threads = 512;
  // 0: one per core this process may run on, at most 8.
  int io_threads = 0;
};

// Answers a request on the I/O thread that read it, or declines. It must
// never block (no file, lock wait or peer on its way): every connection of
// that thread waits while it runs. It returns false when the request needs
// a handler thread, and the request then goes to the handler as usual;
// whatever it put in the Response is dropped. It only sees requests without
// a body. Its request's context is the serving context (the request ends
// before the connection is read again, so a client that leaves is noticed
// afterwards), and a streamed answer is collected and sent whole.
using InlineHandler = std::function<bool(Response&, const Request&)>;

// Serves `handler` on `listener` until `ctx` ends, then stops gracefully:
// no new connections, idle connections closed, running requests given
// `shutdown_timeout`; past it every connection is closed and the result is
// kErrShutdownTimeout. Returns after every connection and handler task has
// ended; the listener is closed on every way out.
base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const ServeOptions& options = {});
// The same, offering each request without a body to `try_inline` first.
base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const InlineHandler& try_inline,
                  const ServeOptions& options = {});

inline constexpr base::Sentinel kErrShutdownTimeout{
    "context deadline exceeded", base::Category::kUnavailable};

}  // namespace internal::httpserve

#endif  // TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_
