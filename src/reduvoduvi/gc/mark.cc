/*
 * Works out which stored objects garbage collection must keep, and writes tombstones for those it
 * need not. A walk goes from a revision record through its manifest, metadata index, metadata
 * blocks and extents to the data chunks, gathering object references, and Mark merges these with
 * the references of active prepares and restore pins. The fresh mark covers deleted revisions too,
 * while the live mark leaves out deleted ones that no active pin holds. MarkGC builds the live
 * mark first, reuses its listings to collect what the requested deleted revisions reference,
 * optionally adds orphan chunks judged by a fresh mark, and then tombstones the remainder within
 * the object and byte limits.
 */
#include "reduvoduvi/gc/mark.h"

#include <set>
#include <utility>

#include "reduvoduvi/crypto/path_encryption.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/metablock_index.h"
#include "reduvoduvi/format/warning.h"
#include "reduvoduvi/gc/revision_delete.h"
#include "reduvoduvi/metadata/external_extents.h"
#include "reduvoduvi/publish/warnings.h"

namespace reduvoduvi::gc {
namespace {

using format::ObjectID;

// The error keeps the code kErrObjectNotFound, which the base::Is checks below rely on to tell a
// missing object from other failures; the text only adds the kind and the hex id.
base::Error NotFound(std::string_view what, const ObjectID& id) {
  return format::WithDetail(blobstore::kErrObjectNotFound,
                            std::string(what) + " " + format::Hex(id));
}

base::Error Mismatch(std::string_view what) {
  return format::WithDetail(format::kErrInvalidCanonical, what);
}

// Walks one revision's graph into `out`. In best-effort mode a missing
// object (absent from the listing or gone when read) is passed over.
class Hydrator {
 public:
  // Context, store and refs are held by reference and the path key as a span, so all four must
  // outlive the Hydrator.
  Hydrator(const base::Context& ctx, blobstore::IterableBlobStore& store,
           std::span<const uint8_t> path_key, const FreshRefs& refs,
           Hydration mode)
      : ctx_(ctx),
        store_(store),
        path_key_(path_key),
        refs_(refs),
        best_effort_(mode == Hydration::kBestEffort) {}

  // Looks `id` up in `map`: the reference, or nullptr when passed over.
  base::Result<const ObjectRef*> Find(const std::map<ObjectID, ObjectRef>& map,
                                      const ObjectID& id,
                                      std::string_view what) const {
    auto it = map.find(id);
    // The pointer leads into the caller's map, so it stays valid only while that FreshRefs is
    // alive and the entry is not erased.
    if (it != map.end()) return &it->second;
    if (best_effort_) return nullptr;
    return base::Fail(NotFound(what, id));
  }

  // The object's bytes; nullopt when passed over.
  base::Result<std::optional<std::vector<uint8_t>>> Read(const ObjectRef& ref) {
    auto bytes = blobstore::GetBytes(ctx_, store_, ref);
    if (bytes) return std::optional<std::vector<uint8_t>>(std::move(*bytes));
    // Only not-found is forgiven, and only in best-effort mode; any other read error fails the
    // walk in both modes.
    if (best_effort_ &&
        base::Is(bytes.error(), blobstore::kErrObjectNotFound)) {
      return std::optional<std::vector<uint8_t>>();
    }
    return base::Fail(bytes.error());
  }

  // Returns the bytes unchanged unless the manifest selects path encryption; only then is the path
  // key used. The scope differs for the index and the blocks, and is passed to decryption along
  // with the repo and revision ids.
  base::Result<std::vector<uint8_t>> Open(std::vector<uint8_t> bytes,
                                          const format::Manifest& m,
                                          std::string_view scope) const {
    if (m.encryption_config.path_encryption_mode !=
        format::kPathEncryptionPathIndexV1) {
      return bytes;
    }
    return crypto::DecryptPathMetadataBlock(bytes, path_key_, m.repo_id,
                                            m.revision_id, scope);
  }

