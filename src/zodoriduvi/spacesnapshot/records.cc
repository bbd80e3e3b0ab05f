/*
 * Turns the snapshot records into JSON and back, and reads single values out of JSON records kept
 * for other components. The WriteJson and ReadJson overloads call each other through the fields: a
 * job writes its timings, a manifest its root node, a tree node its children. The two halves of a
 * pair share their key names and must agree on which numbers are quoted, because the store's
 * manifest and job files are read back through them. The records of answers, such as pages and
 * tree maps, are only written. The rest maps errors to command codes and fetches optional values
 * from a context, where a missing value is a normal case.
 */
#include "zodoriduvi/spacesnapshot/records.h"

#include <charconv>
#include <utility>

namespace zodoriduvi::spacesnapshot {

// Returns the code of the first row whose sentinel the error matches, so an error matching two
// rows gets the upper one. A result with no error and an error without a row both give an empty
// view. For instance, an error built on kErrChanged with more text around it still gives
// "conflict". The views point at string literals and stay valid.
std::string_view CommandCode(const base::Error& err) {
  if (!err) return {};
  struct Row {
    const base::Sentinel* sentinel;
    std::string_view code;
  };
  // Holds the sentinels' addresses, not copies. A new sentinel needs a row here, or its errors
  // come out without a code.
  static const Row kRows[] = {
      {&kErrInvalidRequest, "usage"},
      {&kErrChanged, "conflict"},
      {&kErrCorrupt, "snapshot_corrupt"},
      {&kErrIncomplete, "partial"},
      {&kErrEntryNotFound, "not_found"},
      {&kErrRebuildRequired, "snapshot_rebuild_required"},
  };
  for (const Row& r : kRows) {
    if (base::Is(err, *r.sentinel)) return r.code;
  }
  return {};
}

// The 64-bit counts and identifiers are written as strings: many JSON readers keep numbers as
// doubles, which are exact only up to 2^53, so 9007199254740993 would arrive as 9007199254740992.
void WriteJson(base::JsonWriter& w, const Node& n) {
  w.BeginObject();
  w.Field("path", n.path);
  w.Field("displayPath", n.display_path);
  w.FieldOmitEmpty("displayName", n.display_name);
  w.Field("pathID", n.path_id);
  w.Field("directory", n.directory);
  w.Field("logicalBytes", base::JsonQuoted(n.logical_bytes));
  w.Field("allocatedBytes", base::JsonQuoted(n.allocated_bytes));
  w.Field("attributedBytes", base::JsonQuoted(n.attributed_bytes));
  w.Field("ownAllocatedBytes", base::JsonQuoted(n.own_allocated_bytes));
  w.Field("files", base::JsonQuoted(n.files));
  w.Field("directories", base::JsonQuoted(n.directories));
  w.Field("modified", n.modified);
  w.Field("latestModified", n.latest_modified);
  w.Field("observedAt", n.observed_at);
  w.Field("device", base::JsonQuoted(n.device));
  w.Field("inode", base::JsonQuoted(n.inode));
  w.Field("hardLinks", base::JsonQuoted(n.hard_links));
  w.Field("mode", n.mode);
  w.Field("complete", n.complete);
  // Left out when unset, so a client can tell "no share known" from a share of 0, which is
  // written.
  if (n.percent) w.Field("percent", *n.percent);
  w.EndObject();
}

// Uses Quoted for exactly the fields that WriteJson quotes. Change a key or its quoting in both
// functions together.
void ReadJson(base::JsonFields& f, Node& n) {
  f.Field("path", &n.path);
  f.Field("displayPath", &n.display_path);
  f.Field("displayName", &n.display_name);
  f.Field("pathID", &n.path_id);
  f.Field("directory", &n.directory);
  f.Quoted("logicalBytes", &n.logical_bytes);
  f.Quoted("allocatedBytes", &n.allocated_bytes);
  f.Quoted("attributedBytes", &n.attributed_bytes);
  f.Quoted("ownAllocatedBytes", &n.own_allocated_bytes);
  f.Quoted("files", &n.files);
  f.Quoted("directories", &n.directories);
  f.Field("modified", &n.modified);
  f.Field("latestModified", &n.latest_modified);
  f.Field("observedAt", &n.observed_at);
  f.Quoted("device", &n.device);
  f.Quoted("inode", &n.inode);
  f.Quoted("hardLinks", &n.hard_links);
  f.Field("mode", &n.mode);
  f.Field("complete", &n.complete);
  f.Field("percent", &n.percent);
}

// Quoted like the counts of a node, because a large disk's size must come through to the byte.
void WriteJson(base::JsonWriter& w, const ExactCapacity& c) {
  w.BeginObject();
  w.Field("totalBytes", base::JsonQuoted(c.total_bytes));
  w.Field("usedBytes", base::JsonQuoted(c.used_bytes));
  w.Field("availableBytes", base::JsonQuoted(c.available_bytes));
  w.EndObject();
}

void ReadJson(base::JsonFields& f, ExactCapacity& c) {
  f.Quoted("totalBytes", &c.total_bytes);
  f.Quoted("usedBytes", &c.used_bytes);
  f.Quoted("availableBytes", &c.available_bytes);
}

namespace {
// A record member that holds another component's record: written as kept,
// an absent one as an empty object.
void WriteObject(base::JsonWriter& w, std::string_view key,
                 const base::JsonValue& v) {
  w.Key(key);
  // Clients can thus rely on finding an object. Reading the record back gives an empty object
  // where there was null, which makes no difference to the Member helpers: they find nothing in
  // either.
  if (v.is_null()) {
    w.BeginObject();
    w.EndObject();
  } else {
    w.Value(v);
  }
}
}  // namespace

// The disk and scan records stay JSON values of their own shape, so members unknown to this code
// are written out again. The byte footprint is quoted, while the generation is a plain number.
void WriteJson(base::JsonWriter& w, const Manifest& m) {
  w.BeginObject();
  w.Field("schemaVersion", m.schema_version);
  w.Field("id", m.id);
  w.Field("name", m.name);
  w.Field("generation", m.generation);
  w.Field("root", m.root);
  w.Field("rootIdentity", m.root_identity);
  WriteObject(w, "disk", m.disk);
  w.Field("capacity", m.capacity);
  w.Field("complete", m.complete);
  w.Field("coverage", m.coverage);
  w.Field("scanStartedAt", m.scan_started_at);
  w.Field("fullScanFinishedAt", m.full_scan_finished_at);
  w.Field("updatedAt", m.updated_at);
  w.FieldOmitEmpty("refreshDir", m.refresh_dir);
  w.Field("mixedObservationTimes", m.mixed_observation_times);
  w.Field("excludedStore", m.excluded_store);
  w.Field("storeFootprintBytes", base::JsonQuoted(m.store_footprint_bytes));
  WriteObject(w, "scan", m.scan);
  w.Field("rootNode", m.root_node);
  w.EndObject();
}

// disk and scan are taken over whole and not checked here; MemberBool, MemberString and the others
// look into them when a value is needed.
void ReadJson(base::JsonFields& f, Manifest& m) {
  f.Field("schemaVersion", &m.schema_version);
  f.Field("id", &m.id);
  f.Field("name", &m.name);
  f.Field("generation", &m.generation);
  f.Field("root", &m.root);
  f.Field("rootIdentity", &m.root_identity);
  f.Field("disk", &m.disk);
  f.Field("capacity", &m.capacity);
  f.Field("complete", &m.complete);
  f.Field("coverage", &m.coverage);
  f.Field("scanStartedAt", &m.scan_started_at);
  f.Field("fullScanFinishedAt", &m.full_scan_finished_at);
  f.Field("updatedAt", &m.updated_at);
  f.Field("refreshDir", &m.refresh_dir);
  f.Field("mixedObservationTimes", &m.mixed_observation_times);
  f.Field("excludedStore", &m.excluded_store);
  f.Quoted("storeFootprintBytes", &m.store_footprint_bytes);
  f.Field("scan", &m.scan);
  f.Field("rootNode", &m.root_node);
}

// Decides whether a manifest's coverage is good enough to be published. A complete one passes at
// once. A partial one must have a generation, say "partial", carry the end time of a full scan and
// name an accepted reason for stopping. Generation 3 with "partial", an end time and stopReason
// "time_limit" passes; the same manifest with generation 0 does not.
bool PublishedCoverage(const Manifest& m) {
  if (m.complete) return true;
  if (m.generation == 0 || m.coverage != "partial") return false;
  // A scan that calls itself complete contradicts a partial manifest. A missing member reads as
  // false and passes this check.
  if (MemberBool(m.scan, "complete")) return false;
  if (m.full_scan_finished_at.IsZero()) return false;
  std::string stop = MemberString(m.scan, "stopReason");
  if (stop == "user_finished" || stop == "time_limit") return true;
  // This reason must be backed by at least one counted error. An errorCount that is missing or
  // cannot be parsed reads as 0, so it fails too.
  return stop == "unreadable_ranges" && MemberUint(m.scan, "errorCount") > 0;
}

// The numbers are written plain here, not quoted, and zeros stay in: a step that took 0 ms is
// still listed.
void WriteJson(base::JsonWriter& w, const BuildTimings& t) {
  w.BeginObject();
  w.Field("incremental", t.incremental);
  w.Field("affectedInodes", t.affected_inodes);
  w.Field("incrementalDirectories", t.incremental_directories);
  w.Field("reusedHardlinkOwners", t.reused_hardlink_owners);
  w.Field("directoryAggregateRows", t.directory_aggregate_rows);
  w.Field("reusedDirectorySummaries", t.reused_directory_summaries);
  w.Field("copyMillis", t.copy_millis);
  w.Field("scanMillis", t.scan_millis);
  w.Field("recordWriteMillis", t.record_write_millis);
  w.Field("finalizeMillis", t.finalize_millis);
  w.Field("publishMillis", t.publish_millis);
  w.Field("totalMillis", t.total_millis);
  w.Field("progressWrites", t.progress_writes);
  w.Field("progressWriteMillis", t.progress_write_millis);
  w.Field("hardlinkMillis", t.hardlink_millis);
  w.Field("directoryAggregateMillis", t.directory_aggregate_millis);
  w.Field("indexBuildMillis", t.index_build_millis);
  w.Field("indexSortMillis", t.index_sort_millis);
  w.Field("indexWriteMillis", t.index_write_millis);
  w.Field("indexEntries", t.index_entries);
  w.EndObject();
}

// A new timing has to be added here as well as in WriteJson, or it is lost when a job record is
// read back.
void ReadJson(base::JsonFields& f, BuildTimings& t) {
  f.Field("incremental", &t.incremental);
  f.Field("affectedInodes", &t.affected_inodes);
  f.Field("incrementalDirectories", &t.incremental_directories);
  f.Field("reusedHardlinkOwners", &t.reused_hardlink_owners);
  f.Field("directoryAggregateRows", &t.directory_aggregate_rows);
  f.Field("reusedDirectorySummaries", &t.reused_directory_summaries);
  f.Field("copyMillis", &t.copy_millis);
  f.Field("scanMillis", &t.scan_millis);
  f.Field("recordWriteMillis", &t.record_write_millis);
  f.Field("finalizeMillis", &t.finalize_millis);
  f.Field("publishMillis", &t.publish_millis);
  f.Field("totalMillis", &t.total_millis);
  f.Field("progressWrites", &t.progress_writes);
  f.Field("progressWriteMillis", &t.progress_write_millis);
  f.Field("hardlinkMillis", &t.hardlink_millis);
  f.Field("directoryAggregateMillis", &t.directory_aggregate_millis);
  f.Field("indexBuildMillis", &t.index_build_millis);
  f.Field("indexSortMillis", &t.index_sort_millis);
  f.Field("indexWriteMillis", &t.index_write_millis);
  f.Field("indexEntries", &t.index_entries);
}

// This is the content of last-job.json, where opening a draft finds the job's state and the
// draft's name. Members that apply only to some jobs, such as error, draft and timings, are left
// out when empty or unset.
void WriteJson(base::JsonWriter& w, const Job& j) {
  w.BeginObject();
  w.Field("id", j.id);
  w.Field("name", j.name);
  w.Field("state", j.state);
  w.Field("baseGeneration", j.base_generation);
  w.Field("startedAt", j.started_at);
  w.Field("finishedAt", j.finished_at);
  // Written only once a finish was requested. finishedAt has no such test and appears even in the
  // record of a running job.
  if (j.finish_requested_at) {
    w.Field("finishRequestedAt", *j.finish_requested_at);
  }
  w.FieldOmitEmpty("finishReason", j.finish_reason);
  WriteObject(w, "progress", j.progress);
  w.FieldOmitEmpty("error", j.error);
  w.FieldOmitEmpty("draft", j.draft);
  w.FieldOmitEmpty("stagingRemoved", j.staging_removed);
  if (j.timings) w.Field("timings", *j.timings);
  w.EndObject();
}

// Also asks for the members the writer may have left out; a record without a draft or timings is a
// normal one.
void ReadJson(base::JsonFields& f, Job& j) {
  f.Field("id", &j.id);
  f.Field("name", &j.name);
  f.Field("state", &j.state);
  f.Field("baseGeneration", &j.base_generation);
  f.Field("startedAt", &j.started_at);
  f.Field("finishedAt", &j.finished_at);
  f.Field("finishRequestedAt", &j.finish_requested_at);
  f.Field("finishReason", &j.finish_reason);
  f.Field("progress", &j.progress);
  f.Field("error", &j.error);
  f.Field("draft", &j.draft);
  f.Field("stagingRemoved", &j.staging_removed);
  f.Field("timings", &j.timings);
}

// Only written, for answers; there is no function to read it back.
void WriteJson(base::JsonWriter& w, const GenerationDetails& g) {
  w.BeginObject();
  w.Field("generation", g.generation);
  w.Field("current", g.current);
  w.Field("deleting", g.deleting);
  w.Field("updatedAt", g.updated_at);
  w.Field("logicalBytes", base::JsonQuoted(g.logical_bytes));
  w.Field("allocatedBytes", base::JsonQuoted(g.allocated_bytes));
  w.EndObject();
}

// Byte counts are quoted as in a node, while generationCount stays a plain number.
void WriteJson(base::JsonWriter& w, const StorageDetails& d) {
  w.BeginObject();
  w.Field("versions", d.versions);
  w.Field("snapshot", d.snapshot);
  w.Field("directory", d.directory);
  w.Field("observedAt", d.observed_at);
  w.Field("logicalBytes", base::JsonQuoted(d.logical_bytes));
  w.Field("allocatedBytes", base::JsonQuoted(d.allocated_bytes));
  w.Field("allocationAvailable", d.allocation_available);
  w.Field("currentAllocatedBytes", base::JsonQuoted(d.current_allocated_bytes));
  w.Field("historyAllocatedBytes", base::JsonQuoted(d.history_allocated_bytes));
  w.Field("draftAllocatedBytes", base::JsonQuoted(d.draft_allocated_bytes));
  w.Field("otherAllocatedBytes", base::JsonQuoted(d.other_allocated_bytes));
  w.Field("generationCount", d.generation_count);
  w.Field("revision", d.revision);
  w.Field("deleting", d.deleting);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SnapshotStatus& s) {
  w.BeginObject();
  w.Field("lastJob", s.last_job);
  w.Field("snapshot", s.snapshot);
  w.EndObject();
}

// ---- JSON value members ----

const base::JsonValue* Member(const base::JsonValue& obj,
                              std::string_view name) {
  // Null, arrays and plain values have no members, so asking one gives a null pointer instead of
  // an error. This lets the helpers below work on a record that was never filled in. The pointer
  // leads into obj and is good only while obj is unchanged.
  if (obj.kind() != base::JsonValue::Kind::kObject) return nullptr;
  return obj.Find(name);
}

// Sets one member and keeps the order of the others. Pointers obtained from Member earlier must
// not be used afterwards, since adding a member may move the rest.
void SetMember(base::JsonValue& obj, std::string_view name,
               base::JsonValue value) {
  // Whatever obj held before, be it null, a number or an array, is dropped for a new object.
  if (obj.kind() != base::JsonValue::Kind::kObject) {
    obj = base::JsonValue::Object();
  }
  // Searching from the back finds the duplicate that counts: setting a to 4 in {"a":1,"b":2,"a":3}
  // gives {"a":1,"b":2,"a":4}.
  auto& members = obj.mutable_members();
  // The last member of a name is the one that counts; replace it in place.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) {
      it->value = std::move(value);
      return;
    }
  }
  members.push_back(base::JsonMember{std::string(name), std::move(value)});
}

