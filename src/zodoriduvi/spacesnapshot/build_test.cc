#include "zodoriduvi/spacesnapshot/build.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fault_env_for_testing.h"
#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/scan_testing_test.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;
using testing::WalkScan;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}
void Mkdir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.Join("src");
    Mkdir(src_);
    // The hard-link triple z/f, a/b/f, a/f, and a plain file.
    Mkdir(src_ + "/z");
    Mkdir(src_ + "/a");
    Mkdir(src_ + "/a/b");
    WriteFile(src_ + "/z/f", std::string(10000, 'x'));
    ASSERT_EQ(::link((src_ + "/z/f").c_str(), (src_ + "/a/b/f").c_str()), 0);
    ASSERT_EQ(::link((src_ + "/z/f").c_str(), (src_ + "/a/f").c_str()), 0);
    WriteFile(src_ + "/docs.txt", "hello");
    auto s = Open(tmp_.Join("store"), true, 2);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  BuildOptions Options(const std::string& name = "home") {
    BuildOptions o;
    o.name = name;
    o.root = src_;
    o.scan = WalkScan;
    // The test file systems may hold less than the 2 GiB default reserve.
    o.control.min_free_bytes = 1;
    return o;
  }
  Job LastJob(const std::string& name = "home") {
    Job j;
    EXPECT_TRUE(ReadJSON(store_.Dir(name) + "/last-job.json", &j).ok());
    return j;
  }
  TempDir tmp_;
  std::string src_;
  Store store_;
};

TEST_F(BuildTest, TwoBuildsPublishTwoGenerations) {
  auto first = Build(store_, base::Context(), Options());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->coverage, "observed");
  EXPECT_EQ(first->root_node.files, 4u);
  EXPECT_EQ(first->root_node.directories, 3u);
  auto second = Build(store_, base::Context(), Options());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->generation, 2u);

  std::string dir = store_.Dir("home");
  EXPECT_EQ(Entries(dir),
            (std::set<std::string>{"current.json", "last-job.json", "life.lock",
                                   "writer.lock", "generations"}));
  EXPECT_EQ(Entries(dir + "/generations"), (std::set<std::string>{"1", "2"}));
  for (std::string g : {"1", "2"}) {
    EXPECT_EQ(Entries(dir + "/generations/" + g),
              (std::set<std::string>{"manifest.json", "tree.db"}));
  }
  EXPECT_EQ(ReadFile(dir + "/current.json"),
            ReadFile(dir + "/generations/2/manifest.json"));
  EXPECT_EQ(
      Entries(store_.root),
      (std::set<std::string>{".vevezuza-capacity-store.json", "initialize.lock",
                             "slot-0.lock", SnapshotID("home")}));
  Job job = LastJob();
  EXPECT_EQ(job.state, "succeeded");
  EXPECT_EQ(job.base_generation, 1u);
  EXPECT_EQ(MemberString(job.progress, "stage"), "completed");
  ASSERT_TRUE(job.timings.has_value());
  EXPECT_GT(job.timings->index_entries, 0);
  EXPECT_GE(job.timings->progress_writes, 2);

  // The hard-linked inode is charged to a/f, the first of its paths.
  auto db = OpenTreeFile(dir + "/generations/2/tree.db", true);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)
                  ->View([&](bs::Tx& tx) -> base::Error {
                    EXPECT_GT(GetNodeCompact(tx, "a/f")->attributed_bytes, 0u);
                    EXPECT_EQ(GetNodeCompact(tx, "z/f")->attributed_bytes, 0u);
                    EXPECT_EQ(GetNodeCompact(tx, "a/b/f")->attributed_bytes,
                              0u);
                    return {};
                  })
                  .ok());
}

