/*
 * Tests the progress text, the budgets and the choice of scratch space, mostly on requests
 * assembled by hand instead of parsed. The progress tests reuse one report and change it between
 * checks, so their statements depend on order. The scratch test first runs without a storage plan
 * and then installs a fake planner to record what is observed.
 */
#include "zodoriduvi/cli/scan_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/fake_planner_test.h"

namespace zodoriduvi::cli {
namespace {

// A parsed command line with the given option values.
Request With(std::map<std::string, std::string> values) {
  // Values go straight into the request without the validation a real command line gets. Each is
  // wrapped in a list because an option may hold several values.
  Request r;
  r.command.name = "analyze";
  for (auto& [k, v] : values) r.values[k] = {v};
  return r;
}

TEST(ProgressLineTest, TextRuleAndJson) {
  scancontrol::Progress p;
  p.stage = "traversing";
  p.current_directory = "/srv/a";
  p.entries_read = 12;
  p.files_processed = 10;
  // 1234 ms is past the 500 ms threshold and is printed with one decimal, as 1.2s.
  p.elapsed_millis = 1234;
  EXPECT_EQ(ProgressLine(p, false),
            "Scan traversing: directory=/srv/a; entries read=12; files "
            "counted=10; elapsed=1.2s; temporary=0 B; total unknown\n");
  // The leading space makes the path appear in quotes, so it stays visible in the line.
  p.current_directory = " lead";
  // 1536 / 1024 = 1.5, shown as "1.5 KiB".
  p.temporary_bytes = 1536;
  p.stop_reason = "temporary_space_low";
  p.stage = "stopped";
  p.elapsed_millis = 200;  // early, but a stop is always shown
  EXPECT_EQ(ProgressLine(p, false),
            "Scan stopped: directory=\" lead\"; entries read=12; files "
            "counted=10; elapsed=0.2s; temporary=1.5 KiB; total unknown; "
            "reason=temporary_space_low\n");
  // The elapsed time is still 200 ms, and "completed" has no exemption from the threshold as
  // "stopped" does.
  p.stage = "completed";
  p.stop_reason.clear();
  p.current_directory = "<a&b>";
  EXPECT_EQ(ProgressLine(p, false), "");  // within the first 500 ms
  std::string json = ProgressLine(p, true);
  EXPECT_EQ(json.back(), '\n');
  EXPECT_NE(json.find("\"currentDirectory\":\"\\u003ca\\u0026b\\u003e\""),
            std::string::npos)
      << json;
}

TEST(CapacityControlTest, BudgetsAndQuietness) {
  std::ostringstream err;
  scancontrol::Options o =
      CapacityControl(err, With({{"max-temp-bytes", "1KiB"},
                                 {"min-free-space", "2KiB"},
                                 {"scan-memory", "32MiB"}}));
  EXPECT_EQ(o.max_temporary_bytes, 1024u);
  EXPECT_EQ(o.min_free_bytes, 2048u);
  EXPECT_EQ(o.memory_bytes, 32u << 20);
  ASSERT_TRUE(o.progress);
  scancontrol::Progress p;
  p.elapsed_millis = 10;
  // At 10 ms the text form prints nothing, which also leaves the stream empty for the JSON check
  // at the end.
  o.progress(p);
  EXPECT_EQ(err.str(), "");

  // Either option wins over --progress-json and leaves no callback at all.
  for (const char* quiet : {"quiet", "no-progress"}) {
    o = CapacityControl(err,
                        With({{quiet, "true"}, {"progress-json", "true"}}));
    EXPECT_FALSE(o.progress) << quiet;
  }
  o = CapacityControl(err, With({{"progress-json", "true"}}));
  ASSERT_TRUE(o.progress);
  o.progress(p);  // every report in the JSON form
  EXPECT_EQ(err.str().substr(0, 40),
            "{\"schemaVersion\":1,\"type\":\"progress\",\"st");
}

}  // namespace
}  // namespace zodoriduvi::cli

namespace zodoriduvi::cli {
namespace {

TEST(CapacityScratchTest, PlanFromTheTemporaryDirectory) {
  std::ostringstream err;
  EffectiveConfig c;
  // Without a storage plan: the option unchanged, nothing to clean up.
  base::Result<ScratchArea> area =
      CapacityScratch(base::Context(), err, With({{"temp-dir", "/x"}}), c);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->dir, "/x");
  area->cleanup();

  ScopedPlanner planner;
  // The plan must be non-null even though its contents are not used: without one, ScratchPlan
  // returns before it looks at --temp-dir.
  c.storage_plan = std::make_shared<StoragePlan>();
  base::Result<std::shared_ptr<const StoragePlan>> plan =
      ScratchPlan(base::Context(),
                  With({{"temp-dir", "/tmp"}, {"min-free-space", "1KiB"}}), c);
  // The fake planner cannot check readiness, so the plan is refused ...
  ASSERT_FALSE(plan);
  EXPECT_EQ(Classify(plan.error()).code, "unsupported");
  // ... after it observed the place the option names.
  std::vector<FakePlanner::Call> calls = planner.planner().calls();
  // One call means that the observation ran once and that the configured plan was not observed
  // again.
  ASSERT_EQ(calls.size(), 1u);
  const FakePlanner::Call& call = calls.front();
  EXPECT_EQ(call.config_path, "");
  // This expects the canonical form of "/tmp" to be "/tmp" itself.
  EXPECT_EQ(call.request.store_path,
            "/tmp/.tessarine-" + std::to_string(::getuid()));
  EXPECT_EQ(call.request.source, "flag");
  EXPECT_EQ(call.request.min_free_bytes, 1024u);
}

}  // namespace
}  // namespace zodoriduvi::cli
