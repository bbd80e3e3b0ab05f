/*
 * Builds real snapshots of a small directory tree in a temporary directory and checks what a
 * reader answers about them. ReaderTest's SetUp creates the tree and publishes generation 1 of the
 * snapshot "home", so a test that calls BuildOnce again gets generation 2. Readers opened through
 * OpenReader then answer listings, rankings, details and tree maps, whose pages are compared by
 * path and order. Several tests change the store's files between a build and an open to provoke
 * one particular refusal. TopWalkTest swaps in a deeper tree and compares two ways of computing
 * the same ranking; the walk is chosen outside the reader, so each use must set it back.
 */
#include "zodoriduvi/spacesnapshot/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/cursor.h"
#include "zodoriduvi/spacesnapshot/build.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/scan_testing_test.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"
#include "zodoriduvi/spacesnapshot/topwalk.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;

// Writes every byte instead of only extending the file, so that it has no hole and its allocated
// size follows its length.
void WriteFile(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f << std::string(size, 'x');
}
// A failed ASSERT returns from this helper only: the test is marked as failed, but the caller goes
// on.
void Mkdir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.Join("src");
    Mkdir(src_);
    // 101 equal files, odd names, a small and a big subdirectory.
    Mkdir(src_ + "/many");
    // One more than the 100 entries of a page without a limit, so a default listing of many leaves
    // exactly f100 for a second page. Zero-padded numbers make name order the same as creation
    // order.
    for (int i = 0; i < 101; ++i) {
      char name[16];
      snprintf(name, sizeof name, "/f%03d", i);
      WriteFile(src_ + "/many" + name, 4096);
    }
    Mkdir(src_ + "/odd");
    // A name with blanks at both ends, one that is not UTF-8 and one with a line break: they must
    // survive the trip through a path identifier.
    for (std::string n : {std::string(" blank "), std::string("bad\xff\xfe"),
                          std::string("line\nfeed")}) {
      WriteFile(src_ + "/odd/" + n, 100);
    }
    Mkdir(src_ + "/big");
    WriteFile(src_ + "/big/huge", 1 << 20);
    WriteFile(src_ + "/top.bin", 200000);
    auto s = spacesnapshot::Open(tmp_.Join("store"), true, 1);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
    ASSERT_TRUE(BuildOnce().ok());
  }
  // Builds "home" from the present state of src_ and publishes it as the next generation. The
  // manifest is dropped; a test that needs it opens a reader.
  base::Error BuildOnce() {
    BuildOptions o;
    o.name = "home";
    o.root = src_;
    o.scan = testing::WalkScan;
    o.control.min_free_bytes = 1;
    auto m = Build(store_, base::Context(), o);
    return m ? base::Error() : m.error();
  }
  // Failure is reported without ending the test and gives null, so callers assert on the pointer
  // before they use it.
  std::unique_ptr<Reader> OpenReader(uint64_t gen = 0) {
    auto r = NewReader(store_, base::Context(), "home", gen);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // Keeps the page's order, so comparing the result checks the sorting as well as the selection.
  std::vector<std::string> Paths(const Page& p) {
    std::vector<std::string> out;
    for (const auto& n : p.items) out.push_back(n.path);
    return out;
  }
  TempDir tmp_;
  std::string src_;
  Store store_;
};

