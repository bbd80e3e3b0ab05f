// Limiters of a revision reader's chunk reads: a counting Semaphore bounds
// the reads in flight, a ByteBudget the bytes they may hold together. Both
// wait under a cancellation scope and are safe for concurrent use.
#ifndef TESSARINE_REDUVODUVI_IOBUDGET_IOBUDGET_H_
#define TESSARINE_REDUVODUVI_IOBUDGET_IOBUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace reduvoduvi::iobudget {

// "iobudget: request exceeds budget": a request that no release could grant.
extern const base::Sentinel kErrRequestExceedsBudget;

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

class Semaphore {
 public:
  // At least one slot.
  explicit Semaphore(int slots);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a free slot; the scope's error when it ends first (nothing
  // taken then).
  base::Error Acquire(const base::Context& ctx);
  bool TryAcquire();
  // Frees one slot; releasing more than was taken stops the process.
  void Release();

  int Capacity() const { return capacity_; }

 private:
  const int capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
};

class ByteBudget {
 public:
  // kUnlimited stands for no limit.
  explicit ByteBudget(uint64_t limit);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until n bytes fit. kErrRequestExceedsBudget at once when n is
  // above the whole limit; the scope's error when it ends first.
  base::Error Acquire(const base::Context& ctx, uint64_t n);
  bool TryAcquire(uint64_t n);
  // Gives n bytes back and wakes every waiter; more than is in use stops
  // the process.
  void Release(uint64_t n);
  uint64_t InUse();
  uint64_t Limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t used_ = 0;
  // Bumped by every release: the broadcast a waiter re-tests after.
  uint64_t generation_ = 0;
};

// Byte buffers handed from one task to another and back, so a stream of
// chunks reuses the same few buffers instead of mapping fresh memory (and
// taking a page fault per page) for each one. Keeps at most `max_kept_bytes`
// of capacity; a buffer given back beyond that is freed. Safe for
// concurrent use.
class BufferPool {
 public:
  explicit BufferPool(uint64_t max_kept_bytes) : max_kept_(max_kept_bytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer whose capacity is at least `capacity` (the largest kept
  // one when none is big enough, grown here).
  std::vector<uint8_t> Take(size_t capacity);
  // Keeps the buffer's capacity for a later Take (its bytes are dropped).
  void Give(std::vector<uint8_t> buf);
  uint64_t KeptBytes();

 private:
  const uint64_t max_kept_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
  uint64_t kept_ = 0;
};

}  // namespace reduvoduvi::iobudget

#endif  // TESSARINE_REDUVODUVI_IOBUDGET_IOBUDGET_H_
