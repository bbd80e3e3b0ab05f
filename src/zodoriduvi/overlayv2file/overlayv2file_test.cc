#include "zodoriduvi/overlayv2file/overlayv2file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"
#include "zodoriduvi/coldv2file/timeline.h"
#include "zodoriduvi/cursor.h"

namespace zodoriduvi::overlayv2file {
namespace {

using coldv2file::testing::BuildTree;
using coldv2file::testing::TreeSource;

// "path" or "path/", with "*" after hot items.
std::string Show(const Item& it) {
  return pathorder::MarkerPath(it.path, it.kind) +
         (it.source == kSourceHot ? "*" : "");
}

std::vector<std::string> Drain(base::Result<std::unique_ptr<Source>> src,
                               std::vector<Item>* items = nullptr) {
  std::vector<std::string> out;
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  if (!src) return out;
  Item it;
  while (true) {
    auto more = (*src)->Next(&it);
    EXPECT_TRUE(more) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    out.push_back(Show(it));
    if (items) items->push_back(it);
  }
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE((*src)->Close());
  return out;
}

using V = std::vector<std::string>;

class OverlayTest : public coldv2file::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tree_.Dir("a", 100);
    tree_.File("a/x", 20, 300);
    tree_.File("a/y", 5, 200);
    tree_.File("a/photo.jpg", 7, 250);
    tree_.Dir("a/d", 150);
    tree_.File("a/d/f", 3, 400);
    tree_.File("a/d/g.jpg", 9, 100);
    tree_.File("a/e", 1, 50);
    tree_.File("b.jpg", 30, 500);
    BuildTree(dir_, tree_);
    auto cold = coldv2file::OpenSnapshot(dir_);
    ASSERT_TRUE(cold);
    cold_ = std::move(*cold);
    auto hot = hotv2::Open(tmp_->path() + "/hot.v2.leveldb", false);
    ASSERT_TRUE(hot) << hot.error().Message();
    hot_ = std::move(*hot);
  }
  void TearDown() override {
    EXPECT_FALSE(hot_.Close());
    EXPECT_FALSE(cold_->Close());
  }
  void Upsert(std::string path, pathorder::Kind kind, uint64_t size,
              uint64_t mtime) {
    ASSERT_FALSE(hot_.Upsert({std::move(path), kind, size, mtime, 0644}));
  }
  Snapshot View() const { return Snapshot(cold_.get(), &hot_); }

  TreeSource tree_;
  std::unique_ptr<coldv2file::Snapshot> cold_;
  hotv2::Store hot_;
};

TEST_F(OverlayTest, EmptyHotStoreGivesTheColdView) {
  Snapshot v = View();
  std::vector<Item> items;
  EXPECT_EQ(Drain(v.ListDirSource("a", {}), &items),
            (V{"a/e", "a/photo.jpg", "a/x", "a/y", "a/d/"}));
  for (const Item& it : items) EXPECT_EQ(it.source, "cold-v2-file");
  EXPECT_EQ(Drain(v.ExtensionSource("JPG", {})),
            (V{"b.jpg", "a/photo.jpg", "a/d/g.jpg"}));
  // The timeline leaves directories out.
  EXPECT_EQ(
      Drain(v.TimelineSource({})),
      (V{"b.jpg", "a/d/f", "a/x", "a/photo.jpg", "a/y", "a/d/g.jpg", "a/e"}));
  EXPECT_EQ(Drain(v.ContainsSource("", {.limit = 2})).size(), 2u);
  EXPECT_EQ(Drain(v.ContainsSource("", {.limit = 0})).size(), 9u);
  Snapshot none;
  auto src = none.ListDirSource("", {});
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(), "overlayv2file: missing cold or hot store");
  EXPECT_FALSE(Snapshot(cold_.get(), nullptr).Cleanup("", {}));
}

