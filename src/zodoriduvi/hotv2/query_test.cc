// Queries on a store made through the write operations.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/hotv2/kvenv.h"
#include "zodoriduvi/hotv2/testing.h"

namespace zodoriduvi::hotv2 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Drain;
using testutil::Raw;
using testutil::ScratchDir;

// One store for the whole suite (built once: it is only read).
//
// Key order of the records:
//   .profile  README  a.txt  old.txt(T)  docs/  docs2/  gone/(S)
//   docs/Report.PDF  docs/notes.txt  docs/sub/  docs/sub/backup.TAR.GZ
//   docs2/x.gz
class QueryTest : public ::testing::Test {
 protected:
  // Builds the shared store through the write calls and closes it, so that each test can open the
  // same directory read-only. An ASSERT that fails here returns from this function only.
  static void SetUpTestSuite() {
    tmp_ = new ScratchDir();
    dir_ = tmp_->path() + "/hot.v2.leveldb";
    auto s = Open(dir_, false);
    ASSERT_TRUE(s.has_value());
    // The rows are not in key order, so the order the tests see comes from the stored keys. Two
    // rows share the time 300, which gives Timeline a tie to order.
    struct Up {
      std::string path;
      pathorder::Kind kind;
      uint64_t mod_time;
    } ups[] = {
        {"docs", 1, 100},
        {"docs/Report.PDF", 0, 300},
        {"docs/notes.txt", 0, 200},
        {"docs/sub", 1, 150},
        {"docs/sub/backup.TAR.GZ", 0, 300},
        {"docs2", 1, 50},
        {"docs2/x.gz", 0, 10},
        {"a.txt", 0, 400},
        {".profile", 0, 5},
        {"README", 2, 6},
    };
    for (const Up& u : ups) {
      // The write calls return an error that converts to true on failure, so ASSERT_FALSE means
      // the write succeeded. The mode is not set and stays zero.
      ASSERT_FALSE(s->Upsert(
          {.path = u.path, .kind = u.kind, .size = 1, .mod_time = u.mod_time}));
    }
    // Neither path was ever upserted, yet each delete leaves a tombstone record of its own.
    // PathSource and ScanAllRecords return these two records, while listings, searches and the
    // timeline leave them out.
    ASSERT_FALSE(s->Delete("old.txt"));
    ASSERT_FALSE(s->DeleteSubtree("gone"));
    ASSERT_FALSE(s->Close());
  }
  static void TearDownTestSuite() {
    // Resetting the pointer to null leaves nothing dangling if the suite is set up again in the
    // same process.
    delete tmp_;
    tmp_ = nullptr;
  }
  // Each test gets its own handle on the finished store. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    auto s = OpenReadOnlyExisting(dir_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }

  // Static because gtest makes a new fixture object for each test, while the directory has to
  // outlive them all. It is owned here and freed in TearDownTestSuite.
  static ScratchDir* tmp_;
  static std::string dir_;
  Store store_;
};
ScratchDir* QueryTest::tmp_ = nullptr;
std::string QueryTest::dir_;

// The positions matter: PathSourceContinuesAfterAPath uses them as skip counts and as indexes into
// the scan, so a new record in the store shifts the numbers there. Directories appear without a
// trailing slash, and tombstones are included.
const std::vector<std::string> kAll = {".profile",
                                       "README",
                                       "a.txt",
                                       "old.txt",
                                       "docs",
                                       "docs2",
                                       "gone",
                                       "docs/Report.PDF",
                                       "docs/notes.txt",
                                       "docs/sub",
                                       "docs/sub/backup.TAR.GZ",
                                       "docs2/x.gz"};

TEST_F(QueryTest, PathSourceContinuesAfterAPath) {
  // An empty path, blanks alone and the root all mean "from the start".
  EXPECT_THAT(Drain(store_.PathSource("")), ElementsAreArray(kAll));
  EXPECT_THAT(Drain(store_.PathSource("  ")), ElementsAreArray(kAll));
  EXPECT_THAT(Drain(store_.PathSource("/")), ElementsAreArray(kAll));
  struct Case {
    // The path need not have a record. "b" sorts between a.txt (index 2) and old.txt (index 3), so
    // reading resumes at index 3 and three records are skipped. "zzz/deep" sorts behind everything
    // and leaves nothing to read.
    std::string after;
    size_t skip;  // records of kAll skipped
  } cases[] = {
      {"a.txt", 3},
      {" a.txt ", 0},  // exact: a name of its own, before every stored one
      {"old.txt", 4},
      // Only the directory record of docs exists: resume right after it,
      // and its contents still follow.
      {"docs", 5},
      {"docs/", 5},
      // No record: the non-directory key decides.
      {"b", 3},
      {"docs/notes.txt", 9},
      {"docs/sub/backup.TAR.GZ", 11},
      {"zzz/deep", 12},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want(kAll.begin() + c.skip, kAll.end());
    EXPECT_THAT(Drain(store_.PathSource(c.after)), ElementsAreArray(want))
        << c.after;
  }
  auto all = store_.ScanAllRecords();
  ASSERT_TRUE(all.has_value());
  // Checked fatally because the lines below index into the vector.
  ASSERT_EQ(all->size(), kAll.size());
  EXPECT_EQ((*all)[3].kind, kMutationExactTombstone);
  EXPECT_EQ((*all)[6].kind, kMutationSubtreeTombstone);
  // The members are path, kind, size, modification time and mode. A zero mode is left out of the
  // stored JSON, so the final 0 comes from the decoder's default.
  EXPECT_EQ((*all)[7].entry, (Entry{"docs/Report.PDF", 0, 1, 300, 0}));
  EXPECT_EQ((*all)[7].path_key, PathKey("docs/Report.PDF", 0));
}

