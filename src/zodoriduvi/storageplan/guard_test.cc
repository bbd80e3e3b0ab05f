/*
 * Exercises the guard, the scratch space and the recovery advice against real directories, locks
 * and clocks. The fixture gives each test its own store in a temporary directory and builds plans
 * by observing it, then overriding the limits. Guard tests bind such a plan to the store first,
 * while Scratch takes the plan directly. Budgeted plans hold an exclusive lock, so those tests
 * must release one guard before taking the next without a deadline. The advice tests need no
 * fixture, since Advice works on its arguments alone.
 */
#include "zodoriduvi/storageplan/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/env_guard_for_testing.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/clistore/routines.h"

namespace zodoriduvi::storageplan {
namespace {

using ::testing::ElementsAre;

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::WriteFile(path, data).ok()) << path;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<base::TempDir> t = base::TempDir::Create();
    ASSERT_TRUE(t);
    tmp_ = std::make_unique<base::TempDir>(std::move(*t));
    // Scratch returns a canonical directory, and the tests compare paths as text, so the base must
    // be canonical too in case the temporary directory lies behind a symlink.
    base::Result<std::string> c = clistore::Canonical(tmp_->path());
    ASSERT_TRUE(c);
    dir_ = *c;
    // Points the configuration home into the temporary directory, so that the tests stay apart
    // from the user's own configuration.
    xdg_.emplace("XDG_CONFIG_HOME", dir_ + "/xdg");
    store_ = dir_ + "/store";
    ASSERT_EQ(::mkdir(store_.c_str(), 0700), 0);
    Write(store_ + "/.vevezuza-capacity-store.json", "{}");
  }
  void TearDown() override { xdg_.reset(); }

  // Returns a ready plan for the store. The limits are set after Observe, so they hold whatever
  // the real disk looks like: a budget of 0 gives a plan without a lock or write limit, any other
  // budget also brings a write limit of 1048576 bytes.
  Plan MakePlan(uint64_t budget) {
    PlanRequest r;
    r.path = store_;
    r.source = "flag";
    // Adjustments expects this value as the minimum free space when the caller sets none.
    r.reserve_bytes = 4096;
    Plan p = Observe(base::Context(), "", false, r);
    EXPECT_TRUE(p.ready) << p.reason;
    p.max_store_bytes = budget;
    p.max_write_bytes = budget == 0 ? 0 : 1 << 20;
    return p;
  }

  std::unique_ptr<base::TempDir> tmp_;
  std::string dir_;
  std::string store_;
  std::optional<base::EnvGuard> xdg_;
};

// Nothing was bound here, so Guard takes its not-found path: the caller's 5 survives, no check is
// installed, and release can still be called.
TEST_F(GuardTest, WithoutBinding) {
  scancontrol::Options o;
  o.min_free_bytes = 5;
  base::Result<Guarded> g = Guard(base::Context(), store_, o);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->options.min_free_bytes, 5u);
  EXPECT_FALSE(g->options.storage_check);
  g->release();
}

TEST_F(GuardTest, Adjustments) {
  Plan p = MakePlan(0);
  // Sets a write limit without a budget, which shows that the limit applies even where no lock is
  // taken.
  p.max_write_bytes = 1000;
  ASSERT_TRUE(Bind(store_, p).ok());
  struct Case {
    // The inputs come first, then the expected results. The rows cover limits left unset, a
    // temporary limit above the plan's 1000, and one below it.
    uint64_t min_free, max_temp, want_min_free, want_max_temp;
  } cases[] = {
      {0, 0, 4096, 1000},
      {7, 5000, 7, 1000},
      {7, 10, 7, 10},
  };
  // Each of the three cases adds two calls, one from the guard's own first check and one from the
  // explicit forced check, which makes six.
  int earlier_calls = 0;
  for (const Case& k : cases) {
    scancontrol::Options o;
    o.min_free_bytes = k.min_free;
    o.max_temporary_bytes = k.max_temp;
    // A field the guard has no reason to touch; it must come through unchanged.
    o.max_entries = 42;
    o.storage_check = [&](bool) {
      ++earlier_calls;
      return base::Error();
    };
    base::Result<Guarded> g = Guard(base::Context(), store_, o);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->options.min_free_bytes, k.want_min_free);
    EXPECT_EQ(g->options.max_temporary_bytes, k.want_max_temp);
    EXPECT_EQ(g->options.max_entries, 42u);
    ASSERT_TRUE(g->options.storage_check);
    EXPECT_TRUE(g->options.storage_check(true).ok());
    g->release();
  }
  // The caller's check runs in the first check and in each later one.
  EXPECT_EQ(earlier_calls, 6);

  // Not budgeted: no lock, so two guards run side by side.
  base::Result<Guarded> a = Guard(base::Context(), store_, {});
  // Taken while the first guard is still held. Were there a lock, this call would hang, as its
  // context has no deadline.
  base::Result<Guarded> b = Guard(base::Context(), store_, {});
  EXPECT_TRUE(a && b);
  if (a) a->release();
  if (b) b->release();
}

