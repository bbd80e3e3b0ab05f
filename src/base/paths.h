// Slash-separated paths, lexically (no file-system access) unless stated.
#ifndef TESSARINE_BASE_PATHS_H_
#define TESSARINE_BASE_PATHS_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr Sentinel kErrBadPattern{"syntax error in pattern"};

// The shortest equivalent path: "" -> ".", "a//b/" -> "a/b", "a/.." -> ".",
// "/../x" -> "/x", "//a" -> "/a". A path is lexically clean when
// p == PathClean(p).
std::string PathClean(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string PathJoin(std::initializer_list<std::string_view> elems);
std::string PathJoin(const std::vector<std::string>& elems);
// dir + "/" + name, the "/" left out when dir is empty or already ends in
// one; nothing is cleaned. For paths that reach the kernel and messages as
// the caller wrote them: PathJoin's lexical ".." is not the kernel's after a
// symbolic link, and it would also drop a "./" the caller's messages show.
std::string PathAppend(std::string_view dir, std::string_view name);
// The last element: "" -> ".", "/" and "//" -> "/", "a/b/" -> "b".
std::string PathBase(std::string_view p);
// Everything before the last element, cleaned: "a" -> ".", "a/b/" -> "a/b".
std::string PathDir(std::string_view p);
// From the last dot of the last element: "a.tar.gz" -> ".gz",
// ".bashrc" -> ".bashrc", "a.b/c" -> "".
std::string PathExt(std::string_view p);
bool PathIsAbs(std::string_view p);
// Clean(Join(cwd, p)); no symbolic links are resolved. Fails only when the
// working directory cannot be read.
Result<std::string> PathAbs(std::string_view p);
// The lexical path of `target` relative to `base`. Errors:
// "Rel: can't make /b relative to a" (mixed absolute and relative, or going
// up past a leading ".." of base).
Result<std::string> PathRel(std::string_view base, std::string_view target);
// True when PathRel succeeds and gives neither ".." nor "../...":
// /a/..b is within /a, /ab is not, and /a is within itself.
bool PathWithin(std::string_view base, std::string_view target);
// Shell pattern match of the whole name: '*' any run of non-'/' bytes
// (a leading dot included), '?' one non-'/' rune, [...] with ranges and '^'
// negation, '\\' escapes. A malformed pattern gives kErrBadPattern.
Result<bool> PathMatch(std::string_view pattern, std::string_view name);
// The names matching `pattern`, sorted bytewise; I/O errors are ignored.
Result<std::vector<std::string>> PathGlob(std::string_view pattern);

// Resolves every symbolic link and cleans the result; fails (with the
// lstat/readlink path error) when any component is missing. A relative
// input gives a relative result when no absolute link is met.
Result<std::string> EvalSymlinks(std::string_view p);
// Abs, then EvalSymlinks of the longest existing prefix, with the cleaned
// rest (which need not exist yet) appended.
Result<std::string> CanonicalPath(std::string_view p);

}  // namespace base

#endif  // TESSARINE_BASE_PATHS_H_
