// The space API over a real snapshot store and real trees, called directly
// with built requests. Builds run the real disk-usage scan behind a gate
// that holds them (until opened, finished early or cancelled) so jobs stay
// running as long as a test needs.
#include "zodoriduvi/spacehttp/spacehttp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json_reader.h"
#include "internal/httpserve/test_client.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spaceapp/spaceapp.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacehttp {
namespace {

namespace sp = spacesnapshot;
using sp::testing::TempDir;

// The token has 32 characters (26 letters and 6 digits), above the guard's minimum of 24. The
// short-token check in Guard cuts its 23 characters from the front of this one.
const std::string kToken = "abcdefghijklmnopqrstuvwxyz012345";
constexpr std::string_view kJSON = "application/json; charset=utf-8";

// Builds the exact bytes of an error answer that carries no details, including the final newline,
// because the tests compare whole bodies. Nothing is escaped, so code and message must hold no
// quote or backslash.
std::string Err(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}}\n";
}
const std::string kUsage = Err("usage", "invalid capacity snapshot request");

// Each test adjusts the options from Base, hands them to Make and then talks to the server through
// Call or the helpers on top of it. Work goes on in the server's own threads, so a test learns of
// progress by polling the job list or the atomic counters.
class SpaceHTTPTest : public ::testing::Test {
 protected:
  // The tree holds two files, 10000 and 20000 bytes, one of them in a subdirectory, so a listing
  // of the root has two items. The store path is kept in canonical form because the state test
  // compares it as text with the path the server reports.
  void SetUp() override {
    data_ = *clistore::Canonical(tmp_.Join("data"));
    store_ = *clistore::Canonical(tmp_.Join("store"));
    ::mkdir(data_.c_str(), 0755);
    ::mkdir((data_ + "/sub").c_str(), 0755);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any scan can read it.
    std::ofstream(data_ + "/a.bin") << std::string(10000, 'a');
    std::ofstream(data_ + "/sub/b.bin") << std::string(20000, 'b');
  }
  // Opens the gate before closing, since Close waits for every worker and a scan may still be held
  // there. This must happen while the fixture's members are alive, because the scan wrapper uses
  // them through its captured pointer.
  void TearDown() override {
    open_ = true;
    if (server_) server_->Close();
  }
  // The callbacks capture the fixture, so neither the options nor a server made from them may
  // outlive it.
  Options Base() {
    Options o;
    o.store_root = store_;
    o.index_store = tmp_.Join("index");
    o.token = kToken;
    // Small working-memory requests, so that builds run side by side.
    o.memory_bytes = 16u << 20;
    // Prepares real build options for the data tree whatever directory or path ID the request
    // names; only the snapshot name is taken over. The count goes up before anything can fail, so
    // a count of zero proves that a refused request never came this far.
    o.prepare_build =
        [this](const base::Context& ctx,
               const BuildRequest& req) -> base::Result<sp::BuildOptions> {
      ++prepared_;
      spaceapp::BuildInput in;
      in.name = req.name;
      in.path = data_;
      in.control.min_free_bytes = 1;
      base::Result<sp::BuildOptions> o = spaceapp::Builder{}.Prepare(ctx, in);
      if (!o) return o;
      // Hold the scan until the gate opens, a finish is asked for or the
      // job ends; then the real scan runs (and sees the finish request).
      sp::Scanner real = o->scan;
      // The real scanner is captured by copy because this assignment replaces the one stored in
      // the options. Calling through the options instead would lead back into the wrapper.
      o->scan = [this, real](const base::Context& c, const base::JsonValue& d,
                             const sp::ScanSettings& s, base::JsonValue* r) {
        ++held_;
        // Looks at the gate and the finish signal every 2 ms. The sleep reports the end of the
        // job's context, which breaks the loop, so a cancelled job does not wait for the gate.
        while (!open_.load() &&
               !scancontrol::FinishRequested(s.control.finish.get()).second) {
          if (c.Sleep(std::chrono::milliseconds(2))) break;
        }
        --held_;
        // The real scan gets the same context and settings, so it meets the cancellation or finish
        // request that released it and decides the outcome itself.
        return real(c, d, s, r);
      };
      return o;
    };
    return o;
  }
  // The new server is made before the assignment destroys the previous one. Job table and serial
  // counter belong to the server, so after a second Make the list is empty and IDs start at job-1
  // again, while the store directory stays the same.
  Server& Make(Options o) {
    auto s = Server::New(std::move(o));
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    return *server_;
  }
  // Headers passed by the caller replace the default list as a whole, so an empty list sends no
  // token. The Host is set first, which lets a caller's own Host header override it. The request
  // runs on the calling thread, and the response is complete on return.
  Response Call(std::string method, std::string target, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Authorization", "Bearer " + kToken}}) {
    Request r =
        internal::httpserve::testing::MakeRequest(std::move(method), target);
    r.header.Set("Host", "127.0.0.1:8080");
    for (auto& [k, v] : headers) r.header.Set(k, v);
    r.body = std::move(body);
    Response w;
    server_->ServeHTTP(w, r);
    return w;
  }
  // Starts a job and returns its ID. A refused request records a test failure and normally yields
  // an empty ID, so the later lookup fails too.
  std::string Accept(const std::string& body) {
    Response w = Call("POST", "/api/space/jobs", body);
    EXPECT_EQ(w.status, 202) << w.body;
    auto v = base::ParseJson(w.body);
    return v && v->Find("jobID") ? v->Find("jobID")->text() : "";
  }
  // Reads the job through the public list, not from the server's internals. An unknown ID records
  // a failure and gives back an empty value without a state.
  base::JsonValue Job(const std::string& id) {
    Response w = Call("GET", "/api/space/jobs");
    auto v = base::ParseJson(w.body);
    for (const base::JsonValue& j : v->elements()) {
      if (j.Find("id")->text() == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  // Polls up to 3000 times with 5 ms pauses, so it gives up after no less than 15 seconds. Any
  // state other than running counts as finished; the caller checks which one it is.
  base::JsonValue Finished(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      base::JsonValue j = Job(id);
      // The null check covers the empty value Job returns for an unknown ID, which ends the wait
      // at once and avoids repeating the same failure 3000 times.
      if (j.Find("state") == nullptr || j.Find("state")->text() != "running") {
        return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
  }
  // Waits until at least n scans stand at the gate, for 3000 rounds of 2 ms or about 6 seconds. An
  // accepted job may not have begun its scan yet, and a test that finishes or cancels one in
  // mid-scan needs it to be there.
  void WaitHeld(int n) {
    for (int i = 0; i < 3000 && held_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(held_.load(), n) << Call("GET", "/api/space/jobs").body;
  }

  // Members are destroyed in reverse order: the server goes first, then the counters its callbacks
  // touch, and the temporary directory last.
  TempDir tmp_;
  std::string data_, store_;
  // Open by default, so builds pass straight through; a test sets it to false before it starts the
  // jobs it wants held. It is atomic because worker threads read it while the test thread writes.
  std::atomic<bool> open_{true};
  std::atomic<int> held_{0};
  std::atomic<int> prepared_{0};
  std::unique_ptr<Server> server_;
};

// Runs the guard's rules one row at a time, then method refusals, the minimum token length and the
// read-only session. The rows for "/x" carry no token and still get 400, so the Host rule also
// covers paths outside the API.
TEST_F(SpaceHTTPTest, Guard) {
  Make(Base());
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" = not checked
  };
  const auto bearer =
      std::pair<std::string, std::string>{"Authorization", "Bearer " + kToken};
  // Host names match by exact case, so LOCALHOST is refused. The token may come with the prefix
  // "Bearer " or bare, but a lower-case "bearer " gives 401. An Origin must be http or https and
  // agree with the Host including the port: 9090 against 8080 is refused, while https on 8080
  // passes.
  std::vector<Case> cases = {
      {"/api/space/jobs", {bearer, {"Host", "[::1]:8080"}}, 200, "[]\n"},
      {"/api/space/jobs", {bearer, {"Host", "10.1.2.3"}}, 200, ""},
      {"/api/space/jobs", {bearer, {"Host", "localhost:80"}}, 200, ""},
      {"/api/space/jobs",
       {bearer, {"Host", "LOCALHOST"}},
       400,
       Err("invalid_host", "use the server's IP address or localhost")},
      {"/x", {{"Host", "example.com"}}, 400, ""},
      {"/x", {{"Host", ""}}, 400, ""},
      {"/api/space/jobs", {{"Authorization", kToken}}, 200, ""},
      {"/api/space/jobs",
       {{"Authorization", "bearer " + kToken}},
       401,
       Err("authentication", "valid bearer token required")},
      {"/api/space/jobs", {}, 401, ""},
      {"/api/space/jobs",
       {bearer, {"Origin", "null"}},
       403,
       Err("origin", "cross-origin requests forbidden")},
      {"/api/space/jobs",
       {bearer, {"Origin", "http://127.0.0.1:9090"}},
       403,
       ""},
      {"/api/space/jobs",
       {bearer, {"Origin", "ftp://127.0.0.1:8080"}},
       403,
       ""},
      {"/api/space/jobs",
       {bearer, {"Origin", "https://127.0.0.1:8080"}},
       200,
       ""},
      {"/api/space/state/", {bearer}, 404, "404 page not found\n"},
      {"/api/space/unknown", {bearer}, 404, "404 page not found\n"},
      {"/api/search/state", {bearer}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Response w = Call("GET", c.path, "", c.headers);
    EXPECT_EQ(w.status, c.status)
        << c.path << " " << testing::PrintToString(c.headers);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
    // Checked for every row, refusals and unknown paths included, so these headers have to be set
    // before any early return.
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.header.Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; "
              "img-src 'self' data:; connect-src 'self'; frame-ancestors "
              "'none'; base-uri 'none'");
    if (c.status == 200) {
      EXPECT_EQ(w.header.Get("Cache-Control"), "no-store");
    }
  }
  Response w = Call("DELETE", "/api/space/jobs");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.header.Get("Allow"), "POST");
  EXPECT_EQ(w.body, Err("method", "method not allowed"));
  w = Call("POST", "/api/space/state");
  EXPECT_EQ(w.header.Get("Allow"), "GET");

  // A configured token shorter than 24 characters lets nothing through.
  Options shortTok = Base();
  // The request below sends these same 23 characters, so its 401 comes from the length and not
  // from a mismatch.
  shortTok.token = kToken.substr(0, 23);
  Make(shortTok);
  w = Call("GET", "/api/space/jobs", "",
           {{"Authorization", "Bearer " + kToken.substr(0, 23)}});
  EXPECT_EQ(w.status, 401);
  // A read-only session is refused before the token is looked at; the
  // search API mounted beside it still answers.
  Options ro = Base();
  ro.disable_capacity = true;
  ro.search = [](Response& w, const Request&) { w.body = "search"; };
  Make(ro);
  w = Call("GET", "/api/space/state", "", {});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, Err("read_only_target",
                        "capacity operations require a local session"));
  EXPECT_EQ(Call("GET", "/api/search/state").body, "search");
  // The read-only refusal spares the search API, but the token is still required there.
  EXPECT_EQ(Call("GET", "/api/search/state", "", {}).status, 401);
}

// No build has run, and the state still answers 200 with empty lists. Two cases differ on purpose:
// disks is null when no callback is set, and an empty list when the callback reports that
// discovery is unsupported. A minimum free space of 0 in the options shows up as 2147483648, and
// byte counts are written as strings.
TEST_F(SpaceHTTPTest, StateWithoutStore) {
  Options o = Base();
  o.prepare_build = nullptr;
  Make(o);
  Response w = Call("GET", "/api/space/state");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header.Get("Content-Type"), kJSON);
  EXPECT_EQ(
      w.body,
      R"({"buildAvailable":false,"diskCapacities":[],"disks":null,)"
      R"("jobs":[],"minFreeBytes":"2147483648","pendingDeletions":[],)"
      R"("selectedName":"","snapshotStore":")" +
          store_ +
          R"(","snapshots":[],"sourceFilesWritable":false,"storage":null})"
          "\n");
  // Disks shown with their capacities; discovery unsupported is no error.
  o.min_free_bytes = 5;
  o.disks = [](const base::Context&) -> base::Result<std::vector<disk::Disk>> {
    disk::Disk d;
    d.id = "disk-1";
    // The first three numbers are expected back as total, used and available bytes; the fourth
    // does not appear in the answer.
    d.capacity = {100, 60, 40, 60};
    return std::vector<disk::Disk>{d};
  };
  Make(o);
  w = Call("GET", "/api/space/state");
  auto v = base::ParseJson(w.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*base::MarshalJson(*v->Find("diskCapacities")),
            R"([{"totalBytes":"100","usedBytes":"60","availableBytes":"40"}])");
  EXPECT_EQ(v->Find("minFreeBytes")->text(), "5");
  o.disks = [](const base::Context&) -> base::Result<std::vector<disk::Disk>> {
    return base::Fail(disk::kErrDiscoveryUnsupported);
  };
  Make(o);
  EXPECT_NE(Call("GET", "/api/space/state").body.find(R"("disks":[])"),
            std::string::npos);
}

