/*
 * Turns request text into an AgentRequest and back, with one pair of functions mapping the fields
 * each way. Decoding from a stream first gathers the bytes in memory, then isolates the first JSON
 * value, gives it to a binder and checks what follows it. The binder alone decides what record is
 * filled.
 */
#include "internal/command/request.h"

#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"

namespace internal::command {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Error AgentRequest::Validate() const {
  // A schema_version left at its default of 0 fails here too.
  if (schema_version != 1 || argv.empty() || argv.size() > kMaxRequestArgv) {
    return base::NewError(
        "one schemaVersion:1 request with 1..256 argv entries is required");
  }
  return {};
}

void WriteJson(base::JsonWriter& w, const AgentRequest& r) {
  w.BeginObject();
  w.Field("schemaVersion", r.schema_version);
  w.Field("argv", r.argv);
  w.FieldOmitEmpty("effects", r.effects);
  w.EndObject();
}

void ReadJson(base::JsonFields& f, AgentRequest& r) {
  f.Field("schemaVersion", &r.schema_version);
  f.Field("argv", &r.argv);
  f.Field("effects", &r.effects);
}

base::Error BindAgentRequest(std::string_view json, AgentRequest* target) {
  base::JsonReadOptions options;
  options.strict = true;
  options.stream = true;
  return base::DecodeJson(json, target, options);
}

base::Error DecodeRequestBytes(std::string_view data,
                               const RequestBinder& bind) {
  if (data.size() > kMaxRequestBytes) {
    return base::NewError("request exceeds " +
                          std::to_string(kMaxRequestBytes) + " bytes");
  }
  size_t start = 0;
  while (start < data.size() && IsSpace(data[start])) ++start;
  // Empty or all-blank input ends here, and bind is not called.
  if (start == data.size()) return base::kEOF;
  // A value cut short is handed over whole, and one that begins with a
  // delimiter as that one byte, so the reader names what is wrong.
  std::optional<size_t> found = base::FirstJsonValueEnd(data);
  // Offsets count from the start of data: for "  {} x", start is 2 and end is 4, so bind gets "{}"
  // and the x at 5 is refused below.
  size_t end = !found ? data.size() : *found == start ? start + 1 : *found;
  // Binding comes before the check of the tail, so the target may already be filled when that
  // check fails.
  if (auto err = bind(data.substr(start, end - start))) return err;
  for (size_t i = end; i < data.size(); ++i) {
    if (!IsSpace(data[i])) {
      return base::NewError("request must contain exactly one JSON object");
    }
  }
  return {};
}

base::Error DecodeRequest(std::istream& in, const RequestBinder& bind) {
  // One byte more than the limit tells an oversized file from a full one.
  std::string data(kMaxRequestBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size() && in) {
    in.read(data.data() + got, static_cast<std::streamsize>(data.size() - got));
    got += static_cast<size_t>(in.gcount());
  }
  // A short read at end of input sets eof and fail, so only bad means an error.
  if (in.bad()) return base::NewError("read request: input/output error");
  // Drops the unused zero bytes, which would otherwise count towards the size limit.
  data.resize(got);
  return DecodeRequestBytes(data, bind);
}

base::Error DecodeRequest(std::istream& in, AgentRequest* target) {
  return DecodeRequest(in, [target](std::string_view json) {
    return BindAgentRequest(json, target);
  });
}

}  // namespace internal::command
