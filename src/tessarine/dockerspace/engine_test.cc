/*
 * Checks the Docker client end to end: a LocalEngine talks over a real Unix socket to a
 * ScriptedEngine, which answers each request path with whatever the test last set for it. A
 * fixture test sets an answer, calls an engine method, and then checks either the decoded value or
 * the coded error. The server's request and connection counters show what really reached the
 * socket, so refusals made before any traffic can be told apart from refusals of an answer. Error
 * texts are compared whole, which ties this code to the exact user-facing messages.
 */
#include "tessarine/dockerspace/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/paths.h"
#include "tessarine/dockerspace/scripted_engine_test.h"

namespace tessarine::dockerspace {
namespace {

using testing::Answer;
using testing::ScriptedEngine;

// Passes as a full container ID: 64 characters, lowercase. InspectGuardsIDs shows that the same
// length in uppercase, or 12 characters of 'a', is refused.
const std::string kID(64, 'a');

std::string TempDir() {
  // mkdtemp writes the chosen suffix into this buffer, so it has to be a writable array and not a
  // string literal. The returned std::string copies it before the array goes out of scope.
  char tmpl[] = "/tmp/dockerspace-engine-XXXXXX";
  return ::mkdtemp(tmpl);
}

struct EngineFixture : ::testing::Test {
  // The server comes first, so the engine is handed the path of a socket that is already being
  // served. A fatal failure in SetUp keeps the test body from running with a null engine.
  void SetUp() override {
    dir = TempDir();
    server = std::make_unique<ScriptedEngine>(dir + "/docker.sock");
    ASSERT_TRUE(server->ok());
    engine = std::make_unique<LocalEngine>(server->path());
  }
  // The server is destroyed before the directory is removed, because its socket lives inside that
  // directory.
  void TearDown() override {
    server.reset();
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(0, ::system(cmd.c_str()));
  }
  std::string dir;
  std::unique_ptr<ScriptedEngine> server;
  std::unique_ptr<LocalEngine> engine;
  base::Context ctx;
};

// A fatal assertion here leaves just this helper, so the calling test carries on after it. Callers
// therefore assert on the result themselves before they ask for its error.
void ExpectCoded(const base::Error& err, std::string_view code,
                 std::string_view message) {
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), code);
  EXPECT_EQ(err.Message(), message);
  // The package error carries no generic code.
  EXPECT_EQ(base::ErrorCode(err), "");
}

TEST(NewEngineTest, RefusesUncleanSocketPaths) {
  // One spelling per rule: relative, doubled slash, trailing slash, and empty.
  for (const char* p : {"var/run/docker.sock", "/var/run//docker.sock",
                        "/var/run/docker.sock/", ""}) {
    auto e = NewEngine(p);
    ASSERT_FALSE(e) << p;
    ExpectCoded(e.error(), "unsupported",
                "Docker 空间分析需要本机 Unix socket");
  }
  EXPECT_TRUE(NewEngine("/var/run/docker.sock"));
}

TEST_F(EngineFixture, InfoChecksLinuxDaemon) {
  // The accepted body carries an unknown "Extra" array, which must be ignored. The refused ones
  // break the OS, the ID and the absolute root directory in turn. Their missing Driver is not the
  // cause, since ConnectionsAreReused succeeds without one.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"ID":"d1","Driver":"overlay2","DockerRootDir":"/var/lib/docker","LoggingDriver":"json-file","OSType":"linux","Extra":[1,2]})",
       true},
      {R"({"ID":"d1","DockerRootDir":"/var/lib/docker","OSType":"windows"})",
       false},
      {R"({"ID":"","DockerRootDir":"/var/lib/docker","OSType":"linux"})",
       false},
      {R"({"ID":"d1","DockerRootDir":"var/lib/docker","OSType":"linux"})",
       false},
  };
  for (const Case& c : cases) {
    server->Set("/info", Answer{200, c.body});
    auto info = engine->GetInfo(ctx);
    if (c.ok) {
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(info->id, "d1");
      EXPECT_EQ(info->driver, "overlay2");
      EXPECT_EQ(info->docker_root_dir, "/var/lib/docker");
      EXPECT_EQ(info->logging_driver, "json-file");
    } else {
      ASSERT_FALSE(info) << c.body;
      ExpectCoded(info.error(), "unsupported",
                  "仅支持本机 Linux Docker 空间分析");
    }
  }
}

TEST_F(EngineFixture, ConnectionsAreReused) {
  server->Set(
      "/info",
      Answer{200, R"({"ID":"d","DockerRootDir":"/d","OSType":"linux"})"});
  // Five calls in a row must share one connection, so an answer has to be consumed in a way that
  // leaves the socket usable for the next request.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine->GetInfo(ctx));
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->RequestCount(), 5);
}

TEST_F(EngineFixture, StatusCodesBecomeCodedErrors) {
  // 401 and 403 share a code and a text, and 404 has its own. The 500 and 409 rows show the
  // fallback, which puts the status number into the message.
  struct Case {
    int status;
    std::string code, message;
  } cases[] = {
      {401, "permission_denied", "Docker 拒绝访问"},
      {403, "permission_denied", "Docker 拒绝访问"},
      {404, "not_found", "容器或镜像已不存在，请重新选择"},
      {500, "unavailable", "Docker 请求失败 (500)"},
      {409, "unavailable", "Docker 请求失败 (409)"},
  };
  for (const Case& c : cases) {
    server->Set("/info", Answer{c.status, "{}"});
    auto info = engine->GetInfo(ctx);
    ASSERT_FALSE(info);
    ExpectCoded(info.error(), c.code, c.message);
  }
}

