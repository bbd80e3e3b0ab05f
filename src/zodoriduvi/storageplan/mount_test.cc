// Storage planning on real mounts: tmpfs of chosen sizes, stacked mounts,
// loop-mounted ext4 images remounted read-only and replaced. Runs as root,
// one mount test binary at a time; every mount is undone in TearDown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/env_guard_for_testing.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/mounts_for_testing.h"
#include "zodoriduvi/storageplan/guard.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/probes.h"

namespace zodoriduvi::storageplan {
namespace {

using disk::mounttest::Sh;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves the test body out. TearDown still runs, and its resets do nothing on
    // members that were never filled.
    if (::geteuid() != 0) GTEST_SKIP() << "mount tests need root";
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Probes report mount paths that the tests compare as text with paths under dir_, so it must
    // not contain a symlink.
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    dir_ = *c;
    xdg_.emplace("XDG_CONFIG_HOME", dir_ + "/xdg");
    mounts_ = std::make_unique<disk::mounttest::TestMounts>(dir_);
  }
  void TearDown() override {
    // The mounts go first, while the directories they sit on still exist; tmp_ is destroyed later,
    // with the fixture.
    mounts_.reset();
    xdg_.reset();
  }

  // Creates missing parents too, as for "base/store", and returns the absolute path.
  std::string MkDir(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(p, 0755).ok());
    return p;
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::optional<base::EnvGuard> xdg_;
  // Declared after tmp_, so even without TearDown it would be destroyed before the temporary
  // directory.
  std::unique_ptr<disk::mounttest::TestMounts> mounts_;
};

TEST_F(MountTest, SmallTmpfsRefused) {
  std::string t = MkDir("t");
  // 64 MiB is 67108864 bytes, half of the 134217728 bytes the plan reserves when the request names
  // no reserve, so the refusal does not depend on the machine.
  mounts_->Tmpfs(t, "64m");
  PlanRequest r;
  r.path = t + "/store";
  r.source = "flag";
  Plan p = Observe(base::Context(), "", false, r);
  // Reads the free space of the same mount to build the exact expected message. It works because
  // nothing writes to the mount between the two readings.
  base::Result<disk::Statfs> fs = disk::StatfsAt(t);
  ASSERT_TRUE(fs);
  uint64_t avail = fs->capacity.available_bytes;
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.reason_code, "insufficient_space");
  EXPECT_EQ(p.reason, "storage \"" + t + "/store\" has " +
                          std::to_string(avail) +
                          " bytes available, below reserved 134217728 bytes "
                          "plus safe working headroom");
  base::Result<std::string> j = base::MarshalJson(p);
  ASSERT_TRUE(j);
  // Byte counts appear in the JSON as quoted strings, not as numbers.
  EXPECT_THAT(*j, ::testing::HasSubstr("\"availableBytes\":\"" +
                                       std::to_string(avail) + "\""));
  EXPECT_THAT(*j, ::testing::HasSubstr("\"reserveBytes\":\"134217728\""));
}

TEST_F(MountTest, StackedMountsReportTheVisibleOne) {
  std::string m = MkDir("m");
  mounts_->Tmpfs(m, "16m");
  // Probed between the two mounts: the second one must still be seen.
  Candidate first;
  ASSERT_TRUE(Probe(m, &first).ok());
  // 16 shifted left by 20 is 16777216 bytes; the second mount below gives 33554432, so the size
  // tells which of the two was seen.
  EXPECT_EQ(first.total_bytes, 16u << 20);
  mounts_->Tmpfs(m, "32m");
  Candidate c;
  ASSERT_TRUE(Probe(m, &c).ok());
  EXPECT_EQ(c.total_bytes, 32u << 20);
  EXPECT_EQ(c.mount_path, m);
  EXPECT_EQ(c.filesystem, "tmpfs");

  // A tmpfs over a disk's mount point: the data would land in memory.
  std::string e = MkDir("e");
  mounts_->Ext4(e, 32);
  Candidate under;
  // The store directory does not exist yet, so the probe has to answer for the file system that
  // would hold it.
  ASSERT_TRUE(Probe(e + "/store", &under).ok());
  EXPECT_EQ(under.filesystem, "ext4");
  EXPECT_TRUE(under.persistent);
  // The mount table changed since the last probe read it.
  mounts_->Tmpfs(e, "8m");
  Candidate d;
  ASSERT_TRUE(Probe(e + "/store", &d).ok());
  EXPECT_EQ(d.filesystem, "tmpfs");
  // The guard's memory check depends on this flag: were the mount still taken for the disk, a
  // budgeted store could fill memory unnoticed.
  EXPECT_FALSE(d.persistent);
}

