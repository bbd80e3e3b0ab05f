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
// build already counted: in memory up to a key limit, then in a spill file
// (a SQLite bucket file in the build's temporary directory, never synced,
// removed by Close).
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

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

  // Whether the triple was recorded before; records it.
  base::Result<bool> Seen(const std::string& owner, uint64_t device,
                          uint64_t inode);
  // Drops the open transaction and removes the spill file.
  void Close();
  bool spilled() const { return db_ != nullptr; }

 private:
  uint64_t limit_;
  std::string spill_path_;
  std::unordered_set<std::string> keys_;
  std::unique_ptr<internal::bucketstore::DB> db_;
  std::unique_ptr<internal::bucketstore::Tx> tx_;
  uint64_t lookups_ = 0;
  bool closed_ = false;
};

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_SCOPED_H_
