// The storage pattern shared by every control record of a backup repository
// (leases, prepare records, restore pins, delete barriers, revision deletion
// records, tombstones).
//
// A control record is a plain JSON object whose keys are the record's field
// names in field order (Go's encoder: no whitespace, HTML-safe escaping,
// invalid UTF-8 as U+FFFD). 32-byte ids are arrays of 32 numbers; an
// ObjectRef is {"Kind","ID","Hash","Size"}. Every change stores the whole
// record again as a new content-addressed object; nothing is updated in
// place or deleted, and readers list every version of a kind and reduce them
// to the latest per identifier by the record's own rule.
//
// Decoding is lenient (undeclared keys ignored, keys matched without regard
// to letter case, an exact match preferred, a missing key leaves the field
// zero) except for ids: a present id that is not exactly 32 integers from 0
// to 255 is a decode error, so a damaged record never reads as a zero id.
#ifndef TESSARINE_REDUVODUVI_PUBLISH_CONTROL_RECORD_H_
#define TESSARINE_REDUVODUVI_PUBLISH_CONTROL_RECORD_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/ids.h"

namespace reduvoduvi::publish {

using blobstore::ObjectRef;
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// ---- Saturating time arithmetic. Expiries (now + lifetime), order keys
// and budgets clamp at the int64 limits instead of wrapping, so a huge
// lifetime means "never expires" rather than "already expired".
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingSub(int64_t a, int64_t b);
// Nanoseconds since the Unix epoch (system_clock counts nanoseconds here).
int64_t UnixNano(Time t);
Time FromUnixNano(int64_t ns);
// UnixNano(now) + lifetime, saturated.
int64_t ExpiryUnixNano(Time now, Duration lifetime);

// The bytes and reference of one stored record version.
struct StoredRecord {
  ObjectRef ref;
  std::vector<uint8_t> bytes;
};

// ---- Encoding helpers for record writers.
void WriteID(base::JsonWriter& w, std::span<const uint8_t, 32> id);
void WriteObjectRef(base::JsonWriter& w, const ObjectRef& ref);
// A list that may be absent: nullopt is written as null.
void WriteObjectRefs(base::JsonWriter& w,
                     const std::optional<std::vector<ObjectRef>>& refs);

// ---- Decoding helpers for record readers. Bind an id field as a
// base::JsonValue and convert it afterwards with DecodeID: null or absent
// gives the zero id; anything but 32 integers 0..255 is
// "reduvoduvi format: invalid canonical value: <field>: id must be 32
// numbers from 0 to 255".
base::Result<std::array<uint8_t, 32>> DecodeIDBytes(const base::JsonValue& v,
                                                    std::string_view field);
template <typename ID>
base::Error DecodeID(const base::JsonValue& v, std::string_view field,
                     ID* out) {
  auto r = DecodeIDBytes(v, field);
  if (!r) return r.error();
  out->bytes = *r;
  return {};
}
// The wire form of an ObjectRef inside a record.
struct WireObjectRef {
  std::string kind;
  base::JsonValue id;
  base::JsonValue hash;
  uint64_t size = 0;
};
void ReadJson(base::JsonFields& f, WireObjectRef& r);
base::Result<ObjectRef> FromWire(const WireObjectRef& w);
// A list of wire references: absent or null stays absent.
base::Result<std::optional<std::vector<ObjectRef>>> FromWireList(
    const std::optional<std::vector<WireObjectRef>>& w);

// Lenient decoding of a control record's JSON (see the top of the file).
template <typename Wire>
base::Error DecodeRecordJson(std::span<const uint8_t> data, Wire* out) {
  return base::DecodeJson(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
      out);
}

// Encodes with `write`, makes the reference of `kind` under `object_id_key`
// and puts the bytes. Any failure gives the error and stores nothing new.
base::Result<StoredRecord> StoreRecord(
    const base::Context& ctx, blobstore::BlobStore& store,
    std::string_view kind, std::span<const uint8_t> object_id_key,
    const std::function<void(base::JsonWriter&)>& write);

// Lists every object of `kind` and hands each one's bytes to `each`, in the
// order listed. The first listing, read or `each` error ends the walk.
base::Error ForEachRecord(
    const base::Context& ctx, blobstore::IterableBlobStore& store,
    std::string_view kind,
    const std::function<base::Error(const ObjectRef&,
                                    std::span<const uint8_t>)>& each);

}  // namespace reduvoduvi::publish

#endif  // TESSARINE_REDUVODUVI_PUBLISH_CONTROL_RECORD_H_
