// Backup leases (object kind "lease") and prepare records (kind "prepare"):
// a backup run's claim on the repository, renewed by heartbeats, and the
// list of objects it has stored for a revision not yet published. Both are
// control records (control_record.h): every version is a new object and the
// listings reduce the versions to the latest per id.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_LEASE_H_
#define TESSARINE_REDUVODUVI_PUBLISH_LEASE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::publish {

struct BackupLease {
  std::string lease_id;    // "lease-<unix nano>-<32 hex>"; required
  std::string prepare_id;  // required
  std::string writer_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;  // in force strictly before this
  int64_t heartbeat_unix_nano = 0;   // grows with every renewal

  bool operator==(const BackupLease&) const = default;

  // True when `now` is strictly before the expiry; nothing else is read.
  bool Active(Time now) const;
  // Renews in memory: heartbeat = now, expiry = now + lifetime (saturated).
  void Heartbeat(Time now, Duration lifetime);
};

// Fails only when the random source fails.
base::Result<BackupLease> NewBackupLease(Time now, std::string_view prepare_id,
                                         std::string_view writer_client_id,
                                         Duration lifetime);
base::Result<std::vector<uint8_t>> EncodeBackupLease(const BackupLease& l);
// "reduvoduvi format: invalid canonical value: backup lease required fields"
// without LeaseID or PrepareID.
base::Result<BackupLease> DecodeBackupLease(std::span<const uint8_t> data);
base::Result<StoredRecord> StoreBackupLease(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const BackupLease& lease);
base::Result<BackupLease> LoadBackupLease(const base::Context& ctx,
                                          blobstore::BlobStore& store,
                                          const ObjectRef& ref);
// Every stored version, by LeaseID then HeartbeatUnixNano. One bad version
// fails the whole listing.
base::Result<std::vector<BackupLease>> ListBackupLeaseRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
// The latest version of each lease (greater heartbeat; equal heartbeat:
// greater expiry; full tie: the first met), by LeaseID.
base::Result<std::vector<BackupLease>> ListBackupLeases(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
std::vector<BackupLease> ReduceBackupLeases(std::vector<BackupLease> sorted);

using PrepareState = std::string;
inline constexpr std::string_view kPrepareActive = "active";
inline constexpr std::string_view kPrepareCompleted = "completed";
inline constexpr std::string_view kPrepareAbandoned = "abandoned";
// completed 3, active 2, abandoned 1, anything else 0.
int PrepareStateRank(std::string_view state);

inline constexpr int64_t kPrepareLifetimeNanos = 86400000000000;  // 24 h

struct PrepareRecord {
  uint16_t format_version = 1;
  std::string prepare_id;  // "prepare-<unix nano>-<32 hex>"; required
  std::string repo_id;
  std::string source_id;
  std::string writer_client_id;
  int64_t created_at_unix_nano = 0;
  int64_t expires_at_unix_nano = 0;
  std::optional<std::vector<ObjectRef>> object_refs;  // absent: null
  PrepareState state = std::string(kPrepareActive);

  bool operator==(const PrepareRecord&) const = default;

  // State exactly "active" and `now` strictly before the expiry.
  bool Active(Time now) const;
};

// The list is copied; an empty list stays absent. Fails only when the random
// source fails.
base::Result<PrepareRecord> NewPrepareRecord(Time now, std::string_view repo_id,
                                             std::string_view source_id,
                                             std::string_view writer_client_id,
                                             std::span<const ObjectRef> refs);
base::Result<std::vector<uint8_t>> EncodePrepareRecord(const PrepareRecord& p);
// "... invalid canonical value: prepare record required fields" unless
// FormatVersion is 1 and PrepareID is set. State is not checked.
base::Result<PrepareRecord> DecodePrepareRecord(std::span<const uint8_t> data);
base::Result<StoredRecord> StorePrepareRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> object_id_key, const PrepareRecord& record);
base::Result<PrepareRecord> LoadPrepareRecord(const base::Context& ctx,
                                              blobstore::BlobStore& store,
                                              const ObjectRef& ref);
// Every stored version, by PrepareID then ExpiresAtUnixNano.
base::Result<std::vector<PrepareRecord>> ListPrepareRecordRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
// The latest version of each record (greater expiry; equal expiry: higher
// state rank; full tie: the first met), by PrepareID.
base::Result<std::vector<PrepareRecord>> ListPrepareRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store);
std::vector<PrepareRecord> ReducePrepareRecords(
    std::vector<PrepareRecord> sorted);

}  // namespace reduvoduvi::publish

#endif  // TESSARINE_REDUVODUVI_PUBLISH_LEASE_H_
