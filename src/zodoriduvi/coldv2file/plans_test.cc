/*
 * Checks name matching and the search plans against answers worked out a simpler way. The matcher
 * tests compare single names with tables or with a plain substring search. The others share one
 * path: fill a TreeSource, write it with BuildTree, open it with OpenTree, then compare what
 * Search finds in the snapshot with what Reference gives for the tree itself. A plan may change
 * how an answer is found but not its items or their order, so one expected list serves for plans,
 * limits and damaged side files alike. Tests that rewrite files in dir_ open them again before
 * they look.
 */
#include "zodoriduvi/coldv2file/plans.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "zodoriduvi/coldv2file/searchfixture_test.h"

namespace zodoriduvi::coldv2file {
namespace {

using testing::BuildFlags;
using testing::BuildTree;
using testing::OpenTree;
using testing::Reference;
using testing::Search;
using testing::TreeSource;

// A row sets one field of the query, so it tests one rule alone. The rows fix where the extension
// starts: at the first dot that is not the leading character, so x.tar.gz splits into "x" and
// ".tar.gz", while .bashrc is all stem. Kind 0 is a file and 1 a directory, whose whole name is
// its stem.
TEST(NameMatcherTest, Rules) {
  struct Case {
    const char* field;  // p(refix), c(ontains), e(xtension), r(egex)
    const char* value;
    const char* path;
    pathorder::Kind kind;
    bool want;
  };
  const Case cases[] = {
      {"e", "gz", "x.tar.gz", 0, false},  // ".tar.gz" is one extension
      {"e", "tar.gz", "x.tar.gz", 0, true},
      {"e", ".TAR.GZ", "a/x.tar.gz", 0, true},
      {"e", "gz", "y.gz", 0, true},
      {"e", "bashrc", ".bashrc", 0, false},  // a dot file has no extension
      {"p", ".bash", ".bashrc", 0, true},
      {"e", "old", "photos.old", 1, false},  // a directory has none either
      {"c", ".old", "photos.old", 1, true},
      {"p", "ABC", "AbCdef.txt", 0, true},  // case-insensitive prefix
      {"p", "abc", "xabc", 0, false},
      {"c", "e.t", "file.txt", 0, true},        // stem and extension together
      {"c", "  FILE ", "myfile.txt", 0, true},  // trimmed, lower-cased
      {"c", "résumé", "RÉSUMÉ.pdf", 0, true},
      {"r", "^abc$", "abc.txt", 0, true},  // through the stem alone
      {"r", "^abc\\.txt$", "ABC.TXT", 0, true},
      {"r", "ABC", "xabcx", 0, true},
      {"r", "^b", "abc", 0, false},
      {"r", "\\d{3}", "img_0042.jpg", 0, true},
  };
  for (const Case& c : cases) {
    SNameQuery q;
    switch (c.field[0]) {
      case 'p':
        q.prefix = c.value;
        break;
      case 'c':
        q.contains = c.value;
        break;
      case 'e':
        q.extension = c.value;
        break;
      case 'r':
        q.regex = c.value;
        break;
    }
    // The values go in raw, with blanks, capitals and missing dots, and NormalizeSNameQuery is not
    // called here. CompileNameMatcher therefore has to bring the query into shape itself for rows
    // such as "  FILE " to match.
    auto m = CompileNameMatcher(q);
    ASSERT_TRUE(m) << c.value;
    EXPECT_EQ(m->Matches(c.path, c.kind), c.want)
        << c.field << "=" << c.value << " path=" << c.path;
  }
  SNameQuery bad;
  bad.regex = "(";
  auto m = CompileNameMatcher(bad);
  ASSERT_FALSE(m);
  // The message quotes the pattern as compiled: "(?i)" stands before the caller's text, which is
  // also why "ABC" finds "xabcx" above. A change to how the flag is added changes this text.
  EXPECT_EQ(m.error().Message(),
            "error parsing regexp: missing closing ): `(?i)(`");
}

// The contains test against the joined name, for every token cut from a
// few names (and a few that miss), over stems and extensions of every size.
TEST(NameMatcherTest, ContainsMatchesTheJoinedName) {
  const std::pair<std::string, std::string> names[] = {
      {"a", ".a"},  {"aa", ".aa"},  {"report", ".tar.gz"}, {"", ".bashrc"},
      {"abab", ""}, {"x.y", ".xy"}, {"__init__", ".py"}};
  std::vector<std::string> tokens = {"zz", ".", "a.a", "ab.", "t.tar.gz.x"};
  for (const auto& [stem, ext] : names) {
    const std::string name = stem + ext;
    // Takes the substrings of every length at every position: a name of L bytes gives L * (L + 1)
    // / 2 tokens, so the 13 bytes of report.tar.gz give 91. Among them is "t.t", which lies across
    // the border of stem and extension and is found in neither part alone.
    for (size_t i = 0; i < name.size(); ++i) {
      for (size_t n = 1; i + n <= name.size(); ++n) {
        tokens.push_back(name.substr(i, n));
      }
    }
  }
  // One scratch string serves all the calls, so text left over from an earlier name would show up
  // here as a wrong match.
  std::string scratch;
  for (const auto& [stem, ext] : names) {
    for (const std::string& token : tokens) {
      SNameQuery q;
      q.contains = token;
      const bool want = (stem + ext).find(token) != std::string::npos;
      // MatchNameParts gets the query without normalisation and no regex. That works because the
      // names, and so the tokens cut from them, are lower case already.
      EXPECT_EQ(MatchNameParts(nullptr, stem, ext, q, &scratch), want)
          << stem << "|" << ext << " " << token;
    }
  }
}

TEST(NameMatcherTest, Normalisation) {
  SNameQuery q;
  q.after_path = "docs/";
  q.dir = "/a//b/";
  q.extension = " JPG ";
  q.prefix = " Ab ";
  NormalizeSNameQuery(&q);
  // The slash at the end moves into after_directory and leaves the path. Without the flag, "docs/"
  // and "docs" would become the same resume point, although a file and a directory may share a
  // name and sort apart.
  EXPECT_TRUE(q.after_directory);
  EXPECT_EQ(q.after_path, "docs");
  EXPECT_EQ(q.dir, "/a/b");  // stored paths are relative: no match
  EXPECT_EQ(q.extension, ".jpg");
  EXPECT_EQ(q.prefix, "ab");
  // Scope and resume point are stored paths: blanks are part of the names.
  SNameQuery exact;
  exact.after_path = " docs/ ";
  exact.dir = " a/b ";
  NormalizeSNameQuery(&exact);
  // " docs/ " ends in a blank, not in a slash, so it names no directory and stays whole.
  EXPECT_FALSE(exact.after_directory);
  EXPECT_EQ(exact.after_path, " docs/ ");
  EXPECT_EQ(exact.dir, " a/b ");
  SNameQuery root;
  root.dir = "/";
  NormalizeSNameQuery(&root);
  // The root turns into the empty string, which is how the other tests write a query without a
  // scope.
  EXPECT_EQ(root.dir, "");
}

// A tree with repeated names (for postings), compound extensions, dot files
// and directories whose names look like files.
void MixedTree(TreeSource& t) {
  t.File("readme.md", 10);
  t.File(".bashrc", 5);
  t.File("x.tar.gz", 7);
  t.File("y.gz", 8);
  t.Dir("photos.old");
  t.File("photos.old/IMG_0042.JPG", 300);
  t.File("abc.txt");
  // The 60 rounds pass through the 15 directories d0/sub0 to d4/sub2 four times. As 3, 4, 5 and 7
  // share no factor, docs{i % 4} and index-{i % 7} give a new path each round, so data.csv and
  // notes.reportcard both occur 60 times in different places. The report sizes run from 0 to 59,
  // which makes report-0.txt an empty file.
  for (int i = 0; i < 60; ++i) {
    const std::string d = fmt::format("d{}/sub{}", i % 5, i % 3);
    t.File(fmt::format("{}/report-{}.txt", d, i), i);
    t.File(fmt::format("{}/index-{}/data.csv", d, i % 7), 2);
    t.File(fmt::format("{}/Résumé{}.PDF", d, i), 3);
    t.Dir(fmt::format("{}/docs{}", d, i % 4));
    t.File(fmt::format("{}/docs{}/notes.reportcard", d, i % 4), 4);
  }
}

class PlansTest : public testing::TempDirTest {};

// Runs 13 queries in 10 scopes under 10 plan names, four searches apiece: complete, paths alone,
// and with limits 1 and 3. Names the planner may not know or cannot serve, such as "bogus", must
// still give the right answer.
TEST_F(PlansTest, EveryPlanReturnsTheSameCandidates) {
  TreeSource tree;
  MixedTree(tree);
  BuildFlags flags;
  flags.block_records = 32;  // many blocks: skips, bisection, ranges
  flags.sample_stride = 8;
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->AcceleratorDiagnostics().empty());
  // Without these two checks the test could pass while proving little: a plan whose accelerator
  // did not load falls back to the scan and returns the right list anyway.
  ASSERT_TRUE(SearchStateOf(*s)->filter);
  ASSERT_TRUE(SearchStateOf(*s)->postings);

