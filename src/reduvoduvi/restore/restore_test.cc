#include "reduvoduvi/restore/restore.h"

#include <gtest/gtest.h>

namespace reduvoduvi::restore {
namespace {

using namespace std::chrono_literals;

TEST(ResultTest, StatusRule) {
  Warning plain{.path = "a"};
  Warning critical{.path = "b", .severity = "critical"};
  struct Case {
    const char* name;
    Result r;
    const char* want;
  };
  Result unchanged_only;
  unchanged_only.unchanged_files = 3;
  Result skipped_only;
  skipped_only.skipped_files = 1;
  Result mixed;
  mixed.warnings = {plain, critical, plain};
  Result plain_only;
  plain_only.warnings = {plain};
  Result overridden = mixed;
  overridden.status_override = "custom";
  const Case cases[] = {
      {"empty", Result{}, "completed"},
      {"unchanged only", unchanged_only, "completed"},
      {"skipped without warning", skipped_only, "completed_with_warnings"},
      {"plain warning", plain_only, "completed_with_warnings"},
      {"one critical among plain", mixed, "completed_with_critical_warnings"},
      {"override wins", overridden, "custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Status(), c.want) << c.name;
}

TEST(OptionsTest, Defaults) {
  Options o;
  EXPECT_EQ(o.ChunkSize(), 1048576u);
  EXPECT_EQ(o.PinTTL(), 1h);
  EXPECT_EQ(o.RenewInterval(), 30min);
  o.pin_ttl = 1s;
  EXPECT_EQ(o.RenewInterval(), 1s);
  o.pin_ttl = 4s;
  EXPECT_EQ(o.RenewInterval(), 2s);
  o.renew_interval = 7ms;
  EXPECT_EQ(o.RenewInterval(), 7ms);
  o.pin_ttl = -5s;
  EXPECT_EQ(o.PinTTL(), 1h);
}

TEST(OptionsTest, Features) {
  Options o;
  for (const char* f : {"ownership", "xattr", "special.fifo", "special.char",
                        "special.block", "special.socket"}) {
    EXPECT_TRUE(o.FeatureEnabled(f)) << f;
  }
  EXPECT_FALSE(o.RestoreOwnershipEnabled());
  o.restore_ownership = true;
  EXPECT_TRUE(o.RestoreOwnershipEnabled());
  o.enabled_features = std::vector<std::string>{};
  EXPECT_FALSE(o.FeatureEnabled("xattr"));
  EXPECT_FALSE(o.RestoreOwnershipEnabled());
  o.enabled_features = std::vector<std::string>{"ownership"};
  EXPECT_TRUE(o.RestoreOwnershipEnabled());
  EXPECT_FALSE(o.FeatureEnabled("Ownership"));
}

}  // namespace
}  // namespace reduvoduvi::restore
