// Cold index builds (without name accelerators): a real tree and a
// synthetic one-million-entry tree.
//
//   build/bench/bench/coldv2file/coldv2file_bench [--benchmark_filter=...]
//   TESS_COLD_TREE=/some/tree build/bench/bench/coldv2file/coldv2file_bench
//
// BM_BuildTree walks TESS_COLD_TREE (default /usr) with lstat and builds
// the cold files with directory sizes; BM_BuildSynthetic builds from an
// in-memory tree of 40 x 40 x 30 directories holding 20 files each
// (1,009,640 entries) named from a small vocabulary, so names repeat as
// they do in real libraries. Counters: entries/s, bytes on disk per entry,
// and the peak resident memory of the build (VmHWM after a reset).
// compare_updatedb.sh times plocate's updatedb on the same real tree.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "pathorder/fs_source.h"
#include "pathorder/walk.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

std::string Tree() {
  const char* t = std::getenv("TESS_COLD_TREE");
  return t && *t ? t : "/usr";
}

// Resets the peak resident size so VmHWM measures what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double PeakMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}
uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      n += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
  return n;
}

const char* kWords[] = {
    "src", "lib", "include", "docs", "test", "tests", "build", "assets",
    "images", "photos", "music", "video", "backup", "config", "data", "cache",
    "node_modules", "vendor", "pkg", "cmd", "internal", "util", "common",
    "core", "api", "web", "static", "public", "private", "share", "local",
    "index", "main", "README", "LICENSE", "Makefile", "setup", "package",
    "report", "invoice", "holiday", "IMG_2041", "IMG_2042", "DSC_0001",
    "notes", "draft", "final", "old", "new", "archive", "2023", "2024",
    "january", "february", "march", "april", "summer", "winter", "family",
    "project", "module", "component", "service", "handler", "model", "view",
    "controller", "schema", "migration", "fixture", "template", "style",
    "script", "font", "icon", "logo", "banner", "thumb", "preview", "raw"};
const char* kExts[] = {".txt", ".md", ".jpg", ".JPG", ".png", ".c", ".h",
                       ".cc", ".go", ".js", ".json", ".py", ".pdf", ".mp3",
                       ".flac", ".tar.gz", ".zip", ".html", ".css", ""};
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);
constexpr int kExtCount = sizeof(kExts) / sizeof(kExts[0]);

// 40 x 40 x 30 directories, 20 files in each leaf, generated on demand.
class SyntheticSource final : public pathorder::DirectorySource {
 public:
  base::Error ListDirEntries(const base::Context&, std::string_view dir,
                             pathorder::EntryFn fn) override {
    int depth = dir.empty() ? 0 : 1;
    uint32_t h = 2166136261u;
    for (char c : dir) {
      if (c == '/') ++depth;
      h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    static const int kFanout[] = {40, 40, 30};
    info_.mod_time = 1700000000 + h % 100000;
    if (depth < 3) {
      for (int i = 0; i < kFanout[depth]; ++i) {
        info_.path.assign(dir);
        if (!dir.empty()) info_.path.push_back('/');
        info_.path.append(kWords[(h + i) % kWordCount]);
        if (i >= kWordCount) info_.path.append("-" + std::to_string(i));
        info_.kind = pathorder::kKindDir;
        info_.size = 4096;
        info_.mode = 0x80000000u | 0755;
        if (base::Error e = fn(info_)) return e;
      }
      return {};
    }
    for (int i = 0; i < 20; ++i) {
      info_.path.assign(dir);
      info_.path.push_back('/');
      info_.path.append(kWords[(h + i * 7) % kWordCount]);
      info_.path.append(kExts[(h / 7 + i) % kExtCount]);
      info_.kind = pathorder::kKindFile;
      info_.size = (h ^ (i * 2654435761u)) % 5000000;
      info_.mode = 0644;
      if (base::Error e = fn(info_)) return e;
    }
    return {};
  }

 private:
  pathorder::FileInfo info_;
};

void Build(benchmark::State& state, pathorder::DirectorySource& source) {
  auto tmp = base::TempDir::Create("", "coldv2-bench-*");
  if (!tmp) {
    state.SkipWithError(tmp.error().Message().c_str());
    return;
  }
  cv::SnapshotBuildOptions opts;
  opts.dir_sizes = cv::SpaceDirSizeBuildOptions{};
  opts.walk.memory_budget_entries = 4096;
  uint64_t entries = 0, bytes = 0;
  double peak = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string dir = tmp->path() + "/gen" + std::to_string(n++) +
                            "/cold.v2.file";
    ResetPeak();
    cv::BuildReport report;
    base::Error err =
        cv::BuildSnapshotFromWalk(base::Context(), dir, source, "", opts, &report);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    state.PauseTiming();
    peak = std::max(peak, PeakMiB());
    entries += report.stats.entry_count;
    bytes = DirBytes(dir);
    base::RemoveAll(dir);
    state.ResumeTiming();
    if (bytes == 0) break;
    state.counters["bytes/entry"] =
        static_cast<double>(bytes) / static_cast<double>(report.stats.entry_count);
    state.counters["entries"] = static_cast<double>(report.stats.entry_count);
  }
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak;
}

void BM_BuildTree(benchmark::State& state) {
  auto src = pathorder::FsSource::Open(
      Tree(), {.stat_entries = true, .skip_unreadable_dirs = true});
  if (!src) {
    state.SkipWithError(src.error().Message().c_str());
    return;
  }
  Build(state, **src);
}

void BM_BuildSynthetic(benchmark::State& state) {
  SyntheticSource src;
  Build(state, src);
}

BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_BuildSynthetic)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
