// The metadata entries a backup run makes from walked nodes: directories,
// symbolic links, special nodes, walk errors, and the stat attributes every
// entry carries (change time, file identity, hardlink identity, extended
// attributes), on which incremental reuse relies.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_ENTRIES_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_ENTRIES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/format/extra_section.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/policy/policy.h"

namespace reduvoduvi::repository {

inline constexpr uint16_t kTLVSymlinkTarget = 2;
inline constexpr uint16_t kTLVXattrBlock = 3;
inline constexpr uint16_t kTLVDeviceNode = 4;
inline constexpr uint16_t kTLVHardlinkIdentity = 5;
inline constexpr uint16_t kTLVSpecialPolicy = 6;
inline constexpr uint16_t kTLVChangeTime = 0x1000;
inline constexpr uint16_t kTLVFileIdentity = 0x1001;

// Keeps the given TLVs except types 3, 5, 0x1000 and 0x1001, then appends
// the node's change time, file identity, hardlink identity (more than one
// link) and extended-attribute block, as far as it has them. Never fails.
std::vector<format::ExtraTLVV1> PutStatTLVs(
    const std::vector<format::ExtraTLVV1>& tlvs, const capture::FileInfo& node);

metadata::Entry EntryForDirectory(const capture::FileInfo& node);
metadata::Entry EntryForSymlink(const capture::FileInfo& node);
metadata::Entry EntryForWalkError(const capture::FileInfo& node);

struct SpecialEntry {
  std::vector<policy::EntryDisposition> dispositions;
  metadata::Entry entry;
};
base::Result<SpecialEntry> EntryForSpecial(bool feature_enabled,
                                           const capture::FileInfo& node);

// The first disposition that is not "critical_if_missing" (else the first;
// "skip_unsafe" for none) and whether any is.
std::pair<std::string, bool> PrimaryDisposition(
    const std::vector<policy::EntryDisposition>& dispositions);

// "special.fifo", "special.socket", "special.char", "special.block" by node
// kind; "" otherwise.
std::string_view SpecialFeatureOf(std::string_view node_kind);

// 1 "metablock", 2 "metablock-index", 3 "external-extent"; otherwise
// "reduvoduvi format: invalid section: metadata object kind %d".
base::Result<std::string> MetadataObjectBlobKind(uint8_t kind);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_ENTRIES_H_
