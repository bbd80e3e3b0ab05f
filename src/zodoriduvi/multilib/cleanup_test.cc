/*
 * Checks that cleanup listings run by falling size, then by path order, and that cutting them into
 * pages neither drops nor repeats a row. The fixture builds three small libraries full of size
 * ties and opens them as one aggregator. Its tests follow next_cursor from page to page and
 * compare the joined rows with one unlimited page, also after hot changes. Others ask for scoped
 * paths, hand back a foreign or damaged cursor, or compare keyset keys with no library at all.
 */
#include <gtest/gtest.h>

#include "zodoriduvi/multilib/keyset.h"
#include "zodoriduvi/multilib/testlib_test.h"

namespace zodoriduvi::multilib {
namespace {

using testing::BuildLibrary;
using testing::TreeSource;
using V = std::vector<std::string>;

// Ties everywhere: two directories and two files of one size whose byte
// order differs from the path order ("photos-2/" < "photos/" as bytes), an
// empty directory a and an empty file b (b before a/ in the path order).
void Fill(TreeSource& t, uint64_t extra) {
  t.Dir("photos", 1, 7);
  t.File("photos/x.jpg", 5, 1);
  t.Dir("photos-2", 1, 7);
  t.File("photos-2/y.jpg", 5, 1);
  t.Dir("a", 1, 0);
  t.File("b", 0, 1);
  t.File("big.iso", 100 + extra, 1);
}

// Adds the "/" from the flag alone, without looking at the path, so a directory whose path already
// ends in a slash shows two, as in "l1:/docs//=164".
std::string ShowEntry(const cold::CleanupEntry& e) {
  return e.id.library_id + ":" + e.path + (e.is_dir ? "/" : "") + "=" +
         std::to_string(e.size);
}
std::string ShowHint(const cold::CleanupHint& h) {
  return h.id.library_id + ":" + h.path + "=" + std::to_string(h.size);
}

class CleanupTest : public testing::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    const char* scopes[] = {"docs", "music", "photos"};
    for (int i = 0; i < 3; ++i) {
      TreeSource t;
      // Only l2 gets no extra, so its big.iso has 100 bytes against 150 in l1 and l3. Merged
      // listings therefore hold both rows that differ by size and rows that tie across libraries.
      Fill(t, i == 1 ? 0 : 50);
      entries_.push_back(
          BuildLibrary(root(), "l" + std::to_string(i + 1), scopes[i], t));
    }
    agg_ = Open(entries_);
    ASSERT_TRUE(agg_);
  }

  // All pages of (limit, top limit) as (entries, top files).
  std::pair<V, V> AllPages(Aggregator& a, const std::string& dir, int limit,
                           int top_limit) {
    std::pair<V, V> out;
    PageCursor cursor;
    cold::CleanupQueryOptions o;
    o.limit = limit;
    o.top_file_limit = top_limit;
    // The bound turns a cursor that never ends into a test failure instead of a hang. The longest
    // listing here has 15 entries, so even pages of one row stay far below 100.
    for (int guard = 0; guard < 100; ++guard) {
      auto page = a.CleanupViewPage(dir, o, cursor);
      EXPECT_TRUE(page) << (page ? "" : page.error().Message());
      // EXPECT_TRUE does not stop the function, so the loop has to leave before a failed page is
      // dereferenced.
      if (!page) break;
      for (const auto& e : page->view.entries)
        out.first.push_back(ShowEntry(e));
      for (const auto& h : page->view.top_files) {
        out.second.push_back(ShowHint(h));
      }
      // A default cursor marks the end. One cursor carries both lists, so the walk goes on while
      // either the entries or the top files have rows left.
      if (page->next_cursor == PageCursor()) return out;
      cursor = page->next_cursor;
    }
    ADD_FAILURE() << "no last page";
    return out;
  }

  std::vector<LibraryManifestEntry> entries_;
  AggregatorPtr agg_;
};

