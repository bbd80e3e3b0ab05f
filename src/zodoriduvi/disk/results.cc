/*
 * Writes the records of a disk-usage scan as JSON objects, member by member in a fixed order. The
 * whole-disk and the plain directory result share WriteResultFields, which emits members without
 * the enclosing braces, so each caller opens and closes the object and decides where "disk" goes.
 * The smaller records have writers of their own, and nothing here alters or checks the values.
 */
#include "zodoriduvi/disk/results.h"

namespace zodoriduvi::disk {
namespace {

// The scan result's members; "disk" only when `disk` is given.
void WriteResultFields(base::JsonWriter& w, const SpaceResult& r,
                       const Disk* disk) {
  w.Field("ownerIdentities", r.owner_identities);
  w.Field("directorySummaries", r.directory_summaries);
  w.Field("metrics", r.metrics);
  // Absent for an empty reason, so readers must not expect the member; the ranking scope after it
  // is written even when empty.
  w.FieldOmitEmpty("stopReason", r.stop_reason);
  w.Field("rankingScope", r.ranking_scope);
  w.Field("progress", r.progress);
  w.Field("coverage", r.coverage);
  // The whole-disk result has its disk here, between coverage and view. For a directory result the
  // pointer is null, and the member may follow at the end instead.
  if (disk != nullptr) w.Field("disk", *disk);
  w.Field("view", r.view);
  w.Field("freshness", r.freshness);
  w.Field("freshnessReason", r.freshness_reason);
  w.Field("sizeMetric", r.size_metric);
  w.Field("root", r.root);
  w.Field("complete", r.complete);
  w.Field("summary", r.summary);
  w.Field("topFiles", r.top_files);
  w.Field("topDirectories", r.top_directories);
  w.Field("unavailableRanges", r.unavailable_ranges);
  w.Field("errorCount", r.error_count);
  w.Field("excluded", r.excluded);
  w.Field("accountingScope", r.accounting_scope);
  w.Field("differenceFromUsedBytes", r.difference_from_used_bytes);
  w.Field("differenceReason", r.difference_reason);
  // Converted on output, so the times appear in UTC even if a caller stored them in another zone.
  w.Field("startedAt", r.started_at.UTC());
  w.Field("finishedAt", r.finished_at.UTC());
}

}  // namespace

void WriteJson(base::JsonWriter& w, const SpaceSummary& s) {
  w.BeginObject();
  w.Field("files", s.files);
  w.Field("directories", s.directories);
  w.Field("logicalBytes", s.logical_bytes);
  w.Field("allocatedBytes", s.allocated_bytes);
  w.Field("hardLinkAliases", s.hard_link_aliases);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SpaceEntry& e) {
  w.BeginObject();
  w.Field("size", e.size);
  w.Field("storagePath", e.storage_path);
  w.Field("displayPath", e.display_path);
  w.Field("isDir", e.is_dir);
  w.Field("logicalBytes", e.logical_bytes);
  w.Field("allocatedBytes", e.allocated_bytes);
  w.Field("attributedBytes", e.attributed_bytes);
  w.Field("hardLinks", e.hard_links);
  w.Field("reclaimableUpperBoundBytes", e.reclaimable_upper_bound);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ScanIssue& i) {
  w.BeginObject();
  // A key has to be followed by its value, so these two calls belong together.
  w.Key("bytes");
  w.Null();
  // Path and code are written even when empty, since an empty path stands for the root; the two
  // members after them are dropped when empty.
  w.Field("path", i.path);
  w.Field("code", i.code);
  w.FieldOmitEmpty("operation", i.operation);
  w.FieldOmitEmpty("message", i.message);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ScanMetrics& m) {
  w.BeginObject();
  w.Field("infoCalls", m.info_calls);
  w.Field("infoEstimatedNanos", m.info_nanos);
  w.Field("ledgerReads", m.ledger_reads);
  w.Field("ledgerWrites", m.ledger_writes);
  w.Field("ledgerReadEstimatedNanos", m.ledger_read_nanos);
  w.Field("ledgerWriteEstimatedNanos", m.ledger_write_nanos);
  w.Field("infoSamples", m.info_samples);
  w.Field("ledgerReadSamples", m.ledger_read_samples);
  w.Field("ledgerWriteSamples", m.ledger_write_samples);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SpaceResult& r) {
  w.BeginObject();
  WriteResultFields(w, r, &r.disk);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DirectorySpaceResult& r) {
  w.BeginObject();
  // Passing null keeps r.result.disk out of the output even if it is filled; only the optional
  // r.disk can supply the member, so it appears at most once.
  WriteResultFields(w, r.result, nullptr);
  if (r.disk) w.Field("disk", *r.disk);
  w.EndObject();
}

}  // namespace zodoriduvi::disk
