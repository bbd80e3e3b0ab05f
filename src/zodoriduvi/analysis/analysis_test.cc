// The temporary scan over real trees: matching, limits, top lists, depth,
// scope checks, unreadable directories (as an unprivileged user), budgets,
// and the workspace that must be gone after every return.
#include "zodoriduvi/analysis/analysis.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/threads_for_testing.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::analysis {
namespace {

// Each test builds a small tree below root_, runs Scan on it and then looks into work_ for
// leftovers. The two directories are siblings, so the workspace lies outside the scanned tree
// unless a test points work_ below root_.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "analysis-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // The tests compare r.root and error paths with root_ as plain text, so the base is made
    // canonical before the other paths are built from it.
    base_ = *clistore::Canonical(tmp_->path());
    root_ = base_ + "/root";
    work_ = base_ + "/work";
    ASSERT_FALSE(base::MkdirAll(root_));
    ASSERT_FALSE(base::MkdirAll(work_));
    // RunAsNobody scans as another user, who must be able to pass through base_ and create a
    // workspace in work_. An explicit chmod gives these modes whatever the umask is.
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(work_.c_str(), 0777), 0);
  }
  // Takes a path relative to root_ and makes its parent directories. A failed ASSERT here leaves
  // only this helper: the test is marked as failed, but its body runs on.
  void File(const std::string& rel, size_t size) {
    const std::string p = root_ + "/" + rel;
    ASSERT_FALSE(base::MkdirAll(base::PathDir(p)));
    ASSERT_FALSE(base::WriteFile(p, std::string(size, 'x')));
  }
  // Holds no query and no control, so a plain Opts() scan only counts and ranks. It reads work_ at
  // the time of the call, so a test that moves work_ must do so first.
  Options Opts() {
    Options o;
    o.root = root_;
    o.temp_dir = work_;
    return o;
  }
  static service::SearchRequest Query(std::string mode, std::string q,
                                      std::string ext = "") {
    service::SearchRequest r;
    r.mode = std::move(mode);
    r.query = std::move(q);
    r.extension = std::move(ext);
    return r;
  }
  // The workspace parent holds nothing after a scan.
  void ExpectWorkspaceGone() {
    auto names = base::ReadDir(work_);
    ASSERT_TRUE(names);
    // The streamed name is evaluated only when the check fails, so an empty list is not indexed.
    EXPECT_TRUE(names->empty()) << (*names)[0].name;
  }
  // Joins path and size into one string, so that a single comparison covers the order, the paths
  // and the sizes of a list.
  static std::vector<std::string> Paths(const std::vector<service::Item>& v) {
    std::vector<std::string> out;
    for (const auto& i : v)
      out.push_back(i.path + "=" + std::to_string(i.size));
    return out;
  }

  base::Context bg_;
  // Held by pointer because the directory is created in SetUp, where a failure can be asserted.
  std::unique_ptr<base::TempDir> tmp_;
  std::string base_, root_, work_;
};

