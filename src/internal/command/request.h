// Agent request files: one JSON object holding the argument list of one
// command and the effects the agent is prepared to accept. The same record
// is the ready-made next action of recovery advice and plans.
#ifndef TESSARINE_INTERNAL_COMMAND_REQUEST_H_
#define TESSARINE_INTERNAL_COMMAND_REQUEST_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class JsonFields;
class JsonWriter;
}  // namespace base

namespace internal::command {

// Limits of a request file.
inline constexpr size_t kMaxRequestBytes = 1 << 20;  // 1 MiB
inline constexpr size_t kMaxRequestArgv = 256;

// JSON keys in this order: "schemaVersion", "argv" (always; [] when empty),
// "effects" (omitted when empty; keys ascending).
struct AgentRequest {
  int64_t schema_version = 0;
  std::vector<std::string> argv;  // without the program name
  std::map<std::string, bool> effects;

  // Nil when SchemaVersion is 1 and Argv holds 1..256 entries; otherwise
  // "one schemaVersion:1 request with 1..256 argv entries is required".
  // Neither the entries nor the effects are examined.
  base::Error Validate() const;

  bool operator==(const AgentRequest&) const = default;
};

void WriteJson(base::JsonWriter& w, const AgentRequest& r);
void ReadJson(base::JsonFields& f, AgentRequest& r);

// Binds the text of one JSON value into a caller's record, refusing keys the
// record does not declare; returns the JSON reader's error unchanged.
using RequestBinder = std::function<base::Error(std::string_view json)>;

// Reads one request: at most kMaxRequestBytes ("request exceeds 1048576
// bytes" beyond that, before any decoding), exactly one JSON value ("request
// must contain exactly one JSON object" when anything but white space
// follows it), bound by `bind`. A read error is returned unchanged.
base::Error DecodeRequest(std::istream& in, const RequestBinder& bind);
// The same over bytes already in memory.
base::Error DecodeRequestBytes(std::string_view data,
                               const RequestBinder& bind);

// The binder of AgentRequest: strict keys matched without regard to letter
// case, the last of a repeated key wins (repeated "effects" objects merge),
// null leaves schemaVersion unchanged and empties argv or effects.
base::Error BindAgentRequest(std::string_view json, AgentRequest* target);

// DecodeRequest into an AgentRequest (not validated: call Validate()).
base::Error DecodeRequest(std::istream& in, AgentRequest* target);

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_REQUEST_H_
