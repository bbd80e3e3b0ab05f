// Per-byte costs of every backup and restore: content-defined chunking,
// DARE sealing and opening, data chunk encryption, BLAKE3, and the Argon2id
// run of one unlock. compare.sh puts the numbers beside openssl and b3sum.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/blake3.h"
#include "base/oserror.h"
#include "extras/sio/sio.h"
#include "reduvoduvi/cdc/cdc.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(128u << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return d;
}

void BM_Chunker(benchmark::State& state) {
  const uint32_t avg = uint32_t(state.range(0));
  const uint32_t buffer = uint32_t(state.range(1)) * avg * 4;  // x maxSize
  reduvoduvi::cdc::Config cfg{"", avg / 4, avg, avg * 4};
  const auto& data = Data();
  int64_t chunks = 0;
  for (auto _ : state) {
    fastcdc::BytesReader r(data);
    auto err = reduvoduvi::cdc::Split(base::Context(), r, cfg, buffer,
                                      [&](int64_t, int64_t, auto) {
                                        ++chunks;
                                        return base::Error();
                                      });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["chunks"] = double(chunks) / double(state.iterations());
}
// Metadata (512 KiB average) and file data (4 MiB average), with the
// default buffer (twice maxSize) and a bigger one. Each iteration is a fresh
// stream, so it pays for faulting in its buffer once: with the bigger
// buffer at 4 MiB that is a 128 MiB buffer for the 128 MiB of data.
BENCHMARK(BM_Chunker)
    ->ArgsProduct({{512 << 10, 1 << 20, 4 << 20}, {2, 8}})
    ->Unit(benchmark::kMillisecond);

// File data as a backup reads it: the bytes come from a file in the page
// cache, read(2) straight into the chunker's ring (no copy in between), at
// most `step` bytes per read. One core; the 4 MiB average of file data.
class FileReader final : public fastcdc::Reader {
 public:
  FileReader(int fd, size_t step) : fd_(fd), step_(step) {}
  fastcdc::ReadResult Read(std::span<uint8_t> p) override {
    const ssize_t n = ::read(fd_, p.data(), std::min(p.size(), step_));
    if (n < 0) return {0, base::NewError("read failed")};
    if (n == 0) return {0, base::kEOF};
    return {size_t(n), {}};
  }

 private:
  int fd_;
  size_t step_;
};

void BM_ChunkerFile(benchmark::State& state) {
  const size_t step = size_t(state.range(0)) << 10;
  const auto& data = Data();
  char path[] = "/tmp/chunker-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size())) {
    state.SkipWithError("cannot write the data file");
    return;
  }
  ::unlink(path);
  const reduvoduvi::cdc::Config cfg = reduvoduvi::cdc::FileDataConfig();
  int64_t chunks = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    FileReader r(fd, step);
    auto err = reduvoduvi::cdc::Split(base::Context(), r, cfg, 0,
                                      [&](int64_t, int64_t, auto) {
                                        ++chunks;
                                        return base::Error();
                                      });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["chunks"] = double(chunks) / double(state.iterations());
}
// Reads of 128 KiB (the stream writer default), 1 MiB (the copy buffer a
// backup run sets) and 4 MiB.
BENCHMARK(BM_ChunkerFile)
    ->Arg(128)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond);

sio::Config DareConfig() {
  sio::Config c;
  c.min_version = c.max_version = sio::kVersion20;
  c.cipher_suites = {sio::kChaCha20Poly1305};
  c.key.assign(32, 7);
  c.nonce = std::array<uint8_t, 12>{};
  return c;
}

class NullWriter final : public sio::Writer {
 public:
  sio::IoResult Write(std::span<const uint8_t> p) override {
    return {p.size(), {}};
  }
};

void BM_DareSeal(benchmark::State& state) {
  std::span<const uint8_t> plain(Data().data(), size_t(state.range(0)));
  sio::Config c = DareConfig();
  NullWriter w;
  for (auto _ : state) {
    auto enc = sio::EncryptWriter(&w, c);
    (void)(*enc)->Write(plain);
    (void)(*enc)->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DareSeal)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20);

void BM_DareOpen(benchmark::State& state) {
  std::span<const uint8_t> plain(Data().data(), size_t(state.range(0)));
  sio::Config c = DareConfig();
  std::vector<uint8_t> stream;
  sio::VectorWriter w(&stream);
  auto enc = sio::EncryptWriter(&w, c);
  (void)(*enc)->Write(plain);
  (void)(*enc)->Close();
  // range(1): 0 = the stream in memory, 1 = through a plain ReaderAt that
  // copies every package first (as a store's range reader does).
  class Copying final : public sio::ReaderAt {
   public:
    explicit Copying(std::span<const uint8_t> d) : r_(d) {}
    sio::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override {
      return r_.ReadAt(p, off);
    }
    sio::BytesReaderAt r_;
  };
  std::shared_ptr<sio::ReaderAt> src =
      state.range(1) == 0 ? std::shared_ptr<sio::ReaderAt>(
                                std::make_shared<sio::BytesReaderAt>(stream))
                          : std::make_shared<Copying>(stream);
  auto dec = sio::DecryptReaderAt(src, c);
  std::vector<uint8_t> out(plain.size());
  for (auto _ : state) {
    auto r = (*dec)->ReadAt(out, 0);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DareOpen)->ArgsProduct({{1 << 20, 4 << 20, 16 << 20}, {0, 1}});

// The whole per-chunk cost of a backup: plaintext BLAKE3, sealing, stored
// BLAKE3 while writing into a buffer.
void BM_EncryptDataChunk(benchmark::State& state) {
  std::span<const uint8_t> plain(Data().data(), size_t(state.range(0)));
  reduvoduvi::crypto::Material m;
  m.chunk_key.assign(32, 1);
  m.chunk_nonce.assign(32, 2);
  m.object_id_key.assign(32, 3);
  std::vector<uint8_t> out;
  out.reserve(plain.size() + plain.size() / 1000 + 4096);
  reduvoduvi::format::ChunkID id;
  for (auto _ : state) {
    out.clear();
    sio::VectorWriter w(&out);
    auto r = reduvoduvi::crypto::EncryptDataChunkWithChunkIDTo(w, plain, m, id);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptDataChunk)->Arg(4 << 20);

void BM_Blake3(benchmark::State& state) {
  std::span<const uint8_t> data(Data().data(), size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::Blake3(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(4 << 20)->Arg(128 << 20);

void BM_Argon2idUnlock(benchmark::State& state) {
  auto k = reduvoduvi::repositoryencryption::New("bench-repo", "password", "",
                                                 base::Time::Now());
  for (auto _ : state) {
    auto r = reduvoduvi::repositoryencryption::Unlock("password", k->record);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_Argon2idUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same derivation through the reference library, which the program
// used before it had its own.
void BM_Argon2idReferenceLibrary(benchmark::State& state) {
  uint8_t salt[16] = {1}, out[32];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(1, 65536, 4, "password", 8, salt, sizeof salt,
                               out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
  }
}
BENCHMARK(BM_Argon2idReferenceLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