TEST_F(QueryTest, ContinuationPrefersTheNonDirectoryRecordOfAPath) {
  // A path with both a file and a directory record.
  ScratchDir tmp;
  auto s = Open(tmp.path() + "/h", false);
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE(s->Upsert({.path = "a", .kind = 0}));
  ASSERT_FALSE(s->Upsert({.path = "a", .kind = 1}));
  ASSERT_FALSE(s->Upsert({.path = "a/x", .kind = 0}));
  // The plain path "a" resumes after the file record, so the directory record, also reported as
  // "a", still follows. With the trailing slash below, reading resumes after the directory record
  // and only "a/x" is left.
  EXPECT_THAT(Drain(s->PathSource("a")), ElementsAre("a", "a/x"));
  EXPECT_THAT(Drain(s->PathSource("a/")), ElementsAre("a/x"));
}

TEST_F(QueryTest, PointTests) {
  auto docs = store_.RecordForPath("docs", 1);
  // There are two layers: the outer result says whether the lookup failed, the inner optional
  // whether a record exists. A missing record is therefore not an error.
  ASSERT_TRUE(docs.has_value());
  ASSERT_TRUE(docs->has_value());
  EXPECT_EQ((*docs)->kind, kMutationUpsert);
  EXPECT_EQ((*docs)->path_key, "hv2:p:3docs");
  EXPECT_EQ((*docs)->entry.mod_time, 100u);
  // The kind is part of the lookup: docs is stored under its directory key only, so asking for it
  // as a file finds nothing.
  EXPECT_FALSE(store_.RecordForPath("docs", 0)->has_value());
  EXPECT_FALSE(store_.RecordForPath("", 1)->has_value());
  EXPECT_TRUE(store_.RecordForPath("README", 2)->has_value());
  EXPECT_TRUE(store_.RecordForPath("README", 0)->has_value())
      << "kinds 0, 2 and 3 share the non-directory key";
  // A kind outside the known range is reported as an error, not as an absent record.
  EXPECT_EQ(store_.RecordForPath("a", 4).error().Message(),
            "hotv2: invalid path kind 4");

  struct Case {
    std::string path;
    // The two answers are independent. A subtree tombstone covers its own path as well as
    // everything below it, but does not count as an exact one. Coverage follows whole path
    // components, so "gonex" is not covered by "gone".
    bool exact, covered;
  } cases[] = {
      {"old.txt", true, false}, {"a.txt", false, false},
      {"gone", false, true},  // only a subtree tombstone
      {"gone/x", false, true},  {"gone/x/y/z.txt", false, true},
      {"gonex", false, false},  {"docs/notes.txt", false, false},
      {"", false, false},       {"/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*store_.HasExactTombstone(c.path), c.exact) << c.path;
    EXPECT_EQ(*store_.HasCoveringSubtreeTombstone(c.path), c.covered) << c.path;
  }
}

TEST_F(QueryTest, SubtreeTombstonesOfAbsolutePathsCoverTheirContents) {
  ScratchDir tmp;
  auto s = Open(tmp.path() + "/h", false);
  ASSERT_TRUE(s.has_value());
  // The leading slash is part of the stored path: the tombstone covers "/srv/data" and what lies
  // below it, but neither the parent nor the relative path with the same components.
  ASSERT_FALSE(s->DeleteSubtree("/srv/data"));
  EXPECT_TRUE(*s->HasCoveringSubtreeTombstone("/srv/data/x/y"));
  EXPECT_TRUE(*s->HasCoveringSubtreeTombstone("/srv/data"));
  EXPECT_FALSE(*s->HasCoveringSubtreeTombstone("/srv"));
  EXPECT_FALSE(*s->HasCoveringSubtreeTombstone("srv/data/x"));
}

TEST_F(QueryTest, ListDirYieldsUpsertedDirectChildren) {
  // Only one level is returned: old.txt and gone are missing because they are tombstones,
  // docs/notes.txt because it lies deeper.
  EXPECT_THAT(Drain(store_.ListDirSource("", {})),
              ElementsAre(".profile", "README", "a.txt", "docs", "docs2"));
  EXPECT_THAT(Drain(store_.ListDirSource("docs", {})),
              ElementsAre("docs/Report.PDF", "docs/notes.txt", "docs/sub"));
  // A trailing slash on the directory makes no difference, but the leading blank in the next check
  // does: " docs" is taken as another name and lists nothing.
  EXPECT_THAT(Drain(store_.ListDirSource("docs/", {.limit = 2})),
              ElementsAre("docs/Report.PDF", "docs/notes.txt"));
  EXPECT_THAT(Drain(store_.ListDirSource(" docs", {})), ElementsAre());
  // The continuation takes a full path, not a bare name, and leaves that path out.
  EXPECT_THAT(
      Drain(store_.ListDirSource("docs", {.after_path = "docs/notes.txt"})),
      ElementsAre("docs/sub"));
  EXPECT_THAT(Drain(store_.ListDirSource("", {.after_path = "README"})),
              ElementsAre("a.txt", "docs", "docs2"));
  // A directory known only by its tombstone lists as empty rather than failing.
  EXPECT_THAT(Drain(store_.ListDirSource("gone", {})), ElementsAre());
}

TEST_F(QueryTest, NameSearches) {
  struct Case {
    std::string name;
    // The sources are created while the table is being built, so many are open on one store at
    // once before the first is read.
    base::Result<RecordSourcePtr> source;
    std::vector<std::string> want;
  };
  // Matching ignores case and works on the name parts. Report.PDF has the stem "report" and the
  // extension ".pdf", so "port.p" matches only because the two are joined. Directories have no
  // extension and so turn up in the search for an empty one.
  Case cases[] = {
      {"prefix", store_.PrefixSource("REP", {}), {"docs/Report.PDF"}},
      {"prefix, empty token",
       store_.PrefixSource("", {}),
       {".profile", "README", "a.txt", "docs", "docs2", "docs/Report.PDF",
        "docs/notes.txt", "docs/sub", "docs/sub/backup.TAR.GZ", "docs2/x.gz"}},
      // A search scoped to a directory finds the directory itself.
      {"prefix in dir", store_.PrefixSource("d", {.dir = "docs"}), {"docs"}},
      {"prefix in dir, after",
       store_.PrefixSource("", {.after_path = "docs/notes.txt", .dir = "docs"}),
       {"docs/sub", "docs/sub/backup.TAR.GZ"}},
      {"prefix in dir, limit",
       store_.PrefixSource("", {.dir = "docs", .limit = 2}),
       {"docs", "docs/Report.PDF"}},
      {"prefix in a sub dir",
       store_.PrefixSource("", {.dir = "docs/sub"}),
       {"docs/sub", "docs/sub/backup.TAR.GZ"}},
      {"contains across stem and extension",
       store_.ContainsSource("port.p", {}),
       {"docs/Report.PDF"}},
      {"contains with an extension option",
       store_.ContainsSource("", {.extension = "TXT"}),
       {"a.txt", "docs/notes.txt"}},
      {"extension gz is not tar.gz",
       store_.ExtensionSource("gz", {}),
       {"docs2/x.gz"}},
      {"extension tar.gz",
       store_.ExtensionSource(".TAR.GZ", {}),
       {"docs/sub/backup.TAR.GZ"}},
      {"no extension",
       store_.ExtensionSource("", {}),
       {".profile", "README", "docs", "docs2", "docs/sub"}},
      {"regex over stem and extension",
       store_.RegexSource("^rep.*pdf$", {}),
       {"docs/Report.PDF"}},
      {"regex, case-insensitive",
       store_.RegexSource("NOTES", {}),
       {"docs/notes.txt"}},
      {"regex in dir",
       store_.RegexSource("^x", {.dir = "docs2"}),
       {"docs2/x.gz"}},
  };
  // Not const, because each source is moved into Drain and can be read only once.
  for (Case& c : cases) {
    EXPECT_THAT(Drain(std::move(c.source)), ElementsAreArray(c.want)) << c.name;
  }
  // A bad pattern fails when the source is created, before any record is read.
  auto bad = store_.RegexSource("(", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("error parsing regexp"));
}

TEST_F(QueryTest, Timeline) {
  struct Case {
    std::string name;
    // Results run from newest to oldest. Two entries share the time 300, so a continuation needs
    // both time and path: after 300 and docs/Report.PDF comes the other entry of 300, then
    // docs/notes.txt at 200.
    TimelineOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {"all",
       {},
       {"a.txt", "docs/Report.PDF", "docs/sub/backup.TAR.GZ", "docs/notes.txt",
        "docs/sub", "docs", "docs2", "docs2/x.gz", "README", ".profile"}},
      {"limit", {.limit = 2}, {"a.txt", "docs/Report.PDF"}},
      {"before is exclusive",
       {.before = 300},
       {"docs/notes.txt", "docs/sub", "docs", "docs2", "docs2/x.gz", "README",
        ".profile"}},
      {"after is exclusive",
       {.after = 150},
       {"a.txt", "docs/Report.PDF", "docs/sub/backup.TAR.GZ",
        "docs/notes.txt"}},
      {"continuation within equal times",
       {.limit = 2, .after_mod_time = 300, .after_path = "docs/Report.PDF"},
       {"docs/sub/backup.TAR.GZ", "docs/notes.txt"}},
      {"scoped", {.dir = "docs/sub"}, {"docs/sub/backup.TAR.GZ", "docs/sub"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Drain(store_.TimelineSource(c.options)),
                ElementsAreArray(c.want))
        << c.name;
  }
}

TEST(FilterLimitTest, StopsAfterTheLimitWithoutReadingFurther) {
  ScratchDir tmp;
  auto s = Open(tmp.path() + "/h", false);
  ASSERT_TRUE(s.has_value());
  for (const char* p : {"a1", "a2", "a3", "a4", "a5"}) {
    ASSERT_FALSE(s->Upsert({.path = p, .kind = 0}));
  }
  // Five records match and the limit is two, so it is the limit that ends this source, not the end
  // of the data.
  auto source = s->PrefixSource("a", {.limit = 2});
  ASSERT_TRUE(source.has_value());
  Record r;
  EXPECT_TRUE(*(*source)->Next(r));
  EXPECT_TRUE(*(*source)->Next(r));
  EXPECT_EQ(r.path, "a2");
  // The end is reported as false without an error, and asking again gives the same answer.
  EXPECT_FALSE(*(*source)->Next(r));
  EXPECT_FALSE(*(*source)->Next(r));
  EXPECT_FALSE((*source)->Close());
  EXPECT_THAT(Drain(s->PrefixSource("a", {})),
              ElementsAre("a1", "a2", "a3", "a4", "a5"));
}

TEST(CorruptStoreTest, BadValuesAndStrayKeysGiveErrorsNotCrashes) {
  ScratchDir tmp;
  const std::string dir = tmp.path() + "/h";
  {
    // The inner scope ends this handle before Raw opens the same directory.
    auto s = Open(dir, false);
    ASSERT_TRUE(s.has_value());
    ASSERT_FALSE(s->Upsert({.path = "a", .kind = 0}));
    ASSERT_FALSE(s->Upsert({.path = "c", .kind = 0}));
  }
  {
    // Written behind the store's back: a value that is not a record, a key
    // that is no sortable key, and a key outside the schema.
    Raw raw(dir, /*writable=*/true);
    ASSERT_TRUE(raw.ok());
    raw.Put(PathKey("b", 0), "{\"kind\":1,");
    // This key is the bare path prefix, which sorts before all longer keys that start with it. Its
    // value decodes, so "odd" is the first record returned.
    raw.Put("hv2:p:", R"({"kind":1,"path":"odd"})");
    raw.Put("hv2:x:other", "junk");
  }
  auto s = OpenExisting(dir);
  ASSERT_TRUE(s.has_value());
  std::vector<std::string> got = Drain(s->PathSource(""));
  // Drain adds the error as a last element and stops: "odd", "a", then the failure at "b". The
  // record "c" is not reached, and the key outside the path prefix does not show up.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "odd");
  EXPECT_EQ(got[1], "a");
  EXPECT_THAT(got[2], StartsWith("error: unexpected end of JSON input"));
  EXPECT_FALSE(s->ScanAllRecords().has_value());
  // Lookups of the damaged record fail instead of reporting it as absent.
  EXPECT_FALSE(s->RecordForPath("b", 0).has_value());
  EXPECT_FALSE(s->HasExactTombstone("b").has_value());
  // Unlike PathSource, which gives the records before the bad one, the timeline already fails when
  // it is created.
  EXPECT_FALSE(s->TimelineSource({}).has_value());
  // Continuing past the bad record reads on.
  EXPECT_THAT(Drain(s->PathSource("b")), ElementsAre("c"));
  // A write over the bad record is refused; Clear removes it.
  Stats before = s->stats();
  // Here the error is expected, and the unchanged statistics show that a refused write counts
  // nothing.
  EXPECT_TRUE(s->Upsert({.path = "b", .kind = 0}));
  EXPECT_EQ(s->stats(), before);
  ASSERT_FALSE(s->Clear());
  EXPECT_THAT(Drain(s->PathSource("")), ElementsAre());
}

}  // namespace
}  // namespace zodoriduvi::hotv2