TEST_F(BuildTest, GuardsBeforeAnyFileIsWritten) {
  BuildOptions o = Options();
  o.expected_generation = 1;
  EXPECT_TRUE(base::Is(Build(store_, base::Context(), o).error(), kErrChanged));
  EXPECT_FALSE(Exists(store_.Dir("home") + "/last-job.json"));
  EXPECT_EQ(Entries(store_.Dir("home")),
            (std::set<std::string>{"life.lock", "writer.lock", "generations"}));

  for (std::string inside :
       {store_.root, store_.root + "/" + SnapshotID("home")}) {
    BuildOptions bad = Options();
    bad.root = inside;
    EXPECT_EQ(Build(store_, base::Context(), bad).error().Message(),
              "invalid capacity snapshot request: snapshot store cannot "
              "contain its source");
  }
  // A root replaced by another directory at the same path.
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  ASSERT_EQ(::rename(src_.c_str(), (src_ + ".old").c_str()), 0);
  Mkdir(src_);
  EXPECT_TRUE(
      base::Is(Build(store_, base::Context(), Options()).error(), kErrChanged));
}

TEST_F(BuildTest, StoreInsideItsSourceIsNotCounted) {
  auto s = Open(src_ + "/.store", true, 1);
  ASSERT_TRUE(s.has_value());
  auto m = Build(*s, base::Context(), Options());
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->root_node.files, 4u);
  EXPECT_EQ(m->root_node.directories, 3u);
}

TEST(NextGenerationTest, Table) {
  TempDir dir;
  std::string gens = dir.Join("generations");
  ASSERT_EQ(::mkdir(gens.c_str(), 0700), 0);
  EXPECT_EQ(NextGeneration(dir.path(), 0), 1u);
  for (std::string n :
       {"1", "3", "2.deleting", "7.deleting.json", "09", "x", "staging-1"}) {
    ASSERT_EQ(::mkdir((gens + "/" + n).c_str(), 0700), 0);
  }
  EXPECT_EQ(NextGeneration(dir.path(), 0), 8u);
  EXPECT_EQ(NextGeneration(dir.path(), 10), 11u);
  EXPECT_EQ(NextGeneration(dir.Join("missing"), 4), 5u);
}

// The figure taken in two parts is the one walk's of the store as it is
// when asked, whatever the build changed meanwhile in its snapshot's own
// entries; an `own` that is not directly below the root is walked whole.
TEST(FootprintAheadTest, EqualsOneWalkOfTheStoreWhenAsked) {
  for (std::string own : {"snap", "", "snap/staging-x", "elsewhere/snap"}) {
    SCOPED_TRACE(own);
    TempDir dir;
    std::string root = dir.Join("store");
    for (std::string d : {"", "/other", "/snap", "/snap/generations",
                          "/snap/generations/1", "/snap/staging-x"}) {
      Mkdir(root + d);
    }
    WriteFile(root + "/other/a", std::string(5000, 'a'));
    WriteFile(root + "/top.json", "{}");
    WriteFile(root + "/snap/generations/1/tree.db", std::string(20000, 't'));
    WriteFile(root + "/snap/last-job.json", "{}");
    FootprintAhead f;
    f.Start(root, own.empty() ? root : root + "/" + own, "generations");
    // What a build changes beside its scan.
    WriteFile(root + "/snap/staging-x/tree.db", std::string(50000, 's'));
    WriteFile(root + "/snap/last-job.json", std::string(9000, 'j'));
    WriteFile(root + "/snap/.publish-1", "x");
    uint64_t total = f.Total();
    EXPECT_EQ(total, AllocatedFootprint(root));
    EXPECT_GE(total, 5000u + 20000 + 50000 + 9000);
  }
}

TEST_F(BuildTest, ScanFailureKeepsADraft) {
  BuildOptions o = Options();
  o.scan = [](const base::Context& ctx, const base::JsonValue& disk,
              const ScanSettings& s, base::JsonValue* result) {
    base::Error err = WalkScan(ctx, disk, s, result);
    return err ? err : base::NewError("disk went away");
  };
  auto m = Build(store_, base::Context(), o);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "disk went away");
  Job job = LastJob();
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "disk went away");
  ASSERT_FALSE(job.draft.empty());
  std::string draft = store_.Dir("home") + "/" + job.draft;
  EXPECT_EQ(Entries(draft),
            (std::set<std::string>{"manifest.json", "tree.db"}));
  Manifest dm;
  ASSERT_TRUE(ReadJSON(draft + "/manifest.json", &dm).ok());
  EXPECT_FALSE(dm.complete);
  EXPECT_FALSE(Exists(store_.Dir("home") + "/current.json"));
}

