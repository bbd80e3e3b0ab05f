/*
 * Drives a Controller through its public calls and compares stop reasons, message texts and
 * progress records with exact values. Time comes from a hand-moved clock and free space from an
 * injected probe, while workspace sizes are measured on real files in temporary directories. The
 * Controller takes its Options by value, so a test influences a scan under way through what the
 * copies share: the write meter, the finish signal, the memory scope and variables captured by
 * reference. The final test feeds errors straight to the classification functions, with no
 * controller involved.
 */
#include "zodoriduvi/scancontrol/scancontrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/oserror.h"
#include "internal/membudget/membudget.h"

namespace zodoriduvi::scancontrol {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A clock the test moves by hand.
struct FakeClock {
  // Starts 1000 seconds after the epoch, so a default-constructed time point, which is the epoch
  // itself, differs from the starting time.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  // The function captures this object's address, so the FakeClock must outlive the controller and
  // stay where it is; an Advance shows at the controller's next reading.
  Clock fn() {
    return [this] { return now; };
  }
  void Advance(milliseconds d) { now += d; }
};

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing X characters inside the buffer it is given, hence the writable
  // local string; it returns a pointer into that buffer, and path_ keeps a copy.
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "scancontrol-test-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a file system failure from being thrown out of a destructor, so
  // a directory that cannot be removed does not fail the test. Symbolic links inside are removed
  // without touching their targets.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates the file or replaces its contents. The temporary stream is closed at the end of the
  // statement, so the full size is on the file system before the next check measures it. Parent
  // directories must already exist.
  void Write(const std::string& name, size_t size) const {
    std::ofstream(path_ + "/" + name) << std::string(size, 'x');
  }

 private:
  std::string path_;
};

// A marshalling failure is recorded without ending the test, and the empty fallback then makes the
// caller's text comparison fail instead of reading a missing value.
std::string Json(const Progress& p) {
  base::Result<std::string> s = base::MarshalJson(p);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// Builds a probe that gives the same answer for any path. nullopt plays a file system that cannot
// tell its free space, which is a different case from a probe that returns an error.
AvailableFn Fixed(std::optional<uint64_t> v) {
  return [v](const std::string&) -> base::Result<std::optional<uint64_t>> {
    return v;
  };
}

// The placeholder keeps "no StopError in the chain" apart from a StopError whose reason is empty,
// and shows up readably in a failed comparison.
std::string ReasonOf(const base::Error& err) {
  const StopError* s = StopOf(err);
  return s ? s->reason() : "<no stop>";
}

TEST(ScanControl, NoBudgetsNoWorkspaceNeverFails) {
  FakeClock clock;
  std::vector<Progress> seen;
  Options o;
  o.progress = [&](Progress p) { seen.push_back(p); };
  Controller c("/data", o, clock.fn());
  // Only batches feed entriesRead, while the visits below feed the file and directory counts. That
  // is why the final record says 5000 entries but 500 files and 500 directories.
  ASSERT_TRUE(c.Batch("/data", 5000).ok());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c.Visit("", i % 2 == 0).ok());
  ASSERT_TRUE(c.Finalizing().ok());
  // The clock moves only after Finalizing, so elapsedMillis 1234 shows that Finish reads the time
  // again instead of reusing the figure of the last check.
  clock.Advance(milliseconds(1234));
  Progress p = c.Finish(true, {});
  EXPECT_EQ(Json(p),
            R"({"schemaVersion":1,"type":"progress","stage":"completed",)"
            R"("root":"/data","currentDirectory":"/data","entriesRead":5000,)"
            R"("filesProcessed":500,"directoriesProcessed":500,)"
            R"("elapsedMillis":1234,"temporaryBytes":0,)"
            R"("peakTemporaryBytes":0,"availableBytes":null,)"
            R"("totalEntries":null,"percent":null,"complete":true,)"
            R"("workingMemory":{"limitBytes":"0","usedBytes":"0",)"
            R"("peakBytes":"0","sampledHeapPeakBytes":"0","source":""}})");
  // The first check's unforced emission (nothing emitted yet), then the
  // forced ones: first batch, first visit, finalizing, finish. The clock
  // stood still, so every other emission was throttled.
  std::vector<std::string> stages;
  for (const Progress& s : seen) stages.push_back(s.stage);
  EXPECT_THAT(stages, ::testing::ElementsAre(
                          "preparing_directory", "preparing_directory",
                          "traversing", "finalizing", "completed"));
}

