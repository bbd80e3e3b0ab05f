/*
 * Checks the budget rules from the host's limits up to running jobs. Host builds throwaway /proc
 * and cgroup trees, so the expected caps follow from numbers the test writes and not from the
 * machine it runs on. The Configure test alone changes the process-wide pool; the scope and job
 * tests build their own. Tests of waiting start a thread, give it a few milliseconds to block,
 * then release or cancel and join it.
 */
#include "internal/membudget/membudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace internal::membudget {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// A fixture host: /proc/meminfo, /proc/self/cgroup and a cgroup tree.
class Host {
 public:
  // mkdtemp overwrites the X's in tmpl in place, hence the mutable data(). Only directories are
  // made here, so a new Host has no readable limit until a test writes one.
  Host() {
    std::string tmpl =
        std::filesystem::temp_directory_path() / "membudget-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    roots_.proc = dir_ + "/proc";
    roots_.cgroup = dir_ + "/cgroup";
    std::filesystem::create_directories(roots_.proc + "/self");
    std::filesystem::create_directories(roots_.cgroup);
  }
  ~Host() { std::filesystem::remove_all(dir_); }
  void MemAvailableKiB(uint64_t kib) {
    Write(roots_.proc + "/meminfo",
          "MemTotal:       99999999 kB\nMemAvailable:   " +
              std::to_string(kib) + " kB\nBuffers: 1 kB\n");
  }
  void CgroupPath(const std::string& rel) {
    Write(roots_.proc + "/self/cgroup", "1:name=systemd:/x\n0::" + rel + "\n");
  }
  void MemoryMax(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(roots_.cgroup + rel);
    Write(roots_.cgroup + rel + "/memory.max", content);
  }
  const SystemRoots& roots() const { return roots_; }

 private:
  static void Write(const std::string& path, const std::string& s) {
    std::ofstream(path) << s;
  }
  std::string dir_;
  SystemRoots roots_;
};

TEST(Effective, MeminfoAndControlGroups) {
  {
    Host h;  // 4 GiB available, no control-group limit
    h.MemAvailableKiB(4 * 1024 * 1024);
    // An eighth of 4 GiB is 512 MiB: the 128 MiB default passes under it, while a request for 1024
    // MiB is cut to 512 MiB.
    EXPECT_EQ(Effective(0, h.roots()), 128 * kMiB);
    EXPECT_EQ(Effective(1024 * kMiB, h.roots()), 512 * kMiB);
  }
  {
    Host h;  // ample memory; 256 MiB group inside a 100 MiB parent
    h.MemAvailableKiB(64ull * 1024 * 1024);
    h.CgroupPath("/parent/job");
    h.MemoryMax("/parent/job", std::to_string(256 * kMiB) + "\n");
    h.MemoryMax("/parent", std::to_string(100 * kMiB) + "\n");
    // The group allows 256 / 4 = 64 MiB and its parent 100 / 4 = 25 MiB; the smallest cap wins,
    // even when an ancestor sets it.
    EXPECT_EQ(Effective(0, h.roots()), 25 * kMiB);
  }
  {
    Host h;  // "max" and garbage impose nothing; the hierarchy root counts
    h.CgroupPath("/a/b");
    h.MemoryMax("/a/b", "max\n");
    h.MemoryMax("/a", "lots");
    EXPECT_EQ(Effective(0, h.roots()), 128 * kMiB);
    h.MemoryMax("", std::to_string(200 * kMiB));
    EXPECT_EQ(Effective(0, h.roots()), 50 * kMiB);
  }
  {
    Host h;  // nothing readable: the request stands
    // Seven bytes come back although kMinBudget is 16 MiB; Configure and Work enforce the minimum.
    EXPECT_EQ(Effective(7, h.roots()), 7u);
    // 2^54 KiB times 1024 is 2^64 bytes, one more than the largest uint64_t.
    h.MemAvailableKiB(1ull << 54);  // too large to convert: ignored
    EXPECT_EQ(Effective(0, h.roots()), 128 * kMiB);
  }
}

TEST(Configure, MinimumAndActiveWork) {
  Host h;
  h.MemAvailableKiB(64ull * 1024 * 1024);
  Pool& pool = ProcessPool();
  EXPECT_FALSE(Configure(kMinBudget, h.roots()));
  EXPECT_EQ(pool.Limit(), kMinBudget);
  EXPECT_EQ(Configure(kMinBudget - 1, h.roots()), kErrExhausted);
  // A host that makes the effective budget too small.
  Host small;
  small.MemAvailableKiB(64 * 1024);  // 64 MiB available: an eighth is 8 MiB
  EXPECT_EQ(Configure(kDefaultBudget, small.roots()), kErrExhausted);
  EXPECT_EQ(pool.Limit(), kMinBudget);

  ASSERT_FALSE(Configure(kDefaultBudget, h.roots()));
  // A request of 0 takes the whole pool, so bytes stay reserved and the limit is locked until
  // Release.
  auto job = Work(base::Context(), 0);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(Configure(64 * kMiB, h.roots()), kErrActiveWork);
  (*job)->Release();
  EXPECT_FALSE(Configure(64 * kMiB, h.roots()));
  EXPECT_EQ(pool.Limit(), 64 * kMiB);
}

