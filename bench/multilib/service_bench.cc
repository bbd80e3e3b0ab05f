// Search service pages over one, four and sixteen libraries, each a real
// generation (cold index with every accelerator, timeline and cleanup
// lists, and its empty hot store) built once per run: a real tree
// (TESS_COLD_TREE, default /usr) and the synthetic tree of about one
// million entries. The libraries of one service share one generation on
// disk under different ids and scopes, so every page merges N shards.
//
//   build/bench/bench/multilib/service_bench [--benchmark_filter=...]
//
// In-process library figures only: a comparison with a peer tool is whole
// process against whole process (bench/cli_search.sh).
//
// Families (<tree> is usr or synthetic, <n> the number of libraries):
//   Search/<tree>/<n>/<mode>/<limit>  first page; modes: contains (a
//       selective token), prefix, extension, regex; limits 100 and 1000
//   Page100/<tree>/<n>                the 100th page of 100 of a common
//       token, reached by its cursor
//   Timeline/<tree>/<n>, Cleanup/<tree>/<n>  first pages of 100
//   Summarize/<tree>                  one whole library, page by page
//       (counter "pages"; per-page time is the time over pages)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../common/synthetic_tree.h"
#include "base/context.h"
#include "base/files.h"
#include "walker/fs_source.h"
#include "zodoriduvi/coldv2file/generation.h"
#include "zodoriduvi/hotv2/hotv2.h"
#include "zodoriduvi/service/service.h"

namespace {

namespace cv = zodoriduvi::coldv2file;
namespace svc = zodoriduvi::service;
namespace ml = zodoriduvi::multilib;

struct Tree {
  std::string name;
  std::optional<base::TempDir> tmp;
  std::string cold_dir, hot_dir;
  std::string selective, prefix, ext, regex, common;
};

std::string TreePath() {
  const char* t = std::getenv("TESS_COLD_TREE");
  return t && *t ? t : "/usr";
}

std::unique_ptr<Tree> Build(bool synthetic) {
  auto t = std::make_unique<Tree>();
  auto tmp = base::TempDir::Create("", "service-bench-*");
  if (!tmp) return nullptr;
  t->tmp.emplace(std::move(*tmp));
  t->cold_dir = t->tmp->path() + "/1/cold.v2.file";
  t->hot_dir = t->tmp->path() + "/1/hot.v2.leveldb";
  cv::SnapshotBuildOptions opts = cv::DefaultGenerationOptions();
  base::Error err;
  if (synthetic) {
    t->name = "synthetic";
    t->selective = "quarterly-summary-1";
    t->prefix = "quarterly";
    t->ext = ".tar.gz";
    t->regex = "^img_204[12]";
    t->common = "re";
    bench::SyntheticSource src(/*rare_names=*/true);
    err = cv::BuildColdGeneration(base::Context(), t->cold_dir, src, "", opts);
  } else {
    t->name = "usr";
    t->selective = "readline";
    t->prefix = "libssl";
    t->ext = ".pc";
    t->regex = "^python3\\.[0-9]+$";
    t->common = "a";
    auto src = walker::FsSource::Open(
        TreePath(), {.stat_entries = true, .skip_unreadable_dirs = true});
    if (!src) return nullptr;
    err =
        cv::BuildColdGeneration(base::Context(), t->cold_dir, **src, "", opts);
  }
  if (err) {
    std::fprintf(stderr, "build: %s\n", err.Message().c_str());
    return nullptr;
  }
  auto hot = zodoriduvi::hotv2::Open(t->hot_dir, false);
  if (!hot || hot->Close()) return nullptr;
  return t;
}

std::unique_ptr<svc::Service> OpenService(const Tree& t, int n) {
  std::vector<ml::LibraryManifestEntry> entries;
  for (int i = 0; i < n; ++i) {
    ml::LibraryManifestEntry e;
    e.library_id = "lib" + std::to_string(i);
    e.generation = 1;
    e.cold_dir = t.cold_dir;
    e.hot_dir = t.hot_dir;
    e.cold_format = std::string(ml::kColdFormatV2File);
    e.hot_format = std::string(ml::kHotFormatV2);
    e.scope = "s" + std::to_string(i);
    entries.push_back(std::move(e));
  }
  auto s = svc::Service::OpenImmutable(entries);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    return nullptr;
  }
  return std::move(*s);
}

