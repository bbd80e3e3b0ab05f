// The capacity snapshot store's records and fixed errors: the node of one
// path, the manifest of a published generation, the job of the last build
// with its timings, the exact disk capacity, the query records the store
// answers with, and the values a build hands down through its context.
//
// Records whose shape belongs to the disk-usage scan and disk discovery (the
// manifest's "disk" and "scan", the job's "progress") are kept here as JSON
// values, written back as they were read; the store reads and adjusts only
// the few members it needs (ScanField and friends below).
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_RECORDS_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_RECORDS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::spacesnapshot {

// Fixed errors of the store; every operation returns them (wrapped where
// its contract says so) and callers test for them with base::Is.
inline constexpr base::Sentinel kErrInvalidRequest{
    "invalid capacity snapshot request", base::Category::kInvalidArgument};
inline constexpr base::Sentinel kErrChanged{
    "capacity snapshot generation or scope changed",
    base::Category::kUnavailable};
inline constexpr base::Sentinel kErrCorrupt{"capacity snapshot corrupt",
                                            base::Category::kCorrupt};
inline constexpr base::Sentinel kErrIncomplete{
    "capacity snapshot incomplete; previous generation preserved",
    base::Category::kUnavailable};
inline constexpr base::Sentinel kErrEntryNotFound{
    "capacity snapshot entry not found", base::Category::kNotFound};
inline constexpr base::Sentinel kErrRebuildRequired{
    "capacity snapshot format requires a full rebuild",
    base::Category::kCorrupt};

// The command-layer code of a store error ("usage", "conflict",
// "snapshot_corrupt", "partial", "not_found", "snapshot_rebuild_required"),
// found through any wrapping; empty for any other error.
std::string_view CommandCode(const base::Error& err);

// The disk-usage record of one path. The stored form is the 101-byte node
// record of the tree file; display_path, display_name, path_id and percent
// are filled by the queries only.
struct Node {
  std::string path;  // relative to the snapshot root; "" for the root
  std::string display_path;
  std::string display_name;
  std::string path_id;
  bool directory = false;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
  uint64_t attributed_bytes = 0;
  uint64_t own_allocated_bytes = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  int64_t modified = 0;  // nanoseconds since the Unix epoch
  int64_t latest_modified = 0;
  int64_t observed_at = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t hard_links = 0;
  uint32_t mode = 0;
  bool complete = false;
  std::optional<double> percent;
  // The scan's mark that this path owns its hard-linked inode; never stored.
  bool owns_hardlink = false;
};
void WriteJson(base::JsonWriter& w, const Node& n);
void ReadJson(base::JsonFields& f, Node& n);

// The disk's capacity without its used percentage.
struct ExactCapacity {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t available_bytes = 0;
  bool operator==(const ExactCapacity&) const = default;
};
void WriteJson(base::JsonWriter& w, const ExactCapacity& c);
void ReadJson(base::JsonFields& f, ExactCapacity& c);

// The description of one generation (current.json, manifest.json).
struct Manifest {
  int schema_version = 0;
  std::string id;
  std::string name;
  uint64_t generation = 0;
  std::string root;
  std::string root_identity;
  base::JsonValue disk;  // the scanned disk's record, as given
  ExactCapacity capacity;
  bool complete = false;
  std::string coverage;
  base::Time scan_started_at;
  base::Time full_scan_finished_at;
  base::Time updated_at;
  std::string refresh_dir;
  bool mixed_observation_times = false;
  std::string excluded_store;
  uint64_t store_footprint_bytes = 0;
  base::JsonValue scan;  // the scan's result, adjusted for a refresh
  Node root_node;
};
void WriteJson(base::JsonWriter& w, const Manifest& m);
void ReadJson(base::JsonFields& f, Manifest& m);

// Whether a manifest may stand as a published generation: a complete one
// always; an incomplete one only when numbered, "partial", its scan not
// complete, its full scan finished, and stopped for unreadable ranges (with
// errors counted) or by a user finish or time limit.
bool PublishedCoverage(const Manifest& m);

struct BuildTimings {
  bool incremental = false;
  int64_t affected_inodes = 0;
  int64_t incremental_directories = 0;
  bool reused_hardlink_owners = false;
  int64_t directory_aggregate_rows = 0;
  bool reused_directory_summaries = false;
  int64_t copy_millis = 0;
  int64_t scan_millis = 0;
  int64_t record_write_millis = 0;
  int64_t finalize_millis = 0;
  int64_t publish_millis = 0;
  int64_t total_millis = 0;
  int64_t progress_writes = 0;
  int64_t progress_write_millis = 0;
  int64_t hardlink_millis = 0;
  int64_t directory_aggregate_millis = 0;
  int64_t index_build_millis = 0;
  int64_t index_sort_millis = 0;
  int64_t index_write_millis = 0;
  int64_t index_entries = 0;
};
void WriteJson(base::JsonWriter& w, const BuildTimings& t);
void ReadJson(base::JsonFields& f, BuildTimings& t);

// The record of one build (last-job.json).
struct Job {
  std::string id;
  std::string name;
  std::string state;  // "running", "succeeded", "failed", "canceled"
  uint64_t base_generation = 0;
  base::Time started_at;
  base::Time finished_at;
  std::optional<base::Time> finish_requested_at;
  std::string finish_reason;
  base::JsonValue progress;  // the latest progress record
  std::string error;
  std::string draft;
  bool staging_removed = false;
  std::optional<BuildTimings> timings;
};
void WriteJson(base::JsonWriter& w, const Job& j);
void ReadJson(base::JsonFields& f, Job& j);

// One generation in the storage details of a snapshot.
struct GenerationDetails {
  uint64_t generation = 0;
  bool current = false;
  bool deleting = false;
  base::Time updated_at;  // zero when no manifest of it was found
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
};
void WriteJson(base::JsonWriter& w, const GenerationDetails& g);

// How much space one snapshot directory occupies, by role and generation,
// and the storage revision that every deletion must name.
struct StorageDetails {
  std::vector<GenerationDetails> versions;
  Manifest snapshot;
  std::string directory;
  base::Time observed_at;
  uint64_t logical_bytes = 0;
  uint64_t allocated_bytes = 0;
  bool allocation_available = false;
  uint64_t current_allocated_bytes = 0;
  uint64_t history_allocated_bytes = 0;
  uint64_t draft_allocated_bytes = 0;
  uint64_t other_allocated_bytes = 0;
  uint64_t generation_count = 0;
  std::string revision;  // 64 lowercase hex digits
  bool deleting = false;
};
void WriteJson(base::JsonWriter& w, const StorageDetails& d);

// The answer of Status: the current manifest and the last job (each zero
// when its file is missing), written with the keys in order.
struct SnapshotStatus {
  Manifest snapshot;
  Job last_job;
};
void WriteJson(base::JsonWriter& w, const SnapshotStatus& s);

// ---- members of the scan's result that the store reads and adjusts ----

// The member `name` of an object value, or nullptr.
const base::JsonValue* Member(const base::JsonValue& obj,
                              std::string_view name);
// Sets (adds at the end when missing) the member of an object value; a
// null value becomes an empty object first.
void SetMember(base::JsonValue& obj, std::string_view name,
               base::JsonValue value);
bool MemberBool(const base::JsonValue& obj, std::string_view name);
uint64_t MemberUint(const base::JsonValue& obj, std::string_view name);
std::string MemberString(const base::JsonValue& obj, std::string_view name);
base::Time MemberTime(const base::JsonValue& obj, std::string_view name);
base::JsonValue JsonTime(const base::Time& t);
base::JsonValue JsonUint(uint64_t v);

// ---- queries ----

// One query; never serialised.
struct Query {
  std::string dir;
  std::string view;    // "storage", "system"
  std::string metric;  // "attributed", "logical" ("allocated" = attributed)
  std::string sort;    // "size", "name", "time", "count"
  std::string kind;    // "all", "files", "directories"
  int64_t limit = 0;   // 1..1000; 0 = 100
  std::string cursor;
  uint64_t expected_generation = 0;
};

// One page of List or Top.
struct Page {
  std::string view = "snapshot";
  std::string freshness = "historical_observation";
  Manifest snapshot;
  Node directory;
  std::string metric;
  std::vector<Node> items;
  std::string next_cursor;
  uint64_t other_bytes = 0;
  uint64_t own_bytes = 0;
};
void WriteJson(base::JsonWriter& w, const Page& p);

struct TreeNode {
  Node node;
  std::vector<TreeNode> children;
  uint64_t other_bytes = 0;
  uint64_t own_bytes = 0;
};
void WriteJson(base::JsonWriter& w, const TreeNode& t);

// The answer of a tree map.
struct Tree {
  Manifest snapshot;
  std::string metric;
  TreeNode root;
  int64_t node_count = 0;
};
void WriteJson(base::JsonWriter& w, const Tree& t);

// ---- values a build hands down through its context ----

// Run between units of work: the build's scan-control and journal check.
using CheckpointFn = std::function<base::Error()>;
// The build's timings record, written by finalize and the index build.
struct TimingsSlot {
  BuildTimings* timings = nullptr;
};
inline const base::ContextKey<CheckpointFn> kCheckpointKey;
inline const base::ContextKey<TimingsSlot> kTimingsKey;
// Finalize may take hard-link owners (kOwnersKey) or directory totals
// (kSummariesKey) from the scan instead of recomputing them.
inline const base::ContextKey<bool> kOwnersKey;
inline const base::ContextKey<bool> kSummariesKey;

// The context's cancellation error, else the result of its checkpoint
// operation, else nil.
base::Error Checkpoint(const base::Context& ctx);
// The timings record carried by ctx, or nullptr.
BuildTimings* TimingsFrom(const base::Context& ctx);
bool FlagFrom(const base::Context& ctx, const base::ContextKey<bool>& key);

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_RECORDS_H_
