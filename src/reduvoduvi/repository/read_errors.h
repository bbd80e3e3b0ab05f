// Fixed error values of the repository's read side: opening revisions and
// reading their files. Returned bare or wrapped ("<text>: <detail>"); test
// with base::Is.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_READ_ERRORS_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_READ_ERRORS_H_

#include "base/error.h"

namespace reduvoduvi::repository {

// "reduvoduvi repository: revision not found"
extern const base::Sentinel kErrRevisionNotFound;
// "reduvoduvi repository: revision deleted"
extern const base::Sentinel kErrRevisionDeleted;
// "reduvoduvi repository: manifest not found"
extern const base::Sentinel kErrManifestNotFound;
// "reduvoduvi repository: object graph corrupt"
extern const base::Sentinel kErrObjectGraphCorrupt;
// "reduvoduvi repository: file unavailable"
extern const base::Sentinel kErrFileUnavailable;
// "reduvoduvi repository: no repair set for data chunk"
extern const base::Sentinel kErrNoRepairSet;

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_READ_ERRORS_H_
