// Object references, object kinds and the store interfaces of a backup
// repository, with the store-independent operations that every caller uses.
//
// A repository is a write-once, content-addressed object store plus a few
// named files. Every store (local disk, SFTP, WebDAV) implements the small
// interfaces below; callers hold a store as one of them and discover optional
// abilities at run time with AsInterface<I>(store) (a dynamic_cast).
//
// Object location under a root:
//   objects/<kind>/<hex[0:2]>/<hex[2:4]>/<hex of the 32-byte ID>
// Named objects live at their validated relative name below the root.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_BLOBSTORE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_BLOBSTORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/reader.h"

namespace reduvoduvi::blobstore {

using format::Hash32;
using format::ObjectID;
using format::ReadCloser;
using format::Reader;

// The closed set of object kinds: exactly these 14 texts.
using ObjectKind = std::string;
inline constexpr std::string_view kKindData = "data";
inline constexpr std::string_view kKindLease = "lease";
inline constexpr std::string_view kKindPrepare = "prepare";
inline constexpr std::string_view kKindManifest = "manifest";
inline constexpr std::string_view kKindRevision = "revision";
inline constexpr std::string_view kKindMetablock = "metablock";
inline constexpr std::string_view kKindTombstone = "tombstone";
inline constexpr std::string_view kKindRestorePin = "restore-pin";
inline constexpr std::string_view kKindDeleteBarrier = "delete-barrier";
inline constexpr std::string_view kKindExternalExtent = "external-extent";
inline constexpr std::string_view kKindMetablockIndex = "metablock-index";
inline constexpr std::string_view kKindRevisionDelete = "revision-delete";
inline constexpr std::string_view kKindRepairInventory = "repair-inventory";
inline constexpr std::string_view kKindRevisionWarning = "revision-warning";
// All 14 kinds, in the order above.
std::span<const std::string_view> AllKinds();

// Names one stored object. For every kind but "data", ID is the keyed ID of
// Hash; data chunks are stored under their ChunkID. Stores never check ID
// against Hash (they hold no key): only Kind, Size and Hash.
struct ObjectRef {
  ObjectKind kind;
  ObjectID id;
  Hash32 hash;  // BLAKE3-256 of the exact stored bytes
  uint64_t size = 0;

  bool operator==(const ObjectRef&) const = default;
  auto operator<=>(const ObjectRef&) const = default;
};

struct PutResult {
  bool written = false;   // this call created the object
  bool existing = false;  // the same bytes were already stored
  uint64_t bytes = 0;     // ref.size on success, 0 on failure
  bool operator==(const PutResult&) const = default;
};

struct NamedListOptions {
  int64_t limit = 0;   // below 1: no limit
  std::string cursor;  // list only names strictly greater; empty: from start
};

struct NamedListPage {
  std::vector<std::string> names;
  std::string next_cursor;  // empty when the page holds the last name
};

// The page of `names` (sorted here) for `limit`: the first `limit` names
// (all when limit is below 1), NextCursor the last of them when some are cut.
NamedListPage PageOfNames(std::vector<std::string> names, int64_t limit);

struct BackendCapabilities {
  bool put = false;
  bool get = false;
  bool get_range = false;
  bool exists = false;
  bool list = false;
  bool delete_objects = false;
  bool reliable_list = false;
  bool weak_listing = false;
  bool safe_overwrite = false;
  bool safe_delete = false;
  bool safe_mkcol = false;
  bool unsafe_finalize = false;
  bool operator==(const BackendCapabilities&) const = default;
};
// Every flag set except WeakListing and UnsafeFinalize.
BackendCapabilities FullCapabilities();

// Shared error values; operations return them bare or wrapped
// ("<text>: <detail>"); test with base::Is.
extern const base::Sentinel
    kErrObjectNotFound;                         // "blobstore: object not found"
extern const base::Sentinel kErrCorruptObject;  // "blobstore: corrupt object"
extern const base::Sentinel kErrObjectConflict;  // "blobstore: object conflict"
extern const base::Sentinel kErrInvalidObject;   // "blobstore: invalid object"

// ---- Interfaces. Every operation but Capabilities takes the caller's
// cancellation scope first. Readers returned must be closed by the caller.
// Stores are shared by many threads; every implementation is thread-safe.

class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  // Every stored object of `kind`: ID from the name, Hash and Size from the
  // bytes stored now, ascending by ID. names that are not 64 lowercase hex
  // digits are skipped; a kind without a directory gives an empty list.
  virtual base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                                    std::string_view kind) = 0;
};

