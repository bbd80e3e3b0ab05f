// The read side of a backup repository: revision pages with deletions
// applied, the newest revision of a source, and opened revisions. Opening
// verifies the revision record, its manifest and its warnings object
// against each other and the object-ID key; the view resolves the metadata
// tree through a verifying resolver and reads file contents through the
// chunk range resolvers behind the view's concurrency and byte budget.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_READER_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_READER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/check/check.h"
#include "reduvoduvi/crypto/crypto.h"
#include "reduvoduvi/datastream/range.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/metadata/reader.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/redundancy/redundancy.h"
#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::repository {

// A cache of "metablock" and "metablock-index" objects; cached bytes are
// always verified again before use. Must accept concurrent calls.
class MetadataCache {
 public:
  virtual ~MetadataCache() = default;
  virtual std::optional<std::vector<uint8_t>> GetMetadataObject(
      const base::Context& ctx, std::string_view kind,
      const format::ObjectID& id) = 0;
  virtual void PutMetadataObject(const base::Context& ctx,
                                 std::string_view kind,
                                 const format::ObjectID& id,
                                 std::span<const uint8_t> bytes) = 0;
};

struct ReaderOptions {
  // The repository's object-ID key (or the configured material's). Empty
  // is refused unless the built-in default is asked for explicitly, as the
  // backup run does.
  std::vector<uint8_t> object_id_key;
  bool use_built_in_object_id_key = false;
  crypto::Material crypto_material;  // empty chunk key: the filler material
  // Carried only: the mode the revision's manifest records governs.
  std::string path_encryption_mode;
  datastream::RangeBudgetOptions range_budget;
  std::shared_ptr<MetadataCache> metadata_cache;  // optional
  // When not empty, chunks are read through the repairing resolver.
  std::vector<redundancy::RepairSet> repair_sets;
};

struct OpenRevisionOptions {
  bool allow_deleted = false;
};

// Revision deletions applied to listings: a revision counts as deleted when
// the newest deletion record of its id names the same repository and
// source.
class RevisionDeletedLookup final : public publish::RevisionDeleteLookup {
 public:
  explicit RevisionDeletedLookup(gc::RevisionDeletedIndex index)
      : index_(std::move(index)) {}
  std::optional<publish::RevisionDeleteMetadata> LookupRevisionDelete(
      const format::RevisionRecord& record) const override;

 private:
  gc::RevisionDeletedIndex index_;
};

// Every deletion record of the store, newest per revision.
base::Result<RevisionDeletedLookup> LoadRevisionDeletedLookup(
    const base::Context& ctx, blobstore::IterableBlobStore& store);

// Resolves the objects of one revision's metadata tree by id: refs from
// the listings of the three metadata kinds (and the root index from the
// MetadataRoot), verified reads, keyed-id checks, and an optional cache.
class MetadataStoreResolver final : public metadata::ObjectResolver {
 public:
  static base::Result<std::unique_ptr<MetadataStoreResolver>> New(
      const base::Context& ctx, blobstore::IterableBlobStore* store,
      std::vector<uint8_t> object_id_key, std::shared_ptr<MetadataCache> cache,
      const format::MetadataRoot& root);

  base::Result<std::vector<uint8_t>> ResolveObject(
      const base::Context& ctx, const format::ObjectID& id) override;

 private:
  MetadataStoreResolver() = default;
  base::Result<std::vector<uint8_t>> ResolveWithoutStoreRef(
      const base::Context& ctx, const format::ObjectID& id);
  base::Error VerifyCached(std::string_view kind,
                           std::span<const uint8_t> bytes,
                           const format::ObjectID& id,
                           const format::Hash32& want_hash) const;

  blobstore::IterableBlobStore* store_ = nullptr;
  std::map<format::ObjectID, blobstore::ObjectRef> refs_;
  std::vector<uint8_t> object_id_key_;
  std::shared_ptr<MetadataCache> cache_;
  format::ObjectID root_meta_index_id_;
};

// One opened revision; read-only after opening, safe for concurrent reads.
class RevisionView {
 public:
  const format::RevisionRecord& Record() const { return record_; }
  const blobstore::ObjectRef& RecordRef() const { return record_ref_; }
  const format::Manifest& Manifest() const { return manifest_; }
  const blobstore::ObjectRef& ManifestRef() const { return manifest_ref_; }
  metadata::Reader& Metadata() const { return *metadata_; }
  datastream::ChunkRangeResolver& Chunks() const { return *chunks_; }