TEST_F(ScanTest, MatchesCountsAndRanksInPathOrder) {
  File("a/big.log", 50);
  File("a/b/tie2.log", 20);
  File("a/b/tie1.log", 20);
  File("c/small.txt", 5);
  File("top.log", 1);
  Options o = Opts();
  o.query = Query("extension", "", ".log");
  o.limit = 3;
  Result r;
  base::Error err = Scan(bg_, o, &r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.ranking_scope, "complete");
  EXPECT_EQ(r.root, root_);
  EXPECT_EQ(r.root_identity.rfind("unix:", 0), 0u);
  // Five files and the three directories a, a/b and c, with 50 + 20 + 20 + 5 + 1 = 96 bytes. The
  // root itself is not counted as a directory.
  EXPECT_EQ(r.summary, (service::Summary{5, 3, 96}));
  // Walk order: a directory's files, then its subdirectories.
  EXPECT_EQ(Paths(r.items),
            (std::vector<std::string>{"/top.log=1", "/a/big.log=50",
                                      "/a/b/tie1.log=20"}));
  // Four .log files match but the limit of 3 keeps three items: the count goes past the limit, and
  // the truncation flag tells the caller that the list is shorter than the count.
  EXPECT_EQ(r.match_count, 4u);
  EXPECT_TRUE(r.possibly_truncated);
  // Equal sizes compete by path order; lists come size descending.
  EXPECT_EQ(Paths(r.top_files),
            (std::vector<std::string>{"/a/big.log=50", "/a/b/tie1.log=20",
                                      "/a/b/tie2.log=20"}));
  // A directory's size includes what lies below it: /a/ is 50 plus the 40 of /a/b/. The file
  // directly in the root belongs to no ranked directory.
  EXPECT_EQ(Paths(r.top_directories),
            (std::vector<std::string>{"/a/=90", "/a/b/=40", "/c/=5"}));
  EXPECT_EQ(r.top_directories[0].name, "a/");
  EXPECT_EQ(r.top_directories[0].mod_time, 0u);
  EXPECT_EQ(r.items[0].kind, "scan");
  EXPECT_TRUE(r.items[0].library_id.empty());
  EXPECT_FALSE(r.progress.has_value());
  EXPECT_GE(r.finished_at.UnixNanos(), r.started_at.UnixNanos());
  // Without a control there is no progress, and the JSON must then leave the key out altogether
  // instead of writing a null.
  auto json = base::MarshalJson(r);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"progress\""), std::string::npos);
  ExpectWorkspaceGone();

  // Depth 1: only direct subdirectories rank, with their whole totals.
  o.depth = 1;
  // The same r is passed again, so this also checks that a scan replaces the earlier lists instead
  // of adding to them.
  ASSERT_FALSE(Scan(bg_, o, &r));
  EXPECT_EQ(Paths(r.top_directories),
            (std::vector<std::string>{"/a/=90", "/c/=5"}));
}

// Every size equal: the top lists keep the first items in path order. A
// directory's total comes after its subdirectories', so a later one can
// still displace a kept one ("a" before "a/z"); a later file never can.
TEST_F(ScanTest, EqualSizesRankByPathOrder) {
  File("a/b/f", 0);
  File("a/z/f", 0);
  File("a/z/g", 0);
  File("b", 0);
  // The name starts with two dots but is an ordinary file, not a step to the parent. It sorts
  // before "b" because '.' comes before the letters.
  File("..x", 0);
  Options o = Opts();
  o.limit = 2;
  Result r;
  ASSERT_FALSE(Scan(bg_, o, &r));
  // The root's own files are walked first and fill the list of two, so the files below a/ cannot
  // enter at equal size.
  EXPECT_EQ(Paths(r.top_files), (std::vector<std::string>{"/..x=0", "/b=0"}));
  // The totals of a/b and a/z are finished first and fill the list. Then a/ comes, precedes both
  // in path order and pushes out a/z.
  EXPECT_EQ(Paths(r.top_directories),
            (std::vector<std::string>{"/a/=0", "/a/b/=0"}));
  // With room for four, the fifth file a/z/g is still dropped, while the directory list just ends
  // after the three that exist.
  o.limit = 4;
  ASSERT_FALSE(Scan(bg_, o, &r));
  EXPECT_EQ(Paths(r.top_files), (std::vector<std::string>{
                                    "/..x=0", "/b=0", "/a/b/f=0", "/a/z/f=0"}));
  EXPECT_EQ(Paths(r.top_directories),
            (std::vector<std::string>{"/a/=0", "/a/b/=0", "/a/z/=0"}));
}