// Builds one snapshot of the real tree and reads it back through the state and each query
// operation, then tries malformed and unmatched queries.
TEST_F(SpaceHTTPTest, BuildQueryAndState) {
  Make(Base());
  std::string id = Accept(R"({"action":"build","name":"snap"})");
  EXPECT_EQ(id, "job-1");
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "succeeded") << *base::MarshalJson(j);
  EXPECT_EQ(j.Find("name")->text(), "snap");

  Response w = Call("GET", "/api/space/state");
  auto v = base::ParseJson(w.body);
  ASSERT_TRUE(v) << w.body;
  ASSERT_EQ(v->Find("snapshots")->elements().size(), 1u);
  EXPECT_EQ(v->Find("jobs")->elements().size(), 1u);
  EXPECT_TRUE(v->Find("buildAvailable")->boolean());

  w = Call("GET", "/api/space/query?name=snap");
  ASSERT_EQ(w.status, 200) << w.body;
  auto page = base::ParseJson(w.body);
  ASSERT_TRUE(page);
  // The root lists a.bin and sub; b.bin is missing because a list covers one level only.
  EXPECT_EQ(page->Find("items")->elements().size(), 2u);
  std::string sub_id;
  for (const base::JsonValue& n : page->Find("items")->elements()) {
    if (n.Find("path")->text() == "sub") sub_id = n.Find("pathID")->text();
  }
  ASSERT_FALSE(sub_id.empty());
  // The directory "nowhere" does not exist, yet the query succeeds and shows b.bin, so a path ID
  // takes precedence over a directory name.
  w = Call("GET",
           "/api/space/query?name=snap&op=list&dir=nowhere&pathID=" + sub_id);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("b.bin"), std::string::npos);
  // Each string is appended after "op=", so the first one also adds a second parameter,
  // kind=files.
  for (const char* op : {"top&kind=files", "tree", "detail"}) {
    w = Call("GET", std::string("/api/space/query?name=snap&op=") + op);
    EXPECT_EQ(w.status, 200) << op << w.body;
  }
  // Numbers that do not parse, and an explicit generation of 0, are usage errors, although leaving
  // the generation out is fine. A well-formed request for a snapshot or directory that does not
  // exist gives 404.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"name=snap&op=nope", 400, kUsage},
      {"name=snap&op=top&generation=0", 400, kUsage},
      {"name=snap&generation=x", 400, kUsage},
      {"name=snap&limit=ten", 400, kUsage},
      {"name=snap&op=tree&depth=x", 400, kUsage},
      {"name=missing", 404, ""},
      {"name=snap&dir=nope", 404, ""},
      {"name=snap&cursor=garbage", 400, ""},
  };
  for (const Case& c : cases) {
    w = Call("GET", "/api/space/query?" + c.query);
    EXPECT_EQ(w.status, c.status) << c.query << " " << w.body;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body) << c.query;
    }
  }
}

