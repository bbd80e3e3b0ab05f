#include "internal/httpserve/jsonapi.h"

#include <string>
#include <utility>

namespace internal::httpserve {

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void WriteJSON(Response& w, int status,
               const std::function<void(base::JsonWriter&)>& fn) {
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

std::optional<std::size_t> FirstValueEnd(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  if (i == data.size()) return std::nullopt;
  char first = data[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number or literal ends at the first delimiter.
    while (i < data.size() && !IsSpace(data[i]) &&
           std::string_view("{}[],:\"").find(data[i]) ==
               std::string_view::npos) {
      ++i;
    }
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
      if (depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace internal::httpserve
