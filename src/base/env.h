// Env: the one seam between the program and the file system for durable
// writes.
//
// Three implementations: DefaultEnv() (POSIX), NewMemEnv() (in memory, for
// fast tests) and FaultEnv (base/fault_env.h: fails or drops chosen steps
// and simulates a power cut). Code that publishes files takes an Env* and
// never calls POSIX for those steps, so every publish protocol can be
// killed at every step in a unit test.
//
// Errors are the same PathError/LinkError values the POSIX calls give
// ("open /x: no such file or directory", "rename /a /b: file exists"), so
// base::IsNotExist and friends see through them. Errors planted by FaultEnv
// wrap kErrInjected.
//
// Thread safety: an Env may be used from any number of threads. A file
// object is used by one thread at a time.
#ifndef TESSARINE_BASE_ENV_H_
#define TESSARINE_BASE_ENV_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fileinfo.h"

namespace base {

// What every fault planted by FaultEnv wraps ("... : injected fault").
inline constexpr Sentinel kErrInjected{"injected fault", Category::kIO};

// A file open for writing, with a sticky first error: after any failed
// step every later Append, WriteAt, Seek, Size and Sync returns that first
// error again (a failed fsync is never retried into a page cache that can
// no longer be trusted). The destructor closes an open file and drops the
// close error; call Close() to see it.
class WritableFile {
 public:
  explicit WritableFile(std::string path) : path_(std::move(path)) {}
  virtual ~WritableFile() = default;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Writes at the current position and moves it past the data.
  Error Append(std::string_view data);
  // Writes at `offset`; the position does not move.
  Error WriteAt(std::string_view data, uint64_t offset);
  // Moves the position of the next Append (holes read as zero bytes).
  Error Seek(uint64_t offset);
  // The file's size now.
  Result<uint64_t> Size();
  // Makes the data written so far durable (fsync).
  Error Sync();
  // Asks the system to start writing [offset, offset + len) to the device
  // without waiting for it, so that a later Sync has less left to wait
  // for. Only a hint: it changes no content, makes nothing durable and
  // reports nothing; a closed or failed file ignores it.
  void StartWriteback(uint64_t offset, uint64_t len);
  // Releases the file. Returns the sticky error if there was one, else the
  // close error. A second call returns nil. Steps after Close fail with
  // "write P: file already closed".
  Error Close();

  const std::string& path() const { return path_; }
  // The first error of the file's life; nil when none.
  const Error& error() const { return err_; }

 protected:
  // The implementation's steps; called only while open and error-free.
  virtual Error DoAppend(std::string_view data) = 0;
  virtual Error DoWriteAt(std::string_view data, uint64_t offset) = 0;
  virtual Error DoSeek(uint64_t offset) = 0;
  virtual Result<uint64_t> DoSize() = 0;
  virtual Error DoSync() = 0;
  virtual void DoStartWriteback(uint64_t /*offset*/, uint64_t /*len*/) {}
  // Called once; must release the file whatever it returns.
  virtual Error DoClose() = 0;

 private:
  Error Check() const;
  Error Stick(Error e);

  std::string path_;
  Error err_;  // the first failure; every later step returns it
  bool closed_ = false;
};

// A file open for reading at any offset. Safe for concurrent ReadAt calls.
class RandomAccessFile {
 public:
  explicit RandomAccessFile(std::string path) : path_(std::move(path)) {}
  virtual ~RandomAccessFile() = default;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // Reads up to n bytes at `offset` into `buf`; fewer only at the end of
  // the file (0 at or past the end).
  virtual Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const = 0;
  virtual Result<uint64_t> Size() const = 0;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What Stat reports.
struct FileStat {
  uint64_t size = 0;
  FileMode mode = 0;     // type bits and permissions, as base::FileMode
  int64_t mtime_ns = 0;  // modification time, Unix nanoseconds
  bool IsDir() const { return FileModeIsDir(mode); }
  bool IsRegular() const { return FileModeIsRegular(mode); }
};

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Creates or truncates `path` (mode `perm` before the umask).
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(
      const std::string& path, uint32_t perm = 0666) = 0;
  // Creates a new file with mode exactly `perm`, whatever the umask; an
  // existing name fails with EEXIST ("open P: file exists").
  virtual Result<std::unique_ptr<WritableFile>> NewExclusiveFile(
      const std::string& path, uint32_t perm = 0600) = 0;
  virtual Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(
      const std::string& path) = 0;

