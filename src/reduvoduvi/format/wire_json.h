// Package-internal: strict binding of decoded JSON onto record wire forms,
// as the canonical record decoders need it. Keys are matched exactly, then
// without regard to ASCII letter case; keys the wire form does not declare
// are refused ("json: unknown field %q"); null leaves a scalar unchanged and
// clears a list; numbers must be integers that fit their field.
// Only .cc files of this package include it (it pulls in nlohmann-json).
#ifndef TESSARINE_REDUVODUVI_FORMAT_WIRE_JSON_H_
#define TESSARINE_REDUVODUVI_FORMAT_WIRE_JSON_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::format::wire {

using Json = nlohmann::ordered_json;
using Handler = std::function<base::Error(const Json&)>;

struct Key {
  std::string_view name;
  Handler bind;
};

// Parses exactly one JSON value (whitespace around it allowed). bytes that
// are not valid UTF-8 are read as U+FFFD. The error text is the decoder's.
base::Result<Json> Parse(std::span<const uint8_t> data);

// Binds the members of object `v` in document order; null is a no-op.
base::Error BindObject(const Json& v, std::initializer_list<Key> keys);

Handler String(std::string* out);
Handler Int64(int64_t* out);
Handler Uint(uint64_t* out,
             uint64_t max = std::numeric_limits<uint64_t>::max());
template <typename T>
Handler UintN(T* out) {
  return [out](const Json& v) -> base::Error {
    uint64_t tmp = *out;
    if (auto err = Uint(&tmp, std::numeric_limits<T>::max())(v)) return err;
    *out = static_cast<T>(tmp);
    return {};
  };
}
// A list of strings; null clears it.
Handler StringList(std::vector<std::string>* out);
// A list of objects: each element starts as T{} and is bound by `bind`.
template <typename T>
Handler ObjectList(std::vector<T>* out,
                   std::function<base::Error(const Json&, T*)> bind);
// An object that may be absent: null resets it, an object binds into it.
template <typename T>
Handler OptionalObject(std::optional<T>* out,
                       std::function<base::Error(const Json&, T*)> bind);
// A map of string to string.
Handler StringMap(std::map<std::string, std::string>* out);

base::Error TypeError(const Json& v, std::string_view want);

template <typename T>
Handler ObjectList(std::vector<T>* out,
                   std::function<base::Error(const Json&, T*)> bind) {
  return [out, bind](const Json& v) -> base::Error {
    if (v.is_null()) {
      out->clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, "array");
    out->clear();
    for (const auto& e : v) {
      T item{};
      if (auto err = bind(e, &item)) return err;
      out->push_back(std::move(item));
    }
    return {};
  };
}

template <typename T>
Handler OptionalObject(std::optional<T>* out,
                       std::function<base::Error(const Json&, T*)> bind) {
  return [out, bind](const Json& v) -> base::Error {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    if (!v.is_object()) return TypeError(v, "object");
    if (!out->has_value()) out->emplace();
    return bind(v, &**out);
  };
}

}  // namespace reduvoduvi::format::wire

#endif  // TESSARINE_REDUVODUVI_FORMAT_WIRE_JSON_H_
