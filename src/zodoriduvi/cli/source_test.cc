#include "zodoriduvi/cli/source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/paths.h"
#include "zodoriduvi/disk/profile.h"

namespace zodoriduvi::cli {
namespace {

// Live scans on a selected disk: the disk profile decides what the walk
// leaves out, and the disk's validation runs after the walk.
class DiskProfileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli-source-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    for (const char* f : {"a.txt", "mnt/inner.txt", "store/x/y.txt"}) {
      std::string p = root_ + "/" + f;
      std::filesystem::create_directories(
          std::filesystem::path(p).parent_path());
      std::ofstream(p) << "12345";
    }
    c_.config.index_store = dir_ + "/nostore";
    c_.config.default_target = "local";
    auto profile = std::make_shared<disk::Profile>();
    profile->root = root_;
    profile->excluded_mounts = {root_ + "/mnt"};
    profile->excluded_stores = {root_ + "/store"};
    c_.disk_profile = profile;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The scan result of a command line, or the failure's code.
  std::string Scan(std::vector<std::string> args, base::JsonValue* result) {
    args.insert(args.end(), {"--path", root_, "--temp-dir", dir_, "--quiet"});
    Request r;
    if (base::Error e = Parse(args, &r); e) return e.Message();
    std::ostringstream out, err;
    base::Result<CommandResult> got =
        ScanCommand(base::Context(), out, err, r, c_);
    if (!got) return Classify(got.error()).code;
    *result = *base::ParseJson(got->json);
    return "ok";
  }
  static uint64_t Files(const base::JsonValue& v) {
    return std::stoull(v.Find("summary")->Find("files")->text());
  }

  std::string dir_, root_;
  EffectiveConfig c_;
};

// The per-entry filter of live scans answers as base::PathWithin does.
TEST(WithinCleanBaseTest, AnswersAsPathWithin) {
  const std::vector<std::string> bases = {"/", "/a", "/a/b",  "/ab", "/a/b/c",
                                          ".", "a",  "/a/.b", "/..."};
  const std::vector<std::string> paths = {
      "/",        "/a",     "/a/",       "/ab",   "/a/b",    "/a/bc",
      "/a//b",    "/a/./b", "/a/../a/b", "//a/b", "/a/b/..", "/a/b/.",
      "a/b",      "",       ".",         "/a/.b", "/a/.b/c", "/.../x",
      "/a/b/c/d", "/b",     "///a/b/c",  "//",    "//a/../b"};
  for (const std::string& b : bases) {
    for (const std::string& p : paths) {
      EXPECT_EQ(WithinCleanBase(b, p), base::PathWithin(b, p))
          << "base " << b << " path " << p;
    }
  }
}

TEST_F(DiskProfileScanTest, ProfileDecidesTheWalk) {
  base::JsonValue v;
  // Filesystem scope: only the excluded mounts stay out.
  ASSERT_EQ(Scan({"analyze"}, &v), "ok");
  EXPECT_EQ(Files(v), 2u);
  // Search scope: the index stores stay out as well.
  ASSERT_EQ(Scan({"space", "top", "--scope", "search"}, &v), "ok");
  EXPECT_EQ(Files(v), 1u);
  // No work directory is left in the temporary directory.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind("vevezuza-", 0), 0u)
        << e.path();
  }

  int validated = 0;
  c_.disk_validate = [&](const base::Context&) -> base::Error {
    ++validated;
    return disk::kErrIdentityOrMountChanged;
  };
  EXPECT_EQ(Scan({"analyze"}, &v), "conflict");
  EXPECT_EQ(validated, 1);
}

}  // namespace
}  // namespace zodoriduvi::cli
