/*
 * Tests mount-table parsing, the grouping of mounts into disks, selection, validation and JSON
 * output, mostly without real mounts. Line builds mount-table text, ObserveText parses it and
 * passes the mounts to Observe, and FakeMachine supplies the probes that stand in for the file
 * systems. The path sets in FakeMachine must therefore agree with the mount points in the text,
 * since a path missing there looks like a missing directory. RealTable and RealMachine instead
 * read the live table of the test process, so their outcome depends on the machine.
 */
#include "zodoriduvi/disk/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/oserror.h"

namespace zodoriduvi::disk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One mountinfo line in the kernel's layout.
std::string Line(std::string id, std::string dev, std::string root,
                 std::string path, std::string type, std::string source,
                 std::string opts = "rw") {
  // The parent id, mount options and one optional field are fixed. Arguments go in unescaped, so a
  // caller wanting a blank or backslash in a field must write the octal escape itself.
  return id + " 1 " + dev + " " + root + " " + path +
         " rw,relatime shared:1 - " + type + " " + source + " " + opts + "\n";
}

// Blank lines are skipped. Octal 040 is 32, a blank, and octal 134 is 92, a backslash. The proc
// line has no optional field, so its "-" comes one place earlier, and its relative root is
// accepted because proc is a pseudo file system.
TEST(ParseMountInfoTest, Fields) {
  std::string text = "\n  \n" +
                     Line("22", "8:1", "/", "/mnt/my\\040disk", "ext4",
                          "/dev/sd\\134a1", "rw,errors=remount-ro") +
                     "23 22 0:5 net:[1234] /proc/x rw - proc proc rw\n";
  base::Result<std::vector<Mount>> m = ParseMountInfo(text);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].id, "22");
  EXPECT_EQ((*m)[0].parent, "1");
  EXPECT_EQ((*m)[0].device, "8:1");
  EXPECT_EQ((*m)[0].root, "/");
  EXPECT_EQ((*m)[0].path, "/mnt/my disk");
  EXPECT_EQ((*m)[0].fs_type, "ext4");
  EXPECT_EQ((*m)[0].source, "/dev/sd\\a1");
  EXPECT_EQ((*m)[0].options, "rw,errors=remount-ro");
  EXPECT_EQ((*m)[1].root, "net:[1234]");
}

// The escape cases fail at different stages: "\04" has only two bytes after the backslash, 999 has
// digits that are not octal, and 400 is octal for 256, one more than a byte holds. The leading
// newline in the "mnt" case shows that blank lines still count towards the reported line number.
// The root "net:[1234]" that is fine for proc is refused for ext4.
TEST(ParseMountInfoTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Nine fields.
      {"22 1 8:1 / /mnt rw - ext4 /dev/sda1\n", "invalid mountinfo"},
      // No separator.
      {"22 1 8:1 / /mnt rw shared:1 x ext4 /dev/sda1 rw\n",
       "invalid mountinfo"},
      // Too few fields before the separator.
      {"22 1 8:1 / /mnt - ext4 /dev/sda1 rw x y\n", "invalid mountinfo"},
      {Line("22", "8:1", "/", "/mnt/a\\04", "ext4", "/dev/sda1"),
       "invalid mount escape"},
      {Line("22", "8:1", "/", "/mnt/a\\999", "ext4", "/dev/sda1"),
       "strconv.ParseUint: parsing \"999\": invalid syntax"},
      {Line("22", "8:1", "/", "/mnt/a\\400", "ext4", "/dev/sda1"),
       "strconv.ParseUint: parsing \"400\": value out of range"},
      {"\n" + Line("22", "8:1", "/", "mnt", "ext4", "/dev/sda1"),
       "mountinfo line 2: nonabsolute mount point \"mnt\" (ext4)"},
      {Line("22", "8:1", "net:[1234]", "/mnt", "ext4", "/dev/sda1"),
       "mountinfo line 1: nonabsolute mount root \"net:[1234]\" (ext4)"},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<Mount>> m = ParseMountInfo(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().Message(), c.want) << c.text;
  }
  // Matching text alone would not show that callers can recognise the error, so the sentinel is
  // tested as well.
  EXPECT_TRUE(base::Is(ParseMountInfo("1 2 3 4 5 6 7 8 9\n").error(),
                       kErrInvalidMountInfo));
}