// Generation 0 and generation 1 name the same data at first. Each of the three readers holds its
// own shared pin, and the exclusive lock is granted only after the last one has let go.
TEST_F(ReaderTest, OpensGenerationsAndPinsThem) {
  auto r0 = OpenReader(0);
  auto r1 = OpenReader(1);
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->manifest().generation, 1u);
  EXPECT_EQ(r1->manifest().generation, 1u);
  EXPECT_FALSE(r0->draft());
  // A removal of snapshot data fails while a reader is open.
  std::string life = store_.Dir("home") + "/life.lock";
  // Asks for the lock the way a deletion does, exclusively and without waiting, so the conflict
  // shows up at once as an error.
  EXPECT_TRUE(base::Is(clistore::LockFile(base::Context(), life, {}).error(),
                       clistore::kErrIndexLocked));
  // A second generation is published meanwhile; the reader keeps the first.
  WriteFile(src_ + "/new.bin", 5000);
  ASSERT_TRUE(BuildOnce().ok());
  // r1 still answers from generation 1, which was built before new.bin existed.
  auto still = r1->Detail(Query{.dir = "new.bin"});
  EXPECT_TRUE(base::Is(still.error(), kErrEntryNotFound));
  auto r2 = OpenReader(0);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->manifest().generation, 2u);
  EXPECT_TRUE(r2->Detail(Query{.dir = "new.bin"}).has_value());
  EXPECT_TRUE(r0->Close().ok());
  EXPECT_TRUE(r0->Close().ok());
  // Destroying a reader must release its pin just as Close does, or the exclusive lock below would
  // be refused.
  r1.reset();
  r2.reset();
  auto excl = clistore::LockFile(base::Context(), life, {});
  ASSERT_TRUE(excl.has_value());
  // ... and a reader cannot open while it is held.
  EXPECT_TRUE(base::Is(NewReader(store_, base::Context(), "home", 0).error(),
                       clistore::kErrIndexLocked));
  // Released before the next opens; otherwise they would fail with "index locked" and not for the
  // reasons tested below.
  ASSERT_TRUE(excl->Close().ok());

  // A generation whose manifest is gone is a changed scope.
  ASSERT_EQ(
      ::unlink((store_.GenerationDir("home", 1) + "/manifest.json").c_str()),
      0);
  EXPECT_TRUE(base::Is(NewReader(store_, base::Context(), "home", 1).error(),
                       kErrChanged));
  // A current generation without its tree file fails to open and leaves
  // no pin behind.
  ASSERT_EQ(::unlink((store_.GenerationDir("home", 2) + "/tree.db").c_str()),
            0);
  // The missing file has to surface as a not-exist error: opening for reading must not create an
  // empty tree in its place.
  EXPECT_TRUE(
      base::IsNotExist(NewReader(store_, base::Context(), "home", 0).error()));
  auto free_lock = clistore::LockFile(base::Context(), life, {});
  EXPECT_TRUE(free_lock.has_value());
}

// Imitates an older layout by deleting the kCapacityFormat bucket from a good tree file. The inner
// block ends the writable handle's life before the reader opens the same file.
TEST_F(ReaderTest, OlderLayoutNeedsARebuild) {
  {
    auto db = OpenTreeFile(store_.GenerationDir("home", 1) + "/tree.db", false);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Update([](bs::Tx& tx) {
                      return tx.DeleteBucket(kCapacityFormat);
                    })
                    .ok());
  }
  auto r = NewReader(store_, base::Context(), "home", 0);
  // Fixes both the text, which names the snapshot to refresh, and the sentinel behind it, which
  // CommandCode needs to answer "snapshot_rebuild_required".
  EXPECT_EQ(r.error().Message(),
            "capacity snapshot format requires a full rebuild; run vevezuza "
            "space snapshot refresh --snapshot home without --dir");
  EXPECT_TRUE(base::Is(r.error(), kErrRebuildRequired));
}

