#include "zodoriduvi/analysis/analysis.h"

#include <cerrno>

#include "base/json_writer.h"
#include "base/oserror.h"
#include "internal/membudget/membudget.h"

namespace zodoriduvi::analysis {

void WriteJson(base::JsonWriter& w, const RangeError& r) {
  w.BeginObject();
  w.Field("bytes", r.bytes);
  w.Field("path", r.path);
  w.Field("code", r.code);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.FieldOmitEmpty("stopReason", r.stop_reason);
  w.Field("rankingScope", r.ranking_scope);
  if (r.progress) w.Field("progress", base::JsonRaw{*r.progress});
  w.Field("coverage", r.coverage);
  w.Field("view", r.view);
  w.Field("freshness", r.freshness);
  w.Field("freshnessReason", r.freshness_reason);
  w.Field("root", r.root);
  w.Field("rootIdentity", r.root_identity);
  w.Field("complete", r.complete);
  w.Field("summary", r.summary);
  w.Field("items", r.items);
  w.Field("topFiles", r.top_files);
  w.Field("topDirectories", r.top_directories);
  w.Field("matchCount", r.match_count);
  w.Field("possiblyTruncated", r.possibly_truncated);
  w.Field("nextCursor", r.next_cursor);
  w.Field("unavailableRanges", r.unavailable_ranges);
  w.Field("errorCount", r.error_count);
  w.Field("excluded", r.excluded);
  w.Field("sizeMetric", r.size_metric);
  w.Field("startedAt", r.started_at.UTC());
  w.Field("finishedAt", r.finished_at.UTC());
  w.EndObject();
}

bool IsNoSpace(const base::Error& err) {
  return base::VisitChain(err, [](const base::ErrorRep& rep) {
    const auto* e = dynamic_cast<const base::ErrnoError*>(&rep);
    return e != nullptr && (e->value() == ENOSPC || e->value() == EDQUOT);
  });
}

std::string StopReason(const base::Error& err, bool complete) {
  if (!err) return complete ? "" : "unreadable_ranges";
  if (base::Is(err, base::kErrDeadlineExceeded)) return "timeout";
  if (base::Is(err, base::kErrCanceled)) return "canceled";
  if (IsNoSpace(err)) return "temporary_space_full";
  if (base::Is(err, internal::membudget::kErrExhausted)) {
    return "memory_budget_exceeded";
  }
  return "scan_error";
}

}  // namespace zodoriduvi::analysis
