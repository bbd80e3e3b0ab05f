/*
 * Builds scratch directory trees, scans them for disk usage and checks the records, totals, top
 * lists, hard-link ownership, stop reasons and workspace removal that come back. Many of the tests
 * go through ScanDir, which wraps the caller's observe callback so that every record is kept and
 * can be compared with the final result. Tests that need their own context or disk call
 * ScanDirectorySpace or ScanSpace directly, and permission tests run a helper process under
 * another user. Trees are passed on by path only, so each must be fully built before the scan and
 * outlive it.
 */
#include "zodoriduvi/disk/scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fileinfo.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/disk/scan_testing.h"

namespace zodoriduvi::disk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LedgerOnDisk;
using testing::ScanDir;
using testing::Scanned;
using testing::TempTree;
using testing::Workspaces;

// The check is non-fatal because a gtest ASSERT can only be used in a function returning void;
// value_or keeps the return well defined when marshalling fails.
std::string Json(const DirectorySpaceResult& r) {
  base::Result<std::string> s = base::MarshalJson(r);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// `n` inodes of two names each: first(i) holding `size` bytes, and
// second(i), a hard link to it.
void LinkedPairs(const TempTree& t, int n, size_t size,
                 const std::function<std::string(int)>& first,
                 const std::function<std::string(int)>& second) {
  // A failing ASSERT leaves only this helper, not the test that called it, so the caller then goes
  // on with fewer pairs.
  for (int i = 0; i < n; ++i) {
    t.File(first(i), size);
    // File() makes missing parent directories but link() does not, so the directory of second(i)
    // must exist before the call. That is why some callers create "b" first.
    ASSERT_EQ(link((t / first(i)).c_str(), (t / second(i)).c_str()), 0)
        << second(i);
  }
}

// Each file is its inode's owner exactly when `owner` says so of its path,
// and there are `inodes` owners in all.
void ExpectOwners(const std::vector<SpaceRecord>& records, size_t inodes,
                  const std::function<bool(const std::string&)>& owner) {
  // Owners are counted as well as checked one by one: if an owner's record were missing
  // altogether, no check in the loop would fail, and only the count would show it.
  size_t owners = 0;
  for (const SpaceRecord& rec : records) {
    if (rec.directory) continue;
    EXPECT_EQ(rec.hardlink_owner, owner(rec.path)) << rec.path;
    if (rec.hardlink_owner) ++owners;
  }
  EXPECT_EQ(owners, inodes);
}

// An error that carries no stop still gives a readable string, so a failed comparison shows the
// real message instead of dereferencing a null pointer.
std::string ReasonOf(const base::Error& err) {
  const scancontrol::StopError* s = scancontrol::StopOf(err);
  return s ? s->reason() : "<no stop: " + err.Message() + ">";
}

// st_blocks is in units of 512 bytes whatever the filesystem's block size, so 8 blocks give 4096
// bytes. lstat measures a symbolic link itself and not its target.
uint64_t OwnBlocks(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// One line per record: kind letter (S start, F file, E end) and path.
std::vector<std::string> Shape(const std::vector<SpaceRecord>& records) {
  std::vector<std::string> out;
  for (const SpaceRecord& r : records) {
    // Finished is tested before directory, so a closing record gives E whatever its directory flag
    // says.
    char k = r.directory_finished ? 'E' : r.directory ? 'S' : 'F';
    out.push_back(std::string(1, k) + " " + r.path);
  }
  return out;
}

// A scan of `tree` with its workspace in `scratch`.
SpaceOptions Options(const TempTree& tree, const TempTree& scratch) {
  // Only the paths are copied, so both trees must live until the scan is over. Passing the same
  // tree twice puts the workspace inside the scanned root.
  SpaceOptions o;
  o.root = tree.path();
  o.temp_dir = scratch.path();
  return o;
}

TEST(ScanSpace, EmptyRootGivesStartAndFinishedRecordsOnly) {
  TempTree t;
  TempTree tmp;
  SpaceOptions o = Options(t, tmp);
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  // The root's path relative to itself is empty, hence the bare letter and space.
  EXPECT_THAT(Shape(s.records), ElementsAre("S ", "E "));
  const SpaceResult& r = s.result.result;
  uint64_t own = OwnBlocks(t.path());
  // An empty root still costs the blocks of the directory itself, so that is the one figure that
  // may be nonzero; the root is counted neither as a file nor as a directory.
  EXPECT_EQ(r.summary, (SpaceSummary{0, 0, 0, own, 0}));
  EXPECT_EQ(s.records[1].attributed_bytes, own);
  EXPECT_TRUE(s.records[1].complete);
  EXPECT_TRUE(r.complete);
  // The workspace is removed by the time the scan returns, so a test that wants to look into it
  // must do so from a callback.
  EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());

  // The directory result's JSON: no "disk", "excluded":{} and the fixed
  // labels in place.
  std::string json = Json(s.result);
  // The JSON is matched as text because nlohmann::json sorts its keys when parsing, which would
  // hide a change in field order.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("\"disk\"")));
  EXPECT_THAT(json, HasSubstr(R"("excluded":{},)"));
  EXPECT_THAT(json,
              HasSubstr(R"("view":"scan","freshness":"observed",)"
                        R"("freshnessReason":"observed_during_walk_not_)"
                        R"(atomic_snapshot","sizeMetric":"allocatedBytes",)"
                        R"("root":")" +
                        t.path() + R"(","complete":true,)"));
  EXPECT_THAT(json,
              HasSubstr(R"("topFiles":[],"topDirectories":[],)"
                        R"("unavailableRanges":[],"errorCount":0,)"
                        R"("excluded":{},"accountingScope":)"
                        R"("reachable_directory_single_filesystem",)"
                        R"("differenceFromUsedBytes":0,"differenceReason":)"
                        R"("directory_analysis_is_not_filesystem_used_bytes",)"
                        R"("startedAt":")"));
  EXPECT_THAT(json, HasSubstr(R"({"ownerIdentities":true,)"
                              R"("directorySummaries":true,"metrics":{)"));
  EXPECT_THAT(json, HasSubstr(R"("rankingScope":"complete","progress":{)"));
  // With no exclusions the decision list is null while the "excluded" map is an empty object; the
  // two forms are not interchangeable for a reader of the JSON.
  EXPECT_THAT(json, HasSubstr(R"("coverage":{"status":"observed",)"
                              R"("scope":"filesystem","filtered":false,)"
                              R"("exclusions":null,"exclusionCount":0,)"
                              R"("exclusionsTruncated":false})"));
  // The start time differs on each run, so only its UTC suffix is checked, on the parsed value.
  auto parsed = nlohmann::json::parse(json);
  EXPECT_THAT(parsed["startedAt"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(parsed["progress"]["stage"], "completed");
}

TEST(ScanSpace, RecordOrderTotalsAndHardLinks) {
  TempTree t;
  t.File("b.txt", 5000);
  t.File("a.txt", 100);
  t.File("d1/z", 10);
  t.File("d1/sub/deep", 70000);
  t.Dir("d2");
  // One inode now has two names inside the tree. The link needs d1, which the File() calls above
  // have already made.
  ASSERT_EQ(link((t / "a.txt").c_str(), (t / "d1/alias").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (t / "ln").c_str()), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  // Three links, two of them outside the scanned tree.
  TempTree outside;
  // Only one of this inode's three names will lie under the scanned root, so its link count is
  // higher than the number of names the scan can meet.
  outside.File("triple", 9000);
  ASSERT_EQ(link((outside / "triple").c_str(), (outside / "again").c_str()), 0);
  ASSERT_EQ(link((outside / "triple").c_str(), (t / "d2/triple").c_str()), 0);
  SpaceOptions o;
  o.root = t.path();
  TempTree tmp;
  o.temp_dir = tmp.path();
  std::vector<std::string> stages;
  o.control.progress = [&](scancontrol::Progress p) {
    // Repeated reports of the same stage are collapsed, so the list holds the stage changes and
    // not one entry per progress call.
    if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
  };
  // Two hard-linked inodes: the ledger holds them in memory and makes
  // nothing on disk.
  bool ledger_seen = false;
  o.observe = [&](const SpaceRecord& r) {
    // The root's finished record is the last one, when the ledger is at its fullest and the
    // workspace still exists.
    if (r.directory_finished && r.path.empty()) {
      ledger_seen = LedgerOnDisk(tmp.path());
    }
    return base::Error();
  };
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  EXPECT_FALSE(ledger_seen);
  EXPECT_EQ(stages.front(), "preparing_directory");
  EXPECT_THAT(stages, ::testing::Contains("traversing"));
  EXPECT_EQ(stages.back(), "completed");
  const SpaceRecord* triple = s.Find("d2/triple", false);
  ASSERT_NE(triple, nullptr);
  // The link count is the inode's own, 3, although one name was seen. That one name still owns the
  // inode and takes all of its blocks.
  EXPECT_EQ(triple->hard_links, 3u);
  EXPECT_TRUE(triple->hardlink_owner);
  EXPECT_EQ(triple->attributed_bytes, triple->allocated_bytes);
  // Root start, the root's entries (files, then directories), then each
  // subdirectory's whole sequence, then the root's finished record.
  EXPECT_THAT(
      Shape(s.records),
      ElementsAre("S ", "F a.txt", "F b.txt", "F fifo", "F ln", "S d1", "S d2",
                  "F d1/alias", "F d1/z", "S d1/sub", "F d1/sub/deep",
                  "E d1/sub", "E d1", "F d2/triple", "E d2", "E "));
  // A directory's files are reported before its subdirectories are entered, so a.txt is met before
  // d1/alias and becomes the owner. The later name keeps its allocated bytes but is attributed
  // none, which keeps sums over files from counting the blocks twice.
  const SpaceRecord* owner = s.Find("a.txt", false);
  const SpaceRecord* alias = s.Find("d1/alias", false);
  ASSERT_TRUE(owner && alias);
  EXPECT_TRUE(owner->hardlink_owner);
  EXPECT_EQ(owner->attributed_bytes, owner->allocated_bytes);
  EXPECT_FALSE(alias->hardlink_owner);
  EXPECT_EQ(alias->attributed_bytes, 0u);
  EXPECT_EQ(owner->hard_links, 2u);
  EXPECT_EQ(alias->hard_links, 2u);
  const SpaceRecord* single = s.Find("b.txt", false);
  // The owner flag marks only inodes with several links. A file with one link is not flagged, yet
  // it is attributed its full size.
  EXPECT_FALSE(single->hardlink_owner);
  EXPECT_EQ(single->attributed_bytes, single->allocated_bytes);

  const SpaceRecord* d1 = s.Find("d1", true);
  ASSERT_NE(d1, nullptr);
  // Logical bytes count each name, so the alias adds its 100 here: 100 + 10 + 70000 = 70110, over
  // the three files alias, z and sub/deep.
  EXPECT_EQ(d1->logical_bytes, 100u + 10 + 70000);
  EXPECT_EQ(d1->files, 3u);
  EXPECT_EQ(d1->directories, 1u);
  // Attributed bytes include the blocks of d1 and d1/sub themselves but leave out d1/alias, whose
  // blocks were already given to a.txt in the root.
  EXPECT_EQ(d1->attributed_bytes, OwnBlocks(t / "d1") + OwnBlocks(t / "d1/z") +
                                      OwnBlocks(t / "d1/sub") +
                                      OwnBlocks(t / "d1/sub/deep"));
  EXPECT_TRUE(d1->complete);
  const SpaceRecord* root = s.Find("", true);
  // The eight are a.txt, b.txt, fifo, ln, d1/alias, d1/z, d1/sub/deep and d2/triple: links and the
  // fifo count as files. The three directories are d1, d1/sub and d2, without the root.
  EXPECT_EQ(root->files, 8u);
  EXPECT_EQ(root->directories, 3u);
  const SpaceResult& r = s.result.result;
  EXPECT_EQ(r.summary.files, 8u);
  EXPECT_EQ(r.summary.directories, 3u);
  // An alias is a further name met by the scan. The two names of the triple inode outside the tree
  // are not met, so only d1/alias counts.
  EXPECT_EQ(r.summary.hard_link_aliases, 1u);
  EXPECT_EQ(r.summary.allocated_bytes, root->attributed_bytes);
  // du is an independent check: it too counts a hard-linked inode once and includes directory
  // blocks, -x keeps it on one filesystem and -B1 makes it print bytes.
  EXPECT_EQ(r.summary.allocated_bytes,
            testing::ShNumber("du -s -B1 -x '" + t.path() + "' | cut -f1"));
  // Each name with more than one link costs one lookup (a.txt, d1/alias, d2/triple), and each new
  // inode costs one write, so three reads give two writes. b.txt never reaches the ledger.
  EXPECT_EQ(r.metrics.ledger_reads, 3u);
  EXPECT_EQ(r.metrics.ledger_writes, 2u);

  // Top files rank by attributed bytes; the alias and zero-block entries
  // come after, by storage path.
  ASSERT_FALSE(r.top_files.empty());
  EXPECT_EQ(r.top_files[0].storage_path, t / "d1/sub/deep");
  EXPECT_EQ(r.top_files[0].reclaimable_upper_bound,
            r.top_files[0].allocated_bytes);
  // Deleting one name of an inode that has another frees no blocks, so the upper bound is 0 for
  // both names, the owner included.
  for (const SpaceEntry& e : r.top_files) {
    if (e.storage_path == t / "a.txt" || e.storage_path == t / "d1/alias") {
      EXPECT_EQ(e.reclaimable_upper_bound, 0u);
    }
  }
  // The list holds d1, d1/sub and d2. The root is left out, though its total is the largest.
  ASSERT_EQ(r.top_directories.size(), 3u);
  EXPECT_EQ(r.top_directories[0].storage_path, t / "d1");
  EXPECT_EQ(r.top_directories[0].attributed_bytes, d1->attributed_bytes);
  EXPECT_EQ(r.top_directories[0].hard_links, 0u);
}

TEST(ScanSpace, TopListsTiesLimitsDepthAndDirectOnly) {
  TempTree t;
  // Equal sizes (and so equal blocks): the smaller storage path first.
  t.File("b", 4096);
  // Created after "b" on purpose for the tie: creation order and storage path order differ, so the
  // result shows which one decides.
  t.File("a", 4096);
  t.File("x/inner", 8192);
  t.File("x/y/deeper", 4096);
  {
    SpaceOptions o;
    o.root = t.path();
    Scanned s = ScanDir(o);
    ASSERT_TRUE(s.err.ok());
    const auto& top = s.result.result.top_files;
    ASSERT_EQ(top.size(), 4u);
    // x/inner has twice the bytes and leads although it is met after the root's files. The three
    // files of 4096 bytes then follow in string order of path, "x/y/deeper" last, whatever their
    // depth.
    EXPECT_EQ(top[0].storage_path, t / "x/inner");
    EXPECT_EQ(top[1].storage_path, t / "a");
    EXPECT_EQ(top[2].storage_path, t / "b");
    EXPECT_EQ(top[3].storage_path, t / "x/y/deeper");
  }
  {
    SpaceOptions o;
    o.root = t.path();
    // With these options the lists keep only direct children of the root: a and b as files, x as a
    // directory. The walk itself still goes all the way down, as the summary of four files shows.
    o.depth = 1;
    o.direct_only = true;
    Scanned s = ScanDir(o);
    ASSERT_TRUE(s.err.ok());
    const SpaceResult& r = s.result.result;
    ASSERT_EQ(r.top_files.size(), 2u);
    EXPECT_EQ(r.top_files[0].storage_path, t / "a");
    EXPECT_EQ(r.top_directories.size(), 1u);
    EXPECT_EQ(r.top_directories[0].storage_path, t / "x");
    EXPECT_EQ(r.summary.files, 4u);  // still counted
  }
  {
    SpaceOptions o;
    o.root = t.path();
    // The root's files a and b are met first, so a list of one must drop an earlier entry when the
    // larger x/inner arrives.
    o.limit = 1;
    Scanned s = ScanDir(o);
    ASSERT_EQ(s.result.result.top_files.size(), 1u);
    EXPECT_EQ(s.result.result.top_files[0].storage_path, t / "x/inner");
  }
}

TEST(ScanSpace, LimitNormalisation) {
  TempTree t;
  // There are more files than the largest list allowed, so a result of 1000 shows the cap and not
  // a shortage of files.
  for (int i = 0; i < 1005; ++i) t.File("f" + std::to_string(i), 0);
  struct Case {
    int limit;
    // The list length expected: zero or a negative limit gives 100, anything above 1000 is cut to
    // 1000, and a value between is taken as it is.
    size_t want;
  } cases[] = {{0, 100}, {-3, 100}, {5000, 1000}, {7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SpaceOptions o;
    o.root = t.path();
    o.limit = c.limit;
    DirectorySpaceResult r;
    ASSERT_TRUE(ScanDirectorySpace(base::Context(), o, &r).ok());
    EXPECT_EQ(r.result.top_files.size(), c.want);
    // All of zero bytes: ranked by storage path alone.
    EXPECT_TRUE(std::is_sorted(r.result.top_files.begin(),
                               r.result.top_files.end(),
                               [](const SpaceEntry& a, const SpaceEntry& b) {
                                 // This is plain string order, not numeric: f10 comes before f2.
                                 return a.storage_path < b.storage_path;
                               }));
  }
}

TEST(ScanSpace, ExclusionsAreCountedAndDecisionsCapped) {
  TempTree t;
  for (int i = 0; i < 70; ++i) t.File("skip/e" + std::to_string(i), 10);
  t.File("keep", 10);
  SpaceOptions o;
  o.root = t.path();
  o.exclude = [&](const std::string& p) {
    // rfind with position 0 is a prefix test. The trailing slash means that "skip" itself does not
    // match: it is walked and counted as a directory, and each of its 70 files is refused singly.
    return p.rfind(t / "skip/", 0) == 0;
  };
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  const SpaceResult& r = s.result.result;
  // The count goes on past the cap: of 70 decisions the first 64 are kept, and the truncated flag
  // tells that the list is shorter than the count.
  EXPECT_EQ(r.coverage.exclusion_count, 70u);
  ASSERT_TRUE(r.coverage.exclusions.has_value());
  EXPECT_EQ(r.coverage.exclusions->size(), 64u);
  EXPECT_TRUE(r.coverage.exclusions_truncated);
  EXPECT_TRUE(r.coverage.filtered);
  EXPECT_EQ(r.excluded,
            (std::map<std::string, uint64_t>{{"scope_policy", 70}}));
  // The callback is asked about full paths, while the decisions recorded hold paths relative to
  // the root.
  EXPECT_EQ((*r.coverage.exclusions)[0].path.rfind("skip/e", 0), 0u);
  EXPECT_EQ((*r.coverage.exclusions)[0].reason, "scope_policy");
  EXPECT_EQ(r.summary.files, 1u);
  EXPECT_EQ(r.summary.directories, 1u);
  // Leaving out what the caller asked to leave out does not make a scan incomplete.
  EXPECT_TRUE(r.complete);
}

TEST(ScanSpace, WorkspaceInsideRootIsExcludedButNotFiltering) {
  TempTree t;
  t.File("data", 10);
  SpaceOptions o = Options(t, t);
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  const SpaceResult& r = s.result.result;
  // The scan's own workspace has its own reason, apart from "scope_policy", so a caller who
  // excluded nothing does not see the coverage as filtered.
  EXPECT_EQ(r.excluded,
            (std::map<std::string, uint64_t>{{"temporary_workspace", 1}}));
  EXPECT_FALSE(r.coverage.filtered);
  EXPECT_EQ(r.summary.files, 1u);
  EXPECT_EQ(r.summary.directories, 0u);
  EXPECT_THAT(Workspaces(t.path()), IsEmpty());
}

TEST(ScanSpace, ExcludePathLeavesOutItsSubtree) {
  TempTree t;
  t.File("store/big", 100000);
  t.File("data", 10);
  SpaceOptions o;
  o.root = t.path();
  // The directory named here is refused as a whole: it gets no start record and counts as one
  // exclusion, and the file below it is not counted separately.
  o.exclude_path = t / "store";
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok());
  EXPECT_EQ(s.result.result.summary.files, 1u);
  EXPECT_EQ(s.Find("store", false), nullptr);
  EXPECT_EQ(s.result.result.excluded,
            (std::map<std::string, uint64_t>{{"scope_policy", 1}}));
}

TEST(ScanSpace, RootSlashPathsAreSingleSlashed) {
  // A scan of "/" narrowed by the caller to the path down to one tree.
  TempTree t;
  t.File("f", 5000);
  Disk d;
  // ScanSpace takes the disk from the caller, so the filesystem root can be used without looking
  // it up.
  d.root = d.search_root = d.display_root = "/";
  SpaceOptions o;
  o.root = "/";
  o.temp_dir = t.path();
  std::vector<std::string> asked;
  o.exclude = [&](const std::string& p) {
    asked.push_back(p);
    // Both directions are needed. For a tree at /tmp/x, /tmp must pass so that the walk can get
    // down to it, and /tmp/x/f must pass as its content, while /usr is refused and not entered.
    return !(Within(p, t.path()) || Within(t.path(), p));
  };
  std::vector<std::string> dirs;
  o.control.progress = [&](scancontrol::Progress p) {
    dirs.push_back(p.current_directory);
  };
  SpaceResult r;
  base::Error err = ScanSpace(base::Context(), d, o, &r);
  ASSERT_TRUE(err.ok()) << err.Message();
  // Joining a root of "/" and a name with one more slash would give "//tmp"; both the paths asked
  // about and those shown as progress are checked for it.
  for (const std::string& p : asked) EXPECT_FALSE(p.starts_with("//")) << p;
  for (const std::string& p : dirs) EXPECT_FALSE(p.starts_with("//")) << p;
  // The workspace inside the tree is the scan's own, not a file of it.
  EXPECT_EQ(r.excluded["temporary_workspace"], 1u);
  EXPECT_EQ(r.summary.files, 1u);
  ASSERT_EQ(r.top_files.size(), 1u);
  EXPECT_EQ(r.top_files[0].storage_path, t / "f");
  EXPECT_EQ(r.top_files[0].display_path, t / "f");
  EXPECT_EQ(r.top_directories.back().storage_path.rfind("//", 0),
            std::string::npos);
}

// The caller opens the root (a confined reader hands a descriptor whose
// identity it checked); below it every directory is opened relative to its
// parent and no link is followed, also a directory swapped for a link to
// outside the root while the scan runs: it lists as empty, and nothing of
// the link's target is counted.
TEST(ScanSpace, CallerOpensTheRootAndNoLinkBelowIsFollowed) {
  TempTree t;
  TempTree outside;
  TempTree tmp;
  t.File("a/f", 10);
  t.File("b/inside", 20);
  outside.File("secret", 50000);
  std::vector<std::string> opened;
  SpaceOptions o = Options(t, tmp);
  o.open_directory = [&](const std::string& path) -> base::Result<int> {
    // Each call is logged, so that the check after the scan can tell whether anything below the
    // root was opened through this callback.
    opened.push_back(path);
    int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
    return fd;
  };
  o.observe = [&](const SpaceRecord& r) {
    // The swap happens at the start record of "a". By then "b" has been listed as a directory but
    // has not been opened, which is the moment a followed link would lead outside.
    if (r.path == "a" && r.directory && !r.directory_finished) {
      std::filesystem::remove_all(t / "b");
      EXPECT_EQ(::symlink(outside.path().c_str(), (t / "b").c_str()), 0);
    }
    return base::Error();
  };
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  EXPECT_THAT(opened, ElementsAre(t.path()));
  // "b" still gets its start and finished records, since its type was taken before the swap, but
  // b/inside is gone and nothing of the link's target appears.
  EXPECT_THAT(Shape(s.records),
              ElementsAre("S ", "S a", "S b", "F a/f", "E a", "E b", "E "));
  // Only the 10 bytes of a/f remain; following the link would have added 50000.
  EXPECT_EQ(s.result.result.summary.logical_bytes, 10u);
  EXPECT_EQ(s.result.result.summary.files, 1u);
}

TEST(ScanSpace, RootOutsideTheDiskFailsBeforeTheWalk) {
  TempTree t;
  Disk d;
  d.root = t / "data";
  t.Dir("data");
  d.search_root = d.display_root = d.root;
  SpaceOptions o;
  // The scan root lies above the disk's root and so outside it.
  o.root = "/";
  int records = 0;
  o.observe = [&](const SpaceRecord&) {
    ++records;
    return base::Error();
  };
  SpaceResult r;
  base::Error err = ScanSpace(base::Context(), d, o, &r);
  EXPECT_TRUE(base::Is(err, kErrIdentityOrMountChanged)) << err.Message();
  // Not even the root's start record is delivered, so a consumer has nothing to undo.
  EXPECT_EQ(records, 0);
  EXPECT_FALSE(r.complete);
  // The result carries only a general reason; the exact cause is in the returned error.
  EXPECT_EQ(r.stop_reason, "scan_error");
}

TEST(ScanSpace, UnreachableBackingIsUnsupported) {
  Disk d;
  d.root = "/";
  d.backing_accessible = false;
  SpaceResult r;
  base::Error err = ScanSpace(base::Context(), d, SpaceOptions{}, &r);
  EXPECT_TRUE(base::Is(err, kErrDiscoveryUnsupported));
  // A scan refused before its walk also leaves its progress in the final "stopped" stage.
  EXPECT_EQ(r.progress.stage, "stopped");
}

TEST(ScanSpace, ObserveErrorEndsTheScanAtOnce) {
  TempTree t;
  for (int i = 0; i < 10; ++i) t.File("d/f" + std::to_string(i), 1);
  TempTree tmp;
  base::Error mine = base::NewError("consumer full");
  SpaceOptions o = Options(t, tmp);
  int n = 0;
  o.observe = [&](const SpaceRecord&) {
    // The root's and d's start records come first, so the fifth record is d's third file and the
    // error falls in the middle of a directory.
    return ++n == 5 ? mine : base::Error();
  };
  DirectorySpaceResult r;
  base::Error err = ScanDirectorySpace(base::Context(), o, &r);
  // The caller's own error can still be recognised in what is returned, and the count of 5 shows
  // that no record was delivered after it.
  EXPECT_TRUE(base::Is(err, mine));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(r.result.stop_reason, "scan_error");
  // What was found so far stays in the result but is marked as partial, and it no longer claims
  // owner identities.
  EXPECT_EQ(r.result.ranking_scope, "observed_only");
  EXPECT_EQ(r.result.coverage.status, "partial");
  EXPECT_FALSE(r.result.owner_identities);
  EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());
}

TEST(ScanSpace, Stops) {
  TempTree t;
  for (int i = 0; i < 40; ++i) {
    // The files are spread by remainder, ten to each of d0 to d3: f5 goes to d1.
    t.File("d" + std::to_string(i % 4) + "/f" + std::to_string(i), 3000);
  }
  ASSERT_EQ(link((t / "d0/f0").c_str(), (t / "d1/hard").c_str()), 0);
  // Held by a shared pointer because a case's callback captures it: the directory must last as
  // long as that callback, which runs later in the loop.
  auto resource = std::make_shared<TempTree>();
  resource->File("held", 2);
  struct Case {
    std::string name;
    // Runs after the common options are filled in, so it adds to them or overrides them.
    std::function<void(SpaceOptions&)> set;
    std::string reason;
    std::string message;  // "" to skip
  };
  std::vector<Case> cases = {
      {"entry budget", [](SpaceOptions& o) { o.control.max_entries = 3; },
       "entry_budget_exceeded",
       "entry budget reached; select a narrower scope or increase budget"},
      // The scan's own workspace holds nothing at its first check (the
      // ledger stays in memory for so few links): a resource root that
      // already holds bytes goes over the budget there.
      {"temporary budget",
       [resource](SpaceOptions& o) {
         // The resource root already holds 2 bytes, one more than the budget allows.
         o.control.max_temporary_bytes = 1;
         o.resource_root = resource->path();
       },
       "temporary_budget_exceeded", ""},
      {"finish request",
       [](SpaceOptions& o) {
         o.control.finish = std::make_shared<scancontrol::FinishSignal>();
         // The callback captures the signal and not the options, because the options are moved
         // into the scan while the callback is still in use.
         auto signal = o.control.finish;
         o.observe = [signal](const SpaceRecord& r) {
           if (r.path == "d1") signal->Request("user_finished");
           return base::Error();
         };
       },
       "user_finished", "capacity traversal finished early: user_finished"},
      {"reserve not met",
       [](SpaceOptions& o) {
         o.control.available_bytes =
             [](const std::string&) -> base::Result<std::optional<uint64_t>> {
           return 1000;
         };
       },
       "temporary_space_low", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has a fresh directory, so a workspace left behind is reported under the case that
    // left it.
    TempTree tmp;
    SpaceOptions o = Options(t, tmp);
    tc.set(o);
    Scanned s = ScanDir(o);
    EXPECT_EQ(ReasonOf(s.err), tc.reason);
    if (!tc.message.empty()) {
      EXPECT_EQ(s.err.Message(), tc.message);
    }
    const SpaceResult& r = s.result.result;
    EXPECT_EQ(r.stop_reason, tc.reason);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.progress.stage, "stopped");
    EXPECT_EQ(r.progress.stop_reason, tc.reason);
    // A stopped scan ranks no directories, since totals cut short cannot be compared with one
    // another.
    EXPECT_THAT(r.top_directories, IsEmpty());
    // Open directories never get their finished record.
    EXPECT_EQ(s.Find("", true), nullptr);
    EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());
  }
}

// The scan counts what its ledger writes on the controller's write meter:
// the count bounds what the workspace held at every measurement, so a
// temporary budget that the ledger outgrows stops the walk at its next
// check, not only when the workspace is next measured from disk. (The
// ledger's log leaves its file buffer, 64 KiB, only when that fills: enough
// inodes that it does several times.)
TEST(ScanSpace, LedgerWritesCountTowardTheTemporaryBudget) {
  TempTree t;
  constexpr int kInodes = 8000;
  t.Dir("b");
  LinkedPairs(
      t, kInodes, 1, [](int i) { return "a/f" + std::to_string(i); },
      [](int i) { return "b/h" + std::to_string(i); });
  TempTree tmp;
  SpaceOptions o = Options(t, tmp);
  // This is far less than one full file buffer of the log, so the first time the buffer is written
  // out the budget is passed.
  o.control.max_temporary_bytes = 4096;
  auto meter = std::make_shared<scancontrol::WriteMeter>();
  o.control.written = meter;
  Scanned s = ScanDir(o);
  EXPECT_EQ(ReasonOf(s.err), "temporary_budget_exceeded");
  const SpaceResult& r = s.result.result;
  EXPECT_EQ(r.progress.stage, "stopped");
  // There are 16000 names in all; fewer processed shows that the walk was cut short and did not
  // merely report the budget at its end.
  EXPECT_LT(r.progress.files_processed, 2u * kInodes);
  EXPECT_GT(r.progress.peak_temporary_bytes, 4096u);
  EXPECT_GE(meter->Total(), r.progress.peak_temporary_bytes);
  EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());
}

