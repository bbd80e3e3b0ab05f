/*
 * Runs LevelDB on the hot store's files under two sets of rules, both wrapped around LevelDB's
 * default environment. The read-only side resolves a path first in a map of in-memory files, then
 * in a set of hidden names, and last on disk; open handles share the in-memory contents with the
 * map. The writable side creates, renames and removes store files through base::Env, with appends
 * buffered until a flush, sync, close or full buffer. Both sides turn errors into LevelDB statuses
 * and take their store lock through TakeFlock; UnlockFile gives it up by deleting the lock object.
 */
#include "zodoriduvi/hotv2/kvenv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/errno_text.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace zodoriduvi::hotv2 {
namespace {

// A missing file has to come back as NotFound and not as a plain I/O error, because LevelDB code
// tells the two apart with IsNotFound.
leveldb::Status ErrnoStatus(const std::string& context, int err) {
  if (err == ENOENT) {
    return leveldb::Status::NotFound(context, base::ErrnoText(err));
  }
  return leveldb::Status::IOError(context, base::ErrnoText(err));
}

// The root keeps its slash: "/a/b//" becomes "/a/b", while "/" stays "/".
std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

class NullLogger final : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

// The lock taken on a store's "LOCK" file: an open descriptor holding a
// flock. Closing the descriptor releases the lock.
class FlockLock final : public leveldb::FileLock {
 public:
  explicit FlockLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

// Opens the lock file and flocks it without waiting. The caller picks shared or exclusive with
// lock_op, and decides with O_CREAT in open_flags whether a missing file is created or is an
// error. On failure *lock is null and the descriptor is closed by its UniqueFd.
leveldb::Status TakeFlock(const std::string& fname, int open_flags, int lock_op,
                          leveldb::FileLock** lock) {
  *lock = nullptr;
  // O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would share
  // the flock and hold it after this process closed its own. The mode matters only when O_CREAT is
  // given.
  base::UniqueFd fd(::open(fname.c_str(), open_flags | O_CLOEXEC, 0600));
  if (!fd.valid()) return ErrnoStatus("lock " + fname, errno);
  int rc;
  do {
    // With LOCK_NB a conflicting holder makes this fail at once instead of blocking the open. Only
    // an interruption by a signal is retried.
    rc = ::flock(fd.get(), lock_op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoStatus("lock " + fname, errno);
  *lock = new FlockLock(std::move(fd));
  return leveldb::Status::OK();
}

// ---------------------------------------------------------------------------
// In-memory files of the read-only environment.

struct MemFile {
  // Guards data. Readers and a writer of one file may be open together, and they take this lock,
  // not the environment's.
  std::mutex mu;
  // The whole contents. Open handles only append to it; creating the name again makes a new
  // MemFile instead of truncating this one.
  std::string data;
};

// Shares ownership of the contents, so a reader keeps working after LevelDB removes, renames or
// recreates the name. The position belongs to this handle alone.
class MemSequentialFile final : public leveldb::SequentialFile {
 public:
  explicit MemSequentialFile(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
  leveldb::Status Read(size_t n, leveldb::Slice* result,
                       char* scratch) override {
    std::lock_guard<std::mutex> l(f_->mu);
    // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes and pos_ at 8,
    // avail is 2, so a read of 5 returns 2 bytes; the next returns an empty slice, which is how
    // LevelDB sees the end of a file.
    size_t avail = f_->data.size() - std::min(pos_, f_->data.size());
    size_t k = std::min(n, avail);
    if (k > 0) std::memcpy(scratch, f_->data.data() + pos_, k);
    pos_ += k;
    *result = leveldb::Slice(scratch, k);
    return leveldb::Status::OK();
  }
  leveldb::Status Skip(uint64_t n) override {
    std::lock_guard<std::mutex> l(f_->mu);
    uint64_t left = f_->data.size() - std::min(pos_, f_->data.size());
    // Skipping past the end stops at the end and still succeeds: with 10 bytes and pos_ at 8, a
    // skip of 5 leaves pos_ at 10.
    pos_ += static_cast<size_t>(std::min(n, left));
    return leveldb::Status::OK();
  }

 private:
  std::shared_ptr<MemFile> f_;
  size_t pos_ = 0;
};

// Keeps no position of its own, so reads at different offsets depend only on the shared contents.
class MemRandomAccessFile final : public leveldb::RandomAccessFile {
 public:
  explicit MemRandomAccessFile(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    std::lock_guard<std::mutex> l(f_->mu);
    uint64_t size = f_->data.size();
    size_t k = 0;
    // Checked before subtracting, since size - offset would wrap for an offset past the end; such
    // a read yields an empty slice. With 10 bytes, offset 7 and n of 5, k is 3.
    if (offset < size)
      k = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    // The bytes are copied to scratch while the lock is held. A slice pointing into data would
    // dangle once a later append reallocated the string.
    if (k > 0) std::memcpy(scratch, f_->data.data() + offset, k);
    *result = leveldb::Slice(scratch, k);
    return leveldb::Status::OK();
  }

 private:
  std::shared_ptr<MemFile> f_;
};

// An append goes straight into the shared contents, so a reader opened on the same name sees it
// without any flush.
class MemWritableFile final : public leveldb::WritableFile {
 public:
  explicit MemWritableFile(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    std::lock_guard<std::mutex> l(f_->mu);
    f_->data.append(data.data(), data.size());
    return leveldb::Status::OK();
  }
  // Nothing is buffered in the handle, so closing, flushing and syncing have no work left. The
  // contents stay in the environment's map after the handle is gone.
  leveldb::Status Close() override { return leveldb::Status::OK(); }
  leveldb::Status Flush() override { return leveldb::Status::OK(); }
  leveldb::Status Sync() override { return leveldb::Status::OK(); }

 private:
  std::shared_ptr<MemFile> f_;
};

// The read-only environment. The in-memory layer covers only the files
// directly inside the store's directory, which are the only ones LevelDB
// touches; a write anywhere else is refused rather than done on disk.
//
// Layer rules: a name in files_ is served from memory; a name in hidden_
// was removed (or renamed away) by LevelDB and reads as missing; any other
// name reads through to disk.
class ReadOnlyEnv final : public leveldb::EnvWrapper {
 public:
  // Trailing slashes are cut because InDir and GetChildren work on path text and count on exactly
  // one slash between the directory and the name.
  explicit ReadOnlyEnv(const std::string& dir)
      : EnvWrapper(leveldb::Env::Default()), dir_(StripTrailingSlashes(dir)) {}

  leveldb::Status NewSequentialFile(const std::string& f,
                                    leveldb::SequentialFile** r) override {
    *r = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The map is asked before hidden_, because a name can be in both: a disk file that was
      // removed and then created again in memory must be served from memory.
      if (auto it = files_.find(f); it != files_.end()) {
        *r = new MemSequentialFile(it->second);
        return leveldb::Status::OK();
      }
      if (hidden_.contains(f)) return ErrnoStatus(f, ENOENT);
    }
    // The disk is reached only for names the layer knows nothing about, and after mu_ has been
    // released.
    return target()->NewSequentialFile(f, r);
  }

  leveldb::Status NewRandomAccessFile(const std::string& f,
                                      leveldb::RandomAccessFile** r) override {
    *r = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = files_.find(f); it != files_.end()) {
        *r = new MemRandomAccessFile(it->second);
        return leveldb::Status::OK();
      }
      if (hidden_.contains(f)) return ErrnoStatus(f, ENOENT);
    }
    return target()->NewRandomAccessFile(f, r);
  }

  leveldb::Status NewWritableFile(const std::string& f,
                                  leveldb::WritableFile** r) override {
    *r = nullptr;
    if (!InDir(f)) return Refuse(f);
    auto file = std::make_shared<MemFile>();
    std::lock_guard<std::mutex> l(mu_);
    // Replaces any earlier in-memory file of this name, while handles open on the old one keep the
    // old contents. An entry in hidden_ is left alone: the map wins while the file exists, and
    // after its removal the disk copy stays hidden.
    files_[f] = file;
    *r = new MemWritableFile(std::move(file));
    return leveldb::Status::OK();
  }

  leveldb::Status NewAppendableFile(const std::string& f,
                                    leveldb::WritableFile** r) override {
    *r = nullptr;
    if (!InDir(f)) return Refuse(f);
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(f);
    if (it == files_.end()) {
      auto file = std::make_shared<MemFile>();
      // The first append to a disk file copies its contents into memory, so new bytes follow the
      // old ones. A hidden name starts empty, since for LevelDB its disk copy no longer exists.
      if (!hidden_.contains(f) && target()->FileExists(f)) {
        leveldb::Status s = leveldb::ReadFileToString(target(), f, &file->data);
        // Returns before the map is touched, so a failed copy leaves the layer as it was.
        if (!s.ok()) return s;
      }
      it = files_.emplace(f, std::move(file)).first;
    }
    *r = new MemWritableFile(it->second);
    return leveldb::Status::OK();
  }

  bool FileExists(const std::string& f) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (files_.contains(f)) return true;
      if (hidden_.contains(f)) return false;
    }
    return target()->FileExists(f);
  }

