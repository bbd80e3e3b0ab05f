#include "reduvoduvi/format/warning.h"

#include <algorithm>

#include "base/blake3.h"
#include "reduvoduvi/format/canonical.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/format/ids.h"
#include "reduvoduvi/format/wire_json.h"

namespace reduvoduvi::format {
namespace {

// The warning list as a record-specific value: each warning becomes an
// object when it is appended.
class CanonicalRevisionWarnings final : public CanonicalValue {
 public:
  explicit CanonicalRevisionWarnings(const std::vector<RevisionWarning>& w) : w_(w) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override {
    buf += '[';
    for (size_t i = 0; i < w_.size(); ++i) {
      if (i > 0) buf += ',';
      const auto& w = w_[i];
      CanonicalObject obj({{"path", CString(w.Path)},
                           {"kind", CUint(w.Kind)},
                           {"backupState", CUint(w.BackupState)},
                           {"message", CString(w.Message)},
                           {"observedUnixNano", CInt(w.ObservedUnixNano)}});
      if (auto err = obj.AppendCanonicalJSON(buf)) return err;
    }
    buf += ']';
    return {};
  }

 private:
  const std::vector<RevisionWarning>& w_;
};

base::Error BindWarning(const wire::Json& v, RevisionWarning* w) {
  using namespace wire;
  return BindObject(v, {
      {"path", String(&w->Path)},
      {"kind", UintN(&w->Kind)},
      {"backupState", UintN(&w->BackupState)},
      {"message", String(&w->Message)},
      {"observedUnixNano", Int64(&w->ObservedUnixNano)},
  });
}

}  // namespace

base::Result<std::vector<uint8_t>> RevisionWarningObject::CanonicalJSON() const {
  return CanonicalJSONObject({
      {"formatVersion", CUint(FormatVersion)},
      {"repoID", CString(RepoID)},
      {"sourceID", CString(SourceID)},
      {"revisionID", CString(RevisionID)},
      {"createdAtUnixNano", CInt(CreatedAtUnixNano)},
      {"warnings", std::make_shared<CanonicalRevisionWarnings>(Warnings)},
  });
}

std::string_view WarningMessage(WarningKind kind) {
  switch (kind) {
    case 1: return "file changed during read";
    case 2: return "file deleted during read";
    case 3: return "file changed and captured bytes were truncated";
    case 4: return "file replaced during read";
    case 5: return "permission denied";
    case 6: return "read error";
    default: return "backup warning";
  }
}

base::Result<RevisionWarningObject> DecodeRevisionWarningObjectCanonicalJSON(
    std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  if (!j) return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  RevisionWarningObject o;
  {
    using namespace wire;
    auto err = BindObject(*j, {
        {"formatVersion", UintN(&o.FormatVersion)},
        {"repoID", String(&o.RepoID)},
        {"sourceID", String(&o.SourceID)},
        {"revisionID", String(&o.RevisionID)},
        {"createdAtUnixNano", Int64(&o.CreatedAtUnixNano)},
        {"warnings", ObjectList<RevisionWarning>(&o.Warnings, BindWarning)},
    });
    if (err) return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));
  }
  if (o.FormatVersion != 1 || o.RepoID.empty() || o.SourceID.empty() ||
      o.RevisionID.empty() || o.Warnings.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical,
                                 "revision warning object required fields"));
  for (const auto& w : o.Warnings) {
    if (w.Path.empty() || !ValidWarningKind(w.Kind) ||
        !ValidWarningBackupState(w.BackupState))
      return base::Fail(WithDetail(kErrInvalidCanonical,
                                   "revision warning required fields"));
  }
  auto again = o.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  if (!std::equal(again->begin(), again->end(), data.begin(), data.end()))
    return base::Fail(WithDetail(kErrInvalidCanonical,
                                 "revision warning object is not canonical"));
  return o;
}

std::string RedactedWarningPath(std::span<const uint8_t, 32> path_key,
                                std::string_view path) {
  base::Blake3Key key;
  std::copy(path_key.begin(), path_key.end(), key.begin());
  return std::string(kRedactedWarningPathPrefix) +
         HexBytes(base::Blake3Keyed(key, path).bytes);
}

void RedactWarningPaths(RevisionWarningObject& obj,
                        std::span<const uint8_t, 32> path_key) {
  for (auto& w : obj.Warnings) w.Path = RedactedWarningPath(path_key, w.Path);
}

}  // namespace reduvoduvi::format