// Each alias comes right after its inode's first path, also the one whose
// identity has just gone to the ledger's writer with a full batch: the
// batch being written is searched as well.
TEST(ScanSpace, LedgerFindsTheBatchBeingWritten) {
  TempTree t;
  constexpr int kInodes = 8000;
  // In name order nothing comes between f1a and f1b (f10a and f10b sort before both), so the alias
  // is looked up immediately after its inode was recorded.
  LinkedPairs(
      t, kInodes, 0, [](int i) { return "d/f" + std::to_string(i) + "a"; },
      [](int i) { return "d/f" + std::to_string(i) + "b"; });
  TempTree tmp;
  SpaceOptions o = Options(t, tmp);
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok()) << s.err.Message();
  EXPECT_EQ(s.result.result.summary.hard_link_aliases, uint64_t{kInodes});
  ExpectOwners(s.records, kInodes,
               [](const std::string& p) { return p.ends_with("a"); });
}

// More hard-linked inodes than the ledger's write buffer holds: its first
// table is written and read back, and every inode still has exactly one
// owner, with a write meter and without one.
TEST(ScanSpace, LedgerBeyondItsBufferKeepsOneOwnerPerInode) {
  TempTree t;
  constexpr int kInodes = 20000;
  t.Dir("b");
  LinkedPairs(
      t, kInodes, 0, [](int i) { return "a/f" + std::to_string(i); },
      [](int i) { return "b/h" + std::to_string(i); });
  // The meter is optional, and the results must not depend on it.
  for (bool metered : {false, true}) {
    SCOPED_TRACE(metered ? "metered" : "no meter");
    TempTree tmp;
    SpaceOptions o = Options(t, tmp);
    auto meter = std::make_shared<scancontrol::WriteMeter>();
    if (metered) o.control.written = meter;
    // Past its first 1,024 identities the ledger is on disk.
    bool ledger_seen = false;
    o.observe = [&](const SpaceRecord& r) {
      // At this point all 20000 inodes have been recorded by their first name and no alias has
      // been met yet, as "b" is walked after "a".
      if (r.path == "a" && r.directory_finished) {
        ledger_seen = LedgerOnDisk(tmp.path());
      }
      return base::Error();
    };
    Scanned s = ScanDir(o);
    ASSERT_TRUE(s.err.ok()) << s.err.Message();
    EXPECT_TRUE(ledger_seen);
    const SpaceResult& r = s.result.result;
    EXPECT_EQ(r.summary.files, 2u * kInodes);
    EXPECT_EQ(r.summary.hard_link_aliases, uint64_t{kInodes});
    // Each of the two names is looked up, 40000 reads, but only the first name of an inode is
    // recorded, 20000 writes.
    EXPECT_EQ(r.metrics.ledger_reads, 2u * kInodes);
    EXPECT_EQ(r.metrics.ledger_writes, uint64_t{kInodes});
    ExpectOwners(s.records, kInodes,
                 [](const std::string& p) { return p.starts_with("a/"); });
    // The ledger's log and its first table, counted as they were written.
    if (metered) {
      // A lower bound only, 20000 * 18 = 360000 bytes; the exact amount depends on how the ledger
      // writes its files.
      EXPECT_GT(meter->Total(), uint64_t{kInodes} * 18);
    }
    EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());
  }
}

