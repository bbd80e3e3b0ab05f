#include "zodoriduvi/cli/scan_control.h"

#include <string>

#include "base/json_writer.h"
#include "base/strconv.h"
#include "zodoriduvi/cli/human.h"

namespace zodoriduvi::cli {

std::string ProgressLine(const scancontrol::Progress& p, bool json) {
  if (json) {
    base::Result<std::string> line = base::MarshalJson(p);
    return line ? *line + "\n" : "";
  }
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
  if (r.flag("quiet") || r.flag("no-progress")) return o;
  const bool json = r.flag("progress-json");
  std::ostream* out = &err;
  o.progress = [out, json](scancontrol::Progress p) {
    std::string line = ProgressLine(p, json);
    if (line.empty()) return;
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    out->flush();
    out->clear();  // a failed write never fails the scan
  };
  return o;
}

}  // namespace zodoriduvi::cli
