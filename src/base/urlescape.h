// Percent-escaping of URL parts, as Go's net/url does it: uppercase hex, every
// byte outside a part's allowed set escaped on its own (so "é" is "%C3%A9").
#ifndef TESSARINE_BASE_URLESCAPE_H_
#define TESSARINE_BASE_URLESCAPE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// One path segment (url.PathEscape): unreserved and "$&+:=@" stay; "/", ";",
// ",", "?" and everything else are escaped.
std::string PathEscape(std::string_view s);
// A whole path (url.URL.EscapedPath of a plain path): the segment set plus
// "/", "," and ";".
std::string EscapePath(std::string_view s);
// A query key or value (url.QueryEscape): unreserved only; space becomes "+".
std::string QueryEscape(std::string_view s);
// A user name or password (url.UserPassword's text): unreserved plus
// "$&+,;=".
std::string UserInfoEscape(std::string_view s);

// Decodes every "%XX" once; "+" stays "+". Serves a path segment, a whole
// path and user info alike, which Go decodes the same way. A "%" not followed
// by two hex digits fails with `invalid URL escape "%zz"` (at most three bytes
// of the input shown, so a trailing "%4" reads "%4").
Result<std::string> PathUnescape(std::string_view s);
inline Result<std::string> UserInfoUnescape(std::string_view s) {
  return PathUnescape(s);
}
// Like PathUnescape, but "+" decodes to a space (url.QueryUnescape).
Result<std::string> QueryUnescape(std::string_view s);

// The URL as it may appear in a message: a password in its user
// information is shown as "xxxxx" ("https://me:xxxxx@h/p"); text that is not
// a URL with an authority comes back unchanged.
std::string RedactURLPassword(std::string_view url);

}  // namespace base

#endif  // TESSARINE_BASE_URLESCAPE_H_
