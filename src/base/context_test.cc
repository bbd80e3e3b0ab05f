/*
 * Checks how scopes end and what their handles report afterwards: reasons passed down through
 * children, deadlines, callbacks, waits on a condition variable, keyed values and process signals.
 * Most cases build a small tree of scopes on the stack, end one of them and read the result
 * through another handle. Threads capture the locals by reference or hold a copied canceler, and
 * are joined before those locals go away. Deadlines are a few milliseconds, while the ten-second
 * limits are only upper bounds that a working scope cuts short.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/oserror.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // A nil result means the full millisecond passed, as nothing can end this scope early.
  EXPECT_FALSE(bg.Sleep(1ms));
}

TEST(ContextTest, Texts) {
  EXPECT_EQ(kErrCanceled.Message(), "context canceled");
  EXPECT_EQ(kErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, ChildGivesParentsReason) {
  CancelScope parent{Context()};
  CancelScope child(parent.ctx());
  CancelScope grandchild(child.ctx());
  Error cause = NewError("disk gone");
  parent.Cancel(cause);
  EXPECT_EQ(child.ctx().Err(), cause);
  EXPECT_EQ(grandchild.ctx().Err(), cause);
  // A scope made under an ended parent starts ended.
  CancelScope late(parent.ctx());
  EXPECT_EQ(late.ctx().Err(), cause);
  // Cancelling again keeps the first reason.
  parent.Cancel();
  EXPECT_EQ(parent.ctx().Err(), cause);
}

TEST(ContextTest, ChildCancelLeavesParentAndDestructorCancels) {
  CancelScope parent{Context()};
  // Declared outside the block so that this copied handle outlives the child's owner and can still
  // be asked for the reason.
  Context kept;
  {
    CancelScope child(parent.ctx());
    kept = child.ctx();
  }
  EXPECT_EQ(kept.Err(), kErrCanceled);
  EXPECT_FALSE(parent.ctx().Err());
  // The canceler is copied into the thread, so Wait() may start before or after the cancel and
  // gives the same answer.
  auto cancel = parent.Canceler();
  std::thread t([cancel] { cancel(); });
  EXPECT_EQ(parent.ctx().Wait(), kErrCanceled);
  t.join();
}

TEST(ContextTest, Deadline) {
  auto scope = CancelScope::WithTimeout(Context(), 5ms);
  ASSERT_TRUE(scope.ctx().Deadline());
  // A child asking for a later deadline keeps the parent's earlier one.
  CancelScope child(scope.ctx(), ContextClock::now() + 1h);
  // The two limits are about 5ms and 1h away; the child reports the 5ms one, the very same time
  // point as its parent.
  EXPECT_EQ(child.ctx().Deadline(), scope.ctx().Deadline());
  EXPECT_EQ(child.ctx().Sleep(10s), kErrDeadlineExceeded);
  EXPECT_EQ(scope.ctx().Err(), kErrDeadlineExceeded);
  EXPECT_TRUE(IsTimeout(Wrap("scan", scope.ctx().Err())));
  // Cancelling after an unnoticed deadline still reports the deadline.
  auto quiet = CancelScope::WithTimeout(Context(), 1ms);
  // Nothing queries the scope during these 3ms, so its 1ms deadline has passed before Cancel() is
  // the first call to touch it.
  std::this_thread::sleep_for(3ms);
  quiet.Cancel();
  EXPECT_EQ(quiet.ctx().Err(), kErrDeadlineExceeded);
}

TEST(ContextTest, AfterFunc) {
  CancelScope scope{Context()};
  std::atomic<int> runs{0};
  auto reg = scope.ctx().AfterFunc([&] { ++runs; });
  // Adds 100 rather than 1, so a call that slipped past Stop() would show as 101 instead of 1 in
  // the check below.
  auto stopped = scope.ctx().AfterFunc([&] { runs += 100; });
  EXPECT_TRUE(stopped.Stop());
  scope.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.Stop());
  // On an ended scope it runs at once.
  auto now = scope.ctx().AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, AfterFuncFiresOnDeadlineWithoutPolling) {
  auto scope = CancelScope::WithTimeout(Context(), 5ms);
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto reg = scope.ctx().AfterFunc([&] {
    std::lock_guard<std::mutex> g(m);
    fired = true;
    cv.notify_all();
  });
  // Declared after the registration, so it is destroyed first and m is free by the time the
  // registration's destructor may have to wait for a callback that needs m.
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
}

// A slot counted under one lock: however the waits interleave with the
// registration's unlocking, no more waiters hold it than it has room for.
TEST(ContextTest, WaitForAdmitsOnlyWhatThePredicateAllows) {
  std::mutex m;
  std::condition_variable cv;
  int held = 0, most = 0;
  CancelScope scope{Context()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::unique_lock<std::mutex> lock(m);
        // WaitFor returns with m held and the predicate true, so the increment below falls in the
        // same critical section. If a stale answer were returned, a second thread would raise held
        // to 2 and most would record it.
        ASSERT_TRUE(scope.ctx().WaitFor(lock, cv, [&] { return held < 1; }));
        most = std::max(most, ++held);
        lock.unlock();
        // The slot stays taken while m is free, which lets other threads run their predicate
        // against held == 1.
        std::this_thread::yield();
        lock.lock();
        --held;
        lock.unlock();
        cv.notify_one();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

TEST(ContextTest, WaitFor) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  CancelScope scope{Context()};
  // May run before or after the wait starts; either order works because ready changes under m and
  // the predicate is tested before blocking.
  std::thread t([&] {
    std::lock_guard<std::mutex> g(m);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(scope.ctx().WaitFor(lock, cv, [&] { return ready; }));
  }
  t.join();
  auto canceler = scope.Canceler();
  std::thread c([canceler] {
    std::this_thread::sleep_for(2ms);
    canceler();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate can't become true, so only the cancel from the other thread can end this wait.
    EXPECT_FALSE(scope.ctx().WaitFor(lock, cv, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  c.join();
  // Deadline scopes end the wait too, and an ended scope returns at once.
  auto timed = CancelScope::WithTimeout(Context(), 2ms);
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(timed.ctx().WaitFor(lock, cv, [] { return false; }));
  EXPECT_FALSE(timed.ctx().WaitFor(lock, cv, [] { return false; }));
  EXPECT_EQ(timed.ctx().Err(), kErrDeadlineExceeded);
}

struct Who {
  std::string name;
};
// Both keys have the same type and no content; only their addresses tell them apart, so a lookup
// under kOther must not find the value stored under kWho.
const ContextKey<Who> kWho;
const ContextKey<Who> kOther;

TEST(ContextTest, Values) {
  CancelScope scope{Context()};
  Context v =
      scope.ctx().WithValue(kWho, std::make_shared<const Who>(Who{"a"}));
  CancelScope child(v);
  ASSERT_TRUE(child.ctx().Value(kWho));
  EXPECT_EQ(child.ctx().Value(kWho)->name, "a");
  EXPECT_FALSE(child.ctx().Value(kOther));
  // Lookups climb from a scope to its ancestors, never down, so the parent doesn't see a value
  // added below it.
  EXPECT_FALSE(scope.ctx().Value(kWho));
  // A value scope ends with its parent.
  scope.Cancel();
  EXPECT_EQ(v.Err(), kErrCanceled);
}

TEST(ContextTest, SignalScope) {
  {
    SignalScope root;
    CancelScope child(root.ctx());
    EXPECT_FALSE(root.ctx().Done());
    // With the default action this would kill the test process, so root must already be in place.
    raise(SIGTERM);
    EXPECT_EQ(child.ctx().Wait(), kErrCanceled);
    EXPECT_EQ(root.signal(), SIGTERM);
    // Further signals are absorbed while the scope lives.
    raise(SIGINT);
    raise(SIGTERM);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(root.signal(), SIGTERM);
  }
  // Read after the block, once the destructor has restored the actions; a null new action makes
  // sigaction only report the current one.
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace base
