// The docker command tree through the tessarine binary: every command
// against a scripted Engine of our own (on a unix socket, over real host
// directories) and the main road against a private dockerd: plan, analyze
// with the plan's signature and generation, read the summary, and a second
// ensure that is skipped. Also the refusals with their exact messages and
// exit codes, --jsonl lines, agent requests and a SIGINT during analyze.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "search_fixture.h"
#include "tessarine/dockerspace/scripted_engine_test.h"

namespace {

using e2e::Outcome;
using tessarine::dockerspace::testing::Answer;
using tessarine::dockerspace::testing::ScriptedEngine;
using Words = std::vector<std::string>;

// Each ID is one letter repeated 64 times, and InspectJSON takes that letter as the name of the
// container's directory under dir_. A new container therefore needs both an ID with its own first
// letter and a directory tree of that name made in SetUp.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Every test talks to a scripted Engine whose answers point at real files under dir_, so the scans
// read true file contents and sizes while the container list stays under the test's control. SetUp
// scripts two containers. A test that needs others calls Script again before its first plan,
// because the plan's signature is handed on to analyze.
class DockerTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    e2e::SearchFixture::SetUp();
    // The directories come before the Put calls: an ofstream does not create missing parents, and
    // Put does not report a file it could not open. The tree for c is made here too, though only
    // the tests that script kC refer to it.
    for (const char* d : {"a/upper/sub", "a/logs", "b/upper", "b/logs",
                          "c/upper", "c/logs", "srv/data/deep"}) {
      std::filesystem::create_directories(dir_ + "/" + d);
    }
    Put("a/upper/f1", 20000);
    Put("a/upper/sub/f2", 5);
    Put("a/logs/a-json.log", 3000);
    Put("b/upper/w", 9000);
    Put("b/logs/b-json.log", 3);
    Put("c/upper/x", 100);
    Put("c/logs/c-json.log", 3);
    // This file lies outside the three container directories and is reached only through alpha's
    // bind mount. The main test looks for it again after the store is released, to show that
    // source files are left alone.
    Put("srv/data/deep/big", 50000);
    socket_ = dir_ + "/docker.sock";
    engine_ = std::make_unique<ScriptedEngine>(socket_);
    // A fatal failure here ends SetUp, and gtest then leaves out the test body but still calls
    // TearDown.
    ASSERT_TRUE(engine_->ok());
    Script({{kA, "alpha"}, {kB, "beta"}});
  }
  void TearDown() override {
    // The Engine goes first because its socket lies inside dir_, which belongs to the base
    // fixture.
    engine_.reset();
    e2e::SearchFixture::TearDown();
  }
  // Writes exactly size bytes of 'x' and replaces an earlier file of that name. The temporary
  // stream is closed at the end of the statement, so the file is complete on disk when Put
  // returns.
  void Put(const std::string& rel, size_t size) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << std::string(size, 'x');
  }
  // Builds the inspect answer by joining strings, with no JSON escaping, so dir_ and name must not
  // contain quotes or backslashes. For kA and "alpha" the letter is 'a', UpperDir becomes
  // dir_/a/upper, LogPath becomes dir_/a/logs/a-json.log and Name becomes "/alpha"; the commands
  // later report it without the slash.
  std::string InspectJSON(const std::string& id, const std::string& name) {
    const char letter = id[0];
    const std::string base = dir_ + "/" + std::string(1, letter);
    std::string mounts = "[]";
    // Only the container whose ID starts with 'a' has a mount. The others report an empty list, so
    // one scripted set covers both cases.
    if (letter == 'a') {
      mounts = R"([{"Type":"bind","Source":")" + dir_ +
               R"(/srv/data","Destination":"/data","RW":true}])";
    }
    // The image ID of 64 f's has to match the /images/ path that Script answers, since all
    // containers share that one image.
    return R"({"Id":")" + id + R"(","Name":"/)" + name +
           R"(","Image":"sha256:)" + std::string(64, 'f') +
           R"(","State":{"Status":"exited"},"Mounts":)" + mounts +
           R"(,"GraphDriver":{"Name":"overlay2","Data":{"UpperDir":")" + base +
           R"(/upper"}},"LogPath":")" + base + "/logs/" +
           std::string(1, letter) +
           R"(-json.log","HostConfig":{"LogConfig":{"Type":"json-file"}}})";
  }
  // The daemon's answers for a list of containers (ID, name).
  void Script(const std::vector<std::pair<std::string, std::string>>& cs) {
    // The daemon ID is the same on every call, so scripting other containers changes the container
    // set but not the identity of the daemon.
    engine_->Set("/info", Answer{200, R"({"ID":"daemon-1","Driver":"overlay2",)"
                                      R"("DockerRootDir":"/var/lib/docker",)"
                                      R"("OSType":"linux"})"});
    std::string list = "[";
    for (const auto& [id, name] : cs) {
      // The list starts as "[", so a length above 1 means that an element is already there and a
      // comma is due. With no containers the result is the valid empty array "[]".
      if (list.size() > 1) list += ",";
      list += R"({"Id":")" + id + "\"}";
      engine_->Set("/containers/" + id + "/json",
                   Answer{200, InspectJSON(id, name)});
      // The path with its query string is a separate key for the Engine, so the same answer is
      // registered twice, with and without size=true.
      engine_->Set("/containers/" + id + "/json?size=true",
                   Answer{200, InspectJSON(id, name)});
    }
    list += "]";
    // This answer decides which containers exist for the commands. Script itself removes nothing,
    // so after a call with kC alone the inspect answers for kA and kB were never withdrawn, but
    // the list no longer names them.
    engine_->Set("/containers/json?all=true", Answer{200, list});
    engine_->Set("/images/sha256:" + std::string(64, 'f') + "/json",
                 Answer{200, R"({"Size":0})"});
  }
  // Puts "docker" in front and the socket option last, so a test passes only the words in between.
  // A test that needs another socket, or no subcommand at all, calls Go directly.
  Outcome Docker(Words args) {
    args.insert(args.begin(), "docker");
    args.insert(args.end(), {"--docker-socket", socket_});
    return Go(args);
  }
  // The default store when no --snapshot-store is given. It is compared with the path that plan
  // reports and must be gone after a release.
  std::string DockerStore() const {
    return home_ + "/.local/share/vevezuza-cli/snapshots-docker";
  }

  std::string socket_;
  std::unique_ptr<ScriptedEngine> engine_;
};

