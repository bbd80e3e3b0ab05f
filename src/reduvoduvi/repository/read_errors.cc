/*
 * Defines the read side's error values as compile-time constants, which have external linkage only
 * because the included header first declares them extern.
 */
#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::repository {

constexpr base::Sentinel kErrRevisionNotFound{
    "reduvoduvi repository: revision not found", base::Category::kNotFound};
// Shares kNotFound with kErrRevisionNotFound, so the category alone cannot tell a deleted revision
// from an absent one.
constexpr base::Sentinel kErrRevisionDeleted{
    "reduvoduvi repository: revision deleted", base::Category::kNotFound};
// Unlike the other "not found" values here, this one counts as corruption, not absence.
constexpr base::Sentinel kErrManifestNotFound{
    "reduvoduvi repository: manifest not found", base::Category::kCorrupt};
constexpr base::Sentinel kErrObjectGraphCorrupt{
    "reduvoduvi repository: object graph corrupt", base::Category::kCorrupt};
constexpr base::Sentinel kErrFileUnavailable{
    "reduvoduvi repository: file unavailable",
    base::Category::kInvalidArgument};
constexpr base::Sentinel kErrNoRepairSet{
    "reduvoduvi repository: no repair set for data chunk",
    base::Category::kNotFound};

}  // namespace reduvoduvi::repository
