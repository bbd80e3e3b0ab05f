/*
 * Parses bytes into a JSON tree and copies its members into variables of the caller. The handler
 * factories only capture a pointer to the destination; the write happens when BindObject runs the
 * handler on a matching member, so the destination must still exist then. Binding stops at the
 * first error and does not undo earlier writes, so a failed target must be thrown away.
 */
#include "reduvoduvi/format/wire_json.h"

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace reduvoduvi::format::wire {
namespace {

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (base::ToLowerASCII(a[i]) != base::ToLowerASCII(b[i])) return false;
  }
  return true;
}

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point values are separate types in the library and all end
    // here.
    default:
      return "number";
  }
}

}  // namespace

// Only numbers show their value: 256 for a uint8_t field reads "json: cannot unmarshal number 256
// into value of type unsigned integer".
base::Error TypeError(const Json& v, std::string_view want) {
  std::string got = JsonTypeName(v);
  if (v.is_number()) got += " " + v.dump();
  return base::NewError("json: cannot unmarshal " + got +
                        " into value of type " + std::string(want));
}

base::Result<Json> Parse(std::span<const uint8_t> data) {
  // Invalid UTF-8 decodes to U+FFFD (one per bad byte), as the writer's
  // readers expect; the parser itself would refuse it.
  std::string text = base::utf8::ToValidUTF8PerByte(base::AsChars(data));
  // Handled before the parser so that empty and blank input get fixed texts: "EOF" for no bytes,
  // the other for whitespace only.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return base::Fail(
        base::NewError(text.empty() ? "EOF" : "unexpected end of JSON input"));
  // The library reports bad syntax, including text after the first value, by throwing; callers
  // here expect an error value.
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
    // An exact name wins over one that differs in letter case, wherever it stands in keys. The
    // second pass takes the first fold match.
    for (const auto& k : keys)
      if (k.name == it.key()) match = &k;
    if (!match) {
      for (const auto& k : keys)
        if (FoldEqual(k.name, it.key())) {
          match = &k;
          break;
        }
    }
    if (!match)
      return base::NewError("json: unknown field " + base::Quote(it.key()));
    // Two spellings such as "kind" and "Kind" can reach the same handler; the later member then
    // overwrites the earlier.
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
    // Parsed non-negative integers are stored as unsigned, and is_number_integer is true for them
    // too. This branch must come first, or a value above the int64_t maximum would be converted
    // without a range check.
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
    // Parsed negative integers have the signed type and fractions the float type, so the type test
    // refuses both before the value is compared with max.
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
      // A null element becomes an empty string and keeps its position in the list.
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
    // Unlike StringList, entries already in the map stay; members are added to them or replace
    // them.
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
