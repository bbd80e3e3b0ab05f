#include "reduvoduvi/layoutguard/layoutguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json_writer.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace reduvoduvi::layoutguard {
namespace {

namespace fs = std::filesystem;
namespace marker = repositorymarker;

class LayoutGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create();
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    // The scratch directory's own path may hold symbolic links (/tmp).
    top_ = fs::canonical(dir_->path()).string();
  }
  void MakeRepo(const std::string& root, const std::string& id,
                bool recovery_only = false) {
    marker::Identity ident{1, marker::kIdentityKind, id, "key", 0};
    auto paths = marker::IdentityPaths(root);
    for (int i = recovery_only ? 1 : 0; i < 2; ++i) {
      fs::create_directories(fs::path(paths[i]).parent_path());
      std::ofstream(paths[i]) << *marker::EncodeIdentity(ident);
    }
  }
  std::optional<base::TempDir> dir_;
  std::string top_;
};

TEST_F(LayoutGuardTest, SafeRootHasFiveDetails) {
  fs::create_directories(top_ + "/repo/objects/data/ab");
  auto res = InspectLocal(top_ + "/repo/");
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.report.layout_status, "safe");
  EXPECT_EQ(res.report.relation, "disjoint");
  EXPECT_EQ(res.report.verification, "local-complete");
  EXPECT_TRUE(res.report.read_allowed && res.report.write_allowed);
  EXPECT_EQ(res.report.root, top_ + "/repo");
  EXPECT_EQ(res.report.ErrorDetails().size(), 5u);
  EXPECT_EQ(
      *base::MarshalJson(res.report),
      R"({"layoutStatus":"safe","relation":"disjoint","verificationScope":"local-complete",)"
      R"("readAllowed":true,"writeAllowed":true,"root":")" +
          top_ + R"(/repo"})");
}

TEST_F(LayoutGuardTest, OwnMarkerIsNoConflict) {
  MakeRepo(top_ + "/repo", "me");
  auto res = InspectLocal(top_ + "/repo");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.report.layout_status, "safe");
  EXPECT_EQ(res.report.repository_id, "me");
  EXPECT_EQ(res.report.ErrorDetails().at("repositoryID"), "me");
}

TEST_F(LayoutGuardTest, NestedRepositoryTwoLevelsDown) {
  MakeRepo(top_ + "/repo/a/b", "inner");
  MakeRepo(top_ + "/repo/a/b/c",
           "innermost");  // inside the nested one: not reported
  auto res = InspectLocal(top_ + "/repo");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.report.layout_status, "unsafe");
  EXPECT_EQ(res.report.relation, "ancestor");
  EXPECT_FALSE(res.report.write_allowed);
  EXPECT_EQ(res.report.conflicts,
            (std::vector<Conflict>{{top_ + "/repo/a/b", "inner", "ancestor"}}));
  EXPECT_EQ(res.report.ErrorDetails().at("conflictingRepositoryID"), "inner");
  base::Error err = Blocked(res.report);
  EXPECT_EQ(err.Message(), "reduvoduvi: unsafe repository layout: ancestor");
  EXPECT_TRUE(base::Is(base::Wrap("backup", err), kErrUnsafeRepositoryLayout));
  ASSERT_NE(base::As<UnsafeLayoutError>(err), nullptr);
  EXPECT_EQ(base::As<UnsafeLayoutError>(err)->report(), res.report);
}

// Subdirectories are listed before their markers are looked at; a marker
// is still found wherever an open of its path would find it, and links to
// directories are still not followed.
TEST_F(LayoutGuardTest, NestedMarkersFoundThroughListings) {
  const std::string r = top_ + "/repo";
  fs::create_directories(r + "/objects/data/ab/cd");
  fs::create_directories(r + "/objects/lease/ef");
  // Deep inside a fan-out of plain directories, only the recovery copy.
  MakeRepo(r + "/objects/data/ab/cd/deep", "deep", /*recovery_only=*/true);
  // A marker directory that is itself a link, inside a real directory.
  MakeRepo(top_ + "/elsewhere", "linked");
  fs::create_directories(r + "/via");
  fs::create_directory_symlink(top_ + "/elsewhere/.reduvoduvi",
                               r + "/via/.reduvoduvi");
  // A link to a repository is not followed.
  MakeRepo(top_ + "/target", "target");
  fs::create_directory_symlink(top_ + "/target", r + "/objects/link");
  // A name that only resembles a marker directory is no marker.
  fs::create_directories(r + "/objects/lease/ef/.reduvoduvi-old");

  auto res = InspectLocal(r);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.report.layout_status, "unsafe");
  EXPECT_EQ(res.report.conflicts,
            (std::vector<Conflict>{
                {r + "/objects/data/ab/cd/deep", "deep", "ancestor"},
                {r + "/via", "linked", "ancestor"}}));
}

