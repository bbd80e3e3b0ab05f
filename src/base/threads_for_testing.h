// Test support: the process's thread count. A joined thread can still be
// listed under /proc/self/task for a moment while the kernel reaps it, and
// on a busy machine that moment grows, so a test that expects threads gone
// waits for the count to fall (a few seconds at most) instead of reading it
// once.
#ifndef TESSARINE_BASE_THREADS_FOR_TESTING_H_
#define TESSARINE_BASE_THREADS_FOR_TESTING_H_

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace base {

inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The thread count once it is at most `want`, or as it stands after five
// seconds of waiting for that.
inline size_t ThreadCountDownTo(size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = ThreadCount();
  }
  return n;
}

}  // namespace base

#endif  // TESSARINE_BASE_THREADS_FOR_TESTING_H_
