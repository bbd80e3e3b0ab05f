// The first-format libraries as the multi-library layer serves them: the
// legacy cold snapshot, hot store and overlay behind the small interfaces of
// shard.h.
#ifndef TESSARINE_ZODORIDUVI_MULTILIB_V1_SHARD_H_
#define TESSARINE_ZODORIDUVI_MULTILIB_V1_SHARD_H_

#include "zodoriduvi/multilib/shard.h"

namespace zodoriduvi::multilib {

// Openers over the legacy readers: the cold snapshot read whole from its
// directory, the hot store opened read-write (created when missing), and
// the overlay of the two.
FirstFormatOpeners LegacyFirstFormatOpeners();

}  // namespace zodoriduvi::multilib

#endif  // TESSARINE_ZODORIDUVI_MULTILIB_V1_SHARD_H_