// A subdirectory that cannot be listed fails the inspection with the same
// error as before: its marker's path is opened and refused.
TEST_F(LayoutGuardTest, UnreadableSubdirectoryFailsAsBefore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const std::string r = top_ + "/repo";
  fs::create_directories(r + "/open/locked");
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((r + "/open/locked").c_str(), 0700), 0);
  std::string out = top_ + "/child.out";
  std::string cmd = "LAYOUTGUARD_CHILD_ROOT=" + r +
                    " setpriv --reuid=65534 --regid=65534 --clear-groups "
                    "/proc/" +
                    std::to_string(::getpid()) +
                    "/exe --gtest_filter=LayoutGuardChild.Inspect >" + out +
                    " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string log;
  if (auto text = base::ReadFile(out)) log = *text;
  EXPECT_EQ(rc, 0) << log;
  EXPECT_NE(log.find("error: inspect repository marker \"" + r +
                     "/open/locked/.reduvoduvi/identity.json\": "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("permission denied"), std::string::npos) << log;
}

// Run by the test above as an unprivileged user.
TEST(LayoutGuardChild, Inspect) {
  const char* root = std::getenv("LAYOUTGUARD_CHILD_ROOT");
  if (root == nullptr)
    GTEST_SKIP() << "run by UnreadableSubdirectoryFailsAsBefore";
  auto res = InspectLocal(root);
  ASSERT_TRUE(res.err);
  std::printf("error: %s\n", res.err.Message().c_str());
  EXPECT_EQ(res.report.layout_status, "unknown");
}

TEST_F(LayoutGuardTest, EnclosingRepositoryComesFirst) {
  MakeRepo(top_ + "/outer", "outer", /*recovery_only=*/true);
  MakeRepo(top_ + "/outer/repo/x", "inner");
  auto res = InspectLocal(top_ + "/outer/repo");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.report.relation, "descendant");
  ASSERT_EQ(res.report.conflicts.size(), 2u);
  EXPECT_EQ(res.report.conflicts[0],
            (Conflict{top_ + "/outer", "outer", "descendant"}));
  EXPECT_EQ(res.report.conflicts[1].relation, "ancestor");

  // A root that does not exist yet is inspected upward only.
  res = InspectLocal(top_ + "/outer/not/yet");
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.report.relation, "descendant");
  EXPECT_EQ(res.report.root, top_ + "/outer/not/yet");
}

TEST_F(LayoutGuardTest, DisagreeingCopiesMakeTheReportUnknown) {
  MakeRepo(top_ + "/repo", "one");
  marker::Identity other{1, marker::kIdentityKind, "two", "key", 0};
  std::ofstream(marker::IdentityPaths(top_ + "/repo")[1])
      << *marker::EncodeIdentity(other);
  auto res = InspectLocal(top_ + "/repo");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Message(),
            "repository identity copies disagree at \"" + top_ + "/repo\"");
  EXPECT_EQ(res.report.layout_status, "unknown");
  EXPECT_EQ(res.report.relation, "unknown");
  EXPECT_TRUE(res.report.read_allowed);
  EXPECT_FALSE(res.report.write_allowed);

  std::ofstream(marker::IdentityPaths(top_ + "/repo")[1]) << "{";
  res = InspectLocal(top_ + "/repo");
  EXPECT_TRUE(res.err.Message().starts_with(
      "inspect repository marker \"" + top_ +
      "/repo/.reduvoduvi-recovery/identity.json\": "
      "read repository identity: "))
      << res.err.Message();
}

