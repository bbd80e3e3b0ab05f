#include "base/urlescape.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_view_literals;

// Each input through all four escapers, so a character allowed in one part
// but not another shows up as a difference in the row.
TEST(URLEscapeTest, EscapeByPart) {
  struct Case {
    std::string_view in;
    const char* segment;
    const char* path;
    const char* query;
    const char* userinfo;
  } cases[] = {
      {"", "", "", "", ""},
      {"a/b.c d%", "a%2Fb.c%20d%25", "a/b.c%20d%25", "a%2Fb.c+d%25",
       "a%2Fb.c%20d%25"},
      {"a!b*c'(x)", "a%21b%2Ac%27%28x%29", "a%21b%2Ac%27%28x%29",
       "a%21b%2Ac%27%28x%29", "a%21b%2Ac%27%28x%29"},
      {"$&+,:;=@?#~", "$&+%2C:%3B=@%3F%23~", "$&+,:;=@%3F%23~",
       "%24%26%2B%2C%3A%3B%3D%40%3F%23~", "$&+,%3A;=%40%3F%23~"},
      {"/srv/a b?c;d,e$f!g%", "%2Fsrv%2Fa%20b%3Fc%3Bd%2Ce$f%21g%25",
       "/srv/a%20b%3Fc;d,e$f%21g%25", "%2Fsrv%2Fa+b%3Fc%3Bd%2Ce%24f%21g%25",
       "%2Fsrv%2Fa%20b%3Fc;d,e$f%21g%25"},
      {"a@b/c?d:e f", "a@b%2Fc%3Fd:e%20f", "a@b/c%3Fd:e%20f",
       "a%40b%2Fc%3Fd%3Ae+f", "a%40b%2Fc%3Fd%3Ae%20f"},
      {"a+b", "a+b", "a+b", "a%2Bb", "a+b"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      // Every byte >= 0x80 alone, valid UTF-8 or not; control bytes too.
      {"\xc3\xa9\x00\x7f\xff\t"sv, "%C3%A9%00%7F%FF%09", "%C3%A9%00%7F%FF%09",
       "%C3%A9%00%7F%FF%09", "%C3%A9%00%7F%FF%09"},
  };
  for (const Case& c : cases) {
    std::string in(c.in);
    SCOPED_TRACE(in);
    EXPECT_EQ(PathEscape(in), c.segment);
    EXPECT_EQ(EscapePath(in), c.path);
    EXPECT_EQ(QueryEscape(in), c.query);
    EXPECT_EQ(UserInfoEscape(in), c.userinfo);
    // Each escaping decodes back with its part's unescaper.
    EXPECT_EQ(PathUnescape(PathEscape(in)).value(), in);
    EXPECT_EQ(PathUnescape(EscapePath(in)).value(), in);
    EXPECT_EQ(QueryUnescape(QueryEscape(in)).value(), in);
    EXPECT_EQ(UserInfoUnescape(UserInfoEscape(in)).value(), in);
  }
}

TEST(URLEscapeTest, Unescape) {
  // Each want is the result, or the error text when it starts "invalid".
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"", "", ""},
      {"a+b%20c", "a+b c", "a b c"},
      {"%2B+", "++", "+ "},
      // Either hex case; "%2f" decodes to "/"; "%2525" is decoded once only.
      {"%c3%A9%2f", "\xc3\xa9/", "\xc3\xa9/"},
      {"%2525", "%25", "%25"},
      {"\xff%41", "\xff\x41", "\xff\x41"},
      {"%zz", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"a%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\"", "invalid URL escape \"%\""},
      {"%41%2G41", "invalid URL escape \"%2G\"", "invalid URL escape \"%2G\""},
      {"%%41", "invalid URL escape \"%%4\"", "invalid URL escape \"%%4\""},
      {"+%zzzz", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"%\xff\x31", "invalid URL escape \"%\\xff1\"",
       "invalid URL escape \"%\\xff1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto check = [](const Result<std::string>& got, std::string_view want) {
      if (want.starts_with("invalid")) {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().Message(), want);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, want);
      }
    };
    check(PathUnescape(c.in), c.path);
    check(UserInfoUnescape(c.in), c.path);
    check(QueryUnescape(c.in), c.query);
  }
}

TEST(UrlEscape, RedactURLPassword) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://me:secret@h:8/p", "https://me:xxxxx@h:8/p"},
      {"sftp://me:a@b@h/p?q#f", "sftp://me:xxxxx@h/p?q#f"},  // last @ ends it
      {"https://me@h/p", "https://me@h/p"},
      {"https://h/p:x@y", "https://h/p:x@y"},  // @ after the authority
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RedactURLPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
