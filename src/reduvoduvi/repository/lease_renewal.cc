/*
 * Keeps a backup lease alive from a background thread and decides which of several active leases
 * wins. Start launches Run, which sleeps and then renews through RenewLocked; RenewNow takes the
 * same path on the caller's thread. A renewal stores a new version, reads it back and only then
 * moves the expiry it relies on. The mutex covers the lease, its ref, the expiry, the heartbeat
 * and the error, and once the error is set every later renewal fails with it. ElectBackupLease
 * uses none of this session state.
 */
#include "reduvoduvi/repository/lease_renewal.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/publish/control_record.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrAnotherLeaseWon{
    "reduvoduvi publish: another active backup lease won",
    base::Category::kUnavailable};
constexpr base::Sentinel kErrLeaseLost{
    "reduvoduvi repository: backup lease lost", base::Category::kUnavailable};

// A positive lease_renew is taken as it is. Otherwise a ttl of 600 s gives 120 s, a ttl of 60 s
// gives 30 s, and a ttl of zero gives the 1 s minimum, which keeps Run from spinning.
Duration RenewalInterval(Duration lease_renew, Duration ttl) {
  if (lease_renew.count() > 0) return lease_renew;
  Duration d = ttl > std::chrono::seconds(120)
                   ? Duration(std::chrono::seconds(120))
                   : Duration(ttl.count() / 2);
  if (d.count() <= 0) d = std::chrono::seconds(1);
  return d;
}

LeaseRenewalSession::LeaseRenewalSession(const base::Context& parent,
                                         blobstore::BlobStore& store,
                                         std::span<const uint8_t> key,
                                         Duration ttl,
                                         publish::BackupLease lease,
                                         ObjectRef ref, ClockFn clock)
    : store_(store),
      key_(key.begin(), key.end()),
      ttl_(ttl),
      scope_(parent),
      clock_(clock ? std::move(clock)
                   : ClockFn([] { return std::chrono::system_clock::now(); })),
      lease_(std::move(lease)),
      ref_(std::move(ref)) {
  // Kept apart from lease_, which moves ahead before a store succeeds; this is the expiry of the
  // last version known to be stored.
  stored_expiry_ = lease_.expires_at_unix_nano;
  latest_heartbeat_ = lease_.heartbeat_unix_nano;
}

std::unique_ptr<LeaseRenewalSession> LeaseRenewalSession::Start(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::span<const uint8_t> key, Duration ttl, Duration interval,
    const publish::BackupLease& lease, const ObjectRef& ref, ClockFn clock) {
  std::unique_ptr<LeaseRenewalSession> s(new LeaseRenewalSession(
      ctx, store, key, ttl, lease, ref, std::move(clock)));
  // The thread holds a plain pointer. That works because moving the unique_ptr leaves the object
  // in place and the destructor joins the thread before the members go.
  s->task_ = std::thread([p = s.get(), interval] { p->Run(interval); });
  return s;
}

LeaseRenewalSession::~LeaseRenewalSession() { Stop(); }

void LeaseRenewalSession::Stop() {
  // Cancelling must come first: it ends the sleep in Run, and a join without it would wait on a
  // loop that keeps renewing. The joinable test lets the destructor call Stop again after an
  // explicit call.
  scope_.Cancel();
  if (task_.joinable()) task_.join();
}

publish::BackupLease LeaseRenewalSession::lease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

int64_t LeaseRenewalSession::latest_heartbeat() const {
  std::lock_guard lock(mu_);
  return latest_heartbeat_;
}

base::Error LeaseRenewalSession::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void LeaseRenewalSession::Run(Duration interval) {
  const base::Context& ctx = scope_.ctx();
  Duration wait = interval;
  for (;;) {
    if (ctx.Sleep(wait)) return;  // the scope ended
    Time now = clock_();
    // Held across the store calls and to the end of this pass, so err_ and stored_expiry_ below
    // belong to this attempt. The getters and RenewNow wait meanwhile.
    std::unique_lock lock(mu_);
    auto r = RenewLocked(ctx, now, false);
    if (r) {
      wait = interval;
      continue;
    }
    if (err_) return;  // lapsed or refused: sticky, the task ends
    // A failed store while the lease is still in force: try again sooner,
    // backing off, as long as a retry can land before the expiry.
    int64_t left = stored_expiry_ - publish::UnixNano(clock_());
    // Halves the wait on each failure, e.g. 120 s, 60 s, 30 s, but not below 100 ms; the interval
    // caps it, even when that is shorter.
    Duration next = std::min<Duration>(
        std::max<Duration>(wait / 2, std::chrono::milliseconds(100)), interval);
    // With 50 s left and a next wait of 60 s no retry can land in time, so the store's error
    // becomes final.
    if (left <= next.count()) {
      err_ = r.error();
      return;
    }
    wait = next;
  }
}

base::Result<std::pair<publish::BackupLease, ObjectRef>>
LeaseRenewalSession::RenewNow(const base::Context& ctx, Time now) {
  std::lock_guard lock(mu_);
  // With `true`, a store error here is final for the session: the background thread meets it at
  // its next renewal and ends.
  return RenewLocked(ctx, now, true);
}

