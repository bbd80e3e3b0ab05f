// Live scans through the tessarine binary: `query` without a usable index,
// `analyze`, and the live `space summary|top|dirs`, on real trees, with the
// source choice, the stream forms and the failures a scan can end in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "search_fixture.h"

namespace {

using e2e::Outcome;

const std::vector<std::string> kNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                          "--regid=65534", "--clear-groups",
                                          "--"};

class LiveScanTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    SearchFixture::SetUp();
    tmp_ = dir_ + "/tmp";
    std::filesystem::create_directories(tmp_);
    ::chmod(tmp_.c_str(), 01777);
  }
  // Temporary directories go to a private TMPDIR, so that the test can see
  // that none is left behind.
  Outcome Go(const std::vector<std::string>& args,
             std::map<std::string, std::string> env = {},
             const std::vector<std::string>& prefix = {}) {
    env.emplace("HOME", home_);
    env.emplace("TMPDIR", tmp_);
    return e2e::RunBinary(args, env, prefix);
  }
  void Tree() {
    File("docs/report.pdf", 1536);
    File("docs/report-old.pdf", 1536);
    File("docs/line\nfeed report.txt", 10);
    File("docs/deep/notes.txt", 3);
    File("other/report.txt", 5);
  }
  static std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
  }
  std::string tmp_;
  // No "vevezuza-disk-scan-*" or "vevezuza-analysis-*" left in `dir`.
  static void NoWorkDirs(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind("vevezuza-", 0), std::string::npos) << name;
      EXPECT_EQ(name.rfind("scan-", 0), std::string::npos) << name;
    }
  }
};

