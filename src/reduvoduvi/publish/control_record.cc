/*
 * Turns control records into stored JSON objects and reads them back. StoreRecord encodes through
 * the caller's writer, derives a reference from the bytes and puts them; ForEachRecord lists a
 * kind and hands over each object's bytes. The reference helpers mirror each other: ids are
 * written as number arrays, read as raw JSON values, and checked only when FromWire converts them.
 */
#include "reduvoduvi/publish/control_record.h"

#include <charconv>

#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::publish {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone picks the
    // limit: max - 5 plus 10 gives max.
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative can only overflow upwards, so the test is the reverse of the one for
    // addition: 0 minus the minimum gives the maximum.
    return b < 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t UnixNano(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

Time FromUnixNano(int64_t ns) {
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
}

int64_t ExpiryUnixNano(Time now, Duration lifetime) {
  return SaturatingAdd(UnixNano(now), lifetime.count());
}

void WriteID(base::JsonWriter& w, std::span<const uint8_t, 32> id) {
  w.BeginArray();
  for (uint8_t b : id) w.Uint(b);
  w.EndArray();
}

void WriteObjectRef(base::JsonWriter& w, const ObjectRef& ref) {
  w.BeginObject();
  w.Field("Kind", ref.kind);
  w.Key("ID");
  WriteID(w, ref.id.span());
  w.Key("Hash");
  WriteID(w, ref.hash.span());
  w.Field("Size", ref.size);
  w.EndObject();
}

void WriteObjectRefs(base::JsonWriter& w,
                     const std::optional<std::vector<ObjectRef>>& refs) {
  // Null and an empty array stay distinct on the wire, and FromWireList keeps the same distinction
  // when reading.
  if (!refs) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ObjectRef& r : *refs) WriteObjectRef(w, r);
  w.EndArray();
}

base::Result<std::array<uint8_t, 32>> DecodeIDBytes(const base::JsonValue& v,
                                                    std::string_view field) {
  std::array<uint8_t, 32> out{};
  if (v.is_null()) return out;
  auto bad = [&] {
    return base::Fail(format::WithDetail(
        format::kErrInvalidCanonical,
        std::string(field) + ": id must be 32 numbers from 0 to 255"));
  };
  if (v.kind() != base::JsonValue::Kind::kArray || v.elements().size() != 32) {
    return bad();
  }
  for (size_t i = 0; i < 32; ++i) {
    const base::JsonValue& e = v.elements()[i];
    if (e.kind() != base::JsonValue::Kind::kNumber) return bad();
    const std::string& t = e.text();
    unsigned n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Parsing into an unsigned rejects a minus sign, and the end check rejects text that is only
    // partly digits: 1.5 and 1e0 both stop after the 1. 256 parses but fails the range test.
    if (ec != std::errc() || p != t.data() + t.size() || n > 255) return bad();
    out[i] = static_cast<uint8_t>(n);
  }
  return out;
}

void ReadJson(base::JsonFields& f, WireObjectRef& r) {
  f.Field("Kind", &r.kind);
  f.Field("ID", &r.id);
  f.Field("Hash", &r.hash);
  f.Field("Size", &r.size);
}

base::Result<ObjectRef> FromWire(const WireObjectRef& w) {
  ObjectRef ref;
  ref.kind = w.kind;
  // ID is checked before Hash, so when both are damaged the error names ID.
  if (auto err = DecodeID(w.id, "ID", &ref.id)) return base::Fail(err);
  if (auto err = DecodeID(w.hash, "Hash", &ref.hash)) return base::Fail(err);
  ref.size = w.size;
  return ref;
}

base::Result<std::optional<std::vector<ObjectRef>>> FromWireList(
    const std::optional<std::vector<WireObjectRef>>& w) {
  std::optional<std::vector<ObjectRef>> out;
  if (!w) return out;
  // Engaged before the loop so that an empty list comes back as present and empty, not as absent.
  out.emplace();
  out->reserve(w->size());
  for (const WireObjectRef& e : *w) {
    auto ref = FromWire(e);
    // One bad reference fails the whole list; no partial list is returned.
    if (!ref) return base::Fail(ref.error());
    out->push_back(std::move(*ref));
  }
  return out;
}

base::Result<StoredRecord> StoreRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::string_view kind, std::span<const uint8_t> object_id_key,
    const std::function<void(base::JsonWriter&)>& write) {
  auto json = base::MarshalJsonWith(write);
  if (!json) return base::Fail(json.error());
  // The reference is made from this buffer and the same buffer is put, so both describe identical
  // bytes. It is moved into the result only after the put has returned.
  std::vector<uint8_t> bytes(json->begin(), json->end());
  auto ref = blobstore::NewObjectRef(kind, object_id_key, bytes);
  if (!ref) return base::Fail(ref.error());
  if (auto err = blobstore::PutBytes(ctx, store, *ref, bytes)) {
    return base::Fail(err);
  }
  return StoredRecord{std::move(*ref), std::move(bytes)};
}

base::Error ForEachRecord(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::string_view kind,
    const std::function<base::Error(const ObjectRef&,
                                    std::span<const uint8_t>)>& each) {
  auto refs = store.List(ctx, kind);
  if (!refs) return refs.error();
  for (const ObjectRef& ref : *refs) {
    auto bytes = blobstore::GetBytes(ctx, store, ref);
    if (!bytes) return bytes.error();
    // The callback's error is passed on unchanged and the remaining objects are not read. A kind
    // with no objects counts as success.
    if (auto err = each(ref, *bytes)) return err;
  }
  return {};
}

}  // namespace reduvoduvi::publish