TEST_F(OverlayTest, HotSideWinsAndTombstonesHide) {
  Upsert("a/x", 0, 99, 999);         // replaces the cold file
  Upsert("a/x", 1, 0, 10);           // a directory of the same name beside it
  Upsert("a/new.jpg", 0, 10, 260);   // new
  ASSERT_FALSE(hot_.Delete("a/d"));  // exact: hides a/d, not a/d/f
  ASSERT_FALSE(hot_.DeleteSubtree("a/e"));  // subtree at a file's path
  Upsert("a/e/under", 0, 1, 1);             // hidden by the subtree tombstone
  Snapshot v = View();
  std::vector<Item> items;
  EXPECT_EQ(Drain(v.ListDirSource("a", {}), &items),
            (V{"a/new.jpg*", "a/photo.jpg", "a/x*", "a/y", "a/x/*"}));
  EXPECT_EQ(items[2].size, 99u);
  EXPECT_EQ(items[2].mod_time, 999u);
  // Key order: the files of a, then its directories, then their contents.
  EXPECT_EQ(Drain(v.ContainsSource("", {})),
            (V{"b.jpg", "a/", "a/new.jpg*", "a/photo.jpg", "a/x*", "a/y",
               "a/x/*", "a/d/f", "a/d/g.jpg"}));
  EXPECT_EQ(Drain(v.ExtensionSource("jpg", {.dir = "a"})),
            (V{"a/new.jpg*", "a/photo.jpg", "a/d/g.jpg"}));
  // The limit is applied once, after merging; pages resume on both sides.
  EXPECT_EQ(Drain(v.ContainsSource("", {.limit = 3})),
            (V{"b.jpg", "a/", "a/new.jpg*"}));
  EXPECT_EQ(
      Drain(v.ContainsSource("", {.after_path = "a/new.jpg", .limit = 3})),
      (V{"a/photo.jpg", "a/x*", "a/y"}));
  // Timeline: the upsert moves a/x to its new time, handed out once.
  EXPECT_EQ(Drain(v.TimelineSource({})),
            (V{"a/x*", "b.jpg", "a/d/f", "a/new.jpg*", "a/photo.jpg", "a/y",
               "a/d/g.jpg"}));
  // An upsert whose time leaves the window removes the file.
  EXPECT_EQ(
      Drain(v.TimelineSource({.before = 600})),
      (V{"b.jpg", "a/d/f", "a/new.jpg*", "a/photo.jpg", "a/y", "a/d/g.jpg"}));

  // An upsert of the directory replaces its subtree tombstone.
  ASSERT_FALSE(hot_.DeleteSubtree("a/d"));
  EXPECT_EQ(Drain(v.ListDirSource("a/d", {})), V{});
  Upsert("a/d", 1, 0, 150);
  EXPECT_EQ(Drain(v.ListDirSource("a/d", {})), (V{"a/d/f", "a/d/g.jpg"}));
}

TEST_F(OverlayTest, ResumeAfterADirectoryOnlyTheHotStoreHolds) {
  Upsert("a/c", 1, 0, 10);  // a directory named before d and after the files
  Snapshot v = View();
  // Resuming after the directory a/c: the cold files of a (a/e .. a/y)
  // come before it and are not handed out again.
  EXPECT_EQ(Drain(v.ContainsSource("", {.after_path = "a/c"})),
            (V{"a/d/", "a/d/f", "a/d/g.jpg"}));
}

// A file the cold side delivered resumes right after itself as the
// look-up through the cold index would tell, unless the hot side holds a
// directory of its path.
TEST_F(OverlayTest, AColdFileResumesRightAfterItself) {
  Upsert("a/y", 1, 0, 10);
  Snapshot v = View();
  std::vector<Item> items;
  Drain(v.ContainsSource("", {}), &items);
  int cold_files = 0;
  for (const Item& it : items) {
    if (it.source == kSourceHot || pathorder::IsDirKind(it.kind)) continue;
    ++cold_files;
    auto told = v.ResumesRightAfter(it.path, it.kind);
    auto known = v.ResumesRightAfter(it.path, it.kind, true);
    ASSERT_TRUE(told && known) << it.path;
    EXPECT_EQ(*known, *told) << it.path;
    EXPECT_EQ(*known, it.path != "a/y") << it.path;
  }
  EXPECT_EQ(cold_files, 7);
}

