// The disk side of the capacity commands on a real second file system: a
// loop-mounted ext4 image that `disks` lists and that `--disk` selects by
// mount root, id and name for a snapshot build. Runs as root, one mount
// test at a time.
#include <unistd.h>

#include <algorithm>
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
    // A name of its own: other runs on the machine may mount theirs.
    name_ = "e2edisk" + dir_.substr(dir_.size() - 6);
    mnt_ = dir_ + "/" + name_;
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

  // The argv words of every request in a nextActions list.
  static std::vector<std::vector<std::string>> Argvs(const base::JsonValue& v) {
    std::vector<std::vector<std::string>> out;
    for (const base::JsonValue& a : v.elements()) {
      std::vector<std::string> argv;
      for (const base::JsonValue& w : a.Find("argv")->elements()) {
        argv.push_back(w.text());
      }
      out.push_back(std::move(argv));
    }
    return out;
  }
  static std::vector<std::string> Keys(const base::JsonValue& v) {
    std::vector<std::string> keys;
    for (const base::JsonMember& m : v.members()) keys.push_back(m.name);
    return keys;
  }

  std::string name_, mnt_;
  std::unique_ptr<zodoriduvi::disk::mounttest::TestMounts> mounts_;
};

TEST_F(DisksTest, ListAndSelectTheMountedDisk) {
  Outcome o = Go({"disks", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "writable"}), "false");
  EXPECT_EQ(At(v, {"result", "discoveryOnly"}), "true");
  base::JsonValue d = Listed(v);
  EXPECT_EQ(At(d, {"name"}), name_);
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
  EXPECT_NE(o.out.find(name_), std::string::npos) << o.out;

  // Selected by mount root, id and name, a snapshot of the disk.
  const std::vector<std::string> selectors = {mnt_, id, name_};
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

