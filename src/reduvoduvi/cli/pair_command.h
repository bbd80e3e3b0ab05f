// `backup pair connect`: a repository profile from a one-time pairing code.
#ifndef TESSARINE_REDUVODUVI_CLI_PAIR_COMMAND_H_
#define TESSARINE_REDUVODUVI_CLI_PAIR_COMMAND_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

base::Result<CommandResult> ExecutePair(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_PAIR_COMMAND_H_
