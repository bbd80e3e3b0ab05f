/*
 * Works out which stored objects a revision depends on and keeps a restore pin over them alive.
 * StartPinSession gathers the references, creates the pin, loads it back and hands it to a
 * PinSession whose thread renews it. The gathering goes from the manifest to the metablock index,
 * then block by block to data chunks and external extents. The renewal thread and the session's
 * owner share the cancel scope, pin_ and failure_: the mutex guards failure_, while pin_ relies on
 * the thread being joined before the owner reads it. A failed renewal cancels the scope and
 * surfaces through CheckSession.
 */
#include "reduvoduvi/restore/pin_session.h"

#include <map>
#include <set>

#include "reduvoduvi/crypto/path_encryption.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/extent_section.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/metablock.h"
#include "reduvoduvi/format/metablock_index.h"
#include "reduvoduvi/metadata/entry.h"
#include "reduvoduvi/metadata/external_extents.h"

namespace reduvoduvi::restore {
namespace {

using blobstore::ObjectRef;
using format::ObjectID;
using RefMap = std::map<ObjectID, ObjectRef>;

// Puts the sentinel's message in front of the detail and keeps the sentinel as the cause.
base::Error Wrapf(const base::Error& sentinel, const std::string& rest) {
  return base::WithCause(sentinel.Message() + ": " + rest, sentinel);
}

// Recomputes the keyed id from the bytes as stored, so it has to run before decryption. An empty
// key turns the check off and accepts whatever was read.
base::Error VerifyRestoreObjectID(std::span<const uint8_t> key,
                                  std::span<const uint8_t> bytes,
                                  const ObjectID& expected) {
  if (key.empty()) return {};
  if (metadata::ObjectIDForBytes(key, bytes) == expected) return {};
  return Wrapf(format::kErrInvalidCanonical,
               "object id mismatch for " + format::Hex(expected));
}

// Collects the revision's object graph. With a store that describes single
// objects by name, only the objects the revision references are looked at
// (each hashed by the store once); otherwise every object of the four kinds
// is listed first. Both give the same references and the same first error:
// data chunks met during the walk are described together afterwards, and a
// missing one found before the point where the walk stopped comes first.
struct Walk {
  base::Context ctx;
  blobstore::BlobStore* store;
  std::span<const uint8_t> key;
  std::span<const uint8_t> path_key;
  const format::Manifest* manifest;
  blobstore::ObjectDescriber* describer = nullptr;
  RefMap data, index, blocks, external;
  // May hold the same object several times, for instance a chunk shared by two records;
  // RestorePinObjectRefs drops the repeats afterwards.
  std::vector<ObjectRef> out;
  // Positions in `out` of data chunks still to describe (describer only).
  std::vector<size_t> pending;

  bool Encrypted() const {
    return manifest->encryption_config.path_encryption_mode == "path-index-v1";
  }

  base::Result<std::vector<uint8_t>> ReadChecked(const ObjectRef& ref,
                                                 const ObjectID& id) {
    auto bytes = blobstore::GetBytes(ctx, *store, ref);
    if (!bytes) return base::Fail(bytes.error());
    if (auto err = VerifyRestoreObjectID(key, *bytes, id)) {
      return base::Fail(err);
    }
    return bytes;
  }

  // Passes the bytes through unchanged unless the manifest names the encrypted path mode. The
  // scope given here differs for the index and the blocks, and decryption is also tied to the
  // repository and revision ids.
  base::Result<std::vector<uint8_t>> Open(std::vector<uint8_t> bytes,
                                          std::string_view scope) {
    if (!Encrypted()) return bytes;
    return crypto::DecryptPathMetadataBlock(bytes, path_key, manifest->repo_id,
                                            manifest->revision_id, scope);
  }

  static base::Error NotFound(std::string_view what, const ObjectID& id) {
    return Wrapf(blobstore::kErrObjectNotFound,
                 std::string(what) + " " + format::Hex(id));
  }

  // Describes `ids` of `kind` into `m` (those stored; the rest stay out).
  base::Error Describe(std::string_view kind, RefMap& m,
                       std::span<const ObjectID> ids) {
    auto got = describer->Describe(ctx, kind, ids);
    if (!got) return got.error();
    for (auto& r : *got) {
      // An empty entry stands for an object the store did not describe. It is left out of the map,
      // so the absence shows up later as a failed lookup.
      if (r) m[r->id] = std::move(*r);
    }
    return {};
  }

