// Analysis jobs: one running job per service and per store (the store's
// "analysis.lock"), scanning or reusing a plan's directories and
// publishing its views on a worker thread.

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/trim.h"
#include "tessarine/dockerspace/service.h"
#include "zodoriduvi/clistore/routines.h"
#include "zodoriduvi/spacesnapshot/planned.h"

namespace tessarine::dockerspace {

namespace cs = zodoriduvi::clistore;
namespace sc = zodoriduvi::scancontrol;
namespace dk = zodoriduvi::disk;

// Holds what one run needs from StartPlan to the end of RunWorker. The job is shared with jobs_,
// where other threads reach it, so its changing fields are accessed under mu_.
struct Service::Worker {
  std::shared_ptr<Job> job;
  // The discovery the plan was built from; the job's reference lookups
  // plan from it instead of asking the Engine for every root.
  Discovery discovery;
  Plan plan;
  ss::Store store;
  // The store's analysis lock, taken in StartPlan and closed as the last step of RunWorker.
  cs::Lock lock;
  bool force_refresh = false;
  std::unique_ptr<base::CancelScope> scope;
  // A child of scope, so cancelling the job also wakes a sleeping timer.
  std::unique_ptr<base::CancelScope> timer_scope;
  std::thread timer;
};

base::Result<std::string> Service::StartPlanWithFinishAfter(
    const base::Context& ctx, const Selection& selection,
    const std::string& expected_signature, uint64_t expected_generation,
    std::chrono::nanoseconds finish_after, std::optional<bool> force_refresh) {
  // Zero is allowed and means that no timer is started.
  if (finish_after.count() < 0) {
    return base::Fail(Fail(kCodeUsage, "自动完成时间无效"));
  }
  return StartPlan(ctx, selection, expected_signature, expected_generation,
                   finish_after, force_refresh);
}

base::Result<std::string> Service::StartPlan(
    const base::Context& ctx, const Selection& selection,
    const std::string& expected_signature, uint64_t expected_generation,
    std::chrono::nanoseconds finish_after, std::optional<bool> force_refresh,
    const Discovery* known) {
  // A caller that has just run a discovery can pass it in and spare the Engine a second one. It is
  // copied because the worker later takes ownership.
  auto disc = known != nullptr ? base::Result<Discovery>(*known)
                               : Discover(ctx, *opts_.engine);
  if (!disc) return base::Fail(disc.error());
  auto plan = MakePlan(disc->containers, disc->info, selection);
  if (!plan) return base::Fail(plan.error());
  // An empty signature is refused as well, so a caller must have seen a plan before it can start
  // one.
  if (expected_signature.empty() || expected_signature != plan->signature) {
    return base::Fail(
        Fail(kCodeScopeChanged, "分析范围已变化，请检查更新后重新选择"));
  }
  if (plan->directories.empty()) {
    return base::Fail(Fail(kCodeUsage, "此范围没有可分析的目录"));
  }
  // Without an explicit choice, a caller that has already seen a result (nonzero generation) or
  // picked a single directory gets a fresh scan. A first run over a wider scope, with generation
  // 0, may reuse stored data.
  const bool force = force_refresh ? *force_refresh
                                   : (expected_generation != 0 ||
                                      !selection.directory_id.empty());
  auto store = OpenStore(true);
  if (!store) return base::Fail(store.error());
  // Lock order is the analysis file lock, then catalog_mu_, then mu_. ReleaseStorage and
  // ManageSnapshotPlan take these three in the same order, and changing it in one place risks a
  // deadlock.
  auto lock = cs::LockFile(ctx, base::PathJoin({root_, kAnalysisLock}), {});
  if (!lock) return base::Fail(StoreError(lock.error()));
  std::lock_guard<std::mutex> catalog_lock(catalog_mu_);
  std::lock_guard<std::mutex> jobs_lock(mu_);
  auto pub = Published(*store, *plan);
  // Zero stands for nothing published. If generation 4 is current and the caller last read 3, the
  // request is refused. The check runs under the locks so that the answer still holds when the job
  // is registered.
  const uint64_t want = pub ? pub->generation : 0;
  if (expected_generation != want) {
    return base::Fail(
        Fail(kCodeScopeChanged, "分析结果已更新或已删除，请重新读取"));
  }
  // An expired temporary store is purged before anything is scanned into
  // it; its catalogue then names nothing that still exists.
  auto reclaimed = ss::ReclaimExpired(*store, ctx);
  if (!reclaimed) return base::Fail(reclaimed.error());
  if (*reclaimed) {
    if (base::Error err = SaveCatalog(ViewCatalog{})) return base::Fail(err);
  }
  // ReleaseStorage sets closed_ under the same mutex, so no job can slip in once a release has
  // begun.
  if (closed_) return base::Fail(Fail(kCodeUnavailable, "服务正在退出"));
  for (const auto& [id, job] : jobs_) {
    if (job->state == "running") {
      return base::Fail(Fail(kCodeBusy, "已有分析任务，请等待或取消"));
    }
  }
  // The loop above has ruled out a running job, so reaching 64 entries empties the map. Older job
  // IDs are then unknown to Cancel and Finish, and WaitJob counts them as ended.
  if (jobs_.size() >= 64) {
    std::erase_if(jobs_,
                  [](const auto& kv) { return kv.second->state != "running"; });
  }
  auto random = base::RandomBytes(12);
  if (!random) return base::Fail(random.error());
  auto w = std::make_shared<Worker>();
  w->job = std::make_shared<Job>();
  Job& job = *w->job;
  job.id = base::HexEncode(*random);
  job.scope_id = plan->id;
  job.title = plan->title;
  job.container_id = selection.container_id;
  job.state = "running";
  job.started_at = base::Time::NowUTC();
  job.finish = std::make_shared<sc::FinishSignal>();
  // Derived from the service's scope and not from the request's ctx, so the job survives the end
  // of the call that started it.
  w->scope = std::make_unique<base::CancelScope>(service_scope_.ctx());
  job.cancel = w->scope->Canceler();
  w->discovery = std::move(*disc);
  w->plan = std::move(*plan);
  w->store = *store;
  w->lock = std::move(*lock);
  w->force_refresh = force;
  // Registered before the timer and the worker start, since Finish finds the job by its ID. Both
  // threads also block on mu_ until this function returns.
  jobs_[job.id] = w->job;
  if (finish_after.count() > 0) {
    w->timer_scope = std::make_unique<base::CancelScope>(w->scope->ctx());
    base::Context tctx = w->timer_scope->ctx();
    std::string id = job.id;
    w->timer = std::thread([this, tctx, finish_after, id] {
      // Finish is called when the sleep runs its full length, not when it is cut short. Its error
      // is ignored because the job may have ended or been cancelled meanwhile.
      if (!tctx.Sleep(finish_after)) {
        base::IgnoreError(Finish(id, "time_limit"));
      }
    });
  }
  // Finished workers are joined here so a long-lived service does not
  // collect thread objects.
  workers_.emplace_back([this, w] { RunWorker(w); });
  return job.id;
}

// Runs in stages: scan or reuse the roots, fill gaps among the plan's directories, publish views,
// settle the job's final state, then clean up. A graceful stop still publishes what is there, with
// its reason, while an error skips publishing.
void Service::RunWorker(std::shared_ptr<Worker> w) {
  // An analysis builds one snapshot after another, each on threads of its
  // own, and glibc keeps up to the trim threshold free at the top of every
  // thread's arena. With the 16 MiB the process starts with, those free
  // tops alone grew the peak past the analysis' memory budget as the views
  // multiplied; at 4 MiB they go back between builds.
  base::LowTrim low_trim(4 << 20);
  Job& job = *w->job;
  const base::Context& ctx = w->scope->ctx();
  // mu_ is dropped before the outside callback runs, so that callback may call Jobs or Cancel
  // without deadlocking.
  ProgressFn progress = [this, &job](sc::Progress p) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job.progress = p;
    }
    if (opts_.control.progress) opts_.control.progress(p);
  };
  // Gives each scan the job's finish signal, which is how Finish reaches a scan already under way.
  ScanHook hook = [&](dk::SpaceOptions so) {
    so.control.progress = progress;
    so.control.finish = job.finish;
    return so;
  };
  std::string reason;
  base::Error err;
  std::vector<std::string> scanned;
  auto requested = [&] {
    auto [r, yes] = sc::FinishRequested(job.finish.get());
    if (yes) reason = r;
    return yes;
  };
  // True means carry on. False with err set is a failure, and false with err empty is a graceful
  // stop.
  auto scan = [&](const Directory& d) -> bool {
    // Reuse is still possible in this mode. The job fails at the point where a physical scan would
    // be needed.
    if (opts_.forbid_source_scan) {
      err = Fail(
          kCodeDecisionRequired,
          "source coverage changed; this request forbids physical scanning");
      return false;
    }
    {
      // Recorded before scanning, so a directory whose scan stops or fails is listed too. The
      // local copy can be read later without the mutex.
      std::lock_guard<std::mutex> lock(mu_);
      job.scanned_directories.push_back(d.path);
    }
    scanned.push_back(d.path);
    auto m = ScanDirectory(ctx, w->store, hook, w->plan, d, &w->discovery);
    if (!m) {
      if (sc::IsGracefulStop(m.error())) {
        // A reason from the finish signal takes precedence, and the stop error's own reason fills
        // in when there is none.
        requested();
        if (reason.empty()) reason = sc::StopOf(m.error())->reason();
        return false;
      }
      err = m.error();
      return false;
    }
    // A finish request may arrive just as a scan completes; its result counts, but no further
    // directory is started.
    return !requested();
  };
  bool stopped = false;
  for (const Directory& root : w->plan.roots) {
    if (requested()) {
      stopped = true;
      break;
    }
    if (!w->force_refresh) {
      // A failed lookup or an incomplete reference is not an error here and simply leads to a
      // scan.
      auto ref = ResolveDirectory(ctx, w->store, w->plan, root, &w->discovery);
      if (ref && ref->complete) {
        std::lock_guard<std::mutex> lock(mu_);
        job.reused_directories.push_back(root.path);
        continue;
      }
    }
    if (!scan(root)) {
      stopped = true;
      break;
    }
  }
  // A reused root may leave some of the plan's directories without complete data. Ready ones that
  // no fresh scan covers are looked up one by one and scanned if needed. A forced refresh skips
  // this pass.
  if (!stopped && !err && reason.empty() && !w->force_refresh) {
    for (const Directory& d : w->plan.directories) {
      if (d.status != "ready") continue;
      bool covered = std::any_of(
          scanned.begin(), scanned.end(),
          [&](const std::string& s) { return CoversDirectory(s, d.path); });
      if (covered) continue;
      auto ref = ResolveDirectory(ctx, w->store, w->plan, d, &w->discovery);
      if (ref && ref->complete) continue;
      // No need to set stopped here: err and reason already carry the outcome into publishing.
      if (!scan(d)) break;
    }
  }
  std::vector<std::string> warnings;
  if (!err) {
    err = PublishViews(ctx, w->store, progress, w->plan, reason, &warnings);
  }
  {
    // State, error and times change under one lock, so Jobs and WaitJob cannot observe a finished
    // job that lacks its error code.
    std::lock_guard<std::mutex> lock(mu_);
    job.warnings = std::move(warnings);
    job.finished_at = base::Time::NowUTC();
    if (!err) {
      job.state = "succeeded";
    } else {
      job.state = "failed";
      job.error = err.Message();
      // Later matches override earlier ones. A failure coded "unavailable" becomes "canceled" if
      // the scope was cancelled. A run that published without error stays "succeeded" even when a
      // cancel arrived late.
      std::string code = "io_error";
      if (std::string c = base::ErrorCode(err); !c.empty()) code = c;
      if (std::string c = CodeOf(err); !c.empty()) code = c;
      if (sc::IsStop(err)) code = "partial";
      if (base::Is(err, cs::kErrIndexLocked)) code = "busy";
      if (ctx.Done()) {
        job.state = "canceled";
        code = "canceled";
      }
      job.error_code = code;
    }
  }
  job_ended_.notify_all();
  // Cancelled before the join, which would otherwise last until the finish time. The join happens
  // outside mu_ because the timer may be inside Finish, waiting for that mutex.
  if (w->timer_scope) w->timer_scope->Cancel();
  if (w->timer.joinable()) w->timer.join();
  w->scope->Cancel();
  base::IgnoreError(w->lock.Close());
}

