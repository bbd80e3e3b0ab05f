/*
 * Opens host directories by descriptor, comparing device and inode with the identity recorded for
 * them, and adds up bytes per owner so that an inode counts once for each owner. OpenDirectory
 * builds on OpenSource and SourceReader::Open, so a subdirectory with a base path is reached
 * through a base that was checked first. OwnerInodes answers from memory until its limit is met;
 * then Spill writes the entries out as the first runs, Charge buffers later occurrences and
 * WriteRun appends them sorted. Totals merges the runs, so the order of calls is charges, Totals,
 * Close.
 */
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

namespace {
// O_NOFOLLOW covers only the last component of a path, which is why SourceReader::Open walks one
// component per openat.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

base::Result<SourceReader> OpenSource(const std::string& host_path,
                                      const std::string& identity) {
  int fd = ::open(host_path.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(base::NewPathError("open", host_path, errno));
  base::UniqueFd owned(fd);
  struct stat st;
  // The open descriptor is examined, not the path, so the identity compared is that of the
  // directory the reader will really use, even if the path is swapped after the open.
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::NewPathError("stat", host_path, errno));
  }
  if (PathIdentity(st.st_dev, st.st_ino) != identity) {
    return base::Fail(Fail(kCodeScopeChanged, "来源目录已被替换"));
  }
  return SourceReader(host_path, std::move(owned));
}

base::Result<base::UniqueFd> SourceReader::Open(const std::string& path) const {
  // Both paths are cleaned before they are compared, so dots cannot hide an escape: with root
  // /a/b, the path /a/b/../c becomes /a/c, gives "../c" and is refused. Testing for "../" rather
  // than a bare ".." prefix still admits a child whose name merely begins with two dots.
  auto rel = base::PathRel(base::PathClean(root_), base::PathClean(path));
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return base::Fail(Fail(kCodeUsage, "目录超出来源范围"));
  }
  base::UniqueFd cur;
  std::string walked = root_;
  for (std::string_view part : base::Split(*rel, "/")) {
    if (part.empty() || part == ".") continue;
    // The first step starts from the root descriptor, later ones from the directory just opened.
    // That parent has to stay open until openat returns, so cur is replaced only afterwards.
    const int parent = cur.valid() ? cur.get() : fd_.get();
    walked = base::PathJoin({walked, part});
    int fd = ::openat(parent, std::string(part).c_str(), kDirFlags);
    if (fd < 0) return base::Fail(base::NewPathError("openat", walked, errno));
    cur.Reset(fd);
  }
  // No component was opened, so the path is the root itself. The duplicate can be closed without
  // closing the reader's descriptor, though both share one directory read position.
  if (!cur.valid()) {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::NewPathError("dup", root_, errno));
    cur.Reset(fd);
  }
  return cur;
}

base::Result<base::FileInfo> SourceReader::Info(int dir_fd,
                                                const std::string& name) {
  // O_PATH gives a handle without opening the entry for I/O, so a FIFO or device is not touched
  // and read permission on the entry is not needed; with O_NOFOLLOW a link yields the link itself.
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
  // The walk from the base proves only where the directory lies; this check proves it is still the
  // one that was planned.
  if (PathIdentity(st.st_dev, st.st_ino) != d.identity) {
    return base::Fail(Fail(kCodeScopeChanged, "子目录身份已变化"));
  }
  // The new reader is rooted at the subdirectory, so later Open calls are confined to it and not
  // to the wider base.
  return SourceReader(d.path, std::move(*fd));
}

uint64_t OwnerInodeLimit(uint64_t memory_bytes) {
  // For example, 1 MiB gives 2048, 100000 bytes give 195 and are raised to 1000, and 256 MiB give
  // 524288 and are lowered to 64000.
  return std::clamp<uint64_t>(memory_bytes / 512, 1000, 64000);
}

uint32_t OwnerInodes::OwnerIndex(const std::string& owner) {
  // The size is taken before the insertion, so a new owner gets the next free number; for a known
  // owner emplace changes nothing and the old number is returned.
  auto [it, added] =
      owner_index_.emplace(owner, static_cast<uint32_t>(owner_index_.size()));
  // totals_ grows in step with the numbers, which keeps totals_[index] valid for every number
  // handed out.
  if (added) totals_.push_back(0);
  return it->second;
}

