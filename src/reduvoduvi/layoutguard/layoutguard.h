// The guard against unsafe repository layouts: a repository may not lie
// inside another repository or contain one, and a backup source may not
// overlap its repository. InspectLocal looks around a local root for other
// repositories' identity markers; CompareLocalRoots / CompareRemoteRoots say
// how two roots stand to each other. A refusal is an UnsafeLayoutError that
// carries the report.
#ifndef TESSARINE_REDUVODUVI_LAYOUTGUARD_LAYOUTGUARD_H_
#define TESSARINE_REDUVODUVI_LAYOUTGUARD_LAYOUTGUARD_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class JsonWriter;
}

namespace reduvoduvi::layoutguard {

using Status = std::string;  // "safe", "unsafe", "unknown"
inline constexpr char kStatusSafe[] = "safe";
inline constexpr char kStatusUnsafe[] = "unsafe";
inline constexpr char kStatusUnknown[] = "unknown";

using Relation = std::string;  // of A to B
inline constexpr char kRelationSame[] = "same";
inline constexpr char kRelationAncestor[] =
    "ancestor";  // A strictly contains B
inline constexpr char kRelationDescendant[] =
    "descendant";  // A lies strictly inside B
inline constexpr char kRelationDisjoint[] = "disjoint";
inline constexpr char kRelationUnknown[] = "unknown";

using VerificationScope = std::string;
inline constexpr char kScopeLocalComplete[] = "local-complete";
inline constexpr char kScopeConfiguredTargetsOnly[] = "configured-targets-only";
inline constexpr char kScopeTransportBounded[] = "transport-bounded";

struct Conflict {
  std::string path;                // "path": directory holding the other marker
  std::string repository_id;       // "repositoryID"
  layoutguard::Relation relation;  // "relation": of the inspected root to it
  bool operator==(const Conflict&) const = default;
};

struct Report {
  Status layout_status;             // "layoutStatus"
  layoutguard::Relation relation;   // "relation"
  VerificationScope verification;   // "verificationScope"
  bool read_allowed = false;        // "readAllowed"
  bool write_allowed = false;       // "writeAllowed"
  std::string root;                 // "root"
  std::string repository_id;        // "repositoryID", omitted when empty
  std::vector<Conflict> conflicts;  // "conflicts", omitted when empty
  bool operator==(const Report&) const = default;

  // "layoutStatus", "relation", "verificationScope", "readAllowed",
  // "writeAllowed" always; "repositoryID" when set;
  // "conflictingRepositoryID" (the first conflict's) when any.
  std::map<std::string, std::string> ErrorDetails() const;
};
void WriteJson(base::JsonWriter& w, const Conflict& c);
void WriteJson(base::JsonWriter& w, const Report& r);

// "reduvoduvi: unsafe repository layout"; every UnsafeLayoutError matches it.
extern const base::Sentinel kErrUnsafeRepositoryLayout;

// Its text: "reduvoduvi: unsafe repository layout: <relation>".
class UnsafeLayoutError final : public base::ErrorRep {
 public:
  explicit UnsafeLayoutError(Report r) : report_(std::move(r)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override {
    return {kErrUnsafeRepositoryLayout};
  }
  const Report& report() const { return report_; }

 private:
  Report report_;
};

// The refusal that carries `report`; decides nothing itself.
base::Error Blocked(const Report& report);

// Inspects a local root. On error the report has the unknown shape (status
// and relation "unknown", reading allowed, writing not).
struct InspectResult {
  Report report;
  base::Error err;
};
InspectResult InspectLocal(const std::string& root);

struct RelationResult {
  Relation relation;
  bool comparable = false;  // remote comparison only
  base::Error err;
};
RelationResult CompareLocalRoots(const std::string& lhs,
                                 const std::string& rhs);
// Targets "sftp://user@host[:port]/path", "webdav+http://host/path",
// "webdav+https://host/path". Purely textual; nothing is contacted.
RelationResult CompareRemoteRoots(std::string_view lhs, std::string_view rhs);

// A parsed remote target: scheme (lower case), authority ("user@host:port"
// with the default port filled in), cleaned absolute path.
struct RemoteRoot {
  std::string scheme, authority, path;
};
base::Result<RemoteRoot> ParseRemoteRoot(std::string_view target);

}  // namespace reduvoduvi::layoutguard

#endif  // TESSARINE_REDUVODUVI_LAYOUTGUARD_LAYOUTGUARD_H_
