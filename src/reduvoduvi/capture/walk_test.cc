/*
 * Checks the ordered walk, the spilling DirectoryBuffer, stale run file removal and the run record
 * codec. The fixture points TMPDIR at a fresh directory, so the run files a test creates can be
 * counted and damaged there. Walk tests fill a TreeSource in scrambled order, run it with or
 * without a memory budget, and compare the callback order with the path order. Buffer tests call
 * Add directly to pin when a spill happens, and the failure tests then check that no run file
 * remains. The record tests need no fixture because they work on strings alone.
 */
#include "reduvoduvi/capture/walk.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "reduvoduvi/metadata/entry_key.h"

namespace reduvoduvi::capture {
namespace {

// A tree in memory: directory path -> its entries (in listing order).
class TreeSource : public DirectoryFileSource {
 public:
  std::map<std::string, std::vector<FileInfo>, std::less<>> dirs;
  // Appended to on each listing and not reset between walks, so a test that inspects it clears it
  // first.
  std::vector<std::string> listed;
  base::Error list_err;  // returned for a directory named "bad"

  void File(const std::string& dir, const std::string& path) {
    FileInfo f;
    f.path = path;
    f.node_kind = "regular";
    dirs[dir].push_back(f);
  }
  void Dir(const std::string& dir, const std::string& path) {
    FileInfo f;
    f.path = path;
    f.is_dir = true;
    dirs[dir].push_back(f);
    // Creates the directory's own key even when nothing is put in it, so listing it yields no
    // entries instead of kErrNotExist.
    dirs[path];
  }
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             const DirectoryEntryFunc& fn) override {
    listed.emplace_back(dir);
    // A suffix match, tested before the map lookup, so the directory fails even though Dir() gave
    // it a key. With list_err left unset it lists as empty.
    if (dir.ends_with("bad")) return list_err;
    auto it = dirs.find(dir);
    if (it == dirs.end()) return kErrNotExist;
    for (const FileInfo& f : it->second) {
      if (base::Error e = ctx.Err()) return e;
      if (base::Error e = fn(f)) return e;
    }
    return {};
  }
  // Stat and Open both fail, so these walks have to get by on what ListDirEntries reports.
  base::Result<FileInfo> Stat(const base::Context&, std::string_view) override {
    return base::Fail(kErrNotExist);
  }
  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context&, std::string_view) override {
    return base::Fail(kErrNotExist);
  }
};

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "walk-tmp-*");
    ASSERT_TRUE(d.has_value());
    tmp_ = *d;
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
    // unset TMPDIR apart from an empty one, and TearDown restores whichever it was.
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    base::IgnoreError(base::RemoveAll(tmp_));
  }
  int RunFiles() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      std::string name = e.path().filename();
      if (name.starts_with("reduvoduvi-walk-run-") &&
          name.ends_with(".jsonl")) {
        ++n;
      }
    }
    return n;
  }
  // Returns the paths seen even when the walk fails. Without err the walk is expected to succeed;
  // with err the result is handed to the caller unchecked.
  std::vector<std::string> Walk(TreeSource& src, int64_t budget = 0,
                                std::string_view skip = {},
                                base::Error* err = nullptr) {
    std::vector<std::string> seen;
    base::Error e = WalkOrderedWithOptions(
        {}, src, "",
        [&](const base::Context&, const FileInfo& f) -> base::Error {
          seen.push_back(f.path);
          // The path is recorded before the skip, so a skipped directory still appears in the
          // result and just its contents are missing. The default empty skip matches no path these
          // tests use.
          if (f.path == skip) return kErrSkipDirectory;
          return {};
        },
        {.memory_budget_entries = budget}, nullptr);
    if (err) {
      *err = e;
    } else {
      EXPECT_TRUE(e.ok()) << e.Message();
    }
    return seen;
  }
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(WalkTest, OrderAndSkip) {
  TreeSource empty;
  empty.dirs["."];
  EXPECT_TRUE(Walk(empty).empty());

  TreeSource src;
  src.Dir(".", "d2");
  src.File(".", "b");
  src.Dir(".", "d1");
  src.File(".", "a");
  src.File("d1", "d1/x");
  src.File("d2", "d2/x");
  using V = std::vector<std::string>;
  EXPECT_EQ(Walk(src), (V{"a", "b", "d1", "d2", "d1/x", "d2/x"}));
  // The root has four entries, so each budget is exceeded there. Budget 1 spills after the second
  // and fourth entry, budget 2 after the third with one entry left in memory, and budget 3 after
  // the fourth. The merged order must match the unspilled one.
  for (int64_t budget : {1, 2, 3}) {
    EXPECT_EQ(Walk(src, budget), (V{"a", "b", "d1", "d2", "d1/x", "d2/x"}))
        << budget;
  }
  src.listed.clear();
  EXPECT_EQ(Walk(src, 0, "d1"), (V{"a", "b", "d1", "d2", "d2/x"}));
  // Shows that d1 was never listed, which the callback order alone could not prove.
  EXPECT_EQ(src.listed, (V{".", "d2"}));
  EXPECT_EQ(RunFiles(), 0);
}

