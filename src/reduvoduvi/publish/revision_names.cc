/*
 * Publishes revision records and finds them again. Publishing stores the record as an object and,
 * where the store supports names, writes the same bytes under three names (by id, by source, by
 * time) before the in-memory State is updated. Readers look for the namespace marker: if it exists
 * they follow the names, otherwise they scan and sort the stored records. The by-time name is
 * written last and marks a publication as complete, so lookups through the other two names check
 * for it. By-time and by-source names carry an inverted timestamp, which makes ascending name
 * order newest first.
 */
#include "reduvoduvi/publish/revision_names.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "base/gofmt.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/repo/id.h"

namespace reduvoduvi::publish {
namespace {

// Has no trailing slash, unlike the other two: RevisionByTimeName adds it, and ListNamespacePage
// lists the bare prefix.
constexpr std::string_view kByTimePrefix = "revisions/by-time";
constexpr std::string_view kBySourcePrefix = "revisions/by-source/";
constexpr std::string_view kByIDPrefix = "revisions/by-id/";

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool Unescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

base::Error PutNamedBytes(const base::Context& ctx,
                          blobstore::NamedBlobStore& named,
                          std::string_view name,
                          std::span<const uint8_t> bytes) {
  format::BytesReader r(bytes);
  return named.PutNamed(ctx, name, r);
}

// Reads a named object whole; the reader is closed on every path.
base::Result<std::vector<uint8_t>> GetNamedBytes(
    const base::Context& ctx, blobstore::NamedBlobStore& named,
    std::string_view name) {
  auto rc = named.GetNamed(ctx, name);
  if (!rc) return base::Fail(rc.error());
  auto bytes = format::ReadAll(**rc);
  // The close result is kept aside so that a read error is reported first; a failed close after a
  // good read still fails the call.
  base::Error close_err = (*rc)->Close();
  if (!bytes) return base::Fail(bytes.error());
  if (close_err) return base::Fail(close_err);
  return bytes;
}

// Finds the stored revision object behind bytes read through a name: the
// names hold the same bytes, but no object-ID key reaches the lookups, so
// the reference is matched by hash and size in one listing per call.
class RecordRefFinder {
 public:
  // Keeps references to both arguments, so the finder must not outlive them.
  RecordRefFinder(const base::Context& ctx, blobstore::IterableBlobStore& store)
      : ctx_(ctx), store_(store) {}

  // Returns the listed reference, id included, when hash and size both match. No match is not an
  // error: the result is then the reference built from the bytes, with its id left empty.
  base::Result<ObjectRef> Find(std::span<const uint8_t> bytes) {
    ObjectRef ref{std::string(blobstore::kKindRevision),
                  {},
                  format::HashBytes(bytes),
                  bytes.size()};
    // Listing waits for the first lookup, so a call that finds no names never pays for it. After a
    // failed listing loaded_ stays false and the next lookup tries again.
    if (!loaded_) {
      auto refs = store_.List(ctx_, blobstore::kKindRevision);
      if (!refs) return base::Fail(refs.error());
      for (ObjectRef& r : *refs) by_hash_.emplace(r.hash, std::move(r));
      loaded_ = true;
    }
    auto it = by_hash_.find(ref.hash);
    if (it != by_hash_.end() && it->second.size == ref.size) return it->second;
    return ref;
  }

