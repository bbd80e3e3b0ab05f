// The instance client against the scripted HTTP server on a unix socket,
// on loopback TCP and over TLS with the tests' CA: endpoint rules, the
// credential file, the error-code table, the 16 MiB bound, the contract
// checks, timeouts, and the peer check against a server of another user.
#include "zodoriduvi/instanceclient/instanceclient.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "peers/peers.h"

namespace zodoriduvi::instanceclient {
namespace {

using tess::peers::HttpRequest;
using tess::peers::HttpResponse;
using tess::peers::ScriptedHttpServer;

// The placeholder stands for success as well as for foreign errors, so a failed comparison prints
// text instead of reading through a null pointer.
std::string CodeOf(const base::Error& err) {
  const ClientError* ce = base::As<ClientError>(err);
  return ce == nullptr ? "<not a client error>" : ce->code();
}

// Nothing has to listen at these endpoints, because New only checks the text and does not connect.
TEST(EndpointTest, Table) {
  struct Case {
    std::string endpoint;
    // An empty err means the endpoint must be accepted. An empty base skips the base URL check, as
    // the socket cases do.
    std::string socket, base, err;
  };
  const std::string loop =
      "instance endpoint must use a local loopback address or unix socket";
  const std::string invalid = "invalid instance endpoint";
  const std::string relative = "unix endpoint must be absolute";
  const Case cases[] = {
      {"unix:///run/q.sock", "/run/q.sock", "", ""},
      {"unix:/run/q.sock", "/run/q.sock", "", ""},
      {"/run/q.sock/", "/run/q.sock/", "", ""},
      {"unix:run/q.sock", "", "", relative},
      {"unix:", "", "", relative},
      {"http://127.0.0.1:8080/", "", "http://127.0.0.1:8080", ""},
      {"https://127.3.4.5", "", "https://127.3.4.5", ""},
      {"HTTP://[::1]:9/", "", "HTTP://[::1]:9", ""},
      {"http://localhost:1", "", "http://localhost:1", ""},
      {"http://LOCALHOST:1", "", "", loop},
      {"http://example.com", "", "", loop},
      {"http://10.0.0.1", "", "", loop},
      {"http://user@127.0.0.1", "", "", invalid},
      {"http://127.0.0.1/?q=1", "", "", invalid},
      {"http://127.0.0.1/#f", "", "", invalid},
      {"http://127.0.0.1/api", "", "", invalid},
      {"ftp://127.0.0.1", "", "", invalid},
      {"http://[::1", "", "", invalid},
  };
  for (const Case& c : cases) {
    auto got = Client::New(c.endpoint, "");
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, since the lines below read the client. The streamed error() is
      // evaluated only when the assertion fails.
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error().Message();
      EXPECT_EQ((*got)->socket_path(), c.socket) << c.endpoint;
      if (!c.base.empty()) {
        EXPECT_EQ((*got)->endpoint(), c.base);
      }
    } else {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_EQ(got.error().Message(), c.err) << c.endpoint;
      EXPECT_EQ(CodeOf(got.error()), "invalid_config") << c.endpoint;
    }
  }
}

// Gives each test its own temporary directory and a socket path in it. The socket itself exists
// only once a test starts a server there.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "instance-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    sock_ = tmp_->path() + "/q.sock";
  }
  // The counter gives each call a new file (cred1, cred2 and so on), so one test can build several
  // clients without overwriting an earlier file.
  std::string Cred(const std::string& body) {
    const std::string p = tmp_->path() + "/cred" + std::to_string(++n_);
    // WriteFile returns an error, so false is success.
    EXPECT_FALSE(base::WriteFile(p, body));
    return p;
  }
  // For tests where the endpoint and credentials are meant to be accepted; a refusal is recorded
  // as a failure and yields null.
  std::unique_ptr<Client> Must(const std::string& endpoint,
                               const std::string& cred = "",
                               ClientOptions o = {}) {
    auto c = Client::New(endpoint, cred, o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // The client does not look at the content type of an answer; it decodes by status and body
  // alone.
  static HttpResponse Json(int status, std::string body) {
    return HttpResponse{
        status, "", {{"Content-Type", "application/json"}}, std::move(body)};
  }
  // Passes the checks of Info: schema version 1, an id, a positive pid, and no writable flag set
  // on the instance or its index.
  static std::string GoodInfo() {
    return R"({"schemaVersion":1,"instanceId":"inst","pid":42,)"
           R"("writable":false,"operations":["query"],"indexes":[)"
           R"({"libraryId":"L","name":"n","resourceId":"r",)"
           R"("rootInstanceId":"root1","generation":3,"writable":false,)"
           R"("querySupported":true}]})";
  }
  // The arguments are pasted in without escaping, so they must be plain text. Answer("i", "root",
  // 7) gives instance "i" with an index at root "root" and generation 7.
  static std::string Answer(const std::string& instance,
                            const std::string& root, uint64_t gen,
                            bool writable = false) {
    return R"({"schemaVersion":1,"instanceId":")" + instance +
           R"(","index":{"libraryId":"L","rootInstanceId":")" + root +
           R"(","generation":)" + std::to_string(gen) + R"(,"writable":)" +
           (writable ? "true" : "false") +
           R"(},"items":[],"nextCursor":"","complete":true})";
  }

  base::Context bg_;
  std::unique_ptr<base::TempDir> tmp_;
  std::string sock_;
  int n_ = 0;
};

