#include "reduvoduvi/gc/finalize.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/publish/lease.h"

namespace reduvoduvi::gc {

constexpr base::Sentinel kErrBackendUnsafe{
    "reduvoduvi gc: backend unsafe for finalize"};
constexpr base::Sentinel kErrStoreCannotDelete{
    "reduvoduvi gc: store cannot delete objects"};

namespace {

Time OrNow(Time t) {
  return t == Time{} ? std::chrono::system_clock::now() : t;
}

bool DeadlineExpired(Time deadline) {
  return deadline != Time{} && std::chrono::system_clock::now() >= deadline;
}

bool UnsafeBackend(blobstore::IterableBlobStore& store,
                   const FinalizeOptions& o) {
  auto* caps = blobstore::AsInterface<blobstore::CapabilityProvider>(&store);
  return caps != nullptr && !o.allow_unsafe_backend_finalize &&
         caps->Capabilities().unsafe_finalize;
}

bool AnyLeaseUnexpired(std::span<const publish::BackupLease> leases,
                       int64_t now_ns) {
  return std::any_of(leases.begin(), leases.end(),
                     [&](const publish::BackupLease& l) {
                       return l.expires_at_unix_nano > now_ns;
                     });
}

// Keeps the barrier in force while finalize runs: every third of its
// lifetime a task stores a new active version whose expiry is the clock
// plus the lifetime. The clock is the later of the wall clock and `now`
// advanced by the time elapsed, so a finalize run at a given time keeps a
// barrier that real backup runs also see in force.
class BarrierKeeper {
 public:
  BarrierKeeper(blobstore::BlobStore& store, DeleteBarrier barrier, Time now,
                Duration ttl, std::span<const uint8_t> key)
      : store_(store),
        latest_(std::move(barrier)),
        max_updated_(latest_.updated_at_unix_nano),
        now_(now),
        start_(std::chrono::steady_clock::now()),
        ttl_(ttl),
        interval_(ttl / 3),
        key_(key.begin(), key.end()) {}

  ~BarrierKeeper() { Stop(); }

  // Renews at once when the first version is already too close to its
  // expiry (a run dated in the past), then starts the task.
  void Start() {
    if (interval_ <= Duration::zero()) {
      lost_ = true;
      return;
    }
    if (!HoldingLocked()) Renew();
    thread_ = std::thread([this] { Loop(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // No renewal failed and the stored expiry is at least one renewal
  // interval ahead of the clock.
  bool Holding() {
    std::lock_guard<std::mutex> lk(mu_);
    return HoldingLocked();
  }

  DeleteBarrier Latest() {
    std::lock_guard<std::mutex> lk(mu_);
    return latest_;
  }
  // The greatest UpdatedAtUnixNano of any version this run may have
  // stored, failed stores included (their bytes may have landed).
  int64_t MaxUpdated() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_updated_;
  }

 private:
  int64_t ClockNanos() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const int64_t advanced = publish::SaturatingAdd(
        publish::UnixNano(now_),
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    return std::max(publish::UnixNano(std::chrono::system_clock::now()),
                    advanced);
  }

  bool HoldingLocked() const {
    if (lost_) return false;
    return publish::SaturatingSub(latest_.expires_at_unix_nano, ClockNanos()) >=
           interval_.count();
  }

  void Renew() {
    DeleteBarrier next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (lost_) return;
      next = latest_;
      const int64_t clock = ClockNanos();
      next.updated_at_unix_nano =
          std::max(clock, publish::SaturatingAdd(max_updated_, 1));
      next.expires_at_unix_nano = publish::SaturatingAdd(clock, ttl_.count());
      next.state = kBarrierActive;
      max_updated_ = next.updated_at_unix_nano;
    }
    // The store's own scope: a cancelled caller still ends through the
    // release, and a renewal must not fail half-way for that reason.
    auto stored = StoreDeleteBarrier(base::Context(), store_, key_, next);
    std::lock_guard<std::mutex> lk(mu_);
    if (!stored) {
      lost_ = true;  // sticky: deleting stops for the rest of the run
      return;
    }
    latest_ = std::move(next);
  }

  void Loop() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        if (cv_.wait_for(lk, interval_, [this] { return stop_ || lost_; })) {
          return;
        }
      }
      Renew();
    }
  }

