// The choice of one discovered disk from a --disk selector, and the
// structured failures of that choice and of a disk scope guard: candidates
// that resemble the selection, why each is offered, and ready requests that
// rediscover the disks or plan against a candidate. Nothing here is retried
// automatically.
#ifndef TESSARINE_ZODORIDUVI_CLI_DISK_SELECTION_H_
#define TESSARINE_ZODORIDUVI_CLI_DISK_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/cli/catalog.h"
#include "zodoriduvi/cli/config.h"
#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/disk/discovery.h"

namespace zodoriduvi::cli {

// The disk that the request's --disk names, among `disks` in discovery
// order; otherwise not_found or conflict with a DiskRecovery as details.
base::Result<disk::Disk> SelectDisk(const std::vector<disk::Disk>& disks,
                                    const Request& r, const EffectiveConfig& c);

// The failure of a scope guard ("expected-scope" or "expected-index-scope")
// whose expected value differs from the disk's current one.
base::Error DiskGuardError(std::string_view guard, std::string_view expected,
                           std::string_view current, const disk::Disk& d,
                           const EffectiveConfig& c);

// The ready request that plans capacity work on a disk: 13 words, bound to
// the disk's id and scope token, with no effects.
internal::command::AgentRequest DiskPlanRequest(const disk::Disk& d,
                                                const EffectiveConfig& c);

// Within two edits of each other (case-insensitive, at most 128 bytes each,
// at least two code points each).
bool NearName(std::string_view a, std::string_view b);
// Letters and decimal digits only, lower-cased.
std::string NormalizedName(std::string_view text);

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_DISK_SELECTION_H_
