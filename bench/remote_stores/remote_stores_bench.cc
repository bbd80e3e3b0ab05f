// Put and get of 4 MiB objects and List of 10,000 objects on loopback, for
// the SFTP store (real sshd) and the WebDAV store (real Apache, HTTPS). Run
// beside compare_rclone.sh, which times rclone against the same kind of
// servers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "peers/peers.h"
#include "reduvoduvi/blobstore/sftp/sftp_store.h"
#include "reduvoduvi/blobstore/webdav/webdav_store.h"

namespace {

using namespace reduvoduvi::blobstore;

struct Servers {
  std::unique_ptr<tess::peers::SshdPeer> sshd;
  std::unique_ptr<tess::peers::ApachePeer> apache;
  Servers() {
    std::string why;
    sshd = tess::peers::SshdPeer::Start(&why);
    if (!sshd) fprintf(stderr, "sshd: %s\n", why.c_str());
    apache = tess::peers::ApachePeer::Start(&why);
    if (!apache) fprintf(stderr, "apache2: %s\n", why.c_str());
  }
};
Servers& Env() {
  static Servers* s = new Servers();
  return *s;
}

std::shared_ptr<BlobStore> MakeStore(bool sftp_store) {
  if (sftp_store) {
    auto* p = Env().sshd.get();
    if (!p) return nullptr;
    std::string kh = p->dir() + "/bench_known_hosts";
    tess::peers::WriteFile(kh, p->KnownHostsLine() + "\n");
    auto c = std::make_shared<sftp::ClientConfig>();
    c->User = p->user();
    c->PrivateKeyPath = p->client_key_path();
    c->HostKeyCallback = sftp::KnownHostsCallback(kh);
    auto s = sftp::NewStore({.Address = p->address(), .Root = p->NewRepoDir(),
                             .SSHConfig = c, .Retry = sftp::CommandLineRetry()});
    return s ? *s : nullptr;
  }
  auto* p = Env().apache.get();
  if (!p) return nullptr;
  auto s = webdav::NewStoreWithOptions(
      "https://127.0.0.1:" + std::to_string(p->https_port()) + p->NewRepoPath(),
      {.CAFile = p->ca().ca_cert});
  return s ? *s : nullptr;
}

std::vector<uint8_t> Payload(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7919) >> 3);
  return v;
}

void BM_Put4MiB(benchmark::State& state) {
  auto store = MakeStore(state.range(0) == 0);
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  uint64_t seed = 0;
  for (auto _ : state) {
    auto data = Payload(4 << 20, ++seed);
    auto ref = *NewObjectRef(kKindData, std::string_view("bench"), data);
    if (auto err = PutBytes(ctx, *store, ref, data)) return state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

void BM_Get4MiB(benchmark::State& state) {
  auto store = MakeStore(state.range(0) == 0);
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  auto data = Payload(4 << 20, 1);
  auto ref = *NewObjectRef(kKindData, std::string_view("bench"), data);
  if (auto err = PutBytes(ctx, *store, ref, data)) return state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    auto got = GetBytes(ctx, *store, ref);
    if (!got) return state.SkipWithError(got.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

void BM_List10000(benchmark::State& state) {
  auto store = MakeStore(state.range(0) == 0);
  if (!store) return state.SkipWithError("server did not start");
  base::Context ctx;
  for (int i = 0; i < 10000; ++i) {
    auto data = Payload(64, static_cast<uint64_t>(i));
    auto ref = *NewObjectRef(kKindMetablock, std::string_view("bench"), data);
    if (auto err = PutBytes(ctx, *store, ref, data)) return state.SkipWithError(err.Message().c_str());
  }
  auto* lister = AsInterface<ObjectLister>(store.get());
  for (auto _ : state) {
    auto refs = lister->List(ctx, kKindMetablock);
    if (!refs || refs->size() != 10000) return state.SkipWithError("listing failed");
  }
}

// Argument 0: SFTP, 1: WebDAV over HTTPS.
BENCHMARK(BM_Put4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get4MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
