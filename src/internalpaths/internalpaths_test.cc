/*
 * Checks which names count as internal: exact, case-sensitive matches of the whole name, the same
 * after trimming, and trimmed matches of any path component.
 */
#include "internalpaths/internalpaths.h"

#include <gtest/gtest.h>

namespace internalpaths {
namespace {

TEST(InternalPaths, ExactNames) {
  EXPECT_EQ(InternalNames().size(), 5u);
  // The row ending in U+3000 shows that trimming covers Unicode white space, not just ASCII.
  struct Case {
    std::string_view name;
    bool exact, trimmed;
  } cases[] = {
      {".quillora_data", true, true},     {".drosk_data", true, true},
      {".stfolder", true, true},          {".stignore", true, true},
      {".stversions", true, true},        {".STFOLDER", false, false},
      {"stfolder", false, false},         {" .stfolder ", false, true},
      {"\t.stignore\u3000", false, true}, {".stfolder2", false, false},
      {"x.stfolder", false, false},       {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInternal(c.name), c.exact) << c.name;
    EXPECT_EQ(IsInternalTrimmed(c.name), c.trimmed) << c.name;
  }
}

TEST(InternalPaths, AnyComponent) {
  EXPECT_TRUE(HasInternalComponent("a/.stversions/b"));
  // Each component is trimmed on its own, so spaces around a middle one do not hide it.
  EXPECT_TRUE(HasInternalComponent("/srv/ .drosk_data /x"));
  EXPECT_TRUE(HasInternalComponent(".stfolder"));
  EXPECT_FALSE(HasInternalComponent("a/stversions/b"));
  EXPECT_FALSE(HasInternalComponent("a/.stversions.bak/b"));
  EXPECT_FALSE(HasInternalComponent(""));
}

}  // namespace
}  // namespace internalpaths
