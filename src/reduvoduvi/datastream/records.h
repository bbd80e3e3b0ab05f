// The records the content-defined stream writer hands out: one cut data
// chunk, one captured file's chunk ranges, and the counters and settings
// that a backup run passes through the writer.
#ifndef TESSARINE_REDUVODUVI_DATASTREAM_RECORDS_H_
#define TESSARINE_REDUVODUVI_DATASTREAM_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/capture/capture.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::datastream {

struct DataChunk {
  format::ObjectID id;  // equal to chunk_id when made
  format::ChunkID chunk_id;
  format::Hash32 hash;  // BLAKE3-256 of the plain bytes
  uint64_t plain_size = 0;
  std::vector<uint8_t> bytes;  // kept only on request
  uint64_t offset = 0;         // first byte's position in the stream
  bool operator==(const DataChunk&) const = default;
};

struct FileExtentRecord {
  uint64_t ordinal = 0;
  std::string path;
  uint64_t size = 0;  // captured size for "normal"/"captured_with_warning"
  format::Hash32 content_hash;
  uint8_t backup_state = 0;
  uint8_t warning_kind = 0;
  std::string capture_warning_kind;
  std::string status;
  base::Error err;
  uint64_t captured_size = 0;
  std::vector<capture::CapturedExtent> captured_extents;
  std::vector<format::InlineExtentV1> extents;
  // The capture's own view of the file (its second stat after a clean
  // read). The entry takes mode, owner and times from here, so the entry
  // describes exactly the bytes captured.
  capture::FileInfo info;
};

// Carried for the owner of the upload callback; the writer reads none.
struct UploadOptions {
  int max_concurrency = 0;
  uint64_t max_in_flight_bytes = 0;
  int queue_capacity = 0;
};

// Nanosecond counters; the writer adds to them atomically (std::atomic_ref).
struct Timing {
  int64_t capture_wall_nanos = 0;
  int64_t split_wall_nanos = 0;
  int64_t make_chunk_nanos = 0;
  int64_t upload_push_nanos = 0;
};

// Updated by the writer's calling task only.
struct SegmentationStats {
  uint64_t large_file_threshold_bytes = 0;
  uint64_t continuous_files = 0;
  uint64_t continuous_bytes = 0;
  uint64_t reset_files = 0;
  uint64_t reset_bytes = 0;
  uint64_t forced_flushes = 0;

  static void RecordFile(SegmentationStats* s, uint64_t threshold, bool reset,
                         uint64_t bytes);
  static void RecordForcedFlush(SegmentationStats* s);
};

struct Result {
  std::vector<metadata::Entry> entries;
  std::vector<DataChunk> chunks;
  std::map<format::ObjectID, std::vector<uint8_t>> objects;
  std::shared_ptr<capture::Ledger> ledger;
  Timing timing;
  SegmentationStats segmentation;
};

}  // namespace reduvoduvi::datastream

#endif  // TESSARINE_REDUVODUVI_DATASTREAM_RECORDS_H_