  std::vector<SNameQuery> queries;
  auto add = [&](const char* f, const char* v) {
    SNameQuery q;
    switch (f[0]) {
      case 'p':
        q.prefix = v;
        break;
      case 'c':
        q.contains = v;
        break;
      case 'e':
        q.extension = v;
        break;
      case 'r':
        q.regex = v;
        break;
    }
    queries.push_back(q);
  };
  add("c", "report");
  add("c", "e.t");
  add("c", "data.csv");
  add("c", "résumé1");
  add("c", "zzz");
  add("p", "REP");
  add("p", "d");
  add("e", "gz");
  add("e", "tar.gz");
  add("e", "csv");
  add("r", "^abc$");
  add("r", "report-1[0-9]");
  add("c", "");  // every item
  // Pairs of scope and resume point. A resume point need not exist: report-11.txt lies in d1/sub2
  // (11 % 5 = 1, 11 % 3 = 2), so d2/sub1/report-11.txt is merely a place in the order. "d3/"
  // resumes after a directory, while d1/sub1/docs1 names an existing directory without its slash.
  const std::vector<std::pair<std::string, std::string>> scopes = {
      {"", ""},
      {"d1", ""},
      {"d2/sub1", ""},
      {"missing", ""},
      {"d3/sub0/report-3.txt", ""},  // a file as the scope
      {"", "d2/sub1/report-11.txt"},
      {"", "d3/"},
      {"", "d1/sub1/docs1"},
      {"d1", "d1/sub0/index-0"},
      {"", "zzz-after-everything"},
  };
  const char* plans[] = {"",       "scan",  "legacy",   "range",  "filter",
                         "bitmap", "bloom", "postings", "sorted", "bogus"};
  for (const SNameQuery& base : queries) {
    for (const auto& [dir, after] : scopes) {
      SNameQuery q = base;
      q.dir = dir;
      q.after_path = after;
      // Worked out before a plan is set, so the list cannot depend on one.
      const std::vector<std::string> want = Reference(tree, q);
      for (const char* plan : plans) {
        SNameQuery p = q;
        p.plan = plan;
        SearchMetrics metrics;
        // The copies made from p below carry the same pointer, so metrics must outlive them; it is
        // fresh for each plan name.
        p.metrics = &metrics;
        EXPECT_EQ(Search(*s, p), want)
            << "prefix=" << q.prefix << " contains=" << q.contains
            << " ext=" << q.extension << " regex=" << q.regex << " dir=" << dir
            << " after=" << after << " plan=" << plan
            << " used=" << metrics.plan << " (" << metrics.reason << ")";
        SNameQuery light = p;
        light.paths_only = true;
        EXPECT_EQ(Search(*s, light), want)
            << "paths only: prefix=" << q.prefix << " contains=" << q.contains
            << " ext=" << q.extension << " regex=" << q.regex << " dir=" << dir
            << " after=" << after << " plan=" << plan;
        for (int64_t limit : {1, 3}) {
          SNameQuery l = p;
          l.limit = limit;
          // A limit has to cut the same ordered list short. With limit 3 and ten matches the first
          // three are expected, not some three of them; a list shorter than the limit stays whole.
          std::vector<std::string> w = want;
          if (w.size() > static_cast<size_t>(limit)) w.resize(limit);
          EXPECT_EQ(Search(*s, l), w) << "limit " << limit << " plan " << plan;
        }
      }
    }
  }
}

// A query for paths alone reads the compact path records when they match
// item.bin, and the item records when they are missing or do not match:
// the same paths and kinds either way.
TEST_F(PlansTest, PathsOnlyQueriesAndTheCompactPathRecords) {
  TreeSource tree;
  MixedTree(tree);
  BuildTree(dir_, tree);
  SNameQuery q;
  q.contains = "re";
  const std::vector<std::string> want = Reference(tree, q);
  ASSERT_FALSE(want.empty());
  q.paths_only = true;
  // Runs the query by hand instead of through Search, because the item sizes tell which file
  // served it: the compact records hold no size, so it stays 0, while the item records fill it in.
  auto sizes = [&](const Snapshot& s) {
    std::vector<uint64_t> out;
    auto src = SearchSName(&s, q);
    EXPECT_TRUE(src);
    if (!src) return out;
    SNameCandidate c;
    while (true) {
      auto more = (*src)->Next(&c);
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      out.push_back(c.item.size);
    }
    // A base::Error is true when something failed, so EXPECT_FALSE on Close asks for success. The
    // same reading holds for WriteFile and RemoveAll below.
    EXPECT_FALSE((*src)->Close());
    return out;
  };
  {
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    EXPECT_TRUE(SearchStateOf(*s)->item_paths);
    EXPECT_EQ(Search(*s, q), want);
    for (uint64_t size : sizes(*s)) EXPECT_EQ(size, 0u);
  }
  // Without the directory records, which would serve before them.
  ASSERT_FALSE(base::RemoveAll(dir_ + "/item.parent.bin"));
  const std::string path = dir_ + "/item.path.bin";
  auto good = base::ReadFile(path);
  ASSERT_TRUE(good);
  // The file is a 24-byte header followed by 4 bytes per item, so the count follows from the size:
  // 1024 bytes would mean (1024 - 24) / 4 = 250 items.
  const uint64_t n = (good->size() - 24) / 4;
  const std::string body = good->substr(24);
  // Each row breaks one property. "other count" agrees with itself, since header and body both
  // lost a record, and can be caught only by comparison with the item count. "short" and "long"
  // keep the right count over a body of the wrong size.
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file
  } cases[] = {
      {"other count",
       *EncodeHeader("CV2IPR", 2, n - 1, 4) + body.substr(0, body.size() - 4)},
      {"short", *EncodeHeader("CV2IPR", 2, n, 4) + body.substr(4)},
      {"long", *good + std::string(4, '\0')},
      {"other magic", *EncodeHeader("CV2IPX", 2, n, 4) + body},
      {"other record size", *EncodeHeader("CV2IPR", 2, n, 8) + body},
      {"header only", good->substr(0, 10)},
      {"missing", ""},
  };
  // A row writes the file whole or removes it, so nothing of the row before remains. The snapshot
  // has to open in spite of the damage, merely without item_paths.
  for (const Case& c : cases) {
    if (c.bytes.empty()) {
      ASSERT_FALSE(base::RemoveAll(path));
    } else {
      ASSERT_FALSE(base::WriteFile(path, c.bytes));
    }
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    EXPECT_FALSE(SearchStateOf(*s)->item_paths) << c.what;
    EXPECT_EQ(Search(*s, q), want) << c.what;
    // The item records served: the sizes are the files'.
    uint64_t nonzero = 0;
    // Counts the candidates with a size. Asking for all of them would fail, as the matching
    // report-0.txt is empty.
    for (uint64_t size : sizes(*s)) nonzero += size != 0;
    EXPECT_GT(nonzero, 0u) << c.what;
  }
}

