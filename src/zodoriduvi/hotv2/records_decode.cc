// Decoding of the stored JSON values with the program's JSON reader (Go's
// binding rules: unknown members ignored, names matched case-insensitively,
// null leaves a member unchanged, integers range-checked).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "zodoriduvi/hotv2/hotv2.h"

namespace zodoriduvi::hotv2 {
namespace {

// The stored form of a path record.
struct MutationRecord {
  uint8_t kind = 0;
  std::string path;
  uint8_t path_kind = 0;
  uint64_t size = 0;
  uint64_t mod_time = 0;
  uint32_t mode = 0;
};

void ReadJson(base::JsonFields& f, MutationRecord& r) {
  f.Field("kind", &r.kind);
  f.Field("path", &r.path);
  f.Field("pathKind", &r.path_kind);
  f.Field("size", &r.size);
  f.Field("modTime", &r.mod_time);
  f.Field("mode", &r.mode);
}

}  // namespace

void ReadJson(base::JsonFields& f, Stats& s) {
  f.Field("mutations", &s.mutations);
  f.Field("upserts", &s.upserts);
  f.Field("tombstones", &s.tombstones);
  f.Field("exactTombstones", &s.exact_tombstones);
  f.Field("subtreeTombstones", &s.subtree_tombstones);
  f.Field("estimatedBytes", &s.estimated_bytes);
}

base::Error DecodeMutationRecord(std::string_view value, Record* out) {
  MutationRecord r;
  if (base::Error err = base::DecodeJson(value, &r)) return err;
  out->kind = r.kind;
  out->path = r.path;
  out->entry.path = std::move(r.path);
  out->entry.kind = r.path_kind;
  out->entry.size = r.size;
  out->entry.mod_time = r.mod_time;
  out->entry.mode = r.mode;
  return {};
}

base::Result<Stats> DecodeStats(std::string_view value) {
  Stats s;
  if (base::Error err = base::DecodeJson(value, &s)) return base::Fail(err);
  return s;
}

}  // namespace zodoriduvi::hotv2
