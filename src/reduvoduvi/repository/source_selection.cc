/*
 * Decides which paths a backup run sees and which it passes over. A source wrapper narrows
 * directory listings to the selected roots, and a skipper then judges single paths by mount
 * policy, repository markers and the skip list, in that order. The policy is built beforehand from
 * the mount table and is only borrowed by the skipper, so it must outlive it. Paths are relative
 * to the source's root and are joined to it only where the policy or the disk is consulted.
 */
#include "reduvoduvi/repository/source_selection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/oserror.h"
#include "base/unique_fd.h"
#include "reduvoduvi/format/reader.h"
#include "reduvoduvi/repositorymarker/marker.h"
#include "reduvoduvi/workspace/workspace.h"

namespace reduvoduvi::repository {

namespace {

// Removes one leading "./" and turns the root into an empty view: "./a/b" gives "a/b", while "."
// and "./" give "". The result points into the argument and lives no longer than it.
std::string_view Normal(std::string_view p) {
  if (p.starts_with("./")) p.remove_prefix(2);
  if (p == ".") return {};
  return p;
}

// A root that ends in a slash gets no second one, so "/" and "etc" give "/etc"; the source root
// itself yields root unchanged.
std::string Join(const std::string& root, std::string_view path) {
  std::string_view p = Normal(path);
  if (p.empty()) return root;
  if (!root.empty() && root.back() == '/') return root + std::string(p);
  return root + "/" + std::string(p);
}

// One marker copy, read without following links and without blocking.
bool ValidMarkerCopy(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  constexpr off_t kCap = 64 << 10;
  if (st.st_size > kCap) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  base::UniqueFd file(fd);
  // The path may have been replaced since lstat, so type and size are checked again on the
  // descriptor that is actually read.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > kCap) {
    return false;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file can grow after fstat, so the cap is applied to the bytes received as well.
    if (data.size() > static_cast<size_t>(kCap)) return false;
  }
  base::Result<repositorymarker::Identity> id =
      repositorymarker::DecodeIdentity(data);
  return id.has_value() && repositorymarker::ValidateIdentity(*id).ok();
}

}  // namespace

// With root "a/b", "a/b/c" is inside but "a/bc" is not, because the character after the prefix
// must be a slash. With listing set, "a" counts too, since the walk has to pass through it. Only
// the path is normalised, so roots must be given without a leading "./" or a trailing slash.
bool SelectedRootsSource::Contains(std::string_view path, bool listing) const {
  std::string_view p = Normal(path);
  for (const std::string& root : roots_) {
    if (root == ".") return true;
    if (p == root || (p.size() > root.size() && p.starts_with(root) &&
                      p[root.size()] == '/')) {
      return true;
    }
    if (listing) {
      if (p.empty()) return true;
      if (root.size() > p.size() && std::string_view(root).starts_with(p) &&
          root[p.size()] == '/') {
        return true;
      }
    }
  }
  return false;
}

base::Error SelectedRootsSource::ListDirEntries(
    const base::Context& ctx, std::string_view dir,
    const capture::DirectoryEntryFunc& fn) {
  // A directory outside the selection reports success with no entries, not an error.
  if (!Contains(dir, true)) return {};
  return inner_->ListDirEntries(ctx, dir, [&](const capture::FileInfo& f) {
    // An entry left out returns the empty error, meaning success, while an error from fn is passed
    // on as it is.
    if (!Contains(f.path, true)) return base::Error();
    return fn(f);
  });
}

bool IsNestedRepositoryRoot(const std::string& dir) {
  for (const std::string& p : repositorymarker::IdentityPaths(dir)) {
    if (ValidMarkerCopy(p)) return true;
  }
  return false;
}

base::Result<SkipDecision> ShouldSkipStreamingPath(
    capture::DirectoryFileSource& source, std::string_view path, bool is_dir,
    const std::vector<std::string>& skip_list,
    const sourcepolicy::DockerOverlay2Policy* policy) {
  return StreamingPathSkipper(source, skip_list, policy).Decide(path, is_dir);
}

