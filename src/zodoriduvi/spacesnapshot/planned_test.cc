/*
 * Checks how a snapshot store behaves once a storage plan is bound to it: expiry and purging,
 * pruning to a kept number of generations, refusal after the file system changed, and opening with
 * a plan. The fixture makes a one-file source tree and a store under a temporary directory. Tests
 * put the store in a state by writing the binding file directly, so expiry needs no waiting, then
 * run real builds, refreshes and reclaims. Results are read back through the store's methods and
 * from the directories on disk.
 */
#include "zodoriduvi/spacesnapshot/planned.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/scan_testing_test.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/probes.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;
using testing::WalkScan;

// A directory that cannot be opened gives the same empty set as one with no entries, so an empty
// result alone does not show that the directory exists.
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

class PlannedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.Join("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    std::ofstream(src_ + "/f") << "hello";
    auto s = Open(tmp_.Join("store"), true, 2);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  BuildOptions Options(const std::string& name) {
    BuildOptions o;
    o.name = name;
    o.root = src_;
    o.scan = WalkScan;
    o.control.min_free_bytes = 1;
    return o;
  }
  // Each successful build adds a generation, so a first call with times = 3 makes numbers 1 to 3.
  // The ASSERT leaves this helper and not the test that called it, so a failed build is recorded
  // while the test runs on.
  void BuildAs(const std::string& name, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto m = Build(store_, base::Context(), Options(name));
      ASSERT_TRUE(m.has_value()) << m.error().Message();
    }
  }
  // A binding written as Bind writes it, with the expiry `expires_in`
  // seconds from now.
  void Bind(std::string mode, int64_t expires_in, int64_t keep = 0,
            std::string base_path = "") {
    // The identity comes from the file system that really holds the store, so the binding matches
    // its destination.
    auto fs = storageplan::Filesystem(store_.root);
    ASSERT_TRUE(fs.has_value());
    storageplan::Binding b;
    b.plan.path = store_.root;
    b.plan.mode = mode;
    b.plan.identity = fs->identity;
    // A renewed temporary store expires about 600 seconds from now; tests ask for more than 500,
    // which leaves 100 seconds for a slow run.
    b.plan.lifetime_seconds = mode == "temporary" ? 600 : 0;
    b.plan.keep_generations = keep;
    b.base_path = base_path.empty() ? store_.root : base_path;
    b.lock_path = tmp_.Join("fs.lock");
    // A negative expires_in puts the expiry in the past at once. For other modes it is ignored and
    // expires_at keeps its default.
    if (mode == "temporary") {
      b.expires_at =
          base::Time::Unix(base::Time::Now().UnixSeconds() + expires_in).UTC();
    }
    ASSERT_FALSE(
        clistore::AtomicJSON(store_.root + "/" + std::string(kBindingFile), b));
  }
  // Reads the binding from disk on each call, so a renewal made by a build or a reclaim shows.
  base::Time ExpiresAt() {
    auto b = storageplan::ReadBinding(store_.root);
    EXPECT_TRUE(b.has_value());
    return b ? b->expires_at : base::Time();
  }
  TempDir tmp_;
  std::string src_;
  Store store_;
};