 private:
  const base::Context& ctx_;
  blobstore::IterableBlobStore& store_;
  bool loaded_ = false;
  std::unordered_map<format::Hash32, ObjectRef> by_hash_;
};

base::Result<ScannedRevision> LoadNamedRevision(
    const base::Context& ctx, blobstore::NamedBlobStore& named,
    RecordRefFinder& finder, std::string_view name) {
  // The lookup below must hash these bytes as read, not a re-encoding of the record. A missing
  // name keeps the store's own error, which GetRevisionByID tests for.
  auto bytes = GetNamedBytes(ctx, named, name);
  if (!bytes) return base::Fail(bytes.error());
  auto record = format::DecodeRevisionRecordCanonicalJSON(*bytes);
  if (!record) return base::Fail(record.error());
  auto ref = finder.Find(*bytes);
  if (!ref) return base::Fail(ref.error());
  ScannedRevision out;
  out.record = std::move(*record);
  out.record_ref = std::move(*ref);
  return out;
}

// Sets visibility; false when the revision is to be dropped.
bool ApplyVisibility(ScannedRevision& r, const RevisionListOptions& o) {
  r.visibility = kVisibilityActive;
  r.deleted_at_unix_nano = 0;
  r.deleted_by_client_id.clear();
  r.delete_reason.clear();
  // Without a lookup every revision counts as active, whatever include_deleted says.
  if (o.deleted_lookup != nullptr) {
    if (auto meta = o.deleted_lookup->LookupRevisionDelete(r.record)) {
      r.visibility = kVisibilityDeleted;
      r.deleted_at_unix_nano = meta->deleted_at_unix_nano;
      r.deleted_by_client_id = meta->deleted_by_client_id;
      r.delete_reason = meta->delete_reason;
    }
  }
  return r.visibility != kVisibilityDeleted || o.include_deleted;
}

// The names path is used when the store has names and the marker exists.
base::Result<blobstore::NamedBlobStore*> NamesPath(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  auto* named = blobstore::AsInterface<blobstore::NamedBlobStore>(&store);
  // Null is not a failure here; it tells the caller to scan the objects instead.
  if (named == nullptr) return nullptr;
  auto exists = named->ExistsNamed(ctx, kRevisionNamespaceMarker);
  if (!exists) return base::Fail(exists.error());
  return *exists ? named : nullptr;
}

base::Result<RevisionListPage> ListNamespacePage(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    blobstore::NamedBlobStore& named, const RevisionListOptions& o) {
  std::string prefix = o.source_id.empty()
                           ? std::string(kByTimePrefix)
                           : std::string(kBySourcePrefix) +
                                 EscapeRevisionPathSegment(o.source_id);
  RecordRefFinder finder(ctx, store);
  std::vector<ScannedRevision> kept;
  std::vector<std::string> kept_names;
  std::string cursor = o.cursor;
  std::string store_next;
  // Dropped entries use up places in a store page, so one page may not fill the request. With
  // limit 10 and 3 of 10 names dropped, 7 are kept and another page of up to 10 is read. Without a
  // positive limit the loop runs once.
  while (true) {
    auto page = named.ListNamed(ctx, prefix, {o.limit, cursor});
    if (!page) return base::Fail(page.error());
    for (const std::string& name : page->names) {
      auto rev = LoadNamedRevision(ctx, named, finder, name);
      if (!rev) return base::Fail(rev.error());
      if (!o.source_id.empty()) {
        // A by-source name whose by-time name is absent does not count as published. A listing by
        // time needs no such check, because its names come from there.
        auto present = named.ExistsNamed(ctx, RevisionByTimeName(rev->record));
        if (!present) return base::Fail(present.error());
        if (!*present) continue;
      }
      if (!ApplyVisibility(*rev, o)) continue;
      kept.push_back(std::move(*rev));
      // Grows in step with kept, so one index finds both a revision and its name.
      kept_names.push_back(name);
    }
    store_next = page->next_cursor;
    if (o.limit > 0 && static_cast<int64_t>(kept.size()) < o.limit &&
        !store_next.empty()) {
      cursor = store_next;
      continue;
    }
    break;
  }
  RevisionListPage out;
  // The last page can overshoot: 7 kept plus 10 more make 17, cut to 10. The cursor is then the
  // tenth name; store_next would skip the 7 cut off. This relies on ListNamed accepting a name as
  // cursor and resuming after it.
  if (o.limit > 0 && static_cast<int64_t>(kept.size()) > o.limit) {
    kept.resize(static_cast<size_t>(o.limit));
    out.next_cursor = kept_names[static_cast<size_t>(o.limit) - 1];
  } else {
    out.next_cursor = store_next;
  }
  out.revisions = std::move(kept);
  return out;
}

base::Result<RevisionListPage> ListFallbackPage(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const RevisionListOptions& o) {
  // Every page costs a full scan. The scan returns oldest first, so the records are sorted again
  // by their by-time names to get newest first. Those names are also the cursors here, even when
  // one source is asked for, while the names path then uses by-source names.
  auto all = ScanPublishedRevisionObjects(ctx, store);
  if (!all) return base::Fail(all.error());
  std::vector<std::pair<std::string, ScannedRevision>> keyed;
  for (ScannedRevision& r : *all) {
    if (!o.source_id.empty() && r.record.source_id != o.source_id) continue;
    if (!ApplyVisibility(r, o)) continue;
    std::string name = RevisionByTimeName(r.record);
    // Strictly greater, so the last entry of the previous page is not repeated.
    if (!o.cursor.empty() && !(name > o.cursor)) continue;
    keyed.emplace_back(std::move(name), std::move(r));
  }
  std::stable_sort(
      keyed.begin(), keyed.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  RevisionListPage out;
  size_t n = keyed.size();
  // A cursor is set only when entries remain: with 5 entries and limit 2 it is the second name,
  // with exactly 2 entries it stays empty.
  if (o.limit > 0 && static_cast<uint64_t>(o.limit) < keyed.size()) {
    n = static_cast<size_t>(o.limit);
    out.next_cursor = keyed[n - 1].first;
  }
  for (size_t i = 0; i < n; ++i)
    out.revisions.push_back(std::move(keyed[i].second));
  return out;
}

}  // namespace

// Returns copies in the map's iteration order, so later changes to the state do not reach them.
std::vector<PublishedRevision> State::PublishedRevisions() const {
  std::vector<PublishedRevision> out;
  out.reserve(revisions.size());
  for (const auto& [id, r] : revisions) out.push_back(r);
  return out;
}

// Keeps a segment from adding a path level: "a/b.c" becomes "a%2Fb%2Ec". '%' is encoded too, so
// different segments cannot give the same name. Non-ASCII text is encoded byte by byte.
std::string EscapeRevisionPathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // Must come before the Unescaped test, which lets '.' through. Encoded, an id of ".." cannot
    // be read as a parent directory.
    if (c == '.') {
      out += "%2E";
    } else if (Unescaped(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The number is the largest int64 minus the creation time: 1700000000000000000 gives
// 7523372036854775807, and a later record gets a smaller number and sorts first. The id separates
// records with equal times.
std::string RevisionOrderKey(const format::RevisionRecord& record) {
  // Saturated: a record from before the epoch sorts as the oldest possible
  // instead of wrapping to a negative number.
  int64_t k = SaturatingSub(std::numeric_limits<int64_t>::max(),
                            record.created_at_unix_nano);
  char buf[32];
  // The largest int64 has 19 digits. Padding to that width makes text order match number order;
  // unpadded, "10" would sort before "9".
  std::snprintf(buf, sizeof(buf), "%019lld", static_cast<long long>(k));
  return std::string(buf) + "-" + EscapeRevisionPathSegment(record.revision_id);
}

std::string RevisionByIDName(std::string_view revision_id) {
  return std::string(kByIDPrefix) + EscapeRevisionPathSegment(revision_id) +
         ".json";
}

std::string RevisionBySourceName(const format::RevisionRecord& record) {
  return std::string(kBySourcePrefix) +
         EscapeRevisionPathSegment(record.source_id) + "/" +
         RevisionOrderKey(record) + ".json";
}

// Readers recompute this name from a record found by id or source to test for completeness, so it
// may depend on nothing but the record.
std::string RevisionByTimeName(const format::RevisionRecord& record) {
  return std::string(kByTimePrefix) + "/" + RevisionOrderKey(record) + ".json";
}

// The order is object, names, state. A failure returns before the state is touched, but what was
// already written stays in the store.
base::Result<PublishedRevision> PublishRevision(
    const base::Context& ctx, blobstore::BlobStore& store, State& state,
    const std::vector<ObjectRef>& extra_refs, const PublishRevisionInput& in) {
  // Copied because the id may have to be filled in. The manifest is not stored here; the record
  // just refers to it through in.manifest_ref.
  format::Manifest manifest = in.manifest;
  if (manifest.revision_id.empty()) {
    auto id = repo::NewID("rev", UnixNano(in.created_at));
    if (!id) return base::Fail(id.error());
    manifest.revision_id = std::move(*id);
  }
  format::RevisionRecord rec;
  rec.format_version = 1;
  rec.source_consistency_mode = format::kSourceConsistencyBestEffortLive;
  rec.repo_id = in.repo_id;
  rec.source_id = in.source_id;
  rec.writer_client_id = in.writer_client_id;
  rec.revision_id = manifest.revision_id;
  rec.parent_revision_ids = in.parent_revision_ids;
  rec.enabled_features = in.enabled_features;
  rec.used_features = in.used_features;
  rec.skipped_features = in.skipped_features;
  rec.unsafe_features = in.unsafe_features;
  rec.created_at_unix_nano = UnixNano(in.created_at);
  rec.manifest_id = in.manifest_ref.id;
  rec.changed_file_count = in.changed_file_count;
  rec.deleted_during_backup_count = in.deleted_during_backup_count;
  rec.read_error_count = in.read_error_count;
  rec.summary = in.summary;
  rec.warning_object_id = in.warning_object_id;
  rec.source_descriptor = in.source_descriptor;

  auto bytes = rec.CanonicalJSON();
  if (!bytes) return base::Fail(bytes.error());
  auto ref = blobstore::NewObjectRef(blobstore::kKindRevision, in.object_id_key,
                                     *bytes);
  if (!ref) return base::Fail(ref.error());
  if (auto err = blobstore::PutBytes(ctx, store, *ref, *bytes)) {
    return base::Fail(err);
  }
  if (auto err = StoreRevisionNamespaceRecord(ctx, store, rec)) {
    return base::Fail(err);
  }
  PublishedRevision out;
  out.record = std::move(rec);
  out.record_ref = *ref;
  out.manifest = std::move(manifest);
  out.manifest_ref = in.manifest_ref;
  out.object_refs.push_back(*ref);
  out.object_refs.push_back(in.manifest_ref);
  out.object_refs.insert(out.object_refs.end(), extra_refs.begin(),
                         extra_refs.end());
  // Replaces an entry that has the same id.
  state.revisions[out.record.revision_id] = out;
  return out;
}

base::Error StoreRevisionNamespaceRecord(const base::Context& ctx,
                                         blobstore::BlobStore& store,
                                         const format::RevisionRecord& record) {
  auto* named = blobstore::AsInterface<blobstore::NamedBlobStore>(&store);
  // A store without names is no error; readers of such a store scan the objects.
  if (named == nullptr) return {};
  // Once the marker exists, NamesPath sends readers to the names and they stop scanning the
  // objects.
  if (auto err = PutNamedBytes(ctx, *named, kRevisionNamespaceMarker,
                               AsBytes(kRevisionNamespaceMarkerBytes))) {
    return err;
  }
  // Encodes the same record as PublishRevision did for the object; RecordRefFinder needs the two
  // to agree in hash and size.
  auto bytes = record.CanonicalJSON();
  if (!bytes) return bytes.error();
  // By-time has to stay last. If an earlier write fails, a by-id or by-source name may stand
  // alone, and readers then treat the revision as unpublished.
  for (const std::string& name :
       {RevisionByIDName(record.revision_id), RevisionBySourceName(record),
        RevisionByTimeName(record)}) {
    if (auto err = PutNamedBytes(ctx, *named, name, *bytes)) return err;
  }
  return {};
}

base::Result<std::vector<ScannedRevision>> ScanPublishedRevisionObjects(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<ScannedRevision> out;
  auto err = ForEachRecord(
      ctx, store, blobstore::kKindRevision,
      [&](const ObjectRef& ref, std::span<const uint8_t> bytes) -> base::Error {
        auto rec = format::DecodeRevisionRecordCanonicalJSON(bytes);
        if (!rec) return rec.error();
        ScannedRevision r;
        r.record = std::move(*rec);
        r.record_ref = ref;
        out.push_back(std::move(r));
        return {};
      });
  if (err) return base::Fail(err);
  // Oldest first, equal times by id, so the result does not depend on the order in which the store
  // lists objects.
  std::stable_sort(
      out.begin(), out.end(),
      [](const ScannedRevision& a, const ScannedRevision& b) {
        if (a.record.created_at_unix_nano != b.record.created_at_unix_nano) {
          return a.record.created_at_unix_nano < b.record.created_at_unix_nano;
        }
        return a.record.revision_id < b.record.revision_id;
      });
  // Sorted by time first, so equal ids need not be neighbours.
  std::unordered_map<std::string_view, int> seen;
  // The map's keys are views into the strings of `out`, which must not be changed or moved during
  // this loop.
  for (const ScannedRevision& r : out) {
    if (++seen[r.record.revision_id] > 1) {
      return base::Fail(format::WithDetail(
          format::kErrInvalidCanonical,
          "duplicate revision id " + base::Quote(r.record.revision_id)));
    }
  }
  return out;
}

base::Result<RevisionListPage> ListRevisionPage(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    const RevisionListOptions& options) {
  auto named = NamesPath(ctx, store);
  if (!named) return base::Fail(named.error());
  if (*named != nullptr) return ListNamespacePage(ctx, store, **named, options);
  return ListFallbackPage(ctx, store, options);
}

// An empty optional means that no such revision is published. No delete lookup is made, so a
// deleted revision is returned like any other.
base::Result<std::optional<ScannedRevision>> GetRevisionByID(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::string_view revision_id) {
  auto named = NamesPath(ctx, store);
  if (!named) return base::Fail(named.error());
  if (*named != nullptr) {
    RecordRefFinder finder(ctx, store);
    auto rev =
        LoadNamedRevision(ctx, **named, finder, RevisionByIDName(revision_id));
    if (!rev) {
      // Only not-found becomes an empty result; other errors are passed on, so a failing store is
      // not mistaken for an unknown id.
      if (base::Is(rev.error(), blobstore::kErrObjectNotFound)) {
        return std::optional<ScannedRevision>();
      }
      return base::Fail(rev.error());
    }
    // The by-id name is written before the by-time name, so finding it does not yet prove a
    // complete publication.
    auto present = (*named)->ExistsNamed(ctx, RevisionByTimeName(rev->record));
    if (!present) return base::Fail(present.error());
    if (!*present) return std::optional<ScannedRevision>();
    return std::optional<ScannedRevision>(std::move(*rev));
  }
  // Reads every record, so a repeated revision id fails this lookup even when another id was asked
  // for.
  auto all = ScanPublishedRevisionObjects(ctx, store);
  if (!all) return base::Fail(all.error());
  for (ScannedRevision& r : *all) {
    if (r.record.revision_id == revision_id) {
      return std::optional<ScannedRevision>(std::move(r));
    }
  }
  return std::optional<ScannedRevision>();
}

}  // namespace reduvoduvi::publish
