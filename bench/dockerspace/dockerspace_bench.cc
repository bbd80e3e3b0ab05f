// Docker space analysis figures, printed as plain lines (not a Google
// Benchmark run: each figure is one whole operation, repeated and reported
// as median and range):
//
//   plan N      discovery + plan of N containers against the scripted engine
//               answering each request after 1 ms: requests and wall time;
//   scan        a directory scan (ScanDirectory into the Docker store) of a
//               synthetic tree beside `du -s -B1` and, when installed,
//               `gdu -n -p -x` on the same tree in the same run; the scan's
//               total is checked against du's;
//   compose K   the composite of one directory shared by K containers,
//               built from the published directory snapshot, beside the
//               scan of the same data (its total checked equal to the
//               scan's), with the ratio of the medians: one composite
//               build against a fresh scan, both in this process (no
//               command builds exactly one composite: an analysis
//               publishes the plan's view and every member view);
//   copy FILE   the renumbered copy of a finished tree file (a directory
//               snapshot's tree.db) into a fresh tree file, as a directory's
//               view is built, timed alone in this process (the first
//               argument is then the file, not a count): the file is synced
//               in the background while it is written, as a build does;
//   compose     the composites alone, after one scan that publishes the
//               directory snapshot they are built from.
//
// Usage: dockerspace_bench [files (default 200000)] [runs (default 3)]
//        [all|plan|scan|compose (default all)]
//        dockerspace_bench FILE [runs (default 3)] copy
//
// DOCKERSPACE_BENCH_TREE=DIR makes the scan and compose parts use the
// existing tree DIR (say the 1M-entry fixture the disk-scan benchmarks
// share) instead of writing a synthetic one of `files` files: a tree of a
// million files takes minutes and gigabytes to write. DIR is only read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/flushahead.h"
#include "base/paths.h"
#include "internal/membudget/membudget.h"
#include "tessarine/dockerspace/fake_engine_test.h"
#include "tessarine/dockerspace/scripted_engine_test.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/spacesnapshot/finalize.h"
#include "zodoriduvi/spacesnapshot/seed.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

using namespace tessarine::dockerspace;  // NOLINT: a benchmark driver

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> s) {
  std::sort(s.begin(), s.end());
  return s[s.size() / 2];
}

void Report(const std::string& what, std::vector<double> s) {
  std::sort(s.begin(), s.end());
  std::printf("%-34s median %.3f s  [%.3f .. %.3f]  (%zu runs)\n", what.c_str(),
              s[s.size() / 2], s.front(), s.back(), s.size());
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

double TimeCmd(const std::string& cmd) {
  auto t0 = Clock::now();
  Sh(cmd + " > /dev/null 2>&1");
  return Seconds(Clock::now() - t0);
}

std::string InspectJson(const std::string& id, const std::string& name) {
  return R"({"Id":")" + id + R"(","Name":"/)" + name +
         R"(","Image":"sha256:1","State":{"Status":"exited"},"Mounts":[],)"
         R"("GraphDriver":{"Name":"overlay2","Data":{}},"LogPath":"",)"
         R"("HostConfig":{"LogConfig":{"Type":"none"}}})";
}

void BenchPlan(const std::string& dir, int n, int runs) {
  testing::ScriptedEngine server(dir + "/plan.sock");
  auto delay = std::chrono::milliseconds(1);
  server.Set(
      "/info",
      testing::Answer{
          200,
          R"({"ID":"d","DockerRootDir":"/var/lib/docker","OSType":"linux"})",
          "", delay});
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    char id[65];
    std::snprintf(id, sizeof(id), "%064x", i + 1);
    list += std::string(i ? "," : "") + R"({"Id":")" + id + "\"}";
    server.Set("/containers/" + std::string(id) + "/json",
               testing::Answer{200, InspectJson(id, "c" + std::to_string(i)),
                               "", delay});
  }
  list += "]";
  server.Set("/containers/json?all=true",
             testing::Answer{200, list, "", delay});
  Service::Options o;
  o.engine = std::make_shared<LocalEngine>(server.path());
  o.capacity_root = dir + "/plan-cap";
  Service svc(std::move(o));
  base::Context ctx;
  std::vector<double> times;
  int before = server.RequestCount();
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto plan = svc.MakeScopePlan(ctx, Selection{});
    times.push_back(Seconds(Clock::now() - t0));
    if (!plan) std::printf("plan failed: %s\n", plan.error().Message().c_str());
  }
  std::printf("plan %d containers: %d requests per plan\n", n,
              (server.RequestCount() - before) / runs);
  Report("plan " + std::to_string(n) + " containers", times);
}

