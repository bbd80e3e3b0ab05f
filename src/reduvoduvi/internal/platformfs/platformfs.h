// File-system steps of the backup repository's local store and of the
// layers that write files durably: directory sync, exclusive temporary
// files, publishing by hard link (or by a rename that refuses to replace),
// byte comparison of files, and sorted directory reads. Every step goes
// through a base::Env (the POSIX one unless a test passes another). Errors
// are base PathErrors/LinkErrors that keep the errno ("open /x: no such file
// or directory"), so base::IsNotExist and friends see through them.
#ifndef TESSARINE_REDUVODUVI_INTERNAL_PLATFORMFS_PLATFORMFS_H_
#define TESSARINE_REDUVODUVI_INTERNAL_PLATFORMFS_PLATFORMFS_H_

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace reduvoduvi::internal::platformfs {

// The directory part of `p` as written, not cleaned (unlike base::PathDir):
// "a/b/c" -> "a/b", "c" -> ".", "/c" -> "/". The directory to sync after
// creating or publishing `p`.
std::string ParentDir(const std::string& p);

// "reduvoduvi: directory sync requires a directory" for a non-directory,
// else the env's directory sync ("open P: ..." / "sync P: ...").
extern const base::Sentinel kErrSyncNotDirectory;
base::Error SyncDir(const std::string& path,
                    base::Env* env = base::DefaultEnv());

// Creates `dir` and missing parents with `perm`. Each directory it creates
// is made durable by syncing its parent, so an object published inside
// cannot lose its path in a power cut.
base::Error MkdirAllDurable(const std::string& dir, mode_t perm = 0755,
                            base::Env* env = base::DefaultEnv());

inline constexpr std::string_view kTempPrefix = ".tmp-";
// A new file "<dir>/.tmp-<random decimal>", exclusive, mode 0600 exactly.
base::Result<base::TempWritable> CreateTempFile(
    const std::string& dir, base::Env* env = base::DefaultEnv());

// Hard-links `from` to `to` (never replaces `to`). `fn`, when set, replaces
// the env's link so tests can play a file system without hard links.
using LinkFunc = int (*)(const char* from, const char* to);
base::Error Link(const std::string& from, const std::string& to,
                 LinkFunc fn = nullptr, base::Env* env = base::DefaultEnv());
// Whether a link error means the file system refuses hard links:
// EACCES, EPERM or EOPNOTSUPP.
bool LinkRefused(const base::Error& err);

// Renames `from` to `to` without replacing an existing `to` (EEXIST when
// `to` exists).
base::Error RenameNoReplace(const std::string& from, const std::string& to,
                            base::Env* env = base::DefaultEnv());

// Whether the two files hold the same bytes (sizes first, then 32 KiB
// blocks side by side).
base::Result<bool> SameContent(const std::string& a, const std::string& b,
                               base::Env* env = base::DefaultEnv());
// Whether the file holds exactly `data`. Missing: a not-exist error.
base::Result<bool> FileEquals(const std::string& path,
                              std::span<const uint8_t> data,
                              base::Env* env = base::DefaultEnv());

// Reads the whole file.
base::Result<std::vector<uint8_t>> ReadWholeFile(
    const std::string& path, base::Env* env = base::DefaultEnv());

struct Entry {
  std::string name;
  bool is_dir = false;  // from lstat: symbolic links are never directories
  bool is_regular = false;
};
// The entries of a directory sorted by name bytes, without "." and "..".
base::Result<std::vector<Entry>> ReadDirSorted(
    const std::string& path, base::Env* env = base::DefaultEnv());

}  // namespace reduvoduvi::internal::platformfs

#endif  // TESSARINE_REDUVODUVI_INTERNAL_PLATFORMFS_PLATFORMFS_H_