TEST_F(OverlayTest, PagesAcrossBothSidesLoseAndRepeatNothing) {
  for (int i = 0; i < 12; ++i) {
    Upsert(fmt::format("a/h{:02d}", i), 0, i, 100 + i);
  }
  ASSERT_FALSE(hot_.Delete("a/y"));
  Snapshot v = View();
  const V all = Drain(v.ContainsSource("", {}));
  V got;
  std::string after;
  while (true) {
    std::vector<Item> items;
    V page =
        Drain(v.ContainsSource("", {.after_path = after, .limit = 4}), &items);
    if (page.empty()) break;
    got.insert(got.end(), page.begin(), page.end());
    after = pathorder::MarkerPath(items.back().path, items.back().kind);
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(all.size(), 9u + 12 - 1);
}

// Equal sizes in the path order with kinds: a directory's files before its
// subdirectories. A resume path marked with "/" is a directory; an unmarked
// one names whichever entry has that path.
class CleanupTieTest : public coldv2file::testing::TempDirTest {};

TEST_F(CleanupTieTest, EqualSizesResumeInThePathOrder) {
  TreeSource tree;
  tree.Dir("a", 1, 0);
  tree.File("b", 0, 1);
  BuildTree(dir_, tree);
  auto cold = coldv2file::OpenSnapshot(dir_);
  ASSERT_TRUE(cold);
  auto hot = hotv2::Open(tmp_->path() + "/hot.v2.leveldb", false);
  ASSERT_TRUE(hot);
  ASSERT_FALSE(hot->Upsert({"c", pathorder::kKindDir, 0, 1, 0755}));
  ASSERT_FALSE(hot->Upsert({"d", pathorder::kKindFile, 0, 1, 0644}));
  Snapshot v(cold->get(), &*hot);
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    V got;
    CleanupOptions o{.limit = 1};
    for (int round = 0; round < 10; ++round) {
      auto view = v.Cleanup("", o);
      ASSERT_TRUE(view) << view.error().Message();
      if (view->entries.empty()) break;
      const Item& last = view->entries.back().item;
      got.push_back(Show(last));
      o.after_entry_size = last.size;
      o.after_entry_path =
          marked ? pathorder::MarkerPath(last.path, last.kind) : last.path;
    }
    EXPECT_EQ(got, (V{"b", "d*", "a/", "c/*"}));
  }
  EXPECT_FALSE(hot->Close());
  EXPECT_FALSE((*cold)->Close());
}

TEST_F(OverlayTest, CleanupView) {
  Upsert("a/new", 0, 10, 1);
  Upsert("a/photo.jpg", 0, 2, 1);    // a cold top file replaced by the hot one
  ASSERT_FALSE(hot_.Delete("a/d"));  // exact: the directory entry stays
  Snapshot v = View();
  auto view = v.Cleanup("a", {});
  ASSERT_TRUE(view);
  V entries;
  for (const CleanupEntry& e : view->entries) {
    entries.push_back(Show(e.item) + "@" + std::to_string(e.item.size));
    if (e.item.source == kSourceHot) {
      EXPECT_EQ(e.index, 0u);
    }
  }
  EXPECT_EQ(entries, (V{"a/d/@4096", "a/x@20", "a/new*@10", "a/y@5",
                        "a/photo.jpg*@2", "a/e@1"}));
  V tops;
  for (const CleanupHint& h : view->top_files) tops.push_back(Show(h.item));
  // Hot upserts never enter the top files; the replaced cold file is gone.
  EXPECT_EQ(tops, (V{"a/x", "a/d/g.jpg", "a/y", "a/d/f", "a/e"}));

  auto resumed =
      v.Cleanup("a", {.after_entry_size = 10, .after_entry_path = "a/new"});
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->entries.size(), 3u);
  EXPECT_EQ(resumed->entries[0].item.path, "a/y");

  auto limited = v.Cleanup("", {.limit = 1, .top_file_limit = -1});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->entries.size(), 1u);
  EXPECT_EQ(limited->top_files.size(), 6u);  // every cold file but photo.jpg

  ASSERT_FALSE(hot_.DeleteSubtree("a/d"));
  auto hidden = v.Cleanup("a", {.top_file_limit = -1});
  ASSERT_TRUE(hidden);
  for (const auto& e : hidden->entries) EXPECT_NE(e.item.path, "a/d");
  for (const auto& e : hidden->top_files) {
    EXPECT_FALSE(e.item.path.starts_with("a/d/"));
  }
}

