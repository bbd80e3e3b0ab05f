#include "zodoriduvi/spacesnapshot/hugepages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zodoriduvi::spacesnapshot {
namespace {

// Blocks on either side of the huge page size hold what is written into
// them through growth, copies and release; a large block starts on a huge
// page boundary, where the kernel can back it with huge pages.
TEST(HugePagesTest, VectorsAndStringsHoldTheirContents) {
  for (size_t n : {size_t{1}, kHugePageBytes / 4 - 1, kHugePageBytes / 4,
                   3 * kHugePageBytes / 4 + 123}) {
    SCOPED_TRACE(n);
    HugeVector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(i * 7));
    if (n * sizeof(uint32_t) >= kHugePageBytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kHugePageBytes, 0u);
    }
    HugeVector<uint32_t> copy = v;
    v.assign(n, 5);
    v = HugeVector<uint32_t>();
    ASSERT_EQ(copy.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(copy[i], static_cast<uint32_t>(i * 7)) << i;
    }
  }
  HugeString s;
  s.reserve(kHugePageBytes + 1);
  for (int i = 0; i < 300000; ++i) s.append(std::to_string(i));
  EXPECT_EQ(s.substr(0, 12), "012345678910");
  EXPECT_EQ(s.substr(s.size() - 6), "299999");
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
