// A manifest naming one first-format library and one index-file library,
// opened through the legacy readers: real cold files written by the test
// fixture writer, a real hot store and a real index-file generation.
#include "zodoriduvi/multilib/v1_shard.h"

#include <gtest/gtest.h>

#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/hot/hot.h"
#include "zodoriduvi/multilib/testlib_test.h"

namespace zodoriduvi::multilib {
namespace {

using testing::BuildLibrary;
using testing::TreeSource;
using V = std::vector<std::string>;

class V1ShardTest : public testing::LibTest {
 protected:
  // Library "old" (first format, scope "old") beside "new" (index files,
  // scope "new"); returns the manifest path.
  std::string MakeLibraries() {
    TreeSource t;
    t.File("notes.txt", 4, 300);
    t.Dir("docs", 100);
    t.File("docs/plan.txt", 9, 250);
    LibraryManifestEntry fresh = BuildLibrary(root(), "new", "new", t);

    const std::string gen = root() + "/old/2";
    EXPECT_FALSE(cold::testing::WriteFixture(gen + "/cold",
                                             {{"/docs/", 0, 100},
                                              {"/docs/report.txt", 30, 500},
                                              {"/docs/gone.txt", 5, 400},
                                              {"/docs/big.iso", 900, 50},
                                              {"/a.txt", 7, 450}}));
    {
      // The hot store already holds a change: a tombstone.
      auto h = hot::Store::Open(gen + "/hot");
      EXPECT_TRUE(h);
      if (h) {
        EXPECT_FALSE(
            (*h)->Upsert({"/docs/gone.txt", "", "", false, 0, 0, 0, true}));
        EXPECT_FALSE((*h)->Close());
      }
    }
    LibraryManifestEntry old;
    old.library_id = "old";
    old.generation = 2;
    old.cold_dir = "old/2/cold";
    old.hot_dir = "old/2/hot";
    old.scope = "old";
    const std::string manifest = root() + "/library_manifest.json";
    EXPECT_FALSE(WriteManifestCommitted(manifest, 2, {old, fresh}).error);
    return manifest;
  }
};

V Keyed(const std::vector<Candidate>& items) {
  V out;
  for (const Candidate& c : items) {
    out.push_back(c.id.library_id + " " + c.id.kind + " " + c.path);
  }
  return out;
}

TEST_F(V1ShardTest, ManifestOpensBothFormats) {
  auto opened = Aggregator::OpenManifest(MakeLibraries());
  ASSERT_TRUE(opened) << opened.error().Message();
  AggregatorPtr agg = *opened;
  open_.push_back(agg);
  ASSERT_EQ(agg->shards().size(), 2u);

  auto st = agg->RuntimeStatus({});
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].cold_format, "cold-v1");
  EXPECT_EQ(st[0].hot_format, "hot-v1");
  EXPECT_EQ(st[0].item_count, 5u);
  EXPECT_EQ(st[1].cold_format, "cold-v2-file");
  EXPECT_EQ(st[1].hot_format, "hot-v2");

  // Pages of 2 merge both libraries in path order, then library id (the
  // index-file library gives its paths without the leading "/").
  V all;
  PageCursor cursor;
  cold::SNameQueryOptions o;
  o.limit = 2;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = agg->ExtensionCandidatesPage(".txt", o, cursor);
    ASSERT_TRUE(page) << page.error().Message();
    for (const std::string& k : Keyed(page->items)) all.push_back(k);
    if (page->next_cursor == PageCursor{}) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(all, (V{"old cold /a.txt", "new cold notes.txt",
                    "new cold docs/plan.txt", "old cold /docs/report.txt"}));

  // The first-format library lists through its scope, with its directory
  // size and without the tombstoned file.
  auto list = agg->ListDir("/old/docs");
  ASSERT_TRUE(list) << list.error().Message();
  V paths;
  for (const DirEntry& e : *list) paths.push_back(e.path);
  EXPECT_EQ(paths, (V{"/old/docs/big.iso", "/old/docs/report.txt"}));

  // The timeline pages through the streaming overlay source.
  cold::TimelineQueryOptions t;
  t.limit = 3;
  auto tl = agg->TimelineCandidatesPage("", t, {});
  ASSERT_TRUE(tl) << tl.error().Message();
  EXPECT_EQ(Keyed(tl->items), (V{"old cold /docs/report.txt", "old cold /a.txt",
                                 "new cold notes.txt"}));

  auto cleanup = agg->CleanupView("/docs", {});
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  ASSERT_EQ(cleanup->entries.size(), 3u);
  EXPECT_EQ(cleanup->entries[0].path, "/docs/big.iso");
  EXPECT_EQ(cleanup->entries[0].size, 900u);
  EXPECT_EQ(cleanup->top_files.size(), 3u);

  // Changes to the first-format library go through its hot store; the
  // count is the store's record count.
  auto stats = agg->ApplyHotMutations(
      "old", {{"upsert", "/docs/new.txt", false, 12, 600, 0644},
              {"delete-exact", "/a.txt", false, 0, 0, 0}});
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->item_count, 3u);
  all.clear();
  auto page = agg->ExtensionCandidatesPage(".txt", {}, {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Keyed(page->items),
            (V{"new cold notes.txt", "old hot /docs/new.txt",
               "new cold docs/plan.txt", "old cold /docs/report.txt"}));
}

TEST_F(V1ShardTest, DamagedFirstFormatFilesFailTheOpen) {
  const std::string manifest = MakeLibraries();
  ASSERT_FALSE(base::WriteFile(root() + "/old/2/cold/time.bin", "short"));
  auto opened = Aggregator::OpenManifest(manifest);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "open cold snapshot for library \"old\": time index too small");
}

}  // namespace
}  // namespace zodoriduvi::multilib
