#include "zodoriduvi/coldv2file/flushahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/paths.h"

namespace zodoriduvi::coldv2file {

namespace {

// The bytes written into a file: its blocks, those the file system will
// allocate at writeback included; a file written at offsets ahead of its end
// grows in size before it holds the data.
off_t Written(const struct stat& st) {
  return static_cast<off_t>(st.st_blocks) * 512;
}

}  // namespace

FlushAhead::FlushAhead(std::string dir, std::vector<std::string> names,
                       Options options)
    : options_(options) {
  for (std::string& n : names) {
    files_.push_back({base::PathAppend(dir, n), -1, 0});
  }
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
  }
}

void FlushAhead::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
}

void FlushAhead::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void FlushAhead::Loop() {
  off_t at_last_round = 0;
  while (!Stopping()) {
    off_t total = 0;
    for (File& f : files_) {
      if (f.fd < 0) {
        f.fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f.fd < 0) continue;
      }
      struct stat st;
      if (::fstat(f.fd, &st) == 0) total += Written(st);
    }
    if (total >= options_.min_bytes &&
        total - at_last_round >= options_.more_bytes) {
      at_last_round = total;
      rounds_.fetch_add(1, std::memory_order_relaxed);
      // Each file that grew; the first sync's journal commit and device
      // flush usually cover the others' blocks, which then cost little.
      for (File& f : files_) {
        struct stat st;
        if (Stopping()) break;
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || Written(st) <= f.synced) {
          continue;
        }
        f.synced = Written(st);
        (void)::fdatasync(f.fd);
      }
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, options_.pause, [&] { return Stopping(); })) break;
  }
  for (File& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
}

}  // namespace zodoriduvi::coldv2file