TEST_F(EngineFixture, BodiesAreDecodedLenientlyUpToTheCap) {
  // A whole value followed by other bytes is accepted.
  server->Set(
      "/containers/json?all=true",
      Answer{200, R"([{"Id":"x1","Names":["/a"]},{"Id":"x2"}] trailing junk)"});
  auto list = engine->List(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "x1");
  EXPECT_EQ((*list)[1].id, "x2");

  // Undecodable, cut by the connection, and longer than 16 MiB.
  std::string huge = "[\"" + std::string(kMaxAnswerBytes, 'x') + "\"]";
  // The raw reply promises 100 body bytes and delivers 7. The huge body is four bytes over the
  // cap: kMaxAnswerBytes of 'x' plus two brackets and two quotes. The last body is valid JSON, but
  // an object where a list is expected.
  const Answer bad[] = {
      Answer{200, "not json"},
      Answer{200, "",
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"Id\":"},
      Answer{200, huge},
      Answer{200, R"({"Id": 5})"},
  };
  for (const Answer& a : bad) {
    server->Set("/containers/json?all=true", a);
    auto l = engine->List(ctx);
    ASSERT_FALSE(l);
    ExpectCoded(l.error(), "unavailable", "Docker 返回无效数据");
  }
}

TEST_F(EngineFixture, InspectGuardsIDs) {
  // Uppercase and short IDs are refused before any request.
  for (const std::string& id : {std::string(64, 'A'), std::string(12, 'a')}) {
    auto r = engine->GetInspect(ctx, id, false);
    ASSERT_FALSE(r);
    ExpectCoded(r.error(), "usage", "需要完整容器 ID");
  }
  // Proves that both refusals above happened locally, without a round trip.
  EXPECT_EQ(server->RequestCount(), 0);

  server->Set("/containers/" + kID + "/json?size=true",
              Answer{200, R"({"Id":")" + std::string(64, 'b') + R"("})"});
  // Passing true adds "?size=true" to the path. The daemon answers with an ID of 'b's to a
  // question about 'a's, so the result is refused even though it decodes.
  auto mismatch = engine->GetInspect(ctx, kID, true);
  ASSERT_FALSE(mismatch);
  ExpectCoded(mismatch.error(), "scope_changed", "Docker 容器身份发生变化");

  server->Set(
      "/containers/" + kID + "/json",
      Answer{200, R"({"Id":")" + kID + R"(","Name":"/web","Image":"sha256:1",
                "State":{"Status":"running"},
                "Mounts":[{"Type":"bind","Source":"/srv","Destination":"/data","RW":true}],
                "GraphDriver":{"Name":"overlay2","Data":{"UpperDir":"/d/upper"}},
                "LogPath":"/l/x.log","HostConfig":{"LogConfig":{"Type":"json-file"},
                "Tmpfs":{"/run":""}},"SizeRw":null})"});
  auto in = engine->GetInspect(ctx, kID, false);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->name, "/web");
  EXPECT_EQ(in->state.status, "running");
  ASSERT_EQ(in->mounts.size(), 1u);
  EXPECT_TRUE(in->mounts[0].rw);
  EXPECT_EQ(in->graph_driver.data.at("UpperDir"), "/d/upper");
  EXPECT_EQ(in->host_config.tmpfs.count("/run"), 1u);
  // A null SizeRw has to stay distinguishable from a measured size of zero.
  EXPECT_FALSE(in->size_rw.has_value());
  EXPECT_EQ(server->Requests().back(), "/containers/" + kID + "/json");
}

TEST_F(EngineFixture, ImageSize) {
  auto bad = engine->ImageSize(ctx, "sha256:abc");
  ASSERT_FALSE(bad);
  ExpectCoded(bad.error(), "usage", "镜像身份无效");
  const std::string image = "sha256:" + kID;
  server->Set("/images/" + image + "/json", Answer{200, R"({"Size":1234})"});
  auto size = engine->ImageSize(ctx, image);
  ASSERT_TRUE(size);
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**size, 1234);
  server->Set("/images/" + image + "/json", Answer{200, R"({})"});
  // An answer without Size gives a present value of 0, not an empty optional.
  EXPECT_EQ(**engine->ImageSize(ctx, image), 0);
}

TEST_F(EngineFixture, SlowAnswersTimeOutAndCancelledScopesWin) {
  // The whole-request limit is 8 s; a shortened one keeps the test fast.
  engine->set_timeout(std::chrono::milliseconds(300));
  // The 2000 ms delay is far above the 300 ms limit, so the timeout fires first even on a slow
  // machine.
  server->Set("/info", Answer{200, "{}", "", std::chrono::milliseconds(2000)});
  auto slow = engine->GetInfo(ctx);
  ASSERT_FALSE(slow);
  ExpectCoded(slow.error(), "unavailable",
              "无法连接本机 Docker，请检查服务和 socket 权限");

  // Cancelling before the call must surface as the plain cancel error with no package code.
  // Callers can then tell a cancelled request from an unreachable daemon.
  base::CancelScope scope(ctx);
  scope.Cancel();
  auto cancelled = engine->GetInfo(scope.ctx());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled));
  EXPECT_EQ(CodeOf(cancelled.error()), "");
}

// Failing to connect gives the same code and text as the timeout above.
TEST(LocalEngineTest, MissingSocketIsUnavailable) {
  LocalEngine e("/nonexistent-dir/docker.sock");
  base::Context ctx;
  auto info = e.GetInfo(ctx);
  ASSERT_FALSE(info);
  ExpectCoded(info.error(), "unavailable",
              "无法连接本机 Docker，请检查服务和 socket 权限");
}

}  // namespace
}  // namespace tessarine::dockerspace