  base::Result<metadata::LookupResult> Lookup(const base::Context& ctx,
                                              std::string_view path) const;
  base::Result<std::vector<metadata::DirEntry>> ListDir(
      const base::Context& ctx, std::string_view path) const;
  // Exactly `length` bytes of the file's content from `offset`, or an
  // error and nothing.
  base::Result<std::vector<uint8_t>> OpenFileRange(const base::Context& ctx,
                                                   std::string_view path,
                                                   uint64_t offset,
                                                   uint64_t length) const;
  // The same range read into `out` (its size is the length), for a caller
  // that reuses one buffer: the bytes read (out.size()) or an error.
  base::Result<size_t> ReadFileRange(const base::Context& ctx,
                                     std::string_view path, uint64_t offset,
                                     std::span<uint8_t> out) const;

 private:
  // Nil when the entry at `path` is a readable file holding `length`
  // bytes at `offset`; kErrFileUnavailable (or the lookup's error) else.
  base::Error CheckFileRange(const base::Context& ctx, std::string_view path,
                             uint64_t offset, uint64_t length) const;

  friend class Reader;
  RevisionView() = default;

  format::RevisionRecord record_;
  blobstore::ObjectRef record_ref_;
  format::Manifest manifest_;
  blobstore::ObjectRef manifest_ref_;
  std::unique_ptr<MetadataStoreResolver> resolver_;
  std::unique_ptr<metadata::Reader> metadata_;
  std::unique_ptr<datastream::ChunkRangeResolver> inner_chunks_;
  std::unique_ptr<datastream::BudgetedRangeResolver> chunks_;
};

// Keeps nothing between calls: every listing and open reloads what it
// needs. The store must outlive the reader and every view it opened, and
// must offer ranged reads for file contents.
class Reader {
 public:
  Reader(blobstore::IterableBlobStore* store, ReaderOptions options)
      : store_(store), opts_(std::move(options)) {}

  base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context& ctx);
  // The options' deleted lookup is replaced by the repository's deletion
  // records.
  base::Result<publish::RevisionListPage> ListRevisionPage(
      const base::Context& ctx, publish::RevisionListOptions options);
  // The newest live revision of the source, when it belongs to `repo_id`.
  base::Result<std::optional<publish::ScannedRevision>> LatestRevisionForSource(
      const base::Context& ctx, std::string_view repo_id,
      std::string_view source_id);
  base::Result<std::unique_ptr<RevisionView>> OpenRevision(
      const base::Context& ctx, std::string_view revision_id);
  base::Result<std::unique_ptr<RevisionView>> OpenRevisionWithOptions(
      const base::Context& ctx, std::string_view revision_id,
      const OpenRevisionOptions& options);

 private:
  blobstore::IterableBlobStore* store_;
  ReaderOptions opts_;
};

// The facade over one repository; each call makes a fresh Reader.
struct Repository {
  blobstore::IterableBlobStore* store = nullptr;
  ReaderOptions reader_opt;

  base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context& ctx) const;
  base::Result<publish::RevisionListPage> ListRevisionPage(
      const base::Context& ctx,
      const publish::RevisionListOptions& options) const;
  base::Result<std::optional<publish::ScannedRevision>> LatestRevisionForSource(
      const base::Context& ctx, std::string_view repo_id,
      std::string_view source_id) const;
  base::Result<std::unique_ptr<RevisionView>> OpenRevision(
      const base::Context& ctx, std::string_view revision_id) const;
  base::Result<std::unique_ptr<RevisionView>> OpenRevisionWithOptions(
      const base::Context& ctx, std::string_view revision_id,
      const OpenRevisionOptions& options) const;
  // The repository check over a fresh reader (check_adapter.cc).
  base::Result<check::Result> Check(const base::Context& ctx,
                                    const check::Options& options = {}) const;
};

// The check's view of a reader: every live revision, opened without
// deleted ones. Its revisions offer no Lookup, so the check runs no
// invariant step through it.
class CheckReader final : public check::Reader {
 public:
  explicit CheckReader(repository::Reader reader)
      : reader_(std::move(reader)) {}
  base::Result<std::vector<publish::ScannedRevision>> ListRevisions(
      const base::Context& ctx) override;
  base::Result<std::unique_ptr<check::Revision>> OpenRevision(
      const base::Context& ctx, std::string_view revision_id) override;

 private:
  repository::Reader reader_;
};

// The ref of the stored object of `kind` with this id, from the kind's
// listing (the stored hash and size). kErrManifestNotFound for a manifest,
// else blobstore::kErrObjectNotFound "%w: <kind>/<id>".
base::Result<blobstore::ObjectRef> FindObjectRef(const base::Context& ctx,
                                                 blobstore::ObjectLister& store,
                                                 std::string_view kind,
                                                 const format::ObjectID& id);

// With a key, the keyed id of `bytes` must be `expected_id`.
base::Error VerifyObjectID(std::span<const uint8_t> key,
                           std::span<const uint8_t> bytes,
                           const format::ObjectID& expected_id);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_READER_H_