// A scan that fails before its first record leaves a tree file with no
// root in it: nothing to read back, so no draft is kept (as when the tree
// file was never made), and the draft reader says so instead of failing on
// the missing root entry.
TEST_F(BuildTest, ScanFailureBeforeAnyRecordKeepsNoDraft) {
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  BuildOptions o = Options();
  o.scan = [](const base::Context&, const base::JsonValue&, const ScanSettings&,
              base::JsonValue*) { return base::NewError("root went away"); };
  auto m = Build(store_, base::Context(), o);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "root went away");
  Job job = LastJob();
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "root went away");
  EXPECT_EQ(job.draft, "");
  EXPECT_EQ(Entries(store_.Dir("home")),
            (std::set<std::string>{"current.json", "last-job.json", "life.lock",
                                   "writer.lock", "generations"}));
  auto draft = NewDraftReader(store_, base::Context(), "home");
  ASSERT_FALSE(draft.has_value());
  EXPECT_TRUE(base::Is(draft.error(), kErrIncomplete))
      << draft.error().Message();
  EXPECT_EQ(store_.Current("home")->generation, 1u);
}

TEST_F(BuildTest, GracefulFinishPublishesPartial) {
  auto signal = std::make_shared<scancontrol::FinishSignal>();
  ASSERT_TRUE(signal->Request("user_finished"));
  BuildOptions o = Options();
  o.control.finish = signal;
  auto m = Build(store_, base::Context(), o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->complete);
  EXPECT_EQ(m->coverage, "partial");
  Job job = LastJob();
  EXPECT_EQ(job.state, "succeeded");
  EXPECT_EQ(MemberString(job.progress, "stage"), "stopped");
  EXPECT_EQ(MemberString(job.progress, "stopReason"), "user_finished");

  // A complete generation is kept when the caller asks for it.
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  BuildOptions keep = Options();
  keep.control.finish = signal;
  keep.keep_existing_complete_on_graceful_stop = true;
  auto kept = Build(store_, base::Context(), keep);
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(scancontrol::IsGracefulStop(kept.error()));
  Job failed = LastJob();
  EXPECT_EQ(failed.state, "failed");
  EXPECT_TRUE(failed.staging_removed);
  EXPECT_EQ(store_.Current("home")->generation, 2u);
  EXPECT_EQ(Entries(store_.Dir("home") + "/generations"),
            (std::set<std::string>{"1", "2"}));
}

TEST_F(BuildTest, UnreadableRangesPublishPartialOtherGapsFail) {
  BuildOptions o = Options();
  o.scan = [](const base::Context& ctx, const base::JsonValue& disk,
              const ScanSettings& s, base::JsonValue* result) {
    base::Error err = WalkScan(ctx, disk, s, result);
    SetMember(*result, "complete", base::JsonValue::Bool(false));
    SetMember(*result, "errorCount", JsonUint(2));
    SetMember(*result, "stopReason",
              base::JsonValue::String("unreadable_ranges"));
    return err;
  };
  auto m = Build(store_, base::Context(), o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->complete);
  EXPECT_EQ(m->coverage, "partial");

  BuildOptions gaps = Options();
  gaps.scan = [](const base::Context& ctx, const base::JsonValue& disk,
                 const ScanSettings& s, base::JsonValue* result) {
    base::Error err = WalkScan(ctx, disk, s, result);
    SetMember(*result, "complete", base::JsonValue::Bool(false));
    return err;
  };
  EXPECT_TRUE(
      base::Is(Build(store_, base::Context(), gaps).error(), kErrIncomplete));
  EXPECT_EQ(store_.Current("home")->generation, 1u);
}

