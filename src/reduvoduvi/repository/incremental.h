// Incremental reuse: whether a run may take a file over from the quick
// index of the source's latest revision, judged from its file facts alone,
// and the run's set-up of the index with the reason it could not be used.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_INCREMENTAL_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_INCREMENTAL_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/publish/revision_names.h"
#include "reduvoduvi/repository/entries.h"
#include "reduvoduvi/repository/quick_index.h"

namespace reduvoduvi::repository {

// Fallback reasons of a run's quick index use.
inline constexpr std::string_view kQuickIndexManifestRefMissing =
    "manifest-ref-missing";
inline constexpr std::string_view kQuickIndexNotFoundReason = "not-found";
inline constexpr std::string_view kQuickIndexVersionMismatch =
    "version-mismatch";
inline constexpr std::string_view kQuickIndexIdentityMismatchReason =
    "identity-mismatch";
inline constexpr std::string_view kQuickIndexCorruptReason = "corrupt";

// kTLVChangeTime and kTLVFileIdentity (entries.h) carry what the reuse
// test compares.

// The reuse test: a regular file captured cleanly whose size, modification
// time, permission bits, owner, group, extended attributes, change time and
// file identity all still match the indexed entry.
bool EntryUnchanged(const metadata::Entry& entry,
                    const capture::FileInfo& node);
bool EntryXattrsUnchanged(const metadata::Entry& entry,
                          const capture::FileInfo& node);

// The fallback reason of a failed index load.
std::string QuickIndexFallbackReason(const base::Error& err);

struct QuickIndexLoad {
  std::optional<QuickRevisionIndex> index;
  std::string reason;  // empty when loaded
};

// Loads the index of `latest` (the source's newest revision): its manifest
// ref from the store's listing, then the file, checked against the
// revision, the manifest and the fingerprint of `object_id_key`.
QuickIndexLoad LoadQuickRevisionIndexForRun(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const QuickIndexLocation& where, std::string_view repo_id,
    std::string_view source_id, std::span<const uint8_t> object_id_key,
    const publish::ScannedRevision& latest,
    QuickIndexPrefetch* prefetch = nullptr);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_INCREMENTAL_H_