  blobstore::BlobStore& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  DeleteBarrier latest_;
  int64_t max_updated_;
  bool lost_ = false;
  bool stop_ = false;
  const Time now_;
  const std::chrono::steady_clock::time_point start_;
  const Duration ttl_;
  const Duration interval_;
  std::vector<uint8_t> key_;
  std::thread thread_;
};

MarkSet ExtraMark(const FinalizeOptions& o, Time now) {
  return Mark(o.state, now, o.restore_pins);
}

bool HasExtra(const FinalizeOptions& o) {
  return o.state != nullptr || !o.restore_pins.empty();
}

}  // namespace

base::Result<FreshMark> BuildFinalizeMark(const base::Context& ctx,
                                          blobstore::IterableBlobStore& store,
                                          Time now,
                                          const FinalizeOptions& options) {
  MarkOptions mo{options.path_key};
  auto mark = options.exclude_deleted_revisions
                  ? BuildLiveMarkExcludingDeleted(ctx, store, now, mo)
                  : BuildFreshMarkWithOptions(ctx, store, now, mo);
  if (!mark) return mark;
  if (HasExtra(options)) mark->mark.Merge(ExtraMark(options, now));
  return mark;
}

base::Error FinalizeTombstones(const base::Context& ctx,
                               blobstore::IterableBlobStore& store,
                               const TombstoneStore& tombstones,
                               const FinalizeOptions& options,
                               FinalizeResult* out) {
  *out = FinalizeResult{};
  auto* deleter = blobstore::AsInterface<blobstore::ObjectDeleter>(&store);
  if (deleter == nullptr) return kErrStoreCannotDelete;
  const Time now = OrNow(options.now);
  const int64_t now_ns = publish::UnixNano(now);

  auto barrier_active = HasActiveDeleteBarrier(ctx, store, now);
  if (!barrier_active) return barrier_active.error();
  if (*barrier_active) return kErrDeleteBarrierActive;
  if (UnsafeBackend(store, options)) return kErrBackendUnsafe;

  const Duration ttl = options.barrier_ttl == Duration::zero()
                           ? kDefaultBarrierLifetime
                           : options.barrier_ttl;
  auto created = CreateDeleteBarrier(
      ctx, store, now, ttl, options.owner_client_id, options.object_id_key);
  if (!created) return created.error();
  out->barrier = created->barrier;

  BarrierKeeper keeper(store, created->barrier, now, ttl,
                       options.object_id_key);
  keeper.Start();
  // Every way out from here releases the barrier, after the last renewal.
  auto finish = [&](base::Error err) -> base::Error {
    keeper.Stop();
    DeleteBarrier latest = keeper.Latest();
    out->barrier = latest;
    // The release must outrank every renewal in the version order.
    const int64_t at = std::max(
        now_ns, publish::SaturatingAdd(keeper.MaxUpdated(),
                                       keeper.MaxUpdated() > now_ns ? 1 : 0));
    auto released =
        ReleaseDeleteBarrier(base::Context(), store, latest,
                             publish::FromUnixNano(at), options.object_id_key);
    if (released) {
      out->barrier = released->barrier;
      out->released = true;
    }
    return err;
  };

  if (options.barrier_wait > Duration::zero()) {
    if (auto err = ctx.Sleep(options.barrier_wait)) return finish(err);
  }
  // Leases before the mark: with the barrier stored and no lease in force,
  // no backup is running or can start, so the mark sees every revision.
  // The mark alone lists revisions first and leases last, and a backup that
  // published in between and released its lease escaped both listings.
  auto leases = publish::ListBackupLeases(ctx, store);
  if (!leases) return finish(leases.error());
  if (AnyLeaseUnexpired(*leases, now_ns)) {
    out->stop_reason = kBlockActiveLease;
    return finish({});
  }
  auto mark = BuildFinalizeMark(ctx, store, now, options);
  if (!mark) return finish(mark.error());
  if (AnyLeaseUnexpired(mark->leases, now_ns)) {
    out->stop_reason = kBlockActiveLease;
    return finish({});
  }
  if (options.delete_budget < 1) return finish({});

  int64_t removed = 0;  // objects this run deleted (gone ones excluded)
  int since_check = kLeaseCheckBatch;  // forces a listing before the first
  auto stop = [&](std::string_view reason) {
    out->partial = true;
    out->stop_reason = reason;
  };
  for (const TombstoneRecord& t : tombstones.List()) {
    if (auto err = ctx.Err()) return finish(err);
    const ObjectRef& ref = t.object_ref;
    if (mark->mark.Has(ref) || now_ns < t.not_before_unix_nano) {
      out->skipped.push_back(ref);
      continue;
    }
    if (removed >= options.delete_budget) {
      stop(kBlockObjectBudget);
      break;
    }
    if (DeadlineExpired(options.deadline)) {
      stop(kBlockDurationBudget);
      break;
    }
    auto n = VerifyTombstonedObject(ctx, store, ref);
    if (!n) {
      if (base::Is(n.error(), blobstore::kErrObjectNotFound)) {
        out->deleted.push_back(ref);  // already gone: no bytes, no budget
        continue;
      }
      return finish(n.error());
    }
    if (options.byte_budget != 0 &&
        *n > options.byte_budget - out->deleted_bytes) {
      stop(kBlockByteBudget);
      break;
    }
    if (!keeper.Holding()) {
      stop(kStopBarrierLost);
      break;
    }
    if (since_check >= kLeaseCheckBatch) {
      auto leases = publish::ListBackupLeases(ctx, store);
      if (!leases) return finish(leases.error());
      if (AnyLeaseUnexpired(*leases, now_ns)) {
        stop(kBlockActiveLease);
        break;
      }
      since_check = 0;
    }
    if (auto err = deleter->Delete(ctx, ref)) {
      return finish(
          base::WithCause(fmt::format("finalize delete {}/{}: {}", ref.kind,
                                      format::Hex(ref.id), err.Message()),
                          err));
    }
    ++since_check;
    ++removed;
    out->deleted.push_back(ref);
    out->deleted_bytes += *n;
  }
  return finish({});
}

