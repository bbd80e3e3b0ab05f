// Help for the search tree, as JSON or aligned text, and the tree's
// descriptors for the program shell's merged catalogue.
#ifndef TESSARINE_ZODORIDUVI_CLI_HELP_H_
#define TESSARINE_ZODORIDUVI_CLI_HELP_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/descriptor.h"
#include "zodoriduvi/cli/catalog.h"

namespace zodoriduvi::cli {

// The answer of `help`. JSON: "usage", "requested", "commands",
// "globalOptions", "globalOptionDetails", "examples" (left out when empty),
// "notes".
struct HelpResult {
  std::string program;  // not written
  std::string usage;
  std::string requested;
  std::vector<CommandSpec> commands;  // described rows
  std::vector<std::string> global_options;
  std::vector<OptionHelp> global_option_details;
  std::vector<HelpExample> examples;
  std::vector<std::string> notes;
};

void WriteJson(base::JsonWriter& w, const HelpResult& h);

// A catalogue row completed with its documentation, usage, option details,
// per-command adjustments and the capacity notes.
CommandSpec DescribeCommand(const CommandSpec& row);

// `help WORDS...` (the request's positional words). With words that name no
// command the result is still built and returned beside the usage error.
base::Error HelpCommand(const Request& r, std::string_view program,
                        HelpResult* out);

// The text form of a help result.
void HumanHelp(std::string* out, const HelpResult& h);
void WriteHelpOptions(std::string* out, std::string_view title,
                      const std::vector<OptionHelp>& options);
void WriteHelpExamples(std::string* out,
                       const std::vector<HelpExample>& examples,
                       std::string_view program);

// A described row as a framework descriptor under `command_name`.
internal::command::Descriptor DescribeForCatalog(std::string_view command_name,
                                                 const CommandSpec& row);
// Every published row as a descriptor; an empty name keeps "vevezuza".
std::vector<internal::command::Descriptor> CommandCatalog(
    std::string_view command_name, std::string_view version);
// The global options as framework options.
std::vector<internal::command::Option> GlobalOptionDetails();

// A capabilities manifest (a JSON object) with the caller's command name in
// the usage texts of its "commands" rows; unchanged without a name.
base::Result<std::string> PresentCapabilities(const base::Context& ctx,
                                              std::string_view manifest);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_HELP_H_