  // Renames, replacing an existing `to` ("rename FROM TO: ...").
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Renames without replacing: an existing `to` fails with EEXIST.
  virtual Error RenameNoReplace(const std::string& from,
                                const std::string& to) = 0;
  // A hard link; never replaces `to` ("link FROM TO: ...").
  virtual Error Link(const std::string& from, const std::string& to) = 0;
  // Removes a file ("remove P: ...").
  virtual Error Remove(const std::string& path) = 0;
  // Creates one directory (mode `perm` before the umask).
  virtual Error Mkdir(const std::string& path, uint32_t perm = 0755) = 0;
  // Removes an empty directory.
  virtual Error RemoveDir(const std::string& path) = 0;
  // Makes the creates, renames, links and removes in `dir` durable
  // ("open DIR: ..." / "sync DIR: ...").
  virtual Error SyncDir(const std::string& dir) = 0;
  // Makes the data of an existing regular file durable, whoever wrote it
  // (a file written by a library with its own I/O, or one closed without
  // a sync): "open P: ..." / "sync P: ...".
  virtual Error SyncFile(const std::string& path) = 0;

  // The entries sorted by name bytes, without "." and "..".
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& dir) = 0;
  // Facts about `path`, following symbolic links ("stat P: ...").
  virtual Result<FileStat> Stat(const std::string& path) = 0;
};

// The POSIX environment; lives for the whole process.
Env* DefaultEnv();
// A new, empty in-memory file system holding the directories "/" and ".".
std::unique_ptr<Env> NewMemEnv();

// ---- helpers every caller shares ----

// The whole file.
Result<std::string> ReadFile(Env& env, const std::string& path);

// A new file named from `pattern` in `dir` (see base::CreateTemp: the last
// '*' becomes a random number, or one is appended), created with
// NewExclusiveFile and retried while the name is taken.
struct TempWritable {
  std::unique_ptr<WritableFile> file;
  std::string path;
};
Result<TempWritable> CreateTempFile(Env& env, const std::string& dir,
                                    std::string_view pattern,
                                    uint32_t perm = 0600);

// Replaces `path` with `data` so that a crash leaves the old content or the
// new, never a mix or nothing:
//   1. a temporary file ".<base>.tmp-<n>" beside `path`, mode exactly `perm`;
//   2. write `data`, fsync, close;
//   3. rename it over `path`;
//   4. fsync the directory.
// A failure in 1-3 removes the temporary file and leaves `path` as it was.
// A failure in 4 is returned: the new content is in place but may not
// survive a power cut.
Error WriteFileAtomic(Env& env, const std::string& path, std::string_view data,
                      uint32_t perm = 0600);

// Creates `dir` and its missing parents with `perm`. With `durable`, the
// parent of every directory it creates is synced, so a file published
// inside cannot lose its path in a power cut.
Error MkdirAll(Env& env, const std::string& dir, uint32_t perm = 0755,
               bool durable = false);

// Removes the regular files in `dir` whose names start with `prefix` and
// whose modification time is `min_age_ns` or more before `now_ns`: the
// temporary files of writers that were killed. Returns how many were
// removed; the first error stops the sweep. A missing `dir` is 0.
Result<int> RemoveStaleTemps(Env& env, const std::string& dir,
                             std::string_view prefix, int64_t min_age_ns,
                             int64_t now_ns);

}  // namespace base

#endif  // TESSARINE_BASE_ENV_H_