  leveldb::Status GetChildren(const std::string& d,
                              std::vector<std::string>* r) override {
    r->clear();
    leveldb::Status s = target()->GetChildren(d, r);
    if (!s.ok()) return s;
    // The layer holds names from dir_ only, so a listing of another directory is the disk's own.
    if (StripTrailingSlashes(d) != dir_) return s;
    std::lock_guard<std::mutex> l(mu_);
    // The set merges both sources: a disk file that was also rewritten in memory is listed once.
    std::set<std::string> names;
    for (auto& name : *r) {
      if (!hidden_.contains(dir_ + "/" + name)) names.insert(std::move(name));
    }
    for (const auto& [path, file] : files_) {
      // Each path in files_ passed InDir before it was inserted, so it is dir_, one slash and a
      // plain name, and the cut leaves exactly the name.
      names.insert(path.substr(dir_.size() + 1));
    }
    r->assign(names.begin(), names.end());
    return s;
  }

  leveldb::Status RemoveFile(const std::string& f) override {
    if (!InDir(f)) return Refuse(f);
    std::lock_guard<std::mutex> l(mu_);
    // The in-memory copy goes first; what remains is whether a disk file of that name would show
    // through. If so it is hidden. Removing a name twice gives NotFound the second time, as on a
    // real disk.
    bool in_memory = files_.erase(f) > 0;
    if (hidden_.contains(f)) {
      return in_memory ? leveldb::Status::OK() : ErrnoStatus(f, ENOENT);
    }
    if (target()->FileExists(f)) {
      hidden_.insert(f);
      return leveldb::Status::OK();
    }
    return in_memory ? leveldb::Status::OK() : ErrnoStatus(f, ENOENT);
  }
  leveldb::Status DeleteFile(const std::string& f) override {
    return RemoveFile(f);
  }

