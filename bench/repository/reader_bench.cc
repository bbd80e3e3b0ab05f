// The read side of a repository and the quick index.
//
// QuickIndex1M: a quick index of 1,000,000 files (one extent and the two
// change-detection TLVs each), stored into a workspace and loaded back;
// reports the file's size, store and load seconds and the peak resident
// size of the load.
// OpenFileRange/local, OpenFileRange/sftp: a 64 MiB file of a revision on
// the local store, and on a loopback SFTP store (a real sshd started through
// the test peers), read in 1 MiB windows through an opened revision;
// bytes/s is the read rate. Set BENCH_DIR to choose the local disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "../common/peak_rss.h"
#include "base/files.h"
#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/repository/quick_index.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/repository/test_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace reduvoduvi;
using namespace reduvoduvi::repository;

// The path joins the directory, the name and the process id, so two runs at once don't share
// files: name reader-bench with BENCH_DIR=/data and pid 42 gives /data/reader-bench-42. Nothing is
// created here. Within one process the same name gives the same path again, which is why callers
// clear it before use.
std::string BenchRoot(std::string_view name) {
  const char* d = std::getenv("BENCH_DIR");
  fs::path base = d ? fs::path(d) : fs::temp_directory_path();
  return (base / (std::string(name) + "-" + std::to_string(::getpid())))
      .string();
}

// Builds the index from records alone, with no file contents behind it. Each i adds one record,
// one chunk and one object reference, tied together by the same hash.
QuickRevisionIndex MillionFileIndex() {
  constexpr size_t kFiles = 1000000;
  std::vector<QuickIndexPathRecord> records;
  std::vector<QuickIndexDataChunk> chunks;
  std::vector<QuickIndexObjectRef> refs;
  records.reserve(kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    metadata::Entry e;
    // A thousand files to a directory: i = 123456 becomes d123/f123456.
    e.path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    e.kind = format::kItemFile;
    e.mode = 0100644;
    e.size = 4096;
    e.mtime = int64_t(i) * 1000;
    // Hashing the path, which differs for every i, gives each file its own chunk and object ids.
    format::Hash32 h = format::HashBytes(e.path);
    e.content_hash = h;
    format::InlineExtentV1 x;
    // One extent covers the whole file, so this length has to equal e.size.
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
    // Chunks lie end to end; the last starts at 999999 * 4096 = 4,095,996,000, beyond a signed
    // 32-bit int.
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

// The index is built before the loop, so its cost stays out of store_s and load_s, which are taken
// from clock readings inside the loop.
void QuickIndex1M(benchmark::State& state) {
  const std::string ws = BenchRoot("quick-index-bench");
  fs::remove_all(ws);
  fs::create_directories(ws);
  // A true result means the write failed, as with StoreQuickRevisionIndex below.
  if (base::WriteFile(
          ws + "/.quillora-reduvoduvi-workspace",
          R"({"formatVersion":1,"kind":"quillora.reduvoduvi.workspace"})")) {
    return state.SkipWithError("marker");
  }
  QuickIndexLocation where{"", {ws}, {}};
  QuickRevisionIndex idx = MillionFileIndex();
  // The three names must match those given in MillionFileIndex, and the rest is copied from idx,
  // so the load asks for the very index that was stored.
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
    // Reset between store and load, so that a peak reached while building or storing isn't
    // reported as the load's.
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
  // Must come before remove_all, which deletes the file being measured.
  state.counters["file_MiB"] =
      double(fs::file_size(QuickIndexCachePath(ws, "repo", "src"))) / (1 << 20);
  fs::remove_all(ws);
}
// One pass is enough: the counters are assigned, not summed, so a further pass would overwrite
// them.
BENCHMARK(QuickIndex1M)->Unit(benchmark::kSecond)->Iterations(1);

// The sshd of the SFTP variant, started once and stopped at exit.
tess::peers::SshdPeer* Sshd() {
  // A failed start is kept as well: later calls get null again without another attempt.
  static std::unique_ptr<tess::peers::SshdPeer> peer = [] {
    std::string why;
    auto p = tess::peers::SshdPeer::Start(&why);
    if (!p) std::fprintf(stderr, "sshd: %s\n", why.c_str());
    return p;
  }();
  return peer.get();
}

// Returns null when sshd didn't start or the store can't be made. Each call takes a new repository
// directory on the shared server.
std::shared_ptr<blobstore::IterableBlobStore> SftpStore() {
  auto* p = Sshd();
  if (!p) return nullptr;
  std::string kh = p->dir() + "/bench_known_hosts";
  tess::peers::WriteFile(kh, p->KnownHostsLine() + "\n");
  auto c = std::make_shared<blobstore::sftp::ClientConfig>();
  c->user = p->user();
  c->private_key_path = p->client_key_path();
  c->host_key_callback = blobstore::sftp::KnownHostsCallback(kh);
  auto s = blobstore::sftp::NewStore(
      {.address = p->address(), .root = p->NewRepoDir(), .ssh_config = c});
  return s ? *s : nullptr;
}

// range(0): 0 the local store, 1 loopback SFTP.
void OpenFileRange(benchmark::State& state) {
  // The window divides the size evenly, so a pass makes 64 reads and the last one ends exactly at
  // the end of content.
  constexpr size_t kSize = 64 << 20, kWindow = 1 << 20;
  const std::string root = BenchRoot("reader-bench");
  fs::remove_all(root);
  std::shared_ptr<blobstore::IterableBlobStore> store;
  if (state.range(0) == 0) {
    store = blobstore::NewLocalStore(root);
  } else {
    store = SftpStore();
    if (!store) return state.SkipWithError("sshd did not start");
  }
  std::string content(kSize, 0);
  // The fixed seed gives the same content on every run, for both stores.
  std::mt19937_64 rng(1);
  for (auto& c : content) c = char(rng());
  testing::FixtureOptions o;
  // Four read windows add up to one chunk of this size.
  o.chunk_size = 4 << 20;
  auto rev = testing::WriteFixtureRevision(
      base::Context(), *store, o, {{"big", format::kItemFile, content}});
  if (!rev) return state.SkipWithError(rev.error().Message().c_str());
  // The repository gets a plain pointer, so store has to outlive it. The key must be the one the
  // fixture was written with.
  Repository repo{store.get(), {.object_id_key = o.object_id_key}};
  // Opened once outside the loop, so the rate covers range reads and not the opening.
  auto view = repo.OpenRevision(base::Context(), rev->revision_id);
  if (!view) return state.SkipWithError("open");
  for (auto _ : state) {
    for (size_t off = 0; off < kSize; off += kWindow) {
      auto got = (*view)->OpenFileRange(base::Context(), "big", off, kWindow);
      if (!got) return state.SkipWithError("read");
      // The comparison runs inside the timed loop, so its cost is part of the reported rate.
      if (std::memcmp(got->data(), content.data() + off, kWindow) != 0) {
        return state.SkipWithError("read back differs");
      }
      benchmark::DoNotOptimize(got->data());
    }
  }
  // Widened before multiplying: 32 passes of 64 MiB already make 2^31 bytes, too many for a 32-bit
  // int.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.SetLabel(state.range(0) == 0 ? "local" : "sftp");
  // In the SFTP run nothing was made under root, and remove_all accepts a missing path.
  fs::remove_all(root);
}
BENCHMARK(OpenFileRange)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
