#include "base/flushahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/oserror.h"

namespace base {

namespace {

// The bytes written into a file: its blocks, those the file system will
// allocate at writeback included. Not its size: a file written at offsets
// ahead of its end grows in size before it holds the data.
off_t Written(const struct stat& st) {
  return static_cast<off_t>(st.st_blocks) * 512;
}

}  // namespace

std::vector<FlushAhead::File> FlushAhead::Files(
    const std::vector<std::string>& paths) {
  std::vector<File> files;
  files.reserve(paths.size());
  for (const std::string& p : paths) files.push_back({p, -1, 0});
  return files;
}

off_t FlushAhead::Measure(std::vector<File>& files) {
  off_t total = 0;
  for (File& f : files) {
    if (f.fd < 0) {
      f.fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (f.fd < 0) continue;
    }
    struct stat st;
    if (::fstat(f.fd, &st) == 0) total += Written(st);
  }
  return total;
}

void FlushAhead::Close(std::vector<File>& files) {
  for (File& f : files) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }
}

void FlushAhead::Start(std::vector<std::string> paths, Options options) {
  if (thread_.joinable()) return;
  if (push_thread_.joinable()) push_thread_.join();
  options_ = std::move(options);
  paths_ = std::move(paths);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(false, std::memory_order_relaxed);
  }
  try {
    thread_ = std::thread([this, files = Files(paths_)] { Loop(files); });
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

Error FlushAhead::Stop() {
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
  // Started by the rounds' thread, which is joined.
  if (push_thread_.joinable()) push_thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool FlushAhead::Pause() {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, options_.pause, [&] { return Stopping(); });
}

void FlushAhead::Loop(std::vector<File> files) {
  off_t at_last_round = 0;
  for (;;) {
    off_t total = Measure(files);
    int e = 0;
    const File* failed = nullptr;
    if (options_.test_sync) {
      for (File& f : files) {
        if (f.fd >= 0 && (e = options_.test_sync(f.fd)) != 0) {
          failed = &f;
          break;
        }
      }
    } else if (total >= options_.min_bytes &&
               total - at_last_round >= options_.more_bytes) {
      at_last_round = total;
      rounds_.fetch_add(1, std::memory_order_relaxed);
      if (options_.push_bytes > 0 && !push_thread_.joinable()) {
        try {
          push_thread_ = std::thread([this] { Push(Files(paths_)); });
        } catch (const std::system_error&) {
        }
      }
      // Each file that grew; the first sync's journal commit and device
      // flush usually cover the others' blocks, which then cost little.
      for (File& f : files) {
        struct stat st;
        if (Stopping()) break;
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || Written(st) <= f.done) {
          continue;
        }
        f.done = Written(st);
        if (::fdatasync(f.fd) != 0 && options_.report_errors) {
          e = errno;
          failed = &f;
          break;
        }
      }
      // What was written during the round may make the next one due.
      if (failed == nullptr && !Stopping()) continue;
    }
    if (failed != nullptr && options_.report_errors) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) err_ = NewPathError("sync", failed->path, e);
      break;
    }
    if (Pause()) break;
  }
  Close(files);
}

// Only a hint: its failures change nothing, and a write error is still the
// syncs' to report.
void FlushAhead::Push(std::vector<File> files) {
  for (;;) {
    Measure(files);
    for (File& f : files) {
      struct stat st;
      if (f.fd >= 0 && ::fstat(f.fd, &st) == 0 &&
          Written(st) - f.done >= options_.push_bytes) {
        f.done = Written(st);
        ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
    if (Pause()) break;
  }
  Close(files);
}

}  // namespace base
