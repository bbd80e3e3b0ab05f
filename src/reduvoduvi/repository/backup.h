// One whole backup run: walks a source in path order, captures each regular
// file into content-defined chunks that are encrypted and stored, writes
// the revision's metadata, manifest, warnings and prepare record, verifies
// what it stored, keeps its lease renewed, wins the election among
// concurrent writers, publishes the revision and releases the lease.
//
// Everything written is a new content-addressed object; a run never
// overwrites or deletes anything. A failed run leaves what it stored,
// referenced by an active prepare record at most, for the collector.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_BACKUP_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_BACKUP_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/repository/options.h"

namespace reduvoduvi::repository {

// "reduvoduvi repository: nil directory source"
extern const base::Sentinel kErrNilDirectorySource;
// "reduvoduvi repository: nil store"
extern const base::Sentinel kErrNilStore;
// "reduvoduvi repository: nothing to back up: every root is excluded"
extern const base::Sentinel kErrNothingToBackUp;

// The roots a run walks: ["."] for none or when any is "." (or ""); else
// the directory entry keys in path order v1 with nested roots dropped.
base::Result<std::vector<std::string>> CanonicalStreamingRoots(
    const std::vector<std::string>& roots);

// REDUVODUVI_PUT_VERIFY_MODE: 1 "1"/"safe"/"strict", 3 "3"/"off"/"none"/
// "unsafe", 2 otherwise (blanks trimmed, case folded).
uint8_t CurrentPutVerifyMode();
uint8_t ParsePutVerifyMode(std::string_view text);

// The run. roots are relative to the source ("." or none: all of it).
base::Result<Result> BackupSourceRoots(
    const base::Context& ctx, blobstore::BlobStore* store,
    std::shared_ptr<capture::DirectoryFileSource> source,
    const std::vector<std::string>& roots, const Options& options);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_BACKUP_H_
