// Damaged cold index files: the first input byte picks a file of a small
// built index, the rest replaces it; opening, listing every directory and
// reading every path and stem must fail cleanly or succeed, never read out
// of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/file_set_fuzz_for_testing.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

// A fixed tree of five entries served from memory, nested two directories deep so that the walk
// has to descend through "a" into "a/d".
class TreeSource final : public walker::DirectorySource {
 public:
  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             walker::EntryFn fn) override {
    // Keyed by directory, with "" as the root; each entry carries its whole path from the root,
    // not just its last name.
    static const std::map<std::string, std::vector<walker::FileInfo>> tree = {
        {"",
         {{"a", 1, 4096, 1, 0x800001ed, 0, {}, {}},
          {"b.txt", 0, 3, 2, 0644, 0, {}, {}}}},
        {"a",
         {{"a/c.JPG", 0, 7, 3, 0644, 0, {}, {}},
          {"a/d", 1, 4096, 4, 0x800001ed, 0, {}, {}}}},
        {"a/d", {{"a/d/e", 0, 5, 5, 0644, 0, {}, {}}}}};
    auto it = tree.find(std::string(dir));
    // A directory missing from the map lists as empty rather than failing.
    if (it == tree.end()) return {};
    for (const auto& fi : it->second) {
      if (base::Error e = fn(fi)) return e;
    }
    return {};
  }
};

// The index is built on the first call and kept in a static, so later inputs pay only for
// replacing a file and opening the result.
const base::fuzzing::FileSet& Base() {
  static const base::fuzzing::FileSet& b = base::fuzzing::MakeFileSet(
      "coldv2-fuzz-*", "cold", [](base::fuzzing::FileSet& set) {
        TreeSource src;
        cv::SnapshotBuildOptions opts;
        opts.dir_sizes = cv::SpaceDirSizeBuildOptions{};
        opts.primary.sample_stride = 2;
        opts.sname_block_records = 2;
        base::IgnoreError(
            cv::BuildSnapshotFromWalk(base::Context(), set.dir, src, "", opts));
        for (const char* name :
             {"manifest.json", "item.bin", "name.bin", "path.sample.bin",
              "path.sample.str.bin", "sname.bin", "sname.item.bin",
              "sname.block.bin", "ext.dict.bin", "space.dirsize.v2.bin"}) {
          set.files.emplace_back(name, *base::ReadFile(set.dir + "/" + name));
        }
      });
  return b;
}

// Lists one directory to the end and closes it before descending, so listings never stay open
// across the recursion.
void Exercise(const cv::Snapshot& s, const std::string& dir, int depth) {
  // Damaged data may make a directory its own descendant; the cap ends such a cycle after depths 0
  // to 8.
  if (depth > 8) return;
  auto src = s.ListDirSource({dir, pathorder::kKindDir}, {});
  if (!src) return;
  cv::DirEntry e;
  std::vector<std::string> subdirs;
  for (int n = 0; n < 64; ++n) {
    auto more = (*src)->Next(&e);
    if (!more || !*more) break;
    if (e.entry.kind == pathorder::kKindDir) subdirs.push_back(e.entry.path);
  }
  base::IgnoreError((*src)->Close());
  for (const auto& d : subdirs) Exercise(s, d, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::fuzzing::FileSet& b = Base();
  if (!base::fuzzing::WriteFuzzedFiles(b, data, size)) return 0;
  auto s = cv::OpenSnapshot(b.dir);
  // Refusing a damaged index is a valid outcome, not a finding.
  if (!s) return 0;
  const cv::PrimaryReader& p = (*s)->primary();
  // The count may come from damaged bytes, so at most 64 paths are read whatever it claims.
  for (uint64_t i = 0; i < p.Count() && i < 64; ++i) {
    auto path = p.ReadPath(i);
    if (path) (void)p.Find(path->path, path->kind);
  }
  for (uint64_t r = 0; r < (*s)->sname().RecordCount() && r < 64; ++r) {
    (void)(*s)->sname().ReadRecord(r);
  }
  Exercise(**s, "", 0);
  return 0;
}