TEST_F(PlannedTest, WithoutBinding) {
  auto r = ReclaimExpired(store_, base::Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  BuildAs("a", 2);
  EXPECT_EQ(Entries(store_.Dir("a") + "/generations"),
            (std::set<std::string>{"1", "2"}));
}

TEST_F(PlannedTest, ExpiredTemporaryStoreIsPurgedWithoutReusingNumbers) {
  Bind("temporary", 60);
  BuildAs("a", 3);
  BuildAs("b");
  EXPECT_TRUE(store_.Current("a").has_value());
  // Overwrites the binding with one that ran out a second ago; the generations already built stay
  // on disk until something reclaims them.
  Bind("temporary", -1);
  auto cur = store_.Current("a");
  ASSERT_FALSE(cur.has_value());
  EXPECT_TRUE(IsStorageReason(cur.error(), "temporary_expired"));
  EXPECT_FALSE(NewReader(store_, base::Context(), "a", 0).has_value());
  EXPECT_TRUE(store_.List()->empty());

  // No reclaim is called here: the build itself purges the expired store and renews its lifetime.
  auto m = Build(store_, base::Context(), Options("a"));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Generations 1 to 3 were used before the purge, so numbering goes on at 4; the directory of 3
  // stays as the floor.
  EXPECT_EQ(m->generation, 4u);
  EXPECT_EQ(Entries(store_.Dir("a") + "/generations"),
            (std::set<std::string>{"3", "4"}));
  // The other snapshot is gone but for its locks and its floor mark.
  EXPECT_EQ(Entries(store_.Dir("b")),
            (std::set<std::string>{"generations", "life.lock", "writer.lock"}));
  EXPECT_EQ(Entries(store_.Dir("b") + "/generations"),
            std::set<std::string>{"1"});
  EXPECT_TRUE(Entries(store_.Dir("b") + "/generations/1").empty());
  EXPECT_GT(ExpiresAt().UnixSeconds(), base::Time::Now().UnixSeconds() + 500);
  EXPECT_EQ(store_.List()->size(), 1u);
  // The empty directory 1 left in b counts as used, so its next build is 2.
  BuildAs("b");
  EXPECT_EQ(store_.Current("b")->generation, 2u);
}

TEST_F(PlannedTest, LockedSnapshotIsLeftAndTheLifetimeKept) {
  Bind("temporary", 60);
  BuildAs("a");
  BuildAs("b");
  // The reader must open before the store expires, and it holds a read lock on b's life.lock until
  // Close.
  auto reader = NewReader(store_, base::Context(), "b", 0);
  ASSERT_TRUE(reader.has_value());
  Bind("temporary", -1);
  base::Time before = ExpiresAt();
  auto r = ReclaimExpired(store_, base::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), clistore::kErrIndexLocked));
  // A reclaim that could not finish keeps the old expiry, so the store still counts as expired and
  // the later call tries again.
  EXPECT_EQ(ExpiresAt().UnixSeconds(), before.UnixSeconds());
  EXPECT_FALSE(::access((store_.Dir("a") + "/current.json").c_str(), F_OK) ==
               0);
  EXPECT_TRUE(::access((store_.Dir("b") + "/current.json").c_str(), F_OK) == 0);
  ASSERT_FALSE((*reader)->Close());
  r = ReclaimExpired(store_, base::Context());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_GT(ExpiresAt().UnixSeconds(), base::Time::Now().UnixSeconds() + 500);
  // Not expired any more, and a persistent store never is.
  EXPECT_FALSE(*ReclaimExpired(store_, base::Context()));
  Bind("persistent", 0);
  EXPECT_FALSE(*ReclaimExpired(store_, base::Context()));
}

TEST_F(PlannedTest, ReclaimOfAnEmptyExpiredStoreRenews) {
  Bind("temporary", -5);
  auto r = ReclaimExpired(store_, base::Context());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_GT(ExpiresAt().UnixSeconds(), base::Time::Now().UnixSeconds() + 500);
}

TEST_F(PlannedTest, KeepOneGenerationPrunesAtTheStoreRootOnly) {
  Bind("persistent", 0, 1);
  BuildAs("a", 3);
  EXPECT_EQ(Entries(store_.Dir("a") + "/generations"),
            std::set<std::string>{"3"});
  // With a base path other than the store root, the limit of one is not applied: 3 survives next
  // to the new 4 and 5.
  Bind("persistent", 0, 1, tmp_.Join("elsewhere"));
  BuildAs("a", 2);
  EXPECT_EQ(Entries(store_.Dir("a") + "/generations"),
            (std::set<std::string>{"3", "4", "5"}));
}

