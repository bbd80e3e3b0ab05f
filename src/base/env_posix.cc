// The POSIX Env. errno becomes a PathError/LinkError here and nowhere else
// on the write path; EINTR is retried.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/env.h"
#include "base/oserror.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// Keeps its own append position and writes with pwrite, so the kernel's file offset plays no part
// and a positional write cannot disturb the next append.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path)
      : WritableFile(std::move(path)), fd_(std::move(fd)) {}

 protected:
  Error DoAppend(std::string_view data) override {
    // pos_ moves only once the whole piece is written. After an error some bytes may already be in
    // the file, but a repeated append starts at the same place and overwrites them.
    if (Error e = DoWriteAt(data, pos_)) return e;
    pos_ += data.size();
    return {};
  }
  // Loops because pwrite may take less than it was given: if 4 of 10 bytes go out, the next round
  // sends the remaining 6 at offset + 4. Empty data returns success without a system call.
  Error DoWriteAt(std::string_view data, uint64_t offset) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(),
                           static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return NewPathError("write", path(), errno);
      }
      // A write that takes nothing would otherwise spin forever.
      if (n == 0) return NewPathError("write", path(), kErrShortWrite);
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }
  // No lseek is needed, as pwrite is handed its offset each time.
  Error DoSeek(uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  Result<uint64_t> DoSize() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
      return Fail(NewPathError("stat", path(), errno));
    }
    return static_cast<uint64_t>(st.st_size);
  }
  Error DoSync() override {
    if (::fsync(fd_.get()) != 0) return NewPathError("sync", path(), errno);
    return {};
  }
  // Starts write-out without waiting for it and without covering file metadata, so it is a head
  // start for DoSync and not a replacement.
  void DoStartWriteback(uint64_t offset, uint64_t len) override {
    // Queues the pages for writing and returns; a failure here only means
    // the later fsync does the work, and that fsync reports any error.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset),
                            static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
  }
  // Closing explicitly lets the error reach the caller, which a destructor could not do. There is
  // no retry loop: on Linux the descriptor is released even when close reports EINTR, and a second
  // close could hit a number another thread has just received.
  Error DoClose() override {
    if (fd_.Close() != 0) return NewPathError("close", path(), errno);
    return {};
  }

 private:
  UniqueFd fd_;
  uint64_t pos_ = 0;  // where the next Append lands
};

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(UniqueFd fd, std::string path)
      : RandomAccessFile(std::move(path)), fd_(std::move(fd)) {}

  // Keeps reading until n bytes are in or the file ends, so a count below n means end of file.
  // Asking for 8 bytes at offset 12 of a 15-byte file gets 3, then 0, and returns 3. An error
  // after a partial read discards the count. pread uses no shared position, so concurrent calls on
  // one object do not interfere.
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_.get(), p + got, n - got,
                          static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(NewPathError("read", path(), errno));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  Result<uint64_t> Size() const override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) {
      return Fail(NewPathError("stat", path(), errno));
    }
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  UniqueFd fd_;
};

// perm matters only when the call creates the file, and the umask then applies to it; an existing
// file keeps its mode.
Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path,
                                                   int flags, uint32_t perm) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0) return Fail(NewPathError("open", path, errno));
  return std::unique_ptr<WritableFile>(
      std::make_unique<PosixWritableFile>(UniqueFd(fd), path));
}

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> NewWritableFile(
      const std::string& path, uint32_t perm) override {
    return OpenWritable(path, O_TRUNC, perm);
  }

  Result<std::unique_ptr<WritableFile>> NewExclusiveFile(
      const std::string& path, uint32_t perm) override {
    // O_EXCL makes the existence check and the creation one step, and it also refuses a name that
    // is a symbolic link.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd < 0) return Fail(NewPathError("open", path, errno));
    // Owns the descriptor from here on, so each return below closes it or hands it to the file
    // object.
    UniqueFd owned(fd);
    // Exactly `perm`, whatever the umask.
    if (::fchmod(fd, perm) != 0) {
      // The error is built before the cleanup, since closing and unlinking may overwrite errno.
      // O_EXCL guarantees that this call created the file, so the unlink does not take away an
      // earlier one.
      Error e = NewPathError("chmod", path, errno);
      owned.Reset();
      ::unlink(path.c_str());
      return Fail(e);
    }
    return std::unique_ptr<WritableFile>(
        std::make_unique<PosixWritableFile>(std::move(owned), path));
  }

  Result<std::unique_ptr<RandomAccessFile>> NewRandomAccessFile(
      const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(NewPathError("open", path, errno));
    return std::unique_ptr<RandomAccessFile>(
        std::make_unique<PosixRandomAccessFile>(UniqueFd(fd), path));
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return NewLinkError("rename", from, to, errno);
    }
    return {};
  }

  Error RenameNoReplace(const std::string& from,
                        const std::string& to) override {
    // With RENAME_NOREPLACE the kernel checks and renames in one step, leaving no gap in which the
    // target could appear.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
      return {};
    }
    int e = errno;
    // These three mean that the kernel or the file system lacks the call or the flag; other
    // errors, EEXIST among them, are the real answer. EINVAL has other causes too, and then the
    // plain rename below reports them.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
      return NewLinkError("rename", from, to, e);
    }
    // No renameat2 here: check, then rename (racy, but the best there is).
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link counts as an existing target; stat would
    // follow it, report nothing there, and let the rename replace the link.
    if (::lstat(to.c_str(), &st) == 0) {
      return NewLinkError("rename", from, to, EEXIST);
    }
    return Rename(from, to);
  }

  Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) {
      return NewLinkError("link", from, to, errno);
    }
    return {};
  }

  // unlink refuses directories, which go through RemoveDir instead. Both report the operation as
  // "remove".
  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return NewPathError("remove", path, errno);
    return {};
  }

  Error Mkdir(const std::string& path, uint32_t perm) override {
    if (::mkdir(path.c_str(), perm) != 0) {
      return NewPathError("mkdir", path, errno);
    }
    return {};
  }

  Error RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return NewPathError("remove", path, errno);
    return {};
  }

  // A new or renamed entry survives a crash only once its directory is synced, which syncing the
  // file does not ensure. O_DIRECTORY makes a plain file fail at the open.
  Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return NewPathError("open", dir, errno);
    UniqueFd owned(fd);
    if (::fsync(fd) != 0) return NewPathError("sync", dir, errno);
    return {};
  }

  // fsync works on the file, not the descriptor, so a fresh read-only one also flushes data
  // written through handles closed earlier. O_NOFOLLOW makes a symbolic link as the last component
  // fail instead of syncing its target.
  Error SyncFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return NewPathError("open", path, errno);
    UniqueFd owned(fd);
    if (::fsync(fd) != 0) return NewPathError("sync", path, errno);
    return {};
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& dir) override {
    return ReadDir(dir);
  }

  Result<FileStat> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return Fail(NewPathError("stat", path, errno));
    }
    FileStat out;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = FileModeFromStat(st.st_mode);
    // The cast comes before the multiplication so that the product is computed in 64 bits:
    // 1700000000 seconds becomes 1.7e18, below the limit of about 9.2e18.
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                   st.st_mtim.tv_nsec;
    return out;
  }
};

}  // namespace

// Built on first use, which the language makes safe across threads, and not deleted, so it stays
// usable while other static objects are destroyed. The caller must not delete it.
Env* DefaultEnv() {
  static Env* env = new PosixEnv();
  return env;
}

}  // namespace base