// A real draft is opened and queried first. Then last-job.json is rewritten to point at drafts
// that must be refused, and at the end the real draft comes back with a manifest that contradicts
// it.
TEST_F(ReaderTest, DraftReader) {
  std::string dir = store_.Dir("home");
  // Replaces the whole job record. Only state and draft vary between calls, so a refusal can only
  // come from one of these two.
  auto job_with = [&](std::string state, std::string draft) {
    Job j;
    j.id = "staging-x";
    j.name = "home";
    j.state = state;
    j.draft = draft;
    ASSERT_TRUE(clistore::AtomicJSON(dir + "/last-job.json", j).ok());
  };
  // A real draft: a build whose scan failed.
  BuildOptions o;
  o.name = "home";
  o.root = src_;
  o.control.min_free_bytes = 1;
  // The walk runs before the error is returned, so the failed build leaves a draft with real
  // entries to list. An error of the walk itself is passed on unchanged.
  o.scan = [](const base::Context& ctx, const base::JsonValue& disk,
              const ScanSettings& s, base::JsonValue* result) {
    base::Error err = testing::WalkScan(ctx, disk, s, result);
    return err ? err : base::NewError("scan broke");
  };
  ASSERT_FALSE(Build(store_, base::Context(), o).has_value());
  Job job;
  // The job names the draft's directory relative to the snapshot's own; the name is needed again
  // for the refusals and the manifest path below.
  ASSERT_TRUE(ReadJSON(dir + "/last-job.json", &job).ok());
  auto r = NewDraftReader(store_, base::Context(), "home");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE((*r)->draft());
  // A draft answers listings but no rankings.
  EXPECT_TRUE(
      base::Is((*r)->Top(base::Context(), Query{.kind = "files"}).error(),
               kErrIncomplete));
  auto page = (*r)->List(base::Context(), Query{.sort = "size"});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // In the draft view pages come in name order whatever was asked.
  EXPECT_EQ(Paths(*page),
            (std::vector<std::string>{"big", "many", "odd", "top.bin"}));
  EXPECT_FALSE(page->directory.complete);
  // The share stays unset, which WriteJson leaves out of the answer, instead of being computed
  // from an unfinished total.
  for (const auto& n : page->items) EXPECT_FALSE(n.percent.has_value());
  // Drops the reader inside the result, so the draft is no longer open when the records around it
  // are rewritten.
  r->reset();

  // The first row has the real draft but a job that is still running. The others have the right
  // state but a draft outside the snapshot's directory, one that is no kept draft, or none.
  const std::pair<std::string, std::string> refused[] = {
      {"running", job.draft},
      {"failed", "../staging-1"},
      {"failed", "tmp-1"},
      {"failed", ""}};
  for (const auto& [state, draft] : refused) {
    job_with(state, draft);
    EXPECT_TRUE(
        base::Is(NewDraftReader(store_, base::Context(), "home").error(),
                 kErrIncomplete))
        << state << " " << draft;
  }
  // Goes back to an acceptable job record, so that only the changed manifest can cause the next
  // refusal.
  job_with("failed", job.draft);
  Manifest m;
  ASSERT_TRUE(ReadJSON(dir + "/" + job.draft + "/manifest.json", &m).ok());
  // A failed build's draft cannot be complete. A manifest that says so counts as corrupt, not as
  // merely unfinished.
  m.complete = true;
  ASSERT_TRUE(
      clistore::AtomicJSON(dir + "/" + job.draft + "/manifest.json", m).ok());
  EXPECT_TRUE(base::Is(NewDraftReader(store_, base::Context(), "home").error(),
                       kErrCorrupt));
}

TEST_F(ReaderTest, DetailAndDirectories) {
  auto r = OpenReader();
  ASSERT_TRUE(r);
  struct Case {
    std::string dir;
    std::string want;  // path, or "" with err
    base::Error err;
  };
  // Paths are normalised as text: doubled slashes, "./" and a trailing slash vanish, while
  // absolute paths, a NUL byte and anything climbing above the root are invalid. "a/../.." climbs
  // one level too far. "many/.." stays inside, yet it is not taken for the root as "." is and ends
  // as an entry that is not found. The NUL case passes its length because a plain literal would
  // end at the NUL.
  const Case cases[] = {
      {"", "", {}},
      {".", "", {}},
      {"many//f001", "many/f001", {}},
      {"./many/", "many", {}},
      {"/many", "", kErrInvalidRequest},
      {"..", "", kErrInvalidRequest},
      {"../a", "", kErrInvalidRequest},
      {"a/../..", "", kErrInvalidRequest},
      {std::string("a\0b", 3), "", kErrInvalidRequest},
      {"many/..", "", kErrEntryNotFound},
  };
  for (const Case& c : cases) {
    auto n = r->Detail(Query{.dir = c.dir});
    if (c.err) {
      EXPECT_TRUE(base::Is(n.error(), c.err)) << c.dir;
    } else {
      ASSERT_TRUE(n.has_value()) << c.dir << ": " << n.error().Message();
      EXPECT_EQ(n->path, c.want);
    }
  }
  auto root = r->Detail(Query{});
  ASSERT_TRUE(root.has_value());
  // The root's identifier is empty, which DecodePathID turns back into the empty path.
  EXPECT_EQ(root->path_id, "");
  EXPECT_EQ(root->display_path, r->manifest().root);
  EXPECT_TRUE(
      base::Is(r->Detail(Query{.view = "other"}).error(), kErrInvalidRequest));
  // Path identifiers round-trip names that are not UTF-8.
  auto odd = r->List(base::Context(), Query{.dir = "odd", .sort = "name"});
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->items.size(), 3u);
  for (const Node& n : odd->items) {
    auto back = DecodePathID(n.path_id);
    ASSERT_TRUE(back.has_value()) << n.path;
    EXPECT_EQ(*back, n.path);
    // Decoding alone is not enough: the decoded path must find the same entry again, here with the
    // view given explicitly.
    EXPECT_EQ(r->Detail(Query{.dir = *back, .view = "storage"})->path, n.path);
  }
  // The fallback "x" differs from the expected empty path, so a failed decoding cannot pass for
  // the root.
  EXPECT_EQ(DecodePathID("").value_or("x"), "");
  EXPECT_TRUE(base::Is(DecodePathID("!!").error(), kErrInvalidRequest));
  // This is well-formed base64, so the refusal comes from the NUL in the decoded path and not from
  // the decoding.
  EXPECT_TRUE(base::Is(
      DecodePathID(base::Base64RawURLEncode(std::string("a\0", 2))).error(),
      kErrInvalidRequest));
}

