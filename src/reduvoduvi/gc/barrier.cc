/*
 * Writes, reads and evaluates delete barriers. Creating and releasing both store a full record
 * through StoreDeleteBarrier, so a release adds a version and leaves the active one in the store.
 * The question whether a barrier is in force therefore runs in a fixed order: list all versions
 * sorted, keep the winning one per id, then test state and expiry. Skipping the middle step would
 * let old active versions of released barriers count.
 */
#include "reduvoduvi/gc/barrier.h"

#include <algorithm>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/repo/id.h"

namespace reduvoduvi::gc {

// The extern declaration in the header gives this constant external linkage; without it, constexpr
// would keep it local to this source file.
constexpr base::Sentinel kErrDeleteBarrierActive{
    "reduvoduvi gc: delete barrier active"};

namespace {

// Starts at version 0 with an empty state, where DeleteBarrier starts at 1 and "active". A field
// left unset in decoding is thus not mistaken for a valid version or an active state.
struct WireBarrier {
  uint16_t format_version = 0;
  std::string barrier_id;
  std::string owner_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t updated_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  std::string state;
};

// These names must stay equal to those in WriteBarrier. A new field needs an entry in both, in
// WireBarrier and in DecodeDeleteBarrier.
void ReadJson(base::JsonFields& f, WireBarrier& r) {
  f.Field("FormatVersion", &r.format_version);
  f.Field("BarrierID", &r.barrier_id);
  f.Field("OwnerClientID", &r.owner_client_id);
  f.Field("CreatedAtUnixNano", &r.created_at_unix_nano);
  f.Field("UpdatedAtUnixNano", &r.updated_at_unix_nano);
  f.Field("ExpiresAtUnixNano", &r.expires_at_unix_nano);
  f.Field("State", &r.state);
}

void WriteBarrier(base::JsonWriter& w, const DeleteBarrier& b) {
  w.BeginObject();
  w.Field("FormatVersion", b.format_version);
  w.Field("BarrierID", b.barrier_id);
  w.Field("OwnerClientID", b.owner_client_id);
  w.Field("CreatedAtUnixNano", b.created_at_unix_nano);
  w.Field("UpdatedAtUnixNano", b.updated_at_unix_nano);
  w.Field("ExpiresAtUnixNano", b.expires_at_unix_nano);
  w.Field("State", b.state);
  w.EndObject();
}

}  // namespace

// Breaks ties between versions with equal update times: a release beats the active version, and an
// unknown state loses to both.
int DeleteBarrierStateRank(std::string_view state) {
  if (state == kBarrierReleased) return 2;
  if (state == kBarrierActive) return 1;
  return 0;
}

// The expiry instant itself no longer counts: with expiry 100, 99 is active and 100 is not. A
// barrier that is never released thus ends by itself.
bool DeleteBarrier::Active(Time now) const {
  return state == kBarrierActive &&
         publish::UnixNano(now) < expires_at_unix_nano;
}

// Does not check the barrier itself. DecodeDeleteBarrier refuses a version other than 1 or an
// empty id, and one such record in the store makes the whole listing fail.
base::Result<StoredRecord> StoreDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const DeleteBarrier& barrier) {
  return publish::StoreRecord(
      ctx, store, blobstore::kKindDeleteBarrier, object_id_key,
      [&](base::JsonWriter& w) { WriteBarrier(w, barrier); });
}

base::Result<StoredBarrier> CreateDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store, Time now,
    Duration lifetime, std::string_view owner_client_id,
    std::span<const uint8_t> object_id_key) {
  auto id = repo::NewID("barrier", publish::UnixNano(now));
  if (!id) return base::Fail(id.error());
  if (lifetime == Duration::zero()) lifetime = kDefaultBarrierLifetime;
  // Version 1 and state "active" come from the member defaults.
  DeleteBarrier b;
  b.barrier_id = std::move(*id);
  b.owner_client_id = owner_client_id;
  b.created_at_unix_nano = publish::UnixNano(now);
  b.updated_at_unix_nano = b.created_at_unix_nano;
  b.expires_at_unix_nano = publish::ExpiryUnixNano(now, lifetime);
  auto stored = StoreDeleteBarrier(ctx, store, object_id_key, b);
  if (!stored) return base::Fail(stored.error());
  return StoredBarrier{std::move(b), std::move(stored->ref)};
}

