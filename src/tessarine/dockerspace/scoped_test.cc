#include "tessarine/dockerspace/scoped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/oserror.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/plan.h"

namespace tessarine::dockerspace {
namespace {

struct ScopedFixture : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/dockerspace-scoped-XXXXXX";
    root = ::mkdtemp(tmpl);
    ASSERT_EQ(
        0,
        ::system(("mkdir -p " + root + "/a/b/c/d " + root + "/a/b/x").c_str()));
  }
  void TearDown() override {
    ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
  }
  std::string root;
};

TEST_F(ScopedFixture, OpenSourceChecksIdentity) {
  const std::string src = root + "/a/b";
  std::string id = LstatIdentity(src);
  auto r = OpenSource(src, id);
  ASSERT_TRUE(r) << r.error().Message();
  r->Close();

  // Replaced by a link to the same directory: refused by the system.
  ASSERT_EQ(0, ::rename(src.c_str(), (root + "/a/moved").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/a/moved").c_str(), src.c_str()));
  auto link = OpenSource(src, id);
  ASSERT_FALSE(link);
  // O_DIRECTORY|O_NOFOLLOW on a link: ENOTDIR (ELOOP without O_DIRECTORY).
  EXPECT_TRUE(base::ErrnoOf(link.error()) == ENOTDIR ||
              base::ErrnoOf(link.error()) == ELOOP);
  EXPECT_EQ(CodeOf(link.error()), "");

  // Replaced by a new directory at the same path.
  ASSERT_EQ(0, ::unlink(src.c_str()));
  ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
  auto replaced = OpenSource(src, id);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(CodeOf(replaced.error()), "scope_changed");
  EXPECT_EQ(replaced.error().Message(), "来源目录已被替换");
}

TEST_F(ScopedFixture, OpenStaysInsideAndNeverFollowsLinks) {
  const std::string src = root + "/a/b";
  auto r = OpenSource(src, LstatIdentity(src));
  ASSERT_TRUE(r);
  auto out = r->Open(src + "/../c");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "目录超出来源范围");
  auto deep = r->Open(src + "/./c//d");
  ASSERT_TRUE(deep) << deep.error().Message();
  struct stat a, b;
  ASSERT_EQ(0, ::fstat(deep->get(), &a));
  ASSERT_EQ(0, ::stat((src + "/c/d").c_str(), &b));
  EXPECT_EQ(a.st_ino, b.st_ino);

  // The root itself is a separate duplicate.
  auto dup = r->Open(src);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->get(), r->fd());
  dup->Reset();
  EXPECT_TRUE(r->Open(src + "/x"));

  // A subdirectory swapped for a link to /etc is not followed, and Info
  // reports the link itself.
  ASSERT_EQ(0, ::system(("rm -rf " + src + "/x").c_str()));
  ASSERT_EQ(0, ::symlink("/etc", (src + "/x").c_str()));
  auto swapped = r->Open(src + "/x");
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(base::ErrnoOf(swapped.error()) == ENOTDIR ||
              base::ErrnoOf(swapped.error()) == ELOOP);
  auto info = SourceReader::Info(r->fd(), "x");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->mode & base::kModeSymlink);
}

TEST_F(ScopedFixture, SubdirectoryReaderRechecksBoth) {
  Directory d;
  d.path = root + "/a/b/c";
  d.identity = LstatIdentity(d.path);
  d.base_path = root + "/a";
  d.base_identity = LstatIdentity(d.base_path);
  auto r = OpenDirectory(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->root(), d.path);
  d.identity = LstatIdentity(root + "/a/b");
  auto changed = OpenDirectory(d);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "子目录身份已变化");
}

TEST(OwnerInodesTest, LimitFromBudget) {
  EXPECT_EQ(OwnerInodeLimit(256ull << 20), 64000u);
  EXPECT_EQ(OwnerInodeLimit(0), 1000u);
  EXPECT_EQ(OwnerInodeLimit(100000), 1000u);
  EXPECT_EQ(OwnerInodeLimit(1 << 20), 2048u);
}

TEST(OwnerInodesTest, SpillsBeyondTheLimit) {
  char tmpl[] = "/tmp/dockerspace-owners-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string spill = dir + "/associated-inodes.db";
  {
    OwnerInodes set(1000, spill);
    for (uint64_t i = 0; i < 1000; ++i) {
      ASSERT_FALSE(*set.Seen("c1", 1, i));
    }
    EXPECT_FALSE(set.spilled());
    EXPECT_TRUE(*set.Seen("c1", 1, 999));  // spills, still right
    EXPECT_TRUE(set.spilled());
    struct stat st;
    ASSERT_EQ(0, ::stat(spill.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(*set.Seen("c2", 1, 999));  // another owner
    EXPECT_TRUE(*set.Seen("c2", 1, 999));
    for (uint64_t i = 0; i < 4100; ++i) {
      ASSERT_FALSE(*set.Seen("c3", 2, i));
    }
    EXPECT_TRUE(*set.Seen("c3", 2, 17));
    set.Close();
    EXPECT_NE(0, ::access(spill.c_str(), F_OK));
  }
  {
    OwnerInodes never(10, spill);
    EXPECT_FALSE(*never.Seen("a", 0, 0));
  }  // closing without a spill removes nothing
  ASSERT_EQ(0, ::system(("rm -rf " + dir).c_str()));
}

// Several owners of one inode answered at once agree with one owner at a
// time, in memory and after the spill: a model set of triples decides.
TEST(OwnerInodesTest, SeenEachAgreesWithTriples) {
  char tmpl[] = "/tmp/dockerspace-owners-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (uint64_t limit : {uint64_t{50}, uint64_t{100000}}) {
    OwnerInodes set(limit, dir + "/associated-inodes.db");
    std::set<std::tuple<std::string, uint64_t, uint64_t>> model;
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    std::vector<uint32_t> numbers;
    for (const std::string& n : names) numbers.push_back(set.OwnerIndex(n));
    EXPECT_EQ(set.OwnerIndex("c"), numbers[2]);
    uint64_t state = 7;
    std::vector<char> seen;
    for (int step = 0; step < 3000; ++step) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t inode = (state >> 33) % 400;
      const uint64_t device = (state >> 20) % 2;
      std::vector<uint32_t> owners;
      std::vector<std::string> owner_names;
      for (size_t i = 0; i < names.size(); ++i) {
        if ((state >> (40 + i)) & 1) {
          owners.push_back(numbers[i]);
          owner_names.push_back(names[i]);
        }
      }
      if (step % 5 == 0) {  // one owner through Seen
        auto one = set.Seen("b", device, inode);
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(*one, !model.insert({"b", device, inode}).second);
        continue;
      }
      ASSERT_FALSE(set.SeenEach(owners, device, inode, &seen));
      ASSERT_EQ(seen.size(), owners.size());
      for (size_t i = 0; i < owners.size(); ++i) {
        bool fresh = model.insert({owner_names[i], device, inode}).second;
        ASSERT_EQ(seen[i] != 0, !fresh) << "step " << step << " owner " << i;
      }
    }
    EXPECT_EQ(set.spilled(), limit == 50);
  }
  EXPECT_NE(0, ::access((dir + "/associated-inodes.db").c_str(), F_OK));
  ASSERT_EQ(0, ::rmdir(dir.c_str()));
}

}  // namespace
}  // namespace tessarine::dockerspace
