// Load test of the web server on loopback: 100 idle keep-alive connections
// held open while C busy keep-alive connections request /api/capabilities
// (through the guard and the token check) and a static page for a fixed
// time each. Prints requests per second, p50/p99/max latency and the fewest
// answers any one busy connection got (a starved connection shows as 0).
//
//   httpserve_load [seconds-per-run]   (default 5; runs C = 64 and 256)
//   IO_THREADS=N sets the server's I/O threads (default 2).
//   httpserve_load SECONDS PORT PATH   loads a server already listening on
//       127.0.0.1:PORT (the whole `tessarine serve` process, for wrk.sh)
//       with the same runs, requesting /api/capabilities and PATH with the
//       bearer token of $TOKEN; the idle connections request PATH.
// Raise the descriptor limit first (ulimit -n 4096): 356 client and as
// many server sockets are open at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserve/test_client.h"
#include "tessarine/httpserve/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using internal::httpserve::testing::Raw;
using internal::httpserve::testing::TestConn;

std::string kToken = "bench-token-0123456789abcdefghij";

struct Result {
  std::vector<double> latencies_ms;
  int64_t answers = 0;
  bool failed = false;
};

Result Client(int port, const std::string& host, const std::string& target,
              Clock::time_point end) {
  Result r;
  TestConn c;
  if (!c.Connect(port)) {
    r.failed = true;
    return r;
  }
  const std::string req =
      Raw("GET", target, host, "Authorization: Bearer " + kToken + "\r\n");
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    if (!c.Send(req)) {
      r.failed = true;
      break;
    }
    auto res = c.Read();
    if (!res || res->status != 200) {
      r.failed = true;
      break;
    }
    r.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++r.answers;
  }
  return r;
}

void Run(int port, const std::string& host, int conns, const char* target,
         double seconds) {
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  std::vector<std::future<Result>> fs;
  for (int i = 0; i < conns; ++i) {
    fs.push_back(std::async(std::launch::async, Client, port, host,
                            std::string(target), end));
  }
  std::vector<double> all;
  int64_t total = 0, fewest = -1;
  int failed = 0;
  for (auto& f : fs) {
    Result r = f.get();
    total += r.answers;
    fewest = fewest < 0 ? r.answers : std::min(fewest, r.answers);
    failed += r.failed ? 1 : 0;
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1,
                                      static_cast<size_t>(p * all.size()))];
  };
  std::printf(
      "%-18s conns=%-4d rps=%-9.0f p50=%.2fms p99=%.2fms max=%.2fms "
      "fewest=%lld failed=%d\n",
      target, conns, static_cast<double>(total) / seconds, pct(0.50), pct(0.99),
      all.empty() ? 0.0 : all.back(), static_cast<long long>(fewest), failed);
}

}  // namespace

// The runs against a server of another process; 0 when every connection
// answered throughout.
int External(double seconds, int port, const std::string& page) {
  if (const char* t = std::getenv("TOKEN")) kToken = t;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<TestConn> idle(100);
  const std::string req =
      Raw("GET", page, host, "Authorization: Bearer " + kToken + "\r\n");
  for (TestConn& c : idle) {
    if (!c.Connect(port) || !c.Send(req) || !c.Read()) {
      std::fprintf(stderr, "idle connection failed\n");
      return 1;
    }
  }
  std::printf("100 idle keep-alive connections held open; %.1fs per run\n",
              seconds);
  for (int conns : {64, 256}) {
    Run(port, host, conns, "/api/capabilities", seconds);
    Run(port, host, conns, page.c_str(), seconds);
  }
  int answered = 0;
  for (TestConn& c : idle) {
    auto res = c.Send(req) ? c.Read() : std::nullopt;
    if (res && res->status == 200) ++answered;
  }
  std::printf("idle connections still answering: %d of 100\n", answered);
  return answered == 100 ? 0 : 1;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (argc == 4) return External(seconds, std::atoi(argv[2]), argv[3]);
  tessarine::httpserve::Options o;
  o.token = kToken;
  const std::string page(16 * 1024, 'x');
  o.assets = [&page](tessarine::httpserve::Response& w,
                     const tessarine::httpserve::Request&) {
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    w.body = page;
  };
  o.assets_never_block = true;
  auto server = tessarine::httpserve::Server::New(base::Context(), o);
  if (!server) return 1;
  auto listener = internal::httpserve::Listener::Listen("127.0.0.1:0");
  if (!listener) return 1;
  int port = listener->port();
  std::string host = listener->Addr();
  auto done = std::async(std::launch::async, [&] {
    internal::httpserve::ServeOptions so;
    if (const char* n = std::getenv("IO_THREADS")) so.io_threads = std::atoi(n);
    return (*server)->Serve(*listener, so);
  });

  std::vector<TestConn> idle(100);
  for (TestConn& c : idle) {
    if (!c.Connect(port) || !c.Send(Raw("GET", "/space.html", host)) ||
        !c.Read()) {
      std::fprintf(stderr, "idle connection failed\n");
      return 1;
    }
  }
  std::printf("100 idle keep-alive connections held open; %.1fs per run\n",
              seconds);
  for (int conns : {64, 256}) {
    Run(port, host, conns, "/api/capabilities", seconds);
    Run(port, host, conns, "/space.html", seconds);
  }
  (*server)->Close();
  base::Error err = done.get();
  return err ? 1 : 0;
}
