// Identifiers shared by every library format and by the search service.
#ifndef TESSARINE_ZODORIDUVI_IDS_H_
#define TESSARINE_ZODORIDUVI_IDS_H_

#include <cstdint>
#include <string>

namespace zodoriduvi {

// A library's name (the index store uses 32 lower-case hex characters; any
// text is carried).
using LibraryID = std::string;
// A library index's generation number.
using Generation = uint64_t;
// Where an item comes from: kItemCold, kItemHot or kItemVirtual.
using ItemKind = std::string;
// An item within its library, generation and kind; the format chooses it
// (a first-format cold item's decimal index, a current-format item's path).
using LocalItemID = std::string;
// The order of a paged result ("name_asc", "size_desc").
using SortMode = std::string;

inline constexpr const char* kItemCold = "cold";
inline constexpr const char* kItemHot = "hot";
inline constexpr const char* kItemVirtual = "virtual";

struct GlobalItemID {
  LibraryID library_id;
  Generation generation = 0;
  ItemKind kind;
  LocalItemID local_id;

  // base64url(library):generation:kind:base64url(local), no padding:
  // library "abc", generation 3, kind "cold", local "12" -> "YWJj:3:cold:MTI".
  std::string String() const;
  bool operator==(const GlobalItemID&) const = default;
};

struct Result {
  GlobalItemID id;
  std::string path;
  std::string name;  // base name
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mod_time = 0;  // seconds since the Unix epoch
  double score = 0;
};

}  // namespace zodoriduvi

#endif  // TESSARINE_ZODORIDUVI_IDS_H_