TEST_F(ReaderTest, PagingLosesAndRepeatsNothing) {
  auto r = OpenReader();
  ASSERT_TRUE(r);
  // All 101 files have the same size: they come in name order, page by page.
  std::vector<std::string> seen;
  // The first page takes 7 entries and later ones 13: seven full pages bring the count to 98, and
  // a ninth page holds the last 3.
  Query q{.dir = "many", .limit = 7};
  int pages = 0;
  for (;;) {
    auto p = r->List(base::Context(), q);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ++pages;
    for (const auto& n : p->items) seen.push_back(n.path);
    if (p->next_cursor.empty()) break;
    q.cursor = p->next_cursor;
    q.limit = 13;  // a cursor does not bind the page size
  }
  // Both counts are needed: an entry repeated in place of a lost one would still give 101 paths,
  // but fewer than 101 distinct ones.
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 101u);

  // The page is full and still the last. A reader that took a full page as a sign of more would
  // hand out a cursor to an empty page.
  auto exact = r->List(base::Context(), Query{.dir = "many", .limit = 101});
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->next_cursor.empty());
  auto first = r->List(base::Context(), Query{.dir = "many", .limit = 100});
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->next_cursor.empty());
  auto rest =
      r->List(base::Context(),
              Query{.dir = "many", .limit = 100, .cursor = first->next_cursor});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Paths(*rest), std::vector<std::string>{"many/f100"});

  // Cursors are bound to the query as given and to the generation.
  const Query foreign[] = {
      {.dir = "many/", .cursor = first->next_cursor},
      {.dir = "many", .view = "storage", .cursor = first->next_cursor},
      {.dir = "many", .metric = "logical", .cursor = first->next_cursor},
      {.dir = "many", .sort = "name", .cursor = first->next_cursor},
      {.dir = "many", .kind = "files", .cursor = first->next_cursor},
      {.dir = "many", .cursor = "not base64!"},
      {.dir = "many", .cursor = std::string(32769, 'A')},
  };
  for (const Query& fq : foreign) {
    EXPECT_TRUE(base::Is(r->List(base::Context(), fq).error(),
                         zodoriduvi::kErrBadPageCursor))
        << fq.dir << " " << fq.view << fq.metric << fq.sort << fq.kind;
  }
  // A cursor from List cannot be continued with Top either.
  EXPECT_TRUE(base::Is(
      r->Top(
           base::Context(),
           Query{.dir = "many", .kind = "files", .cursor = first->next_cursor})
          .error(),
      zodoriduvi::kErrBadPageCursor));
  WriteFile(src_ + "/later", 1);
  ASSERT_TRUE(BuildOnce().ok());
  auto r2 = OpenReader();
  // Directory and kind differ from the cursor's query too, yet the answer must be stale and not
  // bad: the generation is compared before the query.
  EXPECT_TRUE(base::Is(
      r2->List(
            base::Context(),
            Query{.dir = "big", .kind = "files", .cursor = first->next_cursor})
          .error(),
      zodoriduvi::kErrStalePageCursor));
  // The current generation is 2 by now, so a client that insists on 1 is told of the change
  // instead of getting other data.
  EXPECT_TRUE(base::Is(
      r2->List(base::Context(), Query{.expected_generation = 1}).error(),
      kErrChanged));
}