// Optional: single objects found by their name instead of by listing their
// kind. For each of `ids`, in order, the entry List would give for it now,
// or nullopt when nothing is stored under that name. Other failures (an
// unreadable object, an invalid kind) fail the whole call.
class ObjectDescriber {
 public:
  virtual ~ObjectDescriber() = default;
  virtual base::Result<std::vector<std::optional<ObjectRef>>> Describe(
      const base::Context& ctx, std::string_view kind,
      std::span<const ObjectID> ids) = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // True when something is stored at the reference's location (no content
  // check); missing is false without error.
  virtual base::Result<bool> Exists(const base::Context& ctx,
                                    const ObjectRef& ref) = 0;
  // The whole object, verified against Size and Hash before the reader is
  // returned. missing: kErrObjectNotFound.
  virtual base::Result<std::unique_ptr<ReadCloser>> Get(
      const base::Context& ctx, const ObjectRef& ref) = 0;
  // Stores exactly Size bytes hashing to Hash, write-once: the same bytes
  // again succeed without writing; other bytes fail with kErrObjectConflict
  // ("%w: <location or hex ID>"). Wrong length or hash: kErrCorruptObject
  // and nothing stored. Unknown kind: kErrInvalidObject.
  virtual base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                          Reader& data) = 0;
};

class IterableBlobStore : public virtual BlobStore,
                          public virtual ObjectLister {};

class NamedBlobStore {
 public:
  virtual ~NamedBlobStore() = default;
  virtual base::Result<bool> ExistsNamed(const base::Context& ctx,
                                         std::string_view name) = 0;
  // The raw bytes, unchecked. missing: kErrObjectNotFound.
  virtual base::Result<std::unique_ptr<ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) = 0;
  // Names at or below `prefix` (itself a valid named path), relative to the
  // root with "/" separators, ascending by bytes, paged by `options`. A
  // missing prefix gives an empty page; temporary files are never listed.
  virtual base::Result<NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const NamedListOptions& options) = 0;
  // Write-once: equal bytes succeed without writing, other bytes fail with
  // kErrObjectConflict.
  virtual base::Error PutNamed(const base::Context& ctx, std::string_view name,
                               Reader& data) = 0;
};

class RangeReader {
 public:
  virtual ~RangeReader() = default;
  // `length` bytes from `offset`, unverified. offset+length beyond Size (no
  // overflow) fails with "%w: range outside object" (kErrCorruptObject).
  virtual base::Result<std::unique_ptr<ReadCloser>> GetRange(
      const base::Context& ctx, const ObjectRef& ref, uint64_t offset,
      uint64_t length) = 0;
};

class ResultPutter {
 public:
  virtual ~ResultPutter() = default;
  virtual base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                                const ObjectRef& ref,
                                                Reader& data) = 0;
};

// For bytes whose reference the caller computed from these very bytes: the
// store checks kind and length ("%w: size mismatch") but does not re-hash.
class TrustedBytePutter {
 public:
  virtual ~TrustedBytePutter() = default;
  virtual base::Error PutTrustedBytes(const base::Context& ctx,
                                      const ObjectRef& ref,
                                      std::span<const uint8_t> data) = 0;
};

class TrustedByteResultPutter {
 public:
  virtual ~TrustedByteResultPutter() = default;
  virtual base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) = 0;
};

// Trusted puts whose durability is paid once per batch instead of once per
// object. A batch writes each object at once but names it only at Commit,
// after the bytes of every object of the batch are durable; the directories
// that gained a name are synced after. So an object is whole or absent at
// every moment, and none of a batch is certain to exist before its Commit
// returns without error: a writer commits before it publishes anything that
// references the batch's objects. Destroying a batch without Commit drops
// its objects (a killed process leaves temporary files that the store's
// stale-temporary sweep removes). Safe for concurrent use.
class PutBatch {
 public:
  virtual ~PutBatch() = default;
  // As TrustedByteResultPutter; `written` means the object will be named
  // at Commit (an equal object already stored gives `existing`).
  virtual base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) = 0;
  // Makes every object put so far durable under its name. A failure leaves
  // the objects not yet named unnamed, and the batch keeps failing.
  virtual base::Error Commit(const base::Context& ctx) = 0;
};

class BatchPutter {
 public:
  virtual ~BatchPutter() = default;
  virtual std::unique_ptr<PutBatch> NewPutBatch() = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Streams the object and checks Size and Hash without keeping the bytes.
  virtual base::Error Verify(const base::Context& ctx,
                             const ObjectRef& ref) = 0;
};

class CapabilityProvider {
 public:
  virtual ~CapabilityProvider() = default;
  virtual BackendCapabilities Capabilities() const = 0;  // no I/O
};