// Stored names are exact, so the paths a page hands back (its resume point,
// the listing or scope directory) must be too: trimming them would resume
// after " b" at "b", or scope "x " to "x", and a page ending at "b " would
// come back forever.
class ExactPathPagingTest : public coldv2file::testing::TempDirTest {
 protected:
  struct Name {
    std::string path;
    pathorder::Kind kind;
    uint64_t size;
    uint64_t mtime;
  };
  // Blank-edged, tab-holding names and their trimmed twins, with equal
  // sizes and times so that cursors tie on everything but the path.
  static std::vector<Name> Names() {
    std::vector<Name> n;
    for (std::string dir : {"x", "x ", " x", "x\t"}) {
      n.push_back({dir, pathorder::kKindDir, 0, 3000});
      for (std::string leaf : {" a", " b", "a", "b", "b ", "\tb", "b\t"}) {
        n.push_back({dir + "/" + leaf, pathorder::kKindFile, 7, 1000});
      }
    }
    // A blank name is a name, not "no cursor".
    for (std::string leaf : {" ", "\t", " a", " b", "a", "b", "b "}) {
      n.push_back({leaf, pathorder::kKindFile, 7, 1000});
    }
    return n;
  }
  // Where the names live: all cold, all hot, or split between the two.
  enum class Side { kCold, kHot, kSplit };

  void Build(Side side) {
    coldv2file::testing::TreeSource tree;
    int i = 0;
    std::vector<Name> hot;
    for (const Name& n : Names()) {
      const bool to_hot =
          side == Side::kHot || (side == Side::kSplit &&
                                 n.kind != pathorder::kKindDir && i++ % 2 == 0);
      if (to_hot) {
        hot.push_back(n);
      } else if (pathorder::IsDirKind(n.kind)) {
        tree.Dir(n.path, n.mtime);
      } else {
        tree.File(n.path, n.size, n.mtime);
      }
    }
    if (side != Side::kCold) {
      // The cold index leaves names holding 0x01 out; the hot store keeps
      // them.
      hot.push_back({"x /c\x01", pathorder::kKindFile, 7, 1000});
      hot.push_back(
          {"\x01"
           "d",
           pathorder::kKindFile, 7, 1000});
    }
    BuildTree(dir_, tree);
    auto cold = coldv2file::OpenSnapshot(dir_);
    ASSERT_TRUE(cold) << cold.error().Message();
    cold_ = std::move(*cold);
    auto store = hotv2::Open(tmp_->path() + "/hot.v2.leveldb", false);
    ASSERT_TRUE(store) << store.error().Message();
    hot_ = std::move(*store);
    for (const Name& n : hot) {
      ASSERT_FALSE(hot_.Upsert({n.path, n.kind, n.size, n.mtime, 0644}));
    }
  }
  void TearDown() override {
    EXPECT_FALSE(hot_.Close());
    if (cold_) {
      EXPECT_FALSE(cold_->Close());
    }
    cold_.reset();
  }
  Snapshot View() const { return Snapshot(cold_.get(), &hot_); }

