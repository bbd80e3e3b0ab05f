/*
 * Checks cursor paging over several libraries at once: the merge order, resuming from a cursor,
 * refusing cursors that do not fit, and closing sources after a failure. The fixture builds three
 * overlapping libraries, opens them as one aggregator and sends five search modes through one
 * helper, so a single check can cover them all. A page's next_cursor goes into the following call;
 * a default cursor both starts a query and marks its end. A limit of 0 gives the whole result,
 * which is the reference for the small pages. Further tests cover the key encoding, file name
 * splitting and a stub shard that fails in mid-stream.
 */
#include <gtest/gtest.h>

#include "zodoriduvi/multilib/keyset.h"
#include "zodoriduvi/multilib/testlib_test.h"
#include "zodoriduvi/multilib/v2file_shard.h"

namespace zodoriduvi::multilib {
namespace {

using testing::BuildLibrary;
using testing::TreeSource;
using V = std::vector<std::string>;

// "library:path", "/" after directories.
std::string Show(const Candidate& c) {
  return c.id.library_id + ":" + c.path + (c.is_dir ? "/" : "");
}

void Fill(TreeSource& t, int variant) {
  t.File("a.txt", 10, 100);
  t.File("b", 1, 300);
  t.Dir("a", 500);
  t.File("a/x.txt", 3, 300);
  t.File("a/photo.jpg", 7, 200);
  t.File("report.pdf", 4, 250);
  if (variant == 1) {
    t.File("z/report.txt", 2, 300);
    t.File("b.txt", 9, 100);
  }
  if (variant == 2) {
    t.Dir("abc", 100);
    t.File("abc/archive.tar.gz", 8, 400);
  }
}

enum Mode { kPrefix, kContains, kRegex, kExtension, kTimeline };

class PagingTest : public testing::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    // Library l1 gets variant 0 and scope photos, l2 variant 1 and docs, l3 variant 2 and music.
    // Expected results below rely on this pairing.
    for (int i = 0; i < 3; ++i) {
      TreeSource t;
      Fill(t, i);
      entries_.push_back(
          BuildLibrary(root(), "l" + std::to_string(i + 1), kScopes[i], t));
    }
    agg_ = Open(entries_);
    ASSERT_TRUE(agg_);
  }

  // Runs one page of a fixed query per mode, so two calls with the same mode differ only in limit
  // and cursor. That matters because a cursor is refused by a query other than its own.
  base::Result<CandidatePage> Page(Aggregator& a, Mode m, int limit,
                                   const PageCursor& cursor) {
    cold::SNameQueryOptions o;
    o.limit = limit;
    switch (m) {
      case kPrefix:
        return a.PrefixCandidatesPage("a", o, cursor);
      case kContains:
        return a.ContainsCandidatesPage("a", o, cursor);
      case kRegex:
        return a.RegexCandidatesPage("^[a-r]", o, cursor);
      case kExtension:
        return a.ExtensionCandidatesPage(".txt", o, cursor);
      // The timeline takes its own options type, so the limit has to be set again here.
      case kTimeline: {
        cold::TimelineQueryOptions t;
        t.limit = limit;
        return a.TimelineCandidatesPage("", t, cursor);
      }
    }
    return CandidatePage();
  }

  // Every page of `limit` items, concatenated.
  V AllPages(Aggregator& a, Mode m, int limit) {
    V out;
    PageCursor cursor;
    // The bound turns a cursor that makes no progress into a test failure instead of an endless
    // loop. The three trees declare 22 entries in all (6 + 8 + 8), so 100 pages are ample even at
    // one item per page.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = Page(a, m, limit, cursor);
      EXPECT_TRUE(page) << (page ? "" : page.error().Message());
      if (!page) break;
      EXPECT_LE(page->items.size(), static_cast<size_t>(limit));
      for (const Candidate& c : page->items) out.push_back(Show(c));
      // The items are appended before this check, since the last page can carry items along with
      // its default cursor.
      if (page->next_cursor == PageCursor()) return out;
      cursor = page->next_cursor;
    }
    ADD_FAILURE() << "no last page";
    return out;
  }

  static constexpr const char* kScopes[3] = {"photos", "docs", "music"};
  std::vector<LibraryManifestEntry> entries_;
  AggregatorPtr agg_;
};

