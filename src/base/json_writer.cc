/*
 * Appends JSON text to a caller-owned string while tracking the open containers on a stack. Values
 * pass through BeforeValue and keys through BeforeKey, which check that the call is allowed and
 * write the comma and line break due before it; CloseContainer undoes one stack level. The first
 * error is kept and makes later writing calls do nothing, so text already appended may be partial.
 * Raw JSON is scanned once to validate it and again to replay its events into the writer. The
 * encoder gives each value a fresh writer on a shared buffer and cuts the buffer back if that
 * value fails.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace base {
namespace json_detail {

void AppendKeyInt(std::string* out, int64_t v) {
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so 24 bytes always
  // suffice and the result's error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendKeyUint(std::string* out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace json_detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need no escape: printable ASCII except " and \,
// and DEL. HTML-safe mode also escapes < > &.
struct SafeTables {
  // Both tables have 128 entries, so the index must be below 0x80; AppendJsonString tests that
  // before each lookup.
  bool plain[128];
  bool html[128];
  constexpr SafeTables() : plain(), html() {
    for (int c = 0; c < 128; ++c) {
      bool safe = (c >= 0x20 && c != '"' && c != '\\');
      plain[c] = safe;
      html[c] = safe && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTables kSafe;

// Whether eight bytes are all ASCII that needs no escape.
bool PlainWord(uint64_t v, bool html) {
  // A byte from 0x80 up must fail here even though it may be valid text, because the caller has to
  // check its UTF-8 sequence and look for U+2028 and U+2029.
  if ((v & 0x8080808080808080ULL) != 0 || json_detail::HasStringSpecial(v)) {
    return false;
  }
  // XOR with a repeated byte turns each match into zero: 0x3C is '<', 0x3E is '>' and 0x26 is '&'.
  // The three masks are joined so that one comparison decides.
  return !html || (json_detail::HasZeroByte(v ^ 0x3C3C3C3C3C3C3C3CULL) |
                   json_detail::HasZeroByte(v ^ 0x3E3E3E3E3E3E3E3EULL) |
                   json_detail::HasZeroByte(v ^ 0x2626262626262626ULL)) == 0;
}

void AppendEscapedAscii(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out->append(esc, 6);
    }
  }
}

// Lays out shortest digits from to_chars' scientific form the way Go's
// encoder does: fixed for 1e-6 <= |x| < 1e21, else d.ddde-7 / d.ddde+21.
void LayOutFloat(std::string* out, const char* sci, const char* sci_end,
                 bool exponent_form) {
  // Splits the text into sign, digits without the point, and exponent, then places the point anew.
  // "-1.2345e+03" gives a minus sign, digits "12345" and exp10 = 3, and in fixed form comes out as
  // -1234.5.
  std::string_view s(sci, sci_end - sci);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  std::size_t e_pos = s.find('e');
  std::string_view mant = s.substr(0, e_pos);
  int exp10 = 0;
  {
    std::string_view es = s.substr(e_pos + 1);
    bool eneg = es[0] == '-';
    // The sign is cut off and applied by hand because std::from_chars does not accept a leading
    // '+'. Leading zeros are harmless: "-07" gives 7, then -7.
    es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    if (eneg) exp10 = -exp10;
  }
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (neg) out->push_back('-');
  if (exponent_form) {
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      // With a std::string argument the 1 is a start position, not a count: this appends
      // everything after the first digit, so digits "15" become "1.5".
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp10 < 0 ? '-' : '+');
    int a = exp10 < 0 ? -exp10 : exp10;
    // Go keeps two exponent digits for positive exponents and drops the
    // leading zero of a negative one.
    if (a < 10 && exp10 >= 0) out->push_back('0');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a);
    out->append(buf, r.ptr);
    return;
  }
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    // Example: 0.00012 arrives as "1.2e-04", so point is -3 and the output is "0.", three zeros
    // and "12".
    out->append("0.");
    out->append(static_cast<std::size_t>(-point), '0');
    out->append(digits);
  } else if (point >= n) {
    // Example: 1500 arrives as "1.5e+03", so n is 2, point is 4 and two zeros are added. When
    // point equals n, none are.
    out->append(digits);
    out->append(static_cast<std::size_t>(point - n), '0');
  } else {
    out->append(digits, 0, static_cast<std::size_t>(point));
    out->push_back('.');
    out->append(digits, static_cast<std::size_t>(point));
  }
}

bool IsValidNumberText(std::string_view s) {
  struct Sink : json_detail::ScanIgnore {
    void Number(std::string_view) { numbers++; }
    int numbers = 0;
  } sink;
  // front() and back() below need at least one character. The spaces must be refused separately
  // because the scanner accepts white space around a value.
  if (s.empty()) return false;
  // A number with no surrounding space and nothing else.
  if (json_detail::IsJsonSpace(static_cast<unsigned char>(s.front())) ||
      json_detail::IsJsonSpace(static_cast<unsigned char>(s.back()))) {
    return false;
  }
  json_detail::ScanError err;
  if (!json_detail::ScanJson(s, sink, json_detail::EofKind::kBuffer, &err)) {
    return false;
  }
  // Counting is not enough: "[1]" also reports exactly one number, so the first character must
  // itself begin a number.
  return sink.numbers == 1 && (s[0] == '-' || (s[0] >= '0' && s[0] <= '9'));
}

bool ValidateJson(std::string_view src, json_detail::ScanError* err) {
  json_detail::ScanIgnore nop;
  return json_detail::ScanJson(src, nop, json_detail::EofKind::kBuffer, err);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s, JsonEscape escape) {
  const bool* safe = escape == JsonEscape::kHtmlSafe ? kSafe.html : kSafe.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out->push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const bool html = escape == JsonEscape::kHtmlSafe;
  // At the start and after an escaped byte, step over eight plain ASCII
  // bytes at a time while none needs a look.
  bool skim = true;
  while (i < n) {
    if (skim) {
      while (i + 8 <= n && PlainWord(json_detail::LoadWord(p + i), html)) {
        i += 8;
      }
      // Cleared once a word fails, so the bytes up to the next escape are tested singly instead of
      // reloading an overlapping word at each step.
      skim = false;
      if (i >= n) break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (safe[c]) {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      AppendEscapedAscii(out, c);
      start = ++i;
      skim = true;
      continue;
    }
    // A length of 3 also guarantees that the two bytes after c exist, which the U+2028 test below
    // relies on.
    const std::size_t len = utf8::ValidSeqLen(s, i);
    if (len == 0) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      // Only the one bad byte is replaced and skipped; decoding resumes at the very next byte, so
      // a valid character right after it is kept.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
        (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out->append(s.data() + start, i - start);
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  // Flushes the last pending run, which is the whole input when nothing was escaped.
  out->append(s.data() + start, n - start);
  out->push_back('"');
}

namespace {

// Go's float encoding at the value's own precision: exponent form outside
// [lo, hi), where the bounds are 1e-6 and 1e21 written in that precision.
template <typename F>
void AppendGoFloat(std::string* out, F v, F lo, F hi) {
  // Zero lies below lo and would otherwise get the exponent form. Negative zero also compares
  // equal to 0, so its sign has to be read with signbit.
  if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return;
  }
  const F a = std::fabs(v);
  char buf[64];
  // The type F decides the digits: 0.1f gives "1e-01", whereas the same value widened to double
  // would give 0.10000000149011612.
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // The lower bound is inclusive and the upper one exclusive: 1e-6 prints as 0.000001, while 1e21
  // prints as 1e+21.
  LayOutFloat(out, buf, r.ptr, a < lo || a >= hi);
}

}  // namespace

void AppendJsonFloat(std::string* out, double v) {
  AppendGoFloat(out, v, 1e-6, 1e21);
}

// The bounds must be float as well. 1e-6f is slightly less than the double 1e-6, so against a
// double bound it would wrongly take the exponent form.
void AppendJsonFloat32(std::string* out, float v) {
  AppendGoFloat(out, v, 1e-6f, 1e21f);
}

// --- JsonWriter ---

JsonWriter::JsonWriter(std::string* out, JsonOptions options)
    : out_(out), options_(options) {}

void JsonWriter::SetError(Error err) {
  // Later errors are dropped, since they are often just consequences of the first.
  if (error_.ok()) error_ = std::move(err);
}

// Leaves the output untouched: a caller that wants a line feed between two values has to append
// it.
void JsonWriter::ResetValue() {
  stack_.clear();
  wrote_top_ = false;
}

// Does nothing in compact mode, so callers need not test the layout. At depth 2 with an indent of
// two spaces it writes a line feed, the prefix and four spaces.
void JsonWriter::Newline(std::size_t depth) {
  if (!options_.indented) return;
  out_->push_back('\n');
  out_->append(options_.prefix);
  for (std::size_t k = 0; k < depth; ++k) out_->append(options_.indent);
}

// Changes state as well as checking it, so call it exactly once per value and after any test that
// can still reject the value. When it returns false, the caller must write nothing.
bool JsonWriter::BeforeValue() {
  if (!error_.ok()) return false;
  if (stack_.empty()) {
    if (wrote_top_) {
      SetError(NewError("json: writer misuse: second top-level value"));
      return false;
    }
    // Set when the value begins, not when it ends; complete() therefore also requires an empty
    // stack.
    wrote_top_ = true;
    return true;
  }
  Level& top = stack_.back();
  if (top.kind == '{') {
    if (!top.want_value) {
      SetError(NewError("json: writer misuse: object member without a key"));
      return false;
    }
    // The comma and line break of a member were written before its key, so its value only uses up
    // the pending flag.
    top.want_value = false;
    return true;
  }
  // For [1,2] the first element finds has_items false and writes no comma; the second finds it
  // true and does.
  if (top.has_items) out_->push_back(',');
  top.has_items = true;
  Newline(stack_.size());
  return true;
}

bool JsonWriter::BeforeKey() {
  if (!error_.ok()) return false;
  // The empty test must come first because back() needs an element. A pending value also refuses
  // the key, so two keys in a row are an error.
  if (stack_.empty() || stack_.back().kind != '{' || stack_.back().want_value) {
    SetError(NewError("json: writer misuse: key outside an object"));
    return false;
  }
  Level& top = stack_.back();
  if (top.has_items) out_->push_back(',');
  top.has_items = true;
  top.want_value = true;
  Newline(stack_.size());
  return true;
}

void JsonWriter::Key(std::string_view key) {
  if (!BeforeKey()) return;
  AppendJsonString(out_, key, options_.escape);
  out_->push_back(':');
  if (options_.indented) out_->push_back(' ');
}

void JsonWriter::BeginObject() {
  if (!BeforeValue()) return;
  out_->push_back('{');
  // Pushed only after BeforeValue, which must see the parent container: the separator and
  // indentation belong to the parent's level.
  stack_.push_back({'{', false, false});
}

void JsonWriter::BeginArray() {
  if (!BeforeValue()) return;
  out_->push_back('[');
  stack_.push_back({'[', false, false});
}

void JsonWriter::CloseContainer(char kind) {
  if (!error_.ok()) return;
  // A pending value blocks the close too, so an object cannot end right after a key.
  if (stack_.empty() || stack_.back().kind != kind ||
      stack_.back().want_value) {
    SetError(NewError("json: writer misuse: unbalanced end of container"));
    return;
  }
  // Read before the pop destroys the level. After the pop the stack size is the parent's depth,
  // which lines the bracket up with the line that opened it; an empty container skips the break
  // and stays {} or [].
  const bool has_items = stack_.back().has_items;
  stack_.pop_back();
  if (has_items) Newline(stack_.size());
  out_->push_back(kind == '{' ? '}' : ']');
}

void JsonWriter::EndObject() { CloseContainer('{'); }
void JsonWriter::EndArray() { CloseContainer('['); }

void JsonWriter::Null() {
  if (BeforeValue()) out_->append("null");
}

void JsonWriter::Bool(bool v) {
  if (BeforeValue()) out_->append(v ? "true" : "false");
}

void JsonWriter::Int(int64_t v) {
  if (!BeforeValue()) return;
  json_detail::AppendKeyInt(out_, v);
}

void JsonWriter::Uint(uint64_t v) {
  if (!BeforeValue()) return;
  json_detail::AppendKeyUint(out_, v);
}

void JsonWriter::QuotedInt(int64_t v) {
  if (!BeforeValue()) return;
  // Digits and a minus sign never need escaping, so the quotes are written directly around the
  // text.
  out_->push_back('"');
  json_detail::AppendKeyInt(out_, v);
  out_->push_back('"');
}

void JsonWriter::QuotedUint(uint64_t v) {
  if (!BeforeValue()) return;
  out_->push_back('"');
  json_detail::AppendKeyUint(out_, v);
  out_->push_back('"');
}

namespace {

// Go's encoder refuses NaN and the infinities (a float widens to double
// exactly, so one check serves both widths).
Error UnsupportedFloat(double v) {
  // An empty Error means the value can be written; the callers test the result as a condition.
  if (!std::isnan(v) && !std::isinf(v)) return {};
  return NewError(std::string("json: unsupported value: ") +
                  (std::isnan(v) ? "NaN"
                   : v > 0       ? "+Inf"
                                 : "-Inf"));
}

}  // namespace

// The value is tested before BeforeValue so that a refused NaN or infinity leaves no stray comma
// and no used-up key.
void JsonWriter::Float(double v) {
  if (!error_.ok()) return;
  if (Error err = UnsupportedFloat(v)) {
    SetError(std::move(err));
    return;
  }
  if (BeforeValue()) AppendJsonFloat(out_, v);
}

void JsonWriter::Float32(float v) {
  if (!error_.ok()) return;
  if (Error err = UnsupportedFloat(v)) {
    SetError(std::move(err));
    return;
  }
  // Passes the float itself, not the widened value used for the check, to get the shortest 32-bit
  // digits.
  if (BeforeValue()) AppendJsonFloat32(out_, v);
}

void JsonWriter::String(std::string_view v) {
  if (BeforeValue()) AppendJsonString(out_, v, options_.escape);
}

void JsonWriter::Bytes(std::span<const uint8_t> v) {
  if (!BeforeValue()) return;
  out_->push_back('"');
  // The base64 alphabet, with '+', '/' and '=', holds nothing that JSON or HTML-safe mode escapes,
  // so the text can skip AppendJsonString.
  AppendBase64Std(*out_, AsChars(v));
  out_->push_back('"');
}

void JsonWriter::Number(std::string_view text) {
  if (!error_.ok()) return;
  if (text.empty()) text = "0";
  // Text such as "01" fails: the scanner ends the number after the 0 and then finds a stray 1.
  if (!IsValidNumberText(text)) {
    SetError(NewError("json: invalid number literal " + Quote(text)));
    return;
  }
  if (BeforeValue()) out_->append(text);
}

void JsonWriter::Time(const base::Time& t) {
  if (!error_.ok()) return;
  // Tested before anything is written, because the RFC 3339 form has room for exactly four year
  // digits.
  const int64_t year = t.Year();
  if (year < 0 || year > 9999) {
    SetError(NewError("Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  if (!BeforeValue()) return;
  out_->push_back('"');
  out_->append(t.FormatRFC3339Nano());
  out_->push_back('"');
}

// Feeds a scanned raw JSON value into the writer, so raw text gets the
// writer's layout (compact or indented) and escaping.
struct JsonRawEmitter {
  JsonWriter& w;
  void BeginObject() { w.BeginObject(); }
  void EndObject() { w.EndObject(); }
  void BeginArray() { w.BeginArray(); }
  void EndArray() { w.EndArray(); }
  void Key(std::string_view tok) { w.RawStringToken(tok, true); }
  void String(std::string_view tok) { w.RawStringToken(tok, false); }
  void Number(std::string_view text) {
    // The scanner has already checked this text, so it is appended directly; JsonWriter::Number
    // would scan it a second time.
    if (w.BeforeValue()) w.out_->append(text);
  }
  void Literal(std::string_view text) {
    if (w.BeforeValue()) w.out_->append(text);
  }
};

void JsonWriter::RawStringToken(std::string_view token, bool is_key) {
  if (!error_.ok()) return;
  if (is_key ? !BeforeKey() : !BeforeValue()) return;
  if (options_.escape == JsonEscape::kPlain) {
    // The token still carries its quotes and escapes, so it is copied as it stands;
    // AppendJsonString would escape its backslashes again.
    out_->append(token);
  } else {
    // Go's compact with escaping: < > & and raw U+2028/U+2029 only; the
    // rest (invalid UTF-8 included) passes unchanged.
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    std::size_t start = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
      const unsigned char c = p[i];
      if (c == '<' || c == '>' || c == '&') {
        out_->append(token.data() + start, i - start);
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_->append(esc, 6);
        start = i + 1;
      } else if (c == 0xE2 && i + 2 < token.size() && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out_->append(token.data() + start, i - start);
        out_->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        // Together with the loop's own increment this steps over all three bytes of the character.
        i += 2;
        start = i + 1;
      }
    }
    out_->append(token.data() + start, token.size() - start);
  }
  // Raw keys bypass Key(), so the colon and the optional space have to be added here.
  if (is_key) {
    out_->push_back(':');
    if (options_.indented) out_->push_back(' ');
  }
}

void JsonWriter::Raw(std::string_view json) {
  if (!error_.ok()) return;
  if (json.empty()) {
    Null();
    return;
  }
  // Validate first so a bad raw value writes nothing and gets Go's text.
  json_detail::ScanError err;
  if (!ValidateJson(json, &err)) {
    SetError(
        NewError("json: error calling MarshalJSON for type json.RawMessage: " +
                 err.message));
    return;
  }
  // The events go through the same checks as direct calls, so a raw value inside an open array or
  // object gets the right comma and depth. In compact mode { "a" : 1 } becomes {"a":1}.
  JsonRawEmitter emit{*this};
  // The result can be ignored because the same text has just passed the same scan.
  json_detail::ScanJson(json, emit, json_detail::EofKind::kBuffer, &err);
}

void JsonWriter::RawCompact(std::string_view json) {
  // The direct copy is right only when this writer is compact and HTML-safe, the form the text is
  // promised to have. Nothing below checks that promise.
  if (json.empty() || options_.indented ||
      options_.escape != JsonEscape::kHtmlSafe) {
    Raw(json);
    return;
  }
  if (!BeforeValue()) return;
  // One allocation of the final size: a large answer grown by doubling
  // touches twice its size in fresh pages.
  if (out_->capacity() - out_->size() < json.size()) {
    out_->reserve(out_->size() + json.size() + 256);
  }
  out_->append(json);
}

// --- whole values and streams ---

Result<std::string> MarshalJsonWith(const std::function<void(JsonWriter&)>& fn,
                                    JsonOptions options) {
  std::string out;
  JsonWriter w(&out, options);
  fn(w);
  // The kept error is tested before completeness, since a failed write usually leaves the value
  // incomplete and the first cause is the more useful message.
  if (!w.ok()) return Fail(w.error());
  if (!w.complete()) return Fail(NewError("json: incomplete value"));
  return out;
}

JsonEncoder::JsonEncoder(Sink sink, JsonOptions options,
                         std::size_t flush_bytes)
    : sink_(std::move(sink)), options_(options), flush_bytes_(flush_bytes) {}

JsonEncoder::~JsonEncoder() { (void)Flush(); }

Error JsonEncoder::EncodeWith(const std::function<void(JsonWriter&)>& fn) {
  if (!sink_error_.ok()) return sink_error_;
  // Marks where this value starts. If 10 bytes were buffered and the value fails after 7 more, the
  // buffer returns to 10 and earlier values survive.
  const std::size_t mark = buf_.size();
  // A new writer per value keeps one value's error from blocking the next.
  JsonWriter w(&buf_, options_);
  fn(w);
  Error err = w.error();
  if (err.ok() && !w.complete()) err = NewError("json: incomplete value");
  if (!err.ok()) {
    buf_.resize(mark);  // a failed value writes nothing
    return err;
  }
  buf_.push_back('\n');
  // Tested only after a whole value and its line feed, so the threshold never splits a line
  // between two sink calls; one large value can take the buffer well past it.
  if (buf_.size() >= flush_bytes_) return Flush();
  return {};
}

Error JsonEncoder::Flush() {
  if (!sink_error_.ok()) return sink_error_;
  if (buf_.empty()) return {};
  sink_error_ = sink_(buf_);
  // Cleared even when the sink failed: the data is not kept for a retry, and the stored error
  // stops further encoding.
  buf_.clear();
  return sink_error_;
}

namespace {

// Validates src, then rewrites it through a writer with the given layout and
// escaping; invalid JSON gets Go's syntax error text.
Result<std::string> ReformatJson(std::string_view src, JsonOptions options) {
  std::string out;
  JsonWriter w(&out, options);
  json_detail::ScanError err;
  // Checked before the writer sees any event, so a syntax error is reported with the scanner's
  // text alone.
  if (!ValidateJson(src, &err)) {
    return Fail(NewError(err.message));
  }
  JsonRawEmitter emit{w};
  json_detail::ScanJson(src, emit, json_detail::EofKind::kBuffer, &err);
  if (!w.ok()) return Fail(w.error());
  return out;
}

}  // namespace

Result<std::string> CompactJson(std::string_view src, JsonEscape escape) {
  return ReformatJson(src, JsonOptions{escape, false, "", ""});
}

Result<std::string> IndentJson(std::string_view src, std::string_view prefix,
                               std::string_view indent) {
  // The prefix follows each line feed, so the first line has none: [1] with prefix ">" and a
  // two-space indent gives the lines "[", ">  1" and ">]".
  return ReformatJson(src,
                      JsonOptions{JsonEscape::kPlain, true, prefix, indent});
}

}  // namespace base