TEST_F(MountTest, ReadOnlyReplacedAndBack) {
  std::string e = MkDir("e");
  mounts_->Ext4(e, 64);
  PlanRequest r;
  r.path = e + "/store";
  r.source = "flag";
  // One byte keeps the reserve from being the reason for a refusal on a 64 MiB image.
  r.reserve_bytes = 1;
  Plan p = Observe(base::Context(), "", false, r);
  ASSERT_TRUE(p.ready) << p.reason;
  EXPECT_EQ(p.reason_code, "explicit_location");
  EXPECT_TRUE(Require(p).ok());

  ASSERT_EQ(Sh("mount -o remount,ro " + e), 0);
  // Looks at the storage again on the basis of the earlier plan, so the result reflects the
  // remount while p itself stays as it was.
  Plan ro = Current(p);
  EXPECT_FALSE(ro.ready);
  EXPECT_EQ(ro.reason_code, "not_writable");
  base::Error err = Require(p);
  ASSERT_TRUE(err);
  // A read-only file system is reported as "partial", whereas the replaced one further down is a
  // "conflict".
  EXPECT_EQ(base::ErrorCode(err), "partial");
  ASSERT_NE(base::As<StorageError>(err), nullptr);
  EXPECT_EQ(base::As<StorageError>(err)->reason(), "not_writable");

  ASSERT_EQ(Sh("mount -o remount,rw " + e), 0);
  // Starts from the plan that was not ready, which shows that such a plan can recover once the
  // same file system is writable again.
  Plan back = Current(ro);
  EXPECT_TRUE(back.ready) << back.reason;
  EXPECT_EQ(back.reason_code, "bound_location");
  EXPECT_EQ(back.reason, "the selected filesystem is available again");

  // Another file system at the same mount point.
  mounts_->Umount(e);
  // The path and size match the first image, so it is the file system's identity that gives the
  // change away.
  mounts_->Ext4(e, 64);
  Plan replaced = Current(p);
  EXPECT_FALSE(replaced.ready);
  EXPECT_EQ(replaced.reason_code, "storage_changed");
  err = Require(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrorCode(err), "conflict");
  EXPECT_EQ(err.Message(),
            "storage filesystem is missing, read-only or has changed; "
            "refusing to write into the mount-point fallback");
}

TEST_F(MountTest, DataDiskCandidate) {
  std::string d = MkDir("data");
  mounts_->Ext4(d, 64);
  std::vector<Candidate> c = DataCandidates(base::Context());
  std::string want = d + "/.tessarine/uid-" + UidText() + "/snapshots";
  // The machine's own disks may be listed too, so the test searches for its path instead of
  // expecting a fixed list.
  auto it = std::find_if(c.begin(), c.end(),
                         [&](const Candidate& x) { return x.path == want; });
  // Must be fatal, because the lines below dereference the iterator.
  ASSERT_NE(it, c.end());
  EXPECT_EQ(it->filesystem, "ext4");
  EXPECT_EQ(it->mount_path, d);
  EXPECT_TRUE(it->rejected_reason.empty());
  EXPECT_TRUE(it->persistent);
}

// The guard resolves the store path afresh only at forced checks and once
// per interval in between: a store swapped mid-scan for a link into another
// file system is refused at the next forced check at the latest.
TEST_F(MountTest, DestinationSwappedForALinkIsRefusedAtTheNextForcedCheck) {
  // The link will lead into a separate tmpfs, so following it reaches a different file system from
  // the one the plan was bound to.
  std::string other = MkDir("other");
  mounts_->Tmpfs(other, "64m");
  std::string store = MkDir("base/store");
  ASSERT_TRUE(
      base::WriteFile(store + "/.vevezuza-capacity-store.json", "{}").ok());
  PlanRequest r;
  r.path = store;
  r.source = "flag";
  r.reserve_bytes = 1;
  Plan p = Observe(base::Context(), "", false, r);
  ASSERT_TRUE(p.ready) << p.reason;
  ASSERT_TRUE(Bind(store, p).ok());
  base::Result<Guarded> g = Guard(base::Context(), store, {});
  ASSERT_TRUE(g) << g.error().Message();
  scancontrol::Controller c(store, g->options);
  ASSERT_TRUE(c.SetWorkspace(store).ok());
  const auto passed = std::chrono::steady_clock::now();

  // The real store is moved aside, not deleted, so that the link can take over its exact path.
  ASSERT_EQ(::rename(store.c_str(), (store + ".moved").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(other + "/store", 0700).ok());
  ASSERT_EQ(::symlink((other + "/store").c_str(), store.c_str()), 0);
  base::Error periodic = c.Check(false);
  if (std::chrono::steady_clock::now() - passed < kBudgetCheckInterval) {
    EXPECT_TRUE(periodic.ok()) << periodic.Message();
  }
  // Makes the forced check, which resolves the path again whatever the interval says and so meets
  // the link.
  base::Error err = c.Finalizing();
  ASSERT_TRUE(err);
  const StorageError* se = base::As<StorageError>(err);
  ASSERT_NE(se, nullptr) << err.Message();
  EXPECT_EQ(se->reason(), "storage_changed");
  // GuardBinding set this after its first check passed, so the error shows that the storage
  // changed during the scan and not before it.
  EXPECT_TRUE(se->plan().scan_started);
  EXPECT_EQ(base::ErrorCode(err), "conflict");
  EXPECT_EQ(err.Message(),
            "storage filesystem is missing, read-only or has changed; "
            "refusing to write into the mount-point fallback");
  g->release();
  // Removes the link before TearDown takes away the mount it points to.
  ASSERT_EQ(::unlink(store.c_str()), 0);
}

TEST_F(MountTest, ScratchCleanupAfterUnmount) {
  std::string s = MkDir("s");
  mounts_->Tmpfs(s, "512m");
  PlanRequest r;
  r.path = s + "/store";
  r.source = "flag";
  r.reserve_bytes = 1;
  Plan p = Observe(base::Context(), "", false, r);
  ASSERT_TRUE(p.ready) << p.reason;
  base::Result<ScratchSpace> sc = Scratch(base::Context(), p, {});
  ASSERT_TRUE(sc) << sc.error().Message();
  mounts_->Umount(s);
  // The bare mount point now holds what the cleanup must not touch.
  std::string keep = s + "/store-scratch/" + base::PathBase(sc->dir);
  ASSERT_TRUE(base::MkdirAll(keep, 0700).ok());
  // The destination check inside fails because the file system is gone, so the deletion is skipped
  // and the guard is still released.
  sc->cleanup();
  struct stat st;
  EXPECT_EQ(::stat(keep.c_str(), &st), 0);
}

}  // namespace
}  // namespace zodoriduvi::storageplan
