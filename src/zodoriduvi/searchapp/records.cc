/*
 * Converts the workspace's records to and from JSON and builds its coded errors. Location and
 * Request each have a writer and a reader that share member names, so a renamed or added member
 * has to change in both. The writers drop many empty members to keep the text short. Errors are
 * only written: NewError wraps a WorkspaceError in a base::Error, and a WriteJson overload gives
 * its JSON form.
 */
#include "zodoriduvi/searchapp/records.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zodoriduvi::searchapp {

void WriteJson(base::JsonWriter& w, const Location& l) {
  w.BeginObject();
  w.FieldOmitEmpty("rootIdentity", l.root_identity);
  w.FieldOmitEmpty("mountScope", l.mount_scope);
  w.Field("id", l.id);
  w.Field("name", l.name);
  w.Field("root", l.root);
  w.Field("scope", l.scope);
  w.Field("target", l.target);
  // Written even when false, unlike the optional identifiers around it.
  w.Field("readOnly", l.read_only);
  w.FieldOmitEmpty("diskID", l.disk_id);
  w.FieldOmitEmpty("spaceRoot", l.space_root);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Location& l) {
  f.Field("rootIdentity", &l.root_identity);
  f.Field("mountScope", &l.mount_scope);
  f.Field("id", &l.id);
  f.Field("name", &l.name);
  f.Field("root", &l.root);
  f.Field("scope", &l.scope);
  f.Field("target", &l.target);
  f.Field("readOnly", &l.read_only);
  f.Field("diskID", &l.disk_id);
  f.Field("spaceRoot", &l.space_root);
}

// Each detail value must already be JSON text, so a string value carries its own quotes; the
// writer below inserts it as it stands.
base::Error NewError(std::string code, std::string message,
                     std::map<std::string, std::string> details) {
  return base::Error(std::make_shared<WorkspaceError>(
      std::move(code), std::move(message), std::move(details)));
}

void WriteJson(base::JsonWriter& w, const WorkspaceError& e) {
  w.BeginObject();
  w.Field("code", e.code());
  w.Field("message", e.message());
  if (!e.details().empty()) {
    w.Key("details");
    w.BeginObject();
    // The map hands the details over in ascending key order, so equal errors give equal text.
    for (const auto& [key, raw] : e.details()) {
      w.Field(key, base::JsonRaw{raw});
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Request& r) {
  w.BeginObject();
  w.FieldOmitEmpty("dirID", r.dir_id);
  w.FieldOmitEmpty("intent", r.intent);
  // This and expectedScope are required, so they are written even when empty.
  w.Field("locationID", r.location_id);
  w.Field("expectedScope", r.expected_scope);
  w.FieldOmitEmpty("dir", r.dir);
  // A present but empty list is left out just like an absent one, so the two look the same in the
  // written text.
  if (r.library_ids && !r.library_ids->empty()) {
    w.Field("libraryIDs", *r.library_ids);
  }
  w.FieldOmitEmpty("source", r.source);
  w.FieldOmitEmpty("mode", r.mode);
  w.FieldOmitEmpty("query", r.query);
  w.FieldOmitEmpty("extension", r.extension);
  // Zero is left out, and reading such a request leaves the limit at its default of 0.
  w.FieldOmitEmpty("limit", r.limit);
  w.FieldOmitEmpty("cursor", r.cursor);
  w.FieldOmitEmpty("generations", r.generations);
  w.FieldOmitEmpty("expectedPolicy", r.expected_policy);
  w.FieldOmitEmpty("name", r.name);
  w.FieldOmitEmpty("noIgnore", r.no_ignore);
  w.FieldOmitEmpty("confirmDelete", r.confirm_delete);
  w.FieldOmitEmpty("expectedRevision", r.expected_revision);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, Request& r) {
  f.Field("dirID", &r.dir_id);
  f.Field("intent", &r.intent);
  f.Field("locationID", &r.location_id);
  f.Field("expectedScope", &r.expected_scope);
  f.Field("dir", &r.dir);
  // The optional keeps a request without this member apart from one that lists libraries.
  f.Field("libraryIDs", &r.library_ids);
  f.Field("source", &r.source);
  f.Field("mode", &r.mode);
  f.Field("query", &r.query);
  f.Field("extension", &r.extension);
  f.Field("limit", &r.limit);
  f.Field("cursor", &r.cursor);
  f.Field("generations", &r.generations);
  f.Field("expectedPolicy", &r.expected_policy);
  f.Field("name", &r.name);
  f.Field("noIgnore", &r.no_ignore);
  f.Field("confirmDelete", &r.confirm_delete);
  f.Field("expectedRevision", &r.expected_revision);
}

}  // namespace zodoriduvi::searchapp
