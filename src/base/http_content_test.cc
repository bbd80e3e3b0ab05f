/*
 * Checks the header and body decisions of PlanContent, and the answer PlainTextError builds,
 * against a fixed ten-byte content. Serve runs one request: it gives PlanContent the method, a
 * header lookup and the content size, then turns the returned plan into a status, a header map and
 * a body. The tests compare that answer with literal values, so header edits, part order and
 * multipart framing are all checked on the final bytes.
 */
#include "base/http_content.h"

#include <gtest/gtest.h>

#include <map>

namespace base {
namespace {

struct Answer {
  int status;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Applies a plan to the content "0123456789" the way a writer would.
Answer Serve(std::string_view method, std::map<std::string, std::string> req,
             std::string_view content = "0123456789") {
  // The plan is made from the size alone; the content bytes are first read below, when the parts
  // are copied. A header missing from req reads as an empty string, so the planner sees no
  // difference between absent and empty.
  ContentPlan p = PlanContent(
      method,
      [&](std::string_view name) {
        auto it = req.find(std::string(name));
        return it == req.end() ? std::string() : it->second;
      },
      "application/octet-stream", static_cast<int64_t>(content.size()), "B");
  Answer a{p.status, {{"Content-Type", "application/octet-stream"}}, ""};
  // Deletions come before settings, so a header named in both lists ends up with its new value.
  for (const auto& d : p.delete_headers) a.headers.erase(d);
  for (const auto& [k, v] : p.set_headers) a.headers[k] = v;
  a.body = p.text_body;
  // When this is false, as for HEAD, the headers still describe the content while the body holds
  // no more than text_body.
  if (p.send_content) {
    for (const auto& part : p.parts) {
      a.body += part.prefix;
      a.body += content.substr(part.range.start, part.range.length);
    }
    a.body += p.suffix;
  }
  return a;
}

TEST(HttpContentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  // An empty content_range means the header must be absent. For ten bytes, -3 starts at 10 - 3 =
  // 7, and 5-100 is cut to end at 9. In 20-30,2-3 one range remains, so the answer is a plain 206.
  // 0-8,1-9 asks for 9 + 9 = 18 bytes and gets the whole content.
  const Case cases[] = {
      {"", 200, "", "0123456789"},
      {"bytes=", 200, "", "0123456789"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=8-", 206, "bytes 8-9/10", "89"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=abc", 416, "", "invalid range\n"},
      {"items=1-2", 416, "", "invalid range\n"},
      {"bytes=3-2", 416, "", "invalid range\n"},
      {"bytes=20-30", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=20-30,2-3", 206, "bytes 2-3/10", "23"},
      {"bytes=0-8,1-9", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    Answer a = Serve("GET", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    // Indexing the map yields an empty string for a missing header, so its absence fails the
    // comparison.
    EXPECT_EQ(a.headers["Accept-Ranges"], "bytes") << c.range;
    EXPECT_EQ(
        a.headers.count("Content-Range") ? a.headers["Content-Range"] : "",
        c.content_range)
        << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(a.headers["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff");
    } else {
      EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size()));
    }
  }
}

TEST(HttpContentTest, Multipart) {
  // Two separate ranges that together are shorter than the content give a multipart body, framed
  // with the fixed boundary B from Serve.
  Answer a = Serve("GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.headers["Content-Type"], "multipart/byteranges; boundary=B");
  EXPECT_EQ(a.body,
            "--B\r\nContent-Range: bytes 0-1/10\r\nContent-Type: "
            "application/octet-stream\r\n\r\n01\r\n--B\r\nContent-Range: "
            "bytes 5-6/10\r\nContent-Type: "
            "application/octet-stream\r\n\r\n56\r\n--B--\r\n");
  EXPECT_EQ(a.headers["Content-Length"], std::to_string(a.body.size()));
  EXPECT_EQ(RandomMultipartBoundary().size(), 60u);
}

TEST(HttpContentTest, Conditions) {
  Answer inm = Serve("GET", {{"If-None-Match", "*"}});
  EXPECT_EQ(inm.status, 304);
  // Serve starts with a Content-Type, so its absence shows that the plan removed it.
  EXPECT_EQ(inm.headers.count("Content-Type"), 0u);
  EXPECT_EQ(inm.body, "");
  EXPECT_EQ(Serve("GET", {{"If-Match", "\"x\""}}).status, 412);
  EXPECT_EQ(Serve("GET", {{"If-Match", "*"}}).status, 200);
  // The If-Range tag does not match, so the range is dropped and the full content is sent.
  Answer ir = Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"e\""}});
  EXPECT_EQ(ir.status, 200);
  EXPECT_EQ(ir.body, "0123456789");
  Answer head = Serve("HEAD", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(head.status, 206);
  // The length is that of bytes 2 to 4, although HEAD sends no body.
  EXPECT_EQ(head.headers["Content-Length"], "3");
  EXPECT_EQ(head.body, "");
  // An empty file ignores a range that cannot overlap.
  EXPECT_EQ(Serve("GET", {{"Range", "bytes=5-"}}, "").status, 200);
}

TEST(HttpContentTest, PlainTextError) {
  PlainTextAnswer a = PlainTextError(404, "404 page not found");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  // This must stop the test on failure, because the next line indexes the list.
  ASSERT_EQ(a.set_headers.size(), 2u);
  EXPECT_EQ(a.set_headers[0].second, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace base
