// Listing and reducing backup lease versions: every renewal of every lease
// stays in the repository as its own object, and each listing reads them
// all. The repository holds 10,000 versions (100 leases, 100 heartbeats
// each) on the local disk; set BENCH_DIR to choose the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/publish/lease.h"

namespace {

namespace fs = std::filesystem;
using namespace reduvoduvi;

std::string BenchRoot() {
  const char* d = std::getenv("BENCH_DIR");
  fs::path base = d ? fs::path(d) : fs::temp_directory_path();
  return (base / ("gc-lease-bench-" + std::to_string(::getpid()))).string();
}

void ListLeaseVersions(benchmark::State& state) {
  std::string root = BenchRoot();
  fs::remove_all(root);
  blobstore::LocalStore store(root);
  base::Context ctx;
  std::vector<uint8_t> key = {'k'};
  for (int l = 0; l < 100; ++l) {
    auto lease = publish::NewBackupLease(publish::FromUnixNano(1), "prepare-x",
                                         "client", std::chrono::minutes(15));
    if (!lease) return state.SkipWithError("lease");
    for (int h = 0; h < 100; ++h) {
      lease->Heartbeat(publish::FromUnixNano(1 + h), std::chrono::minutes(15));
      if (!publish::StoreBackupLease(ctx, store, key, *lease)) {
        return state.SkipWithError("store");
      }
    }
  }
  for (auto _ : state) {
    auto leases = publish::ListBackupLeases(ctx, store);
    if (!leases || leases->size() != 100) return state.SkipWithError("list");
    benchmark::DoNotOptimize(leases);
  }
  state.counters["versions"] = 10000;
  fs::remove_all(root);
}
BENCHMARK(ListLeaseVersions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
