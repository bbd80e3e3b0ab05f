// Revision metadata: writer entries per second, reader lookups, a listing
// of a directory of 100,000 children, and peak memory (max RSS) of each.
//
//   build/bench/bench/metadata/metadata_bench --benchmark_filter=Writer/1000000
//
// Entries are synthetic: directories of 1,000 entries with long names, a
// symbolic link every 10th entry, a FIFO every 97th, files with 0 to 3
// extents, and one file of 65 and one of 8,193 extents per directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/metadata/stream_writer.h"

namespace reduvoduvi::metadata {
namespace {

// Builds synthetic revisions through the metadata stream writer, then times that writing, random
// lookups, a full walk and the listing of one huge directory. MakeEntry derives each entry from
// its index alone, so a lookup can recreate a path without keeping a list of them. The writer run
// sends its objects to a sink that only counts them, while the reader runs keep them in a MemStore
// that also resolves them. Lookup and walk share one revision, built on first use and kept until
// exit. Entries must be appended in path order.
BuildOptions BenchOptions() {
  BuildOptions o;
  o.object_id_key.assign(32, 0x5a);
  return o;
}

// On Linux ru_maxrss is in KiB, hence the division. It is the peak of the whole process and never
// falls, so a benchmark also reports the peak of those run before it; filter to one for its own
// figure.
double MaxRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

constexpr int64_t kPerDir = 1000;

// Zero padding makes byte order equal numeric order, which the path order of the entries relies
// on.
std::string DirName(int64_t d) {
  char b[32];
  std::snprintf(b, sizeof b, "directory-%07lld", static_cast<long long>(d));
  return b;
}

// Entry i of a tree of n entries, in path order v1: all directories first
// (the root holds only directories), then each directory's entries.
void MakeEntry(int64_t i, int64_t dirs, Entry& e) {
  // Clears what the previous call left, so callers can reuse one Entry without carrying over
  // extents or TLVs.
  e = Entry{};
  e.mtime = 1700000000000000000 + i;
  e.uid = 1000;
  e.gid = 1000;
  if (i < dirs) {
    e.path = DirName(i);
    e.kind = format::kItemDir;
    e.mode = 0755;
    return;
  }
  int64_t k = i - dirs;
  // With 999 directories, i = 2500 gives k = 1501, so d = 1 and f = 501: a child of
  // directory-0000001.
  int64_t d = k / kPerDir, f = k % kPerDir;
  char name[96];
  std::snprintf(name, sizeof name,
                "/a-fairly-long-file-name-as-people-write-them-%06lld.data",
                static_cast<long long>(f));
  e.path = DirName(d) + name;
  e.mode = 0644;
  if (f % 10 == 9) {
    e.kind = format::kItemSymlink;
    e.extra_tlvs = {{format::kExtraSymlinkTarget, {'.', '.', '/', 't'}}};
    return;
  }
  // f = 969 also matches but has already returned as a symbolic link, which leaves nine FIFOs per
  // directory, from 96 to 872.
  if (f % 97 == 96) {
    e.kind = format::kItemSpecial;
    e.extra_tlvs = {*NewSpecialPolicyTLV("fifo", "restore", false)};
    return;
  }
  e.kind = format::kItemFile;
  int64_t n = f == 500 ? 65 : f == 700 ? 8193 : f % 4;
  e.extents.resize(n);
  for (int64_t x = 0; x < n; ++x) {
    InlineExtentV1& ex = e.extents[x];
    ex.file_offset = x * 65536;
    ex.plain_length = 65536;
    // Only the low bits of i and x go in, so ids repeat: extents 0 and 256 of the same file get
    // the same one.
    ex.data_chunk_id.bytes[0] = static_cast<uint8_t>(i);
    ex.data_chunk_id.bytes[1] = static_cast<uint8_t>(i >> 8);
    ex.data_chunk_id.bytes[2] = static_cast<uint8_t>(x);
    ex.data_chunk_hash = format::As<format::Hash32>(ex.data_chunk_id);
  }
  // Keeps the size equal to the extents' total: f = 3 has three extents and 196,608 bytes, f = 4
  // has none and is empty.
  e.size = n * 65536;
  e.content_hash.bytes[0] = static_cast<uint8_t>(i);
}

// Drops the bodies, so peak memory reflects the writer and not the stored output.
class CountingSink final : public MetadataObjectSink {
 public:
  base::Error PutMetadataObject(const MetadataObject& o) override {
    bytes += o.body.size();
    ++objects;
    return {};
  }
  uint64_t bytes = 0, objects = 0;
};

// Writing must be finished before reading starts, because only ResolveObject takes the mutex. It
// returns a copy, and an id that was never stored makes at() throw.
class MemStore final : public MetadataObjectSink, public ObjectResolver {
 public:
  base::Error PutMetadataObject(const MetadataObject& o) override {
    objects[o.id].assign(o.body.begin(), o.body.end());
    return {};
  }
  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context&, const ObjectID& id) override {
    std::lock_guard<std::mutex> lk(mu);
    return objects.at(id);
  }
  std::mutex mu;
  std::map<ObjectID, std::vector<uint8_t>> objects;
};

// A directory counts as itself plus its 1,000 children, so n is rounded down: 1,000,000 gives 999
// directories and 999,999 entries.
int64_t DirsFor(int64_t n) { return n / (kPerDir + 1); }

void BM_Writer(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t dirs = DirsFor(n);
  const int64_t total = dirs + dirs * kPerDir;
  for (auto _ : state) {
    CountingSink sink;
    auto w = NewMetadataStreamWriterWithSink(&sink, BenchOptions());
    Entry e;
    for (int64_t i = 0; i < total; ++i) {
      // Generating the entry is inside the timed loop, so its cost is part of the writer's figure.
      MakeEntry(i, dirs, e);
      if (auto err = (*w)->Append(e))
        state.SkipWithError(err.Message().c_str());
    }
    auto built = (*w)->Finish();
    if (!built) state.SkipWithError(built.error().Message().c_str());
    state.counters["blocks"] =
        static_cast<double>(built->root.meta_block_count);
    state.counters["stored_MiB"] = static_cast<double>(sink.bytes) / (1 << 20);
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["max_rss_MiB"] = MaxRSSMiB();
}
BENCHMARK(BM_Writer)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

struct Revision {
  MemStore store;
  format::MetadataRoot root;
  int64_t dirs = 0, total = 0;
};

// The unique_ptr keeps each Revision at a fixed address, so references and the store pointers held
// by readers stay valid as the map grows. The map has no lock, so call this from one thread.
Revision& Rev(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Revision>> cache;
  auto& r = cache[n];
  if (!r) {
    r = std::make_unique<Revision>();
    r->dirs = DirsFor(n);
    r->total = r->dirs + r->dirs * kPerDir;
    auto w = NewMetadataStreamWriterWithSink(&r->store, BenchOptions());
    Entry e;
    for (int64_t i = 0; i < r->total; ++i) {
      MakeEntry(i, r->dirs, e);
      (void)(*w)->Append(e);
    }
    r->root = (*w)->Finish()->root;
  }
  return *r;
}

// Arg: block cache budget in MiB (64 is the default; 4096 holds every
// block, the steady state of a long browse).
void BM_ReaderLookup(benchmark::State& state) {
  Revision& rev = Rev(1000000);
  ReaderOptions ro;
  ro.block_cache_bytes = static_cast<uint64_t>(state.range(0)) << 20;
  auto r = NewReaderWithOptions(base::Context(), rev.root, &rev.store, ro);
  std::mt19937_64 rng(1);
  Entry e;
  for (auto _ : state) {
    // Only the path is used, but the whole entry is built within the timing, including 8,193
    // extents when f is 700. The fixed seed repeats the same sequence in each run.
    MakeEntry(static_cast<int64_t>(rng() % rev.total), rev.dirs, e);
    auto got = (*r)->LookupMetadata(base::Context(), e.path);
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["max_rss_MiB"] = MaxRSSMiB();
}
BENCHMARK(BM_ReaderLookup)->Arg(64)->Arg(4096)->UseRealTime();

// Two levels of listing reach everything, since the root holds only directories and those hold
// none. A full walk therefore counts 999 + 999 * 1,000 = 999,999 entries. Each iteration opens a
// new reader, so no blocks carry over from the last one.
void BM_FullWalk(benchmark::State& state) {
  Revision& rev = Rev(1000000);
  for (auto _ : state) {
    auto r = NewReaderWithOptions(base::Context(), rev.root, &rev.store, {});
    int64_t seen = 0;
    auto root = (*r)->ListDir(base::Context(), "");
    for (const DirEntry& d : *root) {
      ++seen;
      auto kids = (*r)->ListDir(base::Context(), d.path);
      if (!kids) state.SkipWithError(kids.error().Message().c_str());
      seen += static_cast<int64_t>(kids->size());
    }
    state.counters["entries"] = static_cast<double>(seen);
    state.counters["cached_blocks"] = static_cast<double>((*r)->CachedBlocks());
  }
  state.counters["max_rss_MiB"] = MaxRSSMiB();
}
BENCHMARK(BM_FullWalk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Needs its own store, as the shared revision has only 1,000 children per directory. The build and
// the opening of the reader stay outside the timing, and one reader serves all iterations.
void BM_ListDir100k(benchmark::State& state) {
  MemStore store;
  auto w = NewMetadataStreamWriterWithSink(&store, BenchOptions());
  Entry dir;
  dir.path = "big";
  dir.kind = format::kItemDir;
  (void)(*w)->Append(dir);
  for (int i = 0; i < 100000; ++i) {
    Entry e;
    char b[64];
    std::snprintf(b, sizeof b, "big/child-file-with-a-long-name-%08d", i);
    e.path = b;
    e.kind = format::kItemFile;
    (void)(*w)->Append(e);
  }
  auto root = (*w)->Finish()->root;
  auto r = NewReaderWithOptions(base::Context(), root, &store, {});
  for (auto _ : state) {
    auto l = (*r)->ListDir(base::Context(), "big");
    if (!l || l->size() != 100000) state.SkipWithError("listing");
  }
  // Counts children rather than listings, so the rate is entries listed per second.
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ListDir100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace reduvoduvi::metadata

BENCHMARK_MAIN();
