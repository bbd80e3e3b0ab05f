// Capacity snapshots as whole processes, for side-by-side timing with du,
// gdu, ncdu and duc (compare.sh), and the generator of the benchmark tree.
//
//   snapshot_tool make-tree DIR [DIRS]  build the synthetic tree in DIR
//   snapshot_tool build STORE TREE      full build of snapshot "bench"
//   snapshot_tool query STORE           query latencies of its generation
//   snapshot_tool refresh STORE DIR     refresh one directory (relative)
//   snapshot_tool index STORE FILE MIB  the sorted-index build again, on a
//                                       copy FILE of the current tree file,
//                                       under a budget of MIB MiB
//
// "build" and "refresh" print one line beginning "allocated=<bytes>" (the
// root's attributed bytes, which compare.sh checks against du -s -B1 -x),
// then the build's timings. Every command prints its peak resident size.
// "index" prints one line "digest=<hex> ..." (a digest of every index
// bucket, equal for a spilled and an in-memory build) with its time and
// whether it spilled.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/peak_rss.h"
#include "base/context.h"
#include "internal/membudget/membudget.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/planned.h"
#include "zodoriduvi/spacesnapshot/reader.h"
#include "zodoriduvi/spacesnapshot/topwalk.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace {

namespace ss = zodoriduvi::spacesnapshot;
namespace bs = ::internal::bucketstore;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool MakeDir(const std::string& p) {
  return mkdir(p.c_str(), 0755) == 0 || errno == EEXIST;
}

