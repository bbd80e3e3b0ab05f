/*
 * Drives the unified web server and checks exact statuses, headers and bodies. Some tests go
 * through a real loopback socket: a helper starts the server on its own thread, sends raw requests
 * and joins the thread at the end. Others build request objects and call the server directly, to
 * compare the non-blocking path with the full one and to watch the order of closing. Recording
 * handlers stand in for the mounted APIs, so a test can see which requests got past the guard and
 * with which credentials. What these handlers and the injected clocks refer to has to outlive the
 * server that calls them.
 */
#include "tessarine/httpserve/server.h"

#include <sys/stat.h>

#include <future>
#include <map>

#include "base/files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/httpserve/test_client.h"

namespace tessarine::httpserve {
namespace {

using internal::httpserve::Listener;
using internal::httpserve::testing::ClientResponse;
using internal::httpserve::testing::Do;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// 31 bytes with no whitespace, so it passes the server's 24..4096 rule for tokens.
const std::string kToken = "test-token-0123456789abcdef-XYZ";
constexpr const char* kErrJson = "application/json; charset=utf-8";

// Puts both strings in unescaped, so neither may hold a quote, backslash or control character.
// Json("usage", "x") gives {"error":{"code":"usage","message":"x"}} plus the newline, which the
// exact body comparisons need.
std::string Json(std::string_view code, std::string_view message) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" +
         std::string(message) + "\"}}\n";
}

// A server on loopback for the life of the test.
class Live {
 public:
  // Checks with EXPECT because the fatal ASSERT macros return from the function and cannot be used
  // in a constructor.
  explicit Live(Options o) {
    auto s = Server::New(base::Context(), std::move(o));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    // Port 0 lets the system pick a free port, so several servers can live at once, as two do in
    // the storage plan test. The real port is read back before the listener moves into its member.
    auto l = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    port_ = l->port();
    listener_ = std::move(*l);
    // The task captures this and uses server_ and listener_, so both must stay in place until the
    // destructor has joined it.
    done_ = std::async(std::launch::async,
                       [this] { return server_->Serve(listener_); });
  }
  ~Live() {
    // Close comes first because it ends the context that Serve runs under. Waiting on done_ before
    // that would block forever. Serve closes the server as well, which is harmless since closing
    // runs once.
    server_->Close();
    base::IgnoreError(done_.get());
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // `extra` holds raw header lines, each ending in CRLF. An empty `host` means the server's own
  // address, so this helper cannot send an empty Host header.
  ClientResponse Send(std::string_view method, std::string_view target,
                      std::string extra = "", std::string host = "",
                      std::string_view body = "") {
    auto r = Do(port_, internal::httpserve::testing::Raw(
                           method, target, host.empty() ? this->host() : host,
                           extra, body));
    EXPECT_TRUE(r.has_value());
    // A failed exchange yields a default response, so the caller's own checks still run after the
    // failure is reported.
    return r.value_or(ClientResponse{});
  }

 private:
  std::unique_ptr<Server> server_;
  Listener listener_;
  int port_ = 0;
  std::future<base::Error> done_;
};

// Returns a whole header line with its CRLF, so that callers can append further lines such as
// Origin directly.
std::string Bearer(const std::string& t = kToken) {
  return "Authorization: Bearer " + t + "\r\n";
}

// Builds a handler that answers with its name and logs one line per call, such as "search
// /api/search/q?x=1 Bearer ...". The "?" is written even when the query is empty. `seen` is kept
// as a bare pointer, so the vector must be declared before the server that holds the handler.
Handler Recorder(std::string name, std::vector<std::string>* seen) {
  return [name, seen](Response& w, const Request& r) {
    seen->push_back(name + " " + r.path + "?" + r.raw_query + " " +
                    r.header.Get("Authorization"));
    w.header.Set("Content-Type", "text/plain");
    w.Write(name);
  };
}

// Sends one GET per row to a server with only the search API mounted. The rows also fix the order
// of the guard: a bad Host gives 400 even with a good token, and an unknown API route without a
// token gives 401 rather than 404. Pages need no token but still obey the Host rule.
TEST(Guard, Table) {
  std::vector<std::string> seen;
  Options o;
  o.token = kToken;
  o.search.handler = Recorder("search", &seen);
  Live s(o);
  // The cookie carries a value derived from the credential, not the token text itself.
  std::string cookie =
      "Cookie: tessarine_session=" +
      webauth::Authority::SessionValue(webauth::Credential{.token = kToken}) +
      "\r\n";
  const std::string h = s.host();
  struct Case {
    const char* name;
    std::string target, host, extra;
    int status;
    std::string body;  // "" = do not check
  } cases[] = {
      {"upper-case localhost", "/api/capabilities", "LOCALHOST:8080", Bearer(),
       400, Json("invalid_host", "use the server's IP address or localhost")},
      {"host name", "/api/capabilities", "example.lan", Bearer(), 400,
       Json("invalid_host", "use the server's IP address or localhost")},
      {"host name on a page", "/space.html", "nas.local", "", 400, ""},
      {"IPv6 host with port", "/api/capabilities", "[::1]:8080", Bearer(), 200,
       ""},
      {"LAN address", "/api/capabilities", "192.168.1.5", Bearer(), 200, ""},
      {"localhost", "/api/capabilities", "localhost:1", Bearer(), 200, ""},
      {"origin on another port", "/api/capabilities", h,
       Bearer() + "Origin: http://127.0.0.1:1\r\n", 403,
       Json("origin", "cross-origin requests forbidden")},
      {"origin with another scheme", "/api/capabilities", h,
       Bearer() + "Origin: https://" + h + "\r\n", 403,
       Json("origin", "cross-origin requests forbidden")},
      {"same origin", "/api/capabilities", h,
       Bearer() + "Origin: http://" + h + "\r\n", 200, ""},
      {"cross-site fetch", "/api/capabilities", h,
       Bearer() + "Sec-Fetch-Site: cross-site\r\n", 403,
       Json("origin", "same-origin requests required")},
      {"same-site fetch", "/api/capabilities", h,
       Bearer() + "Sec-Fetch-Site: same-site\r\n", 403,
       Json("origin", "same-origin requests required")},
      {"same-origin fetch", "/api/capabilities", h,
       Bearer() + "Sec-Fetch-Site: same-origin\r\n", 200, ""},
      {"no credentials", "/api/capabilities", h, "", 401,
       Json("authentication",
            "valid web bearer token or same-origin session required")},
      {"lower-case bearer scheme", "/api/capabilities", h,
       "Authorization: bearer " + kToken + "\r\n", 401, ""},
      {"wrong token", "/api/capabilities", h, Bearer(kToken + "x"), 401, ""},
      {"session cookie", "/api/capabilities", h, cookie, 200, ""},
      {"unknown api route", "/api/nope", h, Bearer(), 404,
       Json("not_found", "unknown Tessarine route")},
      {"unknown api route without token", "/api/nope", h, "", 401, ""},
      {"api not mounted", "/api/space/x", h, Bearer(), 404,
       Json("not_found", "unknown Tessarine route")},
      {"backup not configured", "/api/backup/entries", h, Bearer(), 503,
       Json("not_configured",
            "backup repository is not configured; use --backup-target or "
            "--backup-repository")},
      {"page without pages", "/search.html", h, "", 404,
       "404 page not found\n"},
      {"mounted api", "/api/search/q?x=1", h, cookie, 200, "search"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientResponse r = s.Send("GET", tc.target, tc.extra, tc.host);
    EXPECT_EQ(r.status, tc.status);
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body);
    }
    // A zero result from rfind at position 0 means the body starts with that text. Rows with an
    // empty body skip the content type check along with the body check.
    if (tc.body.rfind("{\"error\"", 0) == 0) {
      EXPECT_EQ(r.Header("Content-Type"), kErrJson);
    }
    // These three headers are checked on refusals as well as on successes, so the guard has to set
    // them before it can turn a request away.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_THAT(r.Header("Content-Security-Policy"),
                HasSubstr("frame-ancestors 'none'"));
    // The 400 rows are left out, so this test sets no caching rule for answers refused by the Host
    // rule.
    if (tc.target.rfind("/api/", 0) == 0 && tc.status != 400) {
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    }
  }
  // The mounted API sees the server's token whatever the client used.
  ASSERT_EQ(seen.size(), 1u);
  // The request in that row carried only the cookie, so the Authorization header seen here was put
  // in by the server.
  EXPECT_EQ(seen[0], "search /api/search/q?x=1 Bearer " + kToken);
}

