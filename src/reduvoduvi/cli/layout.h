// Layout safety of the command side: a repository never lies inside the
// tree backed up into it, never contains it, and never nests in or around
// another repository. Every mutating command checks before it writes; a
// refusal is the "unsafe_repository_layout" coded error with the report.
#ifndef TESSARINE_REDUVODUVI_CLI_LAYOUT_H_
#define TESSARINE_REDUVODUVI_CLI_LAYOUT_H_

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/flags.h"
#include "reduvoduvi/cli/internal/userconfig/userconfig.h"
#include "reduvoduvi/cli/run.h"
#include "reduvoduvi/cli/targets.h"
#include "reduvoduvi/layoutguard/layoutguard.h"
#include "reduvoduvi/repositorymarker/marker.h"

namespace reduvoduvi::cli {

base::Result<repositorymarker::Identity> ReadLocalIdentity(
    std::string_view path);
// {"state": "existing"|"empty"|"non-repository-existing", "repoID"?,
// "target"}.
base::Result<CommandResult> ProbeLocalRepository(std::string_view path);
base::Result<CommandResult> ProbeRepository(const base::Context& ctx,
                                            RepositoryStore store,
                                            const RepositoryTarget& target);
base::Error InspectEmptyOrRepository(std::string_view path);
base::Error RejectNestedPaths(std::string_view source,
                              std::string_view repository);
base::Error RejectRepositorySourceRoot(std::string_view source);

struct LayoutResult {
  layoutguard::Report report;
  base::Error err;
};
LayoutResult InspectTargetLayout(const RepositoryTarget& target);
layoutguard::RelationResult CompareRepositoryTargets(
    const RepositoryTarget& first, const RepositoryTarget& second);
LayoutResult InspectCommonLayout(const CommonFlags& common,
                                 const RepositoryTarget& target);
base::Error RequireSafeRepositoryMutation(const RepositoryTarget& target);
base::Error RequireSafeCommonMutation(const CommonFlags& common);
base::Error ValidateRepositoryProfileLayout(
    const std::map<std::string, internal::userconfig::Repository>& repositories,
    const RepositoryTarget& target);
base::Result<CommandResult> WithCommonLayout(const CommandResult& result,
                                             const CommonFlags& common,
                                             const RepositoryTarget& target);
base::Error UnsafeRepositoryLayoutError(const layoutguard::Report& report);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_LAYOUT_H_
