/*
 * Pins the exact text that the page helpers and the browsing handler produce. The first two tests
 * call the formatting functions and RenderPage directly, without a repository. The rest share a
 * fixture that writes real revisions into a temporary local store, opens a browser over it and
 * sends GET requests through a handler. Because those tests look for fragments of Chinese page
 * text and escaped links, a change in wording, query order or escaping shows up here. Revisions
 * have to be published before the request that should list them.
 */
#include "reduvoduvi/browsehttp/pages.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/browsehttp/handler.h"
#include "reduvoduvi/repository/test_repo.h"

namespace reduvoduvi::browsehttp {
namespace {

using repository::testing::FixtureFile;
using repository::testing::FixtureOptions;
using repository::testing::WriteFixtureRevision;

TEST(PagesTest, DisplayHelpers) {
  struct Size {
    uint64_t n;
    const char* want;
  };
  // The unit is picked from the byte count before rounding, so 1048575, one byte short of a MiB,
  // stays in KiB and rounds up to "1024.0 KiB". Below 1024 the count is printed whole, with no
  // decimal.
  for (const auto& c :
       {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.0 KiB"},
        Size{1536, "1.5 KiB"}, Size{1048576, "1.0 MiB"},
        Size{1048575, "1024.0 KiB"}}) {
    EXPECT_EQ(DisplaySize(c.n), c.want) << c.n;
  }
  // Fractions of a second are dropped, and an offset is converted to UTC: 07:06:07+02:00 becomes
  // 05:06:07.
  EXPECT_EQ(DisplayTime("2025-03-04T05:06:07.25Z"), "2025-03-04 05:06:07 UTC");
  EXPECT_EQ(DisplayTime("2025-03-04T07:06:07+02:00"),
            "2025-03-04 05:06:07 UTC");
  // Text that is not a timestamp comes back unchanged, so a page still shows something.
  EXPECT_EQ(DisplayTime("yesterday"), "yesterday");
  // State 0 yields an empty string, while an unknown number stays visible in the text.
  EXPECT_EQ(DisplayState(0), "");
  EXPECT_EQ(DisplayState(3), "备份时无读取权限");
  EXPECT_EQ(DisplayState(9), "未知状态 9");
  // Twelve characters are kept as they are. Anything longer becomes an ellipsis and the last
  // twelve characters.
  EXPECT_EQ(ShortID("0123456789ab"), "0123456789ab");
  EXPECT_EQ(ShortID("0123456789012345678901234567890123456789"),
            "…890123456789");
  // Thirteen Chinese characters lose just the first one, which proves that the cut counts
  // characters and not UTF-8 bytes.
  EXPECT_EQ(ShortID("一二三四五六七八九十甲乙丙"), "…二三四五六七八九十甲乙丙");
  // No source and an empty source id are different requests: the first leads to the overview, the
  // second keeps "source=" in the link. An empty revision or path is left out.
  EXPECT_EQ(PageURL(std::nullopt), "/?overview=1");
  EXPECT_EQ(PageURL(std::string("")), "/?source=");
  EXPECT_EQ(PageURL(std::string("s 1"), "r", "a/b c"),
            "/?path=a%2Fb+c&revision=r&source=s+1");
}

// Compares the whole document byte for byte, so any markup change must be repeated here. The data
// carries "&" and "<" in links and labels to check that both attributes and text are escaped.
TEST(PagesTest, RenderPageExact) {
  PageData p;
  p.repo_id = "repo";
  p.title = "版本文件";
  p.view = "files";
  p.subtitle = "sub";
  p.summary = "1 个项目";
  p.path = "d";
  p.crumbs = {{.url = "/?overview=1", .label = "仓库来源"},
              {.url = "/?a=1&b=2", .label = "x"}};
  // One item with an action gives two links to the same url, the title and the download button,
  // and the button's aria-label repeats the file name.
  p.items = {{.url = "/file?path=d%2F%3C",
              .label = "<f>",
              .detail = "1 B",
              .icon = "file",
              .action = "下载"}};
  // The style sheet and the icons are spliced in from the library itself, so editing them does not
  // break this test; the markup around them is what is pinned.
  std::string want =
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\">\n<meta "
      "name=\"color-scheme\" content=\"light\">\n<title>版本文件 — Backup "
      "Repository</title>\n<style>" +
      std::string(kStyleSheet) +
      "</style>\n</head>\n<body>\n<a class=\"skip\" "
      "href=\"#content\">跳到内容</a>\n<header class=\"topbar\"><div "
      "class=\"topbar-inner\"><div class=\"brand\"><span "
      "class=\"brand-icon\">" +
      PageIcon("archive") +
      "</span><div>Backup Repository<small>备份仓库浏览器</small></div></div>"
      "<div class=\"readonly\"><span></span>只读浏览</div></div></header>\n"
      "<main id=\"content\">\n<nav class=\"breadcrumbs\" "
      "aria-label=\"浏览路径\"><a href=\"/?overview=1\">仓库来源</a> <span "
      "aria-hidden=\"true\">/</span><a href=\"/?a=1&amp;b=2\">x</a> </nav>\n"
      "<div class=\"heading\"><div><p class=\"eyebrow\">YOUR BACKUPS, EVERY "
      "VERSION</p><h1>版本文件</h1><p class=\"subtitle\">sub</p></div><span "
      "class=\"summary\">1 个项目</span></div>\n<ol class=\"steps\" "
      "aria-label=\"浏览层级\"><li><span>1</span>备份来源</li><li><span>2</"
      "span>"
      "历史版本</li><li "
      "aria-current=\"step\"><span>3</span>版本文件</li></ol>\n"
      "<details class=\"repo-details\"><summary>仓库与版本详情</summary><dl>"
      "<dt>仓库 ID</dt><dd><code>repo</code></dd><dt>路径</dt><dd><code>d"
      "</code></dd></dl></details>\n<div class=\"folder-bar\">" +
      PageIcon("folder") +
      "<span>d</span><small>文件点击即可下载</small></div>\n<ul class=\"items "
      "files\" aria-label=\"版本文件\">\n<li class=\"item\"><span "
      "class=\"item-icon\">" +
      PageIcon("file") +
      "</span><div class=\"item-body\"><div class=\"item-title\"><a "
      "class=\"item-link\" href=\"/file?path=d%2F%3C\">&lt;f&gt;</a></div><p "
      "class=\"item-meta\">1 B</p></div><div class=\"item-actions\"><a "
      "class=\"row-action\" href=\"/file?path=d%2F%3C\" "
      "aria-label=\"下载：&lt;f&gt;\">" +
      PageIcon("download") +
      "<span>下载</span></a></div></li>\n</ul>\n</main>\n<footer>Reduvoduvi "
      "CLI<span>轻量浏览 · 无需后台服务 · 时间以 UTC "
      "显示</span></footer>\n</body>\n</html>\n";
  EXPECT_EQ(RenderPage(p), want);
}

// Holds one temporary repository per test. Publish adds revisions to it and Get renders a page
// from it, both with the same repo id and object id key.
class PagesHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "pages-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    store_ = blobstore::NewLocalStore(tmp_ + "/repo");
    // The key must equal the one Publish passes to the fixture writer, since both sides work on
    // the same objects.
    application::Config cfg{.repo_id = "repo", .object_id_key = key_};
    auto rt = application::Runtime::New({store_}, cfg);
    ASSERT_TRUE(rt.has_value());
    browser_ = std::make_shared<application::Browser>(*rt);
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }
  // Writes one revision with the given creation time and returns its id. A fatal gtest assertion
  // cannot be used in a function that returns a value, so a failure is recorded and an empty id
  // returned.
  std::string Publish(const std::string& source, int64_t t,
                      std::vector<FixtureFile> files) {
    FixtureOptions o;
    o.object_id_key = key_;
    o.repo_id = "repo";
    o.source_id = source;
    o.created_at_unix_nano = t;
    auto r = WriteFixtureRevision({}, *store_, o, std::move(files));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->revision_id : "";
  }
  // Builds a new handler for each request, so one test can view the same repository under
  // different options. Any status but 200 fails the test and prints the query and the body.
  std::string Get(const Options& o, const std::string& query) {
    Handler h(browser_, o);
    Request r;
    r.method = "GET";
    r.path = "/";
    r.raw_query = query;
    MemoryResponseWriter w;
    h.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 200) << query << ": " << w.body();
    return w.body();
  }
  static bool Has(const std::string& body, const std::string& part) {
    return body.find(part) != std::string::npos;
  }

  std::string tmp_;
  std::vector<uint8_t> key_ = {'k'};
  std::shared_ptr<blobstore::LocalStore> store_;
  std::shared_ptr<application::Browser> browser_;
};

