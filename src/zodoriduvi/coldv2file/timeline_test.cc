// Timeline and cleanup lists.
#include "zodoriduvi/coldv2file/timeline.h"

#include <fmt/format.h>

#include "base/files.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildFlags;
using testing::BuildTree;
using testing::OpenTree;
using testing::TreeSource;

// One listed item cut down to its path and the value the list is sorted by: the time for the
// timeline, the size for cleanup. The defaulted equality lets a test compare whole lists at once.
struct Row {
  std::string path;
  uint64_t value;
  bool operator==(const Row&) const = default;
};
// googletest picks this up to print a failing row as path@value, such as a/x@500, instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.path << "@" << r.value;
}

// Drains one timeline query into rows. A failed open records a test failure and returns an empty
// list, so the caller's own checks still run.
std::vector<Row> Timeline(const Snapshot& s, TimelineQueryOptions o) {
  std::vector<Row> out;
  auto src = OpenTimelineSource(&s, o);
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  if (!src) return out;
  TimelineItem it;
  while (true) {
    auto more = (*src)->Next(&it);
    EXPECT_TRUE(more);
    // An error and a normal end both stop here. Only the error has failed the expectation above,
    // and the short circuit keeps a failed result from being dereferenced.
    if (!more || !*more) break;
    EXPECT_EQ(it.mod_time, it.item.mod_time);
    // MarkerPath gives directories a trailing slash, so the directory a is listed as "a/" and the
    // file a/x stays as it is.
    out.push_back(
        {pathorder::MarkerPath(it.entry.path, it.entry.kind), it.mod_time});
  }
  // The second Close must also report no error, so closing twice has to stay allowed.
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE((*src)->Close());
  return out;
}

// Drains one cleanup query as Timeline does. With `top` set it reads the list of files by size,
// otherwise the direct entries of `dir`; each list takes its own cursor fields from `o`.
std::vector<Row> Cleanup(const Snapshot& s, const std::string& dir,
                         CleanupQueryOptions o, bool top) {
  std::vector<Row> out;
  auto src = top ? OpenCleanupTopFileSource(&s, dir, o)
                 : OpenCleanupEntrySource(&s, dir, o);
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  if (!src) return out;
  CleanupItem it;
  while (true) {
    auto more = (*src)->Next(&it);
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    EXPECT_EQ(it.size, it.item.size);
    out.push_back(
        {pathorder::MarkerPath(it.entry.path, it.entry.kind), it.size});
  }
  EXPECT_FALSE((*src)->Close());
  return out;
}

// Equal times and sizes in many places, so that cursors land inside runs
// of equal values.
void Tree(TreeSource& t) {
  // The argument orders differ: Dir takes the time and then the size, File the size and then the
  // time. So a has time 500 and size 4096, while a/x has size 100 and time 500.
  t.Dir("a", 500, 4096);
  t.Dir("a/sub", 300, 4096);
  t.Dir("b", 100, 4096);
  t.Dir("b/many", 100, 4096);
  t.File("a/x", 100, 500);
  t.File("a/y", 100, 300);
  t.File("a/sub/z", 20, 500);
  t.File("a/sub/w", 100, 200);
  t.File("b/c", 5, 500);
  t.File("top", 100, 300);
  // Forty files with one size and one time make a run longer than any page used below. With the
  // six files above there are 46 files.
  for (int i = 0; i < 40; ++i) t.File(fmt::format("b/many/f{:02d}", i), 7, 250);
}

class ListsTest : public testing::TempDirTest {};

