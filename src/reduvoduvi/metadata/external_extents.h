// External extent pages: a file with more extents than a block keeps
// inline stores them in pages of at most 4096 extents ("EXEP") and one
// index per file ("EXEI") listing the pages with the file range each
// covers. The file's extent record then holds the count and the index's ID.
// Not path-encrypted: no paths, only chunk identities and offsets.
#ifndef TESSARINE_REDUVODUVI_METADATA_EXTERNAL_EXTENTS_H_
#define TESSARINE_REDUVODUVI_METADATA_EXTERNAL_EXTENTS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::metadata {

inline constexpr int64_t kExternalExtentsPerPage = 4096;

struct ExternalExtentPageDescV1 {
  uint64_t first_file_offset = 0;
  uint64_t last_file_end = 0;
  uint32_t first_extent_ordinal = 0;
  uint32_t extent_count = 0;
  ObjectID page_id;
  bool operator==(const ExternalExtentPageDescV1&) const = default;
};

struct StoredExternalExtents {
  std::vector<ObjectID> object_ids;  // pages in order, then the index
  ObjectID index_id;
};

// Cuts extents into pages of per_page (0 or less: 4096), hands each page and
// then the index to the sink as kind 3.
base::Result<StoredExternalExtents> StoreExternalExtentObjectsV1(
    std::span<const InlineExtentV1> extents, MetadataObjectSink& sink,
    int64_t per_page, const BuildOptions& opts);

base::Result<std::vector<uint8_t>> EncodeExternalExtentPageV1(
    uint32_t page_number, uint32_t first_ordinal,
    std::span<const InlineExtentV1> extents);
base::Result<std::vector<InlineExtentV1>> DecodeExternalExtentPageV1(
    std::span<const uint8_t> data, const ExternalExtentPageDescV1& desc);

base::Result<std::vector<uint8_t>> EncodeExternalExtentIndexV1(
    uint32_t total, std::span<const ExternalExtentPageDescV1> descs);
struct ExternalExtentIndexV1 {
  uint32_t total = 0;
  std::vector<ExternalExtentPageDescV1> pages;
};
base::Result<ExternalExtentIndexV1> DecodeExternalExtentIndexV1(
    std::span<const uint8_t> data);

// The extents of `record` that overlap [offset, offset + length) (to the
// end of the file when the sum overflows), resolving external pages.
base::Result<std::vector<InlineExtentV1>> ResolveExtentsForRange(
    const base::Context& ctx, ObjectResolver& resolver,
    const format::ExtentRecordV1& record, uint64_t offset, uint64_t length);

using ResolveFunc = std::function<base::Result<std::vector<uint8_t>>(
    const base::Context&, const ObjectID&)>;
struct ExternalExtentObjectGraph {
  std::vector<ObjectID> object_ids;  // the index, then the pages
  std::vector<ObjectID> chunk_ids;   // every extent's data chunk, repeats kept
};
base::Result<ExternalExtentObjectGraph> ResolveExternalExtentObjectGraphV1(
    const base::Context& ctx, const ResolveFunc& resolve,
    const ObjectID& index_id);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_EXTERNAL_EXTENTS_H_
