// The program shell: the one front door of `tessarine`. It canonicalises a
// command line (leading global options, namespace words), sends help
// requests to help, and dispatches on the first word into the command trees
// registered in the route table (routes.h).
#ifndef TESSARINE_TESSARINE_CLI_RUN_H_
#define TESSARINE_TESSARINE_CLI_RUN_H_

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tessarine::cli {

// Runs one command line (the words after the program name) on the calling
// thread and returns the process exit code. `version` is the program's
// version text, `executable` argument 0 exactly as the program was started.
int Run(const base::Context& ctx, std::span<const std::string> args,
        std::ostream& out, std::ostream& err, std::string_view version,
        std::string_view executable);

// The namespace rewrite rules, on a copy of `args`: "reduvoduvi" becomes
// "backup", "backup help X" becomes "help backup X", a leading "vevezuza"
// (also right after "help") is dropped unless "serve" follows it, and
// "backup backup run" becomes "backup run". The result may be empty.
std::vector<std::string> CanonicalNamespace(std::span<const std::string> args);

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_RUN_H_