TEST_F(WalkTest, WalkedNamesAreNeverTrimmedAndFollowPathOrderV1) {
  TreeSource src;
  // Names that would collide if trimmed ("x ", " x", "x"), plus control bytes and a byte that is
  // not valid UTF-8. With budget 2 they also have to survive the trip through run files.
  std::vector<std::string> names = {"x ",    " x",   "x", "b\t",
                                    "b\x01", "\xff", "b"};
  for (const std::string& n : names) src.File(".", n);
  src.Dir(".", " d");
  src.File(" d", " d/x");
  for (int64_t budget : {0, 2}) {
    std::vector<std::string> got = Walk(src, budget);
    ASSERT_EQ(got.size(), names.size() + 2);
    std::vector<metadata::EntryKey> keys;
    for (const std::string& p : got) {
      auto k = metadata::NewEntryKey(p, p == " d" ? 2 : 1);
      ASSERT_TRUE(k.has_value()) << p;
      keys.push_back(*k);
    }
    for (size_t i = 1; i < keys.size(); ++i) {
      // Strictly less between neighbours rules out duplicates as well as wrong order. The key kind
      // is 2 for the directory " d" and 1 for everything else.
      EXPECT_LT(metadata::CompareEntryKeysV1(keys[i - 1], keys[i]), 0)
          << got[i - 1] << " / " << got[i];
    }
  }
}

TEST_F(WalkTest, SpillsAtBudgetPlusOne) {
  for (int n : {65536, 65537}) {
    TreeSource src;
    // Added in descending number order, so the listing order cannot pass for the result. The
    // expected order is by bytes: "f10" comes before "f2".
    for (int i = n; i > 0; --i) src.File(".", "f" + std::to_string(i));
    int64_t max_spills = 0;
    std::vector<std::string> seen;
    base::Error err = WalkOrderedWithOptions(
        {}, src, ".",
        [&](const base::Context&, const FileInfo& f) {
          seen.push_back(f.path);
          // Counted inside the callback because the run files are gone once the directory's walk
          // ends.
          max_spills = std::max<int64_t>(max_spills, RunFiles());
          return base::Error();
        },
        {.memory_budget_entries = 65536}, nullptr);
    ASSERT_TRUE(err.ok()) << err.Message();
    // Exactly 65536 entries fit the budget and stay in memory; one more produces a single run.
    EXPECT_EQ(max_spills, n == 65536 ? 0 : 1);
    ASSERT_EQ(seen.size(), static_cast<size_t>(n));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(RunFiles(), 0);
  }
}

TEST_F(WalkTest, HookFiresOnceThenSpillFollows) {
  std::vector<int64_t> counts;
  DirectoryBuffer buf(
      "d", {.memory_budget_entries = 2,
            .spill_ready_hook = [&](const base::Context&, std::string_view dir,
                                    int64_t count) {
              EXPECT_EQ(dir, "d");
              counts.push_back(count);
              return base::Error();
            }});
  for (int i = 0; i < 3; ++i) {
    FileInfo f;
    f.path = "d/" + std::to_string(i);
    ASSERT_TRUE(buf.Add({}, f).ok());
  }
  // The third Add is the first to exceed the budget of 2. It fires the hook with count 3 and
  // leaves the entries in memory, so there is no run yet.
  EXPECT_EQ(counts, std::vector<int64_t>{3});
  EXPECT_EQ(buf.SpillCount(), 0);
  FileInfo f;
  f.path = "d/9";
  ASSERT_TRUE(buf.Add({}, f).ok());
  // The hook has already fired, so the fourth Add spills. All four entries go into one run, memory
  // is empty, and the hook is not called again.
  EXPECT_EQ(buf.SpillCount(), 1);
  EXPECT_EQ(buf.Len(), 0);
  EXPECT_EQ(counts.size(), 1u);

  base::Error boom = base::NewError("hook failed");
  TreeSource src;
  for (int i = 0; i < 5; ++i) src.File(".", std::to_string(i));
  base::Error err = WalkOrderedWithOptions(
      {}, src, ".",
      [](const base::Context&, const FileInfo&) { return base::Error(); },
      {.memory_budget_entries = 2,
       .spill_ready_hook = [&](const base::Context&, std::string_view,
                               int64_t) { return boom; }},
      nullptr);
  // An error from the hook ends the walk and comes out unchanged.
  EXPECT_EQ(err, boom);
}

