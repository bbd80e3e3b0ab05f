// Scan controls of the live scans and capacity builds: the budgets from the
// command line and the progress printer on standard error, as text lines or
// JSON lines.
#ifndef TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_
#define TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_

#include <ostream>

#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/scancontrol/scancontrol.h"

namespace zodoriduvi::cli {

// --scan-memory, --max-temp-bytes, --min-free-space (validated before any
// handler runs) and, unless --quiet or --no-progress, a progress printer
// that writes to `err` for as long as the scan runs.
scancontrol::Options CapacityControl(std::ostream& err, const Request& r);

// One progress report as the printer writes it: every report as a JSON line
// with `json`; otherwise a text line once 500 ms have passed or when the
// scan stopped, and nothing for an earlier report.
std::string ProgressLine(const scancontrol::Progress& p, bool json);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_SCAN_CONTROL_H_
