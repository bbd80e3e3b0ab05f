/*
 * Holds the table of command trees and decides which row takes a command line. A caller asks
 * FindRoute for the row, WordsFor for the words its handler should see, and then calls the row's
 * handler; a null row sends the line to the search tree. The handlers are thin adapters that hand
 * each tree its program names and the version from the Invocation. The same rows supply the
 * offline catalogue, the capability metadata and the agent handlers, so the order and content of
 * the table affect more than dispatch.
 */
#include "tessarine/cli/routes.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/command/exitcodes.h"
#include "internal/command/output.h"
#include "reduvoduvi/cli/shell.h"
#include "tessarine/cli/agent.h"
#include "tessarine/cli/completion.h"
#include "tessarine/cli/docker.h"
#include "tessarine/cli/serve.h"
#include "zodoriduvi/cli/invocation.h"

namespace tessarine::cli {

namespace cmd = internal::command;

// Compares whole words of the outer command line only: "--json=false" does not count, and neither
// does a "--json" inside the request's own argv.
bool AgentInput::json() const {
  for (const std::string& w : outer) {
    if (w == "--json" || w == "--json=true") return true;
  }
  return false;
}

// The views are copied into the failure, and the exit code goes in as its fallback. Callers must
// return what WriteFailure gives back, not the code they passed.
int Failure(const base::Context& ctx, std::string_view command,
            std::string_view code, std::string_view message, int exit_code,
            bool machine, std::optional<std::string> details) {
  cmd::Failure f;
  f.machine = machine;
  f.command = std::string(command);
  f.fallback = exit_code;
  f.error.code = std::string(code);
  f.error.message = std::string(message);
  f.error.details = std::move(details);
  return cmd::WriteFailure(ctx, f);
}

Handler NotAvailable(std::string what) {
  // The closure owns its copy of the text, because the handler is stored and called long after the
  // caller's string may be gone. With "x" it reports the command "tessarine x" and exit code 3.
  return [what = std::move(what)](const base::Context& ctx,
                                  std::span<const std::string>, std::ostream&,
                                  std::ostream&, const Invocation&) {
    return Failure(ctx, "tessarine " + what, "unsupported",
                   "tessarine " + what + " is not available in this build", 3);
  };
}

Handler SearchTreeHandler() {
  // The search tree is told the program name and version; the executable path is not passed on.
  return [](const base::Context& ctx, std::span<const std::string> args,
            std::ostream& out, std::ostream& err, const Invocation& inv) {
    return zodoriduvi::cli::RunWithOptions(ctx, args, out, err, "tessarine",
                                           inv.version);
  };
}

Handler BackupTreeHandler() {
  return [](const base::Context& ctx, std::span<const std::string> args,
            std::ostream& out, std::ostream& err, const Invocation& inv) {
    // The tree gets both its program name and the prefix of its commands, the same pair that
    // BackupTreeCatalog uses, so catalogue and running commands agree on names.
    return reduvoduvi::cli::Run(ctx, args, out, err, "tessarine",
                                "tessarine backup", inv.version,
                                inv.executable);
  };
}

std::vector<internal::command::Descriptor> BackupTreeCatalog(
    const Invocation& inv) {
  std::vector<internal::command::Descriptor> commands =
      reduvoduvi::cli::CommandCatalog("tessarine", "tessarine backup",
                                      inv.version, inv.executable);
  // In the combined catalogue a command is named by the words after the
  // program name ("backup repo add", "backup run").
  for (auto& d : commands) {
    // The prefix is 10 characters with its space: "tessarine backup run" becomes "backup run". A
    // path without the prefix keeps the name the tree gave it.
    if (d.path.starts_with("tessarine ")) d.name = d.path.substr(10);
  }
  return commands;
}

namespace {

// A help flag anywhere in the list, also after "--".
bool HasHelpFlag(std::span<const std::string> args) {
  // Only these four spellings count; "--help=false" is an ordinary word here.
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    return w == "--help" || w == "-h" || w == "--help=true" || w == "-h=true";
  });
}

bool Contains(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool Matches(const Route& r, std::span<const std::string> args) {
  // The empty test has to come first, since the first word is read right after it.
  if (args.empty() || !Contains(r.words, args[0])) return false;
  if (r.second_words.empty()) return true;
  // A row with second words needs both to match, so "agent" alone or "agent list" matches no row
  // and goes to the search tree.
  return args.size() >= 2 && Contains(r.second_words, args[1]);
}

}  // namespace

