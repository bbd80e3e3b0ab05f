#include "zodoriduvi/overlay/overlay.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"

namespace zodoriduvi::overlay {
namespace {

using cold::testing::FixtureItem;
using V = std::vector<std::string>;

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  void TearDown() override {
    if (hot_) {
      EXPECT_FALSE(hot_->Close());
    }
  }
  // Opens a generation of these cold items and an empty hot store.
  void Build(const std::vector<FixtureItem>& items) {
    const std::string dir = tmp_->path() + "/cold";
    ASSERT_FALSE(cold::testing::WriteFixture(dir, items));
    auto c = cold::OpenSnapshot(dir, "lib", 4);
    ASSERT_TRUE(c) << c.error().Message();
    cold_ = std::move(*c);
    auto h = hot::Store::Open(tmp_->path() + "/hot");
    ASSERT_TRUE(h) << h.error().Message();
    hot_ = std::move(*h);
    auto ov = Snapshot::Open(cold_.get(), hot_.get());
    ASSERT_TRUE(ov);
    ov_.emplace(*ov);
  }
  void Up(const std::string& path, uint64_t mod_time = 1, bool deleted = false,
          uint64_t size = 1) {
    hot::Metadata m;
    m.path = path;
    m.is_dir = path.ends_with('/');
    m.mod_time = mod_time;
    m.deleted = deleted;
    m.size = size;
    ASSERT_FALSE(hot_->Upsert(m));
  }

  std::optional<base::TempDir> tmp_;
  std::unique_ptr<cold::Snapshot> cold_;
  std::unique_ptr<hot::Store> hot_;
  std::optional<Snapshot> ov_;
};

// "path kind" per result.
template <typename T>
V Tagged(const base::Result<std::vector<T>>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  V out;
  if (r) {
    for (const auto& e : *r) out.push_back(e.path + " " + e.id.kind);
  }
  return out;
}

template <typename Src>
V Drain(base::Result<Src> src) {
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  V out;
  if (!src) return out;
  Candidate c;
  while (true) {
    auto more = (*src)->Next(&c);
    EXPECT_TRUE(more) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    out.push_back(c.path + " " + c.id.kind);
  }
  EXPECT_FALSE((*src)->Close());
  return out;
}

const std::vector<FixtureItem> kItems = {
    {"/a/", 0, 10},
    {"/a/x", 5, 20},
    {"/a/y", 6, 30},
    {"/a/b/", 0, 10},
    {"/a/b/z", 7, 40},
    {"/ab", 8, 50},
    {"/report1.txt", 100, 60},
    {"/report2.txt", 200, 70},
};

TEST(OverlayOpen, MissingStores) {
  EXPECT_EQ(Snapshot::Open(nullptr, nullptr).error().Message(),
            "missing cold snapshot");
  EXPECT_EQ(ResultOf({{}, "/docs/sub/", "", "", true}).name, "sub/");
  EXPECT_EQ(ResultOf({{}, "/docs/a.txt"}).name, "a.txt");
  // On equal paths the cold candidate comes first.
  Candidate c{{"lib", 1, "cold", "3"}, "/a"};
  Candidate h{{"lib", 1, "hot", "/a"}, "/a"};
  EXPECT_TRUE(CandidatePathLess(c, h));
  EXPECT_FALSE(CandidatePathLess(h, c));
}

TEST_F(OverlayTest, EmptyHotStoreGivesTheColdItems) {
  Build(kItems);
  EXPECT_EQ(Tagged(ov_->ListDir("/a")),
            (V{"/a/x cold", "/a/y cold", "/a/b/ cold"}));
  EXPECT_EQ(Tagged(ov_->PrefixCandidates("rep", {})),
            (V{"/report1.txt cold", "/report2.txt cold"}));
  EXPECT_EQ(Drain(ov_->ContainsCandidateSource("rep", {})),
            (V{"/report1.txt cold", "/report2.txt cold"}));
  auto tl = ov_->TimelineCandidates("modtime", {});
  ASSERT_TRUE(tl);
  EXPECT_EQ(tl->size(), kItems.size());
  // The hot store's materialised timeline names its category exactly.
  EXPECT_EQ(ov_->TimelineCandidates("", {}).error().Message(),
            "unsupported hot timeline category \"\"");
}

TEST_F(OverlayTest, MaskAndReplacement) {
  Build(kItems);
  Up("/a/b/", 1, true);      // hides /a/b/ and /a/b/z
  Up("/a/x", 1, true);       // hides exactly /a/x
  Up("/a/y", 99, false, 3);  // replaces the cold /a/y
  Up("/a/new", 98, false, 2);
  Up("/a/b/late", 97);  // under a deleted directory
  EXPECT_EQ(Tagged(ov_->ListDir("/a")), (V{"/a/new hot", "/a/y hot"}));
  EXPECT_EQ(Tagged(ov_->ListDir("/")), (V{"/ab cold", "/report1.txt cold",
                                          "/report2.txt cold", "/a/ cold"}));
  auto list = ov_->ListDir("/a");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->back().id, (GlobalItemID{"lib", 4, "hot", "/a/y"}));
  EXPECT_EQ(list->back().size, 3u);