// With a selected name configured, a request may leave the name out and gets the selected one; a
// different name is a usage error for jobs and queries alike. The last query names nothing and
// reads the snapshot built just before.
TEST_F(SpaceHTTPTest, SelectedNameRules) {
  Options o = Base();
  o.selected_name = "only";
  Make(o);
  Response w =
      Call("POST", "/api/space/jobs", R"({"action":"build","name":"x"})");
  EXPECT_EQ(w.body, kUsage);
  std::string id = Accept(R"({"action":"build"})");
  EXPECT_EQ(Finished(id).Find("name")->text(), "only");
  w = Call("GET", "/api/space/query?name=x");
  EXPECT_EQ(w.body, kUsage);
  EXPECT_EQ(Call("GET", "/api/space/query").status, 200);
}

// The refused time limit, 9223372037, is one above kMaxFinishAfterSeconds, and the limit itself is
// accepted further down. Other rows show that a build takes no directory, that unknown keys are
// refused, and that nothing may follow the JSON object.
TEST_F(SpaceHTTPTest, JobRequestRefusals) {
  Options o = Base();
  Make(o);
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"action":"copy"})", 400, kUsage},
      {R"({"action":"build","finishAfterSeconds":9223372037})", 400, kUsage},
      {R"({"action":"refresh","diskID":"d"})", 400, kUsage},
      {R"({"action":"refresh","expectedScope":"s"})", 400, kUsage},
      {R"({"action":"build","name":"n","dir":"sub"})", 400, kUsage},
      {R"({"action":"build","name":"n","bogus":1})", 400, kUsage},
      {R"({"action":"build","name":"n"}{})", 400, kUsage},
      {R"({"action":"build","name":"../x"})", 400, ""},
      {R"({"action":"build","name":"n","pathID":"*"})", 400, ""},
  };
  for (const Case& c : cases) {
    Response w = Call("POST", "/api/space/jobs", c.body);
    EXPECT_EQ(w.status, c.status) << c.body << w.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body, c.want) << c.body;
    }
  }
  // All refusals above happen before the preparation callback runs. They use up no serial number
  // either, as the first accepted job is still job-1.
  EXPECT_EQ(prepared_.load(), 0);
  // Holds the job so that the cancellation decides its end. A timer that overflowed at the largest
  // limit and fired at once could let it finish early instead of ending as canceled.
  open_ = false;
  std::string id = Accept(
      R"({"action":"build","name":"n","finishAfterSeconds":9223372036})");
  EXPECT_EQ(id, "job-1");
  Call("POST", "/api/space/cancel?job=" + id);
  EXPECT_EQ(Finished(id).Find("state")->text(), "canceled");

  o.prepare_build = nullptr;
  Make(o);
  Response w =
      Call("POST", "/api/space/jobs", R"({"action":"build","name":"n"})");
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.body, Err("unsupported",
                        "no source selected; start serve with --disk or "
                        "--path"));
}

