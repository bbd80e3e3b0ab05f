// What the program says about itself without doing any work: the combined
// command catalogue of every registered tree, normalised into one form, the
// unified help over it (text, markdown or one JSON envelope) and the
// capabilities document an agent reads before it sends requests.
#ifndef TESSARINE_TESSARINE_CLI_HELP_H_
#define TESSARINE_TESSARINE_CLI_HELP_H_

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/command/descriptor.h"
#include "tessarine/cli/routes.h"

namespace tessarine::cli {

// The merged catalogue: the search descriptors first, then every registered
// tree's in catalogue order, normalised, with the document's metadata
// (request schema, exit and error codes, per-tree notes). `search_metadata`
// is the search tree's own capability record without "commands"; its keys
// are kept unless this document sets the same key.
internal::command::Catalog CombinedCapabilities(
    std::vector<internal::command::Descriptor> search,
    const std::map<std::string, internal::command::RawJSON>& search_metadata,
    const Invocation& invocation);

// The whole program's descriptors, built from static tables only: no
// configuration, store, daemon or attached service is read.
std::vector<internal::command::Descriptor> OfflineCommands(
    const Invocation& invocation);

// Each descriptor normalised in place: validation levels and the search
// tree's global options, backup effects and examples, boolean defaults
// "false" and the built-in help option. Option lists are copied first.
void NormalizeCommands(std::vector<internal::command::Descriptor>& commands);

// The descriptor `help completion` describes; not part of the catalogue.
internal::command::Descriptor CompletionDescriptor();

// Help for a canonical command line (it may begin with "help"): one
// command, a group or the whole program, as text, markdown or one JSON
// envelope. Usage failures go through the interaction in `ctx`. Returns the
// exit code.
int UnifiedHelp(const base::Context& ctx, std::span<const std::string> args,
                std::span<const internal::command::Descriptor> commands,
                std::ostream& out, std::ostream& err);

}  // namespace tessarine::cli

#endif  // TESSARINE_TESSARINE_CLI_HELP_H_
