// The backup browsing handler mounted in the web server and served over a
// real socket: listings, downloads with ranges, and a download whose data
// cannot be read, which the client must see as a broken answer.
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/context.h"
#include "gtest/gtest.h"
#include "internal/httpserve/listener.h"
#include "internal/httpserve/test_client.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/restore/backup_fixture_for_testing.h"
#include "tessarine/cli/serve.h"

namespace tessarine::cli {
namespace {

namespace hs = internal::httpserve;
using hs::testing::ClientResponse;
using hs::testing::Raw;
using hs::testing::TestConn;
using reduvoduvi::restore::testing::BackupFixture;
using reduvoduvi::restore::testing::Pattern;

// The server is configured with this token and Get sends the same one as its bearer token, so
// requests pass the guard.
const std::string kToken(40, 'w');

// Each test gets a fresh backup of two files, mounted through MountBackup in a real server that
// runs on its own thread. Requests go over loopback TCP, so the tests see the bytes and the
// connection drops that a client would see.
class ServedBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.Write("docs/a.txt", "0123456789");
    // Pattern is called again with the same arguments in the tests to rebuild the expected bytes.
    fx_.Write("big.bin", Pattern(2500000, 7));
    auto b = fx_.Backup("src-1");
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    rev_ = b->revision.record.revision_id;
    reduvoduvi::application::Config cfg{.repo_id = "repo-1",
                                        .writer_client_id = "tessarine-web",
                                        .object_id_key = fx_.key};
    auto rt = reduvoduvi::application::Runtime::New({fx_.store}, cfg);
    ASSERT_TRUE(rt.has_value());
    auto session = reduvoduvi::application::NewBrowserSession(
        {}, *rt, std::nullopt, "", false);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    httpserve::Options o;
    o.token = kToken;
    o.backup = MountBackup(*session);
    auto srv = httpserve::Server::New(base::Context(), std::move(o));
    ASSERT_TRUE(srv.has_value());
    server_ = std::move(*srv);
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The chosen number
    // is read back below for the client.
    auto l = hs::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    port_ = l->port();
    listener_ = std::move(*l);
    // Serve blocks until the server is closed, hence the separate thread. It uses server_ and
    // listener_ through this, so both must be in place before the thread starts.
    done_ = std::async(std::launch::async,
                       [this] { return server_->Serve(listener_); });
  }
  // Also runs when SetUp stopped early, so the server and the future may be unset. Close must come
  // before get(), which waits for Serve to return and would otherwise hang.
  void TearDown() override {
    if (server_) server_->Close();
    if (done_.valid()) {
      EXPECT_TRUE(done_.get().ok());
    }
  }
  // Opens a new connection per request and gives nullopt if connecting, sending or reading fails.
  // Lines in `extra` must carry their own CRLF.
  std::optional<ClientResponse> Get(const std::string& target,
                                    const std::string& extra = "") {
    TestConn c;
    if (!c.Connect(port_)) return std::nullopt;
    if (!c.Send(Raw("GET", target, "127.0.0.1",
                    "Authorization: Bearer " + kToken + "\r\n" + extra))) {
      return std::nullopt;
    }
    return c.Read(std::chrono::seconds(20));
  }

  BackupFixture fx_;
  std::string rev_;
  std::unique_ptr<httpserve::Server> server_;
  hs::Listener listener_;
  int port_ = 0;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the listener and server above.
  std::future<base::Error> done_;
};

TEST_F(ServedBackup, ListingsAndDownloadsThroughTheGuard) {
  auto sources = Get("/api/backup/sources");
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->status, 200) << sources->body;
  EXPECT_NE(sources->body.find("\"sourceID\":\"src-1\""), std::string::npos)
      << sources->body;
  // The browsing handler's own policy replaces the guard's.
  EXPECT_EQ(sources->Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors "
            "'none'; base-uri 'none'");

  auto entries = Get("/api/backup/entries?revision=" + rev_ + "&path=docs");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->status, 200);
  EXPECT_NE(entries->body.find("\"Path\":\"docs/a.txt\""), std::string::npos);

  auto whole = Get("/api/backup/file?revision=" + rev_ + "&path=big.bin");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->Header("Content-Length"), "2500000");
  EXPECT_EQ(whole->Header("Content-Disposition"),
            "attachment; filename=big.bin");
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 2.5 million bytes.
  EXPECT_TRUE(whole->body == Pattern(2500000, 7));

  // Both ends of a byte range are inclusive, so 2000000-2000009 is 10 bytes, matching
  // substr(2000000, 10).
  auto part = Get("/api/backup/file?revision=" + rev_ + "&path=big.bin",
                  "Range: bytes=2000000-2000009\r\n");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, Pattern(2500000, 7).substr(2000000, 10));

  auto unknown = Get("/api/backup/entries/x");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body,
            "{\"error\":{\"code\":\"not_found\",\"message\":\"unknown backup "
            "route\"}}\n");
}

TEST_F(ServedBackup, UnreadableDataAbortsTheDownload) {
  auto data = fx_.store->List({}, "data");
  ASSERT_TRUE(data.has_value());
  // Deletes the stored data objects behind the store's back, after the backup and the session were
  // made.
  for (const auto& ref : *data) {
    auto p = reduvoduvi::blobstore::ObjectPath(fx_.store->root(), ref);
    ASSERT_TRUE(p.has_value());
    std::filesystem::remove(*p);
  }
  // The headers went out with the length; the connection then drops, so
  // the client never takes the answer for a whole file.
  TestConn c;
  ASSERT_TRUE(c.Connect(port_));
  ASSERT_TRUE(c.Send(
      Raw("GET", "/api/backup/file?revision=" + rev_ + "&path=docs/a.txt",
          "127.0.0.1", "Authorization: Bearer " + kToken + "\r\n")));
  // No complete response may be read: an answer that ends short of its declared length has to
  // count as a failure.
  EXPECT_FALSE(c.Read(std::chrono::seconds(10)).has_value());
  // The server goes on answering.
  auto after = Get("/api/backup/sources");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace tessarine::cli