// Walks down the views from sources to revisions to files, then checks how a fixed source or a
// fixed revision changes what the same query shows.
TEST_F(PagesHandlerTest, ViewsCrumbsAndBadges) {
  // This is 2025-03-04 05:06:07 UTC in nanoseconds. Source "B<" is published five seconds earlier,
  // hence the 05:06:02 expected below.
  const int64_t t0 = 1741064767000000000;
  // Adds an explicit entry for each parent directory of docs/2024/a/f, so that every level can be
  // opened.
  auto dirs = [](std::vector<FixtureFile> f) {
    for (const char* d : {"docs", "docs/2024", "docs/2024/a"}) {
      f.push_back({.path = d, .kind = format::kItemDir});
    }
    return f;
  };
  std::string r1 =
      Publish("A", t0, dirs({{.path = "docs/2024/a/f", .content = "x"}}));
  std::string r2 = Publish("A", t0 + 1000000000,
                           dirs({{.path = "docs/2024/a/f", .content = "y"},
                                 {.path = "empty", .kind = format::kItemDir},
                                 {.path = "gone", .backup_state = 3}}));
  std::string b1 =
      Publish("B<", t0 - 5000000000, {{.path = "z", .content = "<"}});
  // An explicit overview=1 wins over the fixed source and lists B as well. With an empty query the
  // same options open the revisions of A.
  Options fixed_source{.repo_id = "repo", .source_id = std::string("A")};
  std::string sources = Get(fixed_source, "overview=1");
  EXPECT_TRUE(Has(sources, "<h1>备份来源</h1>"));
  EXPECT_TRUE(Has(sources, ">B&lt;</a>"));
  EXPECT_TRUE(Has(sources, "最近备份 2025-03-04 05:06:02 UTC</p>"));
  EXPECT_TRUE(Has(sources, "href=\"/?source=B%3C\""));
  EXPECT_TRUE(Has(sources, "href=\"/?revision=" + b1 +
                               "&amp;source=B%3C\">"
                               "最新版本"));
  EXPECT_TRUE(Has(sources, "<span class=\"badge\">2 个版本</span>"));
  std::string revisions = Get(fixed_source, "");
  EXPECT_TRUE(Has(revisions, "<h1>历史版本</h1>"));
  EXPECT_TRUE(Has(revisions, "<span class=\"badge\">最新</span>"));
  // First and last occurrence coincide, so exactly one of the two revisions carries the newest
  // mark.
  EXPECT_EQ(revisions.find("最新"), revisions.rfind("最新"));
  EXPECT_TRUE(Has(revisions, "写入端：fixture"));
  EXPECT_TRUE(Has(Get({.repo_id = "repo"}, ""), "<h1>备份来源</h1>"));

  // Three levels down, the page needs a crumb for each directory and a parent link to docs/2024.
  // Paths appear with "/" escaped as %2F.
  std::string files =
      Get({.repo_id = "repo"}, "revision=" + r2 + "&path=docs%2F2024%2Fa");
  for (const char* part :
       {">docs</a>", ">2024</a>", ">a</a>",
        "href=\"/?path=docs%2F2024&amp;revision=", ">上一级</a>",
        ">历史版本</a>", ">版本根目录</a>",
        "href=\"/file?path=docs%2F2024%2Fa%2Ff&amp;revision="}) {
    EXPECT_TRUE(Has(files, part)) << part;
  }
  std::string root = Get({.repo_id = "repo"}, "revision=" + r2);
  // Directories are listed with a trailing slash, and an entry with backup state 3 shows that
  // state as a badge.
  EXPECT_TRUE(Has(root, "empty/</a>"));
  EXPECT_TRUE(Has(root, "<span class=\"badge\">备份时无读取权限</span>"));
  std::string empty =
      Get({.repo_id = "repo"}, "revision=" + r2 + "&path=empty");
  EXPECT_TRUE(Has(empty, "<h2>此目录为空</h2>"));
  EXPECT_TRUE(Has(empty, "0 个项目"));
  std::string one = Get({.repo_id = "repo"}, "revision=" + r1 + "&path=docs");
  // The parent of a top-level directory is the revision root, whose link has no path parameter at
  // all.
  EXPECT_TRUE(Has(one, "href=\"/?revision=" + r1 + "&amp;source=A\">上一级"));
  // With a fixed revision even overview=1 stays on its files, and the crumb back to the sources is
  // gone.
  Options fixed_rev{.repo_id = "repo", .revision_id = r2};
  std::string pinned = Get(fixed_rev, "overview=1");
  EXPECT_TRUE(Has(pinned, "<h1>版本文件</h1>"));
  EXPECT_FALSE(Has(pinned, ">仓库来源</a>"));
  EXPECT_TRUE(Has(pinned, ">版本根目录</a>"));
}