// The token in the query is wrong and the page is still served, since pages are not authenticated.
// Its presence alone turns on no-store; the same page without the query gets no Cache-Control at
// all.
TEST(Guard, PageWithTokenQueryIsNotCachedAndNotChecked) {
  Options o;
  o.token = kToken;
  o.assets = [](Response& w, const Request&) { w.Write("page"); };
  Live s(o);
  ClientResponse r = s.Send("GET", "/space.html?token=whatever");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "page");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(s.Send("GET", "/space.html").Header("Cache-Control"), "");
}

TEST(Routes, SessionExchangeSetsStrictHttpOnlyCookie) {
  Options o;
  o.token = kToken;
  Live s(o);
  // A valid token does not help here: the method is refused with 405 and an Allow header.
  ClientResponse get = s.Send("GET", "/api/session", Bearer());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(get.body, Json("usage", "session exchange requires POST"));

  ClientResponse post = s.Send("POST", "/api/session", Bearer());
  EXPECT_EQ(post.status, 204);
  std::string c = post.Header("Set-Cookie");
  // MatchesRegex must match the whole string, so the order of the attributes is fixed and nothing
  // may follow SameSite=Strict. Max-Age is 365 days: 365 * 86400 = 31536000 seconds.
  EXPECT_THAT(c, MatchesRegex("tessarine_session=[A-Za-z0-9_-]{43}; Path=/; "
                              "Expires=[A-Z][a-z]{2}, .* GMT; "
                              "Max-Age=31536000; HttpOnly; SameSite=Strict"));
  // "tessarine_session=" is 18 characters long, so the 43-character value starts at index 18.
  std::string value = c.substr(18, 43);
  // Sends the cookie without an Authorization header, to show that the exchanged session is enough
  // by itself.
  EXPECT_EQ(s.Send("GET", "/api/capabilities",
                   "Cookie: tessarine_session=" + value + "\r\n")
                .status,
            200);
}