// The steps build on one another: the plan's signature and generation feed analyze, the published
// generation feeds the reads and the ensure, and the revisions read from the status commands feed
// the deletions. Values that later steps pass on are checked with ASSERT, so a bad one stops the
// test at its source.
TEST_F(DockerTest, MainRoadPlanAnalyzeSummaryAndEnsure) {
  // Nothing analysed: the read fails with the plan's next action.
  Outcome o = Docker({"space", "summary", "--json"});
  EXPECT_EQ(o.exit, 4) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"status"}), "failed");
  EXPECT_EQ(At(v, {"error", "code"}), "not_found");
  EXPECT_EQ(At(v, {"error", "details", "scanStarted"}), "false");
  EXPECT_EQ(At(v, {"error", "recovery", "action"}),
            "inspect_plan_and_choose_next_action");
  // Path parts that are digits pick array elements, so this reads argv[1] of the first suggested
  // action. At gives scalars as text, which is why booleans and numbers are compared with strings
  // throughout.
  EXPECT_EQ(At(v, {"error", "details", "nextActions", "0", "argv", "1"}),
            "analyze");
  EXPECT_EQ(At(v, {"error", "details", "execution", "wouldScan"}), "true");

  o = Docker({"plan", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"command"}), "tessarine docker plan");
  const std::string sig = At(v, {"result", "execution", "plan", "signature"});
  ASSERT_EQ(sig.size(), 64u);
  // Generation 0 stands for nothing published yet. The first analysis must be given this number
  // and publishes generation 1.
  EXPECT_EQ(At(v, {"result", "execution", "expectedGeneration"}), "0");
  EXPECT_EQ(At(v, {"result", "snapshotStore"}), DockerStore());
  EXPECT_EQ(At(v, {"result", "scanStarted"}), "false");
  EXPECT_EQ(At(v, {"result", "nextActions", "0", "argv", "1"}), "analyze");

  // A stale signature is refused before anything starts.
  o = Docker({"analyze", "--expected-signature", std::string(64, '0'),
              "--expected-generation", "0", "--json"});
  // The signature has the right length and the generation is correct, so a mismatch with the
  // current plan is the only thing wrong. It gives exit 6, unlike malformed options, which give 2.
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "analysis plan or published generation changed; read docker plan "
            "again");

  o = Docker({"analyze", "--expected-signature", sig, "--expected-generation",
              "0", "--jsonl"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The first and the last line are checked by themselves, so two are needed. Progress lines
  // depend on timing and may be missing altogether.
  ASSERT_GE(lines.size(), 2u);
  base::JsonValue first = Json(lines.front());
  EXPECT_EQ(At(first, {"status"}), "running");
  EXPECT_EQ(At(first, {"result", "type"}), "started");
  // Visits only the lines between the first and the last: with four lines it checks 1 and 2, with
  // two lines none. Adding to i instead of subtracting from size() keeps the unsigned arithmetic
  // from wrapping.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(At(Json(lines[i]), {"result", "type"}), "progress");
  }
  base::JsonValue last = Json(lines.back());
  EXPECT_EQ(At(last, {"status"}), "succeeded");
  EXPECT_EQ(At(last, {"result", "job", "state"}), "succeeded");
  EXPECT_EQ(At(last, {"result", "scanStarted"}), "true");
  const std::string gen =
      At(last, {"result", "analysis", "snapshot", "generation"});
  ASSERT_EQ(gen, "1");

  o = Docker({"space", "summary"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // Without --json: one indented object, members in name order.
  ASSERT_TRUE(o.out.starts_with("{\n  \"accounting\": {")) << o.out;
  // Without --json the result object is printed bare, so the paths below have no leading "result".
  v = Json(o.out);
  EXPECT_EQ(At(v, {"identityVerified"}), "true");
  EXPECT_EQ(At(v, {"comparisonCount"}), "2");
  EXPECT_EQ(At(v, {"comparisonsTruncated"}), "false");
  EXPECT_EQ(At(v, {"comparisons", "0", "name"}), "alpha");
  EXPECT_EQ(At(v, {"comparisons", "0", "exclusiveAvailable"}), "true");
  EXPECT_EQ(At(v, {"snapshot", "generation"}), "1");
  EXPECT_EQ(At(v, {"metric"}), "attributed");
  EXPECT_EQ(At(v, {"data", "path"}), "");

  for (const std::string view : {"ls", "top", "detail", "tree"}) {
    o = Docker({"space", view, "--json", "--expected-generation", gen});
    EXPECT_EQ(o.exit, 0) << view << o.out << o.err;
  }
  // Only generation 1 has been published, so 7 cannot match. The read is refused with exit 6
  // instead of being answered from a different generation than the caller expects.
  o = Docker({"space", "ls", "--json", "--expected-generation", "7"});
  EXPECT_EQ(o.exit, 6);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "snapshot generation changed");

  // The same plan again: ensure is answered from what is published.
  o = Docker({"plan", "--json"});
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "execution", "resultReady"}), "true");
  EXPECT_EQ(At(v, {"result", "execution", "wouldScan"}), "false");
  // The expected generation has moved from 0 to the published one, while the signature from the
  // first plan is still accepted by the ensure below: publishing changes the generation, not the
  // plan.
  EXPECT_EQ(At(v, {"result", "execution", "expectedGeneration"}), gen);
  EXPECT_EQ(At(v, {"result", "nextActions", "0", "argv", "2"}), "summary");
  o = Docker({"analyze", "--expected-signature", sig, "--expected-generation",
              gen, "--mode", "ensure", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "skipped"}), "true");
  EXPECT_EQ(At(v, {"result", "scanStarted"}), "false");
  EXPECT_EQ(Count(v, {"result", "reused"}), 4u);

  // Saved views, snapshot details and deletion.
  o = Docker({"snapshot", "list", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_GE(Count(v, {"result", "views"}), 1u);
  o = Docker({"capabilities", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "available"}), "true");
  EXPECT_EQ(At(v, {"result", "containers"}), "2");
  EXPECT_EQ(At(v, {"result", "historicalReadAvailable"}), "true");
  o = Docker({"snapshot", "status", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "identityVerified"}), "true");
  // Deletion is guarded by the revision of what the caller has seen. The all-zero revision below
  // is refused with exit 6, and the same command with the value read here goes through.
  const std::string revision = At(v, {"result", "details", "revision"});
  ASSERT_EQ(revision.size(), 64u);
  o = Docker({"snapshot", "delete", "--confirm-delete", "--expected-revision",
              std::string(64, '0'), "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  o = Docker({"snapshot", "delete", "--confirm-delete", "--expected-revision",
              revision, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // The whole output is compared byte for byte, so this also pins the order of the members, the
  // compact form and the single newline at the end.
  EXPECT_EQ(o.out,
            "{\"schemaVersion\":1,\"command\":\"tessarine docker snapshot "
            "delete\",\"status\":\"succeeded\",\"result\":{\"deleted\":true,"
            "\"sharedDirectoryCachePreserved\":true,\"sourceFilesDeleted\":"
            "false}}\n");
  // A deleted view is not treated like one that was never analysed: the exit code is 4 in both
  // cases, but the message says that the view was deleted, and the read does not recreate it.
  o = Docker({"space", "summary", "--json"});
  EXPECT_EQ(o.exit, 4);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "selected view was deleted; explicitly analyze to recreate it");

  // The whole store: status, a guarded release, nothing left.
  o = Docker({"storage", "status", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "storage", "present"}), "true");
  // This is the revision of the store as a whole, not that of the snapshot deleted above, so it
  // has to be read after that deletion.
  const std::string store_rev = At(v, {"result", "storage", "revision"});
  o = Docker({"storage", "release", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "storage release requires --confirm-release");
  o = Docker({"storage", "release", "--confirm-release", "--expected-revision",
              store_rev, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "released"}), "true");
  EXPECT_EQ(At(v, {"result", "sourceFilesDeleted"}), "false");
  EXPECT_FALSE(std::filesystem::exists(DockerStore()));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/srv/data/deep/big"));
}