TEST_F(ListsTest, TimelineOrderWindowScopeAndCursor) {
  TreeSource tree;
  Tree(tree);
  BuildFlags flags;
  flags.run_size = 5;  // many runs
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  auto all = Timeline(*s, {});
  ASSERT_EQ(all.size(), tree.All().size());
  EXPECT_EQ(all[0], (Row{"a/", 500}));   // directories are listed too
  EXPECT_EQ(all[1], (Row{"a/x", 500}));  // equal times in path order
  // Path order is not plain byte order: a directory's own files come before the contents of its
  // subdirectories, so a/x precedes a/sub/z although "a/s" is the smaller text.
  EXPECT_EQ(all[2], (Row{"a/sub/z", 500}));
  EXPECT_EQ(all[3], (Row{"b/c", 500}));
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i - 1].value, all[i].value);

  // Window: strictly between.
  auto win = Timeline(*s, {.before = 500, .after = 250});
  for (const Row& r : win) {
    EXPECT_LT(r.value, 500u);
    EXPECT_GT(r.value, 250u);
  }
  // Both bounds are exclusive. The four rows at 500 and the forty files at 250 sit on the bounds
  // and drop out, which leaves the three rows at 300.
  EXPECT_EQ(win,
            (std::vector<Row>{{"top", 300}, {"a/y", 300}, {"a/sub/", 300}}));

  // Scope: the directory itself and everything below; a file alone.
  auto scoped = Timeline(*s, {.dir = "a/sub/"});
  EXPECT_EQ(scoped, (std::vector<Row>{
                        {"a/sub/z", 500}, {"a/sub/", 300}, {"a/sub/w", 200}}));
  EXPECT_EQ(Timeline(*s, {.dir = "a/x"}), (std::vector<Row>{{"a/x", 500}}));
  // The leading space counts as part of the name. A scope that matches nothing opens without error
  // and lists nothing.
  EXPECT_EQ(Timeline(*s, {.dir = " a/sub"}), std::vector<Row>{});  // exact
  EXPECT_EQ(Timeline(*s, {.dir = "/"}).size(), all.size());

  // Cursor: resumes after (time, path); the time alone repeats that time.
  auto after = Timeline(*s, {.after_mod_time = 500, .after_path = "b/c"});
  EXPECT_EQ(after.front(), (Row{"top", 300}));
  // Four rows have time 500 and b/c is the last of them in path order, so exactly four are
  // skipped.
  EXPECT_EQ(after.size(), all.size() - 4);
  // 500 is the newest time, so repeating that time brings back the whole list. A path without a
  // time, as in the next check, does not move the start either.
  EXPECT_EQ(Timeline(*s, {.after_mod_time = 500}).size(), all.size());
  EXPECT_EQ(Timeline(*s, {.after_path = "b/c"}).size(), all.size());
  // A cursor path that is gone resumes where it would sort.
  auto gone = Timeline(*s, {.after_mod_time = 500, .after_path = "a/zz"});
  // a/zz would sort among the files of a, after a/x and before the contents of a/sub. The rows a/
  // and a/x are skipped and a/sub/z comes next.
  EXPECT_EQ(gone.front(), (Row{"a/sub/z", 500}));
  EXPECT_EQ(Timeline(*s, {.limit = 2}).size(), 2u);

  // Pages of 3 across runs of equal times: nothing lost, nothing repeated.
  for (const std::string scope : {"", "b", "a"}) {
    std::vector<Row> want = Timeline(*s, {.dir = scope});
    std::vector<Row> got;
    // The loop ends at the first empty page, so a list whose length is a multiple of 3 costs one
    // more query.
    TimelineQueryOptions o{.limit = 3, .dir = scope};
    while (true) {
      auto page = Timeline(*s, o);
      if (page.empty()) break;
      got.insert(got.end(), page.begin(), page.end());
      // Time and path must advance together, since the time alone would repeat the run. A
      // directory's path goes back in with its trailing slash, so cursors have to accept the
      // marker form.
      o.after_mod_time = page.back().value;
      o.after_path = page.back().path;
    }
    EXPECT_EQ(got, want) << scope;
  }
}

TEST_F(ListsTest, CleanupEntriesAndTopFiles) {
  TreeSource tree;
  Tree(tree);
  BuildFlags flags;
  flags.run_size = 7;
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  // Root entries: top-level only, directories with their own entry size.
  auto root = Cleanup(*s, "/", {}, false);
  EXPECT_EQ(root, (std::vector<Row>{{"a/", 4096}, {"b/", 4096}, {"top", 100}}));
  auto top = Cleanup(*s, "", {}, true);
  // The six single files plus the forty in b/many.
  EXPECT_EQ(top.size(), 46u);            // every non-directory
  EXPECT_EQ(top[0], (Row{"top", 100}));  // equal sizes in path order
  EXPECT_EQ(top[1], (Row{"a/x", 100}));
  EXPECT_EQ(top[2], (Row{"a/y", 100}));
  EXPECT_EQ(top[3], (Row{"a/sub/w", 100}));
  // Only direct children are listed: neither a itself nor the files inside a/sub appear.
  EXPECT_EQ(Cleanup(*s, "a", {}, false),
            (std::vector<Row>{{"a/sub/", 4096}, {"a/x", 100}, {"a/y", 100}}));
  EXPECT_EQ(Cleanup(*s, "a/x", {}, true), (std::vector<Row>{{"a/x", 100}}));
  EXPECT_EQ(Cleanup(*s, "a", {.limit = 2}, true).size(), 2u);
  // Cursor (100, a/x): the next 100-byte item after a/x, then smaller.
  auto after = Cleanup(
      *s, "", {.after_top_file_size = 100, .after_top_file_path = "a/x"}, true);
  EXPECT_EQ(after.front(), (Row{"a/y", 100}));
  // 46 files less top and a/x, the two that sort up to and including the cursor.
  EXPECT_EQ(after.size(), 44u);
  // A cursor naming a directory resumes after the directory's key.
  auto dir_cursor = Cleanup(
      *s, "", {.after_entry_size = 4096, .after_entry_path = "a"}, false);
  EXPECT_EQ(dir_cursor, (std::vector<Row>{{"b/", 4096}, {"top", 100}}));
  // A size without a path has no effect.
  EXPECT_EQ(Cleanup(*s, "", {.after_entry_size = 1}, false).size(), 3u);

  for (const std::string scope : {"", "b", "a"}) {
    const std::vector<Row> want = Cleanup(*s, scope, {}, true);
    std::vector<Row> got;
    CleanupQueryOptions o{.limit = 4};
    while (true) {
      auto page = Cleanup(*s, scope, o, true);
      if (page.empty()) break;
      got.insert(got.end(), page.begin(), page.end());
      // The top-file list reads only this pair of cursor fields; the entry pair belongs to the
      // other list. Pages of 4 often end inside the forty files of size 7.
      o.after_top_file_size = page.back().value;
      o.after_top_file_path = page.back().path;
    }
    EXPECT_EQ(got, want) << scope;
  }
}