TEST_F(ScanTest, LimitNormalisation) {
  // 150 lies between 100 and 1000, so the number of items shows which limit was really applied.
  for (int i = 0; i < 150; ++i) File("m/f" + std::to_string(i) + ".dat", 1);
  struct Case {
    int64_t limit;
    size_t items;
    bool truncated;
  };
  // Zero, negative and too large limits all fall back to 100. A limit of 5000 is not cut to 1000,
  // which would have returned all 150 items. 1000 itself is accepted, and nothing is truncated.
  for (const Case& c : {Case{0, 100, true}, Case{-5, 100, true},
                        Case{5000, 100, true}, Case{1000, 150, false}}) {
    Options o = Opts();
    o.query = Query("prefix", "f");
    o.limit = c.limit;
    Result r;
    ASSERT_FALSE(Scan(bg_, o, &r));
    EXPECT_EQ(r.items.size(), c.items) << c.limit;
    EXPECT_EQ(r.match_count, 150u) << c.limit;
    EXPECT_EQ(r.possibly_truncated, c.truncated) << c.limit;
  }
}

TEST_F(ScanTest, EmitStreamsEveryMatchAndTheScannedDirectoryFirst) {
  File("docs/docs.txt", 3);
  File("docs/sub/docs2.txt", 4);
  Options o = Opts();
  o.dir = "docs";
  // The upper-case query must find lower-case names. Names are matched, not whole paths:
  // /docs/sub/ has "docs" in its path but is not reported.
  o.query = Query("contains", "DOCS");
  std::vector<std::string> seen;
  o.emit = [&](const service::Item& item) {
    seen.push_back(item.path);
    return base::Error();
  };
  Result r;
  ASSERT_FALSE(Scan(bg_, o, &r));
  EXPECT_EQ(seen, (std::vector<std::string>{"/docs/", "/docs/docs.txt",
                                            "/docs/sub/docs2.txt"}));
  // With an emit callback the matches go there instead of into r.items, so no limit cuts them and
  // nothing counts as truncated.
  EXPECT_TRUE(r.items.empty());
  EXPECT_FALSE(r.possibly_truncated);
  EXPECT_EQ(r.match_count, 3u);
  // Two files, the one directory sub and 3 + 4 bytes. The scanned directory docs is emitted as a
  // match but is not part of its own summary.
  EXPECT_EQ(r.summary, (service::Summary{2, 1, 7}));

  // An emit failure ends the scan incomplete with that error.
  const base::Error stop = base::NewError("client gone");
  // Fails at the very first match. The caller must get back this same error, not a wrapped or
  // replaced one.
  o.emit = [&](const service::Item&) { return stop; };
  base::Error err = Scan(bg_, o, &r);
  EXPECT_EQ(err, stop);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.stop_reason, "scan_error");
  ExpectWorkspaceGone();
}

TEST_F(ScanTest, RootForms) {
  File("x/rootname.txt", 1);
  // These four spellings all mean the root, including the one with blanks around the slash. The
  // root directory is itself called "root", so counting it would give two matches instead of one.
  for (const std::string dir : {"", ".", "/", " / "}) {
    Options o = Opts();
    o.dir = dir;
    o.query = Query("contains", "root");  // the root is never a match
    Result r;
    ASSERT_FALSE(Scan(bg_, o, &r)) << dir;
    EXPECT_EQ(r.match_count, 1u) << dir;
    EXPECT_EQ(Paths(r.top_directories), (std::vector<std::string>{"/x/=1"}));
  }
}

TEST_F(ScanTest, ScopeAndRootFailures) {
  File("real/f", 1);
  File("plain", 1);
  // The link points to a directory inside the root and is still refused as a scope: passing
  // through a link is enough to fail.
  ASSERT_EQ(::symlink("real", (root_ + "/link").c_str()), 0);
  // The directory really exists, so the "../outside" case fails because it leaves the root and not
  // because the path is missing.
  ASSERT_FALSE(base::MkdirAll(base_ + "/outside"));
  struct Case {
    std::string root, dir, mode;
    base::Error want;
  };
  const Case cases[] = {
      {root_, "link", "", clistore::kErrRootIdentityChanged},
      {root_, "../outside", "", clistore::kErrRootIdentityChanged},
      {root_, "plain", "", kErrScopeNotDirectory},
      {root_ + "/plain", "", "", kErrRootNotDirectory},
      {root_, "", "normal", kErrUnsupportedMode},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    o.root = c.root;
    o.dir = c.dir;
    // Only the last case sets a query; the others must fail on the root or scope alone.
    if (!c.mode.empty()) o.query = Query(c.mode, "x");
    Result r;
    base::Error err = Scan(bg_, o, &r);
    EXPECT_TRUE(base::Is(err, c.want)) << c.dir << ": " << err.Message();
    // A failed scan still has to fill the result, so that a caller can show it as partial without
    // looking at the error.
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.ranking_scope, "observed_only");
    EXPECT_EQ(r.coverage.status, "partial");
  }
  ExpectWorkspaceGone();
}

