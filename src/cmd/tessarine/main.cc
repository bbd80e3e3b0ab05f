// The tessarine program: runs one command line inside the process's root
// cancellation scope and exits with the command's exit code.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "tessarine/cli/run.h"
#include "zodoriduvi/cli/storage.h"

namespace {

// The version text every tree reports.
constexpr const char* kVersion = "v0.2.0";

int Main(int argc, char** argv) {
  // glibc's allocator hands the top of its heap back to the kernel whenever
  // 128 KiB lie free there, and serves every block over 128 KiB with a
  // fresh mapping, raising both limits only after freeing such a mapping.
  // A query's pages allocate and free a few hundred KiB each, so a command
  // grew and trimmed its heap hundreds of times and faulted the same pages
  // in again each time: over half of a broad query's CPU time. Fixed limits
  // keep those blocks on the heap; a long-running server still returns
  // anything beyond 16 MiB of free heap top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // SIGINT and SIGTERM cancel the scope; later ones are absorbed until the
  // scope is destroyed, after the command has wound down.
  base::SignalScope root;
  // Capacity commands and the configuration plan their storage through it.
  zodoriduvi::cli::InstallStoragePlanner();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = tessarine::cli::Run(root.ctx(), args, std::cout, std::cerr,
                                 kVersion, argc > 0 ? argv[0] : "");
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
