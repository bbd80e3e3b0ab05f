#include "reduvoduvi/blobstore/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/encoding.h"
#include "base/gotime.h"
#include "base/oserror.h"
#include "base/unique_fd.h"
#include "reduvoduvi/format/errors.h"

namespace reduvoduvi::blobstore {
namespace {

namespace pfs = internal::platformfs;

constexpr size_t kCopyBuffer = 1 << 20;
constexpr size_t kVerifyBuffer = 128 * 1024;

base::Error Conflict(const std::string& path) {
  return format::WithDetail(kErrObjectConflict, path);
}

base::Error CorruptDetail(std::string_view detail) {
  return format::WithDetail(kErrCorruptObject, detail);
}

// The temporary file of a put: closed and removed on every way out, unless
// Keep() was called. The removal after a failure is best effort; a file it
// misses is swept later by RemoveStaleTemps.
class TempGuard {
 public:
  TempGuard(base::Env* env, base::TempWritable tmp)
      : env_(env), file_(std::move(tmp.file)), path_(std::move(tmp.path)) {}
  ~TempGuard() {
    if (file_) base::IgnoreError(file_->Close());
    if (!path_.empty()) base::IgnoreError(env_->Remove(path_));
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

  base::WritableFile& file() { return *file_; }
  const std::string& path() const { return path_; }
  // Syncs and closes the file: its bytes are durable before it is named.
  base::Error Finish() {
    base::Error err = file_->Sync();
    base::Error close_err = file_->Close();
    file_.reset();
    return err ? err : close_err;
  }

 private:
  base::Env* env_;
  std::unique_ptr<base::WritableFile> file_;
  std::string path_;
};

// An open object file: closes it once (Close or the destructor); reads and
// closes after Close fail with kErrFileClosed.
class FdReadCloser : public ReadCloser {
 public:
  FdReadCloser(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Error Close() override {
    if (!fd_.valid())
      return base::NewPathError("close", path_, base::kErrFileClosed);
    if (fd_.Close() != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

 protected:
  base::UniqueFd fd_;
  std::string path_;
};

// The whole file from its current position.
class FdReader final : public FdReadCloser {
 public:
  using FdReadCloser::FdReadCloser;
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!fd_.valid())
      return base::Fail(
          base::NewPathError("read", path_, base::kErrFileClosed));
    for (;;) {
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return base::Fail(base::NewPathError("read", path_, errno));
    }
  }
};

// At most `length` bytes from `offset` of an open file.
class RangeReadCloser final : public FdReadCloser {
 public:
  RangeReadCloser(int fd, std::string path, uint64_t offset, uint64_t length)
      : FdReadCloser(fd, std::move(path)), pos_(offset) {
    uint64_t max = static_cast<uint64_t>(INT64_MAX);
    end_ = offset > max || length > max - offset ? max : offset + length;
  }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (!fd_.valid())
      return base::Fail(
          base::NewPathError("read", path_, base::kErrFileClosed));
    if (pos_ >= end_ || out.empty()) return size_t{0};
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(out.size(), end_ - pos_));
    for (;;) {
      ssize_t n =
          ::pread(fd_.get(), out.data(), want, static_cast<off_t>(pos_));
      if (n >= 0) {
        pos_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno != EINTR)
        return base::Fail(base::NewPathError("read", path_, errno));
    }
  }