TEST_F(WalkTest, CompactsToAtMost64Runs) {
  for (int runs : {64, 65}) {
    DirectoryBuffer buf("d", {.memory_budget_entries = 1});
    for (int i = 0; i < 2 * runs; ++i) {
      FileInfo f;
      // 37 shares no factor with 128 or 130, so the product modulo 2 * runs visits each number
      // once, out of order: 1000, 1037, 1074, 1111, then 1020 for 64 runs. Starting at 1000 keeps
      // four digits throughout, so string order equals numeric order.
      f.path = "d/" + std::to_string(1000 + (i * 37) % (2 * runs));
      ASSERT_TRUE(buf.Add({}, f).ok());
    }
    // With budget 1 and no hook, every second Add spills two entries, giving one run per pair.
    EXPECT_EQ(buf.SpillCount(), runs);
    std::vector<std::string> got;
    ASSERT_TRUE(buf.ForEachFile({},
                                [&](const FileInfo& f) {
                                  got.push_back(f.path);
                                  return base::Error();
                                })
                    .ok());
    // Compaction happens during iteration, not in Add: 64 runs are merged as they are, while 65
    // are first reduced to 2. The file count below shows that the compacted inputs are deleted at
    // once, while the remaining runs last until Close.
    EXPECT_EQ(buf.SpillCount(), runs == 64 ? 64 : 2);
    EXPECT_EQ(got.size(), static_cast<size_t>(2 * runs));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(RunFiles(), runs == 64 ? 64 : 2);
    EXPECT_TRUE(buf.Close().ok());
    EXPECT_EQ(RunFiles(), 0);
  }
}

TEST_F(WalkTest, ErrorEntriesAreNeverWalkedInto) {
  TreeSource src;
  FileInfo bad;
  bad.path = "locked";
  bad.is_dir = true;
  bad.entry_error = kErrPermissionDenied;
  src.dirs["."].push_back(bad);
  src.Dir(".", "z");
  // Gives "locked" a child that could be listed, so walking into it would show up as "locked/x".
  src.File("locked", "locked/x");
  EXPECT_EQ(Walk(src), (std::vector<std::string>{"locked", "z"}));
}

TEST_F(WalkTest, NoRunFileLeftOnFailure) {
  TreeSource src;
  for (int i = 0; i < 10; ++i) src.File(".", "f" + std::to_string(i));
  src.Dir(".", "bad");
  src.list_err = base::NewError("listing failed");
  base::Error err;
  // The root's eleven entries exceed the budget and spill; the failure comes later, when "bad"
  // itself is listed.
  Walk(src, 2, {}, &err);
  EXPECT_EQ(err, src.list_err);
  EXPECT_EQ(RunFiles(), 0);

  base::Error stop = base::NewError("stop");
  err = WalkOrderedWithOptions(
      {}, src, ".",
      [&](const base::Context&, const FileInfo& f) {
        // Stops partway through the root's files, while its runs are still being merged.
        return f.path == "f5" ? stop : base::Error();
      },
      {.memory_budget_entries = 2}, nullptr);
  EXPECT_EQ(err, stop);
  EXPECT_EQ(RunFiles(), 0);

  base::CancelScope scope{base::Context()};
  err = WalkOrderedWithOptions(
      scope.ctx(), src, ".",
      [&](const base::Context&, const FileInfo& f) {
        // The callback cancels but returns no error, so the walk has to notice the context itself.
        // It must do so before listing "bad", which would return list_err instead.
        if (f.path == "f3") scope.Cancel();
        return base::Error();
      },
      {.memory_budget_entries = 2}, nullptr);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled));
  EXPECT_EQ(RunFiles(), 0);

  // A run file that cannot be read back ends the walk.
  DirectoryBuffer buf(".", {.memory_budget_entries = 1});
  for (int i = 0; i < 4; ++i) {
    FileInfo f;
    f.path = std::to_string(i);
    ASSERT_TRUE(buf.Add({}, f).ok());
  }
  // Four entries at budget 1 make two complete runs and leave nothing in memory. The earlier walks
  // left no files, so the broken line is appended to this buffer's runs alone.
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
    std::ofstream(e.path(), std::ios::app) << "{not json\n";
  }
  EXPECT_FALSE(
      buf.ForEachFile({}, [](const FileInfo&) { return base::Error(); }).ok());
  EXPECT_TRUE(buf.Close().ok());
  EXPECT_EQ(RunFiles(), 0);
}

