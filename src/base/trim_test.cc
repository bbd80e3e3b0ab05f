#include "base/trim.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base {
namespace {

// Overlapping scopes hold the lowest threshold among them, in whatever
// order they end, and the program's comes back only with the last; a
// program threshold set meanwhile waits for it.
TEST(LowTrimTest, LowestHoldsUntilTheLastEnds) {
  std::vector<size_t> applied;
  TrimSetter before =
      SetTrimSetterForTesting([&](size_t b) { applied.push_back(b); });
  SetTrimThreshold(16 << 20);
  {
    std::optional<LowTrim> analysis(std::in_place, 4 << 20);
    {
      LowTrim build(1 << 20);
      std::optional<LowTrim> other(std::in_place, 2 << 20);
      analysis.reset();  // ends first, while lower ones live
      SetTrimThreshold(8 << 20);
      other.reset();
    }
  }
  SetTrimSetterForTesting(before);
  const std::vector<size_t> want = {
      16 << 20,  // the program's
      4 << 20,   // the analysis
      1 << 20,   // the build, lower
      1 << 20,   // another, higher: the build's still holds
      1 << 20,   // the analysis ends
      1 << 20,   // the program's new one waits
      1 << 20,   // the other ends
      8 << 20,   // the last ends: the program's
  };
  EXPECT_EQ(applied, want);
}

}  // namespace
}  // namespace base