 private:
  uint64_t pos_, end_;
};

// Opens an object file read-only; a missing file is kErrObjectNotFound.
base::Result<int> OpenObject(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return base::Fail(kErrObjectNotFound);
  return base::Fail(base::NewPathError("open", path, errno));
}

// A small pool of verify buffers so checking many objects allocates little.
class BufferPool {
 public:
  std::unique_ptr<std::array<uint8_t, kVerifyBuffer>> Take() {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.empty())
      return std::make_unique<std::array<uint8_t, kVerifyBuffer>>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<std::array<uint8_t, kVerifyBuffer>> b) {
    std::lock_guard<std::mutex> l(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::array<uint8_t, kVerifyBuffer>>> free_;
};

BufferPool& VerifyBuffers() {
  static BufferPool* pool = new BufferPool();
  return *pool;
}

base::Error WalkFiles(base::Env* env, const std::string& dir,
                      const std::string& rel,
                      std::vector<std::pair<std::string, std::string>>* out) {
  auto entries = pfs::ReadDirSorted(dir, env);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = dir + "/" + e.name;
    std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir) {
      if (auto err = WalkFiles(env, path, r, out)) return err;
      continue;
    }
    out->emplace_back(std::move(path), std::move(r));
  }
  return {};
}

// ---- Hashing stored objects for List and Describe.

constexpr size_t kHashBuffer = 1 << 20;
constexpr size_t kHashThreads = 8;
// A file whose change time is at least this far behind the moment its
// status was read cannot be written again without its change time moving
// past that moment (file-system timestamps are at worst a few milliseconds
// coarse), so its cached hash stays exact.
constexpr int64_t kSettledNs = 1'000'000'000;

struct FileIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{
      static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
      static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

int64_t WallNowNs() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Hashed {
  Hash32 hash;
  uint64_t size = 0;
};

// The hashes this process computed, by path and file identity. Objects are
// write-once, so an unchanged identity means unchanged bytes; a file
// replaced or written since has another inode, size or change time.
class HashCache {
 public:
  std::optional<Hashed> Get(const std::string& path, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(path);
    if (it == map_.end() || !(it->second.first == id)) return std::nullopt;
    return it->second.second;
  }
  // Only settled files: one changed within the last second could change
  // again without its identity showing it.
  void Put(const std::string& path, const FileIdentity& id, int64_t stat_ns,
           const Hashed& h) {
    if (id.ctime_ns > stat_ns - kSettledNs || id.mtime_ns > stat_ns) return;
    std::lock_guard lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();  // bounded memory
    map_[path] = {id, h};
  }

 private:
  static constexpr size_t kMaxEntries = size_t{1} << 20;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<FileIdentity, Hashed>> map_;
};

HashCache& ObjectHashes() {
  static HashCache* cache = new HashCache();
  return *cache;
}

// Reads a regular file to its end through `buf`, hashing as it goes.
base::Result<Hashed> HashFd(int fd, const std::string& path,
                            std::span<uint8_t> buf) {
  format::Hasher hasher;
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::NewPathError("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(buf.first(static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
  return Hashed{hasher.Sum(), size};
}

// The hash and size of the object file at `path`; nullopt when `missing_ok`
// and nothing (or a directory) is there. Files of another environment than
// the process's own are read through it and never cached.
base::Result<std::optional<Hashed>> HashObjectFile(base::Env* env,
                                                   const std::string& path,
                                                   std::span<uint8_t> buf,
                                                   bool missing_ok) {
  using Out = std::optional<Hashed>;
  if (env != base::DefaultEnv()) {
    if (missing_ok) {
      auto st = env->Stat(path);
      if (!st && base::IsNotExist(st.error())) return Out();
      if (st && st->IsDir()) return Out();
    }
    auto f = env->NewRandomAccessFile(path);
    if (!f) return base::Fail(f.error());
    format::Hasher hasher;
    uint64_t size = 0;
    for (;;) {
      auto n = (*f)->ReadAt(size, buf.data(), buf.size());
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      hasher.Update(buf.first(*n));
      size += *n;
    }
    return Out(Hashed{hasher.Sum(), size});
  }
  HashCache& cache = ObjectHashes();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && missing_ok) return Out();
    if (S_ISREG(st.st_mode)) {
      if (auto hit = cache.Get(path, IdentityOf(st))) return Out(*hit);
    }
  } else if (errno == ENOENT && missing_ok) {
    return Out();
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT && missing_ok) return Out();
    return base::Fail(base::NewPathError("open", path, errno));
  }
  base::UniqueFd fd(raw);
  const int64_t stat_ns = WallNowNs();
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode) && missing_ok) return Out();
  auto h = HashFd(fd.get(), path, buf);
  if (!h) return base::Fail(h.error());
  // Cached under the identity read before the bytes: a write meanwhile
  // moves the change time on, so the next look misses.
  if (S_ISREG(st.st_mode)) cache.Put(path, IdentityOf(st), stat_ns, *h);
  return Out(*h);
}

