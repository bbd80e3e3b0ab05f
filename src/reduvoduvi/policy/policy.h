// How a backup in Docker raw mode treats special nodes: which are
// restored, which are left out as ephemeral (sockets) or unsafe (devices
// whose feature is off), and which must exist for a restore to be sound
// (overlay whiteouts, the 0:0 character devices).
#ifndef TESSARINE_REDUVODUVI_POLICY_POLICY_H_
#define TESSARINE_REDUVODUVI_POLICY_POLICY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reduvoduvi::policy {

using EntryDisposition = std::string;
inline constexpr std::string_view kRestore = "restore";
inline constexpr std::string_view kSkipEphemeral = "skip_ephemeral";
inline constexpr std::string_view kSkipUnsafe = "skip_unsafe";
inline constexpr std::string_view kCriticalIfMissing = "critical_if_missing";

struct DockerRawPolicy {
  // feature_enabled: whether the backup feature of the node's special kind
  // is on.
  std::vector<EntryDisposition> Classify(std::string_view node_kind,
                                         uint32_t major, uint32_t minor,
                                         bool feature_enabled) const;
};

}  // namespace reduvoduvi::policy

#endif  // TESSARINE_REDUVODUVI_POLICY_POLICY_H_