TEST_F(ReaderTest, QueryNormalisation) {
  auto r = OpenReader();
  ASSERT_TRUE(r);
  auto p =
      r->List(base::Context(), Query{.dir = "many", .metric = "allocated"});
  ASSERT_TRUE(p.has_value());
  // "allocated" is accepted as another word for "attributed", and the page reports the normalised
  // one.
  EXPECT_EQ(p->metric, "attributed");
  EXPECT_EQ(p->items.size(), 100u);
  // Limits out of range are refused, not cut down to the nearest allowed value.
  for (int64_t bad : {int64_t{1001}, int64_t{-1}}) {
    EXPECT_TRUE(base::Is(r->List(base::Context(), Query{.limit = bad}).error(),
                         kErrInvalidRequest));
  }
  // Unknown words are errors, while the same fields left unset take defaults.
  for (Query bad :
       {Query{.metric = "x"}, Query{.sort = "x"}, Query{.kind = "x"}}) {
    EXPECT_TRUE(
        base::Is(r->List(base::Context(), bad).error(), kErrInvalidRequest));
  }
  // Only directories can be listed; Detail and Tree accept a file.
  EXPECT_EQ(r->List(base::Context(), Query{.dir = "top.bin"}).error().Message(),
            "invalid capacity snapshot request: selected entry is a file");
  // List works without a kind, but a ranking must be told whether to rank files or directories.
  EXPECT_EQ(r->Top(base::Context(), Query{}).error().Message(),
            "invalid capacity snapshot request: top requires files or "
            "directories");
}

TEST_F(ReaderTest, ListAndTopPages) {
  auto r = OpenReader();
  ASSERT_TRUE(r);
  auto root = r->List(base::Context(), Query{});
  ASSERT_TRUE(root.has_value());
  // Largest first: big holds 1048576 bytes, many 101 * 4096 = 413696, top.bin 200000 and odd 300.
  EXPECT_EQ(Paths(*root),
            (std::vector<std::string>{"big", "many", "top.bin", "odd"}));
  uint64_t sum = 0;
  for (const auto& n : root->items) {
    sum += n.attributed_bytes;
    ASSERT_TRUE(n.percent.has_value());
  }
  EXPECT_EQ(root->own_bytes, root->directory.own_allocated_bytes);
  // The directory's total is split into the items shown, its own allocation and the rest, so
  // nothing is counted twice or lost.
  EXPECT_EQ(root->other_bytes,
            root->directory.attributed_bytes - sum - root->own_bytes);
  // Directories only: the files are skipped and counted in otherBytes.
  auto dirs = r->List(base::Context(), Query{.kind = "directories"});
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(Paths(*dirs), (std::vector<std::string>{"big", "many", "odd"}));
  // top.bin is no longer an item, so its bytes move into the rest.
  EXPECT_GT(dirs->other_bytes, root->other_bytes);

  auto files = r->Top(base::Context(), Query{.kind = "files", .limit = 2});
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"big/huge", "top.bin"}));
  // Shares and the rest belong to listings. Ranked entries may come from different depths and do
  // not divide up one directory, so a Top page gives neither.
  EXPECT_FALSE(files->items[0].percent.has_value());
  EXPECT_EQ(files->other_bytes, 0u);
  auto sub =
      r->Top(base::Context(), Query{.dir = "big", .kind = "directories"});
  ASSERT_TRUE(sub.has_value());
  // big contains only a file, and a directory is not ranked below itself.
  EXPECT_TRUE(sub->items.empty());
  auto all_dirs = r->Top(base::Context(), Query{.kind = "directories"});
  ASSERT_TRUE(all_dirs.has_value());
  EXPECT_EQ(all_dirs->items.size(), 3u);

  auto by_name = r->List(base::Context(), Query{.sort = "name"});
  EXPECT_EQ(Paths(*by_name),
            (std::vector<std::string>{"big", "many", "odd", "top.bin"}));
  // many leads with its 101 files, although big holds more bytes.
  auto by_count = r->List(base::Context(), Query{.sort = "count"});
  EXPECT_EQ(Paths(*by_count).front(), "many");
}