TEST(ScanSpace, OneByteMemoryBudgetFailsBeforeTheScan) {
  internal::membudget::Pool pool(1);
  // The budget travels in the context, and ScanDir makes a context of its own, so this test has to
  // call ScanDirectorySpace itself.
  base::Context ctx =
      internal::membudget::WithScope(base::Context(), pool.NewScope(1));
  TempTree t;
  SpaceOptions o;
  o.root = t.path();
  DirectorySpaceResult r;
  base::Error err = ScanDirectorySpace(ctx, o, &r);
  EXPECT_TRUE(base::Is(err, internal::membudget::kErrExhausted));
  EXPECT_FALSE(r.result.complete);
  EXPECT_EQ(r.result.stop_reason, "memory_budget_exceeded");
}

TEST(ScanSpace, MemoryBudgetBelowTheLedgerStopsTheScan) {
  // Room for the scan's own megabyte but not the ledger's four.
  internal::membudget::Pool pool(3 << 20);
  base::Context ctx =
      internal::membudget::WithScope(base::Context(), pool.NewScope(3 << 20));
  TempTree t;
  TempTree tmp;
  SpaceOptions o = Options(t, tmp);
  DirectorySpaceResult r;
  base::Error err = ScanDirectorySpace(ctx, o, &r);
  EXPECT_TRUE(base::Is(err, internal::membudget::kErrExhausted));
  EXPECT_EQ(r.result.stop_reason, "memory_budget_exceeded");
  // The new scope serves only to read the figures. Nothing in use means that the megabyte already
  // granted was given back on the failing path.
  EXPECT_EQ(pool.NewScope(0).GetStats().used, 0u);
  EXPECT_THAT(Workspaces(tmp.path()), IsEmpty());
}