// True only for a JSON true: the string "true", the number 1 and a missing member all read as
// false, and the caller cannot tell these apart.
bool MemberBool(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = Member(obj, name);
  return v != nullptr && v->kind() == base::JsonValue::Kind::kBool &&
         v->boolean();
}

// Accepts plain and quoted numbers, since the records use both forms: 42 and "42" give 42.
// Anything else reads as 0, the same as a missing member.
uint64_t MemberUint(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = Member(obj, name);
  if (v == nullptr) return 0;
  if (v->kind() != base::JsonValue::Kind::kNumber &&
      v->kind() != base::JsonValue::Kind::kString) {
    return 0;
  }
  uint64_t out = 0;
  const std::string& t = v->text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be a number: "1.5" and "12abc" stop early and give 0 instead of 1 and 12.
  // "-1", an empty text and values above 18446744073709551615 fail in the conversion itself.
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return out;
}

// Returns a copy that does not depend on obj. A missing member, a member of another kind and an
// empty string all give the same empty result.
std::string MemberString(const base::JsonValue& obj, std::string_view name) {
  const base::JsonValue* v = Member(obj, name);
  if (v == nullptr || v->kind() != base::JsonValue::Kind::kString) return {};
  return v->text();
}

// A time that cannot be parsed counts as a missing one: both give the zero time, which callers can
// test with IsZero.
base::Time MemberTime(const base::JsonValue& obj, std::string_view name) {
  std::string text = MemberString(obj, name);
  if (text.empty()) return {};
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

// Writes the kind of text that MemberTime parses.
base::JsonValue JsonTime(const base::Time& t) {
  return base::JsonValue::String(t.FormatRFC3339Nano());
}

// Goes through decimal text and not through a double, so all 64 bits survive and MemberUint reads
// the same value back.
base::JsonValue JsonUint(uint64_t v) {
  return base::JsonValue::Number(std::to_string(v));
}

// ---- query records ----

void WriteJson(base::JsonWriter& w, const Page& p) {
  w.BeginObject();
  w.Field("view", p.view);
  w.Field("freshness", p.freshness);
  w.Field("snapshot", p.snapshot);
  w.Field("directory", p.directory);
  w.Field("metric", p.metric);
  w.Field("items", p.items);
  // Left out on the last page; its absence is what tells a client to stop asking.
  w.FieldOmitEmpty("nextCursor", p.next_cursor);
  w.Field("otherBytes", base::JsonQuoted(p.other_bytes));
  w.Field("ownBytes", base::JsonQuoted(p.own_bytes));
  w.EndObject();
}

// Calls itself through the children. The recursion stays shallow, because tree maps are at most 4
// levels deep. A node without children has no such member, so it looks the same whether it is a
// file or was not expanded.
void WriteJson(base::JsonWriter& w, const TreeNode& t) {
  w.BeginObject();
  w.Field("node", t.node);
  w.FieldOmitEmpty("children", t.children);
  w.Field("otherBytes", base::JsonQuoted(t.other_bytes));
  w.Field("ownBytes", base::JsonQuoted(t.own_bytes));
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Tree& t) {
  w.BeginObject();
  w.Field("snapshot", t.snapshot);
  w.Field("metric", t.metric);
  w.Field("root", t.root);
  w.Field("nodeCount", t.node_count);
  w.EndObject();
}

// ---- context values ----

base::Error Checkpoint(const base::Context& ctx) {
  // Cancellation is checked first, so a cancelled context ends the work without running the
  // caller's function once more.
  if (base::Error err = ctx.Err()) return err;
  std::shared_ptr<const CheckpointFn> fn = ctx.Value(kCheckpointKey);
  // A context without the value and one that holds an empty function both mean there is nothing to
  // check, and an empty function must not be called. An error from the function goes back
  // unchanged, so it can stop the work like a cancellation.
  if (fn && *fn) return (*fn)();
  return {};
}

// Returns null when nobody asked for timings, so callers must test it before writing. The
// context's values are const; the slot carries a pointer so that the build can still fill in the
// numbers.
BuildTimings* TimingsFrom(const base::Context& ctx) {
  std::shared_ptr<const TimingsSlot> slot = ctx.Value(kTimingsKey);
  return slot ? slot->timings : nullptr;
}

// A flag that was never set reads as false. Both tests are needed: the pointer says only that a
// value is there, which may itself be false.
bool FlagFrom(const base::Context& ctx, const base::ContextKey<bool>& key) {
  std::shared_ptr<const bool> v = ctx.Value(key);
  return v && *v;
}

}  // namespace zodoriduvi::spacesnapshot