TEST(ScanControl, UnknownAvailableWithDefaultReservePasses) {
  TempDir ws;
  Options o;
  // An unknown size is tolerated here because min_free_bytes stays 0; with an explicit reserve the
  // same answer is an error, as FreeSpaceChecks shows. The record still carries the reserve in
  // effect, 1048576, not the 0 from the options.
  o.available_bytes = Fixed(std::nullopt);
  Controller c("/r", o);
  ASSERT_TRUE(c.SetWorkspace(ws.path()).ok());
  std::string json = Json(c.Finish(true, {}));
  EXPECT_THAT(json, HasSubstr(R"("availableBytes":null,)"
                              R"("minFreeBytes":"1048576","storagePath":")" +
                              ws.path() + "\""));
}

TEST(ScanControl, FreeSpaceChecks) {
  TempDir ws;
  struct Case {
    std::string name;
    uint64_t min_free;
    AvailableFn probe;
    std::string reason;  // "" for success
    std::string message;
  };
  // The limit itself is enough: 1048576 passes and 1048575 stops, and likewise 5000 against 4999.
  // Too little space and space that cannot be determined give different reasons, so a caller can
  // tell them apart.
  std::vector<Case> cases = {
      {"equal to the default reserve", 0, Fixed(1048576), "", ""},
      {"one byte below the default reserve", 0, Fixed(1048575),
       "temporary_space_low",
       "storage \"" + ws.path() +
           "\" has 1048575 bytes available, below reserved 1048576 bytes; "
           "choose storage with more free space"},
      {"equal to an explicit reserve", 5000, Fixed(5000), "", ""},
      {"below an explicit reserve", 5000, Fixed(4999), "temporary_space_low",
       "storage \"" + ws.path() +
           "\" has 4999 bytes available, below reserved 5000 bytes; choose "
           "storage with more free space"},
      {"unknown with an explicit reserve", 5000, Fixed(std::nullopt),
       "temporary_storage_error",
       "cannot determine available space for storage " + ws.path()},
      {"probe failure", 0,
       [](const std::string& p) -> base::Result<std::optional<uint64_t>> {
         return base::Fail(base::NewPathError("statfs", p, EIO));
       },
       "temporary_storage_error",
       "cannot inspect temporary storage: statfs " + ws.path() +
           ": input/output error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.min_free_bytes = tc.min_free;
    o.available_bytes = tc.probe;
    // A new controller for each case keeps an earlier probe result from influencing the next one.
    // SetWorkspace runs a forced check, so the probe's answer shows in its return value at once.
    Controller c("/r", o);
    base::Error err = c.SetWorkspace(ws.path());
    if (tc.reason.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    EXPECT_EQ(ReasonOf(err), tc.reason);
    EXPECT_EQ(err.Message(), tc.message);
    EXPECT_TRUE(IsStop(err));
  }
}

TEST(ScanControl, StorageCheckRunsFirstAndPassesThrough) {
  base::Error mine = base::NewError("storage moved");
  int calls = 0;
  Options o;
  // Returns a plain error, not a StopError, so the equality below shows that it comes back as it
  // is, without a reason or added text.
  o.storage_check = [&](bool) {
    ++calls;
    return mine;
  };
  o.available_bytes = Fixed(1ull << 40);
  Controller c("/r", o);
  TempDir ws;
  EXPECT_EQ(c.SetWorkspace(ws.path()), mine);
  EXPECT_EQ(calls, 1);
}

// A walk's periodic checks may let a costly storage check skip runs; the
// checks that must see the storage as it is now say so.
TEST(ScanControl, StorageCheckKnowsForcedChecks) {
  std::vector<bool> seen;
  Options o;
  o.min_free_bytes = 1;  // the storage check runs at every check
  o.storage_check = [&](bool forced) {
    seen.push_back(forced);
    return base::Error();
  };
  o.available_bytes = Fixed(1ull << 40);
  Controller c("/r", o);
  TempDir ws;
  // The order matters: the cases share one controller, so SetWorkspace comes first to give the
  // others a workspace, and Visit is checked because it is this controller's first visit. A second
  // Visit case would fall between the periodic checks and record nothing. Check(true) still
  // expects false, since its argument forces the budgets and not the storage check.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    bool forced;
  } cases[] = {
      {"SetWorkspace", [&] { return c.SetWorkspace(ws.path()); }, true},
      {"Check", [&] { return c.Check(true); }, false},
      {"CheckTraversal", [&] { return c.CheckTraversal(true); }, false},
      {"Batch", [&] { return c.Batch("/r/a", 0); }, false},
      {"Visit", [&] { return c.Visit("a", false); }, false},
      {"Finalizing", [&] { return c.Finalizing(); }, true},
      {"CheckFreeSpace", [&] { return c.CheckFreeSpace(); }, true},
  };
  for (const Case& k : cases) {
    seen.clear();
    ASSERT_TRUE(k.call().ok()) << k.name;
    // Without this the loop below would pass for a call that never reached the storage check.
    ASSERT_FALSE(seen.empty()) << k.name;
    for (bool forced : seen) EXPECT_EQ(forced, k.forced) << k.name;
  }
}

TEST(ScanControl, EntryBudgets) {
  {
    Options o;
    o.max_entries = 10;
    Controller c("/r", o);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.Visit("a", false).ok());
    // The 11th visit is not one of those that run the periodic checks, yet it stops: the entry
    // budget does not wait for the 128th. Ten entries against a budget of ten are still allowed.
    base::Error err = c.Visit("a", true);
    EXPECT_EQ(ReasonOf(err), "entry_budget_exceeded");
    EXPECT_EQ(err.Message(), "entry budget reached");
    // The entry that crosses the budget is already counted when the error returns: 10 files plus 1
    // directory.
    EXPECT_EQ(c.progress().files_processed + c.progress().directories_processed,
              11u);
  }
  {
    Options o;
    o.max_entries = 10;
    Controller c("/r", o);
    ASSERT_TRUE(c.Batch("/r", 8).ok());
    // 8 + 4 = 12 exceeds 10. The batch is counted whole and its directory recorded before the
    // stop, so the record shows 12 and "/r/a" rather than the state before the call.
    base::Error err = c.Batch("/r/a", 4);
    EXPECT_EQ(ReasonOf(err), "entry_budget_exceeded");
    EXPECT_EQ(err.Message(),
              "entry budget reached; select a narrower scope or increase "
              "budget");
    EXPECT_EQ(c.progress().entries_read, 12u);
    EXPECT_EQ(c.progress().current_directory, "/r/a");
  }
}