// Runs fn(i, buffer) for i in 0..n-1 on up to kHashThreads threads (the
// caller's among them), each thread with one buffer of its own, allocated
// once and never zero-filled. Returns the error of the lowest failing
// index; indices after a failure may be skipped.
base::Error ForEachWithBuffer(
    size_t n,
    const std::function<base::Error(size_t, std::span<uint8_t>)>& fn) {
  if (n == 0) return {};
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_at{SIZE_MAX};
  std::mutex mu;
  base::Error first;
  auto work = [&] {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kHashBuffer]);
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      if (i > first_at.load()) continue;
      base::Error e = fn(i, std::span<uint8_t>(buf.get(), kHashBuffer));
      if (!e) continue;
      std::lock_guard lock(mu);
      if (i < first_at.load()) {
        first_at.store(i);
        first = std::move(e);
      }
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({n, cores, kHashThreads});
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return first;
}

}  // namespace

base::Result<PutResult> LocalStore::Publish(const std::string& tmp,
                                            const std::string& final_path,
                                            uint64_t size, Compare how,
                                            std::span<const uint8_t> bytes) {
  bool named = false;
  auto r = Name(tmp, final_path, size, how, bytes, &named);
  if (!r) return r;
  // Reported: until the directory is synced, a power cut may take the
  // object back while the caller believes it stored.
  if (named) {
    if (auto serr = pfs::SyncDir(pfs::ParentDir(final_path), env_)) {
      return base::Fail(serr);
    }
  }
  return r;
}

base::Result<PutResult> LocalStore::Name(const std::string& tmp,
                                         const std::string& final_path,
                                         uint64_t size, Compare how,
                                         std::span<const uint8_t> bytes,
                                         bool* named) {
  const PutResult written{.written = true, .existing = false, .bytes = size};
  const PutResult existing{.written = false, .existing = true, .bytes = size};
  *named = false;
  auto compare = [&]() -> base::Result<bool> {
    return how == Compare::kFiles ? pfs::SameContent(tmp, final_path, env_)
                                  : pfs::FileEquals(final_path, bytes, env_);
  };
  base::Error err = pfs::Link(tmp, final_path, link_, env_);
  if (!err) {
    // A leftover temporary file is harmless and swept later.
    base::IgnoreError(env_->Remove(tmp));
    *named = true;
    return written;
  }
  if (base::ErrnoOf(err) == EEXIST) {
    // Another writer published first: same bytes are success.
    auto same = compare();
    if (!same) return base::Fail(same.error());
    if (*same) return existing;
    return base::Fail(Conflict(final_path));
  }
  if (!pfs::LinkRefused(err)) return base::Fail(err);

  // No hard links here: a rename that refuses to replace the target.
  auto check = [&]() -> base::Result<std::optional<PutResult>> {
    auto same = compare();
    if (!same) {
      if (base::IsNotExist(same.error())) return std::optional<PutResult>();
      return base::Fail(same.error());
    }
    if (*same) return std::optional<PutResult>(existing);
    return base::Fail(Conflict(final_path));
  };
  auto first = check();
  if (!first) return base::Fail(first.error());
  if (*first) return **first;
  if (auto rerr = pfs::RenameNoReplace(tmp, final_path, env_)) {
    auto again = check();
    if (!again) return base::Fail(again.error());
    if (*again) return **again;
    return base::Fail(rerr);
  }
  *named = true;
  return written;
}

base::Result<PutResult> LocalStore::PutWithResult(const base::Context& ctx,
                                                  const ObjectRef& ref,
                                                  Reader& data) {
  auto path = ObjectPath(root_, ref);
  if (!path) return base::Fail(path.error());
  auto stored = pfs::ReadWholeFile(*path, env_);
  if (stored) {
    auto incoming = ReadVerified(data, ref);
    if (!incoming) return base::Fail(incoming.error());
    if (*incoming == *stored)
      return PutResult{.written = false, .existing = true, .bytes = ref.size};
    return base::Fail(Conflict(*path));
  }
  if (!base::IsNotExist(stored.error())) return base::Fail(stored.error());

  std::string dir = pfs::ParentDir(*path);
  if (auto err = pfs::MkdirAllDurable(dir, 0755, env_)) return base::Fail(err);
  auto tf = pfs::CreateTempFile(dir, env_);
  if (!tf) return base::Fail(tf.error());
  TempGuard tmp(env_, std::move(*tf));

  // One pass: every byte is hashed as it is written.
  format::Hasher hasher;
  std::vector<uint8_t> buf(
      static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, ref.size + 1)));
  uint64_t count = 0;
  for (;;) {
    auto n = data.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    count += *n;
    // More bytes than the reference names is already a mismatch; stop
    // before an endless reader fills the disk.
    if (count > ref.size) return base::Fail(CorruptDetail("size mismatch"));
    std::span<const uint8_t> chunk(buf.data(), *n);
    hasher.Update(chunk);
    if (auto err = tmp.file().Append(base::AsChars(chunk)))
      return base::Fail(err);
  }
  if (count != ref.size) return base::Fail(CorruptDetail("size mismatch"));
  if (hasher.Sum() != ref.hash)
    return base::Fail(CorruptDetail("hash mismatch"));
  if (auto err = tmp.Finish()) return base::Fail(err);
  return Publish(tmp.path(), *path, ref.size, Compare::kFiles, {});
}

