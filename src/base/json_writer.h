// Streaming JSON writer with Go encoding/json's exact output.
//
// Every JSON byte the program writes (records, envelopes, JSON lines, config
// files, canonical hashed records) goes through JsonWriter so that escaping,
// number forms, key order and layout never drift. There is no DOM on the
// write path: values are appended to a caller-owned std::string as they are
// visited.
//
// Writing a record: define, in the record's namespace,
//
//   void WriteJson(base::JsonWriter& w, const Entry& e) {
//     w.BeginObject();
//     w.Field("path", e.path);            // declared order = output order
//     w.FieldOmitEmpty("size", e.size);   // Go's ,omitempty
//     w.Field("hash", base::JsonQuoted(e.hash));  // Go's ,string
//     w.EndObject();
//   }
//
// and then `base::MarshalJson(entry)`, `encoder.Encode(entry)` or
// `w.Value(entry)` (also inside vectors, maps and optionals) all find it.
// An embedded record is spliced in by calling a fields-only helper between
// BeginObject/EndObject; an outer field that hides an inner one is simply not
// written by the inner helper.
//
// C++ type -> JSON (Go's rules):
//   bool -> true/false; signed/unsigned integers -> exact decimal (never via
//   double); double -> shortest round-trip digits laid out as Go does (1e-7,
//   1e+21, 50, -0); float -> 32-bit shortest digits; NaN/Inf -> error
//   "json: unsupported value: NaN" / "+Inf" / "-Inf".
//   std::string / string_view / const char* -> string, HTML-safe by default.
//   std::vector<uint8_t> -> standard base64 with padding ([]byte).
//   std::array<uint8_t, N> (fixed ids) and std::array<T, N> -> number array.
//   std::vector<T> -> array (never null: an empty vector is []).
//   std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T> -> null when
//   empty, else T. Use std::optional<std::vector<T>> (or of a map, or of
//   std::vector<uint8_t>) where Go has a nil-able slice/map: nullopt -> null,
//   empty -> [] / {} / "".
//   std::map / std::unordered_map with string keys -> object with keys sorted
//   by the unsigned bytes of the unescaped key; integer keys are written as
//   their decimal text and sorted as text ("10" < "9").
//   JsonRaw (json.RawMessage), JsonNumber (json.Number), JsonQuoted (,string),
//   JsonBytes (a span as base64), base::Time (RFC 3339 with nanoseconds in
//   the time's own offset, never omitted as empty), durations as integer
//   nanoseconds (pass d.count()).
//   Any other type: the ADL function WriteJson(JsonWriter&, const T&).
//
// Errors: the first error (unsupported value, invalid raw JSON or number
// text, time out of range, misuse such as a value without a key inside an
// object) is kept in error(); later calls are ignored. The output of a value
// that failed must be dropped: MarshalJson and JsonEncoder do that.
#ifndef TESSARINE_BASE_JSON_WRITER_H_
#define TESSARINE_BASE_JSON_WRITER_H_

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"

