// The repository maintenance commands: check, scrub plan|run and gc
// plan|mark|finalize, whose destructive steps act only with the
// confirmation token (confirm.h) of the matching dry run or plan.
#ifndef TESSARINE_REDUVODUVI_CLI_MAINTENANCE_H_
#define TESSARINE_REDUVODUVI_CLI_MAINTENANCE_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

base::Result<CommandResult> ExecuteCheck(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream& diag);
base::Result<CommandResult> ExecuteScrub(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream& diag);
base::Result<CommandResult> ExecuteGC(const base::Context& ctx,
                                      std::span<const std::string> words,
                                      std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_MAINTENANCE_H_