// Follows two held jobs through the budget, the locks on their names, an early finish and a
// cancellation. The options leave max_builds at 0, which means 2, so jobs a and b fill the budget
// and c is refused.
TEST_F(SpaceHTTPTest, BudgetFinishAndCancel) {
  Make(Base());
  // A first generation to keep.
  ASSERT_EQ(Finished(Accept(R"({"action":"build","name":"a"})"))
                .Find("state")
                ->text(),
            "succeeded");
  open_ = false;
  std::string a = Accept(R"({"action":"build","name":"a"})");
  std::string b = Accept(R"({"action":"build","name":"b"})");
  EXPECT_EQ(a, "job-2");
  EXPECT_EQ(b, "job-3");
  Response w =
      Call("POST", "/api/space/jobs", R"({"action":"build","name":"c"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, Err("snapshot_locked", "capacity job budget exhausted"));
  // The budget is full here as well, but the answer names the running job, so the check for the
  // same snapshot comes before the budget check.
  w = Call("POST", "/api/space/jobs", R"({"action":"build","name":"a"})");
  EXPECT_EQ(w.body, Err("snapshot_locked", "snapshot job already running"));
  w = Call("GET", "/api/space/snapshot?name=a");
  EXPECT_EQ(w.body, Err("snapshot_locked",
                        "finish or cancel the snapshot job before inspecting "
                        "storage"));
  // The revision is well formed with 64 characters, so the refusal comes from the running job and
  // not from the request check.
  w = Call("POST", "/api/space/snapshot",
           R"({"name":"a","expectedRevision":")" + std::string(64, 'f') +
               R"(","confirmDelete":true})");
  EXPECT_EQ(w.body, Err("snapshot_locked",
                        "finish or cancel the snapshot job before deleting"));
  WaitHeld(2);

  // Finished early: the partial generation is published.
  w = Call("POST", "/api/space/finish?job=" + a);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"finishRequested\":true}\n");
  EXPECT_EQ(Call("POST", "/api/space/finish?job=" + a).status, 200);
  base::JsonValue ja = Finished(a);
  EXPECT_EQ(ja.Find("state")->text(), "succeeded") << *base::MarshalJson(ja);
  EXPECT_EQ(ja.Find("finishReason")->text(), "user_finished");
  // A build reports base generation 0 even though generation 1 of this snapshot already exists.
  EXPECT_EQ(ja.Find("baseGeneration")->text(), "0");

  // Cancelled: the job ends canceled; a finish after it is refused.
  w = Call("POST", "/api/space/cancel?job=" + b);
  EXPECT_EQ(w.body, "{\"cancelRequested\":true}\n");
  // Sent without waiting for the worker to end: once cancellation has been requested, a job no
  // longer accepts a finish.
  w = Call("POST", "/api/space/finish?job=" + b);
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, Err("job_not_running", "job is no longer running"));
  EXPECT_EQ(Finished(b).Find("state")->text(), "canceled");
  // Cancelling a job that has already ended still answers 200 and leaves its state as it was.
  EXPECT_EQ(Call("POST", "/api/space/cancel?job=" + b).status, 200);
  EXPECT_EQ(Job(b).Find("state")->text(), "canceled");
  EXPECT_EQ(Call("POST", "/api/space/finish?job=job-99").body,
            Err("not_found", "job not found"));
  EXPECT_EQ(Call("POST", "/api/space/cancel?job=job-99").body,
            Err("not_found", "job not found"));

  w = Call("GET", "/api/space/state");
  auto v = base::ParseJson(w.body);
  ASSERT_TRUE(v);
  // "a" has its first generation and the partial second one; "b" none.
  ASSERT_EQ(v->Find("snapshots")->elements().size(), 1u);
  const base::JsonValue& m = v->Find("snapshots")->elements()[0];
  EXPECT_EQ(m.Find("name")->text(), "a");
  EXPECT_EQ(m.Find("generation")->text(), "2");
  EXPECT_FALSE(m.Find("complete")->boolean());
}