// A build run as an unprivileged user over a tree with an unreadable
// directory publishes a partial generation that names the gap.
TEST_F(BuildTest, UnreadableDirectoryAsUnprivilegedUser) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
  Mkdir(src_ + "/secret");
  WriteFile(src_ + "/secret/hidden", "x");
  ASSERT_EQ(::chmod((src_ + "/secret").c_str(), 0), 0);
  std::string root = tmp_.Join("userstore");
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      _exit(10);
    }
    auto s = Open(root, true, 1);
    if (!s) _exit(11);
    auto m = Build(*s, base::Context(), Options());
    if (!m) _exit(12);
    _exit(!m->complete && m->coverage == "partial" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto s = Open(root, false, 1);
  ASSERT_TRUE(s.has_value());
  auto m = s->Current("home");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(MemberString(m->scan, "stopReason"), "unreadable_ranges");
  EXPECT_EQ(MemberUint(m->scan, "errorCount"), 1u);
  EXPECT_FALSE(m->root_node.complete);
}

TEST_F(BuildTest, CancelledBuildIsCanceled) {
  base::CancelScope scope{base::Context()};
  BuildOptions o = Options();
  o.scan = [&](const base::Context& ctx, const base::JsonValue& disk,
               const ScanSettings& s, base::JsonValue* result) {
    scope.Cancel();
    return WalkScan(ctx, disk, s, result);
  };
  auto m = Build(store_, scope.ctx(), o);
  EXPECT_TRUE(base::Is(m.error(), base::kErrCanceled));
  EXPECT_EQ(LastJob().state, "canceled");
}

// A build cancelled during its scan, and one whose layout of `inode-paths`
// (counted, so laid out in its planned range beside the logs going in
// through SQLite) fails, keep a draft that SQLite finds whole and whose
// tree reads back. The tree has enough entries for the recorder's batches
// before the cancel to be committed, hard links among them.
TEST_F(BuildTest, CancelledOrFailedCopyKeepsASoundDraft) {
  for (int d = 0; d < 20; ++d) {
    const std::string dir = src_ + "/many" + std::to_string(d);
    Mkdir(dir);
    for (int f = 0; f < 100; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      WriteFile(file, "x");
      ASSERT_EQ(::link(file.c_str(), (file + ".link").c_str()), 0);
    }
  }
  const size_t count_bytes = bs::SetSortCountBytesForTest(0);
  base::ScopeExit restore([&] {
    bs::SetSortCountBytesForTest(count_bytes);
    bs::SetStagedFaultForTest(nullptr);
  });
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "layout fails");
    bool asked = false;
    bs::SetStagedFaultForTest(
        [&](std::string_view bucket, uint64_t) -> base::Error {
          if (bucket != kInodePaths) return {};
          asked = true;
          return cancel ? base::Error() : base::NewError("layout fault");
        });
    base::CancelScope scope{base::Context()};
    BuildOptions o = Options();
    o.scan = [&](const base::Context& ctx, const base::JsonValue& disk,
                 const ScanSettings& s, base::JsonValue* result) {
      ScanSettings counted = s;
      size_t seen = 0;
      counted.observe = [&](const ScanRecord& r) {
        if (cancel && ++seen == 3000) scope.Cancel();
        return s.observe(r);
      };
      return WalkScan(ctx, disk, counted, result);
    };
    auto m = Build(store_, scope.ctx(), o);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(asked);
    Job job = LastJob();
    EXPECT_EQ(job.state, cancel ? "canceled" : "failed") << job.error;
    ASSERT_FALSE(job.draft.empty());
    const std::string db = store_.Dir("home") + "/" + job.draft + "/tree.db";
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &st, nullptr);
    std::string integrity;
    while (sqlite3_step(st) == SQLITE_ROW) {
      integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    EXPECT_EQ(integrity, "ok");
    auto draft = NewDraftReader(store_, base::Context(), "home");
    ASSERT_TRUE(draft.has_value()) << draft.error().Message();
    auto listed = (*draft)->List(base::Context(), Query{.sort = "name"});
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_FALSE(listed->items.empty());
  }
}

