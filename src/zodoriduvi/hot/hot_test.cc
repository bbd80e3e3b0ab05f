/*
 * Tests the LevelDB-backed store through its public calls and, where the key layout matters,
 * through the raw keys underneath. A fixture opens a fresh store in a temporary directory for each
 * test; helpers write records, read a source to its end, or reduce results to paths so that order
 * can be compared in one line. Raw access and the open store take turns: the store is closed,
 * LevelDB is opened directly, and the store is opened again. A source must therefore be closed
 * before a raw helper runs.
 */
#include "zodoriduvi/hot/hot.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "base/files.h"

namespace zodoriduvi::hot {
namespace {

using V = std::vector<std::string>;

class HotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    Reopen();
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, and store_ is then still null.
    if (store_) {
      // A base::Error is true when it holds a failure, the reverse of a base::Result, which is
      // true on success. Hence EXPECT_FALSE here and ASSERT_TRUE on what Open returns.
      EXPECT_FALSE(store_->Close());
    }
  }
  std::string Dir() const { return tmp_->path() + "/hot"; }
  void Reopen() {
    if (store_) {
      ASSERT_FALSE(store_->Close());
    }
    // LevelDB locks its directory, so the old handle has to be gone before Open takes the same
    // one.
    store_.reset();
    auto s = Store::Open(Dir());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  // Every raw key of the store (the store is closed meanwhile).
  std::map<std::string, std::string> RawKeys() {
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_FALSE(store_->Close());
    store_.reset();
    std::map<std::string, std::string> out;
    leveldb::DB* db = nullptr;
    leveldb::Options opts;
    EXPECT_TRUE(leveldb::DB::Open(opts, Dir(), &db).ok());
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator({}));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      out[it->key().ToString()] = it->value().ToString();
    }
    // LevelDB wants its iterators destroyed before the database they read.
    it.reset();
    delete db;
    Reopen();
    return out;
  }
  // Plants a key that Upsert would not write, such as a stale or malformed one, behind the store's
  // back. It closes and reopens the store, so pointers taken from store_ earlier do not survive
  // the call.
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_FALSE(store_->Close());
    store_.reset();
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open({}, Dir(), &db).ok());
    ASSERT_TRUE(db->Put({}, key, value).ok());
    delete db;
    Reopen();
  }
  void Up(const std::string& path, uint64_t mod_time = 1, bool deleted = false,
          bool is_dir = false, uint64_t size = 1) {
    // Stem and extension stay empty, so Upsert has to derive them from the path.
    Metadata m;
    m.path = path;
    m.is_dir = is_dir;
    m.mod_time = mod_time;
    m.deleted = deleted;
    m.size = size;
    ASSERT_FALSE(store_->Upsert(m)) << path;
  }

  // Declared before store_, so that it is destroyed after it and the directory outlives the open
  // store.
  std::optional<base::TempDir> tmp_;
  std::unique_ptr<Store> store_;
};

V Paths(const base::Result<std::vector<Metadata>>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  V out;
  if (r) {
    for (const auto& m : *r) out.push_back(m.path);
  }
  return out;
}

// Takes over the source, reads it to the end or to the first failure, and closes it. The stats are
// copied after the last Next, when the counts are final.
V Drain(base::Result<SearchSourcePtr> src, SearchSourceStats* stats = nullptr) {
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  V out;
  if (!src) return out;
  Metadata m;
  while (true) {
    auto more = (*src)->Next(&m);
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back(m.path);
  }
  if (stats) *stats = (*src)->Stats();
  EXPECT_FALSE((*src)->Close());
  return out;
}

