/*
 * Converts between UTF-8 bytes and runes, and counts, checks and repairs strings. DecodeRune
 * leaves the decision about validity to ValidSeqLen and only assembles the bits. The loops over
 * strings step through ASCII bytes themselves and hand other bytes to DecodeRune, moving on by the
 * size it returns. AppendRune does the reverse, and EncodeRune wraps it.
 */
#include "base/utf8.h"

namespace base::utf8 {
Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  // Read as unsigned, because a plain char may be signed and a byte such as 0xC3 would then
  // compare as negative.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // A nonzero length also means the continuation bytes lie inside s, so the cases index p without
  // checking bounds again.
  switch (ValidSeqLen(s, 0)) {
    case 2:
      return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 |
                                    (p[2] & 0x3F)),
              3};
    case 4:
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 |
                                    (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
              4};
    default:
      return {kRuneError, 1};
  }
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  auto last = static_cast<unsigned char>(s[start]);
  if (last < 0x80) return {last, 1};
  // Back up at most kUTFMax bytes to a possible start byte; a rune that does
  // not end exactly at `end` means the last byte is invalid on its own.
  size_t lim = end >= kUTFMax ? end - kUTFMax : 0;
  // For end = 6, lim is 2, so the search looks at s[5] down to s[2] and stops there even if s[2]
  // is a continuation byte too.
  while (start > lim && !RuneStart(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  Decoded d = DecodeRune(s.substr(start, end - start));
  // In "a\xE2\x82" the search stops at E2, which decodes with size 1 and ends before `end`, so
  // only the last byte is reported.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // The size is at least 1 here because the substring is not empty, so the loop moves forward
      // on invalid input too.
      i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
    }
    ++n;
  }
  return n;
}

bool ValidString(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // ASCII was handled above, so size 1 can only mean an invalid byte; an encoded U+FFFD has size
    // 3 and passes.
    if (d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return -1;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ToValidUTF8PerByte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      // One byte becomes three, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // True while the previous byte was invalid; a valid rune, ASCII or longer, ends the run and lets
  // the next invalid byte write a replacement again.
  bool in_invalid = false;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      in_invalid = false;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
      in_invalid = false;
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace base::utf8
