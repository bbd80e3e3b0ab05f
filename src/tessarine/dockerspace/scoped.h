// Scoped directory readers and the owner-inode set.
//
// A SourceReader keeps a scan below the directory that was planned: its
// root is opened without following a final symbolic link and compared with
// the identity recorded at planning time; every directory below it is
// opened relative to its parent, one component at a time, with O_NOFOLLOW;
// entries are examined through O_PATH|O_NOFOLLOW handles. A container that
// swaps a directory for a symbolic link therefore makes the open fail
// instead of leading the scan elsewhere.
//
// OwnerInodes remembers which (owner, device, inode) triples a composite
// build already counted. It keeps one entry per inode holding the owners
// that counted it (a directory shared by 20 containers costs one entry per
// inode, not 20): in memory up to an entry limit, then in a spill file (a
// SQLite bucket file in the build's temporary directory, never synced,
// removed by Close) keyed the same way.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fileinfo.h"
#include "base/unique_fd.h"
#include "internal/bucketstore/bucketstore.h"

namespace tessarine::dockerspace {

struct Directory;

class SourceReader {
 public:
  SourceReader() = default;
  SourceReader(std::string root, base::UniqueFd fd)
      : root_(std::move(root)), fd_(std::move(fd)) {}
  SourceReader(SourceReader&&) = default;
  SourceReader& operator=(SourceReader&&) = default;

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }

  // A new directory descriptor of `path` (which must lie within the root),
  // opened component by component from the root without following links;
  // the root itself gives a duplicate of the root descriptor.
  base::Result<base::UniqueFd> Open(const std::string& path) const;
  // The entry `name` of an open directory, examined without following it.
  static base::Result<base::FileInfo> Info(int dir_fd, const std::string& name);
  void Close() { fd_.Reset(); }

 private:
  std::string root_;
  base::UniqueFd fd_;
};

// Opens a source's host path as a directory (a final link refused) and
// checks its identity against `identity`.
base::Result<SourceReader> OpenSource(const std::string& host_path,
                                      const std::string& identity);
// A plan directory's reader; a subdirectory plan re-checks its base too.
base::Result<SourceReader> OpenDirectory(const Directory& d);

// The in-memory key limit from a scan memory budget: bytes / 512, held
// between 1000 and 64000.
uint64_t OwnerInodeLimit(uint64_t memory_bytes);

class OwnerInodes {
 public:
  OwnerInodes(uint64_t limit, std::string spill_path)
      : limit_(limit), spill_path_(std::move(spill_path)) {}
  ~OwnerInodes() { Close(); }
  OwnerInodes(const OwnerInodes&) = delete;
  OwnerInodes& operator=(const OwnerInodes&) = delete;

  // The number that stands for `owner` in SeenEach, the same for the set's
  // whole life.
  uint32_t OwnerIndex(const std::string& owner);
  // Whether the triple was recorded before; records it.
  base::Result<bool> Seen(const std::string& owner, uint64_t device,
                          uint64_t inode);
  // Seen for several distinct owners (OwnerIndex numbers) of one inode at
  // once: (*seen)[i] answers for owners[i]. One lookup of the inode
  // however many owners it has.
  base::Error SeenEach(const std::vector<uint32_t>& owners, uint64_t device,
                       uint64_t inode, std::vector<char>* seen);
  // Drops the open transaction and removes the spill file.
  void Close();
  bool spilled() const { return db_ != nullptr; }

 private:
  struct InodeHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      uint64_t h = k.first * 0x9e3779b97f4a7c15ull ^ k.second;
      h ^= h >> 29;
      h *= 0xbf58476d1ce4e5b9ull;
      return static_cast<size_t>(h ^ (h >> 32));
    }
  };
  // Owner sets are interned: an inode's entry is the number of its set.
  uint32_t Intern(std::vector<uint32_t> owners);
  uint32_t With(uint32_t set, uint32_t owner);
  base::Error Spill();

  uint64_t limit_;
  std::string spill_path_;
  std::unordered_map<std::string, uint32_t> owner_index_;
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, InodeHash>
      inodes_;
  std::vector<std::vector<uint32_t>> sets_;  // sorted owner numbers
  std::map<std::vector<uint32_t>, uint32_t> set_index_;
  std::unordered_map<uint64_t, uint32_t> with_;  // (set << 32 | owner) -> set
  std::unique_ptr<internal::bucketstore::DB> db_;
  std::unique_ptr<internal::bucketstore::Tx> tx_;
  uint64_t lookups_ = 0;
  bool closed_ = false;
};

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_