TEST_F(WalkTest, StaleRunFilesOfDeadProcessesGo) {
  // pid 1 is alive; a pid far above pid_max is not.
  std::string live = tmp_ + "/reduvoduvi-walk-run-1-5.jsonl";
  // The number still fits a signed 32-bit pid, so it parses as a valid pid that has no process.
  std::string dead = tmp_ + "/reduvoduvi-walk-run-2147483646-5.jsonl";
  // Has the prefix and suffix but no pid, so its owner cannot be determined and the file must
  // stay.
  std::string other = tmp_ + "/reduvoduvi-walk-run-x.jsonl";
  for (const std::string& p : {live, dead, other}) std::ofstream(p) << "";
  RemoveStaleRunFiles();
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(RunRecordTest, RoundTripKeepsEverything) {
  FileInfo f;
  f.path = "dir/\xff\xfe name";
  f.size = -1;
  f.mod_time = -5;
  f.file_id = "2049:131";
  f.node_kind = "regular";
  f.mode = 0100644;
  f.uid = 4294967295u;
  f.gid = 7;
  f.rdev_major = 1;
  f.rdev_minor = 2;
  f.nlink = 3;
  // Covers an attribute name that is not valid UTF-8 with an empty value, and binary data
  // containing a zero byte.
  f.xattrs = {{"user.\x80", {}}, {"user.b", {0, 1, 2}}};
  f.link_target = "t\xc3";
  f.entry_error = kErrPermissionDenied;
  std::string line = EncodeRunRecord(f);
  EXPECT_TRUE(line.starts_with("{\"Path\":")) << line;
  auto back = DecodeRunRecord(line);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(SameFileInfo(f, *back));
  // change_time was never set, and it must come back unset rather than as 0.
  EXPECT_FALSE(back->change_time.has_value());
  EXPECT_EQ(back->entry_error, kErrPermissionDenied);

  FileInfo plain;
  plain.path = "a";
  plain.mod_time = 0;
  plain.change_time = 0;
  plain.entry_error = base::NewError("something else");
  std::string pl = EncodeRunRecord(plain);
  // Pins the member names and their order. All text here is valid UTF-8 and both times are set, so
  // no extra members follow EntryError, and an arbitrary error is stored as its message.
  EXPECT_EQ(pl,
            "{\"Path\":\"a\",\"Size\":0,\"ModTimeUnixNano\":0,"
            "\"ChangeTimeUnixNano\":0,\"FileID\":\"\",\"NodeKind\":\"\","
            "\"Mode\":0,\"UID\":0,\"GID\":0,\"RDevMajor\":0,\"RDevMinor\":0,"
            "\"NLink\":0,\"Xattrs\":null,\"IsDir\":false,\"IsSymlink\":false,"
            "\"LinkTarget\":\"\",\"EntryError\":\"something else\"}");
  auto pb = DecodeRunRecord(pl);
  ASSERT_TRUE(pb.has_value());
  EXPECT_TRUE(SameFileInfo(plain, *pb));
  // Zero is a real time and must stay distinct from an unset one.
  EXPECT_EQ(pb->mod_time, std::optional<int64_t>(0));
  // Well-formed JSON with a member of the wrong type is refused, not converted.
  EXPECT_FALSE(DecodeRunRecord("{\"Path\":1}").has_value());
}

}  // namespace
}  // namespace reduvoduvi::capture
