// Disk-usage scans of real mounts: loop-mounted ext4 images, tmpfs and bind
// mounts. These tests mount and unmount file systems, so they run one at a
// time (a CTest resource lock) and unmount in every case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "zodoriduvi/disk/scan.h"
#include "zodoriduvi/disk/scan_testing.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace zodoriduvi::disk {
namespace {

using ::testing::AnyOf;
using ::testing::IsEmpty;
using testing::ScanDir;
using testing::Scanned;
using testing::Sh;
using testing::ShNumber;
using testing::TempTree;
using testing::Workspaces;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// A mount made by a shell command, unmounted (lazily when busy) when the
// test ends, whatever its outcome.
class Mounted {
 public:
  Mounted(const std::string& cmd, std::string point)
      : point_(std::move(point)) {
    ok_ = std::system((cmd + " 2>&1").c_str()) == 0;
  }
  ~Mounted() {
    if (!ok_) return;
    if (umount(point_.c_str()) != 0) umount2(point_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  bool ok_ = false;
};

// A fresh ext4 image of `mib` MiB loop-mounted at `point`.
std::unique_ptr<Mounted> LoopExt4(const TempTree& scratch,
                                  const std::string& point, int mib = 64) {
  std::string img = scratch / "disk.img";
  std::filesystem::create_directories(point);
  std::string cmd = "truncate -s " + std::to_string(mib) + "M " + Q(img) +
                    " && mkfs.ext4 -q -F " + Q(img) + " && mount -o loop " +
                    Q(img) + " " + Q(point);
  return std::make_unique<Mounted>(cmd, point);
}

std::string ReasonOf(const base::Error& err) {
  const scancontrol::StopError* s = scancontrol::StopOf(err);
  return s ? s->reason() : "<no stop: " + err.Message() + ">";
}

// The disk whose accounting root is `root`, freshly discovered.
Disk DiskAt(const std::string& root) {
  auto disks = Discover(base::Context());
  EXPECT_TRUE(disks.has_value());
  if (!disks) return {};
  auto d = Select(*disks, root);
  EXPECT_TRUE(d.has_value()) << root;
  return d.value_or(Disk{});
}

TEST(ScanMount, LoopExt4MatchesDuAndFind) {
  TempTree scratch;
  std::string mnt = scratch / "mnt";
  auto m = LoopExt4(scratch, mnt);
  ASSERT_TRUE(m->ok());
  TempTree t(mnt);  // the tree lives on the image
  t.File("a/pair", 20000);
  t.File("a/nested/deeper/file", 123456);
  t.File("b/other", 4096);
  t.File("b/same-size", 4096);
  ASSERT_EQ(link((t / "a/pair").c_str(), (t / "b/pair-alias").c_str()), 0);
  ASSERT_EQ(std::system(("truncate -s 10M " + Q(t / "sparse")).c_str()), 0);
  ASSERT_EQ(symlink("a/pair", (t / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);

  SpaceOptions o;
  o.root = t.path();
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  const SpaceResult& r = s.result.result;
  std::string root = Q(t.path());
  EXPECT_EQ(r.summary.allocated_bytes,
            ShNumber("du -s -B1 -x " + root + " | cut -f1"));
  EXPECT_EQ(r.summary.files,
            ShNumber("find " + root + " -mindepth 1 ! -type d | wc -l"));
  EXPECT_EQ(r.summary.directories,
            ShNumber("find " + root + " -mindepth 1 -type d | wc -l"));
  EXPECT_EQ(r.summary.logical_bytes,
            ShNumber("find " + root +
                     " -mindepth 1 ! -type d -printf '%s\\n' | awk "
                     "'{s+=$1} END {print s}'"));
  EXPECT_EQ(r.summary.hard_link_aliases, 1u);
  EXPECT_TRUE(r.complete);
  // The owner is the path met first: a/ walks before b/.
  const SpaceRecord* owner = s.Find("a/pair", false);
  const SpaceRecord* alias = s.Find("b/pair-alias", false);
  ASSERT_TRUE(owner && alias);
  EXPECT_TRUE(owner->hardlink_owner);
  EXPECT_EQ(alias->attributed_bytes, 0u);
  // The sparse file: 10 MiB logical, next to nothing allocated.
  const SpaceRecord* sparse = s.Find("sparse", false);
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->logical_bytes, 10u << 20);
  EXPECT_LT(sparse->allocated_bytes, 4096u * 2);
  // Equal attributed bytes rank by storage path.
  std::vector<std::string> order;
  for (const SpaceEntry& e : r.top_files) order.push_back(e.storage_path);
  auto other = std::find(order.begin(), order.end(), t / "b/other");
  auto same = std::find(order.begin(), order.end(), t / "b/same-size");
  ASSERT_TRUE(other != order.end() && same != order.end());
  EXPECT_LT(other - order.begin(), same - order.begin());
  EXPECT_EQ(r.top_files[0].storage_path, t / "a/nested/deeper/file");
}

TEST(ScanMount, WholeDiskScanAndCapacity) {
  TempTree scratch;
  // A mount point with a space in its name: the mount table escapes it.
  std::string mnt = scratch / "my disk";
  auto m = LoopExt4(scratch, mnt);
  ASSERT_TRUE(m->ok());
  TempTree t(mnt);
  t.File("x/data", 50000);
  Disk d = DiskAt(mnt);
  ASSERT_EQ(d.root, mnt);
  // Block counts are in the fragment size, as df counts them.
  std::string df =
      Sh("df -B1 --output=size,used,avail " + Q(mnt) + " | tail -1");
  std::istringstream in(df);
  uint64_t size = 0, used = 0, avail = 0;
  in >> size >> used >> avail;
  EXPECT_EQ(d.capacity.total_bytes, size);
  EXPECT_EQ(d.capacity.used_bytes, used);
  EXPECT_EQ(d.capacity.available_bytes, avail);
  auto probe = scancontrol::AvailableBytes(mnt);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->value_or(0), avail);

  SpaceOptions o;
  SpaceResult r;
  int records = 0;
  o.observe = [&](const SpaceRecord&) {
    ++records;
    return base::Error();
  };
  ASSERT_TRUE(ScanSpace(base::Context(), d, o, &r).ok());
  EXPECT_EQ(r.root, mnt);
  EXPECT_EQ(r.accounting_scope, "reachable_single_filesystem");
  EXPECT_EQ(r.summary.allocated_bytes,
            ShNumber("du -s -B1 -x " + Q(mnt) + " | cut -f1"));
  EXPECT_EQ(r.difference_from_used_bytes,
            static_cast<int64_t>(d.capacity.used_bytes) -
                static_cast<int64_t>(r.summary.allocated_bytes));
  EXPECT_GT(records, 4);
  EXPECT_EQ(r.disk.id, d.id);
  EXPECT_EQ(r.top_files[0].display_path, t / "x/data");
}

TEST(ScanMount, NestedMountsAreLeftOut) {
  TempTree scratch;
  std::string mnt = scratch / "mnt";
  auto m = LoopExt4(scratch, mnt);
  ASSERT_TRUE(m->ok());
  TempTree t(mnt);
  t.File("keep", 100);
  t.File("share/inside", 1000);
  t.Dir("tmp");
  t.Dir("bound");
  Mounted tmp("mount -t tmpfs -o size=1m tmpfs " + Q(t / "tmp"), t / "tmp");
  ASSERT_TRUE(tmp.ok());
  t.File("tmp/hidden", 5000);

  // A whole-disk scan leaves out the disk's excluded mounts, as du -x
  // leaves out other file systems.
  Disk d = DiskAt(mnt);
  EXPECT_THAT(d.excluded_mounts, ::testing::Contains(t / "tmp"));
  SpaceResult whole;
  ASSERT_TRUE(ScanSpace(base::Context(), d, SpaceOptions{}, &whole).ok());
  EXPECT_EQ(whole.summary.allocated_bytes,
            ShNumber("du -s -B1 -x " + Q(mnt) + " | cut -f1"));
  EXPECT_EQ(whole.excluded,
            (std::map<std::string, uint64_t>{{"scope_policy", 1}}));

  // A bind mount of the same file system is left out too (du -x would
  // count it twice: it compares devices only).
  Mounted bind("mount --bind " + Q(t / "share") + " " + Q(t / "bound"),
               t / "bound");
  ASSERT_TRUE(bind.ok());
  auto mounts = DirectoryMountExclusions(t.path());
  ASSERT_TRUE(mounts.has_value());
  EXPECT_THAT(*mounts, ::testing::UnorderedElementsAre(t / "tmp", t / "bound"));
  SpaceOptions o;
  o.root = t.path();
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  const SpaceResult& r = s.result.result;
  EXPECT_EQ(r.summary.files, 2u);  // keep, share/inside
  EXPECT_EQ(r.excluded, (std::map<std::string, uint64_t>{{"scope_policy", 2}}));
  EXPECT_TRUE(r.coverage.filtered);
  EXPECT_EQ(s.Find("tmp", false), nullptr);
  EXPECT_EQ(s.Find("bound", false), nullptr);
}

TEST(ScanMount, FullWorkspaceStopsTheScan) {
  TempTree scratch;
  TempTree t;
  // One directory large enough to spill its sorted listing (over 4096
  // entries) with long names: more than the 2 MiB workspace can hold.
  std::string name(200, 'n');
  for (int i = 0; i < 12000; ++i) {
    std::string p = t / (name + std::to_string(i));
    int fd = creat(p.c_str(), 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string ws = scratch / "ws";
  std::filesystem::create_directories(ws);
  Mounted small("mount -t tmpfs -o size=2m tmpfs " + Q(ws), ws);
  ASSERT_TRUE(small.ok());
  SpaceOptions o;
  o.root = t.path();
  o.temp_dir = ws;
  Scanned s = ScanDir(o);
  EXPECT_THAT(ReasonOf(s.err),
              AnyOf("temporary_space_full", "temporary_space_low"));
  EXPECT_EQ(s.result.result.stop_reason, ReasonOf(s.err));
  EXPECT_FALSE(s.result.result.complete);
  EXPECT_THAT(Workspaces(ws), IsEmpty());
}

}  // namespace
}  // namespace zodoriduvi::disk
