// Read-ahead of the files that a capture will read next. A cold small file
// costs the capture a disk round trip before its first byte; while the
// capture works on one file, a few threads ask the kernel to read the next
// ones into the page cache, so their round trips overlap. Only a hint: what
// is fetched, when and whether at all never changes what the capture reads.
//
// The walk hands over each directory's files in the order the capture will
// visit them (`Queue`), and tells each visit (`Visited`); the threads stay at
// most `max_files_ahead` files and `max_bytes_ahead` bytes ahead of it.
#ifndef TESSARINE_REDUVODUVI_CAPTURE_PREFETCH_H_
#define TESSARINE_REDUVODUVI_CAPTURE_PREFETCH_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace reduvoduvi::capture {

struct PrefetchOptions {
  int threads = 4;
  size_t max_files_ahead = 64;
  uint64_t max_bytes_ahead = 32 << 20;
};

class Prefetcher {
 public:
  // `fetch` reads one path ahead; it runs on the prefetcher's threads.
  using FetchFunc = std::function<void(const std::string& path)>;
  Prefetcher(FetchFunc fetch, PrefetchOptions options = {});
  ~Prefetcher();  // stops and joins the threads
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  struct File {
    std::string path;
    uint64_t size = 0;
    bool fetch = false;  // false: visited in turn, never fetched
  };
  // The files of the next directory, in visiting order; what is left of
  // the previous one is dropped.
  void Queue(std::vector<File> files);
  // The visit of a file (any node in a files list): it is dropped from the
  // window. A path other than the next queued one drops the whole queue.
  void Visited(std::string_view path);

 private:
  struct Item {
    File file;
    bool issued = false;
  };
  void Run();
  void PopLocked();

  FetchFunc fetch_;
  PrefetchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t next_ = 0;           // index in queue_ of the next to consider
  uint64_t bytes_ahead_ = 0;  // issued and not yet visited
  size_t waiting_ = 0;        // queued to fetch, not yet issued
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace reduvoduvi::capture

#endif  // TESSARINE_REDUVODUVI_CAPTURE_PREFETCH_H_
