// The dispatch table of the shell: every command tree (and every handler of
// the shell's own) plugs in here by one row, so a new tree never needs an
// edit of the dispatch logic.
#ifndef TESSARINE_TESSARINE_CLI_ROUTES_H_
#define TESSARINE_TESSARINE_CLI_ROUTES_H_

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/command/descriptor.h"
#include "internal/command/request.h"

namespace tessarine::cli {

// How the program presents itself to a tree.
struct Invocation {
  std::string_view version;     // "v0.2.0"
  std::string_view executable;  // argument 0
};

// Which words of the command line a route's handler receives.
enum class Pass {
  kWholeList,    // every word, the route's own words included
  kAfterWords,   // the words after the route's own words
  kBackupWords,  // after the first word, but "run ..." as "backup run ..."
};

using Handler = std::function<int(
    const base::Context& ctx, std::span<const std::string> args,
    std::ostream& out, std::ostream& err, const Invocation& invocation)>;
using CatalogSource = std::function<std::vector<internal::command::Descriptor>(
    const Invocation& invocation)>;
using MetadataSource =
    std::function<std::map<std::string, internal::command::RawJSON>(
        const Invocation& invocation)>;

// An agent request on its way to the tree that its first word names.
struct AgentInput {
  std::vector<std::string> outer;  // "agent", "validate|execute", options
  std::string command;             // "agent validate" or "agent execute"
  std::string timeout;             // the outer --timeout, or empty
  internal::command::AgentRequest request;  // canonical argv
  bool validate_only() const { return command == "agent validate"; }
  // An outer "--json" or "--json=true".
  bool json() const;
};
using AgentHandler = std::function<int(
    const base::Context& ctx, const AgentInput& input, std::ostream& out,
    std::ostream& err, const Invocation& invocation)>;

struct Route {
  // The first word, and the words that mean the same ("reduvoduvi").
  std::vector<std::string> words;
  // When not empty, the route applies only when the second word is one of
  // these, and that word also belongs to the route.
  std::vector<std::string> second_words;
  // The shell's own handlers step aside when the command line carries a
  // help flag anywhere ("--help", "-h", also "=true"); the search tree then
  // answers it.
  bool yields_to_help = false;
  Pass pass = Pass::kAfterWords;
  Handler run;
  // The route's commands for the offline catalogue; none when empty.
  CatalogSource catalog;
  // The domain of those commands ("backup", "tessarine", "docker"), and
  // their place in the catalogue after the search tree's (ascending).
  std::string domain;
  int catalog_order = 0;
  // The tree's own capability metadata, kept under `metadata_key` in the
  // capabilities document; none when empty.
  MetadataSource metadata;
  std::string metadata_key;
  // How the tree validates one of its commands (its name after the tree's
  // word); the catalogue keeps the descriptor's own when empty.
  std::function<internal::command::Validation(std::string_view sub)>
      validation_for;
  // Agent requests whose first word is one of `words`; the search tree
  // takes them when empty.
  AgentHandler agent;
};

// The table, in match order; the first matching row wins and a command line
// that matches none goes to the search tree.
const std::vector<Route>& Routes();

// The row that takes a command line (canonical words, leading globals moved
// behind the command), or nullptr when the search tree takes it.
const Route* FindRoute(std::span<const std::string> args);

// The words the row's handler receives for `args`.
std::vector<std::string> WordsFor(const Route& r,
                                  std::span<const std::string> args);

// A handler for a tree that this build does not carry: it reports the
// framework's "unsupported" code naming `what`.
Handler NotAvailable(std::string what);

// The handler of `tessarine backup ...`: the backup tree under the names
// "tessarine" and "tessarine backup".
Handler BackupTreeHandler();
// The backup tree's commands for the offline catalogue, named as the
// combined catalogue names them ("backup repo add").
std::vector<internal::command::Descriptor> BackupTreeCatalog(
    const Invocation& invocation);

// A handler that runs the search tree over the words it is given.
Handler SearchTreeHandler();

// Reports one failure of the shell through the command framework (machine
// mode from the interaction's arguments) and returns its exit code.
// `machine` forces machine mode also when the interaction would not;
// `details` (raw JSON) go into the error as its details.
int Failure(const base::Context& ctx, std::string_view command,
            std::string_view code, std::string_view message, int exit_code,
            bool machine = false,
            std::optional<std::string> details = std::nullopt);

// The route that takes agent requests whose first word is `word`, or
// nullptr when the search tree takes them.
const Route* AgentRoute(std::string_view word);

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_ROUTES_H_
