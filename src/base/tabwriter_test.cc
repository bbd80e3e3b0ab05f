#include "base/tabwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(TabWriter, AlignsColumnBlocks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SIZE\tTYPE\tPATH\n1.5 KiB\tfile\t./f\n",
       "SIZE     TYPE  PATH\n1.5 KiB  file  ./f\n"},
      // Widths count runes: é and 中文 are one column each per rune.
      {"\xc3\xa9\tx\nab\ty\n", "\xc3\xa9   x\nab  y\n"},
      {"\xe4\xb8\xad\xe6\x96\x87\tx\nab\ty\n",
       "\xe4\xb8\xad\xe6\x96\x87  x\nab  y\n"},
      // A line without cells ends the block.
      {"a\tb\nlong text line\nccc\td\n", "a  b\nlong text line\nccc  d\n"},
      // A line with fewer cells ends the blocks of the higher columns.
      {"a\tb\tc\nlonger\tb\nz\tqqqq\tc\n",
       "a       b  c\nlonger  b\nz       qqqq  c\n"},
      // Trailing cells are padded too, so lines can end in spaces.
      {"a\tb\t\nxx\ty\t\n", "a   b  \nxx  y  \n"},
      {"\tx\n\ty\n", "  x\n  y\n"},
      {"", ""},
      {"no tabs\n", "no tabs\n"},
      {"a\vb\nccc\vd\n", "a    b\nccc  d\n"},  // VT ends a cell as TAB does
      // Invalid bytes count one each; 0xFF is an ordinary byte here.
      {"\xff\xfe\tx\na\ty\n", "\xff\xfe  x\na   y\n"},
      {"\xff"
       "a\tb\xff\n\xff\tc\n",
       "\xff"
       "a  b\xff\n\xff   c\n"},
      // A final line without LF is written as it is at Flush.
      {"a\tb\nccc\td", "a    b\nccc  d"},
      {"k\tv\n\nk2\tv2\n", "k  v\n\nk2  v2\n"},
      // A form feed ends the line and the block.
      {"a\tb\fccc\td\n", "a  b\nccc  d\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TabAlign(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(TabWriter, OutputAppearsAtFlushOrAfterACelllessLine) {
  std::vector<std::string> chunks;
  TabWriter w([&](std::string_view s) { chunks.emplace_back(s); });
  w.Write("a\tb\n");
  w.Write("cc");  // split writes join into one cell
  w.Write("c\td\n");
  EXPECT_TRUE(chunks.empty());  // a block may still grow
  w.Write("plain line\n");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "a    b\nccc  d\nplain line\n");
  w.Write("x\ty\n");
  w.Flush();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], "x  y\n");
  w.Flush();  // nothing buffered: nothing written
  EXPECT_EQ(chunks.size(), 2u);
}

TEST(TabWriter, SplitMultiByteRuneAcrossWrites) {
  std::string out;
  TabWriter w(&out);
  w.Write("\xc3");
  w.Write("\xa9\tx\nab\ty\n");
  w.Flush();
  EXPECT_EQ(out, "\xc3\xa9   x\nab  y\n");
}

}  // namespace
}  // namespace base
