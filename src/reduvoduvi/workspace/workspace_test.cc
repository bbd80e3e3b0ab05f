/*
 * Checks workspace creation and backup path filtering, the first against real directories and the
 * second with tables of paths. The fixture gives each of its tests a fresh temporary directory, in
 * which Create lays out a workspace and IsWorkspaceRoot reads the marker back; a fault-injecting
 * environment then breaks the write, the sync and the rename in turn. The filter tests hold the
 * one-shot FilterBackupPaths against expected lists and then against a prebuilt BackupPathFilter,
 * so both forms have to give the same verdict.
 */
#include "reduvoduvi/workspace/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fault_env.h"
#include "base/files.h"

namespace reduvoduvi::workspace {
namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "workspace-*");
    // A fatal failure in SetUp makes gtest skip the test body, so no test works with an empty
    // tmp_.
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
  }
  void TearDown() override { base::IgnoreError(base::RemoveAll(tmp_)); }
  std::string tmp_;
};

TEST_F(WorkspaceTest, CreateAndRecognise) {
  std::string dir = tmp_ + "/state/ws";
  auto m = Create(dir, "repo-1", "src-1");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->kind, "quillora.reduvoduvi.workspace");
  for (const std::string& d :
       {dir, dir + "/cache", dir + "/cache/quick-index"}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    // The mask keeps the set-uid, set-gid and sticky bits, so a stray special bit fails the test
    // just as a wider permission does.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  std::string marker = dir + "/.quillora-reduvoduvi-workspace";
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = base::ReadFile(marker);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"formatVersion\": 1,\n  \"kind\": "
            "\"quillora.reduvoduvi.workspace\",\n  \"repoID\": "
            "\"repo-1\",\n  \"sourceID\": \"src-1\",\n  "
            "\"createdAtUnixNano\": " +
                std::to_string(m->created_at_unix_nano) + "\n}\n");
  auto yes = IsWorkspaceRoot(dir);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
  // No temporary file is left.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  // The two entries are the marker and the cache directory; the iterator does not descend into
  // cache.
  EXPECT_EQ(files, 2);
}

TEST_F(WorkspaceTest, Recognition) {
  struct Case {
    std::string content;
    bool want;
    bool err;
  };
  // The kind is compared with its case: a capital Q is valid JSON of another kind, hence false
  // without an error. An unknown field such as extra does not matter.
  const std::vector<Case> cases = {
      {"", false, true},
      {"{not json", false, true},
      {"{\"kind\":\"Quillora.reduvoduvi.workspace\"}", false, false},
      {"{\"kind\":\"quillora.reduvoduvi.workspace\",\"extra\":1}", true, false},
  };
  auto none = IsWorkspaceRoot(tmp_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  for (const Case& c : cases) {
    // Opening the stream truncates the marker of the previous case, and the temporary closes it at
    // the end of the statement, before it is read back.
    std::ofstream(tmp_ + "/.quillora-reduvoduvi-workspace") << c.content;
    auto got = IsWorkspaceRoot(tmp_);
    EXPECT_EQ(got.has_value(), !c.err) << c.content;
    if (got.has_value()) {
      EXPECT_EQ(*got, c.want) << c.content;
    }
  }
}

TEST_F(WorkspaceTest, FailedCreateLeavesNoTemporaryFile) {
  for (base::FaultOp op :
       {base::FaultOp::kWrite, base::FaultOp::kSync, base::FaultOp::kRename}) {
    // A new FaultEnv for each operation keeps one round's fault out of the next, although the
    // rounds share the same dir.
    base::FaultEnv env(base::DefaultEnv());
    env.InjectFault(op, 1, base::FaultAction::kFail);
    std::string dir = tmp_ + "/ws";
    auto m = Create(dir, "r", "s", &env);
    ASSERT_FALSE(m.has_value());
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename(), "cache");
    }
  }
}

TEST(FilterBackupPathsTest, Table) {
  struct Case {
    std::string root;
    std::vector<std::string> candidates, excluded, want;
  };
  // In the first row /src/ws becomes ws and drops ws/x, c drops itself, and /other lies outside
  // /src and has no effect. Excluding a must keep ab, because a match covers whole path
  // components. An empty excluded path excludes nothing, while "." excludes the whole root.
  const std::vector<Case> cases = {
      {"/src", {"a/b", "ws/x", "c"}, {"/src/ws", "c", "/other"}, {"a/b"}},
      {"/src", {"a", "b/c"}, {"/src"}, {}},
      {"/src", {"a", "b/c"}, {"."}, {}},
      {"/src", {"a//b/./c"}, {}, {"a/b/c"}},
      {"/src", {"ab", "a/b"}, {"a"}, {"ab"}},
      {"", {"x", "y"}, {"/abs"}, {"x", "y"}},
      {"/src", {"x"}, {""}, {"x"}},
  };
  for (const Case& c : cases) {
    auto got = FilterBackupPaths(c.root, c.candidates, c.excluded);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.root;
  }
}

// The filter a walk builds once decides every path as the one-shot form,
// for walk paths and for paths that need cleaning.
TEST(FilterBackupPathsTest, PrebuiltFilterAgrees) {
  const std::vector<std::string> excluded = {"/src/ws", "c", "/other", "d/../e",
                                             "./f/"};
  auto filter = BackupPathFilter::New("/src", excluded);
  ASSERT_TRUE(filter.has_value());
  for (const std::string p :
       {"a",    "a/b",    "ws",  "ws/x",    "wsx", "c",   "c/d",
        "cd",   "e",      "e/x", "d",       "f",   "f/g", "./ws",
        "a//c", "x/../c", "ws/", "/src/ws", ".",   "..",  "../src/ws"}) {
    auto one = FilterBackupPaths("/src", {p}, excluded);
    ASSERT_TRUE(one.has_value());
    // With a single candidate the returned list is a yes or no: empty means excluded.
    EXPECT_EQ(filter->Keeps(p), !one->empty()) << p;
  }
  auto all = BackupPathFilter::New("/src", {"/src"});
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->Keeps("a"));
  auto none = BackupPathFilter::New("/src", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Keeps("a"));
}

}  // namespace
}  // namespace reduvoduvi::workspace