// Top below a directory walks either the snapshot-wide ranking or the
// directory's own entries; both must give the same pages and cursors.
class TopWalkTest : public ReaderTest {
 protected:
  // Replaces ReaderTest's tree instead of adding to it. The directory d stays empty, so the
  // queries also cover a directory with nothing below it.
  void SetUp() override {
    src_ = tmp_.Join("src");
    Mkdir(src_);
    for (std::string d : {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/e"}) {
      Mkdir(src_ + d);
    }
    // Sizes repeat, so many entries tie on both metrics.
    auto files = [&](const std::string& dir, const char* stem, int count) {
      // The sizes cycle through 0, 1000 and 2000 bytes: the 12 x files make four of each, and only
      // the tie-break puts those in order.
      for (int i = 0; i < count; ++i) {
        WriteFile(src_ + dir + "/" + stem + std::to_string(i), (i % 3) * 1000);
      }
    };
    files("/a", "x", 12);
    files("/a/b", "y", 6);
    files("/a/b/c", "z", 4);
    files("/e", "w", 30);
    // A second name for the 1000 bytes of a/x1 in another directory, so the rankings also meet a
    // file with two hard links.
    ASSERT_EQ(::link((src_ + "/a/x1").c_str(), (src_ + "/e/link").c_str()), 0);
    auto s = spacesnapshot::Open(tmp_.Join("store"), true, 1);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
    ASSERT_TRUE(BuildOnce().ok());
  }

  // Every page of every top query below each directory, as JSON.
  std::vector<std::string> AllPages(TopWalk walk, uint64_t* subtree = nullptr) {
    std::vector<std::string> out;
    auto r = OpenReader();
    if (!r) return out;
    // The counter keeps growing across calls, so only the difference belongs to this one.
    uint64_t before = SubtreeTopPages();
    SetTopWalk(walk);
    // Runs on each way out from here, so the forced walk cannot leak into a later test, and
    // *subtree is filled once the call has returned.
    base::ScopeExit reset([&] {
      SetTopWalk(TopWalk::kAuto);
      if (subtree != nullptr) *subtree = SubtreeTopPages() - before;
    });
    // 6 directories, 2 kinds, 2 metrics and 4 limits make 96 queries, each followed from cursor to
    // cursor to its end.
    for (std::string dir : {"", "a", "a/b", "a/b/c", "a/b/c/d", "e"}) {
      for (std::string kind : {"files", "directories"}) {
        for (std::string metric : {"attributed", "logical"}) {
          for (int limit : {1, 2, 7, 100}) {
            Query q{.dir = dir, .metric = metric, .kind = kind, .limit = limit};
            // Stops a cursor that never ends. The longest honest run is the root's 53 files at one
            // per page.
            for (int pages = 0; pages < 100; ++pages) {
              auto p = r->Top(base::Context(), q);
              if (!p) {
                // Errors are kept as text, so the two walks must also fail alike to compare equal.
                out.push_back("error " + p.error().Message());
                break;
              }
              out.push_back(base::MarshalJson(*p).value_or("marshal"));
              if (p->next_cursor.empty()) break;
              q.cursor = p->next_cursor;
            }
          }
        }
      }
    }
    return out;
  }
};

TEST_F(TopWalkTest, SubtreeWalkGivesTheRankingsPages) {
  std::vector<std::string> ranking = AllPages(TopWalk::kRanking);
  // A reader that failed to open gives an empty list, and two empty lists would compare equal.
  // More than 100 pages from 96 queries also shows that cursors were followed.
  ASSERT_GT(ranking.size(), 100u);
  uint64_t subtree = 0;
  // The strings include the cursors, so these must match too. The root still uses the ranking: for
  // files at one per page that is 53 pages against 68 below it.
  EXPECT_EQ(AllPages(TopWalk::kSubtree, &subtree), ranking);
  // Every page below the root came from the subtree walk.
  EXPECT_GT(subtree, ranking.size() / 2);
  // Left to itself, the reader may choose either walk; the pages must not show which, and the
  // subtree walk must be chosen at least once.
  EXPECT_EQ(AllPages(TopWalk::kAuto, &subtree), ranking);
  EXPECT_GT(subtree, 0u);
  // A cursor of one walk continues on the other.
  auto r = OpenReader();
  ASSERT_TRUE(r);
  // There are 22 files below a, so the first page leaves a cursor and the second is full again.
  Query q{.dir = "a", .kind = "files", .limit = 5};
  // Covers the early returns of the assertions below as well.
  base::ScopeExit reset([] { SetTopWalk(TopWalk::kAuto); });
  SetTopWalk(TopWalk::kRanking);
  auto first = r->Top(base::Context(), q);
  ASSERT_TRUE(first.has_value());
  q.cursor = first->next_cursor;
  auto second_ranking = r->Top(base::Context(), q);
  SetTopWalk(TopWalk::kSubtree);
  auto second_subtree = r->Top(base::Context(), q);
  ASSERT_TRUE(second_ranking.has_value() && second_subtree.has_value());
  EXPECT_EQ(Paths(*second_subtree), Paths(*second_ranking));
  EXPECT_EQ(Paths(*second_subtree).size(), 5u);
  // Bad cursors are refused the same way.
  q.cursor = "@@";
  EXPECT_TRUE(base::Is(r->Top(base::Context(), q).error(), kErrBadPageCursor));
}

// The lost rank belongs to a file below a/b, so the subtree walk cannot place it in the
// directories above. These must fall back to the ranking, without an error or a missing entry.
TEST_F(TopWalkTest, NodeWithoutRankFallsBackToTheRanking) {
  std::string tree = store_.GenerationDir("home", 1) + "/tree.db";
  {
    auto db = OpenTreeFile(tree, false);
    ASSERT_TRUE(db.has_value());
    // Ranks are stored under the entry's compact reference and not its path, so that is looked up
    // first, in the same transaction.
    ASSERT_FALSE((*db)->Update([](bs::Tx& tx) -> base::Error {
      base::Result<std::string> id = CompactRef(tx, "a/b/y2");
      if (!id) return id.error();
      return tx.GetBucket(kPathRanks)->Delete(*id);
    }));
    // Closed explicitly, so that a failure is noticed and the file is free before the readers open
    // it.
    ASSERT_FALSE((*db)->Close());
  }
  uint64_t subtree = 0;
  // Each call sets its walk and resets it, so it does not matter which argument is evaluated
  // first.
  EXPECT_EQ(AllPages(TopWalk::kSubtree, &subtree), AllPages(TopWalk::kRanking));
  EXPECT_GT(subtree, 0u);  // the other directories still walk themselves
}

TEST_F(ReaderTest, TreeMaps) {
  auto r = OpenReader();
  ASSERT_TRUE(r);
  // The budget is used up by the root. With no children shown, its bytes are not split into own
  // and other either.
  auto one = r->Tree(base::Context(), Query{}, 1, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->node_count, 1);
  EXPECT_TRUE(one->root.children.empty());
  EXPECT_EQ(one->root.other_bytes, 0u);
  EXPECT_EQ(one->root.own_bytes, 0u);
  auto shallow = r->Tree(base::Context(), Query{}, 1, 400);
  ASSERT_TRUE(shallow.has_value());
  // The root and its four children; the depth ends the map long before the budget of 400 does.
  EXPECT_EQ(shallow->node_count, 5);
  for (const auto& c : shallow->root.children) EXPECT_TRUE(c.children.empty());
  auto deep = r->Tree(base::Context(), Query{}, 2, 50);
  ASSERT_TRUE(deep.has_value());
  // Two levels hold 1 + 4 + 105 = 110 nodes, so here the budget cuts the map, and it is used to
  // the last node.
  EXPECT_EQ(deep->node_count, 50);
  auto file = r->Tree(base::Context(), Query{.dir = "top.bin"}, 3, 10);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->node_count, 1);
  // Each pair breaks one bound and keeps the other value valid.
  for (auto [d, b] : {std::pair{0, 10}, {5, 10}, {1, 0}, {1, 1001}}) {
    EXPECT_TRUE(base::Is(r->Tree(base::Context(), Query{}, d, b).error(),
                         kErrInvalidRequest));
  }
  std::string json = base::MarshalJson(*shallow).value_or("");
  // The node count is a plain number, not quoted like the byte counts.
  EXPECT_NE(json.find("\"nodeCount\":5"), std::string::npos);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
