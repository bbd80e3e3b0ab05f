// Where the name filter and postings hook into the build and the open of a
// cold index.
#include "zodoriduvi/coldv2file/plans.h"
#include "zodoriduvi/coldv2file/postings.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

base::Error BuildNameAccelerators(const base::Context& ctx,
                                  const std::string& dir,
                                  const SearchBuildOptions& options,
                                  base::Env* env) {
  return BuildRequestedNameAccelerators(ctx, dir, options, env);
}

void OpenNameAccelerators(Snapshot& snapshot) {
  snapshot.set_search_state(NameSearchState::Open(snapshot));
}

}  // namespace zodoriduvi::coldv2file
