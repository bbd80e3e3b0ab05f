// Test libraries: real generations (cold index file set and an empty
// hot-v2 store) built from in-memory trees in a temporary directory.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_TESTLIB_TEST_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_TESTLIB_TEST_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/generation.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/multilib/aggregator.h"

namespace zodoriduvi::multilib::testing {

using coldv2file::testing::TreeSource;

// Builds <root>/<id>/<generation>/{cold.v2.file,hot.v2.leveldb} and returns
// the pinned entry (absolute directories, index-file formats).
inline LibraryManifestEntry BuildLibrary(const std::string& root,
                                         const std::string& id,
                                         const std::string& scope,
                                         TreeSource& tree,
                                         Generation generation = 1,
                                         uint64_t sname_block_records = 0) {
  const std::string gen = root + "/" + id + "/" + std::to_string(generation);
  LibraryManifestEntry e;
  e.library_id = id;
  e.generation = generation;
  e.cold_dir = gen + "/cold.v2.file";
  e.hot_dir = gen + "/hot.v2.leveldb";
  e.cold_format = std::string(kColdFormatV2File);
  e.hot_format = std::string(kHotFormatV2);
  e.scope = scope;
  base::Context ctx;
  coldv2file::SnapshotBuildOptions options =
      coldv2file::DefaultGenerationOptions();
  // Zero keeps the value from DefaultGenerationOptions; a positive count replaces it, so a test
  // can choose its own block size.
  if (sname_block_records > 0) {
    options.sname_block_records = sname_block_records;
  }
  base::Error err =
      coldv2file::BuildColdGeneration(ctx, e.cold_dir, tree, "", options);
  // The function returns a value, so the fatal ASSERT forms cannot be used here. A failed build is
  // recorded and the entry is still returned.
  EXPECT_FALSE(err) << err.Message();
  // Opened and closed at once with nothing written: this leaves the empty store in place and gives
  // up the handle before a test opens the same directory.
  auto hot = hotv2::Open(e.hot_dir, false);
  EXPECT_TRUE(hot) << (hot ? "" : hot.error().Message());
  if (hot) {
    EXPECT_FALSE(hot->Close());
  }
  return e;
}

// Owns the temporary directory and the aggregators a test opens in it. A test that gets an
// aggregator in another way must push it to open_ itself to have it closed in TearDown.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    // A fatal failure in SetUp makes gtest skip the test body, so root() is not reached with an
    // empty tmp_.
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  void TearDown() override {
    for (auto& a : open_) EXPECT_FALSE(a->Close());
  }
  const std::string& root() const { return tmp_->path(); }
  // Opens pinned entries as immutable views; closed at the end of the test.
  AggregatorPtr Open(const std::vector<LibraryManifestEntry>& entries) {
    auto a = Aggregator::OpenReadEntries(entries, true);
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    // The failure is already recorded. Null is kept out of open_ because TearDown dereferences
    // each element.
    if (!a) return nullptr;
    open_.push_back(*a);
    return *a;
  }

  // Declared before open_, so it is destroyed after it: the aggregator references held here go
  // before the directory object does.
  std::optional<base::TempDir> tmp_;
  std::vector<AggregatorPtr> open_;
};

}  // namespace zodoriduvi::multilib::testing

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_TESTLIB_TEST_H_