TEST_F(LayoutGuardTest, CompareLocalRoots) {
  fs::create_directories(top_ + "/a/b");
  fs::create_directories(top_ + "/ab");
  fs::create_symlink(top_ + "/a", top_ + "/link");
  struct Case {
    std::string lhs, rhs, want;
  } cases[] = {
      {"/a", "/a/b", "ancestor"},      {"/a/b", "/a", "descendant"},
      {"/a", "/ab", "disjoint"},       {"/link", "/a", "same"},
      {"/link/b", "/a", "descendant"}, {"/a/new/x", "/a/new", "descendant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lhs + " " + c.rhs);
    auto r = CompareLocalRoots(top_ + c.lhs, top_ + c.rhs);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.relation, c.want);
  }
}

TEST(RemoteRootsTest, Compare) {
  struct Case {
    std::string lhs, rhs, want;
    bool comparable;
  } cases[] = {
      {"sftp://bob@Host:22/x", "sftp://bob@host/x/y/", "ancestor", true},
      {"sftp://bob@host/x/y", "sftp://bob@host/x", "descendant", true},
      {"sftp://bob@host/x/./y/../", "sftp://bob@host/x", "same", true},
      {"sftp://bob@host/", "sftp://bob@host/x", "ancestor", true},
      {"sftp://bob@host/x", "sftp://bob@host/xy", "disjoint", true},
      {"sftp://bob@host/X", "sftp://bob@host/x", "disjoint", true},
      {"sftp://bob@host/x", "sftp://amy@host/x/y", "unknown", false},
      {"sftp://bob@host:2222/x", "sftp://bob@host/x", "unknown", false},
      {"webdav+http://h/x", "webdav+https://h/x/y", "unknown", false},
      {"webdav+https://h:443/x", "WEBDAV+HTTPS://h/x/y", "ancestor", true},
      {"webdav+http://[::1]/x", "webdav+http://[::1]:80/x", "same", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lhs + " " + c.rhs);
    auto r = CompareRemoteRoots(c.lhs, c.rhs);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.relation, c.want);
    EXPECT_EQ(r.comparable, c.comparable);
  }
  EXPECT_EQ(ParseRemoteRoot("webdav+http://[::1]/x")->authority, "[::1]:80");
  EXPECT_EQ(ParseRemoteRoot("sftp://bob@Host/a//b/")->authority, "bob@host:22");
  EXPECT_EQ(ParseRemoteRoot("sftp://bob@Host/a//b/")->path, "/a/b");
  EXPECT_EQ(ParseRemoteRoot("sftp://b%6Fb+@h/a%20b+%2F")->authority,
            "bob+@h:22");
  EXPECT_EQ(ParseRemoteRoot("sftp://b%6Fb+@h/a%20b+%2F")->path, "/a b+");
}

TEST(RemoteRootsTest, Refusals) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"sftp://host/x", "SFTP target requires user"},
      {"sftp://@host/x", "SFTP target requires user"},
      {"sftp://bob:@host/x", "password is forbidden in SFTP target"},
      {"sftp://bob:secret@host/x", "password is forbidden in SFTP target"},
      {"webdav+https://u@h/x", "credentials are forbidden in WebDAV target"},
      {"webdav+https://h/x?a=1", "invalid remote repository target"},
      {"webdav+https://h/x#f", "invalid remote repository target"},
      {"sftp://bob@/x", "invalid remote repository target"},
      {"sftp://bob@host", "invalid remote repository target"},
      {"sftp:relative", "invalid remote repository target"},
      {"/local/path", "invalid remote repository target"},
      {"HTTP://h/x", "unsupported remote repository target scheme \"HTTP\""},
      {"sftp://bob:pw@host:bad/x",
       "parse \"sftp://bob:xxxxx@host:bad/x\": invalid port \":bad\" after "
       "host"},
      {"sftp://bob@host/a%zz",
       "parse \"sftp://bob@host/a%zz\": invalid URL escape \"%zz\""},
      {"sftp://b%4:pw@host/x",
       "parse \"sftp://b%4:xxxxx@host/x\": invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = CompareRemoteRoots(c.target, "sftp://bob@host/x");
    EXPECT_EQ(r.relation, "unknown");
    EXPECT_FALSE(r.comparable);
    EXPECT_EQ(r.err.Message(), c.want);
  }
}

}  // namespace
}  // namespace reduvoduvi::layoutguard
