#include "reduvoduvi/metadata/block_builder.h"

#include <unordered_set>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/path_section.h"
#include "reduvoduvi/metadata/external_extents.h"

namespace reduvoduvi::metadata {

using format::kErrInvalidCanonical;
using format::kErrInvalidCount;
using format::WithDetail;

base::Result<format::MetaItemRecordV1> ItemRecordForEntry(
    const Entry& e, const BuildOptions& opts) {
  if (e.Kind == 0)
    return base::Fail(WithDetail(kErrInvalidCanonical, "missing item kind"));
  format::MetaItemRecordV1 r;
  r.Kind = e.Kind;
  r.Flags = e.Flags;
  r.Depth = static_cast<uint16_t>(PathDepth(e.Path));
  r.BackupState = e.BackupState;
  if (e.Kind == format::kItemFile && !e.Extents.empty()) {
    r.ExtentKind =
        static_cast<int64_t>(e.Extents.size()) <= opts.externalExtentThreshold()
            ? format::kExtentKindInline
            : format::kExtentKindExternal;
  }
  r.ExtraKind = e.ExtraTLVs.empty() ? 0 : 1;
  r.WarningKind = e.WarningKind;
  r.Mode = e.Mode;
  r.UID = e.UID;
  r.GID = e.GID;
  r.AttrFlags = e.AttrFlags;
  r.Mtime = e.Mtime;
  r.Size = e.Size;
  r.PathHash128 = PathHash128(e.Path);
  r.ParentPathHash128 = ParentPathHash128(e.Path);
  r.ContentHash = e.ContentHash;
  return r;
}

base::Result<BuiltBlockResult> BuildMetaBlock(std::span<const Entry> entries,
                                              MetadataObjectSink& sink,
                                              bool keep_bytes,
                                              const BuildOptions& opts) {
  if (entries.empty())
    return base::Fail(WithDetail(kErrInvalidCount, "empty metadata block"));
  if (auto e = opts.ValidateObjectIDKey()) return base::Fail(e);
  BuiltBlockResult res;
  format::MetaBlockV1 block;
  block.ItemSection.reserve(entries.size() * format::kMetaItemRecordSize);
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  std::vector<format::ExtentRecordV1> ext_records(entries.size());
  std::vector<std::vector<ExtraTLVV1>> extras;
  extras.reserve(entries.size());
  std::unordered_set<format::ChunkID> seen_chunks;
  const int64_t threshold = opts.externalExtentThreshold();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    paths.push_back(e.Path);
    auto item = ItemRecordForEntry(e, opts);
    if (!item) return base::Fail(item.error());
    if (auto err = item->AppendTo(block.ItemSection)) return base::Fail(err);
    extras.push_back(e.ExtraTLVs);
    format::ExtentRecordV1& rec = ext_records[i];
    if (e.Kind == format::kItemFile && !e.Extents.empty()) {
      if (static_cast<int64_t>(e.Extents.size()) <= threshold) {
        rec.Kind = format::kExtentRecordInline;
        rec.InlineExtents = e.Extents;
      } else {
        auto stored = StoreExternalExtentObjectsV1(
            e.Extents, sink, kExternalExtentsPerPage, opts);
        if (!stored) return base::Fail(stored.error());
        rec.Kind = format::kExtentRecordExternal;
        rec.External = format::ExternalExtentRecordV1{
            static_cast<uint32_t>(e.Extents.size()), stored->IndexID};
        for (const ObjectID& id : stored->ObjectIDs)
          res.ExternalObjectIDs.push_back(id);
      }
    }
    for (const InlineExtentV1& x : e.Extents) {
      if (seen_chunks.insert(x.DataChunkID).second) {
        res.DataChunkRefs.push_back(format::As<ObjectID>(x.DataChunkID));
      }
    }
  }
  res.ExternalCount = static_cast<int64_t>(res.ExternalObjectIDs.size());
  const bool path_order = opts.PathOrder == kPathOrderFSWalkV1;
  const uint16_t k = opts.restartInterval();
  auto ps = path_order ? format::EncodePathSectionPathOrderV1(paths, k)
                       : format::EncodePathSectionV1(paths, k);
  if (!ps) return base::Fail(ps.error());
  block.PathSection = std::move(*ps);
  auto es = format::EncodeExtentSectionV1(ext_records);
  if (!es) return base::Fail(es.error());
  block.ExtentSection = std::move(*es);
  auto xs = format::EncodeExtraSectionV1(extras);
  if (!xs) return base::Fail(xs.error());
  block.ExtraSection = std::move(*xs);
  // Nothing reads the reference summary, and its counts are 16-bit: a block
  // whose references do not fit (a file of tens of thousands of chunks)
  // gets an empty summary rather than failing the backup. Readers and
  // garbage collection take references from the extent records.
  format::RefSummaryV1 refs;
  if (res.DataChunkRefs.size() + res.ExternalObjectIDs.size() <=
      format::kMaxRefSummaryRefs) {
    for (const ObjectID& id : res.DataChunkRefs)
      refs.Lists[0].push_back(id.bytes);
    for (const ObjectID& id : res.ExternalObjectIDs)
      refs.Lists[1].push_back(id.bytes);
  }
  auto rs = format::EncodeRefSummarySectionV1(refs);
  if (!rs) return base::Fail(rs.error());
  block.RefSummary = std::move(*rs);
  block.ItemCount = static_cast<uint32_t>(entries.size());
  block.RestartInterval = k;
  auto plain = format::EncodeMetaBlockV1(block);
  if (!plain) return base::Fail(plain.error());
  auto stored = opts.PathEncryption.EncryptMetaBlock(*plain);
  if (!stored) return base::Fail(stored.error());
  const ObjectID id = ObjectIDForBytes(opts.objectIDKey(), *stored);
  res.Block.ID = id;
  res.Block.FirstPath = entries.front().Path;
  res.Block.LastPath = entries.back().Path;
  res.Block.ItemCount = static_cast<uint32_t>(entries.size());
  if (keep_bytes) res.Block.Bytes = *stored;
  res.Desc = MetaBlockStreamDesc{id,
                                 entries.front().Path,
                                 entries.back().Path,
                                 entries.front().Kind,
                                 entries.back().Kind,
                                 static_cast<uint32_t>(entries.size()),
                                 static_cast<uint32_t>(plain->size()),
                                 static_cast<uint32_t>(stored->size()),
                                 path_order};
  if (auto e =
          sink.PutMetadataObject({kObjectMetablock, id, *stored, &res.Block})) {
    return base::Fail(e);
  }
  return res;
}

}  // namespace reduvoduvi::metadata
