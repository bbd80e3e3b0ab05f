// The disk-usage scan as a whole process, for side-by-side timing with du,
// gdu, ncdu and duc (compare.sh), and the generator of the benchmark tree.
//
//   disk_scan_tool scan DIR        scan DIR, print the summary and figures
//   disk_scan_tool make-tree DIR   build the one-million-entry tree in DIR
//
// "scan" prints one line "allocated=<bytes> files=<n> dirs=<n> ..." whose
// allocated figure compare.sh checks against du -s -B1 -x.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/peak_rss.h"
#include "base/context.h"
#include "zodoriduvi/disk/scan.h"

namespace {

int Scan(const std::string& dir) {
  zodoriduvi::disk::SpaceOptions o;
  o.root = dir;
  uint64_t records = 0;
  o.observe = [&](const zodoriduvi::disk::SpaceRecord&) {
    ++records;
    return base::Error();
  };
  zodoriduvi::disk::DirectorySpaceResult r;
  auto t0 = std::chrono::steady_clock::now();
  base::Error err =
      zodoriduvi::disk::ScanDirectorySpace(base::Context(), o, &r);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  if (err) {
    std::fprintf(stderr, "scan: %s\n", err.Message().c_str());
    return 1;
  }
  const auto& s = r.result.summary;
  const auto& m = r.result.metrics;
  uint64_t entries = s.files + s.directories;
  std::printf(
      "allocated=%llu files=%llu dirs=%llu logical=%llu aliases=%llu "
      "records=%llu seconds=%.3f entries_per_sec=%.0f peak_rss_mib=%.1f "
      "ledger_reads=%llu ledger_writes=%llu working_peak_mib=%.1f "
      "complete=%d\n",
      (unsigned long long)s.allocated_bytes, (unsigned long long)s.files,
      (unsigned long long)s.directories, (unsigned long long)s.logical_bytes,
      (unsigned long long)s.hard_link_aliases, (unsigned long long)records,
      secs, entries / secs, bench::PeakMiB(),
      (unsigned long long)m.ledger_reads, (unsigned long long)m.ledger_writes,
      r.result.progress.memory.peak / 1048576.0, r.result.complete ? 1 : 0);
  return 0;
}

bool MakeDir(const std::string& p) {
  return mkdir(p.c_str(), 0755) == 0 || errno == EEXIST;
}

// 100 x 1000 directories of 8 entries, one directory of 100,000 files, and
// every 10th file a hard link to an earlier one: about one million
// entries. One file in 16 holds 1 KiB of data; the others are empty.
int MakeTree(const std::string& root) {
  if (!MakeDir(root)) {
    std::perror(root.c_str());
    return 1;
  }
  char data[1024];
  std::memset(data, 'x', sizeof data);
  uint64_t n = 0;
  std::string last_regular;
  auto file = [&](const std::string& p) -> bool {
    ++n;
    if (n % 10 == 0 && !last_regular.empty()) {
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
  for (int a = 0; a < 100; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    if (!MakeDir(da)) return 1;
    for (int b = 0; b < 1000; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      if (!MakeDir(db)) return 1;
      for (int c = 0; c < 8; ++c) {
        if (!file(db + "/file-" + std::to_string(c) + ".dat")) {
          std::perror(db.c_str());
          return 1;
        }
      }
    }
  }
  std::string huge = root + "/huge";
  if (!MakeDir(huge)) return 1;
  for (int i = 0; i < 100000; ++i) {
    if (!file(huge + "/entry-" + std::to_string(i))) {
      std::perror(huge.c_str());
      return 1;
    }
  }
  std::printf("made %s: %llu files, 100101 directories\n", root.c_str(),
              (unsigned long long)n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "scan") == 0) return Scan(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "make-tree") == 0) {
    return MakeTree(argv[2]);
  }
  std::fprintf(stderr, "usage: disk_scan_tool scan|make-tree DIR\n");
  return 2;
}
