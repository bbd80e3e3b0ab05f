/*
 * Checks the records without a store on disk: values are built in memory, turned into JSON text
 * and compared with exact strings, or read back strictly. The JSON tests pin the written form,
 * including which members disappear when unset and which integers become strings. The remaining
 * tests cover the rule that lets a partial manifest be published, the survival of an error's
 * identity through wrapping, and the order inside Checkpoint. ScanResult supplies the scan object
 * for the manifests of two tests.
 */
#include "zodoriduvi/spacesnapshot/records.h"

#include <string>

#include "base/gofmt.h"
#include "gtest/gtest.h"

namespace zodoriduvi::spacesnapshot {
namespace {

// An empty stop leaves the stopReason member out altogether, so readers meet a missing member and
// not an empty string.
base::JsonValue ScanResult(bool complete, const std::string& stop,
                           uint64_t errors) {
  base::JsonValue v = base::JsonValue::Object();
  SetMember(v, "complete", base::JsonValue::Bool(complete));
  if (!stop.empty()) SetMember(v, "stopReason", base::JsonValue::String(stop));
  SetMember(v, "errorCount", JsonUint(errors));
  return v;
}

// Each refused row differs from an accepted row in one field, so a failure points to a single
// condition. For example, "timeout never" is "user finish" with another stop reason. The first row
// has generation 0, no coverage and no finish time, and still passes because complete is set.
TEST(PublishedCoverageTest, Table) {
  base::Time finished = base::Time::Unix(1700000000, 5).UTC();
  struct Case {
    std::string name;
    bool complete;
    uint64_t generation;
    std::string coverage;
    bool scan_complete;
    std::string stop;
    uint64_t errors;
    bool finished;
    bool want;
  };
  const Case cases[] = {
      {"complete stands whatever the scan says", true, 0, "", false, "timeout",
       0, false, true},
      {"user finish", false, 3, "partial", false, "user_finished", 0, true,
       true},
      {"time limit", false, 3, "partial", false, "time_limit", 0, true, true},
      {"timeout never", false, 3, "partial", false, "timeout", 0, true, false},
      {"zero full scan finish", false, 3, "partial", false, "user_finished", 0,
       false, false},
      {"unreadable ranges with errors", false, 3, "partial", false,
       "unreadable_ranges", 2, true, true},
      {"unreadable ranges without errors", false, 3, "partial", false,
       "unreadable_ranges", 0, true, false},
      {"generation 0", false, 0, "partial", false, "user_finished", 0, true,
       false},
      {"coverage observed but incomplete", false, 3, "observed", false,
       "user_finished", 0, true, false},
      {"scan complete but manifest not", false, 3, "partial", true,
       "user_finished", 0, true, false},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.complete = c.complete;
    m.generation = c.generation;
    m.coverage = c.coverage;
    m.scan = ScanResult(c.scan_complete, c.stop, c.errors);
    // Without the flag the time keeps its zero value, which an incomplete manifest may not have.
    if (c.finished) m.full_scan_finished_at = finished;
    EXPECT_EQ(PublishedCoverage(m), c.want) << c.name;
  }
}

TEST(RecordsTest, NodeAndCapacityJson) {
  Node n;
  n.path = "a/b";
  n.directory = true;
  // 2^53 + 1 is the first positive integer a double cannot hold; read as a JSON number it could
  // become 9007199254740992, so the expected text carries it as a string.
  n.logical_bytes = (1ull << 53) + 1;
  n.modified = -5;
  // The top bit is set, so the expected 2147484141 also shows that the mode is written unsigned; a
  // signed 32-bit value would come out negative.
  n.mode = 0x800001edu;
  auto text = base::MarshalJson(n);
  ASSERT_TRUE(text.has_value());
  // An empty displayPath and pathID are still written, while an empty displayName and an unset
  // percent are left out.
  EXPECT_EQ(*text,
            "{\"path\":\"a/b\",\"displayPath\":\"\",\"pathID\":\"\","
            "\"directory\":true,\"logicalBytes\":\"9007199254740993\","
            "\"allocatedBytes\":\"0\",\"attributedBytes\":\"0\","
            "\"ownAllocatedBytes\":\"0\",\"files\":\"0\",\"directories\":"
            "\"0\",\"modified\":-5,\"latestModified\":0,\"observedAt\":0,"
            "\"device\":\"0\",\"inode\":\"0\",\"hardLinks\":\"0\","
            "\"mode\":2147484141,\"complete\":false}");
  ExactCapacity c{UINT64_MAX, (1ull << 53) + 1, 0};
  EXPECT_EQ(base::MarshalJson(c).value_or(""),
            "{\"totalBytes\":\"18446744073709551615\",\"usedBytes\":"
            "\"9007199254740993\",\"availableBytes\":\"0\"}");
  n.percent = 12.5;
  // The closing brace in the search text pins percent as the last member.
  EXPECT_NE(base::MarshalJson(n).value_or("").find(",\"percent\":12.5}"),
            std::string::npos);
}

TEST(RecordsTest, ManifestRoundTripsStrictly) {
  Manifest m;
  m.schema_version = 1;
  m.id = "0123456789abcdef01234567";
  m.name = "home";
  m.generation = 2;
  m.root = "/srv";
  m.coverage = "observed";
  // 120000000 nanoseconds are 0.12 seconds, written as ".12" in the expected time.
  m.updated_at = base::Time::Unix(1700000000, 120000000).UTC();
  m.scan = ScanResult(true, "", 0);
  m.store_footprint_bytes = 4096;
  auto text = base::MarshalJson(m);
  ASSERT_TRUE(text.has_value());
  // Zero times as the year-1 midnight, set ones with trailing zeros dropped,
  // an absent disk as an empty object, refreshDir left out.
  EXPECT_NE(text->find("\"scanStartedAt\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_NE(text->find("\"updatedAt\":\"2023-11-14T22:13:20.12Z\""),
            std::string::npos);
  EXPECT_NE(text->find("\"disk\":{}"), std::string::npos);
  EXPECT_EQ(text->find("refreshDir"), std::string::npos);
  Manifest back;
  ASSERT_TRUE(
      base::DecodeJson(*text, &back, base::JsonReadOptions{.strict = true})
          .ok());
  // Comparing the second text with the first covers the written members without needing equality
  // on Manifest.
  EXPECT_EQ(base::MarshalJson(back).value_or(""), *text);
  // Replaces the closing brace with one unknown member, leaving valid JSON that a strict read must
  // still reject.
  std::string extra = text->substr(0, text->size() - 1) + ",\"x\":1}";
  EXPECT_FALSE(
      base::DecodeJson(extra, &back, base::JsonReadOptions{.strict = true})
          .ok());
}

TEST(RecordsTest, JobOmitsEmptyMembers) {
  Job j;
  j.id = "staging-1";
  j.name = "n";
  j.state = "running";
  auto text = base::MarshalJson(j);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"id\":\"staging-1\",\"name\":\"n\",\"state\":\"running\","
            "\"baseGeneration\":0,\"startedAt\":\"0001-01-01T00:00:00Z\","
            "\"finishedAt\":\"0001-01-01T00:00:00Z\",\"progress\":{}}");
  j.staging_removed = true;
  // A present record with default values differs from an absent one; index_entries then proves
  // that its contents survive the trip.
  j.timings = BuildTimings{};
  j.timings->index_entries = 7;
  Job back;
  ASSERT_TRUE(base::DecodeJson(base::MarshalJson(j).value_or(""), &back,
                               base::JsonReadOptions{.strict = true})
                  .ok());
  EXPECT_TRUE(back.staging_removed);
  ASSERT_TRUE(back.timings.has_value());
  EXPECT_EQ(back.timings->index_entries, 7);
}

TEST(RecordsTest, ErrorsKeepTheirIdentityThroughWrapping) {
  // The message is assembled by hand, while the cause passed alongside carries the identity that
  // base::Is finds.
  base::Error wrapped = base::WithCause(
      kErrEntryNotFound.Message() + ": entry " + base::Quote("a/b"),
      kErrEntryNotFound);
  EXPECT_EQ(wrapped.Message(),
            "capacity snapshot entry not found: entry \"a/b\"");
  EXPECT_TRUE(base::Is(wrapped, kErrEntryNotFound));
  EXPECT_EQ(CommandCode(base::Wrap("outer", wrapped)), "not_found");
  EXPECT_EQ(CommandCode(kErrRebuildRequired), "snapshot_rebuild_required");
  EXPECT_EQ(CommandCode(kErrIncomplete), "partial");
  EXPECT_EQ(CommandCode(base::NewError("other")), "");
}

TEST(RecordsTest, CheckpointRunsCancellationFirst) {
  base::CancelScope scope{base::Context()};
  int calls = 0;
  base::Context ctx = scope.ctx().WithValue(
      kCheckpointKey, std::make_shared<const CheckpointFn>([&] {
        ++calls;
        return base::Error();
      }));
  EXPECT_TRUE(Checkpoint(ctx).ok());
  EXPECT_EQ(calls, 1);
  // After cancellation the count stays at 1: the context's error is returned before the checkpoint
  // function is reached.
  scope.Cancel();
  EXPECT_TRUE(base::Is(Checkpoint(ctx), base::kErrCanceled));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