TEST(ParseMountInfoTest, RealTable) {
  base::Result<std::vector<Mount>> m = Mounts();
  ASSERT_TRUE(m) << m.error().Message();
  bool root = false;
  for (const Mount& x : *m) root = root || x.path == "/";
  EXPECT_TRUE(root);
}

TEST(CapacityTest, Blocks) {
  // Used is (100 - 40) * 4096 = 245760 and available is 30 * 4096 = 122880. The 10 blocks that are
  // free but not available count in the total but not in the percentage, which is 60 / 90, about
  // 66.7, and not 60.
  Capacity c = CapacityFromBlocks(4096, 100, 40, 30);
  EXPECT_EQ(c.total_bytes, 409600u);
  EXPECT_EQ(c.used_bytes, 245760u);
  EXPECT_EQ(c.available_bytes, 122880u);
  EXPECT_DOUBLE_EQ(c.used_percent, 245760.0 * 100 / (245760.0 + 122880.0));
  // With used and available both 0 the share would be 0 / 0, so it is defined as 0.
  EXPECT_EQ(CapacityFromBlocks(4096, 0, 0, 0).used_percent, 0);
  EXPECT_EQ(FsidText(0, 0), "{[0 0]}");
  EXPECT_EQ(FsidText(-5, 7), "{[-5 7]}");
}

// Probes over a made-up machine: every listed path is a directory with its
// own identity and a capacity of 1000 blocks.
struct FakeMachine {
  std::set<std::string> dirs;
  // Paths whose statfs fails even when they are listed in dirs; their identity and directory
  // checks still succeed.
  std::set<std::string> unmeasurable;
  // The returned functions hold a pointer to this object, so it must outlive them and must not be
  // a temporary. Changes to the sets show up in probes already handed out.
  Probes probes() const {
    Probes p;
    p.statfs = [this](const std::string& path) -> base::Result<Statfs> {
      if (unmeasurable.count(path) || !dirs.count(path)) {
        return base::Fail(base::NewPathError("statfs", path, ENOENT));
      }
      Statfs s;
      s.capacity = CapacityFromBlocks(4096, 1000, 500, 400);
      // The fsid and the identity below come from the path length, so "/data" gives "{[5 0]}" and
      // "unix:1:5". Two paths of equal length would share both values; keep that in mind when
      // adding directories that must differ.
      s.fsid = FsidText(static_cast<int32_t>(path.size()), 0);
      return s;
    };
    p.identity = [this](const std::string& path) -> base::Result<std::string> {
      if (!dirs.count(path)) {
        return base::Fail(base::NewPathError("stat", path, ENOENT));
      }
      return "unix:1:" + std::to_string(path.size());
    };
    p.is_dir = [this](const std::string& path) { return dirs.count(path) > 0; };
    return p;
  }
};

// A failed Observe records a failure and yields an empty list, so callers assert the size before
// indexing.
std::vector<Disk> ObserveText(const std::string& text, const FakeMachine& fm) {
  base::Result<std::vector<Mount>> m = ParseMountInfo(text);
  EXPECT_TRUE(m) << m.error().Message();
  base::Result<std::vector<Disk>> d = Observe(base::Context(), *m, fm.probes());
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : std::vector<Disk>{};
}

