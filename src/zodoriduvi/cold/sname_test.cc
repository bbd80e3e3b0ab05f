/*
 * The tests pin down the name rules with fixed values, then check which plan a query gets and what
 * a search reports in its trace, and finally damage index files to check the load errors. Planning
 * tests use snapshots of ten one-record blocks, so a block count equals a count of matching names.
 * The two main fixtures hold five and six matches, one on either side of the half-way point where
 * the planner gives up the block list. Damaged files are rewritten into one directory and
 * reopened, with the result compared as text.
 */
#include "zodoriduvi/cold/sname.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "zodoriduvi/cold/fixture_test.h"
#include "zodoriduvi/cold/snapshot.h"
#include "zodoriduvi/cold/snapshot_fixture_test.h"

namespace zodoriduvi::cold {
namespace {

using testing::FixtureFiles;
using testing::FixtureItem;
using testing::FixtureOptions;
using Files = std::map<std::string, std::string>;

// These values describe data stored on disk, so a changed result here means that existing index
// files would be read differently.
TEST(SNameRules, WorkedValues) {
  EXPECT_EQ(SNameBucket("report"), 5u);
  // Case does not affect the bucket.
  EXPECT_EQ(SNameBucket("Report"), 5u);
  EXPECT_EQ(SNameBucket("a"), 4u);
  EXPECT_EQ(SNameBucket("x"), 7u);
  EXPECT_EQ(SNameBucket(""), 0u);
  // An invalid first byte counts as U+FFFD.
  EXPECT_EQ(SNameBucket("\xff"), SNameBucket("\xef\xbf\xbd"));

  EXPECT_EQ(TrigramBits("abc"), (std::vector<uint32_t>{2033, 1540, 1515}));
  const std::string f = testing::FixtureBloom({"abc"});
  // Bit n sits in byte n / 8 at position n % 8. Bit 2033 is bit 1 of byte 254, 1540 is bit 4 of
  // byte 192, and 1515 is bit 3 of byte 189.
  EXPECT_EQ(static_cast<uint8_t>(f[254]), 1u << 1);
  EXPECT_EQ(static_cast<uint8_t>(f[192]), 1u << 4);
  EXPECT_EQ(static_cast<uint8_t>(f[189]), 1u << 3);

  // The length of 11 keeps the inner NULs. Trigrams do not cross a NUL, and "xy" is too short to
  // give one.
  EXPECT_EQ(SNameTrigrams(std::string("abcd\0xy\0xyz", 11)),
            (std::vector<std::string>{"abc", "bcd", "xyz"}));

  // A leading dot or a trailing dot does not start an extension, only the last dot counts, and a
  // directory keeps its dots in the stem.
  struct Case {
    std::string path, stem, ext;
  } cases[] = {
      {"/docs/Report.TAR.GZ", "report", ".tar.gz"},
      {"/docs/Sub/", "sub", ""},
      {"/docs/.env", ".env", ""},
      {"/photo.jpeg", "photo", ".jpeg"},
      {"/.tar.gz", ".tar", ".gz"},
      {"/notes.", "notes.", ""},
      {"/readme", "readme", ""},
      {"/.x.y", ".x", ".y"},
      {"/a.b/", "a.b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SNamePartsForPath(c.path),
              (std::pair<std::string, std::string>{c.stem, c.ext}))
        << c.path;
  }
  // With the second argument true the extension comes back empty even though the name has one.
  EXPECT_EQ(SNamePartsForPath("/x.txt", true).second, "");
  EXPECT_EQ(NormalizeSNameExtension(" TXT "), ".txt");
  EXPECT_EQ(NormalizeSNameExtension(""), "");
}

TEST(SNameRules, StableLiteral) {
  // The expected literal is lower-case text that any match must contain. In abc{2}de the repeat
  // takes the c away, leaving "ab" and "de", and the first of the equal runs is wanted. An
  // alternation anywhere gives no literal.
  struct Case {
    std::string expr;
    std::optional<std::string> want;
  } cases[] = {
      {"report.*2024", "report"},
      {"(log)+file", "file"},
      {"a|b", std::nullopt},
      {"x(a|bc)y", std::nullopt},
      {"abc", "abc"},
      {"ABC", "abc"},
      {"(?i)abc", "abc"},
      {"(?P<n>abcd)x?", "abcd"},
      {"(?:abcd)", "abcd"},
      {"ab\\.cd", "ab.cd"},
      {"^txt$", "txt"},
      {"a*", std::nullopt},
      {"abc{2}de", "ab"},
      {"[abc]+", std::nullopt},
      {"", std::nullopt},
      {"ab+c", "a"},
      {"\\d+abc\\w", "abc"},
      {"\\Qa.b\\Ez", "a.bz"},
      {"\\x41bc", "abc"},
      // "s" also matches U+017F case-insensitively; non-ASCII letters end a
      // literal too.
      {"sales", "ale"},
      {"caf\xc3\xa9s", "caf"},
      {"(", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SNameRegexStableLiteral(c.expr), c.want) << c.expr;
  }
}

class PlanTest : public testing::SnapshotFixtureTest {};

// Ten blocks of one record each; `hits` of them hold "report".
std::vector<FixtureItem> TenItems(int hits) {
  std::vector<FixtureItem> items;
  for (int i = 0; i < 10; ++i) {
    // With five hits the names are report0 to report4 and then other5 to other9.
    std::string name =
        i < hits ? "report" + std::to_string(i) : "other" + std::to_string(i);
    // Odd positions get .txt. Among five hits those are report1 and report3, which explains the
    // extension counts checked further down.
    items.push_back({"/" + name + (i % 2 ? ".txt" : ".pdf"), 1, 1});
  }
  return items;
}

TEST_F(PlanTest, Plans) {
  FixtureOptions one;
  // One record per block makes the number of selected blocks equal to the number of matching
  // names.
  one.block_records = 1;
  auto five = Open(FixtureFiles(TenItems(5), one));
  auto six = Open(FixtureFiles(TenItems(6), one));
  ASSERT_TRUE(five && six);
  ASSERT_EQ(five->sname().blocks.size(), 10u);

  SNamePlan p = five->PlanSNameQuery(SNameQueryKind::kContains, "Report", {});
  EXPECT_EQ(p.kind, "bloom");
  EXPECT_EQ(p.blocks.size(), 5u);
  EXPECT_EQ(p.bloom_selected_blocks, 5);
  p = six->PlanSNameQuery(SNameQueryKind::kContains, "report", {});
  // Six of ten blocks is more than half, so the list is dropped, but the number selected is still
  // reported.
  EXPECT_EQ(p.kind, "direct");
  EXPECT_TRUE(p.blocks.empty());
  EXPECT_EQ(p.bloom_selected_blocks, 6);
  // A literal that no filter holds reads no block at all.
  p = five->PlanSNameQuery(SNameQueryKind::kContains, "zzzz", {});
  // An empty list under this plan means no blocks, while under "direct" it goes with a scan of
  // them all.
  EXPECT_EQ(p.kind, "bloom");
  EXPECT_TRUE(p.blocks.empty());
  // The trace of each plan as a search follows it.
  SNameQueryTrace trace;
  SNameQueryOptions traced;
  traced.trace = &trace;
  auto found = five->ContainsCandidates("report", traced);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 5u);
  EXPECT_EQ(trace.plan, "bloom");
  EXPECT_EQ(trace.total_blocks, 10);
  EXPECT_EQ(trace.bloom_selected_blocks, 5);
  // Only the listed blocks are read, one text record in each.
  EXPECT_EQ(trace.blocks_scanned, 5);
  EXPECT_EQ(trace.buckets_scanned, 0);
  EXPECT_EQ(trace.text_records_scanned, 5);
  found = six->ContainsCandidates("report", traced);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 6u);
  EXPECT_EQ(trace.plan, "direct");
  // The trace object is reused, so 10 rather than 15 also shows that a search resets the counters
  // instead of adding to them.
  EXPECT_EQ(trace.blocks_scanned, 10);
  EXPECT_EQ(trace.bloom_selected_blocks, 6);
  EXPECT_EQ(trace.text_records_scanned, 10);
  found = five->ExtensionCandidates(".txt", traced);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 5u);
  EXPECT_EQ(trace.plan, "extension-metadata");
  // An extension search is answered from the item metadata alone, so no block, bucket or text
  // record is touched.
  EXPECT_EQ(trace.blocks_scanned + trace.buckets_scanned +
                trace.text_records_scanned + trace.bloom_selected_blocks,
            0);

  // The extension summaries prune the blocks of other extensions.
  SNameQueryOptions txt;
  txt.extension = "TXT";
  p = five->PlanSNameQuery(SNameQueryKind::kContains, "report", txt);
  EXPECT_EQ(p.kind, "bloom");
  EXPECT_EQ(p.bloom_selected_blocks, 5);
  // Of the five selected blocks, those of report0, report2 and report4 hold only .pdf names and
  // are pruned.
  EXPECT_EQ(p.extension_pruned_blocks, 3);
  EXPECT_EQ(p.blocks.size(), 2u);
  EXPECT_TRUE(p.extension_known);
  // Regex: the stable literal picks the blocks.
  p = five->PlanSNameQuery(SNameQueryKind::kRegex, "report.*9", {});
  EXPECT_EQ(p.kind, "bloom");
  p = five->PlanSNameQuery(SNameQueryKind::kRegex, "rep|x", {});
  // The alternation leaves no stable literal, so the filters are not consulted.
  EXPECT_EQ(p.kind, "direct");

  // No fixture item ends in .doc, so that filter rules out everything, except for extension
  // queries, which do not look it up.
  struct Case {
    SNameQueryKind kind;
    std::string q, ext, want;
  } cases[] = {
      {SNameQueryKind::kContains, "re", "", "direct"},  // under 3 bytes
      {SNameQueryKind::kPrefix, "Rep", "", "prefix-bucket"},
      {SNameQueryKind::kPrefix, "", "", "direct"},
      {SNameQueryKind::kPrefix, "rep", ".doc", "no-candidates"},
      {SNameQueryKind::kContains, "rep", ".doc", "no-candidates"},
      {SNameQueryKind::kRegex, "rep", ".doc", "no-candidates"},
      {SNameQueryKind::kExtension, ".doc", ".doc", "extension-metadata"},
      {SNameQueryKind::kExtension, "", "", "extension-metadata"},
  };
  for (const Case& c : cases) {
    SNameQueryOptions o;
    o.extension = c.ext;
    EXPECT_EQ(five->PlanSNameQuery(c.kind, c.q, o).kind, c.want) << c.q;
  }
  // The bucket depends on the first character only, so "Rep" and "r" share one.
  EXPECT_EQ(five->PlanSNameQuery(SNameQueryKind::kPrefix, "Rep", {}).bucket,
            SNameBucket("r"));

  // Without trigram filters every literal plans "direct".
  FixtureOptions no_bloom = one;
  no_bloom.bloom = false;
  auto plain = Open(FixtureFiles(TenItems(5), no_bloom));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->PlanSNameQuery(SNameQueryKind::kContains, "report", {}).kind,
            "direct");
}

