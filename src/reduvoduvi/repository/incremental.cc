/*
 * Decides what a backup run may reuse from the previous one. One part compares a recorded entry
 * with a freshly walked node and answers "unchanged" only when every piece of evidence is present
 * and equal. The other loads the quick index of the latest revision and, when it can't be used,
 * yields a reason in place of an error.
 */
#include "reduvoduvi/repository/incremental.h"

#include <cstring>

#include "reduvoduvi/metadata/extra_values.h"
#include "reduvoduvi/repository/reader.h"

namespace reduvoduvi::repository {

namespace {

// Returns null when there is no such TLV. The pointer leads into the entry's own vector, so it is
// valid only while that vector is left alone.
const format::ExtraTLVV1* FirstTLV(const metadata::Entry& e, uint16_t type) {
  for (const auto& t : e.extra_tlvs) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

bool EntryXattrsUnchanged(const metadata::Entry& entry,
                          const capture::FileInfo& node) {
  // A block that cannot be decoded counts as a change. So does a block on one side only; with none
  // on either side the attributes are equal.
  auto block = metadata::XattrBlockFromTLVs(entry.extra_tlvs);
  if (block.err) return false;
  if (!block.found && node.xattrs.empty()) return true;
  if (!block.found || node.xattrs.empty()) return false;
  std::vector<metadata::Xattr> theirs;
  theirs.reserve(node.xattrs.size());
  for (const auto& x : node.xattrs) theirs.push_back({x.name, x.value});
  // Both sides go through the same encoder and the resulting bytes are compared, so the recorded
  // form and the walked form are judged by one encoding.
  auto a = metadata::NewXattrBlockTLV(block.value);
  auto b = metadata::NewXattrBlockTLV(theirs);
  if (!a || !b) return false;
  return a->value == b->value;
}

// Any doubt gives false: reusing a changed file would lose data, while a needless re-read only
// costs time.
bool EntryUnchanged(const metadata::Entry& entry,
                    const capture::FileInfo& node) {
  if (entry.kind != format::kItemFile) return false;
  if (node.is_dir || node.node_kind == capture::kNodeDirectory) return false;
  if (node.is_symlink || node.node_kind == capture::kNodeSymlink) return false;
  // An empty node kind is accepted as a regular file; other special kinds are not.
  if (!node.node_kind.empty() && node.node_kind != capture::kNodeRegular) {
    return false;
  }
  if (entry.backup_state != 0) return false;
  // The sign is tested before the cast, since -1 would otherwise turn into 2^64 - 1.
  if (node.size < 0 || uint64_t(node.size) != entry.size) return false;
  if (!node.mod_time || *node.mod_time != entry.mtime) return false;
  if ((node.mode & 07777) != (entry.mode & 07777)) return false;
  if (node.uid != entry.uid || node.gid != entry.gid) return false;
  if (!EntryXattrsUnchanged(entry, node)) return false;
  const auto* ctime = FirstTLV(entry, kTLVChangeTime);
  if (ctime == nullptr || ctime->value.size() != 8 || !node.change_time) {
    return false;
  }
  uint64_t raw = 0;
  // Undoes the little-endian layout written by PutStatTLVs, from the highest byte down: 02 01 and
  // six zeros give 0x0102.
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | ctime->value[size_t(i)];
  if (int64_t(raw) != *node.change_time) return false;
  // Catches a different file put at the same path even when its size and times match.
  const auto* id = FirstTLV(entry, kTLVFileIdentity);
  if (id == nullptr || id->value.empty() || node.file_id.empty()) return false;
  return std::string_view(reinterpret_cast<const char*>(id->value.data()),
                          id->value.size()) == node.file_id;
}

std::string QuickIndexFallbackReason(const base::Error& err) {
  if (base::Is(err, kErrQuickIndexNotFound)) {
    return std::string(kQuickIndexNotFoundReason);
  }
  if (base::Is(err, kErrQuickIndexUnsupportedVersion)) {
    return std::string(kQuickIndexVersionMismatch);
  }
  if (base::Is(err, kErrQuickIndexIdentityMismatch)) {
    return std::string(kQuickIndexIdentityMismatchReason);
  }
  // Every error outside the three cases above is reported as corruption.
  return std::string(kQuickIndexCorruptReason);
}

// Never fails outright: the result holds either the index or a reason. Any failure to find the
// manifest, whatever its cause, gives the missing-ref reason.
QuickIndexLoad LoadQuickRevisionIndexForRun(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const QuickIndexLocation& where, std::string_view repo_id,
    std::string_view source_id, std::span<const uint8_t> object_id_key,
    const publish::ScannedRevision& latest, QuickIndexPrefetch* prefetch) {
  QuickIndexLoad out;
  auto manifest = FindObjectRef(ctx, store, blobstore::kKindManifest,
                                latest.record.manifest_id);
  if (!manifest) {
    out.reason = std::string(kQuickIndexManifestRefMissing);
    return out;
  }
  // Ties the index to this repository, source, revision, exact manifest and key, so one made for
  // another combination is not taken. The fields are positional, so their order must follow the
  // struct.
  QuickIndexIdentity want{std::string(repo_id),
                          std::string(source_id),
                          latest.record.revision_id,
                          format::Hex(manifest->id),
                          format::Hex(manifest->hash),
                          QuickIndexObjectKeyFingerprint(object_id_key)};
  auto idx = LoadQuickRevisionIndex(ctx, where, want, prefetch);
  if (!idx) {
    out.reason = QuickIndexFallbackReason(idx.error());
    return out;
  }
  out.index = std::move(*idx);
  return out;
}

}  // namespace reduvoduvi::repository
