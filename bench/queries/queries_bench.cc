// Name, timeline and cleanup queries over two cold index generations built
// once per run with every accelerator, the timeline and the cleanup lists:
// a real tree (TESS_COLD_TREE, default /usr) and a synthetic tree of about
// one million entries named from a small vocabulary (names repeat as in
// real libraries).
//
//   build/bench/bench/queries/queries_bench [--benchmark_filter=...]
//
// In-process library figures only: a comparison with a peer tool is whole
// process against whole process (bench/cli_search.sh).
//
// Families (each for "usr" and "synthetic"):
//   Contains/<len>       unlimited substring search, tokens of 2..16 bytes
//   FirstPage/<kind>     the overlay's first page (page hint 50, 51 read)
//   DeepPage/<kind>      a page of 50 resumed after the middle match
//   Scoped/<kind>        the same inside one directory
//   Plan/<plan>          one selective token with each plan forced
//   CacheHit             a longer substring answered from a cached list
//   Concurrent8          eight threads searching one snapshot at once
//   Timeline, Cleanup    a first and a deep page
//   CleanupRootEntries   every entry of the root (the cleanup view's read)
// Counter "matches": the candidates returned per query.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/synthetic_tree.h"
#include "base/context.h"
#include "base/files.h"
#include "walker/fs_source.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/generation.h"
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/postings.h"
#include "zodoriduvi/coldv2file/snapshot.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace {

namespace cv = zodoriduvi::coldv2file;

struct Generation {
  std::optional<base::TempDir> tmp;
  std::unique_ptr<cv::Snapshot> snap;
  std::string scope_dir;  // a directory holding a good share of the items
  std::map<int, std::string> tokens;  // by length
  std::string prefix, ext, regex, selective;
};

std::string TreePath() {
  const char* t = std::getenv("TESS_COLD_TREE");
  return t && *t ? t : "/usr";
}

Generation* Build(bool synthetic) {
  auto g = std::make_unique<Generation>();
  auto tmp = base::TempDir::Create("", "queries-bench-*");
  if (!tmp) return nullptr;
  g->tmp.emplace(std::move(*tmp));
  const std::string dir = g->tmp->path() + "/cold.v2.file";
  cv::SnapshotBuildOptions opts = cv::DefaultGenerationOptions();
  opts.walk.memory_budget_entries = 4096;
  base::Error err;
  if (synthetic) {
    bench::SyntheticSource src(/*rare_names=*/true);
    err = cv::BuildColdGeneration(base::Context(), dir, src, "", opts);
  } else {
    auto src = walker::FsSource::Open(
        TreePath(), {.stat_entries = true, .skip_unreadable_dirs = true});
    if (!src) return nullptr;
    err = cv::BuildColdGeneration(base::Context(), dir, **src, "", opts);
  }
  if (err) {
    std::fprintf(stderr, "build: %s\n", err.Message().c_str());
    return nullptr;
  }
  auto s = cv::OpenSnapshot(dir);
  if (!s) return nullptr;
  g->snap = std::move(*s);
  if (synthetic) {
    // The first top-level directory: one fortieth of the tree.
    auto list = g->snap->ListDirSource({"", pathorder::kKindDir}, {});
    if (list) {
      cv::DirEntry e;
      while (g->scope_dir.empty()) {
        auto more = (*list)->Next(&e);
        if (!more || !*more) break;
        if (pathorder::IsDirKind(e.entry.kind)) g->scope_dir = e.entry.path;
      }
      (*list)->Close();
    }
    g->tokens = {
        {2, "xq"}, {4, "summ"}, {8, "rterly-s"}, {16, "quarterly-summar"}};
    g->prefix = "quarterly";
    g->ext = "tar.gz";
    g->regex = "^img_204[12]$";
    g->selective = "quarterly-summary-1";
  } else {
    g->scope_dir = "share";
    g->tokens = {
        {2, "zq"}, {4, "zlib"}, {8, "readline"}, {16, "libreadline.so.8"}};
    g->prefix = "libssl";
    g->ext = "pc";
    g->regex = "^python3\\.[0-9]+$";
    g->selective = "readline";
  }
  return g.release();
}

