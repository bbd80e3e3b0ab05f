// Fuzz support: a baseline set of named files, made once per process in a
// temporary directory that is removed at exit; each fuzz input replaces one
// of them (its first byte picks which) before the target reads them all.
#ifndef TESSARINE_BASE_FILE_SET_FUZZ_FOR_TESTING_H_
#define TESSARINE_BASE_FILE_SET_FUZZ_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"

namespace base::fuzzing {

struct FileSet {
  std::string root;  // the temporary directory
  std::string dir;   // where the files are written: root + "/" + subdir
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

namespace internal {
inline std::string& RootToRemove() {
  static std::string root;
  return root;
}
}  // namespace internal

// Makes the temporary directory (named from `pattern`), then `fill` puts the
// baseline files into set.files (and may write them into set.dir). With
// TESS_FUZZ_SEED_DIR=dir set, one seed per file is written there: the
// file's index byte, then its bytes unchanged (how the corpora were made).
// One set per process; it lives until exit.
inline const FileSet& MakeFileSet(std::string_view pattern,
                                  std::string_view subdir,
                                  const std::function<void(FileSet&)>& fill) {
  auto* set = new FileSet;
  set->root = MkdirTemp("", pattern).value();
  set->dir = set->root + "/" + std::string(subdir);
  internal::RootToRemove() = set->root;
  std::atexit([] { IgnoreError(RemoveAll(internal::RootToRemove())); });
  fill(*set);
  if (const char* seeds = std::getenv("TESS_FUZZ_SEED_DIR")) {
    for (size_t i = 0; i < set->files.size(); ++i) {
      IgnoreError(WriteFile(
          std::string(seeds) + "/" + set->files[i].first,
          std::string(1, static_cast<char>(i)) + set->files[i].second));
    }
  }
  return *set;
}

// Writes every file of `set` into set.dir, the one that the input's first
// byte picks holding the rest of the input instead. False (nothing written)
// for an empty input.
inline bool WriteFuzzedFiles(const FileSet& set, const uint8_t* data,
                             size_t size) {
  if (size == 0) return false;
  const size_t pick = data[0] % set.files.size();
  for (size_t i = 0; i < set.files.size(); ++i) {
    std::string_view content = set.files[i].second;
    if (i == pick) {
      content = {reinterpret_cast<const char*>(data) + 1, size - 1};
    }
    IgnoreError(WriteFile(set.dir + "/" + set.files[i].first, content));
  }
  return true;
}

}  // namespace base::fuzzing

#endif  // TESSARINE_BASE_FILE_SET_FUZZ_FOR_TESTING_H_
