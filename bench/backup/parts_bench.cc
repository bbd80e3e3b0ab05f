// The backup run's data path taken apart, one stage at a time, so the
// whole run (backup_driver, compare_restic_borg.sh) can be judged against
// its parts:
//   BM_Splitter       content-defined cuts of file data (1/4/16 MiB) with
//                     each chunk's BLAKE3, keyed ID and its one copy into a
//                     pooled buffer: the splitter task's whole work;
//   BM_EncryptChunk   one 4 MiB chunk sealed into a reused buffer with the
//                     stored bytes' hash: an upload worker's CPU work, on 1
//                     to 8 threads;
//   BM_CaptureHash    the capture's BLAKE3 of file content, which the
//                     caller's task adds beside the reads.
// Local puts (per object, in batches, without syncs) are in
// bench/blobstore/put_bench.cc.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/blake3.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/cdc/cdc.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/datastream/stream_writer.h"
#include "reduvoduvi/iobudget/iobudget.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(256u << 20);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return d;
}

const std::vector<uint8_t> kKey(32, 0x43);

void BM_Splitter(benchmark::State& state) {
  const auto& data = Data();
  reduvoduvi::iobudget::BufferPool pool(uint64_t{128} << 20);
  const reduvoduvi::cdc::Config cfg = reduvoduvi::cdc::FileDataConfig();
  int64_t chunks = 0;
  for (auto _ : state) {
    fastcdc::BytesReader r(data, 128 << 10);
    auto err = reduvoduvi::cdc::Split(
        base::Context(), r, cfg, 0,
        [&](int64_t off, int64_t, std::span<const uint8_t> bytes) {
          auto c = reduvoduvi::datastream::MakeDataChunk(
              kKey, bytes, uint64_t(off), pool.Take(bytes.size()));
          benchmark::DoNotOptimize(c.chunk_id);
          pool.Give(std::move(c.bytes));
          ++chunks;
          return base::Error();
        });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["chunks"] = double(chunks) / double(state.iterations());
}
BENCHMARK(BM_Splitter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptChunk(benchmark::State& state) {
  const auto& data = Data();
  const size_t size = 4u << 20;
  const size_t at = (size_t(state.thread_index()) * size) % data.size();
  std::span<const uint8_t> plain(data.data() + at, size);
  reduvoduvi::crypto::Material m;
  m.chunk_key.assign(32, 0x41);
  m.chunk_nonce.assign(32, 0x42);
  m.object_id_key = kKey;
  m.key_id = 1;
  auto chunk = reduvoduvi::datastream::MakeDataChunk(kKey, plain, 0);
  std::vector<uint8_t> out;
  out.reserve(size + size / 2048 + 256);
  for (auto _ : state) {
    out.clear();
    sio::VectorWriter w(&out);
    auto enc = reduvoduvi::crypto::EncryptDataChunkWithChunkIDTo(
        w, plain, m, chunk.chunk_id);
    if (!enc) {
      state.SkipWithError(enc.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(enc->stored_hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_EncryptChunk)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CaptureHash(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    base::Blake3Hasher h;
    for (size_t i = 0; i < data.size(); i += 128 << 10) {
      h.Update(std::span<const uint8_t>(data.data() + i, 128 << 10));
    }
    benchmark::DoNotOptimize(h.Finalize());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_CaptureHash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