// Checks the exact bytes of the three keys and the JSON value, then the decoders and the paths
// that Upsert refuses.
TEST_F(HotTest, KeysOfARecord) {
  Metadata m;
  m.path = "/docs/Report.PDF";
  m.mod_time = 7;
  ASSERT_FALSE(store_->Upsert(m));
  auto got = store_->Get("/docs/Report.PDF");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->stem, "report");
  EXPECT_EQ((*got)->extension, ".pdf");
  auto keys = RawKeys();
  ASSERT_EQ(keys.size(), 3u);
  // The key holds a NUL between the extension part and the path, so its length is given: 19 bytes
  // before the NUL, the NUL, and 16 bytes of path make 36. Without it the string would end at the
  // NUL.
  const std::string name_key =
      std::string("h:n:5:report:LnBkZg\0/docs/Report.PDF", 36);
  EXPECT_TRUE(keys.contains(name_key));
  EXPECT_TRUE(keys.contains(TimeKey("modtime", 7, "/docs/Report.PDF")));
  EXPECT_TRUE(keys.contains(PathKey("/docs/Report.PDF")));
  EXPECT_EQ(keys[PathKey("/docs/Report.PDF")],
            "{\"path\":\"/docs/Report.PDF\",\"stem\":\"report\",\"extension\":"
            "\".pdf\",\"is_dir\":false,\"size\":0,\"mod_time\":7,\"mode\":0,"
            "\"deleted\":false}");

  // The number is UINT64_MAX minus the time, padded to 20 digits. Time 1 gives ...614 and time 0
  // gives ...615, so a later time sorts first whatever its path.
  EXPECT_EQ(TimeKey("modtime", 0, "/a"), "h:t:modtime:18446744073709551615:/a");
  EXPECT_EQ(TimeKey("modtime", 1, "/a"), "h:t:modtime:18446744073709551614:/a");
  EXPECT_EQ(TimeKey("modtime", UINT64_MAX, "/a/"),
            "h:t:modtime:00000000000000000000:/a/");
  EXPECT_LT(TimeKey("modtime", 2, "/z"), TimeKey("modtime", 1, "/a"));
  // Only the colons before the path separate parts; the one inside "/a:b/" belongs to the path.
  auto d = DecodeTimeKey("h:t:modtime:18446744073709551614:/a:b/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->time, 1u);
  EXPECT_EQ(d->path, "/a:b/");
  // In turn: nothing after the prefix, an empty category, a time that is not a number, an empty
  // path, another family's prefix, and no separator before the path.
  for (const char* bad : {"h:t:", "h:t::1:/a", "h:t:m:x:/a",
                          "h:t:m:1:", "h:n:m:1:/a", "h:t:m:1"}) {
    EXPECT_FALSE(DecodeTimeKey(bad)) << bad;
  }

  // A later upsert moves the time key; exactly one per path.
  m.mod_time = 9;
  ASSERT_FALSE(store_->Upsert(m));
  keys = RawKeys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.contains(TimeKey("modtime", 9, "/docs/Report.PDF")));

  // A directory keeps no extension; a brought stem is normalised.
  Metadata dir;
  dir.path = "docs/";
  dir.is_dir = true;
  dir.stem = " Docs ";
  dir.extension = ".txt";
  ASSERT_FALSE(store_->Upsert(dir));
  got = store_->Get("/docs/");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->path, "/docs/");
  EXPECT_EQ((*got)->stem, "docs");
  EXPECT_EQ((*got)->extension, "");

  // A stem may hold ":".
  Metadata colon;
  colon.path = "/10:30 notes.txt";
  ASSERT_FALSE(store_->Upsert(colon));
  const std::string key = NameKeyForMetadata(*NormalizeMetadata(colon));
  auto p = DecodeNameKey(key);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (NamePointer{BucketForStem("10:30 notes"), "10:30 notes",
                             ".txt", "/10:30 notes.txt"}));
  // The first key lacks the colon between stem and extension, the second has no NUL and so no
  // path, and the third has a bucket above the uint32_t maximum of 4294967295.
  EXPECT_FALSE(DecodeNameKey(std::string("h:n:5:x\0/a", 10)));
  EXPECT_FALSE(DecodeNameKey("h:n:5:x:LnR4dA"));
  EXPECT_FALSE(DecodeNameKey(std::string("h:n:9999999999:x:\0/a", 19)));
  EXPECT_EQ(ExtensionID("TXT"), "LnR4dA");

  struct Case {
    Metadata m;
    std::string want;
  } cases[] = {
      {{" ", "", "", false, 0, 0, 0, false}, "missing hot metadata path"},
      {{"/", "", "", true, 0, 0, 0, false},
       "root item is implicit and should not be indexed"},
      {{"a/..", "", "", false, 0, 0, 0, false},
       "root item is implicit and should not be indexed"},
  };
  // A blank path counts as missing, while "a/.." resolves to the root and is refused like "/"
  // itself.
  for (const Case& c : cases) {
    base::Error e = store_->Upsert(c.m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.want);
  }
}

TEST_F(HotTest, DeleteScanAllAndClear) {
  auto empty = store_->ScanAll();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(store_->Delete("/nothing"));
  EXPECT_TRUE(RawKeys().empty());

  Up("/b");
  Up("/a/c");
  Up("/a/", 1, true, true);
  // The file "/b" comes before the directory "/a/": path-key order puts the files of a directory
  // ahead of its subdirectories, which plain byte order would not do.
  EXPECT_EQ(Paths(store_->ScanAll()), (V{"/b", "/a/", "/a/c"}));
  ASSERT_FALSE(store_->Delete("/b"));
  EXPECT_EQ(Paths(store_->ScanAll()), (V{"/a/", "/a/c"}));
  // Two records are left, one of them a tombstone, with three keys each.
  EXPECT_EQ(RawKeys().size(), 6u);

  PutRaw("x:other", "keep");
  // Shares the "h:" start with the store's keys but belongs to none of the three families, so
  // Clear has to leave it.
  PutRaw("h:q:other", "keep");
  ASSERT_FALSE(store_->Clear());
  auto keys = RawKeys();
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains("x:other"));

  // The leading "n" makes the parser expect null, so it fails at the second character.
  PutRaw(PathKey("/bad"), "not json");
  auto bad = store_->ScanAll();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid character 'o' in literal null "
            "(expecting 'u')");
}

