// Observe runs before every local command of the search tree, so its cost
// is start-up latency: target well under 10 ms. Measured for an explicit
// location (no data-disk discovery) and with every data disk listed, as
// `storage plan` asks, on this machine's real mount table.
#include <benchmark/benchmark.h>

#include <string>

#include "base/files.h"
#include "zodoriduvi/storageplan/observe.h"

namespace {

using zodoriduvi::storageplan::Observe;
using zodoriduvi::storageplan::Plan;
using zodoriduvi::storageplan::PlanRequest;

void BM_Observe(benchmark::State& state) {
  bool list_all = state.range(0) != 0;
  base::Result<base::TempDir> tmp = base::TempDir::Create();
  if (!tmp) {
    state.SkipWithError("no temporary directory");
    return;
  }
  PlanRequest r;
  r.path = tmp->path() + "/snapshots";
  r.source = "flag";
  for (auto _ : state) {
    Plan p = Observe(base::Context(), "", list_all, r);
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(list_all ? "with data disks" : "explicit location");
}
BENCHMARK(BM_Observe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
