// `backup run`: one new revision of one source directory in one repository.
// The dispatcher reaches it through ExecuteBackup; `plan run` calls
// RunBackupCommand with its fixed words and reads the result record.
#ifndef TESSARINE_REDUVODUVI_CLI_BACKUP_COMMAND_H_
#define TESSARINE_REDUVODUVI_CLI_BACKUP_COMMAND_H_

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

// The answer of one run. A validation run has only `prepared` set.
struct BackupRunResult {
  bool prepared = false;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  uint64_t changed_files = 0;
  int64_t reused_files = 0;
  int64_t chunk_count = 0;
  bool quick_index_hit = false;
  // Failures after the revision was published (the legacy profile update):
  // the run still succeeded, so they are reported here, never as an error.
  std::vector<std::string> warnings;

  // {"prepared":true}, or the result object; "warnings" only when any.
  CommandResult ToResult() const;
};

// The words after "backup" ("run", then options). Progress lines and the
// text of each warning go to `diag`.
base::Result<BackupRunResult> RunBackupCommand(
    const base::Context& ctx, std::span<const std::string> words,
    std::ostream& diag);

// The dispatcher's handler: RunBackupCommand as a result value.
base::Result<CommandResult> ExecuteBackup(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_BACKUP_COMMAND_H_