// No server is needed, since the file is read in New.
TEST_F(ClientTest, CredentialFileRules) {
  struct Case {
    std::string body, err;
  };
  const std::string bad =
      "invalid credential file; expected authorization/cookie JSON";
  // The "token" case fails because decoding is strict. In the X-Evil case the raw string holds
  // JSON escapes, which turn into a real CR and LF on decoding and fail the header check. In the
  // last case reading stops at 1048576 bytes, long before the "x" behind 2097152 spaces, so what
  // follows "{}" looks blank.
  const Case cases[] = {
      {"{}", ""},
      {R"( {"authorization":"Bearer t","cookie":"s=1"} )", ""},
      {R"({"authorization":"a","token":"x"})", bad},
      {"", bad},
      {"[1]", bad},
      {R"({"authorization":"a\r\nX-Evil: 1"})", bad},
      {"{}{}", "credential file must contain one JSON object"},
      {"{} x", "credential file must contain one JSON object"},
      // A valid object followed by more than the 1 MiB bound holds.
      {"{}" + std::string(2 << 20, ' ') + "x", ""},
  };
  // The body is cut to 40 characters in messages, because the last case is over 2 MiB long.
  for (const Case& c : cases) {
    auto got = Client::New("unix:" + sock_, Cred(c.body));
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.body.substr(0, 40) << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.body.substr(0, 40);
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(CodeOf(got.error()), "invalid_config");
    }
  }
  // A missing file is the platform's error, not a client error.
  auto missing = Client::New("unix:" + sock_, tmp_->path() + "/none");
  // Must stop here on success, as the next lines read the error.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kErrNotExist));
  EXPECT_EQ(base::As<ClientError>(missing.error()), nullptr);
}

