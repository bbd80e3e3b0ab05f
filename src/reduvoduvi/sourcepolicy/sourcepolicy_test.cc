#include "reduvoduvi/sourcepolicy/sourcepolicy.h"

#include <gtest/gtest.h>

#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::sourcepolicy {
namespace {

base::Result<std::vector<Mount>> Parse(std::string_view text) {
  format::BytesReader r(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return ParseMountInfo(r);
}

TEST(MountInfoTest, ParsesAllFields) {
  auto got = Parse(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root "
      "rw,errors=continue\n");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  Mount want{
      36,           35,           "98:0", "/mnt1",     "/mnt2",
      "rw,noatime", {"master:1"}, "ext3", "/dev/root", "rw,errors=continue"};
  EXPECT_EQ((*got)[0], want);
}

TEST(MountInfoTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\n\n1 2 3:4 / /x rw\n", "parse mountinfo line 3: missing separator"},
      {"1 2 3:4 / rw - ext4 /dev/x rw",
       "parse mountinfo line 1: left side has 5 fields, want at least 6"},
      {"1 2 3:4 / /x rw - ext4 /dev/x",
       "parse mountinfo line 1: right side has 2 fields, want at least 3"},
      {"x 2 3:4 / /x rw - ext4 /dev/x rw",
       "parse mountinfo line 1: invalid mount id \"x\": strconv.Atoi: "
       "parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  std::string long_line(2 << 20, 'a');
  EXPECT_FALSE(Parse(long_line).has_value());
}

TEST(MountInfoTest, Escapes) {
  EXPECT_EQ(DecodeMountInfoEscapes("a\\040b"), "a b");
  EXPECT_EQ(DecodeMountInfoEscapes("a\\04"), "a\\04");
  EXPECT_EQ(DecodeMountInfoEscapes("a\\400"), "a\\400");
  EXPECT_EQ(DecodeMountInfoEscapes("a\\09x"), "a\\09x");
  EXPECT_EQ(DecodeMountInfoEscapes("\\134"), "\\");
}

TEST(OverlayPolicyTest, MergedMounts) {
  std::vector<Mount> mounts(4);
  mounts[0].mount_point = "/var/lib/docker/overlay2/abc/merged";
  mounts[1].mount_point = "/var/lib/docker/overlay2/abc/merged/sub";
  mounts[2].mount_point = "/var/lib/docker/overlay2/merged";
  mounts[3].mount_point = "/other/overlay2/x/merged";
  DockerOverlay2Policy p("/var/lib/docker/", mounts);
  EXPECT_EQ(p.merged_mount_roots(),
            std::vector<std::string>{"/var/lib/docker/overlay2/abc/merged"});
  EXPECT_EQ(p.DecidePath("/var/lib/docker/overlay2/abc/merged/etc/passwd"),
            kDecisionSkipEphemeral);
  EXPECT_EQ(p.DecidePath("/var/lib/docker/overlay2/abc/merged"),
            kDecisionInclude);
  EXPECT_EQ(p.DecidePath("/var/lib/docker/overlay2/abc/diff/x"),
            kDecisionInclude);
  EXPECT_EQ(MountsUnder(mounts, "/var/lib/docker").size(), 3u);
}

TEST(PathTest, CleanAndUnder) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_TRUE(PathAtOrUnder("/x", "/"));
  EXPECT_TRUE(PathAtOrUnder("a/b", "a"));
  EXPECT_FALSE(PathAtOrUnder("ab", "a"));
}

}  // namespace
}  // namespace reduvoduvi::sourcepolicy
