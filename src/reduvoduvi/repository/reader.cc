/*
 * Lists the revisions of a store with deletions applied, and turns a revision id into a view that
 * reads paths and file ranges. Opening goes in order: find the revision record, check deletion,
 * settle the object-ID key, load the manifest and any warnings object and match them to the
 * record, then stack a metadata reader and chunk resolvers on the result. A file read passes
 * through the metadata tree first, to check path and range, before it asks for chunks. The view
 * owns its resolvers but borrows the store. The facade methods at the end refuse a null store and
 * build a temporary reader for the call.
 */
#include "reduvoduvi/repository/reader.h"

#include <limits>
#include <utility>

#include "base/strconv.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/metablock_index.h"
#include "reduvoduvi/format/warning.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/repository/chunk_resolver.h"
#include "reduvoduvi/repository/key_material.h"

namespace reduvoduvi::repository {

namespace {

// Returned by the facade before a Reader is built, because Reader dereferences its store pointer
// without a check of its own.
constexpr base::Sentinel kErrNilStore{"reduvoduvi repository: nil store"};

// Joins the sentinel's message and the detail with ": " and keeps the sentinel as the cause, so
// callers can still match it with base::Is. For example, kErrRevisionNotFound with "rev-unknown"
// reads "reduvoduvi repository: revision not found: rev-unknown".
base::Error Wrapf(const base::Error& fixed, std::string_view detail) {
  return base::WithCause(fixed.Message() + ": " + std::string(detail), fixed);
}

}  // namespace

std::optional<publish::RevisionDeleteMetadata>
RevisionDeletedLookup::LookupRevisionDelete(
    const format::RevisionRecord& record) const {
  // The index is asked by revision id alone, so the record it holds may name another repository or
  // source. Such a mismatch ends the search and the revision counts as live; no second record is
  // tried.
  auto [held, ok] = index_.Get(record.revision_id);
  if (!ok || held.repo_id != record.repo_id ||
      held.source_id != record.source_id) {
    return std::nullopt;
  }
  publish::RevisionDeleteMetadata m;
  m.deleted_at_unix_nano = held.deleted_at_unix_nano;
  m.deleted_by_client_id = held.deleted_by_client_id;
  m.delete_reason = held.reason;
  return m;
}

base::Result<RevisionDeletedLookup> LoadRevisionDeletedLookup(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  // A failed listing fails the whole load. Going on with a partial index would show deleted
  // revisions as live.
  auto records = gc::ListRevisionDeleteRecords(ctx, store);
  if (!records) return base::Fail(records.error());
  gc::RevisionDeletedIndex index;
  for (const auto& r : *records) index.Add(r);
  return RevisionDeletedLookup(std::move(index));
}

base::Result<blobstore::ObjectRef> FindObjectRef(const base::Context& ctx,
                                                 blobstore::ObjectLister& store,
                                                 std::string_view kind,
                                                 const format::ObjectID& id) {
  // A store that finds one object by its name spares the listing (and
  // hashing) of every object of the kind.
  if (auto* one = dynamic_cast<blobstore::ObjectDescriber*>(&store)) {
    // One id is asked for, so the answer is read from slot 0. An empty slot falls through to the
    // not-found errors at the end, not to a listing.
    auto got =
        one->Describe(ctx, kind, std::span<const format::ObjectID>(&id, 1));
    if (!got) return base::Fail(got.error());
    if ((*got)[0]) return std::move(*(*got)[0]);
  } else {
    // Without the describing interface the kind is listed in full and the first ref with the same
    // id wins.
    auto refs = store.List(ctx, kind);
    if (!refs) return base::Fail(refs.error());
    for (const auto& r : *refs) {
      if (r.id == id) return r;
    }
  }
  // A missing manifest has a sentinel of its own, so a caller can tell it from other missing
  // objects. Those are reported as kind and id, such as "revision-warning/" and the hex id.
  if (kind == blobstore::kKindManifest) {
    return base::Fail(Wrapf(kErrManifestNotFound, format::Hex(id)));
  }
  return base::Fail(Wrapf(blobstore::kErrObjectNotFound,
                          std::string(kind) + "/" + format::Hex(id)));
}

base::Error VerifyObjectID(std::span<const uint8_t> key,
                           std::span<const uint8_t> bytes,
                           const format::ObjectID& expected_id) {
  // With an empty key nothing is compared and the result is success, so a caller that depends on
  // the check must settle its key first, as OpenRevisionWithOptions does through
  // ObjectIDKeyInForce.
  if (key.empty()) return {};
  if (metadata::ObjectIDForBytes(key, bytes) != expected_id) {
    return Wrapf(kErrObjectGraphCorrupt,
                 "object id mismatch for " + format::Hex(expected_id));
  }
  return {};
}

// ---- metadata resolver

base::Result<std::unique_ptr<MetadataStoreResolver>> MetadataStoreResolver::New(
    const base::Context& ctx, blobstore::IterableBlobStore* store,
    std::vector<uint8_t> object_id_key, std::shared_ptr<MetadataCache> cache,
    const format::MetadataRoot& root) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<MetadataStoreResolver> r(new MetadataStoreResolver());
  r->store_ = store;
  r->object_id_key_ = std::move(object_id_key);
  r->cache_ = std::move(cache);
  r->root_meta_index_id_ = root.meta_block_index_id;
  // The manifest's metadata root already carries the id, hash and size of the root index, so its
  // ref is built from those. This lets the root be fetched even when the listing doesn't show it.
  blobstore::ObjectRef root_ref;
  root_ref.kind = std::string(blobstore::kKindMetablockIndex);
  root_ref.id = root.meta_block_index_id;
  root_ref.hash = root.meta_block_index_hash;
  root_ref.size = root.meta_block_index_bytes;
  r->refs_[root_ref.id] = root_ref;
  // The listings are taken once, at open, and later resolves work from this snapshot. All three
  // kinds share one map keyed by id; the kind is read back from the ref.
  for (std::string_view kind :
       {blobstore::kKindMetablockIndex, blobstore::kKindMetablock,
        blobstore::kKindExternalExtent}) {
    auto refs = store->List(ctx, kind);
    if (!refs) return base::Fail(refs.error());
    // A listed ref replaces an entry with the same id, the seeded root included.
    for (auto& ref : *refs) r->refs_[ref.id] = std::move(ref);
  }
  return r;
}

