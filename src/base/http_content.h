// Serving content of a known size over HTTP as Go's http.ServeContent does
// for a handler that set its own Content-Type and has no ETag and no
// modification time: byte ranges (one range as 206 with Content-Range,
// several as multipart/byteranges, unsatisfiable ones as 416), the
// conditional headers, and plain-text errors as http.Error writes them.
//
// PlanContent decides the answer without touching any content; the caller
// applies the headers, writes the status and then, unless the plan says
// there is no body, writes each part's prefix followed by that byte range
// of its content, then the suffix.
#ifndef TESSARINE_BASE_HTTP_CONTENT_H_
#define TESSARINE_BASE_HTTP_CONTENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// The headers and body of http.Error: Content-Type text/plain;
// charset=utf-8, X-Content-Type-Options nosniff, the text and a line feed.
struct PlainTextAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> set_headers;
  std::string body;
};
PlainTextAnswer PlainTextError(int status, std::string_view text);

struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const HttpRange&) const = default;
  // "bytes 2-4/10"
  std::string ContentRange(int64_t size) const;
};

// "invalid range" and "invalid range: failed to overlap"; test with Is.
extern const Sentinel kErrInvalidRange;
extern const Sentinel kErrNoOverlap;

// Go's parseRange: "" gives no ranges; an empty list ("bytes=") too.
Result<std::vector<HttpRange>> ParseHttpRange(std::string_view header,
                                              int64_t size);

struct ContentPlan {
  int status = 200;
  // Applied in order: each one replaces every field of that name.
  std::vector<std::pair<std::string, std::string>> set_headers;
  std::vector<std::string> delete_headers;
  // False for HEAD, 304, 412 and error answers with a text body only.
  bool send_content = false;
  std::string text_body;  // error answers (416)
  struct Part {
    std::string prefix;  // multipart headers before the range's bytes
    HttpRange range;
  };
  std::vector<Part> parts;
  std::string suffix;  // the closing boundary of a multipart answer
};

// `header` returns the request's first value of a header name ("" when
// absent). `boundary` is used for a multipart answer (60 lowercase hex
// digits from RandomMultipartBoundary in production).
ContentPlan PlanContent(
    std::string_view method,
    const std::function<std::string(std::string_view)>& header,
    std::string_view content_type, int64_t size, std::string_view boundary);

// 30 random bytes as 60 lowercase hex digits, as Go's multipart writer.
std::string RandomMultipartBoundary();

}  // namespace base

#endif  // TESSARINE_BASE_HTTP_CONTENT_H_