// Without a scanner of its own a build runs the disk-usage scan; a record
// without a disk id scans the plain directory.
TEST_F(PlannedTest, DefaultScannerIsTheDiskUsageScan) {
  ASSERT_EQ(::mkdir((src_ + "/d").c_str(), 0755), 0);
  std::ofstream(src_ + "/d/g") << std::string(10000, 'x');
  // The hard link counts in full towards logical bytes: 5 for f, 10000 for d/g and 10000 for g2
  // make 20005, in three files. The root itself is not among the directories counted.
  ASSERT_EQ(::link((src_ + "/d/g").c_str(), (src_ + "/g2").c_str()), 0);
  BuildOptions o = Options("a");
  o.scan = nullptr;
  auto m = Build(store_, base::Context(), o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_TRUE(m->complete);
  EXPECT_EQ(m->root_node.logical_bytes, 10005u + 10000u);
  EXPECT_EQ(m->root_node.files, 3u);
  EXPECT_EQ(m->root_node.directories, 1u);
  EXPECT_TRUE(MemberBool(m->scan, "ownerIdentities"));
  // The same tree through the test walker gives the same totals.
  auto walked = Build(store_, base::Context(), Options("b"));
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->root_node.attributed_bytes, m->root_node.attributed_bytes);
  // A refresh of a directory scans through the default scanner too.
  std::ofstream(src_ + "/d/more") << "abc";
  auto r = Refresh(store_, base::Context(), "a", "d", o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The three new bytes in d/more raise the total from 20005 to 20008.
  EXPECT_EQ(r->root_node.logical_bytes, 10005u + 10003u);
}

TEST_F(PlannedTest, RefreshOfTheWholeSnapshotIsABuild) {
  BuildAs("a");
  for (std::string dir : {"", "."}) {
    auto m = Refresh(store_, base::Context(), "a", dir, Options("a"));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_TRUE(m->refresh_dir.empty());
    EXPECT_FALSE(m->mixed_observation_times);
    EXPECT_EQ(m->root, src_);
  }
  // The first build made generation 1 and the two refreshes made 2 and 3.
  EXPECT_EQ(store_.Current("a")->generation, 3u);
  auto bad = Refresh(store_, base::Context(), "a", "../x", Options("a"));
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidRequest));
}

// The store's file system goes away under a planned store: the next build
// refuses instead of writing into the mount point left behind.
TEST_F(PlannedTest, ChangedDestinationIsRefused) {
  std::string mnt = tmp_.Join("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8g") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << base::Errno(errno).Message();
  }
  bool mounted = true;
  // Detaches the mount when an assertion ends the test early; the flag keeps it from running again
  // after the test has unmounted by itself.
  base::ScopeExit unmount([&] {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  });
  storageplan::PlanRequest r;
  // tmpfs takes memory only as it fills: its size leaves the plan the
  // headroom it asks for.
  r.path = mnt + "/store";
  r.source = "flag";
  r.reserve_bytes = 4096;
  storageplan::Plan plan = storageplan::Observe(base::Context(), "", false, r);
  ASSERT_TRUE(plan.ready) << plan.reason;
  auto s = OpenPlanned(mnt + "/store", true, 1, plan);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto m = Build(*s, base::Context(), Options("a"));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  mounted = false;
  m = Build(*s, base::Context(), Options("a"));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(IsStorageReason(m.error(), "storage_changed"))
      << m.error().Message();
  EXPECT_TRUE(Entries(mnt).empty());
}

TEST_F(PlannedTest, OpenPlanned) {
  storageplan::PlanRequest r;
  r.path = store_.root;
  r.source = "flag";
  r.reserve_bytes = 4096;
  storageplan::Plan plan = storageplan::Observe(base::Context(), "", false, r);
  ASSERT_TRUE(plan.ready) << plan.reason;
  std::string binding = store_.root + "/" + std::string(kBindingFile);
  // With false as the second argument the plan is accepted but no binding file is written; with
  // true, below, it is.
  auto s = OpenPlanned(store_.root, false, 2, plan);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_NE(::access(binding.c_str(), F_OK), 0);
  s = OpenPlanned(store_.root, true, 2, plan);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(::access(binding.c_str(), F_OK), 0);
  // A planned build binds and runs under the guard.
  store_ = *s;
  BuildAs("a");

  // A plan that is not ready fails before the store directory is made.
  storageplan::Plan not_ready = plan;
  not_ready.path = tmp_.Join("new-store");
  not_ready.ready = false;
  not_ready.reason_code = "invalid_mode";
  not_ready.reason = "not ready";
  auto fresh = OpenPlanned(not_ready.path, true, 1, not_ready);
  EXPECT_FALSE(fresh.has_value());
  EXPECT_NE(::access(not_ready.path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