TEST(ScanControl, VisitResolvesDirectories) {
  Options o;
  Controller c("/r", o);
  ASSERT_TRUE(c.Visit("", false).ok());
  EXPECT_EQ(c.progress().current_directory, "/r");
  // The test creates no such directories, so ".." is resolved from the text of the path. This
  // second visit runs no periodic check, yet the record already names the new directory.
  ASSERT_TRUE(c.Visit("a/b/../c", false).ok());
  EXPECT_EQ(c.progress().current_directory, "/r/a/c");
  ASSERT_TRUE(c.Visit("/elsewhere", true).ok());
  EXPECT_EQ(c.progress().current_directory, "/elsewhere");
}

TEST(ScanControl, ZeroBatchIsNotTheFirstBatch) {
  FakeClock clock;
  int emitted = 0;
  Options o;
  o.progress = [&](Progress) { ++emitted; };
  Controller c("/r", o, clock.fn());
  ASSERT_TRUE(c.Batch("/r", 0).ok());  // unforced: the first ever emission
  EXPECT_EQ(emitted, 1);
  // 10 ms is well inside the 500 ms between unforced deliveries, so the second delivery below can
  // come only from the first batch that has entries.
  clock.Advance(milliseconds(10));
  ASSERT_TRUE(c.Batch("/r", 0).ok());  // throttled
  EXPECT_EQ(emitted, 1);
  ASSERT_TRUE(c.Batch("/r", 3).ok());  // first batch with entries: forced
  EXPECT_EQ(emitted, 2);
  ASSERT_TRUE(c.Batch("/r", 3).ok());  // not first any more: throttled
  EXPECT_EQ(emitted, 2);
}