// The gate stays closed, so only the one-second timer can release the first job, through the same
// finish signal a user request sets. The polling in Finished allows far more than that second.
TEST_F(SpaceHTTPTest, FinishAfterSecondsAsksForTimeLimit) {
  Make(Base());
  open_ = false;
  std::string id =
      Accept(R"({"action":"build","name":"t","finishAfterSeconds":1})");
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("finishReason")->text(), "time_limit");
  EXPECT_EQ(j.Find("state")->text(), "succeeded");
  // A user finish first keeps its reason.
  std::string u =
      Accept(R"({"action":"build","name":"u","finishAfterSeconds":1})");
  Call("POST", "/api/space/finish?job=" + u);
  EXPECT_EQ(Finished(u).Find("finishReason")->text(), "user_finished");
}

// Each row answered with 400 breaks one rule: a generation given as null or 0, no confirmation, a
// revision of 63 characters, an unknown key, or a second JSON value. The last row is longer than
// kDeleteBodyCap's 4096 bytes, but the excess is only spaces, so it passes the checks and ends in
// 404 because no snapshot a exists.
TEST_F(SpaceHTTPTest, DeletionRequestsAreChecked) {
  Make(Base());
  std::string rev(64, 'a');
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":true,"generation":null})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":true,"generation":0})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":false})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev.substr(1) +
           R"(","confirmDelete":true})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":true,"x":1})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":true} {})",
       400},
      {R"({"name":"a","expectedRevision":")" + rev +
           R"(","confirmDelete":true,"generation":1} )" +
           std::string(4096, ' '),
       404},
  };
  for (const Case& c : cases) {
    Response w = Call("POST", "/api/space/snapshot", c.body);
    EXPECT_EQ(w.status, c.status) << c.body.substr(0, 120) << w.body;
    if (c.status == 400) {
      EXPECT_EQ(w.body, kUsage);
    }
  }
}

