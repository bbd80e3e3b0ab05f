// The capacity snapshot commands through the tessarine binary: builds of
// real directories, the listing, the reads of a saved generation as JSON
// and as text, and the refusals with their codes and exit statuses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
  // 20,000 more files below tree_/big, so that a build runs long enough to
  // be caught in its walk.
  void BigTree() {
    for (int d = 0; d < 40; ++d) {
      std::string dir = tree_ + "/big/d" + std::to_string(d);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        std::ofstream(dir + "/f" + std::to_string(f)) << "x";
      }
    }
  }
  // Whether the process holds a descriptor of a path under prefix.
  static bool HoldsDirectoryUnder(pid_t pid, const std::string& prefix) {
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      const std::string target =
          std::filesystem::read_symlink(it->path(), link_ec).string();
      if (!link_ec && target.starts_with(prefix)) return true;
    }
    return false;
  }
  // The last-job.json of the one snapshot that has one.
  std::string JobFile() const {
    std::string job;
    for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
      if (std::filesystem::exists(e.path() / "last-job.json")) {
        job = (e.path() / "last-job.json").string();
      }
    }
    return job;
  }
  // A snapshot build of tree_ as "docs" running in the background, its
  // standard output to a pipe.
  struct Running {
    pid_t pid = -1;
    int out = -1;
  };
  Running StartBuild(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {e2e::Bin(), "space",  "snapshot",
                                     "build",    "--path", tree_,
                                     "--name",   "docs",   "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    Running r;
    r.pid = ::fork();
    EXPECT_GE(r.pid, 0);
    if (r.pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv("HOME", home_.c_str(), 1);
      ::dup2(pipe_fds[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    r.out = pipe_fds[0];
    return r;
  }
  // Waits for the build: its standard output and wait status.
  static std::string Finish(Running& r, int* status) {
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(r.out, buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    ::close(r.out);
    ::waitpid(r.pid, status, 0);
    return answer;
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
  BigTree();
  const std::string job = JobFile();
  ASSERT_FALSE(job.empty());
  Running build = StartBuild({});
  bool running = false;
  for (int i = 0; i < 20000 && !running; ++i) {
    std::ifstream in(job);
    std::string text((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    running = text.find("running") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(build.pid, SIGKILL);
  int status = 0;
  Finish(build, &status);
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
  BigTree();
  const std::string job = JobFile();
  ASSERT_FALSE(job.empty());
  Running build = StartBuild({"--json"});
  // Once the walk is inside the tree (it holds one of the tree's
  // directories open), the build is held still and the tree goes away
  // under it: the walk goes on through its open directories, the final
  // identity check fails. Holding it still keeps a fast build from passing
  // that check before the move; the job's progress records are too sparse
  // to tell a walk from a build about to publish.
  bool walking = false;
  for (int i = 0; i < 200000 && !walking; ++i) {
    walking = HoldsDirectoryUnder(build.pid, tree_ + "/big/");
    if (walking) {
      ::kill(build.pid, SIGSTOP);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  // The directory the build was asked for is now another one.
  std::filesystem::rename(tree_, dir_ + "/moved");
  std::filesystem::create_directories(tree_);
  if (walking) ::kill(build.pid, SIGCONT);
  int status = 0;
  const std::string answer = Finish(build, &status);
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

// A build whose scan fails before it records anything has nothing to read
// back: it keeps no draft, and --draft answers that there is none instead
// of failing on a root entry that was never written. The build waits for a
// build slot that the test holds, and meanwhile its directory is replaced:
// the scan's first check refuses the new directory.
TEST_F(SnapshotTest, BuildFailingBeforeAnyRecordKeepsNoDraft) {
  std::filesystem::create_directories(dir_ + "/warm");
  ASSERT_EQ(Build("warm", dir_ + "/warm").exit, 0);
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
    before.insert(e.path());
  }
  std::vector<std::unique_ptr<e2e::HeldLock>> slots;
  for (int n = 0; n < 2; ++n) {  // the default maxSnapshotBuilds
    slots.push_back(std::make_unique<e2e::HeldLock>(
        Snapshots() + "/slot-" + std::to_string(n) + ".lock"));
  }
  Running build = StartBuild({"--wait-lock", "--json"});
  // The snapshot's writer lock exists once the build has prepared its
  // source and waits for a slot.
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
      if (!before.contains(e.path()) &&
          std::filesystem::exists(e.path() / "writer.lock")) {
        waiting = true;
      }
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::filesystem::rename(tree_, dir_ + "/moved");
  std::filesystem::create_directories(tree_);
  slots.clear();
  int status = 0;
  const std::string answer = Finish(build, &status);
  ASSERT_TRUE(waiting) << "the build never waited for a slot";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6) << answer;
  EXPECT_EQ(At(Json(answer), {"error", "message"}), "root identity changed")
      << answer;

  Outcome o =
      Go({"space", "snapshot", "status", "--snapshot", "docs", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "lastJob", "state"}), "failed");
  EXPECT_EQ(At(v, {"result", "lastJob", "error"}), "root identity changed");
  EXPECT_EQ(At(v, {"result", "lastJob", "draft"}), "");

  o = Go({"space", "ls", "--snapshot", "docs", "--draft", "--json"});
  EXPECT_EQ(o.exit, 11) << o.out << o.err;
  EXPECT_EQ(Error(o),
            "partial: capacity snapshot incomplete; previous generation "
            "preserved");
  // Nothing of the failed build is left for collection.
  for (const auto& e : std::filesystem::directory_iterator(Snapshots())) {
    if (before.contains(e.path()) || !e.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(e.path())) {
      EXPECT_FALSE(f.path().filename().string().starts_with("staging-"))
          << f.path();
    }
  }
}

}  // namespace
