// Put and get of 4 MiB objects and List of 10,000 objects on loopback, for
// the SFTP store (real sshd) and the WebDAV store (real Apache, HTTPS).
//
//   remote_stores_bench                    Google Benchmark runs of our stores
//   remote_stores_bench --compare_rclone   our stores beside rclone on the same
//       servers and the same objects, one table of times and ratios
//       [--objects=8] [--list_objects=10000 (0: no listing)] [--rounds=3]
//       [--rclone=PATH]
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
#include <cstring>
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
  int list_objects = 10000;  // 64-byte objects for the listing; 0: none
  int rounds = 3;            // put/get rounds; the median is reported
  std::string rclone;        // empty: found on PATH
  std::string only;          // "sftp" or "webdav": that store alone
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The load average, as /proc/loadavg gives it.
std::string LoadAverage() {
  std::string s = peers::ReadFile("/proc/loadavg");
  size_t cut = 0;
  for (int fields = 0; cut < s.size() && fields < 3; ++cut)
    if (s[cut] == ' ') ++fields;
  return s.substr(0, cut > 0 ? cut - 1 : 0);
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

// The median and range of one side's timed runs.
struct Figure {
  double median = 0, lo = 0, hi = 0;
  int runs = 0;
};

Figure Summarise(std::vector<double> v) {
  Figure f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = v[v.size() / 2];
  f.lo = v.front();
  f.hi = v.back();
  f.runs = static_cast<int>(v.size());
  return f;
}

struct Row {
  std::string what;
  Figure ours, rclone;
  std::string note;
};

// The object's path below the repository root, as both sides lay it out.
std::string RelPath(const ObjectRef& ref) {
  auto segs = ObjectPathSegments(ref);
  std::string p;
  for (const auto& s : *segs) p += (p.empty() ? "" : "/") + s;
  return p;
}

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
  // *out receives what it printed.
  std::optional<double> Rclone(std::vector<std::string> args,
                               std::string* out = nullptr) {
    std::vector<std::string> argv = {o_.rclone,
                                     "--transfers",
                                     "1",
                                     "--checkers",
                                     "1",
                                     "--ca-cert",
                                     Env().apache->ca().ca_cert,
                                     "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    auto t0 = Clock::now();
    int rc = peers::RunCommand(argv, &text);
    auto t1 = Clock::now();
    if (rc != 0) {
      std::string cmd;
      for (const auto& a : argv) cmd += a + " ";
      fprintf(stderr, "rclone failed (%d): %s\n%s\n", rc, cmd.c_str(),
              text.c_str());
      return std::nullopt;
    }
    if (out) *out = std::move(text);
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

    // Start, login and one empty listing: the fixed cost under every run of
    // either side (rclone's includes its process start).
    {
      std::vector<double> ours, rc;
      // (An existing directory: a WebDAV listing of a missing one fails.)
      const std::string empty =
          kind == Kind::kSftp ? NewRcloneRemote(kind) : "d:/";
      for (int r = -1; r < o_.rounds; ++r) {
        for (int side : Order(r)) {
          if (side == 0) {
            auto t0 = Clock::now();
            auto store = MakeStore(kind);
            auto* lister =
                store ? AsInterface<ObjectLister>(store.get()) : nullptr;
            if (!lister || !lister->List(ctx, kKindData))
              return Fail(name, "empty listing");
            if (r >= 0) ours.push_back(Seconds(t0, Clock::now()));
          } else {
            auto t = Rclone({"lsf", empty});
            if (!t) return false;
            if (r >= 0) rc.push_back(*t);
          }
        }
      }
      snprintf(label, sizeof label, "%s connect + empty listing", name);
      Add(rows,
          {label, Summarise(ours), Summarise(rc), "fixed cost of every run"});
    }

    // Put then get of the same objects, each side on a repository of its
    // own; every byte got back is compared with what was put.
    std::vector<double> put_ours, get_ours, put_rc, get_rc;
    for (int r = -1; r < o_.rounds; ++r) {
      for (int side : Order(r)) {
        if (side == 0) {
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
          std::vector<std::vector<uint8_t>> got(big.refs.size());
          for (size_t i = 0; i < big.refs.size(); ++i) {
            auto g = GetBytes(ctx, *reader, big.refs[i]);
            if (!g) return Fail(name, "get: " + g.error().Message());
            got[i] = std::move(*g);
          }
          auto t2 = Clock::now();
          for (size_t i = 0; i < big.refs.size(); ++i) {
            if (got[i] != big.data[i])
              return Fail(name, "get returned other bytes");
          }
          if (r >= 0) {
            put_ours.push_back(Seconds(t0, t1));
            get_ours.push_back(Seconds(t1, t2));
          }
        } else {
          std::string remote = NewRcloneRemote(kind);
          auto p = Rclone({"copy", big.tree, remote});
          if (!p) return false;
          std::string back = work_ + "/back-" + std::string(name, 4);
          fs::remove_all(back);
          auto g = Rclone({"copy", remote, back});
          if (!g) return false;
          if (!SameTree(big, back))
            return Fail(name, "rclone copied back other bytes");
          fs::remove_all(back);
          if (r >= 0) {
            put_rc.push_back(*p);
            get_rc.push_back(*g);
          }
        }
      }
    }
    const double mib = static_cast<double>(big.bytes) / (1 << 20);
    Figure po = Summarise(put_ours), pr = Summarise(put_rc);
    Figure go = Summarise(get_ours), gr = Summarise(get_rc);
    snprintf(label, sizeof label, "%s put %zu x 4 MiB", name, big.refs.size());
    Add(rows, {label, po, pr, MiBps(mib, po, pr)});
    snprintf(label, sizeof label, "%s get %zu x 4 MiB", name, big.refs.size());
    Add(rows, {label, go, gr, MiBps(mib, go, gr)});

    if (small.refs.empty()) return true;
    // The listing: the same small objects stored by each side, then listed,
    // once (the stores take minutes). Our List reads every object back (it
    // reports each one's hash and size), so beside it stand rclone's bare
    // listing and its copy of the whole tree back (list, then read every
    // object). Both listings are compared with the objects stored.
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
    std::vector<ObjectRef> want = small.refs, have = *listed;
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    if (have != want) {
      return Fail(name, "List found " + std::to_string(have.size()) +
                            " objects, not the ones stored");
    }

    std::string remote = NewRcloneRemote(kind);
    auto rp = Rclone({"copy", small.tree, remote});
    if (!rp) return false;
    std::string names;
    auto rl = Rclone({"lsf", "-R", "--files-only", remote}, &names);
    if (!rl) return false;
    std::vector<std::string> lines, paths;
    for (size_t at = 0; at < names.size();) {
      size_t nl = names.find('\n', at);
      if (nl == std::string::npos) nl = names.size();
      if (nl > at) lines.push_back(names.substr(at, nl - at));
      at = nl + 1;
    }
    for (const auto& ref : small.refs) paths.push_back(RelPath(ref));
    std::sort(lines.begin(), lines.end());
    std::sort(paths.begin(), paths.end());
    if (lines != paths) return Fail(name, "rclone lsf listed other names");
    std::string back = work_ + "/list-back-" + std::string(name, 4);
    auto rg = Rclone({"copy", remote, back});
    if (!rg) return false;
    if (!SameTree(small, back))
      return Fail(name, "rclone copied back other bytes");
    fs::remove_all(back);
    const size_t n = small.refs.size();
    snprintf(label, sizeof label, "%s put %zu x 64 B", name, n);
    Add(rows, {label, Summarise({Seconds(t0, t1)}), Summarise({*rp}), ""});
    snprintf(label, sizeof label, "%s List %zu (reads all)", name, n);
    Add(rows, {label, Summarise({Seconds(t1, t2)}), Summarise({*rg}),
               "rclone: copy the tree back"});
    snprintf(label, sizeof label, "%s List %zu vs bare listing", name, n);
    Add(rows, {label, Summarise({Seconds(t1, t2)}), Summarise({*rl}),
               "rclone: lsf -R (names only)"});
    return true;
  }

 private:
  // Round r's order of the two sides (0 ours, 1 rclone): alternating, so a
  // drift of the machine's load falls on both alike. Round -1 is the warm-up.
  static std::vector<int> Order(int r) {
    if (r % 2 == 0) return {0, 1};
    return {1, 0};
  }
  // Does the tree at `dir` hold exactly the set's objects, byte for byte?
  static bool SameTree(const ObjectSet& set, const std::string& dir) {
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) ++files;
    }
    if (files != set.refs.size()) return false;
    for (size_t i = 0; i < set.refs.size(); ++i) {
      std::string got = peers::ReadFile(dir + "/" + RelPath(set.refs[i]));
      if (got.size() != set.data[i].size() ||
          std::memcmp(got.data(), set.data[i].data(), got.size()) != 0)
        return false;
    }
    return true;
  }
  static void Add(std::vector<Row>* rows, Row row) {
    PrintRow(stderr, row);
    rows->push_back(std::move(row));
  }
  static std::string MiBps(double mib, const Figure& ours, const Figure& rc) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.0f vs %.0f MiB/s", mib / ours.median,
             mib / rc.median);
    return buf;
  }
  static bool Fail(const char* name, const std::string& why) {
    fprintf(stderr, "%s: %s\n", name, why.c_str());
    return false;
  }

 public:
  static void PrintRow(FILE* f, const Row& r) {
    char ours[64], rc[64];
    snprintf(ours, sizeof ours, "%.3f [%.3f-%.3f]", r.ours.median, r.ours.lo,
             r.ours.hi);
    snprintf(rc, sizeof rc, "%.3f [%.3f-%.3f]", r.rclone.median, r.rclone.lo,
             r.rclone.hi);
    fprintf(f, "%-34s %3d %-22s %-22s %6.2f  %s\n", r.what.c_str(), r.ours.runs,
            ours, rc,
            r.rclone.median > 0 ? r.ours.median / r.rclone.median : 0.0,
            r.note.c_str());
  }

 private:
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
    fprintf(stderr, "load: %s\n", LoadAverage().c_str());
  }
  g_servers.reset();

  printf("\n%-34s %3s %-22s %-22s %6s\n", "operation (loopback, sequential)",
         "n", "ours s [range]", "rclone s [range]", "ratio");
  for (const auto& r : rows) Comparison::PrintRow(stdout, r);
  printf(
      "\nMedian and range of n paired rounds, the order alternating, after a "
      "warm-up round. Ours: in-process library calls (connect included, no "
      "process start); rclone: whole processes with --transfers 1 "
      "--checkers 1, its start and login included (first row). Every byte "
      "and name each side got back was compared with the objects put. "
      "ratio = ours/rclone; below 1 ours is faster. Load: %s\n",
      LoadAverage().c_str());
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
      o.list_objects = std::max(0, std::atoi(v.c_str()));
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