TEST_F(HotTest, NameSearches) {
  Up("/docs/report.txt");
  Up("/docs/Reply.md");
  Up("/docs/", 1, false, true);
  Up("/docs/sub/", 1, false, true);
  Up("/other/report.pdf");
  Up("/docs/repo.txt", 1, true);  // a tombstone
  Up("/docsx/report.txt");

  EXPECT_EQ(Paths(store_->PrefixPage(" Rep ", {})),
            (V{"/docs/Reply.md", "/docs/report.txt", "/docsx/report.txt",
               "/other/report.pdf"}));
  SearchOptions o;
  o.extension = "TXT";
  EXPECT_EQ(Paths(store_->PrefixPage("rep", o)),
            (V{"/docs/report.txt", "/docsx/report.txt"}));
  o = {};
  o.dir = "/docs";
  // "docs" and "report" hold an "o", "reply" and "sub" do not, "repo" is a tombstone, and
  // "/docsx/" shows that the scope is a directory and not a string prefix.
  EXPECT_EQ(Paths(store_->ContainsPage("o", o)),
            (V{"/docs/", "/docs/report.txt"}));
  o.limit = 1;
  o.after_path = "/docs/Reply.md";
  EXPECT_EQ(Paths(store_->ContainsPage("o", o)), (V{"/docs/report.txt"}));
  // No stem ends in "txt", so these match through the stem joined to its extension.
  EXPECT_EQ(Paths(store_->RegexPage("txt$", {})),
            (V{"/docs/report.txt", "/docsx/report.txt"}));
  EXPECT_TRUE(Paths(store_->PrefixPage("  ", {})).empty());
  // An empty pattern matches all six live records, whereas a blank prefix query matches none.
  EXPECT_EQ(Paths(store_->RegexPage("", {})).size(), 6u);
  auto bad = store_->RegexPage("(", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "error parsing regexp: missing closing ): `(?i)(`");

  // Extension scans: pages want an exact extension; sources with none
  // yield every live record.
  EXPECT_EQ(Paths(store_->ExtensionPage({})), (V{"/docs/", "/docs/sub/"}));
  EXPECT_EQ(Paths(store_->Extension(".txt")),
            (V{"/docs/report.txt", "/docsx/report.txt"}));
  SearchSourceStats st;
  EXPECT_EQ(Drain(store_->ExtensionSource({}), &st).size(), 6u);
  // The tombstone's key is read and counted as well: seven keys for six records.
  EXPECT_EQ(st.path_keys_scanned, 7);
  o = {};
  o.extension = ".txt";
  o.after_path = "/docs/report.txt";
  EXPECT_EQ(Drain(store_->ExtensionSource(o), &st), (V{"/docsx/report.txt"}));
  EXPECT_EQ(st.last_path, "/other/report.pdf");  // the last key read

  // Deleted records stay readable by Get and ScanDirRange only.
  auto tomb = store_->Get("/docs/repo.txt");
  ASSERT_TRUE(tomb && tomb->has_value());
  EXPECT_TRUE((*tomb)->deleted);
  EXPECT_EQ(Paths(store_->ScanDirRange("/docs")),
            (V{"/docs/", "/docs/Reply.md", "/docs/repo.txt", "/docs/report.txt",
               "/docs/sub/"}));
  EXPECT_EQ(Paths(store_->ScanDirRange("/")).size(), 7u);
}

