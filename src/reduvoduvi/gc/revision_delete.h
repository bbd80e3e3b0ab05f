// Revision deletion records (object kind "revision-delete"): deleting a
// revision stores one of these and removes nothing. Readers hide a revision
// with a matching record; the collector turns its objects into candidates.
// Control records (publish/control_record.h).
#ifndef TESSARINE_REDUVODUVI_GC_REVISION_DELETE_H_
#define TESSARINE_REDUVODUVI_GC_REVISION_DELETE_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::gc {

struct RevisionDeleteRecord {
  uint16_t format_version = 0;  // storing turns 0 into 1
  std::string repo_id;          // required
  std::string source_id;        // required
  std::string revision_id;      // required
  int64_t deleted_at_unix_nano = 0;
  std::string deleted_by_client_id;  // required
  std::string reason;
  std::string object_id_key_hash_hex;  // carried as text, never checked

  bool operator==(const RevisionDeleteRecord&) const = default;
};

// Deletion record order: RevisionID, DeletedAtUnixNano, RepoID, SourceID,
// DeletedByClientID, Reason, ObjectIDKeyHashHex; FormatVersion takes no
// part. Negative, zero or positive.
int CompareRevisionDeleteRecords(const RevisionDeleteRecord& a,
                                 const RevisionDeleteRecord& b);
// `candidate` replaces `held`: a later deletion time, or an equal time and
// `held` strictly before it in deletion record order.
bool RevisionDeleteNewer(const RevisionDeleteRecord& candidate,
                         const RevisionDeleteRecord& held);

// "... invalid canonical value: revision delete record required fields"
// unless FormatVersion is 1 and the four required texts are set.
base::Error ValidateRevisionDeleteRecord(const RevisionDeleteRecord& r);
// Refuses an invalid record before anything is written.
base::Result<publish::StoredRecord> StoreRevisionDeleteRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const RevisionDeleteRecord& record);
base::Result<RevisionDeleteRecord> DecodeRevisionDeleteRecord(
    std::span<const uint8_t> data);
base::Result<RevisionDeleteRecord> LoadRevisionDeleteRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    const publish::ObjectRef& ref);
// Every stored record, in deletion record order; one bad record fails all.
base::Result<std::vector<RevisionDeleteRecord>> ListRevisionDeleteRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);

// The newest record per revision id. Keys on RevisionID alone: callers that
// match a revision compare RepoID and SourceID themselves.
class RevisionDeletedIndex {
 public:
  void Add(const RevisionDeleteRecord& record);
  bool Contains(std::string_view revision_id) const;
  // The record held and true, or an empty record and false.
  std::pair<RevisionDeleteRecord, bool> Get(std::string_view revision_id) const;
  size_t size() const { return records_.size(); }

 private:
  std::map<std::string, RevisionDeleteRecord, std::less<>> records_;
};

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_REVISION_DELETE_H_
