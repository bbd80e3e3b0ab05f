// Agent requests and plans through the tessarine binary: declared effects
// against computed ones, preflight refusals with the real command's codes,
// ready requests that execute, and blocked plans with their next actions.
#include <filesystem>
#include <string>
#include <vector>

#include "search_fixture.h"
#include "zodoriduvi/cli/fake_instance_test.h"

namespace {

using e2e::Outcome;
using zodoriduvi::cli::testing::FakeInstance;

class AgentTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    config_ = home_ + "/.config/vevezuza-cli/config.json";
    File("docs/report.pdf", 100);
    File("docs/notes.txt", 10);
  }
  // Writes the request file and runs `agent <verb> --request FILE --json`.
  Outcome Agent(const std::string& verb, const std::string& request) {
    const std::string file = dir_ + "/request.json";
    Text(file, request);
    return Go({"agent", verb, "--request", file, "--json"},
              {{"VEVEZUZA_INSTANCE_DIR", dir_ + "/refs"}});
  }
  std::string Build() {
    Outcome o = Go({"index", "build", "--path", tree_, "--quiet", "--json"});
    EXPECT_EQ(o.exit, 0) << o.out << o.err;
    return At(Json(o.out), {"result", "build", "library", "id"});
  }
  static std::vector<std::string> Strings(
      const base::JsonValue& v, std::initializer_list<std::string_view> path) {
    const base::JsonValue* cur = &v;
    for (std::string_view p : path) {
      cur = cur->kind() == base::JsonValue::Kind::kArray
                ? &cur->elements()[std::stoul(std::string(p))]
                : cur->Find(p);
      if (cur == nullptr) return {};
    }
    std::vector<std::string> out;
    for (const base::JsonValue& e : cur->elements()) out.push_back(e.text());
    return out;
  }
  std::string config_;
};

TEST_F(AgentTest, DeclaredEffectsAgainstComputedOnes) {
  const std::string build =
      R"({"schemaVersion":1,"argv":["index","build","--path",")" + tree_ +
      R"("],"effects":{"writesIndex":false}})";
  Outcome o = Agent("validate", build);
  EXPECT_EQ(o.exit, 6) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "decision_required");
  EXPECT_EQ(At(v, {"error", "message"}),
            "request forbids required effect: writesIndex");
  EXPECT_EQ(At(v, {"error", "details", "scanStarted"}), "false");
  EXPECT_EQ(At(v, {"error", "details", "effects", "scansSource"}), "true");

  // Declared true: valid, and the answer shows every computed effect and
  // the request as received (no appended --config).
  o = Agent("validate",
            R"({"schemaVersion":1,"argv":["index","build","--path",")" + tree_ +
                R"("],"effects":{"writesIndex":true}})");
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  const std::string r = o.out.substr(o.out.find("\"result\":"));
  EXPECT_NE(
      r.find(R"("effects":{"materializesMetadata":true,"scansSource":true,)"
             R"("temporaryDiskPossible":true,"writesConfig":false,)"
             R"("writesIndex":true,"writesSnapshot":false,)"
             R"("writesSourceFiles":false},"request":{"schemaVersion":1,)"
             R"("argv":["index","build","--path",")" +
             tree_ +
             R"("],"effects":{"writesIndex":true}},)"
             R"("revalidatedOnExecute":true,)"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(At(v, {"result", "target"}), "local");
  EXPECT_EQ(At(v, {"result", "valid"}), "true");
  EXPECT_EQ(At(v, {"result", "validation", "checks", "2"}),
            "command-specific target/policy/scope/generation preflight");

  // Unknown names fail whether declared true or false; the first in byte
  // order decides.
  for (const char* effects : {R"({"zzz":true,"bogus":false})",
                              R"({"bogus":true,"writesIndex":false})"}) {
    o = Agent("validate",
              R"({"schemaVersion":1,"argv":["version"],"effects":)" +
                  std::string(effects) + "}");
    EXPECT_EQ(o.exit, 2) << o.out;
    EXPECT_EQ(At(Json(o.out), {"error", "message"}),
              "unknown filesystem effect: bogus");
  }
  // No effects: never refused.
  o = Agent("validate", R"({"schemaVersion":1,"argv":["version"]})");
  EXPECT_EQ(o.exit, 0) << o.out;
}