  // The store's directory must already exist; nothing is created.
  leveldb::Status CreateDir(const std::string& d) override {
    struct stat st;
    if (::stat(d.c_str(), &st) != 0) return ErrnoStatus(d, errno);
    // An absent path has already been reported as NotFound; something that exists but is not a
    // directory becomes an I/O error.
    if (!S_ISDIR(st.st_mode)) return ErrnoStatus(d, ENOTDIR);
    return leveldb::Status::OK();
  }
  leveldb::Status RemoveDir(const std::string& d) override { return Refuse(d); }
  leveldb::Status DeleteDir(const std::string& d) override { return Refuse(d); }

  leveldb::Status GetFileSize(const std::string& f, uint64_t* size) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = files_.find(f); it != files_.end()) {
        // The order is mu_ first, then the file's own lock. The file handles take only their own
        // lock, so the two cannot deadlock; keep that order in new code.
        std::lock_guard<std::mutex> fl(it->second->mu);
        *size = it->second->data.size();
        return leveldb::Status::OK();
      }
      if (hidden_.contains(f)) {
        *size = 0;
        return ErrnoStatus(f, ENOENT);
      }
    }
    return target()->GetFileSize(f, size);
  }

  // LevelDB switches CURRENT by renaming a temporary file over it, so this must replace dst in one
  // step under mu_. A source in memory is moved, while one on disk is read into memory and its
  // disk file left untouched.
  leveldb::Status RenameFile(const std::string& src,
                             const std::string& dst) override {
    if (!InDir(src)) return Refuse(src);
    if (!InDir(dst)) return Refuse(dst);
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<MemFile> file;
    if (auto it = files_.find(src); it != files_.end()) {
      file = std::move(it->second);
      files_.erase(it);
    } else if (!hidden_.contains(src) && target()->FileExists(src)) {
      file = std::make_shared<MemFile>();
      leveldb::Status s = leveldb::ReadFileToString(target(), src, &file->data);
      if (!s.ok()) return s;
    } else {
      return ErrnoStatus(src, ENOENT);
    }
    // Even a source served from memory may have a disk file under it, which would reappear under
    // the old name unless hidden.
    if (target()->FileExists(src)) hidden_.insert(src);
    hidden_.erase(dst);
    files_[dst] = std::move(file);
    return leveldb::Status::OK();
  }

  leveldb::Status LockFile(const std::string& f,
                           leveldb::FileLock** lock) override {
    // The lock file must exist already: a reader never creates one.
    return TakeFlock(f, O_RDONLY, LOCK_SH, lock);
  }
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override {
    // Closes the descriptor and with it releases the flock; the pointer is dead afterwards.
    delete lock;
    return leveldb::Status::OK();
  }

  // LevelDB asks for a logger when the options carry none; the answer here drops its messages, so
  // no log file appears either way.
  leveldb::Status NewLogger(const std::string&,
                            leveldb::Logger** result) override {
    *result = new NullLogger();
    return leveldb::Status::OK();
  }

 private:
  // True for names directly inside dir_. With dir_ "/a/st", "/a/st/LOG" passes; "/a/store/LOG"
  // fails on the slash test, "/a/st/x/y" on the second slash, and "/a/st/" on length. The length
  // test comes first, so that indexing at dir_.size() stays in range.
  bool InDir(const std::string& f) const {
    if (f.size() <= dir_.size() + 1) return false;
    if (f.compare(0, dir_.size(), dir_) != 0 || f[dir_.size()] != '/') {
      return false;
    }
    return f.find('/', dir_.size() + 1) == std::string::npos;
  }
  static leveldb::Status Refuse(const std::string& f) {
    return leveldb::Status::IOError(f, "read-only store view");
  }

  const std::string dir_;
  // Guards files_ and hidden_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemFile>> files_;
  // Full paths whose disk copy must not be seen. A path may also be in files_, which then takes
  // precedence.
  std::set<std::string> hidden_;
};

