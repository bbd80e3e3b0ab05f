// Test fixture: first-format snapshots written from fixture files and
// opened, each in a fresh directory below the test's temporary directory.
#ifndef TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_FIXTURE_TEST_H_
#define TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_FIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/cold/snapshot.h"

namespace zodoriduvi::cold::testing {

class SnapshotFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  // The snapshot of `files` (library "lib", generation 1); null, with a
  // failure recorded, when it does not open.
  std::unique_ptr<Snapshot> Open(
      const std::map<std::string, std::string>& files) {
    const std::string dir = tmp_->path() + "/c" + std::to_string(n_++);
    EXPECT_FALSE(WriteFixtureFiles(dir, files));
    auto s = OpenSnapshot(dir, "lib", 1);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }

  std::optional<base::TempDir> tmp_;
  int n_ = 0;
};

}  // namespace zodoriduvi::cold::testing

#endif  // TESSARINE_ZODORIDUVI_COLD_SNAPSHOT_FIXTURE_TEST_H_
