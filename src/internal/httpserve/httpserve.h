// The HTTP/1.1 serving loop of the web server and its request/response
// interface. Handlers see plain records (no HTTP library types), so a
// package that serves an API depends on this header only.
//
// Each connection reads its request headers within `read_header_timeout`
// (for a kept-alive connection: after the first byte, which may take up to
// `idle_timeout`); bodies have no read deadline. Handlers run on a pool of
// worker threads, so a slow handler or an idle or slow client never holds up
// the other connections. Every request's context derives from the context
// given to Serve: when that ends, running handlers see it at once.
#ifndef TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_
#define TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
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

struct Request {
  base::Context ctx;      // ends when the server stops
  std::string method;     // "GET"
  std::string target;     // as sent: "/a%20b?x=1"
  std::string path;       // percent-decoded path of the target: "/a b"
  std::string raw_query;  // after '?', as sent: "x=1"
  Header header;
  std::string body;
  bool tls = false;
  std::string remote_addr;  // "127.0.0.1:53211"

  // The Host header (HTTP/1.1 has exactly one).
  std::string Host() const { return header.Get("Host"); }
  // The first value of `key` in the query, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
  // The value of the first cookie named `name` in the Cookie headers; ""
  // when there is none.
  std::string CookieValue(std::string_view name) const;
};

// A buffered answer. A handler that writes nothing answers 200 with an
// empty body.
struct Response {
  int status = 200;
  Header header;
  std::string body;

  void Write(std::string_view data) { body.append(data); }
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
  // Larger bodies are refused with 413 before any handler runs; handlers
  // apply their own, smaller limits.
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 1u << 20;
  int handler_threads = 64;
  int io_threads = 2;
};

// Serves `handler` on `listener` until `ctx` ends, then stops gracefully:
// no new connections, idle connections closed, running requests given
// `shutdown_timeout`; past it every connection is closed and the result is
// kErrShutdownTimeout. Returns after every connection and handler task has
// ended; the listener is closed on every way out.
base::Error Serve(const base::Context& ctx, Listener& listener,
                  const Handler& handler, const ServeOptions& options = {});

inline const base::Error kErrShutdownTimeout =
    base::NewError("context deadline exceeded", base::Category::kUnavailable);

}  // namespace internal::httpserve

#endif  // TESSARINE_INTERNAL_HTTPSERVE_HTTPSERVE_H_
