// Regular expressions with Go's regexp behaviour on RE2 (never std::regex).
//
// Patterns use RE2 syntax plus Go 1.22's `(?<name>re)`; compile errors carry
// Go's texts ("error parsing regexp: missing closing ): `(`"). Subjects with
// invalid UTF-8 are matched as Go does, each bad byte acting as U+FFFD
// (`^.$` matches "\xff"); returned pieces are slices of the original subject.
// RE2 itself stays out of this header.
#ifndef TESSARINE_BASE_REGEX_H_
#define TESSARINE_BASE_REGEX_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class Regexp {
 public:
  // Compiles `pattern`; a bad pattern gives Go's error text.
  static Result<Regexp> Compile(std::string_view pattern);

  // The source text as given.
  const std::string& String() const { return source_; }
  // True when the expression matches anywhere in s (Go's MatchString).
  bool MatchString(std::string_view s) const;
  // Leftmost match, or nullopt. The view points into s.
  std::optional<std::string_view> FindString(std::string_view s) const;
  // [begin, end) byte offsets of the leftmost match.
  std::optional<std::pair<size_t, size_t>> FindStringIndex(
      std::string_view s) const;
  // Leftmost match and its groups (element 0 is the whole match); groups that
  // did not take part are nullopt. nullopt when there is no match.
  std::optional<std::vector<std::optional<std::string_view>>>
  FindStringSubmatch(std::string_view s) const;
  // Number of capture groups.
  int NumSubexp() const;
  // Names of the groups, index 0 for the whole match (""), unnamed groups "".
  std::vector<std::string> SubexpNames() const;
  // Index of the named group, or -1.
  int SubexpIndex(std::string_view name) const;

 private:
  struct Impl;
  Regexp() = default;
  std::string source_;
  std::shared_ptr<const Impl> impl_;
};

// Go's regexp.QuoteMeta: escapes only \.+*?()|[]{}^$ (NUL and non-ASCII stay
// raw): "a.b*c" -> "a\.b\*c".
std::string QuoteMeta(std::string_view s);

}  // namespace base

#endif  // TESSARINE_BASE_REGEX_H_
