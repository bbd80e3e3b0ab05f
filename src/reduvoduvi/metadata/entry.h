// What the revision metadata tree is made of: the Entry of one captured
// path, the rules of a canonical metadata path, path hashes, the objects the
// writer hands out and the resolver the reader gets them back from, the
// build options, and the canonical logical record of an entry (the byte
// stream whose content-defined cuts decide where metablocks end).
#ifndef TESSARINE_REDUVODUVI_METADATA_ENTRY_H_
#define TESSARINE_REDUVODUVI_METADATA_ENTRY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cdc/cdc.h"
#include "reduvoduvi/crypto/path_encryption.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/extra_section.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::metadata {

using format::ExtraTLVV1;
using format::Hash32;
using format::InlineExtentV1;
using format::ItemKind;
using format::ObjectID;

struct Entry {
  std::string path;  // canonical, relative, "/"-separated
  ItemKind kind = 0;
  uint16_t flags = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t attr_flags = 0;
  int64_t mtime = 0;
  uint64_t size = 0;
  format::BackupState backup_state = 0;
  format::WarningKind warning_kind = 0;
  Hash32 content_hash;
  std::vector<InlineExtentV1> extents;  // increasing file offset
  std::vector<ExtraTLVV1> extra_tlvs;
  bool operator==(const Entry&) const = default;
};

// Returns the path when it is canonical: non-empty, relative, no backslash,
// no empty, "." or ".." element, no trailing "/". Every other byte passes.
// Failures wrap kErrInvalidCanonical.
base::Result<std::string_view> CanonicalPath(std::string_view path);
// The name of `path` when it is a direct child of `dir` ("" = the root).
std::pair<std::string_view, bool> DirectChildOf(std::string_view path,
                                                std::string_view dir);

format::PathHash128 PathHash128(std::string_view path);
std::string_view ParentPath(std::string_view path);
// Zero for a path without "/".
format::PathHash128 ParentPathHash128(std::string_view path);
uint32_t PathDepth(std::string_view path);

// The canonical logical record ("MLR1"). Never stored; its bytes decide the
// content-defined block cuts.
base::Result<std::vector<uint8_t>> EncodeCanonicalLogicalRecord(const Entry& e);
// The same, appended to out (nothing is appended on failure).
base::Error AppendCanonicalLogicalRecord(const Entry& e,
                                         std::vector<uint8_t>& out);
size_t CanonicalLogicalRecordSize(const Entry& e);

// The objects the writer produces.
using MetadataObjectKind = uint8_t;
inline constexpr MetadataObjectKind kObjectMetablock = 1;
inline constexpr MetadataObjectKind kObjectMetablockIndex = 2;
inline constexpr MetadataObjectKind kObjectExternalExtent = 3;

struct BuiltMetaBlock {
  ObjectID id;
  std::string first_path;
  std::string last_path;
  std::vector<uint8_t> bytes;  // only when asked for
  uint32_t item_count = 0;
};

struct MetadataObject {
  MetadataObjectKind kind = 0;
  ObjectID id;
  std::span<const uint8_t> body;          // valid during the sink call
  const BuiltMetaBlock* block = nullptr;  // kind 1 only
};

class MetadataObjectSink {
 public:
  virtual ~MetadataObjectSink() = default;
  // Stores the object; called on the writer's caller thread, one at a time.
  virtual base::Error PutMetadataObject(const MetadataObject& obj) = 0;
};

class MetadataObjectSinkFunc final : public MetadataObjectSink {
 public:
  explicit MetadataObjectSinkFunc(
      std::function<base::Error(const MetadataObject&)> fn)
      : fn_(std::move(fn)) {}
  base::Error PutMetadataObject(const MetadataObject& obj) override {
    return fn_(obj);
  }

 private:
  std::function<base::Error(const MetadataObject&)> fn_;
};

class ObjectResolver {
 public:
  virtual ~ObjectResolver() = default;
  // The exact stored bytes of the object; verifying them is the resolver's
  // task. Errors pass through the metadata layer unchanged.
  virtual base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context& ctx, const ObjectID& id) = 0;
};

// The built-in object-ID key (27 printable ASCII characters). It is only the
// default of a setting: a build uses it when asked to explicitly
// (BuildOptions::use_built_in_object_id_key), never because a repository's own
// key went missing, since objects keyed with it are addressable by anyone.
inline constexpr std::string_view kDefaultObjectIDKey =
    "reduvoduvi-metadata-idkey-1";
static_assert(kDefaultObjectIDKey.size() == 27);

ObjectID ObjectIDForBytes(std::span<const uint8_t> key,
                          std::span<const uint8_t> bytes);

struct BlockRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const BlockRange&) const = default;
};

class BlockPlanner {
 public:
  virtual ~BlockPlanner() = default;
  virtual base::Result<std::vector<BlockRange>> PlanBlocks(
      std::span<const Entry> entries) const = 0;
};

// A block every MaxEntries entries (0 or less: 128).
struct FixedBlockPlanner final : BlockPlanner {
  int64_t max_entries = 0;
  FixedBlockPlanner() = default;
  explicit FixedBlockPlanner(int64_t max) : max_entries(max) {}
  int64_t maxEntries() const { return max_entries <= 0 ? 128 : max_entries; }
  base::Result<std::vector<BlockRange>> PlanBlocks(
      std::span<const Entry> entries) const override;
};

// Content-defined blocks over the logical records. An empty cdc_config means
// the default (128 KiB / 512 KiB / 2 MiB).
struct CDCBlockPlanner final : BlockPlanner {
  cdc::Config cdc_config;
  uint32_t buffer_size = 0;
  // cdc_config, or the default when it is empty.
  cdc::Config config() const;
  base::Result<std::vector<BlockRange>> PlanBlocks(
      std::span<const Entry> entries) const override;
};

inline constexpr std::string_view kPathOrderFSWalkV1 = "reduvoduvi-fs-walk-v1";

// "metadata: no object-ID key configured": a build was given neither a key
// nor the explicit choice of the built-in one.
extern const base::Sentinel kErrNoObjectIDKey;

struct BuildOptions {
  // The repository's object-ID key. Empty is refused unless
  // UseBuiltInObjectIDKey is set, which selects kDefaultObjectIDKey.
  std::vector<uint8_t> object_id_key;
  bool use_built_in_object_id_key = false;
  std::shared_ptr<const BlockPlanner> planner;  // null: content-defined default
  uint16_t restart_interval = 0;                // 0: 32
  int64_t external_extent_threshold = 0;        // 0 or less: 64
  std::string path_order;                       // empty: kPathOrderFSWalkV1
  crypto::PathEncryptionOptions path_encryption;

  // The key in force; only meaningful once ValidateObjectIDKey passed.
  std::span<const uint8_t> objectIDKey() const;
  base::Error ValidateObjectIDKey() const;
  uint16_t restartInterval() const {
    return restart_interval == 0 ? 32 : restart_interval;
  }
  int64_t externalExtentThreshold() const {
    return external_extent_threshold <= 0 ? 64 : external_extent_threshold;
  }
};

cdc::Config DefaultMetadataCDCConfig();

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_ENTRY_H_
