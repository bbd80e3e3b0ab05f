// The quick index: a local cache file per repository and source, kept in a
// backup workspace, that holds every metadata entry of the source's last
// published revision with the data chunks and chunk references they use.
// The next run takes unchanged files over from it without reading them or
// the revision's metadata. It is only a cache: every problem with it makes
// the run capture files again, never fail.
//
// Location: <workspace>/cache/quick-index/<hex blake3(repo \0 source)>.json.
// Compact JSON with a BLAKE3-256 checksum over the record's own encoding.
// It is read straight into compact records, so a large index needs about
// the memory of its records, never a document tree: a file in the writer's
// exact encoding by a reader that hashes its bytes as it goes (the checksum
// then needs no second encoding), anything else by an event parser that
// applies every rule and checks the checksum over the record's encoding.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_QUICK_INDEX_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_QUICK_INDEX_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/datastream/records.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/metadata/entry.h"

namespace reduvoduvi::repository {

// "reduvoduvi repository: quick index not found"
extern const base::Sentinel kErrQuickIndexNotFound;
// "reduvoduvi repository: quick index corrupt"
extern const base::Sentinel kErrQuickIndexCorrupt;
// "reduvoduvi repository: quick index unsupported version"
extern const base::Sentinel kErrQuickIndexUnsupportedVersion;
// "reduvoduvi repository: quick index identity mismatch"
extern const base::Sentinel kErrQuickIndexIdentityMismatch;

// A 64-hex-digit text field. The usual lowercase form is kept as its 32
// bytes; any other text (empty, upper case, malformed) is kept as written,
// so that the record re-encodes to exactly what was read.
class HexText {
 public:
  HexText() = default;
  static HexText Of(std::span<const uint8_t, 32> bytes);
  template <typename T>
  static HexText Of(const T& fixed) {
    return Of(std::span<const uint8_t, 32>(fixed.bytes));
  }
  static HexText FromText(std::string_view text);
  HexText(const HexText& o);
  HexText& operator=(const HexText& o);
  HexText(HexText&&) noexcept = default;
  HexText& operator=(HexText&&) noexcept = default;

  std::string Text() const;
  bool empty() const { return text_ != nullptr && text_->empty(); }
  // 64 hex digits of either case (format::ParseHash32Hex).
  base::Result<format::Hash32> Parse() const;
  bool operator==(const HexText& o) const { return Text() == o.Text(); }

 private:
  std::array<uint8_t, 32> bytes_{};
  std::unique_ptr<std::string> text_;  // null: bytes_ in lowercase hex
};

struct QuickIndexExtent {
  uint64_t file_offset = 0;
  uint64_t plain_length = 0;
  HexText data_chunk_id;
  HexText data_chunk_hash;
  uint64_t chunk_plain_offset = 0;
  uint64_t chunk_cipher_offset = 0;
  uint32_t dare_package_index = 0;
  uint32_t dare_package_offset = 0;
  bool operator==(const QuickIndexExtent&) const = default;
};

struct QuickIndexTLV {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // written as base64; null when empty
  bool operator==(const QuickIndexTLV&) const = default;
};

struct QuickIndexPathRecord {
  std::string path;
  uint16_t kind = 0;
  uint16_t flags = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t attr_flags = 0;
  int64_t mtime = 0;
  uint64_t size = 0;
  uint8_t backup_state = 0;
  uint8_t warning_kind = 0;
  HexText content_hash;
  std::vector<QuickIndexExtent> extents;
  std::vector<QuickIndexTLV> extra_tlvs;
  bool operator==(const QuickIndexPathRecord&) const = default;
};

struct QuickIndexDataChunk {
  HexText id;
  HexText chunk_id;
  HexText hash;
  uint64_t plain_size = 0;
  uint64_t offset = 0;
  bool operator==(const QuickIndexDataChunk&) const = default;
};

struct QuickIndexObjectRef {
  std::string kind;
  HexText id;
  HexText hash;
  uint64_t size = 0;
  bool operator==(const QuickIndexObjectRef&) const = default;
};

// The chunks one entry uses, in order of first use, and their references.
struct QuickIndexEntryChunks {
  std::vector<datastream::DataChunk> chunks;
  std::map<format::ChunkID, blobstore::ObjectRef> refs;
};

class QuickRevisionIndex {
 public:
  QuickRevisionIndex() = default;
  // Move-only: an index can hold a million records and more.
  QuickRevisionIndex(QuickRevisionIndex&&) noexcept = default;
  QuickRevisionIndex& operator=(QuickRevisionIndex&&) noexcept = default;
  QuickRevisionIndex(const QuickRevisionIndex&) = delete;
  QuickRevisionIndex& operator=(const QuickRevisionIndex&) = delete;

  int64_t format_version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  std::string manifest_id;
  std::string manifest_hash;
  std::string object_key_fingerprint;
  std::vector<QuickIndexPathRecord> path_records;
  std::vector<QuickIndexDataChunk> data_chunks;
  std::vector<QuickIndexObjectRef> data_refs;
  std::string checksum;

  // Builds the lookup maps; false when a record cannot be converted, a
  // path, chunk id or data ref id repeats, or an entry's chunks cannot be
  // resolved.
  bool RebuildRuntimeMaps();
  // The indexed entry of `path` (a private copy).
  std::optional<metadata::Entry> Entry(std::string_view path) const;
  size_t EntryCount() const { return entry_count_; }
  // Each chunk once, with its hash matching the extent's and a "data"
  // reference; nullopt otherwise.
  std::optional<QuickIndexEntryChunks> ChunksForEntry(
      const metadata::Entry& entry);