// A query for paths alone builds them from the directory records when
// both their files are there and match item.bin; when either is missing or
// does not match, from the compact path records: the same paths and kinds
// either way.
TEST_F(PlansTest, PathsOnlyQueriesAndTheDirectoryRecords) {
  TreeSource tree;
  MixedTree(tree);
  BuildTree(dir_, tree);
  SNameQuery q;
  q.contains = "re";
  const std::vector<std::string> want = Reference(tree, q);
  ASSERT_FALSE(want.empty());
  q.paths_only = true;
  {
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    // Both files must be usable for this to be true; the rows below damage one at a time and
    // expect false for either.
    EXPECT_TRUE(SearchStateOf(*s)->HasParentFiles());
    EXPECT_EQ(Search(*s, q), want);
  }
  const std::string parents_path = dir_ + "/item.parent.bin";
  const std::string dirs_path = dir_ + "/dir.name.bin";
  auto parents = base::ReadFile(parents_path);
  ASSERT_TRUE(parents);
  auto dirs = base::ReadFile(dirs_path);
  ASSERT_TRUE(dirs);
  const uint64_t n = (parents->size() - 24) / 4;
  const std::string body = parents->substr(24);
  // "parents of another magic" borrows the magic of the compact path records, whose records are
  // also 4 bytes. Count and length then still fit, and the magic alone tells the two files apart.
  struct Case {
    const char* what;
    std::string parents;  // empty: no file
    std::string dirs;     // likewise
  } cases[] = {
      {"parents of another count",
       *EncodeHeader("CV2IPA", 2, n - 1, 4) + body.substr(4), *dirs},
      {"parents short", *EncodeHeader("CV2IPA", 2, n, 4) + body.substr(4),
       *dirs},
      {"parents of another magic", *EncodeHeader("CV2IPR", 2, n, 4) + body,
       *dirs},
      {"no parents", "", *dirs},
      {"directories of another magic", *parents,
       *EncodeHeader("CV2NAM", 2, 1, 0) + dirs->substr(24)},
      {"directories header only", *parents, dirs->substr(0, 20)},
      {"no directories", *parents, ""},
  };
  // Both files are written in each round, also the one left intact, because the round before may
  // have damaged or removed it. item.path.bin is untouched, so the compact path records can take
  // over.
  for (const Case& c : cases) {
    for (auto [path, bytes] :
         {std::pair{parents_path, c.parents}, std::pair{dirs_path, c.dirs}}) {
      if (bytes.empty()) {
        ASSERT_FALSE(base::RemoveAll(path));
      } else {
        ASSERT_FALSE(base::WriteFile(path, bytes));
      }
    }
    auto s = OpenTree(dir_);
    ASSERT_TRUE(s);
    EXPECT_FALSE(SearchStateOf(*s)->HasParentFiles()) << c.what;
    EXPECT_EQ(Search(*s, q), want) << c.what;
  }
}

