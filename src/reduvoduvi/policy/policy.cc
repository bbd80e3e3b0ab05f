/*
 * Maps a node's kind and device numbers to a list of dispositions, with skip_unsafe as the
 * fallback for a kind that no branch names.
 */
#include "reduvoduvi/policy/policy.h"

namespace reduvoduvi::policy {

std::vector<EntryDisposition> DockerRawPolicy::Classify(
    std::string_view node_kind, uint32_t major, uint32_t minor,
    bool feature_enabled) const {
  auto one = [](std::string_view d) {
    return std::vector<EntryDisposition>{EntryDisposition(d)};
  };
  if (node_kind == "regular" || node_kind == "symlink" ||
      node_kind == "directory" || node_kind == "fifo") {
    return one(kRestore);
  }
  if (node_kind == "socket") return one(kSkipEphemeral);
  if (node_kind == "char_device") {
    // Tested before the feature flag, so a whiteout is restored and marked critical even when the
    // feature is off.
    if (major == 0 && minor == 0) {
      return {EntryDisposition(kRestore), EntryDisposition(kCriticalIfMissing)};
    }
    return one(feature_enabled ? kRestore : kSkipUnsafe);
  }
  if (node_kind == "block_device") {
    return one(feature_enabled ? kRestore : kSkipUnsafe);
  }
  return one(kSkipUnsafe);
}

}  // namespace reduvoduvi::policy
