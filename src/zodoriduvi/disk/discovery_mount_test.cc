// Discovery and disk profiles on real mounts: loop ext4 images (one at a
// mount point with a blank in its name), a bind mount of a subdirectory and
// a tmpfs mounted below a disk root. Runs as root, one mount test binary at
// a time; every mount is undone in TearDown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/disk/discovery.h"
#include "zodoriduvi/disk/mounts_for_testing.h"
#include "zodoriduvi/disk/profile.h"

namespace zodoriduvi::disk {
namespace {

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// is dropped and a failed popen gives an empty string, so callers must check the shape of the
// text, as LoopDisk does by counting the fields from df.
std::string Out(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// TearDown also runs when SetUp skips, and then resets a null pointer, which does nothing.
// Otherwise it drops mounts_ while tmp_ still exists, so mounts are undone before the directory
// holding their mount points goes away; the member order keeps the same sequence on destruction.
class DiscoveryMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount tests need root";
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Tests compare mount points as exact strings, and the kernel lists them with links resolved,
    // so a link in the temporary path would make Find miss the disk.
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    dir_ = *c;
    mounts_ = std::make_unique<mounttest::TestMounts>(dir_);
  }
  void TearDown() override { mounts_.reset(); }
  std::string MkDir(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(p, 0755).ok());
    return p;
  }
  // Discovers afresh on each call, so a test sees mounts made since the last one. A miss records a
  // failure and returns an empty Disk instead of stopping the test.
  Disk Find(const std::string& root) {
    base::Result<std::vector<Disk>> disks = Discover(base::Context());
    EXPECT_TRUE(disks);
    if (disks) {
      for (const Disk& d : *disks) {
        if (d.root == root) return d;
      }
    }
    ADD_FAILURE() << "no disk at " << root;
    return Disk{};
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<mounttest::TestMounts> mounts_;
};

TEST_F(DiscoveryMountTest, LoopDisk) {
  std::string d = MkDir("my disk");
  mounts_->Ext4(d);
  ASSERT_TRUE(base::MkdirAll(d + "/share/x", 0755).ok());
  std::string bind = MkDir("bind");
  // The single quotes keep the blank in "my disk" from splitting the bind source into two shell
  // words.
  mounts_->Mount("--bind '" + d + "/share'", bind);

  Disk disk = Find(d);
  EXPECT_EQ(disk.name, "my disk");
  EXPECT_EQ(disk.fs_type, "ext4");
  EXPECT_EQ(disk.scope, "mounted_filesystem");
  EXPECT_FALSE(disk.system);
  // The bind mount shows the same file system, so it joins this disk instead of forming a second
  // one.
  EXPECT_THAT(disk.mounts, ::testing::ElementsAre(bind, d));
  EXPECT_TRUE(disk.device.starts_with("/dev/loop")) << disk.device;

  // Capacity in the kernel's block unit, as df counts it.
  std::string df_out =
      Out("df -B1 --output=size,used,avail '" + d + "' | tail -n 1");
  std::vector<std::string_view> df = base::Fields(df_out);
  ASSERT_EQ(df.size(), 3u);
  EXPECT_EQ(std::to_string(disk.capacity.total_bytes), df[0]);
  EXPECT_EQ(std::to_string(disk.capacity.used_bytes), df[1]);
  EXPECT_EQ(std::to_string(disk.capacity.available_bytes), df[2]);

  base::Result<Disk> sel = Select(*Discover(base::Context()), d + "/");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->id, disk.id);
  EXPECT_TRUE(Validate(base::Context(), disk).ok());
}

TEST_F(DiscoveryMountTest, TmpfsBelowRootChangesScope) {
  std::string d = MkDir("d");
  mounts_->Ext4(d);
  base::Result<clistore::Store> store =
      clistore::Store::OpenScoped(dir_ + "/store.disks", true, 1);
  ASSERT_TRUE(store) << store.error().Message();
  Disk disk = Find(d);
  EXPECT_TRUE(disk.excluded_mounts.empty());
  base::Result<Profile> p = NewProfile(dir_ + "/store", disk);
  ASSERT_TRUE(p) << p.error().Message();
  // Registering before the tmpfs appears leaves the old scope token in the store for Resolve to
  // disagree with below.
  base::Result<clistore::Library> l =
      Register(base::Context(), *store, "", {}, *p);
  ASSERT_TRUE(l) << l.error().Message();

  std::string inner = d + "/inner";
  ASSERT_TRUE(base::MkdirAll(inner, 0755).ok());
  mounts_->Mount("-t tmpfs -o size=2m tmpfs", inner);
  Disk now = Find(d);
  // The id must survive a change of nested mounts; only the scope token reports it.
  EXPECT_EQ(now.id, disk.id);
  EXPECT_NE(now.scope_token, disk.scope_token);
  EXPECT_THAT(now.excluded_mounts, ::testing::ElementsAre(inner));
  EXPECT_TRUE(
      base::Is(Validate(base::Context(), disk), kErrIdentityOrMountChanged));
  base::Result<Profile> fresh = NewProfile(dir_ + "/store", now);
  ASSERT_TRUE(fresh);
  // The path is matched by its location alone, as no file f is created.
  EXPECT_TRUE(fresh->Excluded(inner + "/f", false));
  EXPECT_TRUE(base::Is(Resolve(base::Context(), *store, *fresh).error(),
                       kErrIdentityOrMountChanged));
  EXPECT_EQ(Resolve(base::Context(), *store, *fresh).error().Message(),
            "disk identity or mount scope changed");
}

}  // namespace
}  // namespace zodoriduvi::disk