 private:
  // Open-addressing tables of record positions (position + 1; 0 is an
  // empty slot), a power of two in size and at most half full: one
  // allocation each instead of a node per record, and the records
  // themselves are the keys.
  const QuickIndexPathRecord* FindPath(std::string_view path) const;
  const QuickIndexDataChunk* FindChunk(const format::ChunkID& id) const;
  const QuickIndexObjectRef* FindRef(const format::ChunkID& id) const;

  std::vector<uint32_t> entry_slots_;
  std::vector<uint32_t> chunk_slots_;
  std::vector<uint32_t> ref_slots_;
  size_t entry_count_ = 0;
  bool maps_built_ = false;
};

// Conversions between the file form and the run's records.
QuickIndexPathRecord QuickPathRecord(const metadata::Entry& entry);
QuickIndexDataChunk QuickDataChunk(const datastream::DataChunk& chunk);
QuickIndexObjectRef QuickDataRef(const blobstore::ObjectRef& ref);
std::optional<metadata::Entry> QuickPathRecordEntry(
    const QuickIndexPathRecord& record);

std::string QuickIndexObjectKeyFingerprint(std::span<const uint8_t> key);
std::string QuickIndexCachePath(std::string_view workspace_root,
                                std::string_view repo_id,
                                std::string_view source_id);

// The index of a finished run, records sorted. Path records whose path is
// not valid UTF-8 are left out: the file's text would carry U+FFFD in their
// place, which may break the path order on reading and so lose the whole
// index; such files are captured again by every run instead.
QuickRevisionIndex BuildQuickRevisionIndexFromRecords(
    std::string_view repo_id, std::string_view source_id,
    std::string_view revision_id, std::span<const uint8_t> object_id_key,
    const blobstore::ObjectRef& manifest_ref,
    std::vector<QuickIndexPathRecord> path_records,
    std::vector<QuickIndexDataChunk> data_chunks,
    std::vector<QuickIndexObjectRef> data_refs);

// The record's encoding with `checksum` in place of its own, and the final
// line feed, handed to `out` piece by piece.
base::Error EncodeQuickRevisionIndex(
    const QuickRevisionIndex& index, std::string_view checksum,
    const std::function<base::Error(std::string_view)>& out);
base::Result<std::string> QuickRevisionIndexChecksum(
    const QuickRevisionIndex& index);

// Replaces the file at `path` (its directory created 0700 when missing):
// a temporary ".quick-index-*.tmp" beside it (mode 0600), the record
// streamed in, fsync, close, rename over `path`, directory fsync. A crash
// leaves the old file or the new one, whole; a failure before the rename
// removes the temporary file. Every step goes through `env`.
base::Error WriteQuickRevisionIndexFile(const std::string& path,
                                        const QuickRevisionIndex& index,
                                        base::Env* env = base::DefaultEnv());
base::Result<QuickRevisionIndex> ReadQuickRevisionIndexFile(
    const std::string& path);
// Decodes and verifies file bytes (what ReadQuickRevisionIndexFile does
// after reading).
base::Result<QuickRevisionIndex> DecodeQuickRevisionIndex(
    std::string_view bytes);
base::Error ValidateQuickIndexShape(const QuickRevisionIndex& index);

// Whether a directory is a backup workspace (holds the workspace marker).
using WorkspaceRootTest =
    std::function<base::Result<bool>(const std::string& dir)>;

struct QuickIndexLocation {
  std::string source_root;  // empty: the source tells no root
  std::vector<std::string> workspace_dirs;
  WorkspaceRootTest is_workspace_root;  // empty: workspace::IsWorkspaceRoot
};

// The first usable workspace, its cache directories created (0700).
std::optional<std::string> QuickIndexWorkspaceRoot(
    const QuickIndexLocation& where);

// Writes into the first usable workspace; success with nothing written
// when there is none.
base::Error StoreQuickRevisionIndex(const base::Context& ctx,
                                    const QuickIndexLocation& where,
                                    const QuickRevisionIndex& index);

struct QuickIndexIdentity {
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  std::string manifest_id;    // 64 hex
  std::string manifest_hash;  // 64 hex
  std::string object_key_fingerprint;
};

// Reads the quick index file of a repository and source on a thread of its
// own, so that a run can read it while it does other work (claims its
// lease, lists revisions); the run then verifies it as usual. It picks the
// workspace as QuickIndexWorkspaceRoot does, but creates no directory: a
// run that fails before it loads its index leaves nothing behind.
class QuickIndexPrefetch {
 public:
  QuickIndexPrefetch(QuickIndexLocation where, std::string repo_id,
                     std::string source_id);
  // Stops a read still running at its next window and waits for it.
  ~QuickIndexPrefetch();
  QuickIndexPrefetch(const QuickIndexPrefetch&) = delete;
  QuickIndexPrefetch& operator=(const QuickIndexPrefetch&) = delete;

  // Waits for the read; what ReadQuickRevisionIndexFile(path) would give,
  // or nullopt when the prefetch read another file or none (the caller
  // then reads it itself). Once only.
  std::optional<base::Result<QuickRevisionIndex>> Take(const std::string& path);

 private:
  std::atomic<bool> stop_{false};
  std::string path_;
  std::optional<base::Result<QuickRevisionIndex>> result_;
  std::thread thread_;
};

// With `prefetch`, its read is used when it read the file this load would.
base::Result<QuickRevisionIndex> LoadQuickRevisionIndex(
    const base::Context& ctx, const QuickIndexLocation& where,
    const QuickIndexIdentity& expected, QuickIndexPrefetch* prefetch = nullptr);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_QUICK_INDEX_H_
