// The cold half of a library generation: the cold index from the ordered
// walk (with the directory sizes and the name accelerators its options ask
// for), the timeline and the cleanup lists. The caller then opens the
// snapshot for its statistics and creates the empty hot delta store beside
// it.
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

// The files of BuildSnapshotFromWalk, BuildTimelineIndex and
// BuildCleanupIndexes (run size 65536) into `dir`, byte for byte, with one
// manifest write at the end instead of one per step: after the walk, the
// timeline, the cleanup lists and each name accelerator are built on
// threads of their own. The first failure cancels the rest and is returned
// once every thread has ended; the files the build created are then
// removed and no manifest is written.
base::Error BuildColdGeneration(const base::Context& ctx,
                                const std::string& dir,
                                walker::DirectorySource& source,
                                std::string_view root,
                                const SnapshotBuildOptions& options,
                                BuildReport* report = nullptr);

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_GENERATION_H_
