/*
 * Turns a request's method, conditional headers and Range header into a status, headers and a list
 * of byte ranges to send. PlanContent drives the rest in a fixed order: If-Match, If-None-Match,
 * If-Range, then range parsing, and an early return leaves the later steps untouched. Header
 * values are scanned as views into the caller's text, without copying. Range ends are clamped to
 * the content size while parsing, so the planning code can add up lengths and print them directly.
 */
#include "base/http_content.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strconv.h"

namespace base {
namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// scanETag: a strong or weak entity tag at the start of s, and the rest.
bool ScanETag(std::string_view s, std::string_view* rest) {
  s = TrimOWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // An empty string and a bare "W/" both stop here, so s[start] is always in bounds. start never
  // exceeds the size, so the unsigned subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
    // the range test. Blanks, control bytes and 0x7F end the scan as a malformed tag; rest is
    // written only on success.
    unsigned char c = s[i];
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      *rest = s.substr(i + 1);
      return true;
    }
    return false;
  }
  return false;
}

// kNone means the header was absent. PlanContent acts only on kFalse, so kNone and kTrue both let
// the request go on.
enum class Cond { kNone, kTrue, kFalse };

// With no ETag of our own, only "*" can match If-Match.
Cond CheckIfMatch(std::string_view im) {
  if (im.empty()) return Cond::kNone;
  for (;;) {
    im = TrimOWS(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im[0] == '*') return Cond::kTrue;
    std::string_view rest;
    // A malformed tag ends the scan, so a "*" after it is not seen and the result is kFalse.
    if (!ScanETag(im, &rest)) break;
    im = rest;
  }
  return Cond::kFalse;
}

// The mirror image of CheckIfMatch: "*" makes the condition fail, while listed tags are only
// stepped over, since there is no tag of our own to equal them. A malformed list also ends in
// kTrue.
Cond CheckIfNoneMatch(std::string_view inm) {
  if (inm.empty()) return Cond::kNone;
  std::string_view buf = inm;
  for (;;) {
    buf = TrimOWS(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::kFalse;
    std::string_view rest;
    if (!ScanETag(buf, &rest)) break;
    buf = rest;
  }
  return Cond::kTrue;
}

}  // namespace

// The extern declarations in the header give these external linkage; constexpr alone would make
// them local to this file.
constexpr Sentinel kErrInvalidRange{"invalid range"};
constexpr Sentinel kErrNoOverlap{"invalid range: failed to overlap"};

PlainTextAnswer PlainTextError(int status, std::string_view text) {
  PlainTextAnswer a;
  a.status = status;
  a.set_headers = {{"Content-Type", std::string(kPlainTextType)},
                   {"X-Content-Type-Options", "nosniff"}};
  a.body = std::string(text) + "\n";
  return a;
}

std::string HttpRange::ContentRange(int64_t size) const {
  // The last position is inclusive, hence the minus one: start 2 and length 3 print as 2-4.
  return "bytes " + std::to_string(start) + "-" +
         std::to_string(start + length - 1) + "/" + std::to_string(size);
}