Generation* Get(bool synthetic) {
  static std::mutex mu;
  // Destroyed at exit: each snapshot closes, then its directory goes.
  static std::map<bool, std::unique_ptr<Generation>> gens;
  std::lock_guard<std::mutex> lock(mu);
  auto it = gens.find(synthetic);
  if (it != gens.end()) return it->second.get();
  return (gens[synthetic] = std::unique_ptr<Generation>(Build(synthetic)))
      .get();
}

// Reads up to `max` candidates (0: all); the count.
int64_t Run(const cv::Snapshot& s, const cv::SNameQuery& q, int64_t max = 0,
            std::string* last = nullptr) {
  auto src = cv::SearchSName(&s, q);
  if (!src) return -1;
  cv::SNameCandidate c;
  int64_t n = 0;
  while (max == 0 || n < max) {
    auto more = (*src)->Next(&c);
    if (!more || !*more) break;
    ++n;
    if (last) *last = pathorder::MarkerPath(c.entry.path, c.entry.kind);
  }
  (*src)->Close();
  return n;
}

enum Kind { kContains, kPrefix, kExtension, kRegex };
const char* kKindNames[] = {"contains", "prefix", "extension", "regex"};

cv::SNameQuery Query(const Generation& g, Kind k) {
  cv::SNameQuery q;
  switch (k) {
    case kContains:
      q.contains = g.tokens.at(4);
      break;
    case kPrefix:
      q.prefix = g.prefix;
      break;
    case kExtension:
      q.extension = g.ext;
      break;
    case kRegex:
      q.regex = g.regex;
      break;
  }
  return q;
}

void Report(benchmark::State& state, int64_t matches) {
  if (matches < 0) state.SkipWithError("search failed");
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_Contains(benchmark::State& state, bool synthetic, int len) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  cv::SNameQuery q;
  q.contains = g->tokens.at(len);
  int64_t n = 0;
  for (auto _ : state) n = Run(*g->snap, q);
  Report(state, n);
}

// Overlay-style pages: page hint 50, reading 51.
void BM_Page(benchmark::State& state, bool synthetic, Kind k, bool deep,
             bool scoped) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  cv::SNameQuery q = Query(*g, k);
  if (scoped) q.dir = g->scope_dir;
  q.page_hint = 50;
  if (deep) {
    // Resume after the middle match of the whole result.
    cv::SNameQuery all = q;
    all.page_hint = 0;
    const int64_t total = Run(*g->snap, all);
    std::string middle;
    Run(*g->snap, all, std::max<int64_t>(total / 2, 1), &middle);
    q.after_path = middle;
  }
  int64_t n = 0;
  for (auto _ : state) n = Run(*g->snap, q, 51);
  Report(state, n);
}

void BM_Plan(benchmark::State& state, bool synthetic, const char* plan) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  cv::SNameQuery q;
  q.contains = g->selective;
  q.plan = plan;
  cv::SearchMetrics m;
  q.metrics = &m;
  int64_t n = 0;
  for (auto _ : state) n = Run(*g->snap, q);
  if (m.plan != plan) {
    state.SetLabel("ran " + m.plan + ": " + m.reason);
  }
  Report(state, n);
}

void BM_CacheHit(benchmark::State& state, bool synthetic) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  static cv::CandidateCache cache({16 << 20, 2 << 20, 128});
  auto scope = cache.NewScope();
  cv::ConfigureSearch(*g->snap, "", scope, "bench", "bench/1");
  cv::SNameQuery seed;
  seed.contains = g->tokens.at(8);
  Run(*g->snap, seed);  // collects the list
  cv::SNameQuery q;
  q.contains = g->tokens.at(16);
  cv::SearchMetrics m;
  q.metrics = &m;
  int64_t n = 0;
  for (auto _ : state) n = Run(*g->snap, q);
  if (!m.cache_hit) state.SetLabel("not served from the cache");
  scope->Close();
  cv::ConfigureSearch(*g->snap, "", nullptr, "", "");
  Report(state, n);
}

void BM_Concurrent8(benchmark::State& state, bool synthetic) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<int64_t> counts(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        cv::SNameQuery q;
        q.contains = g->tokens.at(i % 2 ? 8 : 16);
        q.dir = i % 4 < 2 ? "" : g->scope_dir;
        counts[i] = Run(*g->snap, q);
      });
    }
    for (auto& t : threads) t.join();
    n = 0;
    for (int64_t c : counts) n += c;
  }
  Report(state, n);
}

