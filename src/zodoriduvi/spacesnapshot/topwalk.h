// How Reader::Top walks a directory below the snapshot root: through the
// snapshot-wide ranking, keeping what lies below the directory, or through
// the directory's own entries. Both give the same pages and cursors; by
// default a directory walks itself when it is small beside the snapshot.
// The choice is process-wide and exists for tests and benchmarks.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TOPWALK_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TOPWALK_H_

#include <cstdint>

namespace zodoriduvi::spacesnapshot {

enum class TopWalk { kAuto, kRanking, kSubtree };

void SetTopWalk(TopWalk w);
// Top pages the subtree walk has served in this process.
uint64_t SubtreeTopPages();

// Directories with at most this many entries below them always walk
// themselves.
inline constexpr uint64_t kSubtreeWalkEntries = 4096;

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TOPWALK_H_
