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
// OwnerInodes charges a composite build's bytes to owners, each (owner,
// device, inode) once: the first time an owner reaches an inode, that
// occurrence's bytes count for it. It keeps one entry per inode holding the
// owners already charged (a directory shared by 20 containers costs one
// entry per inode, not 20) and answers at once while the entries stay
// within a limit. Beyond it, the entries and every later occurrence go to a
// spill file (in the build's temporary directory, never synced, removed by
// Close) as sorted runs, and Totals merges them in order at the end: the
// same totals, with sequential file access instead of a random look-up per
// occurrence.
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

  // The number that stands for `owner` in Charge and Totals, the same for
  // the set's whole life; numbers are given from 0 up.
  uint32_t OwnerIndex(const std::string& owner);
  // Charges `bytes` to each owner of `owners` (distinct OwnerIndex numbers)
  // that has not been charged for (device, inode) before.
  base::Error Charge(const std::vector<uint32_t>& owners, uint64_t device,
                     uint64_t inode, uint64_t bytes);
  // One occurrence of an inode, for ChargeEach.
  struct Inode {
    uint64_t device, inode, bytes;
  };
  // Charges every occurrence of `inodes` (in charge order) to the same
  // owners, leaving the totals that Charge for each in turn would leave:
  // each owner the bytes of each inode's first occurrence. When nothing was
  // charged before, they are sorted in place instead of kept as keys (no
  // spill however many they are), and no charge may follow; else they go
  // through Charge one by one.
  base::Error ChargeEach(const std::vector<uint32_t>& owners,
                         std::vector<Inode>* inodes);
  // The bytes charged to each owner number (indexed by it), once every
  // charge is in; no charge may follow.
  base::Result<std::vector<uint64_t>> Totals();
  // Removes the spill file.
  void Close();
  bool spilled() const { return fd_.get() >= 0; }

 private:
  struct InodeHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      uint64_t h = k.first * 0x9e3779b97f4a7c15ull ^ k.second;
      h ^= h >> 29;
      h *= 0xbf58476d1ce4e5b9ull;
      return static_cast<size_t>(h ^ (h >> 32));
    }
  };
  // One occurrence in the spill file; `set` is the interned owner set (the
  // owners already charged when `seq` is 0, the owners reaching it else).
  struct Occurrence {
    uint64_t device, inode, seq, bytes;
    uint32_t set, pad;
  };
  // Owner sets are interned: an inode's entry is the number of its set.
  uint32_t Intern(std::vector<uint32_t> owners);
  uint32_t With(uint32_t set, uint32_t owner);
  base::Error Spill();
  base::Error WriteRun();
  void ChargeOnce(std::vector<uint32_t>* charged, uint32_t owner,
                  uint64_t bytes);

  uint64_t limit_;
  std::string spill_path_;
  std::unordered_map<std::string, uint32_t> owner_index_;
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, InodeHash>
      inodes_;
  std::vector<std::vector<uint32_t>> sets_;  // sorted owner numbers
  std::map<std::vector<uint32_t>, uint32_t> set_index_;
  std::unordered_map<uint64_t, uint32_t> with_;  // (set << 32 | owner) -> set
  std::vector<uint64_t> totals_;                 // by owner number
  // After the spill: the file, its runs (offset and count of occurrences)
  // and the occurrences not yet written.
  base::UniqueFd fd_;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;
  uint64_t file_bytes_ = 0;
  std::vector<Occurrence> pending_;
  uint64_t seq_ = 0;
  std::vector<uint32_t> last_owners_;  // the last owner list and its set
  uint32_t last_set_ = 0;
  bool finished_ = false;
  bool charged_ = false;  // any Charge or ChargeEach so far
  bool closed_ = false;
};

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_