  // Appends the metadata index, each metadata block found and everything their extents name to
  // `out`. An error can leave `out` partly filled, so the caller must discard it then.
  base::Error ManifestRefs(const format::Manifest& m,
                           std::vector<ObjectRef>& out) {
    const format::MetadataRoot& root = m.metadata_root;
    // Both values must be zero for the revision to count as having no metadata. A block count of 0
    // with 120 index bytes still goes on to look up and read the index.
    if (root.meta_block_count == 0 && root.meta_block_index_bytes == 0) {
      return {};
    }
    auto index_ref =
        Find(refs_.meta_index, root.meta_block_index_id, "metadata index");
    if (!index_ref) return index_ref.error();
    if (*index_ref == nullptr) return {};
    // Added before the read, so an index that is listed but gone when read still counts as
    // referenced. The blocks below follow the same order.
    out.push_back(**index_ref);
    auto raw = Read(**index_ref);
    if (!raw) return raw.error();
    if (!*raw) return {};
    auto plain = Open(std::move(**raw), m, "metablock-index");
    if (!plain) return plain.error();
    auto index = format::DecodeMetaBlockIndexV1(*plain);
    if (!index) return index.error();
    for (const format::MetaBlockDescV1& d : index->QueryPrefix("")) {
      // Checked once per block, since each turn may read and decode a whole object and a cancelled
      // run should stop between them.
      if (auto err = ctx_.Err()) return err;
      const ObjectID block_id = format::As<ObjectID>(d.block_id);
      auto block_ref = Find(refs_.meta_block, block_id, "metadata block");
      if (!block_ref) return block_ref.error();
      if (*block_ref == nullptr) continue;
      out.push_back(**block_ref);
      auto braw = Read(**block_ref);
      if (!braw) return braw.error();
      if (!*braw) continue;
      auto bplain = Open(std::move(**braw), m, "metablock");
      if (!bplain) return bplain.error();
      auto block = format::DecodeMetaBlockV1(*bplain);
      if (!block) return block.error();
      auto section = format::DecodeExtentSectionV1(block->extent_section);
      if (!section) return section.error();
      if (auto err = ExtentRefs(*section, out)) return err;
    }
    return {};
  }

  // Adds the data chunks named inline and, for records with an external extent, those reached
  // through its object graph. A chunk used by several records is added each time; duplicates are
  // settled later by the mark set or by MarkGC.
  base::Error ExtentRefs(const format::ExtentSectionV1& section,
                         std::vector<ObjectRef>& out) {
    for (uint32_t i = 0; i < section.ItemCount(); ++i) {
      auto rec = section.Record(i);
      if (!rec) return rec.error();
      for (const format::InlineExtentV1& x : (*rec)->inline_extents) {
        auto ref = Find(refs_.data, format::As<ObjectID>(x.data_chunk_id),
                        "data chunk");
        if (!ref) return ref.error();
        if (*ref != nullptr) out.push_back(**ref);
      }
      // The inline extents were handled above whether or not this is set, so a record carrying
      // both kinds contributes both.
      if (!(*rec)->external) continue;
      if (auto err =
              ExternalRefs((*rec)->external->external_extent_chunk_id, out)) {
        return err;
      }
    }
    return {};
  }

