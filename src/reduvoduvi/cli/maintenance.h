// The repository maintenance commands (check, scrub plan|run, gc
// plan|mark|finalize) and the confirmation tokens that guard every
// destructive step of the backup tree (revision delete uses them too).
#ifndef TESSARINE_REDUVODUVI_CLI_MAINTENANCE_H_
#define TESSARINE_REDUVODUVI_CLI_MAINTENANCE_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

// What a token binds; each kind hashes its own label, so a token of one
// kind never confirms another.
enum class TokenKind {
  kRevisionDeletion,  // fields: repo ID, revision ID
  kMark,              // fields: repo ID, revision IDs joined with ","
  kFinalize,          // fields: repo ID, "<would finalize>:<max obj>:<max b>"
};

// 24 lowercase hex digits: the first 12 bytes of SHA-256 over the kind's
// label followed, per field, by one zero byte and the field's bytes. It is
// no secret; it proves that the confirming command names the reviewed plan.
std::string ConfirmationToken(TokenKind kind,
                              std::span<const std::string> fields);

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
