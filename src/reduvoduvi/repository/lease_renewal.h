// Keeping a backup run's lease in force, and deciding among concurrent runs
// which one may publish: the one whose unexpired lease was created first.
//
// A lease that lapsed cannot publish: once a renewal comes at or after the
// last stored expiry, another run may already have won an election, so the
// session fails for good (kErrLeaseLost). Heartbeats never go back, and a
// failed background renewal is retried with backoff while the lease is
// still safely in force.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_LEASE_RENEWAL_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_LEASE_RENEWAL_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/publish/lease.h"
#include "reduvoduvi/repository/options.h"

namespace reduvoduvi::repository {

// "reduvoduvi publish: another active backup lease won"
extern const base::Sentinel kErrAnotherLeaseWon;
// "reduvoduvi repository: backup lease lost"
extern const base::Sentinel kErrLeaseLost;

// LeaseRenew when positive; else 120 s above a 120 s lifetime, half the
// lifetime otherwise; never below 1 s.
Duration RenewalInterval(Duration lease_renew, Duration ttl);

class LeaseRenewalSession {
 public:
  using ClockFn = std::function<Time()>;
  // Starts the background task. lease and ref are the first stored lease.
  static std::unique_ptr<LeaseRenewalSession> Start(
      const base::Context& ctx, blobstore::BlobStore& store,
      std::span<const uint8_t> key, Duration ttl, Duration interval,
      const publish::BackupLease& lease, const ObjectRef& ref,
      ClockFn clock = nullptr);
  ~LeaseRenewalSession();  // stops the task

  // One renewal now, under the session lock. After any failure every later
  // call returns the first failure without storing.
  base::Result<std::pair<publish::BackupLease, ObjectRef>> RenewNow(
      const base::Context& ctx, Time now);
  // Ends the task and waits for it; no version is stored afterwards.
  void Stop();

  publish::BackupLease lease() const;
  // The greatest heartbeat any store of this session may have written.
  int64_t latest_heartbeat() const;
  base::Error err() const;

 private:
  LeaseRenewalSession(const base::Context& parent, blobstore::BlobStore& store,
                      std::span<const uint8_t> key, Duration ttl,
                      publish::BackupLease lease, ObjectRef ref, ClockFn clock);
  void Run(Duration interval);
  base::Result<std::pair<publish::BackupLease, ObjectRef>> RenewLocked(
      const base::Context& ctx, Time now, bool sticky_on_store_error);

  blobstore::BlobStore& store_;
  std::vector<uint8_t> key_;
  Duration ttl_;
  base::CancelScope scope_;
  ClockFn clock_;
  mutable std::mutex mu_;
  publish::BackupLease lease_;
  ObjectRef ref_;
  int64_t stored_expiry_ = 0;  // expiry of the last version stored and read
  int64_t latest_heartbeat_ = 0;
  base::Error err_;
  std::thread task_;
  bool stopped_ = false;
};

// Success when the store cannot list by kind or the run's lease is the
// candidate; otherwise stores the lease as expired (heartbeat one past
// forfeit_heartbeat) and returns kErrAnotherLeaseWon.
base::Error ElectBackupLease(const base::Context& ctx,
                             blobstore::BlobStore& store, Time check,
                             const publish::BackupLease& lease,
                             std::span<const uint8_t> key,
                             int64_t forfeit_heartbeat);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_LEASE_RENEWAL_H_
