// Test trees built into real cold indexes, with a brute-force reference of
// what a name query must return.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_SEARCHFIXTURE_TEST_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_SEARCHFIXTURE_TEST_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file::testing {

// An in-memory tree; parents are added on demand.
class TreeSource : public walker::DirectorySource {
 public:
  // Adding a directory that is already there changes nothing, even with other values. To give a
  // parent its own time or size, add it before the files beneath it.
  void Dir(const std::string& path, uint64_t mtime = 2000,
           uint64_t size = 4096) {
    Put({path,
         pathorder::kKindDir,
         size,
         mtime,
         0x80000000u | 0755,
         0,
         {},
         {}});
  }
  // Adding the same file path again replaces the earlier entry, unlike Dir.
  void File(const std::string& path, uint64_t size = 1, uint64_t mtime = 1000) {
    Put({path, pathorder::kKindFile, size, mtime, 0644, 0, {}, {}});
  }
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             walker::EntryFn fn) override {
    if (base::Error e = ctx.Err()) return e;
    // An unknown directory lists as empty and is not an error, so an empty tree can be walked too.
    auto it = children_.find(std::string(dir));
    if (it == children_.end()) return {};
    for (const auto& [name, fi] : it->second) {
      if (base::Error e = fn(fi)) return e;
    }
    return {};
  }
  // Every entry, as (path, kind).
  std::vector<pathorder::Entry> All() const {
    std::vector<pathorder::Entry> out;
    for (const auto& [dir, kids] : children_) {
      for (const auto& [name, fi] : kids) out.push_back({fi.path, fi.kind});
    }
    // The map groups entries by parent, which is not path order, so the list is sorted with the
    // index's own comparison before Reference uses it.
    std::sort(out.begin(), out.end(),
              [](const pathorder::Entry& a, const pathorder::Entry& b) {
                return pathorder::Compare(a, b) < 0;
              });
    return out;
  }

 private:
  // Files an entry under its parent, creating missing parents through Dir, which comes back here.
  // Putting a/b/c first adds a/b, which in turn adds a; a top-level path has the empty string as
  // parent and ends the recursion.
  void Put(walker::FileInfo fi) {
    const size_t slash = fi.path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "" : fi.path.substr(0, slash);
    if (!parent.empty() && !has_dir_[parent]) Dir(parent);
    if (pathorder::IsDirKind(fi.kind)) {
      if (has_dir_[fi.path]) return;
      has_dir_[fi.path] = true;
    }
    // The slash on directory keys lets a file and a directory of the same name stand side by side,
    // and lists a.txt before a/. The move takes place in the assignment, after the key has been
    // made from fi.path.
    children_[parent][fi.path + (pathorder::IsDirKind(fi.kind) ? "/" : "")] =
        std::move(fi);
  }
  std::map<std::string, std::map<std::string, walker::FileInfo>> children_;
  // Directories already added. Lookups with [] may leave false entries behind, so test the value
  // and not mere presence.
  std::map<std::string, bool> has_dir_;
};

struct BuildFlags {
  bool filter = true;
  bool postings = true;
  bool timeline = true;
  bool cleanup = true;
  uint64_t block_records = 0;
  uint64_t sample_stride = 0;
  uint64_t run_size = 0;
};

// The snapshot has to come first, as the later steps add to the directory it creates. A failed
// ASSERT leaves only this function, so the caller runs on with an incomplete index and the test
// marked as failed.
inline void BuildTree(const std::string& dir, TreeSource& src,
                      BuildFlags flags = {}) {
  base::Context ctx;
  SnapshotBuildOptions opts;
  opts.sname_block_records = flags.block_records;
  opts.primary.sample_stride = flags.sample_stride;
  ASSERT_FALSE(BuildSnapshotFromWalk(ctx, dir, src, "", opts));
  if (flags.timeline) {
    ASSERT_FALSE(BuildTimelineIndex(dir, flags.run_size));
  }
  if (flags.cleanup) {
    ASSERT_FALSE(BuildCleanupIndexes(dir, flags.run_size));
  }
  SearchBuildOptions acc;
  acc.filter = flags.filter;
  acc.postings = flags.postings;
  ASSERT_FALSE(BuildRequestedNameAccelerators(ctx, dir, acc));
}

// Records a failure and returns null when the index does not open; callers must be ready for that.
inline std::unique_ptr<Snapshot> OpenTree(const std::string& dir) {
  auto s = OpenSnapshot(dir);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// Reads a source to its end as "path" or "path/" texts.
inline std::vector<std::string> Drain(SNameCandidateSource& src,
                                      size_t max = 1 << 20) {
  std::vector<std::string> out;
  SNameCandidate c;
  // max ends the loop for a source that never finishes, and lets a test stop reading early. Close
  // is checked either way.
  while (out.size() < max) {
    auto more = src.Next(&c);
    EXPECT_TRUE(more) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    out.push_back(pathorder::MarkerPath(c.entry.path, c.entry.kind));
  }
  EXPECT_FALSE(src.Close());
  return out;
}

inline std::vector<std::string> Search(const Snapshot& s, SNameQuery q) {
  auto src = SearchSName(&s, q);
  EXPECT_TRUE(src) << (src ? "" : src.error().Message());
  if (!src) return {};
  return Drain(**src);
}

// What a query must return: every entry whose name matches, in scope and
// after the resume point, in path order.
inline std::vector<std::string> Reference(const TreeSource& tree,
                                          SNameQuery q) {
  // The matcher is compiled from the query as given, before NormalizeSNameQuery changes the copy.
  auto m = CompileNameMatcher(q);
  EXPECT_TRUE(m);
  NormalizeSNameQuery(&q);
  std::vector<std::string> out;
  std::string after_key;
  std::vector<pathorder::Entry> all = tree.All();
  if (!q.after_path.empty()) {
    pathorder::Kind kind = pathorder::kKindFile;
    if (q.after_directory) {
      kind = pathorder::kKindDir;
    } else {
      // Without after_directory the resume path is taken as a file, unless the tree holds it only
      // as a directory. If both exist, or neither, it counts as a file.
      bool file = false, dir = false;
      for (const auto& e : all) {
        if (e.path == q.after_path)
          (pathorder::IsDirKind(e.kind) ? dir : file) = true;
      }
      if (!file && dir) kind = pathorder::kKindDir;
    }
    after_key = pathorder::SortableKey(q.after_path, kind);
  }
  for (const auto& e : all) {
    if (!m->Matches(e.path, e.kind)) continue;
    if (!q.dir.empty() && !pathorder::IsInSubtree(e.path, e.kind, q.dir))
      continue;
    // The resume point itself is left out, even when it matches.
    if (!after_key.empty() &&
        !(pathorder::SortableKey(e.path, e.kind) > after_key))
      continue;
    out.push_back(pathorder::MarkerPath(e.path, e.kind));
    // Checked after the push, so a limit of 1 returns one entry; zero or less means no limit.
    if (q.limit > 0 && static_cast<int64_t>(out.size()) >= q.limit) break;
  }
  return out;
}

// Gives each test its own temporary directory. dir_ is only a path inside it; the index build
// creates the directory.
class TempDirTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    dir_ = tmp_->path() + "/cold.v2.file";
  }
  std::optional<base::TempDir> tmp_;
  std::string dir_;
};

}  // namespace zodoriduvi::coldv2file::testing

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_SEARCHFIXTURE_TEST_H_