// DIRS (default 100) x 1000 directories of 9 files with long names (every
// path of a file is over 200 bytes), every 20th file a hard link to an
// earlier one (5%), and "refresh-target" with 1,000 files: about 1,000,000
// entries for the default. One file in 16 holds 1 KiB.
int MakeTree(const std::string& root, int top) {
  if (!MakeDir(root)) {
    std::perror(root.c_str());
    return 1;
  }
  char data[1024];
  std::memset(data, 'x', sizeof data);
  uint64_t n = 0;
  std::string last_regular;
  auto file = [&](const std::string& p, bool may_link) -> bool {
    ++n;
    if (may_link && n % 20 == 0 && !last_regular.empty()) {
      return link(last_regular.c_str(), p.c_str()) == 0;
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    if (n % 16 == 0) ok = write(fd, data, sizeof data) == sizeof data;
    close(fd);
    last_regular = p;
    return ok;
  };
  const std::string pad(40, 'p');
  for (int a = 0; a < top; ++a) {
    std::string da = root + "/collection-" + std::to_string(a) + "-" + pad;
    if (!MakeDir(da)) return 1;
    for (int b = 0; b < 1000; ++b) {
      std::string db = da + "/album-" + std::to_string(b) + "-" + pad;
      if (!MakeDir(db)) return 1;
      for (int c = 0; c < 9; ++c) {
        std::string f =
            db + "/recording-" + std::to_string(c) + "-" + pad + pad + ".flac";
        if (!file(f, true)) {
          std::perror(f.c_str());
          return 1;
        }
      }
    }
  }
  std::string target = root + "/refresh-target";
  if (!MakeDir(target)) return 1;
  for (int i = 0; i < 999; ++i) {
    if (!file(target + "/entry-" + std::to_string(i), false)) return 1;
  }
  std::printf("made %s: %llu files, %d directories\n", root.c_str(),
              (unsigned long long)n, top * 1001 + 2);
  return 0;
}

ss::BuildOptions Options(const std::string& root) {
  ss::BuildOptions o;
  o.name = "bench";
  o.root = root;
  o.control.min_free_bytes = 1;
  return o;
}

void PrintResult(const char* what, const ss::Manifest& m,
                 const ss::Store& store, double ms) {
  ss::Job job;
  base::IgnoreError(ss::ReadJSON(store.Dir("bench") + "/last-job.json", &job));
  ss::BuildTimings t = job.timings.value_or(ss::BuildTimings{});
  const ss::Node& r = m.root_node;
  uint64_t entries = r.files + r.directories + 1;
  struct stat st;
  std::string tree = store.GenerationDir("bench", m.generation) + "/tree.db";
  uint64_t bytes = stat(tree.c_str(), &st) == 0 ? st.st_size : 0;
  std::printf("allocated=%llu files=%llu dirs=%llu logical=%llu\n",
              (unsigned long long)r.attributed_bytes,
              (unsigned long long)r.files, (unsigned long long)r.directories,
              (unsigned long long)r.logical_bytes);
  std::printf(
      "%s: %.0f ms, %.0f entries/s, peak RSS %.1f MiB, tree.db %llu bytes "
      "(%.1f per entry)\n",
      what, ms, entries / (ms / 1000), bench::PeakMiB(),
      (unsigned long long)bytes, double(bytes) / entries);
  std::printf(
      "timings: copy %lld scan %lld record-write %lld finalize %lld "
      "(hardlinks %lld, directories %lld, indexes %lld: sort %lld write "
      "%lld) publish %lld total %lld ms; incremental %d, affected inodes "
      "%lld, dirty directories %lld\n",
      (long long)t.copy_millis, (long long)t.scan_millis,
      (long long)t.record_write_millis, (long long)t.finalize_millis,
      (long long)t.hardlink_millis, (long long)t.directory_aggregate_millis,
      (long long)t.index_build_millis, (long long)t.index_sort_millis,
      (long long)t.index_write_millis, (long long)t.publish_millis,
      (long long)t.total_millis, t.incremental ? 1 : 0,
      (long long)t.affected_inodes, (long long)t.incremental_directories);
}

int BuildCmd(const std::string& store_dir, const std::string& tree) {
  auto store = ss::Open(store_dir, true, 1);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  auto m = ss::Build(*store, base::Context(), Options(tree));
  double ms = Ms(Clock::now() - t0);
  if (!m) {
    std::fprintf(stderr, "build: %s\n", m.error().Message().c_str());
    return 1;
  }
  PrintResult("build", *m, *store, ms);
  return 0;
}

int RefreshCmd(const std::string& store_dir, const std::string& dir) {
  auto store = ss::Open(store_dir, false, 1);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  auto cur = store->Current("bench");
  if (!cur) {
    std::fprintf(stderr, "current: %s\n", cur.error().Message().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  auto m =
      ss::Refresh(*store, base::Context(), "bench", dir, Options(cur->root));
  double ms = Ms(Clock::now() - t0);
  if (!m) {
    std::fprintf(stderr, "refresh: %s\n", m.error().Message().c_str());
    return 1;
  }
  PrintResult("refresh", *m, *store, ms);
  return 0;
}

// The median of `runs` calls of fn, in milliseconds.
template <typename F>
double Median(int runs, F fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!fn()) return -1;
    v.push_back(Ms(Clock::now() - t0));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int QueryCmd(const std::string& store_dir) {
  auto store = ss::Open(store_dir, false, 1);
  if (!store) return 1;
  auto reader = ss::NewReader(*store, base::Context(), "bench", 0);
  if (!reader) {
    std::fprintf(stderr, "reader: %s\n", reader.error().Message().c_str());
    return 1;
  }
  ss::Reader& r = **reader;
  // A deep, small subtree: the first album of the first collection.
  ss::Query root_q;
  ss::Query list_q;
  list_q.limit = 100;
  auto top_page = r.List(base::Context(), list_q);
  if (!top_page || top_page->items.empty()) return 1;
  std::string deep = top_page->items.front().path;
  ss::Query deep_q;
  deep_q.dir = deep;
  deep_q.limit = 1;
  auto sub = r.List(base::Context(), deep_q);
  if (sub && !sub->items.empty() && sub->items.front().directory) {
    deep = sub->items.front().path;
  }
  deep_q.dir = deep;
  deep_q.limit = 100;
  std::printf("list page (100, root): %.2f ms\n", Median(21, [&] {
                return r.List(base::Context(), list_q).has_value();
              }));
  ss::Query top_q = list_q;
  top_q.kind = "files";
  deep_q.kind = "files";
  auto probe = r.Top(base::Context(), top_q);
  if (!probe) {
    std::fprintf(stderr, "top: %s\n", probe.error().Message().c_str());
    return 1;
  }
  std::printf("top (100 files, root): %.2f ms\n", Median(11, [&] {
                return r.Top(base::Context(), top_q).has_value();
              }));
  std::printf("top (100 files, %s): %.2f ms\n", deep.c_str(), Median(21, [&] {
                return r.Top(base::Context(), deep_q).has_value();
              }));
  // The same page through the snapshot-wide ranking alone (how Top walked
  // every directory before it could walk a small one itself).
  ss::SetTopWalk(ss::TopWalk::kRanking);
  std::printf(
      "top (100 files, same directory, ranking walk): %.2f ms\n",
      Median(5, [&] { return r.Top(base::Context(), deep_q).has_value(); }));
  ss::SetTopWalk(ss::TopWalk::kAuto);
  std::printf("tree map (depth 3, 400 nodes): %.2f ms\n", Median(11, [&] {
                return r.Tree(base::Context(), root_q, 3, 400).has_value();
              }));
  // Eight readers at once, each paging the root's children to the end.
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ss::Query q;
      q.limit = 100;
      for (int pages = 0; pages < 50; ++pages) {
        auto p = r.List(base::Context(), q);
        if (!p) {
          ++failures;
          return;
        }
        if (p->next_cursor.empty()) break;
        q.cursor = p->next_cursor;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("8 concurrent readers, 50 pages each: %.2f ms, failures %d\n",
              Ms(Clock::now() - t0), failures.load());
  std::printf("query peak RSS %.1f MiB\n", bench::PeakMiB());
  base::IgnoreError(r.Close());
  return failures.load() == 0 ? 0 : 1;
}

// FNV-1a over the bucket names, keys and values of the index buckets.
uint64_t IndexDigest(bs::DB& db, uint64_t* entries) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) {
      h = (h ^ ((n >> (8 * i)) & 0xff)) * 1099511628211ull;
    }
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  };
  base::IgnoreError(db.View([&](bs::Tx& tx) -> base::Error {
    for (std::string_view name :
         {ss::kChildSize, ss::kChildLogical, ss::kChildCount, ss::kChildTime,
          ss::kTopAttributed, ss::kTopLogical, ss::kPathRanks}) {
      mix(name);
      bs::Bucket* b = tx.GetBucket(name);
      if (b == nullptr) continue;
      bs::Cursor c = b->NewCursor();
      for (bool ok = c.First(); ok; ok = c.Next()) {
        mix(c.key());
        mix(c.value());
        ++*entries;
      }
    }
    return {};
  }));
  return h;
}

// The index build of a full build, timed alone: the index buckets of a copy
// of the current tree file emptied, then BuildSortedIndexes under a pool of
// `mib` MiB (what a build's scope has left decides the sort buffer: at
// most 64 MiB, half of the free room; a smaller one spills sorted runs).
int IndexCmd(const std::string& store_dir, const std::string& copy, int mib) {
  auto store = ss::Open(store_dir, false, 1);
  if (!store) return 1;
  auto cur = store->Current("bench");
  if (!cur) {
    std::fprintf(stderr, "current: %s\n", cur.error().Message().c_str());
    return 1;
  }
  std::string src = store->GenerationDir("bench", cur->generation) + "/tree.db";
  std::string cmd = "cp --reflink=auto '" + src + "' '" + copy + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  // The index buckets are emptied in a child process: the emptying
  // transaction's journal is held in memory, and the peak resident size
  // below is the index build's alone.
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    auto db = ss::OpenTreeFile(copy, false);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
      ::_exit(1);
    }
    base::Error err = (*db)->Update([&](bs::Tx& tx) -> base::Error {
      for (std::string_view name :
           {ss::kChildSize, ss::kChildLogical, ss::kChildCount, ss::kChildTime,
            ss::kTopAttributed, ss::kTopLogical, ss::kPathRanks}) {
        if (name == ss::kPathRanks && tx.GetBucket(name) == nullptr) continue;
        if (base::Error e = tx.DeleteBucket(name)) return e;
        if (auto b = tx.CreateBucket(name); !b) return b.error();
      }
      return {};
    });
    if (!err) err = (*db)->Close();
    if (err) std::fprintf(stderr, "reset: %s\n", err.Message().c_str());
    ::_exit(err ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return 1;
  }
  auto db = ss::OpenTreeFile(copy, false);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
    return 1;
  }
  base::Error err;
  internal::membudget::Pool pool(uint64_t(mib) << 20);
  internal::membudget::Scope scope = pool.NewScope(0);
  ss::BuildTimings timings;
  base::Context ctx = internal::membudget::WithScope(base::Context(), scope);
  ctx = ctx.WithValue(ss::kTimingsKey, std::make_shared<const ss::TimingsSlot>(
                                           ss::TimingsSlot{&timings}));
  bench::ResetPeak();
  auto t0 = Clock::now();
  err = ss::BuildSortedIndexes(ctx, **db);
  double ms = Ms(Clock::now() - t0);
  double peak = bench::PeakMiB();
  if (err) {
    std::fprintf(stderr, "index: %s\n", err.Message().c_str());
    return 1;
  }
  uint64_t entries = 0;
  uint64_t digest = IndexDigest(**db, &entries);
  base::IgnoreError((*db)->Close());
  ::unlink(copy.c_str());
  std::printf("digest=%016llx entries=%llu\n", (unsigned long long)digest,
              (unsigned long long)entries);
  std::printf(
      "index build (%d MiB pool): %.0f ms (sort and merge %lld, write %lld), "
      "%lld index entries, budget peak %.1f MiB, peak RSS %.1f MiB\n",
      mib, ms, (long long)timings.index_sort_millis,
      (long long)timings.index_write_millis, (long long)timings.index_entries,
      scope.GetStats().peak / 1048576.0, peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "make-tree") == 0) {
    return MakeTree(argv[2], argc > 3 ? std::atoi(argv[3]) : 100);
  }
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) {
    return BuildCmd(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "query") == 0) return QueryCmd(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "refresh") == 0) {
    return RefreshCmd(argv[2], argv[3]);
  }
  if (argc == 5 && std::strcmp(argv[1], "index") == 0) {
    return IndexCmd(argv[2], argv[3], std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: snapshot_tool make-tree DIR [DIRS] | build STORE TREE "
               "| query STORE | refresh STORE DIR | index STORE FILE MIB\n");
  return 2;
}
