// The temporary scan's result record and stop reasons.
#include "zodoriduvi/analysis/analysis.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/membudget/membudget.h"

namespace zodoriduvi::analysis {
namespace {

TEST(ResultTest, EmptyListsAndNullBytes) {
  Result r;
  r.ranking_scope = "complete";
  r.coverage.exclusions.emplace();
  r.unavailable_ranges.push_back({std::nullopt, "/a/", "permission_denied"});
  auto s = base::MarshalJson(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("stopReason"), std::string::npos);
  EXPECT_EQ(s->find("progress"), std::string::npos);
  EXPECT_NE(s->find(R"("items":[],"topFiles":[],"topDirectories":[])"),
            std::string::npos);
  EXPECT_NE(s->find(R"("unavailableRanges":[{"bytes":null,"path":"/a/",)"
                    R"("code":"permission_denied"}])"),
            std::string::npos);
  EXPECT_NE(s->find(R"("excluded":{},"sizeMetric":"logicalBytes",)"
                    R"("startedAt":"0001-01-01T00:00:00Z")"),
            std::string::npos);
}

TEST(StopReasonTest, Table) {
  EXPECT_EQ(StopReason({}, true), "");
  EXPECT_EQ(StopReason({}, false), "unreadable_ranges");
  EXPECT_EQ(StopReason(base::kErrDeadlineExceeded, false), "timeout");
  EXPECT_EQ(StopReason(base::Wrap("walk", base::kErrCanceled), false),
            "canceled");
  EXPECT_EQ(StopReason(base::NewPathError("write", "/t/x", ENOSPC), false),
            "temporary_space_full");
  EXPECT_EQ(StopReason(base::Errno(EDQUOT), false), "temporary_space_full");
  EXPECT_EQ(StopReason(internal::membudget::kErrExhausted, false),
            "memory_budget_exceeded");
  EXPECT_EQ(StopReason(base::NewError("boom"), false), "scan_error");
}

}  // namespace
}  // namespace zodoriduvi::analysis
