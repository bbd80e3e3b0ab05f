// Syncs files that are still being written, so that the sync each file gets
// before it is published finds little left to write and flush.
#ifndef TESSARINE_BASE_FLUSHAHEAD_H_
#define TESSARINE_BASE_FLUSHAHEAD_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

// A thread that syncs files in rounds while their writers fill them, one
// fdatasync after another. A sync's wait is mostly the device's flush (a
// virtual disk's host writes out every byte written since the last one), so
// the syncs of a large build's files, each waited for before the build is
// published, would otherwise wait for all of it at the end; after the
// rounds they wait for the bytes written since the last round began.
//
// Only ahead of the writers' own syncs, never instead of them. By default a
// failure it meets is left to the writer's sync, whose descriptor was open
// before any of the data was written back and so still sees it. The
// descriptors are the flusher's own, opened read-only once each file exists;
// a file's path must stay the same until Stop.
class FlushAhead {
 public:
  struct Options {
    // No round before the files together hold this much (a small build's
    // one sync is short, and a round ahead of it would only add one) ...
    off_t min_bytes = 16 << 20;
    // ... nor before they grew this much since the last round began.
    off_t more_bytes = 4 << 20;
    // The pause before the files are looked at again when a round is not
    // due: a sync with nothing new to write still costs the device a flush.
    std::chrono::milliseconds pause{2};
    // When not 0, a second thread starts from the first round on the
    // writeback of each file that grew this much since its last push (not
    // waited for), so that the next round, or the writer's own sync, finds
    // those pages in the device's cache already and only has to flush them.
    off_t push_bytes = 0;
    // A failed sync ends the rounds, and Stop reports it (a caller that
    // cannot count on its own descriptor seeing the failure afterwards).
    bool report_errors = false;
    // Called in place of a round's syncs, for tests: on every pass, on each
    // file that exists, whatever the sizes, at least once before a Stop ends
    // the rounds; an errno it returns is a failed sync.
    std::function<int(int fd)> test_sync;
  };

  FlushAhead() = default;
  ~FlushAhead() { IgnoreError(Stop()); }
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;

  // Starts the rounds over the files at `paths`; nothing when they run
  // already. Without a thread it does nothing, and the writers' syncs do
  // the work.
  void Start(std::vector<std::string> paths, Options options);
  void Start(std::vector<std::string> paths) {
    Start(std::move(paths), Options());
  }
  // No sync starts after this; one in progress goes on.
  void RequestStop();
  // RequestStop, then waits for the threads; gives the first failed sync
  // since Start when the options ask for it.
  Error Stop();
  // The rounds run so far.
  uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  struct File {
    std::string path;
    int fd = -1;
    off_t done = 0;  // the bytes written when its last sync or push began
  };
  static std::vector<File> Files(const std::vector<std::string>& paths);
  static off_t Measure(std::vector<File>& files);
  static void Close(std::vector<File>& files);
  void Loop(std::vector<File> files);
  void Push(std::vector<File> files);
  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }
  // Waits for the pause; true once stopped.
  bool Pause();

  Options options_;  // set before the threads start
  std::vector<std::string> paths_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  Error err_;  // guarded by mu_
  std::thread thread_;
  std::thread push_thread_;  // set on thread_ only
};

}  // namespace base

#endif  // TESSARINE_BASE_FLUSHAHEAD_H_
