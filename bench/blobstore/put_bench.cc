// Puts of 4 MiB objects into a repository on the local disk, 1 to 8 threads:
// one by one (each synced and published on its own) and through put
// batches, beside the floors with and without fsync.
// Each iteration stores a new object: the caller's reference (hash + keyed
// ID) and the store's put (hash while writing, fsync, hard-link publish,
// directory sync). Set BENCH_DIR to put the repository on the disk under
// test (default: $TMPDIR or /tmp). BM_FloorWriteFsync4MiB is the floor: the
// same files written and fsynced by this one process, nothing else.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "reduvoduvi/blobstore/local_store.h"

namespace {

namespace fs = std::filesystem;
using reduvoduvi::blobstore::LocalStore;
using reduvoduvi::blobstore::NewObjectRef;

constexpr size_t kObjectSize = 4 << 20;

std::string BenchRoot() {
  const char* d = std::getenv("BENCH_DIR");
  fs::path base = d ? fs::path(d) : fs::temp_directory_path();
  return (base / ("blobstore-bench-" + std::to_string(::getpid()))).string();
}

std::atomic<uint64_t> g_counter{0};

// One 4 MiB object of random bytes per thread; each iteration stamps a new
// counter into its first bytes so that every put is a new object.
std::vector<uint8_t> RandomObject(const benchmark::State& state) {
  std::vector<uint8_t> data(kObjectSize);
  std::mt19937_64 rng(state.thread_index() + 1);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  return data;
}

// The first thread starts the run from an empty store directory.
void FreshStoreRoot(const benchmark::State& state) {
  static std::string root;
  if (state.thread_index() == 0) {
    root = BenchRoot();
    fs::remove_all(root);
  }
}

// Bytes and objects a second over all threads.
void ReportObjects(benchmark::State& state) {
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * kObjectSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void PutObjects(benchmark::State& state, bool trusted) {
  FreshStoreRoot(state);
  LocalStore store(BenchRoot());
  std::vector<uint8_t> data = RandomObject(state);
  base::Context ctx;
  for (auto _ : state) {
    uint64_t n = g_counter.fetch_add(1);
    std::memcpy(data.data(), &n, sizeof(n));  // a new object every time
    auto ref = NewObjectRef("data", std::string_view("bench-key"), data);
    base::Error err;
    if (trusted) {
      err = store.PutTrustedBytes(ctx, *ref, data);
    } else {
      reduvoduvi::format::BytesReader r(data);
      err = store.Put(ctx, *ref, r);
    }
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  ReportObjects(state);  // items_per_second: objects a second, all threads
}

// The floor, in this same process: each iteration creates a new 4 MiB file
// in one directory, writes it and fsyncs it, nothing more (no hash, no
// publish, no directory sync).
void BM_FloorWriteFsync4MiB(benchmark::State& state) {
  const std::string dir =
      BenchRoot() + "-floor-" + std::to_string(state.thread_index());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<uint8_t> data = RandomObject(state);
  for (auto _ : state) {
    const uint64_t n = g_counter.fetch_add(1);
    std::memcpy(data.data(), &n, sizeof(n));
    const std::string path = dir + "/obj" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) ==
                             static_cast<ssize_t>(data.size());
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
  fs::remove_all(dir);
  ReportObjects(state);
}

// The floor of a durable publish, in this same process: the floor's write
// and fsync into a temporary name, then the steps that make the object
// appear whole or not at all after a power cut (a hard link to its final
// name, the temporary name removed, the directory fsynced); no hash, no
// checks. What a put costs beyond this is the store's own work.
void BM_FloorDurablePublish4MiB(benchmark::State& state) {
  const std::string dir =
      BenchRoot() + "-publish-" + std::to_string(state.thread_index());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<uint8_t> data = RandomObject(state);
  for (auto _ : state) {
    const uint64_t n = g_counter.fetch_add(1);
    std::memcpy(data.data(), &n, sizeof(n));
    const std::string tmp = dir + "/tmp" + std::to_string(n);
    const std::string path = dir + "/obj" + std::to_string(n);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) ==
                             static_cast<ssize_t>(data.size());
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::link(tmp.c_str(), path.c_str()) == 0 &&
         ::unlink(tmp.c_str()) == 0 && dfd >= 0 && ::fsync(dfd) == 0;
    if (!ok) {
      state.SkipWithError("write, fsync, link or directory sync failed");
      break;
    }
  }
  if (dfd >= 0) ::close(dfd);
  fs::remove_all(dir);
  ReportObjects(state);
}

// Puts through a put batch committed every range(0) objects (what the
// backup run does): the bytes of a batch synced together, then the names,
// then each directory once.
void BM_PutBatch4MiB(benchmark::State& state) {
  FreshStoreRoot(state);
  LocalStore store(BenchRoot());
  std::vector<uint8_t> data = RandomObject(state);
  base::Context ctx;
  auto batch = store.NewPutBatch();
  int64_t in_batch = 0;
  for (auto _ : state) {
    uint64_t n = g_counter.fetch_add(1);
    std::memcpy(data.data(), &n, sizeof(n));
    auto ref = NewObjectRef("data", std::string_view("bench-key"), data);
    auto r = batch->PutTrustedBytesWithResult(ctx, *ref, data);
    base::Error err = r ? base::Error() : r.error();
    if (!err && ++in_batch == state.range(0)) {
      err = batch->Commit(ctx);
      in_batch = 0;
    }
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  if (base::Error err = batch->Commit(ctx)) {
    state.SkipWithError(err.Message().c_str());
  }
  ReportObjects(state);
}

// The floor without durability: each file written and closed, no sync (the
// page cache absorbs what the disk's writeback does not keep up with).
void BM_FloorWriteNoSync4MiB(benchmark::State& state) {
  const std::string dir =
      BenchRoot() + "-nosync-" + std::to_string(state.thread_index());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<uint8_t> data(kObjectSize, 0x5A);
  for (auto _ : state) {
    const uint64_t n = g_counter.fetch_add(1);
    const std::string path = dir + "/obj" + std::to_string(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) ==
                             static_cast<ssize_t>(data.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  fs::remove_all(dir);
  ReportObjects(state);
}

void BM_Put4MiB(benchmark::State& state) { PutObjects(state, false); }
void BM_PutTrusted4MiB(benchmark::State& state) { PutObjects(state, true); }

BENCHMARK(BM_FloorWriteFsync4MiB)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_FloorDurablePublish4MiB)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Put4MiB)->ThreadRange(1, 8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PutTrusted4MiB)->ThreadRange(1, 8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PutBatch4MiB)
    ->Arg(64)
    ->ThreadRange(1, 4)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_FloorWriteNoSync4MiB)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(BenchRoot(), ec);
  return 0;
}
