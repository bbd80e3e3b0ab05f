/*
 * Runs a Handler in process over a real backup and checks the status, headers and body of its
 * answers. The fixture writes three files, backs them up as one revision and opens a Browser on
 * the same store; Do then turns a target string into a Request and hands back the
 * MemoryResponseWriter that took the answer. Each test makes its own Handler, so slot counts start
 * full, and tests that need a revision put its id into the target or fix it in the options. The
 * protected download test depends on its order: pins are counted before and after a GET, and the
 * chunks are deleted last.
 */
#include "reduvoduvi/browsehttp/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "reduvoduvi/publish/restore_pin.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"

namespace reduvoduvi::browsehttp {
namespace {

namespace fs = std::filesystem;
using restore::testing::BackupFixture;
using restore::testing::Pattern;

// googletest builds a new HandlerTest for each test, so SetUp publishes a new revision every time
// and rev_ must not be carried from one test to another.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each digit equals its own offset, so the body of a range answer shows which bytes were
    // served.
    fx_.Write("docs/a.txt", "0123456789");
    // 2500000 bytes is more than two windows of 1 MiB (2097152), so a whole download has to join
    // at least three.
    fx_.Write("docs/sub/b.bin", Pattern(2500000, 3));
    fx_.Write("name with space.txt", "x");
    auto b = fx_.Backup("src-1");
    // A fatal failure in SetUp makes googletest skip the test body, so tests may use rev_ and
    // browser_ without checking them.
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    rev_ = b->revision.record.revision_id;
    application::Config cfg{.repo_id = "repo-1",
                            .writer_client_id = "web",
                            .object_id_key = fx_.key};
    auto rt = application::Runtime::New({fx_.store}, cfg);
    ASSERT_TRUE(rt.has_value());
    browser_ = std::make_shared<application::Browser>(*rt);
  }
  // The path goes in as written, with no percent-decoding, because Request.path is already
  // decoded; the query is passed on raw.
  MemoryResponseWriter Do(
      Handler& h, std::string target, std::string method = "GET",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    // Without a '?' q is npos: substr(0, npos) keeps the whole target as the path and raw_query
    // stays empty.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (auto& [k, v] : headers) r.header.Set(k, v);
    MemoryResponseWriter w;
    h.ServeHTTP(w, r);
    return w;
  }
  // A Handler holds mutexes and cannot be moved. Returning it as a temporary builds it directly in
  // the caller's variable; a named local here would not compile.
  Handler Make(Options o = {}) {
    o.repo_id = "repo-1";
    return Handler(browser_, std::move(o));
  }

  BackupFixture fx_;
  std::string rev_;
  std::shared_ptr<application::Browser> browser_;
};

TEST_F(HandlerTest, MethodsQueriesAndSecurityHeaders) {
  Handler h = Make();
  // The unknown path also expects 405, so the method is judged before the route.
  for (const char* path : {"/api/sources", "/nowhere"}) {
    auto w = Do(h, path, "POST");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.sent_header().Get("Allow"), "GET, HEAD");
    EXPECT_EQ(w.body(), "method not allowed\n");
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A repeated path is refused, while a repeated overview two lines below is accepted.
  auto amb = Do(h, "/api/entries?path=a&path=b");
  EXPECT_EQ(amb.status(), 400);
  EXPECT_EQ(amb.body(), "ambiguous query\n");
  EXPECT_EQ(Do(h, "/api/sources?overview&overview=1").status(), 200);
  auto missing = Do(h, "/nowhere");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");
  for (const auto* w : {&amb, &missing}) {
    EXPECT_EQ(w->sent_header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w->sent_header().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w->sent_header().Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; "
              "frame-ancestors 'none'; base-uri 'none'");
  }
  auto head = Do(h, "/api/sources", "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.sent_header().Get("Content-Type"),
            "application/json; charset=utf-8");
  EXPECT_EQ(head.body(), "");
}

TEST(SafePathTest, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The explicit length 3 keeps the NUL inside the string; without it the string would end after
  // "a". "..a" passes because just a whole segment of "." or ".." is refused.
  const Case cases[] = {
      {"", true},     {"a/b", true},     {"a//b", true},
      {"/a", false},  {"a/../b", false}, {"./a", false},
      {"a/.", false}, {"a\\b", false},   {std::string("a\0b", 3), false},
      {"..a", true}};
  for (const auto& c : cases) EXPECT_EQ(SafePath(c.path), c.ok) << c.path;
}