TEST(ScanControl, ProgressThrottle) {
  FakeClock clock;
  std::vector<Progress> seen;
  Options o;
  o.progress = [&](Progress p) { seen.push_back(p); };
  Controller c("/r", o, clock.fn());
  ASSERT_TRUE(c.Check(false).ok());
  clock.Advance(milliseconds(300));
  ASSERT_TRUE(c.Check(false).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].elapsed_millis, 0);
  // 300 + 199 = 499 ms after the first delivery is still too early, and one more millisecond is
  // enough. The wait runs from the last delivery, not from the last check; otherwise the checks at
  // 300 and 499 ms would keep pushing it back.
  clock.Advance(milliseconds(199));
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(seen.size(), 1u);
  // The refreshed figures stay in the record even when not delivered.
  EXPECT_EQ(c.progress().elapsed_millis, 499);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(c.Check(false).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].elapsed_millis, 500);
}

// The memory figures are read when a record is delivered, however long ago
// the last check that delivered none was; the final record reads them too.
TEST(ScanControl, DeliveredRecordsCarryTheMemoryOfTheirTime) {
  FakeClock clock;
  internal::membudget::Pool pool(1 << 20);
  std::vector<Progress> seen;
  Options o;
  // The controller gets a copy of this scope, yet what the test reserves through o.memory appears
  // in its records, because the copies refer to the same figures.
  o.memory = pool.NewScope(0);
  o.progress = [&](Progress p) { seen.push_back(p); };
  Controller c("/r", o, clock.fn());
  ASSERT_TRUE(o.memory.Try(100));
  ASSERT_TRUE(c.Check(false).ok());
  // Usage is now 300, but the check at 100 ms delivers nothing. The record at 500 ms has to show
  // 100 + 200 + 400 = 700, not a figure kept from the throttled check.
  ASSERT_TRUE(o.memory.Try(200));
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(c.Check(false).ok());  // throttled
  clock.Advance(milliseconds(400));
  ASSERT_TRUE(o.memory.Try(400));
  ASSERT_TRUE(c.Check(false).ok());
  // Releasing everything brings the usage to 0 while the peak stays at 700. Finish delivers the
  // third record although no time has passed since the second.
  o.memory.Release(700);
  Progress last = c.Finish(true, base::Error());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].memory.used, 100u);
  EXPECT_EQ(seen[1].memory.used, 700u);
  EXPECT_EQ(seen[1].memory.peak, 700u);
  EXPECT_EQ(last.memory.used, 0u);
  EXPECT_EQ(last.memory.peak, 700u);
}

TEST(ScanControl, FinishRequestSeenOnFirstAndEvery128thVisit) {
  auto signal = std::make_shared<FinishSignal>();
  Options o;
  o.finish = signal;
  Controller c("/r", o);
  ASSERT_TRUE(c.Visit("", false).ok());
  // Requested after the first visit's check, so visits 2 to 127 succeed without noticing it and
  // the 128th returns the stop. The first accepted reason holds; the later "time_limit" is
  // refused.
  EXPECT_TRUE(signal->Request("user_finished"));
  EXPECT_FALSE(signal->Request("time_limit"));
  EXPECT_FALSE(signal->Request(""));
  for (int i = 2; i <= 127; ++i) ASSERT_TRUE(c.Visit("", false).ok()) << i;
  base::Error err = c.Visit("", false);
  EXPECT_EQ(ReasonOf(err), "user_finished");
  EXPECT_EQ(err.Message(), "capacity traversal finished early: user_finished");
  EXPECT_TRUE(IsGracefulStop(err));
  // Stopping does not use up the request: the signal still reports it afterwards.
  EXPECT_EQ(FinishRequested(signal.get()),
            std::make_pair(std::string("user_finished"), true));
}