namespace base {

// Go's default encoder is HTML-safe (<, >, & as \u003c \u003e \u0026);
// kPlain is SetEscapeHTML(false). U+2028/U+2029 are escaped in both.
// The mode belongs to a record type, never to a run-time choice of the user.
enum class JsonEscape : uint8_t { kHtmlSafe, kPlain };

struct JsonOptions {
  JsonEscape escape = JsonEscape::kHtmlSafe;
  // false: compact, no whitespace at all. true: Go's MarshalIndent(v, prefix,
  // indent): each member/element on its own line, where LF is followed by
  // `prefix` and by `indent` once per depth; "key": value with one space;
  // empty {} and [] stay on one line; no trailing spaces and no final LF.
  bool indented = false;
  std::string_view prefix;
  std::string_view indent;
};

// The usual indented layout of files: MarshalIndent(v, "", "  ").
inline constexpr JsonOptions kJsonIndented{JsonEscape::kHtmlSafe, true, "",
                                           "  "};
inline constexpr JsonOptions kJsonPlain{JsonEscape::kPlain, false, "", ""};

// json.RawMessage: already-encoded JSON, validated and re-compacted (or
// re-indented in an indented writer); in HTML-safe mode <, >, & and raw
// U+2028/U+2029 inside strings are escaped. Invalid UTF-8 inside passes
// unchanged. Empty text (an absent raw value) is written as null.
struct JsonRaw {
  std::string_view text;
};

// json.Number: a number kept as text, written verbatim ("1.50"). Text that is
// not a JSON number is an error. Empty text is written as 0, as Go does.
struct JsonNumber {
  std::string_view text;
};

// Go's ,string option: the integer in quotes ("18446744073709551615").
// Omitted by FieldOmitEmpty when 0. Works on integers and on optional/pointer
// integers (null when empty), and on bool ("true").
template <typename T>
struct JsonQuotedValue {
  const T& v;
};
template <typename T>
JsonQuotedValue<T> JsonQuoted(const T& v) {
  return {v};
}

// A byte span written as standard base64 with padding.
struct JsonBytes {
  std::span<const uint8_t> bytes;
};

class JsonWriter;

namespace json_detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsQuoted : std::false_type {};
template <typename T>
struct IsQuoted<JsonQuotedValue<T>> : std::true_type {};

template <typename T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
    !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;
template <typename T>
concept StringLike =
    std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*>;
template <typename T>
concept Container = IsVector<T>::value || IsMap<T>::value;

// Appends the decimal text of an integer map key.
void AppendKeyInt(std::string* out, int64_t v);
void AppendKeyUint(std::string* out, uint64_t v);
}  // namespace json_detail

// Go's isEmptyValue: false, 0, "", empty/nil list, map, bytes, raw message,
// number text, a zero-length array, a null pointer/optional. Records (and
// times) are never empty.
template <typename T>
bool IsJsonEmpty(const T& v);

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out, JsonOptions options = {});

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // --- structure ---
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member name; the next call must write its value. Only directly
  // inside an object.
  void Key(std::string_view key);

  // --- scalars ---
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Float32(float v);
  void String(std::string_view v);
  void Bytes(std::span<const uint8_t> v);
  void Raw(std::string_view json);  // see JsonRaw
  // JSON that this writer's own kind wrote with the default options (valid,
  // compact, HTML-safe): appended as it stands when this writer writes that
  // same form, since Raw would give the same bytes after scanning it twice;
  // written as Raw otherwise. Only for text the caller knows was written so.
  void RawCompact(std::string_view json);
  void Number(std::string_view text);  // see JsonNumber
  // RFC 3339 with nanoseconds ("2024-05-01T10:00:00.12Z"; the zero time is
  // "0001-01-01T00:00:00Z"). A year outside 0..9999 in the time's own offset
  // is the error "Time.MarshalJSON: year outside of range [0,9999]".
  void Time(const base::Time& t);
  void QuotedInt(int64_t v);    // "-5"
  void QuotedUint(uint64_t v);  // "18446744073709551615"

  // --- typed values (see the table at the top) ---
  template <typename T>
  void Value(const T& v);

  // Key(key) then Value(v).
  template <typename T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }
  // Field unless IsJsonEmpty(v) (Go's ,omitempty).
  template <typename T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    if (!IsJsonEmpty(v)) Field(key, v);
  }

  // Writes the members of a map (keys sorted as described above) into the
  // object that is open now; Value(map) is BeginObject + this + EndObject.
  template <typename M>
  void MapMembers(const M& m);

  // The first error, or nil.
  const Error& error() const { return error_; }
  bool ok() const { return error_.ok(); }
  // Records `err` as the writer's error unless one is already kept. For
  // WriteJson functions that find their record unencodable.
  void SetError(Error err);
  // True when no container is open and a top-level value was written.
  bool complete() const { return stack_.empty() && wrote_top_; }
  // Forgets the state so that another top-level value can be written (a new
  // JSON line). The error is kept.
  void ResetValue();
  const JsonOptions& options() const { return options_; }
  std::string* out() { return out_; }

 private:
  friend struct JsonRawEmitter;
  // Called before every value: writes the separator and indentation and
  // checks that a value is allowed here.
  bool BeforeValue();
  // The same before a key: the separator and indentation, or a misuse error
  // outside an object or where a value is due.
  bool BeforeKey();
  void Newline(std::size_t depth);
  void CloseContainer(char kind);
  // Writes an already-escaped string token (quotes included) from raw JSON,
  // adding HTML escapes in HTML-safe mode.
  void RawStringToken(std::string_view token, bool is_key);

  struct Level {
    char kind;        // '{' or '['
    bool has_items;   // something was written inside
    bool want_value;  // inside '{': a key was written, its value comes next
  };

  std::string* out_;
  JsonOptions options_;
  std::vector<Level> stack_;
  bool wrote_top_ = false;
  Error error_;
};

