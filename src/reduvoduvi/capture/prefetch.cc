#include "reduvoduvi/capture/prefetch.h"

#include <utility>

namespace reduvoduvi::capture {

Prefetcher::Prefetcher(FetchFunc fetch, PrefetchOptions options)
    : fetch_(std::move(fetch)), opts_(options) {
  for (int i = 0; i < opts_.threads; ++i)
    threads_.emplace_back([this] { Run(); });
}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Prefetcher::Queue(std::vector<File> files) {
  {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) PopLocked();
    for (auto& f : files) {
      if (f.fetch) ++waiting_;
      queue_.push_back({std::move(f), false});
    }
    if (waiting_ == 0) return;
  }
  cv_.notify_all();
}

void Prefetcher::PopLocked() {
  const Item& front = queue_.front();
  if (front.issued) bytes_ahead_ -= front.file.size;
  if (front.file.fetch && !front.issued) --waiting_;
  queue_.pop_front();
  if (next_ > 0) --next_;
}

void Prefetcher::Visited(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    if (queue_.front().file.path == path) {
      PopLocked();
    } else {
      // Out of step with the walk (a spilled directory, a filtered list):
      // stop reading ahead until the next directory.
      while (!queue_.empty()) PopLocked();
    }
    // Nothing left to fetch (a run whose files are taken over from the
    // quick index): no thread to wake for each visit.
    if (waiting_ == 0) return;
  }
  cv_.notify_all();
}

void Prefetcher::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      if (stop_) return true;
      // Skip what is not to be fetched.
      while (next_ < queue_.size() && next_ < opts_.max_files_ahead &&
             !queue_[next_].file.fetch) {
        ++next_;
      }
      if (next_ >= queue_.size() || next_ >= opts_.max_files_ahead) {
        return false;
      }
      // One file larger than the byte window still goes when nothing else
      // is ahead.
      return bytes_ahead_ == 0 ||
             bytes_ahead_ + queue_[next_].file.size <= opts_.max_bytes_ahead;
    });
    if (stop_) return;
    Item& item = queue_[next_++];
    item.issued = true;
    --waiting_;
    bytes_ahead_ += item.file.size;
    std::string path = item.file.path;
    lock.unlock();
    fetch_(path);
    lock.lock();
  }
}

}  // namespace reduvoduvi::capture
