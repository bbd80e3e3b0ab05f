// Restore pins (object kind "restore-pin"): a reader's announcement that
// the objects it lists, and the revisions it names, are in use until an
// expiry. A restore or a download creates one before it reads, renews it
// while the read lasts and releases it at the end; the garbage collector
// keeps everything an active pin holds. Pins are control records
// (control_record.h): every version is a new object, the latest version per
// PinID counts, and no version is ever deleted here.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_RESTORE_PIN_H_
#define TESSARINE_REDUVODUVI_PUBLISH_RESTORE_PIN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::publish {

using RestorePinState = std::string;
inline constexpr std::string_view kPinActive = "active";
inline constexpr std::string_view kPinReleased = "released";
// Breaks ties between versions written at the same instant: released 2,
// active 1, anything else 0.
int RestorePinStateRank(std::string_view state);

// The lifetime used when a caller passes zero: one hour.
inline constexpr Duration kDefaultPinLifetime = std::chrono::hours(1);

struct RestorePin {
  uint16_t format_version = 1;
  std::string pin_id;  // "rpin-<unix nano>-<32 hex>"; required
  std::string repo_id;
  std::string source_id;
  std::string revision_id;  // required
  // The revisions the pin keeps alive; [revision_id] at creation and when a
  // stored version lacks the list.
  std::vector<std::string> root_revision_ids;
  format::ObjectID manifest_id;
  std::string writer_client_id;
  std::string purpose;
  int64_t created_at_unix_nano = 0;
  int64_t updated_at_unix_nano = 0;  // orders the versions of one pin
  int64_t expires_at_unix_nano = 0;  // in force strictly before this
  std::optional<std::vector<ObjectRef>> object_refs;  // absent: null
  RestorePinState state = std::string(kPinActive);

  bool operator==(const RestorePin&) const = default;

  // State exactly "active" and `now` strictly before the expiry.
  bool Active(Time now) const;
};

struct CreateRestorePinInput {
  Time now{};       // the zero time (the epoch) means the current time
  Duration ttl{0};  // zero means one hour
  std::string repo_id;
  std::string source_id;
  std::string revision_id;
  format::ObjectID manifest_id;
  std::string writer_client_id;
  std::string purpose;
  std::vector<ObjectRef> object_refs;  // empty: written as null
  std::vector<uint8_t> object_id_key;
};

// One stored version of a pin. When storing failed, `pin` is the version
// that was to be stored, `ref` is empty and `error` says why.
struct [[nodiscard]] PinVersion {
  RestorePin pin;
  ObjectRef ref;
  base::Error error;
};

// Builds and stores a new active pin. It is not read back. A failure of the
// random source stores nothing and returns an empty pin.
PinVersion CreateRestorePin(const base::Context& ctx,
                            blobstore::BlobStore& store,
                            const CreateRestorePinInput& in);
// A new active version: updated at `now`, expiring `now + lifetime` (one
// hour when zero). A released pin becomes active again.
PinVersion RenewRestorePin(const base::Context& ctx,
                           blobstore::BlobStore& store, Time now,
                           Duration lifetime, const RestorePin& pin,
                           std::span<const uint8_t> object_id_key);
// A released version, updated and expiring at `now`.
PinVersion ReleaseRestorePin(const base::Context& ctx,
                             blobstore::BlobStore& store, Time now,
                             const RestorePin& pin,
                             std::span<const uint8_t> object_id_key);

base::Result<StoredRecord> StoreRestorePin(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const RestorePin& pin);
base::Result<RestorePin> LoadRestorePin(const base::Context& ctx,
                                        blobstore::BlobStore& store,
                                        const ObjectRef& ref);
// "reduvoduvi format: invalid canonical value: restore pin required fields"
// unless FormatVersion is 1 and PinID and RevisionID are set.
base::Result<RestorePin> DecodeRestorePin(std::span<const uint8_t> data);

// Every stored version, by PinID then UpdatedAtUnixNano. One bad version
// fails the whole listing.
base::Result<std::vector<RestorePin>> ListRestorePinRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
// The latest version of each pin (greater UpdatedAtUnixNano; equal: higher
// state rank; full tie: the first met), by PinID.
base::Result<std::vector<RestorePin>> ListRestorePins(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
std::vector<RestorePin> ReduceRestorePins(std::vector<RestorePin> sorted);
// The latest versions that are active at `now`, by PinID: a later released
// version hides a pin whose older active version has not expired.
base::Result<std::vector<RestorePin>> ListActiveRestorePins(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now);

}  // namespace reduvoduvi::publish

#endif  // TESSARINE_REDUVODUVI_PUBLISH_RESTORE_PIN_H_