  // Resolves the whole external graph first and only then adds its objects and data chunks, so a
  // graph that fails to resolve never leaves half of its references in `out`.
  base::Error ExternalRefs(const ObjectID& index_id,
                           std::vector<ObjectRef>& out) {
    metadata::ResolveFunc resolve =
        [this](const base::Context&,
               const ObjectID& id) -> base::Result<std::vector<uint8_t>> {
      // Reports a missing object as an error even in best-effort mode, because the resolver needs
      // bytes or a failure. The check after the resolve call decides whether that failure is
      // forgiven.
      auto it = refs_.external.find(id);
      if (it == refs_.external.end()) {
        return base::Fail(NotFound("external extent", id));
      }
      return blobstore::GetBytes(ctx_, store_, it->second);
    };
    auto graph =
        metadata::ResolveExternalExtentObjectGraphV1(ctx_, resolve, index_id);
    if (!graph) {
      if (best_effort_ &&
          base::Is(graph.error(), blobstore::kErrObjectNotFound)) {
        // Part of the graph is gone: what is left stays live.
        auto it = refs_.external.find(index_id);
        // Only the graph's starting object is added here, and only if it is listed, because
        // without a resolved graph there are no other ids to go by.
        if (it != refs_.external.end()) out.push_back(it->second);
        return {};
      }
      return graph.error();
    }
    for (const ObjectID& id : graph->object_ids) {
      auto ref = Find(refs_.external, id, "external extent");
      if (!ref) return ref.error();
      if (*ref != nullptr) out.push_back(**ref);
    }
    // Data chunks are looked up in the listing but not read, so marking costs metadata reads only.
    for (const ObjectID& id : graph->chunk_ids) {
      auto ref = Find(refs_.data, id, "data chunk");
      if (!ref) return ref.error();
      if (*ref != nullptr) out.push_back(**ref);
    }
    return {};
  }

  bool best_effort() const { return best_effort_; }

