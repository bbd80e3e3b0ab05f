// Helpers shared by the package's tests.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TESTING_TEST_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TESTING_TEST_H_

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/treefile.h"

namespace zodoriduvi::spacesnapshot::testing {

// A temporary directory removed with everything in it at the end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so the template must be a writable array. On
  // failure the path stays empty, which the destructor takes as nothing to remove.
  TempDir() {
    char tmpl[] = "/tmp/spacesnapshot-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    if (path_.empty()) return;
    // Permissions are restored first, because rm cannot empty a directory that a test made
    // unwritable. The semicolon lets rm run even if chmod fails, and the status checked is that of
    // rm.
    std::string cmd =
        "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup " << path_;
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline Node FileNode(std::string path, uint64_t size, uint64_t links = 1,
                     uint64_t inode = 0) {
  Node n;
  n.path = std::move(path);
  n.logical_bytes = size;
  // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
  n.allocated_bytes = (size + 4095) / 4096 * 4096;
  n.own_allocated_bytes = n.allocated_bytes;
  n.attributed_bytes = n.allocated_bytes;
  n.hard_links = links;
  // The device is the same for all nodes made here, so hard links to one file are modelled by
  // giving several nodes the same inode and a matching link count.
  n.device = 1;
  n.inode = inode;
  n.complete = true;
  n.mode = 0644;
  return n;
}

inline Node DirNode(std::string path) {
  Node n;
  n.path = std::move(path);
  n.directory = true;
  n.allocated_bytes = 4096;
  n.own_allocated_bytes = 4096;
  n.attributed_bytes = 4096;
  n.complete = true;
  n.mode = 0x80000000u | 0755;
  return n;
}

// Every bucket's rows by key. Masked, each node's observation time (the
// build's own) is zeroed and each bucket's sequence is added as
// "(sequence)", so two builds of one stream made at different times compare
// equal.
using Dumped = std::map<std::string, std::map<std::string, std::string>>;

inline Dumped DumpAll(bs::DB& db, bool masked = false) {
  Dumped out;
  EXPECT_TRUE(db.View([&](bs::Tx& tx) -> base::Error {
                  auto names = tx.BucketNames();
                  if (!names) return names.error();
                  for (const auto& n : *names) {
                    // Creates the entry before any row is read, so an empty bucket still shows up
                    // in the comparison.
                    auto& m = out[n];
                    bs::Cursor c = tx.GetBucket(n)->NewCursor();
                    for (bool ok = c.First(); ok; ok = c.Next()) {
                      std::string v = c.value();
                      // Offset of the encoded node within the value: 0 in kNodes, 8 in kPaths. For
                      // other buckets, or unmasked, it is the value's own size, which makes the
                      // length test below fail and leaves the value untouched.
                      size_t at = !masked       ? v.size()
                                  : n == kNodes ? 0
                                  : n == kPaths ? 8
                                                : v.size();
                      // Clears bytes 64 to 71 of the node, so 72 to 79 of a kPaths value. Values
                      // too short to hold them are kept as they are.
                      if (at + 72 <= v.size()) v.replace(at + 64, 8, 8, '\0');
                      m[c.key()] = v;
                    }
                    if (masked) {
                      m["(sequence)"] =
                          std::to_string(tx.GetBucket(n)->Sequence());
                    }
                  }
                  return {};
                }).ok());
  return out;
}

}  // namespace zodoriduvi::spacesnapshot::testing

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_TESTING_TEST_H_
