// The restore engine: writes entries of one opened revision through a
// writer. RestoreFile restores one regular file, RestoreDir a directory
// and everything below it, ExportRevision the whole revision. Per-entry
// problems become warnings and the run goes on; metadata and read errors,
// the writer's create and write errors and cancellation end the run, which
// still returns what it counted so far. A run can be protected by a restore
// pin (Options::enable_restore_pin), released on every way out.
//
// The data preparation (PrepareFileData, PrepareDirData) reads the same
// content through the revision without writing anything, so that content
// that cannot be fetched shows up before a restore touches the target.
#ifndef TESSARINE_REDUVODUVI_RESTORE_ENGINE_H_
#define TESSARINE_REDUVODUVI_RESTORE_ENGINE_H_

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/repository/reader.h"
#include "reduvoduvi/restore/restore.h"

namespace reduvoduvi::restore {

// What a run gathered, with the error that ended it (nil on success).
struct [[nodiscard]] Outcome {
  Result result;
  base::Error error;
};

// `store` is only handed to the pin session.
Outcome RestoreFile(const base::Context& ctx, blobstore::BlobStore* store,
                    const repository::RevisionView& view,
                    std::shared_ptr<FileWriter> writer, std::string_view path,
                    const Options& opts);
// The empty path is the revision's root (not created itself).
Outcome RestoreDir(const base::Context& ctx, blobstore::BlobStore* store,
                   const repository::RevisionView& view,
                   std::shared_ptr<FileWriter> writer, std::string_view path,
                   const Options& opts);
Outcome ExportRevision(const base::Context& ctx, blobstore::BlobStore* store,
                       const repository::RevisionView& view,
                       std::shared_ptr<FileWriter> writer, const Options& opts);

// Of the options only ChunkSize and Progress are read.
Outcome PrepareFileData(const base::Context& ctx,
                        const repository::RevisionView& view,
                        std::string_view path, const Options& opts);
Outcome PrepareDirData(const base::Context& ctx,
                       const repository::RevisionView& view,
                       std::string_view path, const Options& opts);

}  // namespace reduvoduvi::restore

#endif  // TESSARINE_REDUVODUVI_RESTORE_ENGINE_H_
