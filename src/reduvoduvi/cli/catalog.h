// Everything that describes the backup tree to people and agents: leaf
// descriptors with safety, effects and validation, plain-text help, the
// markdown reference, and the check that a command line names a leaf.
#ifndef TESSARINE_REDUVODUVI_CLI_CATALOG_H_
#define TESSARINE_REDUVODUVI_CLI_CATALOG_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "reduvoduvi/cli/tree.h"

namespace reduvoduvi::cli {

// The leaf descriptors in tree order, under the scope's invocation names;
// the interaction record of the scope adds examples, effects, per-command
// validation and the help option.
std::vector<::internal::command::Descriptor> CommandCatalogFor(
    const base::Context& ctx);

// The same over a fresh scope holding only these names.
std::vector<::internal::command::Descriptor> CommandCatalog(
    std::string_view agent_command_name, std::string_view command_name,
    std::string_view version, std::string_view executable);

// The validation of a path without the leading "reduvoduvi ".
::internal::command::Validation ValidationFor(std::string_view path);
// The validation used where no per-command one applies.
::internal::command::Validation StructureValidation();
// The six-key effects map of a path without the leading "reduvoduvi ".
std::map<std::string, bool> EffectsFor(std::string_view path);

// The words of a help request, when argv is one.
struct HelpRequest {
  bool is_help = false;
  std::vector<std::string> words;
};
HelpRequest HelpPath(std::span<const std::string> argv);

// The help text of the node the words name ("unknown command path %q").
base::Result<std::string> RenderCommandHelp(std::span<const std::string> words);
// The markdown reference of the whole tree.
std::string RenderCatalogMarkdown();

// The child name of `node` closest to `word` (distance below 3), or "".
std::string SuggestSubcommand(const CommandNode& node, std::string_view word);
// Levenshtein distance over bytes.
int EditDistance(std::string_view a, std::string_view b);

// Nil when argv starts with a complete leaf path; else a "usage" error.
base::Error ValidateExecutionPath(const base::Context& ctx,
                                  std::span<const std::string> argv);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_CATALOG_H_