TEST_F(BuildTest, LowFreeSpaceOnASmallFileSystem) {
  std::string mnt = tmp_.Join("small");
  Mkdir(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << base::Errno(errno).Message();
  }
  base::ScopeExit unmount([&] { ::umount2(mnt.c_str(), MNT_DETACH); });
  auto s = Open(mnt + "/store", true, 1);
  ASSERT_TRUE(s.has_value());
  BuildOptions o = Options();
  o.control.min_free_bytes = 0;  // the 2 GiB default reserve
  auto m = Build(*s, base::Context(), o);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(scancontrol::Reason(m.error(), false), "temporary_space_low");
  Job job;
  ASSERT_TRUE(ReadJSON(s->Dir("home") + "/last-job.json", &job).ok());
  EXPECT_EQ(job.state, "failed");
  EXPECT_TRUE(job.staging_removed);
  EXPECT_EQ(Entries(s->Dir("home")),
            (std::set<std::string>{"last-job.json", "life.lock", "writer.lock",
                                   "generations"}));
}

TEST_F(BuildTest, StagingRemovalNeverFollowsLinks) {
  std::string outside = tmp_.Join("outside");
  Mkdir(outside);
  for (int i = 0; i < 5; ++i)
    WriteFile(outside + "/keep" + std::to_string(i), "x");
  BuildOptions o = Options();
  o.control.storage_check = [](bool) { return base::Error(); };
  o.scan = [&](const base::Context& ctx, const base::JsonValue& disk,
               const ScanSettings& s, base::JsonValue* result) {
    base::Error err = WalkScan(ctx, disk, s, result);
    // A link planted inside the staging directory.
    EXPECT_EQ(::symlink(outside.c_str(), (s.temp_dir + "/planted").c_str()), 0);
    Mkdir(s.temp_dir + "/sub");
    EXPECT_EQ(::symlink(outside.c_str(), (s.temp_dir + "/sub/deep").c_str()),
              0);
    return err ? err
               : scancontrol::NewStopError("entry_budget_exceeded", "too many");
  };
  auto m = Build(store_, base::Context(), o);
  ASSERT_FALSE(m.has_value());
  Job job = LastJob();
  EXPECT_TRUE(job.staging_removed);
  EXPECT_EQ(Entries(outside).size(), 5u);
  EXPECT_EQ(Entries(store_.Dir("home")),
            (std::set<std::string>{"last-job.json", "life.lock", "writer.lock",
                                   "generations"}));
}

TEST_F(BuildTest, SecondBuildOfTheSameSnapshotIsLocked) {
  BuildOptions o = Options();
  base::Error inner;
  o.test_step = [&](std::string_view step) {
    if (step != "scanned") return;
    auto r = Build(store_, base::Context(), Options());
    inner = r ? base::Error() : r.error();
  };
  ASSERT_TRUE(Build(store_, base::Context(), o).has_value());
  EXPECT_TRUE(base::Is(inner, clistore::kErrIndexLocked));
}

TEST(CopyFileTest, CopiesAndRefusesAnExistingTarget) {
  TempDir dir;
  // Several of the kernel's chunks and a part of one, an empty file, and a
  // file the kernel does not copy (another file system, sized 0 by stat),
  // which the buffered loop copies instead.
  std::string data((17 << 20) + 4321, 'q');
  for (size_t i = 0; i < data.size(); i += 8191) data[i] = char('a' + i % 26);
  WriteFile(dir.Join("a"), data);
  WriteFile(dir.Join("empty"), "");
  const std::string proc = ReadFile("/proc/self/cmdline");
  ASSERT_FALSE(proc.empty());
  for (const auto& [from, want] :
       std::vector<std::pair<std::string, std::string>>{
           {dir.Join("a"), data},
           {dir.Join("empty"), ""},
           {"/proc/self/cmdline", proc}}) {
    SCOPED_TRACE(from);
    std::string to = dir.Join("copy-" + std::to_string(want.size()));
    ASSERT_TRUE(CopyFile(base::Context(), from, to).ok());
    EXPECT_EQ(ReadFile(to), want);
  }
  ASSERT_TRUE(CopyFile(base::Context(), dir.Join("a"), dir.Join("b")).ok());
  EXPECT_EQ(ReadFile(dir.Join("b")), data);
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(
      base::IsExist(CopyFile(base::Context(), dir.Join("a"), dir.Join("b"))));
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  EXPECT_TRUE(base::Is(CopyFile(scope.ctx(), dir.Join("a"), dir.Join("c")),
                       base::kErrCanceled));
}

