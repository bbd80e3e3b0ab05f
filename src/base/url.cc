/*
 * Splits a URL from the outside in: the fragment and query are cut off first, then the scheme,
 * then the authority up to the first '/', and last the authority into user information, host and
 * port. User name, password and path are percent-decoded only after these cuts, so an escaped '@'
 * or '/' can't act as a delimiter. Failures are built by one helper that puts the redacted URL in
 * front of the reason. HttpStatusText is a separate lookup that shares nothing with the parser.
 */
#include "base/url.h"

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/urlescape.h"

namespace base {

std::string URL::HostPort() const {
  // A host with a ':' needs its brackets back: "::1" with port "8080" gives "[::1]:8080", where
  // the port's colon can be told from the address's own.
  std::string out =
      host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  const std::string shown = RedactURLPassword(raw);
  auto fail = [&](std::string reason) {
    return Fail(NewError("parse " + Quote(shown) + ": " + reason));
  };
  // A bad escape names the whole (redacted) URL, as the other errors do.
  auto unescape = [&](std::string_view part) -> Result<std::string> {
    auto r = PathUnescape(part);
    if (!r) return fail(r.error().Message());
    return r;
  };
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  // Only the presence of a fragment is recorded, not its text. This cut must come before the one
  // for '?': in "p#a?b" the '?' belongs to the fragment, and has_query stays false.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme starts with a letter; digits, '+', '-' and '.' count only from the second character
    // on. "a+b:" is a scheme, while "1a:" stops at i = 0 and is read as a relative path.
    if (letter || (i > 0 && other)) {
      ++i;
      continue;
    }
    break;
  }
  if (i == 0 || i >= rest.size() || rest[i] != ':') {
    if (!rest.empty() && rest[0] == ':') return fail("missing protocol scheme");
    // No scheme: a relative reference.
    auto p = unescape(rest);
    if (!p) return Fail(p.error());
    u.path = *p;
    return u;
  }
  u.scheme = ToLowerASCII(rest.substr(0, i));
  rest = rest.substr(i + 1);
  // Without "//" there is no authority: "file:/a" yields the path "/a", while "mailto:x" yields
  // the scheme alone.
  if (!rest.starts_with("//")) {
    if (rest.starts_with("/")) {
      auto p = unescape(rest);
      if (!p) return Fail(p.error());
      u.path = *p;
    }
    return u;  // opaque or without a host
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last '@' ends the user information and the first ':' inside it ends the user name, so
  // "u:a@b@h" gives the password "a@b" and the host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    u.has_user = true;
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return Fail(user.error());
    u.user = *user;
    if (colon != std::string_view::npos) {
      u.has_password = true;
      auto pw = unescape(info.substr(colon + 1));
      if (!pw) return Fail(pw.error());
      u.password = *pw;
    }
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  if (hostport.starts_with("[")) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return fail("invalid port " + Quote(after) + " after host");
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      u.port = std::string(hostport.substr(colon + 1));
      hostport = hostport.substr(0, colon);
    }
    for (char c : hostport)
      if (c == ' ' || c == '%')
        return fail("invalid character " + Quote(std::string(1, c)) +
                    " in host name");
    u.host = std::string(hostport);
  }
  // An empty port passes, so "h:" gives the same parts as "h". The message puts the ':' back
  // because the stored port lacks it.
  for (char c : u.port)
    if (c < '0' || c > '9')
      return fail("invalid port " + Quote(":" + u.port) + " after host");
  auto p = unescape(path);
  if (!p) return Fail(p.error());
  u.path = *p;
  return u;
}

std::string HttpStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace base
