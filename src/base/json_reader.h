// JSON decoding into records with Go encoding/json's rules.
//
// Text is checked against Go's grammar (Go's syntax error texts) in one pass
// that also builds a JsonValue keeping members in document order with
// duplicates; invalid UTF-8 and unpaired surrogate escapes in strings become
// U+FFFD. Records are then bound by hand:
//
//   void ReadJson(base::JsonFields& f, Request& r) {
//     f.Field("schemaVersion", &r.schema_version, base::kJsonRequired);
//     f.Field("argv", &r.argv);
//     f.Quoted("bytes", &r.bytes);   // Go's ,string
//   }
//   base::JsonReadOptions opts{.strict = true, .max_bytes = 1 << 20};
//   base::Error err = base::DecodeJson(body, &request, opts);
//
// Binding rules (Go's):
// - A member name matches a declared field exactly; failing that, matching
//   folds ASCII letters, U+212A KELVIN SIGN as 'k' and U+017F LONG S as 's'
//   (unless JsonReadOptions::exact_keys). Map keys are never folded.
// - Members apply in document order, so the last repeated one wins; lists and
//   scalars are replaced, nested records and maps merge.
// - null leaves a scalar or record unchanged and empties a list, map or
//   optional.
// - Integers must be integer literals in range (1.0, 1e3, -0 into unsigned,
//   256 into uint8 are refused); -0 is fine for signed fields.
// - Unknown members are ignored unless strict: `json: unknown field "zz"`.
//   Strictness applies to nested records too.
// - Trailing data after the value is refused.
//
// C++ type <- JSON: bool; integers (range-checked); double/float; std::string;
// std::vector<uint8_t> <- base64 string (standard, padded; CR/LF ignored);
// std::array<T, N> <- array (shorter input zero-fills, extras are dropped);
// std::vector<T> <- array; std::optional<T>, std::unique_ptr<T>; std::map
// with string or integer keys <- object; base::Time <- RFC 3339 string;
// JsonValue <- anything (numbers kept as text); records <- object through
// the ADL function ReadJson(JsonFields&, T&).
#ifndef TESSARINE_BASE_JSON_READER_H_
#define TESSARINE_BASE_JSON_READER_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"