// Calls Reply directly, without a server, to fix status and body for each kind of error. An error
// without a code becomes internal with status 500. Detail values are raw JSON text, which is why
// the reason is passed with its own quotes.
TEST_F(SpaceHTTPTest, ErrorMapping) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {disk::kErrIdentityOrMountChanged, 409,
       R"({"error":{"code":"conflict","details":{"autoRetry":false,)"
       R"("reason":"disk_scope_changed","retryPolicy":)"
       R"("rediscover_and_revalidate_intent"},"message":"disk identity or )"
       R"(mount scope changed; rediscover and verify the intended storage"}})"
       "\n"},
      {disk::kErrSelectionAmbiguous, 409,
       Err("conflict", "disk selection ambiguous")},
      {disk::kErrDiscoveryUnsupported, 422,
       Err("unsupported", "disk discovery unsupported")},
      {sp::kErrChanged, 409,
       Err("conflict", "capacity snapshot generation or scope changed")},
      {base::Coded("partial", "storage not ready", {{"reason", "\"low\""}}),
       507,
       R"({"error":{"code":"partial","details":{"reason":"low"},)"
       R"("message":"storage not ready"}})"
       "\n"},
      {base::Coded("read_only_target", "no"), 500,
       R"({"error":{"code":"read_only_target","details":null,"message":"no"}})"
       "\n"},
      {base::NewError("boom"), 500, Err("internal", "boom")},
  };
  for (const Case& c : cases) {
    Response w;
    Reply(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.err.Message();
    EXPECT_EQ(w.body, c.body) << c.err.Message();
  }
  // Through a route: the preparation's error.
  Options o = Base();
  // The preparation's failure is the answer to the POST itself, not something found later in a job
  // record.
  o.prepare_build = [](const base::Context&,
                       const BuildRequest&) -> base::Result<sp::BuildOptions> {
    return base::Fail(disk::kErrDiscoveryUnsupported);
  };
  Make(o);
  Response w =
      Call("POST", "/api/space/jobs", R"({"action":"build","name":"n"})");
  EXPECT_EQ(w.status, 422);
}

