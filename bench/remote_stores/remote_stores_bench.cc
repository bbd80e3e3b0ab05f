// Put and get of 4 MiB objects and List of 10,000 objects on loopback, for
// the SFTP store (real sshd) and the WebDAV store (real Apache, HTTPS).
//
//   remote_stores_bench                    Google Benchmark runs of our stores
//   remote_stores_bench --compare_rclone   our stores beside rclone on the same
//       servers and the same objects, one table of times and ratios
//       [--objects=8] [--list_objects=10000] [--rounds=3] [--rclone=PATH]
//       [--only=sftp|webdav]
//
// Both modes start sshd and Apache on 127.0.0.1 through the test peers and
// stop them before exiting.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"

namespace {

using namespace reduvoduvi::blobstore;
namespace peers = tess::peers;
namespace fs = std::filesystem;

struct Servers {
  std::unique_ptr<peers::SshdPeer> sshd;
  std::unique_ptr<peers::ApachePeer> apache;
  Servers() {
    std::string why;
    sshd = peers::SshdPeer::Start(&why);
    if (!sshd) fprintf(stderr, "sshd: %s\n", why.c_str());
    apache = peers::ApachePeer::Start(&why);
    if (!apache) fprintf(stderr, "apache2: %s\n", why.c_str());
  }
};
std::unique_ptr<Servers> g_servers;
Servers& Env() {
  if (!g_servers) g_servers = std::make_unique<Servers>();
  return *g_servers;
}

enum class Kind { kSftp, kWebdav };

// A store on a fresh repository, or on `repo` when given (an SFTP directory
// or a WebDAV path). *repo_out receives the repository used.
std::shared_ptr<BlobStore> MakeStore(Kind kind, const std::string& repo = "",
                                     std::string* repo_out = nullptr) {
  if (kind == Kind::kSftp) {
    auto* p = Env().sshd.get();
    if (!p) return nullptr;
    std::string kh = p->dir() + "/bench_known_hosts";
    peers::WriteFile(kh, p->KnownHostsLine() + "\n");
    auto c = std::make_shared<sftp::ClientConfig>();
    c->user = p->user();
    c->private_key_path = p->client_key_path();
    c->host_key_callback = sftp::KnownHostsCallback(kh);
    std::string root = repo.empty() ? p->NewRepoDir() : repo;
    if (repo_out) *repo_out = root;
    auto s = sftp::NewStore({.address = p->address(),
                             .root = root,
                             .ssh_config = c,
                             .retry = sftp::CommandLineRetry()});
    return s ? *s : nullptr;
  }
  auto* p = Env().apache.get();
  if (!p) return nullptr;
  std::string path = repo.empty() ? p->NewRepoPath() : repo;
  if (repo_out) *repo_out = path;
  auto s = webdav::NewStoreWithOptions(
      "https://127.0.0.1:" + std::to_string(p->https_port()) + path,
      {.ca_file = p->ca().ca_cert});
  return s ? *s : nullptr;
}

// n pseudo-random bytes, distinct for every seed.
std::vector<uint8_t> Payload(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + 1);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k)
      v[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  return v;
}

// ---- Google Benchmark runs
// ----------------------------------------------------

Kind KindOf(const benchmark::State& state) {
  return state.range(0) == 0 ? Kind::kSftp : Kind::kWebdav;
}