TEST_F(CleanupTest, OneOrderEverywhere) {
  auto sub = agg_->SelectLibrary("l2");
  ASSERT_TRUE(sub);
  auto whole = AllPages(**sub, "", 0, -1);
  // Entries are the direct children of the directory. Within size 7, photos/ precedes photos-2/
  // although '-' is the smaller byte, and within size 0 the file b precedes the directory a/.
  EXPECT_EQ(whole.first, (V{"l2:big.iso=100", "l2:photos/=7", "l2:photos-2/=7",
                            "l2:b=0", "l2:a/=0"}));
  // Top files come from the whole tree below the directory, so photos/x.jpg appears here while the
  // entries stop at photos/.
  EXPECT_EQ(whole.second, (V{"l2:big.iso=100", "l2:photos/x.jpg=5",
                             "l2:photos-2/y.jpg=5", "l2:b=0"}));
}

TEST_F(CleanupTest, PagesConcatenatedEqualOneUnlimitedPage) {
  const auto want = AllPages(*agg_, "", 0, -1);
  // Three libraries with five root entries and four files each. Fixing the counts first keeps the
  // comparisons below from passing on short or empty lists.
  ASSERT_EQ(want.first.size(), 15u);
  ASSERT_EQ(want.second.size(), 12u);
  for (int limit = 1; limit <= 3; ++limit) {
    // The two limits vary separately so that one list runs out before the other: 15 entries at
    // limit 3 fill 5 pages, while 12 files at limit 1 need 12.
    for (int top = 1; top <= 3; ++top) {
      EXPECT_EQ(AllPages(*agg_, "", limit, top), want)
          << "limit " << limit << " top " << top;
    }
  }
  // The unpaged merge agrees.
  cold::CleanupQueryOptions o;
  o.top_file_limit = -1;
  auto unpaged = agg_->CleanupView("", o);
  ASSERT_TRUE(unpaged);
  V entries;
  for (const auto& e : unpaged->entries) entries.push_back(ShowEntry(e));
  EXPECT_EQ(entries, want.first);
}

TEST_F(CleanupTest, HotEntriesOfEqualSizeResumeExactly) {
  // A library of its own: the pinned views of the fixture hold the others.
  TreeSource t;
  Fill(t, 50);
  LibraryManifestEntry lib = BuildLibrary(root(), "l1", "hot", t, 9);
  const std::string manifest = root() + "/library_manifest.json";
  ASSERT_FALSE(WriteManifestCommitted(manifest, 2, {lib}).error);
  auto opened = Aggregator::OpenManifest(manifest);
  ASSERT_TRUE(opened) << opened.error().Message();
  AggregatorPtr agg = *opened;
  open_.push_back(agg);
  // Each new row ties with built ones: photos-3 at size 7, c and d at size 0. The order must
  // interleave them by path, so d follows b and c/ follows a/.
  auto applied =
      agg->ApplyHotMutations("l1", {{"upsert", "c", true, 0, 1, 0755},
                                    {"upsert", "d", false, 0, 1, 0644},
                                    {"upsert", "photos-3", true, 7, 1, 0755}});
  ASSERT_TRUE(applied) << applied.error().Message();
  const auto want = AllPages(*agg, "", 0, -1);
  EXPECT_EQ(want.first,
            (V{"l1:big.iso=150", "l1:photos/=7", "l1:photos-2/=7",
               "l1:photos-3/=7", "l1:b=0", "l1:d=0", "l1:a/=0", "l1:c/=0"}));
  // Short pages put breaks inside the runs of equal size, where a resume by size alone would lose
  // or repeat rows.
  for (int limit = 1; limit <= 3; ++limit) {
    EXPECT_EQ(AllPages(*agg, "", limit, 1), want) << limit;
  }
}

