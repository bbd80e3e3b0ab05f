// Test helper: scans one directory and prints the result, so that tests can
// run a scan as another user (through setpriv) or in another process.
//
//   scan_helper DIR [TEMPDIR]
//
// Prints the directory result's JSON on the first line, the scan's error
// text (empty without one) on the second, then one line per finished
// directory record: "<complete 0|1> <logical> <attributed> <path>", and
// exits 0.
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/json_writer.h"
#include "zodoriduvi/disk/scan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_helper DIR [TEMPDIR]\n");
    return 2;
  }
  zodoriduvi::disk::SpaceOptions o;
  o.root = argv[1];
  if (argc > 2) o.temp_dir = argv[2];
  std::string finished;
  o.observe = [&](const zodoriduvi::disk::SpaceRecord& rec) {
    if (rec.directory_finished) {
      finished += std::to_string(rec.complete ? 1 : 0) + " " +
                  std::to_string(rec.logical_bytes) + " " +
                  std::to_string(rec.attributed_bytes) + " " + rec.path + "\n";
    }
    return base::Error();
  };
  zodoriduvi::disk::DirectorySpaceResult r;
  base::Error err =
      zodoriduvi::disk::ScanDirectorySpace(base::Context(), o, &r);
  base::Result<std::string> json = base::MarshalJson(r);
  if (!json) {
    std::fprintf(stderr, "%s\n", json.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n%s\n%s", json->c_str(), err ? err.Message().c_str() : "",
              finished.c_str());
  return 0;
}
