/*
 * Turns the protocol's records into JSON objects and back, with a WriteJson and ReadJson pair for
 * each record. The two halves of a pair are joined only by their key strings, so a key must be
 * changed in both. Nested records have their own pair: a Response holds a Descriptor, an
 * ErrorAnswer an ErrorBody. The readers only store what they find; rules such as the required
 * schema version or the refusal of a writable index are not checked here.
 */
#include "zodoriduvi/readprotocol/readprotocol.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::readprotocol {

// Members come out in the order of the calls, and the tests compare parts of that text, so moving
// a line changes the wire form.
void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  w.Field("libraryId", d.library_id);
  w.Field("name", d.name);
  w.Field("resourceId", d.resource_id);
  w.Field("ownerDeviceId", d.owner_device_id);
  w.Field("rootInstanceId", d.root_instance_id);
  w.Field("generation", d.generation);
  // The locations, formats and build time disappear when empty, while an empty name or a
  // generation of 0 above is still written.
  w.FieldOmitEmpty("indexStore", d.index_store);
  w.FieldOmitEmpty("coldDir", d.cold_dir);
  w.FieldOmitEmpty("hotDir", d.hot_dir);
  w.FieldOmitEmpty("coldFormat", d.cold_format);
  w.FieldOmitEmpty("hotFormat", d.hot_format);
  w.FieldOmitEmpty("builtAt", d.built_at);
  w.Field("buildState", d.build_state);
  w.Field("freshness", d.freshness);
  w.Field("freshnessReason", d.freshness_reason);
  w.Field("writable", d.writable);
  w.Field("querySupported", d.query_supported);
  w.Field("stats", d.stats);
  w.EndObject();
}

// An omitted member and an empty one end alike in a fresh Descriptor, because its defaults are the
// empty text, 0 and false.
void ReadJson(base::JsonFields& f, Descriptor& d) {
  f.Field("libraryId", &d.library_id);
  f.Field("name", &d.name);
  f.Field("resourceId", &d.resource_id);
  f.Field("ownerDeviceId", &d.owner_device_id);
  f.Field("rootInstanceId", &d.root_instance_id);
  f.Field("generation", &d.generation);
  f.Field("indexStore", &d.index_store);
  f.Field("coldDir", &d.cold_dir);
  f.Field("hotDir", &d.hot_dir);
  f.Field("coldFormat", &d.cold_format);
  f.Field("hotFormat", &d.hot_format);
  f.Field("builtAt", &d.built_at);
  f.Field("buildState", &d.build_state);
  f.Field("freshness", &d.freshness);
  f.Field("freshnessReason", &d.freshness_reason);
  f.Field("writable", &d.writable);
  f.Field("querySupported", &d.query_supported);
  f.Field("stats", &d.stats);
}

void WriteJson(base::JsonWriter& w, const Info& i) {
  w.BeginObject();
  w.Field("schemaVersion", i.schema_version);
  w.Field("instanceId", i.instance_id);
  w.Field("pid", i.pid);
  w.Field("writable", i.writable);
  w.Field("operations", i.operations);
  w.Field("indexes", i.indexes);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Info& i) {
  f.Field("schemaVersion", &i.schema_version);
  f.Field("instanceId", &i.instance_id);
  f.Field("pid", &i.pid);
  f.Field("writable", &i.writable);
  f.Field("operations", &i.operations);
  f.Field("indexes", &i.indexes);
}

void WriteJson(base::JsonWriter& w, const Request& r) {
  w.BeginObject();
  w.Field("schemaVersion", r.schema_version);
  w.Field("operation", r.operation);
  w.Field("resourceId", r.resource_id);
  w.Field("ownerDeviceId", r.owner_device_id);
  w.Field("path", r.path);
  // Each guard is left out on its own when unset. A generation of 0 counts as unset, so a caller
  // cannot demand generation 0 through this member, while 3 gives "expectedGeneration":3.
  w.FieldOmitEmpty("expectedInstanceId", r.expected_instance_id);
  w.FieldOmitEmpty("expectedRootInstanceId", r.expected_root_instance_id);
  w.FieldOmitEmpty("expectedLibraryId", r.expected_library_id);
  w.FieldOmitEmpty("expectedGeneration", r.expected_generation);
  w.Field("search", r.search);
  w.Field("timeline", r.timeline);
  w.Field("cleanup", r.cleanup);
  w.Field("listDir", r.list_dir);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Request& r) {
  f.Field("schemaVersion", &r.schema_version);
  f.Field("operation", &r.operation);
  f.Field("resourceId", &r.resource_id);
  f.Field("ownerDeviceId", &r.owner_device_id);
  f.Field("path", &r.path);
  f.Field("expectedInstanceId", &r.expected_instance_id);
  f.Field("expectedRootInstanceId", &r.expected_root_instance_id);
  f.Field("expectedLibraryId", &r.expected_library_id);
  f.Field("expectedGeneration", &r.expected_generation);
  f.Field("search", &r.search);
  f.Field("timeline", &r.timeline);
  f.Field("cleanup", &r.cleanup);
  f.Field("listDir", &r.list_dir);
}

void WriteJson(base::JsonWriter& w, const Response& r) {
  w.BeginObject();
  // The optional is tested before it is dereferenced. Without a count the key is absent, which a
  // reader can tell from a summary of zeros.
  if (r.summary) w.Field("summary", *r.summary);
  w.Field("schemaVersion", r.schema_version);
  w.Field("instanceId", r.instance_id);
  w.Field("index", r.index);
  w.Field("items", r.items);
  w.Field("entries", r.entries);
  w.Field("topFiles", r.top_files);
  // Written even when empty, since the empty cursor is itself the sign that no page follows.
  w.Field("nextCursor", r.next_cursor);
  w.Field("complete", r.complete);
  w.FieldOmitEmpty("possiblyTruncated", r.possibly_truncated);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Response& r) {
  // This passes the address of the optional itself, so a body without a summary leaves a fresh
  // Response with none.
  f.Field("summary", &r.summary);
  f.Field("schemaVersion", &r.schema_version);
  f.Field("instanceId", &r.instance_id);
  f.Field("index", &r.index);
  f.Field("items", &r.items);
  f.Field("entries", &r.entries);
  f.Field("topFiles", &r.top_files);
  f.Field("nextCursor", &r.next_cursor);
  f.Field("complete", &r.complete);
  f.Field("possiblyTruncated", &r.possibly_truncated);
}

void WriteJson(base::JsonWriter& w, const ErrorBody& e) {
  w.BeginObject();
  w.Field("code", e.code);
  w.Field("message", e.message);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, ErrorBody& e) {
  f.Field("code", &e.code);
  f.Field("message", &e.message);
}

// Wraps the body under one key: code "x" and message "y" give
// {"error":{"code":"x","message":"y"}}.
void WriteJson(base::JsonWriter& w, const ErrorAnswer& e) {
  w.BeginObject();
  w.Field("error", e.error);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, ErrorAnswer& e) {
  f.Field("error", &e.error);
}

}  // namespace zodoriduvi::readprotocol
