/*
 * Turns revision records and source descriptors into canonical JSON, and reads records back.
 * Encoding builds a tree of named values from the structs. Decoding binds parsed JSON into a
 * temporary record, converts the object IDs, normalises lists, checks required fields and then
 * encodes the result again. Input is accepted only if those bytes equal it, so the encoder decides
 * what is canonical, and a field must be added to both directions together.
 */
#include "reduvoduvi/format/revision.h"

#include <algorithm>

#include "base/strings.h"
#include "reduvoduvi/features/features.h"
#include "reduvoduvi/format/canonical.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/wire_json.h"

namespace reduvoduvi::format {
namespace {

// Empty optional fields are left out altogether. A stored record whose descriptor spells out
// "roots":[] is therefore refused on decoding, because encoding it again drops the key.
CanonicalValuePtr DescriptorValue(const SourceDescriptor& d) {
  std::vector<CanonicalField> f = {{"schemaVersion", CUint(d.schema_version)},
                                   {"sourceKind", CString(d.source_kind)}};
  if (!d.display_name.empty())
    f.push_back({"displayName", CString(d.display_name)});
  if (!d.roots.empty()) f.push_back({"roots", CanonicalStringArray(d.roots)});
  // Emptiness is tested after normalising, so a list holding only " " yields no key.
  auto caps = NormalizeCapabilities(d.capabilities);
  if (!caps.empty()) f.push_back({"capabilities", CanonicalStringArray(caps)});
  if (!d.private_fields.empty()) {
    std::vector<CanonicalField> spaces;
    for (const auto& [ns, kv] : d.private_fields) {
      std::vector<CanonicalField> keys;
      for (const auto& [k, v] : kv) keys.push_back({k, CString(v)});
      // A namespace without keys is still written, as {}, so it survives a round trip.
      spaces.push_back({ns, CObject(std::move(keys))});
    }
    f.push_back({"private", CObject(std::move(spaces))});
  }
  return CObject(std::move(f));
}

// Parents are written as given, in their own order and even when empty, while feature lists are
// normalised and dropped when nothing remains. The order of the entries here does not matter,
// since the output is sorted by key.
std::vector<CanonicalField> RecordFields(const RevisionRecord& r) {
  std::vector<CanonicalField> f = {
      {"formatVersion", CUint(r.format_version)},
      {"repoID", CString(r.repo_id)},
      {"sourceID", CString(r.source_id)},
      {"revisionID", CString(r.revision_id)},
      {"parentRevisionIDs", CanonicalStringArray(r.parent_revision_ids)},
      {"createdAtUnixNano", CInt(r.created_at_unix_nano)},
      {"manifestID", CanonicalObjectID(r.manifest_id)},
      {"sourceConsistencyMode", CString(r.source_consistency_mode)},
      {"changedFileCount", CUint(r.changed_file_count)},
      {"deletedDuringBackupCount", CUint(r.deleted_during_backup_count)},
      {"readErrorCount", CUint(r.read_error_count)},
      {"warningObjectID", CanonicalObjectID(r.warning_object_id)},
      {"writerClientID", CString(r.writer_client_id)},
  };
  // Presence decides, not content: a summary of zeros is written, and so stays distinct from no
  // summary.
  if (r.summary) {
    const auto& s = *r.summary;
    f.push_back(
        {"summary",
         CObject({
             {"fileCount", CUint(s.file_count)},
             {"folderCount", CUint(s.folder_count)},
             {"logicalBytes", CUint(s.logical_bytes)},
             {"dataReferencedBytes", CUint(s.data_referenced_bytes)},
             {"uploadedDataBytes", CUint(s.uploaded_data_bytes)},
             {"uploadedDataChunks", CUint(s.uploaded_data_chunks)},
             {"deletedDuringBackupCount", CUint(s.deleted_during_backup_count)},
             {"readErrorCount", CUint(s.read_error_count)},
         })});
  }
  for (auto [key, list] : {std::pair{"enabledFeatures", &r.enabled_features},
                           std::pair{"usedFeatures", &r.used_features},
                           std::pair{"skippedFeatures", &r.skipped_features},
                           std::pair{"unsafeFeatures", &r.unsafe_features}}) {
    // Works on a copy, leaving the record unchanged. A list such as {"", ""} normalises to nothing
    // and its key is omitted.
    auto norm = features::Strings(features::FromStrings(*list));
    if (!norm.empty()) f.push_back({key, CanonicalStringArray(norm)});
  }
  if (r.source_descriptor)
    f.push_back({"sourceDescriptor", DescriptorValue(*r.source_descriptor)});
  return f;
}

// Landing place for BindRecord. The two object IDs arrive as hex text and wait here until the
// decoder converts them; the descriptor waits until it is normalised and validated.
struct WireRecord {
  RevisionRecord r;  // scalar and list fields bind straight into it
  std::string manifest_id, warning_object_id;
  bool has_descriptor = false;
  std::optional<SourceDescriptor> desc;
  std::optional<RevisionSummary> summary;
};

base::Error BindDescriptor(const wire::Json& v, SourceDescriptor* d) {
  using namespace wire;
  return BindObject(v, {
                           {"schemaVersion", UintN(&d->schema_version)},
                           {"sourceKind", String(&d->source_kind)},
                           {"displayName", String(&d->display_name)},
                           {"roots", StringList(&d->roots)},
                           {"capabilities", StringList(&d->capabilities)},
                           {"private",
                            [d](const Json& p) -> base::Error {
                              // Null counts as an empty map here, but a record containing it still
                              // fails the final byte comparison, as encoding leaves the key out.
                              if (p.is_null()) {
                                d->private_fields.clear();
                                return {};
                              }
                              if (!p.is_object())
                                return TypeError(
                                    p, "map[string]map[string]string");
                              for (auto it = p.begin(); it != p.end(); ++it) {
                                // Indexing creates the namespace before its values are bound,
                                // which keeps one that has no keys.
                                auto& ns = d->private_fields[it.key()];
                                if (auto err = StringMap(&ns)(it.value()))
                                  return err;
                              }
                              return {};
                            }},
                       });
}

// The key names must match those in RecordFields. A key absent from the input is no binding error:
// the count stays 0, encoding writes it out, and the comparison in the decoder then fails.
base::Error BindSummary(const wire::Json& v, RevisionSummary* s) {
  using namespace wire;
  return BindObject(
      v,
      {
          {"fileCount", Uint(&s->file_count)},
          {"folderCount", Uint(&s->folder_count)},
          {"logicalBytes", Uint(&s->logical_bytes)},
          {"dataReferencedBytes", Uint(&s->data_referenced_bytes)},
          {"uploadedDataBytes", Uint(&s->uploaded_data_bytes)},
          {"uploadedDataChunks", Uint(&s->uploaded_data_chunks)},
          {"deletedDuringBackupCount", Uint(&s->deleted_during_backup_count)},
          {"readErrorCount", Uint(&s->read_error_count)},
      });
}

// The table holds addresses inside *w, so the values land there directly. On an error *w may be
// partly filled and must be discarded, as the decoder does.
base::Error BindRecord(const wire::Json& v, WireRecord* w) {
  using namespace wire;
  auto& r = w->r;
  return BindObject(
      v, {
             {"formatVersion", UintN(&r.format_version)},
             {"repoID", String(&r.repo_id)},
             {"sourceID", String(&r.source_id)},
             {"revisionID", String(&r.revision_id)},
             {"parentRevisionIDs", StringList(&r.parent_revision_ids)},
             {"createdAtUnixNano", Int64(&r.created_at_unix_nano)},
             {"manifestID", String(&w->manifest_id)},
             {"sourceConsistencyMode", String(&r.source_consistency_mode)},
             {"changedFileCount", Uint(&r.changed_file_count)},
             {"deletedDuringBackupCount", Uint(&r.deleted_during_backup_count)},
             {"readErrorCount", Uint(&r.read_error_count)},
             {"enabledFeatures", StringList(&r.enabled_features)},
             {"usedFeatures", StringList(&r.used_features)},
             {"skippedFeatures", StringList(&r.skipped_features)},
             {"unsafeFeatures", StringList(&r.unsafe_features)},
             {"summary",
              OptionalObject<RevisionSummary>(&w->summary, BindSummary)},
             {"warningObjectID", String(&w->warning_object_id)},
             {"writerClientID", String(&r.writer_client_id)},
             {"sourceDescriptor",
              OptionalObject<SourceDescriptor>(&w->desc, BindDescriptor)},
         });
}

}  // namespace

// For example {"  b", "a", "a", " "} becomes {"a", "b"}.
std::vector<std::string> NormalizeCapabilities(
    std::span<const std::string> caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string_view t = base::TrimSpace(c);
    if (!t.empty()) out.emplace_back(t);
  }
  // Sorting has to come first, because std::unique drops only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Trimming serves the test alone; the kind and namespaces keep their surrounding white space when
// encoded. Keys inside a namespace are not checked.
base::Error SourceDescriptor::Validate() const {
  if (schema_version != 1 || base::TrimSpace(source_kind).empty())
    return WithDetail(kErrInvalidCanonical,
                      "source descriptor required fields");
  for (const auto& [ns, kv] : private_fields) {
    if (base::TrimSpace(ns).empty())
      return WithDetail(kErrInvalidCanonical,
                        "source descriptor private namespace is empty");
  }
  return {};
}

base::Result<std::vector<uint8_t>> SourceDescriptor::CanonicalJSON() const {
  if (auto err = Validate()) return base::Fail(err);
  std::string buf;
  if (auto err = DescriptorValue(*this)->AppendCanonicalJSON(buf))
    return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

base::Result<std::vector<uint8_t>> RevisionRecord::CanonicalJSON() const {
  return CanonicalJSONObject(RecordFields(*this));
}

// The order of the checks decides which error is reported: syntax and binding, object IDs,
// descriptor, required fields, then canonical form. A record with a malformed manifest ID and an
// empty revision ID reports the hex error.
base::Result<RevisionRecord> DecodeRevisionRecordCanonicalJSON(
    std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  if (!j)
    return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  WireRecord w;
  // Only the message of the binding error is kept; wrapping it lets callers test for
  // kErrInvalidCanonical.
  if (auto err = BindRecord(*j, &w))
    return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));
  // Moves only the inner record; the ID strings and optionals beside it in w are still needed
  // below.
  RevisionRecord r = std::move(w.r);
  auto mid = DecodeObjectIDHex(w.manifest_id);
  if (!mid) return base::Fail(mid.error());
  r.manifest_id = *mid;
  auto wid = DecodeObjectIDHex(w.warning_object_id);
  if (!wid) return base::Fail(wid.error());
  r.warning_object_id = *wid;
  // The caller gets normalised lists, yet unsorted input does not pass: ["xattr","hardlink"] is
  // sorted here, and then no longer matches the input bytes.
  for (auto* list : {&r.enabled_features, &r.used_features, &r.skipped_features,
                     &r.unsafe_features}) {
    *list = features::Strings(features::FromStrings(*list));
  }
  if (w.desc) {
    SourceDescriptor d = std::move(*w.desc);
    d.capabilities = NormalizeCapabilities(d.capabilities);
    if (auto err = d.Validate()) return base::Fail(err);
    r.source_descriptor = std::move(d);
  }
  r.summary = w.summary;
  if (r.format_version != 1 || r.repo_id.empty() || r.source_id.empty() ||
      r.revision_id.empty())
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "revision record required fields"));
  // Encoding again catches what binding tolerates, such as missing keys, a null list or an empty
  // optional field written out.
  auto again = r.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  // The four-iterator form also compares lengths, so input that merely starts with the canonical
  // bytes is refused.
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end()))
    return base::Fail(
        WithDetail(kErrInvalidCanonical, "revision record is not canonical"));
  return r;
}

}  // namespace reduvoduvi::format
