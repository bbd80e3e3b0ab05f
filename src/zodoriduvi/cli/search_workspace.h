// The search workspace of the configured tree (its index store, target and
// attached instances) and the `workspace` commands that answer the web
// API's strict JSON requests from the command line.
#ifndef TESSARINE_ZODORIDUVI_CLI_SEARCH_WORKSPACE_H_
#define TESSARINE_ZODORIDUVI_CLI_SEARCH_WORKSPACE_H_

#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/searchapp/records.h"

namespace zodoriduvi::cli {

// The start-up additions of the workspace commands to the command table.
void AddWorkspaceCatalogue(Catalogue& t);

// The owner targets a workspace offers: each configured instance by name
// (by id when unnamed), then the effective target when it is an owner
// target not listed yet.
std::vector<std::string> OwnerTargets(const EffectiveConfig& c);

// A workspace over copies of the configuration and the command line; no
// input or output happens here. `root` and `selected_disk` are empty for
// the workspace commands.
searchapp::Workspace NewConfiguredSearchWorkspace(
    const std::string& root, const std::string& selected_disk,
    const EffectiveConfig& c, const Request& r);

// `workspace locations`, `workspace plan` and `workspace query`.
base::Result<CommandResult> WorkspaceCommand(const base::Context& ctx,
                                             std::ostream& out,
                                             std::ostream& err,
                                             const Request& r,
                                             const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_SEARCH_WORKSPACE_H_