  // The map acts as a cache when a describer is present: a miss asks the store for that one id and
  // looks again. Without a describer the maps were filled by listing, so a miss is final. Absent
  // ids are not remembered, so a second lookup asks again.
  base::Result<ObjectRef> Find(std::string_view kind, RefMap& m,
                               const ObjectID& id, std::string_view what) {
    auto it = m.find(id);
    if (it != m.end()) return it->second;
    if (describer != nullptr) {
      if (auto err = Describe(kind, m, std::span<const ObjectID>(&id, 1))) {
        return base::Fail(err);
      }
      it = m.find(id);
      if (it != m.end()) return it->second;
    }
    return base::Fail(NotFound(what, id));
  }

  base::Error AddData(const ObjectID& id) {
    if (describer != nullptr) {
      // The position is taken before the push, so it names the placeholder added next: with three
      // refs in `out`, 3 is queued and the placeholder becomes out[3]. This keeps first-met order
      // although the real ref is filled in later by DescribePending.
      pending.push_back(out.size());
      out.push_back(ObjectRef{std::string(blobstore::kKindData), id, {}, 0});
      return {};
    }
    auto ref = Find(blobstore::kKindData, data, id, "data chunk");
    if (!ref) return ref.error();
    out.push_back(*ref);
    return {};
  }

  // Adds the objects named by one block's extents: for a record, inline chunks first, then the
  // external extent objects, then the chunks those lead to. Repeats are not filtered here.
  base::Error ExtentRefs(const format::ExtentSectionV1& section) {
    for (uint32_t i = 0; i < section.ItemCount(); ++i) {
      auto rec = section.Record(i);
      if (!rec) return rec.error();
      for (const auto& ext : (*rec)->inline_extents) {
        if (auto err = AddData(format::As<ObjectID>(ext.data_chunk_id))) {
          return err;
        }
      }
      if (!(*rec)->external) continue;
      metadata::ResolveFunc resolve =
          [this](const base::Context&,
                 const ObjectID& id) -> base::Result<std::vector<uint8_t>> {
        // The resolver finds and verifies external objects through the same map as the loop below,
        // so the lookups that follow normally hit refs already cached.
        auto ref = Find(blobstore::kKindExternalExtent, external, id,
                        "external extent");
        if (!ref) return base::Fail(ref.error());
        return ReadChecked(*ref, id);
      };
      auto graph = metadata::ResolveExternalExtentObjectGraphV1(
          ctx, resolve, (*rec)->external->external_extent_chunk_id);
      if (!graph) return graph.error();
      for (const auto& id : graph->object_ids) {
        auto ref = Find(blobstore::kKindExternalExtent, external, id,
                        "external extent");
        if (!ref) return ref.error();
        out.push_back(*ref);
      }
      for (const auto& id : graph->chunk_ids) {
        if (auto err = AddData(id)) return err;
      }
    }
    return {};
  }

  base::Error WalkGraph() {
    const format::MetadataRoot& root = manifest->metadata_root;
    if (describer == nullptr) {
      // The result is used without a null test because RestorePinObjectRefs turns away stores that
      // are not an ObjectLister before a Walk is built.
      auto* lister = dynamic_cast<blobstore::ObjectLister*>(store);
      struct Kind {
        std::string_view kind;
        RefMap* map;
      };
      const Kind kinds[] = {{blobstore::kKindData, &data},
                            {blobstore::kKindMetablockIndex, &index},
                            {blobstore::kKindMetablock, &blocks},
                            {blobstore::kKindExternalExtent, &external}};
      for (const Kind& k : kinds) {
        auto refs = lister->List(ctx, k.kind);
        if (!refs) return refs.error();
        // The id is used as the map key before the assignment moves the ref's contents. If a
        // listing repeats an id, the last ref wins.
        for (auto& r : *refs) (*k.map)[r.id] = std::move(r);
      }
    }
    auto index_ref = Find(blobstore::kKindMetablockIndex, index,
                          root.meta_block_index_id, "metadata index");
    if (!index_ref) return index_ref.error();
    auto index_bytes = blobstore::GetBytes(ctx, *store, *index_ref);
    if (!index_bytes) return index_bytes.error();
    // Size and hash come from the manifest and cover the stored form of the index, so they are
    // compared before Open. The size test comes first and spares hashing on a plain length
    // mismatch.
    if (index_bytes->size() != root.meta_block_index_bytes ||
        format::HashBytes(*index_bytes) != root.meta_block_index_hash) {
      return Wrapf(format::kErrInvalidCanonical,
                   "metadata index hash/size mismatch");
    }
    if (auto err = VerifyRestoreObjectID(key, *index_bytes,
                                         root.meta_block_index_id)) {
      return err;
    }
    auto plain_index = Open(std::move(*index_bytes), "metablock-index");
    if (!plain_index) return plain_index.error();
    auto idx = format::DecodeMetaBlockIndexV1(*plain_index);
    if (!idx) return idx.error();
    out.push_back(*index_ref);
    const auto descs = idx->QueryPrefix("");
    if (describer != nullptr) {
      // All blocks at once, several at a time; one found missing here is
      // reported when the walk reaches it.
      std::vector<ObjectID> ids;
      ids.reserve(descs.size());
      for (const auto& d : descs)
        ids.push_back(format::As<ObjectID>(d.block_id));
      if (auto err = Describe(blobstore::kKindMetablock, blocks, ids)) {
        return err;
      }
    }
    // The block's own ref goes in before it is read and before its extents, which gives the
    // documented order of a block followed by what it names.
    for (const auto& desc : descs) {
      ObjectID block_id = format::As<ObjectID>(desc.block_id);
      auto ref =
          Find(blobstore::kKindMetablock, blocks, block_id, "metadata block");
      if (!ref) return ref.error();
      out.push_back(*ref);
      auto bytes = ReadChecked(*ref, block_id);
      if (!bytes) return bytes.error();
      auto plain = Open(std::move(*bytes), "metablock");
      if (!plain) return plain.error();
      auto block = format::DecodeMetaBlockV1(*plain);
      if (!block) return block.error();
      auto section = format::DecodeExtentSectionV1(block->extent_section);
      if (!section) return section.error();
      if (auto err = ExtentRefs(*section)) return err;
    }
    return {};
  }