TEST(Routes, CapabilitiesAndStoragePlanOfALocalSession) {
  Options o;
  o.token = kToken;
  Live s(o);
  ClientResponse caps = s.Send("GET", "/api/capabilities", Bearer());
  EXPECT_EQ(caps.Header("Content-Type"), kErrJson);
  // Compared byte for byte, so the alphabetical order of the keys and the final newline are part
  // of what clients get.
  EXPECT_EQ(caps.body,
            "{\"backup\":{\"available\":false,\"message\":\"未配置备份仓库；"
            "启动时使用 --backup-target 或 --backup-repository。\","
            "\"readOnly\":true,\"reason\":\"not_configured\"},"
            "\"scanStarted\":false,\"schemaVersion\":1,"
            "\"search\":{\"available\":true,\"readOnly\":false},"
            "\"sourceFilesWritable\":false,"
            "\"space\":{\"available\":true,\"reason\":\"\"}}\n");
  ClientResponse post = s.Send("POST", "/api/capabilities", Bearer());
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET");
  // The session is local but has no storage_plan function, which gives 422 rather than 404: the
  // route exists even when the plan does not.
  ClientResponse plan = s.Send("GET", "/api/storage/plan", Bearer());
  EXPECT_EQ(plan.status, 422);
  EXPECT_EQ(
      plan.body,
      Json("unsupported", "storage planning is unavailable for this session"));

  Options p;
  p.token = kToken;
  int calls = 0;
  // Counts its calls, so a cached plan would show up as a second {"n":1}. The server adds the
  // newline itself, and the content type has no charset, unlike the error and capabilities
  // answers.
  p.space.storage_plan = [&]() -> base::Result<std::string> {
    return "{\"n\":" + std::to_string(++calls) + "}";
  };
  Live s2(p);
  EXPECT_EQ(s2.Send("GET", "/api/storage/plan", Bearer()).body, "{\"n\":1}\n");
  ClientResponse again = s2.Send("GET", "/api/storage/plan", Bearer());
  EXPECT_EQ(again.body, "{\"n\":2}\n");
  EXPECT_EQ(again.Header("Content-Type"), "application/json");
}

