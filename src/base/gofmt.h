// Go fmt and strconv quoting rules, byte for byte.
//
// %q is strconv.Quote; %v and %#v of plain values and records are built from
// the small helpers below, so every package renders them the same way. Widths
// count runes, never display columns (fmt's own {:6} pads by display width).
#ifndef TESSARINE_BASE_GOFMT_H_
#define TESSARINE_BASE_GOFMT_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

class Time;

// ---- %q ------------------------------------------------------------------

// strconv.Quote (= %q of a string): short escapes \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes, DEL and each invalid byte, printable runes
// raw, other runes as \uNNNN / \UNNNNNNNN (lowercase hex).
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// strconv.QuoteToASCII (%+q): like Quote, but every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune (%q of a rune): 'x', '\n', '\u00a0'; invalid -> '�'.
std::string QuoteRune(char32_t r);
// %q of a list of strings: ["a" "b c"]; an empty or nil list -> [].
std::string QuoteList(std::span<const std::string> items);
std::string QuoteList(std::span<const std::string_view> items);

// ---- %v ------------------------------------------------------------------

// %v of a float64 (strconv 'g' with shortest digits): exponent form when the
// decimal exponent is < -4 or >= 6, with at least two exponent digits
// (1e+06, 1e-05, 123456.7, 50). NaN -> "NaN", infinities -> "+Inf" / "-Inf".
std::string FormatFloatV(double v);
// strconv.FormatFloat(v, 'g', -1, 64) is the same text.
inline std::string FormatFloatG(double v) { return FormatFloatV(v); }
// %v of an error: its text, or "<nil>" for nil.
std::string FormatErrorV(const Error& err);
// %s of an error: "%!s(<nil>)" for nil. %w likewise "%!w(<nil>)".
std::string FormatErrorS(const Error& err);
std::string FormatErrorW(const Error& err);
// %v of a list whose elements are already %v-formatted: [a b c]; [] if empty.
std::string FormatListV(std::span<const std::string> items);
// %v of a map whose (key, value) pairs are already %v-formatted. Keys are
// sorted bytewise here: map[a:[x <nil>] b:1.5]. Go sorts numeric keys by
// value: pass such keys pre-sorted with `sorted` = true.
std::string FormatMapV(std::vector<std::pair<std::string, std::string>> kv,
                       bool sorted = false);
// %v of the file-system id record {[w0 w1]} (signed words).
std::string FormatFsidV(int32_t w0, int32_t w1);

// %U: U+0067 (at least 4 upper-case hex digits). %#U: U+0067 'g' for a
// printable rune, U+0085 for others.
std::string FormatU(char32_t r);
std::string FormatSharpU(char32_t r);

// ---- width and precision in runes ------------------------------------------

// %-Ns: s padded on the right with spaces to `width` runes.
std::string PadRight(std::string_view s, size_t width);
// %Ns: padded on the left.
std::string PadLeft(std::string_view s, size_t width);
// %.Ns: the first n runes (invalid bytes count as one rune each).
std::string_view TruncateRunes(std::string_view s, size_t n);

// ---- %#v of plain records
// ----------------------------------------------------

// Field values in Go syntax.
std::string GoSyntaxUint(uint64_t v);            // 0x18, 0x0
std::string GoSyntaxInt(int64_t v);              // -3
std::string GoSyntaxString(std::string_view s);  // "a\n" (= Quote)
std::string GoSyntaxBool(bool b);                // true
// [2]uint8{0x1, 0xff}
std::string GoSyntaxByteArray(std::span<const uint8_t> bytes);
// []uint8{0x1}; nullopt -> []uint8(nil); empty -> []uint8{}
std::string GoSyntaxByteSlice(const std::optional<std::vector<uint8_t>>& b);
// []string{"a", "b"}; nullopt -> []string(nil); empty -> []string{}
std::string GoSyntaxStringSlice(
    const std::optional<std::vector<std::string>>& v);

// Builds `pkg.Type{Name:value, Name:value}` from pre-rendered values, and the
// %+v form `{Name:value Name:value}` from %v-rendered values.
class GoSyntaxRecord {
 public:
  explicit GoSyntaxRecord(std::string type_name);
  GoSyntaxRecord& Field(std::string_view name, std::string_view value);
  std::string str() const { return out_ + "}"; }

 private:
  std::string out_;
  bool first_ = true;
};
// {Magic:ABCD Version:2}
std::string PlusVRecord(
    std::span<const std::pair<std::string_view, std::string>> fields);

// ---- Sprint / Sprintln
// -------------------------------------------------------

// One operand of Sprint/Sprintln: its %v text and whether it is a string
// (Sprint puts a space between two operands only when neither is a string).
struct PrintArg {
  std::string text;
  bool is_string;

  PrintArg(const char* s) : text(s), is_string(true) {}
  PrintArg(std::string_view s) : text(s), is_string(true) {}
  PrintArg(const std::string& s) : text(s), is_string(true) {}
  PrintArg(bool b) : text(b ? "true" : "false"), is_string(false) {}
  PrintArg(const Error& e) : text(FormatErrorV(e)), is_string(false) {}
  PrintArg(double d) : text(FormatFloatV(d)), is_string(false) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) PrintArg(I v)
      : text(std::to_string(v)), is_string(false) {}
  // A pre-formatted non-string operand (a list, a record...).
  static PrintArg Value(std::string text) {
    PrintArg a{std::string_view{}};
    a.text = std::move(text);
    a.is_string = false;
    return a;
  }
};

std::string SprintArgs(std::span<const PrintArg> args);
std::string SprintlnArgs(std::span<const PrintArg> args);

// fmt.Sprint("a", "b", 1, 2, "c", 3.5, true, false) -> "ab1 2c3.5 true false"
template <typename... A>
std::string Sprint(const A&... a) {
  const PrintArg args[] = {PrintArg(a)..., PrintArg("")};
  return SprintArgs(std::span<const PrintArg>(args, sizeof...(A)));
}
// fmt.Sprintln("a", 1, "b") -> "a 1 b\n"
template <typename... A>
std::string Sprintln(const A&... a) {
  const PrintArg args[] = {PrintArg(a)..., PrintArg("")};
  return SprintlnArgs(std::span<const PrintArg>(args, sizeof...(A)));
}

// ---- log line headers
// --------------------------------------------------------

// The flags of Go's log package.
enum LogFlags : int {
  kLogDate = 1,          // 2009/01/23
  kLogTime = 2,          // 01:23:23
  kLogMicroseconds = 4,  // 01:23:23.123123 (implies the time)
  kLogLongFile = 8,      // /a/b/c/d.go:23
  kLogShortFile = 16,    // d.go:23 (wins over kLogLongFile)
  kLogUTC = 32,          // date and time in UTC
  kLogMsgPrefix = 64,    // prefix after the header, before the message
  kLogStdFlags = kLogDate | kLogTime,
};

// One whole log line as Go's log.Logger writes it: prefix, header ("2006/01/02
// 15:04:05.000000 file.cc:123: "), message, and one LF unless the message
// already ends with one. `t` is the time in the offset to show (local time);
// with kLogUTC it is converted to UTC.
std::string FormatLogLine(std::string_view prefix, int flags, const Time& t,
                          std::string_view file, int line,
                          std::string_view message);

}  // namespace base

#endif  // TESSARINE_BASE_GOFMT_H_
