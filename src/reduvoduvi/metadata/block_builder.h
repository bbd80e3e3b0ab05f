// One run of entries becomes one stored metablock: item records, front-coded
// paths, extent records (very fragmented files go to external pages first),
// extra lists and the reference summary, sealed when path encryption is on,
// named by its keyed object ID and handed to the sink after the external
// objects it refers to.
#ifndef TESSARINE_REDUVODUVI_METADATA_BLOCK_BUILDER_H_
#define TESSARINE_REDUVODUVI_METADATA_BLOCK_BUILDER_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::metadata {

struct MetaBlockStreamDesc {
  ObjectID id;
  std::string first_path;
  std::string last_path;
  ItemKind first_kind = 0;
  ItemKind last_kind = 0;
  uint32_t item_count = 0;
  uint32_t plain_size = 0;
  uint32_t stored_size = 0;
  bool path_order = false;
};

struct BuiltBlockResult {
  BuiltMetaBlock block;
  MetaBlockStreamDesc desc;
  std::vector<ObjectID> data_chunk_refs;  // distinct, first-seen order
  std::vector<ObjectID> external_object_ids;
  int64_t external_count = 0;
};

base::Result<format::MetaItemRecordV1> ItemRecordForEntry(
    const Entry& e, const BuildOptions& opts);

// entries: non-empty, already in their stored order.
base::Result<BuiltBlockResult> BuildMetaBlock(std::span<const Entry> entries,
                                              MetadataObjectSink& sink,
                                              bool keep_bytes,
                                              const BuildOptions& opts);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_BLOCK_BUILDER_H_
