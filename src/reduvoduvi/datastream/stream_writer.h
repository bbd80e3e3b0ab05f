// The content-defined stream writer of a backup run. The files of one run
// are laid end to end into one logical stream in capture order; a splitter
// task per segment cuts it into 1/4/16 MiB content-defined chunks, so small
// files share chunks with their neighbours while a file at or above the
// large-file threshold begins and ends a segment of its own. Each chunk
// goes to the upload callback as soon as it is cut (on the splitter task);
// each file's record goes to the extent sink, strictly in capture order, as
// soon as every byte of it lies in a finished chunk (on the caller's task).
#ifndef TESSARINE_REDUVODUVI_DATASTREAM_STREAM_WRITER_H_
#define TESSARINE_REDUVODUVI_DATASTREAM_STREAM_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/capture/capture.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/datastream/records.h"
#include "reduvoduvi/iobudget/iobudget.h"

namespace reduvoduvi::datastream {

extern const base::Sentinel
    kErrNilSource;  // "datastream stream writer: nil source"
extern const base::Sentinel kErrClosed;  // "datastream stream writer: closed"

// The built-in 32-character default key of chunk IDs. Only the default of
// a setting: used when asked for explicitly, never because a key is missing.
inline constexpr std::string_view kDefaultChunkObjectIDKey =
    "tessarine-datastream-chunk-idkey";
static_assert(kDefaultChunkObjectIDKey.size() == 32);

using ExtentSink =
    std::function<base::Error(const base::Context&, const FileExtentRecord&)>;
// Gets the full chunk, bytes included; may be called while the caller's
// task is blocked in the writer. It may take the chunk's bytes (move them
// out): the writer then makes no copy of its own, and the taker gives the
// buffer back to the writer's buffer pool when it is done, if there is one.
using ChunkUploader =
    std::function<base::Error(const base::Context&, DataChunk&)>;

struct Options {
  std::vector<uint8_t> object_id_key;
  bool use_built_in_object_id_key = false;
  uint32_t cdc_buffer_size = 0;
  uint64_t large_file_cdc_threshold_bytes = 0;  // 0: no large files
  capture::StreamOptions capture;
  bool retain_chunk_bytes = false;
  bool discard_chunk_bytes = false;
  Timing* timing = nullptr;
  SegmentationStats* segmentation = nullptr;

  bool IsLargeFileForCDC(uint64_t size) const {
    return large_file_cdc_threshold_bytes != 0 &&
           size >= large_file_cdc_threshold_bytes;
  }
};

struct StreamWriterConfig {
  Options data;
  UploadOptions upload_options;
  ExtentSink extent_sink;
  ChunkUploader upload;
  int max_pending_files = 0;       // 0: 128
  uint64_t max_pending_bytes = 0;  // 0: 64 MiB
  int copy_buffer_size = 0;        // below 1: 128 KiB
  // Where chunk bytes come from and go back to (none: fresh memory per
  // chunk). Must outlive the writer.
  iobudget::BufferPool* buffers = nullptr;
};

// The extents of the stream span [start, start+length) over chunks.
std::vector<format::InlineExtentV1> ExtentsForSpan(
    const std::vector<DataChunk>& chunks, uint64_t start, uint64_t length);

// A chunk record over plain bytes at a stream offset; its bytes are copied
// into `buffer` (reused when it has the room).
DataChunk MakeDataChunk(std::span<const uint8_t> key,
                        std::span<const uint8_t> bytes, uint64_t offset,
                        std::vector<uint8_t> buffer = {});

class StreamWriter {
 public:
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  base::Error CaptureFile(const base::Context& ctx, uint64_t ordinal,
                          std::string_view path, capture::FileSource* source);
  base::Error Flush(const base::Context& ctx);
  base::Error Close(const base::Context& ctx);

  struct Segment;
  struct StageBuffers;

 private:
  friend base::Result<std::unique_ptr<StreamWriter>> NewStreamWriter(
      StreamWriterConfig cfg);
  explicit StreamWriter(StreamWriterConfig cfg);
  base::Error Writable(const base::Context& ctx) const;
  base::Error EndSegment(const base::Context& ctx);

  StreamWriterConfig cfg_;
  std::vector<uint8_t> key_;
  // Declared before the segment: a segment hands its buffers back here
  // when it goes.
  std::unique_ptr<StageBuffers> stage_;
  std::unique_ptr<Segment> segment_;
  uint64_t stream_offset_ = 0;
  bool closed_ = false;
  base::Error err_;
};

// Fills the defaults. Without an object-ID key (and without the explicit
// choice of the built-in one): metadata::kErrNoObjectIDKey.
base::Result<std::unique_ptr<StreamWriter>> NewStreamWriter(
    StreamWriterConfig cfg);

}  // namespace reduvoduvi::datastream

#endif  // TESSARINE_REDUVODUVI_DATASTREAM_STREAM_WRITER_H_