// ---------------------------------------------------------------------------
// The writable environment.

leveldb::Status SeamStatus(const base::Error& err) {
  // Keeps the same split as ErrnoStatus for errors from the seam: missing files are NotFound, the
  // rest I/O errors.
  if (base::IsNotExist(err)) {
    return leveldb::Status::NotFound(err.Message());
  }
  return leveldb::Status::IOError(err.Message());
}

// A LevelDB file written through the file-system seam, buffered as
// LevelDB's own POSIX file is: appends collect in 64 KiB, Flush writes them
// out, Sync makes them durable. Syncing a MANIFEST first syncs its
// directory, so the manifest never names a file a power cut can take (as
// LevelDB's POSIX environment does).
class SeamWritableFile final : public leveldb::WritableFile {
 public:
  SeamWritableFile(base::Env* env, std::unique_ptr<base::WritableFile> file)
      : env_(env), file_(std::move(file)) {
    // Read through file_, because the constructor argument has been moved from by now.
    const std::string& path = file_->path();
    dir_ = base::PathDir(path);
    manifest_ = base::PathBase(path).starts_with("MANIFEST");
  }
  ~SeamWritableFile() override { base::IgnoreError(file_->Close()); }

  leveldb::Status Append(const leveldb::Slice& data) override {
    buf_.append(data.data(), data.size());
    // The threshold is tested after adding, so a write is never split: 65,000 buffered bytes plus
    // 1,000 new ones go out as one append of 66,000.
    if (buf_.size() >= kBufferSize) return Flush();
    return leveldb::Status::OK();
  }
  leveldb::Status Flush() override {
    if (buf_.empty()) return leveldb::Status::OK();
    base::Error err = file_->Append(buf_);
    // Cleared whether or not the append worked, so a later Flush does not send the same bytes
    // again.
    buf_.clear();
    return err ? SeamStatus(err) : leveldb::Status::OK();
  }
  leveldb::Status Sync() override {
    // Buffered bytes must reach the file before it is synced, or the sync would not cover them.
    leveldb::Status s = Flush();
    if (!s.ok()) return s;
    if (manifest_) {
      if (base::Error err = env_->SyncDir(dir_)) return SeamStatus(err);
    }
    if (base::Error err = file_->Sync()) return SeamStatus(err);
    return leveldb::Status::OK();
  }
  leveldb::Status Close() override {
    leveldb::Status s = Flush();
    // The file is closed even when the flush failed; the flush error, being the earlier one, is
    // then the one reported.
    base::Error err = file_->Close();
    if (!s.ok()) return s;
    return err ? SeamStatus(err) : leveldb::Status::OK();
  }

