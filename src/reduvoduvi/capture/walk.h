// The ordered walk of a backup source: one callback per node, in the path
// order (a directory's non-directories by name, then its directories by
// name, then each subdirectory's contents in turn), with memory bounded per
// directory. A directory with more entries than the budget is spilled to
// sorted run files ("reduvoduvi-walk-run-<pid>-<random>.jsonl" in TMPDIR)
// and merged back; no run file outlives its directory's walk.
//
// Everything runs in the caller's task; nothing here starts a task.
#ifndef TESSARINE_REDUVODUVI_CAPTURE_WALK_H_
#define TESSARINE_REDUVODUVI_CAPTURE_WALK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/capture/file_info.h"

namespace reduvoduvi::capture {

using EntryCallback =
    std::function<base::Error(const base::Context&, const FileInfo&)>;
using DirectorySpillReadyHook = std::function<base::Error(
    const base::Context&, std::string_view dir, int64_t count)>;

struct DirectoryBufferOptions {
  int64_t memory_budget_entries = 0;  // 0 or less: never spill
  DirectorySpillReadyHook spill_ready_hook;
};

enum class DirectoryRunKind : uint8_t { kFiles = 1, kDirs = 2 };

struct DirectoryRun {
  DirectoryRunKind kind;
  std::string path;
};

class DirectoryBuffer {
 public:
  DirectoryBuffer(std::string dir, DirectoryBufferOptions options);
  ~DirectoryBuffer();  // deletes the run files
  DirectoryBuffer(const DirectoryBuffer&) = delete;
  DirectoryBuffer& operator=(const DirectoryBuffer&) = delete;

  base::Error Add(const base::Context& ctx, FileInfo entry);
  std::vector<FileInfo>& Files() { return files_; }
  std::vector<FileInfo>& Dirs() { return dirs_; }
  int64_t Len() const {
    return static_cast<int64_t>(files_.size() + dirs_.size());
  }
  int64_t SpillCount() const { return static_cast<int64_t>(runs_.size()); }
  using EntryFunc = std::function<base::Error(const FileInfo&)>;
  base::Error ForEachFile(const base::Context& ctx, const EntryFunc& fn);
  base::Error ForEachDir(const base::Context& ctx, const EntryFunc& fn);
  // Deletes every run file; a missing one is no error, others are joined.
  base::Error Close();

 private:
  base::Error Spill(const base::Context& ctx);
  base::Error ForEach(const base::Context& ctx, DirectoryRunKind kind,
                      const EntryFunc& fn);
  base::Error CompactRuns(const base::Context& ctx, DirectoryRunKind kind);

  std::string dir_;
  DirectoryBufferOptions opts_;
  std::vector<FileInfo> files_;
  std::vector<FileInfo> dirs_;
  std::vector<DirectoryRun> runs_;
  bool hook_fired_ = false;
};

class DirectorySorter {
 public:
  virtual ~DirectorySorter() = default;
  virtual base::Error SortDirectory(const base::Context& ctx,
                                    std::string_view dir,
                                    DirectoryBuffer& buffer) = 0;
};

class DirectorySorterFunc final : public DirectorySorter {
 public:
  using Fn = std::function<base::Error(const base::Context&, std::string_view,
                                       DirectoryBuffer&)>;
  explicit DirectorySorterFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Error SortDirectory(const base::Context& ctx, std::string_view dir,
                            DirectoryBuffer& buffer) override {
    return fn_(ctx, dir, buffer);
  }

 private:
  Fn fn_;
};

// Sorts Files() and Dirs() by the path order.
base::Error DefaultSortDirectory(const base::Context& ctx, std::string_view dir,
                                 DirectoryBuffer& buffer);

// Walks `root` ("" is ".") below it; the root itself is not reported.
// sorter may be null (the default sorter).
base::Error WalkOrderedWithOptions(const base::Context& ctx,
                                   DirectoryFileSource& source,
                                   std::string_view root,
                                   const EntryCallback& callback,
                                   const DirectoryBufferOptions& options,
                                   DirectorySorter* sorter);

// The path order of two entries (directory when is_dir).
int CompareEntries(const FileInfo& a, const FileInfo& b);

// One run record (JSON, no newline) and back. Text that is not valid UTF-8
// and unset times travel in extra members after the fixed ones, so both
// come back exactly.
std::string EncodeRunRecord(const FileInfo& info);
base::Result<FileInfo> DecodeRunRecord(std::string_view line);

// The temporary directory of run files: TMPDIR, else /tmp.
std::string RunFileDir();
// Deletes run files of processes that no longer exist.
void RemoveStaleRunFiles();

}  // namespace reduvoduvi::capture

#endif  // TESSARINE_REDUVODUVI_CAPTURE_WALK_H_
