// `tessarine serve` driven from outside: the ready event, the guard over a
// real socket, token rotation and the --timeout stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "gtest/gtest.h"
#include "internal/httpserve/test_client.h"
#include "reduvoduvi/application/identity.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "run_binary.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/scripted_engine_test.h"
#include "zodoriduvi/cli/fake_instance_test.h"

namespace {

using internal::httpserve::testing::ClientResponse;
using internal::httpserve::testing::Do;
using internal::httpserve::testing::Raw;

// One JSON string member of a flat event line ("" when absent).
std::string Member(const std::string& line, const std::string& key) {
  std::string k = "\"" + key + "\":\"";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return line.substr(p, line.find('"', p) - p);
}

// Every directory made by TempDir, removed when the test program ends.
class TempDirs : public ::testing::Environment {
 public:
  // A function-local static is created at its first use, so the list exists whichever static
  // initializer or test asks for it first.
  static std::vector<std::string>& All() {
    static std::vector<std::string> dirs;
    return dirs;
  }
  void TearDown() override {
    for (const std::string& d : All()) std::filesystem::remove_all(d);
  }
};
// Environments have to be registered before RUN_ALL_TESTS, and a namespace-scope initializer runs
// early enough without a main of its own. gtest takes ownership of the object and deletes it, so
// there is no matching delete here.
[[maybe_unused]] const auto* const kTempDirs =
    ::testing::AddGlobalTestEnvironment(new TempDirs);

// The directory is recorded as soon as it exists, so a test that stops at a failed assertion still
// has it removed at the end.
std::string TempDir() {
  char tmpl[] = "/tmp/tess-serve-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  TempDirs::All().push_back(dir);
  return dir;
}

// A running `tessarine serve`, its standard output read line by line.
class ServeProcess {
 public:
  // Standard error goes to `err_file` when given, else to /dev/null.
  explicit ServeProcess(std::vector<std::string> args,
                        const std::string& err_file = "") {
    // Close-on-exec keeps both pipe ends out of the programs started from here. The child's dup2
    // onto descriptor 1 makes a copy without that flag, so its standard output survives the exec.
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string bin = e2e::Bin();
    // args[0] becomes the program path, as argv expects, and the caller's options follow the
    // "serve" command.
    args.insert(args.begin(), {bin, "serve"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = err_file.empty()
                    ? ::open("/dev/null", O_WRONLY)
                    : ::open(err_file.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(err, 2);
      // The pointers refer to the strings in `args`, which stay alive until the exec. execv
      // returns only on failure, and _exit then ends the child without running the test program's
      // exit handlers or flushing its copied buffers; Wait() would report 127.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end above. Otherwise read() would never see the end of the
    // output after the server exits, and Line() would sit out its whole timeout.
    fd_ = out[0];
  }
  ~ServeProcess() {
    // Wait() sets pid_ to -1, and kill(-1, ...) would signal every process this user may signal,
    // so the check is essential. A server still running when a test ends early is killed and
    // reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line of standard output; "" at its end or after `timeout`.
  std::string Line(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // One deadline covers the whole call. A server that sends output in small pieces without a
    // newline cannot extend the wait with each piece.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is checked before poll, because a negative timeout would make poll wait
      // without limit. A poll that fails is treated like a timeout.
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char c[4096];
      ssize_t n = ::read(fd_, c, sizeof(c));
      // At the end of the output, or on an error, an unfinished last line stays in buf_ and is not
      // returned.
      if (n <= 0) return "";
      buf_.append(c, static_cast<size_t>(n));
    }
    // One read may bring several lines. With "a\nb\n" in the buffer this call returns "a" without
    // its newline and leaves "b\n" for the next. A blank line also returns "", which callers
    // cannot tell from the end.
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor neither signals nor waits for a process id the
    // system may have given to another process.
    pid_ = -1;
    // A death by signal is reported the way shells do it, for example 128 + 9 = 137 for SIGKILL,
    // so it cannot be mistaken for a normal exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Call it only before Wait(), while pid_ still names the child. It does not wait for the effect;
  // the tests then read the "stopped" line and collect the exit code.
  void Signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

struct Ready {
  int port = 0;
  std::string host;
  std::string token;
};

Ready ParseReady(const std::string& line) {
  Ready r;
  r.host = Member(line, "listen");
  r.port = std::atoi(r.host.substr(r.host.rfind(':') + 1).c_str());
  std::string url = Member(line, "url");
  r.token = url.substr(url.find("token=") + 6);
  return r;
}

// `extra` is pasted into the request head, so each header in it must end with \r\n. When no answer
// arrives the test is marked failed and an empty response is returned, so callers can go on to
// compare it without a check.
ClientResponse Get(const Ready& r, const std::string& path,
                   const std::string& extra = "") {
  auto res = Do(r.port, Raw("GET", path, r.host, extra));
  EXPECT_TRUE(res.has_value());
  return res.value_or(ClientResponse{});
}

TEST(Serve, JsonRunAnswersWithTokenRefusesWithoutAndStopsAtTimeout) {
  std::string dir = TempDir();
  // Nothing signals this server: it ends by its own 5 second limit, so the requests below have to
  // fit into that time. Its web token file appears beside the file given to --config, where the
  // end of the test looks for it.
  ServeProcess p(
      {"--json", "--timeout", "5s", "--config", dir + "/config.json"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  EXPECT_NE(ready.find("\"tokenMode\":\"automatic\""), std::string::npos);
  EXPECT_NE(ready.find("\"lanURLs\":[]"), std::string::npos);
  Ready r = ParseReady(ready);
  ASSERT_GT(r.port, 0);
  EXPECT_EQ(r.token.size(), 43u);
  // Rebuilding the URL from the parsed parts shows that the address, the default page and the
  // token in the ready event agree.
  EXPECT_EQ(Member(ready, "url"),
            "http://" + r.host + "/space.html?token=" + r.token);

  ClientResponse ok =
      Get(r, "/api/capabilities", "Authorization: Bearer " + r.token + "\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"schemaVersion\":1"), std::string::npos);
  // The same route without the header, so the missing token is the only difference from the 200
  // above.
  ClientResponse refused = Get(r, "/api/capabilities");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"error\":{\"code\":\"authentication\",\"message\":\"valid web "
            "bearer token or same-origin session required\"}}\n");
  // The token is accepted, so the request gets past the guard and fails only because this run has
  // no backup repository. A guard refusal would be 401.
  EXPECT_EQ(
      Get(r, "/api/backup/entries", "Authorization: Bearer " + r.token + "\r\n")
          .status,
      503);

  // A connection held open does not keep the server from stopping.
  internal::httpserve::testing::TestConn idle;
  ASSERT_TRUE(idle.Connect(r.port));
  // Waits for the 5 second limit to pass, well within Line()'s default of 60 seconds. The
  // comparison is exact, so member order counts too.
  EXPECT_EQ(p.Line(),
            "{\"command\":\"tessarine serve\",\"result\":{\"stopped\":"
            "true},\"schemaVersion\":1,\"type\":\"stopped\"}");
  EXPECT_EQ(p.Wait(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/tessarine-web-auth.json").c_str(), &st), 0);
  // The file holds the token, so no other user may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Serve, ExpiredStateTokenIsRenewedAtFirstUse) {
  std::string dir = TempDir();
  const std::string old_token(43, 'o');
  // gmtime gives UTC, matching the literal Z at the end: 0 becomes 1970-01-01T00:00:00Z. Local
  // time here would shift the expiry by the zone's offset.
  auto fmt = [](std::time_t t) {
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return std::string(b);
  };
  // Far enough ahead that a slow start under a loaded sanitizer build
  // still reads the old token first.
  std::time_t expires = std::time(nullptr) + 12;
  {
    // The block closes the stream, so the whole state file is on disk before its mode is changed
    // and the server reads it.
    std::ofstream f(dir + "/tessarine-web-auth.json");
    // Issued 86400 seconds, one day, before it expires, so the file describes a token near the end
    // of its life and not an odd one.
    f << "{\"schemaVersion\":1,\"token\":\"" << old_token
      << "\",\"issuedAt\":\"" << fmt(expires - 86400) << "\",\"expiresAt\":\""
      << fmt(expires) << "\",\"generation\":5,\"automatic\":true}\n";
  }
  ASSERT_EQ(::chmod((dir + "/tessarine-web-auth.json").c_str(), 0600), 0);
  ServeProcess p(
      {"--json", "--timeout", "60s", "--config", dir + "/config.json"});
  Ready r = ParseReady(p.Line());
  // Getting the old token back proves that the state file was read. If the server had made a new
  // token at start, the rest of the test would prove nothing about renewal.
  ASSERT_EQ(r.token, old_token);
  // time() counts whole seconds, so one more is added to be past the expiry. If 3 of the 12
  // seconds are gone, this sleeps 9 + 1 = 10 seconds. If the expiry has already passed by more
  // than a second, the result is negative and sleep_for returns at once.
  std::this_thread::sleep_for(
      std::chrono::milliseconds((expires - std::time(nullptr) + 1) * 1000));
  // This request triggers the renewal but is itself refused, with a code that differs from that of
  // an unknown token. The new token is announced on standard output, not in the answer.
  ClientResponse expired = Get(r, "/api/capabilities",
                               "Authorization: Bearer " + old_token + "\r\n");
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("authentication_expired"), std::string::npos);
  std::string rotated = p.Line();
  EXPECT_NE(rotated.find("\"type\":\"web_token_rotated\""), std::string::npos)
      << rotated;
  EXPECT_NE(rotated.find("\"reason\":\"expired\""), std::string::npos);
  std::string url = Member(rotated, "url");
  // Cut out in the same way as in ParseReady, since the rotation event carries a complete entry
  // URL.
  std::string fresh = url.substr(url.find("token=") + 6);
  EXPECT_NE(fresh, old_token);
  EXPECT_EQ(
      Get(r, "/api/capabilities", "Authorization: Bearer " + fresh + "\r\n")
          .status,
      200);
  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, FailuresExitWithTheirCodes) {
  std::string dir = TempDir();
  // An option error opens nothing: no state file appears.
  e2e::Outcome bad = e2e::RunBinary(
      {"serve", "--json", "--page", "Space", "--config", dir + "/c.json"}, {});
  // Page names are case-sensitive, so "Space" is refused although "space" is in the list. With
  // --json the message is on standard output.
  EXPECT_EQ(bad.exit, 2);
  EXPECT_NE(bad.out.find("--page must be backup|search|space|docker-space"),
            std::string::npos);
  EXPECT_NE(::access((dir + "/tessarine-web-auth.json").c_str(), F_OK), 0);

  // Has to stay alive while the second server starts, because it holds the address that one asks
  // for. It is never waited for; the destructor kills it.
  ServeProcess first(
      {"--json", "--timeout", "20s", "--config", dir + "/c.json"});
  Ready r = ParseReady(first.Line());
  // The session's stores default below the home directory.
  e2e::Outcome busy =
      e2e::RunBinary({"serve", "--listen", r.host, "--config", dir + "/c.json"},
                     {{"HOME", dir}});
  // r.host is the first server's address with its port, so the second cannot listen on it. Only
  // the text up to "listen: " is compared, as the system's reason follows.
  EXPECT_EQ(busy.exit, 10);
  EXPECT_NE(busy.err.find("tessarine serve: io_error: listen: "),
            std::string::npos)
      << busy.err;
}

// The search and space APIs mounted behind the server's guard: the space
// session of --path, a build job through the real scan, a query of what it
// published, and the search state.
TEST(Serve, SpaceAndSearchAPIsAreMounted) {
  std::string dir = TempDir();
  ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0755), 0);
  // The temporary stream closes at the end of the statement, so all 5000 bytes are on disk before
  // the server scans the directory.
  std::ofstream(dir + "/data/a.bin") << std::string(5000, 'a');
  ServeProcess p({"--json", "--timeout", "120s", "--config",
                  dir + "/config.json", "--index-store", dir + "/idx",
                  "--snapshot-store", dir + "/snap", "--path", dir + "/data"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  Ready r = ParseReady(ready);
  std::string snapshot = Member(ready, "snapshot");
  // 9 is the length of "capacity-". The rest of the name is not fixed, so it is taken from the
  // event and reused below.
  EXPECT_EQ(snapshot.substr(0, 9), "capacity-") << ready;
  const std::string auth = "Authorization: Bearer " + r.token + "\r\n";
  // Sends a JSON body with the token. Like Get, it records a missing answer as a failure and
  // returns an empty response.
  auto post = [&](const std::string& path, const std::string& body) {
    auto res =
        Do(r.port, Raw("POST", path, r.host,
                       auth + "Content-Type: application/json\r\n", body));
    EXPECT_TRUE(res.has_value());
    return res.value_or(ClientResponse{});
  };

  ClientResponse state = Get(r, "/api/space/state", auth);
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find("\"selectedName\":\"" + snapshot + "\""),
            std::string::npos)
      << state.body;
  EXPECT_EQ(Get(r, "/api/space/state").status, 401);
  // Unknown paths below /api/space/ are answered in plain text, whereas an unknown route directly
  // below /api/ gets the JSON error checked in the guard test.
  EXPECT_EQ(Get(r, "/api/space/nope", auth).body, "404 page not found\n");

  ClientResponse job = post("/api/space/jobs", R"({"action":"build"})");
  // 202 means accepted only: the build goes on after the answer, which is why the job list is
  // polled below.
  ASSERT_EQ(job.status, 202) << job.body;
  EXPECT_EQ(job.body, "{\"jobID\":\"job-1\"}\n");
  std::string jobs;
  // At most 600 rounds with 100 ms pauses, about 60 seconds plus the requests. The loop ends once
  // no job is running, and the check after it fails both for a job that timed out and for one that
  // ended badly.
  for (int i = 0; i < 600; ++i) {
    jobs = Get(r, "/api/space/jobs", auth).body;
    if (jobs.find("\"state\":\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(jobs.find("\"state\":\"succeeded\""), std::string::npos) << jobs;
  ClientResponse page = Get(r, "/api/space/query", auth);
  EXPECT_EQ(page.status, 200) << page.body;
  // Paths in the answer are relative to the directory given with --path, so the file is plain
  // "a.bin".
  EXPECT_NE(page.body.find("\"path\":\"a.bin\""), std::string::npos)
      << page.body;

  ClientResponse search = Get(r, "/api/search/state", auth);
  EXPECT_EQ(search.status, 200) << search.body;
  EXPECT_NE(search.body.find("\"schemaVersion\":1"), std::string::npos);
  // A complete object followed by one more byte must be refused, not silently cut. This API's
  // errors carry a "details" member, which the guard's errors lack.
  ClientResponse bad = post("/api/search/plan", "{}x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":{\"code\":\"usage\",\"details\":null,\"message\":"
            "\"one JSON object required\"}}\n");

  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// The guard and the server's own routes over a real socket: each refusal
// with its status and JSON, the session cookie exchange, 405 with Allow,
// unknown API routes, backup without a repository and the storage plan.
TEST(Serve, GuardRefusalsSessionCookieAndOwnRoutes) {
  std::string dir = TempDir();
  ASSERT_EQ(::mkdir((dir + "/data").c_str(), 0755), 0);
  ServeProcess p({"--json", "--timeout", "60s", "--config",
                  dir + "/config.json", "--index-store", dir + "/idx",
                  "--snapshot-store", dir + "/snap", "--path", dir + "/data"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  Ready r = ParseReady(ready);
  const std::string bearer = "Authorization: Bearer " + r.token + "\r\n";
  // Gives the exact body of a refusal, newline included. The message is not escaped, so it must
  // contain nothing that JSON would need escaped.
  auto json_error = [](const std::string& code, const std::string& message) {
    return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
           "\"}}\n";
  };
  const std::string origin = "http://" + r.host;
  // Rows of requests sent to the same running server. Those testing the host, origin or method
  // carry the valid token where the route needs one, so the refusal can only come from the part
  // being tested. The "LOCALHOST:1" row asks for a page, showing that the host check is not
  // limited to the API.
  struct Case {
    const char* name;
    // `host` is only the Host header: the connection always goes to the real port. `extra` holds
    // complete header lines.
    std::string method, path, host, extra;
    int status;
    // Left empty when the body should not be compared, as in the row that passes.
    std::string body;
    // Rows that leave it out get an empty string, which means that no Allow value may be sent.
    std::string allow;
  } cases[] = {
      {"host name", "GET", "/api/capabilities", "example.lan", bearer, 400,
       json_error("invalid_host", "use the server's IP address or localhost")},
      {"upper-case localhost", "GET", "/space.html", "LOCALHOST:1", "", 400,
       json_error("invalid_host", "use the server's IP address or localhost")},
      {"foreign origin", "GET", "/api/capabilities", r.host,
       bearer + "Origin: http://127.0.0.1:1\r\n", 403,
       json_error("origin", "cross-origin requests forbidden")},
      {"https origin over http", "GET", "/api/capabilities", r.host,
       bearer + "Origin: https://" + r.host + "\r\n", 403,
       json_error("origin", "cross-origin requests forbidden")},
      {"cross-site fetch", "GET", "/api/capabilities", r.host,
       bearer + "Sec-Fetch-Site: cross-site\r\n", 403,
       json_error("origin", "same-origin requests required")},
      {"lower-case bearer", "GET", "/api/capabilities", r.host,
       "Authorization: bearer " + r.token + "\r\n", 401,
       json_error("authentication",
                  "valid web bearer token or same-origin session required")},
      {"wrong token", "GET", "/api/search/state", r.host,
       "Authorization: Bearer " + std::string(43, 'x') + "\r\n", 401,
       json_error("authentication",
                  "valid web bearer token or same-origin session required")},
      {"unknown api route", "GET", "/api/nope", r.host, bearer, 404,
       json_error("not_found", "unknown Tessarine route")},
      {"session needs POST", "GET", "/api/session", r.host, bearer, 405,
       json_error("usage", "session exchange requires POST"), "POST"},
      {"capabilities needs GET", "POST", "/api/capabilities", r.host, bearer,
       405, json_error("usage", "capabilities requires GET"), "GET"},
      {"plan needs GET", "DELETE", "/api/storage/plan", r.host, bearer, 405,
       json_error("usage", "storage plan requires GET"), "GET"},
      {"backup without a repository", "GET", "/api/backup/sources", r.host,
       bearer, 503,
       json_error("not_configured",
                  "backup repository is not configured; use "
                  "--backup-target or --backup-repository")},
      {"same origin passes", "GET", "/api/capabilities", r.host,
       bearer + "Origin: " + origin + "\r\nSec-Fetch-Site: same-origin\r\n",
       200, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Do(r.port, Raw(tc.method, tc.path, tc.host, tc.extra));
    // A missing answer ends the whole test here, since `res` is dereferenced below. The other
    // checks let the remaining rows run.
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (!tc.body.empty()) {
      EXPECT_EQ(res->body, tc.body);
      EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(res->Header("Allow"), tc.allow);
    // These headers are expected on every row, refusals included, so they must be set before any
    // check can end the request.
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->Header("Referrer-Policy"), "no-referrer");
    EXPECT_NE(res->Header("Content-Security-Policy").find("default-src"),
              std::string::npos);
  }

  // The token buys a cookie; the cookie alone then opens the API.
  auto session = Do(r.port, Raw("POST", "/api/session", r.host, bearer));
  ASSERT_TRUE(session.has_value());
  // The exchange has no body; its whole result is the Set-Cookie header.
  EXPECT_EQ(session->status, 204);
  std::string cookie = session->Header("Set-Cookie");
  // 18 is the length of "tessarine_session=", used again below to cut the value out up to the
  // first semicolon.
  EXPECT_EQ(cookie.substr(0, 18), "tessarine_session=");
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos);
  // The server speaks plain HTTP here, and browsers generally do not send a Secure cookie back
  // over that.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  std::string value = cookie.substr(18, cookie.find(';') - 18);
  EXPECT_EQ(value.size(), 43u);
  // The cookie must hold a session value of its own and not the token itself.
  EXPECT_EQ(value.find(r.token), std::string::npos);
  auto with_cookie = Get(
      r, "/api/capabilities",
      "Cookie: tessarine_session=" + value + "\r\nOrigin: " + origin + "\r\n");
  EXPECT_EQ(with_cookie.status, 200);
  // A value of the right length that was never issued, so a check of the form alone would not pass
  // this.
  EXPECT_EQ(Get(r, "/api/capabilities",
                "Cookie: tessarine_session=" + std::string(43, 'A') + "\r\n")
                .status,
            401);

  // A page address with the token is never cached and needs no token.
  auto page = Get(r, "/space.html?token=" + r.token);
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");

  // The storage plan of the session, as the file system stands now.
  auto plan = Get(r, "/api/storage/plan", bearer);
  EXPECT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(plan.Header("Content-Type"), "application/json");
  // Only the presence of the member is checked, because its value depends on the free space of the
  // machine.
  EXPECT_NE(plan.body.find("\"ready\":"), std::string::npos) << plan.body;

  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// A request still running when --timeout ends the run: its body is still
// arriving; the stop waits for it, the answer goes out, and the run ends
// with "stopped" and 0. One that does not finish within the stop's 5
// seconds is cut, and the run fails with 10.
TEST(Serve, TimeoutStopWaitsForARunningRequest) {
  std::string dir = TempDir();
  ServeProcess p({"--json", "--timeout", "3s", "--config", dir + "/c.json"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  Ready r = ParseReady(ready);
  const std::string body = R"({"locationID":"x"})";
  internal::httpserve::testing::TestConn slow;
  // The request announces the full 18 bytes of `body` but sends only the first 5, {"loc, so the
  // server is still waiting for 13 when its 3 seconds run out.
  ASSERT_TRUE(slow.Connect(r.port));
  ASSERT_TRUE(
      slow.Send("POST /api/search/plan HTTP/1.1\r\nHost: " + r.host +
                "\r\nAuthorization: Bearer " + r.token +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
  // Past the time-out, within the stop's grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  // The pause puts this at least 4.5 seconds after the start, past the 3 second limit but before
  // the 5 seconds of grace end at about 8. Sent earlier it would not meet the stop at all; sent
  // later the request would be cut.
  ASSERT_TRUE(slow.Send(body.substr(5)));
  auto answer = slow.Read(std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  // Any status will do: the test is about an answer arriving, not about what the plan says.
  EXPECT_NE(answer->status, 0);
  // The server is stopping, so it tells the client not to reuse the connection.
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_EQ(p.Line(),
            "{\"command\":\"tessarine serve\",\"result\":{\"stopped\":"
            "true},\"schemaVersion\":1,\"type\":\"stopped\"}");
  EXPECT_EQ(p.Wait(), 0);

  ServeProcess stuck(
      {"--json", "--timeout", "2s", "--config", dir + "/c.json"});
  Ready s = ParseReady(stuck.Line());
  internal::httpserve::testing::TestConn never;
  ASSERT_TRUE(never.Connect(s.port));
  // Announces 100 bytes and sends one, so this request can never finish and the grace period has
  // to run out.
  ASSERT_TRUE(never.Send("POST /api/search/plan HTTP/1.1\r\nHost: " + s.host +
                         "\r\nAuthorization: Bearer " + s.token +
                         "\r\nContent-Length: 100\r\n\r\n{"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck.Wait(), 10);
  // The 2 second limit and 5 seconds of grace make about 7 seconds. The wide bound allows for slow
  // machines and still catches a stop that waits for the client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // The process ending is not enough; the client must also see its connection closed.
  EXPECT_TRUE(never.ClosedWithin(std::chrono::milliseconds(1000)));
}

// Docker entry tickets through the binary over a scripted Docker Engine:
// a ticket issued with the token, redeemed once from its origin for a
// scoped session cookie that opens the Docker routes and nothing else.
TEST(Serve, DockerEntryTicketIssueRedemptionAndScope) {
  std::string dir = TempDir();
  // Plays the Docker Engine on a Unix socket inside the test directory, so no real Docker is
  // needed. It is declared before the server process and therefore outlives it.
  tessarine::dockerspace::testing::ScriptedEngine docker(dir + "/docker.sock");
  ASSERT_TRUE(docker.ok());
  const std::string id(64, 'c');
  docker.Set("/info",
             {200, R"({"ID":"daemon:1","Driver":"overlay2",)"
                   R"("DockerRootDir":"/var/lib/docker",)"
                   R"("LoggingDriver":"json-file","OSType":"linux"})"});
  docker.Set("/containers/json?all=true", {200, "[{\"Id\":\"" + id + "\"}]"});
  // An exited container without mounts or a log file. The same answer serves the plain inspect and
  // the one that asks for sizes, which are separate paths to the scripted engine.
  const std::string inspect =
      "{\"Id\":\"" + id +
      "\",\"Name\":\"/web\",\"Image\":\"sha256:" + std::string(64, 'f') +
      "\",\"State\":{\"Status\":\"exited\"},\"Mounts\":[],"
      "\"GraphDriver\":{\"Name\":\"overlay2\",\"Data\":{}},\"LogPath\":\"\","
      "\"HostConfig\":{\"LogConfig\":{\"Type\":\"json-file\"}}}";
  docker.Set("/containers/" + id + "/json", {200, inspect});
  docker.Set("/containers/" + id + "/json?size=true", {200, inspect});
  tessarine::dockerspace::LocalEngine engine(docker.path());
  // The test runs the same discovery in its own process to learn the container's signature, which
  // it cannot know in advance. It has to read the same scripted answers that the server will read.
  auto selected =
      tessarine::dockerspace::Select(base::Context(), engine, id, "");
  ASSERT_TRUE(selected.has_value()) << selected.error().Message();
  const std::string signature = selected->container.signature;

  ServeProcess p({"--json", "--timeout", "60s", "--config",
                  dir + "/config.json", "--index-store", dir + "/idx",
                  "--snapshot-store", dir + "/snap", "--docker-socket",
                  docker.path()});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  Ready r = ParseReady(ready);
  const std::string bearer = "Authorization: Bearer " + r.token + "\r\n";
  // Not the server's own address: it plays the page elsewhere that sends the user over. The ticket
  // is issued for this origin and has to be redeemed from it.
  const std::string from = "http://127.0.0.1:9";
  // `auth` is a whole header line or empty, so the same request can be tried with the token, with
  // nothing and with the session cookie.
  auto issue = [&](const std::string& auth, const std::string& sig) {
    auto res =
        Do(r.port, Raw("POST", "/api/docker-space/entry", r.host,
                       auth + "Content-Type: application/json\r\n",
                       "{\"containerId\":\"" + id + "\",\"signature\":\"" +
                           sig + "\",\"daemonId\":\"daemon:1\",\"origin\":\"" +
                           from + "\"}"));
    EXPECT_TRUE(res.has_value());
    return res.value_or(ClientResponse{});
  };
  // Sends neither token nor cookie: the ticket in the form and the Origin header are all that lets
  // the caller in.
  auto redeem = [&](const std::string& ticket) {
    auto res = Do(r.port, Raw("POST", "/docker-entry", r.host,
                              "Origin: " + from +
                                  "\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\n",
                              "ticket=" + ticket));
    EXPECT_TRUE(res.has_value());
    return res.value_or(ClientResponse{});
  };

  // The container exists, but the signature is not its current one, which is reported as a
  // conflict and not as a failed login.
  ClientResponse changed = issue(bearer, std::string(64, '0'));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body,
            "{\"error\":{\"code\":\"scope_changed\",\"message\":\"Docker "
            "entry identity changed\"}}\n");
  EXPECT_EQ(issue("", signature).status, 401);
  ClientResponse issued = issue(bearer, signature);
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(issued.Header("Content-Type"), "application/json");
  // The compared text is 32 characters long, the ticket's opening quote is at index 32, and so the
  // ticket itself starts at 33.
  ASSERT_EQ(issued.body.substr(0, 32), "{\"expiresInSeconds\":30,\"ticket\":");
  const std::string ticket = issued.body.substr(33, 43);

  EXPECT_EQ(Get(r, "/docker-entry").status, 405);
  ClientResponse entered = redeem(ticket);
  // 303 makes the browser continue with a GET, so the form is not posted again. The colon in
  // "daemon:1" appears as %3A in the address, and the part after # is never sent to a server.
  ASSERT_EQ(entered.status, 303) << entered.body;
  EXPECT_EQ(entered.Header("Location"),
            "/docker-space.html#daemon=daemon%3A1&docker=" + id);
  EXPECT_EQ(entered.Header("Cache-Control"), "no-store");
  std::string cookie = entered.Header("Set-Cookie");
  ASSERT_EQ(cookie.substr(0, 18), "tessarine_session=");
  std::string value = cookie.substr(18, cookie.find(';') - 18);
  // The very same ticket and origin as a moment ago, so the refusal can only come from its having
  // been used.
  ClientResponse spent = redeem(ticket);
  EXPECT_EQ(spent.status, 403);
  EXPECT_EQ(spent.body,
            "{\"error\":{\"code\":\"authentication\",\"message\":\"entry "
            "expired; return to Cranvale and open again\"}}\n");

  // The scoped session opens the Docker page's routes only.
  const std::string scoped = "Cookie: tessarine_session=" + value + "\r\n";
  EXPECT_EQ(Get(r, "/api/capabilities", scoped).status, 200);
  ClientResponse state = Get(r, "/api/docker-space/state", scoped);
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find(id), std::string::npos) << state.body;
  // Uses the full token, so that the 404 comes from the route and not from the limits of the
  // scoped session.
  EXPECT_EQ(Get(r, "/api/docker-space/nope", bearer).body,
            "404 page not found\n");
  EXPECT_EQ(Get(r, "/api/storage/plan", scoped).status, 200);
  for (const char* path :
       {"/api/search/state", "/api/space/state", "/api/backup/sources"}) {
    SCOPED_TRACE(path);
    // 403 and not 401: the session is known, but these routes lie outside what it may open.
    EXPECT_EQ(Get(r, path, scoped).status, 403);
  }
  // The scoped session cannot issue further tickets, so it cannot extend itself beyond its own
  // lifetime.
  EXPECT_EQ(issue(scoped, signature).status, 403);

  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// Backup browsing through the binary: a repository written by the real
// backup run, opened with --backup-target; its sources, a directory and a
// file with a byte range through /api/backup/, reported in capabilities.
TEST(Serve, BackupTargetIsBrowsedThroughTheApi) {
  std::string dir = TempDir();
  ASSERT_EQ(::mkdir((dir + "/src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/src/docs").c_str(), 0755), 0);
  std::ofstream(dir + "/src/docs/a.txt") << "0123456789";
  std::string rev;
  {
    // The block ends the writer before the server opens the same repository. Only the revision id
    // is carried out of it, for the requests below.
    auto store = reduvoduvi::blobstore::NewLocalStore(dir + "/repo");
    // The repository gets its identity before the runtime is opened on it. "repo-web" is the id
    // that the capabilities answer must report later.
    auto id = reduvoduvi::application::EnsureRepositoryIdentity(
        {}, store.get(), {.repo_id = "repo-web", .object_id_key = "web-key"});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto rt = reduvoduvi::application::OpenRuntime({}, {store, nullptr}, "",
                                                   "e2e-writer", nullptr);
    ASSERT_FALSE(rt.error) << rt.error.Message();
    auto b = rt.runtime->Backup(
        {}, {.source_dir = dir + "/src", .source_id = "docs"});
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    rev = b->revision.record.revision_id;
    base::IgnoreError(rt.runtime->Close());
  }
  // A source without a repository is refused before anything opens.
  e2e::Outcome bad = e2e::RunBinary({"serve", "--json", "--backup-source-id",
                                     "docs", "--config", dir + "/c.json"},
                                    {{"HOME", dir}});
  // A usage error with --json, so the message is looked for on standard output.
  EXPECT_EQ(bad.exit, 2);
  EXPECT_NE(bad.out.find("backup source/revision requires --backup-target or "
                         "--backup-repository"),
            std::string::npos)
      << bad.out;

  ServeProcess p({"--json", "--timeout", "60s", "--config",
                  dir + "/config.json", "--index-store", dir + "/idx",
                  "--snapshot-store", dir + "/snap", "--backup-target",
                  dir + "/repo"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  EXPECT_NE(ready.find("\"backupConfigured\":true"), std::string::npos);
  Ready r = ParseReady(ready);
  const std::string bearer = "Authorization: Bearer " + r.token + "\r\n";
  ClientResponse caps = Get(r, "/api/capabilities", bearer);
  EXPECT_NE(caps.body.find("\"backup\":{\"available\":true"), std::string::npos)
      << caps.body;
  EXPECT_NE(caps.body.find("\"repoID\":\"repo-web\""), std::string::npos);
  ClientResponse sources = Get(r, "/api/backup/sources", bearer);
  EXPECT_EQ(sources.status, 200) << sources.body;
  EXPECT_NE(sources.body.find("\"sourceID\":\"docs\""), std::string::npos)
      << sources.body;
  // The path is relative to the backed-up source directory, not to the file system, so "docs"
  // stands for src/docs.
  ClientResponse entries =
      Get(r, "/api/backup/entries?revision=" + rev + "&path=docs", bearer);
  EXPECT_EQ(entries.status, 200) << entries.body;
  EXPECT_NE(entries.body.find("\"Path\":\"docs/a.txt\""), std::string::npos)
      << entries.body;
  // Both ends of a byte range are included: 2-5 of "0123456789" is four bytes, "2345". 206 shows
  // that a part was sent and not the whole file.
  ClientResponse part =
      Get(r, "/api/backup/file?revision=" + rev + "&path=docs/a.txt",
          bearer + "Range: bytes=2-5\r\n");
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body, "2345");
  // Having a repository does not open these routes: without the token the guard still answers 401.
  EXPECT_EQ(Get(r, "/api/backup/sources").status, 401);

  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// An attached instance as the target: serve probes it, opens the search
// page, answers its locations and a query through /api/search/ from the
// instance, and refuses the host's capacity and Docker work.
TEST(Serve, OwnerTargetSearchesTheAttachedInstance) {
  std::string dir = TempDir();
  zodoriduvi::cli::testing::FakeInstance instance(dir + "/a.sock",
                                                  {.id = "inst-a"});
  // Shared by the attach command, which stores the instance there as "home", and by the servers
  // below, which look the name up in "quillora:home".
  const std::string config = dir + "/config.json";
  e2e::Outcome attached =
      e2e::RunBinary({"instance", "attach", "--endpoint", instance.endpoint(),
                      "--name", "home", "--config", config, "--json"},
                     {{"HOME", dir}});
  // Everything below needs the stored instance, so the test stops here if attaching failed.
  ASSERT_EQ(attached.exit, 0) << attached.out << attached.err;
  // Not attached under this name: refused before anything listens.
  e2e::Outcome unknown = e2e::RunBinary(
      {"serve", "--json", "--config", config, "--target", "quillora:nope"},
      {{"HOME", dir}});
  EXPECT_EQ(unknown.exit, 4) << unknown.out;
  EXPECT_NE(unknown.out.find("\"code\":\"not_found\",\"message\":\"instance "
                             "not attached; use instance attach\""),
            std::string::npos)
      << unknown.out;

  // Attaching may already have contacted the instance, so only requests beyond this count can be
  // credited to the server's start.
  const size_t before = instance.requests();
  // Local stores are no owner setting: none is given.
  ServeProcess p({"--json", "--timeout", "60s", "--config", config, "--target",
                  "quillora:home"});
  std::string ready = p.Line();
  ASSERT_NE(ready.find("\"type\":\"ready\""), std::string::npos) << ready;
  // The instance was probed before the server announced itself.
  EXPECT_GT(instance.requests(), before);
  Ready r = ParseReady(ready);
  // With an instance as the target the entry page is the search page, not the space page used for
  // the local host.
  EXPECT_EQ(Member(ready, "url"),
            "http://" + r.host + "/search.html?token=" + r.token);
  EXPECT_NE(ready.find("\"storage\":null"), std::string::npos) << ready;
  const std::string auth = "Authorization: Bearer " + r.token + "\r\n";

  ClientResponse state = Get(r, "/api/search/state", auth);
  ASSERT_EQ(state.status, 200) << state.body;
  base::Result<base::JsonValue> v = base::ParseJson(state.body);
  ASSERT_TRUE(v.has_value()) << state.body;
  const base::JsonValue* locations = v->Find("locations");
  ASSERT_NE(locations, nullptr);
  // Must hold before the first element is taken below, so a failure ends the test here.
  ASSERT_EQ(locations->elements().size(), 1u) << state.body;
  const base::JsonValue& loc = locations->elements()[0];
  // The id is the target followed by the library: "quillora:home" and "lib1".
  EXPECT_EQ(loc.Find("id")->text(), "quillora:home:lib1");
  EXPECT_EQ(loc.Find("target")->text(), "quillora:home");
  // Sent back as expectedScope in the query, by which the server can tell whether the location is
  // still the one the client saw.
  const std::string scope = loc.Find("scope")->text();

  auto query = [&](const std::string& body) {
    auto res =
        Do(r.port, Raw("POST", "/api/search/query", r.host,
                       auth + "Content-Type: application/json\r\n", body));
    EXPECT_TRUE(res.has_value());
    return res.value_or(ClientResponse{});
  };
  ClientResponse page =
      query(R"({"locationID":"quillora:home:lib1","expectedScope":")" + scope +
            R"(","query":"jpg"})");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"path\":\"a.jpg\""), std::string::npos)
      << page.body;
  // The instance answered the query itself.
  bool posted = false;
  for (const auto& req : instance.request_log()) {
    posted = posted || req.method == "POST";
  }
  EXPECT_TRUE(posted);
  // Same location and query as before with only the scope changed, so the 409 is due to the scope
  // alone.
  ClientResponse stale =
      query(R"({"locationID":"quillora:home:lib1","expectedScope":"x",)"
            R"("query":"jpg"})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.body.find("\"code\":\"scope_changed\""), std::string::npos)
      << stale.body;

  // A read-only owner session does no capacity or Docker work here.
  for (const char* path : {"/api/storage/plan", "/api/docker-space/state"}) {
    SCOPED_TRACE(path);
    // The token is valid and the guard lets it through, so the 403 comes from the read-only
    // target.
    ClientResponse refused = Get(r, path, auth);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("read_only_target"), std::string::npos)
        << refused.body;
  }

  p.Signal(SIGTERM);
  EXPECT_NE(p.Line().find("\"type\":\"stopped\""), std::string::npos);
  EXPECT_EQ(p.Wait(), 0);
}

// The web token reaches no log line: serve writes nothing with it to
// standard error whichever way a request carries it (header, cookie, page
// query, Docker entry, a wrong token), and on standard output it appears
// only in the entry URL lines.
TEST(Serve, TokenAppearsOnlyInEntryURLLines) {
  std::string dir = TempDir();
  const std::string err_file = dir + "/stderr.txt";
  ServeProcess p(
      {"--timeout", "60s", "--config", dir + "/config.json", "--index-store",
       dir + "/idx", "--snapshot-store", dir + "/snap"},
      err_file);
  std::vector<std::string> lines;
  // Without --json the start is several lines of text. Reading stops at the last one expected,
  // since one more Line() would wait its full 60 seconds on a quiet server. rfind(..., 0) == 0
  // tests for a prefix.
  for (std::string line = p.Line(); !line.empty(); line = p.Line()) {
    lines.push_back(line);
    if (line.rfind("No scan or backup started.", 0) == 0) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.front().rfind("Tessarine: http://127.0.0.1:", 0), 0u)
      << lines.front();
  const std::string url = lines.front().substr(11);
  Ready r;
  r.host = url.substr(7, url.find('/', 7) - 7);
  r.port = std::atoi(r.host.substr(r.host.rfind(':') + 1).c_str());
  r.token = url.substr(url.find("token=") + 6);
  ASSERT_EQ(r.token.size(), 43u);

  const std::string bearer = "Authorization: Bearer " + r.token + "\r\n";
  // Has the length of a real token, and its uniform text is easy to find in the error output at
  // the end.
  const std::string wrong(43, 'w');
  EXPECT_EQ(Get(r, "/api/capabilities", bearer).status, 200);
  EXPECT_EQ(Get(r, "/space.html?token=" + r.token).status, 200);
  // A token in the query opens a page but never the API, which wants the header or a session
  // cookie.
  EXPECT_EQ(Get(r, "/api/capabilities?token=" + r.token).status, 401);
  EXPECT_EQ(Get(r, "/api/nope?token=" + r.token, bearer).status, 404);
  EXPECT_EQ(
      Get(r, "/api/capabilities", "Authorization: Bearer " + wrong + "\r\n")
          .status,
      401);
  // The right token without the word "Bearer" is refused, and this malformed header must not end
  // up in a log either.
  EXPECT_EQ(
      Get(r, "/api/capabilities", "Authorization: " + r.token + "\r\n").status,
      401);
  auto session = Do(r.port, Raw("POST", "/api/session", r.host, bearer));
  ASSERT_TRUE(session.has_value());
  std::string cookie = session->Header("Set-Cookie");
  // Keeps only the name and value, dropping attributes such as Path, which do not belong in a
  // Cookie header.
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(Get(r, "/api/capabilities", "Cookie: " + cookie + "\r\n").status,
            200);
  // The token is not a session value, so it is refused in the cookie although it is valid in the
  // header.
  EXPECT_EQ(Get(r, "/api/capabilities",
                "Cookie: tessarine_session=" + r.token + "\r\n")
                .status,
            401);
  EXPECT_EQ(
      Get(r, "/api/search/state", "Cookie: tessarine_session=" + wrong + "\r\n")
          .status,
      401);
  // The token posted as a ticket must not be taken for one; any answer but the redirect of a
  // successful entry will do.
  auto entry = Do(r.port, Raw("POST", "/docker-entry", r.host,
                              "Content-Type: "
                              "application/x-www-form-urlencoded\r\n",
                              "ticket=" + r.token));
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(entry->status, 303);
  // The host check refuses this request while both its URL and its header carry the token, so this
  // early exit is covered as well.
  auto bad_host = Do(r.port, Raw("GET", "/api/capabilities?token=" + r.token,
                                 "example.lan", bearer));
  ASSERT_TRUE(bad_host.has_value());
  EXPECT_EQ(bad_host->status, 400);

  p.Signal(SIGINT);
  // Reads on to the end of the output before waiting, so the server cannot block on a full pipe,
  // and the lines printed while stopping are checked too.
  for (std::string line = p.Line(); !line.empty(); line = p.Line()) {
    lines.push_back(line);
  }
  EXPECT_EQ(p.Wait(), 0);
  for (const std::string& line : lines) {
    // Lines without the token may say anything; those with it must be one of the two kinds of
    // entry URL line.
    if (line.find(r.token) == std::string::npos) continue;
    EXPECT_TRUE(line.rfind("Tessarine: ", 0) == 0 ||
                line.rfind("LAN: ", 0) == 0)
        << line;
  }
  std::ifstream in(err_file);
  // Read after the process has ended, so the file also holds whatever was written during the stop.
  std::string err((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  EXPECT_EQ(err.find(r.token), std::string::npos) << err;
  EXPECT_EQ(err.find(wrong), std::string::npos) << err;
}

}  // namespace