// Covers the three spellings of a socket endpoint, the headers sent, and the refusal of answers
// that decode but break the contract.
TEST_F(ClientTest, InfoOverUnixSocketSendsHeadersAndChecksContract) {
  ScriptedHttpServer server(
      [](const HttpRequest&) { return Json(200, GoodInfo()); },
      {.unix_path = sock_});
  // Each spelling gets its own client and credential file and sends one request, which accounts
  // for the three requests counted below.
  for (const std::string& form : {"unix://" + sock_, "unix:" + sock_, sock_}) {
    auto c = Must(form, Cred(R"({"authorization":"Bearer t","cookie":"k=v"})"));
    readprotocol::Info info;
    base::Error err = c->Info(bg_, &info);
    ASSERT_FALSE(err) << form << ": " << err.Message();
    EXPECT_EQ(info.instance_id, "inst");
    ASSERT_EQ(info.indexes.size(), 1u);
    EXPECT_EQ(info.indexes[0].root_instance_id, "root1");
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/local-runtime/v1/search/read-only/info");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("x-vevezuza-read-only"), "1");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].Header("cookie"), "k=v");

  // Without credentials neither header is sent.
  auto plain = Must(sock_, Cred("{}"));
  readprotocol::Info info;
  // This is the fourth request on the same server, so back() below picks it and not one of those
  // with credentials.
  ASSERT_FALSE(plain->Info(bg_, &info));
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  EXPECT_EQ(server.requests().back().headers.count("cookie"), 0u);

  struct Case {
    std::string body, err;
  };
  const std::string contract =
      "instance does not implement the read-only search contract";
  // The first three cases each spoil one required field. In the case with two indexes only the
  // second is writable, which shows that the check goes past the first descriptor.
  const Case cases[] = {
      {R"({"schemaVersion":1,"instanceId":"i","pid":0})", contract},
      {R"({"schemaVersion":2,"instanceId":"i","pid":1})", contract},
      {R"({"schemaVersion":1,"instanceId":"","pid":1})", contract},
      {R"({"schemaVersion":1,"instanceId":"i","pid":1,"writable":true})",
       contract},
      {R"({"schemaVersion":1,"instanceId":"i","pid":1,"indexes":[)"
       R"({"writable":false},{"writable":true}]})",
       "invalid writable descriptor from read-only target"},
      {"not json", "invalid instance response"},
  };
  for (const Case& c : cases) {
    // The handler refers to the loop's case. That holds because Info returns before the iteration
    // ends and the next round installs a new handler.
    server.SetHandler([&](const HttpRequest&) { return Json(200, c.body); });
    base::Error err = plain->Info(bg_, &info);
    EXPECT_EQ(err.Message(), c.err) << c.body;
    EXPECT_EQ(CodeOf(err), "unsupported") << c.body;
  }
}

// Runs over loopback TCP, so it also covers requests without the socket callbacks. The first
// handler is replaced before any request arrives.
TEST_F(ClientTest, StatusTable) {
  ScriptedHttpServer server([](const HttpRequest&) { return Json(200, ""); });
  auto c = Must(server.url("/"));
  struct Case {
    int status;
    std::string body, code;
  };
  // The same status appears with and without a code to show which one decides: a bare 404 is
  // "unsupported", while 404 with "resource_not_found" is "not_found". "garbage" shows that an
  // undecodable error body falls back to the status, and "warming_up" that an unknown code is
  // passed on.
  const Case cases[] = {
      {302, "", "instance_unavailable"},
      {401, "", "authentication"},
      {403, "", "authentication"},
      {404, "", "unsupported"},
      {501, "", "unsupported"},
      {503, "", "instance_unavailable"},
      {500, "garbage", "instance_unavailable"},
      {403, R"({"error":{"code":"capability_denied","message":"no"}})",
       "permission_denied"},
      {404, R"({"error":{"code":"resource_not_found"}})", "not_found"},
      {409, R"({"error":{"code":"search_not_indexed"}})", "not_indexed"},
      {400, R"({"error":{"code":"operation_unsupported"}})", "unsupported"},
      {401, R"({"error":{"code":"local_runtime_unauthorized"}})",
       "authentication"},
      {503, R"({"error":{"code":"warming_up","message":"later"}})",
       "warming_up"},
  };
  for (const Case& cs : cases) {
    server.SetHandler([&](const HttpRequest&) {
      HttpResponse r = Json(cs.status, cs.body);
      // Gives the client somewhere to go, so the check of the targets below would show
      // "/elsewhere" if the redirect were followed.
      if (cs.status == 302) r.headers.push_back({"Location", "/elsewhere"});
      return r;
    });
    readprotocol::Info info;
    base::Error err = c->Info(bg_, &info);
    EXPECT_EQ(CodeOf(err), cs.code) << cs.status << " " << cs.body;
    // The text is built from the mapped code; the "message" sent by the server, such as "no" or
    // "later", does not appear in it.
    EXPECT_EQ(err.Message(), "instance request failed (" +
                                 std::to_string(cs.status) + "): " + cs.code);
  }
  // The redirect was not followed, and the base URL lost its "/".
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, "/api/local-runtime/v1/search/read-only/info");
  }
}

