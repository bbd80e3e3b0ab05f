/*
 * Checks the path comparison against a table of pairs, including roots, directories, deeper paths
 * and bytes above 0x7f.
 */
#include "mosskit/lib/netfs/path_compare.h"

#include <gtest/gtest.h>

namespace mosskit::lib::netfs {
namespace {

TEST(PathCompareV2, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"", "", 0},        {"", "a", -1},         {"a", "a/", -1},
      {"a/", "a/b", -1},  {"a/z", "a/b/c", -1},  {"a/b/", "a/c", 1},
      {"a/b", "a/b", 0},  {"ab/", "a/", 1},      {"a/x", "ab/x", -1},
      {"ab/x", "a/x", 1}, {"/a", "b", 1},        {"a/b/c", "a/b/d", -1},
      {"a\xff", "a~", 1}, {"x/y/", "x/y/z", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathCompareV2(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result; a sort given an order without this symmetry
    // could misbehave.
    EXPECT_EQ(PathCompareV2(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace mosskit::lib::netfs
