// Names inside a library's generations directory, shared by the build (which
// numbers the next generation) and maintenance (which clears leftovers).
#ifndef TESSARINE_ZODORIDUVI_CLISTORE_ENGINE_NAMES_H_
#define TESSARINE_ZODORIDUVI_CLISTORE_ENGINE_NAMES_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zodoriduvi::clistore {

// A staging directory of an unfinished build: ".<n>.staging-<suffix>".
inline bool IsStagingName(std::string_view name) {
  return !name.empty() && name[0] == '.' &&
         name.find(".staging-") != std::string_view::npos;
}

// The generation number a name spells as a whole unsigned 64-bit decimal
// number; nullopt for anything else (signs, blanks, overflow).
inline std::optional<uint64_t> GenerationNumber(std::string_view name) {
  if (name.empty() || name.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zodoriduvi::clistore

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_ENGINE_NAMES_H_
