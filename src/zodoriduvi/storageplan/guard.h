// Scan guards, scratch space and recovery advice. A guard adjusts the scan
// controls of every scan that writes into a bound capacity store, so that
// the scan stops when the storage under it is replaced, turns read-only,
// runs short of its reserve or outgrows its budget; on budgeted (small)
// storage it also lets one guarded scan at a time through per file system.
// Scratch gives a live scan a private working directory inside the plan's
// scratch root under the same guard; Advice builds the ready `storage plan`
// request that storage failures carry.
#ifndef TESSARINE_ZODORIDUVI_STORAGEPLAN_GUARD_H_
#define TESSARINE_ZODORIDUVI_STORAGEPLAN_GUARD_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/command/exitcodes.h"
#include "zodoriduvi/scancontrol/scancontrol.h"
#include "zodoriduvi/storageplan/observe.h"

namespace zodoriduvi::storageplan {

inline constexpr std::string_view kScratchSuffix = "-scratch";
// The guard's destination check and, on budgeted storage, its probes of
// mounts, memory and the store's usage run at every forced check and
// otherwise at most this often.
inline constexpr std::chrono::milliseconds kBudgetCheckInterval{100};

struct Guarded {
  scancontrol::Options options;
  // Call once when the scan ends; never empty.
  std::function<void()> release;
};

// Guards a scan that writes into `store_dir`. A store without a binding
// passes the options unchanged with a release that does nothing.
base::Result<Guarded> Guard(const base::Context& ctx,
                            const std::string& store_dir,
                            scancontrol::Options options);

struct ScratchSpace {
  std::string dir;  // canonical working directory
  // Call exactly once when the scan is over.
  std::function<void()> cleanup;
  scancontrol::Options options;
};

// A private working directory "scan-<n>" in "<plan path>-scratch", guarded
// as a snapshot build would be. On error nothing is left locked. The
// options carry a write meter (the caller's, else a new one): the scan that
// uses the directory must count on it every byte it writes there.
base::Result<ScratchSpace> Scratch(const base::Context& ctx, const Plan& plan,
                                   scancontrol::Options options);

// The recovery advice of a storage failure: a ready `storage plan ... --json`
// request that reproduces the failing command's storage settings (the
// plan's own where it has them). `plan` may be empty.
internal::command::Recovery Advice(const std::vector<std::string>& args,
                                   const Plan& plan);

}  // namespace zodoriduvi::storageplan

#endif  // TESSARINE_ZODORIDUVI_STORAGEPLAN_GUARD_H_