// Callers pass the owners sorted, since the same owners in another order would be a different key
// and get a second number. Sets are never removed, so a number remains a valid index into sets_.
uint32_t OwnerInodes::Intern(std::vector<uint32_t> owners) {
  auto it = set_index_.find(owners);
  if (it != set_index_.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(owners);
  set_index_.emplace(std::move(owners), id);
  return id;
}

// Returns the number of the set that has `owner` added, remembering each step in with_. The caller
// must have checked that the owner is absent, because the insertion does not look for duplicates.
uint32_t OwnerInodes::With(uint32_t set, uint32_t owner) {
  const uint64_t key = (static_cast<uint64_t>(set) << 32) | owner;
  auto it = with_.find(key);
  if (it != with_.end()) return it->second;
  // A copy is needed: the stored set is still used by other inodes.
  std::vector<uint32_t> grown = sets_[set];
  grown.insert(std::upper_bound(grown.begin(), grown.end(), owner), owner);
  const uint32_t id = Intern(std::move(grown));
  with_.emplace(key, id);
  return id;
}

namespace {
bool OccurrenceLess(uint64_t ad, uint64_t ai, uint64_t as, uint64_t bd,
                    uint64_t bi, uint64_t bs) {
  if (ad != bd) return ad < bd;
  if (ai != bi) return ai < bi;
  return as < bs;
}
}  // namespace

// Writes the pending occurrences, sorted, as one run at the file's end.
base::Error OwnerInodes::WriteRun() {
  if (pending_.empty()) return {};
  std::sort(pending_.begin(), pending_.end(),
            [](const Occurrence& a, const Occurrence& b) {
              return OccurrenceLess(a.device, a.inode, a.seq, b.device, b.inode,
                                    b.seq);
            });
  const auto* p = reinterpret_cast<const char*>(pending_.data());
  const uint64_t n = pending_.size() * sizeof(Occurrence);
  // pwrite may write less than asked, so the loop goes on from where it stopped. A result of 0
  // sets no errno and is reported as EIO.
  for (uint64_t done = 0; done < n;) {
    ssize_t w = ::pwrite(fd_.get(), p + done, n - done,
                         static_cast<off_t>(file_bytes_ + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      return base::NewPathError("write", spill_path_, w < 0 ? errno : EIO);
    }
    done += static_cast<uint64_t>(w);
  }
  // The run is recorded only once all its bytes are written, so runs_ never lists a partial one.
  runs_.emplace_back(file_bytes_, pending_.size());
  file_bytes_ += n;
  pending_.clear();
  return {};
}

// Moves the in-memory entries to the file as the first run: for each inode,
// the owners already charged (sequence 0, before every later occurrence).
base::Error OwnerInodes::Spill() {
  int fd = ::open(spill_path_.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::NewPathError("open", spill_path_, errno);
  fd_ = base::UniqueFd(fd);
  // The mode given to open counts only when the file is created and is narrowed by the umask;
  // fchmod also fixes the mode of a file that already existed.
  if (::fchmod(fd, 0600) != 0) {
    return base::NewPathError("chmod", spill_path_, errno);
  }
  pending_.reserve(limit_);
  for (const auto& [inode, set] : inodes_) {
    // The bytes are 0 because totals_ already includes them; the entry only tells the merge which
    // owners have been charged.
    pending_.push_back({inode.first, inode.second, 0, 0, set, 0});
    if (pending_.size() >= limit_) {
      if (base::Error err = WriteRun()) return err;
    }
  }
  inodes_.clear();
  return WriteRun();
}

void OwnerInodes::ChargeOnce(std::vector<uint32_t>* charged, uint32_t owner,
                             uint64_t bytes) {
  if (std::find(charged->begin(), charged->end(), owner) != charged->end()) {
    return;
  }
  charged->push_back(owner);
  totals_[owner] += bytes;
}

base::Error OwnerInodes::Charge(const std::vector<uint32_t>& owners,
                                uint64_t device, uint64_t inode,
                                uint64_t bytes) {
  if (finished_) return base::NewError("owner inodes: charge after totals");
  if (owners.empty()) return {};
  charged_ = true;
  if (!spilled()) {
    const std::pair<uint64_t, uint64_t> key{device, inode};
    // Below the limit the memory answers; holding it, the next occurrence
    // (even of a known inode) moves everything to the file.
    if (inodes_.size() < limit_) {
      auto it = inodes_.find(key);
      if (it == inodes_.end()) it = inodes_.emplace(key, Intern({})).first;
      uint32_t set = it->second;
      for (uint32_t owner : owners) {
        // Looked up afresh for each owner: With may append to sets_ and move its elements, which
        // would leave an older reference dangling.
        const std::vector<uint32_t>& have = sets_[set];
        if (!std::binary_search(have.begin(), have.end(), owner)) {
          totals_[owner] += bytes;
          set = With(set, owner);
        }
      }
      it->second = set;
      return {};
    }
    if (base::Error err = Spill()) return err;
  }
  // Owner lists repeat from one occurrence to the next: intern once.
  if (seq_ == 0 || owners != last_owners_) {
    std::vector<uint32_t> sorted = owners;
    // Sorted for Intern, while last_owners_ keeps the caller's order so that the next list can be
    // compared as it comes.
    std::sort(sorted.begin(), sorted.end());
    last_owners_ = owners;
    last_set_ = Intern(std::move(sorted));
  }
  // The increment comes first, so real occurrences number from 1 and 0 stays reserved for the
  // entries written by Spill.
  pending_.push_back({device, inode, ++seq_, bytes, last_set_, 0});
  if (pending_.size() >= limit_) return WriteRun();
  return {};
}

base::Error OwnerInodes::ChargeEach(const std::vector<uint32_t>& owners,
                                    std::vector<Inode>* inodes) {
  if (finished_) return base::NewError("owner inodes: charge after totals");
  if (owners.empty()) return {};
  if (charged_) {
    for (const Inode& i : *inodes) {
      if (base::Error err = Charge(owners, i.device, i.inode, i.bytes)) {
        return err;
      }
    }
    return {};
  }
  charged_ = true;
  // Each owner is charged every inode once, at its first occurrence: one
  // sum of those, added to each owner. Stable: an inode's occurrences stay
  // in charge order.
  std::stable_sort(
      inodes->begin(), inodes->end(), [](const Inode& a, const Inode& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
      });
  uint64_t sum = 0;
  for (size_t k = 0; k < inodes->size(); ++k) {
    const Inode& i = (*inodes)[k];
    // After the stable sort the first of a group is the inode's first occurrence. Bytes 5 and 9
    // for one inode and 2 for another add up to 7.
    if (k == 0 || i.device != (*inodes)[k - 1].device ||
        i.inode != (*inodes)[k - 1].inode) {
      sum += i.bytes;
    }
  }
  std::vector<uint32_t> distinct = owners;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (uint32_t owner : distinct) totals_[owner] += sum;
  // Later charges would not know these inodes: none may follow.
  finished_ = true;
  return {};
}

base::Result<std::vector<uint64_t>> OwnerInodes::Totals() {
  if (finished_) return totals_;
  finished_ = true;
  // Without a spill, Charge and ChargeEach have already added everything to totals_.
  if (!spilled()) return totals_;
  if (base::Error err = WriteRun()) return base::Fail(err);
  pending_ = {};
  // Merge the runs in (device, inode, sequence) order, reading each a block
  // at a time.
  constexpr uint64_t kBlock = 1024;
  struct Cursor {
    uint64_t next, left;  // file offset and occurrences not yet read
    std::vector<Occurrence> buf;
    size_t at = 0;
  };
  std::vector<Cursor> cursors;
  for (const auto& [offset, count] : runs_) {
    cursors.push_back({offset, count, {}, 0});
  }
  auto fill = [&](Cursor& c) -> base::Error {
    // A run of 2500 occurrences is read as 1024, 1024 and 452, so the merge holds at most one
    // block per run in memory.
    const uint64_t n = std::min(kBlock, c.left);
    c.buf.resize(n);
    c.at = 0;
    auto* p = reinterpret_cast<char*>(c.buf.data());
    const uint64_t want = n * sizeof(Occurrence);
    for (uint64_t done = 0; done < want;) {
      ssize_t r = ::pread(fd_.get(), p + done, want - done,
                          static_cast<off_t>(c.next + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        return base::NewPathError("read", spill_path_, r < 0 ? errno : EIO);
      }
      done += static_cast<uint64_t>(r);
    }
    c.next += want;
    c.left -= n;
    return {};
  };
  auto head = [&](size_t i) -> const Occurrence& {
    return cursors[i].buf[cursors[i].at];
  };
  // The standard heap keeps the largest element on top, so the arguments are swapped to bring up
  // the smallest occurrence.
  auto greater = [&](size_t a, size_t b) {
    const Occurrence& x = head(a);
    const Occurrence& y = head(b);
    return OccurrenceLess(y.device, y.inode, y.seq, x.device, x.inode, x.seq);
  };
  std::vector<size_t> heap;
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (base::Error err = fill(cursors[i])) return base::Fail(err);
    if (!cursors[i].buf.empty()) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), greater);
  std::vector<uint32_t> charged;
  bool any = false;
  uint64_t device = 0, inode = 0;
  while (!heap.empty()) {
    // pop_heap moves the smallest run to the back of the vector. It must run before that cursor
    // advances, because the comparison reads the cursors' current heads.
    std::pop_heap(heap.begin(), heap.end(), greater);
    const size_t i = heap.back();
    const Occurrence o = head(i);
    if (!any || o.device != device || o.inode != inode) {
      charged.clear();
      device = o.device;
      inode = o.inode;
      any = true;
    }
    // A sequence 0 entry sorts first for its inode and sets who is already charged. If it holds
    // {a}, then {a, b} with 10 bytes and {b} with 30 follow, b gets 10 and a nothing more.
    if (o.seq == 0) {
      charged = sets_[o.set];
    } else {
      for (uint32_t owner : sets_[o.set]) ChargeOnce(&charged, owner, o.bytes);
    }
    Cursor& c = cursors[i];
    // The run's index is still at the back of the vector: it is dropped when the run is used up,
    // otherwise push_heap files it again under its new head.
    if (++c.at == c.buf.size()) {
      if (c.left == 0) {
        heap.pop_back();
        continue;
      }
      if (base::Error err = fill(c)) return base::Fail(err);
    }
    std::push_heap(heap.begin(), heap.end(), greater);
  }
  return totals_;
}

void OwnerInodes::Close() {
  if (closed_) return;
  closed_ = true;
  // spilled() looks at fd_, so it has to be asked before the descriptor is reset.
  if (spilled()) {
    fd_.Reset();
    ::unlink(spill_path_.c_str());
  }
}

}  // namespace tessarine::dockerspace
