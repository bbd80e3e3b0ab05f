// The local commands that work on one library's index without a name
// query: ls, timeline, the indexed space top and space summary, doctor,
// index repair and library remove.
#ifndef TESSARINE_ZODORIDUVI_CLI_BROWSE_H_
#define TESSARINE_ZODORIDUVI_CLI_BROWSE_H_

#include <ostream>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::cli {

// The timeline options as a timeline request; the scope is left empty.
base::Result<service::TimelineRequest> TimelineRequestOf(const Request& r);

base::Result<CommandResult> BrowseCommand(const base::Context& ctx,
                                          std::ostream& out, std::ostream& err,
                                          const Request& r,
                                          const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_BROWSE_H_