  // Reads pages of `page` items until one comes back empty; `open` gets the
  // last item of the previous page (nullptr for the first).
  template <typename Open>
  static V Pages(Open open) {
    V got;
    std::optional<Item> last;
    for (int round = 0; round < 200; ++round) {
      std::vector<Item> items;
      V page = Drain(open(last ? &*last : nullptr), &items);
      if (page.empty()) return got;
      got.insert(got.end(), page.begin(), page.end());
      last = items.back();
    }
    ADD_FAILURE() << "paging never ends";
    return got;
  }

  std::unique_ptr<coldv2file::Snapshot> cold_;
  hotv2::Store hot_;
};

TEST_F(ExactPathPagingTest, PagesConcatenatedEqualTheUnpagedAnswer) {
  for (Side side : {Side::kCold, Side::kHot, Side::kSplit}) {
    SCOPED_TRACE(static_cast<int>(side));
    TearDown();
    tmp_.reset();
    SetUp();
    Build(side);
    Snapshot v = View();
    for (int64_t page : {1, 2, 3}) {
      SCOPED_TRACE(page);
      // Name searches, the whole library and one scope.
      for (std::string dir : {"", "x ", " x", "x\t"}) {
        SCOPED_TRACE("dir=" + dir);
        const V all = Drain(v.ContainsSource("", {.dir = dir}));
        EXPECT_EQ(Pages([&](const Item* last) {
                    return v.ContainsSource(
                        "", {.after_path = last ? pathorder::MarkerPath(
                                                      last->path, last->kind)
                                                : "",
                             .dir = dir,
                             .limit = page});
                  }),
                  all);
        if (!dir.empty()) {
          for (const std::string& p : all) EXPECT_TRUE(p.starts_with(dir));
        }
      }
      // Listings.
      for (std::string dir : {"", "x", "x ", " x", "x\t"}) {
        SCOPED_TRACE("list=" + dir);
        const V all = Drain(v.ListDirSource(dir, {}));
        EXPECT_EQ(Pages([&](const Item* last) {
                    return v.ListDirSource(
                        dir,
                        {.after_path = last ? last->path : "", .limit = page});
                  }),
                  all);
      }
      // The timeline: every file ties on its time, so the path decides.
      for (std::string dir : {"", "x "}) {
        SCOPED_TRACE("timeline=" + dir);
        const V all = Drain(v.TimelineSource({.dir = dir}));
        EXPECT_EQ(Pages([&](const Item* last) {
                    return v.TimelineSource(
                        {.limit = page,
                         .dir = dir,
                         .after_mod_time = last ? last->mod_time : 0,
                         .after_path = last ? last->path : ""});
                  }),
                  all);
      }
    }
    // Cleanup: entries and top files page on their own cursors; every size
    // ties, so the path decides.
    for (auto [dir, page] : {std::pair<std::string, int64_t>{"", 1},
                             {"", 2},
                             {"x ", 1},
                             {"x ", 3}}) {
      SCOPED_TRACE("cleanup=" + dir + " page " + std::to_string(page));
      auto whole = v.Cleanup(dir, {.top_file_limit = -1});
      ASSERT_TRUE(whole) << whole.error().Message();
      V all_entries, all_tops, entries, tops;
      for (const auto& e : whole->entries) all_entries.push_back(Show(e.item));
      for (const auto& e : whole->top_files) all_tops.push_back(Show(e.item));
      CleanupOptions o{.limit = page, .top_file_limit = page};
      for (int round = 0; round < 100; ++round) {
        auto view = v.Cleanup(dir, o);
        ASSERT_TRUE(view) << view.error().Message();
        if (view->entries.empty() && view->top_files.empty()) break;
        for (const auto& e : view->entries) entries.push_back(Show(e.item));
        for (const auto& e : view->top_files) tops.push_back(Show(e.item));
        if (!view->entries.empty()) {
          o.after_entry_size = view->entries.back().item.size;
          o.after_entry_path = view->entries.back().item.path;
        } else {
          o.limit = -1;  // no more entries: stop asking for them
          o.after_entry_size = 0;
          o.after_entry_path = "\xff";
        }
        if (!view->top_files.empty()) {
          o.after_top_file_size = view->top_files.back().item.size;
          o.after_top_file_path = view->top_files.back().item.path;
        }
      }
      EXPECT_EQ(entries, all_entries);
      EXPECT_EQ(tops, all_tops);
    }
  }
}