// Both the Docker handler and the container lookup are supplied, so the refusals below come from
// the read-only flag and not from something left out.
TEST(Routes, ReadOnlySessionRefusesHostWork) {
  std::vector<std::string> seen;
  Options o;
  o.token = kToken;
  o.space.read_only = true;
  o.docker_space.handler = Recorder("docker", &seen);
  o.docker_select = [](const base::Context&, std::string_view,
                       std::string_view) -> base::Result<DockerContainer> {
    return DockerContainer{};
  };
  Live s(o);
  EXPECT_THAT(s.Send("GET", "/api/capabilities", Bearer()).body,
              HasSubstr("\"space\":{\"available\":false,"
                        "\"reason\":\"read_only_target\"}"));
  // No storage_plan function is set either, yet the answer is read_only_target and not
  // unsupported: the read-only check has to come first.
  EXPECT_EQ(s.Send("GET", "/api/storage/plan", Bearer()).body,
            Json("read_only_target",
                 "host storage planning requires a local session"));
  ClientResponse docker = s.Send("GET", "/api/docker-space/views", Bearer());
  EXPECT_EQ(docker.status, 403);
  EXPECT_EQ(docker.body,
            Json("read_only_target", "Docker 空间分析需要本机管理会话"));
  // The entry route has a refusal of its own, distinct from the read_only_target answer that the
  // rest of the Docker prefix gives.
  EXPECT_EQ(s.Send("POST", "/api/docker-space/entry", Bearer(), "", "{}").body,
            Json("unsupported",
                 "Docker entry requires a local administrator session"));
  // A read-only session gives this 405 even to a POST, because entry is turned off there
  // altogether.
  ClientResponse entry = s.Send("POST", "/docker-entry", "", "", "ticket=x");
  EXPECT_EQ(entry.status, 405);
  EXPECT_EQ(entry.body, Json("usage", "entry requires POST"));
  // The Docker handler must not run for any of the requests above.
  EXPECT_TRUE(seen.empty());
}

TEST(Routes, BackupRoutesMapOntoTheBrowsingHandler) {
  std::vector<std::string> seen;
  auto b = std::make_shared<BackupSession>();
  b->mode = "local";
  b->repo_id = "r1";
  b->revision_id = "v1";
  b->browse = Recorder("backup", &seen);
  Options o;
  o.token = kToken;
  o.backup = b;
  Live s(o);
  // The public prefix is rewritten for the browsing handler: /api/backup/file becomes /file, while
  // /api/backup/entries becomes /api/entries. The query is passed on raw, so a%2Fb stays encoded.
  EXPECT_EQ(s.Send("GET", "/api/backup/file?path=a%2Fb", Bearer()).status, 200);
  EXPECT_EQ(s.Send("GET", "/api/backup/entries", Bearer()).status, 200);
  // Backup routes match exactly, so a longer path, the bare prefix and an unknown name all get
  // 404. The count of two below shows that none of them reached the handler.
  for (const char* bad :
       {"/api/backup/entries/x", "/api/backup/", "/api/backup/other"}) {
    EXPECT_EQ(s.Send("GET", bad, Bearer()).body,
              Json("not_found", "unknown backup route"))
        << bad;
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "backup /file?path=a%2Fb Bearer " + kToken);
  EXPECT_EQ(seen[1], "backup /api/entries? Bearer " + kToken);
  // source_id was never set, and it is reported as null instead of being left out.
  EXPECT_THAT(s.Send("GET", "/api/capabilities", Bearer()).body,
              HasSubstr("{\"available\":true,\"mode\":\"local\","
                        "\"readOnly\":true,\"repoID\":\"r1\","
                        "\"revisionID\":\"v1\",\"sourceID\":null}"));
}

TEST(Guard, ExpiredTokenAndUnavailableAuthority) {
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir.has_value());
  std::string state = dir->path() + "/tessarine-web-auth.json";
  base::Time now = base::Time::Date(2026, 5, 1, 10, 0, 0, 0);
  // No explicit token is given, so the authority works from its state file. The clock lambda
  // refers to `now`, which lets the test age the token by changing that variable.
  auto auth = webauth::Authority::Open(base::Context(), "", state,
                                       {.clock = [&] { return now; }});
  ASSERT_TRUE(auth.has_value());
  std::shared_ptr<webauth::Authority> a = std::move(*auth);
  auto first = a->Current(base::Context());
  ASSERT_TRUE(first.has_value());
  Options o;
  o.token = first->token;
  o.auth = a;
  Live s(o);
  EXPECT_EQ(s.Send("GET", "/api/capabilities", Bearer(first->token)).status,
            200);
  // A day later the first token is refused as expired. The request is sent twice, once to check
  // the body and once the status.
  now = now.Add(std::chrono::hours(24));
  EXPECT_EQ(s.Send("GET", "/api/capabilities", Bearer(first->token)).body,
            Json("authentication_expired", "web token is invalid or expired"));
  EXPECT_EQ(s.Send("GET", "/api/capabilities", Bearer(first->token)).status,
            401);
  // A state that cannot be read makes the API unavailable, not open.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  now = now.Add(std::chrono::hours(24));
  EXPECT_EQ(s.Send("GET", "/api/capabilities", Bearer(first->token)).body,
            Json("authentication_unavailable",
                 "web authentication is temporarily unavailable"));
}

