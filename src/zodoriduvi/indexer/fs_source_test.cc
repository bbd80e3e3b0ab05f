/*
 * Tests the library-root source against real directories, links and pipes. Each test builds a tree
 * under a fresh root and reads it either directly with ListDirEntries or through Prepare, which
 * takes a prepared directory through Entries, Directories and Close and looks at the spill
 * directory in between. Option callbacks record what the source reports, so the tests can check
 * exclusions, batch sizes, sort runs, memory limits and cleanup. The sort-run hook is shared by
 * all sources, so the fixture resets it around each test.
 */
#include "zodoriduvi/indexer/fs_source.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "walker/walk.h"

namespace zodoriduvi::indexer {
namespace {

// The root and the spill directory are siblings, so spill files never turn up in a listing of the
// library.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create("", "fssource-*");
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    root_ = tmp_->path() + "/root";
    spill_ = tmp_->path() + "/spill";
    ASSERT_FALSE(base::MkdirAll(root_));
    ASSERT_FALSE(base::MkdirAll(spill_));
    walker::AfterSortRunHook() = [] {};
  }
  void TearDown() override {
    // A test may install a lambda that refers to its own local counter; the reset keeps later
    // sorts from calling it after that counter is gone.
    walker::AfterSortRunHook() = [] {};
  }
  // Creates the parents too, so a single call such as Touch("a/b/x") builds the whole branch.
  void Touch(const std::string& rel) {
    ASSERT_FALSE(base::MkdirAll(base::PathDir(root_ + "/" + rel)));
    ASSERT_FALSE(base::WriteFile(root_ + "/" + rel, "x"));
  }
  // Sorts the paths because the tests using it compare contents, not listing order. It checks with
  // EXPECT since gtest's ASSERT macros work only in functions that return void.
  std::vector<std::string> List(walker::FsSource& src, const std::string& dir) {
    std::vector<std::string> out;
    base::Error err =
        src.ListDirEntries(bg_, dir, [&](const walker::FileInfo& fi) {
          out.push_back(fi.path);
          return base::Error();
        });
    EXPECT_FALSE(err) << err.Message();
    std::sort(out.begin(), out.end());
    return out;
  }
  // An empty result is how the tests show that temporary files were cleaned up.
  std::vector<std::string> SpillDirs() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(spill_);
    EXPECT_TRUE(entries);
    if (entries) {
      for (auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  FilesystemSourceOptions Opts() {
    FilesystemSourceOptions o;
    o.temp_dir = spill_;
    return o;
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string root_, spill_;
  base::Context bg_;
};

TEST_F(SourceTest, PathsAreRelativeToTheRoot) {
  Touch("top.txt");
  Touch("a/b/x");
  auto src = NewFilesystemSource(root_, Opts());
  ASSERT_TRUE(src);
  EXPECT_EQ(List(**src, ""), (std::vector<std::string>{"a", "top.txt"}));
  // The empty string and "." both name the root, and neither puts a prefix on the paths.
  EXPECT_EQ(List(**src, "."), (std::vector<std::string>{"a", "top.txt"}));
  EXPECT_EQ(List(**src, "a/b"), std::vector<std::string>{"a/b/x"});
  EXPECT_EQ(NewFilesystemSource("", Opts()).error().Message(),
            "scan root is empty");
}

TEST_F(SourceTest, EveryExclusionReason) {
  Touch("keep.txt");
  Touch("sub/.stfolder /x");    // an internal name with a trailing blank
  Touch("work/.stversions/y");  // the workspace, also an internal name
  Touch("drop-by-path");
  Touch("drop-by-entry/z");
  ASSERT_EQ(::symlink("sub", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  FilesystemSourceOptions o = Opts();
  o.exclude_internal = true;
  // This directory also has an internal name, so the expected report shows that the workspace
  // reason is the one given when both apply.
  o.exclude_path = root_ + "/work/.stversions";
  std::vector<std::string> reports;
  o.on_excluded = [&](std::string_view path, std::string_view reason) {
    reports.push_back(std::string(path) + " " + std::string(reason));
  };
  std::vector<std::string> asked;
  // The filters receive absolute paths, while on_excluded reports paths relative to the root.
  o.exclude = [&](const std::string& path) {
    asked.push_back(path);
    return path == root_ + "/drop-by-path";
  };
  o.exclude_entry = [&](const std::string& path, bool is_dir) {
    return is_dir && path == root_ + "/drop-by-entry";
  };
  int stat_calls = 0;
  o.on_info = [&](std::chrono::nanoseconds) { ++stat_calls; };
  auto src = NewFilesystemSource(root_, std::move(o));
  ASSERT_TRUE(src);
  // sub and work stay in the listing: their excluded children are met only when those directories
  // are listed themselves, which the next two calls do.
  EXPECT_EQ(List(**src, ""),
            (std::vector<std::string>{"keep.txt", "sub", "work"}));
  EXPECT_EQ(List(**src, "sub"), std::vector<std::string>{});
  EXPECT_EQ(List(**src, "work"), std::vector<std::string>{});
  std::sort(reports.begin(), reports.end());
  // Reports of all three listings, sorted. The two blanks after .stfolder are the one that ends
  // its name and the separator added by the callback.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "drop-by-entry scope_policy",
                         "drop-by-path scope_policy", "link symlink",
                         "pipe special_file", "sub/.stfolder  internal_path",
                         "work/.stversions temporary_workspace"}));
  // The link was never stat'ed nor shown to the filters; the pipe was.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), root_ + "/link"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), root_ + "/pipe"), 1);
  // keep.txt, sub, work and the pipe: the others were decided without.
  EXPECT_EQ(stat_calls, 4);
}

TEST_F(SourceTest, IncludeSpecialKeepsLinksAndPipes) {
  // The target does not exist, so the entry can be listed only from the link's own metadata.
  ASSERT_EQ(::symlink("nowhere", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  FilesystemSourceOptions o = Opts();
  o.include_special = true;
  auto src = NewFilesystemSource(root_, std::move(o));
  ASSERT_TRUE(src);
  std::map<std::string, uint32_t> modes;
  ASSERT_FALSE((*src)->ListDirEntries(bg_, "", [&](const walker::FileInfo& fi) {
    EXPECT_EQ(fi.kind, 0);
    modes[fi.path] = fi.mode;
    return base::Error();
  }));
  // A missing entry fails here too, since the map then yields mode 0.
  EXPECT_TRUE(modes["link"] & base::kModeSymlink);
  EXPECT_TRUE(modes["pipe"] & base::kModeNamedPipe);
}

TEST_F(SourceTest, BatchesOf512) {
  // 1025 files make two full batches of 512 and one of 1.
  for (int i = 0; i < 1025; ++i) Touch("d/f" + std::to_string(i));
  FilesystemSourceOptions o = Opts();
  std::vector<int64_t> counts;
  o.on_directory_batch = [&](const std::string& dir, int64_t n) {
    EXPECT_EQ(dir, root_ + "/d");
    counts.push_back(n);
    return base::Error();
  };
  std::vector<bool> timed;
  o.on_info = [&](std::chrono::nanoseconds d) {
    timed.push_back(d.count() > 0);
  };
  auto src = NewFilesystemSource(root_, std::move(o));
  ASSERT_TRUE(src);
  EXPECT_EQ(List(**src, "d").size(), 1025u);
  // The counts add up to 512 + 512 + 1 = 1025. The calls with 0 belong to the expected sequence,
  // so one call more or fewer also fails the test.
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 512, 0, 512, 0, 1, 0, 0, 0}));
  ASSERT_EQ(timed.size(), 1025u);
  for (size_t i = 0; i < timed.size(); ++i) {
    // Each file is reported, but only every 17th with a duration above zero: indexes 0, 17, 34 and
    // so on up to 1020.
    EXPECT_EQ(timed[i], i % 17 == 0) << i;  // the 1st, 18th, 35th, ...
  }
}

TEST_F(SourceTest, UnreadableMetadata) {
  Touch("locked/secret");
  // Read permission lets a process list the names; without execute permission it cannot reach the
  // metadata behind them.
  ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0444), 0);  // listable only
  // Lets the unprivileged user pass through the temporary directory to the root.
  ASSERT_EQ(::chmod(tmp_->path().c_str(), 0755), 0);
  // As an unprivileged user the name lists but its metadata cannot be read.
  pid_t pid = ::fork();
  // The child gives up its privileges for good, so it runs apart and reports by exit code: 10 for
  // privileges not dropped, 11 for an error other than permission, 12 for a failed tolerant
  // listing, 13 for wrong counts. It leaves with _exit so that it does not run the parent's
  // cleanup and remove the tree.
  if (pid == 0) {
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups. This needs a test run as root; otherwise the child exits with 10.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    auto failing = NewFilesystemSource(root_, Opts());
    base::Error err = (*failing)->ListDirEntries(
        base::Context(), "locked",
        [](const walker::FileInfo&) { return base::Error(); });
    if (!base::IsPermission(err)) ::_exit(11);
    FilesystemSourceOptions o = Opts();
    int skipped = 0;
    o.on_read_error = [&](const std::string& path, const base::Error&) {
      if (path == root_ + "/locked/secret") ++skipped;
      // An empty error means that the entry is skipped and the listing goes on.
      return base::Error();
    };
    auto tolerant = NewFilesystemSource(root_, std::move(o));
    int seen = 0;
    err = (*tolerant)->ListDirEntries(base::Context(), "locked",
                                      [&](const walker::FileInfo&) {
                                        ++seen;
                                        return base::Error();
                                      });
    ::_exit(err ? 12 : (skipped == 1 && seen == 0 ? 0 : 13));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SourceTest, MemoryScopeWithoutRoomForAListing) {
  Touch("a");
  // 256 KiB is too little for the listing itself; SpillFailuresLeaveNoSpillDirectory uses 512 KiB,
  // which gets past that point and fails on an entry.
  internal::membudget::Pool pool(256 << 10);
  FilesystemSourceOptions o = Opts();
  o.memory = pool.NewScope(0);
  bool batches = false;
  o.on_directory_batch = [&](const std::string&, int64_t) {
    batches = true;
    return base::Error();
  };
  auto src = NewFilesystemSource(root_, std::move(o));
  base::Error err = (*src)->ListDirEntries(
      bg_, "", [](const walker::FileInfo&) { return base::Error(); });
  EXPECT_TRUE(base::Is(err, internal::membudget::kErrExhausted));
  EXPECT_EQ(err.Message(), "capacity working memory budget exhausted");
  EXPECT_FALSE(batches);  // nothing was opened
  EXPECT_TRUE(SpillDirs().empty());
}