 private:
  static constexpr size_t kBufferSize = 65536;
  base::Env* env_;
  std::unique_ptr<base::WritableFile> file_;
  std::string buf_;  // appended, not yet written out
  std::string dir_;
  bool manifest_ = false;
};

// The writable environment: every file LevelDB writes, renames or removes
// goes through the file-system seam; reads, listings and sizes go to
// LevelDB's default environment (the seam must be backed by this disk).
class WritableEnv final : public leveldb::EnvWrapper {
 public:
  explicit WritableEnv(base::Env* env)
      : EnvWrapper(leveldb::Env::Default()), env_(env) {}

  // Created 0600 (less the umask, which only takes bits away): the store
  // holds the library's paths, and its files stay private even when the
  // directory's mode is later widened.
  leveldb::Status NewWritableFile(const std::string& f,
                                  leveldb::WritableFile** r) override {
    *r = nullptr;
    auto file = env_->NewWritableFile(f, 0600);
    if (!file) return SeamStatus(file.error());
    *r = new SeamWritableFile(env_, std::move(*file));
    return leveldb::Status::OK();
  }
  // Only used when logs are reused, which the store never asks for.
  leveldb::Status NewAppendableFile(const std::string& f,
                                    leveldb::WritableFile**) override {
    return leveldb::Status::NotSupported("appendable file", f);
  }
  leveldb::Status RemoveFile(const std::string& f) override {
    if (base::Error err = env_->Remove(f)) return SeamStatus(err);
    return leveldb::Status::OK();
  }
  leveldb::Status DeleteFile(const std::string& f) override {
    return RemoveFile(f);
  }
  leveldb::Status RenameFile(const std::string& from,
                             const std::string& to) override {
    if (base::Error err = env_->Rename(from, to)) return SeamStatus(err);
    return leveldb::Status::OK();
  }
  // The store's directory is made durable in its parent, whoever created
  // it: LevelDB syncs only the store's own directory, so without this a
  // power cut could take a new store away with every write acknowledged in
  // it.
  leveldb::Status CreateDir(const std::string& d) override {
    base::Error err = env_->Mkdir(d, 0700);
    // An existing directory does not end the call, because the parent still has to be synced. The
    // "exists" error is returned only after that.
    if (err && !base::IsExist(err)) return SeamStatus(err);
    if (base::Error serr = env_->SyncDir(base::PathDir(d))) {
      return SeamStatus(serr);
    }
    return err ? SeamStatus(err) : leveldb::Status::OK();
  }
  leveldb::Status RemoveDir(const std::string& d) override {
    if (base::Error err = env_->RemoveDir(d)) return SeamStatus(err);
    return leveldb::Status::OK();
  }
  leveldb::Status DeleteDir(const std::string& d) override {
    return RemoveDir(d);
  }
  leveldb::Status NewLogger(const std::string& f,
                            leveldb::Logger** result) override {
    leveldb::Status s = target()->NewLogger(f, result);
    // The default environment creates the log file with a mode of its own, so it is narrowed right
    // after creation. If that fails the logger is deleted and *result cleared, leaving the caller
    // nothing to own.
    if (s.ok() && ::chmod(f.c_str(), 0600) != 0) {
      delete *result;
      *result = nullptr;
      return ErrnoStatus("chmod " + f, errno);
    }
    return s;
  }
  leveldb::Status LockFile(const std::string& f,
                           leveldb::FileLock** lock) override {
    // Unlike a reader, a writer may create the lock file, as a new store has none yet.
    return TakeFlock(f, O_RDWR | O_CREAT, LOCK_EX, lock);
  }
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override {
    delete lock;
    return leveldb::Status::OK();
  }

 private:
  // Borrowed, and also handed to each SeamWritableFile, so it must outlive the open files too.
  base::Env* const env_;
};

}  // namespace

std::unique_ptr<leveldb::Env> NewReadOnlyEnv(const std::string& dir) {
  return std::make_unique<ReadOnlyEnv>(dir);
}

std::unique_ptr<leveldb::Env> NewWritableEnv(base::Env* env) {
  return std::make_unique<WritableEnv>(env);
}

std::unique_ptr<leveldb::Logger> NewNullLogger() {
  return std::make_unique<NullLogger>();
}

}  // namespace zodoriduvi::hotv2
