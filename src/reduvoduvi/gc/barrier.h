// Delete barriers (object kind "delete-barrier"): a finalize stores one
// before it deletes anything and releases it when done. While one is in
// force, backup runs and other finalize runs refuse to start. Control
// records (publish/control_record.h): every version is a new object, and
// the resolution keeps one version per BarrierID.
#ifndef TESSARINE_REDUVODUVI_GC_BARRIER_H_
#define TESSARINE_REDUVODUVI_GC_BARRIER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// "reduvoduvi gc: delete barrier active": returned by whoever refuses to
// proceed under a barrier in force; test with base::Is.
extern const base::Sentinel kErrDeleteBarrierActive;

using DeleteBarrierState = std::string;
inline constexpr std::string_view kBarrierActive = "active";
inline constexpr std::string_view kBarrierReleased = "released";
// released 2, active 1, anything else 0.
int DeleteBarrierStateRank(std::string_view state);

// The lifetime used when a caller passes exactly 0.
inline constexpr Duration kDefaultBarrierLifetime = std::chrono::seconds(60);

struct DeleteBarrier {
  uint16_t format_version = 1;
  std::string barrier_id;  // "barrier-<unix nano>-<32 hex>"
  std::string owner_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t updated_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  DeleteBarrierState state = std::string(kBarrierActive);

  bool operator==(const DeleteBarrier&) const = default;

  // This one record: state "active" and `now` strictly before the expiry.
  bool Active(Time now) const;
};

struct StoredBarrier {
  DeleteBarrier barrier;
  ObjectRef ref;
};

// A fresh "active" barrier, expiring after `lifetime` (60 s when exactly 0;
// a negative lifetime is kept and gives an expired barrier). On a store
// failure the error is returned; the barrier was not stored.
base::Result<StoredBarrier> CreateDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store, Time now,
    Duration lifetime, std::string_view owner_client_id,
    std::span<const uint8_t> object_id_key);
// Stores a "released" copy whose update time and expiry are `now`.
base::Result<StoredBarrier> ReleaseDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store,
    const DeleteBarrier& barrier, Time now,
    std::span<const uint8_t> object_id_key);
base::Result<StoredRecord> StoreDeleteBarrier(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const DeleteBarrier& barrier);
// "... invalid canonical value: delete barrier" for a FormatVersion other
// than 1 or an empty BarrierID.
base::Result<DeleteBarrier> DecodeDeleteBarrier(std::span<const uint8_t> data);
// Every stored version, by BarrierID then UpdatedAtUnixNano.
base::Result<std::vector<DeleteBarrier>> ListDeleteBarriers(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
// One version per BarrierID: greater UpdatedAtUnixNano wins; equal: strictly
// higher state rank; full tie: the first met.
std::vector<DeleteBarrier> ResolveDeleteBarriers(
    std::vector<DeleteBarrier> sorted);
// Whether any resolved barrier is in force at `now`. A listing failure is an
// error, never "no barrier".
base::Result<bool> HasActiveDeleteBarrier(const base::Context& ctx,
                                          blobstore::IterableBlobStore& store,
                                          Time now);

}  // namespace reduvoduvi::gc

#endif  // TESSARINE_REDUVODUVI_GC_BARRIER_H_
