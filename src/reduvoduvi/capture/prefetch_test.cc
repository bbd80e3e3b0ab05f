#include "reduvoduvi/capture/prefetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "reduvoduvi/capture/local_source.h"

namespace reduvoduvi::capture {
namespace {

// Records what was fetched; each fetch waits until released, so the test
// sees how far ahead the threads went.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fetched;
  bool release = false;
  void Fetch(const std::string& p) {
    std::unique_lock lock(mu);
    fetched.push_back(p);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }
  // What was fetched once `n` fetches started and the threads had a while
  // to go further.
  std::set<std::string> After(size_t n) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10),
                  [&] { return fetched.size() >= n; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    return {fetched.begin(), fetched.end()};
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

std::vector<Prefetcher::File> Files(int n, uint64_t size, int skip_every) {
  std::vector<Prefetcher::File> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"f" + std::to_string(i), size,
                   skip_every == 0 || i % skip_every != 0});
  }
  return out;
}

TEST(PrefetcherTest, StaysWithinTheWindowAndFollowsTheVisits) {
  Recorder r;
  {
    Prefetcher p([&](const std::string& s) { r.Fetch(s); },
                 {.threads = 8, .max_files_ahead = 4, .max_bytes_ahead = 1000});
    // f0 and f3 are never fetched; f1 and f2 are in the window of four.
    p.Queue(Files(10, 10, 3));
    EXPECT_EQ(r.After(2), (std::set<std::string>{"f1", "f2"}));
    // Two visits move the window to f2..f5.
    p.Visited("f0");
    p.Visited("f1");
    EXPECT_EQ(r.After(4), (std::set<std::string>{"f1", "f2", "f4", "f5"}));
    r.Release();
    for (int i = 2; i < 10; ++i) p.Visited("f" + std::to_string(i));
  }
  // Nothing fetched twice, nothing not wanted.
  std::set<std::string> once(r.fetched.begin(), r.fetched.end());
  EXPECT_EQ(once.size(), r.fetched.size());
  for (const auto& f : r.fetched) EXPECT_NE(std::stoi(f.substr(1)) % 3, 0) << f;
}

TEST(PrefetcherTest, ByteWindowAndResync) {
  Recorder r;
  Prefetcher p([&](const std::string& s) { r.Fetch(s); },
               {.threads = 4, .max_files_ahead = 100, .max_bytes_ahead = 25});
  // Two files of 10 fit in 25 bytes; a third does not.
  p.Queue(Files(6, 10, 0));
  EXPECT_EQ(r.After(2), (std::set<std::string>{"f0", "f1"}));
  // A visit out of step drops the queue: nothing more is fetched.
  p.Visited("elsewhere");
  r.Release();
  EXPECT_EQ(r.After(2), (std::set<std::string>{"f0", "f1"}));
  // A new directory starts afresh; one file larger than the window goes
  // alone.
  p.Queue({{"big", 1000, true}, {"next", 1, true}});
  EXPECT_EQ(r.After(3), (std::set<std::string>{"f0", "f1", "big"}));
}

// The local source reads ahead only regular files below its root: a FIFO
// or a link is left alone (and never blocks).
TEST(PrefetcherTest, LocalSourceFetchesOnlyRegularFilesBelowItsRoot) {
  auto dir = base::TempDir::Create();
  ASSERT_TRUE(dir);
  const std::string root = dir->path();
  { std::ofstream(root + "/file") << "data"; }
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((root + "/fifo").c_str(), (root + "/link").c_str()), 0);
  LocalFileSource source(root);
  for (const char* p : {"file", "fifo", "link", "missing", "../escape", ""}) {
    source.Prefetch(p);
  }
}

}  // namespace
}  // namespace reduvoduvi::capture