std::vector<Job> Service::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Job> out;
  for (const auto& [id, job] : jobs_) out.push_back(*job);
  return out;
}

// True means ended or unknown, false means the timeout passed first. An unknown ID returns at
// once.
bool Service::WaitJob(const std::string& job_id,
                      std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return job_ended_.wait_for(lock, timeout, [&] {
    auto it = jobs_.find(job_id);
    return it == jobs_.end() || it->second->state != "running";
  });
}

base::Error Service::Cancel(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return Fail(kCodeNotFound, "任务已不存在");
  // The state stays "running" until the worker notices. The flag makes Finish refuse from now on,
  // so a cancelled job cannot be turned into a graceful finish.
  it->second->cancel_requested = true;
  if (it->second->cancel) it->second->cancel();
  return {};
}

base::Error Service::Finish(const std::string& job_id,
                            const std::string& reason) {
  if (reason != "user_finished" && reason != "time_limit") {
    return Fail(kCodeUsage, "无效的完成原因");
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return Fail(kCodeNotFound, "任务已不存在");
  Job& job = *it->second;
  if (job.state != "running" || job.cancel_requested) {
    return Fail(kCodeScopeChanged, "任务已结束");
  }
  // When Request reports false, the recorded time and reason are left alone, and the call still
  // succeeds.
  if (job.finish->Request(reason)) {
    job.finish_requested_at = base::Time::NowUTC();
    job.finish_reason = reason;
  }
  return {};
}

base::Result<Discovery> Service::DiscoverNow(const base::Context& ctx) {
  return Discover(ctx, *opts_.engine);
}

// Discovery must succeed, but snapshot summaries are optional: a store that cannot be opened, or a
// container without a plan or publication, leaves last_snapshot unset.
base::Result<Service::StateResult> Service::State(const base::Context& ctx) {
  auto d = Discover(ctx, *opts_.engine);
  if (!d) return base::Fail(d.error());
  StateResult out{d->info, d->containers};
  auto store = OpenStore(false);
  if (!store) return out;
  for (Container& c : out.containers) {
    Selection sel;
    // Selecting by container alone means the summary describes the whole container, not a view of
    // one of its directories.
    sel.container_id = c.id;
    auto p = MakePlan(d->containers, d->info, sel);
    if (!p) continue;
    auto pub = Published(*store, *p);
    if (!pub) continue;
    c.last_snapshot =
        SnapshotSummary{pub->generation, pub->root_node.attributed_bytes,
                        pub->updated_at, pub->complete};
  }
  return out;
}

}  // namespace tessarine::dockerspace
