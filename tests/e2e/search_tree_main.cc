// A stand-in for the program shell, for the end-to-end tests of the search
// command tree: it does what the shell does for the default namespace (the
// root scope ending on SIGINT/SIGTERM, leading global options moved behind
// the command, the interaction record over the arguments and the tree's
// catalogue) and runs the tree. Not installed.
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/invocation.h"

int main(int argc, char** argv) {
  constexpr const char* kName = "tessarine";
  constexpr const char* kVersion = "v0.2.0";
  base::SignalScope root;
  std::vector<std::string> args(argv + 1, argv + argc);
  args = zodoriduvi::cli::ReorderLeadingGlobals(args);
  base::Context ctx = internal::command::WithInteraction(
      root.ctx(), args, zodoriduvi::cli::CommandCatalog(kName, kVersion),
      std::cout, std::cerr);
  int code = zodoriduvi::cli::RunWithOptions(ctx, args, std::cout, std::cerr,
                                             kName, kVersion);
  std::cout.flush();
  return code;
}
