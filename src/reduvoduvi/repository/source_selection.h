// What a backup run looks at: the selected-roots source, the skip test of
// every walked path (running container file systems, nested repositories,
// workspaces and excluded paths), the overlay policy from the mount table
// and the extended-attribute settings from the enabled features.
#ifndef TESSARINE_REDUVODUVI_REPOSITORY_SOURCE_SELECTION_H_
#define TESSARINE_REDUVODUVI_REPOSITORY_SOURCE_SELECTION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/capture/file_info.h"
#include "reduvoduvi/features/features.h"
#include "reduvoduvi/repository/options.h"
#include "reduvoduvi/sourcepolicy/sourcepolicy.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::repository {

// Lists only the selected subtrees and the directories leading to them.
class SelectedRootsSource final : public capture::DirectoryFileSource {
 public:
  SelectedRootsSource(std::shared_ptr<capture::DirectoryFileSource> inner,
                      std::vector<std::string> roots)
      : inner_(std::move(inner)), roots_(std::move(roots)) {}
  base::Error ListDirEntries(const base::Context& ctx, std::string_view dir,
                             const capture::DirectoryEntryFunc& fn) override;
  base::Result<std::unique_ptr<format::ReadCloser>> Open(
      const base::Context& ctx, std::string_view path) override {
    return inner_->Open(ctx, path);
  }
  base::Result<capture::FileInfo> Stat(const base::Context& ctx,
                                       std::string_view path) override {
    return inner_->Stat(ctx, path);
  }
  std::optional<std::string> Root() const override { return inner_->Root(); }
  bool Contains(std::string_view path, bool listing) const;

 private:
  std::shared_ptr<capture::DirectoryFileSource> inner_;
  std::vector<std::string> roots_;
};

// Whether dir holds a backup repository's identity marker. Each copy is
// looked at without following links and read O_NOFOLLOW | O_NONBLOCK with a
// 64 KiB cap: a link, FIFO, unreadable, oversized or invalid marker means
// "not a repository", so a planted marker can neither hang nor fail a run.
bool IsNestedRepositoryRoot(const std::string& dir);

struct SkipDecision {
  bool skip = false;
  std::string reason;  // a feature name, or empty
};

base::Result<SkipDecision> ShouldSkipStreamingPath(
    capture::DirectoryFileSource& source, std::string_view path, bool is_dir,
    const std::vector<std::string>& skip_list,
    const sourcepolicy::DockerOverlay2Policy* policy);

// ShouldSkipStreamingPath for one walk: the source's root and the skip
// list are resolved once instead of for every entry; the decisions and
// errors are the same.
class StreamingPathSkipper {
 public:
  StreamingPathSkipper(capture::DirectoryFileSource& source,
                       const std::vector<std::string>& skip_list,
                       const sourcepolicy::DockerOverlay2Policy* policy);
  base::Result<SkipDecision> Decide(std::string_view path, bool is_dir) const;

 private:
  std::optional<std::string> root_;
  bool has_skip_list_;
  base::Result<workspace::BackupPathFilter> filter_;
  const sourcepolicy::DockerOverlay2Policy* policy_;
};

// Only with "mountBoundary" among the features and a source that tells its
// root; the mount table is the options' or /proc/self/mountinfo.
base::Result<std::optional<sourcepolicy::DockerOverlay2Policy>>
BuildDockerRawPolicy(capture::DirectoryFileSource& source,
                     const std::vector<features::Feature>& features,
                     const Options& options);

std::shared_ptr<capture::DirectoryFileSource> ConfigureDirectorySourceFeatures(
    std::shared_ptr<capture::DirectoryFileSource> source,
    const std::vector<features::Feature>& features);

}  // namespace reduvoduvi::repository

#endif  // TESSARINE_REDUVODUVI_REPOSITORY_SOURCE_SELECTION_H_
