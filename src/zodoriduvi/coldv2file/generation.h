// The cold half of a library generation, built in the one order the index
// store follows: the cold index from the ordered walk (with the directory
// sizes and the name accelerators its options ask for), then the timeline,
// then the cleanup lists. The caller then opens the snapshot for its
// statistics and creates the empty hot delta store beside it.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_GENERATION_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_GENERATION_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "walker/walk.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

// The options the index store builds with: directory sizes and every name
// accelerator (postings only where a sample finds them worth it).
SnapshotBuildOptions DefaultGenerationOptions();

// BuildSnapshotFromWalk, BuildTimelineIndex and BuildCleanupIndexes (run
// size 65536) into `dir`; the first failure is returned and later steps do
// not run.
base::Error BuildColdGeneration(const base::Context& ctx,
                                const std::string& dir,
                                walker::DirectorySource& source,
                                std::string_view root,
                                const SnapshotBuildOptions& options,
                                BuildReport* report = nullptr);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_GENERATION_H_
