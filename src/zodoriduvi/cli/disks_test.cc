/*
 * Runs the disk listing against real index stores in a temporary directory, with FakeDisks
 * supplying directories as disks. The fixture points the configuration at an index store path that
 * does not exist until a test opens it for creation. Run executes the command and parses its JSON,
 * and the small helpers pick out one disk's coverage and library count. Each test registers
 * libraries around the fake roots and checks the labels that result.
 */
#include "zodoriduvi/cli/disks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "zodoriduvi/cli/fake_disks_test.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {
namespace {

// The three roots are equal, so overlap is decided on the same path that the test registers
// libraries against.
disk::Disk Fake(std::string id, std::string root) {
  disk::Disk d;
  d.id = std::move(id);
  d.name = d.id;
  d.root = root;
  d.search_root = root;
  d.display_root = root;
  d.scope_token = std::string(64, 'a');
  return d;
}

class DisksTest : public ::testing::Test {
 protected:
  // Builds all paths from the canonical form of the temporary directory, so a symbolic link on the
  // way to it cannot make disk roots and library paths differ.
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    dir_ = *c;
    c_.config.default_target = "local";
    c_.config.index_store = dir_ + "/idx";
    c_.config.max_concurrent_builds = 1;
    c_.config_path = dir_ + "/config.json";
  }
  std::string Dir(const std::string& rel) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(p, 0755).ok());
    return p;
  }
  // Uses `c_` as it is at the time of the call, so a test can change the configuration or the
  // stores between runs. On failure it returns an empty value after recording the error.
  base::JsonValue Run() {
    std::ostringstream out, err;
    base::Result<CommandResult> r =
        DisksCommand(base::Context(), out, err, Request{}, c_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return base::JsonValue();
    base::Result<base::JsonValue> v = base::ParseJson(r->json);
    EXPECT_TRUE(v);
    return v ? *v : base::JsonValue();
  }
  static std::string Coverage(const base::JsonValue& v, size_t i) {
    return v.Find("disks")->elements()[i].Find("indexCoverage")->text();
  }
  static size_t Libraries(const base::JsonValue& v, size_t i) {
    return v.Find("disks")->elements()[i].Find("libraries")->elements().size();
  }

  // Held by pointer because the directory is created in SetUp, where a failure can be asserted; it
  // lives as long as the fixture.
  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  EffectiveConfig c_;
};

TEST_F(DisksTest, CoverageFromOverlappingLibraries) {
  const std::string a = Dir("t/a"), b = Dir("t/b"), c = Dir("t/c");
  Dir("t/a/sub");
  // Must stay in scope across every Run, since its destructor puts the previous discovery function
  // back.
  FakeDisks fake({Fake("disk-a", a), Fake("disk-b", b), Fake("disk-c", c)});

  // No index store at all: every disk with coverage none.
  base::JsonValue v = Run();
  EXPECT_EQ(v.Find("writable")->boolean(), false);
  EXPECT_EQ(v.Find("discoveryOnly")->boolean(), true);
  ASSERT_EQ(v.Find("disks")->elements().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Coverage(v, i), "none");
    EXPECT_EQ(Libraries(v, i), 0u);
    const base::JsonValue& argv = *v.Find("disks")
                                       ->elements()[i]
                                       .Find("nextActions")
                                       ->elements()[0]
                                       .Find("argv");
    EXPECT_EQ(argv.elements().size(), 13u);
    // The last of the 13 words is the value of "--index-store": the configured path, without the
    // ".disks" suffix.
    EXPECT_EQ(argv.elements()[12].text(), dir_ + "/idx");
  }

  // Opening for creation makes the store exist, so the next Run takes the path that reads
  // libraries.
  base::Result<clistore::Store> store =
      clistore::Store::Open(c_.config.index_store, true, 1);
  ASSERT_TRUE(store);
  base::Context ctx;
  ASSERT_TRUE(store->Register(ctx, a + "/sub", "sub"));   // inside disk a
  ASSERT_TRUE(store->Register(ctx, b, "bee"));            // disk b's root
  ASSERT_TRUE(store->Register(ctx, dir_ + "/t", "all"));  // contains all three
  v = Run();
  // The last overlapping library decides: the one above every disk.
  EXPECT_EQ(Coverage(v, 0), "legacy_scope_unverified");
  // Disk a overlaps "sub" and "all", disk b overlaps "bee" and "all", and disk c overlaps only
  // "all", hence the counts 2, 2 and 1. For disk a, "sub" alone would give "partial", so the label
  // above also depends on "all" being listed after it.
  EXPECT_EQ(Libraries(v, 0), 2u);
  EXPECT_EQ(Coverage(v, 1), "legacy_scope_unverified");
  EXPECT_EQ(Libraries(v, 1), 2u);
  EXPECT_EQ(Libraries(v, 2), 1u);
}

TEST_F(DisksTest, PartialAndOwnerTarget) {
  const std::string a = Dir("a");
  Dir("a/sub");
  FakeDisks fake({Fake("disk-a", a)});
  base::Result<clistore::Store> store =
      clistore::Store::Open(c_.config.index_store, true, 1);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Register(base::Context(), a + "/sub", "sub"));
  base::JsonValue v = Run();
  // The only library lies strictly below the disk's root, and no wider one follows to replace the
  // label.
  EXPECT_EQ(Coverage(v, 0), "partial");

  // The target is checked before discovery and before any store is opened, so the command fails
  // here even though the fake disk and the library are still in place.
  c_.config.default_target = "quillora:home";
  std::ostringstream out, err;
  base::Result<CommandResult> r =
      DisksCommand(base::Context(), out, err, Request{}, c_);
  ASSERT_FALSE(r);
  const Error* e = FindError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "unsupported");
  EXPECT_EQ(e->message,
            "disk discovery requires local target; owner roots are not OS "
            "disk grants");
}

}  // namespace
}  // namespace zodoriduvi::cli
