/*
 * Stores revision-warning objects and loads them back from a full reference or a bare id. Storing
 * encodes the object, proves that the bytes decode, derives the reference from them and puts them;
 * loading completes the reference, reads the bytes and decodes them. Errors from the store or the
 * decoder are passed on unchanged.
 */
#include "reduvoduvi/publish/warnings.h"

#include "base/gofmt.h"

namespace reduvoduvi::publish {

base::Result<StoredRecord> StoreRevisionWarningObject(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key,
    const format::RevisionWarningObject& object) {
  auto bytes = object.CanonicalJSON();
  if (!bytes) return base::Fail(bytes.error());
  // The decoded value is dropped; only success counts. Checking before the put means a refused
  // object leaves nothing in the store.
  auto check = format::DecodeRevisionWarningObjectCanonicalJSON(*bytes);
  if (!check) return base::Fail(check.error());
  auto ref = blobstore::NewObjectRef(blobstore::kKindRevisionWarning,
                                     object_id_key, *bytes);
  if (!ref) return base::Fail(ref.error());
  if (auto err = blobstore::PutBytes(ctx, store, *ref, *bytes)) {
    return base::Fail(err);
  }
  return StoredRecord{std::move(*ref), std::move(*bytes)};
}

base::Result<ObjectRef> ResolveRevisionWarningRef(const base::Context& ctx,
                                                  blobstore::BlobStore& store,
                                                  const ObjectRef& ref) {
  if (ref.kind != blobstore::kKindRevisionWarning) {
    return base::Fail(base::WithCause(
        blobstore::kErrInvalidObject.Message() +
            ": expected revision warning object, got " + base::Quote(ref.kind),
        blobstore::kErrInvalidObject));
  }
  if (!ref.hash.IsZero() || ref.size != 0) return ref;
  // Listing is an optional ability of a store. Without it the code falls through to the not-found
  // error.
  if (auto* lister = blobstore::AsInterface<blobstore::ObjectLister>(&store)) {
    auto refs = lister->List(ctx, blobstore::kKindRevisionWarning);
    if (!refs) return base::Fail(refs.error());
    // A linear scan over the listed warning objects, so a bare id costs more than a full
    // reference.
    for (const ObjectRef& r : *refs) {
      if (r.id == ref.id) return r;
    }
  }
  return base::Fail(base::WithCause(blobstore::kErrObjectNotFound.Message() +
                                        ": " + ref.kind + "/" +
                                        format::Hex(ref.id),
                                    blobstore::kErrObjectNotFound));
}

base::Result<format::RevisionWarningObject> LoadRevisionWarningObject(
    const base::Context& ctx, blobstore::BlobStore& store,
    const ObjectRef& ref) {
  // The verified read needs the hash and size, so a bare id must be completed first.
  auto full = ResolveRevisionWarningRef(ctx, store, ref);
  if (!full) return base::Fail(full.error());
  auto bytes = blobstore::GetBytes(ctx, store, *full);
  if (!bytes) return base::Fail(bytes.error());
  return format::DecodeRevisionWarningObjectCanonicalJSON(*bytes);
}

}  // namespace reduvoduvi::publish
