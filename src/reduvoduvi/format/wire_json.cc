#include "reduvoduvi/format/wire_json.h"

#include "base/gofmt.h"

namespace reduvoduvi::format::wire {
namespace {

size_t Utf8Len(const uint8_t* p, size_t n) {
  uint8_t c = p[0];
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

base::Error TypeError(const Json& v, std::string_view want) {
  std::string got = JsonTypeName(v);
  if (v.is_number()) got += " " + v.dump();
  return base::NewError("json: cannot unmarshal " + got + " into value of type " +
                        std::string(want));
}

base::Result<Json> Parse(std::span<const uint8_t> data) {
  // Invalid UTF-8 decodes to U+FFFD (one per bad byte), as the writer's
  // readers expect; the parser itself would refuse it.
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    if (data[i] < 0x80) {
      text += static_cast<char>(data[i++]);
      continue;
    }
    size_t len = Utf8Len(data.data() + i, data.size() - i);
    if (len == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(reinterpret_cast<const char*>(data.data() + i), len);
      i += len;
    }
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return base::Fail(base::NewError(text.empty() ? "EOF" : "unexpected end of JSON input"));
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

base::Error BindObject(const Json& v, std::initializer_list<Key> keys) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Key* match = nullptr;
    for (const auto& k : keys)
      if (k.name == it.key()) match = &k;
    if (!match) {
      for (const auto& k : keys)
        if (FoldEqual(k.name, it.key())) {
          match = &k;
          break;
        }
    }
    if (!match) return base::NewError("json: unknown field " + base::Quote(it.key()));
    if (auto err = match->bind(it.value())) return err;
  }
  return {};
}

Handler String(std::string* out) {
  return [out](const Json& v) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return TypeError(v, "string");
    *out = v.get<std::string>();
    return {};
  };
}

Handler Int64(int64_t* out) {
  return [out](const Json& v) -> base::Error {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return TypeError(v, "int64");
      *out = static_cast<int64_t>(u);
      return {};
    }
    if (v.is_number_integer()) {
      *out = v.get<int64_t>();
      return {};
    }
    return TypeError(v, "int64");
  };
}

Handler Uint(uint64_t* out, uint64_t max) {
  return [out, max](const Json& v) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
      return TypeError(v, "unsigned integer");
    *out = v.get<uint64_t>();
    return {};
  };
}

Handler StringList(std::vector<std::string>* out) {
  return [out](const Json& v) -> base::Error {
    if (v.is_null()) {
      out->clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, "[]string");
    out->clear();
    for (const auto& e : v) {
      if (!e.is_string() && !e.is_null()) return TypeError(e, "string");
      out->push_back(e.is_null() ? std::string() : e.get<std::string>());
    }
    return {};
  };
}

Handler StringMap(std::map<std::string, std::string>* out) {
  return [out](const Json& v) -> base::Error {
    if (v.is_null()) {
      out->clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, "map[string]string");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) {
        (*out)[it.key()];
        continue;
      }
      if (!it.value().is_string()) return TypeError(it.value(), "string");
      (*out)[it.key()] = it.value().get<std::string>();
    }
    return {};
  };
}

}  // namespace reduvoduvi::format::wire
