// The search API over a real path session (real trees, a real index store
// directory) called directly with built requests. A gate in front of the
// workspace's resolution holds job workers (never a request) so
// that jobs stay running for as long as a test needs.
#include "zodoriduvi/searchhttp/searchhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "internal/httpserve/test_client.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/searchapp/contract.h"
#include "zodoriduvi/searchapp/session.h"

namespace zodoriduvi::searchhttp {
namespace {

using internal::httpserve::Request;
using internal::httpserve::Response;

// Content type the tests expect on JSON answers, successes and coded errors alike; an unrouted
// path answers in plain text instead.
constexpr std::string_view kJSON = "application/json; charset=utf-8";

// Holds workers inside the workspace until opened (or their job ends).
struct Gate {
  // Guards `open`. `waiting` is atomic so that WaitHeld can poll it without taking this mutex.
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> waiting{0};

  void Close() {
    std::lock_guard<std::mutex> l(mu);
    open = false;
  }
  // The flag changes under the mutex, so a worker between testing `open` and going to sleep cannot
  // miss the wakeup. The notify wakes all waiters, since several workers may be held at once.
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Blocks the calling worker until the gate opens or its context ends. The deadline is what tells
  // a worker from a request: a request's context has none, so planning or querying through the
  // same workspace passes straight through even while the gate is shut.
  base::Error Pass(const base::Context& ctx) {
    // Only job workers run with a deadline (their timeout).
    if (!ctx.Deadline()) return {};
    std::unique_lock<std::mutex> l(mu);
    ++waiting;
    // Returns true once `open` holds and false when the context ended first. The false case hands
    // the context's error to the resolver, which is how a canceled or timed-out job gets out of a
    // gate that stays shut.
    bool ok = ctx.WaitFor(l, cv, [&] { return open; });
    --waiting;
    return ok ? base::Error() : ctx.Err();
  }
};

// Gives each test its own temporary data tree and index store. A test adds files with File, builds
// the server with Make, and then talks to it through Call and the helpers on top of it. Make has
// to come before those helpers, because they use `server_` and `location_`.
class SearchHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "searchhttp-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    dir_ = *clistore::Canonical(tmp_->path());
    data_ = dir_ + "/data";
    store_ = dir_ + "/store";
    // Both names contain "s", the query of the jobs whose results do not matter, and neither path
    // contains "f", so the tests that count matches for "f1" or "f" see only the files they add.
    File("media/song.mp3", 4);
    File("docs/notes.txt", 2);
  }
  void TearDown() override {
    // Several tests end with the gate shut and workers held. Opening it first lets those workers
    // go on, so the join inside Close does not rest on cancellation alone. `server_` is null if a
    // test never reached Make, and a test that already called Close is unaffected because Close
    // runs once.
    gate_.Open();
    if (server_) server_->Close();
  }
  // Creates a file of `size` bytes below the data root, with its parent directories. A failed
  // assertion leaves only this helper, not the test that called it.
  void File(const std::string& rel, size_t size) {
    const std::string p = data_ + "/" + rel;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(p)));
    ASSERT_FALSE(base::WriteFile(p, std::string(size, 'x')));
  }
  // Builds the server over a real session whose resolve step is wrapped by the gate, and remembers
  // the first location for On. The workspace in `o` is overwritten; other options, such as
  // `max_jobs`, are kept.
  Server& Make(Options o = {}) {
    searchapp::Workspace ws =
        searchapp::NewSession({.index_store = store_, .root = data_});
    // The original function is copied out before the member is replaced. The wrapper calls this
    // copy; calling `ws.resolve` by reference instead would make it call itself.
    auto resolve = ws.resolve;
    Gate* gate = &gate_;
    ws.resolve =
        [resolve, gate](
            const base::Context& ctx,
            const searchapp::Request& r) -> base::Result<searchapp::Binding> {
      if (base::Error err = gate->Pass(ctx)) return base::Fail(err);
      return resolve(ctx, r);
    };
    o.workspace = ws;
    if (!o.now) {
      // Job times come from `clock_`, which stands still until a test moves it, so nothing expires
      // by accident. It has no lock: tests move it only after Finished has returned for every job
      // they started.
      o.now = [this] { return clock_; };
    }
    auto s = Server::New(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto locs = ws.locations(base::Context());
    EXPECT_TRUE(locs && !locs->empty());
    location_ = (*locs)[0];
    return *server_;
  }
  // Runs one request through the server on the calling thread, with no socket involved. `target`
  // may carry a query string, as in "/api/search/results?job=search-1".
  Response Call(std::string method, std::string target, std::string body = "") {
    Request r =
        internal::httpserve::testing::MakeRequest(std::move(method), target);
    r.body = std::move(body);
    Response w;
    server_->ServeHTTP(w, r);
    return w;
  }
  // The request naming the data location, as JSON members.
  std::string On(const std::string& extra = "") const {
    // `extra` is pasted in before the closing brace, so it must be empty or start with a comma,
    // like `,"query":"song"`.
    return R"({"locationID":")" + location_.id + R"(","expectedScope":")" +
           location_.scope + "\"" + extra + "}";
  }
  std::string ScanJob(const std::string& query, const std::string& extra = "") {
    // `query` lands inside the nested request, while `extra` lands beside it in the outer object,
    // where job limits such as `,"maxResults":5` belong. Neither is escaped, so a query with
    // quotes or backslashes would need escaping by the caller.
    return R"({"action":"scan","request":)" +
           On(R"(,"mode":"contains","query":")" + query + "\"") + extra + "}";
  }
  // Posts a job that is expected to be accepted and returns its ID. On a refusal it records a
  // failure and returns an empty string, so the test goes on.
  std::string Accept(const std::string& body) {
    Response w = Call("POST", "/api/search/jobs", body);
    EXPECT_EQ(w.status, 202) << w.body;
    auto v = base::ParseJson(w.body);
    if (!v || v->Find("jobID") == nullptr) return "";
    return v->Find("jobID")->text();
  }
  // Reads the job record from the results answer, so it also requires that the job is still
  // retained: an expired or evicted job fails the status check here.
  base::JsonValue JobOf(const std::string& id) {
    Response w = Call("GET", "/api/search/results?job=" + id);
    EXPECT_EQ(w.status, 200) << w.body;
    auto v = base::ParseJson(w.body);
    EXPECT_TRUE(v);
    return *v->Find("job");
  }
  // Waits until the job has left "running".
  base::JsonValue Finished(const std::string& id) {
    // Polls up to 2000 times with 5 ms pauses, about 10 seconds, and then fails the test rather
    // than hanging it. Any state other than "running" counts as finished, so callers check which
    // one it was.
    for (int i = 0; i < 2000; ++i) {
      base::JsonValue j = JobOf(id);
      if (j.Find("state")->text() != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }
  // Acceptance only means that a job was scheduled. This waits until at least `n` workers really
  // sit in the gate, so that a following cancel meets a worker blocked there.
  void WaitHeld(int n) {
    for (int i = 0; i < 2000 && gate_.waiting.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(gate_.waiting.load(), n);
  }
  // Builds the exact error body, with its keys in alphabetical order, null details and the
  // trailing newline. The message goes through the JSON encoder so that it is escaped as the
  // server's is.
  static std::string Err(std::string_view code, std::string_view message) {
    return R"({"error":{"code":")" + std::string(code) +
           R"(","details":null,"message":)" +
           *base::MarshalJson(std::string(message)) + "}}\n";
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_, data_, store_;
  Gate gate_;
  base::Time clock_ = base::Time::Unix(1700000000);
  // Declared after `gate_` and `clock_`, so it is destroyed before them. The wrapped resolver and
  // the clock function point at those members and must not outlive them.
  std::unique_ptr<Server> server_;
  searchapp::Location location_;
};

// Routes match the whole path: a trailing slash or an extra segment is a plain-text 404, while a
// known path with the wrong method is a JSON 405 with an Allow header.
TEST_F(SearchHTTPTest, RoutesMethodsAndNotFound) {
  Make();
  for (const char* path : {"/api/search/jobs/1", "/api/search/nope",
                           "/api/search/", "/api/search/state/"}) {
    Response w = Call("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  struct Case {
    std::string method, path, allow;
  } cases[] = {{"POST", "/api/search/state", "GET"},
               {"GET", "/api/search/query", "POST"},
               {"DELETE", "/api/search/jobs", "POST"},
               {"GET", "/api/search/cancel", "POST"},
               {"POST", "/api/search/results", "GET"}};
  for (const Case& c : cases) {
    Response w = Call(c.method, c.path);
    EXPECT_EQ(w.status, 405) << c.path;
    EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), kJSON);
    EXPECT_EQ(w.body, Err("method", "method not allowed"));
  }
}