base::Error LocalStore::Put(const base::Context& ctx, const ObjectRef& ref,
                            Reader& data) {
  auto r = PutWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

base::Result<PutResult> LocalStore::WriteBytesAndPublish(
    const std::string& final_path, uint64_t size,
    std::span<const uint8_t> data) {
  std::string dir = pfs::ParentDir(final_path);
  if (auto err = pfs::MkdirAllDurable(dir, 0755, env_)) return base::Fail(err);
  auto tf = pfs::CreateTempFile(dir, env_);
  if (!tf) return base::Fail(tf.error());
  TempGuard tmp(env_, std::move(*tf));
  if (auto err = tmp.file().Append(base::AsChars(data))) return base::Fail(err);
  if (auto err = tmp.Finish()) return base::Fail(err);
  return Publish(tmp.path(), final_path, size, Compare::kBytes, data);
}

base::Result<PutResult> LocalStore::PutTrustedBytesWithResult(
    const base::Context& ctx, const ObjectRef& ref,
    std::span<const uint8_t> data) {
  if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
  if (data.size() != ref.size)
    return base::Fail(CorruptDetail("size mismatch"));
  auto path = ObjectPath(root_, ref);
  if (!path) return base::Fail(path.error());
  auto same = pfs::FileEquals(*path, data, env_);
  if (same) {
    if (*same)
      return PutResult{.written = false, .existing = true, .bytes = ref.size};
    return base::Fail(Conflict(*path));
  }
  if (!base::IsNotExist(same.error())) return base::Fail(same.error());
  return WriteBytesAndPublish(*path, ref.size, data);
}

base::Error LocalStore::PutTrustedBytes(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        std::span<const uint8_t> data) {
  auto r = PutTrustedBytesWithResult(ctx, ref, data);
  return r ? base::Error() : r.error();
}

base::Result<std::unique_ptr<ReadCloser>> LocalStore::Get(
    const base::Context& ctx, const ObjectRef& ref) {
  auto path = ObjectPath(root_, ref);
  if (!path) return base::Fail(path.error());
  auto fd = OpenObject(*path);
  if (!fd) return base::Fail(fd.error());
  FdReader file(*fd, *path);
  auto data = ReadVerified(file, ref);
  auto cerr = file.Close();
  if (!data) return base::Fail(data.error());
  if (cerr) return base::Fail(cerr);
  return std::unique_ptr<ReadCloser>(
      std::make_unique<OwnedBytesReader>(std::move(*data)));
}

base::Result<std::unique_ptr<ReadCloser>> LocalStore::GetRange(
    const base::Context& ctx, const ObjectRef& ref, uint64_t offset,
    uint64_t length) {
  if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
  if (ref.size < offset || ref.size - offset < length)
    return base::Fail(CorruptDetail("range outside object"));
  auto path = ObjectPath(root_, ref);
  if (!path) return base::Fail(path.error());
  auto fd = OpenObject(*path);
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<ReadCloser>(
      std::make_unique<RangeReadCloser>(*fd, *path, offset, length));
}

base::Result<bool> LocalStore::Exists(const base::Context& ctx,
                                      const ObjectRef& ref) {
  auto path = ObjectPath(root_, ref);
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::NewPathError("stat", *path, errno));
}

