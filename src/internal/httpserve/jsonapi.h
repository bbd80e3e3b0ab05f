// Helpers of the JSON APIs served on this interface: one JSON value and a
// line feed per answer, the plain-text "404 page not found", and strict
// decoding of a capped request body into one record.
#ifndef TESSARINE_INTERNAL_HTTPSERVE_JSONAPI_H_
#define TESSARINE_INTERNAL_HTTPSERVE_JSONAPI_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "internal/httpserve/httpserve.h"

namespace internal::httpserve {

inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Answers `status` with the value `fn` writes (HTML-safe escaping) and a
// line feed. A value that does not encode answers 500 in plain text.
void WriteJSON(Response& w, int status,
               const std::function<void(base::JsonWriter&)>& fn);
template <typename T>
void WriteJSONValue(Response& w, int status, const T& v) {
  WriteJSON(w, status, [&](base::JsonWriter& j) { j.Value(v); });
}

// 404 "404 page not found" in plain text.
void WriteNotFound(Response& w);

// At most the first `cap` bytes of the body: a decoder given them never
// sees what lies beyond, so a longer body fails as a cut value.
std::string_view CappedBody(const Request& r, std::size_t cap);

enum class Decoded {
  kOK,
  kInvalid,   // malformed, cut, of the wrong shape or with undeclared keys
  kTrailing,  // a valid first value followed by anything but white space
};

// Decodes the first JSON value of `data` strictly into *out, then requires
// nothing but white space after it.
template <typename T>
Decoded DecodeOne(std::string_view data, T* out) {
  std::optional<std::size_t> end = base::FirstJsonValueEnd(data);
  if (!end) return Decoded::kInvalid;
  if (base::DecodeJson(data.substr(0, *end), out,
                       base::JsonReadOptions{.strict = true})) {
    return Decoded::kInvalid;
  }
  for (char c : data.substr(*end)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Decoded::kTrailing;
    }
  }
  return Decoded::kOK;
}

}  // namespace internal::httpserve

#endif  // TESSARINE_INTERNAL_HTTPSERVE_JSONAPI_H_