// A Docker engine of one container, for the entry routes.
struct FakeDocker {
  DockerContainer c{std::string(64, 'c'), "sig-1", "daemon:1"};
  // Imitates a lookup by id in which an empty signature accepts whatever the container has now.
  // The lambda reads `c` at each call, so a test can change the container between issuing a ticket
  // and redeeming it.
  DockerSelect Select() {
    return [this](const base::Context&, std::string_view id,
                  std::string_view sig) -> base::Result<DockerContainer> {
      if (id != c.id || (!sig.empty() && sig != c.signature)) {
        return base::Fail(base::NewError("container changed"));
      }
      return c;
    };
  }
};

// Runs a server with ticket entry enabled, a fake container and a clock that moves only when a
// test changes now_. Issue obtains a ticket with the web token, and Redeem spends it the way a
// form posted from another site would.
class DockerEntryTest : public ::testing::Test {
 protected:
  DockerEntryTest() {
    Options o;
    o.token = kToken;
    o.docker_select = docker_.Select();
    o.entry_clock = [this] { return now_; };
    o.docker_space.handler = Recorder("docker", &seen_);
    o.search.handler = Recorder("search", &seen_);
    s_ = std::make_unique<Live>(o);
  }
  // `extra` lands just before the closing brace, so a further key has to start with a comma. The
  // defaults match the fake container and the origin that Redeem sends.
  std::string IssueBody(std::string origin = "http://manager:9000",
                        std::string extra = "") {
    return "{\"containerId\":\"" + docker_.c.id +
           "\",\"signature\":\"sig-1\",\"daemonId\":\"daemon:1\","
           "\"origin\":\"" +
           origin + "\"" + extra + "}";
  }
  std::string Issue() {
    ClientResponse r =
        s_->Send("POST", "/api/docker-space/entry", Bearer(), "", IssueBody());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The text up to "ticket": is 32 characters long. Index 32 is the opening quote of the value,
    // so the 43-character ticket starts at 33.
    EXPECT_EQ(r.body.substr(0, 32), "{\"expiresInSeconds\":30,\"ticket\":");
    return r.body.substr(33, 43);
  }
  // Sends neither token nor cookie: the ticket is the only credential. The Origin is not the
  // server's own, so this route is judged by the origin named when the ticket was issued instead
  // of the same-origin rule.
  ClientResponse Redeem(const std::string& ticket,
                        std::string origin = "http://manager:9000") {
    return s_->Send(
        "POST", "/docker-entry",
        "Origin: " + origin +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
        "", "ticket=" + ticket);
  }
  FakeDocker docker_;
  base::Time now_ = base::Time::Date(2026, 5, 1, 10, 0, 0, 0);
  std::vector<std::string> seen_;
  // Declared last and so destroyed first: the server's thread must have ended before the
  // container, clock and log that its handlers use go away.
  std::unique_ptr<Live> s_;
};