// Go's json.Marshal / MarshalIndent: the encoded value without a final LF,
// or the error.
template <typename T>
Result<std::string> MarshalJson(const T& v, JsonOptions options = {});
// The same for a value written by hand: fn(JsonWriter&).
Result<std::string> MarshalJsonWith(const std::function<void(JsonWriter&)>& fn,
                                    JsonOptions options = {});

// Go's json.Encoder: each Encode writes one value followed by LF (in every
// layout, as Encoder.SetIndent does). Output collects in a buffer that is
// handed to `sink` whenever it grows past the threshold and on Flush(). A
// value that fails to encode writes nothing and returns the error; the
// stream stays usable. A sink error is sticky: later calls return it.
class JsonEncoder {
 public:
  using Sink = std::function<Error(std::string_view)>;
  static constexpr std::size_t kDefaultFlushBytes = 64 * 1024;

  explicit JsonEncoder(Sink sink, JsonOptions options = {},
                       std::size_t flush_bytes = kDefaultFlushBytes);
  // Flushes what is buffered; an error here is lost, so call Flush() first
  // wherever the outcome matters.
  ~JsonEncoder();

  template <typename T>
  Error Encode(const T& v) {
    return EncodeWith([&](JsonWriter& w) { w.Value(v); });
  }
  Error EncodeWith(const std::function<void(JsonWriter&)>& fn);
  Error Flush();

 private:
  Sink sink_;
  JsonOptions options_;
  std::size_t flush_bytes_;
  std::string buf_;
  Error sink_error_;
};

// Go's json.Compact with optional HTML escaping (Compact itself does not
// escape; Marshal of a RawMessage does): one JSON value with all
// insignificant whitespace removed. Invalid JSON -> Go's syntax error text,
// e.g. "invalid character 'x' looking for beginning of value".
Result<std::string> CompactJson(std::string_view src,
                                JsonEscape escape = JsonEscape::kPlain);
// Go's json.Indent(dst, src, prefix, indent) for one value: leading and
// trailing whitespace is dropped, no escaping is added.
Result<std::string> IndentJson(std::string_view src, std::string_view prefix,
                               std::string_view indent);

// Appends Go's shortest round-trip form of a float64 / float32 (as JSON
// writes it). Precondition: finite.
void AppendJsonFloat(std::string* out, double v);
void AppendJsonFloat32(std::string* out, float v);
// Appends a quoted, escaped JSON string (as the writer writes strings).
void AppendJsonString(std::string* out, std::string_view s,
                      JsonEscape escape = JsonEscape::kHtmlSafe);

// ---------------------------------------------------------------------------
// Implementation of the templates.

template <typename T>
bool IsJsonEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return !v;
  } else if constexpr (json_detail::Integer<U> || std::floating_point<U>) {
    return v == 0;
  } else if constexpr (json_detail::StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      return v == nullptr || *v == '\0';
    } else {
      return v.empty();
    }
  } else if constexpr (json_detail::IsOptional<U>::value) {
    // An optional container models a nil-able slice or map (empty either
    // way); an optional scalar or record models a pointer (empty when null).
    if constexpr (json_detail::Container<typename U::value_type>) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (json_detail::IsSmartPtr<U>::value) {
    return v == nullptr;
  } else if constexpr (json_detail::Container<U>) {
    return v.empty();
  } else if constexpr (json_detail::IsStdArray<U>::value) {
    return v.size() == 0;
  } else if constexpr (std::same_as<U, JsonRaw> ||
                       std::same_as<U, JsonNumber>) {
    return v.text.empty();
  } else if constexpr (std::same_as<U, JsonBytes>) {
    return v.bytes.empty();
  } else if constexpr (json_detail::IsQuoted<U>::value) {
    return IsJsonEmpty(v.v);
  } else {
    return false;  // records and times are never empty
  }
}