TEST_F(BuildTest, JournalWritesAtMostEveryFiveSecondsPerStage) {
  std::chrono::steady_clock::time_point now{};
  BuildOptions o = Options();
  o.journal_clock = [&] { return now; };
  o.scan = [&](const base::Context&, const base::JsonValue&,
               const ScanSettings& s, base::JsonValue* result) {
    scancontrol::Progress p;
    // A record every 500 ms for 10 s; the change from preparing to
    // traversing is no change of phase.
    for (int i = 0; i < 20; ++i) {
      now += std::chrono::milliseconds(500);
      p.stage = i < 3 ? "preparing_directory" : "traversing";
      s.control.progress(p);
    }
    ScanRecord root;
    root.directory = true;
    root.complete = true;
    if (base::Error err = s.observe(root)) return err;
    *result = base::JsonValue::Object();
    SetMember(*result, "complete", base::JsonValue::Bool(true));
    SetMember(*result, "startedAt", JsonTime(base::Time::NowUTC()));
    SetMember(*result, "finishedAt", JsonTime(base::Time::NowUTC()));
    return base::Error();
  };
  ASSERT_TRUE(Build(store_, base::Context(), o).has_value());
  Job job = LastJob();
  ASSERT_TRUE(job.timings.has_value());
  // The forced first write; the controller's first record (0 s) and the
  // scanning records at 5 s and 10 s (none of the eighteen in between);
  // "finalizing"; the finisher's forced write, which carries the final
  // "completed" record (not written on its own before it).
  EXPECT_EQ(job.timings->progress_writes, 6);
  EXPECT_EQ(MemberString(job.progress, "stage"), "completed");
}

// The crash table: a child builds and stops dead (SIGKILL) at each step;
// the previous generation must stay current and readable, and what is left
// must be what the step allows.
TEST_F(BuildTest, CrashAtEveryStep) {
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  std::string dir = store_.Dir("home");
  std::string gen1 = ReadFile(dir + "/current.json");
  struct Row {
    std::string step;
    bool current_moves;
  };
  // "unstaging": the tree file's first background flush, which starts as
  // the staged buckets are copied in.
  const Row rows[] = {{"staging", false},   {"journal", false},
                      {"unstaging", false}, {"scanned", false},
                      {"finalized", false}, {"manifest", false},
                      {"renamed", false},   {"published", true}};
  uint64_t expect_current = 1;
  for (const Row& row : rows) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      BuildOptions o = Options();
      o.test_step = [&](std::string_view step) {
        if (step != row.step) return;
        char c = 'x';
        if (::write(p[1], &c, 1) != 1) _exit(3);
        for (;;) ::pause();
      };
      o.test_flush = [&](int fd) {
        o.test_step("unstaging");
        return ::fdatasync(fd) == 0 ? 0 : errno;
      };
      auto r = Build(store_, base::Context(), o);
      _exit(r ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1) << row.step;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(p[0]);
    ::close(p[1]);
    if (row.current_moves) ++expect_current;
    auto cur = store_.Current("home");
    ASSERT_TRUE(cur.has_value()) << row.step << ": " << cur.error().Message();
    EXPECT_EQ(cur->generation, expect_current) << row.step;
    if (!row.current_moves) {
      EXPECT_EQ(ReadFile(dir + "/current.json"), gen1) << row.step;
    }
    std::string cur_tree =
        dir + "/generations/" + std::to_string(expect_current) + "/tree.db";
    auto db = OpenTreeFile(cur_tree, true);
    ASSERT_TRUE(db.has_value()) << row.step;
    EXPECT_TRUE(ValidateDB(**db).ok()) << row.step;
    if (row.step != "staging") {
      Job job = LastJob();
      EXPECT_EQ(job.state, "running") << row.step;
    }
    // The locks died with the process: the next build runs.
    auto next = Build(store_, base::Context(), Options());
    ASSERT_TRUE(next.has_value()) << row.step << ": " << next.error().Message();
    expect_current = next->generation;
    gen1 = ReadFile(dir + "/current.json");
  }
}

