// Hands work from one producing thread to one consuming thread in batches,
// in order. The producer fills the current batch and ships it when full;
// at most `max_queued` batches wait, so a consumer that falls behind holds
// the producer back instead of growing the queue. Batches come back to the
// producer for reuse, so their buffers keep their capacity.
//
// The consumer keeps its first error and drops every batch after it;
// Failed tells the producer to stop, and Finish returns that error.
//
// Batch needs `bool empty() const` and `void clear()`.
#ifndef TESSARINE_BASE_BATCH_RELAY_H_
#define TESSARINE_BASE_BATCH_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

template <typename Batch>
class BatchRelay {
 public:
  using ConsumeFn = std::function<Error(Batch&)>;

  explicit BatchRelay(ConsumeFn consume, size_t max_queued = 8)
      : consume_(std::move(consume)), max_queued_(max_queued) {
    cur_ = std::make_unique<Batch>();
    thread_ = std::thread([this] { Loop(); });
  }
  ~BatchRelay() { IgnoreError(Finish()); }
  BatchRelay(const BatchRelay&) = delete;
  BatchRelay& operator=(const BatchRelay&) = delete;

  // The batch the producer fills.
  Batch& current() { return *cur_; }

  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // The consumer's first error; read only once Failed is true or after
  // Finish.
  const Error& error() const { return err_; }

  // Queues the current batch unless it is empty (waiting for room) and
  // gives the producer a fresh one.
  void Ship() {
    if (cur_->empty()) return;
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.size() < max_queued_; });
    queue_.push_back(std::move(cur_));
    if (spare_.empty()) {
      cur_ = std::make_unique<Batch>();
    } else {
      cur_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    work_cv_.notify_one();
  }

  // Returns once the consumer has applied everything shipped so far and is
  // idle, so the producer may touch what the consumer writes; false when
  // the consumer failed.
  bool Barrier() {
    Ship();
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return !Failed();
  }

  // Ships what is left, waits for the consumer to apply it and ends its
  // thread; the consumer's first error.
  Error Finish() {
    if (!thread_.joinable()) return err_;
    Ship();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
    return err_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;  // done and drained
      std::unique_ptr<Batch> b = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      if (!Failed()) {
        if (Error err = consume_(*b)) {
          err_ = std::move(err);
          failed_.store(true, std::memory_order_release);
        }
      }
      b->clear();
      lock.lock();
      busy_ = false;
      spare_.push_back(std::move(b));
      idle_cv_.notify_all();
    }
  }

  ConsumeFn consume_;
  const size_t max_queued_;
  std::unique_ptr<Batch> cur_;  // the producer's
  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::unique_ptr<Batch>> queue_;
  std::vector<std::unique_ptr<Batch>> spare_;
  bool busy_ = false;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  Error err_;  // written by the consumer before failed_
  std::thread thread_;
};

}  // namespace base

#endif  // TESSARINE_BASE_BATCH_RELAY_H_
