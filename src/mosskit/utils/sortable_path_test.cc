#include "mosskit/utils/sortable_path.h"

#include <gtest/gtest.h>

namespace mosskit::utils {
namespace {

TEST(ToSortablePath, Pieces) {
  using namespace std::string_literals;
  EXPECT_EQ(ToSortablePath("", "a.txt"), "1a.txt");
  EXPECT_EQ(ToSortablePath("", "docs/"), "3docs");
  EXPECT_EQ(ToSortablePath("p:", "docs/sub/"),
            "p:5docs\x01\xff"
            "3sub"s);
  EXPECT_EQ(ToSortablePath("", "/srv/x"),
            "5\x01\xff"
            "5srv\x01\xff"
            "1x"s);
  // Empty components stay, as an absolute path's first one does.
  EXPECT_EQ(ToSortablePath("", "a//b"),
            "5a\x01\xff"
            "5\x01\xff"
            "1b"s);
  EXPECT_EQ(ToSortablePath("pre", ""), "pre");
}

TEST(ToSortablePath, BoundCoversWorstCase) {
  // Single-byte components are the worst case for the size bound.
  std::string out;
  SortableKeyInto(&out, "", "a/b/c/d", false);
  EXPECT_EQ(out.size(), 4u * 2 + 3 * 2);
  SortableKeyInto(&out, "", "/", false);  // two empty components
  EXPECT_EQ(out.size(), 1u + 2 + 1);
}

}  // namespace
}  // namespace mosskit::utils