base::Result<std::pair<publish::BackupLease, ObjectRef>>
LeaseRenewalSession::RenewLocked(const base::Context& ctx, Time now,
                                 bool sticky_on_store_error) {
  if (err_) return base::Fail(err_);
  int64_t now_ns = publish::UnixNano(now);
  if (now_ns >= stored_expiry_) {
    err_ = base::WithCause(
        fmt::format("{}: lease lapsed at {} before renewal at {}",
                    kErrLeaseLost.Message(), stored_expiry_, now_ns),
        kErrLeaseLost);
    return base::Fail(err_);
  }
  // Heartbeats never go back, whatever the clock does.
  int64_t hb = std::max(now_ns, publish::SaturatingAdd(latest_heartbeat_, 1));
  publish::BackupLease next = lease_;
  next.Heartbeat(publish::FromUnixNano(hb), ttl_);
  // Advanced before the store is tried, since a failed attempt may still have left its version
  // behind; a retry then carries a higher heartbeat. ref_ and stored_expiry_ wait for success.
  lease_ = next;
  latest_heartbeat_ = std::max(latest_heartbeat_, hb);
  auto fail = [&](base::Error e) {
    if (sticky_on_store_error) err_ = e;
    return base::Fail(e);
  };
  const auto store_start = std::chrono::steady_clock::now();
  base::Result<publish::StoredRecord> stored =
      publish::StoreBackupLease(ctx, store_, key_, next);
  if (!stored) return fail(stored.error());
  base::Result<publish::BackupLease> back =
      publish::LoadBackupLease(ctx, store_, stored->ref);
  if (!back) return fail(back.error());
  // The version read back must be this lease and still run past `now`. A mismatch is final for
  // background renewals too, unlike a store error.
  if (back->lease_id != next.lease_id || back->prepare_id != next.prepare_id ||
      back->expires_at_unix_nano <= now_ns) {
    err_ = format::kErrInvalidCanonical;
    return base::Fail(err_);
  }
  // A renewal that lands only after the version it replaces ran out leaves
  // a gap in which a collector may have judged the lease expired and
  // deleted objects this run reuses: the lease is lost, even though the new
  // version is stored. Measured on the steady clock from the caller's `now`.
  const int64_t landed_ns = publish::SaturatingAdd(
      now_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - store_start)
                  .count());
  // If `now` is 1000, the old expiry 1500 and storing plus reading back took 600, the renewal
  // landed at 1600 and the lease is lost.
  if (landed_ns >= stored_expiry_) {
    err_ = base::WithCause(
        fmt::format("{}: lease lapsed at {} before renewal landed at {}",
                    kErrLeaseLost.Message(), stored_expiry_, landed_ns),
        kErrLeaseLost);
    return base::Fail(err_);
  }
  ref_ = stored->ref;
  stored_expiry_ = back->expires_at_unix_nano;
  return std::pair{next, stored->ref};
}

base::Error ElectBackupLease(const base::Context& ctx,
                             blobstore::BlobStore& store, Time check,
                             const publish::BackupLease& lease,
                             std::span<const uint8_t> key,
                             int64_t forfeit_heartbeat) {
  auto* iterable = dynamic_cast<blobstore::IterableBlobStore*>(&store);
  // A store that cannot list its blobs offers nothing to compare with, so the caller's lease
  // stands.
  if (iterable == nullptr) return {};
  base::Result<std::vector<publish::BackupLease>> leases =
      publish::ListBackupLeases(ctx, *iterable);
  if (!leases) return leases.error();
  int64_t check_ns = publish::UnixNano(check);
  // The caller's own lease starts as the candidate, whether or not the listing contains it.
  const publish::BackupLease* candidate = &lease;
  for (const publish::BackupLease& l : *leases) {
    // A lease that expires exactly at the check time is already out.
    if (!(check_ns < l.expires_at_unix_nano)) continue;
    // The oldest lease wins and the smaller ID breaks a tie, so clients that see the same active
    // leases pick the same winner: of "a" and "b", both created at 100, "a" wins.
    if (l.created_at_unix_nano < candidate->created_at_unix_nano ||
        (l.created_at_unix_nano == candidate->created_at_unix_nano &&
         l.lease_id < candidate->lease_id)) {
      candidate = &l;
    }
  }
  if (candidate->lease_id == lease.lease_id) return {};
  publish::BackupLease forfeit = lease;
  // One above both known heartbeats, so the forfeit is newer than the versions they came from. Its
  // expiry is the check time, so an election at that time or later skips it.
  forfeit.heartbeat_unix_nano = publish::SaturatingAdd(
      std::max(forfeit_heartbeat, lease.heartbeat_unix_nano), 1);
  forfeit.expires_at_unix_nano = check_ns;
  // The election is lost whether or not this store succeeds; without it, the earlier version
  // simply runs until its own expiry.
  base::IgnoreError(publish::StoreBackupLease(ctx, store, key, forfeit));
  return kErrAnotherLeaseWon;
}

}  // namespace reduvoduvi::repository