TEST_F(SearchHTTPTest, StateCapabilitiesPlanAndQuery) {
  Make();
  Response w = Call("GET", "/api/search/state");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), kJSON);
  auto loc = base::MarshalJson(location_);
  ASSERT_TRUE(loc);
  EXPECT_EQ(w.body, "{\"indexStore\":" + *base::MarshalJson(store_) +
                        ",\"locations\":[" + *loc +
                        "],\"schemaVersion\":1,\"sourceFilesWritable\":false}"
                        "\n");
  w = Call("GET", "/api/search/capabilities");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, *base::MarshalJson(searchapp::Contract()) + "\n");

  w = Call("POST", "/api/search/plan", On());
  ASSERT_EQ(w.status, 200) << w.body;
  // A second, ungated session over the same directories computes the expected plan. The byte
  // comparison therefore also needs planning to give the same result for the same request.
  auto plan = searchapp::PlanRequest(
      searchapp::NewSession({.index_store = store_, .root = data_}),
      base::Context(),
      searchapp::Request{.location_id = location_.id,
                         .expected_scope = location_.scope});
  ASSERT_TRUE(plan);
  EXPECT_EQ(w.body, *base::MarshalJson(*plan) + "\n");

  // A query on a location without an index: the workspace's coded error.
  w = Call("POST", "/api/search/query", On(R"(,"query":"song")"));
  // Only failure and the JSON content type are pinned, since the code and message come from the
  // workspace.
  EXPECT_NE(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), kJSON);
  // A scope that changed.
  w = Call(
      "POST", "/api/search/plan",
      R"({"locationID":")" + location_.id + R"(","expectedScope":"0000"})");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_NE(w.body.find(R"("code":"scope_changed")"), std::string::npos);
}