template <typename T>
void JsonWriter::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    Bool(v);
  } else if constexpr (std::same_as<U, std::nullptr_t> ||
                       std::same_as<U, std::nullopt_t>) {
    Null();
  } else if constexpr (json_detail::Integer<U>) {
    if constexpr (std::is_signed_v<U>) {
      Int(static_cast<int64_t>(v));
    } else {
      Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::same_as<U, float>) {
    Float32(v);
  } else if constexpr (std::floating_point<U>) {
    Float(static_cast<double>(v));
  } else if constexpr (json_detail::StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) {
        Null();
      } else {
        String(std::string_view(v));
      }
    } else {
      String(std::string_view(v));
    }
  } else if constexpr (std::is_array_v<U> &&
                       std::same_as<std::remove_extent_t<U>, char>) {
    String(std::string_view(v));  // string literal
  } else if constexpr (json_detail::IsOptional<U>::value ||
                       json_detail::IsSmartPtr<U>::value) {
    if (!v) {
      Null();
    } else {
      Value(*v);
    }
  } else if constexpr (json_detail::IsVector<U>::value) {
    if constexpr (std::same_as<typename U::value_type, uint8_t>) {
      Bytes(std::span<const uint8_t>(v.data(), v.size()));
    } else {
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
    }
  } else if constexpr (json_detail::IsStdArray<U>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else if constexpr (json_detail::IsMap<U>::value) {
    BeginObject();
    MapMembers(v);
    EndObject();
  } else if constexpr (std::same_as<U, JsonRaw>) {
    Raw(v.text);
  } else if constexpr (std::same_as<U, JsonNumber>) {
    Number(v.text);
  } else if constexpr (std::same_as<U, JsonBytes>) {
    Bytes(v.bytes);
  } else if constexpr (std::same_as<U, base::Time>) {
    Time(v);
  } else if constexpr (json_detail::IsQuoted<U>::value) {
    using Q = std::remove_cvref_t<decltype(v.v)>;
    if constexpr (json_detail::IsOptional<Q>::value ||
                  json_detail::IsSmartPtr<Q>::value) {
      if (!v.v) {
        Null();
      } else {
        Value(JsonQuoted(*v.v));
      }
    } else if constexpr (std::same_as<Q, bool>) {
      String(v.v ? "true" : "false");
    } else if constexpr (json_detail::Integer<Q> && std::is_signed_v<Q>) {
      QuotedInt(static_cast<int64_t>(v.v));
    } else if constexpr (json_detail::Integer<Q>) {
      QuotedUint(static_cast<uint64_t>(v.v));
    } else {
      static_assert(json_detail::Integer<Q>,
                    "JsonQuoted supports integers and bool");
    }
  } else {
    WriteJson(*this, v);  // a record: found by argument-dependent lookup
  }
}

template <typename M>
void JsonWriter::MapMembers(const M& m) {
  using K = std::remove_cvref_t<typename M::key_type>;
  constexpr bool kSortedAlready =
      std::same_as<M, std::map<K, typename M::mapped_type>> &&
      std::same_as<K, std::string>;
  if constexpr (kSortedAlready) {
    // std::less<std::string> compares as unsigned bytes: the order we need.
    for (const auto& [k, val] : m) Field(k, val);
  } else if constexpr (json_detail::Integer<K>) {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, val] : m) {
      std::string text;
      if constexpr (std::is_signed_v<K>) {
        json_detail::AppendKeyInt(&text, static_cast<int64_t>(k));
      } else {
        json_detail::AppendKeyUint(&text, static_cast<uint64_t>(k));
      }
      items.emplace_back(std::move(text), &val);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, val] : items) Field(k, *val);
  } else {
    static_assert(std::convertible_to<const K&, std::string_view>,
                  "JSON object keys are strings or integers");
    std::vector<std::pair<std::string_view, const typename M::mapped_type*>>
        items;
    items.reserve(m.size());
    for (const auto& [k, val] : m)
      items.emplace_back(std::string_view(k), &val);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, val] : items) Field(k, *val);
  }
}

template <typename T>
Result<std::string> MarshalJson(const T& v, JsonOptions options) {
  std::string out;
  JsonWriter w(&out, options);
  w.Value(v);
  if (!w.ok()) return Fail(w.error());
  if (!w.complete()) return Fail(NewError("json: incomplete value"));
  return out;
}

}  // namespace base

#endif  // TESSARINE_BASE_JSON_WRITER_H_