// Deletion; no interface of the store contract declares it, but every store
// offers it (the garbage collector uses it). missing: kErrObjectNotFound.
class ObjectDeleter {
 public:
  virtual ~ObjectDeleter() = default;
  virtual base::Error Delete(const base::Context& ctx,
                             const ObjectRef& ref) = 0;
};

// The optional interface I of a store, or nullptr.
template <typename I, typename S>
I* AsInterface(S* store) {
  return dynamic_cast<I*>(store);
}

// ---- Store-independent operations.

// Validates the kind, hashes `data` (Hash) and keys the hash (ID).
base::Result<ObjectRef> NewObjectRef(std::string_view kind,
                                     std::span<const uint8_t> object_id_key,
                                     std::span<const uint8_t> data);
base::Result<ObjectRef> NewObjectRef(std::string_view kind,
                                     std::string_view object_id_key,
                                     std::span<const uint8_t> data);

// "%w: object kind %q" around kErrInvalidObject for anything but the 14.
base::Error ValidateKind(std::string_view kind);
// Non-empty, relative, no "\", no empty/"."/".." component
// ("%w: empty named path", "%w: invalid named path %q").
base::Error ValidateNamedPath(std::string_view name);

// The object's file under a local root (host path rules) and its directory.
base::Result<std::string> ObjectPath(std::string_view root,
                                     const ObjectRef& ref);
base::Result<std::string> ObjectDir(std::string_view root,
                                    const ObjectRef& ref);
// The location's segments below the root: "objects", kind, "ab", "cd",
// 64 hex digits; remote stores join them with "/" or as URL segments.
base::Result<std::vector<std::string>> ObjectPathSegments(const ObjectRef& ref);
// Exactly 64 lowercase hex digits: the last segment of an object location.
bool IsObjectName(std::string_view name);

// Reads `r` whole and checks it against ref (kind, then
// "%w: size got %d want %d", then "%w: hash mismatch"). The buffer is sized
// from ref.size, so an object of the expected size is read without regrowth.
base::Result<std::vector<uint8_t>> ReadVerified(Reader& r,
                                                const ObjectRef& ref);
// The same checks, in the same order and words, over bytes already in
// memory: they are handed back unchanged, without a copy.
base::Result<std::vector<uint8_t>> VerifiedBytes(std::vector<uint8_t> data,
                                                 const ObjectRef& ref);

// A reader over bytes it owns. GetBytes takes them whole instead of copying
// them out, so a store that has an object in memory hands it on as it is.
class OwnedBytesReader final : public ReadCloser {
 public:
  explicit OwnedBytesReader(std::vector<uint8_t> data)
      : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;
  base::Error Close() override { return {}; }
  // The bytes not read yet; the reader is at its end afterwards.
  std::vector<uint8_t> TakeUnread();

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                      BlobStore& store, const ObjectRef& ref,
                                      Reader& data);
base::Result<PutResult> PutTrustedBytesWithResult(
    const base::Context& ctx, BlobStore& store, const ObjectRef& ref,
    std::span<const uint8_t> data);
base::Error PutBytes(const base::Context& ctx, BlobStore& store,
                     const ObjectRef& ref, std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> GetBytes(const base::Context& ctx,
                                            BlobStore& store,
                                            const ObjectRef& ref);
base::Error Verify(const base::Context& ctx, BlobStore& store,
                   const ObjectRef& ref);

// Random access over one object of a RangeReader store: each ReadAt costs
// exactly one GetRange. The store must outlive the reader.
class ObjectReaderAt {
 public:
  ObjectReaderAt(base::Context ctx, RangeReader* store, ObjectRef ref)
      : ctx_(std::move(ctx)), store_(store), ref_(std::move(ref)) {}

  struct ReadAtResult {
    size_t n = 0;
    // Nil, base::kEOF (fewer than p.size() bytes because the object ended),
    // or the failure.
    base::Error err;
  };
  // A negative offset gives kErrCorruptObject itself without calling the
  // store; an offset at or past Size gives 0 and EOF.
  ReadAtResult ReadAt(std::span<uint8_t> p, int64_t offset) const;

  const ObjectRef& ref() const { return ref_; }
  uint64_t Size() const { return ref_.size; }

 private:
  base::Context ctx_;
  RangeReader* store_;
  ObjectRef ref_;
};
ObjectReaderAt NewObjectReaderAt(const base::Context& ctx, RangeReader& store,
                                 const ObjectRef& ref);

}  // namespace reduvoduvi::blobstore

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_BLOBSTORE_H_
