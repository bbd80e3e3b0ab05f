// The revision-warning object of one revision (object kind
// "revision-warning"), stored in canonical JSON. The revision record names
// it by ObjectID alone, so loading resolves a bare id through the listing.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_WARNINGS_H_
#define TESSARINE_REDUVODUVI_PUBLISH_WARNINGS_H_

#include <span>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/warning.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::publish {

// Encodes canonically, decodes the bytes again (so nothing is stored that a
// reader would refuse), then stores them.
base::Result<StoredRecord> StoreRevisionWarningObject(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key,
    const format::RevisionWarningObject& object);

// Kind must be "revision-warning" ("blobstore: invalid object: expected
// revision warning object, got %q"). A zero hash with size 0 is a bare id:
// it is looked up in the store's listing ("blobstore: object not found:
// revision-warning/<hex>" when absent or the store cannot list). Any other
// reference is returned unchanged.
base::Result<ObjectRef> ResolveRevisionWarningRef(const base::Context& ctx,
                                                  blobstore::BlobStore& store,
                                                  const ObjectRef& ref);

// Resolves, reads (verified) and decodes canonically. Does not compare the
// object's ids with any revision; callers do.
base::Result<format::RevisionWarningObject> LoadRevisionWarningObject(
    const base::Context& ctx, blobstore::BlobStore& store,
    const ObjectRef& ref);

}  // namespace reduvoduvi::publish

#endif  // TESSARINE_REDUVODUVI_PUBLISH_WARNINGS_H_