base::Result<StoredBarrier> ReleaseDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store,
    const DeleteBarrier& barrier, Time now,
    std::span<const uint8_t> object_id_key) {
  // Id, owner and creation time are kept, which ties the new version to the old one. `now` must
  // not lie before the barrier's last update, or the active version still wins; at an equal time
  // the higher rank of "released" decides.
  DeleteBarrier b = barrier;
  b.updated_at_unix_nano = publish::UnixNano(now);
  b.expires_at_unix_nano = b.updated_at_unix_nano;
  b.state = kBarrierReleased;
  auto stored = StoreDeleteBarrier(ctx, store, object_id_key, b);
  if (!stored) return base::Fail(stored.error());
  return StoredBarrier{std::move(b), std::move(stored->ref)};
}

base::Result<DeleteBarrier> DecodeDeleteBarrier(std::span<const uint8_t> data) {
  WireBarrier w;
  if (auto err = publish::DecodeRecordJson(data, &w)) return base::Fail(err);
  // The state is not checked: an unknown one decodes, ranks 0 and is never active.
  if (w.format_version != 1 || w.barrier_id.empty()) {
    return base::Fail(
        format::WithDetail(format::kErrInvalidCanonical, "delete barrier"));
  }
  // Values go in by position, so they must follow the member order of DeleteBarrier. The three
  // times share one type, and swapping them would still compile.
  return DeleteBarrier{w.format_version,
                       std::move(w.barrier_id),
                       std::move(w.owner_client_id),
                       w.created_at_unix_nano,
                       w.updated_at_unix_nano,
                       w.expires_at_unix_nano,
                       std::move(w.state)};
}

base::Result<std::vector<DeleteBarrier>> ListDeleteBarriers(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<DeleteBarrier> out;
  auto err = publish::ForEachRecord(
      ctx, store, blobstore::kKindDeleteBarrier,
      [&](const ObjectRef&, std::span<const uint8_t> bytes) -> base::Error {
        auto b = DecodeDeleteBarrier(bytes);
        // One unreadable record ends the listing with an error, so a barrier cannot be overlooked
        // by skipping it.
        if (!b) return b.error();
        out.push_back(std::move(*b));
        return {};
      });
  if (err) return base::Fail(err);
  // Groups versions by id, as ResolveDeleteBarriers needs. Being stable, the sort keeps versions
  // with the same id and time in the order the store gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeleteBarrier& a, const DeleteBarrier& b) {
                     if (a.barrier_id != b.barrier_id) {
                       return a.barrier_id < b.barrier_id;
                     }
                     return a.updated_at_unix_nano < b.updated_at_unix_nano;
                   });
  return out;
}

std::vector<DeleteBarrier> ResolveDeleteBarriers(
    std::vector<DeleteBarrier> sorted) {
  std::vector<DeleteBarrier> out;
  for (DeleteBarrier& b : sorted) {
    // Only the last kept entry is compared, so versions of one id must be adjacent in the input;
    // otherwise the id would appear twice in the result.
    if (out.empty() || out.back().barrier_id != b.barrier_id) {
      out.push_back(std::move(b));
      continue;
    }
    DeleteBarrier& kept = out.back();
    // For one id, active at 100 then released at 100 gives released, by rank 2 over 1. Released at
    // 100 then active at 200 gives active, as the later time counts before the rank.
    if (b.updated_at_unix_nano > kept.updated_at_unix_nano ||
        (b.updated_at_unix_nano == kept.updated_at_unix_nano &&
         DeleteBarrierStateRank(b.state) >
             DeleteBarrierStateRank(kept.state))) {
      kept = std::move(b);
    }
  }
  return out;
}

base::Result<bool> HasActiveDeleteBarrier(const base::Context& ctx,
                                          blobstore::IterableBlobStore& store,
                                          Time now) {
  auto all = ListDeleteBarriers(ctx, store);
  if (!all) return base::Fail(all.error());
  // Expiry is tested on the winning version alone, so an older version with a later expiry has no
  // effect.
  for (const DeleteBarrier& b : ResolveDeleteBarriers(std::move(*all))) {
    if (b.Active(now)) return true;
  }
  return false;
}

}  // namespace reduvoduvi::gc