base::Error MetadataStoreResolver::VerifyCached(
    std::string_view kind, std::span<const uint8_t> bytes,
    const format::ObjectID& id, const format::Hash32& want_hash) const {
  // A zero hash means that the caller has no ref to compare with, as in ResolveWithoutStoreRef.
  // The keyed id and the decoding below still apply then.
  if (!want_hash.IsZero() && format::HashBytes(bytes) != want_hash) {
    return Wrapf(kErrObjectGraphCorrupt, "cached " + std::string(kind) +
                                             " hash mismatch for " +
                                             format::Hex(id));
  }
  if (base::Error err = VerifyObjectID(object_id_key_, bytes, id)) return err;
  // The decoded value is dropped; decoding serves just to show that the bytes parse as the kind
  // they were cached under.
  if (kind == blobstore::kKindMetablock) {
    auto d = format::DecodeMetaBlockV1(bytes);
    if (!d) {
      return Wrapf(kErrObjectGraphCorrupt,
                   "cached metablock decode failed: " + d.error().Message());
    }
  } else if (kind == blobstore::kKindMetablockIndex) {
    auto d = format::DecodeMetaBlockIndexV1(bytes);
    if (!d) {
      return Wrapf(
          kErrObjectGraphCorrupt,
          "cached metablock index decode failed: " + d.error().Message());
    }
  }
  return {};
}

