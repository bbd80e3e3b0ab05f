// The collector on a large repository: builds a repository of N revisions
// (F files each, every file one unique encrypted data chunk of B bytes,
// real metadata, manifests, published revision names), deletes half of the
// revisions and adds orphan chunks; then, each in its own process so each
// peak resident size is its own, the mark (deleted revisions and orphan
// chunks) and the finalize that collects them.
//
//   gc_bench_driver build DIR [revisions] [files] [bytes] [orphans]
//   gc_bench_driver mark DIR
//   gc_bench_driver finalize DIR
//
// Each prints one line: the step, its wall time, its peak resident size
// and what it did.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/gc/finalize.h"
#include "reduvoduvi/gc/mark.h"
#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/repository/test_repo.h"

namespace {

using namespace reduvoduvi;
using Clock = std::chrono::steady_clock;

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Random(size_t n, uint64_t seed) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

int Report(const base::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
}

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gc_bench_driver build|mark|finalize DIR\n");
    return 2;
  }
  const std::string op = argv[1];
  const std::string dir = argv[2];
  auto store = blobstore::NewLocalStore(dir + "/repo");
  base::Context ctx;
  const auto t0 = Clock::now();

  if (op == "build") {
    const int revisions = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int files = argc > 4 ? std::atoi(argv[4]) : 100;
    const int bytes = argc > 5 ? std::atoi(argv[5]) : 1024;
    const int orphans = argc > 6 ? std::atoi(argv[6]) : 1000;
    repository::testing::FixtureOptions o;
    o.chunk_size = bytes;  // one chunk per file
    std::filesystem::create_directories(dir);
    std::ofstream deleted(dir + "/deleted.txt");
    for (int r = 0; r < revisions; ++r) {
      std::vector<repository::testing::FixtureFile> fs;
      for (int f = 0; f < files; ++f) {
        fs.push_back({"d" + std::to_string(f / 10) + "/f" + std::to_string(f),
                      format::kItemFile,
                      Random(bytes, uint64_t(r) * files + f)});
      }
      o.created_at_unix_nano = 1700000000000000000 + int64_t(r) * 1000000000;
      auto rev = repository::testing::WriteFixtureRevision(ctx, *store, o, fs);
      if (!rev) return Report(rev.error());
      if (r % 2 == 1) continue;
      gc::RevisionDeleteRecord d;
      d.format_version = 1;
      d.repo_id = o.repo_id;
      d.source_id = o.source_id;
      d.revision_id = rev->revision_id;
      d.deleted_at_unix_nano = 1;
      d.deleted_by_client_id = "bench";
      auto st = gc::StoreRevisionDeleteRecord(ctx, *store, o.object_id_key, d);
      if (!st) return Report(st.error());
      deleted << rev->revision_id << "\n";
    }
    for (int i = 0; i < orphans; ++i) {
      std::string b = Random(bytes, 1u << 30 | i);
      std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(b.data()),
                                 b.size());
      auto ref = blobstore::NewObjectRef("data", o.object_id_key, s);
      if (!ref) return Report(ref.error());
      if (auto e = blobstore::PutBytes(ctx, *store, *ref, s)) return Report(e);
    }
    auto data = store->List(ctx, "data");
    if (!data) return Report(data.error());
    std::printf("build %.2fs rss %ldKiB revisions=%d chunks=%zu\n", Seconds(t0),
                PeakRSSKiB(), revisions, data->size());
    return 0;
  }
  if (op == "mark") {
    gc::MarkGCOptions o;
    std::ifstream in(dir + "/deleted.txt");
    for (std::string id; std::getline(in, id);) {
      o.deleted_revision_ids.push_back(id);
    }
    o.include_orphan_chunks = true;
    auto m = gc::MarkGC(ctx, *store, o);
    if (!m) return Report(m.error());
    std::printf("mark %.2fs rss %ldKiB tombstoned=%zu skipped=%zu\n",
                Seconds(t0), PeakRSSKiB(), m->tombstoned.size(),
                m->skipped.size());
    return 0;
  }
  if (op == "finalize") {
    gc::FinalizeOptions o;
    o.delete_budget = int64_t(1) << 40;
    o.exclude_deleted_revisions = true;
    o.object_id_key = {'b'};
    gc::FinalizeResult r;
    if (auto e = gc::FinalizeStoredTombstones(ctx, *store, o, &r)) {
      return Report(e);
    }
    std::printf("finalize %.2fs rss %ldKiB deleted=%zu bytes=%llu stop=%s\n",
                Seconds(t0), PeakRSSKiB(), r.deleted.size(),
                static_cast<unsigned long long>(r.deleted_bytes),
                r.stop_reason.c_str());
    return 0;
  }
  return 2;
}
