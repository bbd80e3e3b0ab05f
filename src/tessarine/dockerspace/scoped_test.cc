#include "tessarine/dockerspace/scoped.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Each owner is charged an inode's bytes once, at its first occurrence for
// that owner, in memory and through the spill file's sorted runs alike: a
// model set of triples decides, for limits that never spill, spill at once,
// and spill into many runs.
TEST(OwnerInodesTest, ChargesEachInodeOncePerOwner) {
  char tmpl[] = "/tmp/dockerspace-owners-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string spill = dir + "/associated-inodes.db";
  for (uint64_t limit :
       {uint64_t{1}, uint64_t{3}, uint64_t{50}, uint64_t{100000}}) {
    OwnerInodes set(limit, spill);
    std::set<std::tuple<std::string, uint64_t, uint64_t>> model;
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    std::vector<uint64_t> want(names.size());
    std::vector<uint32_t> numbers;
    for (const std::string& n : names) numbers.push_back(set.OwnerIndex(n));
    EXPECT_EQ(set.OwnerIndex("c"), numbers[2]);
    uint64_t state = 7;
    for (int step = 0; step < 3000; ++step) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t inode = (state >> 33) % 400;
      const uint64_t device = (state >> 20) % 2;
      const uint64_t bytes = (state >> 8) % 1000;  // differs between visits
      std::vector<uint32_t> owners;
      for (size_t i = 0; i < names.size(); ++i) {
        if ((state >> (40 + i)) & 1) {
          owners.push_back(numbers[i]);
          if (model.insert({names[i], device, inode}).second) {
            want[i] += bytes;
          }
        }
      }
      if (step % 7 == 0) std::reverse(owners.begin(), owners.end());
      ASSERT_FALSE(set.Charge(owners, device, inode, bytes)) << step;
      if (set.spilled()) {
        struct stat st;
        ASSERT_EQ(0, ::stat(spill.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    auto got = set.Totals();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << "limit " << limit;
    EXPECT_EQ(set.spilled(), limit < 800) << limit;
    EXPECT_TRUE(set.Charge({numbers[0]}, 9, 9, 1));  // after the totals
    set.Close();
    EXPECT_NE(0, ::access(spill.c_str(), F_OK)) << limit;
  }
  // A spill file that cannot be made fails the charge that needs it.
  OwnerInodes bad(1, dir + "/missing/associated-inodes.db");
  const uint32_t a = bad.OwnerIndex("a");
  EXPECT_FALSE(bad.Charge({a}, 1, 1, 10));
  base::Error err = bad.Charge({a}, 1, 2, 10);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing/associated-inodes.db"),
            std::string::npos)
      << err.Message();
  ASSERT_EQ(0, ::rmdir(dir.c_str()));
}

// Charging occurrences all at once leaves the totals that charging them
// in turn leaves: sorted in place on a fresh set (hard links and an inode
// number on two devices among them), however small the set's limit; one by
// one after an earlier charge.
TEST(OwnerInodesTest, ChargeEachLeavesWhatChargesInTurnLeave) {
  char tmpl[] = "/tmp/dockerspace-owners-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::vector<OwnerInodes::Inode> occurrences;
  uint64_t state = 11;
  for (int i = 0; i < 500; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Bytes differ between occurrences: only an inode's first counts.
    occurrences.push_back(
        {(state >> 20) % 2, (state >> 33) % 150, (state >> 8) % 1000});
  }
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    OwnerInodes in_turn(100000, dir + "/a.db"), at_once(1, dir + "/b.db");
    std::vector<uint32_t> owners;
    for (OwnerInodes* set : {&in_turn, &at_once}) {
      owners = {set->OwnerIndex("a"), set->OwnerIndex("b"),
                set->OwnerIndex("c")};
      owners.erase(owners.begin() + 1);  // "b" is charged nothing
      if (earlier) {
        ASSERT_FALSE(set->Charge({owners[0]}, 1, 7, 5000));
      }
    }
    for (const OwnerInodes::Inode& o : occurrences) {
      ASSERT_FALSE(in_turn.Charge(owners, o.device, o.inode, o.bytes));
    }
    std::vector<OwnerInodes::Inode> copy = occurrences;
    ASSERT_FALSE(at_once.ChargeEach(owners, &copy));
    // Sorted in place, nothing spills, and no charge may follow; one by
    // one, the smallest limit spills.
    EXPECT_EQ(at_once.spilled(), earlier);
    if (!earlier) {
      EXPECT_TRUE(at_once.Charge({owners[0]}, 9, 9, 1));
    }
    auto want = in_turn.Totals();
    auto got = at_once.Totals();
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
    EXPECT_EQ((*got)[1], 0u);
    if (earlier) {
      EXPECT_NE((*got)[0], (*got)[2]);  // the earlier charge shows
    } else {
      EXPECT_EQ((*got)[0], (*got)[2]);
    }
  }
  ASSERT_EQ(0, ::rmdir(dir.c_str()));
}

}  // namespace
}  // namespace tessarine::dockerspace
