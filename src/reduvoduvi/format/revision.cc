#include "reduvoduvi/format/revision.h"

#include <algorithm>

#include "base/strings.h"
#include "reduvoduvi/features/features.h"
#include "reduvoduvi/format/canonical.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/wire_json.h"

namespace reduvoduvi::format {
namespace {

CanonicalValuePtr DescriptorValue(const SourceDescriptor& d) {
  std::vector<CanonicalField> f = {{"schemaVersion", CUint(d.SchemaVersion)},
                                   {"sourceKind", CString(d.SourceKind)}};
  if (!d.DisplayName.empty()) f.push_back({"displayName", CString(d.DisplayName)});
  if (!d.Roots.empty()) f.push_back({"roots", CanonicalStringArray(d.Roots)});
  auto caps = NormalizeCapabilities(d.Capabilities);
  if (!caps.empty()) f.push_back({"capabilities", CanonicalStringArray(caps)});
  if (!d.Private.empty()) {
    std::vector<CanonicalField> spaces;
    for (const auto& [ns, kv] : d.Private) {
      std::vector<CanonicalField> keys;
      for (const auto& [k, v] : kv) keys.push_back({k, CString(v)});
      spaces.push_back({ns, CObject(std::move(keys))});
    }
    f.push_back({"private", CObject(std::move(spaces))});
  }
  return CObject(std::move(f));
}

std::vector<CanonicalField> RecordFields(const RevisionRecord& r) {
  std::vector<CanonicalField> f = {
      {"formatVersion", CUint(r.FormatVersion)},
      {"repoID", CString(r.RepoID)},
      {"sourceID", CString(r.SourceID)},
      {"revisionID", CString(r.RevisionID)},
      {"parentRevisionIDs", CanonicalStringArray(r.ParentRevisionIDs)},
      {"createdAtUnixNano", CInt(r.CreatedAtUnixNano)},
      {"manifestID", CanonicalObjectID(r.ManifestID)},
      {"sourceConsistencyMode", CString(r.SourceConsistencyMode)},
      {"changedFileCount", CUint(r.ChangedFileCount)},
      {"deletedDuringBackupCount", CUint(r.DeletedDuringBackupCount)},
      {"readErrorCount", CUint(r.ReadErrorCount)},
      {"warningObjectID", CanonicalObjectID(r.WarningObjectID)},
      {"writerClientID", CString(r.WriterClientID)},
  };
  if (r.Summary) {
    const auto& s = *r.Summary;
    f.push_back({"summary", CObject({
        {"fileCount", CUint(s.FileCount)},
        {"folderCount", CUint(s.FolderCount)},
        {"logicalBytes", CUint(s.LogicalBytes)},
        {"dataReferencedBytes", CUint(s.DataReferencedBytes)},
        {"uploadedDataBytes", CUint(s.UploadedDataBytes)},
        {"uploadedDataChunks", CUint(s.UploadedDataChunks)},
        {"deletedDuringBackupCount", CUint(s.DeletedDuringBackupCount)},
        {"readErrorCount", CUint(s.ReadErrorCount)},
    })});
  }
  for (auto [key, list] : {std::pair{"enabledFeatures", &r.EnabledFeatures},
                           std::pair{"usedFeatures", &r.UsedFeatures},
                           std::pair{"skippedFeatures", &r.SkippedFeatures},
                           std::pair{"unsafeFeatures", &r.UnsafeFeatures}}) {
    auto norm = features::Strings(features::FromStrings(*list));
    if (!norm.empty()) f.push_back({key, CanonicalStringArray(norm)});
  }
  if (r.SourceDescriptor) f.push_back({"sourceDescriptor", DescriptorValue(*r.SourceDescriptor)});
  return f;
}

struct WireRecord {
  RevisionRecord r;  // scalar and list fields bind straight into it
  std::string manifestID, warningObjectID;
  bool hasDescriptor = false;
  std::optional<SourceDescriptor> desc;
  std::optional<RevisionSummary> summary;
};

base::Error BindDescriptor(const wire::Json& v, SourceDescriptor* d) {
  using namespace wire;
  return BindObject(v, {
      {"schemaVersion", UintN(&d->SchemaVersion)},
      {"sourceKind", String(&d->SourceKind)},
      {"displayName", String(&d->DisplayName)},
      {"roots", StringList(&d->Roots)},
      {"capabilities", StringList(&d->Capabilities)},
      {"private", [d](const Json& p) -> base::Error {
         if (p.is_null()) {
           d->Private.clear();
           return {};
         }
         if (!p.is_object()) return TypeError(p, "map[string]map[string]string");
         for (auto it = p.begin(); it != p.end(); ++it) {
           auto& ns = d->Private[it.key()];
           if (auto err = StringMap(&ns)(it.value())) return err;
         }
         return {};
       }},
  });
}

base::Error BindSummary(const wire::Json& v, RevisionSummary* s) {
  using namespace wire;
  return BindObject(v, {
      {"fileCount", Uint(&s->FileCount)},
      {"folderCount", Uint(&s->FolderCount)},
      {"logicalBytes", Uint(&s->LogicalBytes)},
      {"dataReferencedBytes", Uint(&s->DataReferencedBytes)},
      {"uploadedDataBytes", Uint(&s->UploadedDataBytes)},
      {"uploadedDataChunks", Uint(&s->UploadedDataChunks)},
      {"deletedDuringBackupCount", Uint(&s->DeletedDuringBackupCount)},
      {"readErrorCount", Uint(&s->ReadErrorCount)},
  });
}

base::Error BindRecord(const wire::Json& v, WireRecord* w) {
  using namespace wire;
  auto& r = w->r;
  return BindObject(v, {
      {"formatVersion", UintN(&r.FormatVersion)},
      {"repoID", String(&r.RepoID)},
      {"sourceID", String(&r.SourceID)},
      {"revisionID", String(&r.RevisionID)},
      {"parentRevisionIDs", StringList(&r.ParentRevisionIDs)},
      {"createdAtUnixNano", Int64(&r.CreatedAtUnixNano)},
      {"manifestID", String(&w->manifestID)},
      {"sourceConsistencyMode", String(&r.SourceConsistencyMode)},
      {"changedFileCount", Uint(&r.ChangedFileCount)},
      {"deletedDuringBackupCount", Uint(&r.DeletedDuringBackupCount)},
      {"readErrorCount", Uint(&r.ReadErrorCount)},
      {"enabledFeatures", StringList(&r.EnabledFeatures)},
      {"usedFeatures", StringList(&r.UsedFeatures)},
      {"skippedFeatures", StringList(&r.SkippedFeatures)},
      {"unsafeFeatures", StringList(&r.UnsafeFeatures)},
      {"summary", OptionalObject<RevisionSummary>(&w->summary, BindSummary)},
      {"warningObjectID", String(&w->warningObjectID)},
      {"writerClientID", String(&r.WriterClientID)},
      {"sourceDescriptor", OptionalObject<SourceDescriptor>(&w->desc, BindDescriptor)},
  });
}

}  // namespace

std::vector<std::string> NormalizeCapabilities(std::span<const std::string> caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string_view t = base::TrimSpace(c);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Error SourceDescriptor::Validate() const {
  if (SchemaVersion != 1 || base::TrimSpace(SourceKind).empty())
    return WithDetail(kErrInvalidCanonical, "source descriptor required fields");
  for (const auto& [ns, kv] : Private) {
    if (base::TrimSpace(ns).empty())
      return WithDetail(kErrInvalidCanonical,
                        "source descriptor private namespace is empty");
  }
  return {};
}

base::Result<std::vector<uint8_t>> SourceDescriptor::CanonicalJSON() const {
  if (auto err = Validate()) return base::Fail(err);
  std::string buf;
  if (auto err = DescriptorValue(*this)->AppendCanonicalJSON(buf)) return base::Fail(err);
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

base::Result<std::vector<uint8_t>> RevisionRecord::CanonicalJSON() const {
  return CanonicalJSONObject(RecordFields(*this));
}

base::Result<RevisionRecord> DecodeRevisionRecordCanonicalJSON(
    std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  if (!j) return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  WireRecord w;
  if (auto err = BindRecord(*j, &w))
    return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));
  RevisionRecord r = std::move(w.r);
  auto mid = DecodeObjectIDHex(w.manifestID);
  if (!mid) return base::Fail(mid.error());
  r.ManifestID = *mid;
  auto wid = DecodeObjectIDHex(w.warningObjectID);
  if (!wid) return base::Fail(wid.error());
  r.WarningObjectID = *wid;
  for (auto* list : {&r.EnabledFeatures, &r.UsedFeatures, &r.SkippedFeatures,
                     &r.UnsafeFeatures}) {
    *list = features::Strings(features::FromStrings(*list));
  }
  if (w.desc) {
    SourceDescriptor d = std::move(*w.desc);
    d.Capabilities = NormalizeCapabilities(d.Capabilities);
    if (auto err = d.Validate()) return base::Fail(err);
    r.SourceDescriptor = std::move(d);
  }
  r.Summary = w.summary;
  if (r.FormatVersion != 1 || r.RepoID.empty() || r.SourceID.empty() ||
      r.RevisionID.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical, "revision record required fields"));
  auto again = r.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end()))
    return base::Fail(WithDetail(kErrInvalidCanonical, "revision record is not canonical"));
  return r;
}

}  // namespace reduvoduvi::format
