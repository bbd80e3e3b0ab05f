/*
 * Opens the walker's source after refusing an empty root and filling in a missing read-error
 * handler.
 */
#include "zodoriduvi/indexer/fs_source.h"

#include <utility>

namespace zodoriduvi::indexer {

base::Result<std::unique_ptr<walker::FsSource>> NewFilesystemSource(
    const std::string& root, FilesystemSourceOptions options) {
  if (root.empty()) return base::Fail(base::NewError("scan root is empty"));
  if (!options.on_read_error) {
    options.on_read_error = [](const std::string&, const base::Error& err) {
      return err;
    };
  }
  // The cast passes on the base options; the derived type adds no fields to lose.
  return walker::FsSource::Open(
      root, static_cast<walker::FsSourceOptions&&>(std::move(options)));
}

}  // namespace zodoriduvi::indexer