TEST_F(PlanTest, HeaderlessStemTextAndExtensionTable) {
  FixtureOptions bare;
  bare.sname_header = false;
  Files f = FixtureFiles({{"/a", 1, 1}, {"/b", 1, 1}}, bare);
  EXPECT_EQ(f["sname.bin"], std::string("a\0b\0", 4));
  auto s = Open(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sname().record_count, 2u);

  const std::string dir = tmp_->path() + "/bad";
  // Clears the directory first so that no file of an earlier case remains, and returns either
  // "opened" or the error message.
  auto open_err = [&](const Files& files) {
    (void)base::RemoveAll(dir);
    EXPECT_FALSE(testing::WriteFixtureFiles(dir, files));
    auto r = OpenSnapshot(dir, "lib", 1);
    return r ? std::string("opened") : r.error().Message();
  };
  Files cut = f;
  // Removes the final NUL, leaving the second stem without its terminator.
  cut["sname.bin"] = std::string("a\0b", 3);
  EXPECT_EQ(open_err(cut), "sname text record missing terminator");

  // An empty stem text needs an empty stem item table.
  Files empty = FixtureFiles({}, bare);
  EXPECT_EQ(empty["sname.bin"], "");
  EXPECT_EQ(open_err(empty), "opened");
  Files mismatch = empty;
  // One terminator counts as one record, while the item table still has none.
  mismatch["sname.bin"] = std::string("a\0", 2);
  EXPECT_EQ(open_err(mismatch),
            "sname record count 1 does not match item metadata count 0");

  // ".TXT" and ".txt" normalise to one extension.
  Files dup = FixtureFiles({{"/a.txt", 1, 1}, {"/b.doc", 1, 1}});
  std::string& items = dup["sname.item.bin"];
  const size_t at = items.find(".doc");
  ASSERT_NE(at, std::string::npos);
  // The replacement is as long as the original, so the stored length and the positions after it
  // stay valid.
  items.replace(at, 4, ".TXT");
  EXPECT_EQ(open_err(dup), "duplicate sname extension \".txt\" ids 0 and 1");
}

}  // namespace
}  // namespace zodoriduvi::cold
