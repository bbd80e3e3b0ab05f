/*
 * Turns backup leases and prepare records into JSON objects in a blob store and back, and picks
 * the stored version that counts for an id. Writing runs from a public struct through one of the
 * two JSON writers into StoreRecord. Reading goes through a wire struct and a check of required
 * fields before a public struct is filled. Listing decodes the objects of one kind, sorts them by
 * id and folds neighbours with the same id into one winner, so the sort has to come before the
 * reduction. Changing a record in memory has no effect on listings until it is stored again.
 */
#include "reduvoduvi/publish/lease.h"

#include <algorithm>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/repo/id.h"

namespace reduvoduvi::publish {
namespace {

// Wire forms: every field starts zero, so a missing key stays zero.
struct WireLease {
  std::string lease_id;
  std::string prepare_id;
  std::string writer_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  int64_t heartbeat_unix_nano = 0;
};

void ReadJson(base::JsonFields& f, WireLease& r) {
  f.Field("LeaseID", &r.lease_id);
  f.Field("PrepareID", &r.prepare_id);
  f.Field("WriterClientID", &r.writer_client_id);
  f.Field("CreatedAtUnixNano", &r.created_at_unix_nano);
  f.Field("ExpiresAtUnixNano", &r.expires_at_unix_nano);
  f.Field("HeartbeatUnixNano", &r.heartbeat_unix_nano);
}

// The defaults differ from PrepareRecord on purpose of the check that follows: the version starts
// at 0 rather than 1, so a document without FormatVersion is refused, and the state starts empty
// rather than "active", so a missing State does not make a record active.
struct WirePrepare {
  uint16_t format_version = 0;
  std::string prepare_id;
  std::string repo_id;
  std::string source_id;
  std::string writer_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  std::optional<std::vector<WireObjectRef>> object_refs;
  std::string state;
};

void ReadJson(base::JsonFields& f, WirePrepare& r) {
  f.Field("FormatVersion", &r.format_version);
  f.Field("PrepareID", &r.prepare_id);
  f.Field("RepoID", &r.repo_id);
  f.Field("SourceID", &r.source_id);
  f.Field("WriterClientID", &r.writer_client_id);
  f.Field("CreatedAtUnixNano", &r.created_at_unix_nano);
  f.Field("ExpiresAtUnixNano", &r.expires_at_unix_nano);
  f.Field("ObjectRefs", &r.object_refs);
  f.Field("State", &r.state);
}

// The order of these calls is the order of the keys in the stored bytes. Moving one would give an
// unchanged lease different bytes from those already stored for it.
void WriteLease(base::JsonWriter& w, const BackupLease& l) {
  w.BeginObject();
  w.Field("LeaseID", l.lease_id);
  w.Field("PrepareID", l.prepare_id);
  w.Field("WriterClientID", l.writer_client_id);
  w.Field("CreatedAtUnixNano", l.created_at_unix_nano);
  w.Field("ExpiresAtUnixNano", l.expires_at_unix_nano);
  w.Field("HeartbeatUnixNano", l.heartbeat_unix_nano);
  w.EndObject();
}

void WritePrepare(base::JsonWriter& w, const PrepareRecord& p) {
  w.BeginObject();
  w.Field("FormatVersion", p.format_version);
  w.Field("PrepareID", p.prepare_id);
  w.Field("RepoID", p.repo_id);
  w.Field("SourceID", p.source_id);
  w.Field("WriterClientID", p.writer_client_id);
  w.Field("CreatedAtUnixNano", p.created_at_unix_nano);
  w.Field("ExpiresAtUnixNano", p.expires_at_unix_nano);
  // The list has its own writer, so only the key is written here; an absent list comes out as
  // null.
  w.Key("ObjectRefs");
  WriteObjectRefs(w, p.object_refs);
  w.Field("State", p.state);
  w.EndObject();
}

std::vector<uint8_t> ToBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

bool BackupLease::Active(Time now) const {
  // A lease decoded without ExpiresAtUnixNano has expiry 0, so it is inactive at any time from the
  // epoch on.
  return UnixNano(now) < expires_at_unix_nano;
}

void BackupLease::Heartbeat(Time now, Duration lifetime) {
  // The ids and the creation time stay, so storing the result adds another version of the same
  // lease. That version wins the reduction only if `now` is later than the heartbeats already
  // stored, or equal to the latest with a greater expiry.
  heartbeat_unix_nano = UnixNano(now);
  expires_at_unix_nano = ExpiryUnixNano(now, lifetime);
}

base::Result<BackupLease> NewBackupLease(Time now, std::string_view prepare_id,
                                         std::string_view writer_client_id,
                                         Duration lifetime) {
  // The id carries the same instant as created_at_unix_nano. The caller has to pass a non-empty
  // prepare_id, because DecodeBackupLease refuses a lease without one.
  auto id = repo::NewID("lease", UnixNano(now));
  if (!id) return base::Fail(id.error());
  BackupLease l;
  l.lease_id = std::move(*id);
  l.prepare_id = prepare_id;
  l.writer_client_id = writer_client_id;
  l.created_at_unix_nano = UnixNano(now);
  l.heartbeat_unix_nano = UnixNano(now);
  // With `now` at 1700000000000000000 and a lifetime of 15 minutes (900000000000 ns) this gives
  // 1700000900000000000.
  l.expires_at_unix_nano = ExpiryUnixNano(now, lifetime);
  return l;
}

base::Result<std::vector<uint8_t>> EncodeBackupLease(const BackupLease& l) {
  // Uses the same writer as StoreBackupLease, so both paths share one set of keys and one key
  // order.
  auto s =
      base::MarshalJsonWith([&](base::JsonWriter& w) { WriteLease(w, l); });
  if (!s) return base::Fail(s.error());
  return ToBytes(*s);
}

base::Result<BackupLease> DecodeBackupLease(std::span<const uint8_t> data) {
  WireLease w;
  if (auto err = DecodeRecordJson(data, &w)) return base::Fail(err);
  // Wire strings start empty, so a missing key and an explicit "" are refused alike. The client id
  // and the three times are not checked; when absent they stay empty or 0.
  if (w.lease_id.empty() || w.prepare_id.empty()) {
    return base::Fail(format::WithDetail(format::kErrInvalidCanonical,
                                         "backup lease required fields"));
  }
  // The values are matched by position to the fields of BackupLease, where expiry comes before
  // heartbeat. The three times have the same type, so a swap would still compile.
  return BackupLease{std::move(w.lease_id),         std::move(w.prepare_id),
                     std::move(w.writer_client_id), w.created_at_unix_nano,
                     w.expires_at_unix_nano,        w.heartbeat_unix_nano};
}

base::Result<StoredRecord> StoreBackupLease(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const BackupLease& lease) {
  return StoreRecord(ctx, store, blobstore::kKindLease, object_id_key,
                     [&](base::JsonWriter& w) { WriteLease(w, lease); });
}

base::Result<BackupLease> LoadBackupLease(const base::Context& ctx,
                                          blobstore::BlobStore& store,
                                          const ObjectRef& ref) {
  auto bytes = blobstore::GetBytes(ctx, store, ref);
  if (!bytes) return base::Fail(bytes.error());
  // Returns exactly the version that `ref` names, even when a later heartbeat of the same lease
  // has been stored.
  return DecodeBackupLease(*bytes);
}

base::Result<std::vector<BackupLease>> ListBackupLeaseRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<BackupLease> out;
  auto err = ForEachRecord(
      ctx, store, blobstore::kKindLease,
      [&](const ObjectRef&, std::span<const uint8_t> bytes) -> base::Error {
        auto l = DecodeBackupLease(bytes);
        // Passing the error on stops the listing from succeeding without this record. If it were
        // skipped, an older version of the lease could pass for the latest.
        if (!l) return l.error();
        out.push_back(std::move(*l));
        return {};
      });
  if (err) return base::Fail(err);
  // Sorting by id puts the versions of a lease next to each other, which the reduction needs. The
  // stable sort leaves versions with equal id and heartbeat in the order the store gave them, and
  // that order settles a full tie.
  std::stable_sort(out.begin(), out.end(),
                   [](const BackupLease& a, const BackupLease& b) {
                     if (a.lease_id != b.lease_id)
                       return a.lease_id < b.lease_id;
                     return a.heartbeat_unix_nano < b.heartbeat_unix_nano;
                   });
  return out;
}

// Each lease is compared only with the last one kept, so equal ids must be adjacent: ids a, b, a
// would yield two entries for a. Within one id the order matters only for full ties.
std::vector<BackupLease> ReduceBackupLeases(std::vector<BackupLease> sorted) {
  std::vector<BackupLease> out;
  for (BackupLease& l : sorted) {
    if (out.empty() || out.back().lease_id != l.lease_id) {
      out.push_back(std::move(l));
      continue;
    }
    BackupLease& kept = out.back();
    // Heartbeat decides before expiry: heartbeat 2 with expiry 10 replaces heartbeat 1 with expiry
    // 50. Both comparisons are strict, so a version equal in both leaves the kept one in place.
    if (l.heartbeat_unix_nano > kept.heartbeat_unix_nano ||
        (l.heartbeat_unix_nano == kept.heartbeat_unix_nano &&
         l.expires_at_unix_nano > kept.expires_at_unix_nano)) {
      kept = std::move(l);
    }
  }
  return out;
}

base::Result<std::vector<BackupLease>> ListBackupLeases(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  auto all = ListBackupLeaseRecords(ctx, store);
  if (!all) return all;
  // Expired leases are still in the result; a caller that wants those in force has to test Active
  // itself.
  return ReduceBackupLeases(std::move(*all));
}

// Breaks ties between versions with the same expiry in ReducePrepareRecords. Completed outranks
// active, so a completion stored with the expiry unchanged takes effect, while an abandoned
// version needs a later expiry to replace an active one. The match is exact, so "Active" ranks 0.
int PrepareStateRank(std::string_view state) {
  if (state == kPrepareCompleted) return 3;
  if (state == kPrepareActive) return 2;
  if (state == kPrepareAbandoned) return 1;
  return 0;
}

bool PrepareRecord::Active(Time now) const {
  return state == kPrepareActive && UnixNano(now) < expires_at_unix_nano;
}

base::Result<PrepareRecord> NewPrepareRecord(Time now, std::string_view repo_id,
                                             std::string_view source_id,
                                             std::string_view writer_client_id,
                                             std::span<const ObjectRef> refs) {
  auto id = repo::NewID("prepare", UnixNano(now));
  if (!id) return base::Fail(id.error());
  PrepareRecord p;
  p.prepare_id = std::move(*id);
  p.repo_id = repo_id;
  p.source_id = source_id;
  p.writer_client_id = writer_client_id;
  p.created_at_unix_nano = UnixNano(now);
  // The lifetime is fixed, unlike that of a lease: `now` at 1000 gives 86400000001000. The sum
  // stops at the int64 maximum instead of wrapping to a time in the past.
  p.expires_at_unix_nano = SaturatingAdd(UnixNano(now), kPrepareLifetimeNanos);
  if (!refs.empty()) p.object_refs.emplace(refs.begin(), refs.end());
  return p;
}

base::Result<std::vector<uint8_t>> EncodePrepareRecord(const PrepareRecord& p) {
  auto s =
      base::MarshalJsonWith([&](base::JsonWriter& w) { WritePrepare(w, p); });
  if (!s) return base::Fail(s.error());
  return ToBytes(*s);
}

base::Result<PrepareRecord> DecodePrepareRecord(std::span<const uint8_t> data) {
  WirePrepare w;
  if (auto err = DecodeRecordJson(data, &w)) return base::Fail(err);
  // A missing FormatVersion reads as 0 here and is refused in the same way as a 2.
  if (w.format_version != 1 || w.prepare_id.empty()) {
    return base::Fail(format::WithDetail(format::kErrInvalidCanonical,
                                         "prepare record required fields"));
  }
  // One malformed reference fails the whole record, so a record is not returned with part of its
  // list.
  auto refs = FromWireList(w.object_refs);
  if (!refs) return base::Fail(refs.error());
  PrepareRecord p;
  p.format_version = w.format_version;
  p.prepare_id = std::move(w.prepare_id);
  p.repo_id = std::move(w.repo_id);
  p.source_id = std::move(w.source_id);
  p.writer_client_id = std::move(w.writer_client_id);
  p.created_at_unix_nano = w.created_at_unix_nano;
  p.expires_at_unix_nano = w.expires_at_unix_nano;
  p.object_refs = std::move(*refs);
  p.state = std::move(w.state);
  return p;
}

base::Result<StoredRecord> StorePrepareRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const PrepareRecord& record) {
  return StoreRecord(ctx, store, blobstore::kKindPrepare, object_id_key,
                     [&](base::JsonWriter& w) { WritePrepare(w, record); });
}

