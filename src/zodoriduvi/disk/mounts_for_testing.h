// Test support: real mounts (tmpfs, loop-mounted ext4 images, binds) made by
// a mount test and undone, newest first, when the test ends. Needs root; the
// tests that use it hold the "mounts" resource lock, one binary at a time.
#ifndef TESSARINE_ZODORIDUVI_DISK_MOUNTS_FOR_TESTING_H_
#define TESSARINE_ZODORIDUVI_DISK_MOUNTS_FOR_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace zodoriduvi::disk::mounttest {

// Runs a shell command quietly and answers its exit status.
inline int Sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class TestMounts {
 public:
  // `scratch` holds the ext4 images.
  explicit TestMounts(std::string scratch) : scratch_(std::move(scratch)) {}
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;
  ~TestMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      if (Sh("umount '" + *it + "'") != 0) Sh("umount -l '" + *it + "'");
    }
  }

  // `mount ARGS 'AT'`, e.g. Mount("--bind '/a'", "/b").
  void Mount(const std::string& args, const std::string& at) {
    ASSERT_EQ(Sh("mount " + args + " '" + at + "'"), 0) << at;
    mounted_.push_back(at);
  }
  void Tmpfs(const std::string& at, const std::string& size) {
    Mount("-t tmpfs -o size=" + size + " tmpfs", at);
  }
  // A fresh ext4 image of `mib` MiB mounted at `at`.
  void Ext4(const std::string& at, int mib = 64) {
    std::string img = scratch_ + "/img" + std::to_string(images_++);
    ASSERT_EQ(Sh("truncate -s " + std::to_string(mib) + "M '" + img +
                 "' && mkfs.ext4 -q -F '" + img + "'"),
              0);
    Mount("-o loop '" + img + "'", at);
  }
  void Umount(const std::string& at) {
    ASSERT_EQ(Sh("umount '" + at + "'"), 0) << at;
    auto it = std::find(mounted_.rbegin(), mounted_.rend(), at);
    if (it != mounted_.rend()) mounted_.erase(std::next(it).base());
  }
  size_t size() const { return mounted_.size(); }

 private:
  std::string scratch_;
  std::vector<std::string> mounted_;
  int images_ = 0;
};

}  // namespace zodoriduvi::disk::mounttest

#endif  // TESSARINE_ZODORIDUVI_DISK_MOUNTS_FOR_TESTING_H_
