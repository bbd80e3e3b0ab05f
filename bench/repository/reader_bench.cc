// The read side of a repository and the quick index.
//
// QuickIndex1M: a quick index of 1,000,000 files (one extent and the two
// change-detection TLVs each), stored into a workspace and loaded back;
// reports the file's size, store and load seconds and the peak resident
// size of the load.
// OpenFileRange: a 64 MiB file of a revision on the local store read in
// 1 MiB windows through an opened revision; bytes/s is the read rate.
// Set BENCH_DIR to choose the disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "../common/peak_rss.h"
#include "base/files.h"
#include "reduvoduvi/repository/quick_index.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace reduvoduvi;
using namespace reduvoduvi::repository;

std::string BenchRoot(std::string_view name) {
  const char* d = std::getenv("BENCH_DIR");
  fs::path base = d ? fs::path(d) : fs::temp_directory_path();
  return (base / (std::string(name) + "-" + std::to_string(::getpid())))
      .string();
}

QuickRevisionIndex MillionFileIndex() {
  constexpr size_t kFiles = 1000000;
  std::vector<QuickIndexPathRecord> records;
  std::vector<QuickIndexDataChunk> chunks;
  std::vector<QuickIndexObjectRef> refs;
  records.reserve(kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    metadata::Entry e;
    e.path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    e.kind = format::kItemFile;
    e.mode = 0100644;
    e.size = 4096;
    e.mtime = int64_t(i) * 1000;
    format::Hash32 h = format::HashBytes(e.path);
    e.content_hash = h;
    format::InlineExtentV1 x;
    x.plain_length = 4096;
    x.data_chunk_id = format::As<format::ChunkID>(h);
    x.data_chunk_hash = h;
    e.extents = {x};
    e.extra_tlvs = {{0x1000, std::vector<uint8_t>(8, 1)},
                    {0x1001, {'8', ':', '1', '2', '3', '4'}}};
    records.push_back(QuickPathRecord(e));
    datastream::DataChunk c;
    c.id = format::As<format::ObjectID>(h);
    c.chunk_id = x.data_chunk_id;
    c.hash = h;
    c.plain_size = 4096;
    c.offset = i * 4096;
    chunks.push_back(QuickDataChunk(c));
    refs.push_back(QuickDataRef({"data", c.id, h, 4096 + 160}));
  }
  blobstore::ObjectRef manifest{"manifest", {}, {}, 1};
  std::vector<uint8_t> key = {'k'};
  return BuildQuickRevisionIndexFromRecords("repo", "src", "rev-1", key,
                                            manifest, std::move(records),
                                            std::move(chunks), std::move(refs));
}

void QuickIndex1M(benchmark::State& state) {
  const std::string ws = BenchRoot("quick-index-bench");
  fs::remove_all(ws);
  fs::create_directories(ws);
  if (base::WriteFile(
          ws + "/.quillora-reduvoduvi-workspace",
          R"({"formatVersion":1,"kind":"quillora.reduvoduvi.workspace"})")) {
    return state.SkipWithError("marker");
  }
  QuickIndexLocation where{"", {ws}, {}};
  QuickRevisionIndex idx = MillionFileIndex();
  QuickIndexIdentity want{"repo",
                          "src",
                          "rev-1",
                          idx.manifest_id,
                          idx.manifest_hash,
                          idx.object_key_fingerprint};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (StoreQuickRevisionIndex(base::Context(), where, idx)) {
      return state.SkipWithError("store");
    }
    auto t1 = std::chrono::steady_clock::now();
    bench::ResetPeak();
    auto got = LoadQuickRevisionIndex(base::Context(), where, want);
    auto t2 = std::chrono::steady_clock::now();
    if (!got || got->EntryCount() != 1000000) {
      return state.SkipWithError("load");
    }
    state.counters["store_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["load_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["load_peak_rss_MiB"] = bench::PeakMiB();
  }
  state.counters["file_MiB"] =
      double(fs::file_size(QuickIndexCachePath(ws, "repo", "src"))) / (1 << 20);
  fs::remove_all(ws);
}
BENCHMARK(QuickIndex1M)->Unit(benchmark::kSecond)->Iterations(1);

void OpenFileRange(benchmark::State& state) {
  constexpr size_t kSize = 64 << 20, kWindow = 1 << 20;
  const std::string root = BenchRoot("reader-bench");
  fs::remove_all(root);
  auto local = blobstore::NewLocalStore(root);
  std::string content(kSize, 0);
  std::mt19937_64 rng(1);
  for (auto& c : content) c = char(rng());
  testing::FixtureOptions o;
  o.chunk_size = 4 << 20;
  auto rev = testing::WriteFixtureRevision(
      base::Context(), *local, o, {{"big", format::kItemFile, content}});
  if (!rev) return state.SkipWithError(rev.error().Message().c_str());
  Repository repo{local.get(), {.object_id_key = o.object_id_key}};
  auto view = repo.OpenRevision(base::Context(), rev->revision_id);
  if (!view) return state.SkipWithError("open");
  for (auto _ : state) {
    for (size_t off = 0; off < kSize; off += kWindow) {
      auto got = (*view)->OpenFileRange(base::Context(), "big", off, kWindow);
      if (!got) return state.SkipWithError("read");
      benchmark::DoNotOptimize(got->data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  fs::remove_all(root);
}
BENCHMARK(OpenFileRange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
