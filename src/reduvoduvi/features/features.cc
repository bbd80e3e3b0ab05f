/*
 * Builds and searches lists of backup feature names. Strings, FromStrings and Expand end in
 * Normalize, so their results share one form and equal sets compare equal. DockerRawFeatures keeps
 * its own fixed order, and Contains takes the list as it is.
 */
#include "reduvoduvi/features/features.h"

#include <algorithm>

namespace reduvoduvi::features {

std::vector<Feature> Normalize(std::span<const Feature> features) {
  std::vector<Feature> out;
  for (const auto& f : features)
    if (!f.empty()) out.push_back(f);
  std::sort(out.begin(), out.end());  // std::string compares as unsigned bytes
  // unique drops adjacent repeats, so it relies on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Feature is std::string itself, so nothing is converted; the call still normalises.
std::vector<std::string> Strings(std::span<const Feature> features) {
  return Normalize(features);
}

std::vector<Feature> FromStrings(std::span<const std::string> texts) {
  return Normalize(texts);
}

std::vector<Feature> DockerRawFeatures() {
  return {std::string(kHardlink),       std::string(kMountBoundary),
          std::string(kDockerOverlay2), std::string(kDockerWhiteout),
          std::string(kSpecialChar),    std::string(kSpecialFifo),
          std::string(kXattr),          std::string(kSecurityCapability),
          std::string(kOwnership)};
}

std::vector<Feature> Expand(std::span<const Feature> features,
                            std::span<const Preset> presets) {
  std::vector<Feature> all(features.begin(), features.end());
  for (const auto& p : presets) {
    if (p != kPresetDockerRaw) continue;
    // A preset named twice adds its names twice; Normalize reduces them to one set.
    for (auto& f : DockerRawFeatures()) all.push_back(std::move(f));
  }
  return Normalize(all);
}

bool Contains(std::span<const Feature> features, std::string_view feature) {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

}  // namespace reduvoduvi::features
