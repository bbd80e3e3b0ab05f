#include "reduvoduvi/iobudget/iobudget.h"

#include <cstdio>
#include <cstdlib>

namespace reduvoduvi::iobudget {

constexpr base::Sentinel kErrRequestExceedsBudget{
    "iobudget: request exceeds budget", base::Category::kInvalidArgument};

namespace {

[[noreturn]] void Fatal(const char* text) {
  std::fprintf(stderr, "fatal error: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Semaphore::Semaphore(int slots) : capacity_(slots < 1 ? 1 : slots) {}

base::Error Semaphore::Acquire(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::unique_lock<std::mutex> lock(mu_);
  if (!ctx.WaitFor(lock, cv_, [&] { return held_ < capacity_; })) {
    return ctx.Err();
  }
  ++held_;
  return {};
}

bool Semaphore::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_ >= capacity_) return false;
  ++held_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_ == 0) Fatal("iobudget: semaphore release without acquire");
    --held_;
  }
  cv_.notify_one();
}

ByteBudget::ByteBudget(uint64_t limit) : limit_(limit) {}

base::Error ByteBudget::Acquire(const base::Context& ctx, uint64_t n) {
  if (base::Error err = ctx.Err()) return err;
  if (n > limit_) return kErrRequestExceedsBudget;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (used_ <= limit_ - n) {
      used_ += n;
      return {};
    }
    // The generation is read under the lock, so a release between the
    // failed test and the wait still wakes this waiter.
    const uint64_t seen = generation_;
    if (!ctx.WaitFor(lock, cv_, [&] { return generation_ != seen; })) {
      return ctx.Err();
    }
  }
}

bool ByteBudget::TryAcquire(uint64_t n) {
  if (n > limit_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (used_ > limit_ - n) return false;
  used_ += n;
  return true;
}

void ByteBudget::Release(uint64_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (n > used_) Fatal("iobudget: byte budget release exceeds in-use bytes");
    used_ -= n;
    ++generation_;
  }
  cv_.notify_all();
}

uint64_t ByteBudget::InUse() {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

std::vector<uint8_t> BufferPool::Take(size_t capacity) {
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The smallest buffer that is big enough, else the biggest one.
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      if (best == free_.size()) {
        best = i;
        continue;
      }
      const size_t c = free_[i].capacity(), b = free_[best].capacity();
      const bool fits = c >= capacity, best_fits = b >= capacity;
      if (fits ? !best_fits || c < b : !best_fits && c > b) best = i;
    }
    if (best != free_.size()) {
      out = std::move(free_[best]);
      free_[best] = std::move(free_.back());
      free_.pop_back();
      kept_ -= out.capacity();
    }
  }
  out.clear();
  out.reserve(capacity);
  return out;
}

void BufferPool::Give(std::vector<uint8_t> buf) {
  if (buf.capacity() == 0) return;
  buf.clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_ + buf.capacity() > max_kept_) return;  // freed on return
  kept_ += buf.capacity();
  free_.push_back(std::move(buf));
}

uint64_t BufferPool::KeptBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

}  // namespace reduvoduvi::iobudget
