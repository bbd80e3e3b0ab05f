/*
 * Keeps restore pins as a series of stored versions that share a pin id. Creating, renewing and
 * releasing each build a complete pin, store it as a new version and hand it back with its
 * reference; a caller should use that returned pin for the next change, since these functions do
 * not look up the latest one. Reading checks the required fields and fills in missing roots.
 * Listing sorts the versions, reduces them to one for each pin by update time, and can then filter
 * by activity at a given moment.
 */
#include "reduvoduvi/publish/restore_pin.h"

#include <algorithm>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/repo/id.h"

namespace reduvoduvi::publish {
namespace {

// Every field starts zero, so a missing key stays zero.
struct WirePin {
  uint16_t format_version = 0;
  std::string pin_id;
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  std::optional<std::vector<std::string>> root_revision_ids;
  // Held as an undecoded JSON value; DecodeID converts it later and is given the key name along
  // with it.
  base::JsonValue manifest_id;
  std::string writer_client_id;
  std::string purpose;
  int64_t created_at_unix_nano = 0;
  int64_t updated_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  std::optional<std::vector<WireObjectRef>> object_refs;
  std::string state;
};

void ReadJson(base::JsonFields& f, WirePin& r) {
  f.Field("FormatVersion", &r.format_version);
  f.Field("PinID", &r.pin_id);
  f.Field("RepoID", &r.repo_id);
  f.Field("SourceID", &r.source_id);
  f.Field("RevisionID", &r.revision_id);
  f.Field("RootRevisionIDs", &r.root_revision_ids);
  f.Field("ManifestID", &r.manifest_id);
  f.Field("WriterClientID", &r.writer_client_id);
  f.Field("Purpose", &r.purpose);
  f.Field("CreatedAtUnixNano", &r.created_at_unix_nano);
  f.Field("UpdatedAtUnixNano", &r.updated_at_unix_nano);
  f.Field("ExpiresAtUnixNano", &r.expires_at_unix_nano);
  f.Field("ObjectRefs", &r.object_refs);
  f.Field("State", &r.state);
}

void WritePin(base::JsonWriter& w, const RestorePin& p) {
  w.BeginObject();
  w.Field("FormatVersion", p.format_version);
  w.Field("PinID", p.pin_id);
  w.Field("RepoID", p.repo_id);
  w.Field("SourceID", p.source_id);
  w.Field("RevisionID", p.revision_id);
  w.Key("RootRevisionIDs");
  // An empty list is written as null, which DecodeRestorePin turns into the pin's own revision. A
  // pin stored without roots thus comes back with one.
  if (p.root_revision_ids.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& id : p.root_revision_ids) w.String(id);
    w.EndArray();
  }
  w.Key("ManifestID");
  WriteID(w, p.manifest_id.bytes);
  w.Field("WriterClientID", p.writer_client_id);
  w.Field("Purpose", p.purpose);
  w.Field("CreatedAtUnixNano", p.created_at_unix_nano);
  w.Field("UpdatedAtUnixNano", p.updated_at_unix_nano);
  w.Field("ExpiresAtUnixNano", p.expires_at_unix_nano);
  w.Key("ObjectRefs");
  WriteObjectRefs(w, p.object_refs);
  w.Field("State", p.state);
  w.EndObject();
}

Duration LifetimeOrDefault(Duration d) {
  // Only a duration of exactly zero selects the default; a negative one is passed on unchanged.
  return d == Duration::zero() ? kDefaultPinLifetime : d;
}

// Stores `pin`; on failure the pin comes back with an empty reference.
PinVersion StoreVersion(const base::Context& ctx, blobstore::BlobStore& store,
                        std::span<const uint8_t> key, RestorePin pin) {
  auto stored = StoreRestorePin(ctx, store, key, pin);
  // The pin is moved only after the store call has finished reading it. Handing it back with the
  // error lets the caller see the id and times that were tried.
  if (!stored) return PinVersion{std::move(pin), ObjectRef{}, stored.error()};
  return PinVersion{std::move(pin), stored->ref, base::Error()};
}

}  // namespace