// Old jobs are dropped when a new one is accepted and the table holds more than 127. The 128th job
// finds 127 entries and all stay; the 129th finds 128, all finished, so they go and only the new
// job is left. The serial counter is not reset, hence job-129.
TEST_F(SpaceHTTPTest, FinishedJobsAreDroppedPast127) {
  Options o = Base();
  o.prepare_build =
      [this](const base::Context& ctx,
             const BuildRequest& req) -> base::Result<sp::BuildOptions> {
    sp::BuildOptions b;
    b.name = req.name;
    b.root = data_;
    // Fails at once and has no gate, so many jobs can end quickly without building anything.
    b.scan = [](const base::Context&, const base::JsonValue&,
                const sp::ScanSettings&,
                base::JsonValue*) { return base::NewError("scan refused"); };
    (void)ctx;
    return b;
  };
  o.max_builds = 64;
  Make(o);
  auto jobs = [&] { return Call("GET", "/api/space/jobs").body; };
  // Waits until the list shows no running job. Running out of rounds is not reported here; the
  // checks that follow would show it.
  auto settle = [&] {
    for (int i = 0; i < 3000 && jobs().find("\"running\"") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Names of their own, so that many fail at once.
  for (int i = 1; i <= 128;) {
    // The counter moves on only after a 202. A 409 means too much is running at the moment, so the
    // loop lets the jobs end and tries the same name again, which gives exactly 128 accepted jobs.
    Response w =
        Call("POST", "/api/space/jobs",
             R"({"action":"build","name":"n)" + std::to_string(i) + "\"}");
    if (w.status == 202) {
      ++i;
    } else {
      ASSERT_EQ(w.status, 409) << w.body;
      settle();
    }
  }
  settle();
  auto count = [&] { return base::ParseJson(jobs())->elements().size(); };
  EXPECT_EQ(count(), 128u);
  EXPECT_EQ(jobs().find("\"succeeded\""), std::string::npos);
  std::string id = Accept(R"({"action":"build","name":"n"})");
  EXPECT_EQ(id, "job-129");
  Finished(id);
  EXPECT_EQ(count(), 1u);
}

// Four threads start and finish jobs at the same time, then Close has to end whatever is left. The
// gate stays shut, so jobs that nobody finished are still held when Close is called and can end
// only through its cancellation.
TEST_F(SpaceHTTPTest, CloseJoinsRunningJobs) {
  Options o = Base();
  o.max_builds = 4;
  Make(o);
  open_ = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([this, c] {
      for (int i = 0; i < 5; ++i) {
        Request r;
        r.method = "POST";
        r.path = r.target = "/api/space/jobs";
        r.header.Set("Host", "localhost");
        r.header.Set("Authorization", "Bearer " + kToken);
        r.body = R"({"action":"build","name":"c)" + std::to_string(c) + "\"}";
        Response w;
        server_->ServeHTTP(w, r);
        Request f = r;
        f.method = "POST";
        f.path = "/api/space/finish";
        // Spreads the guessed IDs over 1 to 20: client 2 in round 3 asks for job-14. Repeated
        // names can be refused, so some of these jobs never exist, and the answers are
        // deliberately left unchecked.
        f.raw_query = "job=job-" + std::to_string(c * 5 + i + 1);
        Response fw;
        server_->ServeHTTP(fw, f);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // TearDown calls Close again, so a second call has to be harmless.
  server_->Close();
  Response w =
      Call("POST", "/api/space/jobs", R"({"action":"build","name":"z"})");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, Err("closed", "server stopping"));
  // The job list is still served after Close, and it must show every job as ended because Close
  // waited for the workers.
  auto v = base::ParseJson(Call("GET", "/api/space/jobs").body);
  for (const base::JsonValue& j : v->elements()) {
    EXPECT_NE(j.Find("state")->text(), "running");
  }
}

// Builds the snapshot twice, so that generation 1 is an old one that can be deleted alone while
// generation 2 remains for the deletion of the whole snapshot.
TEST_F(SpaceHTTPTest, DetailsAndGuardedDeletion) {
  Make(Base());
  ASSERT_EQ(Finished(Accept(R"({"action":"build","name":"d"})"))
                .Find("state")
                ->text(),
            "succeeded");
  ASSERT_EQ(Finished(Accept(R"({"action":"build","name":"d"})"))
                .Find("state")
                ->text(),
            "succeeded");
  // Reads the current revision anew on each call. The first deletion changes the storage the
  // revision describes, so the second one must not reuse the earlier value.
  auto revision = [&] {
    Response w = Call("GET", "/api/space/snapshot?name=d");
    EXPECT_EQ(w.status, 200) << w.body;
    auto v = base::ParseJson(w.body);
    return v && v->Find("revision") ? v->Find("revision")->text() : "";
  };
  std::string rev = revision();
  ASSERT_EQ(rev.size(), 64u);
  // The second argument is raw JSON added to the end of the object: a generation member with its
  // leading comma, or nothing to delete the whole snapshot.
  auto del = [&](const std::string& r, const std::string& generation) {
    return Call("POST", "/api/space/snapshot",
                R"({"name":"d","expectedRevision":")" + r +
                    R"(","confirmDelete":true)" + generation + "}");
  };
  // A revision that is no longer the storage's refuses the deletion.
  Response w = del(std::string(64, '0'), R"(,"generation":1)");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_NE(w.body.find(R"("code":"conflict")"), std::string::npos);
  // One old generation.
  w = del(rev, R"(,"generation":1)");
  ASSERT_EQ(w.status, 200) << w.body;
  // Only the start and the end of the body are compared, because the allocated byte count between
  // them depends on the file system.
  const std::string head =
      R"({"deleted":true,"generation":1,"name":"d","observedAllocatedBytes":")";
  EXPECT_EQ(w.body.substr(0, head.size()), head);
  EXPECT_NE(w.body.find(R"("retainedCoordinationFiles":true,)"
                        R"("sourceFilesDeleted":false})"),
            std::string::npos);
  // The whole snapshot.
  w = del(revision(), "");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"("generation":null,"name":"d")"), std::string::npos);
  auto v = base::ParseJson(Call("GET", "/api/space/state").body);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Find("snapshots")->elements().empty());
  EXPECT_TRUE(v->Find("pendingDeletions")->elements().empty());
  // The coordination files that a deletion retains do not count as a snapshot, so its details are
  // gone.
  EXPECT_EQ(Call("GET", "/api/space/snapshot?name=d").status, 404);
}