// Tries the cache, then the store, and puts what the store gave into the cache. A cached copy that
// fails its checks is not fatal while the store still has the object: the read goes on, and the
// good bytes are put under the same kind and id.
base::Result<std::vector<uint8_t>> MetadataStoreResolver::ResolveObject(
    const base::Context& ctx, const format::ObjectID& id) {
  // refs_ is filled in New and not changed afterwards, so concurrent resolves merely read it.
  auto it = refs_.find(id);
  if (it == refs_.end()) return ResolveWithoutStoreRef(ctx, id);
  const blobstore::ObjectRef& ref = it->second;
  // External extents have refs too but are left out of the cache, which holds the two metablock
  // kinds.
  const bool cacheable =
      cache_ != nullptr && (ref.kind == blobstore::kKindMetablockIndex ||
                            ref.kind == blobstore::kKindMetablock);
  // Holds the reason a cached copy was refused until it is known whether the store can supply the
  // object instead.
  base::Error cache_failure;
  if (cacheable) {
    if (auto hit = cache_->GetMetadataObject(ctx, ref.kind, id)) {
      cache_failure = VerifyCached(ref.kind, *hit, id, ref.hash);
      if (!cache_failure) return std::move(*hit);
    }
  }
  auto bytes = blobstore::GetBytes(ctx, *store_, ref);
  if (!bytes) {
    // If the cached copy was bad and the store no longer has the object, the corruption is the
    // more telling error and is returned. Any other store error, such as a failed read, is
    // returned as it is.
    if (cache_failure &&
        base::Is(bytes.error(), blobstore::kErrObjectNotFound)) {
      return base::Fail(cache_failure);
    }
    return base::Fail(bytes.error());
  }
  if (base::Error err = VerifyObjectID(object_id_key_, *bytes, id)) {
    return base::Fail(err);
  }
  // Comes after the id check, so bytes that fail it don't enter the cache.
  if (cacheable) cache_->PutMetadataObject(ctx, ref.kind, id, *bytes);
  return bytes;
}

base::Result<std::vector<uint8_t>>
MetadataStoreResolver::ResolveWithoutStoreRef(const base::Context& ctx,
                                              const format::ObjectID& id) {
  // An id without a ref gives neither kind nor hash, so the cache is asked for a metablock under
  // that id and the store is not read. This is how a block that was gone from the store at open
  // can still be served.
  if (cache_ != nullptr) {
    if (auto hit =
            cache_->GetMetadataObject(ctx, blobstore::kKindMetablock, id)) {
      if (base::Error err =
              VerifyCached(blobstore::kKindMetablock, *hit, id, {})) {
        // There is no ref to fall back on here, so a damaged copy ends the resolve with its own
        // error, unlike in ResolveObject.
        return base::Fail(err);
      }
      return std::move(*hit);
    }
  }
  return base::Fail(Wrapf(blobstore::kErrObjectNotFound,
                          "metadata object " + format::Hex(id)));
}

// ---- view

base::Result<metadata::LookupResult> RevisionView::Lookup(
    const base::Context& ctx, std::string_view path) const {
  return metadata_->Lookup(ctx, path);
}

base::Result<std::vector<metadata::DirEntry>> RevisionView::ListDir(
    const base::Context& ctx, std::string_view path) const {
  return metadata_->ListDir(ctx, path);
}

// Answers from metadata alone, so a refused range costs no chunk read. Both read methods call it
// before they touch the chunk resolvers, which keeps their refusals the same.
base::Error RevisionView::CheckFileRange(const base::Context& ctx,
                                         std::string_view path, uint64_t offset,
                                         uint64_t length) const {
  // Checked before the path is looked up: a length of 2^63 is refused even for a file that doesn't
  // exist.
  if (length > uint64_t(std::numeric_limits<int64_t>::max())) {
    return Wrapf(kErrFileUnavailable, "requested range too large");
  }
  auto meta = metadata_->LookupMetadata(ctx, path);
  if (!meta) return meta.error();
  if (meta->item.kind != format::kItemFile) {
    return Wrapf(kErrFileUnavailable, std::string(path) + " is not a file");
  }
  const format::BackupState state = meta->entry.backup_state;
  // Entries in states other than 0 and 1 are refused before their size is considered.
  if (state != 0 && state != 1) {
    return Wrapf(kErrFileUnavailable, std::string(path) + " state " +
                                          std::to_string(unsigned(state)));
  }
  const uint64_t size = meta->entry.size;
  // The offset is tested first so that size - offset can't wrap, and offset + length, which could
  // overflow, is not formed. With size 70000, offset 69999 and length 1 pass (1 > 1 is false),
  // while offset 70000 and length 1 fail (1 > 0).
  if (offset > size || length > size - offset) {
    return Wrapf(kErrFileUnavailable, "file range outside size");
  }
  return {};
}

