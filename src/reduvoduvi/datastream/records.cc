/*
 * Tallies captured files, split by the reset flag, and forced flushes; a null stats pointer turns
 * counting off.
 */
#include "reduvoduvi/datastream/records.h"

namespace reduvoduvi::datastream {

void SegmentationStats::RecordFile(SegmentationStats* s, uint64_t threshold,
                                   bool reset, uint64_t bytes) {
  if (s == nullptr) return;
  // Overwritten, not summed, so it holds the threshold of the latest call.
  s->large_file_threshold_bytes = threshold;
  if (reset) {
    s->reset_files++;
    s->reset_bytes += bytes;
  } else {
    s->continuous_files++;
    s->continuous_bytes += bytes;
  }
}

void SegmentationStats::RecordForcedFlush(SegmentationStats* s) {
  if (s != nullptr) s->forced_flushes++;
}

}  // namespace reduvoduvi::datastream