TEST_F(PagingTest, UnlimitedPagesFollowThePathOrderThenLibrary) {
  // The prefix applies to the last part of a path: a/x.txt and a/photo.jpg are not expected
  // although they lie under a, while abc/archive.tar.gz matches by its own name.
  auto page = Page(*agg_, kPrefix, 0, PageCursor());
  ASSERT_TRUE(page) << page.error().Message();
  V got;
  for (const Candidate& c : page->items) got.push_back(Show(c));
  // Files of a directory, then its subdirectories, then their contents; one
  // path from several libraries by library id.
  EXPECT_EQ(got, (V{"l1:a.txt", "l2:a.txt", "l3:a.txt", "l1:a/", "l2:a/",
                    "l3:a/", "l3:abc/", "l3:abc/archive.tar.gz"}));
  EXPECT_EQ(page->next_cursor, PageCursor());

  auto timeline = Page(*agg_, kTimeline, 0, PageCursor());
  ASSERT_TRUE(timeline);
  ASSERT_GE(timeline->items.size(), 3u);
  // Its time of 400 beats every other file. The directory a has 500 in each library and still does
  // not come first.
  EXPECT_EQ(Show(timeline->items[0]), "l3:abc/archive.tar.gz");
  // Equal times in path order: b before a/x.txt, then by library.
  EXPECT_EQ(Show(timeline->items[1]), "l1:b");
  EXPECT_EQ(Show(timeline->items[2]), "l2:b");
}

// A limit of 1 puts a page break between any two neighbours, including one path held by two
// libraries, so resuming has to tell libraries apart as well as paths. Limits 2 and 3 move the
// breaks to other places.
TEST_F(PagingTest, PagesConcatenatedEqualOneUnlimitedPage) {
  for (Mode m : {kPrefix, kContains, kRegex, kExtension, kTimeline}) {
    auto whole = Page(*agg_, m, 0, PageCursor());
    ASSERT_TRUE(whole) << whole.error().Message();
    V want;
    for (const Candidate& c : whole->items) want.push_back(Show(c));
    // Two empty results would compare equal and prove nothing, so each mode must find something.
    ASSERT_FALSE(want.empty()) << m;
    for (int limit = 1; limit <= 3; ++limit) {
      EXPECT_EQ(AllPages(*agg_, m, limit), want)
          << "mode " << m << " limit " << limit;
    }
  }
}

// The limit is not part of what ties a cursor to its query, so a caller may change the page size
// between pages.
TEST_F(PagingTest, CursorOfOnePageSizeResumesAnother) {
  auto first = Page(*agg_, kContains, 2, PageCursor());
  ASSERT_TRUE(first);
  auto second = Page(*agg_, kContains, 5, first->next_cursor);
  ASSERT_TRUE(second) << second.error().Message();
  auto whole = Page(*agg_, kContains, 0, PageCursor());
  ASSERT_TRUE(whole);
  // The first page took items 0 and 1, so the five compared items are 2 to 6 of the whole result,
  // which needs at least seven.
  ASSERT_GE(whole->items.size(), 7u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Show(second->items[i]), Show(whole->items[i + 2]));
  }
}

// A full page alone does not mean that more follows. The trees hold eight .txt files (2 + 4 + 2):
// a limit of 8 must end without a cursor, while 7 leaves one item over and must return one.
TEST_F(PagingTest, ExactlyFullLastPageHasNoCursor) {
  auto whole = Page(*agg_, kExtension, 0, PageCursor());
  ASSERT_TRUE(whole);
  const int n = static_cast<int>(whole->items.size());
  auto full = Page(*agg_, kExtension, n, PageCursor());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->items.size(), static_cast<size_t>(n));
  EXPECT_EQ(full->next_cursor, PageCursor());
  auto short_page = Page(*agg_, kExtension, n - 1, PageCursor());
  ASSERT_TRUE(short_page);
  EXPECT_NE(short_page->next_cursor, PageCursor());
}