TEST_F(DockerEntryTest, RedeemedTicketOpensAScopedDockerSession) {
  std::string ticket = Issue();
  ClientResponse r = Redeem(ticket);
  ASSERT_EQ(r.status, 303) << r.body;
  // The scope travels in the URL fragment, where the colon of "daemon:1" is escaped as %3A.
  EXPECT_EQ(r.Header("Location"),
            "/docker-space.html#daemon=daemon%3A1&docker=" + docker_.c.id);
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  std::string set = r.Header("Set-Cookie");
  ASSERT_THAT(set, HasSubstr("HttpOnly; SameSite=Strict"));
  // Keeps only the name=value pair before the first semicolon, which is what a browser would send
  // back.
  std::string cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  // The same token gives a different cookie value for an entry session, and this is how the server
  // can tell a scoped session from a full one.
  EXPECT_NE(set.substr(18, 43), webauth::Authority::SessionValue(
                                    webauth::Credential{.token = kToken}));

  // The scoped cookie opens the capabilities and the Docker API. Search is refused with 403, and
  // so is issuing tickets, so one entry cannot be used to create others.
  EXPECT_EQ(s_->Send("GET", "/api/capabilities", cookie).status, 200);
  EXPECT_EQ(s_->Send("GET", "/api/docker-space/views", cookie).status, 200);
  ClientResponse search = s_->Send("GET", "/api/search/q", cookie);
  EXPECT_EQ(search.status, 403);
  EXPECT_EQ(search.Header("Content-Type"), kErrJson);
  EXPECT_EQ(s_->Send("POST", "/api/docker-space/entry", cookie, "", IssueBody())
                .status,
            403);
  // Renewing the session keeps it scoped.
  ClientResponse renewed = s_->Send("POST", "/api/session", cookie);
  EXPECT_EQ(renewed.status, 204);
  // Compares the name and value only, 18 + 43 = 61 characters, because the Expires date that
  // follows may differ.
  EXPECT_EQ(renewed.Header("Set-Cookie").substr(0, 61), set.substr(0, 61));
  // One ticket, one entry.
  EXPECT_EQ(Redeem(ticket).body,
            Json("authentication",
                 "entry expired; return to Cranvale and open again"));
  // One call in all: the refused search never reached its handler, and the ticket route is
  // answered by the server itself although it lies under the Docker prefix.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], "docker /api/docker-space/views? Bearer " + kToken);
}

TEST_F(DockerEntryTest, WrongOriginLeavesTicketUnspentAndExpiryEndsIt) {
  std::string ticket = Issue();
  // Origins are compared as exact text, so a trailing slash is already a mismatch. Neither failure
  // uses up the ticket, which is then redeemed once with the right origin.
  for (const char* o : {"http://manager:9000/", "http://manager:9001"}) {
    EXPECT_EQ(Redeem(ticket, o).status, 403) << o;
  }
  EXPECT_EQ(Redeem(ticket).status, 303);

  std::string late = Issue();
  // Exactly 30 seconds is already too late: a ticket issued at 10:00:00 is last good just before
  // 10:00:30.
  now_ = now_.Add(std::chrono::seconds(30));
  EXPECT_EQ(Redeem(late).status, 403);

  // The ticket only in the URL query does not count.
  std::string q = Issue();
  ClientResponse r = s_->Send("POST", "/docker-entry?ticket=" + q,
                              "Origin: http://manager:9000\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\n",
                              "", "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(s_->Send("GET", "/docker-entry").body,
            Json("usage", "entry requires POST"));
  // "%zz" is not a valid percent escape. No Origin is sent either, yet the answer is the form
  // error, so the form is parsed before the origin is judged.
  EXPECT_EQ(s_->Send("POST", "/docker-entry",
                     "Content-Type: application/x-www-form-urlencoded\r\n", "",
                     "ticket=%zz")
                .body,
            Json("usage", "invalid entry form"));
}

// Malformed requests get 400, and well-formed ones that do not match the current container get
// 409. The oversized body is valid JSON followed by spaces, so only its length can refuse it. The
// fake lookup would accept an empty signature, so the server has to reject that itself. It must
// also compare the daemon id, which the lookup is never given.
TEST_F(DockerEntryTest, IssueRefusesBadScopesAndChangedContainers) {
  const std::string bad = Json("usage", "invalid Docker entry scope");
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"origin with slash", IssueBody("http://manager:9000/"), 400},
      {"origin with query", IssueBody("http://manager?x=1"), 400},
      {"origin with user", IssueBody("http://u@manager"), 400},
      {"ftp origin", IssueBody("ftp://manager"), 400},
      {"unknown key", IssueBody("http://manager", ",\"x\":1"), 400},
      {"two values", IssueBody() + "{}", 400},
      {"not json", "ticket please", 400},
      {"over 8192 bytes", IssueBody() + std::string(8200, ' '), 400},
      {"empty signature",
       "{\"containerId\":\"" + docker_.c.id +
           "\",\"signature\":\"\",\"daemonId\":\"daemon:1\","
           "\"origin\":\"http://m\"}",
       400},
      {"other signature",
       "{\"containerId\":\"" + docker_.c.id +
           "\",\"signature\":\"sig-2\",\"daemonId\":\"daemon:1\","
           "\"origin\":\"http://m\"}",
       409},
      {"other daemon",
       "{\"containerId\":\"" + docker_.c.id +
           "\",\"signature\":\"sig-1\",\"daemonId\":\"\","
           "\"origin\":\"http://m\"}",
       409},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientResponse r =
        s_->Send("POST", "/api/docker-space/entry", Bearer(), "", tc.body);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 400) {
      EXPECT_EQ(r.body, bad);
    }
    if (tc.status == 409) {
      EXPECT_EQ(r.body, Json("scope_changed", "Docker entry identity changed"));
    }
  }
  // Unlike the session and capabilities routes, this 405 has no body and no Allow header.
  ClientResponse get = s_->Send("GET", "/api/docker-space/entry", Bearer());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.HasHeader("Allow"));
  EXPECT_EQ(
      s_->Send("POST", "/api/docker-space/entry", "", "", IssueBody()).status,
      401);

  std::string ticket = Issue();
  // The ticket was issued for sig-1. The container changes before the ticket is spent, so the
  // entry is refused instead of opening a different container.
  docker_.c.signature = "sig-2";
  EXPECT_EQ(Redeem(ticket).body,
            Json("scope_changed", "container changed before entry"));
}

