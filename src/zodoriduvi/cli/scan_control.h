// Scan controls of the live scans and capacity builds: the budgets from the
// command line and the progress printer on standard error, as text lines or
// JSON lines.
#ifndef TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_
#define TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/storage.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace zodoriduvi::cli {

// --scan-memory, --max-temp-bytes, --min-free-space (validated before any
// handler runs) and, unless --quiet or --no-progress, a progress printer
// that writes to `err` for as long as the scan runs.
scancontrol::Options CapacityControl(std::ostream& err, const Request& r);

// The storage plan whose scratch space a live scan may use: the
// configuration's, or with --temp-dir one observed for
// "<temp-dir>/.tessarine-<uid>"; null without a storage plan. An error of
// its readiness check comes with it, and then the plan must not be used.
base::Result<std::shared_ptr<const StoragePlan>> ScratchPlan(
    const base::Context& ctx, const Request& r, const EffectiveConfig& c);

// Without a storage plan: --temp-dir unchanged (empty leaves the choice to
// the scan) and nothing to clean up. With one: a fresh "scan-*" directory
// in the plan's owned scratch root.
base::Result<ScratchArea> CapacityScratch(const base::Context& ctx,
                                          std::ostream& err, const Request& r,
                                          const EffectiveConfig& c);

// One progress report as the printer writes it: every report as a JSON line
// with `json`; otherwise a text line once 500 ms have passed or when the
// scan stopped, and nothing for an earlier report.
std::string ProgressLine(const scancontrol::Progress& p, bool json);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_