base::Error LocalStore::Verify(const base::Context& ctx, const ObjectRef& ref) {
  auto path = ObjectPath(root_, ref);
  if (!path) return path.error();
  auto fd = OpenObject(*path);
  if (!fd) return fd.error();
  FdReader file(*fd, *path);
  auto buf = VerifyBuffers().Take();
  format::Hasher hasher;
  uint64_t count = 0;
  base::Error err;
  for (;;) {
    auto n = file.Read(*buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    hasher.Update(std::span<const uint8_t>(buf->data(), *n));
    count += *n;
  }
  VerifyBuffers().Give(std::move(buf));
  // Read-only: a close error loses nothing, and a read error comes first.
  base::IgnoreError(file.Close());
  if (err) return err;
  if (count != ref.size)
    return CorruptDetail("size got " + std::to_string(count) + " want " +
                         std::to_string(ref.size));
  if (hasher.Sum() != ref.hash) return CorruptDetail("hash mismatch");
  return {};
}

base::Error LocalStore::Delete(const base::Context& ctx, const ObjectRef& ref) {
  auto path = ObjectPath(root_, ref);
  if (!path) return path.error();
  if (auto err = env_->Remove(*path)) {
    if (base::IsNotExist(err)) return kErrObjectNotFound;
    return err;
  }
  return pfs::SyncDir(pfs::ParentDir(*path), env_);
}

base::Result<std::vector<ObjectRef>> LocalStore::List(const base::Context& ctx,
                                                      std::string_view kind) {
  if (auto err = ValidateKind(kind)) return base::Fail(err);
  std::string dir = root_.empty() ? "objects/" + std::string(kind)
                                  : root_ + "/objects/" + std::string(kind);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<ObjectRef>{};
    return base::Fail(base::NewPathError("stat", dir, errno));
  }
  std::vector<std::pair<std::string, std::string>> files;
  if (auto err = WalkFiles(env_, dir, "", &files)) return base::Fail(err);
  std::vector<ObjectRef> out;
  std::vector<const std::string*> paths;
  for (const auto& [path, rel] : files) {
    std::string_view name = rel;
    name = name.substr(name.find_last_of('/') == std::string_view::npos
                           ? 0
                           : name.find_last_of('/') + 1);
    if (name.starts_with(pfs::kTempPrefix) || !IsObjectName(name)) continue;
    auto id = format::DecodeObjectIDHex(name);
    if (!id) continue;
    out.push_back(ObjectRef{std::string(kind), *id, {}, 0});
    paths.push_back(&path);
  }
  base::Error err = ForEachWithBuffer(
      out.size(), [&](size_t i, std::span<uint8_t> buf) -> base::Error {
        auto h = HashObjectFile(env_, *paths[i], buf, false);
        if (!h) return h.error();
        out[i].hash = (*h)->hash;
        out[i].size = (*h)->size;
        return {};
      });
  if (err) return base::Fail(err);
  std::sort(out.begin(), out.end(),
            [](const ObjectRef& a, const ObjectRef& b) { return a.id < b.id; });
  return out;
}

base::Result<std::vector<std::optional<ObjectRef>>> LocalStore::Describe(
    const base::Context& ctx, std::string_view kind,
    std::span<const ObjectID> ids) {
  if (auto err = ValidateKind(kind)) return base::Fail(err);
  std::vector<std::optional<ObjectRef>> out(ids.size());
  base::Error err = ForEachWithBuffer(
      ids.size(), [&](size_t i, std::span<uint8_t> buf) -> base::Error {
        ObjectRef ref{std::string(kind), ids[i], {}, 0};
        auto path = ObjectPath(root_, ref);
        if (!path) return path.error();
        auto h = HashObjectFile(env_, *path, buf, true);
        if (!h) return h.error();
        if (!*h) return {};
        ref.hash = (*h)->hash;
        ref.size = (*h)->size;
        out[i] = std::move(ref);
        return {};
      });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::string> LocalStore::NamedTarget(std::string_view name) const {
  if (auto err = ValidateNamedPath(name)) return base::Fail(err);
  // A valid name has no empty, "." or ".." component, so joining it below
  // the root can never leave the root.
  if (root_.empty()) return std::string(name);
  std::string out = root_;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

base::Result<bool> LocalStore::ExistsNamed(const base::Context& ctx,
                                           std::string_view name) {
  auto path = NamedTarget(name);
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::NewPathError("stat", *path, errno));
}

base::Result<std::unique_ptr<ReadCloser>> LocalStore::GetNamed(
    const base::Context& ctx, std::string_view name) {
  auto path = NamedTarget(name);
  if (!path) return base::Fail(path.error());
  auto fd = OpenObject(*path);
  if (!fd) return base::Fail(fd.error());
  return std::unique_ptr<ReadCloser>(std::make_unique<FdReader>(*fd, *path));
}

base::Error LocalStore::PutNamed(const base::Context& ctx,
                                 std::string_view name, Reader& data) {
  auto path = NamedTarget(name);
  if (!path) return path.error();
  auto bytes = format::ReadAll(data);
  if (!bytes) return bytes.error();
  auto same = pfs::FileEquals(*path, *bytes, env_);
  if (same) return *same ? base::Error() : Conflict(*path);
  if (!base::IsNotExist(same.error())) return same.error();
  auto r = WriteBytesAndPublish(*path, bytes->size(), *bytes);
  return r ? base::Error() : r.error();
}

base::Result<NamedListPage> LocalStore::ListNamed(
    const base::Context& ctx, std::string_view prefix,
    const NamedListOptions& options) {
  auto path = NamedTarget(prefix);
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return NamedListPage{};
    return base::Fail(base::NewPathError("stat", *path, errno));
  }
  std::vector<std::string> names;
  auto keep = [&](std::string rel) {
    std::string_view base_name = rel;
    size_t slash = base_name.find_last_of('/');
    if (slash != std::string_view::npos)
      base_name = base_name.substr(slash + 1);
    if (base_name.starts_with(pfs::kTempPrefix)) return;
    if (!options.cursor.empty() && !(rel > options.cursor)) return;
    names.push_back(std::move(rel));
  };
  if (!S_ISDIR(st.st_mode)) {
    keep(std::string(prefix));
  } else {
    std::vector<std::pair<std::string, std::string>> files;
    if (auto err = WalkFiles(env_, *path, std::string(prefix), &files))
      return base::Fail(err);
    for (auto& f : files) keep(std::move(f.second));
  }
  return PageOfNames(std::move(names), options.limit);
}