TEST_F(SearchHTTPTest, BodiesDecodeStrictlyThroughTheCap) {
  Make();
  std::string big = On();
  // Drops the closing brace so that another member can be appended. The query value alone is
  // kBodyCap bytes long, so the whole body is certain to exceed the cap, and it gets the same
  // answer as malformed JSON.
  big.pop_back();
  big += R"(,"query":")" + std::string(kBodyCap, 'x') + "\"}";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", Err("usage", "invalid request")},
      {"{", Err("usage", "invalid request")},
      {On(R"(,"bogus":1)"), Err("usage", "invalid request")},
      {On() + " {}", Err("usage", "one JSON object required")},
      {On() + "x", Err("usage", "one JSON object required")},
      {big, Err("usage", "invalid request")},
  };
  for (const Case& c : cases) {
    Response w = Call("POST", "/api/search/plan", c.body);
    // Printing only 40 bytes keeps the oversized body out of a failure message.
    EXPECT_EQ(w.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(w.body, c.want) << c.body.substr(0, 40);
  }
  // A path ID is the unpadded URL-safe base64 of a path, and "+" is not in that alphabet.
  Response w = Call("POST", "/api/search/verify",
                    R"({"request":)" + On() + R"(,"pathID":"a+b"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, Err("usage", "invalid candidate pathID"));
  w = Call("POST", "/api/search/index",
           R"({"action":"x","request":)" + On() + "}");
  EXPECT_EQ(w.body, Err("usage", "action must be details or delete"));
}

TEST_F(SearchHTTPTest, JobRequestDefaultsAndRefusals) {
  Make();
  // With the gate shut, accepted jobs keep running and hold their places in the default budget of
  // 2. The job below takes one place, and the last request of the test can succeed only if no
  // refusal took the other.
  gate_.Close();
  Response w = Call("POST", "/api/search/jobs", ScanJob("s"));
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.header.Get("Content-Type"), kJSON);
  EXPECT_EQ(w.body,
            R"({"jobID":"search-1","maxEntries":1000000,"maxResults":5000,)"
            R"("maxTemporaryBytes":67108864,"resultByteBudget":2097152,)"
            R"("timeoutSeconds":600,"ttlSeconds":900})"
            "\n");
  // The upper limits are probed one past the largest allowed value; 1073741825 is 1 GiB plus one
  // byte. An empty `want` checks the status alone, because the text for a bad regular expression
  // is not pinned.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"action":"copy","request":)" + On() + "}",
       "action must be scan, build or refresh"},
      {ScanJob("s", R"(,"timeoutSeconds":3601)"),
       "timeoutSeconds must be 1..3600"},
      {ScanJob("s", R"(,"timeoutSeconds":-1)"),
       "timeoutSeconds must be 1..3600"},
      {ScanJob("s", R"(,"maxResults":5001)"), "maxResults must be 1..5000"},
      {ScanJob("s", R"(,"maxEntries":10000001)"),
       "maxEntries must be <= 10000000"},
      {ScanJob("s", R"(,"maxTemporaryBytes":1073741825)"),
       "temporary budget must be <= 1 GiB"},
      {R"({"action":"refresh","request":)" + On() + "}",
       "refresh requires one selected index"},
      {R"({"action":"scan","request":)" + On(R"(,"mode":"regex","query":"(")") +
           "}",
       ""},
  };
  for (const Case& c : cases) {
    w = Call("POST", "/api/search/jobs", c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body, Err("usage", c.want)) << c.body;
    }
  }
  // The largest entry budget passes; refused requests used no number.
  w = Call("POST", "/api/search/jobs",
           ScanJob("s", R"(,"maxEntries":10000000)"));
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_NE(w.body.find(R"("jobID":"search-2")"), std::string::npos);
}

