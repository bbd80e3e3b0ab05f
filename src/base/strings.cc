/*
 * Trims, splits, joins, changes case, compares without regard to case and blanks control
 * characters in UTF-8 text. Work that depends on characters goes through the utf8 decoder and the
 * unicode tables, while pure ASCII text and single control bytes are handled byte by byte.
 * Trimming and splitting return views into the input, so its buffer must outlive them; the
 * mapping, joining and blanking functions build new strings.
 */
#include "base/strings.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace base {

std::string_view TrimSpace(std::string_view s) {
  // Invalid bytes decode as U+FFFD, which is not a space, so trimming stops
  // there from either side.
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeLastRune(s);
    if (!unicode::IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<size_t>(d.size));
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no field is open; otherwise start is the byte offset where the current one began.
  size_t start = std::string_view::npos;
  utf8::ForEachRune(s, [&](char32_t r, size_t i, int) {
    if (unicode::IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
  });
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator needs its own path: find would match at pos without advancing, and the loop
  // below would never end.
  if (sep.empty()) {
    utf8::ForEachRune(s, [&](char32_t, size_t i, int size) {
      out.push_back(s.substr(i, static_cast<size_t>(size)));
    });
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      // The rest is pushed even when it is empty, so "a," gives "a" and "".
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // A mapped rune can need more bytes than its source, so this is a first guess and out may still
  // grow.
  out.reserve(s.size() + 4);
  // Invalid bytes arrive as U+FFFD and are written as EF BF BD.
  utf8::ForEachRune(
      s, [&](char32_t r, size_t, int) { utf8::AppendRune(out, map(r)); });
  return out;
}

}  // namespace

char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

namespace {

template <typename S>
std::string JoinImpl(std::span<const S> elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

}  // namespace

std::string Join(std::span<const std::string> elems, std::string_view sep) {
  return JoinImpl(elems, sep);
}
std::string Join(std::span<const std::string_view> elems,
                 std::string_view sep) {
  return JoinImpl(elems, sep);
}

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) return ToLowerASCII(s);
  return MapRunes(s, unicode::ToLower);
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, unicode::ToUpper);
}

// Both views advance rune by rune, each by its own size, since equal text may differ in length: K
// takes one byte and U+212A three.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    utf8::Decoded da = utf8::DecodeRune(a);
    utf8::Decoded db = utf8::DecodeRune(b);
    a.remove_prefix(static_cast<size_t>(da.size));
    b.remove_prefix(static_cast<size_t>(db.size));
    if (da.rune == db.rune) continue;
    if (unicode::FoldCase(da.rune) != unicode::FoldCase(db.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string StripControl(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\n' && b != '\r') c = ' ';
  }
  return out;
}

std::string BlankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b < 0x20 || b == 0x7f ? ' ' : static_cast<char>(b));
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // A size of 1 here means a byte that is not valid UTF-8 and decodes as U+FFFD, so the raw byte
    // decides: 0x9b is blanked and 0xff is kept. A valid U+009B arrives as two bytes and becomes
    // one space.
    bool control = d.size == 1 ? b <= 0x9f : unicode::IsControl(d.rune);
    if (control) {
      out.push_back(' ');
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace base