TEST_F(ExactPathPagingTest, BlankEdgedDirectoriesAreTheirOwnScope) {
  for (Side side : {Side::kCold, Side::kHot}) {
    SCOPED_TRACE(static_cast<int>(side));
    TearDown();
    tmp_.reset();
    SetUp();
    Build(side);
    Snapshot v = View();
    const V leaves{" a", " b", "\tb", "a", "b", "b\t", "b "};
    auto under = [&](const std::string& dir, V extra = {}) {
      V out;
      for (const std::string& l : leaves) out.push_back(dir + "/" + l);
      for (std::string& e : extra) out.push_back(std::move(e));
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return pathorder::Compare(a, 0, b, 0) < 0;
      });
      if (side == Side::kHot) {
        for (std::string& s : out) s += "*";
      }
      return out;
    };
    EXPECT_EQ(Drain(v.ListDirSource("x ", {})),
              under("x ", side == Side::kHot ? V{"x /c\x01"} : V{}));
    EXPECT_EQ(Drain(v.ListDirSource("x", {})), under("x"));
    EXPECT_EQ(Drain(v.TimelineSource({.dir = "x\t"})), under("x\t"));
    // A blank directory scope names a directory "  ", not the whole
    // library: nothing here is called that.
    EXPECT_EQ(Drain(v.ContainsSource("", {.dir = "  "})), V{});
    EXPECT_EQ(Drain(v.ListDirSource("  ", {})), V{});
    auto view = v.Cleanup(" x", {.top_file_limit = -1});
    ASSERT_TRUE(view);
    V tops;
    for (const auto& e : view->top_files) tops.push_back(Show(e.item));
    EXPECT_EQ(tops.size(), side == Side::kCold ? leaves.size() : 0u);
    for (const auto& e : view->entries) {
      EXPECT_TRUE(e.item.path.starts_with(" x/")) << e.item.path;
    }
    EXPECT_EQ(view->entries.size(), leaves.size());
  }
}

// A page's resume path travels inside the opaque page cursor, which binds it
// to the query and the generation: another query's cursor or one from before
// a rebuild is refused before the overlay is asked for anything.
TEST_F(OverlayTest, PageCursorsCarryTheResumePath) {
  Snapshot v = View();
  std::vector<Item> first;
  Drain(v.ContainsSource("", {.limit = 3}), &first);
  const std::string hash = QueryHash("contains", {{"text", ""}});
  PageCursor c{hash, "path", {"lib"}, {{"lib", 7, first.back().path, false}}};
  auto text = EncodePageCursor(c);
  ASSERT_TRUE(text);
  auto back = DecodePageCursor(*text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(ValidatePageCursor(hash, "path", {{"lib", 7}}, *back));
  EXPECT_EQ(Drain(v.ContainsSource(
                "", {.after_path = back->shards[0].cursor, .limit = 3})),
            (V{"a/photo.jpg", "a/x", "a/y"}));

  const std::string other = QueryHash("contains", {{"text", "x"}});
  base::Error foreign = ValidatePageCursor(other, "path", {{"lib", 7}}, *back);
  EXPECT_TRUE(base::Is(foreign, kErrBadPageCursor)) << foreign.Message();
  base::Error stale = ValidatePageCursor(hash, "path", {{"lib", 8}}, *back);
  EXPECT_TRUE(base::Is(stale, kErrStalePageCursor)) << stale.Message();
  EXPECT_FALSE(DecodePageCursor("not a cursor!"));
}

}  // namespace
}  // namespace zodoriduvi::overlayv2file
