/*
 * Checks the shape of generated ids at fixed times, and that equal inputs still give different
 * ids.
 */
#include "reduvoduvi/repo/id.h"

#include <gtest/gtest.h>

namespace reduvoduvi::repo {
namespace {

// An empty string passes too, so the length is asserted first.
bool LowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(NewIDTest, Shape) {
  auto a = NewID("lease", int64_t{0});
  ASSERT_TRUE(a.has_value());
  // "lease-" is 6 characters, "0-" is 2, and 32 hex digits follow.
  ASSERT_EQ(a->size(), 6u + 2 + 32);
  EXPECT_TRUE(a->starts_with("lease-0-"));
  EXPECT_TRUE(LowerHex(a->substr(8)));
  auto b = NewID("lease", int64_t{0});
  EXPECT_NE(*a, *b);

  auto neg = NewID("rev", int64_t{-42});
  // The second dash is the minus sign of the time.
  EXPECT_TRUE(neg->starts_with("rev--42-"));
  auto t = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(1700000000123456789));
  EXPECT_TRUE(NewID("gcmark", t)->starts_with("gcmark-1700000000123456789-"));
}

}  // namespace
}  // namespace reduvoduvi::repo
