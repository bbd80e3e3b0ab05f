/*
 * Converts tombstone records to and from JSON, stores and lists them, and works out which
 * references need one. Encoding and storing share one writer, while reading goes through a wire
 * struct whose object reference is converted and checked before a record is built. Two orders live
 * side by side: tombstone order (due time, then key text) and object order (kind, then ID), and
 * they disagree when one kind is a prefix of another. TombstoneUnmarked compares references with a
 * MarkSet and can feed a TombstoneStore, which holds one record per key.
 */
#include "reduvoduvi/gc/tombstone.h"

#include <algorithm>
#include <cstring>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::gc {
namespace {

// Used for decoding only; encoding works straight from TombstoneRecord. A new field therefore has
// to be added here, in ReadJson, in WriteTombstone and in the positional return of
// DecodeTombstoneRecord.
struct WireTombstone {
  publish::WireObjectRef object_ref;
  std::string reason;
  int64_t marked_at_unix_nano = 0;
  int64_t not_before_unix_nano = 0;
  std::string marker_run_id;
};

// The names must match the keys in WriteTombstone. A field absent from the JSON keeps its default,
// so a missing time reads as 0.
void ReadJson(base::JsonFields& f, WireTombstone& r) {
  f.Field("ObjectRef", &r.object_ref);
  f.Field("Reason", &r.reason);
  f.Field("MarkedAtUnixNano", &r.marked_at_unix_nano);
  f.Field("NotBeforeUnixNano", &r.not_before_unix_nano);
  f.Field("MarkerRunID", &r.marker_run_id);
}

// The call order is the byte order of the output. The object id is derived from these bytes, so
// reordering the fields would give the same record a different id.
void WriteTombstone(base::JsonWriter& w, const TombstoneRecord& r) {
  w.BeginObject();
  w.Key("ObjectRef");
  publish::WriteObjectRef(w, r.object_ref);
  w.Field("Reason", r.reason);
  w.Field("MarkedAtUnixNano", r.marked_at_unix_nano);
  w.Field("NotBeforeUnixNano", r.not_before_unix_nano);
  w.Field("MarkerRunID", r.marker_run_id);
  w.EndObject();
}

// Kind, then ID bytes: the order of the tombstone key text.
int CompareKindID(const ObjectRef& a, const ObjectRef& b) {
  if (int c = a.kind.compare(b.kind)) return c;
  return std::memcmp(a.id.bytes.data(), b.id.bytes.data(), a.id.bytes.size());
}

// The byte order of the tombstone keys, without building them: where one
// kind is a prefix of the other, the shorter one continues with ':'
// ("metablock:" sorts after "metablock-index:").
int CompareKeys(const ObjectRef& a, const ObjectRef& b) {
  const std::string& ka = a.kind;
  const std::string& kb = b.kind;
  const size_t n = std::min(ka.size(), kb.size());
  // An empty kind makes n 0; the size comparison below then decides.
  if (n > 0) {
    if (int c = std::memcmp(ka.data(), kb.data(), n)) return c;
  }
  // For "metablock" against "metablock-index", n is 9 and next is '-' (0x2d), which is below ':'
  // (0x3a). shorter_first is then 1, so "metablock" sorts after the longer kind.
  if (ka.size() != kb.size()) {
    // The cast makes bytes from 0x80 up compare as unsigned, as they do in a string comparison,
    // even where char is signed.
    const uint8_t next =
        static_cast<uint8_t>(ka.size() < kb.size() ? kb[n] : ka[n]);
    if (next != ':') {
      const int shorter_first = ':' < next ? -1 : 1;
      return ka.size() < kb.size() ? shorter_first : -shorter_first;
    }
    // With ':' as the next byte, as for "x" and "x:y", the hex of one ID lines up with the rest of
    // the other kind, so the full keys are needed.
    return TombstoneKey(a).compare(TombstoneKey(b));
  }
  return std::memcmp(a.id.bytes.data(), b.id.bytes.data(), a.id.bytes.size());
}

}  // namespace

std::string TombstoneKey(const ObjectRef& ref) {
  return ref.kind + ":" + format::Hex(ref.id);
}

bool TombstoneLess(const TombstoneRecord& a, const TombstoneRecord& b) {
  if (a.not_before_unix_nano != b.not_before_unix_nano) {
    return a.not_before_unix_nano < b.not_before_unix_nano;
  }
  return CompareKeys(a.object_ref, b.object_ref) < 0;
}

bool ObjectRefLess(const ObjectRef& a, const ObjectRef& b) {
  return CompareKindID(a, b) < 0;
}

// References that agree in kind and ID but differ in hash or size count as equal here and keep
// their input order.
void SortObjectRefs(std::vector<ObjectRef>& refs) {
  std::stable_sort(refs.begin(), refs.end(), ObjectRefLess);
}

