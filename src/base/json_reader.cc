/*
 * Turns JSON text into a JsonValue tree, writes such a tree back out, and binds a tree to declared
 * record fields. ParseJson applies the size cap, then ScanJson checks the grammar and hands tokens
 * to TreeBuilder. Binding walks the finished tree: JsonFields::Bind matches each member to a slot
 * and calls its decoder, which for scalars ends in functions such as DecodeInt. A
 * JsonDecodeContext carries the options and the field path for error texts. A syntax error is thus
 * reported before any field is written, while a binding error can leave earlier fields changed.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace base {

// The extern declaration in the header gives this constexpr object external linkage; without it
// the constant would be private to this file.
constexpr Sentinel kErrJsonTooLarge{"json: input over the size limit"};

// --- JsonValue ---

JsonValue::JsonValue(const JsonValue&) = default;
// The special members are defaulted here because JsonMember is still incomplete where the class is
// declared, and the members_ vector needs the full type to be copied, moved or destroyed.
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The text is stored unchecked, and WriteJson later passes it to the writer as it stands, so the
// caller must supply a valid literal.
JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array(std::vector<JsonValue> elements) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.elements_ = std::move(elements);
  return v;
}

JsonValue JsonValue::Object() { return Object(std::vector<JsonMember>{}); }

JsonValue JsonValue::Object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::Find(std::string_view name) const {
  // Searching from the back makes the last duplicate win, in line with Bind, where later members
  // overwrite earlier ones: {"a":1,"a":2} yields 2. A value that is not an object has no members
  // and yields nullptr.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

std::string_view JsonValue::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only if kind_ holds none of the enumerators; it keeps control from running off the end
  // of the function.
  return "value";
}

// Comparison is structural, not numeric: the numbers 1 and 1.0 differ because their texts differ,
// and objects with the same members in another order are unequal.
bool JsonValue::operator==(const JsonValue& o) const {
  return kind_ == o.kind_ && bool_ == o.bool_ && text_ == o.text_ &&
         elements_ == o.elements_ && members_ == o.members_;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Duplicate
// members are written as often as they are stored.
void WriteJson(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      w.Null();
      return;
    case JsonValue::Kind::kBool:
      w.Bool(v.boolean());
      return;
    case JsonValue::Kind::kNumber:
      w.Number(v.text());
      return;
    case JsonValue::Kind::kString:
      w.String(v.text());
      return;
    case JsonValue::Kind::kArray:
      w.BeginArray();
      for (const JsonValue& e : v.elements()) WriteJson(w, e);
      w.EndArray();
      return;
    case JsonValue::Kind::kObject:
      w.BeginObject();
      for (const JsonMember& m : v.members()) {
        w.Key(m.name);
        WriteJson(w, m.value);
      }
      w.EndObject();
      return;
  }
}

// --- parsing ---

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The value of the \uXXXX escape at tok[i] (tok[i] == '\\'), or -1.
int EscapeAt(std::string_view tok, std::size_t i) {
  // The length test comes first, so the function can be called at any index, even past the end, as
  // the search for a second surrogate does.
  if (i + 6 > tok.size() || tok[i] != '\\' || tok[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = tok[k];
    if (!IsHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Appends the text of a string token (a valid one, quotes included) as Go
// decodes it: escapes resolved, a surrogate pair joined, an unpaired
// surrogate escape and each invalid UTF-8 byte turned into U+FFFD.
void AppendUnquoted(std::string* out, std::string_view tok) {
  tok = tok.substr(1, tok.size() - 2);
  std::size_t i = 0;
  const std::size_t n = tok.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(tok.data());
  bool skim = true;  // at the start and after an escape
  while (i < n) {
    // Copy the run that needs nothing done in one go, found eight bytes at a
    // time where the text is long plain ASCII.
    std::size_t run = i;
    while (skim && run + 8 <= n) {
      const uint64_t v = json_detail::LoadWord(bytes + run);
      // The mask finds a non-ASCII byte, and the XOR turns a backslash into a zero byte. Either
      // one ends the word loop, and the byte loop below then finds the exact position inside that
      // word.
      if ((v & 0x8080808080808080ULL) != 0 ||
          json_detail::HasZeroByte(v ^ 0x5C5C5C5C5C5C5C5CULL) != 0) {
        break;
      }
      run += 8;
    }
    // After a non-ASCII sequence the flag stays false, so text dense in such bytes does not pay
    // for a word test that would soon fail again.
    skim = false;
    while (run < n) {
      const unsigned char c = static_cast<unsigned char>(tok[run]);
      if (c == '\\' || c >= 0x80) break;
      ++run;
    }
    out->append(tok.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(tok[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8::ValidSeqLen(tok, i);
      if (len == 0) {
        // One U+FFFD is written for each bad byte, and the scan moves on by that byte alone, so a
        // valid sequence right after it is still recognised.
        out->append("\xef\xbf\xbd");
        ++i;
      } else {
        out->append(tok.data() + i, len);
        i += len;
      }
      continue;
    }
    skim = true;
    // The scan has already accepted the token, so a backslash is always followed by a complete
    // escape and this read stays inside it.
    const char e = tok[i + 1];
    if (e != 'u') {
      char v = e;  // '"', '\\' and '/' stand for themselves
      switch (e) {
        case 'b':
          v = '\b';
          break;
        case 'f':
          v = '\f';
          break;
        case 'n':
          v = '\n';
          break;
        case 'r':
          v = '\r';
          break;
        case 't':
          v = '\t';
          break;
        default:
          break;
      }
      out->push_back(v);
      i += 2;
      continue;
    }
    char32_t r = static_cast<char32_t>(EscapeAt(tok, i));
    i += 6;
    if (r >= 0xD800 && r <= 0xDFFF) {
      const int lo = r <= 0xDBFF ? EscapeAt(tok, i) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) +
            (static_cast<char32_t>(lo) - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    utf8::AppendRune(*out, r);
  }
}

// Builds a JsonValue from the grammar scan's events. The scan has checked
// every token by the time it is handed over, so a string token only needs
// decoding; on a syntax error later in the text the half-built tree is
// dropped.
struct TreeBuilder : json_detail::ScanIgnore {
  JsonValue root;
  // The open containers, outermost first. The pointers stay valid because new values go only into
  // the innermost container: the vector that holds an open container does not grow until that
  // container is closed.
  std::vector<JsonValue*> stack;

  // Stores a finished value or a newly opened container where it belongs and returns its final
  // address, which BeginObject and BeginArray push. Inside an object, Key must have run first,
  // since the value goes into the last member's slot.
  JsonValue* Place(JsonValue v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack.back();
    if (top->kind() == JsonValue::Kind::kObject) {
      JsonValue& slot = top->mutable_members().back().value;
      slot = std::move(v);
      return &slot;
    }
    top->mutable_elements().push_back(std::move(v));
    return &top->mutable_elements().back();
  }
  static std::string Text(std::string_view tok) {
    std::string out;
    // The two quotes are left out. This is an estimate and not a limit, because an invalid byte
    // grows to the three bytes of U+FFFD.
    out.reserve(tok.size() - 2);
    AppendUnquoted(&out, tok);
    return out;
  }

  void BeginObject() { stack.push_back(Place(JsonValue::Object())); }
  void EndObject() { stack.pop_back(); }
  void BeginArray() { stack.push_back(Place(JsonValue::Array())); }
  void EndArray() { stack.pop_back(); }
  void Key(std::string_view tok) {
    // The member starts with a null value, which the following Place call overwrites.
    stack.back()->mutable_members().push_back({Text(tok), JsonValue()});
  }
  void String(std::string_view tok) { Place(JsonValue::String(Text(tok))); }
  void Number(std::string_view text) {
    Place(JsonValue::Number(std::string(text)));
  }
  void Literal(std::string_view text) {
    Place(text == "null" ? JsonValue() : JsonValue::Bool(text == "true"));
  }
};

Error SyntaxError(const json_detail::ScanError& err,
                  const JsonReadOptions& options) {
  // Only stream mode maps cut input to the shared EOF errors, which callers can compare against.
  // The message tells input without a value from input that ends inside one; other errors keep the
  // scanner's text.
  if (options.stream && err.truncated) {
    return err.message == "EOF" ? kEOF : kErrUnexpectedEOF;
  }
  return NewError(err.message);
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view data,
                            const JsonReadOptions& options) {
  // The whole input counts, including surrounding white space: with a cap of 4, "true" passes but
  // "true " is refused. The check runs before the scan, so oversized text costs no parsing.
  if (options.max_bytes != 0 && data.size() > options.max_bytes) {
    return Fail(WithCause(
        options.stream ? "unexpected EOF" : "unexpected end of JSON input",
        kErrJsonTooLarge));
  }
  TreeBuilder builder;
  json_detail::ScanError err;
  if (!json_detail::ScanJson(data, builder,
                             options.stream ? json_detail::EofKind::kStream
                                            : json_detail::EofKind::kBuffer,
                             &err)) {
    return Fail(SyntaxError(err, options));
  }
  return std::move(builder.root);
}

// --- binding ---

Error JsonDecodeContext::TypeError(std::string_view what,
                                   std::string_view type) const {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  // An empty path means the value is not inside a record field. Otherwise the names are joined
  // from the outermost inwards, so b inside a reads a.b.
  if (path_.empty()) {
    msg += " into Go value of type ";
  } else {
    msg += " into Go struct field ";
    msg += Join(path_, ".");
    msg += " of type ";
  }
  msg += type;
  return NewError(std::move(msg));
}

namespace {

// One folded unit of a name: ASCII letters upper-cased, KELVIN SIGN as 'K',
// LONG S as 'S'; any other byte stands for itself (offset so it never equals
// an ASCII unit).
uint32_t FoldNext(std::string_view s, std::size_t* i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
  }
  // Near the end of the name substr returns fewer bytes, which simply do not match, so a cut
  // sequence falls through to the single-byte case.
  if (s.substr(*i, 3) == "\xe2\x84\xaa") {
    *i += 3;
    return 'K';
  }
  if (s.substr(*i, 2) == "\xc5\xbf") {
    *i += 2;
    return 'S';
  }
  ++*i;
  return 0x100 + c;
}

}  // namespace

// Compares unit by unit and not byte by byte, so names of different lengths can match: the
// three-byte KELVIN SIGN equals a one-byte k. Both names must run out together, or a prefix would
// count as a match.
bool JsonNameFoldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldNext(a, &i) != FoldNext(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

JsonFields::Slot* JsonFields::Match(std::string_view name, bool exact_only) {
  // All exact names are tried before any folded one. With fields ID and id declared in that order,
  // a member id binds to the second.
  for (Slot& s : slots_) {
    if (s.name == name) return &s;
  }
  if (exact_only) return nullptr;
  // The first declared field wins among case-insensitive matches.
  for (Slot& s : slots_) {
    if (JsonNameFoldEqual(name, s.name)) return &s;
  }
  return nullptr;
}

// Applies members in document order and stops at the first error. Fields bound before that point
// keep their new values, so after a failure the record may be partly updated.
Error JsonFields::Bind(JsonDecodeContext& ctx, const JsonValue& obj) {
  for (const JsonMember& m : obj.members()) {
    Slot* s = Match(m.name, ctx.options().exact_keys);
    if (s == nullptr) {
      if (ctx.options().strict) {
        return NewError("json: unknown field " + Quote(m.name));
      }
      continue;
    }
    // Set before decoding and whatever the value is, so a null member satisfies a required field.
    s->seen = true;
    // The name must be on the path while the decoder runs, because TypeError reads it then. It is
    // popped before the error is returned, which keeps the path balanced on both outcomes.
    ctx.PushField(s->name);
    Error err = s->decode(ctx, m.value, s->ptr);
    ctx.PopField();
    if (!err.ok()) return err;
  }
  // Checked after the last member, since members may come in any order. The first missing field in
  // declaration order is reported.
  for (const Slot& s : slots_) {
    if (s.required && !s.seen) {
      return NewError("json: missing required field " +
                      Quote(std::string(s.name)));
    }
  }
  return {};
}

namespace json_detail {

namespace {

// Accepts -12 and 0, and refuses an empty text, a lone minus, 1.0 and 1e3. Range is left to the
// callers.
bool IsIntegerLiteral(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal exponent of the first significant digit of a JSON number
// literal (saturated), used to tell underflow from overflow.
int64_t DecimalMagnitude(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool neg = false;
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
      neg = es[0] == '-';
      es.remove_prefix(1);
    }
    for (char c : es) {
      exp = exp * 10 + (c - '0');
      // Stopping here keeps an exponent with very many digits from overflowing; its sign and rough
      // size are all the caller needs.
      if (exp > 1000000000) break;
    }
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  const int64_t int_digits =
      static_cast<int64_t>(dot == std::string_view::npos ? mant.size() : dot);
  int64_t k = 0;  // index of the first non-zero digit among all digits
  for (char c : mant) {
    if (c == '.') continue;
    if (c != '0') break;
    ++k;
  }
  // For 0.0012 there is one integer digit and three zeros come first, so the result is 1 - 3 - 1 +
  // 0 = -3, matching 1.2e-3. For 1e400 it is 1 - 0 - 1 + 400 = 400.
  return int_digits - k - 1 + exp;
}

}  // namespace

Error DecodeInt(JsonDecodeContext& ctx, const JsonValue& v, int64_t min,
                int64_t max, std::string_view type, int64_t* out) {
  // Null succeeds without touching *out, so the caller must have put the field's current value
  // there beforehand.
  if (v.is_null()) return {};
  if (v.kind() != JsonValue::Kind::kNumber) {
    return ctx.TypeError(v.KindName(), type);
  }
  const std::string& s = v.text();
  int64_t x = 0;
  if (!IsIntegerLiteral(s)) return ctx.TypeError("number " + s, type);
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // Two limits apply: from_chars fails beyond int64_t, and min and max narrow that to the field's
  // type. 300 parses but is refused for an int8 field.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x < min ||
      x > max) {
    return ctx.TypeError("number " + s, type);
  }
  *out = x;
  return {};
}

Error DecodeUint(JsonDecodeContext& ctx, const JsonValue& v, uint64_t max,
                 std::string_view type, uint64_t* out) {
  if (v.is_null()) return {};
  if (v.kind() != JsonValue::Kind::kNumber) {
    return ctx.TypeError(v.KindName(), type);
  }
  const std::string& s = v.text();
  uint64_t x = 0;
  // A sign (even -0) is refused for unsigned fields.
  if (!IsIntegerLiteral(s) || s[0] == '-') {
    return ctx.TypeError("number " + s, type);
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x > max) {
    return ctx.TypeError("number " + s, type);
  }
  *out = x;
  return {};
}

Error DecodeFloat(JsonDecodeContext& ctx, const JsonValue& v, bool is32,
                  double* out) {
  if (v.is_null()) return {};
  const std::string_view type = is32 ? "float32" : "float64";
  if (v.kind() != JsonValue::Kind::kNumber) {
    return ctx.TypeError(v.KindName(), type);
  }
  const std::string& s = v.text();
  const char* b = s.data();
  const char* e = b + s.size();
  std::from_chars_result r;
  double x = 0;
  // Parsing straight to float applies the float range and rounds once. 1e39 is therefore refused
  // for float32, although it would fit a double.
  if (is32) {
    float f = 0;
    r = std::from_chars(b, e, f);
    x = f;
  } else {
    r = std::from_chars(b, e, x);
  }
  // from_chars reports the same error for values too small and too large, so the magnitude
  // decides: 1e-400 gives -400 and becomes zero, while 1e400 gives 400 and falls through to the
  // type error.
  if (r.ec == std::errc::result_out_of_range && DecimalMagnitude(s) < 0) {
    // Underflow rounds to zero without an error, as strconv.ParseFloat.
    *out = s[0] == '-' ? -0.0 : 0.0;
    return {};
  }
  if (r.ec != std::errc() || r.ptr != e) {
    return ctx.TypeError("number " + s, type);
  }
  *out = x;
  return {};
}

Error DecodeBase64(JsonDecodeContext& ctx, const JsonValue& v,
                   std::vector<uint8_t>* out) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (v.kind() != JsonValue::Kind::kString) {
    return ctx.TypeError(v.KindName(), "[]uint8");
  }
  Result<std::string> bytes = Base64StdDecode(v.text());
  // The decoder's own error is returned as it is, without the field path. *out is assigned only
  // after success, so bad base64 leaves the old bytes in place.
  if (!bytes) return bytes.error();
  out->assign(bytes->begin(), bytes->end());
  return {};
}

// The context is unused, so neither error raised here carries the field path. A null or a failure
// leaves *out unchanged.
Error DecodeTime(JsonDecodeContext&, const JsonValue& v, base::Time* out) {
  if (v.is_null()) return {};
  if (v.kind() != JsonValue::Kind::kString) {
    return NewError("Time.UnmarshalJSON: input is not a JSON string");
  }
  Result<base::Time> t = ParseRFC3339(v.text());
  if (!t) return t.error();
  *out = *t;
  return {};
}

Error ParseIntKey(JsonDecodeContext& ctx, const std::string& key, int64_t min,
                  int64_t max, std::string_view type, int64_t* out) {
  int64_t x = 0;
  const char* e = key.data() + key.size();
  std::string_view digits = key;
  // Keys follow looser rules than JSON numbers: a leading plus and leading zeros are accepted, so
  // +5 is 5 and 007 is 7. Just one sign is removed, so +-5 fails the digit check.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string_view::npos;
  // from_chars reads a minus but not a plus, so only the plus is skipped. For an empty key, key[0]
  // is the string's terminating null and ok is already false.
  const char* b = key.data() + (key[0] == '+' ? 1 : 0);
  if (ok) {
    auto r = std::from_chars(b, e, x);
    ok = r.ec == std::errc() && r.ptr == e && x >= min && x <= max;
  }
  if (!ok) return ctx.TypeError("number " + key, type);
  *out = x;
  return {};
}

Error ParseUintKey(JsonDecodeContext& ctx, const std::string& key, uint64_t max,
                   std::string_view type, uint64_t* out) {
  uint64_t x = 0;
  const char* e = key.data() + key.size();
  std::string_view digits = key;
  // A minus is not removed, so it fails the digit check and even -0 is refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  bool ok = !digits.empty() &&
            digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    auto r = std::from_chars(digits.data(), e, x);
    ok = r.ec == std::errc() && r.ptr == e && x <= max;
  }
  if (!ok) return ctx.TypeError("number " + key, type);
  *out = x;
  return {};
}

Result<JsonValue> Unquote(JsonDecodeContext&, const JsonValue& v,
                          std::string_view type) {
  if (v.kind() != JsonValue::Kind::kString) {
    return Fail(
        NewError("json: invalid use of ,string struct tag, trying to unmarshal "
                 "unquoted value into " +
                 std::string(type)));
  }
  const std::string& s = v.text();
  auto invalid = [&] {
    return Fail(NewError(
        "json: invalid use of ,string struct tag, trying to unmarshal " +
        Quote(s) + " into " + std::string(type)));
  };
  // A quoted null becomes a real null, which the caller's decoder treats as usual: it leaves a
  // scalar unchanged and empties an optional. A literal of the wrong kind, such as a quoted true
  // for an integer, passes here and fails in that decoder.
  if (s == "null") return JsonValue();
  if (s == "true") return JsonValue::Bool(true);
  if (s == "false") return JsonValue::Bool(false);
  // ParseJson would skip leading white space, so the first character is checked here to refuse a
  // text such as " 5".
  if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) {
    return invalid();
  }
  Result<JsonValue> inner = ParseJson(s);
  if (!inner || inner->kind() != JsonValue::Kind::kNumber ||
      inner->text().size() != s.size()) {
    return invalid();
  }
  return inner;
}

}  // namespace json_detail
std::optional<std::size_t> FirstJsonValueEnd(std::string_view data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' ||
                   data[i] == '\r')) {
    ++i;
  }
  if (i == n) return std::nullopt;
  char c = data[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < n; ++i) {
      char b = data[i];
      if (in_string) {
        if (b == '\\') {
          // Skips the escaped character, so an escaped quote does not end the string.
          ++i;
        } else if (b == '"') {
          in_string = false;
          // At depth zero the string is itself the value; deeper down it is only part of one.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (b == '"') {
        in_string = true;
      } else if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        // Braces and brackets share one counter and are not matched by kind, so [} counts as
        // complete. Those inside strings are not counted: two spaces followed by {"a":"}"} end at
        // 2 + 9 = 11.
        if (--depth <= 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  // A number or literal runs to the first delimiter.
  while (i < n && data[i] != ' ' && data[i] != '\t' && data[i] != '\n' &&
         data[i] != '\r' && data[i] != ',' && data[i] != ']' &&
         data[i] != '}' && data[i] != '{' && data[i] != '[' && data[i] != '"' &&
         data[i] != ':') {
    ++i;
  }
  // "12 34" gives 2. A number that reaches the end of the data counts as complete there, even if
  // more digits could follow in a stream. A leading delimiter such as a comma gives its own index,
  // which leaves no value text before it.
  return i;
}

}  // namespace base
