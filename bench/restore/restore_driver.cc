// Restores the newest revision of a repository written by backup_driver
// (same key material) into a fresh directory with the restore engine and
// the local writer, and prints one JSON line: time, throughput, files,
// time to first byte, peak RSS. With a third argument it instead times
// downloads through the browsing handler: four at once, 1 MiB windows.
//
//   restore_driver REPO_DIR TARGET_DIR
//   restore_driver REPO_DIR - download PATH
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../common/peak_rss.h"
#include "reduvoduvi/application/browser.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/browsehttp/handler.h"
#include "reduvoduvi/restore/local_writer.h"

namespace {

using namespace reduvoduvi;

// One set-up serves two measurements: main builds a runtime over the local store with fixed key
// bytes, takes the first listed revision, and lets the argument count choose the path. The
// download path runs four threads through one shared handler, each with its own CountingWriter,
// which counts body bytes and drops them, so no output file is written. The other path runs one
// export into a local writer, and its progress callback supplies the first-byte time.
class CountingWriter final : public browsehttp::ResponseWriter {
 public:
  browsehttp::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  // The empty error reports success for every chunk, so the writer itself never ends a download
  // early.
  base::Error Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  void Abort() override { aborted = true; }
  uint64_t bytes = 0;
  bool aborted = false;

 private:
  browsehttp::Header h_;
};

}  // namespace

int main(int argc, char** argv) {
  // argc includes the program name: two arguments give 3, the download form gives 5, and 4 ends in
  // the usage text.
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr,
                 "usage: restore_driver REPO_DIR TARGET_DIR\n"
                 "       restore_driver REPO_DIR - download PATH\n");
    return 2;
  }
  auto store = blobstore::NewLocalStore(argv[1]);
  application::Config cfg;
  cfg.repo_id = "bench";
  cfg.writer_client_id = "bench-restore";
  // These must equal the keys the repository was written with.
  cfg.crypto_material.chunk_key = std::vector<uint8_t>(32, 0x41);
  cfg.crypto_material.chunk_nonce = std::vector<uint8_t>(32, 0x42);
  cfg.crypto_material.object_id_key = std::vector<uint8_t>(32, 0x43);
  cfg.crypto_material.key_id = 1;
  cfg.object_id_key = cfg.crypto_material.object_id_key;
  cfg.path_encryption_mode = "path-index-v1";
  auto rt = application::Runtime::New({store}, cfg);
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().Message().c_str());
    return 1;
  }
  auto list = (*rt)->ListRevisions({});
  // Rejecting an empty list here is what makes front() below valid.
  if (!list || list->empty()) {
    std::fprintf(stderr, "no revision\n");
    return 1;
  }
  std::string rev = list->front().record.revision_id;
  if (argc == 5) {
    auto browser = std::make_shared<application::Browser>(*rt);
    browsehttp::Handler h(browser, {.repo_id = "bench"});
    // One slot per thread, sized before any starts, so the threads write separate elements without
    // a lock.
    std::vector<uint64_t> got(4);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      // i is copied because the loop changes it while threads run; the rest is captured by
      // reference and outlives them through the joins.
      ts.emplace_back([&, i] {
        browsehttp::Request r;
        r.method = "GET";
        r.path = "/file";
        // PATH is inserted as given, so characters special in a query string must arrive already
        // encoded.
        r.raw_query = "revision=" + rev + "&path=" + argv[4];
        CountingWriter w;
        h.ServeHTTP(w, r);
        got[i] = w.bytes;
      });
    }
    // Joining first makes got complete and lets the time cover the slowest download.
    for (auto& t : ts) t.join();
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    uint64_t total = got[0] + got[1] + got[2] + got[3];
    std::printf(
        "{\"tool\":\"handler\",\"downloads\":4,\"bytes\":%llu,"
        "\"seconds\":%.3f,\"mbPerSecond\":%.1f,\"peakRssMiB\":%.1f}\n",
        static_cast<unsigned long long>(total), secs,
        static_cast<double>(total) / 1e6 / secs, bench::PeakMiB());
    return 0;
  }
  bench::ResetPeak();
  auto start = std::chrono::steady_clock::now();
  // Stays -1, and is printed as -1.000, when no event reports restored bytes.
  double first_byte = -1;
  application::ExportRequest req;
  req.revision_id = rev;
  req.writer = std::make_shared<restore::LocalFSWriter>(argv[2]);
  req.enable_restore_pin = true;
  req.progress = [&](const base::Context&, const restore::ProgressEvent& e) {
    // Only the first event with a nonzero count passes; later ones find first_byte already set.
    if (first_byte < 0 && e.restored_bytes > 0) {
      first_byte = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    }
  };
  restore::Outcome out = (*rt)->Export({}, req);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (out.error) {
    std::fprintf(stderr, "restore failed: %s\n", out.error.Message().c_str());
    return 1;
  }
  // Decimal megabytes: 500,000,000 bytes in 2 s prints 250.0.
  double mb = static_cast<double>(out.result.restored_bytes) / 1e6;
  std::printf(
      "{\"tool\":\"tessarine\",\"seconds\":%.3f,\"bytes\":%llu,\"files\":%llu,"
      "\"mbPerSecond\":%.1f,\"filesPerSecond\":%.0f,\"firstByteSeconds\":%.3f,"
      "\"peakRssMiB\":%.1f}\n",
      secs, static_cast<unsigned long long>(out.result.restored_bytes),
      static_cast<unsigned long long>(out.result.restored_files), mb / secs,
      static_cast<double>(out.result.restored_files) / secs, first_byte,
      bench::PeakMiB());
  return 0;
}