// Prepares `dir`, hands out its entries and subdirectories, and reports
// what the spill directory held meanwhile.
struct Prepared {
  // spill_files holds the names seen after Entries and before Close; it stays empty when
  // everything fitted in memory.
  std::vector<std::string> entries, dirs, spill_files;
  base::Error err;
};
Prepared Prepare(walker::FsSource& src, const std::string& spill,
                 const std::string& dir, int64_t budget) {
  Prepared p;
  base::Context ctx;
  auto pd = src.PrepareDirectory(ctx, dir, budget);
  if (!pd) {
    p.err = pd.error();
    return p;
  }
  // An error is kept and not returned at once, so that Close below still runs.
  p.err = (*pd)->Entries(ctx, [&](const walker::FileInfo& fi) {
    p.entries.push_back(fi.path);
    return base::Error();
  });
  // Has to look now: after Close the spill directory is expected to be gone. Only the first
  // directory is read, as the tests prepare one spilling directory at a time.
  if (auto spills = base::ReadDir(spill); spills && !spills->empty()) {
    auto files = base::ReadDir(spill + "/" + (*spills)[0].name);
    if (files) {
      for (auto& e : *files) p.spill_files.push_back(e.name);
    }
  }
  if (!p.err) {
    p.err = (*pd)->Directories(ctx, [&](std::string_view d) {
      p.dirs.push_back(std::string(d));
      return base::Error();
    });
  }
  // Joins both errors, so a failed close is not hidden and base::Is can still find the first
  // cause.
  p.err = base::Join({p.err, (*pd)->Close()});
  return p;
}

