// `disks`: the machine's disks as discovery sees them from the mount table,
// each with how far existing indexes cover it and a ready request that
// plans capacity work on it. Never scans files and never writes.
//
// Discovery itself is one process-wide replaceable function, so the disk
// listing, the snapshot builder and the web session see the same disks and
// tests can hand them fake ones.
#ifndef TESSARINE_ZODORIDUVI_CLI_DISKS_H_
#define TESSARINE_ZODORIDUVI_CLI_DISKS_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "internal/command/request.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/disk/discovery.h"

namespace zodoriduvi::cli {

using DiskDiscovery =
    std::function<base::Result<std::vector<disk::Disk>>(const base::Context&)>;

// The discovery function in use; the platform's until replaced.
DiskDiscovery CurrentDiskDiscovery();
// Replaces it (null restores the platform's); returns the previous one.
DiskDiscovery SetDiskDiscovery(DiskDiscovery fn);

// One listed disk. JSON: the disk's own members, then "indexCoverage",
// "libraries", "nextActions".
struct DiskView {
  disk::Disk disk;
  std::string index_coverage = "none";
  std::vector<clistore::Library> libraries;
  std::vector<internal::command::AgentRequest> next_actions;
};
void WriteJson(base::JsonWriter& w, const DiskView& v);

// The disk index store: the canonical index store path with ".disks"
// appended (the configured path when it cannot be made canonical).
std::string DiskIndexStorePath(const EffectiveConfig& c);

base::Result<CommandResult> DisksCommand(const base::Context& ctx,
                                         std::ostream& out, std::ostream& err,
                                         const Request& r,
                                         const EffectiveConfig& c);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_DISKS_H_
