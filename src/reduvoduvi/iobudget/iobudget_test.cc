#include "reduvoduvi/iobudget/iobudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace reduvoduvi::iobudget {
namespace {

using namespace std::chrono_literals;

// Long enough that a waiter which should block has blocked.
constexpr auto kSettle = 50ms;

TEST(ByteBudget, WaiterWakesOnReleaseAndTakesItsShare) {
  ByteBudget b(1000);
  ASSERT_TRUE(b.Acquire(base::Context(), 600).ok());
  std::atomic<bool> done{false};
  base::Error got;
  std::thread t([&] {
    got = b.Acquire(base::Context(), 500);
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done);
  b.Release(600);
  t.join();
  EXPECT_TRUE(got.ok()) << got.Message();
  EXPECT_EQ(b.InUse(), 500u);
}

TEST(ByteBudget, RequestAboveLimitFailsAtOnce) {
  ByteBudget b(1000);
  for (uint64_t held : {uint64_t{0}, uint64_t{999}}) {
    if (held) {
      ASSERT_TRUE(b.TryAcquire(held));
    }
    base::Error err = b.Acquire(base::Context(), 1001);
    EXPECT_TRUE(base::Is(err, kErrRequestExceedsBudget)) << err.Message();
    EXPECT_EQ(err.Message(), "iobudget: request exceeds budget");
    EXPECT_EQ(b.InUse(), held);
    EXPECT_FALSE(b.TryAcquire(1001));
  }
}

TEST(ByteBudget, EndedScopeWinsOverFreeBytes) {
  ByteBudget b(1000);
  base::CancelScope scope{base::Context()};
  scope.Cancel();
  EXPECT_TRUE(base::Is(b.Acquire(scope.ctx(), 1), base::kErrCanceled));
  // Also a zero-byte request, which otherwise always succeeds.
  EXPECT_TRUE(base::Is(b.Acquire(scope.ctx(), 0), base::kErrCanceled));
  EXPECT_TRUE(b.Acquire(base::Context(), 0).ok());
  EXPECT_EQ(b.InUse(), 0u);
}

TEST(ByteBudget, CancelledWaiterTakesNothing) {
  ByteBudget b(1000);
  ASSERT_TRUE(b.TryAcquire(900));
  base::CancelScope scope{base::Context()};
  base::Error got;
  std::thread t([&] { got = b.Acquire(scope.ctx(), 200); });
  std::this_thread::sleep_for(kSettle);
  scope.Cancel();
  t.join();
  EXPECT_TRUE(base::Is(got, base::kErrCanceled)) << got.Message();
  EXPECT_EQ(b.InUse(), 900u);
}

TEST(ByteBudget, DeadlineWhileWaiting) {
  ByteBudget b(10);
  ASSERT_TRUE(b.TryAcquire(10));
  auto scope = base::CancelScope::WithTimeout(base::Context(), 30ms);
  EXPECT_TRUE(base::Is(b.Acquire(scope.ctx(), 1), base::kErrDeadlineExceeded));
  EXPECT_EQ(b.InUse(), 10u);
}

TEST(ByteBudget, TryAcquireExactFreeBytes) {
  ByteBudget b(1000);
  ASSERT_TRUE(b.TryAcquire(400));
  EXPECT_FALSE(b.TryAcquire(601));
  EXPECT_TRUE(b.TryAcquire(600));
  EXPECT_EQ(b.InUse(), 1000u);
  EXPECT_FALSE(b.TryAcquire(1));
  EXPECT_TRUE(b.TryAcquire(0));
}

TEST(ByteBudget, UnlimitedDoesNotOverflow) {
  ByteBudget b(kUnlimited);
  ASSERT_TRUE(b.TryAcquire(kUnlimited - 1));
  EXPECT_FALSE(b.TryAcquire(2));
  EXPECT_TRUE(b.TryAcquire(1));
  EXPECT_EQ(b.Limit(), kUnlimited);
}

TEST(ByteBudget, ZeroReleaseWakesWaitersWhoRetest) {
  ByteBudget b(10);
  ASSERT_TRUE(b.TryAcquire(10));
  std::atomic<bool> done{false};
  std::thread t([&] {
    base::IgnoreError(b.Acquire(base::Context(), 5));
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  b.Release(0);  // wakes, re-tests, waits on
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done);
  b.Release(5);
  t.join();
  EXPECT_EQ(b.InUse(), 10u);
}

TEST(ByteBudgetDeathTest, OverRelease) {
  ByteBudget b(10);
  ASSERT_TRUE(b.TryAcquire(3));
  EXPECT_DEATH(b.Release(4),
               "iobudget: byte budget release exceeds in-use bytes");
}

TEST(Semaphore, SecondAcquireWaitsForRelease) {
  Semaphore s(1);
  ASSERT_TRUE(s.Acquire(base::Context()).ok());
  EXPECT_FALSE(s.TryAcquire());
  std::atomic<bool> done{false};
  std::thread t([&] {
    base::IgnoreError(s.Acquire(base::Context()));
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done);
  s.Release();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(s.TryAcquire());
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
}

TEST(Semaphore, ScopeEndsWhileWaiting) {
  Semaphore s(0);  // made with one slot
  EXPECT_EQ(s.Capacity(), 1);
  ASSERT_TRUE(s.TryAcquire());
  base::CancelScope scope{base::Context()};
  base::Error got;
  std::thread t([&] { got = s.Acquire(scope.ctx()); });
  std::this_thread::sleep_for(kSettle);
  scope.Cancel();
  t.join();
  EXPECT_TRUE(base::Is(got, base::kErrCanceled));
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
}

TEST(SemaphoreDeathTest, ReleaseWithoutAcquire) {
  Semaphore s(2);
  EXPECT_DEATH(s.Release(), "iobudget: semaphore release without acquire");
}

TEST(BufferPool, ReusesCapacityWithinItsBound) {
  BufferPool pool(3000);
  std::vector<uint8_t> a = pool.Take(1000);
  EXPECT_GE(a.capacity(), 1000u);
  EXPECT_TRUE(a.empty());
  a.assign(1000, 7);
  const uint8_t* where = a.data();
  pool.Give(std::move(a));
  EXPECT_EQ(pool.KeptBytes(), 1000u);
  // The same memory comes back, empty, for a request it can hold.
  std::vector<uint8_t> b = pool.Take(800);
  EXPECT_EQ(b.data(), where);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(pool.KeptBytes(), 0u);
  pool.Give(std::move(b));
  // Best fit: of 1000 and 2000 kept, 1500 takes 2000 and 900 takes 1000;
  // a request above both grows the biggest one.
  std::vector<uint8_t> big;
  big.reserve(2000);
  pool.Give(std::move(big));
  EXPECT_EQ(pool.KeptBytes(), 3000u);
  EXPECT_EQ(pool.Take(1500).capacity(), 2000u);
  EXPECT_EQ(pool.Take(900).capacity(), 1000u);
  std::vector<uint8_t> c;
  c.reserve(2000);
  pool.Give(std::move(c));
  EXPECT_GE(pool.Take(5000).capacity(), 5000u);
  EXPECT_EQ(pool.KeptBytes(), 0u);
  // Beyond the bound a buffer given back is freed, not kept.
  std::vector<uint8_t> d, e;
  d.reserve(2500);
  e.reserve(2500);
  pool.Give(std::move(d));
  pool.Give(std::move(e));
  EXPECT_EQ(pool.KeptBytes(), 2500u);
}

}  // namespace
}  // namespace reduvoduvi::iobudget