// Ignores the due time, unlike TombstoneLess; several records of one object stay in input order.
void SortTombstoneRecords(std::vector<TombstoneRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const TombstoneRecord& a, const TombstoneRecord& b) {
                     return ObjectRefLess(a.object_ref, b.object_ref);
                   });
}

base::Result<std::vector<uint8_t>> EncodeTombstoneRecord(
    const TombstoneRecord& r) {
  auto json =
      base::MarshalJsonWith([&](base::JsonWriter& w) { WriteTombstone(w, r); });
  if (!json) return base::Fail(json.error());
  return std::vector<uint8_t>(json->begin(), json->end());
}

base::Result<TombstoneRecord> DecodeTombstoneRecord(
    std::span<const uint8_t> data) {
  WireTombstone w;
  if (auto err = publish::DecodeRecordJson(data, &w)) return base::Fail(err);
  auto ref = publish::FromWire(w.object_ref);
  if (!ref) return base::Fail(ref.error());
  // Runs before ValidateKind so that an empty kind is reported as a missing object ref and not as
  // an unknown kind.
  if (ref->kind.empty() || ref->id.IsZero()) {
    return base::Fail(format::WithDetail(
        format::kErrInvalidCanonical, "tombstone record missing object ref"));
  }
  if (auto err = blobstore::ValidateKind(ref->kind)) return base::Fail(err);
  return TombstoneRecord{std::move(*ref), std::move(w.reason),
                         w.marked_at_unix_nano, w.not_before_unix_nano,
                         std::move(w.marker_run_id)};
}

base::Result<StoredRecord> StoreTombstoneRecord(const base::Context& ctx,
                                                blobstore::BlobStore& store,
                                                std::span<const uint8_t> key,
                                                const TombstoneRecord& record) {
  return publish::StoreRecord(
      ctx, store, blobstore::kKindTombstone, key,
      [&](base::JsonWriter& w) { WriteTombstone(w, record); });
}

base::Result<TombstoneRecord> LoadTombstoneRecord(const base::Context& ctx,
                                                  blobstore::BlobStore& store,
                                                  const ObjectRef& ref) {
  auto bytes = blobstore::GetBytes(ctx, store, ref);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeTombstoneRecord(*bytes);
}

base::Result<std::vector<TombstoneRecord>> ListTombstoneRecords(
    const base::Context& ctx, blobstore::IterableBlobStore& store) {
  std::vector<TombstoneRecord> out;
  auto err = publish::ForEachRecord(
      ctx, store, blobstore::kKindTombstone,
      [&](const ObjectRef&, std::span<const uint8_t> bytes) -> base::Error {
        // An error returned from the callback becomes the result of the listing, and the records
        // gathered so far are dropped.
        auto t = DecodeTombstoneRecord(bytes);
        if (!t) return t.error();
        out.push_back(std::move(*t));
        return {};
      });
  if (err) return base::Fail(err);
  std::stable_sort(out.begin(), out.end(), TombstoneLess);
  return out;
}

// Replaces whatever the key held, even a record with a later due time. Feeding records in
// ListTombstoneRecords order therefore leaves the one with the latest due time for each object.
void TombstoneStore::Put(const TombstoneRecord& record) {
  records_[TombstoneKey(record.object_ref)] = record;
}

std::vector<TombstoneRecord> TombstoneStore::List() const {
  std::vector<TombstoneRecord> out;
  out.reserve(records_.size());
  for (const auto& [key, r] : records_) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), TombstoneLess);
  return out;
}

// The content hash is left out, which is allowed: references differing only there collide, and the
// set's equality test still tells them apart.
size_t MarkSet::Hash::operator()(const ObjectRef& r) const {
  // IDs are keyed hashes: their leading bytes are already uniform.
  size_t h = 0;
  // Copies the bytes because the array need not be aligned for a size_t.
  std::memcpy(&h, r.id.bytes.data(), sizeof(h));
  return h ^ std::hash<std::string>()(r.kind) ^ r.size;
}

std::vector<TombstoneRecord> TombstoneUnmarked(TombstoneStore* store,
                                               std::span<const ObjectRef> refs,
                                               const MarkSet& mark, Time now,
                                               Duration grace,
                                               std::string_view run_id) {
  std::vector<TombstoneRecord> out;
  // Both times are computed once, so all records of a call share them.
  const int64_t marked = publish::UnixNano(now);
  const int64_t not_before = publish::ExpiryUnixNano(now, grace);
  for (const ObjectRef& ref : refs) {
    // The lookup takes the whole reference. A marked object with the same kind and ID but another
    // hash or size does not protect this one.
    if (mark.Has(ref)) continue;
    TombstoneRecord r{ref, std::string(kReasonUnmarked), marked, not_before,
                      std::string(run_id)};
    // Put copies the record, so it has to come before the move below. Repeated references each
    // appear in the result, while the store keeps one per key.
    if (store != nullptr) store->Put(r);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace reduvoduvi::gc