// The two 8:1 lines form one disk, rooted at "/data" because that line mounts the whole file
// system, although the "/share" subtree comes first in the table. The tmpfs mounts and the overlay
// away from "/" become no disks, yet they still count as exclusions for the disk above them.
TEST(ObserveTest, GroupsScopesAndExclusions) {
  FakeMachine fm{{"/", "/data", "/srv/share", "/tmp", "/data/inner"}, {}};
  std::string text =
      Line("1", "8:2", "/", "/", "ext4", "/dev/sda2") +
      Line("2", "0:30", "/", "/tmp", "tmpfs", "tmpfs") +
      Line("3", "8:1", "/share", "/srv/share", "ext4", "/dev/sdb1") +
      Line("4", "8:1", "/", "/data", "ext4", "/dev/sdb1") +
      Line("5", "0:31", "/", "/data/inner", "tmpfs", "tmpfs") +
      Line("6", "0:40", "/", "/var/lib/x", "overlay", "overlay");
  std::vector<Disk> disks = ObserveText(text, fm);
  ASSERT_EQ(disks.size(), 2u);
  const Disk& sys = disks[0];
  EXPECT_TRUE(sys.system);
  EXPECT_EQ(sys.name, "System");
  EXPECT_EQ(sys.root, "/");
  EXPECT_EQ(sys.scope, "mounted_filesystem");
  EXPECT_THAT(sys.mounts, ElementsAre("/"));
  EXPECT_THAT(
      sys.excluded_mounts,
      ElementsAre("/data", "/data/inner", "/srv/share", "/tmp", "/var/lib/x"));
  EXPECT_FALSE(sys.visible_mounts);

  const Disk& data = disks[1];
  EXPECT_FALSE(data.system);
  EXPECT_EQ(data.name, "data");
  EXPECT_EQ(data.root, "/data");
  EXPECT_EQ(data.device, "/dev/sdb1");
  EXPECT_EQ(data.scope, "mounted_filesystem");
  EXPECT_THAT(data.mounts, ElementsAre("/data", "/srv/share"));
  // "/srv/share" is not here because it belongs to this disk; for the system disk, which it also
  // lies below, it is foreign and so excluded.
  EXPECT_THAT(data.excluded_mounts, ElementsAre("/data/inner"));
  EXPECT_THAT(data.id, ::testing::MatchesRegex("disk-[0-9a-f]{20}"));
  EXPECT_THAT(data.scope_token, ::testing::MatchesRegex("[0-9a-f]{64}"));

  // Only the bind mount of a subtree: scope "mounted_subtree".
  std::vector<Disk> sub = ObserveText(
      Line("3", "8:1", "/share", "/srv/share", "ext4", "/dev/sdb1"), fm);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].scope, "mounted_subtree");
  EXPECT_EQ(sub[0].name, "share");

  // A disk that cannot be measured is left out silently.
  FakeMachine gone = fm;
  // "/srv/share" can still be measured, but the disk is not moved to that mount; only the system
  // disk remains.
  gone.unmeasurable.insert("/data");
  EXPECT_EQ(ObserveText(text, gone).size(), 1u);
}

// Each variant changes one thing against the first table: nothing, an added tmpfs below "/data",
// or the superblock options of "/data" from rw to ro. System disks sort first, so index 0 is "/"
// and index 1 is "/data".
TEST(ObserveTest, ScopeTokenFollowsMounts) {
  FakeMachine fm{{"/", "/data"}, {}};
  std::string base = Line("1", "8:2", "/", "/", "ext4", "/dev/sda2") +
                     Line("4", "8:1", "/", "/data", "ext4", "/dev/sdb1");
  std::vector<Disk> a = ObserveText(base, fm);
  std::vector<Disk> same = ObserveText(base, fm);
  std::vector<Disk> nested = ObserveText(
      base + Line("9", "0:50", "/", "/data/t", "tmpfs", "tmpfs"), fm);
  std::vector<Disk> remount =
      ObserveText(Line("1", "8:2", "/", "/", "ext4", "/dev/sda2") +
                      Line("4", "8:1", "/", "/data", "ext4", "/dev/sdb1", "ro"),
                  fm);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(nested.size(), 2u);
  ASSERT_EQ(remount.size(), 2u);
  EXPECT_EQ(a[1].scope_token, same[1].scope_token);
  EXPECT_EQ(a[1].id, nested[1].id);
  EXPECT_NE(a[1].scope_token, nested[1].scope_token);
  EXPECT_NE(a[1].scope_token, remount[1].scope_token);
  // The system disk sees every mount below "/".
  EXPECT_NE(a[0].scope_token, nested[0].scope_token);
}