TEST_F(SourceTest, LargeDirectoriesAreSortedInRuns) {
  // Starting at 10000 gives all names five digits, so their text order is also their number order.
  for (int i = 0; i < 4096; ++i) Touch("big/f" + std::to_string(10000 + i));
  int runs = 0;
  walker::AfterSortRunHook() = [&] { ++runs; };
  auto src = NewFilesystemSource(root_, Opts());
  Prepared exact = Prepare(**src, spill_, "big", 0);
  ASSERT_FALSE(exact.err) << exact.err.Message();
  // 4096 entries are exactly what the default chunk holds in memory, so no run is written; one
  // more entry crosses the limit.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(exact.spill_files.empty());

  // Upper case sorts before lower case by bytes, so this last-made entry must come out ahead of
  // all the others.
  Touch("big/B");
  Prepared more = Prepare(**src, spill_, "big", 0);
  ASSERT_FALSE(more.err) << more.err.Message();
  EXPECT_EQ(runs, 2);  // 4096 entries, then 1, merged as the second came
  EXPECT_EQ(more.entries.size(), 4097u);
  EXPECT_TRUE(std::is_sorted(more.entries.begin(), more.entries.end()));
  EXPECT_TRUE(SpillDirs().empty());

  // Chunk 1: one run per entry, still in entry order.
  runs = 0;
  Touch("small/b");
  Touch("small/a");
  Touch("small/B");
  ASSERT_FALSE(base::MkdirAll(root_ + "/small/a-dir"));
  Prepared one = Prepare(**src, spill_, "small", 1);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(runs, 4);
  // Files come before directories, each group in byte order: a-dir is last although its name alone
  // would sort between a and b.
  EXPECT_EQ(one.entries, (std::vector<std::string>{"small/B", "small/a",
                                                   "small/b", "small/a-dir"}));
  EXPECT_EQ(one.dirs, std::vector<std::string>{"small/a-dir"});
}

