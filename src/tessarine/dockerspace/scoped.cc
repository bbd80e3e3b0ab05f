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
// A spilled entry: the inode's device and number, 8 bytes each, big-endian;
// its value the owner numbers of its set, 4 bytes each, big-endian,
// ascending.
std::string InodeKey(uint64_t device, uint64_t inode) {
  std::string k;
  for (int i = 7; i >= 0; --i)
    k.push_back(static_cast<char>(device >> (8 * i)));
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>(inode >> (8 * i)));
  return k;
}
std::string EncodeOwners(const std::vector<uint32_t>& owners) {
  std::string v;
  for (uint32_t o : owners) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<char>(o >> (8 * i)));
  }
  return v;
}
std::vector<uint32_t> DecodeOwners(std::string_view v) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    uint32_t o = 0;
    for (size_t j = 0; j < 4; ++j) {
      o = (o << 8) | static_cast<unsigned char>(v[i + j]);
    }
    out.push_back(o);
  }
  return out;
}
constexpr std::string_view kBucket = "inodes";
}  // namespace

uint32_t OwnerInodes::OwnerIndex(const std::string& owner) {
  auto [it, added] =
      owner_index_.emplace(owner, static_cast<uint32_t>(owner_index_.size()));
  return it->second;
}

uint32_t OwnerInodes::Intern(std::vector<uint32_t> owners) {
  auto it = set_index_.find(owners);
  if (it != set_index_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(owners);
  set_index_.emplace(std::move(owners), id);
  return id;
}

uint32_t OwnerInodes::With(uint32_t set, uint32_t owner) {
  const uint64_t key = (static_cast<uint64_t>(set) << 32) | owner;
  auto it = with_.find(key);
  if (it != with_.end()) return it->second;
  std::vector<uint32_t> grown = sets_[set];
  grown.insert(std::upper_bound(grown.begin(), grown.end(), owner), owner);
  const uint32_t id = Intern(std::move(grown));
  with_.emplace(key, id);
  return id;
}

base::Error OwnerInodes::Spill() {
  bs::Options o;
  o.no_sync = true;
  o.file_mode = 0600;
  auto db = bs::DB::Open(spill_path_, o);
  if (!db) return db.error();
  db_ = std::move(*db);
  auto tx = db_->Begin(true);
  if (!tx) return tx.error();
  tx_ = std::move(*tx);
  auto b = tx_->CreateBucketIfNotExists(kBucket);
  if (!b) return b.error();
  for (const auto& [inode, set] : inodes_) {
    if (base::Error err = (*b)->Put(InodeKey(inode.first, inode.second),
                                    EncodeOwners(sets_[set]))) {
      return err;
    }
  }
  inodes_.clear();
  return {};
}

base::Error OwnerInodes::SeenEach(const std::vector<uint32_t>& owners,
                                  uint64_t device, uint64_t inode,
                                  std::vector<char>* seen) {
  seen->assign(owners.size(), 0);
  if (!db_) {
    const std::pair<uint64_t, uint64_t> key{device, inode};
    // Below the limit the memory answers; holding it, the next lookup
    // (even of a known inode) moves everything to the file.
    if (inodes_.size() < limit_) {
      auto it = inodes_.find(key);
      if (it == inodes_.end()) it = inodes_.emplace(key, Intern({})).first;
      uint32_t set = it->second;
      for (size_t i = 0; i < owners.size(); ++i) {
        const std::vector<uint32_t>& have = sets_[set];
        if (std::binary_search(have.begin(), have.end(), owners[i])) {
          (*seen)[i] = 1;
        } else {
          set = With(set, owners[i]);
        }
      }
      it->second = set;
      return {};
    }
    // The memory holds the limit: from here on the file answers.
    if (base::Error err = Spill()) return err;
  }
  bs::Bucket* b = tx_->GetBucket(kBucket);
  if (b == nullptr) return bs::kErrBucketNotFound;
  const std::string key = InodeKey(device, inode);
  auto got = b->Get(key);
  if (!got) return got.error();
  std::vector<uint32_t> have =
      got->has_value() ? DecodeOwners(**got) : std::vector<uint32_t>{};
  bool changed = !got->has_value();
  for (size_t i = 0; i < owners.size(); ++i) {
    auto at = std::lower_bound(have.begin(), have.end(), owners[i]);
    if (at != have.end() && *at == owners[i]) {
      (*seen)[i] = 1;
    } else {
      have.insert(at, owners[i]);
      changed = true;
    }
  }
  if (changed) {
    if (base::Error err = b->Put(key, EncodeOwners(have))) return err;
  }
  if (++lookups_ % 2000 == 0) {
    if (base::Error err = tx_->Commit()) return err;
    tx_.reset();
    auto tx = db_->Begin(true);
    if (!tx) return tx.error();
    tx_ = std::move(*tx);
  }
  return {};
}

base::Result<bool> OwnerInodes::Seen(const std::string& owner, uint64_t device,
                                     uint64_t inode) {
  std::vector<char> seen;
  if (base::Error err = SeenEach({OwnerIndex(owner)}, device, inode, &seen)) {
    return base::Fail(err);
  }
  return seen[0] != 0;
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
  inodes_.clear();
}

}  // namespace tessarine::dockerspace
