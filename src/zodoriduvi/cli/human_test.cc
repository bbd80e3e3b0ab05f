/*
 * Checks the terminal text character by character: first the small formatters, then whole answers
 * rendered from JSON literals or a storage plan. Most tests of whole answers go through Render,
 * which fails the test if Human returns an error. The expected strings fix the wording, the order
 * of the lines and the column padding, so a change to any of them in the printers has to be
 * matched here.
 */
#include "zodoriduvi/cli/human.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zodoriduvi/cli/contract.h"
#include "zodoriduvi/cli/storage.h"

namespace zodoriduvi::cli {
namespace {

// Wraps the JSON text as a command result and returns what Human appended. An error is recorded as
// a failure but does not stop the test, so the comparison that follows still runs.
std::string Render(std::string_view command, std::string json) {
  std::string out;
  base::Error err = Human(&out, command, CommandResult::Json(std::move(json)));
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(FormattersTest, SizesAndGroups) {
  // Chosen around the unit borders: 1023 is the last plain byte count, 1048575 rounds up yet keeps
  // the smaller unit, and the largest 64-bit value reaches the last unit, where 2^64 / 2^60 is 16.
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0 B"},         {1023, "1023 B"},        {1024, "1 KiB"},
      {1536, "1.5 KiB"},  {10240, "10 KiB"},       {1048575, "1024 KiB"},
      {1048576, "1 MiB"}, {1181116006, "1.1 GiB"}, {UINT64_MAX, "16 EiB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(HumanSize(n), want) << n;
  EXPECT_EQ(Grouped(1234567), "1,234,567");
  EXPECT_EQ(Grouped(100), "100");
  // Three digits must not gain a leading comma, and four must gain exactly one.
  EXPECT_EQ(Grouped(1000), "1,000");
  EXPECT_EQ(Grouped(0), "0");
}

TEST(FormattersTest, DisplayPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/photos/2024/é.jpg", "/srv/photos/2024/é.jpg"},
      {"/a b/c", "/a b/c"},
      {"/trailing ", "\"/trailing \""},
      {" /leading", "\" /leading\""},
      {"/a\tb", "\"/a\\tb\""},
      {"/q\"uote", "\"/q\\\"uote\""},
      {"/back\\slash", "\"/back\\\\slash\""},
      {"/soft\u00adhyphen", "\"/soft\\u00adhyphen\""},
      {"/zw\u200bspace", "\"/zw\\u200bspace\""},
      {"/line\u2028sep", "\"/line\\u2028sep\""},
      {"/new\nline\x1b[31m", "\"/new\\nline\\x1b[31m\""},
      {"/bad\xff", "\"/bad\\xff\""},
      {"/c1\xc2\x9b", "\"/c1\\u009b\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DisplayPath(in), want) << want;
}

TEST(FormattersTest, QuotedArgsReadBackByAShell) {
  // One plain word, one with a single quote, an empty one, and one the shell would expand if it
  // were not quoted.
  std::vector<std::string> args = {"plain", "it's", "", "$HOME *"};
  std::vector<std::string> q = QuotedArgs(args);
  EXPECT_THAT(
      q, testing::ElementsAre("'plain'", "'it'\"'\"'s'", "''", "'$HOME *'"));
  // The shell's printf reuses its format for every argument, so each word comes back on a line of
  // its own and the empty word as a blank line.
  std::string line = "printf '%s\\n'";
  for (const std::string& a : q) line += " " + a;
  // Runs a real shell, so the test needs a POSIX system; it shows that the quoting is undone
  // exactly, not just that it looks as expected.
  FILE* p = ::popen(line.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::string got;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
  // pclose gives the exit status of the shell; 0 shows that the line was accepted and printf
  // succeeded.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(got, "plain\nit's\n\n$HOME *\n");
}

TEST(HumanTest, ConfigAndVersionPrintAsIndentedJson) {
  EXPECT_EQ(Render("version", "{\"schemaVersion\":1,\"version\":\"v0.2.0\"}"),
            "{\n  \"schemaVersion\": 1,\n  \"version\": \"v0.2.0\"\n}\n");
  EXPECT_EQ(Render("config show", "{\"indexStore\":\"/a<b\",\"instances\":[]}"),
            "{\n  \"indexStore\": \"/a\\u003cb\",\n  \"instances\": []\n}\n");
  // A top-level list never reaches Generic; Human prints it as JSON straight away.
  EXPECT_EQ(Render("x", "[1,2]"), "[\n  1,\n  2\n]\n");
  std::string out;
  // A default-constructed result carries no answer and must print null without an error.
  ASSERT_FALSE(Human(&out, "x", CommandResult{}));
  EXPECT_EQ(out, "null\n");
}

TEST(HumanTest, CoverageListsEightExclusions) {
  std::string exclusions;
  // Nine entries, one more than are shown, so that the hint line appears.
  for (int i = 1; i <= 9; ++i) {
    if (i > 1) exclusions += ",";
    exclusions += "{\"path\":\"/d/" + std::to_string(i) +
                  "\",\"excluded\":true,\"reason\":\"search_ignore\"}";
  }
  // The policy id holds a line feed and the cursor an escape character, so both must come out
  // quoted. The command is not a capacity command, which gives the view and freshness line instead
  // of a root.
  std::string out = Render(
      "index status",
      "{\"view\":\"index\",\"freshness\":\"stale\",\"coverage\":{\"status\":"
      "\"declared\",\"scope\":\"search\",\"policyId\":\"p\\n1\",\"exclusions\":"
      "[" +
          exclusions + "]},\"items\":[],\"nextCursor\":\"c\\u001b2\"}");
  std::string want =
      "View: index; freshness: stale\n"
      "Scope: search ; coverage: declared\n"
      "Search coverage only; excluded subtree sizes are unknown. This is not "
      "total filesystem usage.\n"
      "Policy: \"p\\n1\"\n";
  for (int i = 1; i <= 8; ++i) {
    want += "Excluded: /d/" + std::to_string(i) +
            " (search_ignore); subtree size unknown\n";
  }
  // The empty items list still prints the header row, and the cursor line follows the table.
  want +=
      "More exclusions available in JSON output.\n"
      "SIZE  TYPE  PATH\n"
      "Next cursor: \"c\\x1b2\"\n";
  EXPECT_EQ(out, want);
}

TEST(HumanTest, IncompleteTopListsObservedFilesOnly) {
  // The first file loses its library prefix. The second has no library and a quoted size, which
  // the item table reads as 0. The directory ranking is present in the input but must not appear,
  // because the scan is incomplete.
  std::string out = Render(
      "space top",
      "{\"view\":\"scan\",\"root\":\"/data\",\"complete\":false,\"stopReason\":"
      "\"entry_budget\",\"resolvedIndexStore\":\"/idx\\nX\",\"summary\":{"
      "\"files\":1234,\"directories\":5,\"logicalBytes\":1536},\"topFiles\":[{"
      "\"path\":\"/lib1/a/big.iso\",\"libraryId\":\"lib1\",\"size\":1048576,"
      "\"isDir\":false},{\"path\":\"/x\",\"size\":\"9\",\"isDir\":true}],"
      "\"topDirectories\":[{\"path\":\"/a\",\"size\":1}]}");
  EXPECT_EQ(out,
            "Root: /data\n"
            "Source: live scan (observed during traversal)\n"
            "Incomplete scan: totals and file ranking cover observed entries "
            "only; unvisited ranges have unknown sizes. No final directory "
            "ranking is available.\n"
            "Stop reason: entry_budget\n"
            "Index store: \"/idx\\nX\"\n"
            "Files: 1,234; directories: 5\n"
            "Observed file size: 1.5 KiB (1,536 bytes)\n"
            "Largest observed files (scan incomplete)\n"
            "SIZE   TYPE  PATH\n"
            "1 MiB  file  ./a/big.iso\n"
            "0 B    dir   ./x\n");
}

TEST(HumanTest, AllocatedDiskResult) {
  // The allocatedBytes metric selects the tables with link counts. Here the paths are relative to
  // the root "/srv", and the logical total of 4096 differs from the 8192 bytes on disk, so mixing
  // up the two members would show.
  std::string out = Render(
      "space top",
      "{\"view\":\"scan\",\"root\":\"/srv\",\"complete\":true,\"sizeMetric\":"
      "\"allocatedBytes\",\"summary\":{\"files\":2,\"directories\":1,"
      "\"logicalBytes\":4096,\"allocatedBytes\":8192},\"topFiles\":[{"
      "\"displayPath\":\"/srv/a b\",\"attributedBytes\":4096,\"logicalBytes\":"
      "100,\"hardLinks\":2,\"isDir\":false}],\"topDirectories\":[{"
      "\"displayPath\":\"/srv/d\\n\",\"attributedBytes\":8192,"
      "\"logicalBytes\":4096,\"hardLinks\":1,\"isDir\":true}]}");
  EXPECT_EQ(out,
            "Root: /srv\n"
            "Source: live scan (observed during traversal)\n"
            "Files: 2; directories: 1\n"
            "Total file size: 4 KiB (4,096 bytes)\n"
            "Disk space observed: 8 KiB (hard links counted once)\n"
            "File totals may differ from filesystem usage; metadata, shared "
            "extents and deleted open files are not fully attributable.\n"
            "Largest files by attributed disk space\n"
            "DISK SPACE  FILE SIZE  LINKS  PATH\n"
            "4 KiB       100 B      2      ./a b\n"
            "Largest directories including children\n"
            "DISK SPACE  FILE SIZE  LINKS  PATH\n"
            "8 KiB       4 KiB      1      \"./d\\n/\"\n");
}

// A library rooted at a directory whose name holds a line feed and an
// escape sequence cannot forge table rows or reach the terminal raw.
TEST(HumanTest, LibraryTableQuotesOutsideNames) {
  // The third line of the wanted text is a single row: the line feed in the path is escaped, so
  // "l3" does not start a row of its own. Padding is measured on the quoted name.
  std::string out = Render(
      "library list",
      "{\"libraries\":[{\"id\":\"l1\",\"name\":\"docs\",\"path\":\"/srv/"
      "docs\"},{\"id\":\"l2\",\"name\":\"evil\\u001b]0;x\\u0007\",\"path\":"
      "\"/srv/a\\nl3  fake  /etc\\u001b[2J\"}]}");
  EXPECT_EQ(out,
            "ID  NAME              PATH\n"
            "l1  docs              /srv/docs\n"
            "l2  \"evil\\x1b]0;x\\a\"  \"/srv/a\\nl3  fake  /etc\\x1b[2J\"\n");
}

TEST(HumanTest, DecisionAndDiskLines) {
  // The rule is followed by the file and the line number it comes from, joined by a colon.
  EXPECT_EQ(Render("index explain",
                   "{\"decision\":{\"path\":\"cache/big.bin\",\"excluded\":"
                   "true,\"reason\":\"search_ignore\",\"rule\":\"cache/\","
                   "\"file\":\"/srv/.vevezuzaignore\",\"line\":3}}"),
            "Path: cache/big.bin\nExcluded from search: true\nReason: "
            "search_ignore\nRule: cache/ (/srv/.vevezuzaignore:3)\n");
  // A usage of 50.04 is rounded to one decimal, and the name, index and id columns show the text
  // members unchanged.
  EXPECT_EQ(
      Render(
          "disks",
          "{\"disks\":[{\"id\":\"sys\",\"name\":\"system\",\"device\":"
          "\"/dev/sda1\",\"displayRoot\":\"/\",\"accountingRoot\":\"/\","
          "\"indexCoverage\":\"none\",\"capacity\":{\"totalBytes\":"
          "1073741824,\"availableBytes\":536870912,\"usedPercent\":50.04}}]}"),
      "DISK    DEVICE     MOUNT  ACCOUNTING ROOT  SIZE   AVAILABLE  USED   "
      "INDEX  ID\n"
      "system  /dev/sda1  /      /                1 GiB  512 MiB    50.0%  "
      "none   sys\n"
      "Select with --disk NAME, ID or MOUNT (for example --disk /mnt/wexa2-1). "
      "Names must be unambiguous; disks does not scan files.\n");
  // Both items belong to the library "sys". "/sys/etc/x" becomes "/etc/x" below the display root,
  // while "/sys/mnt/y" would be "/mnt/y", lies within the visible mount "/mnt", and is shown below
  // "/upper" instead.
  EXPECT_EQ(Render("query",
                   "{\"disk\":{\"name\":\"system\",\"scope\":\"writable\","
                   "\"displayRoot\":\"/\",\"searchRoot\":\"/upper\","
                   "\"visibleMounts\":[\"/mnt\"]},\"items\":[{\"path\":"
                   "\"/sys/etc/x\",\"libraryId\":\"sys\",\"size\":1},{\"path\":"
                   "\"/sys/mnt/y\",\"libraryId\":\"sys\",\"size\":2}],"
                   "\"possiblyTruncated\":true}"),
            "Disk: system; search scope: writable\n"
            "SIZE  TYPE  PATH\n"
            "1 B   file  /etc/x\n"
            "2 B   file  /upper/mnt/y\n"
            "Results limited; possiblyTruncated=true\n");
}

TEST(HumanTest, StoragePlan) {
  // max_store_bytes is not set here, and the expected text shows it as the available-space guard;
  // the write budget of 1048576 prints as a size, which covers both wordings.
  StoragePlan p;
  p.path = "/data/snapshots";
  p.source = "auto";
  p.mode = "temporary";
  p.ready = false;
  p.reason = "the filesystem is below its reserve";
  p.available_bytes = 1536;
  p.reserve_bytes = 268435456;
  p.max_write_bytes = 1048576;
  p.lifetime_seconds = 3600;
  std::string out;
  CommandResult r;
  r.kind = CommandResult::Kind::kStoragePlan;
  // The plan travels in the result by shared pointer, so this goes through the kind switch in
  // Human without any JSON being parsed.
  r.plan = std::make_shared<StoragePlan>(p);
  ASSERT_FALSE(Human(&out, "storage plan", r));
  EXPECT_EQ(out,
            "Capacity storage: /data/snapshots (auto, temporary)\n"
            "Ready: false; the filesystem is below its reserve\n"
            "Available: 1.5 KiB; reserve: 256 MiB; store budget: "
            "available-space guard; write budget: 1 MiB\n"
            "Temporary cache expires 3600 seconds after its first analysis; "
            "old entries are reclaimed on the next explicit analysis.\n");
}

}  // namespace
}  // namespace zodoriduvi::cli
