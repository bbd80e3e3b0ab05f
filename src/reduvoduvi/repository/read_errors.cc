#include "reduvoduvi/repository/read_errors.h"

namespace reduvoduvi::repository {

const base::Error kErrRevisionNotFound = base::NewError(
    "reduvoduvi repository: revision not found", base::Category::kNotFound);
const base::Error kErrRevisionDeleted = base::NewError(
    "reduvoduvi repository: revision deleted", base::Category::kNotFound);
const base::Error kErrManifestNotFound = base::NewError(
    "reduvoduvi repository: manifest not found", base::Category::kCorrupt);
const base::Error kErrObjectGraphCorrupt = base::NewError(
    "reduvoduvi repository: object graph corrupt", base::Category::kCorrupt);
const base::Error kErrFileUnavailable =
    base::NewError("reduvoduvi repository: file unavailable",
                   base::Category::kInvalidArgument);
const base::Error kErrNoRepairSet =
    base::NewError("reduvoduvi repository: no repair set for data chunk",
                   base::Category::kNotFound);

}  // namespace reduvoduvi::repository
