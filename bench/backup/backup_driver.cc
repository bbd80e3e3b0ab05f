// Backs up one directory tree into a fresh encrypted local repository with
// the real backup run and prints one JSON line: time, throughput, files,
// peak RSS, repository bytes, and the splitter and encrypt+put rates.
//
//   backup_driver SOURCE_DIR REPO_DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "../common/peak_rss.h"
#include "reduvoduvi/blobstore/local_store.h"
#include "reduvoduvi/capture/local_source.h"
#include "reduvoduvi/repository/backup.h"

namespace {

// Adds the sizes of the regular files below dir and increments *files for each, so the caller must
// start that counter at zero. A symbolic link to a regular file counts with its target's size. The
// throwing filesystem calls are used, so a missing or unreadable directory ends the program with
// an exception.
uint64_t TreeBytes(const std::string& dir, uint64_t* files) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++*files;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backup_driver SOURCE_DIR REPO_DIR\n");
    return 2;
  }
  std::string src = argv[1], repo = argv[2];
  uint64_t files = 0;
  // Measured before the clock starts, so this walk adds nothing to the reported time; the total is
  // the numerator of each MB/s figure below.
  uint64_t bytes = TreeBytes(src, &files);
  auto store = reduvoduvi::blobstore::NewLocalStore(repo);
  reduvoduvi::repository::Options o;
  o.repo_id = "bench";
  o.source_id = "bench";
  o.writer_client_id = "bench";
  // Key material as an encrypted repository has it (derived keys, 32 bytes).
  o.crypto_material.chunk_key = std::vector<uint8_t>(32, 0x41);
  o.crypto_material.chunk_nonce = std::vector<uint8_t>(32, 0x42);
  o.crypto_material.object_id_key = std::vector<uint8_t>(32, 0x43);
  o.crypto_material.key_id = 1;
  o.path_encryption_mode = "path-index-v1";
  // Reset after the source walk, so that a higher peak reached there does not count towards the
  // backup.
  bench::ResetPeak();
  auto start = std::chrono::steady_clock::now();
  auto r = reduvoduvi::repository::BackupSourceRoots(
      {}, store.get(),
      std::make_shared<reduvoduvi::capture::LocalFileSource>(src), {}, o);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (!r) {
    std::fprintf(stderr, "backup failed: %s\n", r.error().Message().c_str());
    return 1;
  }
  uint64_t repo_bytes = 0, dummy = 0;
  repo_bytes = TreeBytes(repo, &dummy);
  const auto& in = r->instrumentation;
  // Decimal megabytes, unlike the MiB of the peak: 500,000,000 source bytes in 4 s print as 125.0
  // MB/s.
  double mb = static_cast<double>(bytes) / 1e6;
  double split_s = static_cast<double>(in.data_split_wall_nanos) / 1e9;
  double enc_put_s =
      static_cast<double>(in.encrypt_nanos + in.data_put_nanos) / 1e9;
  // A stage with no recorded time prints 0, because a division by zero would print inf, which is
  // not valid JSON.
  std::printf(
      "{\"tool\":\"tessarine\",\"seconds\":%.3f,\"sourceBytes\":%llu,"
      "\"files\":%llu,\"mbPerSecond\":%.1f,\"filesPerSecond\":%.0f,"
      "\"peakRssMiB\":%.1f,\"repoBytes\":%llu,\"splitterMBps\":%.1f,"
      "\"encryptPutMBps\":%.1f}\n",
      secs, static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(files), mb / secs,
      static_cast<double>(files) / secs, bench::PeakMiB(),
      static_cast<unsigned long long>(repo_bytes),
      split_s > 0 ? mb / split_s : 0, enc_put_s > 0 ? mb / enc_put_s : 0);
  // Sent to stderr so that stdout holds just the one JSON line.
  std::fprintf(stderr, "%s\n", in.Json().c_str());
  return 0;
}