namespace base {

class JsonWriter;

// Input over JsonReadOptions::max_bytes. The error text is the truncation
// text ("unexpected end of JSON input" / "unexpected EOF"), as when a
// size-limited reader cuts the input; test for the cap with Is().
extern const Sentinel kErrJsonTooLarge;

struct JsonReadOptions {
  // Refuse members that the record does not declare.
  bool strict = false;
  // Refuse input longer than this many bytes; 0 = no cap.
  std::size_t max_bytes = 0;
  // Stream wording (json.Decoder): empty or blank input is base::kEOF
  // ("EOF"), a cut value is base::kErrUnexpectedEOF ("unexpected EOF").
  // Otherwise (json.Unmarshal) both are "unexpected end of JSON input".
  bool stream = false;
  // Member names must match exactly (no case-insensitive fallback). A record
  // type that reads this way says so in its header.
  bool exact_keys = false;
};

struct JsonMember;

// A parsed JSON value. Strings are decoded (valid UTF-8); numbers keep their
// literal text ("1.50", "12345678901234567890"); object members keep
// document order and duplicates.
class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  static JsonValue Bool(bool b);
  static JsonValue Number(std::string text);  // text must be a JSON number
  static JsonValue String(std::string s);
  static JsonValue Array(std::vector<JsonValue> elements = {});
  // No default argument: JsonMember is still incomplete here.
  static JsonValue Object();
  static JsonValue Object(std::vector<JsonMember> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool boolean() const { return bool_; }
  // The string contents, or the number's literal text.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& elements() const { return elements_; }
  const std::vector<JsonMember>& members() const { return members_; }
  std::vector<JsonValue>& mutable_elements() { return elements_; }
  std::vector<JsonMember>& mutable_members() { return members_; }
  // The last member named exactly `name`, or nullptr.
  const JsonValue* Find(std::string_view name) const;
  // "null", "bool", "number", "string", "array", "object" (Go's words in
  // "cannot unmarshal <kind> into ...").
  std::string_view KindName() const;

  bool operator==(const JsonValue& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// Where the first JSON value of `data` ends (after leading white space, up
// to the value's last byte), as a stream decoder reading one value finds it:
// brackets and strings decide; a number or literal runs to the next white
// space or structural character. nullopt when the input ends inside the
// value or holds none. No grammar is checked beyond that: the caller
// decodes data[0, end) strictly and judges what follows.
std::optional<std::size_t> FirstJsonValueEnd(std::string_view data);

// Writes a JsonValue: numbers verbatim, members in their stored order.
void WriteJson(JsonWriter& w, const JsonValue& v);

// Parses exactly one JSON value (surrounding whitespace allowed; anything
// else after it is "invalid character 'x' after top-level value").
Result<JsonValue> ParseJson(std::string_view data,
                            const JsonReadOptions& options = {});

// Decoding state shared by the binders: options and the field path for
// error texts.
class JsonDecodeContext {
 public:
  explicit JsonDecodeContext(const JsonReadOptions& options)
      : options_(options) {}
  const JsonReadOptions& options() const { return options_; }

  // "json: cannot unmarshal <what> into Go struct field <path> of type
  // <type>" ("into Go value of type <type>" outside a record).
  Error TypeError(std::string_view what, std::string_view type) const;
  void PushField(std::string_view name) { path_.push_back(name); }
  void PopField() { path_.pop_back(); }

 private:
  const JsonReadOptions& options_;
  std::vector<std::string_view> path_;
};

enum JsonFieldFlag : uint8_t {
  kJsonOptional = 0,
  // The member must be present (null counts as present):
  // `json: missing required field "name"`. Go has no such rule; records
  // whose format requires a member use it instead of checking a zero value.
  kJsonRequired = 1,
};

template <typename T>
Error DecodeJsonValue(JsonDecodeContext& ctx, const JsonValue& v, T* out);

// The fields of one record, declared by its ReadJson function.
class JsonFields {
 public:
  template <typename T>
  void Field(std::string_view name, T* p, JsonFieldFlag flag = kJsonOptional) {
    slots_.push_back({name, p, &DecodeSlot<T>, flag == kJsonRequired, false});
  }
  // Go's ,string option: the value must be a quoted integer or bool ("5");
  // null leaves the field unchanged (empties an optional).
  template <typename T>
  void Quoted(std::string_view name, T* p, JsonFieldFlag flag = kJsonOptional) {
    slots_.push_back(
        {name, p, &DecodeQuotedSlot<T>, flag == kJsonRequired, false});
  }

  // Binds the members of `obj` (an object) to the declared fields.
  Error Bind(JsonDecodeContext& ctx, const JsonValue& obj);

 private:
  using DecodeFn = Error (*)(JsonDecodeContext&, const JsonValue&, void*);
  struct Slot {
    std::string_view name;
    void* ptr;
    DecodeFn decode;
    bool required;
    bool seen;
  };
  template <typename T>
  static Error DecodeSlot(JsonDecodeContext& ctx, const JsonValue& v, void* p) {
    return DecodeJsonValue(ctx, v, static_cast<T*>(p));
  }
  template <typename T>
  static Error DecodeQuotedSlot(JsonDecodeContext& ctx, const JsonValue& v,
                                void* p);
  Slot* Match(std::string_view name, bool exact_only);

  std::vector<Slot> slots_;
};

// Parses `data` and binds it to *out (members of a record merge into what
// *out already holds, as in Go).
template <typename T>
Error DecodeJson(std::string_view data, T* out,
                 const JsonReadOptions& options = {}) {
  Result<JsonValue> v = ParseJson(data, options);
  if (!v) return v.error();
  JsonDecodeContext ctx(options);
  return DecodeJsonValue(ctx, *v, out);
}

// Go's case-insensitive member name match (see the top of this file).
bool JsonNameFoldEqual(std::string_view member, std::string_view field);

// ---------------------------------------------------------------------------
// Implementation details.

namespace json_detail {
template <typename T>
struct RIsOptional : std::false_type {};
template <typename T>
struct RIsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct RIsUniquePtr : std::false_type {};
template <typename T, typename D>
struct RIsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct RIsVector : std::false_type {};
template <typename T, typename A>
struct RIsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct RIsArray : std::false_type {};
template <typename T, std::size_t N>
struct RIsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct RIsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct RIsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct RIsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
concept RInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// Go-style type names for error texts.
template <typename T>
std::string TypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (RInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, base::Time>) {
    return "time.Time";
  } else if constexpr (RIsOptional<T>::value || RIsUniquePtr<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (RIsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (RIsArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" +
           TypeName<typename T::value_type>();
  } else if constexpr (RIsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" +
           TypeName<typename T::mapped_type>();
  } else {
    return "struct";
  }
}

// Integer members: the literal must be an integer in [min, max].
Error DecodeInt(JsonDecodeContext& ctx, const JsonValue& v, int64_t min,
                int64_t max, std::string_view type, int64_t* out);
Error DecodeUint(JsonDecodeContext& ctx, const JsonValue& v, uint64_t max,
                 std::string_view type, uint64_t* out);
Error DecodeFloat(JsonDecodeContext& ctx, const JsonValue& v, bool is32,
                  double* out);
Error DecodeBase64(JsonDecodeContext& ctx, const JsonValue& v,
                   std::vector<uint8_t>* out);
Error DecodeTime(JsonDecodeContext& ctx, const JsonValue& v, base::Time* out);
// Map keys: decimal text into an integer key type.
Error ParseIntKey(JsonDecodeContext& ctx, const std::string& key, int64_t min,
                  int64_t max, std::string_view type, int64_t* out);
Error ParseUintKey(JsonDecodeContext& ctx, const std::string& key, uint64_t max,
                   std::string_view type, uint64_t* out);
// The ,string option: the JSON value must be a string; its contents are
// returned parsed as a JSON literal (or an error naming `type`).
Result<JsonValue> Unquote(JsonDecodeContext& ctx, const JsonValue& v,
                          std::string_view type);
}  // namespace json_detail

template <typename T>
Error DecodeJsonValue(JsonDecodeContext& ctx, const JsonValue& v, T* out) {
  using K = JsonValue::Kind;
  if constexpr (std::same_as<T, JsonValue>) {
    *out = v;
    return {};
  } else if constexpr (json_detail::RIsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    if (!out->has_value()) out->emplace();
    return DecodeJsonValue(ctx, v, &**out);
  } else if constexpr (json_detail::RIsUniquePtr<T>::value) {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    if (!*out) *out = std::make_unique<typename T::element_type>();
    return DecodeJsonValue(ctx, v, out->get());
  } else {
    const std::string type = json_detail::TypeName<T>();
    if constexpr (std::same_as<T, bool>) {
      if (v.is_null()) return {};
      if (v.kind() != K::kBool) return ctx.TypeError(v.KindName(), type);
      *out = v.boolean();
      return {};
    } else if constexpr (json_detail::RInteger<T>) {
      if constexpr (std::is_signed_v<T>) {
        int64_t x = *out;
        Error err =
            json_detail::DecodeInt(ctx, v, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), type, &x);
        if (!err.ok()) return err;
        *out = static_cast<T>(x);
      } else {
        uint64_t x = *out;
        Error err = json_detail::DecodeUint(
            ctx, v, std::numeric_limits<T>::max(), type, &x);
        if (!err.ok()) return err;
        *out = static_cast<T>(x);
      }
      return {};
    } else if constexpr (std::floating_point<T>) {
      double x = *out;
      Error err = json_detail::DecodeFloat(ctx, v, std::same_as<T, float>, &x);
      if (!err.ok()) return err;
      *out = static_cast<T>(x);
      return {};
    } else if constexpr (std::same_as<T, std::string>) {
      if (v.is_null()) return {};
      if (v.kind() != K::kString) return ctx.TypeError(v.KindName(), type);
      *out = v.text();
      return {};
    } else if constexpr (std::same_as<T, base::Time>) {
      return json_detail::DecodeTime(ctx, v, out);
    } else if constexpr (std::same_as<T, std::vector<uint8_t>>) {
      return json_detail::DecodeBase64(ctx, v, out);
    } else if constexpr (json_detail::RIsVector<T>::value) {
      if (v.is_null()) {
        out->clear();
        return {};
      }
      if (v.kind() != K::kArray) return ctx.TypeError(v.KindName(), type);
      T fresh;
      fresh.reserve(v.elements().size());
      for (const JsonValue& e : v.elements()) {
        fresh.emplace_back();
        Error err = DecodeJsonValue(ctx, e, &fresh.back());
        if (!err.ok()) return err;
      }
      *out = std::move(fresh);
      return {};
    } else if constexpr (json_detail::RIsArray<T>::value) {
      if (v.is_null()) return {};
      if (v.kind() != K::kArray) return ctx.TypeError(v.KindName(), type);
      const auto& el = v.elements();
      for (std::size_t i = 0; i < out->size(); ++i) {
        if (i >= el.size()) {
          (*out)[i] = typename T::value_type{};  // zero-fill, as Go
          continue;
        }
        Error err = DecodeJsonValue(ctx, el[i], &(*out)[i]);
        if (!err.ok()) return err;
      }
      return {};  // extra elements are dropped
    } else if constexpr (json_detail::RIsMap<T>::value) {
      if (v.is_null()) {
        out->clear();
        return {};
      }
      if (v.kind() != K::kObject) return ctx.TypeError(v.KindName(), type);
      using Key = typename T::key_type;
      for (const JsonMember& m : v.members()) {
        // Each member decodes into a fresh element that replaces the old
        // one: maps merge by key, not inside an element.
        typename T::mapped_type elem{};
        Error err = DecodeJsonValue(ctx, m.value, &elem);
        if (!err.ok()) return err;
        if constexpr (std::same_as<Key, std::string>) {
          (*out)[m.name] = std::move(elem);
        } else if constexpr (json_detail::RInteger<Key> &&
                             std::is_signed_v<Key>) {
          int64_t k = 0;
          err = json_detail::ParseIntKey(ctx, m.name,
                                         std::numeric_limits<Key>::min(),
                                         std::numeric_limits<Key>::max(),
                                         json_detail::TypeName<Key>(), &k);
          if (!err.ok()) return err;
          (*out)[static_cast<Key>(k)] = std::move(elem);
        } else {
          static_assert(json_detail::RInteger<Key>,
                        "JSON object keys decode into strings or integers");
          uint64_t k = 0;
          err = json_detail::ParseUintKey(ctx, m.name,
                                          std::numeric_limits<Key>::max(),
                                          json_detail::TypeName<Key>(), &k);
          if (!err.ok()) return err;
          (*out)[static_cast<Key>(k)] = std::move(elem);
        }
      }
      return {};
    } else {
      // A record: bound through its ReadJson function.
      if (v.is_null()) return {};
      if (v.kind() != K::kObject) return ctx.TypeError(v.KindName(), type);
      JsonFields fields;
      ReadJson(fields, *out);
      return fields.Bind(ctx, v);
    }
  }
}

template <typename T>
Error JsonFields::DecodeQuotedSlot(JsonDecodeContext& ctx, const JsonValue& v,
                                   void* p) {
  T* out = static_cast<T*>(p);
  if constexpr (json_detail::RIsOptional<T>::value ||
                json_detail::RIsUniquePtr<T>::value) {
    if (v.is_null()) {
      out->reset();
      return {};
    }
    Result<JsonValue> inner =
        json_detail::Unquote(ctx, v, json_detail::TypeName<T>());
    if (!inner) return inner.error();
    return DecodeJsonValue(ctx, *inner, out);
  } else {
    static_assert(json_detail::RInteger<T> || std::same_as<T, bool>,
                  "the ,string option is for integers and bool");
    if (v.is_null()) return {};
    Result<JsonValue> inner =
        json_detail::Unquote(ctx, v, json_detail::TypeName<T>());
    if (!inner) return inner.error();
    return DecodeJsonValue(ctx, *inner, out);
  }
}

}  // namespace base

#endif  // TESSARINE_BASE_JSON_READER_H_
