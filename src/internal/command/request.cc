#include "internal/command/request.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/oserror.h"

namespace internal::command {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value that starts at `start` (after white
// space): for containers the matching close, for strings the closing quote,
// for other values the first delimiter. Only finds the boundary; the JSON
// reader judges the value itself. npos when the input ends inside it.
size_t ValueEnd(std::string_view s, size_t start) {
  size_t i = start;
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != '{' && s[i] != '[' &&
         s[i] != '}' && s[i] != ']' && s[i] != ',' && s[i] != ':' &&
         s[i] != '"') {
    ++i;
  }
  return i == start ? start + 1 : i;
}

}  // namespace

base::Error AgentRequest::Validate() const {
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
  if (start == data.size()) return base::kEOF;
  size_t end = ValueEnd(data, start);
  if (end == std::string_view::npos || end > data.size()) end = data.size();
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
  if (in.bad()) return base::NewError("read request: input/output error");
  data.resize(got);
  return DecodeRequestBytes(data, bind);
}

base::Error DecodeRequest(std::istream& in, AgentRequest* target) {
  return DecodeRequest(in, [target](std::string_view json) {
    return BindAgentRequest(json, target);
  });
}

}  // namespace internal::command