  // Streaming searches and timelines see the hot record in place of the
  // cold one.
  EXPECT_EQ(Drain(ov_->ExtensionCandidateSource("", {})),
            (V{"/ab cold", "/report1.txt cold", "/report2.txt cold", "/a/ cold",
               "/a/new hot", "/a/y hot"}));
  EXPECT_EQ(Drain(ov_->TimelineCandidateSource("", {})),
            (V{"/a/y hot", "/a/new hot", "/report2.txt cold",
               "/report1.txt cold", "/ab cold", "/a/ cold"}));
  cold::TimelineQueryOptions in_a;
  in_a.dir = "/a";
  EXPECT_EQ(Tagged(ov_->TimelineCandidates("modtime", in_a)),
            (V{"/a/y hot", "/a/new hot", "/a/ cold"}));
  EXPECT_EQ(Drain(ov_->TimelineCandidateSource("", in_a)),
            (V{"/a/y hot", "/a/new hot", "/a/ cold"}));

  // Materialised: the hot page brings /a/y only when it holds it.
  EXPECT_EQ(Tagged(ov_->ContainsCandidates("y", {})), (V{"/a/y hot"}));
  cold::SNameQueryOptions one;
  one.limit = 1;
  EXPECT_EQ(Tagged(ov_->ExtensionCandidates("", one)), (V{"/ab cold"}));
}

TEST_F(OverlayTest, StreamingRefill) {
  // Four matching cold paths; the hot store deletes the first two.
  Build({{"/repa", 1, 1}, {"/repb", 1, 1}, {"/repc", 1, 1}, {"/repd", 1, 1}});
  Up("/repa", 1, true);
  Up("/repb", 1, true);
  cold::SNameQueryOptions o;
  o.limit = 2;
  auto src = ov_->PrefixCandidateSource("rep", o);
  ASSERT_TRUE(src);
  Candidate c;
  V got;
  while (*(*src)->Next(&c)) got.push_back(c.path);
  EXPECT_EQ(got, (V{"/repc", "/repd"}));
  const FilenameSourceStats st = (*src)->Stats();
  EXPECT_EQ(st.cold_refill_count, 1);
  EXPECT_EQ(st.candidates_emitted, 2);
  EXPECT_EQ(st.cold.items_scanned, 8);  // each page drains the plan
  EXPECT_EQ(st.cold.candidates_emitted, 4);
  // The hot frontier was full of tombstones: it refills once, then ends.
  EXPECT_EQ(st.hot_refill_count, 1);
  EXPECT_EQ(st.refill_count, 2);
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE(*(*src)->Next(&c));

  // A materialised search whose first Limit cold candidates are hidden
  // returns what the hot page has (nothing here), without refilling.
  EXPECT_TRUE(Tagged(ov_->PrefixCandidates("rep", o)).empty());
}

