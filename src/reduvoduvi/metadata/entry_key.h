// Entry keys and path order v1: the order of the stream writer's input, of
// path-order metablocks and of path-order listings. Within a directory:
// its non-directories by name, then its subdirectories by name, then each
// subdirectory's subtree in that order. names compare as raw bytes; walked
// names are never trimmed ("notes" and "notes " are two positions).
#ifndef TESSARINE_REDUVODUVI_METADATA_ENTRY_KEY_H_
#define TESSARINE_REDUVODUVI_METADATA_ENTRY_KEY_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/format/metablock.h"

namespace reduvoduvi::metadata {

struct EntryKey {
  std::string path;
  format::ItemKind kind = 0;
  uint16_t depth = 0;
  bool operator==(const EntryKey&) const = default;
};

base::Result<EntryKey> NewEntryKey(std::string_view path,
                                   format::ItemKind kind);
base::Error ValidateEntryKeyV1(const EntryKey& key);
// -1, 0 or 1. Byte-equal paths compare 0 whatever their kinds. A path that
// ends with "/" (a listing's start key) sorts after its directory and its
// sibling directories and before everything inside it.
int CompareEntryKeysV1(std::string_view a_path, format::ItemKind a_kind,
                       std::string_view b_path, format::ItemKind b_kind);
inline int CompareEntryKeysV1(const EntryKey& a, const EntryKey& b) {
  return CompareEntryKeysV1(a.path, a.kind, b.path, b.kind);
}
base::Result<std::vector<EntryKey>> SortEntryKeysV1(
    std::span<const EntryKey> keys);

}  // namespace reduvoduvi::metadata

#endif  // TESSARINE_REDUVODUVI_METADATA_ENTRY_KEY_H_