TEST(ScanControl, FinishSignalAbsentOrEmptyReason) {
  EXPECT_FALSE(RequestFinish(nullptr, "user_finished"));
  EXPECT_EQ(FinishRequested(nullptr), std::make_pair(std::string(), false));
  FinishSignal s;
  // A refused empty reason does not take the single place for a request, so "time_limit" is still
  // accepted below.
  EXPECT_FALSE(s.Request(""));
  EXPECT_EQ(s.Requested(), std::make_pair(std::string(), false));
  EXPECT_TRUE(RequestFinish(&s, "time_limit"));
  EXPECT_EQ(s.Requested(), std::make_pair(std::string("time_limit"), true));
}

TEST(ScanControl, FinishStages) {
  {
    Controller c("/r", Options{});
    // No error but an incomplete scan: the reason then comes from the complete flag alone.
    Progress p = c.Finish(false, {});
    EXPECT_EQ(p.stage, "stopped");
    EXPECT_EQ(p.stop_reason, "unreadable_ranges");
    EXPECT_FALSE(p.complete);
  }
  {
    Controller c("/r", Options{});
    Progress p = c.Finish(true, {});
    EXPECT_EQ(p.stage, "completed");
    EXPECT_THAT(Json(p), ::testing::Not(HasSubstr("stopReason")));
  }
}

TEST(ScanControl, WorkspaceMeasurement) {
  FakeClock clock;
  // Held by pointer so that the directory can be removed in mid-test, before the controller's
  // Finish.
  auto ws = std::make_unique<TempDir>();
  ws->Write("a", 100);
  std::filesystem::create_directories(ws->path() + "/sub/deeper");
  ws->Write("sub/deeper/b", 23);
  ws->Write("empty", 0);
  // The expected total is 100 + 23 + 0 = 123, so neither the link nor the file it points to
  // counts, and the directories add nothing.
  symlink("/etc/passwd", (ws->path() + "/link").c_str());
  Options o;
  o.available_bytes = Fixed(1ull << 40);
  Controller c("/r", o, clock.fn());
  ASSERT_TRUE(c.SetWorkspace(ws->path()).ok());
  EXPECT_EQ(c.progress().temporary_bytes, 123u);
  // Unforced checks measure at most once a second.
  ws->Write("c", 1000);
  clock.Advance(milliseconds(999));
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(c.progress().temporary_bytes, 123u);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(c.progress().temporary_bytes, 1123u);
  std::filesystem::remove(ws->path() + "/c");
  ASSERT_TRUE(c.Check(true).ok());
  EXPECT_EQ(c.progress().temporary_bytes, 123u);
  EXPECT_EQ(c.progress().peak_temporary_bytes, 1123u);
  // Finish keeps the last measurement while the workspace exists ...
  {
    // Needs a controller of its own, because Finish may be called only once on each and c is still
    // to finish after the directory is gone.
    Controller keep("/r", o, clock.fn());
    ASSERT_TRUE(keep.SetWorkspace(ws->path()).ok());
    EXPECT_EQ(keep.Finish(true, {}).temporary_bytes, 123u);
  }
  // ... and reports 0 once it is gone.
  ws.reset();
  Progress p = c.Finish(true, {});
  EXPECT_EQ(p.temporary_bytes, 0u);
  EXPECT_EQ(p.peak_temporary_bytes, 1123u);
}

TEST(ScanControl, TemporaryBudget) {
  TempDir ws;
  ws.Write("spill", 4096);
  Options o;
  o.available_bytes = Fixed(1ull << 40);
  // One byte less than the spill file. The free space is ample, so the stop can come only from the
  // temporary budget.
  o.max_temporary_bytes = 4095;
  Controller c("/r", o);
  base::Error err = c.SetWorkspace(ws.path());
  EXPECT_EQ(ReasonOf(err), "temporary_budget_exceeded");
  EXPECT_EQ(err.Message(),
            "temporary workspace uses 4096 bytes, above budget 4095; increase "
            "--max-temp-bytes or select a smaller scope");
}

