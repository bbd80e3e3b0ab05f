/*
 * Turns the backup settings of the web server into an open browsing session, or into no session
 * when they name no repository. The settings are checked first, then mapped to common options,
 * which drive repository resolution, the runtime and the layout inspection in that order. Failures
 * travel back as errors, and WebFailure turns one into a code, message and exit code.
 */
#include "reduvoduvi/cli/web.h"

#include "base/strings.h"
#include "reduvoduvi/cli/errors.h"
#include "reduvoduvi/cli/internal/clicontract/clicontract.h"
#include "reduvoduvi/cli/layout.h"
#include "reduvoduvi/cli/targets.h"

namespace reduvoduvi::cli {

CommonFlags WebCommonFlags(const WebConfig& c) {
  CommonFlags f;
  f.target = c.target;
  f.target_supplied = c.target_supplied;
  f.repository_name = c.repository;
  // Derived from the text, so an empty repository name counts as not given; the target carries its
  // own supplied flag.
  f.repository_supplied = !c.repository.empty();
  f.config_dir = c.config_dir;
  return f;
}

base::Result<bool> CheckWebConfig(const WebConfig& c) {
  // Comes first, so a blank target is refused even when a repository is named.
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

base::Result<std::optional<application::BrowserSession>> PrepareWebSession(
    const base::Context& ctx, const WebConfig& c) {
  return PrepareWebSessionWithOptions(ctx, c, {});
}

base::Result<std::optional<application::BrowserSession>>
PrepareWebSessionWithOptions(const base::Context& ctx, const WebConfig& c,
                             application::BrowserOptions options) {
  auto wanted = CheckWebConfig(c);
  if (!wanted) return base::Fail(wanted.error());
  // Leaves before anything is resolved or opened.
  if (!*wanted) return std::optional<application::BrowserSession>();
  CommonFlags common = WebCommonFlags(c);
  if (base::Error err = ResolveCommonRepository(common)) {
    return base::Fail(err);
  }
  auto opened = OpenRuntimeForCommon(ctx, "tessarine-web", common);
  if (opened.error) return base::Fail(opened.error);
  // Reads are pinned only where the layout lets this process write the pin
  // records; an inspection that fails leaves downloads unpinned.
  bool protect = false;
  if (auto target = TargetFromCommon(common)) {
    LayoutResult layout = InspectCommonLayout(common, *target);
    protect = !layout.err && layout.report.write_allowed;
  }
  std::optional<std::string> source;
  // An absent source stays distinct from one supplied as an empty string.
  if (c.source_supplied) source = c.source_id;
  auto session = application::NewBrowserSession(
      ctx, opened.runtime, source, c.revision, protect, std::move(options));
  if (!session) {
    // The runtime is already open here and must be closed; its close error is dropped so that the
    // session's error is the one reported.
    base::IgnoreError(opened.runtime->Close());
    return base::Fail(session.error());
  }
  return std::optional<application::BrowserSession>(std::move(*session));
}

WebFailureReport WebFailure(const base::Error& err) {
  Classification c = ClassifyError(err);
  WebFailureReport r;
  // Reads the code before the next line moves it out of c.
  r.exit_code = internal::clicontract::ExitCodeFor(c.code);
  r.code = std::move(c.code);
  r.message = std::move(c.message);
  r.details = std::move(c.details);
  return r;
}

}  // namespace reduvoduvi::cli
