/*
 * Compiles and runs patterns on RE2 while keeping to Go's syntax, error texts and treatment of bad
 * UTF-8. Compile checks the pattern's encoding, rewrites Go's named groups, and turns an RE2 error
 * code into Go's wording. Each matching call wraps its input in a Subject, matches on the text
 * that holds, and maps offsets back, so callers get positions and views in their own string. The
 * compiled program sits behind a shared pointer to const, so copies of a Regexp share it.
 */
#include "base/regex.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace base {

// RE2 can be neither copied nor moved, so it is built in place here and shared by pointer.
struct Regexp::Impl {
  explicit Impl(const std::string& pattern, const RE2::Options& opts)
      : re(pattern, opts) {}
  RE2 re;
};

namespace {

// Go 1.22 accepts (?<name>re); RE2 only (?P<name>re). Escapes and character
// classes are skipped so that `\(?<` and `[(?<]` are left alone.
// RE2's \C (any single byte) does not exist in Go and could split a rune,
// so it is refused (*any_byte set) as Go refuses it.
std::string RewriteNamedGroups(std::string_view p, bool* rewrote,
                               bool* any_byte) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape is copied as a pair, inside a class too, so `\]` does not end the class and the
    // "C" after an escaped backslash is not taken for `\C`. A lone backslash at the end falls
    // through and is left for RE2 to report.
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'C') *any_byte = true;
      out.push_back(c);
      out.push_back(p[++i]);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    // `(?<=` and `(?<!` are lookbehinds, not names, and go through unchanged for RE2 to refuse.
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() &&
        p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      // With the loop's own step this passes all three bytes of `(?<`, so `(?<y>a)` becomes
      // `(?P<y>a)`.
      i += 2;
      *rewrote = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string_view GoErrorCode(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

// The subject RE2 sees: invalid bytes become U+FFFD so they match `.` as in
// Go. `map` takes each offset of the copy back to the original subject.
struct Subject {
  // Views either the caller's bytes or this object's own copy. A copied Subject would still view
  // the first one's buffer, so it is used in place as a local.
  std::string_view text;
  std::string copy;
  std::vector<size_t> map;  // empty when the subject is valid UTF-8

  explicit Subject(std::string_view s) : text(s) {
    if (utf8::ValidString(s)) return;
    copy.reserve(s.size() + 8);
    map.reserve(s.size() + 9);
    utf8::ForEachRune(s, [&](char32_t r, size_t i, int size) {
      // The size tells a bad byte from a real U+FFFD in the input, which decodes to the same rune
      // but takes three bytes.
      if (size == 1 && r == utf8::kRuneError) {
        copy += "\xEF\xBF\xBD";
        // One bad byte becomes three: the first maps to its start and the others to just past it.
        // "\xff" followed by "b" gives the map 0, 1, 1, 1, 2, so "b" at [3, 4) in the copy is [1,
        // 2) in the original.
        for (int k = 0; k < 3; ++k) map.push_back(i + (k == 0 ? 0 : 1));
      } else {
        for (int k = 0; k < size; ++k)
          map.push_back(i + static_cast<size_t>(k));
        copy.append(s.substr(i, static_cast<size_t>(size)));
      }
    });
    // A match may end at the very end of the copy, so that offset needs an entry as well.
    map.push_back(s.size());
    // Set last, because appending to copy can move its buffer.
    text = copy;
  }
  size_t Orig(size_t off) const { return map.empty() ? off : map[off]; }
};

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  // Go names the pattern from the first invalid byte on; RE2 names nothing.
  for (size_t i = 0; i < pattern.size();) {
    utf8::Decoded d = utf8::DecodeRune(pattern.substr(i));
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      return Fail(NewError("error parsing regexp: invalid UTF-8: `" +
                           std::string(pattern.substr(i)) + "`"));
    }
    i += static_cast<size_t>(d.size);
  }
  bool rewrote = false, any_byte = false;
  std::string rewritten = RewriteNamedGroups(pattern, &rewrote, &any_byte);
  // Checked before RE2 sees the pattern, so `(\C` reports the escape and not the open parenthesis.
  if (any_byte) {
    return Fail(
        NewError("error parsing regexp: invalid escape sequence: `\\C`"));
  }
  RE2::Options opts;
  // RE2 would otherwise log each bad pattern itself; the error goes to the caller instead.
  opts.set_log_errors(false);
  auto impl = std::make_shared<Impl>(rewritten, opts);
  if (!impl->re.ok()) {
    std::string arg = impl->re.error_arg();
    // Show the fragment as the caller wrote it.
    if (rewrote && pattern.find(arg) == std::string_view::npos) {
      for (size_t at = arg.find("(?P<"); at != std::string::npos;
           at = arg.find("(?P<", at + 3)) {
        arg.erase(at + 2, 1);
      }
    }
    return Fail(NewError("error parsing regexp: " +
                         std::string(GoErrorCode(impl->re.error_code())) +
                         ": `" + arg + "`"));
  }
  Regexp r;
  r.source_ = std::string(pattern);
  r.impl_ = std::move(impl);
  return r;
}

