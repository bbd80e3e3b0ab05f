// Directory sizes: the recursive byte total of every directory, summed while
// the build walks in path order, sorted into item order through runs and
// stored in space.dirsize.v2.bin (16-byte records: item index, total).
//
// A total counts the walked size of every non-directory below the
// directory, at any depth (a hard-linked file once per link); directory
// entries add nothing of their own. The root has no record.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_DIRSIZE_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_DIRSIZE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/coldv2file/extsort.h"
#include "zodoriduvi/coldv2file/primary.h"

namespace zodoriduvi::coldv2file {

struct SpaceDirSizeBuildOptions {
  uint64_t run_record_limit = 0;  // run size; 0 means 65536
};

// The open directories of a build, each with its running total; also the
// primary writer's parent table while directory sizes are built.
class DirectoryTotals final : public ParentTable {
 public:
  using EmitFn = std::function<base::Error(const FixedRecord&)>;
  // Holds the root's total (under the empty path) from the start.
  explicit DirectoryTotals(EmitFn emit);
  DirectoryTotals(const DirectoryTotals&) = delete;
  DirectoryTotals& operator=(const DirectoryTotals&) = delete;

  base::Error Add(uint64_t index, std::string_view path, Kind kind,
                  uint64_t size) override;
  // At a directory's end event (the root's carries the empty path): emits
  // its total (never the root's) after completing its open subdirectories,
  // and adds it to its parent's.
  base::Error Complete(std::string_view path);
  std::optional<int64_t> NameOffset(std::string_view dir) const override;
  void SetNameOffset(std::string_view dir, int64_t offset) override;
  size_t Held() const override { return dirs_.size(); }

 private:
  struct Total {
    uint64_t index = 0;
    uint64_t size = 0;
    int64_t name_offset = 0;
    std::vector<std::string> children;
  };
  // The total of `dir`, or null. Entries come in runs of one parent, each
  // asked for its parent's name offset and then added to its total: the
  // last directory found is kept (map nodes stay put until erased).
  Total* Find(std::string_view dir) const;
  StringMap<Total> dirs_;
  mutable std::string last_dir_;
  mutable Total* last_ = nullptr;
  EmitFn emit_;
};

// Writes space.dirsize.v2.bin from the runs (synced).
base::Error WriteSpaceDirSizeFile(const std::string& dir,
                                  const std::vector<FixedRun>& runs,
                                  base::Env* env = base::DefaultEnv(),
                                  UnsyncedFiles* defer = nullptr);

class SpaceDirSizeReader {
 public:
  static base::Result<std::unique_ptr<SpaceDirSizeReader>> Open(
      const std::string& dir);
  // The stored total of a directory item: (size, found).
  base::Result<std::pair<uint64_t, bool>> Size(uint64_t item_index) const;
  // Marks the reader closed once; a second call returns nothing.
  base::Error Close();
  uint64_t count() const { return count_; }

 private:
  SpaceDirSizeReader() = default;
  std::unique_ptr<InputFile> file_;
  uint64_t count_ = 0;
  std::atomic<bool> closed_{false};
};

// A listing whose directory entries carry their stored totals.
class SpaceDirSizeListSource final : public DirEntrySource {
 public:
  SpaceDirSizeListSource(std::unique_ptr<DirEntrySource> source,
                         const SpaceDirSizeReader* sizes)
      : source_(std::move(source)), sizes_(sizes) {}
  base::Error Close() override { return source_->Close(); }
  base::Result<bool> Next(DirEntry* out) override;

 private:
  std::unique_ptr<DirEntrySource> source_;
  const SpaceDirSizeReader* sizes_;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_DIRSIZE_H_