TEST_F(HandlerTest, ListingsAndErrors) {
  Handler h = Make();
  auto e = Do(h, "/api/entries?revision=" + rev_ + "&path=docs");
  ASSERT_EQ(e.status(), 200) << e.body();
  // The exact text pins the field order too. Only direct children appear: docs/sub is listed, but
  // not the b.bin inside it.
  EXPECT_EQ(e.body(),
            "{\"items\":[{\"Path\":\"docs/a.txt\",\"Name\":\"a.txt\",\"Kind\":"
            "1,\"BackupState\":0,\"Size\":10,\"SymlinkTarget\":\"\","
            "\"SpecialKind\":\"\",\"Policy\":\"\",\"Critical\":false,"
            "\"DeviceMajor\":0,\"DeviceMinor\":0,\"PathID\":"
            "\"ZG9jcy9hLnR4dA\",\"SizeBytes\":\"10\"},{\"Path\":\"docs/sub\","
            "\"Name\":\"sub\",\"Kind\":2,\"BackupState\":0,\"Size\":0,"
            "\"SymlinkTarget\":\"\",\"SpecialKind\":\"\",\"Policy\":\"\","
            "\"Critical\":false,\"DeviceMajor\":0,\"DeviceMinor\":0,"
            "\"PathID\":\"ZG9jcy9zdWI\",\"SizeBytes\":\"0\"}],\"path\":"
            "\"docs\",\"revisionID\":\"" +
                rev_ + "\",\"sourceID\":\"src-1\"}\n");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // YQ is base64url for "a", so path and pathID name the same file in the second case and are
  // still refused together. A bad cursor gives 409, not 404.
  const Case cases[] = {
      {"/api/entries?revision=" + rev_ + "&path=/docs", 400, "invalid path\n"},
      {"/api/entries?revision=" + rev_ + "&path=a&pathID=YQ", 400,
       "invalid path identifier\n"},
      {"/api/entries", 404,
       "{\"error\":\"source, revision or file unavailable\"}\n"},
      {"/api/entries?revision=" + rev_ + "&path=nope", 404,
       "{\"error\":\"source, revision or file unavailable\"}\n"},
      {"/api/revisions?source=unknown", 404,
       "{\"error\":\"source, revision or file unavailable\"}\n"},
      {"/api/revisions?cursor=x:y:0", 409,
       "{\"error\":\"browser cursor expired or invalid; restart "
       "pagination\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(h, c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    if (c.body.starts_with("{")) {
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
    }
  }
  auto src = Do(h, "/api/sources");
  EXPECT_TRUE(src.body().starts_with("{\"items\":[{\"sourceID\":\"src-1\","))
      << src.body();
}

TEST_F(HandlerTest, Downloads) {
  Handler h = Make();
  std::string base = "/file?revision=" + rev_;
  auto whole = Do(h, base + "&path=docs/a.txt");
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body(), "0123456789");
  EXPECT_EQ(whole.sent_header().Get("Content-Disposition"),
            "attachment; filename=a.txt");
  EXPECT_EQ(whole.sent_header().Get("Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(whole.sent_header().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.sent_header().Get("Content-Length"), "10");
  // Both ends of a byte range are inclusive, so 0-0 is one byte.
  auto first =
      Do(h, base + "&path=docs/a.txt", "GET", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(first.status(), 206);
  EXPECT_EQ(first.body(), "0");
  EXPECT_EQ(first.sent_header().Get("Content-Range"), "bytes 0-0/10");
  // Two ranges make a multipart answer; its boundary is not known beforehand, so the check stops
  // at the prefix.
  auto multi =
      Do(h, base + "&path=docs/a.txt", "GET", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.status(), 206);
  EXPECT_TRUE(multi.sent_header()
                  .Get("Content-Type")
                  .starts_with("multipart/byteranges; boundary="));
  auto bad = Do(h, base + "&path=docs/a.txt", "GET", {{"Range", "bytes=20-"}});
  EXPECT_EQ(bad.status(), 416);
  EXPECT_EQ(bad.body(), "invalid range: failed to overlap\n");
  auto by_id =
      Do(h, base + "&pathID=" +
                base::Base64RawURLEncode(std::string("name with space.txt")));
  EXPECT_EQ(by_id.status(), 200);
  EXPECT_EQ(by_id.sent_header().Get("Content-Disposition"),
            "attachment; filename=\"name with space.txt\"");
  auto big = Do(h, base + "&path=docs/sub/b.bin");
  EXPECT_EQ(big.body(), Pattern(2500000, 3));
  // The range crosses offset 1048576, the 1 MiB mark. It holds 1048590 - 1048570 + 1 = 21 bytes.
  auto mid = Do(h, base + "&path=docs/sub/b.bin", "GET",
                {{"Range", "bytes=1048570-1048590"}});
  EXPECT_EQ(mid.body(), Pattern(2500000, 3).substr(1048570, 21));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Padded base64 is refused, and a missing file answers in plain text here, not in the JSON of
  // /api/entries.
  const Case cases[] = {
      {base + "&path=docs/a.txt&pathID=YQ", 400, "invalid path identifier\n"},
      {base + "&pathID=YQ==", 400, "invalid path identifier\n"},
      {base + "&path=docs", 400, "not a readable file\n"},
      {base + "&path=nope", 404, "404 page not found\n"},
      {base + "&path=../x", 400, "invalid path\n"},
  };
  for (const auto& c : cases) {
    auto w = Do(h, c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST_F(HandlerTest, ProtectedDownloadsAndAbort) {
  Handler h = Make({.protect_reads = true});
  std::string target = "/file?revision=" + rev_ + "&path=docs/a.txt";
  // HEAD comes first so that the empty pin list below proves it leaves no pin.
  auto head = Do(h, target, "HEAD");
  EXPECT_EQ(head.status(), 200);
  auto none = publish::ListRestorePins({}, *fx_.store);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto get = Do(h, target);
  EXPECT_EQ(get.body(), "0123456789");
  auto pins = publish::ListRestorePins({}, *fx_.store);
  ASSERT_TRUE(pins.has_value());
  // The pin record outlives the download; by the time ServeHTTP returns its state is already
  // "released".
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].state, "released");
  EXPECT_EQ((*pins)[0].purpose, "browser-read");
  // Chunks gone: the answer is aborted at the first window.
  auto data = fx_.store->List({}, "data");
  ASSERT_TRUE(data.has_value());
  // Removing just the "data" objects from disk leaves the revision's other objects in place, so
  // the failure comes when content is fetched.
  for (const auto& ref : *data) {
    auto p = blobstore::ObjectPath(fx_.store->root(), ref);
    ASSERT_TRUE(p.has_value());
    fs::remove(*p);
  }
  auto broken = Do(h, target);
  EXPECT_TRUE(broken.aborted());
  EXPECT_EQ(broken.body(), "");
  // An aborted answer must give back both kinds of slot, or later requests would run out of them.
  EXPECT_EQ(h.download_slots().free(), 4);
  EXPECT_EQ(h.request_slots().free(), 16);
}

TEST_F(HandlerTest, WaitingDownloadsHoldNoRequestSlot) {
  Handler h = Make();
  // Takes all four download slots, so each file request below has to wait.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.download_slots().Acquire({}));
  base::CancelScope clients{base::Context()};
  std::vector<std::thread> waiting;
  // Sized before the threads start: each thread writes to its own element, and the vector never
  // reallocates under them.
  std::vector<MemoryResponseWriter> writers(16);
  // Sixteen waiters match the sixteen request slots; if waiting kept a request slot, the listing
  // below could get none.
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back([&, i] {
      Request r;
      r.ctx = clients.ctx();
      r.method = "GET";
      r.path = "/file";
      r.raw_query = "revision=" + rev_ + "&path=docs/a.txt";
      h.ServeHTTP(writers[i], r);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto listing = Do(h, "/api/sources");
  // EXPECT rather than ASSERT: returning early here would destroy joinable threads, which
  // terminates the program.
  EXPECT_EQ(listing.status(), 200);
  EXPECT_EQ(h.request_slots().free(), 16);
  // Must come before the joins. The download slots are given back only at the end, so without the
  // cancel the waiters would never finish.
  clients.Cancel();
  for (auto& t : waiting) t.join();
  // Status 0 means nothing was sent to a client that left while waiting.
  for (const auto& w : writers) EXPECT_EQ(w.status(), 0);
  for (int i = 0; i < 4; ++i) h.download_slots().Release();
}

TEST_F(HandlerTest, FilesRouteUnderAFixedRevision) {
  Handler fixed = Make({.revision_id = rev_});
  for (const char* p : {"/files/", "/files/docs", "/files/docs/"}) {
    auto w = Do(fixed, p);
    EXPECT_EQ(w.status(), 200) << p;
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  }
  // This span is the folder bar's text, so the trailing slash of the request is gone from the path
  // by then.
  EXPECT_NE(Do(fixed, "/files/docs/").body().find("<span>docs</span>"),
            std::string::npos);
  auto file = Do(fixed, "/files/docs/a.txt");
  EXPECT_EQ(file.body(), "0123456789");
  EXPECT_EQ(Do(fixed, "/files/nope").body(), "404 page not found\n");
  EXPECT_EQ(Do(fixed, "/files/../x").body(), "invalid path\n");
  Handler open = Make();
  // Without a fixed revision the same path is not a route.
  EXPECT_EQ(Do(open, "/files/docs").status(), 404);
}

}  // namespace
}  // namespace reduvoduvi::browsehttp
