/*
 * Drives the page handler directly, without a socket: Serve builds a Request, runs the handler and
 * returns the filled Response. Most cases run over the embedded tree through one shared handler,
 * while ranges and refusals use small trees passed to HandlerFor, whose bytes are known exactly.
 * Since no serving loop is involved, the responses are seen as the handler leaves them.
 */
#include "tessarine/web/web.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "tessarine/web/embedded.h"

namespace tessarine::web {
namespace {

using internal::httpserve::Request;
using internal::httpserve::Response;

// An empty range sends no Range header at all, and an empty query leaves the "?" out of the
// target.
Response Serve(const internal::httpserve::Handler& h, std::string method,
               std::string path, std::string query = "",
               std::string range = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  if (!range.empty()) r.header.Set("Range", range);
  Response w;
  h(w, r);
  return w;
}

// Built on first use and kept for the whole run, so the embedded tree is copied and parsed once
// for all tests.
const internal::httpserve::Handler& Embedded() {
  static const internal::httpserve::Handler h = Handler();
  return h;
}

// Pins the file count and the directories that hold files directly, so an asset added to or
// dropped from the build shows up here. Files at the top level have no slash and add no directory.
TEST(Web, TreeHasTheFiftyEightFilesOfThePages) {
  EXPECT_EQ(kEmbeddedFileCount, 58u);
  std::set<std::string> dirs;
  for (size_t i = 0; i < kEmbeddedFileCount; i++) {
    std::string p = kEmbeddedFiles[i].path;
    if (p.find('/') != std::string::npos)
      dirs.insert(p.substr(0, p.rfind('/')));
  }
  EXPECT_EQ(dirs,
            (std::set<std::string>{"design-system", "design-system/assets"}));
}

TEST(Web, SpacePathsServeTheTemplate) {
  Response root = Serve(Embedded(), "GET", "/");
  Response space = Serve(Embedded(), "GET", "/space.html");
  Response docker = Serve(Embedded(), "GET", "/docker-space.html");
  for (const Response* w : {&root, &space, &docker}) {
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->header.Get("Content-Type"), "text/html; charset=utf-8");
    // Embedded files carry no modification time to announce.
    EXPECT_FALSE(w->header.Has("Last-Modified"));
  }
  // Both paths select the same page data, so the rendered bytes must be identical.
  EXPECT_EQ(root.body, space.body);
  const std::string& f = space.body;
  EXPECT_NE(f.find("data-space-page=\"file\""), std::string::npos);
  EXPECT_NE(f.find("<title>文件空间 · Tessarine</title>"), std::string::npos);
  EXPECT_NE(f.find("id=\"docker-space\" class=\"docker-section hidden\""),
            std::string::npos);
  EXPECT_NE(
      f.find("id=\"nav-space\" href=\"/space.html\" aria-current=\"page\""),
      std::string::npos);
  // The script belongs to the docker branch and must not leak into the file page.
  EXPECT_EQ(f.find("docker-space.js"), std::string::npos);
  // Any "{{" left in the output would mean an action was copied as text instead of being carried
  // out.
  EXPECT_EQ(f.find("{{"), std::string::npos);