base::Result<std::vector<uint8_t>> RevisionView::OpenFileRange(
    const base::Context& ctx, std::string_view path, uint64_t offset,
    uint64_t length) const {
  // An empty range succeeds before any check, so it also succeeds for a missing path, a directory
  // or an offset past the end.
  if (length == 0) return std::vector<uint8_t>{};
  if (base::Error err = CheckFileRange(ctx, path, offset, length)) {
    return base::Fail(err);
  }
  return datastream::ReadAtRange(ctx, *metadata_, *chunks_, path, offset,
                                 length);
}

base::Result<size_t> RevisionView::ReadFileRange(const base::Context& ctx,
                                                 std::string_view path,
                                                 uint64_t offset,
                                                 std::span<uint8_t> out) const {
  // Same rule as in OpenFileRange: an empty buffer is a successful read of 0 bytes, whatever the
  // path.
  if (out.empty()) return size_t{0};
  if (base::Error err = CheckFileRange(ctx, path, offset, out.size())) {
    return base::Fail(err);
  }
  if (base::Error err = datastream::ReadAtRangeInto(ctx, *metadata_, *chunks_,
                                                    path, offset, out)) {
    return base::Fail(err);
  }
  return out.size();
}

// ---- reader

base::Result<publish::RevisionListPage> Reader::ListRevisionPage(
    const base::Context& ctx, publish::RevisionListOptions options) {
  auto lookup = LoadRevisionDeletedLookup(ctx, *store_);
  if (!lookup) return base::Fail(lookup.error());
  // The pointer refers to a local that lives until the listing below has returned. Options were
  // taken by value, so the caller's struct doesn't end up holding it.
  options.deleted_lookup = &*lookup;
  return publish::ListRevisionPage(ctx, *store_, options);
}

base::Result<std::vector<publish::ScannedRevision>> Reader::ListRevisions(
    const base::Context& ctx) {
  // Goes through ListRevisionPage with default options, so deletions are applied here in the same
  // way.
  auto page = ListRevisionPage(ctx, {});
  if (!page) return base::Fail(page.error());
  return std::move(page->revisions);
}

base::Result<std::optional<publish::ScannedRevision>>
Reader::LatestRevisionForSource(const base::Context& ctx,
                                std::string_view repo_id,
                                std::string_view source_id) {
  // The filter names the source but not the repository, which is compared afterwards on the single
  // row returned. If that row belongs to another repository the result is empty, even when repo_id
  // has an older revision of the source.
  publish::RevisionListOptions o;
  o.source_id = std::string(source_id);
  o.limit = 1;
  auto page = ListRevisionPage(ctx, o);
  if (!page) return base::Fail(page.error());
  if (page->revisions.empty() ||
      page->revisions.front().record.repo_id != repo_id) {
    return std::optional<publish::ScannedRevision>();
  }
  return std::optional<publish::ScannedRevision>(
      std::move(page->revisions.front()));
}

base::Result<std::unique_ptr<RevisionView>> Reader::OpenRevision(
    const base::Context& ctx, std::string_view revision_id) {
  return OpenRevisionWithOptions(ctx, revision_id, {});
}