// The upperdir option names "/overlay/upper", and the mount at "/overlay" holds that directory.
// Both mounts then merge into one system disk: capacity is counted at the backing mount, while
// searching starts in the upper directory and results are shown from "/".
TEST(ObserveTest, OverlayRoot) {
  std::string overlay =
      Line("1", "0:40", "/", "/", "overlay", "overlay",
           "rw,lowerdir=/rom,upperdir=/overlay/upper,workdir=/overlay/work");
  std::string backing =
      Line("2", "179:3", "/", "/overlay", "f2fs", "/dev/mmcblk0p3");
  std::string tmp = Line("3", "0:20", "/", "/tmp", "tmpfs", "tmpfs");
  FakeMachine fm{{"/", "/overlay", "/overlay/upper", "/tmp"}, {}};

  std::vector<Disk> disks = ObserveText(overlay + backing + tmp, fm);
  ASSERT_EQ(disks.size(), 1u);
  const Disk& d = disks[0];
  EXPECT_TRUE(d.system);
  EXPECT_TRUE(d.overlay);
  EXPECT_TRUE(d.backing_accessible);
  EXPECT_EQ(d.name, "System");
  EXPECT_EQ(d.root, "/overlay");
  EXPECT_EQ(d.search_root, "/overlay/upper");
  EXPECT_EQ(d.display_root, "/");
  EXPECT_EQ(d.scope, "system_writable_files");
  EXPECT_THAT(d.mounts, ElementsAre("/", "/overlay"));
  ASSERT_TRUE(d.visible_mounts);
  // These are the mounts a user meets below "/", as opposed to the mounts that make up the disk.
  EXPECT_THAT(*d.visible_mounts, ElementsAre("/overlay", "/tmp"));
  EXPECT_EQ(d.Display("/overlay/upper/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(d.Display("/overlay/upper"), "/");
  // Shortening this to "/tmp/x" would name a file on the tmpfs mounted at "/tmp", so the real path
  // is kept.
  EXPECT_EQ(d.Display("/overlay/upper/tmp/x"), "/overlay/upper/tmp/x");
  EXPECT_EQ(d.Display("/elsewhere"), "/elsewhere");

  // The writable layer is missing: the backing stays an ordinary disk and
  // the overlay root is the system disk without backing.
  FakeMachine no_upper{{"/", "/overlay", "/tmp"}, {}};
  std::vector<Disk> two = ObserveText(overlay + backing + tmp, no_upper);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].scope, "overlay_visible_backing_unavailable");
  EXPECT_EQ(two[1].scope, "mounted_filesystem");

  // No mount holds the writable layer.
  std::vector<Disk> alone = ObserveText(overlay + tmp, fm);
  ASSERT_EQ(alone.size(), 1u);
  const Disk& u = alone[0];
  EXPECT_TRUE(u.system);
  EXPECT_TRUE(u.overlay);
  EXPECT_FALSE(u.backing_accessible);
  EXPECT_EQ(u.name, "System");
  EXPECT_EQ(u.fs_type, "overlay");
  EXPECT_EQ(u.device, "overlay");
  EXPECT_EQ(u.root, "/");
  EXPECT_EQ(u.scope, "overlay_visible_backing_unavailable");
  EXPECT_THAT(u.mounts, ElementsAre("/"));
  EXPECT_THAT(u.excluded_mounts, ElementsAre("/tmp"));
  EXPECT_FALSE(u.visible_mounts);
}

// The context is cancelled before Observe starts, and the caller must get the cancellation error
// rather than an empty or partial list.
TEST(ObserveTest, Cancelled) {
  FakeMachine fm{{"/"}, {}};
  base::Result<std::vector<Mount>> m =
      ParseMountInfo(Line("1", "8:2", "/", "/", "ext4", "/dev/sda2"));
  ASSERT_TRUE(m);
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  base::Result<std::vector<Disk>> d = Observe(scope.ctx(), *m, fm.probes());
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::kErrCanceled));
}

