/*
 * Exercises the hot store from its JSON records and sortable path keys up to LevelDB directories
 * shared by several processes. The pure encoding tests need no disk, while the fixture tests open,
 * change and close a store in a scratch directory and then compare statistics, scanned records and
 * raw file bytes. Locking across processes is tested by re-running this same binary as a child
 * that holds a store open, steered by environment variables and a pair of pipes. LevelDB's lock
 * admits one writer or several readers, so tests close stores and end scopes before they open the
 * directory in another way.
 */
#include "zodoriduvi/hotv2/hotv2.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/oserror.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "zodoriduvi/hotv2/kvenv.h"
#include "zodoriduvi/hotv2/testing.h"

extern char** environ;

namespace zodoriduvi::hotv2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::DirBytes;
using testutil::Drain;
using testutil::Raw;
using testutil::ScratchDir;

// ---------------------------------------------------------------------------
// Helpers.

std::string Msg(const base::Error& err) { return err ? err.Message() : ""; }
// An empty string stands for success in both overloads, so one string comparison checks that a
// call failed and with which text.
template <typename T>
std::string Msg(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Keeps the scan order, which is key order and not plain path order.
std::vector<std::string> Paths(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.path);
  return out;
}

class HotStoreTest : public ::testing::Test {
 protected:
  // The parent directory gen is not made here, so the first open has to create both levels.
  void SetUp() override { dir_ = tmp_.path() + "/gen/hot.v2.leveldb"; }

  // Also reopens a store that already exists, with its contents kept. On failure it records the
  // error and hands back a default Store, on which later calls report "hotv2: store is closed"
  // instead of crashing the test.
  Store Create() {
    auto s = Open(dir_, false);
    EXPECT_TRUE(s.has_value()) << Msg(s);
    return s ? std::move(*s) : Store();
  }

  ScratchDir tmp_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Records and keys.

TEST(RecordJsonTest, EncodesMembersInOrderLeavingZerosOut) {
  // Zero size, modTime and mode are left out, but kind and pathKind are written even when pathKind
  // is 0. Modes are printed in decimal: octal 0644 becomes 420 and 0x800001ed becomes 2147484141.
  struct Case {
    MutationKind kind;
    std::string path;
    pathorder::Kind path_kind;
    uint64_t size, mod_time;
    uint32_t mode;
    std::string want;
  } cases[] = {
      {1, "docs/a.txt", 0, 5, 1700000000, 0644,
       R"({"kind":1,"path":"docs/a.txt","pathKind":0,"size":5,"modTime":1700000000,"mode":420})"},
      {1, "docs", 1, 0, 0, 0x800001ed,
       R"({"kind":1,"path":"docs","pathKind":1,"mode":2147484141})"},
      {2, "docs/a.txt", 0, 0, 0, 0,
       R"({"kind":2,"path":"docs/a.txt","pathKind":0})"},
      {3, "docs", 1, 0, 0, 0, R"({"kind":3,"path":"docs","pathKind":1})"},
      // Go's encoder: HTML-safe escapes, invalid UTF-8 as U+FFFD.
      {1, "a<b>&\"\xff", 0, 0, 0, 0,
       R"({"kind":1,"path":"a\u003cb\u003e\u0026\"\ufffd","pathKind":0})"},
      {1, "big", 3, UINT64_MAX, UINT64_MAX, UINT32_MAX,
       R"({"kind":1,"path":"big","pathKind":3,"size":18446744073709551615,"modTime":18446744073709551615,"mode":4294967295})"},
  };
  for (const Case& c : cases) {
    std::string got = EncodeMutationRecord(c.kind, c.path, c.path_kind, c.size,
                                           c.mod_time, c.mode);
    EXPECT_EQ(got, c.want);
    Record back;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. Members
    // the encoder left out must come back as zero.
    ASSERT_FALSE(DecodeMutationRecord(got, &back)) << got;
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.entry.kind, c.path_kind);
    EXPECT_EQ(back.entry.size, c.size);
    EXPECT_EQ(back.entry.mod_time, c.mod_time);
    EXPECT_EQ(back.entry.mode, c.mode);
    // The decoded path is compared with its other copy and not with the input, because the invalid
    // byte \xff has already become U+FFFD in the encoded text.
    EXPECT_EQ(back.entry.path, back.path);
  }
}

