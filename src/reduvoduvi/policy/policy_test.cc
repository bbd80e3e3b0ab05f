/*
 * Runs Classify over a table of kinds, device numbers and flags, comparing the whole returned list
 * so that its order counts too.
 */
#include "reduvoduvi/policy/policy.h"

#include <gtest/gtest.h>

namespace reduvoduvi::policy {
namespace {

TEST(ClassifyTest, Table) {
  struct Case {
    std::string kind;
    uint32_t major, minor;
    bool enabled;
    std::vector<EntryDisposition> want;
  };
  // The flag is set against the expected result where it must not matter: on for the socket and
  // the empty, unknown kind, off for the 0:0 device.
  const std::vector<Case> cases = {
      {"regular", 0, 0, false, {"restore"}},
      {"fifo", 0, 0, false, {"restore"}},
      {"socket", 0, 0, true, {"skip_ephemeral"}},
      {"char_device", 0, 0, false, {"restore", "critical_if_missing"}},
      {"char_device", 1, 3, false, {"skip_unsafe"}},
      {"char_device", 1, 3, true, {"restore"}},
      {"block_device", 8, 0, false, {"skip_unsafe"}},
      {"block_device", 8, 0, true, {"restore"}},
      {"", 0, 0, true, {"skip_unsafe"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DockerRawPolicy{}.Classify(c.kind, c.major, c.minor, c.enabled),
              c.want)
        << c.kind << " " << c.major << ":" << c.minor;
  }
}

}  // namespace
}  // namespace reduvoduvi::policy