// A scan reads a block's stems from the deflated copy when the page cache
// lacks them, and from sname.bin when it holds them or the copy cannot give
// the block's text. sname.bin is overwritten with other letters of the same
// length, so each stem shows where it was read from.
TEST_F(PlansTest, StemsFromTheDeflatedCopy) {
  TreeSource tree;
  MixedTree(tree);
  BuildFlags flags;
  flags.block_records = 16;
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  // Collects the stems in record order, copying each one, since the view is handed out for the
  // callback alone.
  auto stems = [&](const StemFiles& files) {
    std::vector<std::string> out;
    base::Context ctx;
    EXPECT_FALSE(
        WalkNameRecords(ctx, s->sname(), files,
                        [&](uint64_t, uint64_t, std::string_view stem,
                            std::string_view, uint32_t) -> base::Error {
                          out.emplace_back(stem);
                          return {};
                        }));
    return out;
  };
  // Dropping the mapping makes the reader treat the cache as cold, so the choice of file does not
  // hang on what the system happens to hold in memory.
  auto open = [&](bool cache_known) {
    auto f = StemFiles::Open(dir_);
    EXPECT_TRUE(f);
    // Without the mapping no page counts as cached.
    if (f && !cache_known) f->text_map.reset();
    return f;
  };
  auto plain = open(true);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->ztext);
  EXPECT_EQ(plain->zindex.size(), s->sname().BlockCount());
  const std::vector<std::string> want = stems(*plain);
  // More than 32 stems at 16 to a block means at least three blocks, so whole blocks remain to
  // compare once the first is damaged.
  ASSERT_GT(want.size(), 32u);
  ASSERT_FALSE(plain->Close());

  const std::string text_path = dir_ + "/sname.bin";
  auto text = base::ReadFile(text_path);
  ASSERT_TRUE(text);
  std::string other = *text;
  // The header's 24 bytes and all zero bytes stay as they are, so the file still reads as before
  // with stems of the same length. "abc" becomes "qqq".
  for (size_t i = 24; i < other.size(); ++i) {
    if (other[i] != '\0') other[i] = 'q';
  }
  ASSERT_FALSE(base::WriteFile(text_path, other));
  std::vector<std::string> overwritten;
  for (const std::string& w : want)
    overwritten.push_back(std::string(w.size(), 'q'));

  auto cold = open(false);
  ASSERT_TRUE(cold);
  // The true stems can now come from the deflated copy alone, as sname.bin no longer holds them.
  EXPECT_EQ(stems(*cold), want);
  ASSERT_FALSE(cold->Close());
  // sname.bin was written a moment ago, so its pages are in the page cache and the reader takes
  // the changed text from there.
  auto warm = open(true);
  ASSERT_TRUE(warm);
  EXPECT_EQ(stems(*warm), overwritten);
  ASSERT_FALSE(warm->Close());

  // A stream that does not inflate to its block's text: sname.bin serves
  // that block, the copy the others.
  const std::string z_path = dir_ + "/sname.z.bin";
  auto z = base::ReadFile(z_path);
  ASSERT_TRUE(z);
  std::string bad = *z;
  // The byte lies just after the header, in the first block's stream. XOR with a value other than
  // zero is sure to change it.
  bad[24 + 2] = static_cast<char>(bad[24 + 2] ^ 0x55);
  ASSERT_FALSE(base::WriteFile(z_path, bad));
  auto damaged = open(false);
  ASSERT_TRUE(damaged);
  std::vector<std::string> got = stems(*damaged);
  ASSERT_EQ(got.size(), want.size());
  // One block is 16 records, so the damage may reach exactly the first 16 stems; from the 17th on
  // they come from the copy again.
  EXPECT_EQ(
      std::vector<std::string>(got.begin(), got.begin() + 16),
      std::vector<std::string>(overwritten.begin(), overwritten.begin() + 16));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 16, got.end()),
            std::vector<std::string>(want.begin() + 16, want.end()));
  ASSERT_FALSE(damaged->Close());

  // A copy whose index does not hold together is not opened.
  for (const std::string& broken :
       {z->substr(0, z->size() - 1), z->substr(0, 30),
        *EncodeHeader("CV2SNX", 2, s->sname().BlockCount(), 0) +
            z->substr(24)}) {
    ASSERT_FALSE(base::WriteFile(z_path, broken));
    // Opening succeeds without the copy: ztext stays empty and sname.bin serves even with a cold
    // cache, which is why the overwritten stems are expected.
    auto f = open(false);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ztext);
    EXPECT_EQ(stems(*f), overwritten);
    ASSERT_FALSE(f->Close());
  }
}