TEST(RecordJsonTest, DecodesWithTheReaderRulesAndRefusesBadValues) {
  Record r;
  // Member names match in any letter case, unknown members are skipped whatever their nesting, and
  // null leaves the field at zero.
  ASSERT_FALSE(DecodeMutationRecord(
      R"({"KIND":1,"Path":"x","pathkind":1,"extra":[1,{"a":2}],"size":null})",
      &r));
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.path, "x");
  EXPECT_EQ(r.entry.kind, 1);
  EXPECT_EQ(r.entry.size, 0u);

  // Numbers must be plain integers within their field's range. 256 is one past eight bits and
  // 4294967296 is one past 32 bits; 1e3 is refused for its exponent although its value is whole.
  // Trailing text after the object is an error too.
  const char* bad[] = {
      "",
      "{",
      R"({"kind":1} x)",
      "[1]",
      R"("text")",
      R"({"kind":256})",
      R"({"kind":-1})",
      R"({"kind":1.5})",
      R"({"kind":"1"})",
      R"({"path":5})",
      R"({"mode":4294967296})",
      R"({"size":1e3})",
  };
  for (const char* v : bad) {
    Record out;
    EXPECT_TRUE(DecodeMutationRecord(v, &out)) << v;
  }
}

TEST(RecordJsonTest, StatsRoundTripAndLimits) {
  // The counts are nested sums: 6 mutations are 3 upserts plus 3 tombstones, and those 3
  // tombstones are 2 exact plus 1 subtree.
  Stats s{6, 3, 3, 2, 1, 123};
  std::string text = EncodeStats(s);
  EXPECT_EQ(text,
            R"({"mutations":6,"upserts":3,"tombstones":3,"exactTombstones":2,)"
            R"("subtreeTombstones":1,"estimatedBytes":123})");
  auto back = DecodeStats(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(DecodeStats(R"({"mutations":-1})").has_value());

  // The limits are mutations, estimated bytes and tombstones, in that order. Zero switches a limit
  // off, so even UINT64_MAX counts ask for no rebuild, and a limit is met at equality: 100 bytes
  // against 100 triggers, 99 does not. Nine mutations with 4 tombstones stay below a tombstone
  // limit of 5.
  struct Case {
    DeltaLimitOptions limits;
    Stats stats;
    bool want;
  } cases[] = {
      {{0, 0, 0}, {UINT64_MAX, 0, UINT64_MAX, 0, 0, UINT64_MAX}, false},
      {{0, 0, 5}, {5, 0, 5, 5, 0, 0}, true},
      {{0, 0, 5}, {9, 5, 4, 4, 0, 0}, false},
      {{10, 0, 0}, {10, 10, 0, 0, 0, 0}, true},
      {{10, 0, 0}, {9, 9, 0, 0, 0, 0}, false},
      {{0, 100, 0}, {1, 1, 0, 0, 0, 100}, true},
      {{0, 100, 0}, {1, 1, 0, 0, 0, 99}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stats.NeedsColdRebuild(c.limits), c.want)
        << EncodeStats(c.stats);
  }
}

TEST(KeyTest, PathRecordKeysAreThePrefixedSortableKeys) {
  // Each component starts with a digit: 5 when more components follow, otherwise 1 for kinds 0 and
  // 2, and 3 for kind 1. A file thus sorts before a directory of the same name, and that directory
  // before its children. The literal is split after \xff because the following 1 and a would
  // otherwise be read as further hex digits.
  EXPECT_EQ(PathKey("docs/a.txt", 0), std::string("hv2:p:5docs\x01\xff"
                                                  "1a.txt",
                                                  19));
  EXPECT_EQ(PathKey("docs", 1), "hv2:p:3docs");
  EXPECT_EQ(PathKey("docs", 2), "hv2:p:1docs");
  // The leading slash yields an empty first component, seen as a 5 directly followed by the
  // separator. This keeps /srv/x apart from srv/x.
  EXPECT_EQ(PathKey("/srv/x", 0), std::string("hv2:p:5\x01\xff"
                                              "5srv\x01\xff"
                                              "1x",
                                              17));
  // The statistics record sorts ahead of the path records, so a scan over the path range does not
  // meet it. The range end must still lie above names made of the highest byte value.
  EXPECT_LT(kStatsKey, kPathPrefix);
  EXPECT_LT(PathKey("\xff\xff", 1), kPathRangeEnd);
}

TEST(NamePartsTest, StemAndExtension) {
  // Both parts are lower-cased and taken from the last component. A leading dot does not start an
  // extension, so .profile is all stem, and .tar.gz splits into .tar and .gz because the double
  // suffix needs a name in front of it. A trailing dot stays in the stem, and a directory has no
  // extension.
  struct Case {
    std::string path;
    pathorder::Kind kind;
    std::string stem, ext;
  } cases[] = {
      {"docs/Report.PDF", 0, "report", ".pdf"},
      {"backup.TAR.GZ", 0, "backup", ".tar.gz"},
      {"x.tar.zst", 0, "x", ".tar.zst"},
      {".tar.gz", 0, ".tar", ".gz"},
      {".config.json", 0, ".config", ".json"},
      {".profile", 0, ".profile", ""},
      {"notes.", 0, "notes.", ""},
      {"README", 0, "readme", ""},
      {"Photos.2024", 1, "photos.2024", ""},
      {"a/ÄRGER.Txt", 0, "ärger", ".txt"},
      {"bad\xff.TXT", 0, "bad\xef\xbf\xbd", ".txt"},
  };
  for (const Case& c : cases) {
    NameParts p = NamePartsOf(c.path, c.kind);
    EXPECT_EQ(p.stem, c.stem) << c.path;
    EXPECT_EQ(p.extension, c.ext) << c.path;
  }
  // Trims, lower-cases and adds the dot when it is missing. Blank input stays empty and does not
  // turn into a lone dot.
  EXPECT_EQ(NormalizeExtension(" JPG "), ".jpg");
  EXPECT_EQ(NormalizeExtension(".jpg"), ".jpg");
  EXPECT_EQ(NormalizeExtension("  "), "");
  EXPECT_EQ(NormalizeSearchToken("  RePort "), "report");
}

// ---------------------------------------------------------------------------
// Opens and the store's files.

TEST_F(HotStoreTest, CreateMakesAnEmptyPrivateStoreThatOpensAsImmutableView) {
  Store s = Create();
  EXPECT_EQ(s.stats(), Stats{});
  EXPECT_FALSE(s.read_only());
  ASSERT_FALSE(s.Close());
  EXPECT_FALSE(s.Close()) << "a second close does nothing";
  EXPECT_FALSE(s.is_open());

  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Taken after the close, so the comparison further down shows only what the view did to the
  // directory.
  auto files = DirBytes(dir_);
  EXPECT_TRUE(files.contains("LOCK"));
  EXPECT_TRUE(files.contains("CURRENT"));
  for (const auto& [name, bytes] : files) {
    ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    // No group or other bits may be set on a file, whatever owner bits LevelDB chose.
    EXPECT_EQ(st.st_mode & 0077, 0u) << name;
  }

  auto view = OpenImmutableEmptyExisting(dir_);
  ASSERT_TRUE(view.has_value()) << Msg(view);
  EXPECT_TRUE(view->read_only());
  EXPECT_TRUE(view->IsVerifiedEmpty());
  EXPECT_THAT(Drain(view->PathSource("")), ElementsAre());
  EXPECT_THAT(Drain(view->PrefixSource("", {})), ElementsAre());
  EXPECT_THAT(Drain(view->TimelineSource({})), ElementsAre());
  EXPECT_THAT(Drain(view->ListDirSource("", {})), ElementsAre());
  EXPECT_EQ(*view->HasExactTombstone("a"), false);
  EXPECT_EQ(*view->HasCoveringSubtreeTombstone("a/b"), false);
  // The outer result says whether the lookup worked, the inner optional whether a record was
  // found. A missing record is therefore not an error.
  EXPECT_FALSE(view->RecordForPath("a", 0)->has_value());
  EXPECT_TRUE(view->ScanAllRecords()->empty());
  base::Error refused = view->Upsert({.path = "a"});
  EXPECT_EQ(Msg(refused), "hotv2: read-only view");
  EXPECT_EQ(base::CategoryOf(refused), base::Category::kInvalidArgument);
  EXPECT_FALSE(view->Close());
  EXPECT_EQ(DirBytes(dir_), files) << "the view wrote nothing";

  // Creating again opens the store as it is.
  Store again = Create();
  EXPECT_EQ(again.stats(), Stats{});
}

TEST_F(HotStoreTest, OpenErrors) {
  EXPECT_EQ(Msg(Open("", false)), "hotv2: missing store dir");
  EXPECT_EQ(Msg(OpenReadOnlyExisting("")), "hotv2: missing store dir");

  auto missing = OpenExisting(tmp_.path() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(Msg(missing),
            "stat " + tmp_.path() + "/absent: no such file or directory");

  std::string file = tmp_.path() + "/file";
  std::ofstream(file) << "x";
  // The message shows the path without its trailing slash, so the path is cleaned before the
  // directory check.
  EXPECT_EQ(Msg(OpenExisting(file + "/")),
            "hotv2: store path is not a directory: " + file);

  std::string empty_dir = tmp_.path() + "/empty";
  ASSERT_EQ(::mkdir(empty_dir.c_str(), 0700), 0);
  // This open has to come before the writable one below. A read-only open reports a missing LOCK
  // and does not create it, whereas the writable attempt leaves a LOCK in this same directory.
  auto no_lock = OpenReadOnlyExisting(empty_dir);
  ASSERT_FALSE(no_lock.has_value());
  EXPECT_TRUE(base::IsNotExist(no_lock.error()));
  EXPECT_EQ(Msg(no_lock),
            "stat " + empty_dir + "/LOCK: no such file or directory");
  EXPECT_THAT(Msg(OpenExisting(empty_dir)), HasSubstr("does not exist"));
  EXPECT_TRUE(DirBytes(empty_dir).contains("LOCK"))
      << "a failed writable open leaves LevelDB's lock file";

  std::string lock_dir = tmp_.path() + "/lockdir";
  ASSERT_EQ(::mkdir(lock_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((lock_dir + "/LOCK").c_str(), 0700), 0);
  EXPECT_EQ(Msg(OpenReadOnlyExisting(lock_dir)), "hotv2: invalid lock file");
  EXPECT_EQ(Msg(OpenImmutableEmptyExisting(lock_dir)),
            "hotv2: invalid lock file");

  // A LOCK but no store: LevelDB's own error, nothing created.
  std::string lock_only = tmp_.path() + "/lockonly";
  ASSERT_EQ(::mkdir(lock_only.c_str(), 0700), 0);
  std::ofstream(lock_only + "/LOCK") << "";
  EXPECT_THAT(Msg(OpenReadOnlyExisting(lock_only)),
              HasSubstr("does not exist"));
  // LOCK is still the sole file, so the failed read-only open added no log or manifest.
  EXPECT_EQ(DirBytes(lock_only).size(), 1u);
}

TEST_F(HotStoreTest, CorruptStatsFailTheOpen) {
  ASSERT_FALSE(Create().Close());
  {
    // The inner scope matters: the raw handle holds the LevelDB lock until it is destroyed, and
    // the opens below must fail on the statistics, not on that lock.
    Raw raw(dir_, /*writable=*/true);
    ASSERT_TRUE(raw.ok());
    raw.Put(std::string(kStatsKey), "{broken");
  }
  EXPECT_FALSE(OpenExisting(dir_).has_value());
  EXPECT_FALSE(OpenReadOnlyExisting(dir_).has_value());
  // The failed opens released everything: a writer can fix the store.
  Raw fix(dir_, /*writable=*/true);
  ASSERT_TRUE(fix.ok());
}

// ---------------------------------------------------------------------------
// Mutations and statistics.

TEST_F(HotStoreTest, MutationsStoreTheirRecordsAndKeepStatistics) {
  Store s = Create();
  ASSERT_FALSE(s.Upsert({.path = "docs/a.txt",
                         .kind = 0,
                         .size = 5,
                         .mod_time = 100,
                         .mode = 0644}));
  const std::string a_key = PathKey("docs/a.txt", 0);
  const std::string a_val =
      R"({"kind":1,"path":"docs/a.txt","pathKind":0,"size":5,"modTime":100,"mode":420})";
  // The estimate is key length plus value length, here 19 + 77 = 96 bytes. The tombstone that
  // follows has the same key and a 43-byte value, so the total must fall to 62 and not grow.
  EXPECT_EQ(s.stats(), (Stats{1, 1, 0, 0, 0, a_key.size() + a_val.size()}));

  // An exact tombstone replaces the non-directory upsert.
  ASSERT_FALSE(s.Delete("docs/a.txt"));
  const std::string t_val = R"({"kind":2,"path":"docs/a.txt","pathKind":0})";
  EXPECT_EQ(s.stats(), (Stats{1, 0, 1, 1, 0, a_key.size() + t_val.size()}));

  // A directory upsert and an exact tombstone of the same path are two
  // records; a subtree tombstone replaces the directory upsert.
  ASSERT_FALSE(s.Upsert({.path = "docs", .kind = 1, .mod_time = 7}));
  ASSERT_FALSE(s.Delete("docs"));
  EXPECT_EQ(s.stats().mutations, 3u);
  ASSERT_FALSE(s.DeleteSubtree("docs/"));
  // The byte count starts at zero and is summed up from the scanned records. This checks the
  // running total, which is adjusted on each replacement, against a fresh count.
  Stats want{3, 0, 3, 2, 1, 0};
  auto records = s.ScanAllRecords();
  ASSERT_TRUE(records.has_value()) << Msg(records);
  for (const Record& r : *records) {
    want.estimated_bytes +=
        r.path_key.size() + EncodeMutationRecord(r.kind, r.path, r.entry.kind,
                                                 r.entry.size, r.entry.mod_time,
                                                 r.entry.mode)
                                .size();
  }
  EXPECT_EQ(s.stats(), want);
  ASSERT_EQ(records->size(), 3u);
  // The key digits fix this order: docs as kind 0 has digit 1, docs as kind 1 has digit 3, and
  // docs/a.txt begins with 5docs.
  EXPECT_EQ((*records)[0].path_key, PathKey("docs", 0));
  EXPECT_EQ((*records)[0].kind, kMutationExactTombstone);
  EXPECT_EQ((*records)[1].path_key, PathKey("docs", 1));
  EXPECT_EQ((*records)[1].kind, kMutationSubtreeTombstone);
  // The subtree tombstone on docs did not remove the record stored beneath it.
  EXPECT_EQ((*records)[2].path_key, a_key);

  // The bytes on disk, key for key.
  ASSERT_FALSE(s.Close());
  auto all = Raw(dir_).All();
  // Three path records and the statistics record, which is not counted in its own numbers.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all[std::string("hv2:p:1docs")],
            R"({"kind":2,"path":"docs","pathKind":0})");
  EXPECT_EQ(all[std::string("hv2:p:3docs")],
            R"({"kind":3,"path":"docs","pathKind":1})");
  EXPECT_EQ(all[a_key], t_val);
  EXPECT_EQ(all[std::string(kStatsKey)], EncodeStats(want));

  // Statistics survive a reopen.
  auto again = OpenExisting(dir_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stats(), want);
}

TEST_F(HotStoreTest, PathsAreCleanedButNeverTrimmed) {
  Store s = Create();
  ASSERT_FALSE(s.Delete("a//b/./c/"));
  ASSERT_FALSE(s.Upsert({.path = " notes ", .kind = 0}));
  ASSERT_FALSE(s.Upsert({.path = "notes", .kind = 0}));
  ASSERT_FALSE(s.DeleteSubtree("/srv/x/../y/"));
  auto records = s.ScanAllRecords();
  ASSERT_TRUE(records.has_value());
  // Single-component files carry digit 1 and come first, with a space before n. The other two
  // begin with 5, and the absolute path wins because its separator byte 0x01 is lower than the
  // letter a.
  EXPECT_THAT(Paths(*records),
              ElementsAre(" notes ", "notes", "/srv/y", "a/b/c"));
  EXPECT_EQ((*records)[2].path_key, PathKey("/srv/y", 1));
}

TEST_F(HotStoreTest, RefusedMutationsChangeNothing) {
  Store s = Create();
  // The operations capture the store by reference and run later, in the loop. Paths are cleaned
  // before the root check, so "a/.." and "//" are refused just like an empty path.
  struct Case {
    std::function<base::Error()> op;
    std::string want;
  } cases[] = {
      {[&] { return s.Upsert({.path = "a", .kind = 4}); },
       "hotv2: invalid entry kind 4"},
      {[&] { return s.Upsert({.path = "", .kind = 0}); },
       "hotv2: root entry is not a hot mutation"},
      {[&] { return s.Upsert({.path = "/", .kind = 1}); },
       "hotv2: root entry is not a hot mutation"},
      {[&] { return s.Upsert({.path = "a/..", .kind = 0}); },
       "hotv2: root entry is not a hot mutation"},
      {[&] { return s.Delete("."); },
       "hotv2: root exact delete is not supported"},
      {[&] { return s.DeleteSubtree("//"); },
       "hotv2: root subtree delete is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(Msg(c.op()), c.want);
  EXPECT_EQ(s.stats(), Stats{});
  EXPECT_TRUE(s.ScanAllRecords()->empty());

  ASSERT_FALSE(s.Close());
  // The kind is checked before anything else, even on a closed store.
  EXPECT_EQ(Msg(s.Upsert({.path = "a", .kind = 9})),
            "hotv2: invalid entry kind 9");
}

TEST_F(HotStoreTest, ClearRemovesEveryRecordAndTheStatistics) {
  Store s = Create();
  ASSERT_FALSE(s.Upsert({.path = "a", .kind = 0, .size = 1}));
  ASSERT_FALSE(s.Upsert({.path = "d", .kind = 1}));
  ASSERT_FALSE(s.DeleteSubtree("e"));
  ASSERT_EQ(s.stats().mutations, 3u);
  ASSERT_FALSE(s.Clear());
  EXPECT_EQ(s.stats(), Stats{});
  EXPECT_TRUE(s.ScanAllRecords()->empty());
  ASSERT_FALSE(s.Clear()) << "clearing an empty store";
  ASSERT_FALSE(s.Close());
  // Clearing deletes the statistics record as well, rather than writing zeros. An open must
  // therefore accept a store without one, as the next check shows.
  EXPECT_TRUE(Raw(dir_).All().empty());
  EXPECT_TRUE(OpenImmutableEmptyExisting(dir_).has_value());
}

TEST_F(HotStoreTest, ImmutableViewRefusesAnyRecordOrCount) {
  Store s = Create();
  ASSERT_FALSE(s.Upsert({.path = "a", .kind = 0}));
  ASSERT_FALSE(s.Close());
  EXPECT_EQ(Msg(OpenImmutableEmptyExisting(dir_)),
            "hotv2: immutable view requires empty hot state");

  // No path record, but a count that says otherwise.
  ASSERT_FALSE(Create().Clear());
  {
    // The temporary store in the statement above is destroyed when that statement ends, which
    // frees the LevelDB lock this handle needs.
    Raw raw(dir_, /*writable=*/true);
    raw.Put(std::string(kStatsKey), R"({"mutations":1})");
  }
  EXPECT_EQ(Msg(OpenImmutableEmptyExisting(dir_)),
            "hotv2: immutable view requires empty hot state");
  // And the refused views let go of the store.
  EXPECT_TRUE(OpenExisting(dir_).has_value());
}

TEST_F(HotStoreTest, ClosedAndReadOnlyStoresRefuseEverything) {
  Store absent;
  EXPECT_FALSE(absent.Close());
  EXPECT_EQ(absent.stats(), Stats{});
  ASSERT_FALSE(Create().Close());
  auto view = OpenReadOnlyExisting(dir_);
  ASSERT_TRUE(view.has_value());
  Store& ro = *view;

  // Each call takes its store as a parameter, so the same list runs against the read-only view and
  // the closed store.
  std::vector<std::function<std::string(Store&)>> writes = {
      [](Store& s) { return Msg(s.Upsert({.path = "a"})); },
      [](Store& s) { return Msg(s.Delete("a")); },
      [](Store& s) { return Msg(s.DeleteSubtree("a")); },
      [](Store& s) { return Msg(s.Clear()); },
  };
  std::vector<std::function<std::string(Store&)>> queries = {
      [](Store& s) { return Msg(s.PathSource("")); },
      [](Store& s) { return Msg(s.ScanAllRecords()); },
      [](Store& s) { return Msg(s.RecordForPath("a", 0)); },
      [](Store& s) { return Msg(s.HasExactTombstone("a")); },
      [](Store& s) { return Msg(s.HasCoveringSubtreeTombstone("a")); },
      [](Store& s) { return Msg(s.ListDirSource("", {})); },
      [](Store& s) { return Msg(s.PrefixSource("a", {})); },
      [](Store& s) { return Msg(s.ContainsSource("a", {})); },
      [](Store& s) { return Msg(s.ExtensionSource("a", {})); },
      [](Store& s) { return Msg(s.RegexSource("a", {})); },
      [](Store& s) { return Msg(s.TimelineSource({})); },
  };
  for (auto& w : writes) {
    EXPECT_EQ(w(ro), "hotv2: read-only view");
    EXPECT_EQ(w(absent), "hotv2: store is closed");
  }
  for (auto& q : queries) {
    // An empty message means that the query succeeded on the empty view.
    EXPECT_EQ(q(ro), "");
    EXPECT_EQ(q(absent), "hotv2: store is closed");
  }
  // Closing takes precedence over being read-only: the view's queries now give the same error as a
  // store that was not opened at all.
  ASSERT_FALSE(ro.Close());
  for (auto& q : queries) EXPECT_EQ(q(ro), "hotv2: store is closed");
}

// ---------------------------------------------------------------------------
// The registry of owners.

TEST_F(HotStoreTest, ViewsBorrowTheOwnersHandleAndOwnerCloseWaitsForThem) {
  auto owner = Open(dir_, false);
  ASSERT_TRUE(owner.has_value());
  ASSERT_FALSE(owner->Upsert({.path = "a", .kind = 0}));

  // Reached through a symbolic link: the same store, the same owner.
  std::string link = tmp_.path() + "/link";
  // Handles are shared by the directory a path leads to, so the link must resolve to the owner's
  // entry. Otherwise this open would meet the owner's own lock and fail.
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  auto view = OpenReadOnlyExisting(link);
  ASSERT_TRUE(view.has_value()) << Msg(view);
  EXPECT_TRUE(view->read_only());
  EXPECT_EQ(view->stats().mutations, 1u);
  // A borrowed empty view is never "verified empty": its owner may write.
  EXPECT_EQ(Msg(OpenImmutableEmptyExisting(dir_)),
            "hotv2: immutable view requires empty hot state");

  // Writes through the owner show in the view's reads, not in its cached
  // statistics.
  ASSERT_FALSE(owner->Upsert({.path = "b", .kind = 0}));
  EXPECT_THAT(Drain(view->PathSource("")), ElementsAre("a", "b"));
  // The view copied its statistics when it was opened, so the count stays at 1 although its reads
  // already return both records.
  EXPECT_EQ(view->stats().mutations, 1u);

  // Written by the closing thread and read by this one, hence atomic.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(owner->Close());
    closed = true;
  });
  // Gives the other thread time to get into Close. The checks that follow depend on the owner
  // being marked as closing by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(closed) << "owner close must wait for the view";
  // A closing owner lends its handle to no new view; the store is still
  // locked by it, so a view of its own fails.
  EXPECT_THAT(Msg(OpenReadOnlyExisting(dir_)), HasSubstr("lock"));
  // Must come before the join, because the owner's Close returns only after the last borrowed view
  // is gone; the other order would hang.
  ASSERT_FALSE(view->Close());
  closer.join();
  EXPECT_TRUE(closed);

  // With the owner gone, a view opens a handle of its own.
  auto own = OpenReadOnlyExisting(dir_);
  ASSERT_TRUE(own.has_value()) << Msg(own);
  EXPECT_THAT(Drain(own->PathSource("")), ElementsAre("a", "b"));
}

TEST_F(HotStoreTest, AStreamOutlivingItsStoreStaysSafe) {
  Store s = Create();
  ASSERT_FALSE(s.Upsert({.path = "a", .kind = 0}));
  ASSERT_FALSE(s.Upsert({.path = "b", .kind = 0}));
  // Opened before the store closes and then read across the close. The stream has to keep what it
  // reads from alive by itself, so record b still arrives and the end is reported normally.
  auto source = s.PathSource("");
  ASSERT_TRUE(source.has_value());
  Record rec;
  // The inner dereference unwraps the opened source, the outer one the result of Next, which is
  // true while a record was delivered.
  ASSERT_TRUE(*(*source)->Next(rec));
  ASSERT_FALSE(s.Close());
  ASSERT_TRUE(*(*source)->Next(rec));
  EXPECT_EQ(rec.path, "b");
  EXPECT_FALSE(*(*source)->Next(rec));
  EXPECT_FALSE((*source)->Close());
  EXPECT_FALSE((*source)->Close());
}

// ---------------------------------------------------------------------------
// Several processes.

// Runs in a child process started by Holder: opens the store named by
// HOTV2_HOLD_DIR as HOTV2_HOLD_MODE says, prints one "HOLD ..." line, and
// keeps the store open until its standard input ends.
TEST(HolderProcess, DISABLED_Hold) {
  const char* dir = ::getenv("HOTV2_HOLD_DIR");
  const char* mode = ::getenv("HOTV2_HOLD_MODE");
  // The name prefix keeps this test out of normal runs. Should disabled tests be run without a
  // parent Holder, the missing variables make it skip.
  if (dir == nullptr || mode == nullptr) GTEST_SKIP();
  // Starts as an error so that a mode matching none of the three is reported to the parent like a
  // failed open.
  base::Result<Store> s = base::Fail(base::NewError("unknown mode"));
  if (std::string(mode) == "immutable") s = OpenImmutableEmptyExisting(dir);
  if (std::string(mode) == "readonly") s = OpenReadOnlyExisting(dir);
  if (std::string(mode) == "writer") s = OpenExisting(dir);
  if (!s) {
    std::printf("HOLD error %s\n", s.error().Message().c_str());
    std::fflush(stdout);
    // Returns without a test failure, so a refused open still exits with 0. The parent learns of
    // the refusal from the printed line.
    return;
  }
  auto records = s->ScanAllRecords();
  std::printf("HOLD ready %zu\n", records ? records->size() : 0);
  // Standard output is a pipe here and therefore fully buffered. Without the flush the line would
  // stay in this process while it waits for input, and the parent would wait for the line.
  std::fflush(stdout);
  char buf[64];
  // The parent sends nothing; read returns 0 once the parent closes its end of the pipe.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  ASSERT_FALSE(s->Close());
}

// A child process holding a store open.
class Holder {
 public:
  // Starts the holder; `as_nobody` runs it as the unprivileged user.
  Holder(const std::string& dir, const std::string& mode,
         bool as_nobody = false) {
    int in[2], out[2];
    // Close-on-exec, so that no other child inherits this one's pipe ends
    // (it would never see its standard input end).
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so they survive the exec
    // while the original pipe ends are closed.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = SelfExe();
    std::vector<std::string> args;
    // Changing the user and group needs a privileged caller. The tool is named by its full path
    // because posix_spawn does not search PATH.
    if (as_nobody) {
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups"};
    }
    args.insert(args.end(), {exe, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=HolderProcess.DISABLED_Hold"});
    // The pointers refer into the strings of args, which must not change or be destroyed before
    // the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Put ahead of the inherited environment, so a search from the front finds these values first.
    std::vector<std::string> env_strings = {"HOTV2_HOLD_DIR=" + dir,
                                            "HOTV2_HOLD_MODE=" + mode};
    for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) !=
        0) {
      // Tells Stop that there is no child to wait for.
      pid_ = -1;
    }
    // The child's pipe ends are closed in this process next. While it kept out[1] open, reading
    // from out[0] could not reach the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // A test may have called Stop already; the second call then returns at once.
  ~Holder() { Stop(); }

  // The child's "HOLD ..." line without the prefix ("ready N" or
  // "error ..."), or "" when it ended without one.
  std::string Status() {
    // Blocks until the child reports, so callers also use it to wait until the store is really
    // open. Reading one byte at a time leaves whatever follows the line in the pipe for Stop.
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      // Other lines, such as the test framework's own progress output, are dropped. "HOLD ready 2"
      // yields "ready 2", as the prefix is five characters long.
      if (line.starts_with("HOLD ")) return line.substr(5);
      line.clear();
    }
    return "";
  }

  // Lets the child close its store and exit; its exit status.
  int Stop() {
    // Covers a failed spawn and a repeated call alike. Closing the input below is what makes the
    // child leave its wait loop.
    if (pid_ <= 0) return -1;
    ::close(to_child_);
    // Read the child's output to its end, so that it never writes into a
    // closed pipe.
    char buf[256];
    while (::read(from_child_, buf, sizeof buf) > 0) {
    }
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // 128 marks a child that did not exit normally, for example one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  static std::string SelfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not terminate the buffer, so the returned length sets the end. A failure gives
    // an empty string.
    return std::string(buf, n > 0 ? n : 0);
  }
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

TEST_F(HotStoreTest, ProcessesShareTheImmutableViewAndLeaveTheBytesAlone) {
  ASSERT_FALSE(Create().Close());
  const auto before = DirBytes(dir_);

  Holder first(dir_, "immutable"), second(dir_, "immutable");
  // Waiting for both lines makes sure that both children hold the store before this process opens
  // it as a third reader.
  ASSERT_EQ(first.Status(), "ready 0");
  ASSERT_EQ(second.Status(), "ready 0");
  auto third = OpenImmutableEmptyExisting(dir_);
  ASSERT_TRUE(third.has_value()) << Msg(third);
  EXPECT_TRUE(third->IsVerifiedEmpty());
  // Readers exclude a writer, in this process as in any other.
  EXPECT_THAT(Msg(OpenExisting(dir_)), HasSubstr("lock"));
  Holder writer(dir_, "writer");
  EXPECT_THAT(writer.Status(), HasSubstr("lock"));
  EXPECT_FALSE(third->Close());
  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(second.Stop(), 0);
  // Checked after both children have exited, so the closing of a view is covered as well as its
  // opening.
  EXPECT_EQ(DirBytes(dir_), before);
}

TEST_F(HotStoreTest, ProcessesReadANonEmptyStoreAndAWriterExcludesThem) {
  {
    Store s = Create();
    ASSERT_FALSE(s.Upsert({.path = "a", .kind = 0}));
    ASSERT_FALSE(s.DeleteSubtree("gone"));
  }
  const auto before = DirBytes(dir_);
  {
    // The scope stops the children and closes the local view at its end. The byte comparison and
    // the writer below need them gone.
    Holder first(dir_, "readonly"), second(dir_, "readonly");
    ASSERT_EQ(first.Status(), "ready 2");
    ASSERT_EQ(second.Status(), "ready 2");
    auto third = OpenReadOnlyExisting(dir_);
    ASSERT_TRUE(third.has_value()) << Msg(third);
    // Draining yields tombstones too: "gone" is the path of the subtree tombstone.
    EXPECT_THAT(Drain(third->PathSource("")), ElementsAre("a", "gone"));
    EXPECT_EQ(third->stats().mutations, 2u);
    EXPECT_EQ(Msg(OpenImmutableEmptyExisting(dir_)),
              "hotv2: immutable view requires empty hot state");
    Holder refused(dir_, "immutable");
    EXPECT_EQ(refused.Status(),
              "error hotv2: immutable view requires empty hot state");
  }
  EXPECT_EQ(DirBytes(dir_), before);

  auto owner = OpenExisting(dir_);
  ASSERT_TRUE(owner.has_value());
  // The roles are now reversed: the open writer holds the lock and a reader in another process is
  // turned away.
  Holder reader(dir_, "readonly");
  EXPECT_THAT(reader.Status(), HasSubstr("lock"));
}

TEST_F(HotStoreTest, AUserWithoutWriteAccessOpensTheView) {
  // The store belongs to nobody, who may read but not write it.
  {
    Store s = Create();
    ASSERT_FALSE(s.Upsert({.path = "a", .kind = 0}));
  }
  // The other user must be able to pass through both parent directories to reach the store.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_.path() + "/gen").c_str(), 0755), 0);
  // Handing files to another user requires privileges. The files are changed before the directory,
  // and the snapshot is taken after both.
  for (const auto& [name, bytes] : DirBytes(dir_)) {
    std::string p = dir_ + "/" + name;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
  }
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  const auto before = DirBytes(dir_);

  // With files at 0400 and the directory at 0500, the child can open the store only if it creates
  // no file and opens none for writing, the LOCK included.
  Holder reader(dir_, "readonly", /*as_nobody=*/true);
  EXPECT_EQ(reader.Status(), "ready 1");
  EXPECT_EQ(reader.Stop(), 0);
  EXPECT_EQ(DirBytes(dir_), before);
  ::chmod(dir_.c_str(), 0700);
}

}  // namespace
}  // namespace zodoriduvi::hotv2
