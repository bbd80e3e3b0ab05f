/*
 * Fills a Response with a complete answer: either an encoded JSON value or a fixed plain-text
 * error. The JSON is built in a separate string first and moved into the body once encoding has
 * succeeded.
 */
#include "internal/httpserve/jsonapi.h"

#include <string>
#include <utility>

namespace internal::httpserve {

void WriteJSON(Response& w, int status,
               const std::function<void(base::JsonWriter&)>& fn) {
  // Encoding comes before any write to w, so a failed value leaves no half-written body.
  base::Result<std::string> body = base::MarshalJsonWith(fn);
  if (!body) {
    w.status = 500;
    w.header.Set("Content-Type", "text/plain; charset=utf-8");
    w.header.Set("X-Content-Type-Options", "nosniff");
    w.body = "500 Internal Server Error\n";
    return;
  }
  w.status = status;
  w.header.Set("Content-Type", kJSONType);
  w.body = std::move(*body);
  w.body.push_back('\n');
}

void WriteNotFound(Response& w) {
  w.status = 404;
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

std::string_view CappedBody(const Request& r, std::size_t cap) {
  return r.Body(cap);
}

}  // namespace internal::httpserve