TEST(ScanSpace, DisableMetricsLeavesEveryMetricZero) {
  TempTree t;
  t.File("a", 10);
  // A second name gives the ledger something to do. The alias counted at the end shows that it
  // worked although its metrics stay zero.
  ASSERT_EQ(link((t / "a").c_str(), (t / "b").c_str()), 0);
  SpaceOptions o;
  o.root = t.path();
  o.control.disable_metrics = true;
  Scanned s = ScanDir(o);
  ASSERT_TRUE(s.err.ok());
  std::string json = Json(s.result);
  EXPECT_THAT(json,
              HasSubstr(R"("metrics":{"infoCalls":0,"infoEstimatedNanos":0,)"
                        R"("ledgerReads":0,"ledgerWrites":0,)"
                        R"("ledgerReadEstimatedNanos":0,)"
                        R"("ledgerWriteEstimatedNanos":0,"infoSamples":0,)"
                        R"("ledgerReadSamples":0,"ledgerWriteSamples":0})"));
  EXPECT_EQ(s.result.result.summary.hard_link_aliases, 1u);
}

// The scan helper's output for a directory scanned as nobody (uid 65534):
// the result's JSON and the error text.
struct HelperRun {
  nlohmann::json result;
  std::string error;
  std::vector<std::string> finished;  // "<complete> <logical> <attr> <path>"
};
// Root is not held back by permission bits, so refusals can only be seen from a process that has
// given up its privileges. setpriv needs those privileges itself in order to change user.
HelperRun ScanAsNobody(const std::string& dir) {
  const char* bin = std::getenv("TESS_BINARY_DIR");
  std::string helper = std::string(bin ? bin : ".") +
                       "/src/zodoriduvi/disk/zodoriduvi_disk_scan_helper";
  std::string out =
      testing::Sh("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                  helper + " '" + dir + "'");
  // The helper prints the JSON on its first line, the error text on its second and one finished
  // directory on each line after that. A failed command gives text without a line break and is
  // caught by the check below.
  HelperRun run;
  size_t nl = out.find('\n');
  EXPECT_NE(nl, std::string::npos) << out;
  if (nl == std::string::npos) return run;
  run.result = nlohmann::json::parse(out.substr(0, nl));
  std::istringstream rest(out.substr(nl + 1));
  std::getline(rest, run.error);
  for (std::string line; std::getline(rest, line);) {
    run.finished.push_back(line);
  }
  return run;
}

TEST(ScanSpace, UnreadableDirectoryAsUnprivilegedUser) {
  TempTree t;
  t.File("open/readable", 100);
  t.File("open/locked/secret", 100000);
  t.File("top", 10);
  // Done last, as nothing could be created below the directory afterwards by an ordinary user.
  // TempTree restores the permissions before it removes the tree.
  ASSERT_EQ(chmod((t / "open/locked").c_str(), 0), 0);
  HelperRun run = ScanAsNobody(t.path());
  // An unreadable directory is not an error of the scan: the error text is empty, and the gap is
  // told by the completeness flag, the stop reason and the ranges.
  EXPECT_EQ(run.error, "");
  const nlohmann::json& r = run.result;
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["stopReason"], "unreadable_ranges");
  EXPECT_EQ(r["rankingScope"], "observed_only");
  EXPECT_EQ(r["coverage"]["status"], "partial");
  EXPECT_EQ(r["topDirectories"], nlohmann::json::array());
  EXPECT_EQ(r["errorCount"], 1);
  EXPECT_EQ(
      r["unavailableRanges"],
      nlohmann::json::parse(R"([{"bytes":null,"path":"open/locked",)"
                            R"("code":"permission_denied","operation":"open",)"
                            R"("message":"permission denied"}])"));
  // The locked directory counts with its own blocks, nothing below it.
  EXPECT_EQ(r["summary"]["files"], 2);
  EXPECT_EQ(r["summary"]["directories"], 2);
  EXPECT_EQ(r["progress"]["stage"], "stopped");
  EXPECT_EQ(r["topFiles"].size(), 2u);
  // The locked directory finishes empty and incomplete, with its own
  // blocks; so does every ancestor, while a sibling stays complete.
  std::string own = std::to_string(OwnBlocks(t / "open/locked"));
  // Logical bytes add up on the way: 0 for the locked directory, 100 for open, and 100 + 10 = 110
  // for the root. The leading 0 marks each of them as incomplete.
  EXPECT_THAT(run.finished,
              ::testing::UnorderedElementsAre("0 0 " + own + " open/locked",
                                              ::testing::StartsWith("0 100 "),
                                              ::testing::StartsWith("0 110 ")));
}