TEST(Scope, TryWaitReleaseAndStats) {
  Pool pool(100);
  Scope a = pool.NewScope(60);
  Scope b = pool.NewScope(0);  // the pool's whole limit
  EXPECT_EQ(b.GetStats().limit, 100u);
  EXPECT_EQ(pool.NewScope(1000).GetStats().limit, 100u);
  EXPECT_TRUE(a.Try(60));
  EXPECT_FALSE(a.Try(1));   // scope full
  // With 60 of the pool's 100 bytes held, 41 more would make 101, though b's own limit allows it;
  // 40 fits exactly.
  EXPECT_FALSE(b.Try(41));  // pool full
  EXPECT_TRUE(b.Try(40));
  // The pool is full now, so a Wait that did not compare with the limits first would block here
  // for good: 101 exceeds the pool and 61 exceeds a's 60.
  EXPECT_EQ(b.Wait(base::Context(), 101), kErrExhausted);  // never fits
  EXPECT_EQ(a.Wait(base::Context(), 61), kErrExhausted);
  a.Release(30);
  Stats st = a.GetStats();
  EXPECT_EQ(st.used, 30u);
  EXPECT_EQ(st.peak, 60u);
  std::string json;
  AppendStatsJSON(&json, st);
  EXPECT_EQ(json, R"({"limitBytes":"60","usedBytes":"30","peakBytes":"60",)"
                  R"("sampledHeapPeakBytes":"0","source":""})");
}

TEST(Scope, AbsentScopeHasNoLimit) {
  Scope none;
  EXPECT_TRUE(none.Try(1ull << 62));
  EXPECT_FALSE(none.Wait(base::Context(), 1ull << 62));
  none.Release(5);
  Stats st = none.GetStats();
  EXPECT_EQ(st.limit, 0u);
  EXPECT_EQ(st.source, "");
  EXPECT_FALSE(FromContext(base::Context()));
}

TEST(Scope, WaitWakesOnReleaseOrCancel) {
  Pool pool(10);
  Scope holder = pool.NewScope(0);
  ASSERT_TRUE(holder.Try(10));
  Scope waiter = pool.NewScope(0);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_FALSE(waiter.Wait(base::Context(), 4));
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  // Leaves 5 of 10 bytes held; the waiting 4 then fit and bring the pool to 9.
  holder.Release(5);
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool.NewScope(0).GetStats().used,
            0u);  // a fresh scope holds nothing

  base::CancelScope cancel{base::Context()};
  // With 9 of 10 bytes held, 5 more cannot fit, so only the cancellation ends this wait.
  std::thread t2([&] {
    EXPECT_TRUE(base::Is(waiter.Wait(cancel.ctx(), 5), base::kErrCanceled));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.Cancel();
  t2.join();
  EXPECT_EQ(waiter.GetStats().used, 4u);  // the cancelled wait reserved nothing
}

TEST(Work, JobsQueueForTheProcessShare) {
  Pool pool(kDefaultBudget);
  auto first = pool.Work(base::Context(), 0);
  ASSERT_TRUE(first.has_value());
  Stats st = (*first)->scope().GetStats();
  EXPECT_EQ(st.limit, kDefaultBudget);
  // The share is charged to the outer pool; the job scope counts only what is reserved inside the
  // job's private pool.
  EXPECT_EQ(st.used, 0u);
  EXPECT_EQ(st.source, "default; capped by process/host/cgroup policy");
  std::string json;
  AppendStatsJSON(&json, st);
  EXPECT_TRUE(json.starts_with(
      R"({"limitBytes":"134217728","usedBytes":"0","peakBytes":"0",)"))
      << json;

  // A second job waits for the first one's release...
  std::atomic<bool> started{false};
  std::thread t([&] {
    // Leaving the lambda destroys the job and gives its share back, which the third job below
    // depends on.
    auto second = pool.Work(base::Context(), 0);
    EXPECT_TRUE(second.has_value());
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(started);
  (*first)->Release();
  t.join();
  EXPECT_TRUE(started);

  // ...or gives up with its scope's error.
  auto third = pool.Work(base::Context(), 32 * kMiB);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->scope().GetStats().source,
            "configured/effective; capped by process/host/cgroup policy");
  base::CancelScope cancel{base::Context()};
  std::thread t2([&] {
    // The third job holds 32 of 128 MiB, so the 96 left cannot satisfy a request for the whole
    // pool.
    auto r = pool.Work(cancel.ctx(), 0);
    EXPECT_TRUE(!r.has_value() && base::Is(r.error(), base::kErrCanceled));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.Cancel();
  t2.join();
  // 96 MiB are free, so this is refused for being below the minimum, not for lack of room.
  EXPECT_EQ(pool.Work(base::Context(), kMinBudget - 1).error(), kErrExhausted);

  // The job scope holds at most its share and samples the heap.
  Scope s = (*third)->scope();
  EXPECT_TRUE(s.Try(32 * kMiB));
  EXPECT_FALSE(s.Try(1));
  base::Context with = WithScope(base::Context(), s);
  EXPECT_EQ(FromContext(with).GetStats().used, 32 * kMiB);
  s.Release(32 * kMiB);
}

TEST(Work, SamplerSeesMemoryInUse) {
  Pool pool(kDefaultBudget);
  auto job = pool.Work(base::Context(), 0);
  ASSERT_TRUE(job.has_value());
  const uint64_t before = CurrentHeapBytes();
  // Filling with 1 writes to every page, which makes the memory resident; the check below leaves 8
  // MiB of slack.
  std::vector<char> touched(48 * kMiB, 1);
  EXPECT_GE(CurrentHeapBytes(), before + 40 * kMiB);
  // The 50 ms sampler raises the job's peak without any call from the job.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_GE((*job)->scope().GetStats().heap_peak, 48 * kMiB);
  EXPECT_EQ(touched[touched.size() - 1], 1);
}

TEST(ScopeDeathTest, OverReleaseIsAFault) {
  Pool pool(10);
  Scope s = pool.NewScope(0);
  ASSERT_TRUE(s.Try(2));
  // The abort happens in a child process, so the test run goes on; the message is matched against
  // the child's standard error.
  EXPECT_DEATH(s.Release(3), "capacity memory reservation released twice");
}

}  // namespace
}  // namespace internal::membudget
