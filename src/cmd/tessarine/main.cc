// The tessarine program: runs one command line inside the process's root
// cancellation scope and exits with the command's exit code.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/trim.h"
#include "tessarine/cli/run.h"
#include "zodoriduvi/cli/storage.h"

namespace {

// The version text every tree reports.
constexpr const char* kVersion = "v0.2.0";

// glibc's allocator reads its tunables once, before main. A backup run
// builds and drops large numbers of small records (the quick index, the
// walk's entries, the metadata writer's pending entries), so its memory is
// mostly pages touched for the first time, and on a virtual machine each
// first touch of a 4 KiB page is a costly fault: in an unchanged re-backup
// they took about a third of the CPU time. With glibc.malloc.hugetlb=1 the
// allocator advises transparent huge pages for its heap and large blocks,
// which halves those faults. So `backup run` starts itself once more with
// that tunable added (and goes on as it is if that fails).
void ExecWithHugePagesForBackupRun(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "backup" ||
      std::string_view(argv[2]) != "run") {
    return;
  }
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb=1";
  const char* env = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> had =
      env == nullptr ? std::nullopt : std::optional<std::string>(env);
  std::string tunables = had.value_or("");
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;
  if (!tunables.empty()) tunables += ':';
  tunables += kTunable;
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not restarted: run as is, with the environment as it was.
  if (!had) {
    ::unsetenv("GLIBC_TUNABLES");
  } else {
    ::setenv("GLIBC_TUNABLES", had->c_str(), 1);
  }
}

int Main(int argc, char** argv) {
  ExecWithHugePagesForBackupRun(argc, argv);
  // glibc's allocator hands the top of its heap back to the kernel whenever
  // 128 KiB lie free there, and serves every block over 128 KiB with a
  // fresh mapping, raising both limits only after freeing such a mapping.
  // A query's pages allocate and free a few hundred KiB each, so a command
  // grew and trimmed its heap hundreds of times and faulted the same pages
  // in again each time: over half of a broad query's CPU time. Fixed limits
  // keep those blocks on the heap; a long-running server still returns
  // anything beyond 16 MiB of free heap top.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  base::SetTrimThreshold(16 << 20);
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