  // Fills the pending data chunks. After a failed walk only their presence
  // is checked: a missing chunk met before the failure is the first error.
  base::Error DescribePending(base::Error walk_err) {
    // Checks in the order the chunks were met, so the first absent one replaces the walk's error.
    // An error from Exists itself is returned as well; the walk's error comes back only if all
    // pending chunks are there.
    if (walk_err) {
      for (size_t at : pending) {
        auto there = store->Exists(ctx, out[at]);
        if (!there) return there.error();
        if (!*there) return NotFound("data chunk", out[at].id);
      }
      return walk_err;
    }
    std::vector<ObjectID> ids;
    std::set<ObjectID> asked;
    for (size_t at : pending) {
      // Asks for a repeated chunk once. With pending ids A, B, A the request is A, B, and the loop
      // below fills all three positions from the map.
      if (asked.insert(out[at].id).second) ids.push_back(out[at].id);
    }
    if (auto err = Describe(blobstore::kKindData, data, ids)) return err;
    for (size_t at : pending) {
      auto it = data.find(out[at].id);
      if (it == data.end()) return NotFound("data chunk", out[at].id);
      out[at] = it->second;
    }
    return {};
  }

  base::Error Run() {
    const format::MetadataRoot& root = manifest->metadata_root;
    // A manifest with neither blocks nor index bytes has no index object to look up, so the result
    // is just the record and manifest refs.
    if (root.meta_block_count == 0 && root.meta_block_index_bytes == 0) {
      return {};
    }
    base::Error err = WalkGraph();
    // Must run even when the walk failed, since a chunk queued earlier may turn out to be the
    // first error.
    if (describer != nullptr) err = DescribePending(std::move(err));
    return err;
  }
};

}  // namespace

base::Result<std::vector<ObjectRef>> RestorePinObjectRefs(
    const base::Context& ctx, blobstore::BlobStore* store,
    const repository::RevisionView& view,
    std::span<const uint8_t> object_id_key,
    std::span<const uint8_t> path_encryption_key) {
  std::vector<ObjectRef> set = {view.RecordRef(), view.ManifestRef()};
  // Also catches a null store, because the cast of a null pointer is null.
  if (dynamic_cast<blobstore::ObjectLister*>(store) == nullptr) {
    return base::Fail(
        Wrapf(kErrRestorePin, "restore pin store cannot list object graph"));
  }
  Walk w{ctx, store, object_id_key, path_encryption_key, &view.Manifest()};
  w.describer = dynamic_cast<blobstore::ObjectDescriber*>(store);
  if (auto err = w.Run()) {
    // The cause's text is carried over; the cause itself is not wrapped.
    return base::Fail(Wrapf(kErrRestorePin, err.Message()));
  }
  // Seeded with the record and manifest so that they cannot be added again. The insert copies the
  // ref, which leaves `r` intact for the move into the result.
  std::set<ObjectRef> seen(set.begin(), set.end());
  for (auto& r : w.out) {
    if (seen.insert(r).second) set.push_back(std::move(r));
  }
  return set;
}

// pin_id_ is copied from pin_, which is declared earlier and so already initialised; the parameter
// has been moved from by then. The separate copy lets PinID() be read while the task replaces
// pin_.
PinSession::PinSession(const base::Context& parent, blobstore::BlobStore* store,
                       Options opts, publish::RestorePin pin)
    : scope_(parent),
      store_(store),
      opts_(std::move(opts)),
      pin_(std::move(pin)),
      pin_id_(pin_.pin_id) {}

// Cancelling ends the task's sleep, and the join is required because destroying a joinable
// std::thread terminates the program. This does not store the pin as released; only Release does.
PinSession::~PinSession() {
  scope_.Cancel();
  if (task_.joinable()) task_.join();
}

base::Result<std::unique_ptr<PinSession>> StartPinSession(
    const base::Context& ctx, blobstore::BlobStore* store,
    const repository::RevisionView& view, const Options& opts) {
  // A null session with no error means pinning is off; CheckSession accepts that null.
  if (!opts.enable_restore_pin) return std::unique_ptr<PinSession>();
  if (store == nullptr) {
    return base::Fail(Wrapf(kErrRestorePin, "nil restore pin store"));
  }
  auto refs = RestorePinObjectRefs(ctx, store, view, opts.object_id_key,
                                   opts.path_encryption_key);
  if (!refs) return base::Fail(refs.error());
  publish::CreateRestorePinInput in;
  in.now = opts.Now();
  in.ttl = opts.PinTTL();
  in.repo_id = view.Record().repo_id;
  in.source_id = view.Record().source_id;
  in.revision_id = view.Record().revision_id;
  in.manifest_id = view.ManifestRef().id;
  in.writer_client_id = opts.writer_client_id;
  in.purpose = opts.purpose;
  in.object_refs = std::move(*refs);
  in.object_id_key = opts.object_id_key;
  publish::PinVersion created = publish::CreateRestorePin(ctx, *store, in);
  if (created.error) return base::Fail(created.error);
  auto back = publish::LoadRestorePin(ctx, *store, created.ref);
  if (!back) return base::Fail(back.error());
  // The stored copy must be the same pin, active and strictly unexpired: an expiry equal to the
  // current time is refused.
  if (back->pin_id != created.pin.pin_id ||
      back->state != publish::kPinActive ||
      back->expires_at_unix_nano <= publish::UnixNano(opts.Now())) {
    return base::Fail(Wrapf(kErrRestorePin, "restore pin readback failed"));
  }
  // The private constructor rules out std::make_unique. The session starts from the pin as read
  // back, not from the one returned on creation.
  std::unique_ptr<PinSession> s(
      new PinSession(ctx, store, opts, std::move(*back)));
  // Started only once the object is fully built. The thread holds a raw pointer, which stays valid
  // because the session cannot be copied and its destructor joins.
  s->task_ = std::thread([p = s.get()] { p->RenewLoop(); });
  return s;
}

// Sleeps first, so the initial renewal comes one interval after the start. A single failed renewal
// is final: it is recorded, the scope is cancelled and the loop ends without a retry.
void PinSession::RenewLoop() {
  const auto interval = opts_.RenewInterval();
  for (;;) {
    if (scope_.ctx().Sleep(interval)) return;  // the session ended
    publish::PinVersion v =
        publish::RenewRestorePin(scope_.ctx(), *store_, opts_.Now(),
                                 opts_.PinTTL(), pin_, opts_.object_id_key);
    if (!v.error) {
      // The next renewal, and the final release, work from the latest stored version. No lock is
      // taken, since the owner reads pin_ only after joining.
      pin_ = std::move(v.pin);
      continue;
    }
    {
      // Recorded before the cancel, so that whoever sees the scope end can already find the
      // reason. The inner block drops the lock before Cancel runs.
      std::lock_guard<std::mutex> lk(mu_);
      failure_ = Wrapf(kErrRestorePin, v.error.Message());
    }
    scope_.Cancel();
    return;
  }
}

base::Error PinSession::SessionError() {
  // The task queues its failure before it ends the scope, so one look
  // under the lock sees it whenever the scope ended by a failure.
  std::lock_guard<std::mutex> lk(mu_);
  return std::exchange(failure_, base::Error());
}

void PinSession::Release(const base::Context& ctx) {
  if (released_) return;
  released_ = true;
  scope_.Cancel();
  // The join must come before pin_ is read below: it ends the task's writes and makes the last
  // renewed version visible here.
  if (task_.joinable()) task_.join();
  // Uses the caller's context because the session's own scope has just been cancelled.
  publish::PinVersion v = publish::ReleaseRestorePin(ctx, *store_, opts_.Now(),
                                                     pin_, opts_.object_id_key);
  base::IgnoreError(v.error);  // an unreleased pin expires by itself
}

base::Error CheckSession(const base::Context& caller, PinSession* session) {
  // Returning here leaves a session failure in place, since SessionError would take it out and a
  // later call could no longer report it.
  if (caller.Done()) return caller.Err();
  if (session == nullptr) return {};
  return session->SessionError();
}

}  // namespace reduvoduvi::restore