TEST_F(AgentTest, RequestShapeAndNesting) {
  struct Case {
    std::string request;
    int exit;
    std::string message;
  } cases[] = {
      {R"({"schemaVersion":1,"argv":["plan","--intent","search"]})", 2,
       "nested agent/plan commands are forbidden"},
      {R"({"schemaVersion":1,"argv":["agent","validate","--request","x"]})", 2,
       "nested agent/plan commands are forbidden"},
      {R"({"schemaVersion":2,"argv":["version"]})", 2,
       "one schemaVersion:1 request with 1..256 argv entries is required"},
      // The program shell reads the request file of a command line itself.
      {R"({"schemaVersion":1,"argv":["version"]} {})", 2,
       "invalid request: request must contain exactly one JSON object"},
      {R"({"schemaVersion":1,"argv":["version"],"x":1})", 2, ""},
      {R"({"schemaVersion":1,"argv":["nosuch"]})", 2, "unknown command nosuch"},
  };
  for (const Case& c : cases) {
    Outcome o = Agent("execute", c.request);
    EXPECT_EQ(o.exit, c.exit) << c.request << o.out;
    if (!c.message.empty()) {
      EXPECT_EQ(At(Json(o.out), {"error", "message"}), c.message) << o.out;
    }
  }
  // config init validates only while the file is absent.
  Outcome o =
      Agent("validate", R"({"schemaVersion":1,"argv":["config","init"]})");
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "effects", "writesConfig"}), "true");
  ASSERT_EQ(Go({"config", "init", "--json"}).exit, 0);
  o = Agent("validate", R"({"schemaVersion":1,"argv":["config","init"]})");
  EXPECT_EQ(o.exit, 6) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "configuration already exists");
}

TEST_F(AgentTest, ExecuteRunsTheInnerCommandAfterItsChecks) {
  Build();
  // The outer configuration reaches the inner command before its "--":
  // "-report" stays the query.
  File("docs/-report.txt", 5);
  Outcome o = Go({"index", "refresh", "--quiet", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  o = Agent(
      "execute",
      R"({"schemaVersion":1,"argv":["query","--mode","contains","--","-report"]})");
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"command"}), "tessarine agent execute");
  EXPECT_EQ(Count(v, {"result", "items"}), 1u) << o.out;
  o = Agent(
      "validate",
      R"({"schemaVersion":1,"argv":["query","--mode","contains","--","-report"]})");
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(Strings(Json(o.out), {"result", "request", "argv"}),
            (std::vector<std::string>{"query", "--mode", "contains", "--",
                                      "-report"}));
  EXPECT_EQ(At(Json(o.out), {"result", "effects", "scansSource"}), "false");
  // With --fresh the query scans.
  o = Agent(
      "validate",
      R"({"schemaVersion":1,"argv":["query","report","--fresh","--path",")" +
          tree_ + R"("]})");
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "effects", "scansSource"}), "true");
  EXPECT_EQ(At(Json(o.out), {"result", "effects", "temporaryDiskPossible"}),
            "true");
  // An argv that names its own configuration file keeps it.
  o = Agent("execute",
            R"({"schemaVersion":1,"argv":["config","show","--config",")" +
                dir_ + R"(/other.json"]})");
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "configPath"}), dir_ + "/other.json");
  o = Agent("execute", R"({"schemaVersion":1,"argv":["config","show"]})");
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "configPath"}), config_);
  // A guard that no longer holds fails before anything runs.
  o = Agent(
      "execute",
      R"({"schemaVersion":1,"argv":["query","report","--expected-generation","999"]})");
  EXPECT_EQ(o.exit, 6) << o.out;
}

