#include "reduvoduvi/cli/web.h"

#include "base/strings.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"

namespace reduvoduvi::cli {

CommonFlags WebCommonFlags(const WebConfig& c) {
  CommonFlags f;
  f.target = c.target;
  f.target_supplied = c.target_supplied;
  f.repository_name = c.repository;
  f.repository_supplied = !c.repository.empty();
  f.config_dir = c.config_dir;
  return f;
}

base::Result<bool> CheckWebConfig(const WebConfig& c) {
  if (c.target_supplied && base::TrimSpace(c.target).empty()) {
    return base::Fail(UsageError("backup target cannot be empty"));
  }
  if (!c.target.empty() || !c.repository.empty()) return true;
  if (c.source_supplied || !c.revision.empty()) {
    return base::Fail(
        UsageError("backup source/revision requires --backup-target or "
                   "--backup-repository"));
  }
  return false;
}

WebFailureReport WebFailure(const base::Error& err) {
  Classification c = ClassifyError(err);
  WebFailureReport r;
  r.exit_code = internal::clicontract::ExitCodeFor(c.code);
  r.code = std::move(c.code);
  r.message = std::move(c.message);
  r.details = std::move(c.details);
  return r;
}

}  // namespace reduvoduvi::cli
