// The disk side of the capacity commands on a real second file system: a
// loop-mounted ext4 image that `disks` lists and that `--disk` selects by
// mount root, id and name for a snapshot build. Runs as root, one mount
// test at a time.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "search_fixture.h"
#include "zodoriduvi/disk/mounts_for_testing.h"

namespace {

using e2e::Outcome;

class DisksTest : public e2e::SearchFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount tests need root";
    e2e::SearchFixture::SetUp();
    mnt_ = dir_ + "/e2edisk";
    std::filesystem::create_directories(mnt_);
    mounts_ = std::make_unique<zodoriduvi::disk::mounttest::TestMounts>(dir_);
    mounts_->Ext4(mnt_, 16);
    std::filesystem::create_directories(mnt_ + "/photos");
    Text(mnt_ + "/photos/p.jpg", std::string(5000, 'x'));
  }
  void TearDown() override {
    mounts_.reset();
    if (!dir_.empty()) e2e::SearchFixture::TearDown();
  }
  // The listed disk whose accounting root is the test mount.
  base::JsonValue Listed(const base::JsonValue& v) {
    const base::JsonValue* disks = v.Find("result")->Find("disks");
    for (const base::JsonValue& d : disks->elements()) {
      if (At(d, {"accountingRoot"}) == mnt_) return d;
    }
    ADD_FAILURE() << "no disk at " << mnt_;
    return base::JsonValue();
  }

  std::string mnt_;
  std::unique_ptr<zodoriduvi::disk::mounttest::TestMounts> mounts_;
};

TEST_F(DisksTest, ListAndSelectTheMountedDisk) {
  Outcome o = Go({"disks", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "writable"}), "false");
  EXPECT_EQ(At(v, {"result", "discoveryOnly"}), "true");
  base::JsonValue d = Listed(v);
  EXPECT_EQ(At(d, {"name"}), "e2edisk");
  EXPECT_EQ(At(d, {"filesystem"}), "ext4");
  EXPECT_EQ(At(d, {"indexCoverage"}), "none");
  EXPECT_EQ(Count(d, {"libraries"}), 0u);
  const std::string id = At(d, {"id"});
  const std::string scope = At(d, {"scopeToken"});
  ASSERT_EQ(Count(d, {"nextActions"}), 1u);
  const base::JsonValue& plan = d.Find("nextActions")->elements()[0];
  std::vector<std::string> argv;
  for (const base::JsonValue& a : plan.Find("argv")->elements()) {
    argv.push_back(a.text());
  }
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9),
            (std::vector<std::string>{"plan", "--intent", "space", "--disk", id,
                                      "--expected-scope", scope, "--target",
                                      "local"}));
  EXPECT_EQ(At(plan, {"effects", "writesSnapshot"}), "false");

  // The text table lists it too.
  o = Go({"disks"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(o.out.find("e2edisk"), std::string::npos) << o.out;

  // Selected by mount root, id and name, a snapshot of the disk.
  const std::vector<std::string> selectors = {mnt_, id, "e2edisk"};
  for (size_t i = 0; i < selectors.size(); ++i) {
    o = Go({"space", "snapshot", "build", "--disk", selectors[i], "--name",
            "d" + std::to_string(i), "--quiet", "--json"});
    ASSERT_EQ(o.exit, 0) << selectors[i] << o.out << o.err;
    v = Json(o.out);
    EXPECT_EQ(At(v, {"result", "root"}), mnt_);
    EXPECT_EQ(At(v, {"result", "disk", "id"}), id);
    EXPECT_EQ(At(v, {"result", "rootNode", "files"}), "1");
  }

  // A subdirectory of the disk is not its root: the failure offers the disk.
  o = Go({"space", "snapshot", "build", "--disk", mnt_ + "/photos", "--name",
          "x", "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "not_found");
  EXPECT_EQ(At(v, {"error", "details", "reason"}), "disk_not_found");
  EXPECT_EQ(At(v, {"error", "details", "autoRetry"}), "false");
  EXPECT_EQ(At(v, {"error", "details", "candidates", "0", "id"}), id);
  EXPECT_EQ(At(v, {"error", "details", "candidates", "0", "match"}),
            "subdirectory_not_disk_root");

  // An expected scope that is not the disk's current one.
  o = Go({"space", "snapshot", "build", "--disk", id, "--expected-scope",
          "stale", "--name", "y", "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "details", "reason"}), "disk_scope_changed");
  EXPECT_EQ(At(v, {"error", "details", "guard"}), "expected-scope");
  EXPECT_EQ(At(v, {"error", "details", "current"}), scope);
}

}  // namespace
