/*
 * Takes one command line from raw words to an exit code. Run moves leading global options back,
 * rewrites the namespace words and sets up a context whose command catalogue is built on demand;
 * then it turns away the moved "serve" forms, answers help requests and leaves the rest to
 * RunCommand. RunCommand asks the route table for a handler and falls back to the search tree. The
 * order matters, because each step expects the words in the form the one before left them.
 */
#include "tessarine/cli/run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/command/output.h"
#include "tessarine/cli/help.h"
#include "tessarine/cli/routes.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/invocation.h"

namespace tessarine::cli {

namespace {

namespace cmd = internal::command;
namespace search = zodoriduvi::cli;

constexpr std::string_view kProgram = "tessarine";

// Words that ask for help when they stand before the first "--".
bool IsHelpRequest(std::string_view w) {
  // The markdown switches count as help too. Whole words are compared, so "--help=false" is no
  // request.
  return w == "-h" || w == "--help" || w == "--help=true" ||
         w == "--markdown" || w == "--markdown=true";
}

int RunSearchTree(const base::Context& ctx, std::span<const std::string> args,
                  std::ostream& out, std::ostream& err,
                  std::string_view version) {
  return search::RunWithOptions(ctx, args, out, err, kProgram, version);
}

int RunCommand(const base::Context& ctx, std::span<const std::string> input,
               std::ostream& out, std::ostream& err,
               const Invocation& invocation) {
  // Dropping a namespace word can bring a global option to the front, as in "vevezuza --config c
  // index", so the words are reordered again before the first one picks the route.
  std::vector<std::string> args = search::ReorderLeadingGlobals(input);
  if (args.empty()) args.push_back("help");
  if (const Route* r = FindRoute(args)) {
    std::vector<std::string> words = WordsFor(*r, args);
    return r->run(ctx, words, out, err, invocation);
  }
  // CanonicalNamespace drops one such word only, so "vevezuza vevezuza index" still arrives with
  // one, which is taken off here.
  if (args[0] == "vevezuza") {
    return RunSearchTree(ctx, std::span(args).subspan(1), out, err,
                         invocation.version);
  }
  return RunSearchTree(ctx, args, out, err, invocation.version);
}

}  // namespace

std::vector<std::string> CanonicalNamespace(std::span<const std::string> in) {
  std::vector<std::string> args(in.begin(), in.end());
  // Index of the namespace word: 1 behind a leading "help", otherwise 0.
  size_t h = !args.empty() && args[0] == "help" ? 1 : 0;
  // Covers an empty line and "help" alone; after this the word at h exists.
  if (args.size() <= h) return args;
  // Comes before the other rules, because they look for "backup" only: "reduvoduvi help plan" can
  // then become "help backup plan".
  if (args[h] == "reduvoduvi") args[h] = "backup";
  if (h == 0 && args.size() >= 2 && args[0] == "backup" && args[1] == "help") {
    std::swap(args[0], args[1]);
    // The namespace word now stands behind "help", and the rules below must look there.
    h = 1;
  }
  // The length is tested before the following word is read. A lone "vevezuza" leaves an empty
  // list, which Run turns into "help".
  if (args.size() > h && args[h] == "vevezuza" &&
      (args.size() == h + 1 || args[h + 1] != "serve")) {
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(h));
  }
  // The size is read afresh, since the rule above may have removed a word: "vevezuza backup backup
  // run" ends as "backup run".
  if (args.size() >= h + 3 && args[h] == "backup" && args[h + 1] == "backup" &&
      args[h + 2] == "run") {
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(h + 1));
  }
  return args;
}

int Run(const base::Context& parent, std::span<const std::string> input,
        std::ostream& out, std::ostream& err, std::string_view version,
        std::string_view executable) {
  std::vector<std::string> args =
      CanonicalNamespace(search::ReorderLeadingGlobals(input));
  if (args.empty()) args.push_back("help");
  const Invocation invocation{version, executable};
  // The catalogue of every tree is built only when help or a failure asks
  // for it: a command that succeeds never pays for it.
  base::Context ctx = cmd::WithLazyInteraction(
      parent, args, [invocation] { return OfflineCommands(invocation); }, out,
      err);
  auto commands = [&ctx]() -> const std::vector<cmd::Descriptor>& {
    return cmd::InteractionOf(ctx)->catalog->Get();
  };

  std::span<const std::string> rest(args);
  // Leaves "help" out of the test, so "help backup serve" and "backup serve" get the same answer.
  // The rest may be empty, hence the size check.
  if (rest[0] == "help") rest = rest.subspan(1);
  if (rest.size() >= 2 && (rest[0] == "backup" || rest[0] == "vevezuza") &&
      rest[1] == "serve") {
    return Failure(ctx, kProgram, "usage",
                   "serve moved to tessarine serve; use tessarine serve "
                   "--help and --backup-target/--backup-repository for "
                   "backup browsing",
                   cmd::kExitUsage);
  }
  if (args[0] == "help") return UnifiedHelp(ctx, args, commands(), out, err);
  for (const std::string& w : args) {
    // A help word behind "--" is not answered here and goes on to RunCommand.
    if (w == "--") break;
    if (IsHelpRequest(w)) return UnifiedHelp(ctx, args, commands(), out, err);
  }
  return RunCommand(ctx, args, out, err, invocation);
}

}  // namespace tessarine::cli