TEST_F(GuardTest, BudgetedStorage) {
  Plan p = MakePlan(1 << 20);
  ASSERT_TRUE(Bind(store_, p).ok());
  base::Result<Guarded> first = Guard(base::Context(), store_, {});
  ASSERT_TRUE(first) << first.error().Message();
  // A second guarded scan waits for the first.
  {
    // The deadline ends a wait that would otherwise last until the first guard is released, and
    // the lock error must reach the caller as it is.
    base::CancelScope scope = base::CancelScope::WithTimeout(
        base::Context(), std::chrono::milliseconds(100));
    base::Result<Guarded> second = Guard(scope.ctx(), store_, {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::Is(second.error(), base::kErrDeadlineExceeded));
  }
  // Needed before the next Guard call, which has no deadline and would block on the held lock.
  first->release();
  base::Result<Guarded> second = Guard(base::Context(), store_, {});
  ASSERT_TRUE(second) << second.error().Message();

  // The store outgrows its budget: the scan stops.
  Write(store_ + "/big", std::string(2 << 20, 'x'));
  // Goes through a Controller rather than calling the check directly, so this also shows that the
  // adjusted options work where a scan uses them. The file of 2097152 bytes alone is twice the
  // budget.
  scancontrol::Controller c(store_, second->options);
  base::Error err = c.CheckFreeSpace();
  ASSERT_TRUE(err);
  const scancontrol::StopError* stop = scancontrol::StopOf(err);
  ASSERT_NE(stop, nullptr) << err.Message();
  EXPECT_EQ(stop->reason(), "storage_budget_exceeded");
  // The used size is matched as a pattern because other files in the store count as well, while
  // the budget is exact.
  EXPECT_THAT(err.Message(),
              ::testing::MatchesRegex("capacity storage uses [0-9]+ bytes, "
                                      "above its 1048576 byte budget; "
                                      "previous snapshots are preserved"));
  second->release();

  // Between forced checks the budgeted part runs at most once per
  // interval: a periodic check right after a passing one may not see the
  // store grow yet, a forced one always does, and so does a periodic one
  // once the interval has passed.
  ASSERT_EQ(::unlink((store_ + "/big").c_str()), 0);
  // The interval counts from the guard's own first check, so the clock is
  // read before the guard is taken.
  const auto passed = std::chrono::steady_clock::now();
  base::Result<Guarded> third = Guard(base::Context(), store_, {});
  ASSERT_TRUE(third) << third.error().Message();
  Write(store_ + "/big", std::string(2 << 20, 'x'));
  base::Error periodic = third->options.storage_check(false);
  // The clock is read again after the call. If less than the interval has passed since before the
  // guard was taken, the check inside must have been skipped; on a slow machine it may have run,
  // and nothing is claimed.
  if (std::chrono::steady_clock::now() - passed < kBudgetCheckInterval) {
    EXPECT_TRUE(periodic.ok()) << periodic.Message();
  }
  // A forced check ignores the interval and sees the file that the periodic one could miss.
  base::Error forced = third->options.storage_check(true);
  ASSERT_NE(scancontrol::StopOf(forced), nullptr) << forced.Message();
  EXPECT_EQ(scancontrol::StopOf(forced)->reason(), "storage_budget_exceeded");
  ASSERT_EQ(::unlink((store_ + "/big").c_str()), 0);
  // This passing check restarts the interval, so the wait below is measured from here.
  EXPECT_TRUE(third->options.storage_check(true).ok());
  Write(store_ + "/big", std::string(2 << 20, 'x'));
  // The extra 20 ms puts the next periodic check clearly past the interval, so it has to walk the
  // store again.
  std::this_thread::sleep_for(kBudgetCheckInterval +
                              std::chrono::milliseconds(20));
  periodic = third->options.storage_check(false);
  ASSERT_NE(scancontrol::StopOf(periodic), nullptr) << periodic.Message();
  EXPECT_EQ(scancontrol::StopOf(periodic)->reason(), "storage_budget_exceeded");
  third->release();

  // Over budget already: the guard's first check fails and frees the lock.
  base::Result<Guarded> over = Guard(base::Context(), store_, {});
  // The large file is still there from the step before.
  ASSERT_FALSE(over);
  ASSERT_TRUE(::unlink((store_ + "/big").c_str()) == 0);
  // Has no deadline, so a lock kept by the failed guard would make the test hang here.
  base::Result<Guarded> again = Guard(base::Context(), store_, {});
  ASSERT_TRUE(again) << again.error().Message();
  again->release();
}

TEST_F(GuardTest, Scratch) {
  // No budget, so no guard lock: two scratch spaces can be open at once and share a root.
  Plan p = MakePlan(0);
  std::string root = store_ + "-scratch";
  base::Result<ScratchSpace> a = Scratch(base::Context(), p, {});
  ASSERT_TRUE(a) << a.error().Message();
  base::Result<ScratchSpace> b = Scratch(base::Context(), p, {});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->dir, b->dir);
  EXPECT_EQ(base::PathDir(a->dir), root);
  EXPECT_TRUE(base::PathBase(a->dir).starts_with("scan-"));
  base::Result<std::string> marker =
      base::ReadFile(root + "/.tessarine-capacity-scratch.json");
  ASSERT_TRUE(marker);
  // The whole text is compared, including the final newline, and it ties the marker to the
  // identity of the plan's file system.
  EXPECT_EQ(*marker, "{\"filesystemIdentity\":\"" + p.identity +
                         "\",\"schemaVersion\":1}\n");
  struct stat st;
  ASSERT_EQ(::stat(a->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Removes the first directory but keeps the root, which still holds the marker and the second
  // directory.
  a->cleanup();
  EXPECT_NE(::stat(a->dir.c_str(), &st), 0);
  EXPECT_EQ(::stat(root.c_str(), &st), 0);
  // Now the marker is the last entry, so this cleanup removes it and the root as well.
  b->cleanup();
  EXPECT_NE(::stat(root.c_str(), &st), 0);

  // An empty root is adopted; one with files but no marker is refused.
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  base::Result<ScratchSpace> c = Scratch(base::Context(), p, {});
  ASSERT_TRUE(c) << c.error().Message();
  // The cleanup removes the adopted root too, which is why mkdir can create it again right after.
  c->cleanup();
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  Write(root + "/foreign", "x");
  base::Result<ScratchSpace> d = Scratch(base::Context(), p, {});
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), clistore::kErrNotStore));
  // Clears the path, because the symlink below cannot be created over an existing directory.
  ASSERT_TRUE(clistore::RemoveTree(root).ok());

  // A link, or a root another user made first: "storage_changed".
  std::string elsewhere = dir_ + "/elsewhere";
  // The target is a private directory of this user, so the refusal can come from the link alone.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), root.c_str()), 0);
  base::Result<ScratchSpace> link = Scratch(base::Context(), p, {});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "owned scratch root is a symlink; choose another temporary "
            "location");
  EXPECT_EQ(base::ErrorCode(link.error()), "conflict");
  ASSERT_EQ(::unlink(root.c_str()), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // Giving a directory to another user takes privileges, so this step expects to run as root. The
  // mode stays 0700, which leaves the owner as the sole reason for the refusal.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  base::Result<ScratchSpace> foreign = Scratch(base::Context(), p, {});
  ASSERT_FALSE(foreign);
  // The plain ownership error has been wrapped: the reason becomes "storage_changed" while the
  // message keeps the original text.
  const StorageError* se = base::As<StorageError>(foreign.error());
  ASSERT_NE(se, nullptr) << foreign.error().Message();
  EXPECT_EQ(se->reason(), "storage_changed");
  EXPECT_EQ(
      foreign.error().Message(),
      "storage path \"" + root + "\" is not a private directory of this user");
}