TEST_F(AgentTest, PlansWithReadyRequests) {
  const std::string id = Build();
  Outcome o = Go({"plan", "--intent", "search", "--query", "report", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "source"}), "index");
  EXPECT_EQ(At(v, {"result", "executable"}), "true");
  EXPECT_EQ(At(v, {"result", "durationEstimate"}), "unknown");
  EXPECT_EQ(At(v, {"result", "requiredCapability"}), "indexed-search");
  EXPECT_EQ(At(v, {"result", "storage"}), "");
  std::vector<std::string> argv = Strings(v, {"result", "request", "argv"});
  ASSERT_GE(argv.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 10),
            (std::vector<std::string>{"query", "report", "--source", "index",
                                      "--config", config_, "--target", "local",
                                      "--index-store", Store()}));
  EXPECT_EQ(argv[10], "--expected-generation");
  EXPECT_EQ(argv[11].substr(0, id.size() + 4), "{\"" + id + "\":");
  EXPECT_EQ(argv[argv.size() - 2], "--expected-root");
  EXPECT_EQ(Count(v, {"result", "nextActions"}), 1u);

  // The ready request executes.
  const std::string ready = o.out.substr(o.out.find("\"request\":") + 10);
  o = Agent("execute", ready.substr(0, ready.size() - 3));
  ASSERT_EQ(o.exit, 0) << ready << o.out;
  EXPECT_EQ(Count(Json(o.out), {"result", "items"}), 1u);

  // A query that looks like an option goes last, after "--".
  o = Go({"plan", "--intent", "search", "--query=-x", "--mode", "contains",
          "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  argv = Strings(Json(o.out), {"result", "request", "argv"});
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[1], "--source");
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "-x");

  // A prefix search may spill to temporary space even from an index.
  o = Go({"plan", "--intent", "search", "--query", "rep", "--mode", "prefix",
          "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "source"}), "index");
  EXPECT_EQ(At(Json(o.out), {"result", "effects", "temporaryDiskPossible"}),
            "true");
  // Capacity storage controls travel into a cleanup plan's request.
  o = Go({"plan", "--intent", "cleanup", "--path", tree_, "--min-free-space",
          "1KiB", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  argv = Strings(Json(o.out), {"result", "request", "argv"});
  auto at = std::find(argv.begin(), argv.end(), "--min-free-space");
  ASSERT_NE(at, argv.end()) << o.out;
  EXPECT_EQ(*(at + 1), "1KiB");
  // A pass-through option the ready command does not take fails its parse.
  o = Go(
      {"plan", "--intent", "space", "--path", tree_, "--limit", "3", "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "--limit is not supported by space summary");

  // A space plan scans the path.
  o = Go({"plan", "--intent", "space", "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "source"}), "scan");
  EXPECT_EQ(At(v, {"result", "requiredCapability"}),
            "temporary-space-analysis");
  EXPECT_EQ(At(v, {"result", "effects", "temporaryDiskPossible"}), "true");
  argv = Strings(v, {"result", "request", "argv"});
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"space", "summary", "--source", "scan"}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--expected-root"), argv.end());

  // Explicit index without one: blocked, with a build next action only when
  // the path is known.
  o = Go({"plan", "--intent", "search", "--query", "x", "--source", "index",
          "--path", dir_ + "/new", "--index-store", dir_ + "/empty", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "blockedReason"}), "not_indexed");
  EXPECT_EQ(At(v, {"result", "reason"}), "explicit_index");
  EXPECT_EQ(At(v, {"result", "executable"}), "false");
  EXPECT_EQ(At(v, {"result", "request"}), "");
  EXPECT_EQ(Strings(v, {"result", "nextActions", "0", "argv"}),
            (std::vector<std::string>{"index", "build", "--path", dir_ + "/new",
                                      "--config", config_, "--index-store",
                                      dir_ + "/empty", "--target", "local"}));
  o = Go({"plan", "--intent", "search", "--query", "x", "--source", "index",
          "--index-store", dir_ + "/empty", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_NE(o.out.find("\"nextActions\":[]"), std::string::npos) << o.out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--query", "x", "--fresh", "--source", "index"},
       "fresh conflicts with index"},
      {{"--query", "x", "--scope", "search"},
       "--scope is not supported by query"},
      {{"--query", "x", "--min-free-space", "1GiB"},
       "capacity storage controls require space or cleanup intent"},
      {{"--query", "x", "--source", "fast"},
       "source must be auto, index or scan"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"plan", "--intent", "search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    o = Go(args);
    EXPECT_EQ(o.exit, 2) << o.out;
    EXPECT_EQ(At(Json(o.out), {"error", "message"}), c.message) << o.out;
  }
  o = Go({"plan", "--intent", "search", "--query", "report", "--fresh",
          "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "source"}), "scan");
  EXPECT_EQ(At(Json(o.out), {"result", "reason"}), "current_files_requested");
}

TEST_F(AgentTest, OwnerPlansAndRequests) {
  FakeInstance a(dir_ + "/a.sock", {.id = "inst-a"});
  Outcome o = Go({"instance", "attach", "--endpoint", a.endpoint(), "--name",
                  "home", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  o = Go({"plan", "--target", "quillora:home", "--intent", "search", "--query",
          "x", "--library", "photos", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "executable"}), "true");
  EXPECT_EQ(
      Strings(v, {"result", "request", "argv"}),
      (std::vector<std::string>{
          "query", "x", "--source", "index", "--config", config_, "--target",
          "quillora:home", "--library", "lib1", "--expected-instance", "inst-a",
          "--expected-root", "root1", "--expected-generation", "7"}));
  o = Go({"plan", "--target", "quillora:home", "--intent", "search", "--query",
          "x", "--source", "scan", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "blockedReason"}),
            "freshness_unavailable");

  // Owner mutations are refused before any connection.
  const size_t before = a.requests();
  o = Agent(
      "validate",
      R"({"schemaVersion":1,"argv":["index","refresh","--target","quillora:home"]})");
  EXPECT_EQ(o.exit, 3) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "owner mutations are forbidden");
  EXPECT_EQ(a.requests(), before);
  // A workspace query is validated by planning it: an unknown location
  // fails, and no page is read.
  o = Agent("validate",
            R"({"schemaVersion":1,"argv":["workspace","query","--request",)"
            R"("{\"locationID\":\"library:none\",\"expectedScope\":\"x\"}"]})");
  EXPECT_NE(o.exit, 0) << o.out;
}

}  // namespace
