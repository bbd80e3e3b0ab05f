// A storage planner for tests: it records what it was asked and answers a
// fixed plan for the requested path.
#ifndef TESSARINE_ZODORIDUVI_CLI_FAKE_PLANNER_TEST_H_
#define TESSARINE_ZODORIDUVI_CLI_FAKE_PLANNER_TEST_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {

class FakePlanner final : public Planner {
 public:
  struct Call {
    std::string config_path;
    bool list_all = false;
    ObserveRequest request;
  };

  StoragePlan Observe(const base::Context&, std::string_view config_path,
                      bool list_all,
                      const ObserveRequest& request) const override {
    // Observe is const in the interface, which is why the mutex and the call log are mutable.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({std::string(config_path), list_all, request});
    StoragePlan p;
    // The suffix lets a test tell the planned path from the requested one: "/data" becomes
    // "/data-planned".
    p.path = request.store_path + "-planned";
    p.source = "auto";
    // An empty mode means persistent. The lifetime below follows this resolved mode, so only
    // "temporary" gets 3600 seconds and the default gets 0.
    p.mode = request.mode.empty() ? "persistent" : request.mode;
    p.ready = false;
    p.reason = "the filesystem is below its reserve";
    p.available_bytes = 1536;
    p.reserve_bytes = request.min_free_bytes;
    p.lifetime_seconds = p.mode == "temporary" ? 3600 : 0;
    // Path and mode are joined in without escaping, so test paths must not contain quotes or
    // backslashes.
    p.json = "{\"schemaVersion\":1,\"ready\":false,\"path\":\"" + p.path +
             "\",\"mode\":\"" + p.mode + "\",\"source\":\"auto\"}";
    return p;
  }

  internal::command::Recovery Advice(std::span<const std::string> argv,
                                     const StoragePlan* plan) const override {
    internal::command::Recovery r;
    r.action = "inspect_storage_plan_and_verify_intent_before_retry";
    r.requires_intent_verification = true;
    internal::command::AgentRequest next;
    next.schema_version = 1;
    next.argv = {"storage", "plan"};
    // The caller's words follow the command and the planned path comes last: argv {"--json"} with
    // path "/s-planned" gives storage plan --json /s-planned.
    next.argv.insert(next.argv.end(), argv.begin(), argv.end());
    if (plan != nullptr) next.argv.push_back(plan->path);
    r.next_actions.push_back(next);
    return r;
  }

  std::vector<Call> calls() const {
    // Returns a copy, so a test can inspect it while further calls are recorded.
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// Installs a planner for the life of the object.
class ScopedPlanner {
 public:
  ScopedPlanner() : planner_(std::make_shared<FakePlanner>()) {
    SetPlanner(planner_);
  }
  // Passes nullptr rather than the planner set before, so scopes do not nest: when an inner one
  // ends, the outer one's planner is not put back.
  ~ScopedPlanner() { SetPlanner(nullptr); }
  const FakePlanner& planner() const { return *planner_; }

 private:
  std::shared_ptr<FakePlanner> planner_;
};

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_FAKE_PLANNER_TEST_H_
