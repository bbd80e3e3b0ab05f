// Backup feature names, the "dockerRaw" preset and feature-list
// normalisation (drop empty names, de-duplicate, sort by bytes). names are
// not checked against a vocabulary: any non-empty text is a feature.
#ifndef TESSARINE_REDUVODUVI_FEATURES_FEATURES_H_
#define TESSARINE_REDUVODUVI_FEATURES_FEATURES_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reduvoduvi::features {

using Feature = std::string;
using Preset = std::string;

inline constexpr std::string_view kHardlink = "hardlink";
inline constexpr std::string_view kMountBoundary = "mountBoundary";
inline constexpr std::string_view kDockerOverlay2 = "docker.overlay2";
inline constexpr std::string_view kDockerWhiteout = "docker.whiteout";
inline constexpr std::string_view kSpecialChar = "special.char";
inline constexpr std::string_view kSpecialBlock = "special.block";
inline constexpr std::string_view kSpecialFifo = "special.fifo";
inline constexpr std::string_view kSpecialSocket = "special.socket";
inline constexpr std::string_view kXattr = "xattr";
inline constexpr std::string_view kSecurityCapability = "security.capability";
inline constexpr std::string_view kOwnership = "ownership";

inline constexpr std::string_view kPresetDockerRaw = "dockerRaw";

// Drops empty names (nothing is trimmed), removes duplicates, sorts by bytes.
std::vector<Feature> Normalize(std::span<const Feature> features);
std::vector<std::string> Strings(std::span<const Feature> features);
std::vector<Feature> FromStrings(std::span<const std::string> texts);
// The features plus the nine of every preset that is exactly "dockerRaw"
// (other presets add nothing), normalised.
std::vector<Feature> Expand(std::span<const Feature> features,
                            std::span<const Preset> presets);
// The nine features of "dockerRaw" in their documented order.
std::vector<Feature> DockerRawFeatures();
// Exact byte equality; no normalisation.
bool Contains(std::span<const Feature> features, std::string_view feature);

}  // namespace reduvoduvi::features

#endif  // TESSARINE_REDUVODUVI_FEATURES_FEATURES_H_
