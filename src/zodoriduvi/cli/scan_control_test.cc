#include "zodoriduvi/cli/scan_control.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zodoriduvi::cli {
namespace {

// A parsed command line with the given option values.
Request With(std::map<std::string, std::string> values) {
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
  p.elapsed_millis = 1234;
  EXPECT_EQ(ProgressLine(p, false),
            "Scan traversing: directory=/srv/a; entries read=12; files "
            "counted=10; elapsed=1.2s; temporary=0 B; total unknown\n");
  p.current_directory = " lead";
  p.temporary_bytes = 1536;
  p.stop_reason = "temporary_space_low";
  p.stage = "stopped";
  p.elapsed_millis = 200;  // early, but a stop is always shown
  EXPECT_EQ(ProgressLine(p, false),
            "Scan stopped: directory=\" lead\"; entries read=12; files "
            "counted=10; elapsed=0.2s; temporary=1.5 KiB; total unknown; "
            "reason=temporary_space_low\n");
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
  o.progress(p);
  EXPECT_EQ(err.str(), "");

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