TEST_F(DockerEntryTest, BudgetOf128LiveTickets) {
  // The clock stands still during the loop, so all 128 tickets are live when the 129th request is
  // refused.
  for (int i = 0; i < 128; ++i) Issue();
  ClientResponse r =
      s_->Send("POST", "/api/docker-space/entry", Bearer(), "", IssueBody());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Json("busy", "entry ticket budget exhausted"));
  // 31 seconds is past the 30-second life, so the expired tickets no longer count and issuing
  // works again.
  now_ = now_.Add(std::chrono::seconds(31));
  Issue();
}

// A request as the serving loop hands it over.
Request Make(std::string method, std::string target, std::string host,
             std::vector<std::pair<std::string, std::string>> headers) {
  Request r =
      internal::httpserve::testing::MakeRequest(std::move(method), target);
  // Host is added as an ordinary header field, since that is where the Host rule looks for it.
  r.header.Add("Host", host);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

// ServeInline gives exactly ServeHTTP's answer wherever it answers, and
// leaves to ServeHTTP whatever could block: a handler that may, and every
// credential that is not a plain acceptance.
TEST(Inline, SameAnswerAsTheGuardOrDeclined) {
  std::vector<std::string> seen;
  Options o;
  o.token = kToken;
  o.search.handler = Recorder("search", &seen);
  o.assets = [](Response& w, const Request&) { w.Write("page"); };
  // Without this flag the page row would be declined, as the second server below shows with the
  // same kind of handler.
  o.assets_never_block = true;
  // No listener and no thread here: the test calls the server's methods directly.
  auto s = Server::New(base::Context(), o);
  ASSERT_TRUE(s.has_value());
  webauth::Credential cred{.token = kToken};
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields bearer = {{"Authorization", "Bearer " + kToken}};
  const Fields cookie = {
      {"Cookie",
       "tessarine_session=" + webauth::Authority::SessionValue(cred)}};
  const Fields entry = {
      {"Cookie",
       "tessarine_session=" + webauth::Authority::EntrySessionValue(cred)}};
  // Takes the fields by value, so adding a header for one row leaves the shared `bearer` list
  // unchanged.
  auto with = [](Fields f, std::string k, std::string v) {
    f.emplace_back(std::move(k), std::move(v));
    return f;
  };
  const std::string h = "127.0.0.1:8080";
  // `status` is what ServeHTTP must answer, also for rows that ServeInline declines. A missing or
  // wrong credential is declined rather than refused inline, and so is a valid entry session.
  struct Case {
    const char* name;
    std::string method, target, host;
    Fields headers;
    bool answered_inline;
    int status;
  } cases[] = {
      {"capabilities with the token", "GET", "/api/capabilities", h, bearer,
       true, 200},
      {"capabilities with the cookie", "GET", "/api/capabilities", h, cookie,
       true, 200},
      {"capabilities by POST", "POST", "/api/capabilities", h, bearer, true,
       405},
      {"page with a token query",
       "GET",
       "/space.html?token=x",
       h,
       {},
       true,
       200},
      {"host name", "GET", "/api/capabilities", "example.lan", bearer, true,
       400},
      {"cross origin", "GET", "/api/capabilities", h,
       with(bearer, "Origin", "http://127.0.0.1:1"), true, 403},
      {"cross-site fetch", "GET", "/api/capabilities", h,
       with(bearer, "Sec-Fetch-Site", "cross-site"), true, 403},
      {"unknown api route", "GET", "/api/nope", h, bearer, true, 404},
      {"backup not configured", "GET", "/api/backup/entries", h, bearer, true,
       503},
      {"no credentials", "GET", "/api/capabilities", h, {}, false, 401},
      {"wrong token",
       "GET",
       "/api/capabilities",
       h,
       {{"Authorization", "Bearer " + kToken + "x"}},
       false,
       401},
      {"unknown api route without token",
       "GET",
       "/api/nope",
       h,
       {},
       false,
       401},
      {"entry session", "GET", "/api/capabilities", h, entry, false, 200},
      {"entry session out of scope", "GET", "/api/nope", h, entry, false, 403},
      {"session exchange", "POST", "/api/session", h, bearer, false, 204},
      {"storage plan", "GET", "/api/storage/plan", h, bearer, false, 422},
      {"mounted api", "GET", "/api/search/q", h, bearer, false, 200},
      {"docker entry", "POST", "/docker-entry", h, {}, false, 405},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r = Make(tc.method, tc.target, tc.host, tc.headers);
    // Each path writes to its own response. After a decline the inline one is ignored, and
    // ServeHTTP alone gives the answer.
    Response in;
    bool answered = (*s)->ServeInline(in, r);
    EXPECT_EQ(answered, tc.answered_inline);
    Response full;
    (*s)->ServeHTTP(full, r);
    EXPECT_EQ(full.status, tc.status);
    if (answered) {
      EXPECT_EQ(in.status, full.status);
      EXPECT_EQ(in.header.fields(), full.header.fields());
      EXPECT_EQ(in.body, full.body);
    }
  }
  // The mounted API ran once, from ServeHTTP only.
  EXPECT_EQ(seen.size(), 1u);

  // Pages that may block, a read-only session's Docker refusal, and backup
  // routes over a browsing handler.
  Options p;
  // assets_never_block keeps its default of false, so even a page handler that only writes a
  // constant has to be declined.
  p.token = kToken;
  p.assets = [](Response& w, const Request&) { w.Write("page"); };
  p.space.read_only = true;
  p.backup = std::make_shared<BackupSession>();
  p.backup->browse = Recorder("backup", &seen);
  auto ro = Server::New(base::Context(), p);
  ASSERT_TRUE(ro.has_value());
  Response w;
  EXPECT_FALSE((*ro)->ServeInline(w, Make("GET", "/space.html", h, {})));
  EXPECT_FALSE(
      (*ro)->ServeInline(w, Make("GET", "/api/backup/entries", h, bearer)));
  Response docker;
  // The read-only refusal needs no Docker handler and cannot block, so it may be given on the I/O
  // thread.
  EXPECT_TRUE((*ro)->ServeInline(
      docker, Make("GET", "/api/docker-space/x", h, bearer)));
  EXPECT_EQ(docker.status, 403);
  // Still the single call from the first server: declining the backup route must not have run the
  // browsing handler.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Server, NewRefusesBadTokenAndClosesInOrder) {
  Options bad;
  // Five bytes, below the minimum of 24.
  bad.token = "short";
  auto s = Server::New(base::Context(), bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "web token must contain 24..4096 non-whitespace characters");

  // Each close function logs its name. They are assigned in another order than the expected one,
  // so the result shows the order the server itself imposes.
  std::vector<std::string> order;
  Options o;
  o.token = kToken;
  o.search.close = [&] { order.push_back("search"); };
  o.space_api.close = [&] { order.push_back("space"); };
  o.docker_space.close = [&] { order.push_back("docker"); };
  o.backup = std::make_shared<BackupSession>();
  o.backup->close = [&] { order.push_back("backup"); };
  auto ok = Server::New(base::Context(), o);
  ASSERT_TRUE(ok.has_value());
  // Taken before closing, so the check below can see that Close ended this very context.
  base::Context ctx = (*ok)->ctx();
  (*ok)->Close();
  (*ok)->Close();
  EXPECT_TRUE(ctx.Done());
  // Four entries after two calls to Close show that the second call did nothing.
  EXPECT_EQ(order,
            (std::vector<std::string>{"space", "docker", "search", "backup"}));
}

}  // namespace
}  // namespace tessarine::httpserve