void BM_Timeline(benchmark::State& state, bool synthetic, bool deep) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  cv::TimelineQueryOptions o;
  o.limit = 51;
  if (deep) {
    // The cursor of the item in the middle of the list.
    cv::TimelineQueryOptions all;
    auto src = cv::OpenTimelineSource(g->snap.get(), all);
    cv::TimelineItem it;
    const uint64_t half = g->snap->primary().Count() / 2;
    for (uint64_t i = 0; i < half; ++i) {
      if (!*(*src)->Next(&it)) break;
    }
    (*src)->Close();
    o.after_mod_time = it.mod_time;
    o.after_path = it.entry.path;
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto src = cv::OpenTimelineSource(g->snap.get(), o);
    cv::TimelineItem it;
    n = 0;
    while (*(*src)->Next(&it)) ++n;
    (*src)->Close();
  }
  Report(state, n);
}

void BM_Cleanup(benchmark::State& state, bool synthetic, bool deep) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  cv::CleanupQueryOptions o;
  o.limit = 51;
  if (deep) {
    auto src = cv::OpenCleanupTopFileSource(g->snap.get(), "", {});
    cv::CleanupItem it;
    const uint64_t half = g->snap->Stats().file_count / 2;
    for (uint64_t i = 0; i < half; ++i) {
      if (!*(*src)->Next(&it)) break;
    }
    (*src)->Close();
    o.after_top_file_size = it.size;
    o.after_top_file_path = it.entry.path;
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto src = cv::OpenCleanupTopFileSource(g->snap.get(), g->scope_dir, o);
    cv::CleanupItem it;
    n = 0;
    while (*(*src)->Next(&it)) ++n;
    (*src)->Close();
  }
  Report(state, n);
}

// Every entry of the root, largest first, as the overlay's cleanup view
// reads them (no limit).
void BM_CleanupRootEntries(benchmark::State& state, bool synthetic) {
  Generation* g = Get(synthetic);
  if (!g) return state.SkipWithError("no generation");
  int64_t n = 0;
  for (auto _ : state) {
    auto src = cv::OpenCleanupEntrySource(g->snap.get(), "", {});
    cv::CleanupItem it;
    n = 0;
    while (*(*src)->Next(&it)) ++n;
    (*src)->Close();
  }
  Report(state, n);
}

void Register() {
  for (bool synthetic : {false, true}) {
    const std::string t = synthetic ? "synthetic" : "usr";
    for (int len : {2, 4, 8, 16}) {
      benchmark::RegisterBenchmark(
          ("Contains/" + t + "/" + std::to_string(len)).c_str(), BM_Contains,
          synthetic, len)
          ->Unit(benchmark::kMicrosecond);
    }
    for (Kind k : {kContains, kPrefix, kExtension, kRegex}) {
      for (bool scoped : {false, true}) {
        for (bool deep : {false, true}) {
          const std::string name =
              std::string(deep ? "DeepPage/" : "FirstPage/") + t + "/" +
              kKindNames[k] + (scoped ? "/scoped" : "");
          benchmark::RegisterBenchmark(name.c_str(), BM_Page, synthetic, k,
                                       deep, scoped)
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
    for (const char* plan : {"range", "scan", "filter", "postings"}) {
      benchmark::RegisterBenchmark(("Plan/" + t + "/" + plan).c_str(), BM_Plan,
                                   synthetic, plan)
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("CacheHit/" + t).c_str(), BM_CacheHit,
                                 synthetic)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Concurrent8/" + t).c_str(), BM_Concurrent8,
                                 synthetic)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("CleanupRootEntries/" + t).c_str(),
                                 BM_CleanupRootEntries, synthetic)
        ->Unit(benchmark::kMicrosecond);
    for (bool deep : {false, true}) {
      benchmark::RegisterBenchmark(
          ((deep ? "Timeline/deep/" : "Timeline/first/") + t).c_str(),
          BM_Timeline, synthetic, deep)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(
          ((deep ? "Cleanup/deep/" : "Cleanup/first/") + t).c_str(), BM_Cleanup,
          synthetic, deep)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
