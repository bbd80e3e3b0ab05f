// The backup settings of `tessarine serve`, the browsing session they open
// and how their failures are reported.
#ifndef TESSARINE_REDUVODUVI_CLI_WEB_H_
#define TESSARINE_REDUVODUVI_CLI_WEB_H_

#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/application/browser.h"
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

// Opens the browsing session of the settings, once, while serve prepares:
// the named repository or target resolved as the backup commands do, the
// runtime opened as "tessarine-web", downloads protected by a restore pin
// exactly when the target's layout allows writing. No session (and no
// error) when the settings name no repository. The caller owns the session
// and closes it when the server stops; a failure leaves nothing open.
base::Result<std::optional<application::BrowserSession>> PrepareWebSession(
    const base::Context& ctx, const WebConfig& c);
// The same with the browser's own settings (page cache, pin lifetimes).
base::Result<std::optional<application::BrowserSession>>
PrepareWebSessionWithOptions(const base::Context& ctx, const WebConfig& c,
                             application::BrowserOptions options);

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
