// Seams where the name filter and name postings hook into the build and the
// open of a cold index. They build and open nothing yet.
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

base::Error BuildNameAccelerators(const base::Context& ctx,
                                  const std::string& dir,
                                  const SearchBuildOptions& options) {
  (void)dir;
  (void)options;
  return ctx.Err();
}

void OpenNameAccelerators(Snapshot& snapshot) { (void)snapshot; }

}  // namespace zodoriduvi::coldv2file