// Subdirectory queues share one pool per source: a wide directory queues
// in memory by default; once the pool is full, the subdirectory that does
// not fit sends every one queued before it to dirs.jsonl, in order.
TEST_F(SourceTest, SubdirectoryQueuesShareAPool) {
  // The names d100 to d299 have equal length, so each queued subdirectory costs the same.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(base::MkdirAll(root_ + "/p/d" + std::to_string(100 + i)));
  }
  ASSERT_FALSE(base::MkdirAll(root_ + "/one/d100"));
  auto wide = NewFilesystemSource(root_, Opts());
  Prepared all = Prepare(**wide, spill_, "p", 0);
  ASSERT_FALSE(all.err) << all.err.Message();
  EXPECT_TRUE(all.spill_files.empty());
  // p contains nothing but directories, so both passes must give the same 200 paths in the same
  // order.
  EXPECT_EQ(all.dirs, all.entries);
  EXPECT_EQ(all.dirs.size(), 200u);

  // What one queued subdirectory costs: the smallest pool that keeps
  // "one" (a single subdirectory, its name as long as p's) in memory.
  auto spills = [&](uint64_t pool, const std::string& dir) {
    FilesystemSourceOptions o = Opts();
    o.queue_pool_bytes = pool;
    auto src = NewFilesystemSource(root_, std::move(o));
    Prepared got = Prepare(**src, spill_, dir, 0);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.dirs, got.entries);
    EXPECT_TRUE(SpillDirs().empty());
    // Besides telling whether the queue spilled, each probe has checked that the result and the
    // cleanup are the same either way.
    return !got.spill_files.empty();
  };
  uint64_t lo = 0, hi = 4096;
  ASSERT_TRUE(spills(lo, "one"));
  ASSERT_FALSE(spills(hi, "one"));
  // Bisection that keeps lo spilling and hi not spilling. For a cost of 1500, the middle 2048 fits
  // and becomes hi, then 1024 spills and becomes lo; when they are one apart, hi is the smallest
  // pool that fits.
  while (hi - lo > 1) {
    const uint64_t mid = (lo + hi) / 2;
    (spills(mid, "one") ? lo : hi) = mid;
  }
  const uint64_t cost = hi;

  struct Case {
    uint64_t pool;
    bool spilled;
  };
  // Room for exactly 200 subdirectories keeps them in memory, and one byte less spills on the
  // last. The pools of 3 and of 0 subdirectories spill midway and at the very first.
  for (const Case& c : {Case{200 * cost, false}, Case{200 * cost - 1, true},
                        Case{3 * cost, true}, Case{0, true}}) {
    SCOPED_TRACE("pool " + std::to_string(c.pool));
    FilesystemSourceOptions o = Opts();
    o.queue_pool_bytes = c.pool;
    auto src = NewFilesystemSource(root_, std::move(o));
    Prepared got = Prepare(**src, spill_, "p", 0);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.spill_files, c.spilled
                                   ? std::vector<std::string>{"dirs.jsonl"}
                                   : std::vector<std::string>{});
    EXPECT_EQ(got.dirs, all.dirs);
    EXPECT_TRUE(SpillDirs().empty());
  }

  // The pool is the source's: an open directory's queue leaves less room
  // for the next one, and gives it back when closed.
  FilesystemSourceOptions o = Opts();
  // Enough for p alone. While the holder keeps one subdirectory queued, only 199 times the cost is
  // left, so p has to spill.
  o.queue_pool_bytes = 200 * cost;
  auto src = NewFilesystemSource(root_, std::move(o));
  auto holder = (*src)->PrepareDirectory(bg_, "one", 0);
  ASSERT_TRUE(holder);
  // Entries must run before the holder counts, because the subdirectories are queued by the time
  // it ends.
  ASSERT_FALSE((*holder)->Entries(
      bg_, [](const walker::FileInfo&) { return base::Error(); }));
  Prepared crowded = Prepare(**src, spill_, "p", 0);
  ASSERT_FALSE(crowded.err) << crowded.err.Message();
  EXPECT_EQ(crowded.spill_files, std::vector<std::string>{"dirs.jsonl"});
  EXPECT_EQ(crowded.dirs, all.dirs);
  ASSERT_FALSE((*holder)->Close());
  // The same directory now fits in memory again, which shows that Close returned the holder's
  // whole share.
  Prepared freed = Prepare(**src, spill_, "p", 0);
  ASSERT_FALSE(freed.err) << freed.err.Message();
  EXPECT_TRUE(freed.spill_files.empty());
  EXPECT_EQ(freed.dirs, all.dirs);
  EXPECT_TRUE(SpillDirs().empty());
}

