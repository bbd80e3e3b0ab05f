// Syncs files that are still being written, so that the sync each file gets
// before it is published finds little left to write and flush.
#ifndef TESSARINE_ZODORIDUVI_COLDV2FILE_FLUSHAHEAD_H_
#define TESSARINE_ZODORIDUVI_COLDV2FILE_FLUSHAHEAD_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zodoriduvi::coldv2file {

// A thread that syncs the files named in a directory in rounds while their
// writers fill them: a device flush costs about in proportion to what was
// written since the one before, so the syncs of a large build's files, each
// waited for before the build is published, otherwise wait for all of it at
// the end. Only a hint: it neither replaces the writers' own syncs nor
// reports anything. A failure it meets is still reported by the writer's
// sync, whose descriptor was open before any of the data was written back.
class FlushAhead {
 public:
  struct Options {
    // No round before the files together hold this much (a small build's
    // one sync is short, and a round ahead of it would only add one) ...
    off_t min_bytes = 16 << 20;
    // ... nor before they grew this much since the last round began.
    off_t more_bytes = 4 << 20;
    // The pause before they are looked at again when a round is not due.
    std::chrono::milliseconds pause{2};
  };

  // Starts the thread; the files are opened (read-only) once they exist.
  // Without a thread it does nothing, and the writers' syncs do the work.
  FlushAhead(std::string dir, std::vector<std::string> names)
      : FlushAhead(std::move(dir), std::move(names), Options()) {}
  FlushAhead(std::string dir, std::vector<std::string> names, Options options);
  ~FlushAhead() { Stop(); }
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;

  // No sync starts after this; one in progress goes on.
  void RequestStop();
  // RequestStop, then waits for the thread.
  void Stop();
  // The rounds run so far.
  uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  struct File {
    std::string path;
    int fd = -1;
    off_t synced = 0;  // the bytes written when its last sync began
  };
  void Loop();
  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }

  const Options options_;
  std::vector<File> files_;  // the thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  std::thread thread_;
};

}  // namespace zodoriduvi::coldv2file

#endif  // TESSARINE_ZODORIDUVI_COLDV2FILE_FLUSHAHEAD_H_