// The disk commands on the mounted disk: a disk index in the ".disks"
// store beside the configured one, searches that reuse it, live allocated
// views with drill-down requests that run as given, and a changed mount
// that invalidates the index.
TEST_F(DisksTest, DiskIndexAndCapacityViews) {
  base::JsonValue listed = Listed(Json(Go({"disks", "--json"}).out));
  const std::string id = At(listed, {"id"});
  const std::string scope = At(listed, {"scopeToken"});
  ASSERT_FALSE(id.empty());

  // Nothing indexed yet: status fails, a search scans the disk live.
  Outcome o = Go({"index", "status", "--disk", name_, "--json"});
  EXPECT_EQ(o.exit, 4) << o.out;
  base::JsonValue v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "not_indexed");
  EXPECT_EQ(At(v, {"error", "message"}),
            "no CLI index store; use index build --path ...");
  o = Go({"query", "p.jpg", "--disk", name_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "view"}), "scan");
  EXPECT_EQ(Count(v, {"result", "items"}), 1u) << o.out;
  EXPECT_EQ(At(v, {"result", "disk", "id"}), id);
  EXPECT_EQ(At(v, {"result", "profile", "root"}), mnt_);
  EXPECT_FALSE(std::filesystem::exists(Store() + ".disks"));

  // The first build creates the disk index store; a second one replaces
  // the same library's generation.
  o = Go({"index", "build", "--disk", name_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(Keys(*v.Find("result")),
            (std::vector<std::string>{"build", "disk", "profile",
                                      "resolvedIndexStore"}));
  EXPECT_EQ(At(v, {"result", "resolvedIndexStore"}), Store() + ".disks");
  EXPECT_EQ(At(v, {"result", "build", "generation"}), "1");
  EXPECT_EQ(At(v, {"result", "build", "library", "path"}), mnt_);
  EXPECT_EQ(At(v, {"result", "profile", "diskId"}), id);
  EXPECT_EQ(At(v, {"result", "profile", "mountScope"}), scope);
  EXPECT_EQ(At(v, {"result", "profile", "excludedStores", "0"}), Store());
  EXPECT_EQ(At(v, {"result", "profile", "excludedStores", "1"}),
            Store() + ".disks");
  const std::string token = At(v, {"result", "profile", "token"});
  const std::string root_id = At(v, {"result", "profile", "rootIdentity"});
  const std::string lib = At(v, {"result", "build", "library", "id"});
  EXPECT_TRUE(std::filesystem::is_directory(Store() + ".disks"));
  EXPECT_FALSE(std::filesystem::exists(Store()));
  o = Go({"index", "build", "--disk", id, "--expected-scope", token, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "build", "library", "id"}), lib);
  EXPECT_EQ(At(v, {"result", "build", "generation"}), "2");

  // With the disk indexed, a cleanup plan still needs the disk as it is
  // now: an explicit index source is refused.
  o = Go({"plan", "--disk", name_, "--intent", "cleanup", "--source", "index",
          "--goal", "1KiB", "--json"});
  EXPECT_EQ(o.exit, 2) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "usage");
  EXPECT_EQ(At(v, {"error", "message"}),
            "cleanup planning requires current disk scan");

  // Searches reuse it: the page, then "disk" and "profile".
  o = Go({"query", "p.jpg", "--disk", mnt_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  std::vector<std::string> keys = Keys(*v.Find("result"));
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
            (std::vector<std::string>{"disk", "profile"}));
  EXPECT_EQ(Count(v, {"result", "items"}), 1u) << o.out;
  EXPECT_EQ(At(v, {"result", "items", "0", "libraryId"}), lib);
  o = Go({"index", "status", "--disk", name_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out;
  v = Json(o.out);
  EXPECT_EQ(Keys(*v.Find("result")),
            (std::vector<std::string>{"disk", "index", "indexStoreSource",
                                      "profile", "resolvedIndexStore"}));
  EXPECT_EQ(At(v, {"result", "index", "generation"}), "2");

  // space dirs: one drill-down request per top directory, then the parent
  // of --dir, each bound to the disk.
  const std::vector<std::string> binding = {
      "--disk",
      id,
      "--expected-scope",
      scope,
      "--expected-index-scope",
      token,
      "--expected-root",
      root_id,
      "--config",
      home_ + "/.config/vevezuza-cli/config.json",
      "--index-store",
      Store(),
      "--target",
      "local"};
  auto drill = [&](const std::string& dir) {
    std::vector<std::string> argv = {"space", "dirs", "--dir", dir};
    argv.insert(argv.end(), binding.begin(), binding.end());
    return argv;
  };
  std::filesystem::create_directories(mnt_ + "/photos/2024");
  Text(mnt_ + "/photos/2024/q.jpg", std::string(3000, 'y'));
  o = Go({"space", "dirs", "--disk", name_, "--dir", "photos", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(Keys(*v.Find("result")),
            (std::vector<std::string>{"disk", "freshness", "nextActions",
                                      "root", "scan", "sizeMetric", "summary",
                                      "topDirectories", "topFiles", "view"}));
  EXPECT_EQ(At(v, {"result", "root"}), mnt_ + "/photos");
  EXPECT_EQ(At(v, {"result", "nextActions", "0", "effects"}), "");
  std::vector<std::vector<std::string>> actions =
      Argvs(*v.Find("result")->Find("nextActions"));
  EXPECT_EQ(actions, (std::vector<std::vector<std::string>>{
                         drill("photos/2024"), drill(".")}));
  // The ready request runs as given.
  std::vector<std::string> again = actions.back();
  again.push_back("--json");
  o = Go(again);
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "root"}), mnt_);
  actions = Argvs(*v.Find("result")->Find("nextActions"));
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), drill("."));
  EXPECT_NE(std::find(actions.begin(), actions.end(), drill("photos")),
            actions.end());

  // space candidates: the goal against the top files' upper bounds.
  o = Go({"space", "candidates", "--disk", name_, "--goal", "1KiB", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "goalBytes"}), "1024");
  EXPECT_EQ(At(v, {"result", "goalCoveredByUpperBounds"}), "true");
  EXPECT_EQ(At(v, {"result", "reviewRequired"}), "true");
  EXPECT_EQ(At(v, {"result", "sourceFilesChanged"}), "false");
  o = Go({"space", "candidates", "--disk", name_, "--goal", "1GiB", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "goalBytes"}), "1073741824");
  EXPECT_EQ(At(v, {"result", "goalCoveredByUpperBounds"}), "false");
  o = Go({"space", "candidates", "--disk", name_, "--goal", "1GiB", "--quiet"});
  ASSERT_EQ(o.exit, 0) << o.err;
  EXPECT_NE(
      o.out.find("Disk: " + name_ + "; search scope: mounted_filesystem\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Goal: 1 GiB ; observed candidate upper bound: "),
            std::string::npos)
      << o.out;

  // space top: the disk scan result itself, from the accounting root.
  o = Go({"space", "top", "--disk", name_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "root"}), mnt_);
  EXPECT_EQ(At(v, {"result", "complete"}), "true");
  EXPECT_EQ(At(v, {"result", "disk", "id"}), id);
  EXPECT_EQ(At(v, {"result", "profile"}), "");
  // From the disk index: its logical sizes, with the disk and profile.
  o = Go({"space", "top", "--disk", name_, "--source", "index", "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"result", "view"}), "index");
  EXPECT_EQ(At(v, {"result", "sizeMetric"}), "logicalBytes");
  EXPECT_EQ(At(v, {"result", "profile", "token"}), token);

  // A mount appears below the disk: the index no longer matches it.
  std::filesystem::create_directories(mnt_ + "/photos/cache");
  mounts_->Tmpfs(mnt_ + "/photos/cache", "1m");
  o = Go({"index", "build", "--disk", name_, "--json"});
  EXPECT_EQ(o.exit, 6) << o.out;
  v = Json(o.out);
  EXPECT_EQ(At(v, {"error", "code"}), "conflict");
  EXPECT_EQ(At(v, {"error", "message"}),
            "disk identity or mount scope changed");
  // An automatic search scans the disk as it is now.
  o = Go({"query", "p.jpg", "--disk", name_, "--json"});
  ASSERT_EQ(o.exit, 0) << o.out << o.err;
  EXPECT_EQ(At(Json(o.out), {"result", "view"}), "scan");
  // A request bound to the old scope is refused.
  o = Go(drill("photos"));
  EXPECT_EQ(o.exit, 6) << o.out << o.err;
}

}  // namespace
