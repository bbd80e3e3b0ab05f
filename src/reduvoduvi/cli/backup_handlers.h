// The handlers of the repository, source, revision and restore commands
// (backup run has its own header, backup_command.h).
#ifndef TESSARINE_REDUVODUVI_CLI_BACKUP_HANDLERS_H_
#define TESSARINE_REDUVODUVI_CLI_BACKUP_HANDLERS_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

// Has the same signature as ExecuteBackup and the three handlers below, so one function type fits
// them all; a changed parameter here has to change in each of them.
base::Result<CommandResult> ExecuteRepo(const base::Context& ctx,
                                        std::span<const std::string> words,
                                        std::ostream& diag);
// The outcome is either a CommandResult or an error held in the Result, so test it before reading
// the value.
base::Result<CommandResult> ExecuteSource(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream& diag);
// The span owns nothing: the strings behind it must stay alive until the call returns.
base::Result<CommandResult> ExecuteRevision(const base::Context& ctx,
                                            std::span<const std::string> words,
                                            std::ostream& diag);
// Text written to diag stays apart from the returned CommandResult.
base::Result<CommandResult> ExecuteRestore(const base::Context& ctx,
                                           std::span<const std::string> words,
                                           std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_BACKUP_HANDLERS_H_