TEST_F(ScanTest, WorkspaceInsideRootIsExcludedWithoutFiltering) {
  File("f", 1);
  // Moving work_ below the root steers both Opts and ExpectWorkspaceGone to the new place.
  work_ = root_ + "/tmp";
  ASSERT_FALSE(base::MkdirAll(work_));
  Options o = Opts();
  o.filesystem_scope = true;
  Result r;
  ASSERT_FALSE(Scan(bg_, o, &r));
  EXPECT_EQ(r.coverage.scope, "filesystem");
  // Only the scan's own workspace is left out, not the tmp directory around it. It is listed as an
  // exclusion, yet the coverage does not count as filtered.
  EXPECT_EQ(r.excluded.at("temporary_workspace"), 1u);
  ASSERT_EQ(r.coverage.exclusions->size(), 1u);
  EXPECT_EQ((*r.coverage.exclusions)[0].reason, "temporary_workspace");
  EXPECT_FALSE(r.coverage.filtered);
  ExpectWorkspaceGone();
}

TEST_F(ScanTest, ControlProgressAndBudgetStop) {
  for (int i = 0; i < 20; ++i) File("d/f" + std::to_string(i), 1);
  Options o = Opts();
  // A default control is enough to turn progress reporting on.
  o.control.emplace();
  Result r;
  ASSERT_FALSE(Scan(bg_, o, &r));
  ASSERT_TRUE(r.progress.has_value());
  EXPECT_EQ(r.progress->stage, "completed");
  EXPECT_TRUE(r.progress->complete);
  EXPECT_EQ(r.progress->temporary_bytes, 0u);

  // Twenty files against a budget of five entries stop the scan midway. r still holds the
  // completed scan, so the checks below also prove that its old values are gone.
  o.control->max_entries = 5;
  base::Error err = Scan(bg_, o, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(r.stop_reason, "entry_budget_exceeded");
  EXPECT_FALSE(r.complete);
  // Directory totals of a stopped scan would be too small, so no ranking is given.
  EXPECT_TRUE(r.top_directories.empty());
  ASSERT_TRUE(r.progress.has_value());
  EXPECT_EQ(r.progress->stage, "stopped");
  ExpectWorkspaceGone();
}

TEST_F(ScanTest, CancelledBeforeStart) {
  base::CancelScope scope(bg_);
  scope.Cancel();
  Result r;
  base::Error err = Scan(scope.ctx(), Opts(), &r);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_EQ(r.stop_reason, "canceled");
  ExpectWorkspaceGone();
}

// Runs fn in a child process as uid/gid 65534; the child's exit code is
// fn's result (255 when privileges could not be dropped).
int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: groups can be changed only while the process is still privileged, so the
    // user id is dropped last.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(255);
    }
    ::_exit(fn());
  }
  // Only a normal exit carries fn's code; a child ended by a signal is reported as 254, which no
  // fn here returns.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