namespace {

// Keeps the ref beside the decoded manifest because the view exposes both.
struct LoadedManifest {
  format::Manifest manifest;
  blobstore::ObjectRef ref;
};

base::Result<LoadedManifest> LoadManifest(const base::Context& ctx,
                                          blobstore::IterableBlobStore& store,
                                          std::span<const uint8_t> key,
                                          const format::RevisionRecord& rec) {
  auto ref =
      FindObjectRef(ctx, store, blobstore::kKindManifest, rec.manifest_id);
  if (!ref) return base::Fail(ref.error());
  auto bytes = blobstore::GetBytes(ctx, store, *ref);
  if (!bytes) return base::Fail(bytes.error());
  // The bytes are checked against the id in the record before they are parsed.
  if (base::Error err = VerifyObjectID(key, *bytes, rec.manifest_id)) {
    return base::Fail(err);
  }
  auto m = format::DecodeManifestCanonicalJSON(*bytes);
  if (!m) return base::Fail(m.error());
  // A valid id shows that these are the bytes the record names, not that they describe the same
  // revision. The three identity fields must agree too, or a manifest of another source could be
  // opened under this record.
  if (m->revision_id != rec.revision_id || m->repo_id != rec.repo_id ||
      m->source_id != rec.source_id) {
    return base::Fail(Wrapf(kErrObjectGraphCorrupt,
                            "manifest does not match revision record"));
  }
  return LoadedManifest{std::move(*m), std::move(*ref)};
}

// Confirms that the warnings object exists, verifies and belongs to the record. The decoded
// warnings are dropped, so a caller gets just the success or failure of the open.
base::Error LoadAndVerifyWarningObject(const base::Context& ctx,
                                       blobstore::IterableBlobStore& store,
                                       std::span<const uint8_t> key,
                                       const format::RevisionRecord& rec) {
  // A zero id means that the revision has no warnings object; nothing is looked up in the store
  // then.
  if (rec.warning_object_id.IsZero()) return {};
  auto ref = FindObjectRef(ctx, store, blobstore::kKindRevisionWarning,
                           rec.warning_object_id);
  if (!ref) return ref.error();
  auto bytes = blobstore::GetBytes(ctx, store, *ref);
  if (!bytes) return bytes.error();
  if (base::Error err = VerifyObjectID(key, *bytes, rec.warning_object_id)) {
    return err;
  }
  auto w = format::DecodeRevisionWarningObjectCanonicalJSON(*bytes);
  if (!w) return w.error();
  if (w->repo_id != rec.repo_id || w->source_id != rec.source_id ||
      w->revision_id != rec.revision_id) {
    return Wrapf(kErrObjectGraphCorrupt,
                 "warning object does not match revision record");
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<RevisionView>> Reader::OpenRevisionWithOptions(
    const base::Context& ctx, std::string_view revision_id,
    const OpenRevisionOptions& options) {
  // Settled before the store is read, so a store without ranged reads fails at open and not at the
  // first file read.
  auto* ranges = blobstore::AsInterface<blobstore::RangeReader>(store_);
  if (ranges == nullptr) {
    return base::Fail(base::NewError(
        "reduvoduvi repository: store cannot read object ranges"));
  }
  auto scanned = publish::GetRevisionByID(ctx, *store_, revision_id);
  if (!scanned) return base::Fail(scanned.error());
  // The error and the empty optional are separate cases: the first means the search failed, the
  // second that it found no such revision.
  if (!scanned->has_value()) {
    return base::Fail(Wrapf(kErrRevisionNotFound, revision_id));
  }
  // Refers into scanned, which therefore has to stay alive until the record is copied into the
  // view below.
  const format::RevisionRecord& rec = (*scanned)->record;
  // With allow_deleted the deletion records are not loaded at all, so trouble in reading them
  // can't block such an open.
  if (!options.allow_deleted) {
    auto lookup = LoadRevisionDeletedLookup(ctx, *store_);
    if (!lookup) return base::Fail(lookup.error());
    if (lookup->LookupRevisionDelete(rec)) {
      return base::Fail(Wrapf(kErrRevisionDeleted, revision_id));
    }
  }
  // The key first: every object id below is verified under it.
  auto key = ObjectIDKeyInForce(opts_.object_id_key, opts_.crypto_material,
                                opts_.use_built_in_object_id_key);
  if (!key) return base::Fail(key.error());
  auto manifest = LoadManifest(ctx, *store_, *key, rec);
  if (!manifest) return base::Fail(manifest.error());
  if (base::Error err = LoadAndVerifyWarningObject(ctx, *store_, *key, rec)) {
    return base::Fail(err);
  }
  // Built before its parts because later parts take raw pointers into it. An early return below
  // destroys the half-built view with what it owns.
  std::unique_ptr<RevisionView> view(new RevisionView());
  auto resolver =
      MetadataStoreResolver::New(ctx, store_, *key, opts_.metadata_cache,
                                 manifest->manifest.metadata_root);
  if (!resolver) return base::Fail(resolver.error());
  // Must be in place before the metadata reader is made, which receives a raw pointer to it. The
  // view declares resolver_ ahead of metadata_, so the reader is destroyed first.
  view->resolver_ = std::move(*resolver);
  auto material = CryptoMaterial(opts_.crypto_material, opts_.object_id_key,
                                 opts_.use_built_in_object_id_key);
  if (!material) return base::Fail(material.error());
  metadata::ReaderOptions ropts;
  // The mode comes from the manifest, not from the reader's options, so revisions written under
  // different modes open with the same options.
  ropts.path_encryption = PathEncryptionOptionsFor(
      manifest->manifest.encryption_config.path_encryption_mode, rec.repo_id,
      rec.revision_id, *material);
  auto md = metadata::NewReaderWithOptions(
      ctx, manifest->manifest.metadata_root, view->resolver_.get(), ropts);
  if (!md) return base::Fail(md.error());
  view->metadata_ = std::move(*md);
  // The resolvers are stacked from the inside out: the encrypted one on the store's ranged reads,
  // the repairing one around it if there are repair sets, and the budget outermost.
  std::unique_ptr<datastream::ChunkRangeResolver> chunks =
      std::make_unique<EncryptedChunkRangeResolver>(ranges, *material, *key);
  if (!opts_.repair_sets.empty()) {
    chunks = std::make_unique<RepairingChunkRangeResolver>(
        std::move(chunks), store_, *material, *key, opts_.repair_sets);
  }
  view->inner_chunks_ = std::move(chunks);
  // The budgeted resolver borrows inner_chunks_ through a raw pointer, so inner_chunks_ must be
  // set first and is declared first, to be destroyed last.
  view->chunks_ = std::make_unique<datastream::BudgetedRangeResolver>(
      view->inner_chunks_.get(), opts_.range_budget);
  view->record_ = rec;
  view->record_ref_ = (*scanned)->record_ref;
  view->manifest_ = std::move(manifest->manifest);
  view->manifest_ref_ = std::move(manifest->ref);
  return view;
}

// ---- facade

base::Result<std::vector<publish::ScannedRevision>> Repository::ListRevisions(
    const base::Context& ctx) const {
  if (store == nullptr) return base::Fail(kErrNilStore);
  // The options are copied into the temporary reader. The metadata cache is a shared pointer, so
  // separate calls still use one cache.
  return Reader(store, reader_opt).ListRevisions(ctx);
}

base::Result<publish::RevisionListPage> Repository::ListRevisionPage(
    const base::Context& ctx,
    const publish::RevisionListOptions& options) const {
  if (store == nullptr) return base::Fail(kErrNilStore);
  return Reader(store, reader_opt).ListRevisionPage(ctx, options);
}

base::Result<std::optional<publish::ScannedRevision>>
Repository::LatestRevisionForSource(const base::Context& ctx,
                                    std::string_view repo_id,
                                    std::string_view source_id) const {
  if (store == nullptr) return base::Fail(kErrNilStore);
  return Reader(store, reader_opt)
      .LatestRevisionForSource(ctx, repo_id, source_id);
}

base::Result<std::unique_ptr<RevisionView>> Repository::OpenRevision(
    const base::Context& ctx, std::string_view revision_id) const {
  if (store == nullptr) return base::Fail(kErrNilStore);
  // The temporary reader is gone when this returns, yet the view goes on reading through the
  // store, which has to outlive it.
  return Reader(store, reader_opt).OpenRevision(ctx, revision_id);
}

base::Result<std::unique_ptr<RevisionView>> Repository::OpenRevisionWithOptions(
    const base::Context& ctx, std::string_view revision_id,
    const OpenRevisionOptions& options) const {
  if (store == nullptr) return base::Fail(kErrNilStore);
  return Reader(store, reader_opt)
      .OpenRevisionWithOptions(ctx, revision_id, options);
}

}  // namespace reduvoduvi::repository
