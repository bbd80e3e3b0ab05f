/*
 * Checks the wait between retries and the test for object names, each with values at its limits.
 */
#include "reduvoduvi/blobstore/remote.h"

#include <gtest/gtest.h>

namespace reduvoduvi::blobstore {
namespace {

using std::chrono::milliseconds;

// Attempt 3 doubles 200 ms twice, to 800; attempt 4 would reach 1600 and is held at 1000; without
// a ceiling, attempt 5 gives 200 * 16 = 3200.
TEST(RetryBackoffTest, DoublesUpToTheCeiling) {
  struct Case {
    milliseconds first, max;
    int attempt;
    milliseconds want;
  } cases[] = {
      {milliseconds(0), milliseconds(0), 3, milliseconds(0)},  // no backoff
      {milliseconds(-5), milliseconds(100), 1,
       milliseconds(0)},  // negative: none
      {milliseconds(200), milliseconds(1000), 1, milliseconds(200)},
      {milliseconds(200), milliseconds(1000), 3, milliseconds(800)},
      {milliseconds(200), milliseconds(1000), 4, milliseconds(1000)},  // held
      {milliseconds(200), milliseconds(0), 5,
       milliseconds(3200)},  // no ceiling
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryBackoff(c.first, c.max, c.attempt), c.want)
        << c.first.count() << "ms max " << c.max.count() << "ms attempt "
        << c.attempt;
  }
}

// Lengths 63 and 65 lie on either side of the one allowed, and g is the first letter past the hex
// digits.
TEST(IsObjectNameTest, OnlySixtyFourLowercaseHexDigits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(IsObjectName(good));
  EXPECT_TRUE(IsObjectName(std::string(64, '0')));
  EXPECT_FALSE(IsObjectName(std::string(63, 'a')));
  EXPECT_FALSE(IsObjectName(std::string(65, 'a')));
  EXPECT_FALSE(IsObjectName(std::string(64, 'A')));
  EXPECT_FALSE(IsObjectName(good.substr(0, 63) + "g"));
}

}  // namespace
}  // namespace reduvoduvi::blobstore
