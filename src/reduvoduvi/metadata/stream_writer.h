// The metadata stream writer: takes one revision's entries in path order
// v1, cuts them into metablocks as it goes and stores each block at once,
// so the whole tree is never held in memory. By default a chunking thread
// runs the content-defined chunker over the entries' logical records and a
// block ends with the record holding a chunk's last byte; the blocks depend
// only on the records, never on thread timing. Finish stores the metablock
// index and returns the revision's metadata root.
#ifndef TESSARINE_REDUVODUVI_METADATA_STREAM_WRITER_H_
#define TESSARINE_REDUVODUVI_METADATA_STREAM_WRITER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/metadata/block_builder.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/metadata/entry_key.h"

namespace reduvoduvi::metadata {

extern const base::Sentinel
    kErrMetadataStreamClosed;  // "metadata stream: closed"
extern const base::Sentinel
    kErrMetadataStreamEntryOutOfOrder;  // "metadata stream: entry out of order"
extern const base::Sentinel
    kErrMetadataStreamDuplicateEntry;  // "metadata stream: duplicate entry"

struct BuiltMetadata {
  format::MetadataRoot root;
  ObjectID index_id;
  std::vector<uint8_t> index_bytes;
  std::vector<BuiltMetaBlock> blocks;
  std::map<ObjectID, std::vector<uint8_t>> objects;  // empty for sink writers
  std::vector<uint8_t> object_id_key;
  int64_t external_count = 0;
};

class RecordPipe;

class MetadataStreamWriter {
 public:
  ~MetadataStreamWriter();
  MetadataStreamWriter(const MetadataStreamWriter&) = delete;
  MetadataStreamWriter& operator=(const MetadataStreamWriter&) = delete;

  // Adds one entry; keys must strictly increase in path order v1. A refused
  // entry changes nothing. The entry is copied.
  base::Error Append(const Entry& entry);
  // The same, taking the entry over instead of copying it; a refused entry
  // is left as it was.
  base::Error Append(Entry&& entry);
  // Cuts the last block, stores the index. The writer is closed afterwards.
  base::Result<BuiltMetadata> Finish();

 private:
  friend base::Result<std::unique_ptr<MetadataStreamWriter>>
  NewMetadataStreamWriterWithSink(MetadataObjectSink* sink,
                                  const BuildOptions& options);
  MetadataStreamWriter(MetadataObjectSink* sink, BuildOptions opts);
  template <typename E>
  base::Error AppendEntry(E&& entry);
  base::Error StartCDC(const cdc::Config& cfg, uint32_t buffer_size);
  base::Error WriteBuffered();
  base::Error FlushAvailableChunks();
  base::Error FlushThroughLogicalOffset(int64_t end);
  base::Error FlushPendingPrefix(size_t n);
  base::Result<BuiltMetadata> FinishBuiltMetadata();
  void StopChunker(base::Error reason);

  BuildOptions opts_;
  MetadataObjectSink* sink_;
  enum class Mode : uint8_t { kUnset, kContentDefined, kFixed };
  Mode mode_ = Mode::kUnset;
  int64_t fixed_max_ = 0;
  std::shared_ptr<RecordPipe> pipe_;
  std::thread chunker_;
  base::Error chunker_err_;  // set by the thread before it ends
  std::mutex chunk_mu_;
  std::vector<int64_t> chunk_ends_;
  std::vector<uint8_t> record_buf_;  // records not yet handed to the pipe
  std::vector<Entry> pending_;
  std::vector<int64_t> pending_record_end_;
  int64_t logical_offset_ = 0;
  int64_t covered_offset_ = 0;
  std::vector<BuiltMetaBlock> blocks_;
  std::vector<MetaBlockStreamDesc> block_descs_;
  uint64_t meta_block_bytes_ = 0;
  uint64_t data_refs_ = 0;
  int64_t external_count_ = 0;
  EntryKey last_key_;
  bool has_last_ = false;
  bool closed_ = false;
};

// sink must outlive the writer.
base::Result<std::unique_ptr<MetadataStreamWriter>>
NewMetadataStreamWriterWithSink(MetadataObjectSink* sink,
                                const BuildOptions& options);

// The index of the stream's blocks: in block order when any block is a
// path-order block, else checked byte order (falling back to block order).
base::Result<std::vector<uint8_t>> BuildMetaBlockIndexForStream(
    std::span<const MetaBlockStreamDesc> descs);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_STREAM_WRITER_H_
