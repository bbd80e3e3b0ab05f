/*
 * Checks ParseNormal against a table of typed lines and the request expected for each, comparing
 * mode, query and extension together through NormalQuery's equality.
 */
#include "zodoriduvi/queryinput/queryinput.h"

#include <gtest/gtest.h>

namespace zodoriduvi::queryinput {
namespace {

// Where a stem remains, the extension is split off first and the stem alone chooses the mode. So
// "*a*.txt" becomes "*a*" and ".txt", then contains "a"; "a.b*c" is cut at its dot, which leaves
// the star in the extension ".b*c" and "a" as plain text.
TEST(ParseNormalTest, EveryWorkedExample) {
  struct Case {
    std::string input;
    NormalQuery want;
  } cases[] = {
      {"", {"contains", "", ""}},
      {" \t ", {"contains", "", ""}},
      {".JPG", {"extension", "", ".jpg"}},
      {"*.Mp4", {"extension", "", ".mp4"}},
      {"*.tar.gz", {"extension", "", ".tar.gz"}},
      {".tar.gz", {"extension", "", ".tar.gz"}},
      {".hidden", {"extension", "", ".hidden"}},
      {"*.*", {"extension", "", ".*"}},
      {"*.", {"regex", "\\.$", ""}},
      {"report", {"contains", "report", ""}},
      {"Report.PDF", {"contains", "Report", ".pdf"}},
      {"backup.TAR.GZ", {"contains", "backup", ".tar.gz"}},
      {"archive.tar.bz2", {"contains", "archive", ".tar.bz2"}},
      {"tar.gz", {"contains", "tar", ".gz"}},
      {"notes.2024.txt", {"contains", "notes.2024", ".txt"}},
      {"name.", {"contains", "name.", ""}},
      {" *Budget* ", {"contains", "Budget", ""}},
      {"*a*.txt", {"contains", "a", ".txt"}},
      {"**", {"contains", "", ""}},
      {"photo*", {"prefix", "photo", ""}},
      {"IMG_*.jpg", {"prefix", "IMG_", ".jpg"}},
      {"file(1)*", {"prefix", "file(1)", ""}},
      {"*2024", {"regex", "2024$", ""}},
      {"*(1).txt", {"regex", "\\(1\\)$", ".txt"}},
      {"*a+b", {"regex", "a\\+b$", ""}},
      {"a*b", {"regex", "^a.*b$", ""}},
      {"a*b*c", {"regex", "^a.*b.*c$", ""}},
      {"*a*b", {"regex", ".*a.*b$", ""}},
      {"a**b", {"regex", "^a.*.*b$", ""}},
      {"*", {"regex", ".*", ""}},
      {"a.b*c", {"contains", "a", ".b*c"}},
      // Unicode white space goes; the query keeps its case.
      {"\u00a0Ünïcode\u3000", {"contains", "Ünïcode", ""}},
  };
  // A row that differs does not end the loop, so one run reports all wrong rows; the brackets make
  // blanks in the input visible.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNormal(c.input), c.want) << "input [" << c.input << "]";
  }
}

}  // namespace
}  // namespace zodoriduvi::queryinput