TEST_F(SpaceHTTPTest, RefreshJobs) {
  Make(Base());
  ASSERT_EQ(Finished(Accept(R"({"action":"build","name":"r"})"))
                .Find("state")
                ->text(),
            "succeeded");
  // Written after the first generation was published, so the query below can find it only if the
  // refresh really read the directory again.
  std::ofstream(data_ + "/sub/new.bin") << std::string(3000, 'n');
  std::string id = Accept(R"({"action":"refresh","name":"r","dir":"sub"})");
  base::JsonValue j = Finished(id);
  EXPECT_EQ(j.Find("state")->text(), "succeeded") << *base::MarshalJson(j);
  Response w = Call("GET", "/api/space/query?name=r&dir=sub");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("new.bin"), std::string::npos);
  // Without a directory the refresh rebuilds the whole snapshot.
  j = Finished(Accept(R"({"action":"refresh","name":"r"})"));
  EXPECT_EQ(j.Find("state")->text(), "succeeded") << *base::MarshalJson(j);
  // A directory the snapshot does not hold fails the job.
  j = Finished(Accept(R"({"action":"refresh","name":"r","dir":"no/such"})"));
  EXPECT_EQ(j.Find("state")->text(), "failed");
}

}  // namespace
}  // namespace zodoriduvi::spacehttp