// With size 10, "bytes=2-4,-3,20-" yields {2,3} and {7,3}; the last item starts past the end and
// is skipped. A syntax error in one item rejects the whole header.
Result<std::vector<HttpRange>> ParseHttpRange(std::string_view s,
                                              int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Fail(kErrInvalidRange);
  bool no_overlap = false;
  std::string_view list = s.substr(kPrefix.size());
  size_t pos = 0;
  // The bound includes list.size() so that an empty tail after a trailing comma is still a valid
  // substr. The last item sets pos to size + 1, which ends the loop.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view ra = TrimOWS(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail(kErrInvalidRange);
    std::string_view start = TrimOWS(ra.substr(0, dash));
    std::string_view end = TrimOWS(ra.substr(dash + 1));
    HttpRange r;
    if (start.empty()) {
      // The explicit test for "-" is needed because "--0" would otherwise parse as zero and pass
      // the sign check below.
      if (end.empty() || end[0] == '-') return Fail(kErrInvalidRange);
      auto i = ParseInt(end, 10, 64);
      if (!i || *i < 0) return Fail(kErrInvalidRange);
      // A suffix longer than the content means all of it: "-50" of 10 bytes starts at 0.
      int64_t n = *i > size ? size : *i;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      auto i = ParseInt(start, 10, 64);
      if (!i || *i < 0) return Fail(kErrInvalidRange);
      if (*i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = *i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto e = ParseInt(end, 10, 64);
        if (!e || r.start > *e) return Fail(kErrInvalidRange);
        // Clamping comes before the length is computed: "5-99" of 10 bytes ends at 9 and has
        // length 5. It also keeps the plus one from overflowing for a huge end value.
        int64_t last = *e >= size ? size - 1 : *e;
        r.length = last - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return Fail(kErrNoOverlap);
  return ranges;
}

std::string RandomMultipartBoundary() {
  auto b = RandomBytes(30);
  return b ? HexEncode(*b) : std::string(60, '0');
}

ContentPlan PlanContent(
    std::string_view method,
    const std::function<std::string(std::string_view)>& header,
    std::string_view content_type, int64_t size, std::string_view boundary) {
  ContentPlan p;
  p.set_headers.push_back({"Accept-Ranges", "bytes"});
  const bool get_or_head = method == "GET" || method == "HEAD";
  // Preconditions, with no ETag and no modification time of our own.
  if (CheckIfMatch(header("If-Match")) == Cond::kFalse) {
    p.status = 412;
    return p;
  }
  if (CheckIfNoneMatch(header("If-None-Match")) == Cond::kFalse) {
    if (get_or_head) {
      p.status = 304;
      // A 304 carries no content, so the headers describing it, including the Content-Type the
      // handler set, are taken off.
      p.delete_headers = {"Content-Type", "Content-Length", "Content-Encoding"};
    } else {
      p.status = 412;
    }
    return p;
  }
  std::string range_header = header("Range");
  if (!range_header.empty() && get_or_head && !header("If-Range").empty()) {
    range_header.clear();  // an If-Range can never match here
  }
  auto ranges = ParseHttpRange(range_header, size);
  if (!ranges) {
    bool overlap_error = base::Is(ranges.error(), kErrNoOverlap);
    // For empty content, a range that fails to overlap is not an error: the ranges are emptied and
    // the answer is a 200 with length 0. A malformed range still gets 416.
    if (!(overlap_error && size == 0)) {
      if (overlap_error) {
        p.set_headers.push_back(
            {"Content-Range", "bytes */" + std::to_string(size)});
      }
      PlainTextAnswer a = PlainTextError(416, ranges.error().Message());
      p.status = 416;
      for (auto& h : a.set_headers) p.set_headers.push_back(std::move(h));
      p.text_body = std::move(a.body);
      return p;
    }
    ranges = std::vector<HttpRange>{};
  }
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Ranges that add up to more than the content, such as 0-9 twice on 10 bytes, are dropped and
  // the whole content is sent once with status 200.
  if (sum > size) ranges->clear();
  int64_t send_size = size;
  if (ranges->size() == 1) {
    const HttpRange& r = ranges->front();
    p.status = 206;
    p.set_headers.push_back({"Content-Range", r.ContentRange(size)});
    p.parts.push_back({"", r});
    send_size = r.length;
  } else if (ranges->size() > 1) {
    p.status = 206;
    p.set_headers.push_back({"Content-Type", "multipart/byteranges; boundary=" +
                                                 std::string(boundary)});
    send_size = 0;
    bool first = true;
    for (const auto& r : *ranges) {
      // The line break before a delimiter ends the previous part's bytes, so the first part has
      // none.
      std::string prefix = first ? "" : "\r\n";
      first = false;
      prefix += "--" + std::string(boundary) + "\r\n";
      prefix += "Content-Range: " + r.ContentRange(size) + "\r\n";
      prefix += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
      // Content-Length must match what is written exactly, so it is summed from the same prefix
      // strings that are stored in the parts.
      send_size += static_cast<int64_t>(prefix.size()) + r.length;
      p.parts.push_back({std::move(prefix), r});
    }
    p.suffix = "\r\n--" + std::string(boundary) + "--\r\n";
    send_size += static_cast<int64_t>(p.suffix.size());
  } else {
    p.parts.push_back({"", HttpRange{0, size}});
  }
  p.set_headers.push_back({"Content-Length", std::to_string(send_size)});
  // Set only here, so the early returns above keep it false. HEAD gets the same status and
  // Content-Length as GET, without the bytes.
  p.send_content = method != "HEAD";
  return p;
}

}  // namespace base