// With a write meter a periodic check trusts the last measurement plus
// the bytes written since, and the disk decides only when that bound could
// cross the budget, at forced checks and once the interval has passed.
TEST(ScanControl, WriteMeterBoundsTheWorkspaceBetweenMeasurements) {
  FakeClock clock;
  TempDir ws;
  ws.Write("a", 100);
  Options o;
  o.available_bytes = Fixed(1ull << 40);
  o.max_temporary_bytes = 1000;
  // All controllers in this test share this meter and its total is never reset. Each one measures
  // in SetWorkspace and counts only what is added after that, so earlier blocks do not disturb
  // later ones.
  o.written = std::make_shared<WriteMeter>();
  std::string over =
      " bytes, above budget 1000; increase --max-temp-bytes "
      "or select a smaller scope";

  // A counted overrun is caught at the very next periodic check.
  {
    Controller c("/r", o, clock.fn());
    ASSERT_TRUE(c.SetWorkspace(ws.path()).ok());
    EXPECT_EQ(c.progress().temporary_bytes, 100u);
    ws.Write("spill", 950);
    // 100 measured + 950 written = 1050 could exceed 1000, so the check measures although the
    // clock has not moved, and the disk confirms 1050.
    o.written->Add(950);
    base::Error err = c.Check(true);
    EXPECT_EQ(ReasonOf(err), "temporary_budget_exceeded");
    EXPECT_EQ(err.Message(), "temporary workspace uses 1050" + over);
    std::filesystem::remove(ws.path() + "/spill");
  }
  // A bound above the budget is checked on disk: what was removed since
  // no longer counts, and the bound starts again from the measurement.
  {
    Controller c("/r", o, clock.fn());
    ASSERT_TRUE(c.SetWorkspace(ws.path()).ok());
    // The bound of 100 + 5000 = 5100 forces a measurement, which finds only the 100 bytes really
    // there, so the check passes.
    o.written->Add(5000);  // written, then removed again
    ASSERT_TRUE(c.Check(true).ok());
    EXPECT_EQ(c.progress().temporary_bytes, 100u);
    // 100 + 900 = 1000 just reaches the budget without exceeding it, so the next check relies on
    // the meter and misses the 2000 uncounted bytes until the interval has passed.
    o.written->Add(900);
    ws.Write("late", 2000);  // not counted: seen within the interval
    ASSERT_TRUE(c.Check(true).ok());
    EXPECT_EQ(c.progress().temporary_bytes, 100u);
    clock.Advance(kMeasureInterval);
    base::Error err = c.Check(true);
    EXPECT_EQ(ReasonOf(err), "temporary_budget_exceeded");
    EXPECT_EQ(err.Message(), "temporary workspace uses 2100" + over);
  }
  // Forced checks always measure.
  for (std::string_view forced : {"SetWorkspace", "Finalizing"}) {
    SCOPED_TRACE(forced);
    // Clears the file left by the block above or by the previous round, so that SetWorkspace
    // starts from 100 bytes and passes.
    std::filesystem::remove(ws.path() + "/late");
    Controller c("/r", o, clock.fn());
    ASSERT_TRUE(c.SetWorkspace(ws.path()).ok());
    ws.Write("late", 2000);
    // The meter has not moved and no time has passed, so this check still succeeds with 2100 bytes
    // on disk; only the forced call after it looks.
    ASSERT_TRUE(c.Check(true).ok());
    base::Error err =
        forced == "Finalizing" ? c.Finalizing() : c.SetWorkspace(ws.path());
    EXPECT_EQ(ReasonOf(err), "temporary_budget_exceeded");
  }
}

