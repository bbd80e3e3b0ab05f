// The first-format cold records that carry an item record: one timeline hit
// and one listed child.
#ifndef TESSARINE_ZODORIDUVI_COLD_ITEM_RECORDS_H_
#define TESSARINE_ZODORIDUVI_COLD_ITEM_RECORDS_H_

#include <cstdint>
#include <string>

#include "zodoriduvi/codec/codec.h"

namespace zodoriduvi::cold {

// One hit of the first-format cold timeline.
struct TimelineCandidate {
  uint64_t item_index = 0;
  std::string path;       // result path
  uint64_t mod_time = 0;  // the item's modification time
  codec::ItemRecord item;
};

// One entry of a first-format cold listing; a directory's size may be its
// recursive total in item.file_size where the listing says so.
struct DirEntry {
  uint64_t index = 0;  // item index
  std::string path;    // result path
  codec::ItemRecord item;
};

}  // namespace zodoriduvi::cold

#endif  // TESSARINE_ZODORIDUVI_COLD_ITEM_RECORDS_H_