// Members are initialised in declaration order, so root_ must stay declared before filter_, which
// is built from it. A filter that fails to build is kept and reported by Decide.
StreamingPathSkipper::StreamingPathSkipper(
    capture::DirectoryFileSource& source,
    const std::vector<std::string>& skip_list,
    const sourcepolicy::DockerOverlay2Policy* policy)
    : root_(source.Root()),
      has_skip_list_(!skip_list.empty()),
      filter_(workspace::BackupPathFilter::New(root_.value_or(""), skip_list)),
      policy_(policy) {}

// The first test that matches wins, and only the policy test gives a reason. A filter error
// therefore surfaces only for paths that neither the policy nor a marker has already skipped, and
// not at all when the skip list is empty.
base::Result<SkipDecision> StreamingPathSkipper::Decide(std::string_view path,
                                                        bool is_dir) const {
  if (policy_ != nullptr && root_) {
    if (policy_->DecidePath(Join(*root_, path)) ==
        sourcepolicy::kDecisionSkipEphemeral) {
      return SkipDecision{true, std::string(features::kMountBoundary)};
    }
  }
  if (is_dir && root_ && IsNestedRepositoryRoot(Join(*root_, path))) {
    return SkipDecision{true, ""};
  }
  if (!has_skip_list_) return SkipDecision{};
  if (!filter_) return base::Fail(filter_.error());
  return SkipDecision{!filter_->Keeps(path), ""};
}

base::Result<std::optional<sourcepolicy::DockerOverlay2Policy>>
BuildDockerRawPolicy(capture::DirectoryFileSource& source,
                     const std::vector<features::Feature>& feats,
                     const Options& options) {
  std::optional<std::string> root = source.Root();
  if (!features::Contains(feats, features::kMountBoundary) || !root) {
    return std::optional<sourcepolicy::DockerOverlay2Policy>();
  }
  std::vector<sourcepolicy::Mount> mounts;
  // A mount table given in the options is used even if it is empty; /proc is read only when none
  // is given.
  if (options.docker_raw_mounts) {
    mounts = *options.docker_raw_mounts;
  } else {
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return base::Fail(
          base::NewPathError("open", "/proc/self/mountinfo", errno));
    }
    base::UniqueFd file(fd);
    // Retries reads interrupted by a signal and returns 0 at the end of the file, as read does. It
    // doesn't own the descriptor: file closes it, so the reader must not be used beyond this
    // block.
    class FdReader final : public format::Reader {
     public:
      explicit FdReader(int fd) : fd_(fd) {}
      base::Result<size_t> Read(std::span<uint8_t> out) override {
        for (;;) {
          ssize_t n = ::read(fd_, out.data(), out.size());
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) {
            return base::Fail(
                base::NewPathError("read", "/proc/self/mountinfo", errno));
          }
        }
      }

     private:
      int fd_;
    } reader(fd);
    base::Result<std::vector<sourcepolicy::Mount>> parsed =
        sourcepolicy::ParseMountInfo(reader);
    if (!parsed) return base::Fail(parsed.error());
    mounts = std::move(*parsed);
  }
  return std::optional<sourcepolicy::DockerOverlay2Policy>(
      sourcepolicy::DockerOverlay2Policy(*root, mounts));
}

std::shared_ptr<capture::DirectoryFileSource> ConfigureDirectorySourceFeatures(
    std::shared_ptr<capture::DirectoryFileSource> source,
    const std::vector<features::Feature>& feats) {
  // Without kXattr the other two features change nothing here; with it, their name and prefix
  // lists are set independently and can both apply.
  if (!features::Contains(feats, features::kXattr)) return source;
  capture::LocalFileSourceOptions opts;
  opts.read_xattrs = true;
  if (features::Contains(feats, features::kSecurityCapability)) {
    opts.xattr_allow_names = {std::string(features::kSecurityCapability)};
  }
  if (features::Contains(feats, features::kDockerOverlay2)) {
    opts.xattr_allow_prefixes = {"trusted.overlay."};
  }
  // When WithOptions returns null, the caller gets back the source it passed in, as it was.
  std::shared_ptr<capture::DirectoryFileSource> configured =
      source->WithOptions(opts);
  return configured ? configured : source;
}

}  // namespace reduvoduvi::repository
