/*
 * Turns command-line options into the budgets, progress printer and scratch space of a live scan.
 * CapacityScratch ties the steps together: it builds the controls, asks ScratchPlan for a usable
 * plan, and then either hands both to the planner or falls back to the plain --temp-dir value.
 * Progress reports pass through ProgressLine on their way to the error stream, which must outlive
 * the returned options.
 */
#include "zodoriduvi/cli/scan_control.h"

#include <unistd.h>

#include <string>

#include "base/json_writer.h"
#include "base/paths.h"
#include "base/strconv.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/human.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::cli {

std::string ProgressLine(const scancontrol::Progress& p, bool json) {
  if (json) {
    base::Result<std::string> line = base::MarshalJson(p);
    // A report that cannot be encoded becomes an empty string, which the printer skips.
    return line ? *line + "\n" : "";
  }
  // At 499 ms nothing is shown and at 500 ms the line appears, which keeps short scans silent.
  if (p.elapsed_millis < 500 && p.stage != "stopped") return "";
  std::string line =
      "Scan " + p.stage + ": directory=" + DisplayPath(p.current_directory) +
      "; entries read=" + base::FormatUint(p.entries_read) +
      "; files counted=" + base::FormatUint(p.files_processed) + "; elapsed=" +
      base::FormatFloat(static_cast<double>(p.elapsed_millis) / 1000, 'f', 1,
                        64) +
      "s; temporary=" + HumanSize(p.temporary_bytes) + "; total unknown";
  if (!p.stop_reason.empty()) line += "; reason=" + p.stop_reason;
  return line + "\n";
}

scancontrol::Options CapacityControl(std::ostream& err, const Request& r) {
  scancontrol::Options o;
  if (r.has("scan-memory")) {
    base::Result<uint64_t> n = ParseScanMemory(r.value("scan-memory"));
    // A value that does not parse leaves the field at its default; this function has no way to
    // report an error.
    if (n) o.memory_bytes = *n;
  }
  if (r.has("max-temp-bytes")) {
    base::Result<uint64_t> n =
        ParseSize(r.value("max-temp-bytes"), "max-temp-bytes");
    if (n) o.max_temporary_bytes = *n;
  }
  if (r.has("min-free-space")) {
    base::Result<uint64_t> n =
        ParseSize(r.value("min-free-space"), "min-free-space");
    if (n) o.min_free_bytes = *n;
  }
  // The progress callback stays empty here, so callers must test it before calling it.
  if (r.flag("quiet") || r.flag("no-progress")) return o;
  const bool json = r.flag("progress-json");
  // The callback keeps this pointer after the function returns, so it does not own the stream.
  std::ostream* out = &err;
  o.progress = [out, json](scancontrol::Progress p) {
    std::string line = ProgressLine(p, json);
    if (line.empty()) return;
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
    // Clearing the state also lets the next report be tried, since a stream in a failed state
    // ignores further writes.
    out->clear();  // a failed write never fails the scan
  };
  return o;
}

base::Result<std::shared_ptr<const StoragePlan>> ScratchPlan(
    const base::Context& ctx, const Request& r, const EffectiveConfig& c) {
  std::shared_ptr<const Planner> planner = CurrentPlanner();
  if (!c.storage_plan || !planner) {
    // A null plan is a success, distinct from an error: it tells the caller to work without a
    // planner.
    return std::shared_ptr<const StoragePlan>();
  }
  std::shared_ptr<const StoragePlan> plan = c.storage_plan;
  if (r.has("temp-dir")) {
    base::Result<std::string> dir = clistore::Canonical(r.value("temp-dir"));
    if (!dir) return base::Fail(dir.error());
    uint64_t reserve = 0;
    if (r.has("min-free-space")) {
      base::Result<uint64_t> n =
          ParseSize(r.value("min-free-space"), "min-free-space");
      // Unlike in CapacityControl, a bad size is returned as an error here.
      if (!n) return base::Fail(n.error());
      reserve = *n;
    }
    ObserveRequest req;
    // The user id keeps users of a shared directory apart: "/tmp" with id 1000 gives
    // "/tmp/.tessarine-1000".
    req.store_path =
        base::PathJoin({*dir, ".tessarine-" + base::FormatUint(::getuid())});
    req.source = "flag";
    req.mode = r.value("storage-mode");
    req.min_free_bytes = reserve;
    plan = std::make_shared<const StoragePlan>(
        planner->Observe(ctx, "", false, req));
  }
  // The check covers both the configured plan and one just observed.
  if (base::Error e = planner->Require(ctx, *plan); e) return base::Fail(e);
  return plan;
}

base::Result<ScratchArea> CapacityScratch(const base::Context& ctx,
                                          std::ostream& err, const Request& r,
                                          const EffectiveConfig& c) {
  scancontrol::Options control = CapacityControl(err, r);
  base::Result<std::shared_ptr<const StoragePlan>> plan =
      ScratchPlan(ctx, r, c);
  if (!plan) return base::Fail(plan.error());
  // A non-null plan implies that ScratchPlan found a planner, and this call relies on it still
  // being installed.
  if (*plan) return CurrentPlanner()->Scratch(ctx, **plan, std::move(control));
  ScratchArea area;
  area.dir = r.value("temp-dir");
  // A callable that does nothing lets callers run cleanup without testing for it.
  area.cleanup = [] {};
  area.options = std::move(control);
  return area;
}

}  // namespace zodoriduvi::cli
