/*
 * Checks that refreshing one directory of a snapshot yields the same tree file as building the
 * whole snapshot anew, and that refused refreshes leave the current generation in place. The
 * fixture lays out a small source tree, with one hard link crossing two directories, and opens a
 * store beside it. A test typically builds generation 1, edits the disk and then refreshes, and
 * the edit has to fall between those two steps. Tree files are compared as text that does not
 * depend on node ids, or as a map from path to rank.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/oserror.h"
#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/incremental.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/scan_testing_test.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::TempDir;
using testing::WalkScan;

// Truncates an existing file in place, so its inode and its other hard links stay and see the new
// size too.
void WriteFile(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << std::string(size, 'x');
}
void Mkdir(const std::string& p) {
  // A failed ASSERT leaves only this void helper: the test is marked as failed, but the caller
  // goes on.
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}
void Link(const std::string& a, const std::string& b) {
  ASSERT_EQ(::link(a.c_str(), b.c_str()), 0) << b;
}
// RemoveTree returns an error that is false on success. FullDump calls this before its directory
// exists, so a missing path has to count as removed.
void Rm(const std::string& p) { ASSERT_FALSE(clistore::RemoveTree(p)) << p; }

BuildOptions Options(const std::string& root) {
  BuildOptions o;
  // CurrentTree and the fixture's Refresh look the snapshot up as "home", so the name must stay
  // the same in all three.
  o.name = "home";
  o.root = root;
  o.scan = WalkScan;
  o.control.min_free_bytes = 1;
  return o;
}

// Everything a reader can see of a tree file but observation times and
// ranks: every node's numbers, the hard-link owners, the order of every
// child list and top list, and the buckets present.
std::string Dump(const std::string& tree) {
  auto db = OpenTreeFile(tree, true);
  EXPECT_TRUE(db.has_value());
  if (!db) return "";
  std::ostringstream out;
  base::Error err = (*db)->View([&](bs::Tx& tx) -> base::Error {
    // Filled by the walk over the paths bucket, which must come first: the child and top lists
    // below hold only node ids and are turned back into paths through it.
    std::map<std::string, std::string> path_of;  // node id -> path
    bs::Cursor c = tx.GetBucket(kPaths)->NewCursor();
    for (bool ok = c.First(); ok; ok = c.Next()) {
      // A key is one leading byte and then the path; a value is the 8-byte node id and then the
      // node's record.
      std::string path = c.key().substr(1);
      path_of[c.value().substr(0, 8)] = path;
      auto n = DecodeNode(path, std::string_view(c.value()).substr(8));
      if (!n) return n.error();
      out << "node " << base::Quote(path) << " dir=" << n->directory
          << " complete=" << n->complete << " logical=" << n->logical_bytes
          << " alloc=" << n->allocated_bytes << " attr=" << n->attributed_bytes
          << " own=" << n->own_allocated_bytes << " files=" << n->files
          << " dirs=" << n->directories << " mod=" << n->modified
          << " latest=" << n->latest_modified << " links=" << n->hard_links
          << " mode=" << n->mode << "\n";
    }
    // The owners of hard-linked inodes (a refresh may also record the
    // trivial owner of a file with one link).
    c = tx.GetBucket(kInodes)->NewCursor();
    for (bool ok = c.First(); ok; ok = c.Next()) {
      auto n = GetReferencedNode(tx, c.value());
      if (!n) return n.error();
      if (n->hard_links > 1) out << "owner " << base::Quote(n->path) << "\n";
    }
    // Child lists grouped by their parent's path (node ids differ between
    // the two files), top lists as they are.
    for (std::string_view b : {kChildSize, kChildLogical, kChildCount,
                               kChildTime, kTopAttributed, kTopLogical}) {
      // Rows are appended in key order, so each string keeps the stored order of its list. The map
      // sorts the groups by path, which hides that the buckets sort them by parent id.
      std::map<std::string, std::string> lists;
      bool child = b.starts_with("child-");
      c = tx.GetBucket(b)->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) {
        // A child key starts with the parent's 8-byte id. A top list has no parent, so all its
        // rows fall into the one group "".
        std::string group = child ? path_of[c.key().substr(0, 8)] : "";
        lists[group] += " " + base::Quote(path_of[c.value()]);
      }
      for (const auto& [group, list] : lists) {
        out << b << " " << base::Quote(group) << ":" << list << "\n";
      }
    }
    // Prints a line only for a work bucket that is present, so one left behind by a refresh but
    // not by a full build makes the two dumps differ.
    for (std::string_view b : {kAffected, kPendingIndex, kDirtyDirs}) {
      if (tx.GetBucket(b) != nullptr) out << "work bucket " << b << "\n";
    }
    // Prints "ranked 1" or "ranked 0"; the tests search for this exact text.
    out << "ranked " << (tx.GetBucket(kPathRanks) != nullptr) << "\n";
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  base::IgnoreError((*db)->Close());
  return out.str();
}

std::string CurrentTree(const Store& s) {
  auto m = s.Current("home");
  EXPECT_TRUE(m.has_value());
  // Without a current manifest the path is that of generation 0, which avoids reading an empty
  // result after the failed expectation.
  return s.GenerationDir("home", m ? m->generation : 0) + "/tree.db";
}

// Owns the temporary directory that holds both the source tree and the stores. Tests that loop
// over cases call SetUp again by hand, so it must be able to replace all the state of the case
// before.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new directory per call gives each case fresh paths, so no edit or generation of an earlier
    // case is seen.
    tmp_ = std::make_unique<TempDir>();
    src_ = tmp_->Join("src");
    Mkdir(src_);
    Mkdir(src_ + "/a");
    Mkdir(src_ + "/a/sub");
    Mkdir(src_ + "/b");
    Mkdir(src_ + "/out");
    WriteFile(src_ + "/a/x", 3000);
    WriteFile(src_ + "/a/sub/y", 7000);
    WriteFile(src_ + "/out/h", 12000);
    // One inode with a name inside "a" and one outside it: a refresh of "a" then has to deal with
    // an alias that its own scan does not reach.
    Link(src_ + "/out/h", src_ + "/a/h1");
    WriteFile(src_ + "/b/z", 9000);
    WriteFile(src_ + "/keep", 100);
    auto s = Open(tmp_->Join("store"), true, 2);
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  // A full build of the tree as it is now, in a store of its own.
  std::string FullDump() {
    Rm(tmp_->Join("check"));
    // The scan options and the source are those of the refresh, so a difference between the dumps
    // comes from how the tree file was made.
    auto s = Open(tmp_->Join("check"), true, 1);
    EXPECT_TRUE(s.has_value());
    auto m = Build(*s, base::Context(), Options(src_));
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return Dump(CurrentTree(*s));
  }
  base::Result<Manifest> Refresh(const std::string& dir) {
    // The namespace is spelled out because this method's name hides the free function.
    return spacesnapshot::Refresh(store_, base::Context(), "home", dir,
                                  Options(src_));
  }
  std::unique_ptr<TempDir> tmp_;
  std::string src_;
  Store store_;
};

// A refresh of one directory after each edit must give what a full build
// of the edited tree gives, apart from observation times.
TEST_F(RefreshTest, MatchesAFullBuildAfterEachEdit) {
  // `what` labels failures, `dir` is the directory to refresh, and `apply` gets the source root.
  // With `drop_ranks` the base loses its path ranks before the edit.
  struct Edit {
    std::string what;
    std::string dir;
    std::function<void(const std::string&)> apply;
    bool drop_ranks = false;
  };
  // An edit outside the refreshed directory touches only a file that shares an inode with an entry
  // inside it. A refresh does not scan other outside changes, while the full build would see them,
  // so such a case could not match.
  const std::vector<Edit> edits = {
      {"file added", "a",
       [](const std::string& r) { WriteFile(r + "/a/new", 500); }},
      {"file removed", "a", [](const std::string& r) { Rm(r + "/a/x"); }},
      {"file grown", "a",
       [](const std::string& r) { WriteFile(r + "/a/x", 40000); }},
      {"subdirectory added", "a",
       [](const std::string& r) {
         Mkdir(r + "/a/newdir");
         WriteFile(r + "/a/newdir/q", 100);
       }},
      {"nested directory refreshed", "a/sub",
       [](const std::string& r) { WriteFile(r + "/a/sub/y2", 8000); }},
      {"directory vanished", "a/sub",
       [](const std::string& r) { Rm(r + "/a/sub"); }},
      {"directory new on disk", "c",
       [](const std::string& r) {
         // "c" is missing from the base, but its parent, the root, is in it. That is what makes
         // the request valid; RefusedRequests has the opposite case, "c/d".
         Mkdir(r + "/c");
         WriteFile(r + "/c/w", 100);
       }},
      {"hard link added inside to an outside file", "a",
       [](const std::string& r) { Link(r + "/b/z", r + "/a/zl"); }},
      {"hard link removed inside", "a",
       [](const std::string& r) { Rm(r + "/a/h1"); }},
      {"hard link removed outside", "a",
       [](const std::string& r) { Rm(r + "/out/h"); }},
      {"outside link rewritten in place", "a",
       [](const std::string& r) {
         // Appending keeps the inode, so out/h and a/h1 both grow from 12000 to 32000 bytes.
         // Refreshing only "a" must still update the node of out/h.
         std::ofstream f(r + "/out/h", std::ios::app);
         f << std::string(20000, 'y');
       }},
      {"base without path ranks", "a",
       [](const std::string& r) { WriteFile(r + "/a/new", 500); }, true},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    SetUp();
    ASSERT_TRUE(Build(store_, base::Context(), Options(src_)).has_value());
    if (e.drop_ranks) {
      auto db = OpenTreeFile(CurrentTree(store_), false);
      ASSERT_TRUE(db.has_value());
      // Removes the ranks together with the "rank-mode" entry, so that the format bucket does not
      // go on announcing ranks that are gone.
      ASSERT_FALSE((*db)->Update([](bs::Tx& tx) -> base::Error {
        if (base::Error err = tx.DeleteBucket(kPathRanks)) return err;
        return tx.GetBucket(kCapacityFormat)->Delete("rank-mode");
      }));
      ASSERT_FALSE((*db)->Close());
    }
    // Comes after the base build, so generation 1 still describes the tree before the edit.
    e.apply(src_);
    auto m = Refresh(e.dir);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(m->generation, 2u);
    EXPECT_EQ(m->refresh_dir, e.dir);
    EXPECT_TRUE(m->mixed_observation_times);
    std::string got = Dump(CurrentTree(store_));
    // Nothing touches the source between the refresh and this build, so even the modification
    // times in the two dumps must agree.
    std::string want = FullDump();
    if (e.drop_ranks) {
      // The full finalize ran and the file stays without ranks.
      EXPECT_NE(got.find("ranked 0"), std::string::npos);
      // Both texts are 8 characters long. With the one expected difference evened out, the rest of
      // the dumps can still be compared whole.
      got.replace(got.find("ranked 0"), 8, "ranked 1");
    }
    EXPECT_EQ(got, want);
    Job job;
    ASSERT_FALSE(ReadJSON(store_.Dir("home") + "/last-job.json", &job));
    ASSERT_TRUE(job.timings.has_value());
    // The job record tells which way was taken, since equal dumps alone would not show that a
    // refresh had fallen back to the full finalize.
    EXPECT_EQ(job.timings->incremental, !e.drop_ranks);
    // The refreshed snapshot can be refreshed again.
    ASSERT_TRUE(Refresh(e.dir).has_value());
    // Finding no "ranked 0" means that ranks are present: the second refresh must neither lose
    // ranks nor bring dropped ones back.
    EXPECT_EQ(Dump(CurrentTree(store_)).find("ranked 0") == std::string::npos,
              !e.drop_ranks);
  }
}

// Reads the rank of each path by way of its node id. A path without a rank ends the read with
// kErrCorrupt and so fails the expectation.
std::map<std::string, uint64_t> Ranks(const std::string& tree) {
  std::map<std::string, uint64_t> out;
  auto db = OpenTreeFile(tree, true);
  EXPECT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->View([&](bs::Tx& tx) -> base::Error {
    bs::Cursor c = tx.GetBucket(kPaths)->NewCursor();
    bs::Bucket* ranks = tx.GetBucket(kPathRanks);
    for (bool ok = c.First(); ok; ok = c.Next()) {
      auto r = ranks->Get(c.value().substr(0, 8));
      // Two levels to check: the read itself can fail, or it can succeed and find no row.
      if (!r || !r->has_value()) return kErrCorrupt;
      out[c.key().substr(1)] = ReadBE64(**r);
    }
    return {};
  }));
  base::IgnoreError((*db)->Close());
  return out;
}

TEST_F(RefreshTest, NewPathsAreRankedBetweenTheirNeighbours) {
  // Replaces the fixture's tree with four paths, so that each rank can be worked out by hand.
  Rm(src_);
  Mkdir(src_);
  Mkdir(src_ + "/a");
  WriteFile(src_ + "/a/x", 10);
  WriteFile(src_ + "/b", 10);
  ASSERT_TRUE(Build(store_, base::Context(), Options(src_)).has_value());
  const uint64_t k32 = 1ull << 32, k30 = 1ull << 30;
  // A full build gives the path at position n in key order the rank n * 2^32.
  EXPECT_EQ(Ranks(CurrentTree(store_)),
            (std::map<std::string, uint64_t>{
                {"", k32}, {"a", 2 * k32}, {"a/x", 3 * k32}, {"b", 4 * k32}}));
  WriteFile(src_ + "/a/y", 10);
  ASSERT_TRUE(Refresh("a").has_value());
  // The three paths from "a" down are ranked anew between "" at 4 * 2^30 and "b" at 16 * 2^30. The
  // gap of 12 * 2^30 is cut into 3 + 1 parts of 3 * 2^30, which gives 7, 10 and 13; "b" keeps its
  // rank.
  EXPECT_EQ(Ranks(CurrentTree(store_)),
            (std::map<std::string, uint64_t>{{"", k32},
                                             {"a", 7 * k30},
                                             {"a/x", 10 * k30},
                                             {"a/y", 13 * k30},
                                             {"b", 4 * k32}}));
  // A pending path after the last ranked one takes 2^64 - 1 as its bound.
  WriteFile(src_ + "/c", 10);
  ASSERT_TRUE(Refresh("").has_value());
  Mkdir(src_ + "/d");
  ASSERT_TRUE(Refresh("d").has_value());
  auto ranks = Ranks(CurrentTree(store_));
  // One pending path lands halfway into the gap. Halving the difference rather than the sum keeps
  // the arithmetic within 64 bits.
  EXPECT_EQ(ranks["d"], ranks["c"] + (~0ull - ranks["c"]) / 2);
}

TEST(RankStepTest, Arithmetic) {
  const uint64_t k32 = 1ull << 32;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The step is the gap divided by one more than the number of paths: 3 * 2^32 / 4 = 3 * 2^30.
  EXPECT_EQ(RankStep(k32, 4 * k32, 3), 3 * (1ull << 30));
  // The last count that still fits: 2^32 / 2^32 = 1. One path more rounds down to 0, which means
  // there is no room.
  EXPECT_EQ(RankStep(5 * k32, 6 * k32, k32 - 1), 1u);
  EXPECT_EQ(RankStep(5 * k32, 6 * k32, k32), 0u);
  EXPECT_EQ(RankStep(7, 7, 1), 0u);
  // Bounds in the wrong order must give 0, not the huge value of a wrapped subtraction.
  EXPECT_EQ(RankStep(9, 7, 1), 0u);
  // Here adding one to the count would wrap to 0, so this case also guards against a division by
  // zero.
  EXPECT_EQ(RankStep(0, max, max), 0u);
  EXPECT_EQ(GapExhausted().Message(),
            "capacity snapshot generation or scope changed: lexical label "
            "gap exhausted; perform full refresh");
  EXPECT_TRUE(base::Is(GapExhausted(), kErrChanged));
}

TEST_F(RefreshTest, OutsideAliasChangesAskForAFullRefresh) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> apply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"replaced by another file",
       [](const std::string& r) {
         // a/h1 keeps the old inode in use, so the new file is sure to get another inode number;
         // overwriting it in place would not change the identity.
         Rm(r + "/out/h");
         WriteFile(r + "/out/h", 10);
       },
       "alias identity changed"},
      {"replaced by a directory",
       [](const std::string& r) {
         Rm(r + "/out/h");
         Mkdir(r + "/out/h");
       },
       "alias became directory"},
      {"parent deleted", [](const std::string& r) { Rm(r + "/out"); },
       "alias parent changed"},
      {"parent through a link",
       [](const std::string& r) {
         // out/h still leads to the same inode through the symbolic link, so only a check of the
         // parent directory itself can notice this change.
         ASSERT_EQ(::rename((r + "/out").c_str(), (r + "/out2").c_str()), 0);
         ASSERT_EQ(::symlink("out2", (r + "/out").c_str()), 0);
       },
       "alias parent changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_TRUE(Build(store_, base::Context(), Options(src_)).has_value());
    c.apply(src_);
    auto m = Refresh("a");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(),
              "capacity snapshot generation or scope changed: " + c.message +
                  "; perform full refresh");
    EXPECT_TRUE(base::Is(m.error(), kErrChanged));
    // The failed refresh must not have replaced the base.
    EXPECT_EQ(store_.Current("home")->generation, 1u);
    // The remedy works.
    ASSERT_TRUE(Refresh(".").has_value());
  }
}

// A scanner that reports `count` unreadable ranges named prefix0, ...
Scanner WithRanges(std::string prefix, int count) {
  // Captures by value, as the returned scanner is called after this function's arguments are gone.
  return [prefix, count](const base::Context& ctx, const base::JsonValue& d,
                         const ScanSettings& s, base::JsonValue* result) {
    // The real walk still runs, so the records reach the store as usual; only the members of the
    // result set below are replaced.
    base::Error err = WalkScan(ctx, d, s, result);
    std::vector<base::JsonValue> ranges;
    for (int i = 0; i < count; ++i) {
      base::JsonValue r = base::JsonValue::Object();
      SetMember(r, "path", base::JsonValue::String(prefix + std::to_string(i)));
      ranges.push_back(std::move(r));
    }
    SetMember(*result, "complete", base::JsonValue::Bool(false));
    SetMember(*result, "errorCount", JsonUint(count));
    SetMember(*result, "stopReason",
              base::JsonValue::String("unreadable_ranges"));
    SetMember(*result, "unavailableRanges", base::JsonValue::Array(ranges));
    return err;
  };
}

// The gaps of an incomplete base are carried forward: its 8 ranges, then
// the refresh's own below the directory, 10 at most.
TEST_F(RefreshTest, UnreadableRangesAreCarriedForward) {
  BuildOptions o = Options(src_);
  o.scan = WithRanges("u", 8);
  auto base = Build(store_, base::Context(), o);
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  EXPECT_FALSE(base->complete);
  // The refresh scan names its ranges relative to "a", so n0 must come out as a/n0.
  o.scan = WithRanges("n", 5);
  auto m = spacesnapshot::Refresh(store_, base::Context(), "home", "a", o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_FALSE(m->complete);
  EXPECT_EQ(m->coverage, "partial");
  const base::JsonValue* ranges = Member(m->scan, "unavailableRanges");
  ASSERT_NE(ranges, nullptr);
  std::vector<std::string> paths;
  for (const base::JsonValue& r : ranges->elements()) {
    paths.push_back(MemberString(r, "path"));
  }
  // The 8 ranges of the base leave room for 2 of the refresh's 5 under the limit of 10.
  EXPECT_EQ(paths, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5",
                                             "u6", "u7", "a/n0", "a/n1"}));
  // The count is not cut with the list: 8 + 5 = 13.
  EXPECT_EQ(MemberUint(m->scan, "errorCount"), 13u);
  EXPECT_EQ(MemberString(m->scan, "rankingScope"), "observed_only");
  EXPECT_EQ(MemberString(*Member(m->scan, "coverage"), "status"), "partial");
  // Refreshing one directory is no full scan, so the time of the base's scan is kept.
  EXPECT_EQ(m->full_scan_finished_at.UnixNanos(),
            base->full_scan_finished_at.UnixNanos());
}

TEST_F(RefreshTest, RefusedRequests) {
  ASSERT_TRUE(Build(store_, base::Context(), Options(src_)).has_value());
  // Made after the build, so "c" exists on disk but not in the snapshot, and "c/d" is refused for
  // its parent.
  Mkdir(src_ + "/c");
  Mkdir(src_ + "/c/d");
  WriteFile(src_ + "/c/d/f", 10);
  ASSERT_EQ(::symlink("a", (src_ + "/la").c_str()), 0);
  struct Case {
    std::string dir;
    std::string message;
  };
  // Besides the unknown parent, these select a file, a symbolic link to a directory, a path
  // leading out of the root and an absolute path.
  const std::vector<Case> cases = {
      {"c/d",
       "invalid capacity snapshot request: parent directory not in snapshot; "
       "refresh its parent or the whole snapshot"},
      {"keep",
       "invalid capacity snapshot request: refresh selects a directory"},
      {"la", "invalid capacity snapshot request"},
      {"../x", "invalid capacity snapshot request"},
      {"/abs", "invalid capacity snapshot request"},
  };
  for (const Case& c : cases) {
    auto m = Refresh(c.dir);
    ASSERT_FALSE(m.has_value()) << c.dir;
    EXPECT_EQ(m.error().Message(), c.message) << c.dir;
    EXPECT_EQ(CommandCode(m.error()), "usage") << c.dir;
  }
  // Nothing was published or left behind.
  EXPECT_EQ(store_.Current("home")->generation, 1u);
  StorageDetails d;
  ASSERT_FALSE(store_.Details(base::Context(), "home", &d));
  EXPECT_EQ(d.generation_count, 1u);
  EXPECT_EQ(d.draft_allocated_bytes, 0u);

  BuildOptions o = Options(src_);
  // The current generation is 1, so expecting 5 must fail as changed, while the same request
  // expecting 1 goes through.
  o.expected_generation = 5;
  auto m = spacesnapshot::Refresh(store_, base::Context(), "home", "a", o);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), kErrChanged));
  o.expected_generation = 1;
  m = spacesnapshot::Refresh(store_, base::Context(), "home", "a", o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();

  // A refresh while another holds the writer lock.
  auto lock = store_.Acquire(base::Context(), "home", {});
  ASSERT_TRUE(lock.has_value());
  // This thread holds the lock until the Close below, so a refresh that waited for it without end
  // would hang the test; it has to fail instead.
  m = Refresh("a");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), clistore::kErrIndexLocked));
  EXPECT_TRUE(lock->Close().ok());
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
