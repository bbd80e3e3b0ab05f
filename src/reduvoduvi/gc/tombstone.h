// Tombstones (object kind "tombstone"): one stored object may be deleted,
// for which reason, by which mark run and not before which time. The mark
// stores them; finalize, its dry run and the plan read them all back,
// gather them per object in a TombstoneStore and delete an object only when
// its tombstone is due and a new mark still finds it unreferenced.
// Control records (publish/control_record.h): every version is its own
// object and nothing here ever deletes a tombstone.
#ifndef TESSARINE_REDUVODUVI_GC_TOMBSTONE_H_
#define TESSARINE_REDUVODUVI_GC_TOMBSTONE_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::gc {

using publish::Duration;
using publish::ObjectRef;
using publish::StoredRecord;
using publish::Time;

// Tombstone object ids are keyed with this fixed label instead of the
// repository's object-ID key, so the mark needs no key. Readers never
// recompute them: they list the kind. 31 characters, the same everywhere.
inline constexpr std::string_view kTombstoneIDLabel =
    "gc-tombstone-object-id-label-v1";

inline constexpr std::string_view kReasonDeletedRevision = "deleted-revision";
inline constexpr std::string_view kReasonOrphanChunk = "orphan-chunk";
inline constexpr std::string_view kReasonUnmarked = "unmarked";

struct TombstoneRecord {
  ObjectRef object_ref;
  std::string reason;
  int64_t marked_at_unix_nano = 0;
  int64_t not_before_unix_nano = 0;  // due at or after this
  std::string marker_run_id;

  bool operator==(const TombstoneRecord&) const = default;
};

// Kind + ":" + the 64 hex digits of ID; Hash and Size take no part.
std::string TombstoneKey(const ObjectRef& ref);
// NotBeforeUnixNano ascending, then the tombstone key.
bool TombstoneLess(const TombstoneRecord& a, const TombstoneRecord& b);
// Object order: Kind bytes, then ID bytes (= its hex order).
bool ObjectRefLess(const ObjectRef& a, const ObjectRef& b);
void SortObjectRefs(std::vector<ObjectRef>& refs);
void SortTombstoneRecords(std::vector<TombstoneRecord>& records);

base::Result<std::vector<uint8_t>> EncodeTombstoneRecord(
    const TombstoneRecord& r);
// "reduvoduvi format: invalid canonical value: tombstone record missing
// object ref" for an empty Kind or an all-zero ID; a kind outside the 14
// fails with ValidateKind's error. Nothing else is checked.
base::Result<TombstoneRecord> DecodeTombstoneRecord(
    std::span<const uint8_t> data);
// Validates nothing. The mark passes kTombstoneIDLabel as the key.
base::Result<StoredRecord> StoreTombstoneRecord(const base::Context& ctx,
                                                blobstore::BlobStore& store,
                                                std::span<const uint8_t> key,
                                                const TombstoneRecord& record);
base::Result<TombstoneRecord> LoadTombstoneRecord(const base::Context& ctx,
                                                  blobstore::BlobStore& store,
                                                  const ObjectRef& ref);
// Every stored tombstone in tombstone order, several per object included;
// one bad tombstone fails the whole listing.
base::Result<std::vector<TombstoneRecord>> ListTombstoneRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);

// At most one record per tombstone key; the last Put wins. One operation,
// one task.
class TombstoneStore {
 public:
  void Put(const TombstoneRecord& record);
  // Every held record, in tombstone order.
  std::vector<TombstoneRecord> List() const;
  size_t size() const { return records_.size(); }

 private:
  std::map<std::string, TombstoneRecord> records_;
};

// The live set of a mark: whole references (kind, ID, hash and size).
class MarkSet {
 public:
  void Add(const ObjectRef& ref) { refs_.insert(ref); }
  bool Has(const ObjectRef& ref) const { return refs_.count(ref) != 0; }
  size_t size() const { return refs_.size(); }
  void Merge(const MarkSet& other) {
    refs_.insert(other.refs_.begin(), other.refs_.end());
  }

 private:
  struct Hash {
    size_t operator()(const ObjectRef& r) const;
  };
  std::unordered_set<ObjectRef, Hash> refs_;
};

// An "unmarked" record, due at now + grace (saturated), for every reference
// the mark lacks, in input order; each is also put into `store` (may be
// null). Writes nothing to the repository.
std::vector<TombstoneRecord> TombstoneUnmarked(TombstoneStore* store,
                                               std::span<const ObjectRef> refs,
                                               const MarkSet& mark, Time now,
                                               Duration grace,
                                               std::string_view run_id);

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_TOMBSTONE_H_