TEST_F(DockerTest, ChoicesRefusalsAndExitCodes) {
  // Two different IDs share one name, which makes the name useless as a selector while each full
  // ID still picks one container.
  Script({{kA, "web"}, {kB, "web"}});
  Outcome o = Docker({"plan", "--container", "web", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"status"}), "blocked");
  EXPECT_EQ(At(v, {"error", "code"}), "decision_required");
  EXPECT_EQ(At(v, {"error", "message"}),
            "container name is ambiguous; select a full container ID");
  EXPECT_EQ(Count(v, {"error", "details", "candidates"}), 2u);
  EXPECT_EQ(At(v, {"error", "details", "nextActions", "0", "argv", "1"}),
            "containers");
  EXPECT_EQ(At(v, {"error", "recovery", "action"}),
            "inspect_plan_and_choose_next_action");
  // Twelve a's are a prefix of kA, the length of Docker's usual short ID. Prefixes are not matched
  // here, so this is reported as not found instead of selecting the container.
  o = Docker({"plan", "--container", std::string(12, 'a'), "--json"});
  EXPECT_EQ(o.exit, 4);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "container not found; rediscover containers");
  o = Docker({"plan", "--container", kB});
  EXPECT_EQ(o.exit, 0) << o.err;
  o = Docker({"containers", "--json", "--expected-daemon", "x"});
  EXPECT_EQ(o.exit, 2);  // containers has no range options

  // Usage errors: exit 2, text on standard error without --json.
  o = Docker({"--json", "containers"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}), "unexpected arguments");
  o = Go({"docker"});
  EXPECT_EQ(o.exit, 2);
  o = Docker({"space", "ls", "--limit", "0"});
  EXPECT_EQ(o.exit, 2);
  // Without --json a usage error leaves standard output empty, so a script that reads the output
  // never takes an error for a result.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(
      o.err.starts_with("tessarine docker space ls: usage: invalid --limit\n"))
      << o.err;
  // A valid signature is fetched first so that in the two analyze calls below the size option is
  // the only thing wrong.
  o = Docker({"plan", "--json"});
  const std::string sig =
      At(Json(o.out), {"result", "execution", "plan", "signature"});
  o = Docker({"analyze", "--expected-generation", "0", "--expected-signature",
              sig, "--max-temp-bytes", "0", "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "invalid positive --max-temp-bytes size");
  o = Docker({"analyze", "--expected-generation", "0", "--expected-signature",
              sig, "--scan-memory", "8MiB", "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "--scan-memory requires at least 16MiB");
  o = Docker({"plan", "--bogus", "--json"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(At(Json(o.out), {"error", "message"}), "unknown option --bogus");

  // An unreachable socket: capabilities still answer (exit 0, Docker is
  // "unavailable" with the client's own reason), reads fail. No socket
  // file, a socket nobody listens on, and a directory in its place.
  const std::string gone = dir_ + "/nothing.sock";
  // Three ways for a socket path to fail. All of them must lead to the same answer from
  // capabilities, whatever error the connection itself gives.
  const std::string dead = dir_ + "/dead.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf ends the path with a null byte and cuts off what does not fit, so dir_ must be
    // short enough for the whole name to fit in sun_path.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", dead.c_str());
    // bind creates the socket file, and closing the descriptor does not remove it. The path
    // therefore exists, which separates this case from the one where there is no file.
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(fd);  // bound, never listening: connections are refused
  }
  const std::string dir_sock = dir_ + "/dir.sock";
  ::mkdir(dir_sock.c_str(), 0700);
  const std::string store = dir_ + "/caps-store";
  for (const std::string& sock : {gone, dead, dir_sock}) {
    o = Go({"docker", "capabilities", "--docker-socket", sock,
            "--snapshot-store", store, "--json"});
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
    v = Json(o.out);
    EXPECT_EQ(At(v, {"status"}), "succeeded");
    EXPECT_EQ(At(v, {"command"}), "tessarine docker capabilities");
    // The expected members of the result, all as text. The store path is given by flag and gets
    // the suffix "-docker" in snapshotStore, whereas storage.path, checked below, is the path
    // exactly as it was given.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"available", "false"},
        {"containers", "0"},
        {"daemonId", ""},
        {"historicalReadAvailable", "false"},
        {"mountsDefaultIncluded", "false"},
        {"readSource", "snapshot"},
        {"reason", "无法连接本机 Docker，请检查服务和 socket 权限"},
        {"savedViewCount", "0"},
        {"scanStarted", "false"},
        {"snapshotStore", store + "-docker"},
        {"storeSource", "flag"},
    };
    for (const auto& [key, value] : want) {
      EXPECT_EQ(At(v, {"result", key}), value) << sock << " " << key;
    }
    EXPECT_EQ(Count(v, {"result", "analysisModes"}), 2u);
    EXPECT_EQ(At(v, {"result", "analysisModes", "0"}), "ensure");
    EXPECT_EQ(At(v, {"result", "analysisModes", "1"}), "refresh");
    EXPECT_EQ(At(v, {"result", "storage", "path"}), store);
  }
  // Without --json the same result object, indented, and still exit 0.
  o = Go({"docker", "capabilities", "--docker-socket", dead, "--snapshot-store",
          store});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // Two leading spaces mark a member at the top level of the indented object, so this also shows
  // that the result is not wrapped in an outer object.
  EXPECT_NE(o.out.find("  \"available\": false,\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  \"reason\": \"无法连接本机 Docker，请检查服务和 "
                       "socket 权限\",\n"),
            std::string::npos)
      << o.out;
  o = Go({"docker", "containers", "--docker-socket", gone, "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  // Exit 4 is shared with "not found", so the error code is what tells an unreachable Docker from
  // a missing container.
  EXPECT_EQ(At(Json(o.out), {"error", "code"}), "instance_unavailable");
  // Storage commands need no Docker at all.
  o = Go({"docker", "storage", "status", "--docker-socket", gone, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  // No analysis has succeeded in this test, so the default store was never filled. The release
  // below then succeeds with released false: having nothing to release is not an error.
  EXPECT_EQ(At(Json(o.out), {"result", "storage", "present"}), "false");
  o = Go({"docker", "storage", "release", "--confirm-release",
          "--docker-socket", gone, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "released"}), "false");
}

TEST_F(DockerTest, AgentRequests) {
  Outcome o = Docker({"plan", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  const std::string sig =
      At(Json(o.out), {"result", "execution", "plan", "signature"});
  // Writes the request to one fixed file and returns its path, so each call replaces the request
  // before it. That works because each request is used up by its command before the next is
  // written. Empty effects leave the member out altogether, which is different from sending an
  // empty object.
  auto request = [&](const std::string& argv_json, const std::string& effects) {
    const std::string path = dir_ + "/request.json";
    Text(path, "{\"schemaVersion\":1,\"argv\":" + argv_json +
                   (effects.empty() ? "" : ",\"effects\":" + effects) + "}");
    return path;
  };
  const std::string analyze = "[\"docker\",\"analyze\",\"--docker-socket\",\"" +
                              socket_ + "\",\"--expected-signature\",\"" + sig +
                              "\",\"--expected-generation\",\"0\"]";
  o = Go({"agent", "validate", "--request", request(analyze, ""), "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "valid"}), "true");
  EXPECT_EQ(At(v, {"result", "revalidatedOnExecute"}), "true");
  EXPECT_EQ(At(v, {"result", "guaranteesExecution"}), "false");
  EXPECT_EQ(At(v, {"result", "effects", "scansSource"}), "true");
  // The request declares that it must not scan, but analyze has to, so it is refused with exit 6
  // before any work. An effect name that is not known, as in the next call, is a usage error with
  // exit 2.
  o = Go({"agent", "execute", "--request",
          request(analyze, "{\"scansSource\":false}"), "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "request forbids required effect: scansSource");
  o = Go({"agent", "execute", "--request", request(analyze, "{\"flies\":true}"),
          "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "unknown Docker effect: flies");
  o = Go({"agent", "execute", "--request", request(analyze, ""), "--json",
          "--quiet", "--library", "x"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "Docker settings must be in request.argv; only outer --config and "
            "--timeout are inherited");
  // The refused requests above published nothing, so generation 0 in the request still holds and
  // this one runs a real analysis. The timeout is one of the two outer options that are passed on.
  o = Go({"agent", "execute", "--request", request(analyze, ""), "--json",
          "--timeout", "30s"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "job", "state"}), "succeeded");
}

TEST_F(DockerTest, HelpCapabilitiesAndCompletion) {
  Outcome o = Go({"docker", "plan", "--help"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Usage: tessarine docker plan [options]"))
      << o.out;
  o = Go({"capabilities", "--json"});
  ASSERT_EQ(o.exit, 0);
  EXPECT_NE(o.out.find("\"path\":\"tessarine docker snapshot delete\""),
            std::string::npos);
  o = Go({"completion", "bash"});
  ASSERT_EQ(o.exit, 0);
  EXPECT_NE(o.out.find("docker"), std::string::npos);
}

// A large tree scanned by analyze, interrupted: exit 9, the job record, and
// the published results of before still readable.
TEST_F(DockerTest, InterruptDuringAnalyze) {
  // 60 directories with 500 files each make 30000 files, enough for the scan to be still running
  // when the signal arrives. They are created before the plan is read.
  const std::string big = dir_ + "/c/upper/many";
  for (int d = 0; d < 60; ++d) {
    std::string sub = big + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 500; ++f) {
      std::ofstream(sub + "/f" + std::to_string(f)) << "x";
    }
  }
  Script({{kC, "gamma"}});
  Outcome o = Docker({"plan", "--json"});
  const std::string sig =
      At(Json(o.out), {"result", "execution", "plan", "signature"});
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The test needs the process ID while the command is still running, so it forks and executes the
  // binary itself instead of using Go. The child sets HOME to home_ so that it uses the same store
  // as the other commands.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home_.c_str(), 1);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(e2e::Bin().c_str(), e2e::Bin().c_str(), "docker", "analyze",
            "--docker-socket", socket_.c_str(), "--expected-signature",
            sig.c_str(), "--expected-generation", "0", "--jsonl",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Wait for the first progress line, then interrupt.
  std::string text;
  char buf[4096];
  // Searches all the text so far, because the word may be split between two reads. The parent has
  // closed its own write end, so if the child exits early, read returns 0 and the loop ends
  // instead of hanging.
  while (text.find("\"progress\"") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGINT);
  // Reads to the end before waiting: a child blocked on a full pipe could not exit, and waitpid
  // would then never return.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Cuts out the last line. The search starts at size() - 2 to step over the final newline: in
  // "a\nbc\n" it starts at 3, finds the newline at 1 and yields "bc\n". With a single line rfind
  // gives npos, and adding 1 wraps to 0, so the whole text is taken.
  const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
  // The signal races with the scan. On a fast machine the analysis may end normally first, which
  // says nothing about interruption, so the test is skipped and not failed.
  if (WEXITSTATUS(status) == 0) {
    GTEST_SKIP() << "the analysis finished before the interrupt";
  }
  EXPECT_EQ(WEXITSTATUS(status), 9) << text;
  base::JsonValue v = Json(last);
  EXPECT_EQ(At(v, {"status"}), "canceled");
  EXPECT_EQ(At(v, {"error", "code"}), "canceled");
  EXPECT_EQ(At(v, {"error", "details", "previousPublishedResultsPreserved"}),
            "true");
  EXPECT_EQ(At(v, {"error", "details", "job", "state"}), "canceled");
  // The store lock is free again: a new analysis may start.
  o = Docker({"storage", "status", "--json"});
  EXPECT_EQ(o.exit, 0);
}

// A second process cannot analyse the store while an analysis runs; the
// running analysis killed outright leaves the published result as it was,
// readable, and the store free for the next analysis.
TEST_F(DockerTest, KilledAnalyzeKeepsResultsAndLocksOtherProcesses) {
  Script({{kC, "gamma"}});
  Outcome o = Docker({"plan", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  const std::string sig =
      At(Json(o.out), {"result", "execution", "plan", "signature"});
  o = Docker({"analyze", "--expected-signature", sig, "--expected-generation",
              "0", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  o = Docker({"space", "summary", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  const std::string published = o.out;
  // Kept as the mark of the published state: it must be the same after the kill and smaller than
  // the value after the next analysis.
  const std::string bytes =
      At(Json(published), {"result", "data", "attributedBytes"});
  ASSERT_EQ(At(Json(published), {"result", "snapshot", "generation"}), "1");

  // New content for the next analysis (the directories' identities, and
  // so the plan, stay the same), and a daemon that now answers the
  // container list after a pause: the analysis started next is still
  // scanning or checking its scope, seconds later, when it is killed.
  const std::string big = dir_ + "/c/upper/many";
  for (int d = 0; d < 20; ++d) {
    std::string sub = big + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(sub + "/f" + std::to_string(f)) << "x";
    }
  }
  const std::string list = R"([{"Id":")" + kC + R"("}])";
  // The flag is shared with the Engine's handler, which holds its own copy of the pointer, and is
  // atomic because the handler may run on another thread than the test. It is cleared once the
  // child is dead, so the later commands get the list without the pause.
  auto slow = std::make_shared<std::atomic<bool>>(true);
  engine_->SetHandler("/containers/json?all=true", [slow, list](int) {
    Answer a{200, list};
    if (*slow) a.delay = std::chrono::milliseconds(4000);
    return a;
  });
  // The words after "docker", used for both processes so that they ask for the same analysis. The
  // socket option has to stay the last pair, because it is taken off again further down by two
  // pop_back calls.
  const Words refresh = {"analyze", "--expected-signature",
                         sig,       "--expected-generation",
                         "1",       "--mode",
                         "refresh", "--docker-socket",
                         socket_};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home_.c_str(), 1);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    std::vector<std::string> words = {e2e::Bin(), "docker"};
    words.insert(words.end(), refresh.begin(), refresh.end());
    words.push_back("--jsonl");
    std::vector<char*> argv;
    // The pointers lead into the strings held by words, so words must be complete before this loop
    // and stay unchanged until execv. The null pointer added afterwards ends the list, as execv
    // requires.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The started line is the sign that the analysis is under way. If the child ends before printing
  // it, the loop stops at end of file, and the ASSERT on the text below reports it.
  while (text.find("\"started\"") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // The running analysis holds the store: another process is refused at
  // once, and its refusal changes nothing.
  Words again = refresh;
  again.pop_back();
  again.pop_back();
  again.push_back("--json");
  // Go returns before the kill, so this command runs in full while the first process is still
  // alive. The words are the same analysis with --json in place of --jsonl.
  Outcome busy = Go([&] {
    Words w = {"docker"};
    w.insert(w.end(), again.begin(), again.end());
    w.insert(w.end(), {"--docker-socket", socket_});
    return w;
  }());
  ::kill(pid, SIGKILL);
  ::close(out[0]);
  // The pipe is not drained here as in the interrupt test: SIGKILL ends the child even when it is
  // blocked on a write.
  int status = 0;
  ::waitpid(pid, &status, 0);
  *slow = false;
  // The checks wait until the child has been reaped. An ASSERT leaves the test at once, so a
  // failing one placed earlier would leave the child running.
  ASSERT_NE(text.find("\"started\""), std::string::npos) << text;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the analysis ended before the kill";
  EXPECT_EQ(busy.exit, 5) << busy.out << busy.err;
  EXPECT_EQ(At(Json(busy.out), {"error", "code"}), "index_locked") << busy.out;
  EXPECT_EQ(At(Json(busy.out), {"error", "message"}), "分析任务已锁定");

  // The published result is unchanged and readable.
  o = Docker({"space", "summary", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "snapshot", "generation"}), "1");
  EXPECT_EQ(At(Json(o.out), {"result", "data", "attributedBytes"}), bytes);

  // The killed process's lock died with it: the next analysis runs and
  // publishes the new content. A killed analysis that got as far as
  // publishing a view's generation of its own (on a loaded machine) leaves
  // that number used, unadopted, so the next one may be 3.
  o = Docker({"analyze", "--expected-signature", sig, "--expected-generation",
              "1", "--mode", "refresh", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  o = Docker({"space", "summary", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  const std::string next =
      At(Json(o.out), {"result", "snapshot", "generation"});
  EXPECT_TRUE(next == "2" || next == "3") << next;
  // The 2000 files added after the first analysis must raise the total. The values are compared as
  // numbers, since as text "900" would sort after "1000".
  EXPECT_GT(std::stoull(At(Json(o.out), {"result", "data", "attributedBytes"})),
            std::stoull(bytes));
}

}  // namespace
