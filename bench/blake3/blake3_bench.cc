// BLAKE3 throughput of base::Blake3 (the C implementation's SIMD kernels,
// one thread). `blake3_bench --file PATH` hashes a file with 1 MiB reads and
// prints the digest and MB/s, for compare_b3sum.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/blake3.h"

namespace {

// Builds n bytes counting 0 to 250 over and over. As 251 does not divide a power of two,
// neighbouring blocks differ: the byte at offset 1024 is 20, not 0.
std::string Input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

void BM_OneShot(benchmark::State& state) {
  std::string in = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::Blake3(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneShot)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20);

// Shares the sizes 4096 and 1 MiB with BM_OneShot, so the cost of keying can be read off directly.
void BM_Keyed(benchmark::State& state) {
  std::string in = Input(static_cast<size_t>(state.range(0)));
  base::Blake3Key key{};
  for (auto _ : state) benchmark::DoNotOptimize(base::Blake3Keyed(key, in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Keyed)->Arg(4096)->Arg(1 << 20);

// Streaming in pieces of the given size (a reader's buffer), 16 MiB total.
void BM_Streaming(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::string in = Input(16 << 20);
  for (auto _ : state) {
    base::Blake3Hasher h;
    // substr cuts the last piece at the end of the input; a piece of 64 KiB gives 256 updates. The
    // size must not be 0, or the loop would never end.
    for (size_t off = 0; off < in.size(); off += piece) {
      h.Update(std::string_view(in).substr(off, piece));
    }
    benchmark::DoNotOptimize(h.Finalize());
  }
  // Counts the whole input, since range(0) is here the piece size and not the bytes hashed.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Streaming)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

int HashFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  std::vector<char> buf(1 << 20);
  base::Blake3Hasher h;
  uint64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      std::perror(path);
      close(fd);
      return 1;
    }
    if (n == 0) break;
    // Passes on just the n bytes read, as a read may fill less than the buffer and the rest would
    // be stale.
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  std::string hex = h.Finalize().Hex();
  // The span covers reading as well as hashing, so the rate depends on whether the file is already
  // cached. An empty file prints its digest with 0.0 MB/s.
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%s  %.1f MB/s\n", hex.c_str(),
              secs > 0 ? total / secs / 1e6 : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must be tested before the benchmark library sees the arguments, which would reject --file as
  // unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--file") == 0)
    return HashFile(argv[2]);
  // Removes the flags the library knows from argv, so whatever is left for the next check is an
  // error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