// Settles versions with the same update time. Released ranks above active, so a release at the
// same nanosecond as a renewal wins; an unknown state loses to both.
int RestorePinStateRank(std::string_view state) {
  if (state == kPinReleased) return 2;
  if (state == kPinActive) return 1;
  return 0;
}

bool RestorePin::Active(Time now) const {
  // The expiry itself is already outside: with expiry 10 an active pin holds at 9 and not at 10.
  return state == kPinActive && UnixNano(now) < expires_at_unix_nano;
}

PinVersion CreateRestorePin(const base::Context& ctx,
                            blobstore::BlobStore& store,
                            const CreateRestorePinInput& in) {
  // A default Time stands for "use the clock". It is resolved once, so the id, both timestamps and
  // the expiry are all based on the same instant.
  const Time now = in.now == Time{} ? std::chrono::system_clock::now() : in.now;
  auto id = repo::NewID("rpin", UnixNano(now));
  if (!id) return PinVersion{RestorePin{}, ObjectRef{}, id.error()};
  RestorePin p;
  p.pin_id = std::move(*id);
  p.repo_id = in.repo_id;
  p.source_id = in.source_id;
  p.revision_id = in.revision_id;
  // The same single root that decoding falls back to, so a new pin reads back as it was stored.
  p.root_revision_ids = {in.revision_id};
  p.manifest_id = in.manifest_id;
  p.writer_client_id = in.writer_client_id;
  p.purpose = in.purpose;
  p.created_at_unix_nano = UnixNano(now);
  p.updated_at_unix_nano = UnixNano(now);
  p.expires_at_unix_nano = ExpiryUnixNano(now, LifetimeOrDefault(in.ttl));
  // An empty input list leaves the field absent instead of setting an empty list.
  if (!in.object_refs.empty()) p.object_refs = in.object_refs;
  return StoreVersion(ctx, store, in.object_id_key, std::move(p));
}

PinVersion RenewRestorePin(const base::Context& ctx,
                           blobstore::BlobStore& store, Time now,
                           Duration lifetime, const RestorePin& pin,
                           std::span<const uint8_t> object_id_key) {
  // The copy keeps the pin id, creation time and references, which makes the stored result a
  // version of the same pin. State is set to active whatever it was, so renewing a released pin at
  // a later time makes it active again.
  RestorePin p = pin;
  p.updated_at_unix_nano = UnixNano(now);
  p.expires_at_unix_nano = ExpiryUnixNano(now, LifetimeOrDefault(lifetime));
  p.state = std::string(kPinActive);
  return StoreVersion(ctx, store, object_id_key, std::move(p));
}

PinVersion ReleaseRestorePin(const base::Context& ctx,
                             blobstore::BlobStore& store, Time now,
                             const RestorePin& pin,
                             std::span<const uint8_t> object_id_key) {
  RestorePin p = pin;
  p.updated_at_unix_nano = UnixNano(now);
  // Ending the expiry at `now` makes this version inactive by time as well as by state. `now` must
  // not lie before the pin's last stored update: a release at 90 loses the reduction to a renewal
  // at 100.
  p.expires_at_unix_nano = UnixNano(now);
  p.state = std::string(kPinReleased);
  return StoreVersion(ctx, store, object_id_key, std::move(p));
}

base::Result<StoredRecord> StoreRestorePin(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const RestorePin& pin) {
  return StoreRecord(ctx, store, blobstore::kKindRestorePin, object_id_key,
                     [&](base::JsonWriter& w) { WritePin(w, pin); });
}

