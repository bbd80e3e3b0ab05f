// Wire forms of the read-only instance protocol.
#include "zodoriduvi/readprotocol/readprotocol.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::readprotocol {
namespace {

// The first comparison takes the whole text, so member order, the zeros inside the parameter
// records and the absence of all four guards are fixed at once.
TEST(ReadProtocolTest, RequestOmitsEmptyGuardsButAlwaysWritesParameters) {
  Request r;
  r.operation = "query";
  r.resource_id = "res";
  r.owner_device_id = "dev";
  auto s = base::MarshalJson(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            R"({"schemaVersion":1,"operation":"query","resourceId":"res",)"
            R"("ownerDeviceId":"dev","path":"",)"
            R"("search":{"mode":"","query":"","extension":"","scope":"",)"
            R"("dir":"","limit":0,"cursor":""},)"
            R"("timeline":{"category":"","scope":"","limit":0,"before":0,)"
            R"("after":0,"cursor":""},)"
            R"("cleanup":{"dir":"","limit":0,"topFileLimit":0,"cursor":""},)"
            R"("listDir":{"dir":"","limit":0}})");
  // With two of the four guards set, only these two may appear. The text searched for below runs
  // from path to search, so a stray root or library guard between them would fail the test.
  r.expected_instance_id = "i";
  r.expected_generation = 3;
  s = base::MarshalJson(r);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"("path":"","expectedInstanceId":"i",)"
                    R"("expectedGeneration":3,"search")"),
            std::string::npos);
}

// Decodes, encodes and decodes again. The body carries a member "extra" that Response lacks and
// leaves out entries and topFiles, and both must be tolerated.
TEST(ReadProtocolTest, ResponseRoundTripIgnoresUnknownMembers) {
  const std::string body =
      R"({"schemaVersion":1,"instanceId":"i","extra":[1],)"
      R"("summary":{"files":2,"directories":1,"logicalBytes":9},)"
      R"("index":{"libraryId":"L","generation":4,"writable":false,)"
      R"("stats":{"totalItems":3,"totalFiles":2,"totalDirs":1,"totalSize":9}},)"
      R"("items":[{"id":"x","libraryId":"L","generation":4,"kind":"cold",)"
      R"("path":"/L/a","name":"a","isDir":false,"size":9,"modTime":5}],)"
      R"("nextCursor":"n","complete":true,"possiblyTruncated":true})";
  Response r;
  // DecodeJson answers with a value that tests false on success, hence ASSERT_FALSE, whereas the
  // result of MarshalJson tests true.
  ASSERT_FALSE(base::DecodeJson(body, &r));
  ASSERT_TRUE(r.summary.has_value());
  EXPECT_EQ(r.summary->logical_bytes, 9u);
  EXPECT_EQ(r.index.generation, 4u);
  EXPECT_EQ(r.index.stats.total_size, 9u);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].path, "/L/a");
  EXPECT_TRUE(r.possibly_truncated);
  auto again = base::MarshalJson(r);
  ASSERT_TRUE(again);
  Response back;
  ASSERT_FALSE(base::DecodeJson(*again, &back));
  EXPECT_EQ(back.items, r.items);
  EXPECT_EQ(back.index, r.index);
}

// An unset location or build time leaves no key at all; once set, builtAt stands directly before
// buildState.
TEST(ReadProtocolTest, DescriptorOmitsEmptyLocations) {
  Descriptor d{.library_id = "L", .name = "n"};
  auto s = base::MarshalJson(d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("coldDir"), std::string::npos);
  EXPECT_EQ(s->find("builtAt"), std::string::npos);
  d.built_at = "2026-01-01T00:00:00Z";
  s = base::MarshalJson(d);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"("builtAt":"2026-01-01T00:00:00Z","buildState")"),
            std::string::npos);
}

}  // namespace
}  // namespace zodoriduvi::readprotocol