// With limit 2, "/c/repa.txt" is met first in the name keys but has the greatest path key, so the
// later finds must push it out.
TEST_F(HotTest, FrontierSources) {
  // Paths A, B, C in path order; their stems repb, repc, repa put the name
  // keys in the order C, A, B.
  Up("/a/repb.txt");
  Up("/b/repc.txt");
  Up("/c/repa.txt");
  SearchOptions o;
  o.limit = 2;
  SearchSourceStats st;
  EXPECT_EQ(Drain(store_->PrefixSource(" Rep ", o), &st),
            (V{"/a/repb.txt", "/b/repc.txt"}));
  EXPECT_EQ(st.name_buckets_scanned, 1);
  EXPECT_EQ(st.name_pointers_scanned, 3);
  EXPECT_EQ(st.candidates_matched, 3);
  EXPECT_EQ(st.candidates_retained_max, 2);
  EXPECT_EQ(st.metadata_fetched, 2);
  EXPECT_EQ(st.metadata_emitted, 2);
  EXPECT_EQ(st.last_path, "/b/repc.txt");
  o.after_path = "/b/repc.txt";
  EXPECT_EQ(Drain(store_->ContainsSource("rep", o), &st), (V{"/c/repa.txt"}));
  EXPECT_EQ(st.name_buckets_scanned, 8);
  // Three pointers contain "rep", but candidates are counted after the cursor check, which passes
  // just "/c/repa.txt".
  EXPECT_EQ(st.candidates_matched, 1);
  o = {};
  EXPECT_EQ(Drain(store_->RegexSource("txt$", o)).size(), 3u);
  EXPECT_TRUE(Drain(store_->PrefixSource("", o)).empty());
  // A record deleted after the source chose it is skipped at fetch time.
  o.limit = 2;
  auto src = store_->PrefixSource("rep", o);
  ASSERT_TRUE(src);
  Up("/a/repb.txt", 1, true);
  Metadata m;
  ASSERT_TRUE(*(*src)->Next(&m));
  EXPECT_EQ(m.path, "/b/repc.txt");
  // The skipped record is not made up for: "/c/repa.txt" was dropped when the source was built, so
  // one record comes out under a limit of two.
  EXPECT_FALSE(*(*src)->Next(&m));
  EXPECT_FALSE((*src)->Close());

  PutRaw(std::string("h:n:3:bad\0/x", 12), "");
  auto bad = store_->ContainsSource("rep", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid hot name key \"h:n:3:bad\\x00/x\"");
}

std::vector<std::pair<std::string, uint64_t>> TL(
    const base::Result<std::vector<Metadata>>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  std::vector<std::pair<std::string, uint64_t>> out;
  if (r) {
    for (const auto& m : *r) out.emplace_back(m.path, m.mod_time);
  }
  return out;
}

TEST_F(HotTest, Timeline) {
  using P = std::vector<std::pair<std::string, uint64_t>>;
  Up("/a/c", 150);
  Up("/b", 150);
  Up("/x", 100);
  Up("/y", 200);
  Up("/z", 199);
  Up("/w", 101);
  Up("/gone", 300, true);
  // Equal times come out in path order: "/b" before "/a/c".
  EXPECT_EQ(TL(store_->Timeline("modtime", {})), (P{{"/y", 200},
                                                    {"/z", 199},
                                                    {"/b", 150},
                                                    {"/a/c", 150},
                                                    {"/w", 101},
                                                    {"/x", 100}}));
  TimelineOptions o;
  o.after = 100;
  o.before = 200;
  o.limit = 3;
  // Both bounds are exclusive: 200 and 100 drop out, and the limit of 3 cuts off "/w" at 101.
  EXPECT_EQ(TL(store_->Timeline("modtime", o)),
            (P{{"/z", 199}, {"/b", 150}, {"/a/c", 150}}));
  o = {};
  o.after_path = "/b";
  // after_path has no effect while after_mod_time is 0.
  EXPECT_EQ(TL(store_->Timeline("modtime", o)).size(), 6u);  // no cursor
  o.after_mod_time = 150;
  // The cursor (150, "/b") passes "/a/c", which has the same time but comes later in path order.
  EXPECT_EQ(TL(store_->Timeline("modtime", o)),
            (P{{"/a/c", 150}, {"/w", 101}, {"/x", 100}}));

  auto empty = store_->Timeline("", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unsupported hot timeline category \"\"");
  auto src = store_->TimelineSource("", o);
  ASSERT_TRUE(src);
  Metadata m;
  V got;
  while (*(*src)->Next(&m)) got.push_back(m.path);
  EXPECT_EQ(got, (V{"/a/c", "/w", "/x"}));
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE((*src)->Close());
  EXPECT_FALSE(store_->TimelineSource("ctime", {}));

  // A stale key (its time is not the record's) is skipped: the record comes
  // once, under its current time.
  PutRaw(TimeKey("modtime", 500, "/x"), "");
  EXPECT_EQ(TL(store_->Timeline("modtime", {})).front(),
            (std::pair<std::string, uint64_t>{"/y", 200}));
  EXPECT_EQ(TL(store_->Timeline("modtime", {})).size(), 6u);
  PutRaw("h:t:modtime:zz:/p", "");
  auto bad = store_->Timeline("modtime", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid hot time key \"h:t:modtime:zz:/p\"");
}

}  // namespace
}  // namespace zodoriduvi::hot