TEST_F(CleanupTest, VirtualRootAndScopedPages) {
  cold::CleanupQueryOptions o;
  auto root_page = agg_->ScopedCleanupViewPage("/", o, PageCursor());
  ASSERT_TRUE(root_page);
  V got;
  for (const auto& e : root_page->view.entries) {
    got.push_back(ShowEntry(e));
    EXPECT_EQ(e.id.kind, "virtual");
    EXPECT_EQ(e.mode, 0x80000000u);
  }
  // Sized by the root's entries: 150 + 7 + 7 + 0 + 0.
  EXPECT_EQ(got, (V{"l1:/docs//=164", "l3:/photos//=164", "l2:/music//=114"}));
  EXPECT_TRUE(root_page->view.top_files.empty());
  EXPECT_EQ(root_page->next_cursor, PageCursor());

  o.limit = 1;
  o.top_file_limit = 1;
  // This listing is a single file, so with both limits at 1 the first page already holds
  // everything.
  auto scoped = agg_->ScopedCleanupViewPage("/music/photos", o, PageCursor());
  ASSERT_TRUE(scoped) << scoped.error().Message();
  ASSERT_EQ(scoped->view.entries.size(), 1u);
  EXPECT_EQ(scoped->view.entries[0].path, "/music/photos/x.jpg");
  // The one entry and the one top file fit: this is the last page.
  EXPECT_EQ(scoped->next_cursor, PageCursor());
  auto two = agg_->ScopedCleanupViewPage("/music/", o, PageCursor());
  ASSERT_TRUE(two);
  ASSERT_EQ(two->view.entries.size(), 1u);
  EXPECT_EQ(two->view.entries[0].path, "/music/big.iso");
  // The cursor was issued for "/music/" and is accepted for "/music": the trailing slash does not
  // change the query that a cursor is bound to.
  auto rest = agg_->ScopedCleanupViewPage("/music", o, two->next_cursor);
  ASSERT_TRUE(rest) << rest.error().Message();
  ASSERT_EQ(rest->view.entries.size(), 1u);
  EXPECT_EQ(rest->view.entries[0].path, "/music/photos/");
  EXPECT_EQ(rest->view.top_files[0].path, "/music/photos/x.jpg");

  auto first = agg_->CleanupViewPage("", o, PageCursor());
  ASSERT_TRUE(first);
  // The options are the same and only the directory differs, which is enough for the cursor to be
  // refused.
  auto other_dir = agg_->CleanupViewPage("photos", o, first->next_cursor);
  ASSERT_FALSE(other_dir);
  EXPECT_EQ(other_dir.error().Message(),
            "bad page cursor: query hash mismatch");
  PageCursor garbled = first->next_cursor;
  // Directory and options still match, so the request gets past the query check and fails on this
  // shard's text, which is not a JSON object.
  garbled.shards[1].cursor = "[";
  auto bad = agg_->CleanupViewPage("", o, garbled);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "bad page cursor: invalid cleanup keyset cursor");
}

TEST(CleanupKeyTest, SizeKeysCompareInThePageOrder) {
  cold::CleanupEntry dir{{"l", 1, "cold", "photos"}, 0, "photos", true, 7};
  cold::CleanupEntry dir2{{"l", 1, "cold", "photos-2"}, 0, "photos-2", true, 7};
  cold::CleanupEntry big{{"l", 1, "cold", "z"}, 0, "z", false, 8};
  EXPECT_TRUE(CleanupEntryLess(dir, dir2));
  // Plain byte order would say the opposite, since "photos-2/" sorts below "photos/" as bytes. The
  // key comparison has to follow CleanupEntryLess instead.
  EXPECT_TRUE(CandidateKeyAfter(CleanupEntryKey(dir2), CleanupEntryKey(dir)));
  EXPECT_FALSE(CandidateKeyAfter(CleanupEntryKey(dir), CleanupEntryKey(dir2)));
  EXPECT_TRUE(CandidateKeyAfter(CleanupEntryKey(dir), CleanupEntryKey(big)));
  // The path comes back with the directory mark that the key builder added, not as the bare
  // "photos" of the entry.
  EXPECT_EQ(CleanupResumeFromKeysetKey(CleanupEntryKey(dir)),
            (std::pair<uint64_t, std::string>{7, "photos/"}));
  // There is no NUL to end the number field, so the key cannot be read and the result is zero with
  // an empty path.
  EXPECT_EQ(CleanupResumeFromKeysetKey("size:nothex"),
            (std::pair<uint64_t, std::string>{0, ""}));
}

}  // namespace
}  // namespace zodoriduvi::multilib
