// The index store's file-system routines, shared by every component that
// keeps state on disk: canonical paths, lexical containment, directory
// identity, flock lock files with polling, and atomically replaced JSON
// state files. They keep no process state and may run on any thread.
#ifndef TESSARINE_ZODORIDUVI_CLISTORE_ROUTINES_H_
#define TESSARINE_ZODORIDUVI_CLISTORE_ROUTINES_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace zodoriduvi::clistore {

// Fixed errors of the index store; callers test for them through wrapping.
inline constexpr base::Sentinel kErrIndexLocked{"index locked",
                                                base::Category::kUnavailable};
inline constexpr base::Sentinel kErrLibraryConflict{
    "library conflict", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrNotStore{"not an vevezuza-cli store",
                                             base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrRootIdentityChanged{
    "root identity changed", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrNotIndexed{"not indexed",
                                               base::Category::kNotFound};
inline constexpr base::Sentinel kErrIndexCorrupt{"index corrupt",
                                                 base::Category::kCorrupt};

// What tells one state of a file from another without reading it: the
// inode, its size and its change times. A file replaced by a rename (as
// every store file is written) gets another inode or change time.
struct FileVersion {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the file `path` names (following links); the stat error.
base::Result<FileVersion> VersionOf(const std::string& path);

// The absolute, symlink-resolved, cleaned form of `path`, also when its last
// components do not exist yet: the longest prefix that resolves is resolved
// and the missing tail is appended unresolved. A failure other than "does not
// exist" (permission denied, not a directory) is returned.
base::Result<std::string> Canonical(std::string_view path);

// Whether `path` equals `root` or lies below it, decided lexically: "/a/..b"
// is inside "/a", "/ab" is not. Callers pass canonical paths.
bool Contains(std::string_view root, std::string_view path);

// "unix:<dev>:<ino>" of the directory at `path` (links followed). A
// non-directory fails with "source is not a directory: <path>".
base::Result<std::string> FileIdentity(const std::string& path);

// Compares the live identity of `path` with the recorded one: a FileIdentity
// failure unchanged, kErrRootIdentityChanged when they differ.
base::Error ValidateRoot(const std::string& path,
                         std::string_view root_identity);

// Allocated bytes of an entry (512-byte blocks); nullopt when unknown.
std::optional<uint64_t> MetadataAllocation(const struct stat& st);

// Whether a held lock is waited for, and at most how long (no limit when
// not positive). The zero value fails at once when the lock is held.
struct LockOptions {
  bool wait = false;
  std::chrono::nanoseconds timeout{0};
};

// A held flock lock. The lock belongs to the open file description, so two
// acquisitions of one file in one process conflict like two processes, and
// it lasts exactly as long as the file stays open. The lock file stays on
// disk after release. A default Lock is absent; Close is safe on it.
class [[nodiscard]] Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock still held, dropping a close failure.
  ~Lock();

  // Releases the lock; a second call does nothing and succeeds.
  base::Error Close();
  bool held() const { return fd_ >= 0; }
  // The open descriptor that carries the lock (-1 when absent).
  int fd() const { return fd_; }

 private:
  friend base::Result<Lock> Acquire(const base::Context&, const std::string&,
                                    bool, bool, bool, std::chrono::nanoseconds);
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The writer lock and build slot that one build holds.
struct BuildLock {
  Lock writer;
  Lock slot;
  // Releases the slot, then the writer, even when the first fails; the
  // failures are joined.
  base::Error Close();
};

// The lock primitive: opens `path` (read-write, created 0600, with `create`;
// read-only and never created otherwise; an open failure is returned
// unchanged), then tries a non-blocking flock at once and, when held and
// `wait` is set, every 20 ms until `timeout` (when positive) has passed since
// the open, or the scope ends. A held lock gives kErrIndexLocked; an ended
// scope gives its own error without an attempt.
base::Result<Lock> Acquire(const base::Context& ctx, const std::string& path,
                           bool shared, bool create, bool wait,
                           std::chrono::nanoseconds timeout);

// Exclusive lock; creates the lock file (0600) when missing.
base::Result<Lock> LockFile(const base::Context& ctx, const std::string& path,
                            const LockOptions& options);
// Shared lock; the lock file must exist.
base::Result<Lock> ReadLockFile(const base::Context& ctx,
                                const std::string& path,
                                const LockOptions& options);

// Replaces the file at `path` with `data`: a temporary ".publish-<random>"
// in the same directory (created exclusively, mode 0600 whatever the umask),
// write, fsync, close, rename over `path`, directory fsync. Every failure
// removes the temporary file and leaves the old file untouched, except a
// failure of the final directory sync, reported after the new content is in
// place. Every step goes through `env`. Without `sync_dir` the rename is
// not made durable: after a crash the old content may come back, for
// callers to whom that is as good (progress notes between durable writes).
base::Error AtomicWrite(const std::string& path, std::string_view data,
                        base::Env& env = *base::DefaultEnv(),
                        bool sync_dir = true);

// AtomicWrite for a file inside a tree that its caller syncs whole before
// publishing it (a staging directory): the same temporary file and rename,
// neither synced here.
base::Error StagedWrite(const std::string& path, std::string_view data,
                        base::Env& env);

// AtomicWrite of the compact JSON of `value` (HTML-safe escaping, declared
// field order) followed by one newline.
template <typename T>
base::Error AtomicJSON(const std::string& path, const T& value,
                       base::Env& env = *base::DefaultEnv()) {
  base::Result<std::string> data = base::MarshalJson(value);
  if (!data) return data.error();
  data->push_back('\n');
  return AtomicWrite(path, *data, env);
}

// The first `cap` bytes of the file (all of a shorter one); the open error
// unchanged. With `identity` set, also the identity of the file read.
base::Result<std::string> ReadFilePrefix(const std::string& path, size_t cap,
                                         FileVersion* identity = nullptr);

// Removes `path` and everything below it without leaving its mount: a
// directory mounted inside the tree (a bind mount of user data, say) is
// never entered, and the removal fails there with the rmdir error. Links
// are removed, never followed. A missing path is success.
base::Error RemoveTree(const std::string& path);

}  // namespace zodoriduvi::clistore

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_ROUTINES_H_
