// The index store end to end: Build of a registered library (with and
// without a 4096-rule ignore file), ignore decisions at 4096 rules, and a
// query view's open, first page and close.
//
//   TESS_STORE_TREE=/usr build/bench/bench/clistore/clistore_bench
//
// BM_StoreBuild registers TESS_STORE_TREE (default /usr) in a fresh store
// under $TMPDIR and builds it once per iteration; range(0) = 1 adds an
// ignore file of 4096 rules none of which matches a real path, so every
// entry pays every rule. Counters: entries/s and the peak resident memory
// (VmHWM after a reset). BM_IgnoreDecisions decides synthetic paths
// against 4096 rules. BM_QueryFirstPage opens a view over the built
// library, asks for the first page of a name search and closes the view.
// compare.sh times updatedb, git check-ignore and plocate beside them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../common/peak_rss.h"
#include "base/context.h"
#include "base/files.h"
#include "zodoriduvi/clistore/query.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/searchpolicy/searchpolicy.h"

namespace {

namespace cs = zodoriduvi::clistore;
namespace sp = zodoriduvi::searchpolicy;

std::string Tree() {
  const char* t = std::getenv("TESS_STORE_TREE");
  return t && *t ? t : "/usr";
}

using bench::PeakMiB;
using bench::ResetPeak;

// 4096 rules of the shapes users write (floating names, anchored paths,
// directory rules, extensions), none of which names a real path.
std::string Rules() {
  std::string out;
  for (int i = 0; i < 4096; ++i) {
    switch (i % 4) {
      case 0:
        out += "*.zz" + std::to_string(i) + "\n";
        break;
      case 1:
        out += "/nowhere" + std::to_string(i) + "/cache\n";
        break;
      case 2:
        out += "build-" + std::to_string(i) + "/\n";
        break;
      default:
        out += "**/tmp" + std::to_string(i) + "/*.o\n";
        break;
    }
  }
  return out;
}

void BM_StoreBuild(benchmark::State& state) {
  auto tmp = base::TempDir::Create("", "clistore-bench-*");
  if (!tmp) return state.SkipWithError("temporary directory");
  const std::string rules = tmp->path() + "/rules";
  if (base::WriteFile(rules, Rules())) return state.SkipWithError("rules");
  auto store = cs::Store::Open(tmp->path() + "/store", true, 1);
  if (!store) return state.SkipWithError(store.error().Message().c_str());
  base::Context ctx;
  auto lib = store->Register(ctx, Tree(), "bench");
  if (!lib) return state.SkipWithError(lib.error().Message().c_str());
  cs::BuildOptions opts;
  if (state.range(0) == 1) opts.ignore_file = rules;
  uint64_t entries = 0;
  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    cs::BuildResult r;
    if (base::Error err = store->Build(ctx, *lib, opts, &r)) {
      return state.SkipWithError(err.Message().c_str());
    }
    entries = r.stats.total_items;
    peak = std::max(peak, PeakMiB());
    std::vector<std::string> removed;
    base::IgnoreError(store->Maintain(ctx, *lib, "gc", {}, &removed));
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(entries) * state.iterations(),
                         benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_StoreBuild)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_IgnoreDecisions(benchmark::State& state) {
  auto tmp = base::TempDir::Create("", "clistore-bench-*");
  if (!tmp) return state.SkipWithError("temporary directory");
  const std::string rules = tmp->path() + "/rules";
  if (base::WriteFile(rules, Rules())) return state.SkipWithError("rules");
  auto policy =
      sp::Load("/root", {},
               sp::Config{.version = 1, .enabled = true, .ignore_file = rules});
  if (!policy) return state.SkipWithError(policy.error().Message().c_str());
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back("/root/src/module" + std::to_string(i % 37) + "/file" +
                    std::to_string(i) + ".c");
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy->Exclude(paths[i++ % paths.size()], false));
  }
  state.counters["decisions/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IgnoreDecisions);

void BM_QueryFirstPage(benchmark::State& state) {
  auto tmp = base::TempDir::Create("", "clistore-bench-*");
  if (!tmp) return state.SkipWithError("temporary directory");
  auto store = cs::Store::Open(tmp->path() + "/store", true, 1);
  base::Context ctx;
  auto lib = store->Register(ctx, Tree(), "bench");
  if (!lib) return state.SkipWithError(lib.error().Message().c_str());
  cs::BuildResult r;
  if (base::Error err = store->Build(ctx, *lib, {}, &r)) {
    return state.SkipWithError(err.Message().c_str());
  }
  const char* token = std::getenv("TESS_STORE_TOKEN");
  for (auto _ : state) {
    auto view = store->OpenQuery(ctx, {*lib}, {});
    if (!view) return state.SkipWithError(view.error().Message().c_str());
    zodoriduvi::service::SearchRequest req;
    req.mode = "contains";
    req.query = token && *token ? token : "lib";
    auto page = (*view)->service()->Search(ctx, req);
    if (!page) return state.SkipWithError(page.error().Message().c_str());
    benchmark::DoNotOptimize(page->items.size());
    base::IgnoreError((*view)->Close());
  }
}
BENCHMARK(BM_QueryFirstPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