void BM_Put4MiB(benchmark::State& state) {
  auto store = MakeStore(KindOf(state));
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  uint64_t seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto data = Payload(4 << 20, ++seed);
    auto ref = *NewObjectRef(kKindData, std::string_view("bench"), data);
    state.ResumeTiming();
    if (auto err = PutBytes(ctx, *store, ref, data))
      return state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

void BM_Get4MiB(benchmark::State& state) {
  auto store = MakeStore(KindOf(state));
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  auto data = Payload(4 << 20, 1);
  auto ref = *NewObjectRef(kKindData, std::string_view("bench"), data);
  if (auto err = PutBytes(ctx, *store, ref, data))
    return state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    auto got = GetBytes(ctx, *store, ref);
    if (!got) return state.SkipWithError(got.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

void BM_List10000(benchmark::State& state) {
  auto store = MakeStore(KindOf(state));
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  for (int i = 0; i < 10000; ++i) {
    auto data = Payload(64, static_cast<uint64_t>(i));
    auto ref = *NewObjectRef(kKindMetablock, std::string_view("bench"), data);
    if (auto err = PutBytes(ctx, *store, ref, data))
      return state.SkipWithError(err.Message().c_str());
  }
  auto* lister = AsInterface<ObjectLister>(store.get());
  for (auto _ : state) {
    auto refs = lister->List(ctx, kKindMetablock);
    if (!refs || refs->size() != 10000)
      return state.SkipWithError("listing failed");
  }
}

// Argument 0: SFTP, 1: WebDAV over HTTPS.
BENCHMARK(BM_Put4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10000)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- side by side with rclone
// ----------------------------------------------------

struct CompareOptions {
  int objects = 8;           // 4 MiB objects per put/get round
  int list_objects = 10000;  // 64-byte objects for the listing
  int rounds = 3;            // put/get rounds; the median is reported
  std::string rclone;        // empty: found on PATH
  std::string only;          // "sftp" or "webdav": that store alone
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// A set of objects, in memory and as a local tree laid out as the stores lay
// out a repository (objects/<kind>/xx/yy/<id>), so rclone copies the same
// bytes into the same directory shape.
struct ObjectSet {
  std::vector<ObjectRef> refs;
  std::vector<std::vector<uint8_t>> data;
  std::string tree;  // local directory holding objects/...
  uint64_t bytes = 0;
};

bool MakeObjectSet(const std::string& tree, std::string_view kind, int n,
                   size_t size, uint64_t seed0, ObjectSet* out) {
  out->tree = tree;
  for (int i = 0; i < n; ++i) {
    auto d = Payload(size, seed0 + static_cast<uint64_t>(i));
    auto ref = NewObjectRef(kind, std::string_view("bench"), d);
    if (!ref) return false;
    auto segs = ObjectPathSegments(*ref);
    if (!segs) return false;
    fs::path p(tree);
    for (const auto& s : *segs) p /= s;
    fs::create_directories(p.parent_path());
    if (!peers::WriteFile(p.string(), std::string(d.begin(), d.end())))
      return false;
    out->bytes += d.size();
    out->refs.push_back(*ref);
    out->data.push_back(std::move(d));
  }
  return true;
}

struct Row {
  std::string what;
  double ours = 0, rclone = 0;
  std::string note;
};

class Comparison {
 public:
  Comparison(CompareOptions o, std::string work)
      : o_(std::move(o)), work_(std::move(work)) {}

  bool Setup() {
    auto& env = Env();
    if (!env.sshd || !env.apache) return false;
    const std::string conf = work_ + "/rclone.conf";
    const std::string kh = work_ + "/known_hosts";
    peers::WriteFile(kh, env.sshd->KnownHostsLine() + "\n");
    // shell_type none: the server runs only the SFTP subsystem, and rclone
    // must not try remote commands (hash sums) there.
    peers::WriteFile(
        conf,
        "[s]\ntype = sftp\nhost = 127.0.0.1\nport = " +
            std::to_string(env.sshd->port()) + "\nuser = " + env.sshd->user() +
            "\nkey_file = " + env.sshd->client_key_path() +
            "\nknown_hosts_file = " + kh +
            "\nshell_type = none\ndisable_hashcheck = true\n"
            "[d]\ntype = webdav\nurl = https://127.0.0.1:" +
            std::to_string(env.apache->https_port()) + "\nvendor = other\n",
        0600);
    ::setenv("RCLONE_CONFIG", conf.c_str(), 1);
    return true;
  }

  // rclone with the given arguments; seconds of wall time, or nullopt.
  std::optional<double> Rclone(std::vector<std::string> args) {
    std::vector<std::string> argv = {o_.rclone,
                                     "--transfers",
                                     "1",
                                     "--checkers",
                                     "1",
                                     "--ca-cert",
                                     Env().apache->ca().ca_cert,
                                     "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto t0 = Clock::now();
    int rc = peers::RunCommand(argv, &out);
    auto t1 = Clock::now();
    if (rc != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += a + " ";
      fprintf(stderr, "rclone failed (%d): %s\n%s\n", rc, cmd.c_str(),
              out.c_str());
      return std::nullopt;
    }
    return Seconds(t0, t1);
  }

  // The rclone remote for a fresh repository of `kind`: "s:/dir" or "d:/path".
  std::string NewRcloneRemote(Kind kind) {
    if (kind == Kind::kSftp) return "s:" + Env().sshd->NewRepoDir();
    return "d:" + Env().apache->NewRepoPath();
  }

  bool Run(Kind kind, const ObjectSet& big, const ObjectSet& small,
           std::vector<Row>* rows) {
    const char* name = kind == Kind::kSftp ? "sftp  " : "webdav";
    base::Context ctx;
    char label[128];

    // rclone's own start, login and one listing: a floor under each of its
    // runs below.
    {
      // (An existing directory: a WebDAV listing of a missing one fails.)
      auto t =
          Rclone({"lsf", kind == Kind::kSftp ? NewRcloneRemote(kind) : "d:/"});
      auto ours_t0 = Clock::now();
      auto store = MakeStore(kind);
      auto* lister = store ? AsInterface<ObjectLister>(store.get()) : nullptr;
      if (!lister || !lister->List(ctx, kKindData))
        return Fail(name, "empty listing");
      auto ours_t1 = Clock::now();
      if (!t) return false;
      snprintf(label, sizeof label, "%s connect + empty listing", name);
      rows->push_back(
          {label, Seconds(ours_t0, ours_t1), *t, "fixed cost of every run"});
    }

    std::vector<double> put_ours, get_ours, put_rc, get_rc;
    for (int r = 0; r < o_.rounds; ++r) {
      std::string repo;
      auto t0 = Clock::now();
      auto store = MakeStore(kind, "", &repo);
      if (!store) return Fail(name, "no store");
      for (size_t i = 0; i < big.refs.size(); ++i) {
        if (auto err = PutBytes(ctx, *store, big.refs[i], big.data[i]))
          return Fail(name, "put: " + err.Message());
      }
      auto t1 = Clock::now();
      store.reset();
      auto reader = MakeStore(kind, repo);
      if (!reader) return Fail(name, "no store");
      for (size_t i = 0; i < big.refs.size(); ++i) {
        auto got = GetBytes(ctx, *reader, big.refs[i]);
        if (!got) return Fail(name, "get: " + got.error().Message());
        if (*got != big.data[i]) return Fail(name, "get returned other bytes");
      }
      auto t2 = Clock::now();
      put_ours.push_back(Seconds(t0, t1));
      get_ours.push_back(Seconds(t1, t2));

      std::string remote = NewRcloneRemote(kind);
      auto p = Rclone({"copy", big.tree, remote});
      if (!p) return false;
      std::string back = work_ + "/back-" + name + std::to_string(r);
      auto g = Rclone({"copy", remote, back});
      if (!g) return false;
      put_rc.push_back(*p);
      get_rc.push_back(*g);
      fs::remove_all(back);
    }
    const double mib = static_cast<double>(big.bytes) / (1 << 20);
    snprintf(label, sizeof label, "%s put %zu x 4 MiB", name, big.refs.size());
    rows->push_back({label, Median(put_ours), Median(put_rc),
                     MiBps(mib, put_ours, put_rc)});
    snprintf(label, sizeof label, "%s get %zu x 4 MiB", name, big.refs.size());
    rows->push_back({label, Median(get_ours), Median(get_rc),
                     MiBps(mib, get_ours, get_rc)});

    // The listing: the same small objects stored by each side, then listed.
    // Our List reads every object back (it reports each one's hash and size),
    // so beside it stand rclone's bare listing and its copy of the whole tree
    // back (list, then read every object).
    std::string repo;
    auto t0 = Clock::now();
    {
      auto store = MakeStore(kind, "", &repo);
      if (!store) return Fail(name, "no store");
      for (size_t i = 0; i < small.refs.size(); ++i) {
        if (auto err = PutBytes(ctx, *store, small.refs[i], small.data[i]))
          return Fail(name, "put: " + err.Message());
      }
    }
    auto t1 = Clock::now();
    auto store = MakeStore(kind, repo);
    auto* lister = store ? AsInterface<ObjectLister>(store.get()) : nullptr;
    if (!lister) return Fail(name, "no lister");
    auto listed = lister->List(ctx, kKindMetablock);
    auto t2 = Clock::now();
    if (!listed) return Fail(name, "list: " + listed.error().Message());
    if (listed->size() != small.refs.size())
      return Fail(name,
                  "list found " + std::to_string(listed->size()) + " objects");

    std::string remote = NewRcloneRemote(kind);
    auto rp = Rclone({"copy", small.tree, remote});
    if (!rp) return false;
    auto rl = Rclone({"lsf", "-R", "--files-only", remote});
    if (!rl) return false;
    std::string back = work_ + std::string("/list-back-") + name;
    auto rg = Rclone({"copy", remote, back});
    if (!rg) return false;
    fs::remove_all(back);
    const size_t n = small.refs.size();
    snprintf(label, sizeof label, "%s put %zu x 64 B", name, n);
    rows->push_back({label, Seconds(t0, t1), *rp, ""});
    snprintf(label, sizeof label, "%s List %zu (reads all)", name, n);
    rows->push_back(
        {label, Seconds(t1, t2), *rg, "rclone: copy the tree back"});
    snprintf(label, sizeof label, "%s List %zu vs bare listing", name, n);
    rows->push_back(
        {label, Seconds(t1, t2), *rl, "rclone: lsf -R (names only)"});
    return true;
  }

 private:
  static std::string MiBps(double mib, const std::vector<double>& ours,
                           const std::vector<double>& rc) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.0f vs %.0f MiB/s", mib / Median(ours),
             mib / Median(rc));
    return buf;
  }
  static bool Fail(const char* name, const std::string& why) {
    fprintf(stderr, "%s: %s\n", name, why.c_str());
    return false;
  }

  CompareOptions o_;
  std::string work_;
};

int CompareWithRclone(CompareOptions o) {
  if (o.rclone.empty()) o.rclone = FindOnPath("rclone");
  if (o.rclone.empty()) {
    fprintf(stderr, "rclone is not installed (Debian package rclone)\n");
    return 2;
  }
  peers::TempDir work("tess-rclone-bench");
  fprintf(stderr, "making %d x 4 MiB and %d x 64 B objects...\n", o.objects,
          o.list_objects);
  ObjectSet big, small;
  if (!MakeObjectSet(work.path() + "/big", kKindData, o.objects, 4 << 20, 1,
                     &big) ||
      !MakeObjectSet(work.path() + "/small", kKindMetablock, o.list_objects, 64,
                     1000000, &small)) {
    fprintf(stderr, "cannot make the objects\n");
    return 1;
  }
  fprintf(stderr, "starting sshd and apache2 on 127.0.0.1...\n");
  Comparison cmp(o, work.path());
  if (!cmp.Setup()) return 1;
  std::vector<Row> rows;
  bool ok = true;
  for (Kind k : {Kind::kSftp, Kind::kWebdav}) {
    if (!o.only.empty() && o.only != (k == Kind::kSftp ? "sftp" : "webdav"))
      continue;
    fprintf(stderr, "%s...\n", k == Kind::kSftp ? "sftp" : "webdav (https)");
    ok = cmp.Run(k, big, small, &rows) && ok;
  }
  g_servers.reset();

  printf("\n%-36s %10s %10s %12s  %s\n", "operation (loopback, sequential)",
         "ours s", "rclone s", "ours/rclone", "");
  for (const auto& r : rows) {
    printf("%-36s %10.3f %10.3f %12.2f  %s\n", r.what.c_str(), r.ours, r.rclone,
           r.rclone > 0 ? r.ours / r.rclone : 0.0, r.note.c_str());
  }
  printf(
      "\nput/get: median of %d rounds; rclone runs with --transfers 1 "
      "--checkers 1 and "
      "includes its own start and login (first row). ours/rclone < 1: ours is "
      "faster.\n",
      o.rounds);
  return ok ? 0 : 1;
}

bool ParseFlag(std::string_view arg, std::string_view name,
               std::string* value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() ||
      arg[name.size()] != '=')
    return false;
  *value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool compare = false;
  CompareOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (a == "--compare_rclone") {
      compare = true;
    } else if (ParseFlag(a, "--objects", &v)) {
      o.objects = std::max(1, std::atoi(v.c_str()));
    } else if (ParseFlag(a, "--list_objects", &v)) {
      o.list_objects = std::max(1, std::atoi(v.c_str()));
    } else if (ParseFlag(a, "--rounds", &v)) {
      o.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (ParseFlag(a, "--only", &v)) {
      o.only = v;
    } else if (ParseFlag(a, "--rclone", &v)) {
      o.rclone = v;
    }
  }
  if (compare) return CompareWithRclone(o);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_servers.reset();  // stops sshd and apache2
  return 0;
}
