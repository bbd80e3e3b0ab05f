/*
 * Renders values as the text Go's fmt, strconv and log packages give them. The quoting functions
 * meet in AppendQuoted, which walks the UTF-8 and hands valid runes to AppendEscapedRune. List,
 * map, record and Sprint helpers mostly join pieces the caller has already rendered, so the right
 * form of each piece is the caller's choice. The functions keep no state between calls; only a
 * GoSyntaxRecord builds up its text over several.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <cstdio>

#include "base/gotime.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros: 0xA0 in 4 digits gives 00a0.
// Higher bits are dropped, so callers pick the width from the rune's range.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
  }
}

// strconv.appendEscapedRune for a valid or invalid rune value.
void AppendEscapedRune(std::string& out, char32_t r, char quote,
                       bool ascii_only) {
  // Only the quote in use is escaped: a ' stays raw inside Quote, and a " inside QuoteRune.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // In ASCII mode a printable rune from 0x80 up falls through to the numeric escapes below.
  if (ascii_only) {
    if (r < 0x80 && unicode::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (unicode::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  // Must come before the width is chosen: a value above the Unicode range becomes U+FFFD and so
  // gets four digits, not eight.
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendEscapedRune(out, c, '"', ascii_only);
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // A valid rune from 0x80 up takes at least two bytes, so size 1 here can only mean a decoding
    // error. A properly encoded U+FFFD has size 3 and goes on as a rune.
    if (d.size == 1) {  // an invalid byte is shown as itself
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

// One body for both overloads, since a span of strings does not convert to a span of string_views.
template <typename S>
std::string QuoteListImpl(std::span<const S> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendQuote(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) {
  AppendQuoted(out, s, false);
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, true);
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replaced before the printable test, so the replacement rune comes out raw. AppendEscapedRune's
  // own replacement comes after that test and would give an escape.
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

std::string QuoteList(std::span<const std::string> items) {
  return QuoteListImpl(items);
}
std::string QuoteList(std::span<const std::string_view> items) {
  return QuoteListImpl(items);
}

// Go's %v of a float64 is strconv's 'g' with shortest digits.
std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, 64); }

// This and the next two differ only for nil: %v has a plain form for it, while %s and %w show it
// as a mismatched operand.
std::string FormatErrorV(const Error& err) {
  return err ? err.Message() : "<nil>";
}
std::string FormatErrorS(const Error& err) {
  return err ? err.Message() : "%!s(<nil>)";
}
std::string FormatErrorW(const Error& err) {
  return err ? err.Message() : "%!w(<nil>)";
}

std::string FormatListV(std::span<const std::string> items) {
  return "[" + Join(items, " ") + "]";
}

// Takes the pairs by value, so sorting leaves the caller's order alone. The comparison is by
// bytes, which puts "10" before "9"; equal keys keep their given order.
std::string FormatMapV(std::vector<std::pair<std::string, std::string>> kv,
                       bool sorted) {
  if (!sorted) {
    std::stable_sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
      return a.first.compare(b.first) < 0;
    });
  }
  std::string out = "map[";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += kv[i].first;
    out.push_back(':');
    out += kv[i].second;
  }
  out.push_back(']');
  return out;
}

std::string FormatFsidV(int32_t w0, int32_t w1) {
  return "{[" + std::to_string(w0) + " " + std::to_string(w1) + "]}";
}

std::string FormatU(char32_t r) {
  char buf[24];
  // Four digits is a minimum, so U+1F600 keeps its five. The longest result, 2 characters plus 8
  // digits and the terminator, fits the buffer.
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

std::string FormatSharpU(char32_t r) {
  std::string out = FormatU(r);
  // The range is checked first, so a value beyond the last rune is shown by number alone.
  if (r <= utf8::kMaxRune && unicode::IsPrint(r)) {
    out += " '";
    utf8::AppendRune(out, r);
    out.push_back('\'');
  }
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = utf8::RuneCount(s);
  // Text already wide enough is returned whole, never cut; without the test the unsigned
  // subtraction would wrap. "é" padded to 3 gets two spaces, although it has two bytes.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = utf8::RuneCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

// Returns a view into `s`, valid only as long as its storage. Cuts fall between runes: 2 runes of
// "héllo" are 3 bytes. A larger `n` than there are runes gives all of `s`.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    i += static_cast<size_t>(utf8::DecodeRune(s.substr(i)).size);
    --n;
  }
  return s.substr(0, i);
}

std::string GoSyntaxUint(uint64_t v) {
  char buf[24];
  // The prefix is written out because %#llx would drop it for zero, which must give 0x0.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string GoSyntaxInt(int64_t v) { return std::to_string(v); }
std::string GoSyntaxString(std::string_view s) { return Quote(s); }
std::string GoSyntaxBool(bool b) { return b ? "true" : "false"; }

namespace {

void AppendByteList(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('{');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += GoSyntaxUint(bytes[i]);
  }
  out.push_back('}');
}

}  // namespace

std::string GoSyntaxByteArray(std::span<const uint8_t> bytes) {
  std::string out = "[" + std::to_string(bytes.size()) + "]uint8";
  AppendByteList(out, bytes);
  return out;
}

std::string GoSyntaxByteSlice(const std::optional<std::vector<uint8_t>>& b) {
  if (!b) return "[]uint8(nil)";
  std::string out = "[]uint8";
  AppendByteList(out, *b);
  return out;
}

std::string GoSyntaxStringSlice(
    const std::optional<std::vector<std::string>>& v) {
  if (!v) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ", ";
    AppendQuote(out, (*v)[i]);
  }
  out.push_back('}');
  return out;
}

// The closing brace is never stored: str() adds it to a copy, so fields can still be added after a
// call to str().
GoSyntaxRecord::GoSyntaxRecord(std::string type_name)
    : out_(std::move(type_name)) {
  out_.push_back('{');
}

// The value goes in as it is, so a string must first pass through GoSyntaxString to get its
// quotes.
GoSyntaxRecord& GoSyntaxRecord::Field(std::string_view name,
                                      std::string_view value) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += name;
  out_.push_back(':');
  out_ += value;
  return *this;
}

std::string PlusVRecord(
    std::span<const std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fields[i].first;
    out.push_back(':');
    out += fields[i].second;
  }
  out.push_back('}');
  return out;
}

std::string SprintArgs(std::span<const PrintArg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // For "a", 1, 2, "c" only the 2 has a non-string on both sides of the gap before it, which
    // gives "a1 2c".
    if (i > 0 && !args[i].is_string && !prev_string) out.push_back(' ');
    out += args[i].text;
    prev_string = args[i].is_string;
  }
  return out;
}

// Unlike SprintArgs, separates operands whatever their kind; with none the result is a lone
// newline.
std::string SprintlnArgs(std::span<const PrintArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i].text;
  }
  out.push_back('\n');
  return out;
}

namespace {

// The width is a minimum: month 3 becomes 03, while a five-digit year is kept whole.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

}  // namespace

std::string FormatLogLine(std::string_view prefix, int flags, const Time& t0,
                          std::string_view file, int line,
                          std::string_view message) {
  std::string out;
  out.reserve(prefix.size() + 40 + message.size());
  // The prefix is written once, either here or just before the message, depending on
  // kLogMsgPrefix.
  if (!(flags & kLogMsgPrefix)) out += prefix;
  if (flags & (kLogDate | kLogTime | kLogMicroseconds)) {
    // Converted once for both parts, so that near midnight the date and the time belong to the
    // same offset. kLogUTC alone prints nothing.
    Time t = (flags & kLogUTC) ? t0.UTC() : t0;
    if (flags & kLogDate) {
      AppendPadded(out, t.Year(), 4);
      out.push_back('/');
      AppendPadded(out, t.Month(), 2);
      out.push_back('/');
      AppendPadded(out, t.Day(), 2);
      out.push_back(' ');
    }
    if (flags & (kLogTime | kLogMicroseconds)) {
      AppendPadded(out, t.Hour(), 2);
      out.push_back(':');
      AppendPadded(out, t.Minute(), 2);
      out.push_back(':');
      AppendPadded(out, t.Second(), 2);
      if (flags & kLogMicroseconds) {
        out.push_back('.');
        // Truncates rather than rounds: 999999999 ns gives 999999, so the fraction never spills
        // into a seventh digit.
        AppendPadded(out, t.Nanosecond() / 1000, 6);
      }
      out.push_back(' ');
    }
  }
  if (flags & (kLogShortFile | kLogLongFile)) {
    if (flags & kLogShortFile) {
      // Scans back for the last slash, turning /a/b/d.go into d.go. Index 0 is not looked at, so
      // /d.go keeps its slash, and an empty name ends the loop at once.
      for (size_t i = file.size(); i-- > 1;) {
        if (file[i] == '/') {
          file = file.substr(i + 1);
          break;
        }
      }
    }
    out += file;
    out.push_back(':');
    out += std::to_string(line);
    out += ": ";
  }
  if (flags & kLogMsgPrefix) out += prefix;
  out += message;
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace base