TEST_F(SourceTest, SpillFailuresLeaveNoSpillDirectory) {
  for (int i = 0; i < 40; ++i) Touch("d/f" + std::to_string(i));
  // A scope with room for the listing but not for one entry.
  internal::membudget::Pool pool(512 << 10);
  FilesystemSourceOptions o = Opts();
  o.memory = pool.NewScope(0);
  auto tight = NewFilesystemSource(root_, std::move(o));
  Prepared refused = Prepare(**tight, spill_, "d", 0);
  EXPECT_TRUE(base::Is(refused.err, internal::membudget::kErrExhausted))
      << refused.err.Message();
  EXPECT_TRUE(SpillDirs().empty());

  FilesystemSourceOptions c = Opts();
  const base::Error low = base::NewError("temporary space low");
  c.check_temporary = [&] { return low; };
  auto checked = NewFilesystemSource(root_, std::move(c));
  // A chunk of 8 for 40 files forces sort runs out to disk, so that check_temporary is asked at
  // all.
  Prepared failed = Prepare(**checked, spill_, "d", 8);
  EXPECT_TRUE(base::Is(failed.err, low));
  EXPECT_TRUE(SpillDirs().empty());
}

// Every byte written to spill files is told before check_temporary is
// asked, so a scan's count of them bounds what the spill directory holds
// whenever its budget is checked.
TEST_F(SourceTest, SpillWritesAreToldBeforeEachCheck) {
  for (int i = 0; i < 40; ++i) Touch("d/f" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(base::MkdirAll(root_ + "/d/sub" + std::to_string(i)));
  }
  uint64_t told = 0;
  uint64_t most = 0;
  int checks = 0;
  FilesystemSourceOptions o = Opts();
  o.on_temporary_write = [&](uint64_t n) { told += n; };
  o.check_temporary = [&] {
    ++checks;
    uint64_t held = 0;
    // With an error code the directory walk ends quietly instead of throwing if files vanish under
    // it.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(spill_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) held += it->file_size();
    }
    // told only grows, while held is what lies on disk now, so removed files may make it smaller
    // but never larger than told.
    EXPECT_GE(told, held);
    most = std::max(most, held);
    return base::Error();
  };
  auto src = NewFilesystemSource(root_, std::move(o));
  Prepared p = Prepare(**src, spill_, "d", 8);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.entries.size(), 60u);
  EXPECT_GT(checks, 1);
  // Proves that some check ran while spill files had content; otherwise the comparison in the
  // callback could pass as 0 >= 0.
  EXPECT_GT(most, 0u);
  EXPECT_TRUE(SpillDirs().empty());
}

TEST_F(SourceTest, PreparedDirectoryCallOrder) {
  Touch("x/y");
  auto src = NewFilesystemSource(root_, Opts());
  auto pd = (*src)->PrepareDirectory(bg_, "x", 0);
  ASSERT_TRUE(pd);
  auto none = [](std::string_view) { return base::Error(); };
  // The refused call must do no harm: Entries still works after it.
  EXPECT_EQ((*pd)->Directories(bg_, none).Message(),
            "indexer: prepared entries not consumed");
  auto any = [](const walker::FileInfo&) { return base::Error(); };
  ASSERT_FALSE((*pd)->Entries(bg_, any));
  EXPECT_EQ((*pd)->Entries(bg_, any).Message(),
            "indexer: prepared entries already consumed");
  // Close succeeds even though the subdirectories were never handed out.
  EXPECT_FALSE((*pd)->Close());
}

}  // namespace
}  // namespace zodoriduvi::indexer
