// The capacity snapshot commands through the tessarine binary: builds of
// real directories, the listing, the reads of a saved generation as JSON
// and as text, and the refusals with their codes and exit statuses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

class SnapshotTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    e2e::SearchFixture::SetUp();
    File("a/one.bin", 100);
    File("a/b/two.bin", 3000);
    File("c.txt", 20);
  }
  std::string Snapshots() const {
    return home_ + "/.local/share/vevezuza-cli/snapshots";
  }
  Outcome Build(const std::string& name, const std::string& path) {
    return Go({"space", "snapshot", "build", "--path", path, "--name", name,
               "--quiet", "--json"});
  }
  static std::set<std::string> Keys(const base::JsonValue& v) {
    std::set<std::string> keys;
    for (const base::JsonMember& m : v.members()) keys.insert(m.name);
    return keys;
  }
  static std::string Error(const Outcome& o) {
    return At(Json(o.out), {"error", "code"}) + ": " +
           At(Json(o.out), {"error", "message"});
  }
};

TEST_F(SnapshotTest, BuildListAndReadsOfOneSnapshot) {
  Outcome o = Build("docs", tree_);
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"status"}), "succeeded");
  EXPECT_EQ(At(v, {"result", "name"}), "docs");
  EXPECT_EQ(At(v, {"result", "generation"}), "1");
  EXPECT_EQ(At(v, {"result", "complete"}), "true");
  EXPECT_EQ(At(v, {"result", "root"}), tree_);
  EXPECT_EQ(At(v, {"result", "rootNode", "files"}), "3");
  EXPECT_EQ(At(v, {"result", "rootNode", "directories"}), "2");
  EXPECT_EQ(At(v, {"result", "rootNode", "logicalBytes"}), "3120");
  const std::string root_identity = At(v, {"result", "rootIdentity"});
  ASSERT_FALSE(root_identity.empty());

  o = Go({"space", "snapshot", "list", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(Keys(*v.Find("result")),
            (std::set<std::string>{"snapshotStore", "snapshots"}));
  EXPECT_EQ(At(v, {"result", "snapshotStore"}), Snapshots());
  EXPECT_EQ(Count(v, {"result", "snapshots"}), 1u);
  EXPECT_EQ(At(v, {"result", "snapshots", "0", "name"}), "docs");

  // One snapshot in the store: --snapshot may be left out.
  o = Go({"space", "ls", "--metric", "logical", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "view"}), "snapshot");
  EXPECT_EQ(At(v, {"result", "freshness"}), "historical_observation");
  EXPECT_EQ(At(v, {"result", "snapshot", "name"}), "docs");
  ASSERT_EQ(Count(v, {"result", "items"}), 2u);
  EXPECT_EQ(At(v, {"result", "items", "0", "path"}), "a");
  EXPECT_EQ(At(v, {"result", "items", "0", "logicalBytes"}), "3100");
  EXPECT_EQ(At(v, {"result", "items", "1", "path"}), "c.txt");
  const std::string a_id = At(v, {"result", "items", "0", "pathID"});

  // The node wins over --dir's absence and over --view system.
  o = Go({"space", "ls", "--snapshot", "docs", "--node", a_id, "--view",
          "system", "--sort", "name", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "directory", "path"}), "a");
  ASSERT_EQ(Count(v, {"result", "items"}), 2u);
  EXPECT_EQ(At(v, {"result", "items", "0", "path"}), "a/b");
  EXPECT_EQ(At(v, {"result", "items", "1", "path"}), "a/one.bin");

  o = Go({"space", "detail", "--snapshot", "docs", "--dir", "a/b", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(Keys(*v.Find("result")),
            (std::set<std::string>{"freshness", "node", "snapshot", "view"}));
  EXPECT_EQ(At(v, {"result", "node", "path"}), "a/b");
  EXPECT_EQ(At(v, {"result", "node", "files"}), "1");

  o = Go({"space", "summary", "--snapshot", "docs", "--expected-root",
          root_identity, "--expected-generation", "1", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(
      Keys(*v.Find("result")),
      (std::set<std::string>{"freshness", "snapshot", "summary", "view"}));
  EXPECT_EQ(At(v, {"result", "summary", "files"}), "3");

  // Top without --kind: both lists and both cursors in one object, its
  // members in byte order.
  o = Go({"space", "top", "--snapshot", "docs", "--limit", "1", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  std::vector<std::string> order;
  for (const base::JsonMember& m : v.Find("result")->members()) {
    order.push_back(m.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "directoriesNextCursor", "directory", "filesNextCursor",
                       "freshness", "metric", "snapshot", "topDirectories",
                       "topFiles", "view"}));
  EXPECT_EQ(At(v, {"result", "topFiles", "0", "path"}), "a/b/two.bin");
  EXPECT_FALSE(At(v, {"result", "filesNextCursor"}).empty());
  EXPECT_EQ(Count(v, {"result", "topDirectories"}), 1u);

  o = Go({"space", "top", "--snapshot", "docs", "--kind", "files", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(Count(v, {"result", "items"}), 3u);
  EXPECT_EQ(At(v, {"result", "nextCursor"}), "");

  o = Go({"space", "dirs", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  for (size_t i = 0; i < Count(v, {"result", "items"}); ++i) {
    EXPECT_EQ(At(v, {"result", "items", std::to_string(i), "directory"}),
              "true");
  }
  EXPECT_GE(Count(v, {"result", "items"}), 1u);
}

TEST_F(SnapshotTest, TextPages) {
  ASSERT_EQ(Build("docs", tree_).exit, 0);
  Outcome j = Go({"space", "ls", "--snapshot", "docs", "--dir", "a", "--sort",
                  "name", "--metric", "logical", "--json"});
  ASSERT_EQ(j.exit, 0) << j.out;
  base::JsonValue v = Json(j.out);
  std::string observed = At(v, {"result", "snapshot", "updatedAt"});
  ASSERT_GE(observed.size(), 19u);
  observed = observed.substr(0, 19);
  observed[10] = ' ';
  Outcome o = Go({"space", "ls", "--snapshot", "docs", "--dir", "a", "--sort",
                  "name", "--metric", "logical"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out, "Snapshot: docs; generation: 1; observed: " + observed +
                       "; metric: logical\n"
                       "Directory: " +
                       tree_ +
                       "/a\n"
                       "2.93 KiB   96.8%    dir  " +
                       tree_ +
                       "/a/b\n"
                       "100 B      3.2%     file " +
                       tree_ + "/a/one.bin\n");

  o = Go({"space", "detail", "--snapshot", "docs", "--dir", "a/b"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, o.out.find("Logical")),
            "Snapshot: docs; generation: 1\nPath: " + tree_ + "/a/b\n");
  EXPECT_NE(o.out.find("Files: 1; directories: 0; complete: true\n"),
            std::string::npos)
      << o.out;

  o = Go({"space", "snapshot", "build", "--path", tree_, "--name", "again",
          "--quiet"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "Snapshot: again; generation: 1; complete: true");
  EXPECT_NE(o.out.find("\nRoot: " + tree_ + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nFiles: 3; directories: 2; logical: 3.05 KiB; "),
            std::string::npos)
      << o.out;
}

TEST_F(SnapshotTest, Refusals) {
  ASSERT_EQ(Build("docs", tree_).exit, 0);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string error;
  };
  const std::string inner = dir_ + "/store/sub";
  std::filesystem::create_directories(inner);
  const std::vector<Case> cases = {
      {{"space", "ls", "--expected-generation", "0"},
       2,
       "usage: expected-generation must be a positive integer"},
      {{"space", "ls", "--expected-generation", "abc"},
       2,
       "usage: expected-generation must be a positive integer"},
      {{"space", "detail", "--expected-root", "0:0"},
       6,
       "conflict: capacity snapshot generation or scope changed"},
      {{"space", "ls", "--snapshot", "missing"}, 4, ""},
      {{"space", "snapshot", "build", "--path", tree_, "--name", "bad name"},
       2,
       ""},
      {{"space", "snapshot", "build", "--path", inner, "--name", "x",
        "--snapshot-store", dir_ + "/store"},
       2,
       "usage: snapshot store cannot contain its source"},
      {{"space", "snapshot", "build", "--path", tree_, "--name", "x",
        "--snapshot-store", Store() + "/snap"},
       2,
       "usage: invalid capacity snapshot request: snapshot store must be "
       "separate from index-store"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Outcome o = Go(args);
    EXPECT_EQ(o.exit, c.exit) << args[1] << " " << o.out << o.err;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(o), c.error) << args[1];
    }
  }
  // Nothing was built inside the refused store.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/store/sub"));

  // Two snapshots: the name is needed.
  ASSERT_EQ(Build("other", tree_).exit, 0);
  Outcome o = Go({"space", "ls", "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  EXPECT_EQ(Error(o),
            "usage: invalid capacity snapshot request: specify --snapshot; 2 "
            "snapshots exist");
}

TEST_F(SnapshotTest, RefreshStatusAndGc) {
  ASSERT_EQ(Build("docs", tree_).exit, 0);
  Outcome o = Go({"space", "ls", "--snapshot", "docs", "--json"});
  const std::string a_id = At(Json(o.out), {"result", "items", "0", "pathID"});
  const std::string root_identity =
      At(Json(o.out), {"result", "snapshot", "rootIdentity"});
  File("a/new.bin", 500);

  o = Go({"space", "snapshot", "refresh", "--snapshot", "docs",
          "--expected-root", "0:0", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  o = Go({"space", "snapshot", "refresh", "--snapshot", "docs", "--node", a_id,
          "--expected-root", root_identity, "--expected-generation", "1",
          "--quiet", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "generation"}), "2");
  EXPECT_EQ(At(v, {"result", "rootNode", "files"}), "4");

  o = Go({"space", "snapshot", "status", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "snapshot", "generation"}), "2");
  EXPECT_EQ(At(v, {"result", "lastJob", "state"}), "succeeded");

  o = Go({"space", "snapshot", "gc", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "sourceFilesChanged"}), "false");
  EXPECT_EQ(At(v, {"result", "removedArtifacts", "0"}), "1");
  o = Go({"space", "ls", "--expected-generation", "1", "--json"});
  EXPECT_NE(o.exit, 0) << o.out;
}

// A build killed while it runs: status shows the job as interrupted, the
// previous generation stays current and gc answers.
TEST_F(SnapshotTest, KilledBuild) {
  ASSERT_EQ(Build("docs", tree_).exit, 0);
  for (int d = 0; d < 40; ++d) {
    std::string dir = tree_ + "/big/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 500; ++f) {
      std::ofstream(dir + "/f" + std::to_string(f)) << "x";
    }
  }
  std::string job;
  for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
    if (std::filesystem::exists(e.path() / "last-job.json")) {
      job = (e.path() / "last-job.json").string();
    }
  }
  ASSERT_FALSE(job.empty());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home_.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(e2e::Bin().c_str(), e2e::Bin().c_str(), "space", "snapshot",
            "build", "--path", tree_.c_str(), "--name", "docs", "--quiet",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool running = false;
  for (int i = 0; i < 20000 && !running; ++i) {
    std::ifstream in(job);
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    running = text.find("running") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(running) << "the build never ran";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the build finished before the kill";

  Outcome o =
      Go({"space", "snapshot", "status", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "lastJob", "state"}), "interrupted");
  EXPECT_EQ(At(v, {"result", "snapshot", "generation"}), "1");
  o = Go({"space", "snapshot", "gc", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "sourceFilesChanged"}), "false");
  o = Go({"space", "summary", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "summary", "files"}), "3");
}

// A build whose root is replaced while it walks fails at its final check
// and keeps what it observed as a draft: --draft reads it back, marked
// incomplete, while the published generation stays current.
TEST_F(SnapshotTest, FailedBuildReadBackAsDraft) {
  ASSERT_EQ(Build("docs", tree_).exit, 0);
  for (int d = 0; d < 40; ++d) {
    std::string dir = tree_ + "/big/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 500; ++f) {
      std::ofstream(dir + "/f" + std::to_string(f)) << "x";
    }
  }
  std::string snap;
  for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
    if (std::filesystem::exists(e.path() / "last-job.json")) snap = e.path();
  }
  ASSERT_FALSE(snap.empty());
  const std::string job = snap + "/last-job.json";
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home_.c_str(), 1);
    ::dup2(out_pipe[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(e2e::Bin().c_str(), e2e::Bin().c_str(), "space", "snapshot",
            "build", "--path", tree_.c_str(), "--name", "docs", "--quiet",
            "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // Once the walk has recorded files, the tree goes away under it: the walk
  // goes on through its open directories, the final identity check fails.
  bool walking = false;
  for (int i = 0; i < 20000 && !walking; ++i) {
    std::ifstream in(job);
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    const std::string key = "\"filesProcessed\":";
    size_t at = text.find(key);
    walking = text.find("\"state\":\"running\"") != std::string::npos &&
              at != std::string::npos && at + key.size() < text.size() &&
              text[at + key.size()] >= '1' && text[at + key.size()] <= '9';
    if (!walking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The directory the build was asked for is now another one.
  std::filesystem::rename(tree_, dir_ + "/moved");
  std::filesystem::create_directories(tree_);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(walking) << "the build never walked";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 0)
      << "the build finished before the move: " << answer;

  Outcome o =
      Go({"space", "snapshot", "status", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "lastJob", "state"}), "failed");
  EXPECT_EQ(At(v, {"result", "snapshot", "generation"}), "1");
  EXPECT_NE(At(v, {"result", "lastJob", "draft"}), "");

  // Which check sees the move first depends on timing: the walk (the
  // directory's identity) or the root check before publishing.
  const std::string message = At(Json(answer), {"error", "message"});
  EXPECT_TRUE(message == "disk identity or mount scope changed" ||
              message == "capacity snapshot generation or scope changed")
      << message;

  o = Go({"space", "ls", "--snapshot", "docs", "--draft", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  // A draft stopped in its walk has no generation yet; one stopped before
  // publishing carries the generation it was building.
  const std::string draft_generation =
      At(v, {"result", "snapshot", "generation"});
  EXPECT_TRUE(draft_generation == "0" || draft_generation == "2")
      << draft_generation;
  EXPECT_EQ(At(v, {"result", "snapshot", "complete"}), "false");
  EXPECT_EQ(At(v, {"result", "directory", "complete"}), "false");
  EXPECT_EQ(At(v, {"result", "directory", "files"}), "20003");
  EXPECT_EQ(At(v, {"result", "items", "0", "path"}), "a");
  EXPECT_EQ(At(v, {"result", "items", "1", "path"}), "big");
  EXPECT_EQ(At(v, {"result", "items", "2", "path"}), "c.txt");
  o = Go({"space", "ls", "--snapshot", "docs", "--draft"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, 33),
            "Snapshot: docs; generation: " + draft_generation + "; ob")
      << o.out;
  // Without --draft the published generation answers.
  o = Go({"space", "summary", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "summary", "files"}), "3");
}

}  // namespace
