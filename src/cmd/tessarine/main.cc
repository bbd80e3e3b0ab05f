// The tessarine program: runs one command line inside the process's root
// cancellation scope and exits with the command's exit code.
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
