// Publishing a revision: its record is stored as an object of kind
// "revision" and, on stores with named objects, written again under three
// readable names so readers can page newest first, list one source and find
// a revision by id without reading every revision object:
//
//   revisions/format-v1.json                    marks the namespace
//   revisions/by-id/<escaped id>.json
//   revisions/by-source/<escaped source>/<order key>.json
//   revisions/by-time/<order key>.json          written last: the commit
//
// Order key: "%019d-%s" of (MaxInt64 - CreatedAtUnixNano) and the escaped
// id, so ascending byte order is newest first. Stores without names, and
// repositories whose namespace was never created, are served by a fallback
// that reads every revision object.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_REVISION_NAMES_H_
#define TESSARINE_REDUVODUVI_PUBLISH_REVISION_NAMES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/manifest.h"
#include "reduvoduvi/format/revision.h"
#include "reduvoduvi/publish/control_record.h"
#include "reduvoduvi/publish/lease.h"

namespace reduvoduvi::publish {

inline constexpr std::string_view kRevisionNamespaceMarker =
    "revisions/format-v1.json";
inline constexpr std::string_view kRevisionNamespaceMarkerBytes =
    "{\"formatVersion\":1,\"kind\":\"reduvoduvi.revisionNamespace\"}";

struct PublishRevisionInput {
  format::Manifest manifest;  // already stored by the run
  ObjectRef manifest_ref;
  Time created_at;
  std::string repo_id;
  std::string source_id;
  std::string writer_client_id;
  std::vector<uint8_t> object_id_key;
  std::vector<std::string> parent_revision_ids;
  uint64_t changed_file_count = 0;
  uint64_t deleted_during_backup_count = 0;
  uint64_t read_error_count = 0;
  std::optional<format::RevisionSummary> summary;
  format::ObjectID warning_object_id;  // all zero: none
  std::vector<std::string> enabled_features;
  std::vector<std::string> used_features;
  std::vector<std::string> skipped_features;
  std::vector<std::string> unsafe_features;
  std::optional<format::SourceDescriptor> source_descriptor;
};

struct PublishedRevision {
  format::RevisionRecord record;
  ObjectRef record_ref;
  format::Manifest manifest;  // carries the revision id
  ObjectRef manifest_ref;
  // The record's reference, the manifest's, then the caller's, in order.
  std::vector<ObjectRef> object_refs;
};

// The in-memory account of one backup run.
struct State {
  std::map<std::string, PrepareRecord> prepares;
  std::map<std::string, BackupLease> leases;
  std::map<std::string, PublishedRevision> revisions;

  std::vector<PublishedRevision> PublishedRevisions() const;
};

using RevisionVisibility = std::string;
inline constexpr std::string_view kVisibilityActive = "active";
inline constexpr std::string_view kVisibilityDeleted = "deleted";

struct ScannedRevision {
  format::RevisionRecord record;
  // The stored revision object's reference (also when read through names:
  // matched among the listed revision objects by hash and size; the ID
  // stays zero when no stored object matches).
  ObjectRef record_ref;
  RevisionVisibility visibility;  // empty until visibility is applied
  int64_t deleted_at_unix_nano = 0;
  std::string deleted_by_client_id;
  std::string delete_reason;
};

struct RevisionDeleteMetadata {
  int64_t deleted_at_unix_nano = 0;
  std::string deleted_by_client_id;
  std::string delete_reason;
};

class RevisionDeleteLookup {
 public:
  virtual ~RevisionDeleteLookup() = default;
  // The deletion of `record`, or nullopt when it is not deleted.
  virtual std::optional<RevisionDeleteMetadata> LookupRevisionDelete(
      const format::RevisionRecord& record) const = 0;
};

struct RevisionListOptions {
  std::string source_id;  // empty: every source
  int64_t limit = 0;      // below 1: no limit
  std::string cursor;     // NextCursor of an earlier page of the same query
  bool include_deleted = false;
  const RevisionDeleteLookup* deleted_lookup = nullptr;  // not owned
};

struct RevisionListPage {
  std::vector<ScannedRevision> revisions;
  std::string next_cursor;  // empty when nothing follows
};

// Stores the record and its names; on success adds the revision to
// state.revisions. On failure nothing is added (objects stored so far stay).
base::Result<PublishedRevision> PublishRevision(
    const base::Context& ctx, blobstore::BlobStore& store, State& state,
    const std::vector<ObjectRef>& extra_refs, const PublishRevisionInput& in);

// Writes the marker and the by-id, by-source and by-time names, in that
// order, stopping at the first failure. No-op without named objects.
base::Error StoreRevisionNamespaceRecord(const base::Context& ctx,
                                         blobstore::BlobStore& store,
                                         const format::RevisionRecord& record);

base::Result<RevisionListPage> ListRevisionPage(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const RevisionListOptions& options);

// The revision with this id, or nullopt. Deletion visibility is not applied.
base::Result<std::optional<ScannedRevision>> GetRevisionByID(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::string_view revision_id);

// Exposed for tests and for the collector.
std::string EscapeRevisionPathSegment(std::string_view segment);
std::string RevisionOrderKey(const format::RevisionRecord& record);
std::string RevisionByIDName(std::string_view revision_id);
std::string RevisionBySourceName(const format::RevisionRecord& record);
std::string RevisionByTimeName(const format::RevisionRecord& record);
// Every revision object, decoded, by CreatedAtUnixNano then RevisionID; a
// repeated id fails with "... invalid canonical value: duplicate revision
// id %q".
base::Result<std::vector<ScannedRevision>> ScanPublishedRevisionObjects(
    const base::Context& ctx, blobstore::IterableBlobStore& store);

}  // namespace reduvoduvi::publish

#endif  // TESSARINE_REDUVODUVI_PUBLISH_REVISION_NAMES_H_