bool Regexp::MatchString(std::string_view s) const {
  Subject sub(s);
  // Asking for no submatches lets RE2 answer yes or no without working out where the match lies.
  return impl_->re.Match(sub.text, 0, sub.text.size(), RE2::UNANCHORED, nullptr,
                         0);
}

std::optional<std::pair<size_t, size_t>> Regexp::FindStringIndex(
    std::string_view s) const {
  Subject sub(s);
  re2::StringPiece m;
  if (!impl_->re.Match(sub.text, 0, sub.text.size(), RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  // m may point into sub's copy, which dies on return, so only offsets leave this function.
  size_t b = static_cast<size_t>(m.data() - sub.text.data());
  return std::make_pair(sub.Orig(b), sub.Orig(b + m.size()));
}

std::optional<std::string_view> Regexp::FindString(std::string_view s) const {
  auto idx = FindStringIndex(s);
  if (!idx) return std::nullopt;
  // Cut from s itself, so the view lasts as long as the caller's string.
  return s.substr(idx->first, idx->second - idx->first);
}

std::optional<std::vector<std::optional<std::string_view>>>
Regexp::FindStringSubmatch(std::string_view s) const {
  Subject sub(s);
  const int n = 1 + impl_->re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!impl_->re.Match(sub.text, 0, sub.text.size(), RE2::UNANCHORED,
                       groups.data(), n)) {
    return std::nullopt;
  }
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // RE2 gives a null pointer for a group that took no part. With `(x)?` an absent "x" is
    // nullopt, while `(x?)` takes part and gives an empty view.
    if (g.data() == nullptr) {
      out.push_back(std::nullopt);
      continue;
    }
    size_t b = static_cast<size_t>(g.data() - sub.text.data());
    size_t e = b + g.size();
    out.push_back(s.substr(sub.Orig(b), sub.Orig(e) - sub.Orig(b)));
  }
  return out;
}

int Regexp::NumSubexp() const { return impl_->re.NumberOfCapturingGroups(); }

std::vector<std::string> Regexp::SubexpNames() const {
  // Groups are numbered from 1, so slot 0 and the unnamed ones keep their empty strings.
  std::vector<std::string> names(static_cast<size_t>(NumSubexp() + 1));
  for (const auto& [idx, name] : impl_->re.CapturingGroupNames()) {
    names[static_cast<size_t>(idx)] = name;
  }
  return names;
}

int Regexp::SubexpIndex(std::string_view name) const {
  const auto& groups = impl_->re.NamedCapturingGroups();
  auto it = groups.find(std::string(name));
  return it == groups.end() ? -1 : it->second;
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    // Going byte by byte cannot split a rune: the specials are all ASCII, and the bytes of a
    // longer UTF-8 sequence are all 0x80 or above.
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace base