base::Error FinalizeStoredTombstones(const base::Context& ctx,
                                     blobstore::IterableBlobStore& store,
                                     const FinalizeOptions& options,
                                     FinalizeResult* out) {
  *out = FinalizeResult{};
  auto all = ListTombstoneRecords(ctx, store);
  if (!all) return all.error();
  TombstoneStore held;
  for (const TombstoneRecord& t : *all) held.Put(t);
  return FinalizeTombstones(ctx, store, held, options, out);
}

base::Result<FinalizeDryRunReport> DryRunFinalizeTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const TombstoneStore& tombstones, const FinalizeOptions& options) {
  FinalizeDryRunReport report;
  const Time now = OrNow(options.now);
  const int64_t now_ns = publish::UnixNano(now);
  auto barrier_active = HasActiveDeleteBarrier(ctx, store, now);
  if (!barrier_active) return base::Fail(barrier_active.error());
  if (*barrier_active) {
    report.blocked.push_back({std::string(kBlockActiveBarrier)});
  }
  if (UnsafeBackend(store, options)) {
    report.blocked.push_back({std::string(kBlockUnsafeBackend)});
  }
  if (!report.blocked.empty()) return report;
  auto mark = BuildFinalizeMark(ctx, store, now, options);
  if (!mark) return base::Fail(mark.error());
  if (AnyLeaseUnexpired(mark->leases, now_ns)) {
    report.blocked.push_back({std::string(kBlockActiveLease)});
    return report;
  }
  if (options.delete_budget < 1) return report;
  int64_t would = 0;  // gone objects excluded, as in finalize
  uint64_t bytes = 0;
  for (const TombstoneRecord& t : tombstones.List()) {
    if (auto err = ctx.Err()) return base::Fail(err);
    const ObjectRef& ref = t.object_ref;
    if (mark->mark.Has(ref)) {
      report.skipped.push_back({ref, std::string(kSkipLive)});
      continue;
    }
    if (now_ns < t.not_before_unix_nano) {
      report.skipped.push_back({ref, std::string(kSkipGrace)});
      continue;
    }
    if (would >= options.delete_budget) {
      report.blocked.push_back({std::string(kBlockObjectBudget)});
      break;
    }
    if (DeadlineExpired(options.deadline)) {
      report.blocked.push_back({std::string(kBlockDurationBudget)});
      break;
    }
    auto n = VerifyTombstonedObject(ctx, store, ref);
    if (!n) {
      if (base::Is(n.error(), blobstore::kErrObjectNotFound)) {
        report.would_delete.push_back(ref);
        continue;
      }
      return base::Fail(n.error());
    }
    if (options.byte_budget != 0 && *n > options.byte_budget - bytes) {
      report.blocked.push_back({std::string(kBlockByteBudget)});
      break;
    }
    ++would;
    bytes += *n;
    report.would_delete.push_back(ref);
  }
  return report;
}

base::Result<FinalizeDryRunReport> DryRunFinalizeStoredTombstones(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const FinalizeOptions& options) {
  auto all = ListTombstoneRecords(ctx, store);
  if (!all) return base::Fail(all.error());
  TombstoneStore held;
  for (const TombstoneRecord& t : *all) held.Put(t);
  return DryRunFinalizeTombstones(ctx, store, held, options);
}

}  // namespace reduvoduvi::gc
