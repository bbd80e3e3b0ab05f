/*
 * Encodes a run of entries section by section, seals the assembled block and stores it under an ID
 * computed from the stored bytes. BuildMetaBlock makes one pass over the entries that fills
 * parallel lists (item records, paths, extent records, extras) and gathers the chunk references,
 * then encodes the lists into sections. ItemRecordForEntry supplies the item record and has to
 * agree with that pass on which files keep their extents inline. External extent objects are
 * stored during the pass and the block comes last.
 */
#include "reduvoduvi/metadata/block_builder.h"

#include <unordered_set>

#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/path_section.h"
#include "reduvoduvi/metadata/external_extents.h"

namespace reduvoduvi::metadata {

using format::kErrInvalidCanonical;
using format::kErrInvalidCount;
using format::WithDetail;

// Carries hashes of the path and of its parent, not the path text, which BuildMetaBlock encodes in
// the path section. A kind of 0 means the entry was never given one and is refused.
base::Result<format::MetaItemRecordV1> ItemRecordForEntry(
    const Entry& e, const BuildOptions& opts) {
  if (e.kind == 0)
    return base::Fail(WithDetail(kErrInvalidCanonical, "missing item kind"));
  format::MetaItemRecordV1 r;
  r.kind = e.kind;
  r.flags = e.flags;
  r.depth = static_cast<uint16_t>(PathDepth(e.path));
  r.backup_state = e.backup_state;
  // Must stay the same test as in BuildMetaBlock, or the item would announce one extent form and
  // the extent section hold another. With the default threshold of 64, a file of 64 extents is
  // inline and one of 65 external; a file without extents keeps the record's initial value.
  if (e.kind == format::kItemFile && !e.extents.empty()) {
    r.extent_kind =
        static_cast<int64_t>(e.extents.size()) <= opts.externalExtentThreshold()
            ? format::kExtentKindInline
            : format::kExtentKindExternal;
  }
  r.extra_kind = e.extra_tlvs.empty() ? 0 : 1;
  r.warning_kind = e.warning_kind;
  r.mode = e.mode;
  r.uid = e.uid;
  r.gid = e.gid;
  r.attr_flags = e.attr_flags;
  r.mtime = e.mtime;
  r.size = e.size;
  r.path_hash128 = PathHash128(e.path);
  r.parent_path_hash128 = ParentPathHash128(e.path);
  r.content_hash = e.content_hash;
  return r;
}

base::Result<BuiltBlockResult> BuildMetaBlock(std::span<const Entry> entries,
                                              MetadataObjectSink& sink,
                                              bool keep_bytes,
                                              const BuildOptions& opts) {
  if (entries.empty())
    return base::Fail(WithDetail(kErrInvalidCount, "empty metadata block"));
  // Checked before anything reaches the sink, because objectIDKey() falls back to the built-in key
  // without reporting that none was configured.
  if (auto e = opts.ValidateObjectIDKey()) return base::Fail(e);
  BuiltBlockResult res;
  format::MetaBlockV1 block;
  block.item_section.reserve(entries.size() * format::kMetaItemRecordSize);
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  // One record per entry, so index i here matches item i; entries without extents keep a default
  // record. The extras list stays aligned the same way, with an empty list where there are none.
  std::vector<format::ExtentRecordV1> ext_records(entries.size());
  std::vector<std::vector<ExtraTLVV1>> extras;
  extras.reserve(entries.size());
  std::unordered_set<format::ChunkID> seen_chunks;
  const int64_t threshold = opts.externalExtentThreshold();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    paths.push_back(e.path);
    auto item = ItemRecordForEntry(e, opts);
    if (!item) return base::Fail(item.error());
    if (auto err = item->AppendTo(block.item_section)) return base::Fail(err);
    extras.push_back(e.extra_tlvs);
    format::ExtentRecordV1& rec = ext_records[i];
    if (e.kind == format::kItemFile && !e.extents.empty()) {
      if (static_cast<int64_t>(e.extents.size()) <= threshold) {
        rec.kind = format::kExtentRecordInline;
        rec.inline_extents = e.extents;
      } else {
        auto stored = StoreExternalExtentObjectsV1(
            e.extents, sink, kExternalExtentsPerPage, opts);
        if (!stored) return base::Fail(stored.error());
        rec.kind = format::kExtentRecordExternal;
        rec.external = format::ExternalExtentRecordV1{
            static_cast<uint32_t>(e.extents.size()), stored->index_id};
        // Not deduplicated here, unlike the chunk references, so external_count is the length of
        // this list, repeats included.
        for (const ObjectID& id : stored->object_ids)
          res.external_object_ids.push_back(id);
      }
    }
    // Covers inline and external extents alike, so the chunks of a file moved to external pages
    // are still listed for this block.
    for (const InlineExtentV1& x : e.extents) {
      if (seen_chunks.insert(x.data_chunk_id).second) {
        res.data_chunk_refs.push_back(format::As<ObjectID>(x.data_chunk_id));
      }
    }
  }
  res.external_count = static_cast<int64_t>(res.external_object_ids.size());
  const bool path_order = opts.path_order == kPathOrderFSWalkV1;
  // The same interval encodes the paths and is written into the block below; the two must not
  // differ.
  const uint16_t k = opts.restartInterval();
  auto ps = path_order ? format::EncodePathSectionPathOrderV1(paths, k)
                       : format::EncodePathSectionV1(paths, k);
  if (!ps) return base::Fail(ps.error());
  block.path_section = std::move(*ps);
  auto es = format::EncodeExtentSectionV1(ext_records);
  if (!es) return base::Fail(es.error());
  block.extent_section = std::move(*es);
  auto xs = format::EncodeExtraSectionV1(extras);
  if (!xs) return base::Fail(xs.error());
  block.extra_section = std::move(*xs);
  // Nothing reads the reference summary, and its counts are 16-bit: a block
  // whose references do not fit (a file of tens of thousands of chunks)
  // gets an empty summary rather than failing the backup. Readers and
  // garbage collection take references from the extent records.
  format::RefSummaryV1 refs;
  // The limit applies to both lists together: either both are written or neither. The result still
  // returns the full lists.
  if (res.data_chunk_refs.size() + res.external_object_ids.size() <=
      format::kMaxRefSummaryRefs) {
    for (const ObjectID& id : res.data_chunk_refs)
      refs.lists[0].push_back(id.bytes);
    for (const ObjectID& id : res.external_object_ids)
      refs.lists[1].push_back(id.bytes);
  }
  auto rs = format::EncodeRefSummarySectionV1(refs);
  if (!rs) return base::Fail(rs.error());
  block.ref_summary = std::move(*rs);
  block.item_count = static_cast<uint32_t>(entries.size());
  block.restart_interval = k;
  auto plain = format::EncodeMetaBlockV1(block);
  if (!plain) return base::Fail(plain.error());
  // The ID is taken after this step, so it names the bytes that are really stored; the plain size
  // survives only in the descriptor.
  auto stored = opts.path_encryption.EncryptMetaBlock(*plain);
  if (!stored) return base::Fail(stored.error());
  const ObjectID id = ObjectIDForBytes(opts.objectIDKey(), *stored);
  res.block.id = id;
  res.block.first_path = entries.front().path;
  res.block.last_path = entries.back().path;
  res.block.item_count = static_cast<uint32_t>(entries.size());
  // Has to precede the sink call, which gets a pointer to res.block and should see it complete.
  if (keep_bytes) res.block.bytes = *stored;
  res.desc = MetaBlockStreamDesc{id,
                                 entries.front().path,
                                 entries.back().path,
                                 entries.front().kind,
                                 entries.back().kind,
                                 static_cast<uint32_t>(entries.size()),
                                 static_cast<uint32_t>(plain->size()),
                                 static_cast<uint32_t>(stored->size()),
                                 path_order};
  // The body is a view of a local buffer, so the sink must copy what it wants to keep. If this
  // fails, no result is returned, though external objects may already be stored.
  if (auto e =
          sink.PutMetadataObject({kObjectMetablock, id, *stored, &res.block})) {
    return base::Fail(e);
  }
  return res;
}

}  // namespace reduvoduvi::metadata
