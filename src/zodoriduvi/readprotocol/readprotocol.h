// The wire records of the read-only search API that another local service
// instance offers: its information, one read request and its answer, and
// the error answer. The client (zodoriduvi/instanceclient) speaks it; this
// package only describes the bytes.
//
// Keys are camelCase; a member marked "omitted when empty" is left out when
// it is the empty text, zero or false. Decoding ignores members a record
// does not declare (the instance may add some).
#ifndef TESSARINE_ZODORIDUVI_READPROTOCOL_READPROTOCOL_H_
#define TESSARINE_ZODORIDUVI_READPROTOCOL_READPROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zodoriduvi/indexer/rebuild.h"
#include "zodoriduvi/service/service.h"

namespace base {
class JsonWriter;
class JsonFields;
}  // namespace base

namespace zodoriduvi::readprotocol {

inline constexpr const char* kInfoPath =
    "/api/local-runtime/v1/search/read-only/info";
inline constexpr const char* kQueryPath =
    "/api/local-runtime/v1/search/read-only/query";

// One index of the instance that the caller may read.
struct Descriptor {
  std::string library_id;          // "libraryId"
  std::string name;                // "name"
  std::string resource_id;         // "resourceId": the location root shown
  std::string owner_device_id;     // "ownerDeviceId"
  std::string root_instance_id;    // "rootInstanceId": changes with the root
  uint64_t generation = 0;         // "generation"
  std::string index_store;         // "indexStore", omitted when empty
  std::string cold_dir;            // "coldDir", omitted when empty
  std::string hot_dir;             // "hotDir", omitted when empty
  std::string cold_format;         // "coldFormat", omitted when empty
  std::string hot_format;          // "hotFormat", omitted when empty
  std::string built_at;            // "builtAt", omitted when empty
  std::string build_state;         // "buildState"
  std::string freshness;           // "freshness"
  std::string freshness_reason;    // "freshnessReason"
  bool writable = false;           // "writable": must be false
  bool query_supported = false;    // "querySupported"
  indexer::GenerationStats stats;  // "stats"
  bool operator==(const Descriptor&) const = default;
};
void WriteJson(base::JsonWriter& w, const Descriptor& d);
void ReadJson(base::JsonFields& f, Descriptor& d);

// The answer of the information request.
struct Info {
  int64_t schema_version = 0;           // "schemaVersion": must be 1
  std::string instance_id;              // "instanceId": changes on restart
  int64_t pid = 0;                      // "pid": must be positive
  bool writable = false;                // "writable": must be false
  std::vector<std::string> operations;  // "operations"
  std::vector<Descriptor> indexes;      // "indexes"
  bool operator==(const Info&) const = default;
};
void WriteJson(base::JsonWriter& w, const Info& i);
void ReadJson(base::JsonFields& f, Info& i);

// The body of the query request. The four parameter records are always
// written, also when the operation does not use them.
struct Request {
  int64_t schema_version = 1;  // "schemaVersion"
  // "query" (search), "timeline", "ls" (listDir), "space.top" (cleanup) or
  // "space.summary".
  std::string operation;
  std::string resource_id;                // "resourceId"
  std::string owner_device_id;            // "ownerDeviceId"
  std::string path;                       // "path": relative, "" the root
  std::string expected_instance_id;       // omitted when empty
  std::string expected_root_instance_id;  // omitted when empty
  std::string expected_library_id;        // omitted when empty; not compared
  uint64_t expected_generation = 0;       // omitted when 0
  service::SearchRequest search;
  service::TimelineRequest timeline;
  service::CleanupRequest cleanup;
  service::ListDirRequest list_dir;  // "listDir"
};
void WriteJson(base::JsonWriter& w, const Request& r);
void ReadJson(base::JsonFields& f, Request& r);

// The answer of the query request.
struct Response {
  std::optional<service::Summary> summary;  // only when the instance counts
  int64_t schema_version = 0;               // "schemaVersion": must be 1
  std::string instance_id;                  // "instanceId": not empty
  Descriptor index;                         // the index that answered
  std::vector<service::Item> items;
  std::vector<service::Item> entries;
  std::vector<service::Item> top_files;  // "topFiles"
  std::string next_cursor;               // "nextCursor", "" at the end
  bool complete = false;
  bool possibly_truncated = false;  // "possiblyTruncated", omitted when false
};
void WriteJson(base::JsonWriter& w, const Response& r);
void ReadJson(base::JsonFields& f, Response& r);

// The instance's error answer: {"error": {"code": ..., "message": ...}}.
struct ErrorBody {
  std::string code;
  std::string message;
};
struct ErrorAnswer {
  ErrorBody error;
};
void WriteJson(base::JsonWriter& w, const ErrorBody& e);
void ReadJson(base::JsonFields& f, ErrorBody& e);
void WriteJson(base::JsonWriter& w, const ErrorAnswer& e);
void ReadJson(base::JsonFields& f, ErrorAnswer& e);

}  // namespace zodoriduvi::readprotocol

#endif  // TESSARINE_ZODORIDUVI_READPROTOCOL_READPROTOCOL_H_