const Route* FindRoute(std::span<const std::string> args) {
  for (const Route& r : Routes()) {
    // A row that does not match passes the line on to the next one, whereas the first match ends
    // the search in either case below.
    if (!Matches(r, args)) continue;
    // A row whose condition fails hands the line to the search tree, which
    // answers its help.
    if (r.yields_to_help && HasHelpFlag(args)) return nullptr;
    return &r;
  }
  return nullptr;
}

std::vector<std::string> WordsFor(const Route& r,
                                  std::span<const std::string> args) {
  switch (r.pass) {
    case Pass::kWholeList:
      return {args.begin(), args.end()};
    case Pass::kAfterWords: {
      // The minimum keeps the start inside the list when the line is shorter than the route's own
      // words.
      size_t n =
          std::min(args.size(), r.second_words.empty() ? size_t{1} : size_t{2});
      return {args.begin() + static_cast<std::ptrdiff_t>(n), args.end()};
    }
    case Pass::kBackupWords: {
      // Needs at least one word, which holds for lines that FindRoute matched to a row.
      std::vector<std::string> words(args.begin() + 1, args.end());
      // Only the first remaining word is looked at: "backup run --json" is passed as "backup run
      // --json", "backup repo list" as "repo list", and "backup plan run" as "plan run".
      if (!words.empty() && words[0] == "run") {
        words.insert(words.begin(), "backup");
      }
      return words;
    }
  }
  // Each enumerator returns inside the switch; this gives the function a value on the path after
  // it.
  return {};
}

const Route* AgentRoute(std::string_view word) {
  // Rows without an agent handler are skipped, so a request for "completion" gives null although
  // the word has a row.
  for (const Route& r : Routes()) {
    if (r.agent && Contains(r.words, word)) return &r;
  }
  return nullptr;
}

// The table is built once, on the first call, and lives until the program ends, so pointers from
// FindRoute and AgentRoute stay valid. The two "agent" rows have different second words, so their
// order does not matter; a new row that shares words with an older one must be placed with care,
// as the first match wins.
const std::vector<Route>& Routes() {
  // Trees register here, one row each.
  static const std::vector<Route> routes = {
      {.words = {"docker"},
       .pass = Pass::kWholeList,
       .run =
           [](const base::Context& ctx, std::span<const std::string> args,
              std::ostream& out, std::ostream& err, const Invocation&) {
             return RunDocker(ctx, args, out, err, nullptr, false, nullptr);
           },
       .catalog = [](const Invocation&) { return DockerCommands(); },
       .domain = "docker",
       .catalog_order = 3,
       .agent = AgentDocker},
      {.words = {"serve"},
       .run =
           [](const base::Context& ctx, std::span<const std::string> args,
              std::ostream& out, std::ostream& err, const Invocation&) {
             return RunServe(ctx, args, out, err, /*force_json=*/false);
           },
       .catalog =
           [](const Invocation&) {
             return std::vector<internal::command::Descriptor>{
                 ServeDescriptor()};
           },
       .domain = "tessarine",
       .catalog_order = 2,
       .agent = AgentServe},
      {.words = {"backup", "reduvoduvi"},
       .pass = Pass::kBackupWords,
       .run = BackupTreeHandler(),
       .catalog = BackupTreeCatalog,
       .domain = "backup",
       .catalog_order = 1,
       .metadata =
           [](const Invocation& inv) {
             // Builds the tree's whole catalogue and keeps only the metadata; the commands come
             // from the catalogue source above.
             return reduvoduvi::cli::Catalog("tessarine", "tessarine backup",
                                             inv.version, inv.executable)
                 .metadata;
           },
       .metadata_key = "backup",
       .validation_for = reduvoduvi::cli::ValidationFor,
       .agent = BackupAgent([](const base::Context& ctx,
                               std::span<const std::string> words,
                               bool validate_only, bool json, std::ostream& out,
                               std::ostream& err, const Invocation& inv) {
         // Uses the same names, version and executable as BackupTreeHandler, so a request from an
         // agent runs under the same identity as a typed command.
         return reduvoduvi::cli::RunAgentArgs(
             ctx, words, validate_only, json, out, err, "tessarine",
             "tessarine backup", inv.version, inv.executable);
       })},
      {.words = {"completion"}, .yields_to_help = true, .run = Completion},
      {.words = {"agent"},
       .second_words = {"validate", "execute"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = Agent},
      {.words = {"capabilities"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = CapabilitiesDocument},
      {.words = {"agent"},
       .second_words = {"manifest"},
       .yields_to_help = true,
       .pass = Pass::kWholeList,
       .run = CapabilitiesDocument},
  };
  return routes;
}

}  // namespace tessarine::cli
