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

#include "base/files.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

class TreeSource final : public walker::DirectorySource {
 public:
  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             walker::EntryFn fn) override {
    static const std::map<std::string, std::vector<walker::FileInfo>> tree = {
        {"",
         {{"a", 1, 4096, 1, 0x800001ed, 0, {}, {}},
          {"b.txt", 0, 3, 2, 0644, 0, {}, {}}}},
        {"a",
         {{"a/c.JPG", 0, 7, 3, 0644, 0, {}, {}},
          {"a/d", 1, 4096, 4, 0x800001ed, 0, {}, {}}}},
        {"a/d", {{"a/d/e", 0, 5, 5, 0644, 0, {}, {}}}}};
    auto it = tree.find(std::string(dir));
    if (it == tree.end()) return {};
    for (const auto& fi : it->second) {
      if (base::Error e = fn(fi)) return e;
    }
    return {};
  }
};

struct Baseline {
  std::string root;
  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;
};

const Baseline& Base() {
  static Baseline* b = [] {
    auto* out = new Baseline;
    auto tmp = base::MkdirTemp("", "coldv2-fuzz-*");
    out->root = *tmp;
    out->dir = *tmp + "/cold";
    std::atexit([] { (void)base::RemoveAll(Base().root); });
    TreeSource src;
    cv::SnapshotBuildOptions opts;
    opts.dir_sizes = cv::SpaceDirSizeBuildOptions{};
    opts.primary.sample_stride = 2;
    opts.sname_block_records = 2;
    (void)cv::BuildSnapshotFromWalk(base::Context(), out->dir, src, "", opts);
    for (const char* name :
         {"manifest.json", "item.bin", "name.bin", "path.sample.bin",
          "path.sample.str.bin", "sname.bin", "sname.item.bin",
          "sname.block.bin", "ext.dict.bin", "space.dirsize.v2.bin"}) {
      out->files.emplace_back(name, *base::ReadFile(out->dir + "/" + name));
    }
    // TESS_FUZZ_SEED_DIR=dir writes one seed per file (the file unchanged),
    // which is how fuzz_corpus was made.
    if (const char* seeds = std::getenv("TESS_FUZZ_SEED_DIR")) {
      for (size_t i = 0; i < out->files.size(); ++i) {
        (void)base::WriteFile(
            std::string(seeds) + "/" + out->files[i].first,
            std::string(1, static_cast<char>(i)) + out->files[i].second);
      }
    }
    return out;
  }();
  return *b;
}

void Exercise(const cv::Snapshot& s, const std::string& dir, int depth) {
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
  const Baseline& b = Base();
  if (size == 0) return 0;
  const size_t pick = data[0] % b.files.size();
  for (size_t i = 0; i < b.files.size(); ++i) {
    std::string_view content = b.files[i].second;
    if (i == pick)
      content = {reinterpret_cast<const char*>(data) + 1, size - 1};
    (void)base::WriteFile(b.dir + "/" + b.files[i].first, content);
  }
  auto s = cv::OpenSnapshot(b.dir);
  if (!s) return 0;
  const cv::PrimaryReader& p = (*s)->primary();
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