TEST_F(ScanTest, UnreadableDirectoriesBecomeRanges) {
  File("a/ok.txt", 2);
  File("z/ok.txt", 3);
  // Counting from 100 gives names of equal length, so path order and number order agree. Seventy
  // is more than the 64 ranges that a result lists.
  for (int i = 0; i < 70; ++i) {
    const std::string d = root_ + "/m/locked" + std::to_string(100 + i);
    ASSERT_FALSE(base::MkdirAll(d));
    ASSERT_FALSE(base::WriteFile(d + "/hidden", "h"));
  }
  // Opens the tree to other users whatever the umask was. The 0700 that follows then closes one
  // directory to uid 65534 while its owner can still remove it.
  ASSERT_EQ(::system(("chmod -R a+rX " + root_).c_str()), 0);
  ASSERT_EQ(::chmod((root_ + "/m/locked100").c_str(), 0700), 0);

  // One unreadable directory: no error, the rest walked, ranges listed.
  int rc = RunAsNobody([&] {
    Result r;
    Options o = Opts();
    base::Error err = Scan(bg_, o, &r);
    // Expectations recorded in the child would be lost with it, so each check has its own return
    // code, which the parent compares with 0.
    if (err) return 1;
    if (r.complete || r.ranking_scope != "observed_only") return 2;
    if (r.stop_reason != "unreadable_ranges") return 3;
    if (r.coverage.status != "partial" || !r.top_directories.empty()) return 4;
    if (r.error_count != 1 || r.unavailable_ranges.size() != 1) return 5;
    if (r.unavailable_ranges[0].path != "/m/locked100/" ||
        r.unavailable_ranges[0].code != "permission_denied" ||
        r.unavailable_ranges[0].bytes.has_value()) {
      return 6;
    }
    if (r.summary.files != 71) return 7;  // 69 hidden + 2 ok
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ExpectWorkspaceGone();

  // Seventy: 64 listed, all counted.
  for (int i = 0; i < 70; ++i) {
    const std::string d = root_ + "/m/locked" + std::to_string(100 + i);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  rc = RunAsNobody([&] {
    Result r;
    if (Scan(bg_, Opts(), &r)) return 1;
    if (r.error_count != 70 || r.unavailable_ranges.size() != 64) return 2;
    if (r.summary.files != 2) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  ExpectWorkspaceGone();
}

// What a scan reported, its clock readings (and what they sampled) and the
// random name of its workspace left out.
std::string Digest(const base::Error& err, Result r) {
  // r is a copy, so clearing fields here does not touch the caller's result.
  r.started_at = {};
  r.finished_at = {};
  if (r.progress) {
    r.progress->elapsed_millis = 0;
    // The workspace is measured at most once a second of the real clock,
    // so what was sampled depends on how long the scan took.
    r.progress->temporary_bytes = 0;
    r.progress->peak_temporary_bytes = 0;
    r.progress->memory = {};
    r.progress->available_bytes.reset();
    r.progress->storage_path.clear();  // the workspace's random name
  }
  if (r.coverage.exclusions) {
    for (searchpolicy::Decision& d : *r.coverage.exclusions) {
      // The entry stays in the digest under a fixed name, so a missing or doubled workspace
      // exclusion still shows as a difference.
      if (d.reason == "temporary_workspace") d.path = "(workspace)";
    }
  }
  auto json = base::MarshalJson(r);
  return "error: " + (err ? err.Message() : "-") + "\n" +
         (json ? *json : "unmarshalable");
}

TEST_F(ScanTest, ConsumerThreadReportsAsTheWalkingThread) {
  // Directories of several sizes (some past the small budget below, so
  // their listings spill), matches among files and directories, links
  // (left out of a search scope), an internal folder and the workspace
  // inside the root.
  for (int d = 0; d < 12; ++d) {
    // 5 and 12 share no factor, so d0 to d11 are each made once but out of order: d0, d5, d10, d3
    // and so on. The walk cannot lean on creation order.
    const std::string dir = "d" + std::to_string((d * 5) % 12);
    // The directories get 3 to 47 files. With libdir and the link, the first holds 5 entries and
    // the second already 9, above the budget of 7 used below.
    for (int f = 0; f < 3 + d * 4; ++f) {
      File(dir + "/f" + std::to_string((f * 7) % 50) + (f % 4 ? ".lib" : ""),
           static_cast<size_t>(f % 9));
    }
    File(dir + "/libdir/inner/x.txt", static_cast<size_t>(d));
    ASSERT_EQ(::symlink("f0", (root_ + "/" + dir + "/lib-link").c_str()), 0);
  }
  File(".stversions/old.lib", 3);
  work_ = root_ + "/work";
  ASSERT_FALSE(base::MkdirAll(work_));

  struct Case {
    std::string name;
    std::function<void(Options&)> set;
  };
  // Makes only the n-th storage check fail. The counter is shared by pointer because std::function
  // may copy the lambda, and it is created anew whenever the case is applied, so both runs fail at
  // the same call.
  auto storage_fails_at = [](int n, base::Error err) {
    return [n, err](Options& o) {
      o.control.emplace();
      o.control->min_free_bytes = 1;  // asks storage_check at every check
      auto calls = std::make_shared<int>(0);
      o.control->storage_check = [n, err, calls](bool) {
        return ++*calls == n ? err : base::Error();
      };
    };
  };
  const std::vector<Case> cases = {
      {"search scope", [](Options& o) { o.query = Query("contains", "lib"); }},
      {"file-system scope with control",
       [](Options& o) {
         o.filesystem_scope = true;
         o.control.emplace();
         o.query = Query("extension", "", ".lib");
         o.depth = 1;
       }},
      {"listings spill under a small budget",
       [](Options& o) {
         o.control.emplace();
         o.memory_budget_entries = 7;
         o.query = Query("prefix", "f1");
       }},
      {"entry budget early",
       [](Options& o) {
         o.control.emplace();
         o.control->max_entries = 9;
       }},
      {"entry budget late",
       [](Options& o) {
         o.control.emplace();
         // The twelve directories hold 300 numbered files together, so 150 stops the scan well
         // inside the tree, while the budget of 9 stops it near the start.
         o.control->max_entries = 150;
         o.query = Query("contains", "lib");
       }},
      {"emit fails at the fifth match",
       [](Options& o) {
         o.query = Query("contains", "lib");
         auto n = std::make_shared<int>(0);
         o.emit = [n](const service::Item&) {
           return ++*n == 5 ? base::NewError("client gone") : base::Error();
         };
       }},
      {"a directory's storage check fails as unreadable",
       storage_fails_at(40, base::NewPathError("open", root_ + "/d3", EACCES))},
      {"the storage check stops the scan",
       storage_fails_at(30, base::NewError("storage gone"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string digests[2];
    // The flag doubles as the index: false fills digests[0], true digests[1]. The options are
    // built again for each run, so no counter carries over from the first.
    for (bool separate : {false, true}) {
      Options o = Opts();
      c.set(o);
      o.separate_consumer = separate;
      Result r;
      base::Error err = Scan(bg_, o, &r);
      digests[separate] = Digest(err, r);
    }
    EXPECT_EQ(digests[1], digests[0]);
    ExpectWorkspaceGone();
  }
}

TEST_F(ScanTest, StopsLeaveNoThreadBehind) {
  for (int d = 0; d < 30; ++d) File("d" + std::to_string(d) + "/lib.txt", 1);
  // The test process may already have other threads, so the count is compared with this reading
  // and not with one.
  const size_t before = base::ThreadCount();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "emit fails");
    base::CancelScope scope(bg_);
    Options o = Opts();
    o.query = Query("contains", "lib");
    int n = 0;
    // Acts at the third of thirty matches, when work remains. In the cancel case the callback
    // itself returns success, so the scan has to notice the cancellation on its own.
    o.emit = [&](const service::Item&) -> base::Error {
      if (++n != 3) return {};
      if (!cancel) return base::NewError("client gone");
      scope.Cancel();
      return {};
    };
    Result r;
    base::Error err = Scan(scope.ctx(), o, &r);
    if (cancel) {
      EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "client gone");
    }
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(base::ThreadCountDownTo(before), before);
    ExpectWorkspaceGone();
  }
}

}  // namespace
}  // namespace zodoriduvi::analysis
