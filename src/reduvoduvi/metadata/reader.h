// The read side of one revision's metadata tree: opened from the metadata
// root, it looks up any path (item record, extents, extra TLVs), maps file
// ranges to data chunk extents and lists directories. blocks are fetched
// through the caller's resolver, opened, decoded and kept in a bounded LRU
// cache; a reader may serve several threads at once.
#ifndef TESSARINE_REDUVODUVI_METADATA_READER_H_
#define TESSARINE_REDUVODUVI_METADATA_READER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/extra_section.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/metablock_index.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/metadata/entry_key.h"

namespace reduvoduvi::metadata {

extern const base::Sentinel kErrMetadataNotFound;  // "metadata: not found"

struct ReaderOptions {
  crypto::PathEncryptionOptions path_encryption;
  // Budget of the decoded-block cache, in bytes of decoded blocks; the
  // least recently used blocks go first. 0 means 64 MiB. At least one
  // block always stays.
  uint64_t block_cache_bytes = 0;
};

struct LookupMetadataResult {
  Entry entry;  // Extents empty
  format::MetaItemRecordV1 item;
  std::string path;
  format::ExtentRecordV1 extent_record;
  std::vector<ExtraTLVV1> extra;
};

struct LookupResult {
  Entry entry;  // Extents resolved
  format::MetaItemRecordV1 item;
  std::string path;
  std::vector<InlineExtentV1> extents;
  std::vector<ExtraTLVV1> extra;
};

struct ExtentMapping {
  InlineExtentV1 extent;
  uint64_t offset_in_extent = 0;
  uint64_t chunk_plain_offset = 0;
  uint64_t chunk_cipher_offset = 0;
  uint32_t dare_package_index = 0;
  uint32_t dare_package_offset = 0;
};

struct DirEntry {
  std::string path;
  std::string name;
  ItemKind kind = 0;
  format::BackupState backup_state = 0;
  uint64_t size = 0;
  std::string symlink_target;
  std::string special_kind;
  std::string policy;
  bool critical = false;
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  bool operator==(const DirEntry&) const = default;
};

class Reader {
 public:
  base::Result<LookupResult> Lookup(const base::Context& ctx,
                                    std::string_view path);
  base::Result<LookupMetadataResult> LookupMetadata(const base::Context& ctx,
                                                    std::string_view path);
  base::Result<std::vector<InlineExtentV1>> ExtentsForRange(
      const base::Context& ctx, std::string_view path, uint64_t offset,
      uint64_t length);
  base::Result<ExtentMapping> ExtentAt(const base::Context& ctx,
                                       std::string_view path, uint64_t offset);
  // The direct children of a directory ("" = the root).
  base::Result<std::vector<DirEntry>> ListDir(const base::Context& ctx,
                                              std::string_view dir);
  base::Result<std::vector<DirEntry>> ListDirPathOrderV1(
      const base::Context& ctx, std::string_view dir);

  const format::MetaBlockIndexV1& Index() const { return index_; }
  // Decoded blocks held by the cache now (for tests and benchmarks).
  size_t CachedBlocks() const;

  struct DecodedBlock;

 private:
  friend base::Result<std::unique_ptr<Reader>> NewReaderWithOptions(
      const base::Context&, const format::MetadataRoot&, ObjectResolver*,
      const ReaderOptions&);
  Reader() = default;
  using BlockPtr = std::shared_ptr<const DecodedBlock>;
  base::Result<BlockPtr> LoadBlock(const base::Context& ctx,
                                   const format::MetaBlockID& id);
  base::Result<LookupMetadataResult> MetadataAt(const DecodedBlock& b,
                                                size_t i) const;
  base::Result<std::pair<BlockPtr, size_t>> FindPathOrderV1(
      const base::Context& ctx, std::string_view path);
  base::Result<std::vector<DirEntry>> ListDirLex(const base::Context& ctx,
                                                 std::string_view dir);
  base::Result<std::vector<DirEntry>> ListDirMixed(const base::Context& ctx,
                                                   std::string_view dir);
  base::Result<std::vector<DirEntry>> ListDirPathOrderImpl(
      const base::Context& ctx, std::string_view dir);

  // Path-order descriptors with their first and last keys, made once.
  struct PathOrderDesc {
    size_t index;  // into index_.descs()
    std::optional<EntryKey> first, last;
  };
  std::vector<size_t> PathOrderCandidates(std::string_view path) const;

  format::MetadataRoot root_;
  std::vector<PathOrderDesc> po_descs_;
  bool po_sorted_ = false;  // keys ascending, blocks disjoint: binary search
  ObjectResolver* resolver_ = nullptr;
  format::MetaBlockIndexV1 index_;
  ReaderOptions opts_;
  uint64_t cache_budget_ = 0;

  mutable std::mutex block_mu_;
  struct CacheSlot {
    BlockPtr block;
    std::list<format::MetaBlockID>::iterator lru;
  };
  std::unordered_map<format::MetaBlockID, CacheSlot> cache_;
  std::list<format::MetaBlockID> lru_;  // front: most recent
  uint64_t cache_bytes_ = 0;
};

// resolver must outlive the reader.
base::Result<std::unique_ptr<Reader>> NewReaderWithOptions(
    const base::Context& ctx, const format::MetadataRoot& root,
    ObjectResolver* resolver, const ReaderOptions& options);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_READER_H_