// Publishes 51 sources so that exactly one spills onto a second page. The next link has to carry
// overview=1, because a fixed source is set and an empty query would show that source's revisions
// instead.
TEST_F(PagesHandlerTest, SourcesNextPageStaysOnTheSourcesView) {
  for (int i = 0; i < 51; ++i) {
    Publish("s" + std::to_string(i), 1741064767000000000 + i,
            {{.path = "f", .content = "x"}});
  }
  Options fixed_source{.repo_id = "repo", .source_id = std::string("s1")};
  std::string first = Get(fixed_source, "overview=1");
  size_t at = first.find("rel=\"next\" href=\"/?cursor=");
  ASSERT_NE(at, std::string::npos);
  // Skips the "/?" and reads up to the closing quote, which leaves the query as escaped in HTML.
  size_t start = first.find("/?", at) + 2;
  std::string next = first.substr(start, first.find('"', start) - start);
  EXPECT_TRUE(next.ends_with("&amp;overview=1")) << next;
  // The link holds "&amp;", which a browser would turn back into "&". Here the cursor part is cut
  // off and overview=1 is joined again with a plain "&".
  std::string query = next.substr(0, next.find("&amp;")) + "&overview=1";
  std::string second = Get(fixed_source, query);
  EXPECT_TRUE(Has(second, "<h1>备份来源</h1>"));
  EXPECT_TRUE(Has(second, "本页 1 个来源"));
}

}  // namespace
}  // namespace reduvoduvi::browsehttp
