// The allocator's trim threshold: how much free memory glibc keeps at the
// top of its heap and of each thread's arena before it gives it back.
#ifndef TESSARINE_BASE_TRIM_H_
#define TESSARINE_BASE_TRIM_H_

#include <cstddef>
#include <functional>

namespace base {

// Sets the threshold the program runs with when no LowTrim is alive (the
// program's own choice, made once at start).
void SetTrimThreshold(size_t bytes);

// Lowers the threshold to `bytes` while it lives: work whose threads free
// large amounts as they go (a snapshot build, an analysis) gives those
// back instead of keeping them resident beside the memory it takes next.
// While several are alive the lowest holds; when the last one ends the
// program's threshold comes back, so a long-running process's later work
// (a server's queries, which allocate and free a few hundred KiB each)
// does not trim and fault its heap in again every time.
class LowTrim {
 public:
  explicit LowTrim(size_t bytes);
  ~LowTrim();
  LowTrim(const LowTrim&) = delete;
  LowTrim& operator=(const LowTrim&) = delete;

 private:
  size_t bytes_;
};

// Test seam: where the thresholds go instead of the allocator (null
// restores the allocator); gives the one before.
using TrimSetter = std::function<void(size_t)>;
TrimSetter SetTrimSetterForTesting(TrimSetter setter);

}  // namespace base

#endif  // TESSARINE_BASE_TRIM_H_
