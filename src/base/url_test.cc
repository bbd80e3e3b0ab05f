/*
 * Checks ParseURL with two tables, one of URLs that parse into given parts and one of URLs refused
 * with an exact message, and spot-checks HttpStatusText. Host and port are compared through
 * HostPort, so the brackets around an IPv6 address are covered too. The refusals compare whole
 * messages, so a change in wording, quoting or password redaction fails them.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URLTest, Parts) {
  struct Case {
    std::string in;
    std::string user, password, host_port, path;
    bool has_password = false;
  } cases[] = {
      {"HTTPS://h/x", "", "", "h", "/x"},
      {"http://a%20b:p%40w@[::1]:8080/p%25q", "a b", "p@w", "[::1]:8080",
       "/p%q", true},
      {"sftp://bob:@host:22/", "bob", "", "host:22", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // A failed parse must end the test here, because the lines below read the value.
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->has_password, c.has_password);
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->path, c.path);
  }
  // The table has no scheme column, so the lowering of "HTTPS" gets its own check.
  auto https = ParseURL("HTTPS://h/x");
  EXPECT_EQ(https->scheme, "https");
}

TEST(URLTest, Refusals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://u:secret@h:x1/p",
       "parse \"http://u:xxxxx@h:x1/p\": invalid port \":x1\" after host"},
      {"http://[::1/p", "parse \"http://[::1/p\": missing ']' in host"},
      {"http://[::1]x/p",
       "parse \"http://[::1]x/p\": invalid port \"x\" after host"},
      {"http://a b/p",
       "parse \"http://a b/p\": invalid character \" \" in host name"},
      {"http://h/\x7f",
       "parse \"http://h/\\x7f\": net/url: invalid control character in URL"},
      {"://h/p", "parse \"://h/p\": missing protocol scheme"},
      {"http://u:%zz@h/p",
       "parse \"http://u:xxxxx@h/p\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(HttpStatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(HttpStatusText(207), "Multi-Status");
  EXPECT_EQ(HttpStatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(HttpStatusText(599), "");
}

}  // namespace
}  // namespace base