// The plan is not bound to the store, since Scratch builds its own binding from it, including the
// lock for the file system.
TEST_F(GuardTest, ScratchOnBudgetedStorageWaits) {
  Plan p = MakePlan(1 << 20);
  base::Result<ScratchSpace> a = Scratch(base::Context(), p, {});
  ASSERT_TRUE(a) << a.error().Message();
  // The options left this limit at 0, so the plan's write limit fills it in.
  EXPECT_EQ(a->options.max_temporary_bytes, 1u << 20);
  {
    base::CancelScope scope = base::CancelScope::WithTimeout(
        base::Context(), std::chrono::milliseconds(100));
    // Waits on the guard lock, which comes before any work on the scratch root, and gives up when
    // the deadline passes.
    base::Result<ScratchSpace> b = Scratch(scope.ctx(), p, {});
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), base::kErrDeadlineExceeded));
  }
  // Releases the guard lock as its last step, so the next call, without a deadline, can go ahead.
  a->cleanup();
  base::Result<ScratchSpace> b = Scratch(base::Context(), p, {});
  ASSERT_TRUE(b) << b.error().Message();
  b->cleanup();
}

TEST(AdviceTest, Examples) {
  // With an empty plan the values come from the arguments, one given as a separate word and one
  // after an equals sign. Words that are not among the four options are skipped.
  internal::command::Recovery r =
      Advice({"space", "snapshot", "build", "--snapshot-store", "/data/s",
              "--min-free-space=1G"},
             Plan{});
  EXPECT_EQ(r.action, "inspect_storage_plan_and_verify_intent_before_retry");
  EXPECT_FALSE(r.auto_retry);
  EXPECT_TRUE(r.requires_intent_verification);
  EXPECT_FALSE(r.help_argv);
  ASSERT_EQ(r.next_actions.size(), 1u);
  EXPECT_EQ(r.next_actions[0].schema_version, 1);
  // "1G" is passed on as typed, not turned into bytes, and options that were not given are left
  // out.
  EXPECT_THAT(r.next_actions[0].argv,
              ElementsAre("storage", "plan", "--snapshot-store", "/data/s",
                          "--min-free-space", "1G", "--json"));
  base::Result<std::string> j = base::MarshalJson(r.next_actions[0]);
  ASSERT_TRUE(j);
  EXPECT_THAT(*j, ::testing::HasSubstr(
                      "\"effects\":{\"scansSource\":false,\"writesConfig\":"
                      "false,\"writesIndex\":false,\"writesSnapshot\":false,"
                      "\"writesSourceFiles\":false}"));

  // A plan with its own settings overrides every matching argument.
  Plan p;
  p.path = "/disk/s";
  p.store_base = "/disk/base";
  p.mode = "temporary";
  p.reserve_bytes = 268435456;
  p.config_path = "/c/config.json";
  // The bare "--config" at the end scans as an empty value, but the plan's path is used. The store
  // comes from store_base, not from path, and the reserve replaces "1G" with its count of bytes.
  internal::command::Recovery q = Advice(
      {"space", "snapshot", "build", "--snapshot-store", "/data/s",
       "--min-free-space=1G", "--storage-mode", "persistent", "--config"},
      p);
  EXPECT_THAT(
      q.next_actions[0].argv,
      ElementsAre("storage", "plan", "--config", "/c/config.json",
                  "--snapshot-store", "/disk/base", "--storage-mode",
                  "temporary", "--min-free-space", "268435456", "--json"));

  // A bare option at the end has an empty value; later occurrences win.
  internal::command::Recovery e = Advice(
      {"x", "--snapshot-store=/a", "--snapshot-store=/b", "--min-free-space"},
      Plan{});
  // The empty free-space value is kept because the option was present; an empty value for one of
  // the other three options would be dropped.
  EXPECT_THAT(e.next_actions[0].argv,
              ElementsAre("storage", "plan", "--snapshot-store", "/b",
                          "--min-free-space", "", "--json"));
}

}  // namespace
}  // namespace zodoriduvi::storageplan