// Follows the table from locks through the running budget to eviction. The order matters: the
// repeated build is sent while one of two places is free, so its refusal can only come from the
// lock, and the scan then fills the budget for the next refusal.
TEST_F(SearchHTTPTest, BudgetLocksAndEviction) {
  Make(Options{.max_jobs = 2});
  gate_.Close();
  std::string build = R"({"action":"build","request":)" + On() + "}";
  std::string b1 = Accept(build);
  // A second build of the same index is locked, even with budget left.
  Response w = Call("POST", "/api/search/jobs", build);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, Err("index_locked", "index job already scheduled"));
  // Index details wait for the build.
  w = Call("POST", "/api/search/index",
           R"({"action":"details","request":)" + On() + "}");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body,
            Err("index_locked", "index task scheduled; wait for it to finish"));
  // A scan never conflicts with a build.
  std::string s1 = Accept(ScanJob("s"));
  w = Call("POST", "/api/search/jobs", ScanJob("s"));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, Err("budget_exhausted",
                        "task budget reached; stop running tasks or wait for "
                        "retained results to expire"));
  // Both workers must be in the gate before the cancel. The gate stays shut until the scan has
  // ended, which shows that cancellation alone releases it while the build remains held.
  WaitHeld(2);
  w = Call("POST", "/api/search/cancel?job=" + s1);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"cancelRequested\":true}\n");
  base::JsonValue j = Finished(s1);
  EXPECT_EQ(j.Find("state")->text(), "canceled");
  EXPECT_EQ(j.Find("stopReason")->text(), "canceled");
  gate_.Open();
  // The build's outcome is left open; the test only needs it finished, so that it can be evicted
  // later.
  EXPECT_NE(Finished(b1).Find("state")->text(), "running");

  // Fill the table with finished jobs; the next request evicts the one that
  // finished first and is accepted.
  for (int i = 0; i < 6; ++i) {
    // Each new job finishes at a later clock time than the two before the loop. Those two share
    // one finish time, as the clock had not moved, and the build, which has the lower serial, is
    // the one evicted below. Six seconds in total is far below the 900-second expiry, so the table
    // really fills: 2 + 6 = 8.
    clock_ = clock_.Add(std::chrono::seconds(1));
    Finished(Accept(ScanJob("s")));
  }
  w = Call("GET", "/api/search/jobs");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(base::ParseJson(w.body)->elements().size(), 8u);
  std::string next = Accept(ScanJob("s"));
  // Two jobs, six more and this one make nine; the refused requests in between used no number.
  EXPECT_EQ(next, "search-9");
  Finished(next);
  w = Call("GET", "/api/search/results?job=" + b1);
  EXPECT_EQ(w.status, 404) << "the earliest finished job was evicted";
  EXPECT_EQ(w.body, Err("job_expired",
                        "temporary results expired; explicitly scan again"));
}