TEST_F(PlansTest, PagesResumeWithoutLossOrRepeat) {
  TreeSource tree;
  MixedTree(tree);
  BuildFlags flags;
  flags.block_records = 16;
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  for (const char* plan : {"", "scan", "filter", "postings"}) {
    SNameQuery q;
    q.contains = "re";
    q.plan = plan;
    const std::vector<std::string> want = Reference(tree, q);
    // The matches are readme.md, 60 reports and 60 notes.reportcard, 121 in all. "Résumé" does not
    // count, as é is not e.
    ASSERT_GT(want.size(), 60u);
    std::vector<std::string> got;
    std::string after;
    // Pages of 7 give 17 full pages and one of 2, then an empty page ends the loop. The resume
    // point must exclude its own item: if it were returned again, the last page would never become
    // empty.
    while (true) {
      SNameQuery page = q;
      page.limit = 7;
      page.after_path = after;
      auto part = Search(*s, page);
      if (part.empty()) break;
      got.insert(got.end(), part.begin(), part.end());
      after = part.back();  // directories come back with their "/"
    }
    EXPECT_EQ(got, want) << plan;
  }
}

TEST_F(PlansTest, PlannerChoices) {
  TreeSource tree;
  // 9000 items with a few hundred distinct names: postings pay.
  for (int i = 0; i < 9000; ++i) {
    tree.File(
        fmt::format("dir{:03d}/file-{:03d}.longextension", i / 30, i % 300));
  }
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  ASSERT_GT(s->sname().RecordCount(), 8192u);
  struct Case {
    SNameQuery q;
    const char* plan;
    const char* reason;
  };
  auto q = [](std::string contains, std::string dir = "", int64_t hint = 0,
              std::string regex = "", std::string plan = "") {
    SNameQuery r;
    r.contains = std::move(contains);
    r.dir = std::move(dir);
    r.page_hint = hint;
    r.regex = std::move(regex);
    r.plan = std::move(plan);
    return r;
  };
  // A stream read to its end plans even with a page hint and a short token.
  SNameQuery whole = q("zzzz", "", 50);
  whole.exhaustive = true;
  // The rows show what steers the choice: the number of items in scope, whether a page hint comes
  // with a short token, whether the token gives a gram, and how many items it may hit. "longext"
  // is in every file name and so too broad; "file-123.long" is in one name out of 300.
  const Case cases[] = {
      {q("file", "dir007"), "range", "small candidate range"},
      {q("zzzz", "", 50), "scan",
       "short first-page predicate; avoid planning startup"},
      {whole, "filter", "sampled coarse candidates <= 50%"},
      {q("file", "no-such-dir"), "range", "small candidate range"},
      {q("fi"), "scan", "no selective safe gram"},
      {q("", "", 0, "file"), "scan", "no selective safe gram"},
      {q("file-1", "", 50), "scan",
       "short first-page predicate; avoid planning startup"},
      {q("file-123.long"), "postings", "small repeated-name dictionary"},
      {q("longext"), "scan", "coarse candidates too broad"},
      {q("zzzz"), "filter", "sampled coarse candidates <= 50%"},
      {q("file", "", 0, "", "bitmap"), "bitmap", "forced candidate plan"},
  };
  for (const Case& c : cases) {
    SearchMetrics m;
    SNameQuery query = c.q;
    query.metrics = &m;
    // The source is opened and closed without a Next, so plan and reason have to be settled by the
    // time SearchSName returns.
    auto src = SearchSName(s.get(), query);
    ASSERT_TRUE(src);
    EXPECT_FALSE((*src)->Close());
    EXPECT_EQ(m.plan, c.plan) << c.q.contains << " " << c.q.dir;
    EXPECT_EQ(m.reason, c.reason) << c.q.contains << " " << c.q.dir;
  }
}