base::Result<RestorePin> DecodeRestorePin(std::span<const uint8_t> data) {
  WirePin w;
  if (auto err = DecodeRecordJson(data, &w)) return base::Fail(err);
  // RevisionID is required because it replaces a missing root list further down. A missing
  // FormatVersion reads as 0 and is refused.
  if (w.format_version != 1 || w.pin_id.empty() || w.revision_id.empty()) {
    return base::Fail(format::WithDetail(format::kErrInvalidCanonical,
                                         "restore pin required fields"));
  }
  RestorePin p;
  if (auto err = DecodeID(w.manifest_id, "ManifestID", &p.manifest_id)) {
    return base::Fail(err);
  }
  auto refs = FromWireList(w.object_refs);
  if (!refs) return base::Fail(refs.error());
  p.format_version = w.format_version;
  p.pin_id = std::move(w.pin_id);
  p.repo_id = std::move(w.repo_id);
  p.source_id = std::move(w.source_id);
  p.revision_id = std::move(w.revision_id);
  if (w.root_revision_ids && !w.root_revision_ids->empty()) {
    p.root_revision_ids = std::move(*w.root_revision_ids);
  } else {
    // Has to read p.revision_id, and after it was set, because w.revision_id has been moved from
    // by now. Null, a missing key and an empty array all end up here.
    p.root_revision_ids = {p.revision_id};
  }
  p.writer_client_id = std::move(w.writer_client_id);
  p.purpose = std::move(w.purpose);
  p.created_at_unix_nano = w.created_at_unix_nano;
  p.updated_at_unix_nano = w.updated_at_unix_nano;
  p.expires_at_unix_nano = w.expires_at_unix_nano;
  p.object_refs = std::move(*refs);
  p.state = std::move(w.state);
  return p;
}

base::Result<RestorePin> LoadRestorePin(const base::Context& ctx,
                                        blobstore::BlobStore& store,
                                        const ObjectRef& ref) {
  auto bytes = blobstore::GetBytes(ctx, store, ref);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeRestorePin(*bytes);
}

base::Result<std::vector<RestorePin>> ListRestorePinRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<RestorePin> out;
  auto err = ForEachRecord(
      ctx, store, blobstore::kKindRestorePin,
      [&](const ObjectRef&, std::span<const uint8_t> bytes) -> base::Error {
        auto p = DecodeRestorePin(bytes);
        // A bad version fails the listing. Leaving it out could hide a release and let the earlier
        // active version count.
        if (!p) return p.error();
        out.push_back(std::move(*p));
        return {};
      });
  if (err) return base::Fail(err);
  // Groups the versions of a pin for ReduceRestorePins. Those with equal update times keep the
  // order in which the store gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const RestorePin& a, const RestorePin& b) {
                     if (a.pin_id != b.pin_id) return a.pin_id < b.pin_id;
                     return a.updated_at_unix_nano < b.updated_at_unix_nano;
                   });
  return out;
}

std::vector<RestorePin> ReduceRestorePins(std::vector<RestorePin> sorted) {
  std::vector<RestorePin> out;
  for (RestorePin& p : sorted) {
    if (out.empty() || out.back().pin_id != p.pin_id) {
      out.push_back(std::move(p));
      continue;
    }
    RestorePin& kept = out.back();
    // The later update wins whatever its state: active at 6 replaces released at 5. With both at
    // 5, released (2) beats active (1), and equal ranks keep the first one met.
    if (p.updated_at_unix_nano > kept.updated_at_unix_nano ||
        (p.updated_at_unix_nano == kept.updated_at_unix_nano &&
         RestorePinStateRank(p.state) > RestorePinStateRank(kept.state))) {
      kept = std::move(p);
    }
  }
  return out;
}

base::Result<std::vector<RestorePin>> ListRestorePins(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  auto all = ListRestorePinRecords(ctx, store);
  if (!all) return all;
  return ReduceRestorePins(std::move(*all));
}

base::Result<std::vector<RestorePin>> ListActiveRestorePins(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now) {
  auto latest = ListRestorePins(ctx, store);
  if (!latest) return latest;
  std::vector<RestorePin> out;
  // Filtering must come after the reduction. Take a pin active until 100 with update time 5, then
  // released at 8: at time 9 the old version alone would still pass Active, but the reduction has
  // already replaced it with the released one.
  for (RestorePin& p : *latest) {
    if (p.Active(now)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace reduvoduvi::publish
