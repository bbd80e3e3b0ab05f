/*
 * Escapes and unescapes URL parts byte by byte. The public escapers differ only in the Part they
 * pass to Escape, which asks Keep whether a byte may stand bare; the decoders share Unescape and
 * differ only in how they read '+'. RedactURLPassword finds the password by its delimiters and
 * decodes nothing, so it also handles URLs with bad escapes.
 */
#include "base/urlescape.h"

#include "base/encoding.h"
#include "base/gofmt.h"

namespace base {
namespace {

enum class Part { kSegment, kPath, kQuery, kUserInfo };

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

// Which reserved characters a part may carry bare; everything else that is
// not unreserved (every byte >= 0x80 included) is escaped.
bool Keep(unsigned char c, Part part) {
  if (Unreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case '=':
      // In a query '+' means a space, so a literal one must go out as "%2B" or QueryUnescape would
      // return a space; '&' and '=' separate keys and values there.
      return part != Part::kQuery;
    case ':':
    case '@':
      return part == Part::kSegment || part == Part::kPath;
    case ',':
    case ';':
      return part == Part::kPath || part == Part::kUserInfo;
    case '/':
      return part == Part::kPath;
    default:
      return false;
  }
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: 0xC3 then splits into the indexes 12 and 3, giving "%C3", where a
  // signed char would shift to a negative index.
  for (unsigned char c : s) {
    if (Keep(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as -1, so "a%4" fails with lo at -1, and substr clips the
      // quoted text to "%4".
      int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(NewError("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += plus_is_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Part::kSegment); }
std::string EscapePath(std::string_view s) { return Escape(s, Part::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQuery); }
std::string UserInfoEscape(std::string_view s) {
  return Escape(s, Part::kUserInfo);
}

Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, true);
}

std::string RedactURLPassword(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  std::string_view authority = url.substr(
      auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                     : auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace base
