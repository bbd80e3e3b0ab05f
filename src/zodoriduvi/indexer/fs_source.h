// The file-system directory source of index builds: the walker's source
// over a library root with the indexer's defaults. Symbolic links and
// entries that are neither files nor directories stay out of an index
// ("symlink", "special_file"), and an entry whose metadata cannot be read
// ends the listing unless on_read_error decides otherwise.
#ifndef TESSARINE_ZODORIDUVI_INDEXER_FS_SOURCE_H_
#define TESSARINE_ZODORIDUVI_INDEXER_FS_SOURCE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "walker/fs_source.h"

namespace zodoriduvi::indexer {

struct FilesystemSourceOptions : walker::FsSourceOptions {
  FilesystemSourceOptions() { include_special = false; }
};

// The source over `root`; an empty root fails with "scan root is empty".
base::Result<std::unique_ptr<walker::FsSource>> NewFilesystemSource(
    const std::string& root, FilesystemSourceOptions options);

}  // namespace zodoriduvi::indexer

#endif  // TESSARINE_ZODORIDUVI_INDEXER_FS_SOURCE_H_