TEST_F(SearchHTTPTest, ResultsPagesAndExpiry) {
  // The names run from f1000 to f1249, so all 250 contain "f1", and the count spans two full pages
  // and a half one.
  for (int i = 0; i < 250; ++i) File("many/f" + std::to_string(1000 + i), 1);
  Make();
  std::string id = Accept(ScanJob("f1"));
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "succeeded");
  EXPECT_EQ(j.Find("resultCount")->text(), "250");
  // Offset 0 gives 100 items and next offset 100. Offset 200 gives the last 50 and next offset 0,
  // which means there is no further page. Offset 250, equal to the count, is still valid and gives
  // an empty page; 251 is refused below.
  struct Case {
    int offset;
    size_t items;
    std::string next;
  } cases[] = {{0, 100, "100"}, {200, 50, "0"}, {250, 0, "0"}};
  for (const Case& c : cases) {
    Response w = Call("GET", "/api/search/results?job=" + id +
                                 "&offset=" + std::to_string(c.offset));
    ASSERT_EQ(w.status, 200) << w.body;
    auto v = base::ParseJson(w.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("items")->elements().size(), c.items);
    EXPECT_EQ(v->Find("pathIDs")->elements().size(), c.items);
    EXPECT_EQ(v->Find("nextOffset")->text(), c.next);
    EXPECT_EQ(v->Find("observedCount")->text(), "250");
    // `pathIDs` runs parallel to `items`: the entry at the same index is the encoded path of that
    // item.
    if (c.items > 0) {
      const base::JsonValue& item = v->Find("items")->elements()[0];
      EXPECT_EQ(v->Find("pathIDs")->elements()[0].text(),
                base::Base64RawURLEncode(item.Find("path")->text()));
    }
  }
  for (const char* bad : {"x", "-1", "1.5"}) {
    Response w =
        Call("GET", "/api/search/results?job=" + id + "&offset=" + bad);
    EXPECT_EQ(w.body, Err("usage", "invalid result offset")) << bad;
  }
  Response w = Call("GET", "/api/search/results?job=" + id + "&offset=251");
  EXPECT_EQ(w.body, Err("usage", "offset exceeds observed results"));
  w = Call("GET", "/api/search/results?job=search-99");
  EXPECT_EQ(w.status, 404);
  w = Call("POST", "/api/search/cancel?job=search-99");
  EXPECT_EQ(w.body, Err("job_expired",
                        "task unavailable or expired; execute an explicit new "
                        "task"));
  // Cancel of a finished job changes nothing.
  w = Call("POST", "/api/search/cancel?job=" + id);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(JobOf(id).Find("state")->text(), "succeeded");

  // 900 s after it finished the job is still there; one moment later gone.
  clock_ = clock_.Add(std::chrono::seconds(900));
  // Reading the results does not extend their life, as the 404 one nanosecond later shows.
  EXPECT_EQ(Call("GET", "/api/search/results?job=" + id).status, 200);
  clock_ = clock_.Add(std::chrono::nanoseconds(1));
  EXPECT_EQ(Call("GET", "/api/search/results?job=" + id).status, 404);
  EXPECT_EQ(Call("GET", "/api/search/jobs").body, "[]\n");
}