TEST_F(PagingTest, ForeignAndStaleCursorsAreRefused) {
  auto first = Page(*agg_, kPrefix, 1, PageCursor());
  ASSERT_TRUE(first);
  const PageCursor cursor = first->next_cursor;

  // Same aggregator, text and limit, but another kind of search: the kind counts towards the query
  // hash.
  auto other_query = Page(*agg_, kContains, 1, cursor);
  ASSERT_FALSE(other_query);
  EXPECT_EQ(other_query.error().Message(),
            "bad page cursor: query hash mismatch");
  EXPECT_TRUE(base::Is(other_query.error(), kErrBadPageCursor));

  // Here the query is unchanged and only the scope is narrower, so the scope counts towards the
  // hash too.
  auto scoped = agg_->Scope("photos");
  ASSERT_TRUE(scoped);
  auto other_scope = Page(**scoped, kPrefix, 1, cursor);
  ASSERT_FALSE(other_scope);
  EXPECT_EQ(other_scope.error().Message(),
            "bad page cursor: query hash mismatch");

  // Only the position inside one shard is damaged. The query hash still matches, so the refusal
  // comes from decoding the shard's own cursor.
  PageCursor garbled = cursor;
  garbled.shards[0].cursor = "not json";
  auto bad = Page(*agg_, kPrefix, 1, garbled);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad page cursor: invalid keyset cursor");
  EXPECT_TRUE(base::Is(bad.error(), kErrBadPageCursor));

  // The first library republished: same tree, next generation.
  TreeSource t;
  Fill(t, 0);
  std::vector<LibraryManifestEntry> republished = entries_;
  // The last argument is the new generation. The error below is the stale one and not a hash
  // mismatch, so generations are compared apart from the query hash, and a caller can tell an
  // outdated cursor from a wrong one.
  republished[0] = BuildLibrary(root(), "l1", "photos", t, 2);
  auto agg2 = Open(republished);
  ASSERT_TRUE(agg2);
  auto stale = Page(*agg2, kPrefix, 1, cursor);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "stale page cursor: generation mismatch");
  EXPECT_TRUE(base::Is(stale.error(), kErrStalePageCursor));
}

