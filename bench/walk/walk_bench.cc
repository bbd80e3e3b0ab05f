// Ordered walk of a real tree beside `find` on the same tree.
//
//   build/bench/bench/walk/walk_bench [--benchmark_filter=...]
//   TESS_WALK_TREE=/some/tree build/bench/bench/walk/walk_bench
//
// BM_Find runs `find <tree> > /dev/null`, which does no ordering and no stat;
// BM_WalkTypes walks in path order with entry types only (the same work
// find does), BM_WalkStat also lstats every entry as index builds need.
// Compare the wall times per iteration (target: the walk within 1.5x of
// find); the entries/s counters tell the rates. The *Alone forms walk
// without read-ahead threads (read_ahead_threads = 0), the others with the
// default (one less than the cores, at most 7), and report how many
// directories the walk took from them ("handed"). BM_WalkStatSettled lets
// the read-ahead finish all it can reach before each listing, so every
// directory is handed over whatever the load: run it under callgrind
// (--separate-threads=yes, --benchmark_min_time=1x) to count the walk
// thread's instructions per entry of a hand-over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "walker/fs_source.h"
#include "walker/walk.h"

namespace {

std::string Tree() {
  const char* t = std::getenv("TESS_WALK_TREE");
  return t && *t ? t : "/usr";
}

void Walk(benchmark::State& state, bool stat_entries, int read_ahead = -1) {
  auto src = walker::FsSource::Open(Tree(), {.stat_entries = stat_entries,
                                             .skip_unreadable_dirs = true,
                                             .read_ahead_threads = read_ahead});
  if (!src) {
    state.SkipWithError(src.error().Message().c_str());
    return;
  }
  int64_t entries = 0;
  for (auto _ : state) {
    base::Error err = walker::WalkOrderedEvents(
        base::Context(), **src, "", {.memory_budget_entries = 4096},
        [&](const walker::WalkEvent& ev) {
          if (ev.type == walker::kWalkEntry) ++entries;
          benchmark::DoNotOptimize(ev.info.path.data());
          return base::Error();
        });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries),
                                                   benchmark::Counter::kIsRate);
  state.counters["entries"] =
      static_cast<double>(entries) / static_cast<double>(state.iterations());
  state.counters["handed"] = static_cast<double>((*src)->handed_off()) /
                             static_cast<double>(state.iterations());
}

void BM_WalkTypes(benchmark::State& state) { Walk(state, false); }
void BM_WalkStat(benchmark::State& state) { Walk(state, true); }
void BM_WalkTypesAlone(benchmark::State& state) { Walk(state, false, 0); }
void BM_WalkStatAlone(benchmark::State& state) { Walk(state, true, 0); }
void BM_WalkStatSettled(benchmark::State& state) {
  walker::ReadAheadSettlesHook() = true;
  Walk(state, true);
  walker::ReadAheadSettlesHook() = false;
}

void BM_Find(benchmark::State& state) {
  const std::string cmd = "find '" + Tree() + "' > /dev/null 2>&1";
  const std::string count_cmd = "find '" + Tree() + "' 2>/dev/null | wc -l";
  // Warm the page cache first, as the walks warm it for each other.
  if (std::system(cmd.c_str()) == -1) {
    state.SkipWithError("cannot run find");
    return;
  }
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) {
      state.SkipWithError("cannot run find");
      return;
    }
  }
  double entries = 0;
  if (FILE* f = popen(count_cmd.c_str(), "r")) {
    if (std::fscanf(f, "%lf", &entries) != 1) entries = 0;
    pclose(f);
  }
  entries -= 1;  // find also prints the root itself
  state.counters["entries/s"] =
      benchmark::Counter(entries * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["entries"] = entries;
}

BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkTypes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkTypesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkStatAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkStatSettled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
