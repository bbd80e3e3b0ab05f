#include "tessarine/dockerspace/scoped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/oserror.h"
#include "base/paths.h"
#include "base/strings.h"
#include "tessarine/dockerspace/discovery.h"
#include "tessarine/dockerspace/engine.h"
#include "tessarine/dockerspace/plan.h"

namespace tessarine::dockerspace {

namespace bs = internal::bucketstore;

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

base::Result<SourceReader> OpenSource(const std::string& host_path,
                                      const std::string& identity) {
  int fd = ::open(host_path.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(base::NewPathError("open", host_path, errno));
  base::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::NewPathError("stat", host_path, errno));
  }
  if (PathIdentity(st.st_dev, st.st_ino) != identity) {
    return base::Fail(Fail(kCodeScopeChanged, "来源目录已被替换"));
  }
  return SourceReader(host_path, std::move(owned));
}

base::Result<base::UniqueFd> SourceReader::Open(const std::string& path) const {
  auto rel = base::PathRel(base::PathClean(root_), base::PathClean(path));
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return base::Fail(Fail(kCodeUsage, "目录超出来源范围"));
  }
  base::UniqueFd cur;
  std::string walked = root_;
  for (std::string_view part : base::Split(*rel, "/")) {
    if (part.empty() || part == ".") continue;
    const int parent = cur.valid() ? cur.get() : fd_.get();
    walked = base::PathJoin({walked, part});
    int fd = ::openat(parent, std::string(part).c_str(), kDirFlags);
    if (fd < 0) return base::Fail(base::NewPathError("openat", walked, errno));
    cur.Reset(fd);
  }
  if (!cur.valid()) {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::NewPathError("dup", root_, errno));
    cur.Reset(fd);
  }
  return cur;
}

base::Result<base::FileInfo> SourceReader::Info(int dir_fd,
                                                const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("openat", name, errno));
  base::UniqueFd owned(fd);
  base::FileInfo info;
  if (::fstat(fd, &info.sys) != 0) {
    return base::Fail(base::NewPathError("stat", name, errno));
  }
  info.name = base::PathBase(name);
  info.size = info.sys.st_size;
  info.mode = base::FileModeFromStat(info.sys.st_mode);
  info.mtime = info.sys.st_mtim;
  return info;
}

base::Result<SourceReader> OpenDirectory(const Directory& d) {
  if (d.base_path.empty()) return OpenSource(d.path, d.identity);
  auto base_reader = OpenSource(d.base_path, d.base_identity);
  if (!base_reader) return base::Fail(base_reader.error());
  auto fd = base_reader->Open(d.path);
  if (!fd) return base::Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::NewPathError("stat", d.path, errno));
  }
  if (PathIdentity(st.st_dev, st.st_ino) != d.identity) {
    return base::Fail(Fail(kCodeScopeChanged, "子目录身份已变化"));
  }
  return SourceReader(d.path, std::move(*fd));
}

uint64_t OwnerInodeLimit(uint64_t memory_bytes) {
  return std::clamp<uint64_t>(memory_bytes / 512, 1000, 64000);
}

namespace {
std::string OwnerKey(const std::string& owner, uint64_t device,
                     uint64_t inode) {
  std::string k = owner;
  k.push_back('\0');
  for (int i = 7; i >= 0; --i)
    k.push_back(static_cast<char>(device >> (8 * i)));
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(inode >> (8 * i)));
  return k;
}
constexpr std::string_view kBucket = "inodes";
}  // namespace

base::Result<bool> OwnerInodes::Seen(const std::string& owner, uint64_t device,
                                     uint64_t inode) {
  std::string key = OwnerKey(owner, device, inode);
  if (!db_) {
    if (keys_.size() < limit_) {
      return !keys_.insert(std::move(key)).second;
    }
    bs::Options o;
    o.no_sync = true;
    o.file_mode = 0600;
    auto db = bs::DB::Open(spill_path_, o);
    if (!db) return base::Fail(db.error());
    db_ = std::move(*db);
    auto tx = db_->Begin(true);
    if (!tx) return base::Fail(tx.error());
    tx_ = std::move(*tx);
    auto b = tx_->CreateBucketIfNotExists(kBucket);
    if (!b) return base::Fail(b.error());
    for (const std::string& k : keys_) {
      if (base::Error err = (*b)->Put(k, "\x01")) return base::Fail(err);
    }
    keys_.clear();
  }
  bs::Bucket* b = tx_->GetBucket(kBucket);
  if (b == nullptr) return base::Fail(bs::kErrBucketNotFound);
  auto got = b->Get(key);
  if (!got) return base::Fail(got.error());
  const bool present = got->has_value();
  if (!present) {
    if (base::Error err = b->Put(key, "\x01")) return base::Fail(err);
  }
  if (++lookups_ % 2000 == 0) {
    if (base::Error err = tx_->Commit()) return base::Fail(err);
    tx_.reset();
    auto tx = db_->Begin(true);
    if (!tx) return base::Fail(tx.error());
    tx_ = std::move(*tx);
  }
  return present;
}

void OwnerInodes::Close() {
  if (closed_) return;
  closed_ = true;
  if (tx_) base::IgnoreError(tx_->Rollback());
  tx_.reset();
  if (db_) {
    base::IgnoreError(db_->Close());
    db_.reset();
    ::unlink(spill_path_.c_str());
  }
  keys_.clear();
}

}  // namespace tessarine::dockerspace