 private:
  const base::Context& ctx_;
  blobstore::IterableBlobStore& store_;
  std::span<const uint8_t> path_key_;
  const FreshRefs& refs_;
  bool best_effort_;
};

base::Error ListInto(const base::Context& ctx,
                     blobstore::IterableBlobStore& store, std::string_view kind,
                     std::map<ObjectID, ObjectRef>& out) {
  auto refs = store.List(ctx, kind);
  if (!refs) return refs.error();
  for (ObjectRef& r : *refs) {
    // The id is copied before the reference is moved, so the key does not depend on a moved-from
    // object. If a listing repeats an id, the later entry replaces the earlier one.
    ObjectID id = r.id;
    out[id] = std::move(r);
  }
  return {};
}

// Takes a single page as the complete list and looks for no continuation, so it depends on the
// options setting no limit.
base::Result<std::vector<publish::ScannedRevision>> ListAllRevisions(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  publish::RevisionListOptions o;  // no source, no limit, no deletions
  auto page = publish::ListRevisionPage(ctx, store, o);
  if (!page) return base::Fail(page.error());
  return std::move(page->revisions);
}

base::Result<RevisionDeletedIndex> LoadDeletedIndex(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  auto records = ListRevisionDeleteRecords(ctx, store);
  if (!records) return base::Fail(records.error());
  RevisionDeletedIndex index;
  for (const RevisionDeleteRecord& r : *records) index.Add(r);
  return index;
}

// The index is searched by revision id alone, so the repo and source must be compared as well. A
// deletion record with the same revision id but another source does not delete this revision.
bool IsDeleted(const RevisionDeletedIndex& index,
               const format::RevisionRecord& rec) {
  auto [del, found] = index.Get(rec.revision_id);
  return found && del.repo_id == rec.repo_id && del.source_id == rec.source_id;
}

// Collects the root revision ids of pins active at `now`. Deletion has no effect on a revision in
// this set: it is walked strictly by the fresh mark and kept in the live mark.
std::set<std::string> PinnedRevisions(std::span<const publish::RestorePin> pins,
                                      Time now) {
  std::set<std::string> out;
  for (const publish::RestorePin& p : pins) {
    if (!p.Active(now)) continue;
    out.insert(p.root_revision_ids.begin(), p.root_revision_ids.end());
  }
  return out;
}

// Prepares and leases into the state; returns the lease list.
base::Result<std::vector<publish::BackupLease>> FillPreparesAndLeases(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    publish::State& state) {
  auto prepares = publish::ListPrepareRecords(ctx, store);
  if (!prepares) return base::Fail(prepares.error());
  for (publish::PrepareRecord& p : *prepares) {
    std::string id = p.prepare_id;
    state.prepares[id] = std::move(p);
  }
  auto leases = publish::ListBackupLeases(ctx, store);
  if (!leases) return base::Fail(leases.error());
  // Copied, not moved, because the same list is returned to the caller for its expiry check.
  for (const publish::BackupLease& l : *leases) state.leases[l.lease_id] = l;
  return std::move(*leases);
}

bool AnyLeaseUnexpired(std::span<const publish::BackupLease> leases, Time now) {
  const int64_t n = publish::UnixNano(now);
  for (const publish::BackupLease& l : leases) {
    // A lease that expires exactly at `now` counts as expired, the same boundary Mark uses for
    // prepares and pins.
    if (l.expires_at_unix_nano > n) return true;
  }
  return false;
}

// A default-constructed Time stands for "not set", so the clock's epoch itself cannot be requested
// as a time.
Time OrNow(Time t) {
  return t == Time{} ? std::chrono::system_clock::now() : t;
}

// Reads the whole object to count its bytes (and prove it readable).
base::Result<uint64_t> CountObjectBytes(const base::Context& ctx,
                                        blobstore::BlobStore& store,
                                        const ObjectRef& ref) {
  return VerifyTombstonedObject(ctx, store, ref);
}

}  // namespace

// Returns the object's size by reading it to the end in pieces of at most 64 KiB. With full reads,
// 150000 bytes arrive as 65536, 65536 and 18928, and the next read returns 0 and ends the loop.
base::Result<uint64_t> VerifyTombstonedObject(const base::Context& ctx,
                                              blobstore::BlobStore& store,
                                              const ObjectRef& ref) {
  auto r = store.Get(ctx, ref);
  if (!r) return base::Fail(r.error());
  uint64_t n = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto got = (*r)->Read(buf);
    if (!got) {
      // The read error is the one to report, so a second failure from closing is dropped.
      base::IgnoreError((*r)->Close());
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    n += *got;
  }
  // A failed close fails the whole count, even though every byte was read.
  if (auto err = (*r)->Close()) return base::Fail(err);
  return n;
}

// Lists the six kinds one after another, so the result is not a snapshot of a single moment. The
// first listing that fails ends the load, and no partial result is returned.
base::Result<FreshRefs> LoadFreshRefs(const base::Context& ctx,
                                      blobstore::IterableBlobStore& store) {
  FreshRefs r;
  if (auto err = ListInto(ctx, store, blobstore::kKindData, r.data)) {
    return base::Fail(err);
  }
  if (auto err =
          ListInto(ctx, store, blobstore::kKindMetablockIndex, r.meta_index)) {
    return base::Fail(err);
  }
  if (auto err =
          ListInto(ctx, store, blobstore::kKindMetablock, r.meta_block)) {
    return base::Fail(err);
  }
  if (auto err =
          ListInto(ctx, store, blobstore::kKindExternalExtent, r.external)) {
    return base::Fail(err);
  }
  if (auto err = ListInto(ctx, store, blobstore::kKindManifest, r.manifest)) {
    return base::Fail(err);
  }
  if (auto err =
          ListInto(ctx, store, blobstore::kKindRevisionWarning, r.warning)) {
    return base::Fail(err);
  }
  return r;
}

// Gathers what one revision references. Strict mode fails on any missing object, so a mark is
// never built from a gap; best-effort mode returns whatever is still there. Undecodable or
// mismatched objects fail in both modes.
base::Result<publish::PublishedRevision> HydratePublishedRevision(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::span<const uint8_t> path_key, const FreshRefs& refs,
    const publish::ScannedRevision& revision, Hydration mode) {
  Hydrator h(ctx, store, path_key, refs, mode);
  const format::RevisionRecord& rec = revision.record;
  publish::PublishedRevision out;
  out.record = rec;
  out.record_ref = revision.record_ref;

  auto mref = h.Find(refs.manifest, rec.manifest_id, "published manifest");
  if (!mref) return base::Fail(mref.error());
  // The result then has an empty reference list: even the record's own reference is added only
  // after the manifest has been read and matched.
  if (*mref == nullptr) return out;  // best effort: nothing without it
  auto mbytes = h.Read(**mref);
  if (!mbytes) return base::Fail(mbytes.error());
  if (!*mbytes) return out;
  auto manifest = format::DecodeManifestCanonicalJSON(**mbytes);
  if (!manifest) return base::Fail(manifest.error());
  // Guards against following another revision's graph: all three ids must agree, and best-effort
  // mode does not relax this.
  if (manifest->revision_id != rec.revision_id ||
      manifest->repo_id != rec.repo_id ||
      manifest->source_id != rec.source_id) {
    return base::Fail(Mismatch("manifest does not match revision record"));
  }
  // A collected record object leaves a zero reference behind its names.
  if (!h.best_effort() || !revision.record_ref.id.IsZero()) {
    out.object_refs.push_back(revision.record_ref);
  }
  out.object_refs.push_back(**mref);
  out.manifest_ref = **mref;

  // A zero id means the revision has no warning object.
  if (!rec.warning_object_id.IsZero()) {
    auto wref =
        h.Find(refs.warning, rec.warning_object_id, "revision warning object");
    if (!wref) return base::Fail(wref.error());
    if (*wref != nullptr) {
      auto wo = publish::LoadRevisionWarningObject(ctx, store, **wref);
      if (wo) {
        if (wo->repo_id != rec.repo_id || wo->source_id != rec.source_id ||
            wo->revision_id != rec.revision_id) {
          return base::Fail(
              Mismatch("warning object does not match revision record"));
        }
        out.object_refs.push_back(**wref);
      } else if (!h.best_effort() ||
                 !base::Is(wo.error(), blobstore::kErrObjectNotFound)) {
        return base::Fail(wo.error());
      }
    }
  }
  if (auto err = h.ManifestRefs(*manifest, out.object_refs)) {
    return base::Fail(err);
  }
  // The manifest is moved out last because the walk above still reads it.
  out.manifest = std::move(*manifest);
  return out;
}

// Combines the references of the state's revisions, its active unexpired prepares and the active
// unexpired pins. A null state is allowed and leaves only the pins. Leases add nothing, so callers
// must check them separately.
MarkSet Mark(const publish::State* state, Time now,
             std::span<const publish::RestorePin> pins) {
  MarkSet m;
  const int64_t n = publish::UnixNano(now);
  if (state != nullptr) {
    for (const auto& [id, rev] : state->revisions) {
      for (const ObjectRef& r : rev.object_refs) m.Add(r);
    }
    for (const auto& [id, p] : state->prepares) {
      // State and expiry are both tested: a prepare still marked active stops protecting its
      // objects at the instant it expires.
      if (p.state != publish::kPrepareActive || p.expires_at_unix_nano <= n) {
        continue;
      }
      if (p.object_refs) {
        for (const ObjectRef& r : *p.object_refs) m.Add(r);
      }
    }
  }
  for (const publish::RestorePin& p : pins) {
    if (p.state != publish::kPinActive || p.expires_at_unix_nano <= n) {
      continue;
    }
    if (p.object_refs) {
      for (const ObjectRef& r : *p.object_refs) m.Add(r);
    }
  }
  return m;
}

// Marks every listed revision, deleted ones included; deletion only decides whether missing
// objects are tolerated. Chunks of a deleted revision that are still reachable are therefore not
// orphans here.
base::Result<FreshMark> BuildFreshMarkWithOptions(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now,
    const MarkOptions& options) {
  // Revisions are listed before objects, so objects stored ahead of a revision's record can appear
  // in the later listing. In the opposite order, a revision published in between could fail the
  // strict walk.
  auto revisions = ListAllRevisions(ctx, store);
  if (!revisions) return base::Fail(revisions.error());
  auto refs = LoadFreshRefs(ctx, store);
  if (!refs) return base::Fail(refs.error());
  // Which revisions are deleted and unpinned decides how strictly each is
  // walked; the pins that form the mark are listed again at the end.
  auto deleted = LoadDeletedIndex(ctx, store);
  if (!deleted) return base::Fail(deleted.error());
  std::set<std::string> pinned;
  // With no deletion records each revision is walked strictly whatever the pins say, so this
  // listing can be skipped.
  if (deleted->size() > 0) {
    auto pins = publish::ListActiveRestorePins(ctx, store, now);
    if (!pins) return base::Fail(pins.error());
    pinned = PinnedRevisions(*pins, now);
  }
  publish::State state;
  for (const publish::ScannedRevision& r : *revisions) {
    if (auto err = ctx.Err()) return base::Fail(err);
    // Only a deleted revision without an active pin may have gaps. A pinned one must be complete,
    // so a missing object there fails the mark.
    const bool lenient = IsDeleted(*deleted, r.record) &&
                         pinned.count(r.record.revision_id) == 0;
    auto pub = HydratePublishedRevision(
        ctx, store, options.path_key, *refs, r,
        lenient ? Hydration::kBestEffort : Hydration::kStrict);
    if (!pub) return base::Fail(pub.error());
    state.revisions[r.record.revision_id] = std::move(*pub);
  }
  auto leases = FillPreparesAndLeases(ctx, store, state);
  if (!leases) return base::Fail(leases.error());
  auto pins = publish::ListActiveRestorePins(ctx, store, now);
  if (!pins) return base::Fail(pins.error());
  return FreshMark{Mark(&state, now, *pins), std::move(*leases)};
}

namespace {

// What the live mark listed, for the mark run to reuse.
struct LiveListings {
  RevisionDeletedIndex deleted;
  std::vector<publish::ScannedRevision> revisions;
  FreshRefs refs;
};

// Builds the mark that deleted revisions are measured against. Their objects remain marked only if
// a surviving revision, an active prepare or an active pin also names them. One pin listing serves
// both the choice of revisions and the mark.
base::Result<FreshMark> BuildLiveMark(const base::Context& ctx,
                                      blobstore::IterableBlobStore& store,
                                      Time now, const MarkOptions& options,
                                      LiveListings* keep) {
  auto deleted = LoadDeletedIndex(ctx, store);
  if (!deleted) return base::Fail(deleted.error());
  auto pins = publish::ListActiveRestorePins(ctx, store, now);
  if (!pins) return base::Fail(pins.error());
  const std::set<std::string> pinned = PinnedRevisions(*pins, now);
  auto revisions = ListAllRevisions(ctx, store);
  if (!revisions) return base::Fail(revisions.error());
  auto refs = LoadFreshRefs(ctx, store);
  if (!refs) return base::Fail(refs.error());
  publish::State state;
  for (const publish::ScannedRevision& r : *revisions) {
    if (auto err = ctx.Err()) return base::Fail(err);
    if (IsDeleted(*deleted, r.record) &&
        pinned.count(r.record.revision_id) == 0) {
      continue;
    }
    auto pub = HydratePublishedRevision(ctx, store, options.path_key, *refs, r);
    if (!pub) return base::Fail(pub.error());
    state.revisions[r.record.revision_id] = std::move(*pub);
  }
  auto leases = FillPreparesAndLeases(ctx, store, state);
  if (!leases) return base::Fail(leases.error());
  // Handed over only after the loop is done with the listings, since they are moved. On any
  // earlier error `keep` is left untouched.
  if (keep != nullptr) {
    *keep = LiveListings{std::move(*deleted), std::move(*revisions),
                         std::move(*refs)};
  }
  return FreshMark{Mark(&state, now, *pins), std::move(*leases)};
}

}  // namespace

base::Result<FreshMark> BuildLiveMarkExcludingDeleted(
    const base::Context& ctx, blobstore::IterableBlobStore& store, Time now,
    const MarkOptions& options) {
  return BuildLiveMark(ctx, store, now, options, nullptr);
}

// Makes records for listed data chunks that the fresh mark does not reach, and returns the chunk
// listing with them. `tombstones` may be null; then the records are only returned.
base::Result<OrphanChunks> TombstoneOrphanChunks(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    TombstoneStore* tombstones, Time now, Duration grace,
    std::string_view run_id, const MarkOptions& options) {
  now = OrNow(now);
  auto fresh = BuildFreshMarkWithOptions(ctx, store, now, options);
  if (!fresh) return base::Fail(fresh.error());
  // One unexpired lease is enough to return an empty result. Leases put no references into the
  // mark, so chunks belonging to unfinished work could otherwise look orphaned.
  if (AnyLeaseUnexpired(fresh->leases, now)) return OrphanChunks{};
  auto data = store.List(ctx, blobstore::kKindData);
  if (!data) return base::Fail(data.error());
  OrphanChunks out;
  out.records =
      TombstoneUnmarked(tombstones, *data, fresh->mark, now, grace, run_id);
  for (TombstoneRecord& r : out.records) {
    r.reason = kReasonOrphanChunk;
    // Put again after the reason is set, so the store holds the same reason as the returned
    // record.
    if (tombstones != nullptr) tombstones->Put(r);
  }
  out.data = std::move(*data);
  return out;
}

namespace {

// Neither list is free of duplicates: two deleted revisions sharing a block contribute it twice,
// and MarkGC sorts that out.
struct DeletedCandidates {
  std::vector<TombstoneRecord> candidates;
  std::vector<ObjectRef> live;
};

// The listings are those the live mark just took: the published revisions
// (what a lookup by id finds), the deletion records and the six kinds.
base::Result<DeletedCandidates> DeletedRevisionTombstoneCandidates(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const LiveListings& listed, const MarkSet& live, Time now, Duration grace,
    std::string_view run_id, const std::vector<std::string>& ids,
    const MarkOptions& options) {
  DeletedCandidates out;
  if (ids.empty()) return out;
  // The keys are views into the strings in `listed.revisions`, which must not change while the map
  // is in use.
  std::map<std::string_view, const publish::ScannedRevision*> by_id;
  for (const publish::ScannedRevision& r : listed.revisions) {
    by_id[r.record.revision_id] = &r;
  }
  const int64_t marked = publish::UnixNano(now);
  const int64_t not_before = publish::ExpiryUnixNano(now, grace);
  for (const std::string& id : ids) {
    if (auto err = ctx.Err()) return base::Fail(err);
    auto found = by_id.find(id);
    // Ids that are unknown or not deleted are passed over silently, so asking for a live revision
    // cannot tombstone its objects.
    if (found == by_id.end() ||
        !IsDeleted(listed.deleted, found->second->record)) {
      continue;
    }
    // Best effort: an earlier finalize may have removed part of it.
    auto pub =
        HydratePublishedRevision(ctx, store, options.path_key, listed.refs,
                                 *found->second, Hydration::kBestEffort);
    if (!pub) return base::Fail(pub.error());
    for (const ObjectRef& r : pub->object_refs) {
      // Objects shared with something still live are reported back instead of tombstoned. For a
      // deleted but pinned revision this covers its whole graph.
      if (live.Has(r)) {
        out.live.push_back(r);
        continue;
      }
      out.candidates.push_back(
          TombstoneRecord{r, std::string(kReasonDeletedRevision), marked,
                          not_before, std::string(run_id)});
    }
  }
  return out;
}

}  // namespace

// Picks the objects to tombstone and, unless it is a dry run, stores a record for each. An error
// part way returns no result, but records already stored remain and are skipped as already
// tombstoned by the next run.
base::Result<MarkResult> MarkGC(const base::Context& ctx,
                                blobstore::IterableBlobStore& store,
                                const MarkGCOptions& options) {
  // The time is fixed once so that expiry checks, record times and the default run id all agree.
  const Time now = OrNow(options.now);
  const std::string run_id =
      options.marker_run_id.empty()
          ? "mark-" + std::to_string(publish::UnixNano(now))
          : options.marker_run_id;
  MarkOptions mo{options.path_key};

  auto stored = ListTombstoneRecords(ctx, store);
  if (!stored) return base::Fail(stored.error());
  MarkSet already;
  for (const TombstoneRecord& t : *stored) already.Add(t.object_ref);

  LiveListings listed;
  auto live = BuildLiveMark(ctx, store, now, mo, &listed);
  if (!live) return base::Fail(live.error());

  auto deleted = DeletedRevisionTombstoneCandidates(
      ctx, store, listed, live->mark, now, options.tombstone_grace, run_id,
      options.deleted_revision_ids, mo);
  if (!deleted) return base::Fail(deleted.error());
  MarkResult result;
  result.skipped = std::move(deleted->live);
  std::vector<TombstoneRecord> candidates = std::move(deleted->candidates);

  if (options.include_orphan_chunks) {
    // A local store filled with the existing tombstones, which lets the orphan pass take them into
    // account. What that pass puts here is not persisted; only the loop below stores records.
    TombstoneStore held;
    for (const TombstoneRecord& t : *stored) held.Put(t);
    auto orphans = TombstoneOrphanChunks(ctx, store, &held, now,
                                         options.tombstone_grace, run_id, mo);
    if (!orphans) return base::Fail(orphans.error());
    candidates.insert(candidates.end(), orphans->records.begin(),
                      orphans->records.end());
  }
  // Sorting before the limits apply makes the choice under a limit follow the sort order, not the
  // order of the requested ids or which pass found the object.
  SortTombstoneRecords(candidates);

  MarkSet seen;
  int64_t accepted = 0;
  uint64_t bytes = 0;
  for (const TombstoneRecord& c : candidates) {
    if (auto err = ctx.Err()) return base::Fail(err);
    const ObjectRef& r = c.object_ref;
    // Tested before the limits, so a repeated object never counts twice. Its repeats still go into
    // `skipped`, which can therefore hold the same reference more than once, or one that is also a
    // candidate.
    if (seen.Has(r)) {
      result.skipped.push_back(r);
      continue;
    }
    seen.Add(r);
    if (already.Has(r)) {
      result.skipped.push_back(r);
      continue;
    }
    // Zero or less means no limit. With a limit of 2 and five new readable objects that fit the
    // byte limit, the first two are accepted and the other three are skipped without being read.
    if (options.max_objects > 0 && accepted >= options.max_objects) {
      result.skipped.push_back(r);
      continue;
    }
    auto n = CountObjectBytes(ctx, store, r);
    if (!n) {
      // An object that vanished since it was listed needs no tombstone; any other read failure
      // ends the run.
      if (base::Is(n.error(), blobstore::kErrObjectNotFound)) {
        result.skipped.push_back(r);
        continue;
      }
      return base::Fail(n.error());
    }
    // bytes never exceeds max_bytes, so the subtraction cannot wrap.
    if (options.max_bytes > 0 && *n > options.max_bytes - bytes) {
      result.skipped.push_back(r);
      continue;
    }
    result.candidates.push_back(r);
    ++accepted;
    bytes += *n;
    // A dry run applies the same checks, reads and limits and fills `candidates`, but stores
    // nothing and leaves `tombstoned` empty.
    if (!options.dry_run) {
      auto st = StoreTombstoneRecord(
          ctx, store,
          std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(kTombstoneIDLabel.data()),
              kTombstoneIDLabel.size()),
          c);
      if (!st) return base::Fail(st.error());
      result.tombstoned.push_back(c);
      already.Add(r);
    }
  }
  SortObjectRefs(result.candidates);
  SortObjectRefs(result.skipped);
  SortTombstoneRecords(result.tombstoned);
  return result;
}

}  // namespace reduvoduvi::gc