TEST(ScanSpace, FifteenUnreadableEntriesKeepTenRanges) {
  TempTree t;
  for (int i = 0; i < 15; ++i) t.File("nosearch/f" + std::to_string(i), 1);
  // Listable but not searchable: each entry's metadata is refused.
  ASSERT_EQ(chmod((t / "nosearch").c_str(), 0444), 0);
  HelperRun run = ScanAsNobody(t.path());
  EXPECT_EQ(run.error, "");
  const nlohmann::json& r = run.result;
  // All 15 refusals are counted, but only 10 are kept in detail, so the number of errors must not
  // be taken from the length of the list.
  EXPECT_EQ(r["errorCount"], 15);
  ASSERT_EQ(r["unavailableRanges"].size(), 10u);
  for (const auto& issue : r["unavailableRanges"]) {
    EXPECT_EQ(issue["code"], "permission_denied");
    EXPECT_EQ(issue["operation"], "lstat");
    EXPECT_EQ(issue["path"].get<std::string>().rfind("nosearch/f", 0), 0u);
  }
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["stopReason"], "unreadable_ranges");
  // An entry whose metadata cannot be read is not counted as a file, since its type and size are
  // unknown.
  EXPECT_EQ(r["summary"]["files"], 0);
}

TEST(RecordInfo, FromMetadata) {
  TempTree t;
  t.File("f", 5000);
  auto info = base::Lstat(t / "f");
  ASSERT_TRUE(info.has_value());
  auto rec = RecordInfo("rel/f", *info);
  ASSERT_TRUE(rec.has_value());
  // The path is stored as it was given; it does not have to match the file that the metadata came
  // from.
  EXPECT_EQ(rec->path, "rel/f");
  EXPECT_FALSE(rec->directory);
  EXPECT_EQ(rec->logical_bytes, 5000u);
  EXPECT_EQ(rec->allocated_bytes, OwnBlocks(t / "f"));
  // A record starts with all its blocks attributed to it; taking them away from an alias is the
  // work of the scan and not of this function.
  EXPECT_EQ(rec->attributed_bytes, rec->allocated_bytes);
  EXPECT_EQ(rec->inode, info->sys.st_ino);
  EXPECT_EQ(rec->hard_links, 1u);
  // Nanoseconds since the epoch: 5 seconds and 7 nanoseconds give 5000000007.
  EXPECT_EQ(rec->modified,
            info->mtime.tv_sec * 1000000000 + info->mtime.tv_nsec);
  EXPECT_EQ(rec->mode, info->mode);
  EXPECT_TRUE(rec->complete);
  auto dir = base::Lstat(t.path());
  auto drec = RecordInfo("", *dir);
  ASSERT_TRUE(drec.has_value());
  EXPECT_TRUE(drec->directory);
  // A file is complete once its metadata is known, but a directory is not before its content has
  // been walked, so it starts as incomplete and unfinished.
  EXPECT_FALSE(drec->complete);
  EXPECT_FALSE(drec->directory_finished);
}

}  // namespace
}  // namespace zodoriduvi::disk