void RunSearch(benchmark::State& state, svc::Service* s,
               svc::SearchRequest req) {
  base::Context ctx;
  size_t items = 0;
  for (auto _ : state) {
    auto r = s->Search(ctx, req);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    items = r->items.size();
    benchmark::DoNotOptimize(r->items.data());
  }
  state.counters["items"] = static_cast<double>(items);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Tree>> trees;
  for (bool synthetic : {false, true}) {
    auto t = Build(synthetic);
    if (!t) return 1;
    trees.push_back(std::move(t));
  }
  std::vector<std::unique_ptr<svc::Service>> services;
  for (const auto& t : trees) {
    for (int n : {1, 4, 16}) {
      services.push_back(OpenService(*t, n));
      svc::Service* s = services.back().get();
      if (!s) return 1;
      const std::string base = t->name + "/" + std::to_string(n);
      struct Mode {
        const char* name;
        svc::SearchRequest req;
      } modes[] = {
          {"contains", {"contains", t->selective}},
          {"prefix", {"prefix", t->prefix}},
          {"extension", {"extension", "", t->ext}},
          {"regex", {"regex", t->regex}},
      };
      for (const Mode& m : modes) {
        for (int64_t limit : {100, 1000}) {
          svc::SearchRequest req = m.req;
          req.limit = limit;
          benchmark::RegisterBenchmark(
              ("Search/" + base + "/" + m.name + "/" + std::to_string(limit))
                  .c_str(),
              RunSearch, s, req)
              ->Unit(benchmark::kMicrosecond);
        }
      }
      // The cursor of the 100th page, found once outside the timing.
      svc::SearchRequest deep{"contains", t->common};
      deep.limit = 100;
      base::Context ctx;
      bool reached = true;
      for (int page = 1; page < 100; ++page) {
        auto r = s->Search(ctx, deep);
        if (!r || r->next_cursor.empty()) {
          reached = false;
          break;
        }
        deep.cursor = r->next_cursor;
      }
      if (reached) {
        benchmark::RegisterBenchmark(("Page100/" + base).c_str(), RunSearch, s,
                                     deep)
            ->Unit(benchmark::kMicrosecond);
      }
      benchmark::RegisterBenchmark(
          ("Timeline/" + base).c_str(),
          [s](benchmark::State& state) {
            base::Context ctx;
            for (auto _ : state) {
              auto r = s->Timeline(ctx, {"", "", "", 100});
              if (!r) return state.SkipWithError(r.error().Message().c_str());
            }
          })
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(
          ("Cleanup/" + base).c_str(),
          [s](benchmark::State& state) {
            base::Context ctx;
            for (auto _ : state) {
              auto r = s->Cleanup(ctx, {"/s0/", 100, 100});
              if (!r) return state.SkipWithError(r.error().Message().c_str());
            }
          })
          ->Unit(benchmark::kMicrosecond);
      if (n == 1) {
        benchmark::RegisterBenchmark(
            ("Summarize/" + t->name).c_str(),
            [s](benchmark::State& state) {
              base::Context ctx;
              svc::Summary sum;
              for (auto _ : state) {
                auto r = s->Summarize(ctx, "s0", "");
                if (!r) return state.SkipWithError(r.error().Message().c_str());
                sum = *r;
              }
              state.counters["pages"] = static_cast<double>(
                  (sum.files + sum.directories + 999) / 1000);
              state.counters["entries"] =
                  static_cast<double>(sum.files + sum.directories);
            })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  for (auto& s : services) base::IgnoreError(s->Close());
  benchmark::Shutdown();
  return 0;
}