TEST_F(PagingTest, ScopedPagesCarryVirtualPaths) {
  auto scoped = agg_->Scope("music");
  ASSERT_TRUE(scoped);
  V got;
  PageCursor cursor;
  while (true) {
    auto page = Page(**scoped, kPrefix, 1, cursor);
    ASSERT_TRUE(page) << page.error().Message();
    // The path is taken without Show: a directory's scoped path already ends in "/", whereas an
    // unscoped one gets its slash from Show.
    for (const Candidate& c : page->items) got.push_back(c.path);
    if (page->next_cursor == PageCursor()) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(got, (V{"/music/a.txt", "/music/a/", "/music/abc/",
                    "/music/abc/archive.tar.gz"}));
  // The unpaged form keeps library paths.
  cold::SNameQueryOptions o;
  auto unpaged = (*scoped)->PrefixCandidates("a", o);
  ASSERT_TRUE(unpaged);
  ASSERT_FALSE(unpaged->empty());
  for (const Candidate& c : *unpaged) EXPECT_FALSE(c.path.starts_with("/"));
}

// The spellings of the directory must be brought to one form before the query is hashed, or the
// cursor made with "a" would be refused for "/a/". Each library has a/x.txt, so a first page of
// one item leaves more to fetch and its cursor is a real one.
TEST_F(PagingTest, NameSearchDirectoryFormsShareOneCursor) {
  cold::SNameQueryOptions o;
  o.limit = 1;
  o.dir = "a";
  auto first = agg_->ContainsCandidatesPage("x", o, PageCursor());
  ASSERT_TRUE(first) << first.error().Message();
  for (const char* dir : {"/a", "/a/", " a "}) {
    o.dir = dir;
    auto next = agg_->ContainsCandidatesPage("x", o, first->next_cursor);
    EXPECT_TRUE(next) << dir << ": " << next.error().Message();
  }
}

TEST(KeysetTest, KeysAndTheirParts) {
  Candidate dir;
  dir.id = {"lib", 3, "cold", "a"};
  dir.path = "a";
  dir.is_dir = true;
  dir.mod_time = 5;
  const std::string name_key = FilenameCandidateKey(dir);
  // The key is "name:", the path with a directory's slash, then library id, tier and local id,
  // each after a zero byte. The generation 3 is left out. The length is given because the literal
  // holds zero bytes: 5 + 2 + 1 + 3 + 1 + 4 + 1 + 1 = 18.
  EXPECT_EQ(name_key, std::string("name:a/\0lib\0cold\0a", 18));
  EXPECT_EQ(PathFromKeysetKey(name_key), "a/");
  // Without a zero byte to end the path, the key yields no path.
  EXPECT_EQ(PathFromKeysetKey("name:x"), "");
  const std::string time_key = TimelineCandidateKey(dir);
  // The time is stored inverted as 16 hex digits, so newer items sort first in ascending order: 5
  // becomes ...fffa, and 6 would be ...fff9, which sorts before it.
  EXPECT_EQ(time_key.substr(0, 21), "time:fffffffffffffffa");
  // Decoding undoes the inversion and gives the path without the directory slash, unlike the path
  // from a name key.
  EXPECT_EQ(TimelineResumeFromKeysetKey(time_key),
            (std::pair<uint64_t, std::string>{5, "a"}));
  // "zz" is not a hex number, so the result falls back to time 0 and no path, even though a path
  // follows.
  EXPECT_EQ(TimelineResumeFromKeysetKey(std::string("time:zz\0a\0", 10)),
            (std::pair<uint64_t, std::string>{0, ""}));

  // A file b sorts before the directory a/ in the path order.
  Candidate b = dir;
  b.path = "b";
  b.is_dir = false;
  b.id.local_id = "b";
  EXPECT_TRUE(CandidatePathLess(b, dir));
  // Keys are compared by path order, not as raw bytes, where "a/" would sort before "b". The
  // comparison is strict, so a key does not come after itself and the item a cursor names is not
  // delivered twice.
  EXPECT_TRUE(CandidateKeyAfter(name_key, FilenameCandidateKey(b)));
  EXPECT_FALSE(CandidateKeyAfter(name_key, name_key));

  // Text without a known key field means a start from the beginning, not an error.
  for (const char* text : {"", "{}", "{\"other\":1}"}) {
    auto k = DecodeKeysetCursor(text);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(*k, "");
  }
  // Keys come back byte for byte, also from names that are not UTF-8.
  for (const std::string& key :
       {name_key, std::string("name:caf\xe9\0l\0cold\0caf\xe9", 21)}) {
    auto enc = EncodeKeysetCursor(key);
    ASSERT_TRUE(enc);
    auto dec = DecodeKeysetCursor(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, key);
    auto cenc = EncodeCleanupKeysetCursor("", key);
    ASSERT_TRUE(cenc);
    auto cdec = DecodeCleanupKeysetCursor(*cenc);
    ASSERT_TRUE(cdec);
    EXPECT_EQ(cdec->second, key);
    EXPECT_EQ(cdec->first, "");
  }
  // A raw key that is present but cannot be decoded is an error, unlike an absent one.
  EXPECT_FALSE(DecodeKeysetCursor("{\"lastKeyRaw\":\"!\"}"));
}

}  // namespace
}  // namespace zodoriduvi::multilib

