// Kill at every step: the test driver runs one finalize or mark in a child
// process and is SIGKILLed at a chosen point. Afterwards every published
// revision still checks clean (every byte read back and verified), a rerun
// completes, and after a finalize kill new backups are refused until the
// orphaned barrier runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/gotime.h"
#include "reduvoduvi/gc/barrier.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/repo_for_testing.h"
#include "reduvoduvi/publish/lease.h"

namespace reduvoduvi::gc {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Long enough that a loaded machine still sees the orphaned barrier right
// after the kill: finalize deletes only while at least a third of it is
// left.
constexpr int kBarrierTTLMs = 3000;

struct Outcome {
  bool killed = false;
  int exit_code = -1;
};

// Runs the driver; `watch` is called every 10 ms with the child's pid
// while it runs.
Outcome RunDriver(std::vector<std::string> args,
                  const std::function<void(pid_t)>& watch = {}) {
  const char* driver = std::getenv("GC_TEST_DRIVER");
  EXPECT_NE(driver, nullptr);
  args.insert(args.begin(), driver);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome out;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, watch ? WNOHANG : 0);
    if (got == pid) break;
    if (watch) watch(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

class KillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = base::MkdirTemp("", "gc-kill-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    WriteFile(tmp_ + "/src-a/only-a", Pattern(90000, 1));
    WriteFile(tmp_ + "/src-a/dir/shared", Pattern(40000, 2));
    WriteFile(tmp_ + "/src-b/only-b", Pattern(90000, 3));
    WriteFile(tmp_ + "/src-b/dir/shared", Pattern(40000, 2));
    auto store = blobstore::NewLocalStore(tmp_ + "/base");
    auto a = BackUp(store.get(), tmp_ + "/src-a");
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    auto b = BackUp(store.get(), tmp_ + "/src-b");
    ASSERT_TRUE(b.has_value());
    a_ = *a;
    ASSERT_FALSE(StoreDeletion(*store, a_));
    fs::copy(tmp_ + "/base", tmp_ + "/marked", fs::copy_options::recursive);
    auto marked = blobstore::NewLocalStore(tmp_ + "/marked");
    MarkGCOptions mo;
    mo.deleted_revision_ids = {a_};
    auto m = MarkGC({}, *marked, mo);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    tombstones_ = m->tombstoned.size();
    ASSERT_GT(tombstones_, 3u);
  }
  static void TearDownTestSuite() { base::IgnoreError(base::RemoveAll(tmp_)); }

  // A fresh copy of a template repository.
  std::string Copy(const std::string& from) {
    const std::string to = tmp_ + "/case-" + std::to_string(++cases_);
    fs::copy(tmp_ + "/" + from, to, fs::copy_options::recursive);
    return to;
  }

  // Every published revision checks clean and reads back bit for bit:
  // only revisions of src-b are live here.
  void ExpectClean(blobstore::LocalStore& store, const std::string& when,
                   int64_t revisions = 1) {
    auto r = CheckRepository(store);
    ASSERT_TRUE(r.has_value()) << when << ": " << r.error().Message();
    EXPECT_TRUE(r->OK()) << when << ": " << r->JSON();
    EXPECT_EQ(r->revisions_scanned, revisions) << when;
    repository::Repository repo;
    repo.store = &store;
    repo.reader_opt.object_id_key = TestKey();
    auto listed = repo.ListRevisions({});
    ASSERT_TRUE(listed.has_value()) << when;
    EXPECT_EQ(int64_t(listed->size()), r->revisions_scanned) << when;
    for (const publish::ScannedRevision& s : *listed) {
      auto view = repo.OpenRevision({}, s.record.revision_id);
      ASSERT_TRUE(view.has_value()) << when << ": " << view.error().Message();
      for (const auto& [path, want] :
           {std::pair<std::string, std::string>{"only-b", Pattern(90000, 3)},
            {"dir/shared", Pattern(40000, 2)}}) {
        auto got = (*view)->OpenFileRange({}, path, 0, want.size());
        ASSERT_TRUE(got.has_value()) << when << ": " << path;
        EXPECT_TRUE(std::string(got->begin(), got->end()) == want)
            << when << ": " << path << " differs";
      }
    }
  }

  // After a killed finalize: the orphaned barrier refuses backups until it
  // runs out; then a backup and a full finalize complete.
  void AfterFinalizeKill(const std::string& repo, const std::string& when) {
    auto store = blobstore::NewLocalStore(repo);
    // First the refusal, while the barrier is surely in force.
    auto refused = BackUp(store.get(), tmp_ + "/src-b");
    ASSERT_FALSE(refused.has_value()) << when;
    EXPECT_TRUE(base::Is(refused.error(), kErrDeleteBarrierActive))
        << when << ": " << refused.error().Message();
    ExpectClean(*store, when);
    auto barriers = ListDeleteBarriers({}, *store);
    ASSERT_TRUE(barriers.has_value());
    int64_t until = 0;
    for (const DeleteBarrier& b : ResolveDeleteBarriers(*barriers)) {
      if (b.state == kBarrierActive) {
        until = std::max(until, b.expires_at_unix_nano);
      }
    }
    const int64_t wait =
        until - publish::UnixNano(std::chrono::system_clock::now());
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    auto later = BackUp(store.get(), tmp_ + "/src-b");
    ASSERT_TRUE(later.has_value()) << when << ": " << later.error().Message();
    FinalizeOptions fo;
    fo.delete_budget = 1000;
    fo.exclude_deleted_revisions = true;
    FinalizeResult r;
    ASSERT_FALSE(FinalizeStoredTombstones({}, *store, fo, &r)) << when;
    EXPECT_FALSE(r.partial) << when;
    EXPECT_EQ(r.deleted.size(), tombstones_) << when;
    ExpectClean(*store, when + ", then a backup and a finalize", 2);
  }

  static std::vector<std::string> Finalize(const std::string& repo,
                                           std::string faults) {
    return {"finalize", repo, "exclude_deleted=1",
            "barrier_ttl_ms=" + std::to_string(kBarrierTTLMs),
            "faults=" + faults};
  }

  static inline std::string tmp_;
  static inline std::string a_;
  static inline size_t tombstones_ = 0;
  static inline int cases_ = 0;
};

TEST_F(KillTest, FinalizeKilledAtEveryStep) {
  struct Case {
    std::string when, faults;
  };
  std::vector<Case> cases = {
      {"after the barrier store", "kill-after:put:delete-barrier:1"},
      // The second lease listing is the one before the first delete.
      {"after the mark", "kill-before:list:lease:2"},
  };
  for (size_t n = 1; n <= tombstones_; ++n) {
    cases.push_back({"after delete " + std::to_string(n),
                     "kill-after:delete:*:" + std::to_string(n)});
  }
  for (const Case& c : cases) {
    const std::string repo = Copy("marked");
    Outcome o = RunDriver(Finalize(repo, c.faults));
    ASSERT_TRUE(o.killed) << c.when << " exit " << o.exit_code;
    AfterFinalizeKill(repo, c.when);
  }
}

TEST_F(KillTest, FinalizeKilledDuringItsBarrierWait) {
  const std::string repo = Copy("marked");
  auto store = blobstore::NewLocalStore(repo);
  std::vector<std::string> args = Finalize(repo, "");
  args.push_back("barrier_wait_ms=20000");
  Outcome o = RunDriver(args, [&](pid_t pid) {
    auto l = store->List({}, "delete-barrier");
    if (l && !l->empty()) ::kill(pid, SIGKILL);
  });
  ASSERT_TRUE(o.killed);
  AfterFinalizeKill(repo, "during the barrier wait");
}

TEST_F(KillTest, MarkKilledAfterEachTombstone) {
  for (size_t n = 1; n < tombstones_; ++n) {
    const std::string when = "after tombstone " + std::to_string(n);
    const std::string repo = Copy("base");
    Outcome o =
        RunDriver({"mark", repo, "deleted=" + a_,
                   "faults=kill-after:put:tombstone:" + std::to_string(n)});
    ASSERT_TRUE(o.killed) << when;
    auto store = blobstore::NewLocalStore(repo);
    EXPECT_EQ(store->List({}, "tombstone")->size(), n) << when;
    ExpectClean(*store, when);
    // A rerun tombstones the rest, and a finalize collects everything.
    MarkGCOptions mo;
    mo.deleted_revision_ids = {a_};
    auto m = MarkGC({}, *store, mo);
    ASSERT_TRUE(m.has_value()) << when;
    EXPECT_EQ(m->tombstoned.size(), tombstones_ - n) << when;
    FinalizeOptions fo;
    fo.delete_budget = 1000;
    fo.exclude_deleted_revisions = true;
    FinalizeResult r;
    ASSERT_FALSE(FinalizeStoredTombstones({}, *store, fo, &r)) << when;
    EXPECT_EQ(r.deleted.size(), tombstones_) << when;
    ExpectClean(*store, when);
  }
}

// After a backup run killed anywhere: the published revisions stay
// intact, the crashed run is invisible or complete, a new run succeeds once
// its short lease has run out, and the collector removes the leftovers
// (after the crashed run's prepare record has expired) without touching
// any published revision. Returns the live revisions seen after the kill.
int AfterBackupKill(const std::string& repo, const std::string& src,
                    const std::string& when) {
  auto store = blobstore::NewLocalStore(repo);
  auto check = CheckRepository(*store);
  EXPECT_TRUE(check.has_value()) << when;
  if (!check) return -1;
  EXPECT_TRUE(check->OK()) << when << ": " << check->JSON();
  // Invisible or complete: one or two live revisions, all clean.
  EXPECT_GE(check->revisions_scanned, 1) << when;
  EXPECT_LE(check->revisions_scanned, 2) << when;

  // The killed run's lease runs out; then a new run succeeds.
  const Time deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(20);
  base::Result<std::string> again = base::Fail(base::NewError("none"));
  while (std::chrono::system_clock::now() < deadline) {
    again = BackUp(store.get(), src);
    if (again) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(again.has_value()) << when << ": " << again.error().Message();

  // A day later the crashed run's prepare record has expired; the orphan
  // search and a finalize remove what it left.
  const Time later = std::chrono::system_clock::now() + std::chrono::hours(25);
  MarkGCOptions mo;
  mo.now = later;
  mo.include_orphan_chunks = true;
  auto m = MarkGC({}, *store, mo);
  EXPECT_TRUE(m.has_value()) << when << ": " << m.error().Message();
  FinalizeOptions fo;
  fo.now = later;
  fo.delete_budget = 1000;
  fo.exclude_deleted_revisions = true;
  FinalizeResult r;
  EXPECT_FALSE(FinalizeStoredTombstones({}, *store, fo, &r)) << when;
  auto after = CheckRepository(*store);
  EXPECT_TRUE(after.has_value()) << when;
  if (!after) return -1;
  EXPECT_TRUE(after->OK()) << when << ": " << after->JSON();
  EXPECT_EQ(after->revisions_scanned, check->revisions_scanned + 1) << when;
  return check->revisions_scanned;
}

TEST_F(KillTest, BackupRunKilledAfterEachPut) {
  WriteFile(tmp_ + "/src-c/one", Pattern(60000, 7));
  WriteFile(tmp_ + "/src-c/sub/two", Pattern(30000, 8));
  const std::vector<std::string> kinds = {
      "data",    "metablock", "metablock-index", "manifest",
      "prepare", "lease",     "revision",        "revisions/"};
  for (const std::string& kind : kinds) {
    for (int n = 1; n <= 2; ++n) {
      const std::string when = kind + " put " + std::to_string(n);
      const std::string repo = Copy("base");
      const std::string op = kind == "revisions/" ? "put-named" : "put";
      Outcome o = RunDriver(
          {"backup", repo, "source=" + tmp_ + "/src-c", "lease_ttl_ms=3000",
           "faults=kill-after:" + op + ":" + kind + ":" + std::to_string(n)});
      if (!o.killed) {
        ASSERT_EQ(o.exit_code, 0) << when;
        break;  // fewer puts of this kind than n
      }
      AfterBackupKill(repo, tmp_ + "/src-c", when);
      if (HasFatalFailure()) return;
    }
  }
}

// A backup run SIGKILLed at each of its built-in fail points: what it left
// is what the fail point promises (a manifest and no prepare record; an
// active prepare record listing the manifest and no data chunk), no
// revision of it is visible, the same recovery holds as for a kill at a
// put, and the collector removes every data chunk the crashed run stored.
// (Its manifest and metadata objects stay: the orphan search looks only at
// data chunks.)
TEST_F(KillTest, BackupRunKilledAtEachFailPoint) {
  WriteFile(tmp_ + "/src-d/one", Pattern(70000, 9));
  WriteFile(tmp_ + "/src-d/sub/two", Pattern(20000, 10));
  WriteFile(tmp_ + "/src-e/three", Pattern(50000, 11));
  // The data chunks a repository holds after one run of src-e and no crash.
  auto reference = blobstore::NewLocalStore(Copy("base"));
  ASSERT_TRUE(BackUp(reference.get(), tmp_ + "/src-e").has_value());
  const size_t want_data = reference->List({}, "data")->size();
  for (const std::string point : {"after-manifest", "after-prepare"}) {
    const std::string repo = Copy("base");
    auto store = blobstore::NewLocalStore(repo);
    const size_t manifests = store->List({}, "manifest")->size();
    auto prepares = publish::ListPrepareRecords({}, *store);
    ASSERT_TRUE(prepares.has_value());
    const size_t prepare_count = prepares->size();
    Outcome o = RunDriver({"backup", repo, "source=" + tmp_ + "/src-d",
                           "lease_ttl_ms=3000", "fail_point=" + point});
    ASSERT_TRUE(o.killed) << point << " exit " << o.exit_code;
    EXPECT_EQ(store->List({}, "manifest")->size(), manifests + 1) << point;
    prepares = publish::ListPrepareRecords({}, *store);
    ASSERT_TRUE(prepares.has_value());
    if (point == "after-manifest") {
      EXPECT_EQ(prepares->size(), prepare_count) << point;
    } else {
      ASSERT_EQ(prepares->size(), prepare_count + 1) << point;
      bool found = false;
      for (const publish::PrepareRecord& p : *prepares) {
        if (p.state != "active") continue;
        found = true;
        ASSERT_TRUE(p.object_refs.has_value());
        EXPECT_EQ(p.object_refs->back().kind, "manifest");
        for (const blobstore::ObjectRef& ref : *p.object_refs) {
          EXPECT_NE(ref.kind, "data");
        }
      }
      EXPECT_TRUE(found) << point;
    }
    // The rerun backs up another tree, so the crashed run's data chunks
    // are its own: the collector must remove every one of them.
    EXPECT_EQ(AfterBackupKill(repo, tmp_ + "/src-e", point), 1) << point;
    EXPECT_EQ(store->List({}, "data")->size(), want_data) << point;
  }
}

// A backup run killed inside its put batch: after a put whose object is
// written but not yet named, at the commit, or right after it (chunks
// named, nothing referencing them yet). Each time the earlier revisions
// stay intact, the crashed run is invisible, the recovery of a kill at a
// put holds, and the stale-temporary sweep removes every file the batch
// left unnamed.
TEST_F(KillTest, BackupRunKilledInsideItsPutBatch) {
  // Two segments of several chunks each, and a small file.
  WriteFile(tmp_ + "/src-f/big", Pattern(18 << 20, 12));
  WriteFile(tmp_ + "/src-f/small", Pattern(30000, 13));
  WriteFile(tmp_ + "/src-g/other", Pattern(50000, 14));
  struct Case {
    std::string rule;
    bool named;  // whether the crashed run's chunks got their names
  };
  const std::vector<Case> cases = {
      {"kill-after:put:data:1", false},      {"kill-after:put:data:3", false},
      {"kill-after:put:metablock:1", false}, {"kill-before:commit:*:1", false},
      {"kill-after:commit:*:1", true},
  };
  for (const Case& c : cases) {
    const std::string repo = Copy("base");
    auto store = blobstore::NewLocalStore(repo);
    const size_t data_before = store->List({}, "data")->size();
    Outcome o = RunDriver({"backup", repo, "source=" + tmp_ + "/src-f",
                           "lease_ttl_ms=3000", "batch=1", "faults=" + c.rule});
    ASSERT_TRUE(o.killed) << c.rule << " exit " << o.exit_code;
    const size_t data_after = store->List({}, "data")->size();
    if (c.named) {
      EXPECT_GT(data_after, data_before + 2) << c.rule;
    } else {
      EXPECT_EQ(data_after, data_before) << c.rule;
    }
    // The rerun backs up another tree, so what the crashed run named is
    // left for the collector.
    EXPECT_EQ(AfterBackupKill(repo, tmp_ + "/src-g", c.rule), 1) << c.rule;
    auto swept = store->RemoveStaleTemps(
        base::Time::Now().UnixNanos() + blobstore::LocalStore::kStaleTempAgeNs);
    ASSERT_TRUE(swept.has_value()) << c.rule;
    if (!c.named) {
      EXPECT_GT(*swept, 0) << c.rule;
    }
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"))
          << c.rule << ": " << e.path();
    }
    auto after = CheckRepository(*store);
    ASSERT_TRUE(after.has_value()) << c.rule;
    EXPECT_TRUE(after->OK()) << c.rule << ": " << after->JSON();
  }
}

}  // namespace
}  // namespace reduvoduvi::gc