// Covers two separate limits, the requested item count and the server's byte budget. Both end the
// job as "partial" with the same stop reason and keep what was gathered so far.
TEST_F(SearchHTTPTest, ResultBudgetsStopTheScan) {
  for (int i = 0; i < 8; ++i) File("few/f" + std::to_string(i), 1);
  // Long paths: 2,000 items of well over 1 KiB of JSON each exceed 2 MiB.
  std::string deep = "long";
  // Six 200-byte directory names make each path over 1,200 bytes, so 2,000 of them come to more
  // than 2.4 million bytes against a budget of 2,097,152.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, 'd');
  for (int i = 0; i < 2000; ++i) File(deep + "/g" + std::to_string(i), 1);
  Make();
  std::string id = Accept(ScanJob("f", R"(,"maxResults":5)"));
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "partial");
  EXPECT_EQ(j.Find("stopReason")->text(), "result_budget_exceeded");
  EXPECT_EQ(j.Find("resultCount")->text(), "5");

  id = Accept(ScanJob("g"));
  j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "partial");
  EXPECT_EQ(j.Find("stopReason")->text(), "result_budget_exceeded");
  // The default limit of 5000 results is above the 2,000 files, so the bytes must be what stops
  // this scan. The bounds are loose because the exact count depends on the encoded size of each
  // item: more than one page, but not everything.
  int64_t kept = std::stoll(j.Find("resultCount")->text());
  EXPECT_GT(kept, 100);
  EXPECT_LT(kept, 2000);
}

// The gate never opens, so only the deadline can end the job. `clock_` does not move here, which
// means the timeout runs on real time. A timeout shares the "canceled" state with a user's cancel
// and differs only in the stop reason.
TEST_F(SearchHTTPTest, TimeoutEndsCanceled) {
  Make();
  gate_.Close();
  std::string id = Accept(ScanJob("s", R"(,"timeoutSeconds":1)"));
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "canceled");
  EXPECT_EQ(j.Find("stopReason")->text(), "timeout");
}

// Four clients post and list jobs at the same time while the workers stay held. With at most 8
// jobs running, most of the 80 posts are refused, so the test counts on at least one acceptance
// and not on an exact number.
TEST_F(SearchHTTPTest, CloseJoinsWorkersUnderConcurrentRequests) {
  Make(Options{.max_jobs = 8});
  gate_.Close();
  std::vector<std::thread> clients;
  std::atomic<int> accepted{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Request r;
        r.method = "POST";
        r.path = r.target = "/api/search/jobs";
        r.body = ScanJob("s");
        Response w;
        server_->ServeHTTP(w, r);
        if (w.status == 202) ++accepted;
        Request l;
        l.method = "GET";
        l.path = l.target = "/api/search/jobs";
        Response lw;
        server_->ServeHTTP(lw, l);
        EXPECT_EQ(lw.status, 200);
      }
    });
  }
  // The clients use `accepted` and the server by reference, so they must be done before the count
  // is read and the server closed.
  for (std::thread& t : clients) t.join();
  EXPECT_GE(accepted.load(), 1);
  // The gate is still shut, so Close can return only if its cancellation reaches the held workers.
  server_->Close();  // cancels the held workers and joins them
  Response w = Call("POST", "/api/search/jobs", ScanJob("s"));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, Err("closed", "server stopping"));
  // Closing refuses new jobs but keeps the table readable, and each job left in it must have ended
  // as canceled.
  w = Call("GET", "/api/search/jobs");
  ASSERT_EQ(w.status, 200);
  auto v = base::ParseJson(w.body);
  for (const base::JsonValue& j : v->elements()) {
    EXPECT_EQ(j.Find("state")->text(), "canceled");
  }
}

}  // namespace
}  // namespace zodoriduvi::searchhttp
