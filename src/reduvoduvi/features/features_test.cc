/*
 * Checks that feature lists come out in one normal form, that the preset expands by exact name,
 * and that lookup compares names unchanged.
 */
#include "reduvoduvi/features/features.h"

#include <gtest/gtest.h>

namespace reduvoduvi::features {
namespace {

using V = std::vector<std::string>;

TEST(FeaturesTest, NormalizeDropsEmptySortsAndDeduplicates) {
  EXPECT_EQ(Normalize(V{"xattr", "", "hardlink", "xattr"}),
            (V{"hardlink", "xattr"}));
  // Nothing is trimmed: a blank-led name is another feature.
  EXPECT_EQ(Normalize(V{" xattr", "xattr"}), (V{" xattr", "xattr"}));
  EXPECT_EQ(Normalize(V{"", ""}), V{});
  EXPECT_EQ(Strings(V{}), V{});
  EXPECT_EQ(FromStrings(V{"b", "a"}), (V{"a", "b"}));
}

TEST(FeaturesTest, ExpandAddsDockerRawOnly) {
  // Listed in byte order, as Normalize returns them, not in the order of DockerRawFeatures.
  V want = {"docker.overlay2", "docker.whiteout", "hardlink",
            "mountBoundary",   "ownership",       "security.capability",
            "special.char",    "special.fifo",    "xattr"};
  // Two matching presets add 18 names, which shrink to nine.
  EXPECT_EQ(Expand(V{}, V{"dockerRaw", "other", "dockerRaw"}), want);
  EXPECT_EQ(Expand(V{"xattr"}, V{}), V{"xattr"});
  // Preset names are case-sensitive.
  EXPECT_EQ(Expand(V{}, V{"dockerraw"}), V{});
  EXPECT_EQ(DockerRawFeatures().size(), 9u);
  EXPECT_EQ(DockerRawFeatures().front(), "hardlink");
}

TEST(FeaturesTest, ContainsIsExact) {
  // Left unsorted: the linear search needs no order.
  V list = {"xattr", " ownership"};
  EXPECT_TRUE(Contains(list, "xattr"));
  EXPECT_FALSE(Contains(list, "ownership"));
  EXPECT_FALSE(Contains(list, "Xattr"));
}

}  // namespace
}  // namespace reduvoduvi::features
