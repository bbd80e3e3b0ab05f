#include "base/flushahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/oserror.h"

namespace base {
namespace {

using std::chrono::milliseconds;

// Waits up to a few seconds (a loaded machine) for `f` to hold.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return f();
}

// Appends in place, as a writer does: the flusher keeps the file open.
void Append(const std::string& path, size_t n, char c) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string data(n, c);
  EXPECT_EQ(::write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(FlushAheadTest, SyncsOnlyOnceTheFilesGrewEnough) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string dir = tmp->path();
  FlushAhead::Options o;
  o.min_bytes = 64 << 10;
  o.more_bytes = 32 << 10;
  o.pause = milliseconds(1);
  // "late" appears only after the start; "never" does not appear at all.
  FlushAhead f;
  f.Start({dir + "/early", dir + "/late", dir + "/never"}, o);
  Append(dir + "/early", 16 << 10, 'a');
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.rounds(), 0u) << "below the least size";
  // Together past the least size, from a file made after the start.
  Append(dir + "/late", 64 << 10, 'b');
  ASSERT_TRUE(Eventually([&] { return f.rounds() >= 1; }));
  const uint64_t after_first = f.rounds();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.rounds(), after_first) << "nothing new written";
  Append(dir + "/early", 64 << 10, 'c');
  EXPECT_TRUE(Eventually([&] { return f.rounds() > after_first; }));
  EXPECT_FALSE(f.Stop());
  const uint64_t stopped = f.rounds();
  Append(dir + "/late", 256 << 10, 'd');
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(f.rounds(), stopped) << "a round after Stop";
  // The files are only read: their contents are what was written.
  EXPECT_EQ(base::ReadFile(dir + "/early").value(),
            std::string(16 << 10, 'a') + std::string(64 << 10, 'c'));
  EXPECT_NE(::access((dir + "/never").c_str(), F_OK), 0);
}

TEST(FlushAheadTest, StopsAtOnceWithNothingToDo) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  // The default pause and sizes; nothing to open. Destroying it ends it.
  {
    FlushAhead f;
    f.Start({tmp->path() + "/item.bin"});
  }
  FlushAhead f;
  f.Start({tmp->path() + "/missing-dir/x"});
  f.RequestStop();
  EXPECT_FALSE(f.Stop());
  EXPECT_FALSE(f.Stop());  // a second Stop is harmless
  EXPECT_EQ(f.rounds(), 0u);
}

// A failed sync is the writer's to see unless the flusher is asked to keep
// it; kept, it ends the rounds, and a start after the stop runs afresh.
TEST(FlushAheadTest, ReportsAFailedSyncOnlyWhenAsked) {
  auto tmp = base::TempDir::Create();
  ASSERT_TRUE(tmp);
  const std::string path = tmp->path() + "/tree.db";
  Append(path, 1, 'x');
  for (bool report : {false, true}) {
    std::atomic<int> calls{0};
    FlushAhead::Options o;
    o.report_errors = report;
    o.pause = milliseconds(1);
    o.test_sync = [&](int) {
      ++calls;
      return EIO;
    };
    FlushAhead f;
    f.Start({path}, o);
    // At least one pass before a stop ends the rounds, whatever the size.
    f.RequestStop();
    Error err = f.Stop();
    EXPECT_GE(calls.load(), 1) << report;
    if (!report) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "sync " + path + ": input/output error");
    EXPECT_EQ(calls.load(), 1) << "the rounds end at the failure";
    o.report_errors = false;
    f.Start({path}, o);
    EXPECT_TRUE(f.Stop()) << "a new start keeps the failure kept";
  }
}

}  // namespace
}  // namespace base