// The disks come out as "/", "/data" and "/srv/data", so disks[2] is the xfs one. Lower-case
// "system" is the keyword and "System" the disk's name. Cleaning turns both "/data/" and
// "/data/../data" into "/data" before comparison.
TEST(SelectTest, Selectors) {
  FakeMachine fm{{"/", "/data", "/srv/data"}, {}};
  std::vector<Disk> disks =
      ObserveText(Line("1", "8:2", "/", "/", "ext4", "/dev/sda2") +
                      Line("4", "8:1", "/", "/data", "ext4", "/dev/sdb1") +
                      Line("5", "8:3", "/", "/srv/data", "xfs", "/dev/sdc1"),
                  fm);
  ASSERT_EQ(disks.size(), 3u);
  struct Case {
    std::string selector;
    std::string root;  // empty: an error
  } cases[] = {
      {"system", "/"},
      {"System", "/"},
      {"/data/", "/data"},
      {"/data/../data", "/data"},
      {disks[2].id, "/srv/data"},
      {"/srv/data", "/srv/data"},
  };
  for (const Case& c : cases) {
    base::Result<Disk> d = Select(disks, c.selector);
    ASSERT_TRUE(d) << c.selector << ": " << d.error().Message();
    EXPECT_EQ(d->root, c.root) << c.selector;
  }
  // An empty selector does not fall back to a default disk; it fails like an unknown name.
  EXPECT_TRUE(base::IsNotExist(Select(disks, "").error()));
  EXPECT_TRUE(base::IsNotExist(Select(disks, "nothing").error()));
  // Both non-system disks are named "data".
  EXPECT_TRUE(base::Is(Select(disks, "data").error(), kErrSelectionAmbiguous));
}

// Pins the member order and the two empty forms: visible mounts that were not set become null,
// while an empty exclusion list becomes []. The capacity is 1000, 500 and 400 blocks of 4096
// bytes, and the percentage is 500 / 900. The id and scope token are hash text, so they are taken
// from the disk itself.
TEST(DiskTest, Json) {
  FakeMachine fm{{"/"}, {}};
  std::vector<Disk> disks =
      ObserveText(Line("1", "8:2", "/", "/", "ext4", "/dev/sda2"), fm);
  ASSERT_EQ(disks.size(), 1u);
  base::Result<std::string> j = base::MarshalJson(disks[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\"id\":\"" + disks[0].id +
                    "\",\"name\":\"System\",\"system\":true,\"device\":\"/dev/"
                    "sda2\",\"filesystem\":\"ext4\",\"accountingRoot\":\"/\","
                    "\"searchRoot\":\"/\",\"displayRoot\":\"/\","
                    "\"rootIdentity\":\"unix:1:1\",\"scopeToken\":\"" +
                    disks[0].scope_token +
                    "\",\"scope\":\"mounted_filesystem\",\"overlay\":false,"
                    "\"backingAccessible\":true,\"mounts\":[\"/\"],"
                    "\"visibleMounts\":null,\"excludedMounts\":[],"
                    "\"capacity\":{\"totalBytes\":4096000,\"usedBytes\":"
                    "2048000,\"availableBytes\":1638400,\"usedPercent\":"
                    "55.55555555555556}}");
}

// Validate discovers again for each disk, so a mount added or removed on the machine while this
// runs can fail it. The list may be empty, hence the guard below.
TEST(DiscoverTest, RealMachine) {
  base::Result<std::vector<Disk>> disks = Discover(base::Context());
  ASSERT_TRUE(disks) << disks.error().Message();
  for (const Disk& d : *disks) {
    EXPECT_TRUE(Validate(base::Context(), d).ok()) << d.root;
  }
  if (!disks->empty()) {
    Disk changed = disks->front();
    // Keeps the right length and leaves id and root identity untouched, so the token alone must
    // cause the refusal.
    changed.scope_token = std::string(64, '0');
    EXPECT_TRUE(base::Is(Validate(base::Context(), changed),
                         kErrIdentityOrMountChanged));
  }
}

// Eight blocks of 512 bytes make 4096. A negative count has to be refused before it is turned into
// an unsigned size, where it would become huge.
TEST(AllocationTest, Blocks) {
  struct stat st {};
  st.st_dev = 3;
  st.st_ino = 9;
  st.st_nlink = 2;
  st.st_blocks = 8;
  base::Result<Allocation> a = AllocationOf(st);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->allocated_bytes, 4096u);
  EXPECT_EQ(a->links, 2u);
  st.st_blocks = -1;
  EXPECT_TRUE(base::Is(AllocationOf(st).error(), kErrDiscoveryUnsupported));
}

}  // namespace
}  // namespace zodoriduvi::disk
