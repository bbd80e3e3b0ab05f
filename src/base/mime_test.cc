/*
 * Compares the header values and escaped HTML with literal expected strings. A table takes file
 * names through the bare, quoted and extended spellings, and the later tests cover name case,
 * parameter order and rejected names.
 */
#include "base/mime.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(MimeTest, AttachmentDisposition) {
  struct Case {
    std::string name, want;
  };
  // The name x*'%.txt stays bare because those characters are legal in a token; only the extended
  // form escapes them. A TAB is quoted, while byte 0x01 forces encoding.
  const Case cases[] = {
      {"tok.txt", "attachment; filename=tok.txt"},
      {"x*'%.txt", "attachment; filename=x*'%.txt"},
      {"a b.txt", "attachment; filename=\"a b.txt\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"a;b", "attachment; filename=\"a;b\""},
      {"", "attachment; filename=\"\""},
      {"a\tb", "attachment; filename=\"a\tb\""},
      {"文件.txt", "attachment; filename*=utf-8''%E6%96%87%E4%BB%B6.txt"},
      {std::string("a\x01"
                   "b"),
       "attachment; filename*=utf-8''a%01b"},
      {"é x", "attachment; filename*=utf-8''%C3%A9%20x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
  }
}

TEST(MimeTest, FormatMediaTypeNamesAndOrder) {
  EXPECT_EQ(FormatMediaType("Text/HTML", {{"b", "2"}, {"A", "1"}}),
            "text/html; a=1; b=2");
  EXPECT_EQ(FormatMediaType("text/html", {{"CharSet", "x"}}),
            "text/html; charset=x");
  EXPECT_EQ(FormatMediaType("a b", {}), "");
  EXPECT_EQ(FormatMediaType("attachment", {{"bad name", "x"}}), "");
}

TEST(MimeTest, HTMLEscape) {
  // The plus sign is there to show that other punctuation passes unchanged.
  EXPECT_EQ(HTMLEscape("a&b'c<d>e\"f+g"), "a&amp;b&#39;c&lt;d&gt;e&#34;f+g");
}

}  // namespace
}  // namespace base
