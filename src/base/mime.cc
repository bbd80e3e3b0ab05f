/*
 * Builds media-type and disposition header values, and escapes text for HTML. FormatMediaType
 * checks the type and the parameter names as tokens, then chooses one of three spellings for a
 * value: percent-encoded, bare or quoted. AttachmentDisposition calls it with a fixed type and one
 * parameter; HTMLEscape stands apart. The code works on bytes without decoding UTF-8 and keeps no
 * state between calls.
 */
#include "base/mime.h"

#include "base/strings.h"

namespace base {
namespace {

bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !IsTSpecial(c);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// TAB passes, so a value holding one ends up quoted; other control bytes, DEL and bytes from 0x80
// up force the extended form.
bool NeedsEncoding(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < ' ' || c > '~') && c != '\t') return true;
  }
  return false;
}

}  // namespace

std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params) {
  std::string out;
  size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!IsToken(type)) return "";
    out = ToLower(type);
  } else {
    std::string_view major = type.substr(0, slash);
    std::string_view sub = type.substr(slash + 1);
    if (!IsToken(major) || !IsToken(sub)) return "";
    out = ToLower(major) + "/" + ToLower(sub);
  }
  static const char kHex[] = "0123456789ABCDEF";
  // The map yields names in byte order of their original spelling, before lower-casing, so "B"
  // comes ahead of "a".
  for (const auto& [attr, value] : params) {
    out += "; ";
    if (!IsToken(attr)) return "";
    out += ToLower(attr);
    if (NeedsEncoding(value)) {
      out += "*=utf-8''";
      for (unsigned char c : value) {
        // The characters `*`, `'` and `%` are legal in a token but have a meaning inside an
        // extended value, so here they are escaped too.
        if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' ||
            IsTSpecial(c)) {
          out += '%';
          // High four bits first: byte 0xE6 gives kHex[14] and kHex[6], written "%E6".
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += static_cast<char>(c);
        }
      }
      continue;
    }
    out += '=';
    // An empty value is not a token, so it falls through and comes out as a pair of quotes.
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string AttachmentDisposition(std::string_view name) {
  return FormatMediaType("attachment", {{"filename", std::string(name)}});
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace base
