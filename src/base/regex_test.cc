/*
 * Pins where Regexp must behave like Go: the wording of compile errors, both spellings of named
 * groups, matching over invalid UTF-8, and quoting. Most checks compile a small pattern, assert
 * that it compiled, and then compare matches, offsets or names with literal values. Subjects with
 * bad bytes show that results are given in the caller's bytes and not in those of the repaired
 * copy.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Regex, CompileErrorsUseGoTexts) {
  // want leaves out the prefix common to all rows, which the loop adds. The literals with "\xff"
  // are split because a hex escape takes in every hex digit after it, and the following "b" is
  // one. The two `a-b` rows check that each spelling of a named group is quoted back as it was
  // written.
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"(", "missing closing ): `(`"},
      {"a(b", "missing closing ): `a(b`"},
      {")", "unexpected ): `)`"},
      {"a**", "invalid nested repetition operator: `**`"},
      {"a*+", "invalid nested repetition operator: `*+`"},
      {"x{1001}", "invalid repeat count: `{1001}`"},
      {"x{2,1}", "invalid repeat count: `{2,1}`"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {"[[:foo:]]", "invalid character class range: `[:foo:]`"},
      {"\\pX", "invalid character class range: `\\pX`"},
      {"(?z)", "invalid or unsupported Perl syntax: `(?z`"},
      {"\\8", "invalid escape sequence: `\\8`"},
      {"a\\C", "invalid escape sequence: `\\C`"},  // RE2's any-byte
      {"*", "missing argument to repetition operator: `*`"},
      {"a\\", "trailing backslash at end of expression: ``"},
      {"[a", "missing closing ]: `[a`"},
      {"(?P<a-b>x)", "invalid named capture: `(?P<a-b>`"},
      {"(?<a-b>x)", "invalid named capture: `(?<a-b>`"},
      {"a\xff"
       "b",
       "invalid UTF-8: `\xff"
       "b`"},
  };
  for (const auto& c : cases) {
    auto r = Regexp::Compile(c.pattern);
    ASSERT_FALSE(r.has_value()) << c.pattern;
    EXPECT_EQ(r.error().Message(), "error parsing regexp: " + c.want);
  }
}

TEST(Regex, NamedGroupsInBothSpellings) {
  auto r = Regexp::Compile(R"((?<year>\d{4})-(?P<month>\d\d)(x)?)");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->NumSubexp(), 3);
  EXPECT_EQ(r->SubexpNames(),
            (std::vector<std::string>{"", "year", "month", ""}));
  EXPECT_EQ(r->SubexpIndex("month"), 2);
  EXPECT_EQ(r->SubexpIndex("nope"), -1);
  // The match starts at offset 3, after "on ", since the pattern has no anchor.
  auto m = r->FindStringSubmatch("on 2024-05.");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0], "2024-05");
  EXPECT_EQ((*m)[1], "2024");
  EXPECT_EQ((*m)[2], "05");
  EXPECT_FALSE((*m)[3].has_value());  // did not take part
  EXPECT_EQ(r->String(), R"((?<year>\d{4})-(?P<month>\d\d)(x)?)");
  // An escaped paren or one inside a class is not a group.
  auto lit = Regexp::Compile(R"(\(?<x[(?<]>)");
  ASSERT_TRUE(lit.has_value()) << lit.error().Message();
  // The pattern reads as an optional "(", then "<x", one byte out of "(?<", and ">". A rewrite in
  // either place would change what it matches.
  EXPECT_EQ(lit->NumSubexp(), 0);
  EXPECT_TRUE(lit->MatchString("(<x(>"));
}

TEST(Regex, MatchingFollowsGo) {
  auto dollar = Regexp::Compile("a$");
  ASSERT_TRUE(dollar.has_value());
  EXPECT_TRUE(dollar->MatchString("xa"));
  EXPECT_FALSE(dollar->MatchString("a\n"));  // $ is the very end only

  auto dot = Regexp::Compile("^.$");
  ASSERT_TRUE(dot.has_value());
  EXPECT_TRUE(dot->MatchString("\xff"));  // a bad byte is one U+FFFD
  // Two bytes but one valid rune, so a single dot covers it.
  EXPECT_TRUE(dot->MatchString("\xc3\xa9"));
  EXPECT_FALSE(dot->MatchString("\xe2\x82"));  // two bad bytes, two runes
  EXPECT_FALSE(dot->MatchString("\n"));

  auto any = Regexp::Compile("b.c");
  ASSERT_TRUE(any.has_value());
  // Offsets and pieces refer to the original bytes, not the repaired copy.
  auto idx = any->FindStringIndex(
      "a\xff"
      "b\xfe"
      "c\xff");
  ASSERT_TRUE(idx.has_value());
  // In the repaired copy the same match is [4, 9), as each bad byte takes three bytes there.
  EXPECT_EQ(*idx, std::make_pair(size_t{2}, size_t{5}));
  EXPECT_EQ(any->FindString("a\xff"
                            "b\xfe"
                            "c\xff"),
            "b\xfe"
            "c");
  // "c" comes straight after "b", leaving nothing for the dot.
  EXPECT_FALSE(any->FindString("abc").has_value());

  // The pattern holds a real U+FFFD, which a bad byte in the subject matches after repair.
  auto sub = Regexp::Compile("(\xef\xbf\xbd)(b)");
  ASSERT_TRUE(sub.has_value());
  auto m = sub->FindStringSubmatch(
      "\xff"
      "b");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0],
            "\xff"
            "b");
  // The group spans three bytes of the copy but comes back as the one original byte.
  EXPECT_EQ((*m)[1], "\xff");
  EXPECT_EQ((*m)[2], "b");

  auto ci = Regexp::Compile("(?i)k");
  ASSERT_TRUE(ci.has_value());
  EXPECT_TRUE(ci->MatchString("\xe2\x84\xaa"));  // KELVIN SIGN folds to k
  auto empty = Regexp::Compile("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->MatchString(""));
  // An empty match is still a match: zero width at offset 0, not nullopt.
  EXPECT_EQ(empty->FindStringIndex("abc"),
            std::make_pair(size_t{0}, size_t{0}));
}

TEST(Regex, QuoteMetaEscapesOnlyGoSpecials) {
  EXPECT_EQ(QuoteMeta("a.b*c"), "a\\.b\\*c");
  EXPECT_EQ(QuoteMeta("\\.+*?()|[]{}^$"),
            "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  // The length is given because the text has a NUL inside, where a plain C string would end.
  EXPECT_EQ(QuoteMeta(std::string("a\0b-_ /\xc3\xa9", 9)),
            std::string("a\0b-_ /\xc3\xa9", 9));
  EXPECT_EQ(QuoteMeta(""), "");
  auto r = Regexp::Compile("^" + QuoteMeta("a+b (1).txt") + "$");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->MatchString("a+b (1).txt"));
  // The quoted '+' stands for itself; as an operator, `a+b` would accept the leading "aab".
  EXPECT_FALSE(r->MatchString("aab (1).txt"));
}

}  // namespace
}  // namespace base