TEST_F(LiveScanTest, QueryWithoutAnIndexScansThenUsesTheIndex) {
  Tree();
  // Nothing to scan and nothing indexed.
  Outcome o = Go({"query", "report", "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "no index or directory selected; specify --path for a temporary "
            "scan");

  // A page of a live scan.
  o = Go({"query", "report", "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"status"}), "succeeded");
  EXPECT_EQ(At(v, {"result", "view"}), "scan");
  EXPECT_EQ(At(v, {"result", "freshness"}), "observed");
  EXPECT_EQ(At(v, {"result", "root"}), tree_);
  EXPECT_EQ(At(v, {"result", "complete"}), "true");
  EXPECT_EQ(At(v, {"result", "matchCount"}), "4");
  EXPECT_EQ(At(v, {"result", "coverage", "scope"}), "search");
  EXPECT_EQ(Count(v, {"result", "items"}), 4u);
  EXPECT_EQ(At(v, {"result", "items", "0", "path"}),
            "/docs/line\nfeed report.txt");

  // JSON lines: at most --limit items, the walk still counts every match.
  o = Go({"query", "report", "--path", tree_, "--jsonl", "--limit", "2"});
  ASSERT_EQ(o.exit, 0) << o.err;
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0].substr(0, 8), "{\"item\":");
  EXPECT_EQ(At(Json(lines[1]), {"type"}), "item");
  v = Json(lines[2]);
  EXPECT_EQ(At(v, {"type"}), "summary");
  EXPECT_EQ(At(v, {"count"}), "2");
  EXPECT_EQ(At(v, {"complete"}), "true");
  EXPECT_EQ(At(v, {"scan", "matchCount"}), "4");
  EXPECT_EQ(At(v, {"scan", "possiblyTruncated"}), "true");
  o = Go(
      {"query", "report", "--path", tree_, "--jsonl", "--limit", "2", "--all"});
  EXPECT_EQ(Lines(o.out).size(), 5u) << o.out;

  // NUL-separated absolute paths and nothing else.
  o = Go({"query", "feed", "--path", tree_, "--print0"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            tree_ + "/docs/line\nfeed report.txt" + std::string(1, '\0'));

  // The text stream: the view line, then size and quoted path per match.
  o = Go({"query", "report", "--path", tree_, "--all"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            "View: scan; freshness: observed during walk\n"
            "10\t\"/docs/line\\nfeed report.txt\"\n"
            "1536\t\"/docs/report-old.pdf\"\n"
            "1536\t\"/docs/report.pdf\"\n"
            "5\t\"/other/report.txt\"\n");

  // Options that only an index view understands.
  struct Refusal {
    std::vector<std::string> extra;
    int exit;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{"--cursor", "abc"}, 2, "temporary scans do not accept index cursors"},
      {{"--expected-generation", "1"},
       2,
       "generation expectations apply to index views"},
      {{"--verify-exists"},
       2,
       "verify-exists applies to indexed candidates; a scan observes the "
       "filesystem directly"},
      {{"--expected-root", "unix:1:2"}, 6, "directory changed since planning"},
      {{"--source", "index"},
       4,
       "no CLI index store; use index build --path ..."},
  };
  for (const Refusal& f : refusals) {
    std::vector<std::string> args = {"query", "report", "--path", tree_,
                                     "--json"};
    args.insert(args.end(), f.extra.begin(), f.extra.end());
    o = Go(args);
    EXPECT_EQ(o.exit, f.exit) << f.extra[0] << o.out;
    EXPECT_EQ(At(Json(o.out), {"error", "message"}), f.message) << f.extra[0];
  }

  // After a build the same query answers from the index; --fresh scans.
  ASSERT_EQ(Go({"index", "build", "--path", tree_, "--quiet"}).exit, 0);
  o = Go({"query", "report", "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "view"}), "index");
  o = Go({"query", "report", "--path", tree_, "--fresh", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  EXPECT_EQ(At(Json(o.out), {"result", "view"}), "scan");
  NoWorkDirs(tmp_);
}

TEST_F(LiveScanTest, AnalyzeOneFile) {
  File("a.bin", 1536);
  Outcome o = Go({"analyze", "--path", tree_, "--no-progress"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_EQ(o.out,
            "Root: " + tree_ +
                "\n"
                "Source: live scan (observed during traversal)\n"
                "Scope: filesystem ; coverage: observed\n"
                "Includes search-ignored directories and persistent index "
                "stores; current workspace excluded.\n"
                "Files: 1; directories: 0\n"
                "Total file size: 1.5 KiB (1,536 bytes)\n"
                "Largest files\n"
                "SIZE     TYPE  PATH\n"
                "1.5 KiB  file  ./a.bin\n"
                "Largest directories (including subdirectories)\n"
                "SIZE  TYPE  PATH\n");
  o = Go({"analyze", "--path", tree_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "sizeMetric"}), "logicalBytes");
  EXPECT_EQ(At(v, {"result", "summary", "logicalBytes"}), "1536");
}

TEST_F(LiveScanTest, SpaceViewsChooseTheirScan) {
  Tree();
  std::filesystem::create_directory_symlink(tree_ + "/docs", tree_ + "/link");
  struct Case {
    std::vector<std::string> args;
    std::string metric;  // the result's sizeMetric
    size_t top_directories;
  };
  const std::vector<Case> cases = {
      // Allocated sizes by default: the direct capacity scan.
      {{"space", "summary"}, "allocatedBytes", 3},
      {{"space", "top"}, "allocatedBytes", 3},
      // Only the children of the directory.
      {{"space", "dirs"}, "allocatedBytes", 2},
      {{"space", "dirs", "--metric", "logical"}, "logicalBytes", 2},
      {{"analyze", "--metric", "allocated"}, "allocatedBytes", 3},
      {{"analyze", "--depth", "1"}, "logicalBytes", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--path", tree_, "--json", "--quiet"});
    Outcome o = Go(args);
    ASSERT_EQ(o.exit, 0) << c.args[1] << o.out << o.err;
    base::JsonValue v = Json(o.out);
    EXPECT_EQ(At(v, {"result", "sizeMetric"}), c.metric) << c.args[1];
    EXPECT_EQ(At(v, {"result", "view"}), "scan");
    EXPECT_EQ(At(v, {"result", "complete"}), "true");
    EXPECT_EQ(Count(v, {"result", "topDirectories"}), c.top_directories)
        << c.args[1] << " " << c.args.size() << o.out;
  }

  // A --dir through a symbolic link is another directory than it says.
  Outcome o = Go({"space", "top", "--path", tree_, "--dir", "link", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  EXPECT_EQ(At(Json(o.out), {"error", "code"}), "root_changed");
  EXPECT_EQ(At(Json(o.out), {"error", "message"}), "root identity changed");

  // Search scope honours the directory's ignore file.
  Text(tree_ + "/.vevezuzaignore", "other/\n");
  o = Go({"space", "top", "--path", tree_, "--scope", "search", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "coverage", "scope"}), "search");
  EXPECT_NE(At(v, {"result", "coverage", "policyId"}), "");
  EXPECT_EQ(At(v, {"result", "coverage", "exclusions", "0", "path"}), "other");
  NoWorkDirs(tmp_);
}

// The scan's own scratch area is left out of a tree that holds it, and a
// tree that does not hold it reports no such exclusion.
TEST_F(LiveScanTest, AnalyzeLeavesOutItsScratchArea) {
  Tree();
  struct Case {
    std::string root;
    std::string excluded;  // the one excluded path, "" for none
  };
  const std::vector<Case> cases = {
      {dir_, "home/.local/share/vevezuza-cli/snapshots-scratch"},
      {tree_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Outcome o = Go({"analyze", "--path", c.root, "--json"});
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    base::JsonValue v = Json(o.out);
    if (c.excluded.empty()) {
      EXPECT_EQ(Count(v, {"result", "coverage", "exclusions"}), 0u);
      EXPECT_EQ(At(v, {"result", "excluded", "scope_policy"}), "");
    } else {
      EXPECT_EQ(Count(v, {"result", "coverage", "exclusions"}), 1u);
      EXPECT_EQ(At(v, {"result", "coverage", "exclusions", "0", "path"}),
                c.excluded);
      EXPECT_EQ(At(v, {"result", "excluded", "scope_policy"}), "1");
    }
  }
  NoWorkDirs(tmp_);
}

// A directory the scanning user cannot read: the scan goes on, the command
// fails with partial and still answers with everything it observed.
TEST_F(LiveScanTest, UnreadableDirectoryIsPartial) {
  Tree();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((tree_ + "/other").c_str(), 0700), 0);
  Outcome o = Go({"analyze", "--path", tree_, "--json"}, {}, kNobody);
  EXPECT_EQ(o.exit, 11) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "partial");
  EXPECT_EQ(At(v, {"error", "message"}),
            "scan could not read all selected ranges");
  EXPECT_EQ(At(v, {"error", "details", "complete"}), "false");
  EXPECT_EQ(At(v, {"error", "details", "unavailableRanges", "0", "path"}),
            "/other/");
  EXPECT_EQ(At(v, {"error", "details", "summary", "files"}), "4");

  o = Go({"space", "top", "--path", tree_, "--json"}, {}, kNobody);
  EXPECT_EQ(o.exit, 11) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"error", "message"}),
            "capacity could not read all selected ranges");

  // Text: the partial result first, then the failure.
  o = Go({"analyze", "--path", tree_, "--quiet"}, {}, kNobody);
  EXPECT_EQ(o.exit, 11);
  EXPECT_NE(o.err.find("Incomplete scan: totals and file ranking cover "
                       "observed entries only"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("partial: scan could not read all selected ranges"),
            std::string::npos)
      << o.err;

  // The stream ends with its items and a failure envelope that carries them.
  o = Go({"query", "report", "--path", tree_, "--jsonl"}, {}, kNobody);
  EXPECT_EQ(o.exit, 11) << o.out;
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out;
  v = Json(lines.back());
  EXPECT_EQ(At(v, {"status"}), "failed");
  EXPECT_EQ(At(v, {"error", "code"}), "partial");
  EXPECT_EQ(At(v, {"error", "details", "count"}), "3");
  EXPECT_EQ(At(v, {"error", "details", "complete"}), "false");
  EXPECT_EQ(At(v, {"error", "details", "scan", "matchCount"}), "3");
}

// SIGINT while a live query streams: the command ends as canceled and its
// work directories are gone.
TEST_F(LiveScanTest, InterruptedScanLeavesNothingBehind) {
  for (int d = 0; d < 20; ++d) {
    std::string dir = tree_ + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 200; ++f) {
      int fd = ::open((dir + "/file-" + std::to_string(f)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::string home = "HOME=" + home_;
  std::string tmp = "TMPDIR=" + tmp_;
  std::string bin = e2e::Bin();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(pipe_fds[1], 1);
    ::dup2(null, 2);
    ::close(pipe_fds[0]);
    std::vector<std::string> args = {bin,   "query", "file",   "--path",
                                     tree_, "--all", "--jsonl"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {home.data(), tmp.data(), nullptr};
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(pipe_fds[1]);
  // Nobody reads yet: the stream fills the pipe and the scan waits in a
  // write, so the signal surely arrives while it runs.
  auto started = [&] {
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      if (e.path().filename().string().rfind("vevezuza-disk-scan-", 0) == 0) {
        return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started()) << "the scan never started";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 9);
  std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 4001u);
  base::JsonValue v = Json(lines.back());
  EXPECT_EQ(At(v, {"status"}), "canceled");
  EXPECT_EQ(At(v, {"error", "code"}), "canceled");
  EXPECT_EQ(At(v, {"error", "details", "complete"}), "false");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

}  // namespace