TEST_F(PlansTest, PlanningStartsAbove8192Candidates) {
  for (int n : {8192, 8193}) {
    SCOPED_TRACE(n);
    TreeSource tree;
    // The files lie in the root, so there are exactly n items and the two rounds fall on either
    // side of the limit: 8192 still counts as small, 8193 is sampled.
    for (int i = 0; i < n; ++i) tree.File(fmt::format("f{:05d}", i));
    const std::string dir = dir_ + std::to_string(n);
    BuildTree(dir, tree);
    auto s = OpenTree(dir);
    ASSERT_TRUE(s);
    SearchMetrics m;
    SNameQuery query;
    query.contains = "zzzz";
    query.metrics = &m;
    auto src = SearchSName(s.get(), query);
    ASSERT_TRUE(src);
    EXPECT_FALSE((*src)->Close());
    EXPECT_EQ(m.reason, n == 8192 ? "small candidate range"
                                  : "sampled coarse candidates <= 50%");
  }
}

TEST_F(PlansTest, UnavailableAcceleratorFallsBackToTheScan) {
  TreeSource tree;
  MixedTree(tree);
  BuildFlags flags;
  flags.postings = false;
  flags.filter = false;
  BuildTree(dir_, tree, flags);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  struct Case {
    SNameQuery q;
    const char* plan;
    const char* reason;
  };
  SNameQuery postings;
  postings.contains = "report";
  postings.plan = "postings";
  // Starts as a copy of the postings query, so contains has to be cleared again. The scope d1
  // makes the fallback a "range" instead of a "scan".
  SNameQuery sorted = postings;
  sorted.plan = "sorted";
  sorted.contains = "";
  sorted.prefix = "rep";
  sorted.dir = "d1";
  SearchMetrics m;
  for (auto [q, plan, reason] :
       {Case{postings, "scan",
             "accelerator unavailable; ordered scan: postings index "
             "unavailable"},
        Case{sorted, "range",
             "accelerator unavailable; ordered scan: coldv2file: sorted "
             "sname files are not present"}}) {
    q.metrics = &m;
    const auto want = Reference(tree, q);
    EXPECT_EQ(Search(*s, q), want);
    EXPECT_EQ(m.plan, plan);
    // The postings message is compared whole, the one about sorted files just up to its fixed
    // beginning.
    if (std::string(reason).find("sorted") == std::string::npos) {
      EXPECT_EQ(m.reason, reason);
    } else {
      EXPECT_TRUE(
          m.reason.starts_with("accelerator unavailable; ordered scan: "))
          << m.reason;
    }
  }
}