base::Result<PrepareRecord> LoadPrepareRecord(const base::Context& ctx,
                                              blobstore::BlobStore& store,
                                              const ObjectRef& ref) {
  auto bytes = blobstore::GetBytes(ctx, store, ref);
  if (!bytes) return base::Fail(bytes.error());
  return DecodePrepareRecord(*bytes);
}

base::Result<std::vector<PrepareRecord>> ListPrepareRecordRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<PrepareRecord> out;
  auto err = ForEachRecord(
      ctx, store, blobstore::kKindPrepare,
      [&](const ObjectRef&, std::span<const uint8_t> bytes) -> base::Error {
        auto p = DecodePrepareRecord(bytes);
        if (!p) return p.error();
        out.push_back(std::move(*p));
        return {};
      });
  if (err) return base::Fail(err);
  // Same scheme as for leases, with expiry in place of heartbeat, since a prepare record has no
  // heartbeat. State is not part of the key, so an active and a completed version with equal
  // expiry may come in either order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PrepareRecord& a, const PrepareRecord& b) {
                     if (a.prepare_id != b.prepare_id) {
                       return a.prepare_id < b.prepare_id;
                     }
                     return a.expires_at_unix_nano < b.expires_at_unix_nano;
                   });
  return out;
}

std::vector<PrepareRecord> ReducePrepareRecords(
    std::vector<PrepareRecord> sorted) {
  std::vector<PrepareRecord> out;
  for (PrepareRecord& p : sorted) {
    if (out.empty() || out.back().prepare_id != p.prepare_id) {
      out.push_back(std::move(p));
      continue;
    }
    PrepareRecord& kept = out.back();
    // Expiry is compared before state: expiry 6 abandoned replaces expiry 5 completed. At equal
    // expiry 5, completed (3) beats active (2) whichever comes first. A new version must therefore
    // not carry an earlier expiry than the stored one, or it loses whatever its state.
    if (p.expires_at_unix_nano > kept.expires_at_unix_nano ||
        (p.expires_at_unix_nano == kept.expires_at_unix_nano &&
         PrepareStateRank(p.state) > PrepareStateRank(kept.state))) {
      kept = std::move(p);
    }
  }
  return out;
}

base::Result<std::vector<PrepareRecord>> ListPrepareRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  auto all = ListPrepareRecordRecords(ctx, store);
  if (!all) return all;
  return ReducePrepareRecords(std::move(*all));
}

}  // namespace reduvoduvi::publish
