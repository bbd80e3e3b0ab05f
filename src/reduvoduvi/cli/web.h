// The backup settings of `tessarine serve` and how their failures are
// reported. Opening the browsing session itself needs the runtime facade
// and the revision browser of the backup services; until they are in this
// build, CheckWebConfig makes the checks that need neither.
#ifndef TESSARINE_REDUVODUVI_CLI_WEB_H_
#define TESSARINE_REDUVODUVI_CLI_WEB_H_

#include <map>
#include <string>

#include "base/error.h"
#include "reduvoduvi/cli/flags.h"

namespace reduvoduvi::cli {

// The --backup-* options of serve.
struct WebConfig {
  std::string target;      // --backup-target
  std::string repository;  // --backup-repository
  std::string config_dir;  // --backup-config-dir
  std::string source_id;   // --backup-source-id
  std::string revision;    // --backup-revision ("latest" or an ID)
  bool target_supplied = false;
  bool source_supplied = false;
};

// The common options the backup commands would have parsed.
CommonFlags WebCommonFlags(const WebConfig& c);

// True when the settings name a repository (a session is wanted), false
// when serve runs without backup browsing; or the "usage" refusal for an
// empty target or a source/revision without a repository.
base::Result<bool> CheckWebConfig(const WebConfig& c);

// How serve reports a failure of its backup preparation.
struct WebFailureReport {
  std::string code;
  std::string message;
  std::map<std::string, std::string> details;
  int exit_code = 10;
};
WebFailureReport WebFailure(const base::Error& err);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_WEB_H_
