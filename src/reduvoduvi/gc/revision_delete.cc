/*
 * Turns revision deletion records into JSON control records and back, and picks one winner when a
 * revision has several. Storing and decoding share one validation, so an invalid record is neither
 * written nor returned. Listing sorts by a total order over the record's contents, and the index
 * uses the same order to break ties, so its result does not depend on the order in which records
 * are added.
 */
#include "reduvoduvi/gc/revision_delete.h"

#include <algorithm>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::gc {
namespace {

struct WireDelete {
  uint16_t format_version = 0;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  int64_t deleted_at_unix_nano = 0;
  std::string deleted_by_client_id;
  std::string reason;
  std::string object_id_key_hash_hex;
};

// The names must match those in WriteDelete exactly, or stored records no longer read back.
void ReadJson(base::JsonFields& f, WireDelete& r) {
  f.Field("FormatVersion", &r.format_version);
  f.Field("RepoID", &r.repo_id);
  f.Field("SourceID", &r.source_id);
  f.Field("RevisionID", &r.revision_id);
  f.Field("DeletedAtUnixNano", &r.deleted_at_unix_nano);
  f.Field("DeletedByClientID", &r.deleted_by_client_id);
  f.Field("Reason", &r.reason);
  f.Field("ObjectIDKeyHashHex", &r.object_id_key_hash_hex);
}

void WriteDelete(base::JsonWriter& w, const RevisionDeleteRecord& r) {
  w.BeginObject();
  w.Field("FormatVersion", r.format_version);
  w.Field("RepoID", r.repo_id);
  w.Field("SourceID", r.source_id);
  w.Field("RevisionID", r.revision_id);
  w.Field("DeletedAtUnixNano", r.deleted_at_unix_nano);
  w.Field("DeletedByClientID", r.deleted_by_client_id);
  w.Field("Reason", r.reason);
  w.Field("ObjectIDKeyHashHex", r.object_id_key_hash_hex);
  w.EndObject();
}

// Reduces the result of compare, whose size is unspecified, to -1, 0 or 1.
int Cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int CompareRevisionDeleteRecords(const RevisionDeleteRecord& a,
                                 const RevisionDeleteRecord& b) {
  if (int c = Cmp(a.revision_id, b.revision_id)) return c;
  // Compared rather than subtracted, since the difference of two int64 times can overflow and
  // would not fit the int result.
  if (a.deleted_at_unix_nano != b.deleted_at_unix_nano) {
    return a.deleted_at_unix_nano < b.deleted_at_unix_nano ? -1 : 1;
  }
  if (int c = Cmp(a.repo_id, b.repo_id)) return c;
  if (int c = Cmp(a.source_id, b.source_id)) return c;
  if (int c = Cmp(a.deleted_by_client_id, b.deleted_by_client_id)) return c;
  if (int c = Cmp(a.reason, b.reason)) return c;
  return Cmp(a.object_id_key_hash_hex, b.object_id_key_hash_hex);
}

bool RevisionDeleteNewer(const RevisionDeleteRecord& candidate,
                         const RevisionDeleteRecord& held) {
  if (candidate.deleted_at_unix_nano != held.deleted_at_unix_nano) {
    return candidate.deleted_at_unix_nano > held.deleted_at_unix_nano;
  }
  // With equal times and reasons "a" held and "b" offered, all else equal, the comparison gives -1
  // and "b" wins; with the roles swapped it gives 1 and "b" stays. Identical records compare as 0,
  // so the held one is kept.
  return CompareRevisionDeleteRecords(held, candidate) < 0;
}

base::Error ValidateRevisionDeleteRecord(const RevisionDeleteRecord& r) {
  if (r.format_version != 1 || r.repo_id.empty() || r.source_id.empty() ||
      r.revision_id.empty() || r.deleted_by_client_id.empty()) {
    return format::WithDetail(format::kErrInvalidCanonical,
                              "revision delete record required fields");
  }
  return {};
}

base::Result<publish::StoredRecord> StoreRevisionDeleteRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key,
    const RevisionDeleteRecord& record) {
  // The default goes into a copy, so the caller's record keeps its 0. A version other than 0 or 1
  // fails the validation below.
  RevisionDeleteRecord r = record;
  if (r.format_version == 0) r.format_version = 1;
  if (auto err = ValidateRevisionDeleteRecord(r)) return base::Fail(err);
  return publish::StoreRecord(ctx, store, blobstore::kKindRevisionDelete,
                              object_id_key,
                              [&](base::JsonWriter& w) { WriteDelete(w, r); });
}

base::Result<RevisionDeleteRecord> DecodeRevisionDeleteRecord(
    std::span<const uint8_t> data) {
  WireDelete w;
  if (auto err = publish::DecodeRecordJson(data, &w)) return base::Fail(err);
  // Filled by position: the order must follow the declaration of RevisionDeleteRecord, as two
  // swapped strings would still compile.
  RevisionDeleteRecord r{
      w.format_version,       std::move(w.repo_id),
      std::move(w.source_id), std::move(w.revision_id),
      w.deleted_at_unix_nano, std::move(w.deleted_by_client_id),
      std::move(w.reason),    std::move(w.object_id_key_hash_hex)};
  // No version default applies here: a stored version of 0 is refused, unlike on the way in.
  if (auto err = ValidateRevisionDeleteRecord(r)) return base::Fail(err);
  return r;
}

base::Result<RevisionDeleteRecord> LoadRevisionDeleteRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    const publish::ObjectRef& ref) {
  auto bytes = blobstore::GetBytes(ctx, store, ref);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeRevisionDeleteRecord(*bytes);
}

base::Result<std::vector<RevisionDeleteRecord>> ListRevisionDeleteRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<RevisionDeleteRecord> out;
  auto err = publish::ForEachRecord(
      ctx, store, blobstore::kKindRevisionDelete,
      [&](const publish::ObjectRef&,
          std::span<const uint8_t> bytes) -> base::Error {
        auto r = DecodeRevisionDeleteRecord(bytes);
        if (!r) return r.error();
        out.push_back(std::move(*r));
        return {};
      });
  if (err) return base::Fail(err);
  // Validation fixes FormatVersion at 1, so records that tie here are equal in every field and the
  // sorted list is the same whatever order the store lists them in.
  std::stable_sort(
      out.begin(), out.end(),
      [](const RevisionDeleteRecord& a, const RevisionDeleteRecord& b) {
        return CompareRevisionDeleteRecords(a, b) < 0;
      });
  return out;
}

// Keeps one record per revision id. For times 5, 9 and 7 added in turn, 9 replaces 5 and 7 is
// dropped; adding the same record twice changes nothing.
void RevisionDeletedIndex::Add(const RevisionDeleteRecord& record) {
  auto it = records_.find(record.revision_id);
  if (it == records_.end()) {
    records_.emplace(record.revision_id, record);
  } else if (RevisionDeleteNewer(record, it->second)) {
    it->second = record;
  }
}

bool RevisionDeletedIndex::Contains(std::string_view revision_id) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  return records_.find(revision_id) != records_.end();
}

std::pair<RevisionDeleteRecord, bool> RevisionDeletedIndex::Get(
    std::string_view revision_id) const {
  auto it = records_.find(revision_id);
  if (it == records_.end()) return {RevisionDeleteRecord{}, false};
  // Returns a copy, so a later Add does not alter what the caller holds.
  return {it->second, true};
}

}  // namespace reduvoduvi::gc