// Tests both sides of the bound: 16777216 bytes must pass and 16777217 must not.
TEST_F(ClientTest, AnswerBoundOfSixteenMebibytes) {
  std::string body = Answer("i", "r", 1);
  // Spaces after the object keep it valid JSON, so only the length changes.
  body.resize(kMaxResponseBytes, ' ');
  ScriptedHttpServer server([&](const HttpRequest&) { return Json(200, body); },
                            {.unix_path = sock_});
  // 16 MiB through a sanitizer build on a busy machine can outlast the
  // usual 10 s; the bound, not the clock, is under test here.
  auto c = Must(sock_, "", {.request_timeout = std::chrono::seconds(300)});
  readprotocol::Response resp;
  // The empty request sets no guards, so the ids in the answer do not matter here.
  base::Error err = c->Query(bg_, {}, &resp);
  EXPECT_FALSE(err) << err.Message();
  // The handler holds body by reference, so the next answer is one byte longer without a new
  // server.
  body.push_back(' ');
  err = c->Query(bg_, {}, &resp);
  EXPECT_EQ(CodeOf(err), "unsupported");
  EXPECT_EQ(err.Message(), "instance response exceeds bounded page size");
}

// Three guards are set once on the request, and the fourth, the generation, comes from each case.
TEST_F(ClientTest, QueryGuards) {
  std::string answer;
  // The handler reads answer by reference; the loop assigns it before each query.
  ScriptedHttpServer server(
      [&](const HttpRequest&) { return Json(200, answer); },
      {.unix_path = sock_});
  auto c = Must(sock_);
  readprotocol::Request req;
  req.operation = "query";
  req.resource_id = "r";
  req.expected_instance_id = "i";
  req.expected_root_instance_id = "root";
  req.expected_library_id = "someone-else";  // carried, never compared
  struct Case {
    std::string answer;
    uint64_t expected_generation;
    std::string code, message;
  };
  // The first case answers generation 7 to an expectation of 0, which means no guard. Each
  // conflict case differs from the request in one value only, so its message names the guard that
  // caught it. The last two break the contract and are refused before any guard is compared.
  const Case cases[] = {
      {Answer("i", "root", 7), 0, "", ""},
      {Answer("i", "root", 7), 7, "", ""},
      {Answer("i", "root", 8), 7, "conflict",
       "generation changed during query"},
      {Answer("j", "root", 7), 7, "conflict", "instance changed during query"},
      {Answer("i", "other", 7), 7, "conflict", "root changed during query"},
      {Answer("i", "root", 7, true), 7, "unsupported",
       "invalid read-only query response"},
      {R"({"schemaVersion":1,"instanceId":""})", 0, "unsupported",
       "invalid read-only query response"},
  };
  for (const Case& cs : cases) {
    answer = cs.answer;
    req.expected_generation = cs.expected_generation;
    readprotocol::Response resp;
    base::Error err = c->Query(bg_, req, &resp);
    if (cs.code.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(CodeOf(err), cs.code) << cs.answer;
      EXPECT_EQ(err.Message(), cs.message) << cs.answer;
    }
  }
  const HttpRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/local-runtime/v1/search/read-only/query");
  // The library id differs from the "L" in the answers and still caused no conflict above; this
  // shows that it is at least sent.
  EXPECT_NE(sent.body.find(R"("expectedLibraryId":"someone-else")"),
            std::string::npos);
}