// The tree file is flushed in the background from the end of the scan until
// the publication's own sync, through a descriptor of its own. A flush that
// fails (and so takes the file's write-error report) fails the publication,
// also one still in progress when the publication's sync runs beside it and
// failing only after that sync; one that succeeds changes nothing of what
// is published.
TEST_F(BuildTest, BackgroundFlushesOfTheTreeFile) {
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  std::string gen1 = ReadFile(store_.Dir("home") + "/current.json");
  struct Row {
    int err;  // of the second flush
    bool published;
    bool late;  // the second flush ends 200 ms into the publication
  };
  for (const Row& row : {Row{0, true, false}, Row{EIO, false, false},
                         Row{0, true, true}, Row{EIO, false, true}}) {
    SCOPED_TRACE(::testing::Message() << row.err << " late " << row.late);
    std::atomic<int> flushes{0};
    std::atomic<bool> finalized{false};
    bool synced_file = false;
    BuildOptions o = Options();
    o.test_flush = [&](int fd) {
      struct stat st;
      synced_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      if (++flushes == 1) return ::fdatasync(fd) == 0 ? 0 : errno;
      if (row.late) {
        while (!finalized.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      return row.err;
    };
    // The flushes run until the publication's sync: a second one is due
    // before it (or, late, in progress at it), whatever the speed of the
    // rest.
    o.test_step = [&](std::string_view step) {
      if (step != "finalized") return;
      auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (flushes.load() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      finalized = true;
    };
    auto m = Build(store_, base::Context(), o);
    EXPECT_TRUE(synced_file);
    EXPECT_GE(flushes.load(), 2);
    Job job = LastJob();
    if (row.published) {
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(job.state, "succeeded");
      EXPECT_EQ(store_.Current("home")->generation, m->generation);
      gen1 = ReadFile(store_.Dir("home") + "/current.json");
      continue;
    }
    ASSERT_FALSE(m.has_value());
    std::string tree = "/tree.db: " + base::Errno(EIO).Message();
    EXPECT_TRUE(m.error().Message().starts_with("sync " + store_.Dir("home")))
        << m.error().Message();
    EXPECT_TRUE(m.error().Message().ends_with(tree)) << m.error().Message();
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(ReadFile(store_.Dir("home") + "/current.json"), gen1);
    auto cur = store_.Current("home");
    ASSERT_TRUE(cur.has_value());
    auto db = OpenTreeFile(
        store_.GenerationDir("home", cur->generation) + "/tree.db", true);
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(ValidateDB(**db).ok());
  }
}

// A build with the store's env failing or dying at each of its durable steps
// (job record, tree file creation and sync, manifest, the generation rename,
// directory syncs, current.json), then a power cut: the current generation
// is the one before or the new one, readable, and a build that reported
// success is current. A clean build runs afterwards.
TEST_F(BuildTest, PowerCutAtEveryDurableStep) {
  ASSERT_TRUE(Build(store_, base::Context(), Options()).has_value());
  // A still clock: the job record is written at the same points every run.
  const auto still = std::chrono::steady_clock::now();
  BuildOptions o = Options();
  o.journal_clock = [still] { return still; };
  uint64_t before = store_.Current("home")->generation;
  std::optional<uint64_t> built;
  const int64_t steps = base::testing::AtEveryStep(
      base::DefaultEnv(),
      [&](base::Env* env) -> base::Error {
        Store s = store_;
        s.env = env;
        auto r = Build(s, base::Context(), o);
        built = r ? std::optional(r->generation) : std::nullopt;
        return r ? base::Error() : r.error();
      },
      [&](const base::Error&) {
        auto cur = store_.Current("home");
        ASSERT_TRUE(cur.has_value()) << cur.error().Message();
        EXPECT_GE(cur->generation, before);
        if (built) {
          EXPECT_EQ(cur->generation, *built);
        }
        auto db = OpenTreeFile(
            store_.GenerationDir("home", cur->generation) + "/tree.db", true);
        ASSERT_TRUE(db.has_value()) << db.error().Message();
        EXPECT_TRUE(ValidateDB(**db).ok());
        before = cur->generation;
      });
  EXPECT_GE(steps, 20);
  auto clean = Build(store_, base::Context(), Options());
  ASSERT_TRUE(clean.has_value()) << clean.error().Message();
  EXPECT_EQ(store_.Current("home")->generation, clean->generation);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
