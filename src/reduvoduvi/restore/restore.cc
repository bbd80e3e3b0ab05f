#include "reduvoduvi/restore/restore.h"

#include <algorithm>

namespace reduvoduvi::restore {

constexpr base::Sentinel kErrTargetConflict{
    "reduvoduvi restore: target conflict"};
constexpr base::Sentinel kErrRestorePin{
    "reduvoduvi restore: restore pin renewal failed"};
constexpr base::Sentinel kErrInvalidPath{"reduvoduvi restore: invalid path",
                                         base::Category::kInvalidArgument};

uint64_t Options::ChunkSize() const {
  return chunk_size == 0 ? kDefaultChunkSize : chunk_size;
}

Duration Options::PinTTL() const {
  return pin_ttl <= Duration::zero() ? kDefaultPinTTL : pin_ttl;
}

Duration Options::RenewInterval() const {
  if (renew_interval > Duration::zero()) return renew_interval;
  Duration t = PinTTL();
  return t > std::chrono::seconds(1) ? t / 2 : t;
}

Time Options::Now() const {
  if (now) return now();
  return std::chrono::time_point_cast<Duration>(
      std::chrono::system_clock::now());
}

bool Options::FeatureEnabled(std::string_view feature) const {
  if (!enabled_features) return true;
  return std::find(enabled_features->begin(), enabled_features->end(),
                   feature) != enabled_features->end();
}

bool Options::RestoreOwnershipEnabled() const {
  return restore_ownership && FeatureEnabled("ownership");
}

restore::Status Result::Status() const {
  if (!status_override.empty()) return status_override;
  bool critical = std::any_of(
      warnings.begin(), warnings.end(),
      [](const Warning& w) { return w.severity == kSeverityCritical; });
  if (critical) return std::string(kStatusCompletedWithCriticalWarnings);
  if (skipped_files > 0 || !warnings.empty()) {
    return std::string(kStatusCompletedWithWarnings);
  }
  return std::string(kStatusCompleted);
}

}  // namespace reduvoduvi::restore