// Three ways to get no answer: two end in the client's general code, the third in the context's
// own error.
TEST_F(ClientTest, UnreachableSlowAndCancelled) {
  readprotocol::Info info;
  // Nothing listens.
  auto none = Must(sock_);
  // The socket file does not exist yet, so connecting fails at once.
  base::Error err = none->Info(bg_, &info);
  EXPECT_EQ(CodeOf(err), "instance_unavailable");
  EXPECT_EQ(err.Message(), "cannot connect to the selected instance");

  ScriptedHttpServer server(
      [](const HttpRequest&) {
        // Four times the 150 ms limit of the slow client, so the limit runs out well before the
        // answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return Json(200, GoodInfo());
      },
      {.unix_path = sock_});
  auto slow =
      Must(sock_, "", {.request_timeout = std::chrono::milliseconds(150)});
  err = slow->Info(bg_, &info);
  // The context has neither ended nor been cancelled, so the timeout is reported with the client's
  // code and not as a context error.
  EXPECT_EQ(CodeOf(err), "instance_unavailable") << err.Message();

  base::CancelScope scope(bg_);
  // Cancelled before the request starts. Send asks the context before it falls back to the general
  // message, so the caller can tell a cancellation from a dead instance.
  scope.Cancel();
  err = Must(sock_)->Info(scope.ctx(), &info);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
}

TEST_F(ClientTest, HttpsWithTestCaAndProxiesIgnored) {
  tess::peers::TestCA ca;
  std::string why;
  ASSERT_TRUE(tess::peers::MakeTestCA(tmp_->path(), &ca, &why)) << why;
  // The server gets a pointer to ca, which is declared earlier and so outlives it.
  ScriptedHttpServer server(
      [](const HttpRequest&) { return Json(200, GoodInfo()); }, {.tls = &ca});
  // A proxy in the environment must not be used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  readprotocol::Info info;
  auto trusted = Must(server.url(), "", {.ca_file = ca.ca_cert});
  // Succeeds only if the proxy variables are ignored: going through the proxy address would not
  // reach this server.
  base::Error err = trusted->Info(bg_, &info);
  EXPECT_FALSE(err) << err.Message();
  // Without the CA the certificate is not trusted.
  err = Must(server.url())->Info(bg_, &info);
  // A failed certificate check ends the transfer with a libcurl error, so it has the same code as
  // a server that cannot be reached.
  EXPECT_EQ(CodeOf(err), "instance_unavailable");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
}

// A server of another user on the socket gets nothing: the client checks
// the peer right after connecting.
TEST_F(ClientTest, SocketOfAnotherUserIsRefusedBeforeSending) {
  // The child gives up its user before it binds, and creating a socket file needs write permission
  // on the directory.
  ASSERT_EQ(::chmod(tmp_->path().c_str(), 0777), 0);
  // One pipe tells the parent that the child is listening; the other brings back the number of
  // bytes the child received.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once the user id is changed, the process may no longer change its groups.
    // The test has to run with the right to change ids, otherwise the child leaves here with
    // status 2.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready[1], "r", 1);
    // Blocks until the client connects. The connection itself is expected to succeed, since the
    // peer check comes after it.
    int conn = ::accept(fd, nullptr, nullptr);
    // Limits each read to 5 seconds, so the child still reports if the client were to keep the
    // connection open without sending.
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    size_t total = 0;
    // Counts until the client closes, the time limit passes or a read fails; a refusal before
    // sending leaves total at 0.
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    const std::string out = std::to_string(total);
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char c;
  // Waits until the child listens, so the client cannot connect too early. The parent has closed
  // its own write end, so a child that exits early gives end of file and fails the assertion
  // instead of blocking it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The credential gives the client something that must not leak; it would show up in the byte
  // count.
  auto client = Must("unix:" + sock_, Cred(R"({"authorization":"secret"})"));
  readprotocol::Info info;
  base::Error err = client->Info(bg_, &info);
  EXPECT_EQ(CodeOf(err), "instance_unavailable");
  // The exact text matters, because an instance that cannot be reached has the same code.
  EXPECT_EQ(err.Message(), "instance socket belongs to another user");
  char buf[32] = {};
  // One byte is held back so that the zeroed buffer stays terminated. The read waits for the
  // child's report.
  const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "0");  // the server saw nothing
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's status 0 means it got through to its report; 2 stands for a failed change of user
  // and 3 for a failed bind or listen.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace zodoriduvi::instanceclient
