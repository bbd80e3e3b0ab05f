// A change request for a library's hot delta store, as the multi-library
// layer receives it, and the statistics it reports after applying a list.
//
// The layer applies a list one by one and stops at the first error:
// Validate, then "upsert" -> Store::Upsert (kind 1 when is_dir, else 0),
// "delete-exact" -> Store::Delete, "delete-subtree" -> Store::DeleteSubtree.
#ifndef TESSARINE_ZODORIDUVI_HOTMUTATION_HOTMUTATION_H_
#define TESSARINE_ZODORIDUVI_HOTMUTATION_HOTMUTATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zodoriduvi::hotmutation {

inline constexpr std::string_view kKindUpsert = "upsert";
inline constexpr std::string_view kKindDeleteExact = "delete-exact";
inline constexpr std::string_view kKindDeleteSubtree = "delete-subtree";

struct Mutation {
  std::string kind;  // "upsert", "delete-exact" or "delete-subtree"
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;  // seconds since the Unix epoch
  uint32_t mode = 0;      // file-mode word

  // An empty path: "hot mutation path is required"; any kind but the three
  // above, compared exactly: "unsupported hot mutation kind " + %q of it.
  // The path is not normalised here.
  base::Error Validate() const;
};

// What applying mutations left in the store.
struct Stats {
  uint64_t item_count = 0;
  uint64_t mutations = 0;
  uint64_t upserts = 0;
  uint64_t tombstones = 0;
  uint64_t exact_tombstones = 0;
  uint64_t subtree_tombstones = 0;
  uint64_t estimated_bytes = 0;
  bool operator==(const Stats&) const = default;
};

}  // namespace zodoriduvi::hotmutation

#endif  // TESSARINE_ZODORIDUVI_HOTMUTATION_HOTMUTATION_H_
