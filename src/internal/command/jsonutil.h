// Small JSON helpers private to the command framework.
#ifndef TESSARINE_INTERNAL_COMMAND_JSONUTIL_H_
#define TESSARINE_INTERNAL_COMMAND_JSONUTIL_H_

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace internal::command {

// A list whose empty state is written as null (a nil list).
template <typename T>
void WriteNullableList(base::JsonWriter& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.Null();
  } else {
    w.Value(v);
  }
}

// An optional raw JSON value: null when absent.
inline void WriteRaw(base::JsonWriter& w, const std::optional<std::string>& v) {
  if (!v) {
    w.Null();
  } else {
    w.Raw(*v);
  }
}

}  // namespace internal::command

#endif  // TESSARINE_INTERNAL_COMMAND_JSONUTIL_H_
