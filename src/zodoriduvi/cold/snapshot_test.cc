/*
 * Checks the opening and querying of a cold Snapshot, and that damaged input is turned down with
 * an exact message. Well-formed file sets come from the fixture helpers as a map of file name to
 * bytes; a test writes them to a directory, opens it and compares query answers with literal
 * expectations. The failure tests start from such a map, alter or rebuild one or two files in
 * memory, then write and open the result. Byte offsets in those tests follow the on-disk layout,
 * so a layout change means reworking them along with the fixture writer.
 */
#include "zodoriduvi/cold/snapshot.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "zodoriduvi/cold/fixture_test.h"

namespace zodoriduvi::cold {
namespace {

using testing::FixtureFiles;
using testing::FixtureHeader;
using testing::FixtureItem;
using testing::FixtureOptions;
using testing::PutLe;
using V = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// Gives each test its own temporary directory with named snapshot directories below it. Tests that
// need two snapshots at once must pass different names to Open, because a second write under the
// same name goes over the first.
class ColdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    // A fatal failure in SetUp keeps gtest from running the test body, so tmp_ holds a value
    // wherever Dir uses it.
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  std::string Dir(const std::string& name = "cold") {
    return tmp_->path() + "/" + name;
  }
  // Returns null after recording a failure, so callers assert on the pointer before using it. The
  // generation passed here is 3, which is the number GlobalID must give back.
  std::unique_ptr<Snapshot> Open(const Files& files,
                                 const std::string& name = "cold") {
    // The writer returns an error that tests true on failure, hence EXPECT_FALSE for success.
    EXPECT_FALSE(testing::WriteFixtureFiles(Dir(name), files));
    auto s = OpenSnapshot(Dir(name), "lib", 3);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  // Folds both outcomes into one string: the error text, or "opened" on success. A table entry can
  // then expect either with a single comparison. The directory is emptied first, since a file left
  // by an earlier call would otherwise stand in for one that this call leaves out.
  std::string OpenError(const Files& files) {
    (void)base::RemoveAll(Dir("bad"));
    EXPECT_FALSE(testing::WriteFixtureFiles(Dir("bad"), files));
    auto s = OpenSnapshot(Dir("bad"), "lib", 3);
    if (s) return "opened";
    return s.error().Message();
  }
  std::optional<base::TempDir> tmp_;
};

V Paths(const std::vector<DirEntry>& entries) {
  V out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST_F(ColdTest, OpensAndListsDirectChildren) {
  auto s = Open(FixtureFiles(testing::SampleItems()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 10u);
  // Expected lists are in item order and are not sorted here: the file /readme comes ahead of the
  // directories, and below /docs the capital R of Report.txt sorts before the lower-case names.
  EXPECT_EQ(Paths(s->ListDir("/")), (V{"/readme", "/docs/", "/media/"}));
  auto docs = s->ListDir("/docs");
  EXPECT_EQ(Paths(docs), (V{"/docs/Report.txt", "/docs/backup.tar.gz",
                            "/docs/notes.md", "/docs/sub/"}));
  // The directory shows its recursive size from space.dirsize.bin.
  EXPECT_EQ(docs.back().item.file_size, 50u);
  EXPECT_EQ(s->ListDir("/")[1].item.file_size, 1270u);
  // ListDir has no error to return, so an unknown directory and the path of a file both come back
  // as an empty list.
  EXPECT_TRUE(s->ListDir("/nothing").empty());
  EXPECT_TRUE(s->ListDir("/docs/notes.md").empty());

  auto id = s->GlobalID(1);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (GlobalItemID{"lib", 3, "cold", "1"}));
  // Ten items have indexes 0 to 9, so 10 is the first one that must be refused.
  EXPECT_EQ(s->GlobalID(10).error().Message(), "item index 10 out of range");
  EXPECT_EQ(s->Item(99).error().Message(), "item index 99 out of range");
  EXPECT_EQ(*s->Path(0), "/readme");

  const SnapshotStats st = s->Stats();
  // The three directories count as items: 3 + 7 = 10.
  EXPECT_EQ(st.total_items, 10u);
  EXPECT_EQ(st.total_dirs, 3u);
  EXPECT_EQ(st.total_files, 7u);
  EXPECT_EQ(st.total_size, 1985u);

  // Without the space indexes a directory shows its own size.
  auto skip = OpenSnapshot(Dir(), "lib", 3, true);
  ASSERT_TRUE(skip);
  // Dir() still holds the files written by Open, so skip_space is the only difference: the last
  // entry, /docs/sub/, drops from 50 to 0.
  EXPECT_EQ((*skip)->ListDir("/docs").back().item.file_size, 0u);
}

// Only /d/, /d/e/ and /f carry the mark; /d/x and /d/e/y must vanish through their parent. /dx
// shares the letters "/d" but not the prefix "/d/", so it must stay. The file sizes are different
// powers of two, so a total tells which files were added up.
TEST_F(ColdTest, DeletedFilter) {
  std::vector<FixtureItem> items = {
      {"/d/", 0, 1, true}, {"/d/x", 4, 1}, {"/d/e/", 0, 1, true},
      {"/d/e/y", 2, 1},    {"/dx", 8, 1},  {"/f", 16, 1, true},
      {"/g", 32, 1},
  };
  auto s = Open(FixtureFiles(items));
  ASSERT_TRUE(s);
  EXPECT_EQ(Paths(s->ListDir("/")), (V{"/dx", "/g"}));
  EXPECT_TRUE(s->ListDir("/d").empty());
  const SnapshotStats st = s->Stats();
  EXPECT_EQ(st.total_items, 2u);
  // 8 for /dx plus 32 for /g; the hidden 4, 2 and 16 are left out.
  EXPECT_EQ(st.total_size, 40u);
  // Nested deleted directories compact to the outer one.
  for (uint64_t i = 0; i < s->Count(); ++i) {
    // Count includes deleted items and Path still answers for them, so the loop reaches the hidden
    // ones too.
    const std::string p = *s->Path(i);
    // A directory's path ends with a slash, so the prefix "/d/" matches the deleted directory
    // itself as well as what lies below it.
    const bool want = p.starts_with("/d/") || p == "/f";
    EXPECT_EQ(s->Hidden(i, p), want) << p;
  }

  for (auto& it : items) it.deleted = true;
  auto all = Open(FixtureFiles(items), "all");
  ASSERT_TRUE(all);
  const SnapshotStats none = all->Stats();
  // One zero sum checks the four counters together.
  EXPECT_EQ(
      none.total_items + none.total_files + none.total_dirs + none.total_size,
      0u);
}

// Reduces a timeline to (path, time) pairs in the order given. A failed query records a failure
// and yields an empty list instead of reading a missing value.
std::vector<std::pair<std::string, uint64_t>> Drain(
    const Snapshot& s, std::string_view category,
    const TimelineQueryOptions& o) {
  auto list = s.TimelineCandidates(category, o);
  EXPECT_TRUE(list) << (list ? "" : list.error().Message());
  std::vector<std::pair<std::string, uint64_t>> out;
  if (list) {
    for (const auto& c : *list) out.emplace_back(c.path, c.mod_time);
  }
  return out;
}

TEST_F(ColdTest, TimelineWindowCursorAndScope) {
  auto s = Open(FixtureFiles(testing::SampleItems()));
  ASSERT_TRUE(s);
  using P = std::vector<std::pair<std::string, uint64_t>>;
  TimelineQueryOptions o;
  o.limit = 3;
  // The empty category stands for "modtime", and the limit cuts the list after the three newest.
  EXPECT_EQ(Drain(*s, "", o), (P{{"/docs/sub/deep.txt", 600},
                                 {"/docs/Report.txt", 500},
                                 {"/docs/notes.md", 400}}));
  // Both bounds are exclusive.
  o = {};
  o.before = 500;
  o.after = 250;
  // Report.txt sits exactly at 500 and is left out by the upper bound, leaving 400 and 300.
  EXPECT_EQ(Drain(*s, "modtime", o),
            (P{{"/docs/notes.md", 400}, {"/docs/backup.tar.gz", 300}}));
  // The cursor keeps older items and equal times after its path.
  o = {};
  o.after_mod_time = 100;
  o.after_path = "/docs/";
  // At the shared time 100 the path decides. /media/ is expected ahead of /docs/sub/, so ties
  // follow item order and not the plain byte order of the paths. /docs/ is the cursor itself and
  // must not be repeated.
  EXPECT_EQ(Drain(*s, "", o),
            (P{{"/media/", 100}, {"/docs/sub/", 100}, {"/readme", 50}}));
  o = {};
  o.dir = "/docs/sub";
  // The scope takes in the directory itself, and is given without its trailing slash.
  EXPECT_EQ(Drain(*s, "", o),
            (P{{"/docs/sub/deep.txt", 600}, {"/docs/sub/", 100}}));

  auto bad = s->TimelineCandidates("ctime", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown time category \"ctime\"");
}

TEST_F(ColdTest, CleanupView) {
  std::vector<FixtureItem> items = {{"/d/", 0, 1}};
  for (int i = 0; i < 7; ++i) {
    // Sizes for f0 to f6 come out as 10, 11, 12, 10, 11, 12, 10, which gives ties at every size
    // and so exercises the path tie-break.
    items.push_back({"/d/f" + std::to_string(i), uint64_t(10 + i % 3), 1});
  }
  items.push_back({"/d/s/", 0, 1});
  items.push_back({"/d/s/big", 100, 1});
  items.push_back({"/e", 1000, 1});
  auto s = Open(FixtureFiles(items));
  ASSERT_TRUE(s);
  auto v = s->CleanupView("/d", {});
  ASSERT_TRUE(v);
  V got;
  for (const auto& e : v->entries) {
    got.push_back(e.path + ":" + std::to_string(e.size));
  }
  // Largest first, equal sizes by path. /d/s/ leads with 100 because it shows the recursive size,
  // taken from the file big inside it.
  EXPECT_EQ(got, (V{"/d/s/:100", "/d/f2:12", "/d/f5:12", "/d/f1:11", "/d/f4:11",
                    "/d/f0:10", "/d/f3:10", "/d/f6:10"}));
  EXPECT_TRUE(v->entries[0].is_dir);
  // The id is the index in path order, not the place in the vector above, which is 8. The root
  // file /e takes 0, /d/ takes 1 and f0 to f6 take 2 to 8, so /d/s/ is 9.
  EXPECT_EQ(v->entries[0].id.local_id, "9");
  ASSERT_EQ(v->top_files.size(), 5u);  // TopFileLimit 0 gives 5
  EXPECT_EQ(v->top_files[0].path, "/d/s/big");

  CleanupQueryOptions o;
  o.top_file_limit = -1;
  o.limit = 2;
  // The cursor is a (size, path) pair and resumes just after it: f1 at 11 is skipped, f4 at 11
  // follows, then f0 at 10.
  o.after_entry_size = 11;
  o.after_entry_path = "/d/f1";
  v = s->CleanupView("/d", o);
  ASSERT_TRUE(v);
  got.clear();
  for (const auto& e : v->entries) got.push_back(e.path);
  EXPECT_EQ(got, (V{"/d/f4", "/d/f0"}));
  // A limit of -1 lifts the cap: seven files f0 to f6 plus /d/s/big. The entry limit and the entry
  // cursor do not shorten this list.
  EXPECT_EQ(v->top_files.size(), 8u);
  o = {};
  // Top files have a cursor of their own. From the root the order is /e, /d/s/big, f2, f5, f1, so
  // resuming after f2 with a limit of 2 gives f5 and f1.
  o.after_top_file_size = 12;
  o.after_top_file_path = "/d/f2";
  o.top_file_limit = 2;
  v = s->CleanupView("/", o);
  ASSERT_TRUE(v);
  got.clear();
  for (const auto& h : v->top_files) got.push_back(h.path);
  EXPECT_EQ(got, (V{"/d/f5", "/d/f1"}));

  Files no_top = FixtureFiles(items);
  // The top-file index is optional: without it the view still succeeds and its list is empty.
  no_top.erase("space.topfile.bin");
  auto bare = Open(no_top, "bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->CleanupView("/", {})->top_files.empty());
}

// Replaces bytes [at, at+len) of a file.
std::string Patch(std::string data, size_t at, std::string_view bytes) {
  data.replace(at, bytes.size(), bytes);
  return data;
}
// The value as n little-endian bytes. Some time.bin cases pass 16 or 18, wider than the value, and
// count on the bytes past it being zero.
std::string Le(uint64_t v, int n) {
  std::string s;
  PutLe(s, v, n);
  return s;
}

// Each case damages one file of a good set and expects the whole message. The damage has to pass
// every check that runs before the one being tested, so reordering checks in the open can change
// which message appears.
TEST_F(ColdTest, OpenErrors) {
  const std::vector<FixtureItem> items = testing::SampleItems();
  const Files good = FixtureFiles(items);
  // damage receives the good bytes of file and returns what is written in their place; want is
  // compared with the full error text.
  struct Case {
    std::string file;
    std::function<std::string(std::string)> damage;  // nullopt: remove
    std::string want;
  };
  const std::string hdr = "header";
  // Header fields sit at 0 (magic), 8 (version), 12 (record count) and 20 (record size), with the
  // body from 24. Huge counts are chosen to overflow: 2^59 records of 32 bytes make 2^64, which
  // wraps to 0. In name.bin, 0x80 at offset 24 turns the one-byte parent into a two-byte varint
  // that swallows the item index 0; the index is then read from the "r" of readme, which is 114.
  std::vector<Case> cases = {
      {"item.bin", [](std::string) { return std::string(23, 'x'); },
       "item file too small"},
      {"item.bin", [](std::string d) { return Patch(d, 0, "FSITM3"); },
       "invalid item header"},
      {"item.bin", [](std::string d) { return Patch(d, 20, Le(16, 4)); },
       "invalid item header"},
      {"item.bin", [](std::string d) { return d + "x"; },
       "invalid item body size"},
      {"item.bin",
       [](std::string d) { return Patch(d, 12, Le(uint64_t{1} << 59, 8)); },
       "invalid item body size"},
      {"name.bin", [](std::string) { return std::string(10, 'x'); },
       "name file too small"},
      {"name.bin", [](std::string d) { return Patch(d, 8, Le(1, 4)); },
       "invalid name header"},
      {"name.bin", [](std::string d) { return d + "x"; },
       "name file has trailing data"},
      {"name.bin", [](std::string d) { return d.substr(0, d.size() - 1); },
       "missing name terminator"},
      {"name.bin", [](std::string d) { return Patch(d, 24, "\x80"); },
       "name offset 24 has out-of-range item index 114"},
      {"sname.bin", [](std::string d) { return Patch(d, 8, Le(3, 4)); },
       "invalid sname version 3"},
      {"sname.bin", [](std::string d) { return Patch(d, 12, Le(9, 8)); },
       "sname record count 9 does not match item metadata count 10"},
      {"sname.bucket.bin", [](std::string) { return std::string(5, 'x'); },
       "file too small"},
      {"sname.bucket.bin", [](std::string d) { return Patch(d, 0, "FSBKT1"); },
       "invalid sname bucket header"},
      {"sname.bucket.bin", [](std::string d) { return Patch(d, 12, Le(7, 8)); },
       "sname bucket count = 7, want 8"},
      {"sname.bucket.bin", [](std::string d) { return d + "x"; },
       "invalid sname bucket body size"},
      {"sname.item.bin", [](std::string d) { return Patch(d, 8, Le(1, 4)); },
       "invalid sname item header"},
      {"sname.item.bin", [](std::string d) { return d.substr(0, 30); },
       "sname item index too small"},
      {"sname.item.bin", [](std::string d) { return d.substr(0, 33); },
       "truncated sname extension length"},
      {"sname.item.bin", [](std::string d) { return d.substr(0, 37); },
       "truncated sname extension"},
      {"sname.item.bin",
       [](std::string d) { return d.substr(0, d.size() - 1); },
       "truncated sname item record"},
      {"sname.item.bin", [](std::string d) { return d + "x"; },
       "sname item index has trailing data"},
      {"sname.item.bin", [](std::string d) { return Patch(d, 12, Le(11, 8)); },
       "sname item count 10 does not match header 11"},
      {"sname.block.bin", [](std::string d) { return Patch(d, 20, Le(47, 4)); },
       "invalid sname block header"},
      {"sname.block.bin", [](std::string d) { return d + "x"; },
       "invalid sname block body size"},
      {"sname.bloom.bin", [](std::string d) { return Patch(d, 0, "FSBLM3"); },
       "invalid sname bloom header"},
      {"sname.bloom.bin", [](std::string d) { return d.substr(0, 30); },
       "invalid sname bloom parameter header size"},
      {"sname.bloom.bin",
       [](std::string d) { return Patch(d, 24, Le(8192, 4)); },
       "invalid sname bloom block size 8192"},
      {"sname.bloom.bin",
       [](std::string d) { return Patch(d, 28, Le(128, 4)); },
       "invalid sname bloom bloom bytes 128"},
      {"sname.bloom.bin", [](std::string d) { return Patch(d, 32, Le(2, 4)); },
       "invalid sname bloom hash count 2"},
      {"sname.bloom.bin", [](std::string d) { return Patch(d, 36, Le(9, 4)); },
       "invalid sname bloom block count 9, want 3"},
      {"sname.bloom.bin", [](std::string d) { return d + "x"; },
       "invalid sname bloom body size"},
      {"sname.bloom.bin",
       [](std::string d) {
         // Both stored counts are lowered to 2 and one 256-byte filter (2048 bits) is cut off. The
         // file then agrees with itself, and only the comparison with the three blocks of the
         // block index can fail.
         return Patch(Patch(d, 12, Le(2, 8)), 36, Le(2, 4))
             .substr(0, d.size() - 256);
       },
       "sname bloom block count 2 does not match block index count 3"},
      {"time.bin", [](std::string d) { return d.substr(0, 27); },
       "time index too small"},
      {"time.bin", [](std::string d) { return Patch(d, 20, Le(8, 4)); },
       "invalid time header"},
      {"time.bin",
       [](std::string) {
         // A category header takes 18 bytes: a 2-byte name length and two 8-byte numbers. Ten
         // bytes end inside it.
         return FixtureHeader("FSTIM2", 0, 16) + Le(1, 4) + std::string(10, 0);
       },
       "truncated time category header"},
      {"time.bin",
       [](std::string) {
         // The name length says 5 but only two bytes follow.
         return FixtureHeader("FSTIM2", 0, 16) + Le(1, 4) + Le(5, 2) +
                Le(0, 16) + "ab";
       },
       "truncated time category name"},
      {"time.bin",
       [](std::string) {
         // Eighteen zero bytes form a complete category header whose name length is 0.
         return FixtureHeader("FSTIM2", 0, 16) + Le(1, 4) + Le(0, 18);
       },
       "empty time category"},
      {"time.bin",
       [](std::string) {
         // Le(1, 18) is a header with name length 1 and both numbers zero, so the two categories
         // are well formed and differ in nothing, not even the name.
         return FixtureHeader("FSTIM2", 0, 16) + Le(2, 4) + Le(1, 18) + "m" +
                Le(1, 18) + "m";
       },
       "duplicate time category \"m\""},
      {"time.bin", [](std::string d) { return d + "x"; },
       "invalid time records size"},
      {"time.bin", [](std::string d) { return Patch(d, 38, Le(11, 8)); },
       "time category \"modtime\" records out of range"},
      {"time.bin", [](std::string d) { return Patch(d, 53, Le(1, 8)); },
       "time category \"modtime\" records are not sorted"},
      {"time.bin", [](std::string d) { return Patch(d, 61, Le(10, 8)); },
       "time category \"modtime\" item index 10 out of range"},
      {"space.topfile.bin", [](std::string d) { return d.substr(0, 23); },
       "space top-file index too small"},
      {"space.topfile.bin",
       [](std::string d) { return Patch(d, 20, Le(8, 4)); },
       "invalid space top-file header"},
      {"space.topfile.bin",
       [](std::string d) { return Patch(d, 12, Le(uint64_t{1} << 61, 8)); },
       "space top-file record count overflows"},
      {"space.topfile.bin", [](std::string d) { return d + "x"; },
       "invalid space top-file records size"},
      {"space.topfile.bin",
       [](std::string d) { return Patch(d, 36, Le(1, 4)); },
       "space top-file record 0 has non-zero reserved field"},
      {"space.topfile.bin",
       [](std::string d) { return Patch(d, 40, Le(1u << 20, 8)); },
       "space top-file records are not sorted"},
      {"space.topfile.bin",
       [](std::string d) { return Patch(d, 32, Le(10, 4)); },
       "space top-file item index 10 out of range"},
      {"space.dirsize.bin", [](std::string d) { return d.substr(0, 3); },
       "space dir-size index too small"},
      {"space.dirsize.bin", [](std::string d) { return Patch(d, 0, "FSDIR1"); },
       "invalid space dir-size header"},
      {"space.dirsize.bin",
       [](std::string d) { return Patch(d, 12, Le(uint64_t{1} << 62, 8)); },
       "space dir-size record count overflows"},
      {"space.dirsize.bin", [](std::string d) { return d + "x"; },
       "invalid space dir-size records size"},
      {"space.dirsize.bin",
       [](std::string d) { return Patch(d, 28, Le(2, 4)); },
       "space dir-size record 0 has non-zero reserved field"},
      {"space.dirsize.bin",
       [](std::string d) { return Patch(d, 40, Le(0, 4)); },
       "space dir-size records are not sorted"},
      {"space.dirsize.bin",
       [](std::string d) { return Patch(d, 56, Le(10, 4)); },
       "space dir-size item index 10 out of range"},
      {"space.dirsize.bin",
       [](std::string d) { return Patch(d, 24, Le(0, 4)); },
       "space dir-size item index 0 is not a directory"},
  };
  for (const Case& c : cases) {
    Files f = good;
    f[c.file] = c.damage(f[c.file]);
    EXPECT_EQ(OpenError(f), c.want) << c.file << ": " << c.want;
  }

  // A missing required file is the file system's error; the optional ones
  // may be missing.
  for (const char* name :
       {"item.bin", "name.bin", "sname.bin", "sname.bucket.bin",
        "sname.item.bin", "sname.block.bin", "time.bin"}) {
    // Works only because OpenError empties the directory; otherwise the erased file would remain
    // from the previous round.
    Files f = good;
    f.erase(name);
    EXPECT_EQ(OpenError(f), "open " + Dir("bad") + "/" + name +
                                ": no such file or directory");
  }
  Files optional = good;
  optional.erase("sname.bloom.bin");
  optional.erase("space.topfile.bin");
  optional.erase("space.dirsize.bin");
  EXPECT_EQ(OpenError(optional), "opened");

  // Nothing has been written to Dir() in this test, so getting these messages shows that the
  // arguments are checked before any file is read.
  auto no_id = OpenSnapshot(Dir(), "", 1);
  EXPECT_EQ(no_id.error().Message(), "missing library id");
  auto no_gen = OpenSnapshot(Dir(), "lib", 0);
  EXPECT_EQ(no_gen.error().Message(), "missing generation");
}

// name.bin and item.bin written by hand: (name, parent offset value, item
// index; -1 for the record's own number).
struct HandName {
  std::string name;
  // 0 for no parent, otherwise the parent's offset plus one: 25 points at the record at offset 24.
  uint64_t parent = 0;
  int64_t item = -1;
};
// Builds a full file set in which only name.bin and item.bin are replaced; the others still
// describe the single item /a. The two counts come from separate vectors, so a caller can make
// them disagree.
Files HandNames(const std::vector<HandName>& names,
                const std::vector<uint64_t>& items_name_pos) {
  Files f = FixtureFiles({{"/a", 1, 1}});
  std::string n = FixtureHeader("FSNAM2", names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    base::AppendUvarint(n, names[i].parent);
    // By default a record claims the item with its own position; an explicit number makes
    // duplicate, swapped or out-of-range indexes.
    base::AppendUvarint(
        n, names[i].item < 0 ? i : static_cast<uint64_t>(names[i].item));
    n += names[i].name;
    n.push_back('\0');
  }
  f["name.bin"] = n;
  std::string it = FixtureHeader("FSITM2", items_name_pos.size(), 32);
  for (uint64_t pos : items_name_pos) {
    // The first field is the offset of the item's name record. The five fields take 8 + 8 + 8 + 4
    // + 4 = 32 bytes, matching the record size put in the header.
    PutLe(it, pos, 8);
    PutLe(it, 1, 8);
    PutLe(it, 1, 8);
    PutLe(it, 0644, 4);
    PutLe(it, 0, 4);
  }
  f["item.bin"] = it;
  return f;
}

TEST_F(ColdTest, NameChainErrors) {
  // A name that could climb out of the library, or split a path, fails.
  for (const char* name :
       {"..", "../", ".", "./", "", "/", "a/b", "x//", "../../etc/passwd"}) {
    // The part before one trailing slash is what counts: "../" leaves "..", "/" leaves an empty
    // name, and "x//" leaves "x/", which still holds a slash.
    const std::string want =
        "name offset 24 holds an invalid name " + base::Quote(name);
    EXPECT_EQ(OpenError(HandNames({{name}}, {24})), want) << name;
  }
  EXPECT_EQ(OpenError(HandNames({{"a"}}, {24})), "opened");
  // 24: "b" whose parent record would be at 99.
  EXPECT_EQ(OpenError(HandNames({{"b", 100}}, {24})),
            "name offset 99 not found");
  // Offset 25 lies inside the record at 24. An item must point at the start of a record.
  EXPECT_EQ(OpenError(HandNames({{"a"}}, {25})), "name offset 25 not found");
  // 24: "b" whose parent is itself.
  EXPECT_EQ(OpenError(HandNames({{"b", 25}}, {24})),
            "name parent cycle at offset 24");
  // Records of 4 bytes each: at 24 and 28.
  EXPECT_EQ(OpenError(HandNames({{"b"}, {"a"}}, {24, 28})),
            "snapshot paths are not strictly sorted: \"/b\" before \"/a\"");
  // The order is strict, so two equal paths fail just like a reversed pair.
  EXPECT_EQ(OpenError(HandNames({{"a"}, {"a"}}, {24, 28})),
            "snapshot paths are not strictly sorted: \"/a\" before \"/a\"");
  EXPECT_EQ(OpenError(HandNames({{"a"}, {"b"}}, {24})),
            "name count 2 does not match item count 1");
  EXPECT_EQ(OpenError(HandNames({{"a"}, {"b", 0, 5}}, {24, 28})),
            "name offset 28 has out-of-range item index 5");
  EXPECT_EQ(OpenError(HandNames({{"a"}, {"b", 0, 0}}, {24, 28})),
            "duplicate name item index 0");
  // The record at 24 claims item 1 while item.bin places item 1 at 28, so the two files must agree
  // in both directions.
  EXPECT_EQ(OpenError(HandNames({{"a", 0, 1}, {"b", 0, 0}}, {24, 28})),
            "item 1 name pos = 28, want 24");
  // "a/" makes the first record 5 bytes long, moving the second to 29. Its parent value 25 means
  // offset 24, so its path is /a/b.
  EXPECT_EQ(OpenError(HandNames({{"a/"}, {"b", 25}}, {24, 29})), "opened");
}

// Tries each proper prefix of each file, then flips single bytes. Prefixes must be refused, apart
// from those of sname.bin; a flipped file may open or fail, but neither the open nor the queries
// after it may crash.
TEST_F(ColdTest, TruncatedAndFlippedFilesNeverCrash) {
  const Files good = FixtureFiles(testing::SampleItems());
  ASSERT_FALSE(testing::WriteFixtureFiles(Dir("bad"), good));
  // One file at a time is damaged and then put back.
  auto open_with = [&](const std::string& name, std::string_view data) {
    EXPECT_FALSE(base::WriteFile(Dir("bad") + "/" + name, data));
    return OpenSnapshot(Dir("bad"), "lib", 3);
  };
  for (const auto& [name, data] : good) {
    // Length 0 is included, so an optional file that is present but empty must fail the open,
    // although a missing one is accepted.
    for (size_t len = 0; len < data.size(); ++len) {
      auto s = open_with(name, std::string_view(data).substr(0, len));
      // A cut stem text keeps its header's count and may still open; its
      // searches then fail on the ranges.
      if (name != "sname.bin") {
        EXPECT_FALSE(s) << name << " " << len;
      }
    }
    // Seven shares no factor with 16 or 32, so successive flips land on different places within
    // the fixed-size records.
    for (size_t at = 0; at < data.size(); at += 7) {
      std::string flipped = data;
      // XOR with a non-zero value changes the byte whatever it held.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
      auto s = open_with(name, flipped);
      // A refused open is a fine outcome here. When the open succeeds, the answers are thrown
      // away, since only returning normally matters.
      if (!s) continue;
      for (uint64_t i = 0; i < (*s)->Count(); ++i) {
        (void)(*s)->ListDir(*(*s)->Path(i));
      }
      (void)(*s)->Stats();
      (void)(*s)->CleanupView("/", {});
      (void)(*s)->TimelineCandidates("", {});
      (void)(*s)->ContainsCandidates("o", {});
      (void)(*s)->PathOrderedRegexCandidateSource("t", {});
      (void)(*s)->ExtensionCandidates("", {});
    }
    // Without this, the damage would stay for the following files and their opens could fail for
    // the wrong reason. The assertion is fatal because the later rounds depend on it.
    ASSERT_FALSE(base::WriteFile(Dir("bad") + "/" + name, data));
  }
}

}  // namespace
}  // namespace zodoriduvi::cold