// Renumbered copies of `src` into a fresh file beside it, each finalized
// and synced as a view's build leaves it, `runs` times: the copy (with the
// finalize, which only ends its incremental mode) and the sync after it
// reported apart, the sync being what the device had left to write. As in
// a build, sync rounds run over the file while it is written, and the copy
// works within a memory budget: the 64 MiB the compose part gives its
// service.
int BenchCopy(const std::string& src, int runs) {
  namespace ss = zodoriduvi::spacesnapshot;
  const std::string dst = src + ".copy";
  std::vector<double> copy, sync, total;
  for (int r = 0; r < runs; ++r) {
    ::unlink(dst.c_str());
    auto in = ss::OpenTreeFile(src, true);
    auto out = ss::OpenTreeFile(dst, false);
    if (!in || !out) {
      std::printf("cannot open %s\n", src.c_str());
      return 1;
    }
    if (base::Error e = (*out)->Update([](internal::bucketstore::Tx& tx) {
          return ss::InitializeCompact(tx);
        })) {
      std::printf("init failed: %s\n", e.Message().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    base::FlushAhead::Options fo;
    fo.push_bytes = 1 << 20;
    fo.report_errors = true;
    base::FlushAhead flusher;
    flusher.Start({dst}, fo);
    internal::membudget::Pool pool(uint64_t{64} << 20);
    internal::membudget::Scope scope = pool.NewScope(0);
    base::Error e = ss::RenumberedCopy(
        internal::membudget::WithScope(base::Context(), scope), **in, **out);
    if (!e) e = ss::FinalizeCompact(base::Context(), **out);
    auto t1 = Clock::now();
    flusher.RequestStop();
    if (!e) e = (*out)->Sync();
    base::Error flushed = flusher.Stop();
    if (!e) e = flushed;
    copy.push_back(Seconds(t1 - t0));
    sync.push_back(Seconds(Clock::now() - t1));
    total.push_back(Seconds(Clock::now() - t0));
    if (e) {
      std::printf("copy failed: %s\n", e.Message().c_str());
      return 1;
    }
    base::IgnoreError((*in)->Close());
    base::IgnoreError((*out)->Close());
  }
  ::unlink(dst.c_str());
  Report("renumbered copy", copy);
  Report("its sync", sync);
  Report("copy and sync", total);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 3 && std::string(argv[3]) == "copy") {
    return BenchCopy(argv[1], std::atoi(argv[2]));
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/dockerspace-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string what = argc > 3 ? argv[3] : "all";
  if (what == "all" || what == "plan") {
    for (int n : {10, 100, 500}) BenchPlan(dir, n, runs);
  }
  if (what == "plan") {
    Sh("rm -rf " + dir);
    return 0;
  }

  // A synthetic tree: 100 files per directory, two levels; or the given one.
  const char* given = std::getenv("DOCKERSPACE_BENCH_TREE");
  const bool synthetic = given == nullptr || *given == '\0';
  const std::string tree = synthetic ? dir + "/tree" : given;
  if (synthetic) ::mkdir(tree.c_str(), 0755);
  const std::string data(3000, 'x');
  for (int i = 0; synthetic && i < files; ++i) {
    std::string top = tree + "/d" + std::to_string(i / 10000);
    std::string d = top + "/e" + std::to_string((i / 100) % 100);
    if (i % 10000 == 0) ::mkdir(top.c_str(), 0755);
    if (i % 100 == 0) ::mkdir(d.c_str(), 0755);
    std::string f = d + "/f" + std::to_string(i);
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    if (::write(fd, data.data(), i % 3000) < 0) return 1;
    ::close(fd);
  }
  // Containers sharing the tree as one bind mount.
  auto engine = std::make_shared<testing::FakeEngine>();
  for (int k = 0; k < 20; ++k) {
    Inspect c = testing::FakeEngine::Make('0', "c" + std::to_string(k), "", "");
    char id[65];
    std::snprintf(id, sizeof(id), "%064x", k + 1);
    c.id = id;
    c.host_config.log_config.type = "none";
    c.mounts = {testing::FakeEngine::Bind(tree, "/data")};
    engine->containers.push_back(c);
  }
  Service::Options o;
  o.engine = engine;
  o.capacity_root = dir + "/cap";
  o.control.memory_bytes = 64 << 20;
  Service svc(std::move(o));
  base::Context ctx;
  auto all = svc.MakeScopePlan(ctx, Selection{});
  Selection sel;
  for (const Directory& d : all->candidates) {
    if (d.path == tree) sel.mount_ids.push_back(d.id);
  }
  auto plan = svc.MakeScopePlan(ctx, sel);
  auto store = svc.OpenStore(true);
  const Directory& root = plan->roots.at(0);
  std::vector<double> scan, du, gdu;
  const bool have_gdu = !Sh("command -v gdu").empty();
  uint64_t total = 0;
  const int scans = what == "compose" ? 1 : runs;
  for (int r = 0; r < scans; ++r) {
    Sh("sync");
    auto t0 = Clock::now();
    auto m = svc.ScanDirectory(ctx, *store, nullptr, *plan, root);
    scan.push_back(Seconds(Clock::now() - t0));
    if (!m) {
      std::printf("scan failed: %s\n", m.error().Message().c_str());
      return 1;
    }
    total = m->root_node.attributed_bytes;
    if (what == "all") {
      du.push_back(TimeCmd("du -s -B1 " + tree));
      if (have_gdu) gdu.push_back(TimeCmd("gdu -n -p -x " + tree));
    }
  }
  uint64_t du_total = std::stoull(Sh("du -s -B1 " + tree));
  const std::string size =
      synthetic ? std::to_string(files) + " files" : "the tree " + tree;
  std::printf("tree: %s; scan total %llu, du %llu (%s)\n", size.c_str(),
              static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(du_total),
              total == du_total ? "equal" : "DIFFERENT");
  Report("directory scan", scan);
  if (!du.empty()) Report("du -s -B1", du);
  if (!gdu.empty()) Report("gdu -n -p -x", gdu);

  // Composites over the published snapshot, 2 and 20 owners.
  for (int k : {2, 20}) {
    engine->containers.resize(k);
    auto a2 = svc.MakeScopePlan(ctx, Selection{});
    Selection s2;
    for (const Directory& d : a2->candidates) {
      if (d.path == tree) s2.mount_ids.push_back(d.id);
    }
    auto p2 = svc.MakeScopePlan(ctx, s2);
    std::vector<double> compose;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto m = svc.Compose(ctx, *store, nullptr, *p2);
      compose.push_back(Seconds(Clock::now() - t0));
      if (!m) {
        std::printf("compose failed: %s\n", m.error().Message().c_str());
        return 1;
      }
      // The composite holds the scanned directory once, below "shared/":
      // its total is the scan's.
      if (m->root_node.attributed_bytes != total) {
        std::printf(
            "composite total %llu differs from the scan's %llu\n",
            static_cast<unsigned long long>(m->root_node.attributed_bytes),
            static_cast<unsigned long long>(total));
        return 1;
      }
    }
    Report("composite, " + std::to_string(k) + " containers", compose);
    std::printf("composite, %d containers / directory scan: %.2fx\n", k,
                Median(compose) / Median(scan));
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of this process: %ld MiB\n", ru.ru_maxrss / 1024);
  if (std::getenv("DOCKERSPACE_BENCH_KEEP") != nullptr) {
    std::printf("kept %s\n", dir.c_str());
    return 0;
  }
  Sh("rm -rf " + dir);
  return 0;
}