namespace zodoriduvi::multilib {
namespace {

// A shard whose name source fails after its first candidate: the page
// fails and every source opened for it is closed.
class FailingSnapshot final : public ShardSnapshot,
                              public FilenameCandidateSourceSnapshot {
 public:
  // The log is borrowed and shared by all the snapshots of a test, so it must outlive them.
  FailingSnapshot(std::string lib, bool fail, std::vector<std::string>* log)
      : lib_(std::move(lib)), fail_(fail), log_(log) {}
  class Source final : public CandidateSource {
   public:
    // Holds a plain pointer to its snapshot, which must therefore stay alive until the source is
    // closed.
    Source(const FailingSnapshot* s) : s_(s) {}
    // Logs each call, so a source closed twice shows up as an extra entry.
    base::Error Close() override {
      s_->log_->push_back("close " + s_->lib_);
      return {};
    }
    base::Result<bool> Next(Candidate* out) override {
      // The counter rises before the check, so a failing source still delivers f1 and breaks on
      // its second call. A working one delivers f1, f2 and f3 and then reports its end.
      if (++n_ > 1 && s_->fail_) return base::Fail(base::NewError("disk gone"));
      if (n_ > 3) return false;
      *out = Candidate();
      out->id = {s_->lib_, 1, "cold", "f" + std::to_string(n_)};
      out->path = "f" + std::to_string(n_);
      return true;
    }

   private:
    const FailingSnapshot* s_;
    int n_ = 0;
  };
  // Each call makes a new source with its own counter and hands it to the caller, who has to close
  // it. The text and options play no part.
  base::Result<CandidateSourcePtr> PrefixCandidateSource(
      std::string_view, const cold::SNameQueryOptions&) const override {
    return CandidateSourcePtr(new Source(this));
  }
  base::Result<CandidateSourcePtr> FilenameContainsCandidateSource(
      std::string_view, const cold::SNameQueryOptions&) const override {
    return CandidateSourcePtr(new Source(this));
  }
  base::Result<CandidateSourcePtr> RegexCandidateSource(
      std::string_view, const cold::SNameQueryOptions&) const override {
    return CandidateSourcePtr(new Source(this));
  }
  base::Result<CandidateSourcePtr> ExtensionCandidateSource(
      std::string_view, const cold::SNameQueryOptions&) const override {
    return CandidateSourcePtr(new Source(this));
  }
  base::Result<cold::CleanupView> CleanupView(
      std::string_view, const cold::CleanupQueryOptions&) const override {
    return cold::CleanupView();
  }
// The list forms are pure virtual in the base and must exist. They return nothing, so items seen
// in a page can only come from a Source.
#define NO_LIST(Name)                                                    \
  base::Result<std::vector<Candidate>> Name(                             \
      std::string_view, const cold::SNameQueryOptions&) const override { \
    return std::vector<Candidate>();                                     \
  }
  NO_LIST(ContainsCandidates)
  NO_LIST(ExtensionCandidates)
  NO_LIST(PrefixCandidates)
  NO_LIST(RegexCandidates)
#undef NO_LIST
  base::Result<std::vector<Candidate>> TimelineCandidates(
      std::string_view, const cold::TimelineQueryOptions&) const override {
    return std::vector<Candidate>();
  }

 private:
  std::string lib_;
  bool fail_;
  std::vector<std::string>* log_;
};

// Equal paths go by library id, so a page of two would hold f1 of a and f1 of b. The error from b
// must fail the whole page rather than return what was already collected.
TEST(PagingFailureTest, ASourceFailingMidPageFailsThePageAndClosesAll) {
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Shard>> shards;
  for (auto [lib, fail] : {std::pair{"a", false}, {"b", true}, {"c", false}}) {
    auto s = std::make_shared<Shard>();
    s->library_id = lib;
    s->generation = 1;
    s->snapshot = std::make_shared<FailingSnapshot>(lib, fail, &log);
    shards.push_back(s);
  }
  AggregatorPtr agg = Aggregator::FromShards(shards);
  cold::SNameQueryOptions o;
  o.limit = 2;
  auto page = agg->PrefixCandidatesPage("f", o, PageCursor());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "disk gone");
  // Sorting leaves the order of closing open, while the comparison still demands exactly one close
  // per source.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (V{"close a", "close b", "close c"}));
  // Without the failing shard the same pages succeed.
  shards.erase(shards.begin() + 1);
  // The remaining snapshots write to the same log, so the earlier entries must go before closes
  // are counted again.
  log.clear();
  auto ok = Aggregator::FromShards(shards)->PrefixCandidatesPage("f", o,
                                                                 PageCursor());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->items.size(), 2u);
  EXPECT_EQ(log.size(), 2u);
}

// The last dot splits the name, but a leading dot belongs to the stem. Files are lowercased; a
// directory keeps its case and has no extension, so Photos.2021 stays whole.
TEST(V2FileNamePartsTest, StemAndExtension) {
  struct Case {
    std::string path;
    bool is_dir;
    std::string stem, ext;
  } cases[] = {
      {"a/Photo.JPG", false, "photo", ".jpg"},
      {"archive.tar.gz", false, "archive.tar", ".gz"},
      {".bashrc", false, ".bashrc", ""},
      {"README", false, "readme", ""},
      {"a.", false, "a", "."},
      {"x/Photos.2021", true, "Photos.2021", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V2FileNameParts(c.path, c.is_dir),
              (std::pair<std::string, std::string>{c.stem, c.ext}))
        << c.path;
  }
  EXPECT_EQ(V2FileDir("/"), "");
  EXPECT_EQ(V2FileDir("/a/b"), "a/b");
  EXPECT_EQ(V2FileDir("a"), "a");
}

}  // namespace
}  // namespace zodoriduvi::multilib