TEST_F(PlansTest, ClosedSnapshotAndResumeDirectory) {
  TreeSource tree;
  tree.File("a/d");  // a file d ...
  tree.Dir("a/d");   // ... and a directory d in one directory
  tree.File("a/d/f");
  tree.File("a/e");
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  auto isdir = AfterPathIsDirectory(s.get(), "a/d");
  ASSERT_TRUE(isdir);
  EXPECT_FALSE(*isdir);  // the file is found first
  isdir = AfterPathIsDirectory(s.get(), "a");
  ASSERT_TRUE(isdir);
  EXPECT_TRUE(*isdir);
  // Files come before directories: "a/d/" resumes after the directory key,
  // with its contents.
  SNameQuery q;
  q.after_path = "a/d/";
  EXPECT_EQ(Search(*s, q), (std::vector<std::string>{"a/d/f"}));
  q.after_path = "a/d";
  // The order within a directory is files first, then subdirectories with their contents. So after
  // the file a/d comes a/e, and only then the directory a/d/ with its file.
  EXPECT_EQ(Search(*s, q), (std::vector<std::string>{"a/e", "a/d/", "a/d/f"}));
  ASSERT_FALSE(s->Close());
  auto src = SearchSName(s.get(), q);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().Message(), "file already closed");
  // This tests the Result, not the answer in it: a null snapshot is an error, not a "no".
  EXPECT_FALSE(AfterPathIsDirectory(nullptr, "a"));
}

TEST_F(PlansTest, ConcurrentQueriesOnOneSnapshot) {
  TreeSource tree;
  MixedTree(tree);
  BuildTree(dir_, tree);
  auto s = OpenTree(dir_);
  ASSERT_TRUE(s);
  SNameQuery q;
  q.contains = "re";
  const auto want = Reference(tree, q);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector never moves under
  // them.
  std::vector<std::vector<std::string>> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread changes its own copy of the query, and no metrics are set, so the snapshot is
      // what they share. Both indexes are in use at once, with four threads on each.
      SNameQuery p = q;
      p.plan = i % 2 ? "filter" : "postings";
      got[i] = Search(*s, p);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace zodoriduvi::coldv2file