TEST_F(ListsTest, FilesAndMissingFeatures) {
  TreeSource tree;
  tree.Dir("only");
  tree.Dir("only/dirs");
  BuildTree(dir_, tree);
  auto top = base::ReadFile(dir_ + "/cleanup.top.bin");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 24u);  // a header with count 0
  EXPECT_EQ(top->substr(0, 6), "CV2CTF");
  auto entry = base::ReadFile(dir_ + "/cleanup.entry.bin");
  ASSERT_TRUE(entry);
  // The header is followed by one 16-byte record for each of the two directories, 56 bytes in all.
  EXPECT_EQ(entry->size(), 24u + 2 * 16);
  EXPECT_EQ(GetU64(entry->data() + 12), 2u);
  auto sample = base::ReadFile(dir_ + "/time.sample.bin");
  ASSERT_TRUE(sample);
  // The explicit lengths are needed because the text holds zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(*sample, std::string("CV2TSP\0\0", 8) +
                         std::string("\x02\0\0\0", 4) + std::string(8, '\0') +
                         std::string("\x18\0\0\0", 4));
  auto m = ReadManifest(dir_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->timeline.present);
  EXPECT_TRUE(m->cleanup.present);
  EXPECT_TRUE(m->name_filter.present);  // kept by the later manifest writes

  // A sibling directory, so that files of the first build cannot stand in for the ones left out
  // here.
  const std::string bare = dir_ + "-bare";
  BuildTree(bare, tree,
            {.filter = false,
             .postings = false,
             .timeline = false,
             .cleanup = false});
  auto b = OpenTree(bare);
  ASSERT_TRUE(b);
  auto t = OpenTimelineSource(b.get(), {});
  // An index that was not built is an error at open, which a caller can tell apart from an empty
  // list.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "coldv2file: timeline index is not present");
  auto c = OpenCleanupEntrySource(b.get(), "", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "coldv2file: cleanup index is not present");
  // A null snapshot must come back as an error and not be dereferenced.
  c = OpenCleanupTopFileSource(nullptr, "", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "coldv2file: snapshot is closed");
}

}  // namespace
}  // namespace zodoriduvi::coldv2file

#include "zodoriduvi/coldv2file/generation.h"

namespace zodoriduvi::coldv2file {
namespace {

TEST_F(ListsTest, GenerationBuildWritesEveryFile) {
  TreeSource tree;
  for (int i = 0; i < 100; ++i) tree.File(fmt::format("d{}/index.html", i));
  ASSERT_FALSE(BuildColdGeneration(base::Context(), dir_, tree, "",
                                   DefaultGenerationOptions()));
  auto m = ReadManifest(dir_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->timeline.present);
  EXPECT_TRUE(m->cleanup.present);
  EXPECT_TRUE(m->space_dir_size.present);
  EXPECT_TRUE(m->name_filter.present);
  EXPECT_TRUE(m->name_postings.present);  // the names repeat
  for (const char* f :
       {"time.bin", "time.sample.bin", "cleanup.entry.bin", "cleanup.top.bin",
        "sname.filter.bin", "sname.names.bin", "sname.postings.bin"}) {
    // `count` is asked first so that `at` is not reached for a name the manifest lacks.
    EXPECT_TRUE(m->files.count(f) && m->files.at(f).present) << f;
  }
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AcceleratorDiagnostics().empty());
  // 100 files plus their 100 parent directories, which the tree never added by itself.
  EXPECT_EQ(s->Stats().entry_count, 200u);
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
