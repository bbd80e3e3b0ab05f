// The storage planner of the program: the tree's Planner over the planning
// layer, installed once at start by the program shell.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/storageplan/guard.h"
#include "zodoriduvi/storageplan/observe.h"
#include "zodoriduvi/storageplan/plan.h"

namespace zodoriduvi::cli {

namespace {

// Converts a planning-layer plan into the tree's form and keeps the original beside it, so that
// Require and Scratch can hand the planning layer its own record back instead of rebuilding one
// from the copied members.
StoragePlan FromPlan(storageplan::Plan p) {
  StoragePlan out;
  out.recovery = p.recovery;
  out.path = p.path;
  out.source = p.source;
  out.mode = p.mode;
  out.ready = p.ready;
  out.reason = p.reason;
  out.available_bytes = p.available_bytes;
  out.reserve_bytes = p.reserve_bytes;
  out.max_store_bytes = p.max_store_bytes;
  out.max_write_bytes = p.max_write_bytes;
  out.lifetime_seconds = p.lifetime_seconds;
  storageplan::Plan bare = p;
  // WriteJson puts recovery in front of the members of json, so the marshalled copy must not hold
  // it, or it would appear twice. The record stored below keeps its recovery.
  bare.recovery.reset();
  base::Result<std::string> json = base::MarshalJson(bare);
  // A plan that fails to marshal leaves an empty object, so json still holds an object to splice.
  out.json = json ? std::move(*json) : "{}";
  // Moving p has to come last, because the lines above read from it.
  out.planner_record = std::make_shared<const storageplan::Plan>(std::move(p));
  return out;
}

// The cast holds because FromPlan stores a storageplan::Plan behind the void pointer; code that
// fills planner_record must keep to that type. The result is null for a plan without a record, and
// it is borrowed, so p's record must outlive its use.
const storageplan::Plan* RecordOf(const StoragePlan& p) {
  return static_cast<const storageplan::Plan*>(p.planner_record.get());
}

// The planning layer's storage failure, with the plan it failed with, so
// that the answer carries that plan's advice.
class FailedPlan final : public base::ErrorRep, public PlanFailure {
 public:
  FailedPlan(base::Error err, const storageplan::Plan& plan)
      : err_(std::move(err)), plan_(FromPlan(plan)) {}
  std::string Message() const override { return err_.Message(); }
  // Message and category come from the wrapped error, which also stays reachable as the cause, so
  // the wrapper adds the plan and changes nothing else.
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  base::Category category() const override { return base::CategoryOf(err_); }
  const StoragePlan& failed_plan() const override { return plan_; }

 private:
  base::Error err_;
  StoragePlan plan_;
};

// An error that holds no StorageError comes back untouched. Require and Scratch both pass their
// failures through here.
base::Error WithPlan(base::Error err) {
  const auto* storage = base::As<storageplan::StorageError>(err);
  if (storage == nullptr) return err;
  // The plan is copied out first because storage points into err, which the next line moves away.
  storageplan::Plan plan = storage->plan();
  return base::Error(std::make_shared<const FailedPlan>(std::move(err), plan));
}

class StoragePlanner final : public Planner {
 public:
  StoragePlan Observe(const base::Context& ctx, std::string_view config_path,
                      bool list_all,
                      const ObserveRequest& request) const override {
    storageplan::PlanRequest req;
    req.path = request.store_path;
    req.source = request.source;
    req.mode = request.mode;
    req.reserve_bytes = request.min_free_bytes;
    return FromPlan(storageplan::Observe(ctx, std::string(config_path),
                                         list_all, std::move(req)));
  }
  internal::command::Recovery Advice(std::span<const std::string> argv,
                                     const StoragePlan* plan) const override {
    std::vector<std::string> args(argv.begin(), argv.end());
    const storageplan::Plan* record =
        plan == nullptr ? nullptr : RecordOf(*plan);
    // With no plan, or a plan without a record, the advice is worked out from a
    // default-constructed Plan.
    return storageplan::Advice(args, record ? *record : storageplan::Plan{});
  }
  base::Error Require(const base::Context& ctx,
                      const StoragePlan& plan) const override {
    const storageplan::Plan* record = RecordOf(plan);
    if (record == nullptr) {
      return base::NewError("storage plan has no planner record");
    }
    return WithPlan(storageplan::Require(ctx, *record));
  }
  base::Result<ScratchArea> Scratch(
      const base::Context& ctx, const StoragePlan& plan,
      scancontrol::Options options) const override {
    const storageplan::Plan* record = RecordOf(plan);
    if (record == nullptr) {
      return base::Fail(base::NewError("storage plan has no planner record"));
    }
    base::Result<storageplan::ScratchSpace> s =
        storageplan::Scratch(ctx, *record, std::move(options));
    if (!s) return base::Fail(WithPlan(s.error()));
    ScratchArea area;
    area.dir = std::move(s->dir);
    // From here the duty to run the clean-up passes to the caller.
    area.cleanup = std::move(s->cleanup);
    area.options = std::move(s->options);
    return area;
  }
};

}  // namespace

void InstallStoragePlanner() {
  // The check and the set are two separate steps, which relies on this running during start-up.
  if (CurrentPlanner() == nullptr) {
    SetPlanner(std::make_shared<const StoragePlanner>());
  }
}

}  // namespace zodoriduvi::cli
