// Parsing of absolute URLs of the generic syntax ("scheme://user:pw@host:port
// /path?query#fragment"), as Go's net/url reads them, for the places that
// take a URL from a user: repository targets and WebDAV base URLs.
#ifndef TESSARINE_BASE_URL_H_
#define TESSARINE_BASE_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_user = false;
  std::string user;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  std::string host;      // without brackets ("::1" for "[::1]")
  std::string port;      // digits as written; empty when none
  std::string path;      // percent-decoded
  bool has_query = false, has_fragment = false;

  // "host" or "host:port", with an IPv6 address in brackets again.
  std::string HostPort() const;
};

// Fails with `parse "<url>": <reason>` (the URL with its password redacted)
// for a control character anywhere, a missing scheme before ":", an
// unclosed "[", a port that is not all digits, a space or "%" in a host name
// and a bad percent escape in the user information or the path. Text without
// a scheme parses as a relative reference (path only).
Result<URL> ParseURL(std::string_view raw);

// The standard reason phrase of an HTTP status code, as Go's
// http.StatusText spells it; "" for a code it does not know.
std::string HttpStatusText(int status);

}  // namespace base

#endif  // TESSARINE_BASE_URL_H_
