// Small writers shared by the handlers that stream their own output (JSON
// lines, NUL-separated paths, text lines) and build key-sorted result
// objects.
#ifndef TESSARINE_ZODORIDUVI_CLI_LINES_H_
#define TESSARINE_ZODORIDUVI_CLI_LINES_H_

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"

namespace zodoriduvi::cli {

// Writes `data`; a failed stream is an I/O error.
inline base::Error Put(std::ostream& out, std::string_view data) {
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) return base::NewError("write output: failed", base::Category::kIO);
  return {};
}

inline base::Error Flush(std::ostream& out) {
  out.flush();
  if (!out) return base::NewError("write output: failed", base::Category::kIO);
  return {};
}

// The compact JSON of one object whose members `members` writes (callers
// write them in byte order of their keys).
inline base::Result<std::string> ObjectJson(
    const std::function<void(base::JsonWriter&)>& members) {
  return base::MarshalJsonWith([&](base::JsonWriter& w) {
    w.BeginObject();
    members(w);
    w.EndObject();
  });
}

// One such object as a JSON line.
inline base::Error PutLine(
    std::ostream& out, const std::function<void(base::JsonWriter&)>& members) {
  base::Result<std::string> line = ObjectJson(members);
  if (!line) return line.error();
  line->push_back('\n');
  return Put(out, *line);
}

// `s` without leading and trailing "/".
inline std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace zodoriduvi::cli

#endif  // TESSARINE_ZODORIDUVI_CLI_LINES_H_
