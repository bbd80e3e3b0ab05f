// The handlers this package carries itself (completion, config, agent).
#ifndef TESSARINE_REDUVODUVI_CLI_HANDLERS_H_
#define TESSARINE_REDUVODUVI_CLI_HANDLERS_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

// The three handlers declared here share one signature: a context, the words and a diagnostics
// stream go in, and a CommandResult or an error comes back. The words arrive as a span, which owns
// nothing, so the caller's strings must outlive the call.
base::Result<CommandResult> ExecuteCompletion(
    const base::Context& ctx, std::span<const std::string> words,
    std::ostream& diag);
base::Result<CommandResult> ExecuteConfig(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream& diag);
base::Result<CommandResult> ExecuteAgent(const base::Context& ctx,
                                         std::span<const std::string> words,
                                         std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_HANDLERS_H_
