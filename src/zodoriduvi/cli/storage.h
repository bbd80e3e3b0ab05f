// Capacity storage: the `storage plan` command, the --storage-mode and
// --min-free-space options of the capacity commands, the capacity settings
// the Docker commands resolve, and the tree's view of the storage planner.
//
// The planner decides where capacity snapshots may live. The tree reaches it
// through Planner, installed once at program start by the planning layer;
// without one (a platform without capacity planning) the local target has no
// storage plan and `storage plan` answers "unsupported".
#ifndef TESSARINE_ZODORIDUVI_CLI_STORAGE_H_
#define TESSARINE_ZODORIDUVI_CLI_STORAGE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/exitcodes.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace base {
class JsonWriter;
}

namespace zodoriduvi::cli {

struct Catalogue;
struct Request;

// A storage plan as the tree reads it: the members it prints and passes on,
// and the planner's own JSON form of the whole plan.
struct StoragePlan {
  std::optional<internal::command::Recovery> recovery;
  std::string path;
  std::string source;
  std::string mode;
  bool ready = false;
  std::string reason;
  uint64_t available_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t max_store_bytes = 0;
  uint64_t max_write_bytes = 0;
  int64_t lifetime_seconds = 0;
  // The plan's JSON object without "recovery", in the planner's member
  // order; written after "recovery".
  std::string json;
  // The planner's own record, for the layers that bind and guard with it.
  std::shared_ptr<const void> planner_record;
};

// {"recovery"?, then the members of `json`}.
void WriteJson(base::JsonWriter& w, const StoragePlan& p);

// What a caller asks the planner to observe.
struct ObserveRequest {
  std::string store_path;
  std::string source;  // "" means "default"
  std::string mode;    // "" leaves the default
  uint64_t min_free_bytes = 0;
};

// The scratch space of a live capacity scan: its directory, the clean-up
// the caller runs exactly once when the command returns, and the scan
// controls adjusted to the storage plan.
struct ScratchArea {
  std::string dir;
  std::function<void()> cleanup;
  scancontrol::Options options;
};

class Planner {
 public:
  virtual ~Planner() = default;
  // The plan for a place; never fails (problems are reported in the plan).
  // An empty config path reads and writes no location file.
  virtual StoragePlan Observe(const base::Context& ctx,
                              std::string_view config_path, bool list_all,
                              const ObserveRequest& request) const = 0;
  // The advice for retrying with a checked plan; `plan` may be null.
  virtual internal::command::Recovery Advice(std::span<const std::string> argv,
                                             const StoragePlan* plan) const = 0;
  // Re-evaluates the plan: a storage error unless it is ready and its
  // destination file system unchanged.
  virtual base::Error Require(const base::Context& ctx,
                              const StoragePlan& plan) const;
  // A fresh "scan-*" directory in the plan's owned scratch root, under the
  // storage locks, with the plan's storage checks added to the controls.
  virtual base::Result<ScratchArea> Scratch(const base::Context& ctx,
                                            const StoragePlan& plan,
                                            scancontrol::Options options) const;
};

// Installs the program's planner over the planning layer unless one is
// installed already.
void InstallStoragePlanner();

// The process-wide planner; set once at start, before any command runs.
void SetPlanner(std::shared_ptr<const Planner> planner);
std::shared_ptr<const Planner> CurrentPlanner();

// Implemented by the planner's storage error, so that an answer can carry
// the advice of the plan it failed with.
class PlanFailure {
 public:
  virtual ~PlanFailure() = default;
  virtual const StoragePlan& failed_plan() const = 0;
};

// Adds `storage plan` and the storage options to the tables at start-up.
void AddStoragePlanCatalogue(Catalogue& t);

// The resolved capacity settings of ResolveCapacityOptions.
struct CapacityOptions {
  std::string config_path;
  std::string snapshot_store;
  std::string index_store;
  std::string default_target;
  std::string snapshot_store_source;
  std::shared_ptr<const StoragePlan> storage_plan;  // local target only
};

// Resolves the capacity settings as the command line would, from the
// Docker commands' own option values ("" for an option not given).
base::Result<CapacityOptions> ResolveCapacityOptions(
    const base::Context& ctx, std::string_view config_path,
    std::string_view snapshot_store, std::string_view index_store,
    std::string_view storage_mode, std::string_view min_free_space);

// Refuses capacity budgets and storage options on a command that answers
// from an index instead of a live scan.
base::Error RejectIndexedControls(std::string_view source, const Request& r);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_STORAGE_H_
