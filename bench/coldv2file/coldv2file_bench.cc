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
// In-process figures only: the whole-process build beside a fresh
// updatedb is bench/cli_search.sh.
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

#include "../common/peak_rss.h"
#include "../common/synthetic_tree.h"
#include "base/files.h"
#include "walker/fs_source.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

std::string Tree() {
  const char* t = std::getenv("TESS_COLD_TREE");
  return t && *t ? t : "/usr";
}

using bench::PeakMiB;
using bench::ResetPeak;
uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      n += static_cast<uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
  return n;
}

void Build(benchmark::State& state, walker::DirectorySource& source) {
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
    const std::string dir =
        tmp->path() + "/gen" + std::to_string(n++) + "/cold.v2.file";
    ResetPeak();
    cv::BuildReport report;
    base::Error err = cv::BuildSnapshotFromWalk(base::Context(), dir, source,
                                                "", opts, &report);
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
        static_cast<double>(bytes) /
        static_cast<double>(report.stats.entry_count);
    state.counters["entries"] = static_cast<double>(report.stats.entry_count);
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak;
}

void BM_BuildTree(benchmark::State& state) {
  auto src = walker::FsSource::Open(
      Tree(), {.stat_entries = true, .skip_unreadable_dirs = true});
  if (!src) {
    state.SkipWithError(src.error().Message().c_str());
    return;
  }
  Build(state, **src);
}

void BM_BuildSynthetic(benchmark::State& state) {
  bench::SyntheticSource src;
  Build(state, src);
}

BENCHMARK(BM_BuildTree)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(BM_BuildSynthetic)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