TEST_F(OverlayTest, HotExtensionPagesRefillWhenFull) {
  Build({{"/cold.txt", 1, 1}});
  for (const char* p :
       {"/h1.txt", "/h2.txt", "/h3.txt", "/h4.txt", "/h5.txt"}) {
    Up(p);
  }
  cold::SNameQueryOptions o;
  o.limit = 2;
  EXPECT_EQ(Drain(ov_->ExtensionCandidateSource(".txt", o)),
            (V{"/cold.txt cold", "/h1.txt hot"}));
  o.limit = 4;
  o.after_path = "/cold.txt";
  EXPECT_EQ(Drain(ov_->ExtensionCandidateSource(".txt", o)),
            (V{"/h1.txt hot", "/h2.txt hot", "/h3.txt hot", "/h4.txt hot"}));
  o.limit = 0;
  EXPECT_EQ(Drain(ov_->ExtensionCandidateSource(".txt", o)).size(), 5u);
}

TEST_F(OverlayTest, HotPagesRefillPastMaskedRecords) {
  Build({{"/cold.txt", 1, 1}});
  // The first hot page holds two files under a deleted directory: both are
  // masked, the page was full, so the hot side asks for the next one.
  Up("/m/", 1, true);
  Up("/m/h1.txt");
  Up("/m/h2.txt");
  Up("/n/h3.txt");
  Up("/n/h4.txt");
  cold::SNameQueryOptions o;
  o.limit = 2;
  o.after_path = "/cold.txt";
  auto src = ov_->ExtensionCandidateSource(".txt", o);
  ASSERT_TRUE(src);
  Candidate c;
  V got;
  while (*(*src)->Next(&c)) got.push_back(c.path);
  EXPECT_EQ(got, (V{"/n/h3.txt", "/n/h4.txt"}));
  EXPECT_EQ((*src)->Stats().hot_refill_count, 1);
  EXPECT_EQ((*src)->Stats().cold_refill_count, 0);
  EXPECT_FALSE((*src)->Close());
}

TEST_F(OverlayTest, CleanupView) {
  std::vector<FixtureItem> items = {{"/d/", 0, 1}};
  for (int i = 0; i < 8; ++i) {
    items.push_back({"/d/f" + std::to_string(i), uint64_t(10 * (i + 1)), 1});
  }
  Build(items);
  auto v = ov_->CleanupView("/d", {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->entries.size(), 8u);
  EXPECT_EQ(v->top_files.size(), 5u);  // TopFileLimit 0 gives 5

  Up("/d/f7", 1, true);              // the largest file goes
  Up("/d/f6", 1, false, 1);          // replaced: a hot entry of size 1
  Up("/d/hot", 1, false, 65);        // a new entry
  Up("/d/sub/", 1, false, 0);        // a new directory
  Up("/d/sub/deep", 1, false, 500);  // below it: not an entry, not a top file
  cold::CleanupQueryOptions o;
  o.limit = 3;
  o.top_file_limit = 3;
  v = ov_->CleanupView("/d", o);
  ASSERT_TRUE(v);
  V got;
  for (const auto& e : v->entries) {
    got.push_back(e.path + ":" + std::to_string(e.size) + " " + e.id.kind);
  }
  EXPECT_EQ(got, (V{"/d/hot:65 hot", "/d/f5:60 cold", "/d/f4:50 cold"}));
  EXPECT_EQ(v->entries[0].index, 0u);
  got.clear();
  for (const auto& h : v->top_files) got.push_back(h.path);
  EXPECT_EQ(got, (V{"/d/f5", "/d/f4", "/d/f3"}));

  // A cursor drops hot entries too.
  o = {};
  o.after_entry_size = 60;
  o.after_entry_path = "/d/f5";
  o.top_file_limit = -1;
  v = ov_->CleanupView("/d", o);
  ASSERT_TRUE(v);
  got.clear();
  for (const auto& e : v->entries) got.push_back(e.path);
  EXPECT_EQ(got, (V{"/d/f4", "/d/f3", "/d/f2", "/d/f1", "/d/f0", "/d/f6",
                    "/d/sub/"}));
  EXPECT_EQ(v->top_files.size(), 6u);
}

}  // namespace
}  // namespace zodoriduvi::overlay