  const std::string& d = docker.body;
  EXPECT_NE(d.find("id=\"docker-space\" class=\"docker-section\""),
            std::string::npos);
  EXPECT_NE(d.find("data-space-page=\"docker\""), std::string::npos);
  EXPECT_NE(d.find("<title>Docker 空间 · Tessarine</title>"),
            std::string::npos);
  EXPECT_NE(d.find("<main id=\"main\" class=\"is-docker\""), std::string::npos);
  EXPECT_NE(d.find("id=\"nav-docker-space\" href=\"/docker-space.html\" "
                   "aria-current=\"page\""),
            std::string::npos);
  EXPECT_NE(d.find("<script type=\"module\" src=\"/docker-space.js\">"),
            std::string::npos);
  // Script order matters to the page. If app.js were missing, find would return npos, the largest
  // value, and this would fail as well.
  EXPECT_LT(d.find("src=\"/app.js\""), d.find("src=\"/docker-space.js\""));
}

TEST(Web, SpacePathsTakeGetAndHeadOnlyAndExactPathsOnly) {
  Response head = Serve(Embedded(), "HEAD", "/space.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The handler itself leaves the body empty for a HEAD on a page path.
  EXPECT_EQ(head.body, "");
  // Lower-case "get" is in the list because methods are compared exactly.
  for (const char* method : {"POST", "get", "PUT", "DELETE"}) {
    for (const char* path : {"/", "/space.html", "/docker-space.html"}) {
      Response w = Serve(Embedded(), method, path);
      EXPECT_EQ(w.status, 405) << method << " " << path;
      EXPECT_EQ(w.header.Get("Allow"), "GET, HEAD");
      EXPECT_EQ(w.body, "");
    }
  }
  // A trailing slash is not the page: the file server answers.
  Response slash = Serve(Embedded(), "GET", "/space.html/");
  // CleanPath drops the slash and finds the file, so ServeFile redirects; "../space.html" seen
  // from "/space.html/" is "/space.html".
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.header.Get("Location"), "../space.html");
}

// One file for each of several extensions, including paths in subdirectories, and a check that the
// announced length matches the body.
TEST(Web, StaticFilesCarryTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/search.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/design-system/assets/app-folder.svg", "image/svg+xml"},
      {"/design-system/tokens.generated.js", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Response w = Serve(Embedded(), "GET", c.path);
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
    EXPECT_FALSE(w.header.Has("Last-Modified"));
  }
  // The space template itself is also a plain file of the tree.
  EXPECT_NE(Serve(Embedded(), "GET", "/space.html/../space.html").body, "");
}

TEST(Web, RangesHeadAndMissingFiles) {
  // A ten-byte file whose digits equal their offsets makes a wrong slice easy to see. The
  // one-letter space.html is there because HandlerFor refuses a tree without it.
  auto h = HandlerFor({{"space.html", "x"}, {"a.txt", "0123456789"}});
  ASSERT_TRUE(h.has_value());
  Response part = Serve(*h, "GET", "/a.txt", "", "bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 2-4/10");
  // The range starts beyond the last offset, 9, so no byte of it can be sent.
  Response bad = Serve(*h, "GET", "/a.txt", "", "bytes=20-30");
  EXPECT_EQ(bad.status, 416);
  Response head = Serve(*h, "HEAD", "/a.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD is planned as GET, so the length is that of the full file.
  EXPECT_EQ(head.header.Get("Content-Length"), "10");
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");

  for (const char* path : {"/nope.js", "/design-system/nope", "/a.txt/x"}) {
    Response w = Serve(Embedded(), "GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Without the slash a directory redirects, with it the directory is listed. "assets/?a=1" is
// relative to "/design-system/", so the client arrives at "/design-system/assets/" with its query
// intact.
TEST(Web, DirectoriesRedirectAndList) {
  Response redirect = Serve(Embedded(), "GET", "/design-system/assets", "a=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header.Get("Location"), "assets/?a=1");
  Response list = Serve(Embedded(), "GET", "/design-system/assets/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"breeze.svg\">breeze.svg</a>"),
            std::string::npos);
  EXPECT_NE(list.body.find("<a href=\"file-pdf.svg\">file-pdf.svg</a>"),
            std::string::npos);
  Response top = Serve(Embedded(), "GET", "/design-system/");
  // Subdirectories are listed with a trailing slash, so following the link avoids another
  // redirect.
  EXPECT_NE(top.body.find("<a href=\"assets/\">assets/</a>"),
            std::string::npos);
}

// Covers the spaced form of an action, both branches of the if, and escaping in an attribute and
// in element text.
TEST(Web, TemplateParsesItsActionsAndRefusesOthers) {
  auto t = Template::Parse(
      "space",
      "<b a=\"{{.Page}}\">{{ .Title }}</b>{{if .Docker}}D{{else}}F{{end}}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Execute({"x\"<", "T&", true}),
            "<b a=\"x&#34;&lt;\">T&amp;</b>D");
  EXPECT_EQ(t->Execute({"p", "t", false}), "<b a=\"p\">t</b>F");
  // In order: an unknown field, a block never closed, an end and an else with no open block, an
  // action without its closing braces, and a second else in one block.
  for (const char* bad : {"{{.Nope}}", "{{if .Docker}}x", "{{end}}", "{{else}}",
                          "{{.Page", "{{if .Docker}}{{else}}{{else}}{{end}}"}) {
    EXPECT_FALSE(Template::Parse("space", bad).has_value()) << bad;
  }
  // HandlerFor reports a template that does not parse and a tree without space.html as errors,
  // leaving it to the caller to decide what to do.
  EXPECT_FALSE(HandlerFor({{"space.html", "{{.Nope}}"}}).has_value());
  EXPECT_FALSE(HandlerFor({{"search.html", "x"}}).has_value());
}

}  // namespace
}  // namespace tessarine::web
