/*
 * Converts a revision's warnings to canonical JSON bytes and back, and can swap their paths for
 * keyed hashes. Encoding keeps the warnings in the order given and checks no field values.
 * Decoding parses, binds the fields, checks the required ones, then encodes the result again and
 * accepts the input only if both byte strings are equal. The encoder therefore defines which bytes
 * can be read, and changing its output makes objects already stored unreadable.
 */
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
  explicit CanonicalRevisionWarnings(const std::vector<RevisionWarning>& w)
      : w_(w) {}
  base::Error AppendCanonicalJSON(std::string& buf) const override {
    buf += '[';
    for (size_t i = 0; i < w_.size(); ++i) {
      if (i > 0) buf += ',';
      const auto& w = w_[i];
      CanonicalObject obj({{"path", CString(w.path)},
                           {"kind", CUint(w.kind)},
                           {"backupState", CUint(w.backup_state)},
                           {"message", CString(w.message)},
                           {"observedUnixNano", CInt(w.observed_unix_nano)}});
      // On failure buf keeps the text appended so far, so it must not be used as a finished
      // encoding.
      if (auto err = obj.AppendCanonicalJSON(buf)) return err;
    }
    buf += ']';
    return {};
  }

 private:
  // Borrowed, not copied: the vector must outlive this value. CanonicalJSON builds and encodes it
  // within one call.
  const std::vector<RevisionWarning>& w_;
};

// A key missing from the input leaves the default in w. For path, kind and backupState that
// default is refused later by the decoder's checks.
base::Error BindWarning(const wire::Json& v, RevisionWarning* w) {
  using namespace wire;
  return BindObject(v, {
                           {"path", String(&w->path)},
                           {"kind", UintN(&w->kind)},
                           {"backupState", UintN(&w->backup_state)},
                           {"message", String(&w->message)},
                           {"observedUnixNano", Int64(&w->observed_unix_nano)},
                       });
}

}  // namespace

base::Result<std::vector<uint8_t>> RevisionWarningObject::CanonicalJSON()
    const {
  // The listing order here does not decide the output: keys come out sorted, so createdAtUnixNano
  // precedes formatVersion.
  return CanonicalJSONObject({
      {"formatVersion", CUint(format_version)},
      {"repoID", CString(repo_id)},
      {"sourceID", CString(source_id)},
      {"revisionID", CString(revision_id)},
      {"createdAtUnixNano", CInt(created_at_unix_nano)},
      {"warnings", std::make_shared<CanonicalRevisionWarnings>(warnings)},
  });
}

std::string_view WarningMessage(WarningKind kind) {
  switch (kind) {
    case 1:
      return "file changed during read";
    case 2:
      return "file deleted during read";
    case 3:
      return "file changed and captured bytes were truncated";
    case 4:
      return "file replaced during read";
    case 5:
      return "permission denied";
    case 6:
      return "read error";
    // Kind 0 ends here too.
    default:
      return "backup warning";
  }
}

base::Result<RevisionWarningObject> DecodeRevisionWarningObjectCanonicalJSON(
    std::span<const uint8_t> data) {
  auto j = wire::Parse(data);
  if (!j)
    return base::Fail(WithDetail(kErrInvalidCanonical, j.error().Message()));
  RevisionWarningObject o;
  {
    using namespace wire;
    auto err = BindObject(
        *j,
        {
            {"formatVersion", UintN(&o.format_version)},
            {"repoID", String(&o.repo_id)},
            {"sourceID", String(&o.source_id)},
            {"revisionID", String(&o.revision_id)},
            {"createdAtUnixNano", Int64(&o.created_at_unix_nano)},
            {"warnings", ObjectList<RevisionWarning>(&o.warnings, BindWarning)},
        });
    if (err) return base::Fail(WithDetail(kErrInvalidCanonical, err.Message()));
  }
  // An absent field and one written as 0 or empty look the same here; both are refused.
  if (o.format_version != 1 || o.repo_id.empty() || o.source_id.empty() ||
      o.revision_id.empty() || o.warnings.empty())
    return base::Fail(WithDetail(kErrInvalidCanonical,
                                 "revision warning object required fields"));
  for (const auto& w : o.warnings) {
    if (w.path.empty() || !ValidWarningKind(w.kind) ||
        !ValidWarningBackupState(w.backup_state))
      return base::Fail(
          WithDetail(kErrInvalidCanonical, "revision warning required fields"));
  }
  auto again = o.CanonicalJSON();
  if (!again) return base::Fail(again.error());
  // Catches what parsing and binding let through: spaces, reordered or repeated keys, keys in
  // another letter case, null for a scalar, replaced bad UTF-8. Passing both end iterators makes a
  // difference in length count as unequal.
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

// Works in place and must run once per object: a second pass would hash the redacted text, which
// then no longer matches RedactedWarningPath of the real path. Messages are left as they are.
void RedactWarningPaths(RevisionWarningObject& obj,
                        std::span<const uint8_t, 32> path_key) {
  for (auto& w : obj.warnings) w.path = RedactedWarningPath(path_key, w.path);
}

}  // namespace reduvoduvi::format
