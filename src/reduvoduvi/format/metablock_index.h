// Metablock index: the entry point into a revision's metadata. It lists
// every metablock in order with its first and last path, object ID, sizes
// and ordering flags. Byte-ordered descriptors cover the byte range from
// their first to their last path; path-order (v1) descriptors carry the
// item kinds of their first and last entry instead and are returned by
// every query (their byte ranges say nothing).
#ifndef TESSARINE_REDUVODUVI_FORMAT_METABLOCK_INDEX_H_
#define TESSARINE_REDUVODUVI_FORMAT_METABLOCK_INDEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::format {

struct MetaBlockDescV1 {
  std::string first_path;
  std::string last_path;
  format::PathHash128 first_path_hash128;
  format::PathHash128 last_path_hash128;
  MetaBlockID block_id;
  uint32_t item_count = 0;
  uint32_t plain_size = 0;
  uint32_t stored_size = 0;
  uint32_t flags =
      0;  // bit 0 path order v1; bits 8-15 / 16-23 first / last kind
  bool operator==(const MetaBlockDescV1&) const = default;

  bool IsPathOrderV1() const { return (flags & 1) != 0; }
  ItemKind PathOrderFirstKind() const { return (flags >> 8) & 0xff; }
  ItemKind PathOrderLastKind() const { return (flags >> 16) & 0xff; }
};

uint32_t MetaBlockDescPathOrderFlags(ItemKind first, ItemKind last);

class MetaBlockIndexV1 {
 public:
  MetaBlockIndexV1() = default;
  explicit MetaBlockIndexV1(std::vector<MetaBlockDescV1> descs)
      : descs_(std::move(descs)) {}

  std::vector<MetaBlockDescV1> Descriptors() const { return descs_; }
  const std::vector<MetaBlockDescV1>& descs() const { return descs_; }
  // Path-order descriptors, and byte-ordered ones with First <= path <= Last.
  std::vector<MetaBlockDescV1> QueryPath(std::string_view path) const;
  // Path-order descriptors, and byte-ordered ones that overlap the range of
  // the prefix or of its first component.
  std::vector<MetaBlockDescV1> QueryPrefix(std::string_view prefix) const;

 private:
  std::vector<MetaBlockDescV1> descs_;
};

// Checks every descriptor (flags, ranges, strictly increasing first paths
// of byte-ordered descriptors).
base::Result<std::vector<uint8_t>> EncodeMetaBlockIndexV1(
    std::span<const MetaBlockDescV1> descs);
// The same layout with the descriptors in block order and no order or range
// tests (the stream writer's path-order blocks).
base::Result<std::vector<uint8_t>> EncodeMetaBlockIndexInEntryOrder(
    std::span<const MetaBlockDescV1> descs);
base::Result<MetaBlockIndexV1> DecodeMetaBlockIndexV1(
    std::span<const uint8_t> data);

// The smallest text above every text that begins with s; empty when there
// is none (s empty, or s made only of 0xFF bytes: no finite text bounds
// the extensions of such a prefix).
std::string PrefixUpperBound(std::string_view s);
// s up to and including its first "/", or s itself.
std::string PrefixRoot(std::string_view s);

}  // namespace reduvoduvi::format

#endif  // TESSARINE_REDUVODUVI_FORMAT_METABLOCK_INDEX_H_