base::Result<int> LocalStore::RemoveStaleTemps(int64_t now_ns) {
  const std::string root = root_.empty() ? "." : root_;
  int removed = 0;
  // Directories first found, then swept; symbolic links are not followed.
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto entries = pfs::ReadDirSorted(dir, env_);
    if (!entries) {
      if (base::IsNotExist(entries.error())) continue;
      return base::Fail(entries.error());
    }
    for (const auto& e : *entries) {
      if (e.is_dir) dirs.push_back(dir + "/" + e.name);
    }
    auto n = base::RemoveStaleTemps(*env_, dir, pfs::kTempPrefix,
                                    kStaleTempAgeNs, now_ns);
    if (!n) return base::Fail(n.error());
    removed += *n;
  }
  return removed;
}

namespace {

// Runs fn(0..n-1) on up to `threads` threads (the caller's among them);
// every index runs, and the error of the lowest failing index is returned.
base::Error ParallelFor(size_t n, size_t threads,
                        const std::function<base::Error(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  size_t first_at = SIZE_MAX;
  base::Error first;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      base::Error e = fn(i);
      if (!e) continue;
      std::lock_guard lock(mu);
      if (i < first_at) {
        first_at = i;
        first = std::move(e);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(threads, n); ++k) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
  return first;
}

// Syncs run side by side: a file's sync waits for its own writeback and the
// journal commit, and concurrent ones share commits.
constexpr size_t kSyncThreads = 8;

// Asks the kernel to begin writing a file's bytes out now. A batch's
// objects are otherwise written only when the batch is committed (or when
// the dirty pages pass the kernel's threshold), so the disk idles while a
// backup fills the page cache and then the commit waits for all of it;
// begun at once, the writes overlap the rest of the run and the commit's
// syncs find little left to do. Only a hint: its failure changes nothing,
// and the commit's syncs still decide durability.
void StartWriteback(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return;
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

class LocalPutBatch final : public PutBatch {
 public:
  explicit LocalPutBatch(LocalStore& store) : store_(store) {}
  ~LocalPutBatch() override {
    for (const Pending& p : pending_) {
      base::IgnoreError(store_.env_->Remove(p.tmp));
    }
  }

  base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) override {
    if (auto err = ValidateKind(ref.kind)) return base::Fail(err);
    if (data.size() != ref.size)
      return base::Fail(CorruptDetail("size mismatch"));
    {
      std::lock_guard lock(mu_);
      if (err_) return base::Fail(err_);
    }
    auto path = ObjectPath(store_.root_, ref);
    if (!path) return base::Fail(path.error());
    base::Env* env = store_.env_;
    auto same = pfs::FileEquals(*path, data, env);
    if (same) {
      if (*same)
        return PutResult{.written = false, .existing = true, .bytes = ref.size};
      return base::Fail(Conflict(*path));
    }
    if (!base::IsNotExist(same.error())) return base::Fail(same.error());
    std::string dir = pfs::ParentDir(*path);
    std::vector<std::string> made;
    if (auto err = MakeDirs(dir, &made)) return base::Fail(err);
    auto tf = pfs::CreateTempFile(dir, env);
    if (!tf) return base::Fail(tf.error());
    std::string tmp = tf->path;
    std::unique_ptr<base::WritableFile> file = std::move(tf->file);
    base::Error err = file->Append(base::AsChars(data));
    base::Error cerr = file->Close();
    if (!err) err = cerr;
    if (!err && env == base::DefaultEnv()) StartWriteback(tmp);
    std::lock_guard lock(mu_);
    for (std::string& d : made) new_dirs_.insert(std::move(d));
    if (err) {
      base::IgnoreError(env->Remove(tmp));
      return base::Fail(err);
    }
    pending_.push_back({std::move(tmp), std::move(*path), ref.size});
    return PutResult{.written = true, .existing = false, .bytes = ref.size};
  }

  base::Error Commit(const base::Context& ctx) override {
    std::vector<Pending> batch;
    std::set<std::string> dirs;
    {
      std::lock_guard lock(mu_);
      if (err_) return err_;
      batch.swap(pending_);
      dirs.swap(new_dirs_);
    }
    base::Env* env = store_.env_;
    // 1. Every object's bytes, before any of them is named.
    base::Error err = ParallelFor(batch.size(), kSyncThreads, [&](size_t i) {
      return env->SyncFile(batch[i].tmp);
    });
    // 2. The names; 3. each directory that changed, once.
    std::vector<char> named(batch.size(), 0);
    for (size_t i = 0; i < batch.size() && !err; ++i) {
      bool n = false;
      auto r = store_.Name(batch[i].tmp, batch[i].final_path, batch[i].size,
                           LocalStore::Compare::kFiles, {}, &n);
      if (!r) {
        err = r.error();
        break;
      }
      named[i] = 1;
      if (n) dirs.insert(pfs::ParentDir(batch[i].final_path));
    }
    if (!err) {
      // Deepest first: a new directory's own entries before its name in
      // its parent (any order is durable once all are synced).
      std::vector<std::string> order(dirs.rbegin(), dirs.rend());
      err = ParallelFor(order.size(), kSyncThreads,
                        [&](size_t i) { return pfs::SyncDir(order[i], env); });
    }
    if (err) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!named[i]) base::IgnoreError(env->Remove(batch[i].tmp));
      }
      std::lock_guard lock(mu_);
      if (!err_) err_ = err;
    }
    return err;
  }

 private:
  struct Pending {
    std::string tmp;
    std::string final_path;
    uint64_t size = 0;
  };

  // Creates dir and its missing parents without syncing; every directory
  // found missing goes to *made as the parent to sync at Commit (also when
  // another writer created it meanwhile: its sync may not have happened).
  base::Error MakeDirs(const std::string& dir, std::vector<std::string>* made) {
    base::Env* env = store_.env_;
    auto st = env->Stat(dir);
    if (st) {
      if (st->IsDir()) return {};
      return base::NewPathError("mkdir", dir, ENOTDIR);
    }
    std::string parent = pfs::ParentDir(dir);
    if (parent != dir && parent != "." && parent != "/") {
      if (base::Error e = MakeDirs(parent, made)) return e;
    }
    if (base::Error e = env->Mkdir(dir, 0755)) {
      auto again = env->Stat(dir);
      if (!again || !again->IsDir()) return e;
    }
    made->push_back(parent);
    return {};
  }

  LocalStore& store_;
  std::mutex mu_;
  std::vector<Pending> pending_;
  std::set<std::string> new_dirs_;
  base::Error err_;
};

std::unique_ptr<PutBatch> LocalStore::NewPutBatch() {
  return std::make_unique<LocalPutBatch>(*this);
}

base::Result<std::shared_ptr<LocalStore>> OpenLocalStoreForWriting(
    std::string root, base::Env* env) {
  auto store = std::make_shared<LocalStore>(std::move(root), env);
  auto n = store->RemoveStaleTemps(base::Time::Now().UnixNanos());
  if (!n) return base::Fail(n.error());
  return store;
}

}  // namespace reduvoduvi::blobstore
