#include "zodoriduvi/coldv2file/generation.h"

#include "zodoriduvi/coldv2file/cleanup.h"
#include "zodoriduvi/coldv2file/timeline.h"

namespace zodoriduvi::coldv2file {

SnapshotBuildOptions DefaultGenerationOptions() {
  SnapshotBuildOptions o;
  o.dir_sizes = SpaceDirSizeBuildOptions{};
  o.accelerators = SearchBuildOptions{true, true, true};
  return o;
}

base::Error BuildColdGeneration(const base::Context& ctx,
                                const std::string& dir,
                                walker::DirectorySource& source,
                                std::string_view root,
                                const SnapshotBuildOptions& options,
                                BuildReport* report) {
  if (base::Error e =
          BuildSnapshotFromWalk(ctx, dir, source, root, options, report)) {
    return e;
  }
  if (base::Error e = ctx.Err()) return e;
  base::Env* env = options.env != nullptr ? options.env : base::DefaultEnv();
  if (base::Error e = BuildTimelineIndex(dir, 0, env)) return e;
  if (base::Error e = ctx.Err()) return e;
  return BuildCleanupIndexes(dir, 0, env);
}

}  // namespace zodoriduvi::coldv2file
