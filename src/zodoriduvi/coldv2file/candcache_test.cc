#include "zodoriduvi/coldv2file/candcache.h"

#include <fmt/format.h>
#include <sys/time.h>

#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildTree;
using testing::OpenTree;
using testing::Reference;
using testing::Search;
using testing::TreeSource;

class CandidateCacheTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (int i = 0; i < 50; ++i) {
      tree_.File(fmt::format("a/ab{:02d}.txt", i));
      tree_.File(fmt::format("b/abc{:02d}.txt", i));
      tree_.File(fmt::format("a/abc{:02d}.log", i));
    }
    for (int i = 0; i < 10; ++i) tree_.File(fmt::format("a/xa{}", i));
    BuildTree(dir_, tree_);
    snap_ = OpenTree(dir_);
    ASSERT_TRUE(snap_);
  }

  SNameQuery Q(std::string contains, std::string dir = "") {
    SNameQuery q;
    q.contains = std::move(contains);
    q.dir = std::move(dir);
    q.metrics = &metrics_;
    return q;
  }
  void Configure(std::shared_ptr<CandidateCacheScope> scope,
                 std::string plan = "") {
    ConfigureSearch(*snap_, std::move(plan), std::move(scope), "ns", "lib/1");
  }

  TreeSource tree_;
  std::unique_ptr<Snapshot> snap_;
  SearchMetrics metrics_;
};

TEST_F(CandidateCacheTest, LongerSubstringsAreServedFromTheList) {
  CandidateCache cache({16 << 20, 2 << 20, 128});
  auto scope = cache.NewScope();
  Configure(scope);
  EXPECT_EQ(Search(*snap_, Q("ab", "a")), Reference(tree_, Q("ab", "a")));
  EXPECT_FALSE(metrics_.cache_hit);
  EXPECT_EQ(cache.Stats().entries, 1);

  EXPECT_EQ(Search(*snap_, Q("abc", "a")), Reference(tree_, Q("abc", "a")));
  EXPECT_TRUE(metrics_.cache_hit);
  EXPECT_EQ(metrics_.plan, "cache");
  EXPECT_EQ(metrics_.reason, "complete immutable cold candidates");

  // Limited and resumed pages read the list, in path order.
  SNameQuery page = Q("abc", "a");
  page.limit = 5;
  page.after_path = "a/abc10.log";
  EXPECT_EQ(Search(*snap_, page), Reference(tree_, page));
  EXPECT_TRUE(metrics_.cache_hit);

  // Another directory is not served from it.
  EXPECT_EQ(Search(*snap_, Q("abc", "b")), Reference(tree_, Q("abc", "b")));
  EXPECT_FALSE(metrics_.cache_hit);
  EXPECT_EQ(cache.Stats().entries, 2);
  // With lists for "a" and "ab" in a, "abc1" uses "ab".
  EXPECT_EQ(Search(*snap_, Q("a", "a")).size(), 111u);  // "a" itself too
  EXPECT_FALSE(metrics_.cache_hit);
  EXPECT_EQ(cache.Stats().entries, 3);
  EXPECT_EQ(Search(*snap_, Q("abc1", "a")).size(), 10u);
  EXPECT_TRUE(metrics_.cache_hit);
  EXPECT_EQ(metrics_.records_scanned, 100u);  // the "ab" list, not "a"
}

TEST_F(CandidateCacheTest, OnlyPlainUnlimitedSubstringQueriesCollect) {
  CandidateCache cache({16 << 20, 2 << 20, 128});
  auto scope = cache.NewScope();
  Configure(scope);
  SNameQuery limited = Q("ab");
  limited.limit = 10;
  Search(*snap_, limited);
  SNameQuery resumed = Q("ab");
  resumed.after_path = "a/ab10.txt";
  Search(*snap_, resumed);
  SNameQuery prefix = Q("");
  prefix.prefix = "ab";
  Search(*snap_, prefix);
  SNameQuery forced = Q("ab");
  forced.plan = "scan";
  Search(*snap_, forced);
  // A list read for paths alone lacks the items' sizes and times.
  SNameQuery light = Q("ab");
  light.paths_only = true;
  Search(*snap_, light);
  EXPECT_EQ(cache.Stats().entries, 0);
  // A query closed early drops its list.
  auto src = SearchSName(snap_.get(), Q("ab"));
  ASSERT_TRUE(src);
  SNameCandidate c;
  ASSERT_TRUE(*(*src)->Next(&c));
  EXPECT_FALSE((*src)->Close());
  EXPECT_EQ(cache.Stats().entries, 0);
  EXPECT_EQ(cache.Stats().bytes, 0);
  // A default plan set through ConfigureSearch keeps the cache out too.
  Configure(scope, "range");
  Search(*snap_, Q("ab"));
  EXPECT_EQ(cache.Stats().entries, 0);
}

TEST_F(CandidateCacheTest, BudgetsAndEviction) {
  // Too small a namespace budget: nothing kept, every result returned.
  CandidateCache tiny({16 << 20, 4096, 128});
  auto scope = tiny.NewScope();
  Configure(scope);
  EXPECT_EQ(Search(*snap_, Q("ab")), Reference(tree_, Q("ab")));
  EXPECT_EQ(tiny.Stats().entries, 0);
  EXPECT_EQ(tiny.Stats().bytes, 0);

  // The third list evicts the least recently used one.
  CandidateCache two({16 << 20, 2 << 20, 2});
  auto s2 = two.NewScope();
  Configure(s2);
  Search(*snap_, Q("ab", "a"));
  Search(*snap_, Q("ab", "b"));
  Search(*snap_, Q("abc", "a"));  // hit on "ab" in a: now most recent
  EXPECT_TRUE(metrics_.cache_hit);
  Search(*snap_, Q("xyz"));  // stores a third list: evicts "ab" in b
  EXPECT_EQ(two.Stats().entries, 2);
  Search(*snap_, Q("abc", "b"));
  EXPECT_FALSE(metrics_.cache_hit);
  // Storing the same query again replaces the list.
  const int64_t before = two.Stats().entries;
  Search(*snap_, Q("xyz"));
  EXPECT_EQ(two.Stats().entries, before);
}

TEST_F(CandidateCacheTest, ScopesAndIdentities) {
  CandidateCache cache({16 << 20, 2 << 20, 128});
  auto scope = cache.NewScope();
  Configure(scope);
  Search(*snap_, Q("ab"));
  // Another scope never sees the list.
  auto other = cache.NewScope();
  Configure(other);
  Search(*snap_, Q("abc"));
  EXPECT_FALSE(metrics_.cache_hit);
  // A reader of a list finishes normally after its scope closed.
  Configure(scope);
  auto src = SearchSName(snap_.get(), Q("abc"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(metrics_.cache_hit);
  scope->Close();
  scope->Close();
  EXPECT_EQ(testing::Drain(**src).size(), 100u);
  const auto stats = cache.Stats();
  Search(*snap_, Q("abc"));  // closed scope: a miss not counted, no list
  EXPECT_FALSE(metrics_.cache_hit);
  EXPECT_EQ(cache.Stats().misses, stats.misses);

  // A rebuilt index in the same directory gets another identity.
  auto fresh = cache.NewScope();
  Configure(fresh);
  Search(*snap_, Q("ab"));
  snap_.reset();
  struct timeval tv[2] = {{2000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimes((dir_ + "/sname.bin").c_str(), tv), 0);
  snap_ = OpenTree(dir_);
  Configure(fresh);
  Search(*snap_, Q("abc"));
  EXPECT_FALSE(metrics_.cache_hit);
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
