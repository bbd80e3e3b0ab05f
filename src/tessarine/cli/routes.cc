#include "tessarine/cli/routes.h"

#include <string>
#include <utility>

#include "internal/command/exitcodes.h"
#include "internal/command/output.h"
#include "zodoriduvi/cli/invocation.h"

namespace tessarine::cli {

namespace cmd = internal::command;

int Failure(const base::Context& ctx, std::string_view command,
            std::string_view code, std::string_view message, int exit_code) {
  cmd::Failure f;
  f.command = std::string(command);
  f.fallback = exit_code;
  f.error.code = std::string(code);
  f.error.message = std::string(message);
  return cmd::WriteFailure(ctx, f);
}

Handler NotAvailable(std::string what) {
  return [what = std::move(what)](const base::Context& ctx,
                                  std::span<const std::string>, std::ostream&,
                                  std::ostream&, const Invocation&) {
    return Failure(ctx, "tessarine " + what, "unsupported",
                   "tessarine " + what + " is not available in this build", 3);
  };
}

Handler SearchTreeHandler() {
  return [](const base::Context& ctx, std::span<const std::string> args,
            std::ostream& out, std::ostream& err, const Invocation& inv) {
    return zodoriduvi::cli::RunWithOptions(ctx, args, out, err, "tessarine",
                                           inv.version);
  };
}

const std::vector<Route>& Routes() {
  // Trees register here, one row each.
  static const std::vector<Route> routes = {
      {.words = {"docker"},
       .pass = Pass::kWholeList,
       .run = NotAvailable("docker")},
      {.words = {"serve"}, .run = NotAvailable("serve")},
      {.words = {"backup", "reduvoduvi"},
       .pass = Pass::kBackupWords,
       .run = NotAvailable("backup")},
      {.words = {"completion"},
       .yields_to_help = true,
       .run = NotAvailable("completion")},
      // Until the merged capabilities document and the program-wide agent
      // router exist, the search tree (the only tree of this build) answers
      // its own capabilities and agent requests.
      {.words = {"agent"},
       .second_words = {"validate", "execute"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = SearchTreeHandler()},
      {.words = {"capabilities"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = SearchTreeHandler()},
      {.words = {"agent"},
       .second_words = {"manifest"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = SearchTreeHandler()},
  };
  return routes;
}

}  // namespace tessarine::cli
