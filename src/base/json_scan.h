// Internal to the JSON writer and reader: Go's JSON grammar as an iterative
// scanner with Go's syntax error texts. Not for use outside src/base/json_*.
#ifndef TESSARINE_BASE_JSON_SCAN_H_
#define TESSARINE_BASE_JSON_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace base::json_detail {

// What a syntax error looks like at the end of the input.
enum class EofKind : uint8_t {
  kBuffer,  // "unexpected end of JSON input" (Unmarshal, Valid, Compact)
  kStream,  // "unexpected EOF"; only whitespace -> "EOF" (Decoder)
};

struct ScanError {
  std::string message;
  bool truncated = false;  // the input ended inside the value (or was empty)
};

inline constexpr int kMaxJsonDepth = 10000;

inline bool IsJsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline uint64_t LoadWord(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Byte-parallel tests on eight bytes at once: whether any byte is zero, and
// whether any byte is below 0x20, a quote or a backslash (the bytes a string
// scan must stop at).
inline uint64_t HasZeroByte(uint64_t v) {
  return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
}
inline bool HasStringSpecial(uint64_t v) {
  const uint64_t below_space =
      (v - 0x2020202020202020ULL) & ~v & 0x8080808080808080ULL;
  return (below_space | HasZeroByte(v ^ 0x2222222222222222ULL) |
          HasZeroByte(v ^ 0x5C5C5C5C5C5C5C5CULL)) != 0;
}

// Scans exactly one JSON value surrounded by optional whitespace and calls
// the handler in document order:
//   BeginObject(), EndObject(), BeginArray(), EndArray(),
//   Key(token), String(token)  -- token: the raw string with its quotes,
//   Number(text), Literal(text) -- "true", "false" or "null".
// Returns false with *err filled on the first syntax error (Go's text).
template <typename H>
bool ScanJson(std::string_view s, H& h, EofKind eof, ScanError* err);

// A handler that ignores every event; derive from it to hear only some.
struct ScanIgnore {
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(std::string_view) {}
  void String(std::string_view) {}
  void Number(std::string_view) {}
  void Literal(std::string_view) {}
};

// ---------------------------------------------------------------------------

template <typename H>
bool ScanJson(std::string_view s, H& h, EofKind eof, ScanError* err) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::vector<char> stack;  // '{' or '['

  auto fail = [&](unsigned char c, const char* context) {
    // Go's quoteChar is %q of the byte taken as a rune (a byte from 0x80 is
    // the Latin-1 character of that value): 'x', '\n', '\u0085', 'ÿ'.
    err->message = "invalid character " + QuoteRune(c) + " " + context;
    err->truncated = false;
    return false;
  };
  auto end = [&]() {
    err->truncated = true;
    err->message = eof == EofKind::kBuffer ? "unexpected end of JSON input"
                                           : "unexpected EOF";
    return false;
  };
  auto skip_ws = [&]() {
    while (i < n && IsJsonSpace(p[i])) ++i;
  };
  // Scans a string token starting at the opening quote at i.
  auto scan_string = [&](std::string_view* token) {
    std::size_t start = i++;
    // Long strings are mostly plain bytes: at the start and after each
    // escape, step over eight at a time while none of them ends the string
    // or needs a look.
    bool skim = true;
    while (true) {
      if (skim) {
        while (i + 8 <= n && !HasStringSpecial(LoadWord(p + i))) i += 8;
        skim = false;
      }
      if (i >= n) return end();
      unsigned char c = p[i];
      if (c == '"') {
        ++i;
        *token = s.substr(start, i - start);
        return true;
      }
      if (c < 0x20) return fail(c, "in string literal");
      if (c != '\\') {
        ++i;
        continue;
      }
      skim = true;
      if (++i >= n) return end();
      c = p[i];
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          ++i;
          break;
        case 'u':
          ++i;
          for (int k = 0; k < 4; ++k, ++i) {
            if (i >= n) return end();
            unsigned char x = p[i];
            bool hex = (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') ||
                       (x >= 'A' && x <= 'F');
            if (!hex) return fail(x, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return fail(c, "in string escape code");
      }
    }
  };
  auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  // Scans a number starting at i (p[i] is '-' or a digit).
  auto scan_number = [&](std::string_view* text) {
    std::size_t start = i;
    if (p[i] == '-') {
      ++i;
      if (i >= n) return end();
      if (!is_digit(p[i])) return fail(p[i], "in numeric literal");
    }
    if (p[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(p[i])) ++i;
    }
    if (i < n && p[i] == '.') {
      ++i;
      if (i >= n) return end();
      if (!is_digit(p[i])) {
        return fail(p[i], "after decimal point in numeric literal");
      }
      while (i < n && is_digit(p[i])) ++i;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (i >= n) return end();
      if (!is_digit(p[i])) return fail(p[i], "in exponent of numeric literal");
      while (i < n && is_digit(p[i])) ++i;
    }
    *text = s.substr(start, i - start);
    return true;
  };
  auto scan_literal = [&](std::string_view word, const char* context) {
    std::size_t start = i;
    for (std::size_t k = 0; k < word.size(); ++k, ++i) {
      if (i >= n) return end();
      if (p[i] != static_cast<unsigned char>(word[k])) {
        std::string ctx =
            std::string(context) + " (expecting '" + word[k] + "')";
        return fail(p[i], ctx.c_str());
      }
    }
    h.Literal(s.substr(start, word.size()));
    return true;
  };
  // Scans a member's key at i (after '{' or ',' and white space) and the
  // colon after it; the member's value comes next.
  auto scan_key = [&]() {
    if (p[i] != '"') {
      return fail(p[i], "looking for beginning of object key string");
    }
    std::string_view key;
    if (!scan_string(&key)) return false;
    h.Key(key);
    skip_ws();
    if (i >= n) return end();
    if (p[i] != ':') return fail(p[i], "after object key");
    ++i;
    return true;
  };

  // The grammar as a loop over "want a value" and "after a value".
  bool want_value = true;
  bool allow_close = false;  // right after '[' (or '{' for keys)
  while (true) {
    if (want_value) {
      skip_ws();
      if (i >= n) {
        if (eof == EofKind::kStream && stack.empty()) {
          err->truncated = true;
          err->message = "EOF";
          return false;
        }
        return end();
      }
      unsigned char c = p[i];
      if (allow_close && c == ']') {
        ++i;
        stack.pop_back();
        h.EndArray();
        want_value = false;
        allow_close = false;
        continue;
      }
      allow_close = false;
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
          return fail(c, "exceeded max depth");
        }
        ++i;
        stack.push_back(static_cast<char>(c));
        if (c == '[') {
          h.BeginArray();
          allow_close = true;
          continue;  // want_value stays true
        }
        h.BeginObject();
        skip_ws();
        if (i >= n) return end();
        if (p[i] == '}') {
          ++i;
          stack.pop_back();
          h.EndObject();
          want_value = false;
          continue;
        }
        if (!scan_key()) return false;  // the first key
        continue;                       // want the member's value
      }
      if (c == '"') {
        std::string_view tok;
        if (!scan_string(&tok)) return false;
        h.String(tok);
      } else if (c == '-' || is_digit(c)) {
        std::string_view text;
        if (!scan_number(&text)) return false;
        h.Number(text);
      } else if (c == 't') {
        if (!scan_literal("true", "in literal true")) return false;
      } else if (c == 'f') {
        if (!scan_literal("false", "in literal false")) return false;
      } else if (c == 'n') {
        if (!scan_literal("null", "in literal null")) return false;
      } else {
        return fail(c, "looking for beginning of value");
      }
      want_value = false;
      continue;
    }
    // After a value.
    skip_ws();
    if (stack.empty()) {
      if (i < n) return fail(p[i], "after top-level value");
      return true;
    }
    if (i >= n) return end();
    unsigned char c = p[i];
    if (stack.back() == '[') {
      if (c == ',') {
        ++i;
        want_value = true;
      } else if (c == ']') {
        ++i;
        stack.pop_back();
        h.EndArray();
      } else {
        return fail(c, "after array element");
      }
      continue;
    }
    if (c == '}') {
      ++i;
      stack.pop_back();
      h.EndObject();
      continue;
    }
    if (c != ',') return fail(c, "after object key:value pair");
    ++i;
    skip_ws();
    if (i >= n) return end();
    if (!scan_key()) return false;
    want_value = true;
  }
}

}  // namespace base::json_detail

#endif  // TESSARINE_BASE_JSON_SCAN_H_