// With a write meter the free space is probed again only when the bytes
// written since the last probe could have reached the reserve, at forced
// checks and once the interval has passed.
TEST(ScanControl, WriteMeterBoundsTheFreeSpaceBetweenProbes) {
  FakeClock clock;
  TempDir ws;
  constexpr uint64_t kSlack = 16 << 20;
  // The reserve, the slack and 10000 bytes to spare. The controller sets twice the written bytes
  // against that spare room: 2 x 5000 = 10000 just fits, while 2 x 5001 = 10002 does not and
  // causes a new probe. kSlack has to match the controller's own margin, or the switch would fall
  // elsewhere.
  uint64_t available = 1000 + kSlack + 10000;
  int probes = 0;
  Options o;
  // An explicit reserve has the free space considered at every Check(false); the default one would
  // be checked at most once a second and hide the effect of the meter.
  o.min_free_bytes = 1000;
  o.written = std::make_shared<WriteMeter>();
  o.available_bytes =
      [&](const std::string&) -> base::Result<std::optional<uint64_t>> {
    ++probes;
    return std::optional<uint64_t>(available);
  };
  Controller c("/r", o, clock.fn());
  ASSERT_TRUE(c.SetWorkspace(ws.path()).ok());
  EXPECT_EQ(probes, 1);
  o.written->Add(5000);  // twice that still leaves the slack above it
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(probes, 1);
  o.written->Add(1);
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(probes, 2);
  // The second probe restarted both the interval and the count of written bytes, so 99 ms later it
  // is still relied on; at exactly 100 ms the size is probed again.
  clock.Advance(kMeasureInterval - milliseconds(1));
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(probes, 2);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(c.Check(false).ok());
  EXPECT_EQ(probes, 3);
  available = 999;  // someone else filled the disk: a forced check sees it
  base::Error err = c.CheckFreeSpace();
  EXPECT_EQ(probes, 4);
  EXPECT_EQ(ReasonOf(err), "temporary_space_low");
}

TEST(ScanControl, UnmeasurableWorkspace) {
  Options o;
  o.available_bytes = Fixed(1ull << 40);
  Controller c("/r", o);
  // A workspace missing at a check stops the scan, whereas one that is gone by Finish is simply
  // reported as 0 bytes.
  base::Error err = c.SetWorkspace("/nonexistent-scan-workspace");
  EXPECT_EQ(ReasonOf(err), "temporary_storage_error");
  EXPECT_EQ(err.Message(),
            "cannot measure temporary workspace: lstat "
            "/nonexistent-scan-workspace: no such file or directory");
}

TEST(ScanControl, ReasonClassification) {
  base::CancelScope cancelled{base::Context()};
  cancelled.Cancel();
  // A negative timeout puts the deadline in the past, so the context has expired at once and the
  // test need not wait.
  base::CancelScope expired =
      base::CancelScope::WithTimeout(base::Context(), milliseconds(-1));
  struct Case {
    std::string name;
    base::Error err;
    bool complete;
    std::string reason;
    bool stop;
    bool graceful;
  };
  // Wrapped and bare errors are mixed because classification must look through the chain. A
  // timeout or cancellation has a reason of its own but is not a budget stop, and among the stops
  // here only "time_limit" is graceful. With no error, the complete flag decides between "" and
  // "unreadable_ranges".
  std::vector<Case> cases = {
      {"stop", base::Wrap("scan", NewStopError("time_limit", "m")), false,
       "time_limit", true, true},
      {"budget stop", NewStopError("entry_budget_exceeded", "m"), false,
       "entry_budget_exceeded", true, false},
      {"deadline", base::Wrap("walk", expired.ctx().Err()), false, "timeout",
       false, false},
      {"cancel", cancelled.ctx().Err(), false, "canceled", false, false},
      {"no space", base::NewPathError("write", "/w/x", ENOSPC), false,
       "temporary_space_full", true, false},
      {"quota", base::Wrap("spill", base::Errno(EDQUOT)), false,
       "temporary_space_full", true, false},
      {"memory", base::Wrap("x", internal::membudget::kErrExhausted), false,
       "memory_budget_exceeded", true, false},
      {"other", base::NewPathError("open", "/x", EACCES), false, "scan_error",
       false, false},
      {"complete", {}, true, "", false, false},
      {"incomplete", {}, false, "unreadable_ranges", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Reason(tc.err, tc.complete), tc.reason);
    EXPECT_EQ(IsStop(tc.err), tc.stop);
    EXPECT_EQ(IsGracefulStop(tc.err), tc.graceful);
  }
}

}  // namespace
}  // namespace zodoriduvi::scancontrol
